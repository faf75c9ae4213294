# SPDX-License-Identifier: MIT
# What the cross builds share, included by each toolchain file after it has
# set FB_CROSS_TRIPLET (Debian's name of the toolchain, as
# arm-linux-gnueabihf) and FB_CROSS_QEMU (the qemu-user program that runs
# the target's programs on the host).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FB_CROSS_TRIPLET}-g++)

# The cross toolchain's own files, and Debian's multiarch packages for the
# target (libpng-dev:ARCH) in /usr/lib/TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/${FB_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run through qemu-user with the cross toolchain's C
# library, which comes first: the multiarch one installed with libpng-dev is
# another build, which the toolchain's loader cannot mix with.
set(CMAKE_CROSSCOMPILING_EMULATOR ${FB_CROSS_QEMU} -L /usr/${FB_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${FB_CROSS_TRIPLET}/lib)
