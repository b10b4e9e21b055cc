#!/bin/bash
# Inside the sandbox (bench/console.sh): the demo sets the app up, busybox
# is installed and started through the CGI, then console-rtt measures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1 keys=$2 consoles=$3
app=/usr/local/Vantmere/pellucor
log=/tmp/pellucor-browser/demo.log
"$repo/tools/demo" --build-dir "$build" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
user=$(sed -n 's/^  User name: *//p' "$log")
{ read -r token; read -r csrf; } < <(nas-session create "$user" pellucor 3600)
curl -fsS -H "X-NAS-CSRF: $csrf" -b "nas_sid=$token" -d 'act=install&name=busybox' \
  http://127.0.0.1:8080/cgi-bin/pellucor-cgi >/dev/null
for _ in $(seq 240); do
  lxc-info -n busybox -P "$app/containers" -s 2>/dev/null | grep -q RUNNING && break
  sleep 0.5
done
lxc-info -n busybox -P "$app/containers" -s | grep -q RUNNING || { echo "busybox did not start" >&2; exit 1; }
# The console service, as the demo started it.
service=$(cat /run/pellucor-console.pid 2>/dev/null || true)
[ -n "$service" ] && [ -e "/proc/$service" ] || { echo "the demo did not start pellucor-console" >&2; exit 1; }
echo "== lighttpd $(lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/console/console-rtt" 127.0.0.1 8080 busybox "$token" "$csrf" "$keys" "$consoles" \
  "$service" "$(cat /run/pellucor-lighttpd.pid)"
pellucor-service stop >/dev/null 2>&1 || true
