# SPDX-License-Identifier: MIT
# Cross build for every 32-bit ARM core from ARMv5TE up (ARM9, ARM11 as in
# the Raspberry Pi Zero and Pi 1, and all later ones), with the soft-float
# calling convention: Debian's armel baseline, with its arm-linux-gnueabi
# toolchain. Its programs run on the host through qemu-arm as an ARM926
# (ARMv5TE), so that an instruction of a newer core fails the tests.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
# The Debian architecture of the packages this build makes.
set(FB_DEBIAN_ARCHITECTURE armel)
set(FB_CROSS_TRIPLET arm-linux-gnueabi)
set(FB_CROSS_QEMU qemu-arm -cpu arm926)
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
# libpng and zlib for the target (the stand-in device the tests preload),
# from Debian's armel packages unpacked by scripts/install-deps armel: they
# cannot be installed beside the host's own on Debian 12. Where the
# release's cannot be fetched, they are Debian 12's.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(FB_CROSS_LIBRARIES $ENV{XDG_CACHE_HOME})
else()
  set(FB_CROSS_LIBRARIES $ENV{HOME}/.cache)
endif()
set(FB_CROSS_LIBRARIES
    ${FB_CROSS_LIBRARIES}/fb-multiple-buffering-example/armel-libraries)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
