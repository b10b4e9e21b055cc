#!/bin/sh
# Peak memory (resident set, as the kernel counts it for the process) of the
# installer process, through the real request: pellucor-cgi answers "install",
# forks the installer, which checks the image's MD5 sum, unpacks it, attaches
# the container to the default interface and tries to start it. Each root
# filesystem is installed from two images: xz -6 as one block (decoded on one
# thread) and xz -6 -T0 in many blocks (decoded on every core). Goals: under
# 32 MB on one thread, under 400 MB threaded, whatever the image's size.
#
#   bench/install_memory.sh [build-dir] [--images-only]
#   PELLUCOR_MEMORY_IMAGES="debian-single big-multi" limits the run to those.
#
# Images (made once, kept in $PELLUCOR_MEMORY_CACHE, default
# /var/cache/pellucor-bench-memory):
#   debian  Debian bookworm minbase by debootstrap; the tar of bench/install.sh
#           is taken when it is there ($PELLUCOR_BENCH_CACHE)
#   big     a large root filesystem put together from this machine's
#           /usr/lib/x86_64-linux-gnu, /usr/bin and /usr/sbin (about 300 MB
#           once compressed), to show that the bound does not grow with the
#           image; its one-block compression takes long (an hour on a busy
#           machine)
# Everything runs in private mount and network namespaces over a tmpfs; needs
# root.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
cache=${PELLUCOR_MEMORY_CACHE:-/var/cache/pellucor-bench-memory}
shared=${PELLUCOR_BENCH_CACHE:-/var/cache/pellucor-bench}

compress() {  # name: NAME.tar -> NAME-single.tar.xz (xz -6, one block), NAME-multi.tar.xz (xz -6 -T0)
  [ -s "$cache/$1-single.tar.xz.md5sum" ] || {
    xz -6 -T1 -c "$cache/$1.tar" >"$cache/$1-single.tar.xz.part"
    mv "$cache/$1-single.tar.xz.part" "$cache/$1-single.tar.xz"
    (cd "$cache" && md5sum "$1-single.tar.xz" >"$1-single.tar.xz.md5sum")
  }
  [ -s "$cache/$1-multi.tar.xz.md5sum" ] || {
    xz -6 -T0 -c "$cache/$1.tar" >"$cache/$1-multi.tar.xz.part"
    mv "$cache/$1-multi.tar.xz.part" "$cache/$1-multi.tar.xz"
    (cd "$cache" && md5sum "$1-multi.tar.xz" >"$1-multi.tar.xz.md5sum")
  }
}

make_images() {
  mkdir -p "$cache"
  if [ ! -s "$cache/debian.tar" ]; then
    if [ -s "$shared/debian.tar" ]; then
      cp "$shared/debian.tar" "$cache/debian.tar.part"
    else
      rm -rf "$cache/work" && mkdir -p "$cache/work"
      echo "debootstrap --variant=minbase bookworm (a few minutes, once)" >&2
      debootstrap --variant=minbase bookworm "$cache/work/rootfs" >"$cache/debootstrap.log" 2>&1
      tar -C "$cache/work" --numeric-owner --sort=name -cf "$cache/debian.tar.part" rootfs
      rm -rf "$cache/work"
    fi
    mv "$cache/debian.tar.part" "$cache/debian.tar"
  fi
  if [ ! -s "$cache/big.tar" ]; then
    echo "putting the large root filesystem together from /usr" >&2
    # Files that change while tar reads them only make it warn (status 1).
    tar -C / --numeric-owner --sort=name --transform 's,^usr,rootfs/usr,' \
      -cf "$cache/big.tar.part" usr/lib/x86_64-linux-gnu usr/bin usr/sbin 2>/dev/null || [ $? -eq 1 ]
    mv "$cache/big.tar.part" "$cache/big.tar"
  fi
  echo "compressing (once)" >&2
  compress debian
  compress big
}

if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
  [ -n "${PELLUCOR_MEMORY_IMAGES:-}" ] || make_images
  [ "${2:-}" != --images-only ] || exit 0
  build=$(cd "${1:-$src/build}" && pwd)
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build"
fi

build=$1
cgi=$build/cgi/pellucor-cgi
[ -x "$cgi" ] || { echo "missing $cgi: build first" >&2; exit 1; }
mount --make-rprivate /
. "$(dirname "$0")/private_etc.sh"
bench_private_etc bench
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor /var/lib/nas
mount -t tmpfs -o size=12g tmpfs $app
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
printf '[Basic]\nHdmiPort = yes\n[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n' >"$scratch/nas.conf"
touch /etc/nas.conf 2>/dev/null || true
mount --bind "$scratch/nas.conf" /etc/nas.conf
# Root's subordinate ids, from which each container gets its own block.
printf 'root:1000000000:16777216\n' >"$scratch/subids"
for f in /etc/subuid /etc/subgid; do
  touch "$f" 2>/dev/null || true
  mount --bind "$scratch/subids" "$f"
done
ip link set lo up
ip link add eth0 type veth peer name eth0-peer
ip link set eth0 up
ip link set eth0-peer up

mkdir -p $app/etc $app/containers
: >$app/etc/containers.conf
for image in debian-single debian-multi big-single big-multi; do
  d=$app/containers/$image
  mkdir -p "$d"
  printf '[%s]\nDisplay = %s\nDownload_Url = path:%s/%s.tar.xz\nSupport_HDMI = no\n' \
    $image $image "$cache" $image >>$app/etc/containers.conf
  printf '[Setting]\nNET=eth0\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n' >"$d/container.conf"
  cat >"$d/config" <<EOF
lxc.uts.name = $image
lxc.rootfs.path = dir:$d/rootfs
lxc.init.cmd = /sbin/init
lxc.net.0.type = veth
lxc.net.0.flags = up
lxc.include = $d/net
lxc.include = $d/share
EOF
  : >"$d/net"
  : >"$d/share"
done
# The session tool prints the token and the anti-forgery token: $1 and $2.
# shellcheck disable=SC2046
set -- $("$build/platform/nas-session" create bench pellucor 3600)

HTTP_COOKIE="nas_sid=$1" HTTP_X_NAS_CSRF=$2 exec python3 - "$cgi" "$cache" <<'PY'
import ctypes, json, os, subprocess, sys, time

cgi, cache = sys.argv[1:3]
app = "/usr/local/Vantmere/pellucor"
# The installer outlives the request that forks it; as the subreaper of this
# process's descendants, this script gets it as a child when the request
# ends, and with it the kernel's count of its peak resident set.
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")


def status_of(pid):
    fields = {}
    try:
        for line in open(f"/proc/{pid}/status"):
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    except OSError:
        pass
    return fields


def install(name):
    subprocess.run(["rm", "-rf", f"{app}/containers/{name}/rootfs"], check=True)
    env = dict(os.environ, REQUEST_METHOD="GET", QUERY_STRING=f"act=install&name={name}")
    t0 = time.monotonic()
    out = subprocess.run([cgi], env=env, capture_output=True, text=True).stdout
    if '"success": true' not in out:
        sys.exit(f"install {name}: {out}")
    pid = None
    for _ in range(200):  # the installer's first record comes just after the reply
        try:
            pid = json.load(open(f"{app}/etc/download.json"))[name]["pid"]
            break
        except (OSError, ValueError, KeyError):
            time.sleep(0.01)
    if pid is None:
        sys.exit(f"install {name}: the installer wrote no record")
    threads, phases, unpacked = 1, set(), None
    while True:
        got, status, usage = os.wait4(pid, os.WNOHANG)
        if got == pid:
            break
        s = status_of(pid)
        threads = max(threads, int(s.get("Threads", "1")))
        try:
            entry = json.load(open(f"{app}/etc/download.json")).get(name, {})
            phases.add(entry.get("status"))
            if unpacked is None and entry.get("status") in (2, 3, -1):
                unpacked = time.monotonic() - t0
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    entry = json.load(open(f"{app}/etc/download.json")).get(name, {})
    files = int(subprocess.run(["find", f"{app}/containers/{name}/rootfs", "-xdev"], capture_output=True,
                               text=True).stdout.count("\n"))
    return usage.ru_maxrss / 1024, threads, unpacked or (time.monotonic() - t0), entry.get("status"), \
        entry.get("error_code"), files


print(f"{os.cpu_count()} cores; load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"{'image':14s} {'xz MB':>7s} {'tar MB':>7s} {'decoding':>10s} {'threads':>8s} {'peak RSS MB':>12s} "
      f"{'installed s':>11s} {'entries':>8s}  end")
names = os.environ.get("PELLUCOR_MEMORY_IMAGES", "debian-single debian-multi big-single big-multi").split()
for name in names:
    base = name.split("-")[0]
    xz = os.path.getsize(f"{cache}/{name}.tar.xz") / 1e6
    tar = os.path.getsize(f"{cache}/{base}.tar") / 1e6
    rss, threads, secs, status, code, files = install(name)
    kind = "one block" if name.endswith("single") else "threaded"
    goal = 32 if kind == "one block" else 400
    end = "finish" if status == 3 else f"status {status} code {code}"
    print(f"{name:14s} {xz:7.1f} {tar:7.1f} {kind:>10s} {threads:8d} {rss:12.1f} {secs:11.1f} {files:8d}  "
          f"{end}; goal < {goal} MB: {'met' if rss < goal else 'MISSED'}")
    subprocess.run(["rm", "-rf", f"{app}/containers/{name}/rootfs"], check=True)
PY
