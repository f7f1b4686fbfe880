#!/usr/bin/env bash
# The package tier, on a throwaway machine (CI): `install` builds the .deb, runs lintian, installs
# it and checks what it put where; `purge` removes it again and checks that nothing stays.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "package tier: $*" >&2; exit 1; }

case "${1:-}" in
install)
  deb=$(scripts/package.sh | tail -1)
  echo "built $deb"
  # Errors fail the tier; warnings and notes are shown.
  lintian --fail-on error "$deb"
  dpkg -i "$deb"
  for f in /usr/bin/brantix /usr/bin/brantixctl /etc/brantix/config.toml \
           /lib/systemd/system/brantix.service /usr/share/man/man8/brantix.8.gz \
           /usr/share/man/man1/brantixctl.1.gz /usr/share/doc/brantix/copyright \
           /usr/share/doc/brantix/changelog.gz; do
    dpkg -L brantix | grep -qx "$f" || fail "$f is not in the package"
    [ -e "$f" ] || fail "$f is not installed"
  done
  dpkg-query -W -f='${Conffiles}\n' brantix | grep -q '^ /etc/brantix/config.toml ' \
    || fail "/etc/brantix/config.toml is not a conffile"
  # Shown, then checked (tee /dev/stderr would truncate a log file that stderr is sent to).
  banner="$(/usr/bin/brantix -v)"
  printf '%s\n' "$banner" >&2
  printf '%s\n' "$banner" | grep -Eq '^version:  v[0-9.]+ commit:  [0-9a-f]{7}$' \
    || fail "the banner lacks the version or the commit"
  [ "$(/usr/bin/brantixctl version)" = "$(/usr/bin/brantix -v)" ] || fail "brantixctl version differs"
  /usr/bin/brantix -t -c /etc/brantix/config.toml | grep -qx '/etc/brantix/config.toml: configuration OK' \
    || fail "the shipped configuration does not pass -t"
  # The stripped binary still names its own functions in a stack trace (MiniDebugInfo).
  trace_dir=$(mktemp -d)
  cat > "$trace_dir/c.toml" <<TOML
[Log]
file = "stdout"
[Reporter]
addr = "127.0.0.1:1"
interval = 1
[Grpc]
host = "127.0.0.1"
port = $(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ScriptDownload]
url = "http://127.0.0.1:1/"
TOML
  timeout -s TERM 3 unshare --mount --propagation private sh -c \
    "mount -t tmpfs none /etc/ssh && exec /usr/bin/brantix -c $trace_dir/c.toml" \
    > "$trace_dir/out" 2>&1 || true
  grep -q '"stacktrace":"brantix::reporter::Reporter::Pass()' "$trace_dir/out" \
    || { cat "$trace_dir/out" >&2; fail "the installed agent's stack traces do not name its functions"; }
  rm -rf "$trace_dir"
  systemd-analyze verify /lib/systemd/system/brantix.service || fail "systemd-analyze verify"
  [ -L /etc/systemd/system/multi-user.target.wants/brantix.service ] || fail "the unit is not enabled"
  # Upgrades restart the agent, removal stops it.
  postinst=$(mktemp -d); dpkg-deb -e "$deb" "$postinst"
  grep -q "_dh_action=restart" "$postinst/postinst" && grep -q "deb-systemd-invoke .*'brantix.service'" \
    "$postinst/postinst" || fail "postinst does not restart the unit on upgrade"
  grep -q "stop 'brantix.service'" "$postinst/prerm" || fail "prerm does not stop the unit"
  rm -rf "$postinst"
  echo "package tier: installed and checked"
  ;;
purge)
  dpkg --purge brantix
  for f in /usr/bin/brantix /usr/bin/brantixctl /etc/brantix/config.toml \
           /lib/systemd/system/brantix.service \
           /etc/systemd/system/multi-user.target.wants/brantix.service; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there after purge"
  done
  echo "package tier: purged"
  ;;
*)
  echo "usage: $0 install|purge" >&2
  exit 2
  ;;
esac
