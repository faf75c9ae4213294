# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (AArch64) Linux, using Debian's aarch64-linux-gnu
# toolchain; its programs run on the host through qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# The Debian architecture of the packages this build makes.
set(FB_DEBIAN_ARCHITECTURE arm64)
set(FB_CROSS_TRIPLET aarch64-linux-gnu)
set(FB_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
