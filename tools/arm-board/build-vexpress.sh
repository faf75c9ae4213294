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
jobs=${FB_JOBS:-$(nproc)}
say() { echo "build-vexpress: $*" >&2; }

headers=$(echo "$dir"/headers/usr/src/linux-headers-*-armmp)
common=$(echo "$dir"/headers/usr/src/linux-headers-*-common)
tarball=$(echo "$dir"/source/usr/src/linux-source-*.tar.xz)
dtb=$(echo "$dir"/kernel/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb)
for f in "$headers/.config" "$common/Makefile" "$tarball" "$dtb"; do
  [ -f "$f" ] || {
    say "$f is missing; remove $dir and fetch again"
    exit 1
  }
done

work=$dir/build
rm -rf "$work" "$out"
mkdir -p "$work/modpost" "$work/module" "$out"
log=$work/build.log
run() { # the command's output goes to the log, shown if it fails
  "$@" >>"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    say "failed: $* (the whole output is in $log)"
    exit 1
  }
}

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

# The headers' Makefile includes the common headers by their installed path,
# /usr/src/…; here they are unpacked elsewhere. Debian's variables name the
# cross compiler of its own build (gcc-12); the machine's one is used.
sed -i "s|^include /usr/src/.*|include $common/Makefile|" "$headers/Makefile"
say "building pl111_drm.ko against ${headers##*/}"
cp "$src"/drivers/gpu/drm/pl111/*.[ch] "$work/module/"
{
  echo 'CONFIG_DRM_PL111 := m'
  cat "$src/drivers/gpu/drm/pl111/Makefile"
} >"$work/module/Kbuild"
run make -C "$headers" M="$work/module" CROSS_COMPILE=$cross CC=${cross}gcc \
  MODPOST="$out/modpost" -j"$jobs" modules
run ${cross}strip --strip-debug -o "$out/pl111_drm.ko" "$work/module/pl111_drm.ko"
modules=$(echo "$dir"/kernel/lib/modules/*)
mkdir -p "$modules/extra"
cp "$out/pl111_drm.ko" "$modules/extra/"
run depmod -b "$dir/kernel" "${modules##*/}"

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

rm -rf "$work"
touch "$out/.unpacked"
