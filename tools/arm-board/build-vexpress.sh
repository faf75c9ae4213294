#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds what the Versatile Express board needs beyond Debian's armmp kernel,
# from the packages fetch-board-packages unpacked into FOLDER (kernel/,
# headers/, source/), into FOLDER/pl111/:
#   pl111_drm.ko           the PL111 CLCD driver, which Debian's kernel leaves
#                          out, built from linux-source of exactly that
#                          kernel's version against its headers; also put
#                          in the kernel's lib/modules/VERSION/extra/, with
#                          the module dependencies worked out again
#   modpost                modpost built for 32-bit ARM (see below)
#   vexpress-v2p-ca9.dtb   Debian's device tree, with the HDMI bridge fixed
# Usage: build-vexpress.sh FOLDER  (once: a second run finds FOLDER/pl111
# complete and does nothing; FB_JOBS sets how many jobs make runs)
set -eu

dir=${1:?usage: build-vexpress.sh FOLDER}
out=$dir/pl111
[ -f "$out/.unpacked" ] && exit 0
cross=arm-linux-gnueabihf-
me=build-vexpress
# shellcheck source=SCRIPTDIR/kernel-module.sh
. "$(dirname "$0")/kernel-module.sh"

dtb=$(echo "$dir"/kernel/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb)
module_sources armmp "$dtb"
start_work
mkdir -p "$work/modpost"

# Of the source, what configuring the kernel and building its host tools
# need (the Kconfig files and makefiles of the whole tree, the headers, the
# scripts and the headers of their own, the ARM architecture, the syscall
# tables the checks read) and the driver itself.
say "unpacking the parts of ${tarball##*/} it needs"
top=${tarball##*/}
top=${top%.tar.xz}
run tar -xJf "$tarball" -C "$work" --no-recursion --wildcards \
  --no-wildcards-match-slash "$top/*" \
  --wildcards-match-slash '*/Kconfig*' '*/Makefile*' '*/Kbuild*' \
  "$top/scripts/*" "$top/include/*" "$top/arch/arm/*" "$top/kernel/*" \
  "$top/tools/include/*" "$top/security/selinux/include/*" \
  "$top/arch/x86/entry/syscalls/*" \
  "$top/drivers/gpu/drm/pl111/*"
src=$work/$top

# Debian's linux-kbuild holds a modpost built for this machine, with its own
# layout of the device-id tables compiled in; it rejects a 32-bit ARM module
# with an AMBA id table ("struct amba_device_id is not terminated with a NULL
# entry!"). That is a limit of Debian's cross-building kbuild, not of the
# driver: a modpost configured for ARM with Debian's own config reads them.
say "building modpost for ARM from $top with Debian's config"
cp "$headers/.config" "$work/modpost/.config"
run make -C "$src" O="$work/modpost" ARCH=arm CROSS_COMPILE=$cross \
  -j"$jobs" olddefconfig prepare
cp "$work/modpost/scripts/mod/modpost" "$out/modpost"

cp "$src"/drivers/gpu/drm/pl111/*.[ch] "$work/module/"
{
  echo 'CONFIG_DRM_PL111 := m'
  cat "$src/drivers/gpu/drm/pl111/Makefile"
} >"$work/module/Kbuild"
build_module pl111_drm MODPOST="$out/modpost"

# Debian's device tree: the SiI902x bridge's port@1 is its input from the
# motherboard's CLCD, which 6.12's sii902x driver takes for its output, so the
# bridge never probes ("Failed to find remote bridge"). Without that port
# and that CLCD's port, and with that CLCD disabled, the bridge probes and
# the kernel drives the daughterboard's CLCD, the one QEMU shows.
say "fixing ${dtb##*/}"
cp "$dtb" "$out/vexpress-v2p-ca9.dtb"
nodes() ( # every node's path under $1
  for n in $(fdtget -l "$out/vexpress-v2p-ca9.dtb" "$1"); do
    echo "${1%/}/$n"
    nodes "${1%/}/$n"
  done
)
all=$(nodes /)
bridge=$(echo "$all" | grep '/dvi-transmitter@39$')
clcd=$(echo "$all" | grep '/clcd@1f000$')
if [ -z "$bridge" ] || [ -z "$clcd" ]; then
  say "${dtb##*/} has no dvi-transmitter@39 or no clcd@1f000"
  exit 1
fi
run fdtput -r "$out/vexpress-v2p-ca9.dtb" "$bridge/ports/port@1" "$clcd/port"
run fdtput -t s "$out/vexpress-v2p-ca9.dtb" "$clcd" status disabled
finish_work
