#!/bin/sh
# A verified download against the bare transfer: Download_Container (the
# image hashed with MD5 and SHA-256 as it arrives, then checked against the
# catalog's SHA-256 and its md5 file, or for an image server's entry against
# the SHA-256 alone, with its meta fetched beside it) against
# curl -o /dev/null of the same image from the same loopback server
# (tests/http_server.py). Goal: at most 1.1 times curl's time. Also shown:
# curl -o FILE, the transfer with the file write that any download makes,
# and curl -o FILE then sha256sum, the same work with the standard tools.
#
#   bench/download_verify.sh [build-dir]            (as root)
#
# Images: the Debian image of the systemd tests ($PELLUCOR_DEBIAN_IMAGE,
# default /var/cache/pellucor-test/debian.tar.xz) and 300 MB of random bytes
# made for the run (the hashing is measured, not xz).
#
# Settings (environment):
#   PELLUCOR_BENCH_ROUNDS  rounds (default 15); in each every command runs
#                          once, the order turned from round to round, so that
#                          the machine's load reaches ours and curl alike;
#                          ratios are taken within a round, then the median
#   PELLUCOR_BENCH_BIG_MB  size of the random image (default 300)
#
# Everything runs in private mount and network namespaces: a tmpfs lies over
# /usr/local/Vantmere/pellucor and the lock folder, and the HTTP server
# listens on the namespace's own 127.0.0.1. No real install is touched.
set -eu

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")

if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  build=$(cd "${1:-$src/build}" 2>/dev/null && pwd) || build=${1:-$src/build}
  for t in curl python3 sha256sum md5sum; do
    command -v $t >/dev/null 2>&1 || { echo "$t missing" >&2; exit 1; }
  done
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target bench-install-driver >/dev/null
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build"
fi

# ------------------------------------------------- inside private namespaces
build=$1
driver=$build/bench/install/bench-install-driver
debian=${PELLUCOR_DEBIAN_IMAGE:-/var/cache/pellucor-test/debian.tar.xz}
[ -s "$debian" ] || { echo "no Debian image at $debian" >&2; exit 1; }
mount --make-rprivate /
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor
disk=$(mktemp -d)
mount -t tmpfs -o size=2g tmpfs "$disk"
trap 'kill $server 2>/dev/null || true' EXIT
mkdir -p "$disk/app" "$disk/www/debian" "$disk/www/big" "$disk/state"
mount --bind "$disk/app" $app
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
ip link set lo up

# Each image with its md5 file and a small meta beside it, as the app's own
# images and an image server's lie.
cp "$debian" "$disk/www/debian/rootfs.tar.xz"
head -c "$((${PELLUCOR_BENCH_BIG_MB:-300} * 1048576))" /dev/urandom >"$disk/www/big/rootfs.tar.xz"
for k in debian big; do
  (cd "$disk/www/$k" && md5sum rootfs.tar.xz >rootfs.tar.xz.md5sum && head -c 4096 /dev/urandom >meta.tar.xz)
done

python3 "$src/tests/http_server.py" "$disk/www" "$disk/state/http.log" >"$disk/state/port" &
server=$!
i=0
while [ ! -s "$disk/state/port" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
base=http://127.0.0.1:$(head -1 "$disk/state/port")

mkdir -p $app/etc
: >$app/etc/containers.conf
for k in debian big; do
  sha=$(sha256sum "$disk/www/$k/rootfs.tar.xz" | cut -c1-64)
  printf '[%s-md5]\nDisplay = %s\nDownload_Url = %s\nSupport_HDMI = no\nSha256 = %s\n' \
    $k $k "$base/files/$k/rootfs.tar.xz" "$sha" >>$app/etc/containers.conf
  printf '[%s-server]\nDisplay = %s\nDownload_Url = %s\nSupport_HDMI = no\nSha256 = %s\nImage_Server = bench\n' \
    $k $k "$base/files/$k/rootfs.tar.xz" "$sha" >>$app/etc/containers.conf
done

python3 - "$driver" "$base" "$disk" "${PELLUCOR_BENCH_ROUNDS:-15}" <<'PY'
import os, shutil, statistics, subprocess, sys, time

driver, base, disk, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
app = "/usr/local/Vantmere/pellucor"


class Cmd:
    def __init__(self, name, argv, prepare=None):
        self.name, self.argv, self.prepare, self.times = name, argv, prepare, []

    def once(self):
        if self.prepare:
            self.prepare()
        t0 = time.perf_counter()
        p = subprocess.run(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit(f"{self.name} failed ({p.returncode}): {p.stderr.decode()}")
        self.times.append(t)


def fresh(name):
    return lambda: shutil.rmtree(os.path.join(app, name), ignore_errors=True)


floor_ours = Cmd("driver start", [driver, "start"])
floor_curl = Cmd("curl --version", ["curl", "--version"])
groups = []
for k, label in (("debian", "Debian image"), ("big", "300 MB random")):
    url = f"{base}/files/{k}/rootfs.tar.xz"
    out = os.path.join(disk, "out")
    curl = Cmd("curl -o /dev/null", ["curl", "-sSfo", "/dev/null", url])
    curl_file = Cmd("curl -o FILE", ["curl", "-sSfo", out, url], lambda: os.path.exists(out) and os.unlink(out))
    curl_sha = Cmd("curl -o FILE; sha256sum", ["sh", "-c", 'curl -sSfo "$1" "$2" && sha256sum "$1"', "-", out, url],
                   lambda: os.path.exists(out) and os.unlink(out))
    for kind, what in (("md5", "md5 file + SHA-256"), ("server", "server entry: SHA-256 + meta")):
        groups.append((f"{label}, {what}", Cmd("Download_Container", [driver, "download", f"{k}-{kind}"],
                                                fresh(f"{k}-{kind}")), curl, curl_file, curl_sha))
cmds = [floor_ours, floor_curl] + list(dict.fromkeys(c for g in groups for c in g[1:]))
for c in cmds:  # warm-up: page cache, the services' first load
    c.once()
    c.times.clear()
for r in range(rounds):
    s = (r * 3) % len(cmds)
    for c in cmds[s:] + cmds[:s]:
        c.once()
    print(f"round {r + 1}/{rounds}, load {open('/proc/loadavg').read().split()[0]}", file=sys.stderr, flush=True)

fo, fc = statistics.median(floor_ours.times), statistics.median(floor_curl.times)
print(f"{rounds} rounds, interleaved; load at the end {' '.join(open('/proc/loadavg').read().split()[:3])}, "
      f"{os.cpu_count()} cores; ratio: median over the rounds of ours / curl in the same round; net: each less "
      f"the median of its bare start ({fo * 1000:.1f} ms ours, {fc * 1000:.1f} ms curl)")
print(f"{'measure':45s} {'command':25s} {'median s':>8s} {'ratio':>6s} {'net':>6s}")
for title, ours, curl, *others in groups:
    print(f"{title:45s} {ours.name:25s} {statistics.median(ours.times):8.3f}")
    for c in [curl] + others:
        ratio = statistics.median(a / b for a, b in zip(ours.times, c.times))
        net = statistics.median((a - fo) / (b - fc) for a, b in zip(ours.times, c.times))
        goal = f"  goal <= 1.1 (net): {'met' if net <= 1.1 else 'MISSED'}" if c is curl else ""
        print(f"{'':45s} {c.name:25s} {statistics.median(c.times):8.3f} {ratio:6.2f} {net:6.2f}{goal}")
PY
