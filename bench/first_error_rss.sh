#!/usr/bin/env bash
# What the first error entry costs the packaged agent in resident memory: the package is built
# from the committed tree (or BINARY is given), then the agent runs with a configuration whose
# first pass logs an error, once to standard output (the entry carries a stack trace) and once to
# a file (no stack trace), three rounds each. Prints VmRSS before and after the first pass.
#   bench/first_error_rss.sh [BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-}
work=$(mktemp -d /tmp/brantix-rss-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
if [ -z "$binary" ]; then
  deb=$(scripts/package.sh | tail -1)
  dpkg-deb -x "$deb" "$work/pkg"
  binary="$work/pkg/usr/bin/brantix"
fi
file -b "$binary"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
for dest in stdout "$work/agent.log"; do
  # The first pass comes after 3 s and fails at once (no sshd_config here): one error entry.
  cat > "$work/c.toml" <<TOML
[Log]
file = "$dest"
[Reporter]
addr = "127.0.0.1:1"
interval = 3
[Grpc]
host = "127.0.0.1"
port = $port
[ScriptDownload]
url = "http://127.0.0.1:1/"
TOML
  for round in 1 2 3; do
    unshare --mount --propagation private sh -c \
      "mount -t tmpfs none /etc/ssh && exec '$binary' -c '$work/c.toml'" > "$work/out" 2>&1 &
    pid=
    for _ in $(seq 100); do
      pid=$(pgrep -f "^$binary -c $work/c.toml" || true)
      [ -n "$pid" ] && grep -q "grpc server listening" "$work/out" && break
      sleep 0.05
    done
    sleep 1
    before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    sleep 3.5
    after=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    kill "$pid"; wait || true
    printf '%-8s round %d: VmRSS %6d kB -> %6d kB (+%d kB)\n' \
      "$( [ "$dest" = stdout ] && echo stdout || echo file)" "$round" "$before" "$after" $((after - before))
  done
done
