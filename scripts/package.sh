#!/usr/bin/env bash
# Builds dist/brantix_VERSION_ARCH.deb from a clean export of the committed tree, with Debian's
# own tooling (debian/, dpkg-buildpackage). Installs what it needs first, like the other scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# step NAME: says what comes next, with the time taken so far.
step() { echo "== package: $1 ($(( $(date +%s) - start ))s so far)"; }
step "dependencies"
scripts/install-deps.sh
need=()
for p in build-essential debhelper dpkg-dev fakeroot lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# The package's version is the project's: the changelog must say the same.
version=$(sed -n 's/^project(brantix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog=$(dpkg-parsechangelog -S Version)
if [ "$version" != "$changelog" ]; then
  echo "package.sh: the project is $version but debian/changelog says $changelog" >&2
  exit 1
fi

step "export the committed tree"
work=$(mktemp -d /tmp/brantix-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
git archive --format=tar --prefix=brantix-"$version"/ HEAD | tar -x -C "$work"
git rev-parse --short=7 HEAD > "$work/brantix-$version/debian/commit"
step "dpkg-buildpackage (the build log goes to standard error only if it fails)"
(cd "$work/brantix-$version" && dpkg-buildpackage -us -uc -b -j"$(nproc)" >"$work/build.log" 2>&1) || {
  tail -50 "$work/build.log" >&2
  exit 1
}
mkdir -p dist
arch=$(dpkg --print-architecture)
cp "$work/brantix_${version}_${arch}.deb" dist/
echo "== package: done in $(( $(date +%s) - start ))s"
echo "dist/brantix_${version}_${arch}.deb"
