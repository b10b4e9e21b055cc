#!/bin/bash
# Console benchmark: the keystroke round trip through the web server and the
# console service on loopback (median, p99), and the memory each open
# console costs the service and the web server. Goals: median < 2 ms,
# p99 < 10 ms, < 2 MB per console.
#
# It runs the app that tools/demo installs from BUILD_DIR, in the same
# private namespaces as the browser tests (tests/browser/sandbox.sh): the
# machine's own install, network and web server stay untouched. Run as root.
#
#   bench/console.sh BUILD_DIR [KEYS] [CONSOLES]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [KEYS] [CONSOLES]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(realpath "$1")
exec unshare --mount --net --pid --fork --mount-proc --propagation private \
  "$repo/tests/browser/sandbox.sh" "$here/console/inside.sh" "$build" "${2:-2000}" "${3:-20}"
