#!/bin/sh
# SPDX-License-Identifier: MIT
# The LAVA test of a board's display (fb-multiple-buffering.yaml runs it):
# runs fb_multiple_buffering_diagnose, then fb_pan_timing, on the device and
# reports what they found as test cases:
#   tools        pass when both tools are found; fail names the missing one
#   diagnosis    pass when the diagnosis exits 0 (every buffer's pan seen)
#   scan-out     pass when the display's frame CRCs showed each pan flip the
#                picture ("result: flipped"); fail when they showed it did
#                not, or showed the wrong buffer; skip without CRCs
#   buffers      the buffers in the virtual area (units: buffers); pass
#                when there are MIN_BUFFERS or more
#   pan-timing   pass when fb_pan_timing measured (exit status 0)
#   pan-median   the median pan, in ms
#   wait-median  the median wait for the vertical blank, in ms
# A case with nothing to measure is reported as skip. Through lava-test-case
# where it is on PATH (in a LAVA test shell), else one line a case:
#   NAME: RESULT [MEASUREMENT UNITS]
# First come the board's kernel, framebuffer, driver and model, a line each
# after "fb-multiple-buffering: "; then each tool's own lines, as they come,
# after its name and ": ".
#   fb-multiple-buffering.sh [DEVICE [MIN_BUFFERS]]  (/dev/fb0 and 2)
# The tools are looked for beside this script, on PATH, then in the static
# archive's folder (fb-multiple-buffering-example_*-static) in /, /opt,
# /root, /usr/local or $HOME. The exit status is always 0: a failing step
# would end LAVA's test shell with no result. The display is left as it was
# found: the pan offset in /sys/class/graphics/fbN/pan goes back where it
# can be written.
# Plain POSIX sh: busybox sh and its applets, dash and bash.
set -u

me=fb-multiple-buffering
device=${1:-/dev/fb0}
min_buffers=${2:-2}
# For tests: /sys and the archive's folders under DIR (as for the
# diagnosis).
root=${FB_DIAGNOSE_ROOT:-}
diagnose_name=fb_multiple_buffering_diagnose
timing_name=fb_pan_timing

say() { printf '%s\n' "$1"; }
note() { say "$me: $1"; }

# report NAME RESULT [MEASUREMENT UNITS]
report() {
  if command -v lava-test-case >/dev/null 2>&1; then
    if [ $# -ge 4 ]; then
      lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
    else
      lava-test-case "$1" --result "$2"
    fi
  else
    case $# in
    4) say "$1: $2 $3 $4" ;;
    *) say "$1: $2" ;;
    esac
  fi
}

is_whole() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
}

is_decimal() {
  case $1 in '' | *[!0-9.]* | *.*.* | .* | *.) return 1 ;; esac
}

# find_tool NAME: its path in $tool, or false.
find_tool() {
  tool=$(dirname "$0")/$1
  [ -x "$tool" ] && [ ! -d "$tool" ] && return 0
  tool=$(command -v "$1" 2>/dev/null) && return 0
  for place in / /opt /root /usr/local "${HOME:-/root}"; do
    for tool in "$root${place%/}"/fb-multiple-buffering-example_*-static/"$1"; do
      [ -x "$tool" ] && return 0
    done
  done
  return 1
}

# run_tool NAME PATH ARG...: runs the tool at PATH (none: not found); its
# lines, after its name, on stdout as they come, and kept in $output; its
# exit status in $status (127 when not found).
run_tool() {
  name=$1 path=$2
  shift 2
  output='' status=127
  [ -n "$path" ] || return
  # The lines go through a pipe, and the status and the lines kept through
  # files: a pipe's reader runs in a subshell of its own.
  if work=$(mktemp -d 2>/dev/null); then
    { "$path" "$@" 2>&1; echo "$?" >"$work/status"; } |
      while IFS= read -r line || [ -n "$line" ]; do
        say "$name: $line"
        say "$line" >>"$work/output"
      done
    [ -f "$work/output" ] && output=$(cat "$work/output")
    read -r status <"$work/status" || status=
    rm -rf "$work"
  else
    note "no temporary folder: $name's lines come when it ends"
    output=$("$path" "$@" 2>&1)
    status=$?
    printf '%s\n' "$output" | while IFS= read -r line; do
      say "$name: $line"
    done
  fi
  note "$name ended with exit status $status"
}

# value KEY: the text after "KEY: " on the first such line of $output, in
# $value (empty when there is none).
value() {
  value=$(printf '%s\n' "$output" | sed -n "s/^$1: //p" | head -n 1)
}

# A median "0.12 ms" as 0.12 in $value, or empty.
median() {
  value "$1 median"
  value=${value% ms}
  is_decimal "$value" || value=
}

# first_line FILE: its first line, without NUL bytes (a device-tree
# string ends in one), in $value; false when there is no such file.
first_line() {
  value=
  [ -r "$1" ] || return 1
  value=$(tr -d '\0' <"$1" | head -n 1)
}

# The board, a line each: what a result came from.
environment() {
  note "kernel: $(uname -r 2>/dev/null || echo 'not known')"
  fb_sys=/sys/class/graphics/${device#/dev/}
  if first_line "$root$fb_sys/name"; then
    note "framebuffer: $value"
  else
    note "framebuffer: not known: no $fb_sys/name"
  fi
  driver=$(readlink "$root$fb_sys/device/driver" 2>/dev/null) || driver=
  driver=${driver##*/}
  # On a virtio transport, the driver is the virtio device's below it.
  case $driver in virtio-pci | virtio-mmio | virtio_mmio)
    for link in "$root$fb_sys"/device/virtio*/driver; do
      link=$(readlink "$link" 2>/dev/null) && driver="${link##*/} (on $driver)"
      break
    done
    ;;
  esac
  if [ -n "$driver" ]; then
    note "driver: $driver"
  else
    note "driver: not known: no $fb_sys/device/driver"
  fi
  dmi=/sys/class/dmi/id
  if first_line "$root/proc/device-tree/model" && [ -n "$value" ]; then
    note "board: $value"
  elif first_line "$root$dmi/product_name" && [ -n "$value" ]; then
    product=$value
    first_line "$root$dmi/sys_vendor" || value=
    note "board: ${value:+$value }$product"
  else
    note "board: not known: no /proc/device-tree/model or $dmi/product_name"
  fi
}

# The pan offset as the kernel reports it, to put back at the end.
pan_file=$root/sys/class/graphics/${device#/dev/}/pan
found_pan=
if [ -r "$pan_file" ]; then
  IFS= read -r found_pan <"$pan_file" || found_pan=
fi

environment
diagnose_tool='' timing_tool=''
if find_tool "$diagnose_name"; then diagnose_tool=$tool; fi
if find_tool "$timing_name"; then timing_tool=$tool; fi
missing=
for name in "$diagnose_name" "$timing_name"; do
  case $name in
  "$diagnose_name") [ -n "$diagnose_tool" ] && continue ;;
  *) [ -n "$timing_tool" ] && continue ;;
  esac
  note "no $name beside $0, on PATH or in a static archive's folder"
  missing="$missing${missing:+ and }$name"
done
if [ -z "$missing" ]; then
  report tools pass
else
  note "tools: $missing not found"
  report tools fail
fi

run_tool "$diagnose_name" "$diagnose_tool" --device "$device"
case $status in
0) report diagnosis pass ;;
127) report diagnosis skip ;;
*) report diagnosis fail ;;
esac
# The scan-out, from the display's frame CRCs: seen where the diagnosis
# printed them ("scan-out: " lines, none of them "not seen: WHY").
value result
result=$value
crcs=
if printf '%s\n' "$output" | grep -q '^scan-out: ' &&
  ! printf '%s\n' "$output" | grep -q '^scan-out: not seen:'; then
  crcs=seen
fi
case $result in
flipped) report scan-out pass ;;
did-not-flip | wrong-buffer)
  if [ -n "$crcs" ]; then
    report scan-out fail
  else
    report scan-out skip
  fi
  ;;
*) report scan-out skip ;;
esac
value buffers
diagnosed_buffers=$value

run_tool "$timing_name" "$timing_tool" --device "$device"
timing_status=$status
value buffers
buffers=$value
is_whole "$buffers" || buffers=$diagnosed_buffers
if ! is_whole "$buffers"; then
  report buffers skip
elif ! is_whole "$min_buffers"; then
  note "MIN_BUFFERS is not a whole number: '$min_buffers'"
  report buffers fail "$buffers" buffers
elif [ "$buffers" -ge "$min_buffers" ]; then
  report buffers pass "$buffers" buffers
else
  report buffers fail "$buffers" buffers
fi
case $timing_status in
0) report pan-timing pass ;;
127) report pan-timing skip ;;
*) report pan-timing fail ;;
esac
for what in pan wait; do
  median "$what"
  if [ -n "$value" ]; then
    report "$what-median" pass "$value" ms
  else
    report "$what-median" skip
  fi
done

pan=
if [ -n "$found_pan" ]; then
  IFS= read -r pan <"$pan_file" || pan=
fi
if [ -n "$pan" ] && [ "$pan" != "$found_pan" ]; then
  if [ -w "$pan_file" ] && { say "$found_pan" >"$pan_file"; } 2>/dev/null; then
    note "pan offset put back to $found_pan (it was $pan)"
  else
    note "pan offset left at $pan: $pan_file cannot be written (root can)"
  fi
fi
exit 0
