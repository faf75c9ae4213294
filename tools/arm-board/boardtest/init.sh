#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The board's /init: loads the display's modules (with their parameters,
# FILE:NAME=VALUE), runs fbset where the case asks, unbinds the framebuffer
# console (or leaves it bound with a login prompt, CONSOLE=1), lets another
# program hold the display where the case says so (HOLD), and starts the
# program (or the diagnosis, or fb_pan_timing) with the probe beside it;
# where the case checks that the display is given back (GIVE_BACK=1), it
# prints the pan offset before the start and after the end.
# What it runs comes from /settings, which board-test writes.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# shellcheck source=/dev/null
. /settings
echo "board: kernel $(uname -r)"
# shellcheck disable=SC2046 # one line, the names apart
echo "board: in /lib:" $(ls /lib)
for module in $MODULES; do
  file=${module%%:*}
  if [ "$file" = drm_kms_helper.ko ]; then
    insmod "/lib/modules/$file" drm_fbdev_overalloc="$OVERALLOC"
  elif [ "$file" != "$module" ]; then
    insmod "/lib/modules/$file" "${module#*:}"
  else
    insmod "/lib/modules/$file"
  fi
done
# Give the driver a moment to register its framebuffer.
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e /dev/fb0 ] && break; sleep 0.2; done
fb=/sys/class/graphics/fb0
framebuffer() {
  echo "$(cat $fb/name), $(cat $fb/virtual_size) virtual,\
 $(cat $fb/bits_per_pixel) bpp, stride $(cat $fb/stride)"
}
if [ -e /dev/fb0 ]; then
  echo "board: /dev/fb0 present: $(framebuffer), overalloc $OVERALLOC"
else
  echo "board: no /dev/fb0"
fi
# No console text or cursor over the program's pixels, unless the case
# leaves the console bound, as on a user's board (console.sh).
if [ "${CONSOLE:-0}" = 1 ]; then
  sh /console.sh
elif [ -e /sys/class/vtconsole/vtcon1/bind ]; then
  echo 0 >/sys/class/vtconsole/vtcon1/bind
fi
# A native fbdev driver's virtual area, set as a user would, once the
# console is off it (which would draw on it as fbset changes it).
if [ -n "$FBSET" ]; then
  # shellcheck disable=SC2086 # fbset's arguments, one word each
  fbset $FBSET
  echo "board: fbset $FBSET: exit status $?"
  echo "board: /dev/fb0 now: $(framebuffer)"
fi
# Debugfs, where the DRM clients are listed (/sys/kernel/debug/dri/N/clients).
[ "${DEBUGFS:-0}" = 1 ] && mount -t debugfs debugfs /sys/kernel/debug
# Another program holding the display, as a compositor does: HOLD names
# the DRM driver (hold-display.sh).
[ -n "${HOLD:-}" ] && sh /hold-display.sh "$HOLD"
if [ "$TRACE" = 1 ]; then
  # shellcheck source=/dev/null
  . /trace.sh
fi
# The VT-switch drift, where the case asks for it (DRIFT=1, the console
# bound): the program stopped on buffer 2, then a switch to tty2 and back,
# after which DRM's framebuffer emulation has lost the offset.
if [ "${DRIFT:-0}" = 1 ]; then
  "/$PROGRAM" &
  drifting=$!
  sleep "$(awk -v i="$INTERVAL" 'BEGIN { print i * 2.5 }')"
  kill "$drifting"
  wait "$drifting"
  echo "board: drift: the program stopped at pan $(cat $fb/pan)"
  chvt 2
  chvt 1
  echo "board: drift: after chvt 2; chvt 1: pan $(cat $fb/pan)"
fi
# The display before the start and after the end, where the case checks
# that it is given back (GIVE_BACK=1): the pan offset, and a moment for a
# screendump of each.
if [ "${GIVE_BACK:-0}" = 1 ]; then
  echo "board: before the start: pan $(cat $fb/pan)"
  sleep 1
fi
# The start goes through the kernel log, which writes to the serial console
# at once, with its time stamp.
if [ "$DIAGNOSIS" = 1 ] || [ "$PAN_TIMING" = 1 ]; then
  # shellcheck disable=SC2086 # the diagnosis's arguments, one word each
  "/$RUN" $ARGS >/tmp/output 2>&1 &
  pid=$!
  # The diagnosis first looks at the device and times its pans (with
  # fb_pan_timing beside it): the intervals start when it starts the program,
  # or when it ends without one.
  # (A diagnosis that has ended is a zombie until it is waited for.)
  if [ "$DIAGNOSIS" = 1 ]; then
    while read -r _ _ state _ <"/proc/$pid/stat" && [ "$state" != Z ] &&
      ! pidof fb_multiple_buffering_example >/dev/null; do
      sleep 0.02
    done
  fi
  echo "$START_MARK $RUN" >/dev/kmsg
else
  echo "$START_MARK $RUN" >/dev/kmsg
  "/$RUN" &
  pid=$!
  # The frames' CRCs while the program runs, where the case judges them.
  if [ "${CRC_SECONDS:-0}" != 0 ]; then
    sh /crc.sh "$CRC_SECONDS" &
    # The console's cursor blinks by a timer that stops for good when it
    # finds the console locked, as it is while a pan waits for the vertical
    # blank (the program's first one among them): once the program has
    # painted, a write to tty1 (the escape that shows the cursor) starts it
    # again, as a user's typing would.
    [ "${CONSOLE:-0}" = 1 ] && (sleep 1 && printf '\033[?25h' >/dev/tty1) &
  fi
fi
start=$(cut -d' ' -f1 /proc/uptime)
probe=
if [ "$INTERVALS" -gt 0 ]; then
  sh /probe.sh "$start" "$pid" &
  probe=$!
fi
wait "$pid"
status=$?
# A program that stopped early leaves its screen as it was for the probe's
# intervals, to be seen.
[ -n "$probe" ] && wait "$probe"
if [ "$DIAGNOSIS" = 1 ]; then
  while IFS= read -r line; do echo "board: diagnosis: $line"; done </tmp/output
elif [ "$PAN_TIMING" = 1 ]; then
  while IFS= read -r line; do echo "board: timing: $line"; done </tmp/output
fi
if [ $status -gt 128 ]; then
  echo "board: $RUN ended: killed by signal $((status - 128)) (SIG$(kill -l $status))"
else
  echo "board: $RUN ended: exit status $status"
fi
if [ "${GIVE_BACK:-0}" = 1 ]; then
  echo "board: after the end: pan $(cat $fb/pan)"
  sleep 2
fi
poweroff -f
