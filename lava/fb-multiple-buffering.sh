#!/bin/sh
# SPDX-License-Identifier: MIT
# The LAVA test of a board's display (fb-multiple-buffering.yaml runs it):
# runs fb_multiple_buffering_diagnose, then fb_pan_timing, on the device and
# reports what they found as test cases:
#   diagnosis    pass when the diagnosis exits 0 (every buffer's pan seen)
#   buffers      the buffers in the virtual area (units: buffers); pass
#                when there are MIN_BUFFERS or more
#   pan-timing   pass when fb_pan_timing measured (exit status 0)
#   pan-median   the median pan, in ms
#   wait-median  the median wait for the vertical blank, in ms
# A case with nothing to measure is reported as skip. Through lava-test-case
# where it is on PATH (in a LAVA test shell), else one line a case:
#   NAME: RESULT [MEASUREMENT UNITS]
# The tools' own lines come before, each after its name and ": ".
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

# run_tool NAME ARG...: runs the tool; its lines, after its name, on stdout,
# and kept in $output; its exit status in $status (127 when not found).
run_tool() {
  name=$1
  shift
  output='' status=127
  if ! find_tool "$name"; then
    note "no $name beside $0, on PATH or in a static archive's folder"
    return
  fi
  output=$("$tool" "$@" 2>&1)
  status=$?
  printf '%s\n' "$output" | while IFS= read -r line; do
    say "$name: $line"
  done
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

# The pan offset as the kernel reports it, to put back at the end.
pan_file=$root/sys/class/graphics/${device#/dev/}/pan
found_pan=
if [ -r "$pan_file" ]; then
  IFS= read -r found_pan <"$pan_file" || found_pan=
fi

run_tool "$diagnose_name" --device "$device"
case $status in
0) report diagnosis pass ;;
127) report diagnosis skip ;;
*) report diagnosis fail ;;
esac
value buffers
diagnosed_buffers=$value

run_tool "$timing_name" --device "$device"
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
