# SPDX-License-Identifier: MIT
# What the cross builds share, included by each toolchain file after it has
# set FB_CROSS_TRIPLET (Debian's name of the toolchain, as
# arm-linux-gnueabihf) and FB_CROSS_QEMU (the qemu-user program that runs
# the target's programs on the host, with the oldest core the build is for
# where it has a choice, as qemu-arm -cpu arm926).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FB_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FB_CROSS_TRIPLET}-g++)

# The cross toolchain's own files, and Debian's multiarch packages for the
# target (libpng-dev:ARCH) in /usr/lib/TRIPLET.
# FB_CROSS_LIBRARIES, if the toolchain file sets it, is a folder with more of
# the target's packages unpacked into it, searched first.
set(CMAKE_FIND_ROOT_PATH /usr/${FB_CROSS_TRIPLET} ${FB_CROSS_LIBRARIES} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run through qemu-user with the cross toolchain's C
# library, which comes first: the multiarch one installed with libpng-dev is
# another build, which the toolchain's loader cannot mix with.
set(library_path /usr/${FB_CROSS_TRIPLET}/lib)
if(FB_CROSS_LIBRARIES)
  foreach(folder lib usr/lib)
    set(folder ${FB_CROSS_LIBRARIES}/${folder}/${FB_CROSS_TRIPLET})
    string(APPEND library_path :${folder})
    # The linker finds there what a library found there needs (libz.so.1).
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${folder}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${folder}")
  endforeach()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${FB_CROSS_QEMU} -L /usr/${FB_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=${library_path})
