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
  # Errors and warnings fail the tier; notes are shown.
  lintian --fail-on error,warning "$deb"
  dpkg -i "$deb"
  for f in /usr/bin/brantix /usr/bin/brantixctl /etc/brantix/config.toml /etc/brantix/config.d \
           /lib/systemd/system/brantix.service /usr/share/man/man8/brantix.8.gz \
           /usr/share/man/man5/brantix.toml.5.gz /usr/share/man/man1/brantixctl.1.gz \
           /usr/share/doc/brantix/copyright /usr/share/doc/brantix/changelog.gz \
           /usr/share/doc/brantix/proto/agent.proto; do
    dpkg -L brantix | grep -qx "$f" || fail "$f is not in the package"
    [ -e "$f" ] || fail "$f is not installed"
  done
  [ -d /etc/brantix/config.d ] && [ -z "$(ls -A /etc/brantix/config.d)" ] \
    || fail "/etc/brantix/config.d is not an empty folder"
  # The documentation on the host: the README, what clients need to speak to the agent, examples
  # (dh_compress may have compressed the larger files).
  doc=/usr/share/doc/brantix
  for f in README.md proto/control.proto proto/reporter.proto proto/health.proto \
           proto/reflection.proto examples/alerts.yml examples/tls-recipe.sh; do
    [ -e "$doc/$f" ] || [ -e "$doc/$f.gz" ] || fail "$doc/$f is not installed"
  done
  # The manual pages render without a warning.
  for page in man8/brantix.8 man5/brantix.toml.5 man1/brantixctl.1; do
    warnings=$(MANWIDTH=80 man --warnings -l "/usr/share/man/$page.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
  done
  # The example alert rules are valid Prometheus rules.
  rules=$(mktemp --suffix=.yml)
  zcat -f "$doc/examples/alerts.yml"* > "$rules"
  promtool check rules "$rules" || fail "the example alert rules do not pass promtool"
  rm -f "$rules"
  # The packaged agent's default configuration is the installed one.
  /usr/bin/brantix -t | grep -qx '/etc/brantix/config.toml: configuration OK' \
    || fail "brantix -t does not check /etc/brantix/config.toml by default"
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
  # The stripped binary still names its own functions in a stack trace (MiniDebugInfo). An
  # unexpected error carries one: a /proc/meminfo the agent cannot read a size from.
  trace_dir=$(mktemp -d)
  echo "not a meminfo" > "$trace_dir/meminfo"
  cat > "$trace_dir/c.toml" <<TOML
[Log]
file = "stdout"
[Reporter]
addr = "127.0.0.1:1"
interval = 1
ip = "192.0.2.1"
[Grpc]
host = "127.0.0.1"
port = $(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ScriptDownload]
url = "http://127.0.0.1:1/"
TOML
  timeout -s TERM 3 unshare --mount --propagation private sh -c \
    "mount --bind $trace_dir/meminfo /proc/meminfo && exec /usr/bin/brantix -c $trace_dir/c.toml" \
    > "$trace_dir/out" 2>&1 || true
  grep -q '"stacktrace":"brantix::reporter::Reporter::Pass(' "$trace_dir/out" \
    || { cat "$trace_dir/out" >&2; fail "the installed agent's stack traces do not name its functions"; }
  rm -rf "$trace_dir"
  # The manual pages say the package's version.
  version=$(dpkg-query -W -f='${Version}' brantix)
  for page in man8/brantix.8 man5/brantix.toml.5 man1/brantixctl.1; do
    zcat "/usr/share/man/$page.gz" | head -1 | grep -qF "\"brantix ${version%%-*}\"" \
      || fail "$page does not say version $version: $(zcat "/usr/share/man/$page.gz" | head -1)"
  done
  systemd-analyze verify /lib/systemd/system/brantix.service || fail "systemd-analyze verify"
  # A reload checks the configuration before the HUP: with a broken drop-in the first of the
  # unit's ExecReload= lines fails (systemd runs them in order and stops there) and says why.
  printf '[Reporter]\ninterval = 0\n' > /etc/brantix/config.d/90-broken.toml
  reload=$(sed -n 's/^ExecReload=//p' /lib/systemd/system/brantix.service | head -1)
  case "$reload" in /usr/bin/brantix\ -t*) ;; *) fail "the unit's first ExecReload= is not the check: $reload" ;; esac
  if [ -d /run/systemd/system ] && systemctl is-active --quiet brantix; then
    ! systemctl reload brantix 2>/dev/null || fail "systemctl reload took a broken drop-in"
  fi
  set +e; said=$($reload 2>&1); status=$?; set -e
  [ "$status" = 2 ] && printf '%s\n' "$said" | grep -q '90-broken.toml: \[Reporter\] interval must be 1' \
    || fail "the reload check passed a broken drop-in ($status): $said"
  rm -f /etc/brantix/config.d/90-broken.toml
  [ -L /etc/systemd/system/multi-user.target.wants/brantix.service ] || fail "the unit is not enabled"
  # Upgrades restart the agent, removal stops it.
  postinst=$(mktemp -d); dpkg-deb -e "$deb" "$postinst"
  grep -q "_dh_action=restart" "$postinst/postinst" && grep -q "deb-systemd-invoke .*'brantix.service'" \
    "$postinst/postinst" || fail "postinst does not restart the unit on upgrade"
  grep -q "stop 'brantix.service'" "$postinst/prerm" || fail "prerm does not stop the unit"
  rm -rf "$postinst"

  # An unattended upgrade of a host with a site drop-in, to a newer package whose main file
  # changed: no prompt (no terminal, nothing on standard input), exit 0, the new main file in
  # place and the drop-in still in force.
  newer=$(mktemp -d)
  printf '[Reporter]\ninterval = 7\nip = "192.0.2.77"\n' > /etc/brantix/config.d/50-site.toml
  dpkg-deb -R "$deb" "$newer/root"
  sed -i 's/^Version: .*/&+upgrade1/' "$newer/root/DEBIAN/control"
  echo "# a newer package" >> "$newer/root/etc/brantix/config.toml"
  (cd "$newer/root" && md5sum etc/brantix/config.toml) > "$newer/sum"
  grep -v ' etc/brantix/config.toml$' "$newer/root/DEBIAN/md5sums" >> "$newer/sum" || true
  mv "$newer/sum" "$newer/root/DEBIAN/md5sums"
  dpkg-deb -b "$newer/root" "$newer/brantix-newer.deb" >/dev/null
  if ! (cd "$newer" && setsid env DEBIAN_FRONTEND=noninteractive \
          apt-get install -q ./brantix-newer.deb </dev/null >"$newer/log" 2>&1); then
    cat "$newer/log" >&2
    fail "the unattended upgrade with a drop-in did not finish"
  fi
  dpkg-query -W -f='${Status} ${Version}\n' brantix | grep -qx 'install ok installed .*+upgrade1' \
    || fail "the upgrade left the package $(dpkg-query -W -f='${Status} ${Version}' brantix)"
  tail -1 /etc/brantix/config.toml | grep -qx '# a newer package' \
    || fail "the newer main file was not installed"
  ! ls /etc/brantix/config.toml.dpkg-* >/dev/null 2>&1 || fail "the upgrade left a .dpkg- file"
  checked=$(/usr/bin/brantix -t 2>&1)
  printf '%s\n' "$checked" | grep -qx 'read /etc/brantix/config.d/50-site.toml' \
    && printf '%s\n' "$checked" | grep -qx 'report ip: 192.0.2.77 (\[Reporter\] ip)' \
    || fail "the drop-in is not in force after the upgrade: $checked"
  # The agent restarts (under systemd, where there is one) and starts with the drop-in in force.
  if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet brantix || fail "the agent is not running after the upgrade"
  fi
  out=$(timeout -s TERM 3 unshare --mount --propagation private sh -c \
    "mount -t tmpfs none /etc/ssh && mount -t tmpfs none /opt && exec /usr/bin/brantix" 2>&1 || true)
  printf '%s\n' "$out" | grep -q '"msg":"started".*"interval":7,' \
    || fail "the upgraded agent does not start with the drop-in's interval: $out"
  rm -f /etc/brantix/config.d/50-site.toml
  rm -rf "$newer"
  echo "package tier: installed, checked and upgraded unattended"
  ;;
purge)
  # What the agent kept (a drain) goes with the package.
  mkdir -p /var/lib/brantix && printf '{"on":true}\n' > /var/lib/brantix/drain
  dpkg --purge brantix
  for f in /usr/bin/brantix /usr/bin/brantixctl /etc/brantix/config.toml /etc/brantix/config.d \
           /var/lib/brantix \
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
