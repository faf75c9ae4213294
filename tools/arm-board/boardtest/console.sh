#!/bin/sh
# SPDX-License-Identifier: MIT
# console.sh: the framebuffer console left bound, as on a Debian or
# Raspberry Pi OS board with a display: a login prompt on tty1 (busybox's
# getty, on the host name "board"), where the kernel's messages go as well
# when the command line has console=tty1 (before the serial console, which
# stays /dev/console). Prints each virtual console's driver and whether it
# is bound: "board: vtcon1: bind 1, (M) frame buffer device".
for vtcon in /sys/class/vtconsole/vtcon*; do
  [ -e "$vtcon/bind" ] || continue
  echo "board: ${vtcon##*/}: bind $(cat "$vtcon/bind"), $(cat "$vtcon/name")"
done
hostname board
setsid getty 0 tty1 linux &
# The prompt drawn, and the cursor blinking after it.
sleep 1
