#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds simpledrm, the DRM driver of a framebuffer that the firmware set up
# (a simple-framebuffer device tree node), which Debian's arm64 kernel leaves
# out, from the packages fetch-board-packages unpacked into FOLDER (kernel/,
# headers/, source/): linux-source of exactly that kernel's version, built
# against its headers, into FOLDER/module/simpledrm.ko; also put in the
# kernel's lib/modules/VERSION/extra/, with the module dependencies worked
# out again.
# Usage: build-simpledrm.sh FOLDER  (once: a second run finds FOLDER/module
# complete and does nothing; FB_JOBS sets how many jobs make runs)
set -eu

dir=${1:?usage: build-simpledrm.sh FOLDER}
out=$dir/module
[ -f "$out/.unpacked" ] && exit 0
cross=aarch64-linux-gnu-
jobs=${FB_JOBS:-$(nproc)}
say() { echo "build-simpledrm: $*" >&2; }

headers=$(echo "$dir"/headers/usr/src/linux-headers-*-arm64)
common=$(echo "$dir"/headers/usr/src/linux-headers-*-common)
tarball=$(echo "$dir"/source/usr/src/linux-source-*.tar.xz)
for f in "$headers/.config" "$common/Makefile" "$tarball"; do
  [ -f "$f" ] || {
    say "$f is missing; remove $dir and fetch again"
    exit 1
  }
done

work=$dir/build
rm -rf "$work" "$out"
mkdir -p "$work" "$out"
log=$work/build.log
run() { # the command's output goes to the log, shown if it fails
  "$@" >>"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    say "failed: $* (the whole output is in $log)"
    exit 1
  }
}

# The driver is one file, which includes only the kernel's public headers.
say "unpacking simpledrm.c from ${tarball##*/}"
run tar -xJf "$tarball" -C "$work" --wildcards '*/drivers/gpu/drm/tiny/simpledrm.c'
mkdir -p "$work/module"
mv "$work"/*/drivers/gpu/drm/tiny/simpledrm.c "$work/module/"
echo 'obj-m := simpledrm.o' >"$work/module/Kbuild"

# The headers' Makefile includes the common headers by their installed path,
# /usr/src/…; here they are unpacked elsewhere. Debian's variables name the
# cross compiler of its own build (gcc-12); the machine's one is used. The
# machine's modpost, in linux-kbuild, reads a 64-bit little-endian module as
# its own.
sed -i "s|^include /usr/src/.*|include $common/Makefile|" "$headers/Makefile"
say "building simpledrm.ko against ${headers##*/}"
run make -C "$headers" M="$work/module" CROSS_COMPILE=$cross CC=${cross}gcc \
  CONFIG_DEBUG_INFO_BTF_MODULES= -j"$jobs" modules
run ${cross}strip --strip-debug -o "$out/simpledrm.ko" "$work/module/simpledrm.ko"
modules=$(echo "$dir"/kernel/lib/modules/*)
mkdir -p "$modules/extra"
cp "$out/simpledrm.ko" "$modules/extra/"
run depmod -b "$dir/kernel" "${modules##*/}"

rm -rf "$work"
touch "$out/.unpacked"
