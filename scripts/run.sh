#!/usr/bin/env bash
# Installs what is missing, builds brantix and brantixctl, and shows the agent doing its job on a
# made-up host: two domains with real qcow2 images, an sshd_config and a stand-in for virsh, in a
# private mount namespace over the agent's host paths (the host is not changed; needs root).
# `brantixctl sink` prints every report as one JSON line, and one control call is made with
# brantixctl and its answer shown.
#
#   ./scripts/run.sh                 the demo
#   ./scripts/run.sh --host [ARGS]   the agent on this host, with etc/config.toml or ARGS
set -euo pipefail
cd "$(dirname "$0")/.."
# The arguments first: a mistake or --help installs and builds nothing.
usage="usage: $0 [--demo | --host [AGENT ARGUMENTS]]"
case "${1:-}" in
  ""|--demo|--host) ;;
  -h|--help) echo "$usage"; exit 0 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [ "${1:-}" != --host ] && [ "$(id -u)" -ne 0 ]; then
  echo "the demo needs root (a private mount namespace); ./scripts/run.sh --host runs the agent on this host" >&2
  exit 2
fi
scripts/install-deps.sh
# The flags of the test command's first tier, so that it reuses this build instead of redoing it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANTIX_WERROR=ON >/dev/null

if [ "${1:-}" = --host ]; then
  shift
  cmake --build build --target brantix brantixctl
  if [ $# -eq 0 ]; then set -- -c etc/config.toml; fi
  exec build/brantix "$@"
fi

cmake --build build --target brantix brantixctl brantix-ns-exec
demo=$(mktemp -d /tmp/brantix-demo-XXXXXX)
sink_pid=
agent_pid=
# Whatever stopped the demo (Ctrl-C, a failure), everything it started goes and so does its folder.
cleanup() {
  set +e
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null; fi
  if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null; fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$demo"/{qemu,run,ssh,data,scratch,scripts,bin}
echo "ListenAddress 127.0.0.1" > "$demo/ssh/sshd_config"
for i in 1 2; do
  name=demo$i
  cat > "$demo/qemu/$name.xml" <<XML
<domain type='qemu'>
  <name>$name</name>
  <uuid>00000000-0000-4000-8000-00000000000$i</uuid>
  <memory unit='KiB'>$((i * 2097152))</memory>
  <currentMemory unit='KiB'>$((i * 2097152))</currentMemory>
  <vcpu placement='static'>$((i * 2))</vcpu>
  <devices>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='/opt/data/${name}img/$name.disk'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <interface type='user'><mac address='52:54:00:de:00:${i}1'/></interface>
    <interface type='user'><mac address='52:54:00:de:00:${i}2'/></interface>
    <interface type='user'><mac address='52:54:00:de:00:${i}3'/></interface>
  </devices>
</domain>
XML
  mkdir -p "$demo/data/${name}img"
  qemu-img create -q -f qcow2 "$demo/data/${name}img/$name.disk" "$((i * 10))G"
done
# demo1 is running: its run-state file, with the head libvirt writes.
printf "<domstatus state='running' reason='booted'>\n</domstatus>\n" > "$demo/run/demo1.xml"
cat > "$demo/config.toml" <<TOML
[Log]
file = "stdout"
level = "info"
[Reporter]
addr = "127.0.0.1:19090"
interval = 2
[Grpc]
host = "127.0.0.1"
port = 18080
[ScriptDownload]
url = "http://127.0.0.1:18000/"
TOML
# A stand-in for virsh: starting or stopping a domain (by UUID) writes or removes its run-state
# file, as libvirt does.
cat > "$demo/bin/virsh" <<'SH'
#!/bin/sh
def=$(grep -l "<uuid>$2</uuid>" /etc/libvirt/qemu/*.xml 2>/dev/null | head -n1)
[ -n "$def" ] || { echo "error: failed to get domain '$2'" >&2; exit 1; }
name=$(basename "$def" .xml)
case $1 in
  start) printf "<domstatus state='running' reason='booted'>\n</domstatus>\n" \
           > "/var/run/libvirt/qemu/$name.xml"; echo "Domain '$name' started" ;;
  destroy) rm -f "/var/run/libvirt/qemu/$name.xml"; echo "Domain '$name' destroyed" ;;
  reset) echo "Domain '$name' was reset" ;;
  *) echo "error: unknown command '$1'" >&2; exit 1 ;;
esac
SH
chmod 755 "$demo/bin/virsh"

# The sink's lines are set apart from the agent's log entries: "sink: report 3 from ...".
build/ctl/brantixctl sink --summary --listen 127.0.0.1:19090 2>"$demo/sink.err" \
  > >(sed -u 's/^/sink: /') &
sink_pid=$!
for _ in $(seq 100); do
  grep -q "sink listening" "$demo/sink.err" 2>/dev/null && break
  if ! kill -0 "$sink_pid" 2>/dev/null || grep -q "listen" "$demo/sink.err" 2>/dev/null; then
    echo "demo: the report sink cannot listen on 127.0.0.1:19090: $(cat "$demo/sink.err")" >&2
    echo "demo: stop what uses the port (ss -ltnp 'sport = :19090') and run again" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo: demo1 runs, demo2 is stopped; the agent reports every 2 s to the sink (lines \"sink: ...\")"
build/testing/brantix-ns-exec --scratch "$demo/scratch" \
  --bind "$demo/qemu=/etc/libvirt/qemu" --bind "$demo/run=/var/run/libvirt/qemu" \
  --bind "$demo/ssh=/etc/ssh" --bind "$demo/data=/opt/data" --bind "$demo/scripts=/opt/brantix/scripts" \
  --bind "$demo/bin/virsh=/usr/bin/virsh" \
  -- build/brantix -c "$demo/config.toml" &
agent_pid=$!
ctl=(build/ctl/brantixctl --addr 127.0.0.1:18080)
for _ in $(seq 100); do
  "${ctl[@]}" --timeout 1s health >/dev/null 2>&1 && break
  kill -0 "$agent_pid" 2>/dev/null || exit 1
  sleep 0.1
done
sleep 3
echo "demo: \$ brantixctl power start 00000000-0000-4000-8000-000000000002"
"${ctl[@]}" power start 00000000-0000-4000-8000-000000000002 | sed 's/^/demo: answer: /'
echo "demo: the next report shows demo2 running; Ctrl-C stops the agent and the sink"
wait "$agent_pid" || true
agent_pid=
