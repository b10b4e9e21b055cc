#!/bin/bash
# Runs a command against a private copy of the installed app: inside fresh
# mount, network and process namespaces (tools/run-browser-tests enters them),
# with writes to /etc and /usr/local going to a throwaway layer and tmpfs
# over the app folder, the platform's state, /run and /var/log. The real
# machine's install, network and web server stay untouched; every process
# started here ends with the namespace.
#
#   unshare --mount --net --pid --fork --mount-proc --propagation private \
#     tests/browser/sandbox.sh COMMAND...
set -euo pipefail

[ "$$" -eq 1 ] || { echo "sandbox.sh: run it as the first process of a new PID namespace" >&2; exit 2; }

scratch=/tmp/pellucor-browser
mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 tmpfs "$scratch"

overlay() {
  local dir=$1 tag=$2
  mkdir -p "$scratch/$tag/upper" "$scratch/$tag/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$tag/upper,workdir=$scratch/$tag/work" "$dir"
}
overlay /etc etc
overlay /usr/local usr-local

# LXC checks bridges through sysfs, which must show this network namespace;
# the cgroup mounts below it are carried over.
mkdir -p "$scratch/cgroup"
mount --rbind /sys/fs/cgroup "$scratch/cgroup"
mount -t sysfs sysfs /sys
mount --move "$scratch/cgroup" /sys/fs/cgroup

for dir in /usr/local/Vantmere/pellucor /var/lib/nas /var/lib/pellucor-demo /run /var/log; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p /run/lock /var/log/lighttpd
# The machine's own NAS settings do not apply to this network.
rm -f /etc/nas.conf
ip link set lo up

exec "$@"
