#!/bin/sh
# SPDX-License-Identifier: MIT
# crc.sh SECONDS: the CRCs of the frames DRM's first CRTC composes
# (/sys/kernel/debug/dri/0/crtc-0/crc, with debugfs mounted), captured for
# SECONDS (debugfs mounted if it is not) and printed as runs of one CRC, a line each as the run ends:
#   board: crc 0xCRC for N frames from frame F
# then "board: crc end: N frames" (all of them), or "board: crc not seen:
# WHY". Each record of crc/data is "0xFRAME 0xCRC", NUL-padded; a frame the
# CRTC skipped is missing from the records, not counted.
# For tests: /sys under DIR (FB_BOARD_ROOT=DIR).
root=${FB_BOARD_ROOT:-}
crc=$root/sys/kernel/debug/dri/0/crtc-0/crc
[ -d "$root/sys/kernel/debug/dri" ] ||
  mount -t debugfs debugfs "$root/sys/kernel/debug"
if [ ! -e "$crc/control" ]; then
  echo "board: crc not seen: no $crc/control"
  exit 0
fi
# The source is set before data is opened, which starts the capture.
echo auto >"$crc/control"
timeout "$1" cat "$crc/data" | tr -d '\000' | awk '
  # A number written 0xHEX, in any awk.
  function hex(s, i, n) {
    n = 0
    for (i = 3; i <= length(s); i++)
      n = n * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
    return n
  }
  $2 != crc {
    if (n) printf "board: crc %s for %d frames from frame %d\n", crc, n, first
    crc = $2; n = 0; first = hex($1)
  }
  { n++; all++ }
  END {
    if (n) printf "board: crc %s for %d frames from frame %d\n", crc, n, first
    printf "board: crc end: %d frames\n", all
  }'
