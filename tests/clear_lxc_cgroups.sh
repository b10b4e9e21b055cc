#!/bin/sh
# Runs before the suite: removes the empty LXC cgroups that earlier runs
# left on the machine. A container started in a test's sandbox leaves its
# monitor's cgroup behind once it ends, and LXC gives up on a container name
# once a thousand cgroups of it are taken. Busy cgroups stay (rmdir refuses
# them), and nothing else is touched.
for hierarchy in /sys/fs/cgroup/ /sys/fs/cgroup/*/; do
  for top in "$hierarchy"lxc.monitor.* "$hierarchy"lxc.payload.*; do
    [ -d "$top" ] || continue
    find "$top" -depth -type d -exec rmdir {} + 2>/dev/null
  done
done
exit 0
