#!/bin/bash
# Browser tests: the page in headless Chromium against the real web server,
# CGI, library and LXC, set up by tools/demo from the given build, all inside
# private namespaces (see sandbox.sh). Run as root.
#
#   tests/browser/run.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
[ -x /usr/bin/chromium ] || { echo "browser tests: /usr/bin/chromium is missing (tools/install-deps)" >&2; exit 1; }
# Outside the sandbox: the package registry is not reachable from in there.
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
mkdir -p "$here/screenshots"
exec unshare --mount --net --pid --fork --mount-proc --propagation private \
  "$here/sandbox.sh" "$here/inside.sh" "$build"
