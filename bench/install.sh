#!/bin/sh
# Image installation against the standard tools, from one run, on a real
# Debian root filesystem:
#   extraction  Install_Container    vs xz -dc > /dev/null (the decoding alone:
#               the goal), tar -xJf, bsdtar -xf, tar -I 'xz -T0' -xf
#               (a single-block image made by xz -6, a multi-block one by
#               xz -T0, and big-multi.tar.xz when the cache holds one: seven
#               copies of the Debian tree, 1.4 GB, by xz -6 -T0)
#   MD5 check   Check_MD5sum         vs md5sum -c
#   download    Download_Container   vs curl -o (image, md5 file, md5sum -c)
#               the transfer alone   vs curl -o, our progress callback included
# plus the number of progress-file writes of a paced download, and a check
# that our extraction gives the same tree as tar's (names, types, modes,
# owners, sizes, times, link targets, contents).
#
#   bench/install.sh [build-dir]            (as root)
#
# The image is made once by debootstrap --variant=minbase bookworm and kept in
# $PELLUCOR_BENCH_CACHE (default /var/cache/pellucor-bench): debian.tar (every
# entry under "rootfs/"), debian-single.tar.xz and debian-multi.tar.xz, each
# with its .md5sum. When the Debian mirror can't be reached, the root
# filesystem is put together from the files this machine's own required
# packages installed (it says so). Delete the folder to make it anew.
#
# Settings (environment):
#   PELLUCOR_BENCH_ROUNDS  rounds of extraction (default 7; three times as many
#                          of MD5 and download). In each round every command
#                          runs once, in a rotated order, so that the machine's
#                          load (other work, fuzzers) reaches ours and the tools
#                          alike; ratios are taken within a round, then the
#                          median over the rounds
#   PELLUCOR_BENCH_ONLY    "extract": the extraction rounds and their table only
#   PELLUCOR_BENCH_DISK    a folder on the disk to measure on (default: a tmpfs)
#   PELLUCOR_BENCH_MIRROR  Debian mirror (default http://deb.debian.org/debian);
#                          "none" takes the fallback root filesystem
#   PELLUCOR_BENCH_EXEC    a command (sh -c) to run in the prepared setting
#                          instead of the benchmark, for profiling; it finds
#                          $DRIVER, $CACHE (the images), $DISK and $BASE (the
#                          server's URL)
#
# Everything runs in private mount and network namespaces: a tmpfs (or the
# chosen disk's folder) lies over /usr/local/Vantmere/pellucor, the lock and
# platform-state folders and /etc/nas.conf, and the HTTP server listens on the
# namespace's own 127.0.0.1. No real install is touched.
set -eu

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
cache=${PELLUCOR_BENCH_CACHE:-/var/cache/pellucor-bench}
rounds=${PELLUCOR_BENCH_ROUNDS:-7}

# ---------------------------------------------------------------- the image
make_rootfs_debootstrap() {
  command -v debootstrap >/dev/null 2>&1 || {
    echo "installing debootstrap" >&2
    apt-get install -y debootstrap >/dev/null || { apt-get update >/dev/null && apt-get install -y debootstrap >/dev/null; }
  }
  mirror=${PELLUCOR_BENCH_MIRROR:-http://deb.debian.org/debian}
  [ "$mirror" != none ] || return 1
  # A mirror that does not answer at all would keep debootstrap retrying.
  curl -sSf --max-time 30 -o /dev/null "$mirror/dists/bookworm/Release" 2>"$cache/debootstrap.log" || return 1
  echo "debootstrap --variant=minbase bookworm from $mirror (a few minutes, once)" >&2
  debootstrap --variant=minbase bookworm "$1" "$mirror" >"$cache/debootstrap.log" 2>&1
}

# The files of this machine's required packages (what minbase installs), with
# merged /usr as bookworm has it. Used only when no mirror answers.
make_rootfs_local() {
  dpkg-query -W -f '${Package}:${Architecture} ${Priority} ${db:Status-Abbrev}\n' |
    awk '$2 == "required" && $3 ~ /^ii/ { print $1 }' >"$cache/work/packages"
  xargs dpkg -L <"$cache/work/packages" 2>/dev/null | sort -u |
    while read -r p; do [ -e "$p" ] && { [ ! -d "$p" ] || [ -L "$p" ]; } && printf '%s\n' "$p"; done >"$cache/work/files" || true
  mkdir -p "$1/usr/bin" "$1/usr/sbin" "$1/usr/lib" "$1/usr/lib64" "$1/etc" "$1/var/lib/dpkg" "$1/root" \
    "$1/tmp" "$1/proc" "$1/sys" "$1/dev" "$1/run" "$1/home"
  for l in bin sbin lib lib64; do ln -s usr/$l "$1/$l"; done
  # Paths through the merged-/usr links are taken at their /usr place.
  sed -e 's#^/bin/#/usr/bin/#' -e 's#^/sbin/#/usr/sbin/#' -e 's#^/lib/#/usr/lib/#' -e 's#^/lib64/#/usr/lib64/#' \
    "$cache/work/files" | sort -u | tar -C / --no-recursion -cf - -T - | tar -C "$1" -xf -
  cp -a /etc/passwd /etc/group /etc/os-release "$1/etc/" 2>/dev/null || true
  cp -a /var/lib/dpkg/status "$1/var/lib/dpkg/"
}

make_images() {
  rm -rf "$cache/work"
  mkdir -p "$cache/work"
  origin=debootstrap
  if ! make_rootfs_debootstrap "$cache/work/rootfs"; then
    echo "NOTE: the Debian mirror could not be reached (see $cache/debootstrap.log):" \
      "the root filesystem is synthesized from this machine's required packages instead" >&2
    origin="synthesized from this machine's /usr (no mirror)"
    rm -rf "$cache/work/rootfs"
    make_rootfs_local "$cache/work/rootfs"
  fi
  tar -C "$cache/work" --numeric-owner --sort=name -cf "$cache/debian.tar.part" rootfs
  mv "$cache/debian.tar.part" "$cache/debian.tar"
  echo "compressing: xz -6 (one block), xz -T0 (blocks)" >&2
  xz -6 -T1 -c "$cache/debian.tar" >"$cache/debian-single.tar.xz.part"
  xz -6 -T0 -c "$cache/debian.tar" >"$cache/debian-multi.tar.xz.part"
  for i in single multi; do
    mv "$cache/debian-$i.tar.xz.part" "$cache/debian-$i.tar.xz"
    (cd "$cache" && md5sum "debian-$i.tar.xz" >"debian-$i.tar.xz.md5sum")
  done
  # A short piece for the paced download that counts progress-file writes.
  head -c 16777216 "$cache/debian-multi.tar.xz" >"$cache/paced.bin"
  (cd "$cache" && md5sum paced.bin >paced.bin.md5sum)
  echo "$origin" >"$cache/origin"
  rm -rf "$cache/work"
}

if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  build=$(cd "${1:-$src/build}" 2>/dev/null && pwd) || build=${1:-$src/build}
  mkdir -p "$cache"
  [ -s "$cache/origin" ] && [ -s "$cache/paced.bin.md5sum" ] || make_images
  for t in bsdtar curl python3 xz md5sum; do
    command -v $t >/dev/null 2>&1 || { echo "$t missing (apt-get install libarchive-tools curl python3 xz-utils)" >&2; exit 1; }
  done
  # The driver, built in the given build folder (configured there if new).
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target bench-install-driver >/dev/null
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build"
fi

# ------------------------------------------------- inside private namespaces
build=$1
driver=$build/bench/install/bench-install-driver
[ -x "$driver" ] || { echo "missing $driver" >&2; exit 1; }
mount --make-rprivate /
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor /var/lib/nas
if [ -n "${PELLUCOR_BENCH_DISK:-}" ]; then
  mkdir -p "$PELLUCOR_BENCH_DISK"
  disk=$(mktemp -d "$PELLUCOR_BENCH_DISK/pellucor-bench.XXXXXX")
  where="disk folder $disk ($(df --output=fstype "$disk" | tail -1 | tr -d ' '))"
else
  disk=$(mktemp -d)
  mount -t tmpfs -o size=4g tmpfs "$disk"
  where="tmpfs"
fi
trap 'kill $server 2>/dev/null || true; [ -z "${PELLUCOR_BENCH_DISK:-}" ] || rm -rf "$disk"' EXIT
mkdir -p "$disk/app" "$disk/tools" "$disk/state"
mount --bind "$disk/app" $app
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
printf '[Basic]\nHdmiPort = yes\n' >"$disk/state/nas.conf"
touch /etc/nas.conf 2>/dev/null || true
mount --bind "$disk/state/nas.conf" /etc/nas.conf
# Root's subordinate ids, from which each container gets its own block.
printf 'root:1000000000:16777216\n' >"$disk/state/subids"
for f in /etc/subuid /etc/subgid; do
  touch "$f" 2>/dev/null || true
  mount --bind "$disk/state/subids" "$f"
done
ip link set lo up

python3 "$src/tests/http_server.py" "$cache" "$disk/state/http.log" >"$disk/state/port" &
server=$!
i=0
while [ ! -s "$disk/state/port" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
port=$(head -1 "$disk/state/port")
base=http://127.0.0.1:$port

# The app's folders as an install finds them: the catalog names the images on
# the loopback server, each container folder has its settings.
mkdir -p $app/etc $app/containers
: >$app/etc/containers.conf
for n in single multi paced; do
  case $n in paced) url=$base/slow/paced.bin ;; *) url=$base/files/debian-$n.tar.xz ;; esac
  printf '[%s]\nDisplay = Debian %s\nDownload_Url = %s\nSupport_HDMI = yes\n' $n $n "$url" >>$app/etc/containers.conf
  mkdir -p $app/containers/$n
  printf '[Setting]\nNET=eth0\nHDMI=1\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n' >$app/containers/$n/container.conf
done

if [ -n "${PELLUCOR_BENCH_EXEC:-}" ]; then
  export DRIVER=$driver CACHE=$cache DISK=$disk BASE=$base
  sh -c "$PELLUCOR_BENCH_EXEC"
  exit
fi

python3 - "$cache" "$disk" "$driver" "$base" "$rounds" "$where" "${PELLUCOR_BENCH_ONLY:-}" <<'PY'
import hashlib, os, re, resource, shutil, stat, statistics, subprocess, sys, time

cache, disk, driver, base, rounds, where, only = sys.argv[1:8]
extract_only = only == "extract"
rounds = int(rounds)
SHORT = 3  # the short steps (MD5, downloads, floors) get this many rounds per extraction round
app = "/usr/local/Vantmere/pellucor"
tools = os.path.join(disk, "tools")
out = os.path.join(tools, "out")
dl = os.path.join(tools, "dl")
images = {k: os.path.join(cache, f"debian-{k}.tar.xz") for k in ("single", "multi")}
big = os.path.join(cache, "big-multi.tar.xz")
extracted = dict(images, **({"big": big} if os.path.exists(big) else {}))
disk_is_real = not where.startswith("tmpfs")


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    if disk_is_real:
        os.sync()  # the last run's write-back must not land in the next one's time


def ours_rootfs(k):
    return f"{app}/containers/{k}/rootfs"


def fresh_out():
    clear(out)
    os.makedirs(out)


def fresh_downloads():
    for d in (dl, *(f"{app}/{k}" for k in images)):
        clear(d)
    os.makedirs(dl)
    os.chdir(dl)


def nothing():
    pass


class Cmd:
    """A command: a prepare step (not timed), then argvs run one after another."""

    def __init__(self, name, argvs, prepare=nothing):
        self.name, self.argvs, self.prepare = name, argvs, prepare
        self.times, self.cpu = [], []

    def once(self):
        self.prepare()
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        for argv in self.argvs:
            # "xz -dc > /dev/null": the decoder's output goes nowhere.
            p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if p.returncode != 0:
                sys.exit(f"{self.name} failed ({p.returncode}): {' '.join(argv)}\n{p.stderr.decode()}")
        t = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.times.append(t)
        self.cpu.append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)

    def median(self):
        return statistics.median(self.times)


# Process start floors: what a command costs before it does any work. The
# driver links the whole library (liblxc, libarchive and all they pull in),
# which the installer has loaded long before it downloads or checks; the
# short steps are also compared net of these.
floor_ours = Cmd("bench-install-driver start", [[driver, "start"]])
floor_md5sum = Cmd("md5sum --version", [["md5sum", "--version"]])
floor_curl = Cmd("curl --version", [["curl", "--version"]])
floor_curl_md5 = Cmd("curl --version x2, md5sum --version",
                     [["curl", "--version"], ["curl", "--version"], ["md5sum", "--version"]])
# Our MD5 check of an empty file: the start plus the one-time load of the
# MD5 service (libcrypto), to tell that cost from the hashing itself.
empty_md5 = os.path.join(disk, "state", "empty.md5sum")
with open(empty_md5, "w") as f:
    f.write("d41d8cd98f00b204e9800998ecf8427e  -\n")
floor_ours_md5 = Cmd("Check_MD5sum of an empty file", [[driver, "md5", "/dev/null", empty_md5]])
floor_xz = Cmd("xz --version", [["xz", "--version"]])
floors = [floor_ours, floor_ours_md5, floor_md5sum, floor_curl, floor_curl_md5, floor_xz]
# How much the cores help at all under the machine's present load: the
# multi-block image decoded by xz on one thread and on all.
xz_one = Cmd("xz -dc -T1", [["xz", "-dc", "-T1", images["multi"]]])
xz_all = Cmd("xz -dc -T0", [["xz", "-dc", "-T0", images["multi"]]])

# groups: title, ours, [(tool, its floor)], the tool the goal is about (or
# "fastest"), the limit, our floor
long_groups, short_groups = [], []
# The goal of an unpack: the time of decoding the image alone (xz -dc for a
# one-block image, which decodes on one thread anyway; xz -T0 -dc for blocks),
# our durable unpack included; net of our process's start, which the
# installer has long behind it when it unpacks.
for k, img in extracted.items():
    name = "single" if k == "single" else "multi"
    ours = Cmd("Install_Container", [[driver, "extract", img, name]], lambda n=name: clear(ours_rootfs(n)))
    if k == "single":
        dec, limit = Cmd("xz -dc > /dev/null", [["xz", "-dc", img]]), 1.05
    else:
        dec, limit = Cmd("xz -T0 -dc > /dev/null", [["xz", "-T0", "-dc", img]]), 1.15
    tar = Cmd("tar -xJf", [["tar", "-xJf", img, "-C", out]], fresh_out)
    bsd = Cmd("bsdtar -xf", [["bsdtar", "-xf", img, "-C", out]], fresh_out)
    tmt = Cmd("tar -I 'xz -T0' -xf", [["tar", "-I", "xz -T0", "-xf", img, "-C", out]], fresh_out)
    rivals = [(dec, floor_xz), (tmt, None)] + ([] if k == "big" else [(tar, None), (bsd, None)])
    title = "extract, 1.4 GB multi-block" if k == "big" else f"extract, {k}-block"
    long_groups.append((title, ours, rivals, dec, limit, floor_ours))
for k, img in images.items():
    ours = Cmd("Check_MD5sum", [[driver, "md5", img, img + ".md5sum"]])
    tool = Cmd("md5sum -c", [["md5sum", "--status", "-c", img + ".md5sum"]], lambda: os.chdir(cache))
    short_groups.append((f"MD5, {k}-block image", ours, [(tool, floor_md5sum)], tool, 1.05, floor_ours))
for k in images:
    url = f"{base}/files/debian-{k}.tar.xz"
    ours = Cmd("Download_Container", [[driver, "download", k]], fresh_downloads)
    # The same work: the image, its md5 file, the check (md5sum -c wants the
    # file under its own name).
    tool = Cmd("curl -o, curl -o, md5sum -c",
               [["curl", "-sSfo", f"debian-{k}.tar.xz", url],
                ["curl", "-sSfo", f"debian-{k}.tar.xz.md5sum", url + ".md5sum"],
                ["md5sum", "--status", "-c", f"debian-{k}.tar.xz.md5sum"]], fresh_downloads)
    short_groups.append((f"download, {k}-block image", ours, [(tool, floor_curl_md5)], tool, 1.1, floor_ours))
    ours = Cmd("O_CURL + progress callback", [[driver, "fetch", url, f"{dl}/t.tar.xz", k]], fresh_downloads)
    tool = Cmd("curl -o", [["curl", "-sSfo", f"{dl}/t.tar.xz", url]], fresh_downloads)
    short_groups.append((f"transfer alone, {k}-block", ours, [(tool, floor_curl)], tool, 1.1, floor_ours))


# ---- completeness: our tree against tar's, entry by entry
def tree(root, ubase=0, gbase=0):
    """Entries below root; owners as the container sees them (less its block)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            v = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid - ubase, st.st_gid - gbase,
                 int(st.st_mtime)]
            if stat.S_ISLNK(st.st_mode):
                v.append(os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                h = hashlib.md5()
                with open(p, "rb") as f:
                    for b in iter(lambda: f.read(1 << 20), b""):
                        h.update(b)
                v += [st.st_size, st.st_nlink, h.hexdigest()]
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                v.append(st.st_rdev)
            found[os.path.relpath(p, root)] = tuple(v)
    return found


def run(argv):
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)


print(f"image: {open(os.path.join(cache, 'origin')).read().strip()}, bookworm minbase; "
      f"tar {os.path.getsize(os.path.join(cache, 'debian.tar')) / 1e6:.1f} MB, "
      f"xz -6 (1 block) {os.path.getsize(images['single']) / 1e6:.1f} MB, "
      f"xz -T0 (blocks) {os.path.getsize(images['multi']) / 1e6:.1f} MB", flush=True)
for k, img in images.items():
    clear(ours_rootfs(k))
    run([driver, "extract", img, k])
    fresh_out()
    run(["tar", "-xJf", img, "-C", out])
    # Our owners lie in the container's own block of NAS ids.
    with open(os.path.join(os.path.dirname(ours_rootfs(k)), "idmap")) as f:
        bases = dict(re.findall(r"lxc\.idmap = ([ug]) 0 (\d+) 65536", f.read()))
    a = tree(ours_rootfs(k), int(bases["u"]), int(bases["g"]))
    b = tree(os.path.join(out, "rootfs"))
    if a != b:
        diff = sorted(set(a.items()) ^ set(b.items()))[:10]
        sys.exit(f"{k}-block: our tree differs from tar's (first differences: {diff})")
    print(f"{k}-block image: Install_Container gives the same {len(a)} entries as tar -xJf "
          "(type, mode, owner within the container's id block, mtime, link target, size, links, contents)",
          flush=True)
    clear(ours_rootfs(k))
clear(out)


# ---- the rounds: in each, every command of a phase runs once, the order
# rotated from round to round, so that ours and each tool meet the same load;
# round i of ours is paired with round i of each tool
def rotate(cmds, r):
    s = (r * 3) % len(cmds)
    return cmds[s:] + cmds[:s]


def members(groups):
    return [c for g in groups for c in [g[1]] + [t for t, _ in g[2]]]


loads = []


def phase(title, cmds, n):
    for r in range(n):
        for c in rotate(cmds, r):
            c.once()
        loads.append(float(open('/proc/loadavg').read().split()[0]))
        print(f"{title}: round {r + 1}/{n}, load average {loads[-1]}", file=sys.stderr, flush=True)


if extract_only:
    short_groups = []
phase("extraction", [xz_one, xz_all, floor_ours, floor_xz] + members(long_groups), rounds)
clear(out)
for k in images:
    clear(ours_rootfs(k))
if not extract_only:
    phase("MD5 and download", floors + members(short_groups), rounds * SHORT)
    fresh_downloads()

# ---- progress-file writes of a paced download (16 MiB at about 2 MB/s)
if extract_only:
    paced = {"seconds": "0", "callback_writes": "0", "writes": "0", "min_gap": "0"}
    calls = "(not run)"
p = None if extract_only else subprocess.run([driver, "download", "paced", "--count-writes"], capture_output=True, text=True)
if p and p.returncode != 0:
    sys.exit(f"paced download failed: {p.stdout}{p.stderr}")
if p:
    paced = dict(kv.split("=", 1) for kv in p.stdout.split())
    p = subprocess.run([driver, "fetch", f"{base}/files/debian-single.tar.xz", f"{dl}/t.tar.xz", "single",
                        "--count-calls"], capture_output=True, text=True)
    calls = p.stdout.strip()
    fresh_downloads()

# ---- the table
load = " ".join(open("/proc/loadavg").read().split()[:3])
print(f"\nconditions: every command on {where} (images read from the page cache, the HTTP server on "
      f"127.0.0.1 in the same namespace); {os.cpu_count()} cores shared with the background load; all "
      f"commands interleaved, order rotated each round: {rounds} rounds of extraction, {rounds * SHORT} of "
      f"MD5 and download; load average at the end {load}, over the extraction rounds "
      f"{min(loads):.1f}..{max(loads):.1f} (median {statistics.median(loads):.1f})")
print("ratio: median over the rounds of ours / tool in the same round; net: both less the median of their own "
      "bare start (floor); min ratio: best of ours / best of the tool (net where there is a floor)\n")


def paired(ours, tool, fo, ft):
    a = fo.median() if fo else 0.0
    b = ft.median() if ft else 0.0
    return statistics.median((x - a) / (y - b) for x, y in zip(ours.times, tool.times))


w = 30
print(f"{'measure':28s} {'command':{w}s} {'median s':>8s} {'min s':>7s} {'cpu s':>6s} {'ratio':>6s} "
      f"{'net ratio':>9s} {'min ratio':>9s}  goal (on the net ratio where there is one)")
for title, ours, rivals, ref, limit, fo in long_groups + short_groups:
    if ref == "fastest":
        ref = min((t for t, _ in rivals), key=Cmd.median)
    for c, ft in [(ours, fo)] + rivals:
        ratio = net_ratio = min_ratio = goal = ""
        if c is not ours:
            ratio = f"{paired(ours, c, None, None):.2f}"
            if ft:
                net_ratio = f"{paired(ours, c, fo, ft):.2f}"
                min_ratio = f"{(min(ours.times) - min(fo.times)) / (min(c.times) - min(ft.times)):.2f}"
            else:
                min_ratio = f"{min(ours.times) / min(c.times):.2f}"
            if c is ref:
                judged = float(net_ratio or ratio)
                goal = f"<= {limit}: {'met' if judged <= limit else 'MISSED'}"
        print(f"{title:28s} {c.name:{w}s} {c.median():8.3f} {min(c.times):7.3f} {statistics.median(c.cpu):6.2f} "
              f"{ratio:>6s} {net_ratio:>9s} {min_ratio:>9s}  {goal}")
for f in (f for f in floors if f.times):
    print(f"{'floor':28s} {f.name:{w}s} {f.median():8.3f} {min(f.times):7.3f} {statistics.median(f.cpu):6.2f}")
print(f"the cores' help under this load: xz -dc of the multi-block image takes {xz_one.median():.2f} s on one "
      f"thread, {xz_all.median():.2f} s on all (x{xz_one.median() / xz_all.median():.2f}; cpu "
      f"{statistics.median(xz_one.cpu):.2f} s and {statistics.median(xz_all.cpu):.2f} s)")
if extract_only:
    sys.exit(0)
md5_groups = [g for g in short_groups if g[0].startswith("MD5")]
print("\nMD5 without the one-time load of the MD5 service (ours net of the check of an empty file): " +
      ", ".join(f"{g[0]} {paired(g[1], g[2][0][0], floor_ours_md5, g[2][0][1]):.2f}" for g in md5_groups))
secs = float(paced["seconds"])
writes = int(paced["callback_writes"])
allowed = int(secs // 2) + 1
print(f"progress-file writes of a paced download (16 MiB at about 2 MB/s): {paced['writes']} in {secs:.1f} s, "
      f"{writes} of them by the progress callback (one per two seconds allows {allowed}; shortest gap between "
      f"two {float(paced['min_gap']):.2f} s): {'met' if writes <= allowed else 'MISSED'}")
print(f"progress callback on a loopback transfer of the single-block image: {calls}")
PY
