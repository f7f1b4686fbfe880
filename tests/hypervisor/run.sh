#!/usr/bin/env bash
# The real-hypervisor tier: runs tests/hypervisor against the real agent and a real libvirtd.
# Where libvirtd already answers, it is used as it is. Otherwise, only when asked
# (BRANTIX_WITH_HYPERVISOR=1, or a throwaway machine: CI=true or BRANTIX_PACKAGE_TIER=1), libvirt
# and QEMU are installed and virtlogd and libvirtd started as daemons (no init system needed),
# and stopped again at the end; a developer's own machine is left alone and the tier is skipped.
# A host that cannot run libvirtd skips the tier and says why (exit status 77: skipped).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}

started=()  # process ids of the daemons this script started
stop_daemons() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}
# Starts a daemon that writes its pid file and notes its process id.
start_daemon() {
  local name=$1 pidfile=/run/brantix-$1.pid
  rm -f "$pidfile"
  "$name" -d -p "$pidfile" || return 1
  for _ in $(seq 50); do
    [ -s "$pidfile" ] && break
    sleep 0.1
  done
  [ -s "$pidfile" ] || return 1
  started+=("$(cat "$pidfile")")
}
trap stop_daemons EXIT

skip() {
  echo "SKIPPED: real-hypervisor tier: $*"
  exit 77  # skipped, as test runners say it
}

if ! virsh -c qemu:///system version >/dev/null 2>&1; then
  if [ "${BRANTIX_WITH_HYPERVISOR:-0}" != 1 ] && [ "${CI:-}" != true ] &&
     [ "${BRANTIX_PACKAGE_TIER:-0}" != 1 ]; then
    skip "no libvirtd answers here, and libvirt's daemons are installed and started only when asked (BRANTIX_WITH_HYPERVISOR=1)"
  fi
  BRANTIX_WITH_HYPERVISOR=1 scripts/install-deps.sh
  if ! pgrep -x virtlogd >/dev/null; then
    start_daemon virtlogd || skip "virtlogd does not start"
  fi
  if ! pgrep -x libvirtd >/dev/null; then
    start_daemon libvirtd || skip "libvirtd does not start"
  fi
  for _ in $(seq 100); do
    virsh -c qemu:///system version >/dev/null 2>&1 && break
    sleep 0.1
  done
  virsh -c qemu:///system version >/dev/null 2>&1 || skip "libvirtd does not answer: $(virsh -c qemu:///system version 2>&1 | tail -1)"
fi
# QEMU must be able to run a guest here (software emulation, no KVM needed).
if ! timeout 20 qemu-system-x86_64 -machine pc,accel=tcg -m 16 -nographic -nodefaults -S \
     -monitor none -display none -daemonize -pidfile /run/brantix-qemu-probe.pid >/dev/null 2>&1; then
  skip "qemu-system-x86_64 cannot start a guest on this host"
fi
kill "$(cat /run/brantix-qemu-probe.pid)" 2>/dev/null || true
rm -f /run/brantix-qemu-probe.pid

start=$(date +%s)
"$BUILD/tests/hypervisor/hypervisor_test"
echo "real-hypervisor tier took $(( $(date +%s) - start ))s"
