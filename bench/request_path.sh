#!/bin/sh
# Wall time per request of the CGI's frequent actions, in one run beside two
# floors built with the same compiler (bench/hello): a CGI linked with nothing
# extra, and one linked with liblxc, libarchive and json-c, which every
# request of the app must load.
#
#   bench/request_path.sh [build-dir] [rounds] [runs-per-round]
#   PELLUCOR_BENCH_EXEC="perf record ..." bench/request_path.sh [build-dir]
#     runs that command (sh -c) in the prepared setting instead (1,000-entry
#     catalog, the CGI's request environment set), for profiling.
#
# Measured: list-containers with 10, 100 and 1,000 catalog entries (every
# entry installed: an LXC config in the app's own form and a rootfs folder;
# none running), get-progress of a download in progress, get-settings. The
# commands take turns round by round, so that a change in the machine's load
# reaches all of them alike; the table pools every run. Needs root and
# hyperfine; runs in private mount and network namespaces, so the app's fixed
# paths are used as they stand and nothing outside is touched.
set -eu
build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
runs=${3:-40}
if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build" "$rounds" "$runs"
fi
cgi=$build/cgi/pellucor-cgi
for f in "$cgi" "$build/bench/bench-hello" "$build/bench/bench-hello-linked" "$build/platform/nas-session"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

mount --make-rprivate /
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

# 1,000 installed containers; the catalogs of 10 and 100 are the first
# entries of the same list.
mkdir -p $app/etc/default $app/containers
i=0
while [ $i -lt 1000 ]; do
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
    $n $i $n >> "$scratch/catalog-1000"
  [ $i -eq 9 ] && cp "$scratch/catalog-1000" "$scratch/catalog-10"
  [ $i -eq 99 ] && cp "$scratch/catalog-1000" "$scratch/catalog-100"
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

set -- $("$build/platform/nas-session" create bench pellucor 3600)
export HTTP_COOKIE="nas_sid=$1" HTTP_X_NAS_CSRF=$2 REQUEST_METHOD=GET

# Each request is checked once before it is timed: a benchmark of error
# replies would measure nothing.
check() {
  out=$("$cgi")
  case "$out" in *'"success": true'*) ;; *) echo "$QUERY_STRING failed: $out" >&2; exit 1 ;; esac
}
for size in 10 100 1000; do
  cp "$scratch/catalog-$size" $app/etc/containers.conf
  QUERY_STRING=act=list-containers check
done
cp "$scratch/catalog-10" $app/etc/containers.conf
QUERY_STRING="act=get-progress&name=distro0" check
QUERY_STRING="act=get-settings&name=distro0" check

if [ -n "${PELLUCOR_BENCH_EXEC:-}" ]; then
  cp "$scratch/catalog-1000" $app/etc/containers.conf
  export QUERY_STRING=act=list-containers CGI="$cgi"
  sh -c "$PELLUCOR_BENCH_EXEC"
  exit
fi

json=$scratch/json
mkdir -p "$json"
r=1
while [ $r -le "$rounds" ]; do
  # list-containers and the floors share one hyperfine run; --prepare puts
  # the catalog of each size in place (not timed).
  QUERY_STRING=act=list-containers hyperfine -N --warmup 3 --runs "$runs" --export-json "$json/list-$r.json" \
    --prepare true -n hello "$build/bench/bench-hello" \
    --prepare true -n hello-linked "$build/bench/bench-hello-linked" \
    --prepare "cp $scratch/catalog-10 $app/etc/containers.conf" -n list-containers-10 "$cgi" \
    --prepare "cp $scratch/catalog-100 $app/etc/containers.conf" -n list-containers-100 "$cgi" \
    --prepare "cp $scratch/catalog-1000 $app/etc/containers.conf" -n list-containers-1000 "$cgi" >/dev/null 2>>"$json/warnings"
  cp "$scratch/catalog-10" $app/etc/containers.conf
  QUERY_STRING="act=get-progress&name=distro0" hyperfine -N --warmup 3 --runs "$runs" \
    --export-json "$json/progress-$r.json" -n get-progress "$cgi" >/dev/null 2>>"$json/warnings"
  QUERY_STRING="act=get-settings&name=distro0" hyperfine -N --warmup 3 --runs "$runs" \
    --export-json "$json/settings-$r.json" -n get-settings "$cgi" >/dev/null 2>>"$json/warnings"
  r=$((r + 1))
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds x $runs runs each"
python3 - "$json" <<'PY'
import glob, json, statistics, sys
times = {}
for path in sorted(glob.glob(sys.argv[1] + "/*.json")):
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
order = ["hello", "hello-linked", "list-containers-10", "list-containers-100", "list-containers-1000",
         "get-progress", "get-settings"]
med = {k: statistics.median(v) * 1000 for k, v in times.items()}
base = med["hello-linked"]
print(f'{"request":22s} {"median ms":>10s} {"p10 ms":>8s} {"min ms":>8s} {"x hello-linked":>15s}')
for k in order:
    v = sorted(times[k])
    print(f'{k:22s} {med[k]:10.2f} {v[len(v) // 10] * 1000:8.2f} {v[0] * 1000:8.2f} {med[k] / base:15.2f}')
per_entry = (med["list-containers-1000"] - med["list-containers-10"]) / 990
predicted = med["list-containers-10"] + 90 * per_entry
print(f'list-containers: {per_entry * 1000:.1f} us per entry (10 -> 1000); '
      f'100 entries predicted {predicted:.2f} ms, measured {med["list-containers-100"]:.2f} ms')
PY
