#!/bin/sh
# Builds the small desktop image for the desktop tests, unless the one there
# was built by this very script of tools/build-image.
#   desktop_image.sh BUILD_IMAGE IMAGE
set -eu
builder=$1 image=$2
stamp="$image.build-image.sha256"
digest=$(sha256sum "$builder" | cut -d' ' -f1)
if [ -s "$image" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ]; then exit 0; fi
dir=$(dirname "$image") name=$(basename "$image" .tar.xz)
"$builder" busybox-vnc "$dir" "$name" >/dev/null
echo "$digest" >"$stamp"
