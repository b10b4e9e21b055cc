#!/bin/bash
# Inside the sandbox: the demo sets the app up, then the browser tests run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1
log=/tmp/pellucor-browser/demo.log
if ! "$repo/tools/demo" --build-dir "$build" >"$log" 2>&1; then
  cat "$log" >&2
  echo "browser tests: tools/demo failed" >&2
  exit 1
fi
export PELLUCOR_URL=http://127.0.0.1:8080
export PELLUCOR_USER PELLUCOR_PASSWORD
PELLUCOR_USER=$(sed -n 's/^  User name: *//p' "$log")
PELLUCOR_PASSWORD=$(sed -n 's/^  Password: *//p' "$log")
[ -n "$PELLUCOR_USER" ] && [ -n "$PELLUCOR_PASSWORD" ] || { cat "$log" >&2; exit 1; }
cd "$here"
status=0
# Every test file, or those named in PELLUCOR_BROWSER_TESTS (space-separated).
# shellcheck disable=SC2086
node --test --test-concurrency=1 ${PELLUCOR_BROWSER_TESTS:-*.test.mjs} || status=$?
pellucor-service stop >/dev/null 2>&1 || true
exit "$status"
