#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds vkms, DRM's virtual display driver, which Debian's kernels leave
# out, for the Versatile Express board's armmp kernel, which the vkms board
# boots on the virt machine: from the packages fetch-board-packages unpacked
# into FOLDER (kernel/, headers/, source/) and the ARM modpost
# build-vexpress.sh built (pl111/modpost), into FOLDER/vkms/vkms.ko; also
# put in the kernel's lib/modules/VERSION/extra/, with the module
# dependencies worked out again. It needs drm, drm_kms_helper and
# drm_shmem_helper, which Debian builds.
# Usage: build-vkms.sh FOLDER  (once: a second run finds FOLDER/vkms
# complete and does nothing; FB_JOBS sets how many jobs make runs)
set -eu

dir=${1:?usage: build-vkms.sh FOLDER}
out=$dir/vkms
[ -f "$out/.unpacked" ] && exit 0
cross=arm-linux-gnueabihf-
me=build-vkms
# shellcheck source=SCRIPTDIR/kernel-module.sh
. "$(dirname "$0")/kernel-module.sh"

module_sources armmp "$dir/pl111/modpost"
start_work

say "unpacking drivers/gpu/drm/vkms from ${tarball##*/}"
run tar -xJf "$tarball" -C "$work" --wildcards '*/drivers/gpu/drm/vkms/*'
mv "$work"/*/drivers/gpu/drm/vkms/* "$work/module/"
{
  echo 'CONFIG_DRM_VKMS := m'
  cat "$work/module/Makefile"
} >"$work/module/Kbuild"
build_module vkms MODPOST="$dir/pl111/modpost"
finish_work
