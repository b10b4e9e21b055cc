#!/bin/sh
# The benchmark's "video", run on the desktop's X display (DISPLAY set; the
# tiny system's busybox is enough): a full-screen xterm whose every cell
# changes colour and character about 25 times a second. Ten frames of
# random coloured text are made first, then shown one after another; the
# file "shown" counts the frames shown.
#
#   video.sh COLS ROWS FRAMES_DIR
cols=$1 rows=$2 dir=$3
mkdir -p "$dir"
i=0
while [ "$i" -lt 10 ]; do
  awk -v cols="$cols" -v rows="$rows" -v seed="$i" 'BEGIN {
    srand(seed + 1)
    printf "\033[H"
    for (r = 0; r < rows; r++) {
      line = ""
      for (c = 0; c < cols; c += 8) {
        line = line sprintf("\033[%d;%dm", 40 + int(rand() * 8), 30 + int(rand() * 8))
        for (k = 0; k < 8 && c + k < cols; k++) line = line sprintf("%c", 33 + int(rand() * 94))
      }
      printf "%s\033[0m%s", line, (r < rows - 1 ? "\n" : "")
    }
  }' >"$dir/$i"
  i=$((i + 1))
done
cat >"$dir/play" <<PLAY
printf '\033[?25l'
n=0
while :; do
  for f in 0 1 2 3 4 5 6 7 8 9; do
    cat "$dir/\$f"
    sleep 0.03
  done
  n=\$((n + 10))
  echo \$n >"$dir/shown"
done
PLAY
exec xterm -geometry "${cols}x${rows}+0+0" -fa 'DejaVu Sans Mono' -fs 12 -bg black -fg white -b 0 -T video \
  -e /bin/sh "$dir/play"
