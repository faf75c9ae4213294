#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the device tree of QEMU's arm64 virt machine with a framebuffer
# that the firmware set up, as U-Boot describes one: a simple-framebuffer
# node in /chosen. QEMU dumps the machine's own device tree for exactly the
# options given (memory, devices), then fdtput adds the node; booted with
# -dtb OUT (and acpi=off, so that EDK2 hands the kernel the device tree),
# simplefb or simpledrm drives the framebuffer instead of efifb.
#   simplefb-dtb.sh OUT ADDRESS SIZE WIDTH HEIGHT STRIDE FORMAT QEMU ARG...
# ADDRESS and SIZE in bytes (0x… or decimal), FORMAT as the binding names
# it (x8r8g8b8, r5g6b5, …); QEMU ARG... is the board's QEMU command without
# -kernel, -initrd and -dtb. The seeds QEMU puts in /chosen are left out:
# the firmware gives its own.
set -eu

[ $# -ge 8 ] || {
  echo "usage: simplefb-dtb.sh OUT ADDRESS SIZE WIDTH HEIGHT STRIDE FORMAT QEMU ARG..." >&2
  exit 2
}
out=$1 address=$(($2)) size=$(($3)) width=$4 height=$5 stride=$6 format=$7
shift 7
say() { echo "simplefb-dtb: $*" >&2; }

rm -f "$out"
"$@" -machine dumpdtb="$out" >/dev/null 2>&1 || true
[ -s "$out" ] || {
  say "$1 dumped no device tree (run: $* -machine dumpdtb=$out)"
  exit 1
}
for seed in rng-seed kaslr-seed; do
  fdtget "$out" /chosen "$seed" >/dev/null 2>&1 && fdtput -d "$out" /chosen "$seed"
done
# The node's address is translated through /chosen, which needs cells and
# an empty ranges (identity) for it, as the root's: two cells each.
node=/chosen/framebuffer@$(printf '%x' "$address")
fdtput -t u "$out" /chosen '#address-cells' 2
fdtput -t u "$out" /chosen '#size-cells' 2
fdtput -t x "$out" /chosen ranges
fdtput -c "$out" "$node"
fdtput -t s "$out" "$node" compatible simple-framebuffer
# shellcheck disable=SC2046 # four cells, in hexadecimal as -t x reads them
fdtput -t x "$out" "$node" reg $(printf '%x %x %x %x' $((address >> 32)) \
  $((address & 0xffffffff)) $((size >> 32)) $((size & 0xffffffff)))
fdtput -t u "$out" "$node" width "$width"
fdtput -t u "$out" "$node" height "$height"
fdtput -t u "$out" "$node" stride "$stride"
fdtput -t s "$out" "$node" format "$format"
fdtput -t s "$out" "$node" status okay
