#!/bin/sh
# Wall time of the CGI's power actions on a busybox container beside LXC's
# own tools on the same container:
#   start-container       against  lxc-start -n    (both return once it runs)
#   stop-container        against  lxc-stop -k     (both kill its init and wait)
#   force-stop-container  against  lxc-stop -n     (both ask its init to end;
#                                   the CGI's time runs until the container's
#                                   monitor is gone, as lxc-stop -n waits)
# The CGI's times include everything a request does: the session check, the
# settings bookkeeping, the network (NAT, bridge, DHCP host, net file), the
# shared folder, the id map and the display devices. Each round runs both
# sides once, in a new random order; the figures are medians of the per-round
# ratios, so a change in the machine's load reaches both sides of a ratio.
# Goals: start within 1.15x, stop within 1.1x.
#
#   bench/start_stop.sh [build-dir] [rounds (default 30)]
#   PELLUCOR_BENCH_EXEC="perf record ..." bench/start_stop.sh [build-dir]
#     runs that command (sh -c) in the prepared setting instead, with the
#     CGI's request environment for a start of the container set ($CGI).
#
# Needs root, lxc and busybox-static; runs in private mount and network
# namespaces (the app's fixed paths are used as they stand, nothing outside
# is touched).
set -eu
build=$(cd "${1:-build}" && pwd)
rounds=${2:-30}
if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build" "$rounds"
fi
cgi=$build/cgi/pellucor-cgi
for f in "$cgi" "$build/platform/nas-session" /bin/busybox; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

mount --make-rprivate /
# LXC looks at bridges through sysfs, which must show this namespace.
mount -t sysfs sysfs /sys
. "$(dirname "$0")/private_etc.sh"
bench_private_etc bench
app=/usr/local/Vantmere/pellucor
lxcpath=$app/containers
mkdir -p $app /run/pellucor /var/lib/nas
mount -t tmpfs -o mode=0755 tmpfs $app
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
printf '[Basic]\n[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n' > /etc/nas.conf
# Root's subordinate ids, from which the container gets its block.
echo root:1000000000:1048576 > /etc/subuid
echo root:1000000000:1048576 > /etc/subgid
ip link set lo up
ip link add eth0 type veth peer name eth0-peer
ip link set eth0 up
ip link set eth0-peer up

# The container: busybox, an init that ends on SIGTERM (also LXC's halt
# signal here), the network and shared folder from the app's fragments.
d=$lxcpath/box
mkdir -p $app/etc/default $app/share "$d/rootfs/bin"
for sub in proc sys dev tmp etc; do mkdir -p "$d/rootfs/$sub"; done
cp /bin/busybox "$d/rootfs/bin/busybox"
ln -s busybox "$d/rootfs/bin/sh"
# (The wait, unlike a sleep in the foreground, ends as soon as the signal comes.)
printf '#!/bin/sh\ntrap "exit 0" TERM\nwhile true; do sleep 1000 & wait $!; done\n' > "$d/rootfs/init"
chmod 755 "$d/rootfs/init"
cat > "$d/config" <<EOF
lxc.uts.name = box
lxc.rootfs.path = dir:$d/rootfs
lxc.apparmor.profile = unconfined
lxc.init.cmd = /init
lxc.signal.halt = SIGTERM
lxc.mount.auto = proc:mixed sys:ro
lxc.autodev = 1
lxc.net.0.type = veth
lxc.net.0.flags = up
lxc.net.0.name = eth0
lxc.net.0.ipv4.address = 10.172.5.2/24
lxc.include = $d/net
lxc.include = $d/share
EOF
printf 'lxc.net.0.link = eth0-br\n' > "$d/net"
printf '# No shared folder.\n' > "$d/share"
printf '# No shared folder.\n' > $app/etc/default/share-disable
printf 'lxc.mount.entry = %s/share mnt/share none bind,create=dir,nosuid,nodev 0 0\n' $app \
  > $app/etc/default/share-enable
printf '[Setting]\nNET=eth0\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n' > "$d/container.conf"
printf '[box]\nDisplay = Box\nDownload_Url = http://127.0.0.1/box.tar.xz\nSupport_HDMI = no\n' \
  > $app/etc/containers.conf

# The session tool prints the token and the anti-forgery token: $1 and $2.
# shellcheck disable=SC2046
set -- $("$build/platform/nas-session" create bench pellucor 3600)
export HTTP_COOKIE="nas_sid=$1" HTTP_X_NAS_CSRF=$2 REQUEST_METHOD=GET

# At the end the container stops, and whatever else lives in this network
# namespace (the NAT network's DHCP server) goes with it.
stop_all() {
  lxc-stop -k -n box -P $lxcpath >/dev/null 2>&1 || true
  ours=$(readlink /proc/$$/ns/net)
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != $$ ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ours" ] && kill "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

# One start by the app first: it gives the container its ids, its bridge and
# its network; LXC's own tools then start it in the same form (the id map
# included from the record the app keeps).
out=$(QUERY_STRING="act=start-container&name=box" "$cgi")
case "$out" in *'"success": true'*) ;; *) echo "start-container failed: $out" >&2; exit 1 ;; esac
out=$(QUERY_STRING="act=stop-container&name=box" "$cgi")
case "$out" in *'"success": true'*) ;; *) echo "stop-container failed: $out" >&2; exit 1 ;; esac
echo "lxc.include = $d/idmap" >> "$d/config"

if [ -n "${PELLUCOR_BENCH_EXEC:-}" ]; then
  export QUERY_STRING="act=start-container&name=box" CGI="$cgi" LXCPATH="$lxcpath"
  sh -c "$PELLUCOR_BENCH_EXEC"
  exit
fi

python3 - "$cgi" "$lxcpath" "$rounds" <<'PY'
import os, random, select, statistics, subprocess, sys, time

cgi, lxcpath, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
null = os.open("/dev/null", os.O_WRONLY)
base_env = {k: v for k, v in os.environ.items() if k != "QUERY_STRING"}


def timed(argv, env=None, expect=None):
    r, w = os.pipe()
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env or base_env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    os.close(w)
    out = b""
    while chunk := os.read(r, 65536):
        out += chunk
    _, status = os.waitpid(pid, 0)
    t = time.perf_counter() - t0
    os.close(r)
    if status != 0 or (expect and expect not in out):
        sys.exit(f"{' '.join(argv)} failed ({status}): {out!r}")
    return t, t0


def cgi_run(act):
    return timed([cgi], dict(base_env, QUERY_STRING=f"act={act}&name=box"), b'"success": true')


def lxc(tool, *args):
    return timed([f"/usr/bin/{tool}", "-n", "box", "-P", lxcpath, *args])


def monitor_pid():
    # The container's init is the only child of its monitor.
    out = subprocess.run(["lxc-info", "-n", "box", "-P", lxcpath, "-p", "-H"], capture_output=True, text=True)
    init = int(out.stdout.strip())
    with open(f"/proc/{init}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def until_gone(pid, t0):
    fd = os.pidfd_open(pid)
    select.select([fd], [], [])
    os.close(fd)
    return time.perf_counter() - t0


def app_side():
    t = {"start": cgi_run("start-container")[0], "stop": cgi_run("stop-container")[0]}
    cgi_run("start-container")
    monitor = monitor_pid()
    _, t0 = cgi_run("force-stop-container")
    t["force"] = until_gone(monitor, t0)
    return t


def lxc_side():
    t = {"start": lxc("lxc-start")[0], "stop": lxc("lxc-stop", "-k")[0]}
    lxc("lxc-start")
    t["force"] = lxc("lxc-stop")[0]
    return t


rng = random.Random(1)
for _ in range(2):  # warm-up
    app_side()
    lxc_side()
app, own = [], []
for _ in range(rounds):
    if rng.random() < 0.5:
        app.append(app_side())
        own.append(lxc_side())
    else:
        own.append(lxc_side())
        app.append(app_side())

print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
      f"{rounds} rounds, the two sides interleaved")
print(f'{"action":22s} {"median ms":>10s} {"LXC tool":>14s} {"median ms":>10s} {"ratio (median)":>15s} {"goal":>6s}')
pairs = [("start", "start-container", "lxc-start -n", 1.15), ("stop", "stop-container", "lxc-stop -k", 1.1),
         ("force", "force-stop-container", "lxc-stop -n", None)]
for key, action, tool, goal in pairs:
    a = statistics.median(r[key] for r in app) * 1000
    o = statistics.median(r[key] for r in own) * 1000
    ratio = statistics.median(x[key] / y[key] for x, y in zip(app, own))
    print(f"{action:22s} {a:10.2f} {tool:>14s} {o:10.2f} {ratio:15.2f} {goal or '':>6}")
for key, action, tool, goal in pairs:
    if goal:
        ratio = statistics.median(x[key] / y[key] for x, y in zip(app, own))
        print(f"goal: {action} within {goal}x {tool}: {'met' if ratio <= goal else 'MISSED'}")
PY
