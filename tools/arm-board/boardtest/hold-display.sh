#!/bin/sh
# SPDX-License-Identifier: MIT
# hold-display.sh DRIVER: another program holds the board's display, as a
# compositor (Weston, X, kmscube) does. Debian's modetest (libdrm-tests)
# opens the DRM driver DRIVER (virtio_gpu, say), which makes it the DRM
# master, sets the first mode of the first connected connector, paints its
# test pattern there, and keeps the display until its standard input ends:
# here a pipe from a sleep that outlasts the board. While it holds the
# display the kernel's fbdev emulation refuses every pan with EBUSY.
# Prints "board: display held: modetest, pid PID, connector ID, mode #0"
# once modetest has the card open, then the card's DRM clients where
# debugfs is mounted ("board: clients: ..."), or "board: display not held:
# WHY" and exits 1.
driver=$1
# modetest -c: a tab-separated line for each connector, "ID ENCODER STATUS
# NAME ...".
connector=$(modetest -M "$driver" -c 2>/dev/null |
  awk -F'\t' '$3 == "connected" { print $1; exit }')
if [ -z "$connector" ]; then
  echo "board: display not held: modetest -M $driver -c lists no connected connector"
  exit 1
fi
sleep 100000 | modetest -M "$driver" -s "$connector:#0" >/tmp/modetest.log 2>&1 &
pid=$!
# The card open in modetest's file descriptors: from then on it is the
# master. The mode and its pattern follow within a frame or two.
has_card() {
  for fd in "/proc/$pid/fd"/*; do
    case $(readlink "$fd") in /dev/dri/card*) return 0 ;; esac
  done
  return 1
}
k=0
until has_card; do
  k=$((k + 1))
  if [ $k -gt 50 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "board: display not held: modetest -M $driver -s $connector:#0 did not open the card:" \
      "$(cat /tmp/modetest.log)"
    exit 1
  fi
  sleep 0.1
done
sleep 1
echo "board: display held: modetest, pid $pid, connector $connector, mode #0"
# The DRM clients as the kernel lists them where debugfs is mounted (one
# card's list: its folder is there under its minor's number and its bus
# address too).
for clients in /sys/kernel/debug/dri/*/clients; do
  [ -r "$clients" ] || continue
  while IFS= read -r line; do echo "board: clients: $line"; done <"$clients"
  break
done
