#!/bin/sh
# Wall time of one list-containers request with 10 catalog entries (median of
# 50 runs) beside /bin/true started the same way. Runs in a private mount
# namespace so the app's fixed paths can be used; needs root and hyperfine.
#   bench/list_containers.sh [build-dir]
set -eu
build=$(cd "${1:-build}" && pwd)
if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  PELLUCOR_BENCH_INNER=1 exec unshare -m "$0" "$build"
fi
mount --make-rprivate /
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor /var/lib/nas
mount -t tmpfs tmpfs $app
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
mkdir -p $app/etc $app/containers
i=0
: > $app/etc/containers.conf
while [ $i -lt 10 ]; do
  printf '[distro%d]\nDisplay = Distro %d\nDownload_Url = http://127.0.0.1/distro%d.tar.xz\nSupport_HDMI = yes\n' \
    $i $i $i >> $app/etc/containers.conf
  mkdir -p $app/containers/distro$i/rootfs
  i=$((i + 1))
done
set -- $("$build/platform/nas-session" create bench pellucor 600)
token=$1
export HTTP_X_NAS_CSRF=$2
export HTTP_COOKIE="nas_sid=$token" QUERY_STRING="act=list-containers" REQUEST_METHOD=GET
out=$(mktemp)
hyperfine -N --warmup 5 --runs 50 --export-json "$out" \
  -n list-containers "$build/cgi/pellucor-cgi" -n /bin/true /bin/true >/dev/null
python3 - "$out" <<'PY'
import json, sys, statistics
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]:16s} median {statistics.median(r["times"]) * 1000:.2f} ms '
          f'(min {min(r["times"]) * 1000:.2f}, max {max(r["times"]) * 1000:.2f}, n={len(r["times"])})')
PY
rm -f "$out"
