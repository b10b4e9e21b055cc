#!/bin/sh
# Wall time per request of the CGI's frequent actions, in one run beside
# floors built with the same compiler (bench/hello): a CGI linked with nothing
# extra; one linked with json-c only, the floor of the requests that only read
# a file and answer (get-settings, get-progress); one linked with json-c and
# liblxc, the floor of those that ask LXC (list-containers, the power
# actions); one linked with liblxc, libarchive and json-c, which every request
# loaded while the unpacker and liblxc came with the library; and, for what
# libcrypto would add, that one with libcrypto linked and one SHA-256 taken
# through it. Beside them, the app's shape alone: a hello with json-c that,
# like the CGI, is C++ with its private runtime and loads two libraries built
# the same way (the library, the platform), doing nothing in them.
#
#   bench/request_path.sh [build-dir] [passes (default 200)]
#   PELLUCOR_BENCH_EXEC="perf record ..." bench/request_path.sh [build-dir]
#     runs that command (sh -c) in the prepared setting instead (10,000-entry
#     catalog, the CGI's request environment set), for profiling.
#
# Measured: list-containers with 10, 100, 1,000 and 10,000 catalog entries (every
# entry installed: an LXC config in the app's own form and a rootfs folder;
# none running), get-progress of a download in progress, get-settings, and
# stop-container of a stopped container (the whole path of a stop up to
# LXC's answer, which is an error reply: the stop itself is
# bench/start_stop.sh's). Each
# pass runs every command once, in a new random order, so that a change in the
# machine's load reaches all of them alike; the wall time of one run is from
# the spawn to the end of the process. Needs root; runs in private mount and
# network namespaces, so the app's fixed paths are used as they stand and
# nothing outside is touched.
set -eu
build=$(cd "${1:-build}" && pwd)
passes=${2:-200}
if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build" "$passes"
fi
cgi=$build/cgi/pellucor-cgi
for f in "$cgi" "$build/bench/bench-hello" "$build/bench/bench-hello-jsonc" "$build/bench/bench-hello-layers" \
  "$build/bench/bench-hello-lxc" \
  "$build/bench/bench-hello-linked" "$build/bench/bench-hello-crypto" \
  "$build/platform/nas-session"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

mount --make-rprivate /
. "$(dirname "$0")/private_etc.sh"
bench_private_etc bench
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor /var/lib/nas
mount -t tmpfs tmpfs $app
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
printf '[Basic]\nHdmiPort = yes\n' > "$scratch/nas.conf"
touch /etc/nas.conf 2>/dev/null || true
mount --bind "$scratch/nas.conf" /etc/nas.conf
ip link set lo up

# 10,000 installed containers; the catalogs of 10, 100 and 1,000 are the
# first entries of the same list.
mkdir -p $app/etc/default $app/containers
i=0
while [ $i -lt 10000 ]; do
  n=distro$i
  d=$app/containers/$n
  mkdir -p "$d/rootfs"
  cat > "$d/config" <<EOF
# LXC configuration of the container "$n".
lxc.include = /usr/share/lxc/config/common.conf
lxc.uts.name = $n
lxc.arch = x86_64
lxc.rootfs.path = dir:$d/rootfs
lxc.rootfs.mount = /usr/lib/x86_64-linux-gnu/lxc/rootfs
lxc.init.cmd = /sbin/init
lxc.signal.halt = SIGRTMIN+3
lxc.autodev = 1
lxc.net.0.type = veth
lxc.net.0.name = eth0
lxc.net.0.flags = up
lxc.net.0.hwaddr = 00:16:3e:5e:$(printf '%02x:%02x' $((i / 256)) $((i % 256)))
lxc.include = $d/net
lxc.include = $d/share
EOF
  printf 'lxc.net.0.link = eth0-br\n' > "$d/net"
  printf '# No shared folder.\n' > "$d/share"
  printf '[Setting]\nNET=eth0\nHDMI=1\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n' > "$d/container.conf"
  printf '[%s]\nDisplay = Distro %d\nDownload_Url = http://127.0.0.1/%s.tar.xz\nSupport_HDMI = yes\n' \
    $n $i $n >> "$scratch/catalog-10000"
  [ $i -eq 9 ] && cp "$scratch/catalog-10000" "$scratch/catalog-10"
  [ $i -eq 99 ] && cp "$scratch/catalog-10000" "$scratch/catalog-100"
  [ $i -eq 999 ] && cp "$scratch/catalog-10000" "$scratch/catalog-1000"
  i=$((i + 1))
done
cp "$scratch/catalog-10" $app/etc/containers.conf

# A download in progress, its installer alive.
sleep 100000 &
installer=$!
trap 'kill $installer 2>/dev/null || true; umount /etc/nas.conf 2>/dev/null || true' EXIT
now=$(date +%s)
printf '{ "distro0": { "download_now": 1048576.0, "download_total": 41943040.0, "last_time": %d, "download_speed": 524288.0, "estimated_time": 78, "start_time": %d, "status": 0, "pid": %d } }\n' \
  "$now" "$((now - 2))" "$installer" > $app/etc/download.json

# The session tool prints the token and the anti-forgery token: $1 and $2.
# shellcheck disable=SC2046
set -- $("$build/platform/nas-session" create bench pellucor 3600)
export HTTP_COOKIE="nas_sid=$1" HTTP_X_NAS_CSRF=$2 REQUEST_METHOD=GET

# Each request is checked once before it is timed: a benchmark of error
# replies would measure nothing.
check() {
  out=$("$cgi")
  case "$out" in *'"success": true'*) ;; *) echo "$QUERY_STRING failed: $out" >&2; exit 1 ;; esac
}
for size in 10 100 1000 10000; do
  cp "$scratch/catalog-$size" $app/etc/containers.conf
  QUERY_STRING=act=list-containers check
done
cp "$scratch/catalog-10" $app/etc/containers.conf
QUERY_STRING="act=get-progress&name=distro0" check
QUERY_STRING="act=get-settings&name=distro0" check
case $(QUERY_STRING="act=stop-container&name=distro0" "$cgi") in
  *'"success": false'*) ;; *) echo "stop-container of a stopped container did not fail" >&2; exit 1 ;;
esac

if [ -n "${PELLUCOR_BENCH_EXEC:-}" ]; then
  cp "$scratch/catalog-10000" $app/etc/containers.conf
  export QUERY_STRING=act=list-containers CGI="$cgi"
  sh -c "$PELLUCOR_BENCH_EXEC"
  exit
fi

PELLUCOR_BENCH_SCRATCH=$scratch python3 - "$build" "$passes" <<'PY'
import os, random, shutil, statistics, sys, time

build, passes = sys.argv[1], int(sys.argv[2])
scratch = os.environ["PELLUCOR_BENCH_SCRATCH"]
catalog = "/usr/local/Vantmere/pellucor/etc/containers.conf"
cgi = f"{build}/cgi/pellucor-cgi"
base_env = {k: v for k, v in os.environ.items() if k not in ("QUERY_STRING", "PELLUCOR_BENCH_SCRATCH")}
# name: (program, query, catalog size put in place before the run)
commands = {
    "hello": (f"{build}/bench/bench-hello", "act=list-containers", 10),
    "hello-jsonc": (f"{build}/bench/bench-hello-jsonc", "act=list-containers", 10),
    "hello-jsonc-layers": (f"{build}/bench/bench-hello-layers", "act=list-containers", 10),
    "hello-lxc": (f"{build}/bench/bench-hello-lxc", "act=list-containers", 10),
    "hello-linked": (f"{build}/bench/bench-hello-linked", "act=list-containers", 10),
    "hello-linked+crypto": (f"{build}/bench/bench-hello-crypto", "act=list-containers", 10),
    "list-containers-10": (cgi, "act=list-containers", 10),
    "list-containers-100": (cgi, "act=list-containers", 100),
    "list-containers-1000": (cgi, "act=list-containers", 1000),
    "list-containers-10000": (cgi, "act=list-containers", 10000),
    "get-progress": (cgi, "act=get-progress&name=distro0", 10),
    "get-settings": (cgi, "act=get-settings&name=distro0", 10),
    "stop-stopped": (cgi, "act=stop-container&name=distro0", 10),
}
# What each request is held against: the hello that loads what it must.
floor_of = {"get-progress": "hello-jsonc", "get-settings": "hello-jsonc", "stop-stopped": "hello-lxc",
            "hello-jsonc-layers": "hello-jsonc"}
floor_of.update({f"list-containers-{n}": "hello-lxc" for n in (10, 100, 1000, 10000)})
null = os.open("/dev/null", os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1)]


def once(name):
    program, query, size = commands[name]
    shutil.copyfile(f"{scratch}/catalog-{size}", catalog)
    env = dict(base_env, QUERY_STRING=query)
    t0 = time.perf_counter()
    pid = os.posix_spawn(program, [program], env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    t = time.perf_counter() - t0
    if status != 0:
        sys.exit(f"{name} ended with status {status}")
    return t


times = {k: [] for k in commands}
rng = random.Random(1)
for _ in range(3):  # warm-up
    for k in commands:
        once(k)
# Every command runs once per pass, in a new random order each time: a change
# in the machine's load reaches every command alike.
for _ in range(passes):
    order = list(commands)
    rng.shuffle(order)
    for k in order:
        times[k].append(once(k))

med = {k: statistics.median(v) * 1000 for k, v in times.items()}
base = med["hello-linked"]
print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
      f"{passes} passes, the commands interleaved")
print(f'{"request":22s} {"median ms":>10s} {"p10 ms":>8s} {"min ms":>8s} {"x hello-linked":>15s} {"x its floor":>18s}')
for k, v in times.items():
    v = sorted(v)
    floor = f'{med[k] / med[floor_of[k]]:6.2f} {floor_of[k]:>11s}' if k in floor_of else ""
    print(f'{k:22s} {med[k]:10.2f} {v[len(v) // 10] * 1000:8.2f} {v[0] * 1000:8.2f} {med[k] / base:15.2f} {floor:>18s}')
# The cost of one more entry over each stretch of the catalog: constant when
# the list grows linearly.
sizes = [10, 100, 1000, 10000]
steps = [(med[f"list-containers-{b}"] - med[f"list-containers-{a}"]) / (b - a) * 1000 for a, b in zip(sizes, sizes[1:])]
print("list-containers, us per entry: " + ", ".join(f"{a}->{b}: {u:.1f}" for (a, b), u in zip(zip(sizes, sizes[1:]), steps)))
goals = [(f"{k} within 1.3x {floor_of[k]}", med[k] <= 1.3 * med[floor_of[k]])
         for k in ("get-settings", "get-progress", "list-containers-10", "stop-stopped")]
goals += [("list-containers-1000 under 100 ms", med["list-containers-1000"] < 100),
          ("list-containers-10000 under 150 ms", med["list-containers-10000"] < 150),
          ("per-entry cost constant (1000->10000 within 1.2x of 10->100 and 100->1000)",
           steps[2] <= 1.2 * max(steps[0], steps[1]))]
for text, ok in goals:
    print(f"goal: {text}: {'met' if ok else 'MISSED'}")
PY
