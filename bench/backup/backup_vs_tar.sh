#!/bin/sh
# Write_Backup_Archive of a tree against `tar -cf - TREE | zstd -T0 -3` of
# the same tree, run in turn (A B A B ...) so that the machine's load reaches
# both alike; prints each run's wall seconds and peak memory (GNU time), the
# median of the pairs' ratios A/B, and the load average before the runs.
#
#   bench/backup/backup_vs_tar.sh TREE [ROUNDS] [build-dir]      (as root)
#
# The archives go to BK_OUT (default /var/tmp/pellucor-bk-out), a folder on
# the disk the backups would go to.
set -eu

[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
[ $# -ge 1 ] || { echo "usage: $0 TREE [ROUNDS] [build-dir]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$1" && pwd)
rounds=${2:-7}
build=$(cd "${3:-$here/../../build}" && pwd)
tool=$build/bench/backup/bench-backup-write
[ -x "$tool" ] || { echo "build bench-backup-write first (ninja -C $build bench-backup-write)" >&2; exit 1; }
out=${BK_OUT:-/var/tmp/pellucor-bk-out}
mkdir -p "$out"
times=$(mktemp)
mem=$(mktemp)
trap 'rm -f "$times" "$mem"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run() { # label command...
  label=$1
  shift
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$mem" "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo "$label $(((t1 - t0) / 1000)) $(cat "$mem")" >>"$times"
}
# A warm-up of each, not counted.
"$tool" "$tree" "$out/backup.tar.zst" 2>/dev/null
sh -c 'tar -cf - -C "$1" . | zstd -T0 -3 -q >"$2"' sh "$tree" "$out/tar.tar.zst"
i=0
while [ "$i" -lt "$rounds" ]; do
  run A "$tool" "$tree" "$out/backup.tar.zst"
  run B sh -c 'tar -cf - -C "$1" . | zstd -T0 -3 -q >"$2"' sh "$tree" "$out/tar.tar.zst"
  i=$((i + 1))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '
  $1 == "A" { a[na++] = $2 / 1e6; am[na - 1] = $3 }
  $1 == "B" { b[nb++] = $2 / 1e6; bm[nb - 1] = $3 }
  function median(v, n,   i, j, t, w) {
    for (i = 0; i < n; i++) w[i] = v[i]
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (w[j] < w[i]) { t = w[i]; w[i] = w[j]; w[j] = t }
    return n % 2 ? w[int(n / 2)] : (w[n / 2 - 1] + w[n / 2]) / 2
  }
  END {
    for (i = 0; i < na; i++) r[i] = a[i] / b[i]
    printf "backup     wall s median %.3f, peak MB median %.0f\n", median(a, na), median(am, na) / 1024
    printf "tar | zstd wall s median %.3f, peak MB median %.0f\n", median(b, nb), median(bm, nb) / 1024
    printf "ratio backup / (tar | zstd), median of %d pairs: %.3f\n", na, median(r, na)
  }' "$times"
ls -l "$out/backup.tar.zst" "$out/tar.tar.zst" | awk '{ print $5, $NF }'
