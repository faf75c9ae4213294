# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARMv7-A Linux with the hard-float ABI, using Debian's
# arm-linux-gnueabihf toolchain. Programs built here run on the host through
# qemu-arm, with the cross toolchain's C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# The Debian architecture of the packages this build makes.
set(FB_DEBIAN_ARCHITECTURE armhf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a+fp -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "-march=armv7-a+fp -mfloat-abi=hard")

# The cross toolchain's own files, and Debian's multiarch armhf packages
# (libpng-dev:armhf) in /usr/lib/arm-linux-gnueabihf.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross toolchain's C library comes first: the multiarch one installed
# with libpng-dev:armhf is another build, which its loader cannot mix with.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf
    -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
