#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The /init of the LAVA jobs' ramdisk: loads the display's modules (the
# names in /modules, in load order) with their parameters from the kernel
# command line (MODULE.PARAMETER=VALUE, as modprobe takes them), unbinds the
# framebuffer console, and leaves a root shell on the serial console for
# LAVA's test shell, with the prompt the jobs expect.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The ramdisk has no /dev/console (cpio could not make it without root).
exec </dev/console >/dev/console 2>&1
echo "board: kernel $(uname -r)"
read -r cmdline </proc/cmdline
while read -r module; do
  name=${module%.ko}
  set --
  for word in $cmdline; do
    case $word in "$name".*=*) set -- "$@" "${word#"$name".}" ;; esac
  done
  insmod "/lib/modules/$module" "$@" || echo "board: insmod $module failed"
done </modules
# Give the driver a moment to register its framebuffer.
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e /dev/fb0 ] && break; sleep 0.2; done
if [ -e /dev/fb0 ]; then
  echo "board: /dev/fb0 present: $(cat /sys/class/graphics/fb0/virtual_size) virtual"
else
  echo "board: no /dev/fb0"
fi
# No console text or cursor over the display's pixels.
for bind in /sys/class/vtconsole/vtcon*/bind; do
  [ -w "$bind" ] && echo 0 >"$bind"
done
mkdir -p /root /tmp
export HOME=/root PATH=/bin:/sbin:/usr/bin:/usr/sbin PS1='/ # '
cd /root || exit
exec sh
