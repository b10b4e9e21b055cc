#!/bin/sh
# How a backup could compress a container's tree, on real trees: the zstd and
# xz tools at several levels on the tree's tar stream, libarchive writing the
# tree through its own zstd filter (its "threads" option) against libarchive
# writing tar into our own libzstd stream (ZSTD_c_nbWorkers), and each
# archive decoded again (what a restore can't go below), plus the single
# pass of a restore: unpack into a staging folder while hashing every member
# (beside the same unpack without hashing, GNU tar's, and sha256sum of the
# archive), and a copy of the tree (cp -a, the pause of a copy made first).
#
#   bench/backup/compress.sh [build-dir]        (as root)
#
# Settings (environment):
#   BK_ROUNDS  rounds (default 5). In each round every command runs once, in a
#              rotated order, so that the machine's load reaches all alike;
#              figures are the median [min-max] over the rounds
#   BK_WORK    scratch folder (default /var/tmp/pellucor-bk); it keeps the
#              unpacked trees between calls
#   BK_TREES   trees to measure (default "debian big"): debian is
#              /var/cache/pellucor-test/debian.tar.xz unpacked; big is the
#              desktop image debian-desktop.tar.xz unpacked twice (its own
#              copy beside it: about 1.4 GB)
#   BK_ONLY    a pattern: only the commands whose name matches (grep -E)
#
# Every figure is a whole process's: wall seconds and peak resident memory
# (GNU time's %M: for a pipeline, its largest process). MB/s is of the tar
# stream's size (the input), 10^6 bytes.
set -eu

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
tool=$(cd "$build" && pwd)/bench/backup/bench-backup
[ -x "$tool" ] || { echo "build bench-backup first (ninja -C $build bench-backup)" >&2; exit 1; }
work=${BK_WORK:-/var/tmp/pellucor-bk}
rounds=${BK_ROUNDS:-5}
trees=${BK_TREES:-debian big}
only=${BK_ONLY:-.}
cache=/var/cache/pellucor-test
threads=$(nproc)
mkdir -p "$work"

unpack() { # image folder
  [ -e "$2.done" ] && return 0
  rm -rf "$2" && mkdir -p "$2"
  tar -xJf "$1" -C "$2" --numeric-owner
  touch "$2.done"
}
prepare() { # tree
  case $1 in
  debian) unpack "$cache/debian.tar.xz" "$work/debian" ;;
  big)
    unpack "$cache/debian-desktop.tar.xz" "$work/desktop"
    if [ ! -e "$work/big.done" ]; then
      rm -rf "$work/big" && mkdir -p "$work/big"
      cp -a "$work/desktop" "$work/big/a" && cp -a "$work/desktop" "$work/big/b"
      touch "$work/big.done"
    fi
    ;;
  *) echo "unknown tree $1" >&2; exit 1 ;;
  esac
  [ -e "$work/$1.tar" ] || tar -cf "$work/$1.tar" --numeric-owner -C "$work/$1" .
}

# name@output file (or -)@command, one a line; $T is the tree, $W the work folder.
commands() {
  cat <<EOF
tar@-@tar -cf - --numeric-owner -C \$W/\$T . | cat >/dev/null
tar | zstd -3@\$W/\$T.pipe.zst@tar -cf - --numeric-owner -C \$W/\$T . | zstd -q -T0 -3 >\$W/\$T.pipe.zst
zstd -1@\$W/\$T.1.zst@zstd -q -T0 -1 -c \$W/\$T.tar >\$W/\$T.1.zst
zstd -3@\$W/\$T.3.zst@zstd -q -T0 -3 -c \$W/\$T.tar >\$W/\$T.3.zst
zstd -6@\$W/\$T.6.zst@zstd -q -T0 -6 -c \$W/\$T.tar >\$W/\$T.6.zst
xz -1@\$W/\$T.1.xz@xz -q -T0 -1 -c \$W/\$T.tar >\$W/\$T.1.xz
xz -6@\$W/\$T.6.xz@xz -q -T0 -6 -c \$W/\$T.tar >\$W/\$T.6.xz
la filter -1@\$W/\$T.f1.zst@$tool write-filter $threads 1 \$W/\$T >\$W/\$T.f1.zst
la filter -3@\$W/\$T.f3.zst@$tool write-filter $threads 3 \$W/\$T >\$W/\$T.f3.zst
la stream -1@\$W/\$T.s1.zst@$tool write-stream $threads 1 \$W/\$T >\$W/\$T.s1.zst
la stream -3@\$W/\$T.s3.zst@$tool write-stream $threads 3 \$W/\$T >\$W/\$T.s3.zst
unzstd -3@-@zstd -q -d -c \$W/\$T.3.zst >/dev/null
unxz -6@-@xz -q -d -T0 -c \$W/\$T.6.xz >/dev/null
unxz -1@-@xz -q -d -T0 -c \$W/\$T.1.xz >/dev/null
la read -3@-@$tool read \$W/\$T.s3.zst 2>/dev/null
la unpack -3@-@mkdir \$W/stage && $tool unpack \$W/\$T.s3.zst \$W/stage 2>/dev/null
la extract -3@-@mkdir \$W/stage && $tool extract \$W/\$T.s3.zst \$W/stage 2>/dev/null
unzstd | tar -x@-@mkdir \$W/stage && zstd -q -dc \$W/\$T.s3.zst | tar -xf - --numeric-owner -C \$W/stage
sha256sum@-@sha256sum \$W/\$T.s3.zst
cp -a@-@cp -a \$W/\$T \$W/copy
EOF
}

for T in $trees; do
  prepare "$T"
  W=$work
  export T W
  size=$(stat -c %s "$work/$T.tar")
  list=$(commands | awk -F@ -v p="$only" '$1 ~ p')
  n=$(printf '%s\n' "$list" | wc -l)
  log=$work/$T.times
  : >"$log"
  r=0
  while [ "$r" -le "$rounds" ]; do # round 0 warms the caches, not counted
    i=0
    while [ "$i" -lt "$n" ]; do
      k=$(((i + r) % n + 1))
      line=$(printf '%s\n' "$list" | sed -n "${k}p")
      name=$(echo "$line" | cut -d@ -f1)
      cmd=$(echo "$line" | cut -d@ -f3-)
      rm -rf "$work/stage" "$work/copy" # not timed: the folders a command fills
      t0=$(date +%s%N)
      peak=$(/usr/bin/time -f '%M' sh -c "$cmd" 2>&1 >/dev/null | tail -n 1)
      t1=$(date +%s%N)
      out="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') $peak"
      [ "$r" -eq 0 ] || printf '%s@%s\n' "$name" "$out" >>"$log"
      i=$((i + 1))
    done
    r=$((r + 1))
  done
  echo "== $T: tar stream $size bytes ($(du -sh "$work/$T" | cut -f1) on disk), $rounds rounds, $threads threads"
  printf '%-14s %-22s %-9s %-20s %-12s %s\n' command "wall s median [min-max]" "MB/s" "peak MB median [range]" "out bytes" ratio
  printf '%s\n' "$list" | while IFS= read -r line; do
    name=$(echo "$line" | cut -d@ -f1)
    file=$(eval echo "$(echo "$line" | cut -d@ -f2)")
    awk -F@ -v n="$name" '$1 == n { print $2 }' "$log" >"$log.w"
    walls=$(cut -d' ' -f1 "$log.w" | sort -n | tr '\n' ' ')
    peaks=$(cut -d' ' -f2 "$log.w" | sort -n | tr '\n' ' ')
    wall=$(echo "$walls" | awk '{ print $(int((NF + 1) / 2)) " [" $1 "-" $NF "]" }')
    mbs=$(echo "$walls" | awk -v s="$size" '{ m = $(int((NF + 1) / 2)); printf "%.0f", (m > 0 ? s / m / 1e6 : 0) }')
    peak=$(echo "$peaks" | awk '{ printf "%.0f [%.0f-%.0f]", $(int((NF + 1) / 2)) / 1024, $1 / 1024, $NF / 1024 }')
    if [ "$file" != - ] && [ -e "$file" ]; then
      bytes=$(stat -c %s "$file")
      ratio=$(awk -v s="$size" -v b="$bytes" 'BEGIN { printf "%.3f", b / s }')
    else
      bytes=-
      ratio=-
    fi
    printf '%-14s %-22s %-9s %-20s %-12s %s\n' "$name" "$wall" "$mbs" "$peak" "$bytes" "$ratio"
  done
  rm -f "$log.w"
done
