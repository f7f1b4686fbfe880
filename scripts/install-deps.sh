#!/usr/bin/env bash
# Installs every Debian package that building, testing and running brantix needs.
# Idempotent: installs only what is missing, and runs `apt-get update` only when it installs.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  libtomlplusplus-dev libpugixml-dev libre2-dev libcurl4-openssl-dev libssl-dev libdw-dev liblzma-dev zlib1g-dev
  prometheus-cpp-dev libsystemd-dev libcli11-dev
  # tests, benchmarks and fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev util-linux procps
  clang-tidy  # scripts/tidy.sh
  openssl  # tests make their certificates with it
  openssh-client  # tests sign scripts with ssh-keygen -Y sign
  prometheus  # promtool checks the metrics exposition
  # what the agent runs
  libvirt-clients qemu-utils
)
if [ "${BRANTIX_WITH_HYPERVISOR:-0}" = 1 ]; then
  packages+=(libvirt-daemon-system qemu-system-x86)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
