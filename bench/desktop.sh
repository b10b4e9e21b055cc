#!/bin/bash
# Desktop benchmark: a viewer of the busybox-desktop system through the web
# server and the console service on loopback, as the page's noVNC makes it.
# Measures a key press until the update that shows it (goals: median
# < 20 ms, p99 < 60 ms), a whole 1920x1080 screen per encoding (bytes and
# time), the service's memory per open desktop (goal < 8 MB) and its CPU
# while a "video" plays and one viewer takes every update (goal < 10 % of
# one core), beside Xvnc's own.
#
# It runs the app that tools/demo installs from BUILD_DIR, in the same
# private namespaces as the browser tests (tests/browser/sandbox.sh): the
# machine's own install, network and web server stay untouched. Run as root.
#
#   bench/desktop.sh BUILD_DIR [KEYS] [SECONDS] [DESKTOPS]
#   e.g. bench/desktop.sh build 250 20 1,10,50
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [KEYS] [SECONDS] [DESKTOPS]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(realpath "$1")
[ -x "$build/bench/desktop-rfb" ] || { echo "$build/bench/desktop-rfb is missing: build first" >&2; exit 1; }
exec unshare --mount --net --pid --fork --mount-proc --propagation private \
  "$repo/tests/browser/sandbox.sh" "$here/desktop/inside.sh" "$build" "${2:-250}" "${3:-20}" "${4:-1,10,50}"
