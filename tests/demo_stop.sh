#!/bin/bash
# tools/demo sets the app up and "tools/demo --stop" leaves the machine as it
# was: no interface, nftables table, process, user or file of the demo left.
# Runs in mount and network namespaces of its own, with overlays over the
# folders the demo writes to, so the machine itself is never touched.
#
#   tests/demo_stop.sh BUILD_DIR     (as root; BUILD_DIR already built)
set -euo pipefail

if [ "${PELLUCOR_DEMO_NS:-}" != 1 ]; then
  exec unshare --mount --net --propagation private env PELLUCOR_DEMO_NS=1 "$0" "$@"
fi
build=$(realpath "$1")
repo=$(cd "$(dirname "$0")/.." && pwd)
app=/usr/local/Vantmere/pellucor

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/demo-stop.XXXXXX)
# The servers and containers outlive this namespace's last process: a
# failure on the way still stops them.
stopped=1
cleanup() {
  [ "$stopped" = 1 ] || "$repo/tools/demo" --stop >/dev/null 2>&1 || true
  umount -l "$scratch" 2>/dev/null
  rmdir "$scratch"
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$scratch"
# Everything the demo writes lands in the scratch tmpfs.
for d in /etc /usr/local /var/lib /var/log /run; do
  n=${d//\//_}
  mkdir -p "$scratch/$n/upper" "$scratch/$n/work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$scratch/$n/upper,workdir=$scratch/$n/work" "$d"
done
# The machine as a fresh one: a demo set up on the machine itself, or the
# app's folders that other runs left, would steer this demo's --stop (it
# empties only what it found absent or empty). Removed in the overlays only.
rm -rf /var/lib/pellucor-demo /run/pellucor /var/lib/nas /usr/local/Vantmere
# LXC looks at bridges through sysfs, which must show this namespace.
mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
ip link set lo up

# The machine as the demo finds it.
snapshot() {
  {
    ip -o link | awk -F': ' '{print "link " $2}'
    nft list tables | sed 's/^/nft /'
    echo "ip_forward $(cat /proc/sys/net/ipv4/ip_forward)"
    # Folder sizes differ between an overlay and its lower folder; the
    # account tools' backups (passwd- and the like) keep the accounts as
    # they were before the last change, and LXC keeps its lock folder.
    find /etc /usr/local /var/lib /var/log /run -xdev -printf '%y %p %m %u:%g %s\n' 2>/dev/null |
      awk '$1 == "d" { $NF = "" } { print }' |
      grep -v -e '^f /etc/ld.so.cache ' -e '^f /etc/[a-z]*- ' -e '^[a-z] /run/lxc[ /]' 
    md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/subuid /etc/subgid 2>/dev/null
  } | sort
}
snapshot >"$scratch/before"

stopped=0
"$repo/tools/demo" --build-dir "$build" >"$scratch/demo.log" 2>&1 || {
  cat "$scratch/demo.log"
  fail "tools/demo"
}
getent passwd nasdemo >/dev/null || fail "no demo user"
web=$(cat /run/pellucor-lighttpd.pid)
console=$(cat /run/pellucor-console.pid)
code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/)
[ "$code" = 200 ] || [ "$code" = 302 ] || fail "the page answered $code"

# A container installed and started through the page's CGI.
session=$(nas-session create nasdemo pellucor)
token=$(echo "$session" | sed -n 1p)
csrf=$(echo "$session" | sed -n 2p)
curl -s -H "Cookie: nas_sid=$token" -H "X-NAS-CSRF: $csrf" \
  "http://127.0.0.1:8080/cgi-bin/pellucor-cgi?act=install&name=busybox" | grep -q '"success": true' ||
  fail "install not accepted"
for _ in $(seq 120); do
  lxc-info -P "$app/containers" -n busybox -s 2>/dev/null | grep -q RUNNING && break
  sleep 0.5
done
init=$(lxc-info -P "$app/containers" -n busybox -pH 2>/dev/null || true)
if [ -z "$init" ]; then
  cat "$app/etc/download.json" 2>/dev/null
  fail "the container did not start"
fi
dhcp=$(cat /run/pellucor/dnsmasq-pel0-br.pid) || fail "no DHCP server"
ip link show pel0-br >/dev/null || fail "no bridge"
nft list table ip pellucor_nat >/dev/null || fail "no NAT table"

stopped=1
"$repo/tools/demo" --stop >"$scratch/stop.log" 2>&1 || {
  cat "$scratch/stop.log"
  fail "tools/demo --stop"
}
for pid in "$web" "$console" "$dhcp" "$init"; do
  [ ! -e "/proc/$pid" ] || fail "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) still runs"
done
snapshot >"$scratch/after"
if ! diff -u "$scratch/before" "$scratch/after"; then
  cat "$scratch/stop.log"
  fail "the machine differs after --stop (above)"
fi
echo "demo set up (web $web, DHCP $dhcp, container init $init) and stopped without a trace"
