#!/bin/sh
# SPDX-License-Identifier: MIT
# probe.sh START PID: in the middle of each interval from START (the
# program's start, on /proc/uptime's clock), prints whether PID still runs
# and the pan offset the kernel reports for fb0 (through the kernel log
# where the console is left bound, CONSOLE=1); with SUMS=1, also the MD5
# sum of each whole buffer as /dev/fb0 reads it (rows i * yres to
# (i + 1) * yres - 1, padding included), for a display QEMU cannot take a
# screendump of.
# shellcheck source=/dev/null
. /settings
fb=/sys/class/graphics/fb0
if [ "$SUMS" = 1 ]; then
  mode=$(cat $fb/modes)
  mode=${mode#*:}
  xres=${mode%%x*}
  yres=${mode#*x}
  yres=${yres%%[!0-9]*}
  rows=$(cat $fb/virtual_size)
  rows=${rows#*,}
  stride=$(cat $fb/stride)
  echo "board: probe geometry ${xres}x${yres} stride $stride rows $rows\
 bpp $(cat $fb/bits_per_pixel)"
fi
k=0
while [ $k -lt "$INTERVALS" ]; do
  sleep "$(awk -v s="$1" -v k=$k -v i="$INTERVAL" \
    -v now="$(cut -d' ' -f1 /proc/uptime)" \
    'BEGIN { t = s + i * (k + 0.5) - now; print (t > 0 ? t : 0) }')"
  line="board: probe $k"
  if kill -0 "$2" 2>/dev/null; then
    line="$line running"
  else
    line="$line ended"
  fi
  line="$line pan $(cat $fb/pan)"
  b=0
  while [ "$SUMS" = 1 ] && [ $(((b + 1) * yres)) -le "$rows" ]; do
    sum=$(dd if=/dev/fb0 bs=$((stride * yres)) skip=$b count=1 2>/dev/null |
      md5sum)
    line="$line ${sum%% *}"
    b=$((b + 1))
  done
  # With the console left bound, through the kernel log, which prints it
  # on tty1 too: kernel messages over buffer 0 while the others are shown.
  if [ "${CONSOLE:-0}" = 1 ]; then
    echo "$line" >/dev/kmsg
  else
    echo "$line"
  fi
  k=$((k + 1))
done
