#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The board's /init: loads the display's modules, unbinds the framebuffer
# console and starts the program (or the diagnosis, or fb_pan_timing) with
# the probe beside it.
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
  if [ "$module" = drm_kms_helper.ko ]; then
    insmod "/lib/modules/$module" drm_fbdev_overalloc="$OVERALLOC"
  else
    insmod "/lib/modules/$module"
  fi
done
# Give the driver a moment to register its framebuffer.
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e /dev/fb0 ] && break; sleep 0.2; done
fb=/sys/class/graphics/fb0
if [ -e /dev/fb0 ]; then
  echo "board: /dev/fb0 present: $(cat $fb/name),\
 $(cat $fb/virtual_size) virtual,\
 $(cat $fb/bits_per_pixel) bpp, stride $(cat $fb/stride),\
 overalloc $OVERALLOC"
else
  echo "board: no /dev/fb0"
fi
# No console text or cursor over the program's pixels.
[ -e /sys/class/vtconsole/vtcon1/bind ] && echo 0 >/sys/class/vtconsole/vtcon1/bind
if [ "$TRACE" = 1 ]; then
  # shellcheck source=/dev/null
  . /trace.sh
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
fi
start=$(cut -d' ' -f1 /proc/uptime)
if [ "$INTERVALS" -gt 0 ]; then
  sh /probe.sh "$start" "$pid" &
fi
wait "$pid"
status=$?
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
poweroff -f
