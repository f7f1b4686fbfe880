#!/usr/bin/env bash
# Installs what is missing, builds brantix and runs it with etc/config.toml (or the arguments given).
#
# --demo instead runs the agent against a made-up host: two domains with real qcow2 images, an
# sshd_config, and `brantixctl sink`, which prints every report as one JSON line. It needs root
# (the agent runs in a private mount namespace with these folders over its host paths; the host
# is not changed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ "${1:-}" != --demo ]; then
  cmake --build build --target brantix
  if [ $# -eq 0 ]; then set -- -c etc/config.toml; fi
  exec build/brantix "$@"
fi

cmake --build build --target brantix brantixctl brantix-ns-exec
demo=$(mktemp -d /tmp/brantix-demo-XXXXXX)
sink_pid=
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT
mkdir -p "$demo"/{qemu,run,ssh,data,scratch,scripts}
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
    <interface type='user'><mac address='52:54:00:de:00:${i}1'/></interface>
    <interface type='user'><mac address='52:54:00:de:00:${i}2'/></interface>
    <interface type='user'><mac address='52:54:00:de:00:${i}3'/></interface>
  </devices>
</domain>
XML
  mkdir -p "$demo/data/${name}img"
  qemu-img create -q -f qcow2 "$demo/data/${name}img/$name.disk" "$((i * 10))G"
done
touch "$demo/run/demo1.xml"  # demo1 is running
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
build/ctl/brantixctl sink --listen 127.0.0.1:19090 &
sink_pid=$!
echo "demo: the agent reports every 2 s to the sink below; Ctrl-C stops both"
build/testing/brantix-ns-exec --scratch "$demo/scratch" \
  --bind "$demo/qemu=/etc/libvirt/qemu" --bind "$demo/run=/var/run/libvirt/qemu" \
  --bind "$demo/ssh=/etc/ssh" --bind "$demo/data=/opt/data" --bind "$demo/scripts=/opt/brantix/scripts" \
  -- build/brantix -c "$demo/config.toml" || true
