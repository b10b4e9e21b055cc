#!/bin/bash
# Inside the sandbox (bench/desktop.sh): the demo sets the app up, the
# desktop system is installed through the CGI, given remote access and
# started again, then desktop-rfb measures through the web server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1 keys=$2 seconds=$3 desktops=$4
app=/usr/local/Vantmere/pellucor
name=busybox-desktop
log=/tmp/pellucor-browser/demo.log
die() {
  echo "desktop.sh: $*" >&2
  exit 1
}
"$repo/tools/demo" --build-dir "$build" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
[ -f "$app/images/$name.tar.xz" ] || die "the demo built no $name image (Xvnc and xterm: tools/install-deps)"
user=$(sed -n 's/^  User name: *//p' "$log")
{ read -r token; read -r csrf; } < <(nas-session create "$user" pellucor 3600)
cgi() {
  curl -fsS -H "X-NAS-CSRF: $csrf" -b "nas_sid=$token" -d "$1" http://127.0.0.1:8080/cgi-bin/pellucor-cgi
}
state() { lxc-info -n "$name" -P "$app/containers" -s 2>/dev/null | awk '{print $2}'; }
wait_state() {
  for _ in $(seq 240); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.5
  done
  die "$name is not $1 but $(state)"
}
cgi "act=install&name=$name" >/dev/null
wait_state RUNNING
# Remote access applies from the next start on.
cgi "act=set-settings&name=$name&remote=1" >/dev/null
cgi "act=stop-container&name=$name" >/dev/null
wait_state STOPPED
cgi "act=start-container&name=$name" >/dev/null
wait_state RUNNING

init=$(lxc-info -n "$name" -P "$app/containers" -p | awk '{print $2}')
socket=$app/containers/$name/desktop/vnc.sock
# The desktop is up when the xterm runs on Xvnc's socket.
in_container() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    [ "$(readlink "$p/ns/pid")" = "$(readlink "/proc/$init/ns/pid")" ] || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
root=/proc/$init/root
for _ in $(seq 200); do
  [ -S "$socket" ] && in_container xterm >/dev/null && break
  sleep 0.1
done
[ -S "$socket" ] || die "no VNC server on $socket"
xvnc=$(in_container Xvnc) || die "no Xvnc in $name"
in_container xterm >/dev/null || die "no xterm in $name"
sleep 1 # the xterm maps its window
service=$(cat /run/pellucor-console.pid 2>/dev/null || true)
[ -n "$service" ] && [ -e "/proc/$service" ] || die "the demo did not start pellucor-console"
web=$(cat /run/pellucor-lighttpd.pid)

echo "== lighttpd $(lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p'), $(Xvnc -version 2>&1 | grep -o 'TigerVNC [0-9.]*' | head -n 1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-64s | %-30s | %-8s |\n' measure value goal
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' $(seq 66))" "$(printf -- '-%.0s' $(seq 32))" "$(printf -- '-%.0s' $(seq 10))"
rfb=$build/bench/desktop-rfb
ws=(--ws 127.0.0.1 8080 "$name" "$token" "$csrf" --service "$service" --web "$web" --xvnc "$xvnc")
# The service opens at most 16 desktops for one login: more logins for more.
most=$(tr ',' '\n' <<<"$desktops" | sort -n | tail -n 1)
for _ in $(seq $((most / 16))); do
  { read -r more; read -r more_csrf; } < <(nas-session create "$user" pellucor 3600)
  ws+=(--session "$more" "$more_csrf")
done
# The same keys straight to the VNC server's socket first: what the relay adds.
"$rfb" --unix "$socket" --keys "$keys" --tag "straight to Xvnc" keys
"$rfb" "${ws[@]}" --keys "$keys" keys resize 1920x1080
# The video covers the 1920x1080 screen (DejaVu Sans Mono 12: 10x19 pixels a cell).
lxc-attach -n "$name" -P "$app/containers" -- env DISPLAY=:0 /bin/sh -s 192 57 /tmp/bench-video \
  <"$here/video.sh" >/dev/null 2>&1 &
video=$!
for _ in $(seq 100); do
  [ -e "$root/tmp/bench-video/play" ] && break
  sleep 0.1
done
sleep 2 # its xterm maps its window and plays
"$rfb" "${ws[@]}" full
shown() { cat "$root/tmp/bench-video/shown" 2>/dev/null || echo 0; }
f0=$(shown) t0=$(date +%s.%N)
"$rfb" "${ws[@]}" --seconds "$seconds" cpu
f1=$(shown) t1=$(date +%s.%N)
printf '| %-64s | %-30s | %-8s |\n' "video: frames it showed" "$(echo "$f0 $f1 $t0 $t1" | awk '{printf "%.1f a second", ($2 - $1) / ($4 - $3)}')" "25-30"
"$rfb" "${ws[@]}" --desktops "$desktops" memory
kill "$video" 2>/dev/null || true
pellucor-service stop >/dev/null 2>&1 || true
