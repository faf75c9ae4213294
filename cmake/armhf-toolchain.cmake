# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARMv7-A Linux with the hard-float ABI, using Debian's
# arm-linux-gnueabihf toolchain; its programs run on the host through
# qemu-arm as a Cortex-A7, an ARMv7-A core, so that an instruction of a newer
# core fails the tests.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# The Debian architecture of the packages this build makes.
set(FB_DEBIAN_ARCHITECTURE armhf)
set(FB_CROSS_TRIPLET arm-linux-gnueabihf)
set(FB_CROSS_QEMU qemu-arm -cpu cortex-a7)
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
