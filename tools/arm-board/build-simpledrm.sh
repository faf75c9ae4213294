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
me=build-simpledrm
# shellcheck source=SCRIPTDIR/kernel-module.sh
. "$(dirname "$0")/kernel-module.sh"

module_sources arm64
start_work

# The driver is one file, which includes only the kernel's public headers.
say "unpacking simpledrm.c from ${tarball##*/}"
run tar -xJf "$tarball" -C "$work" --wildcards '*/drivers/gpu/drm/tiny/simpledrm.c'
mv "$work"/*/drivers/gpu/drm/tiny/simpledrm.c "$work/module/"
echo 'obj-m := simpledrm.o' >"$work/module/Kbuild"

# The machine's modpost, in linux-kbuild, reads a 64-bit little-endian
# module as its own; BTF would want pahole.
build_module simpledrm CONFIG_DEBUG_INFO_BTF_MODULES=
finish_work
