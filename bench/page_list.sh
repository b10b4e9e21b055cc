#!/bin/bash
# Page benchmark of "Add a distribution": an image server lists IMAGES
# images of this NAS's architecture (as many again of another), and the
# page is timed from the owner's click until it shows the list, in headless
# Chromium (median and p90 of the passes), with the server's index cached
# (the dialog opened) and fetched afresh ("Check the servers again").
# Goal: <= 100 ms.
#
# It runs the app that tools/demo installs from BUILD_DIR, in the same
# private namespaces as the browser tests (tests/browser/sandbox.sh): the
# machine's own install, network, trust store and web server stay
# untouched. Run as root. With PROFILE=FILE, a trace of the passes is
# written there (Chromium DevTools' Performance panel reads it) and the
# page's main-thread time is summed by kind of work (script, style, layout,
# paint).
#
#   bench/page_list.sh BUILD_DIR [PASSES] [IMAGES] [OTHERS]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [PASSES] [IMAGES] [OTHERS]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(realpath "$1")
images=${3:-2000}
[ -x /usr/bin/chromium ] || { echo "$0: /usr/bin/chromium is missing (tools/install-deps)" >&2; exit 1; }
# Outside the sandbox: the package registry is not reachable from in there.
(cd "$repo/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
profile=
if [ -n "${PROFILE:-}" ]; then
  profile=$(realpath -m "$PROFILE")
  mkdir -p "$(dirname "$profile")"
fi
exec unshare --mount --net --pid --fork --mount-proc --propagation private \
  "$repo/tests/browser/sandbox.sh" "$here/page_list/inside.sh" "$build" "${2:-20}" "$images" "${4:-$images}" "$profile"
