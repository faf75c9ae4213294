# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Sourced by init.sh for a timeline: the kernel traces the program's
# FBIOPAN_DISPLAY (0x4606) calls to the console, on the clock of the kernel
# log's time stamps.
t=/sys/kernel/tracing
mount -t tracefs tracefs $t
echo 'cmd == 0x4606' >$t/events/syscalls/sys_enter_ioctl/filter
echo 1 >$t/events/syscalls/sys_enter_ioctl/enable
cat $t/trace_pipe &
