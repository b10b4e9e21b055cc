#!/bin/bash
# Inside the sandbox (bench/page_list.sh): the demo sets the app up; an
# image server of the benchmark's own (lighttpd over HTTPS, its CA added to
# the sandbox's trust store) is the only one the app lists; then
# measure.mjs drives the page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1 passes=$2 images=$3 others=$4 profile=$5
app=/usr/local/Vantmere/pellucor
work=/tmp/pellucor-browser/page-list
log=/tmp/pellucor-browser/demo.log
"$repo/tools/demo" --build-dir "$build" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
mkdir -p "$work/ca"

# The NAS's architecture in the image servers' names.
case "$(uname -m)" in
x86_64) arch=amd64 ;;
aarch64) arch=arm64 ;;
armv7l | armv8l) arch=armhf ;;
i?86) arch=i386 ;;
ppc64le) arch=ppc64el ;;
*) arch=$(uname -m) ;;
esac
node "$here/images.mjs" "$work/server" "$arch" "$images" "$others"

# The benchmark's CA and a certificate for 127.0.0.1 signed by it.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca/ca.key" -out "$work/ca/ca.pem" -days 2 \
  -subj '/CN=pellucor page benchmark CA' -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/ca/server.key" -out "$work/ca/server.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ca/server.ext"
openssl x509 -req -in "$work/ca/server.csr" -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ca/server.ext" -out "$work/ca/server.crt" 2>/dev/null
cat "$work/ca/server.crt" "$work/ca/server.key" >"$work/ca/server.pem"
# /etc is the sandbox's own layer: the machine's store stays as it is.
cat "$work/ca/ca.pem" >>/etc/ssl/certs/ca-certificates.crt

port=8444
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/server"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "$work/ca/server.pem"
server.errorlog = "$work/lighttpd-error.log"
mimetype.assign = (".json" => "application/json")
CONF
lighttpd -D -f "$work/lighttpd.conf" &
for _ in $(seq 100); do curl -sSf -o /dev/null "https://127.0.0.1:$port/streams/v1/index.json" 2>/dev/null && break; sleep 0.1; done
curl -sSf -o /dev/null "https://127.0.0.1:$port/streams/v1/index.json" || { echo "the image server did not start" >&2; exit 1; }
printf '[page-bench]\nUrl = https://127.0.0.1:%s\n' "$port" >"$app/etc/image-servers.conf"

export PELLUCOR_URL=http://127.0.0.1:8080 PELLUCOR_USER PELLUCOR_PASSWORD
PELLUCOR_USER=$(sed -n 's/^  User name: *//p' "$log")
PELLUCOR_PASSWORD=$(sed -n 's/^  Password: *//p' "$log")
echo "== $images images of $arch ($others of another), images.json $(stat -c %s "$work/server/streams/v1/images.json") bytes;" \
  "Chromium $(/usr/bin/chromium --version 2>/dev/null | sed -n 's/^Chromium \([^ ]*\).*/\1/p'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
node "$here/measure.mjs" "$passes" "$images" "$profile" || status=$?
pellucor-service stop >/dev/null 2>&1 || true
exit "$status"
