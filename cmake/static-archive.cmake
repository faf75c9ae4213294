# SPDX-License-Identifier: MIT
# The static archive of a cross build, which the package step (cpack) makes
# beside the Debian package:
# fb-multiple-buffering-example_VERSION_ARCH-static.tar.gz, for boards
# without dpkg or without a C library the dynamic executable can use. One
# folder of the same name holds the static build of each executable that
# ships (cmake/executables.cmake lists them; stripped, named as the
# executable), the manual pages, the diagnosis script (FB_DIAGNOSE_SCRIPT),
# LICENSE and a README. cmake/make-static-archive.cmake makes it when cpack
# has made the package.
if(NOT TARGET fb_multiple_buffering_example-static)
  return()
endif()

# Each as NAME PATH.
get_property(executables GLOBAL PROPERTY FB_EXECUTABLES)
set(CPACK_FB_STATIC_EXECUTABLES "")
foreach(name IN LISTS executables)
  get_target_property(static_dir ${name}-static BINARY_DIR)
  list(APPEND CPACK_FB_STATIC_EXECUTABLES ${name}
       ${static_dir}/${name}-static)
endforeach()
set(CPACK_FB_STRIP ${CMAKE_STRIP})
set(CPACK_FB_RELEASE_TIMESTAMP ${FB_RELEASE_TIMESTAMP})
set(CPACK_FB_STATIC_README ${CMAKE_CURRENT_LIST_DIR}/static-archive-README.in)
# The boards each architecture's executable runs on, for the README.
set(boards_armhf "32-bit ARM (ARMv7-A, hard-float)")
set(boards_armel
    "32-bit ARM (ARMv5TE and every later core: ARM9, ARM11, Pi Zero, Pi 1)")
set(boards_arm64 "64-bit ARM (AArch64)")
set(CPACK_FB_BOARDS ${boards_${FB_DEBIAN_ARCHITECTURE}})
# The files besides the executables and README, each as NAME MODE PATH.
set(CPACK_FB_STATIC_FILES
    fb_multiple_buffering_example.1.gz 644 ${FB_MANUAL_PAGE}
    fb_multiple_buffering_diagnose 755 ${FB_DIAGNOSE_SCRIPT}
    fb_multiple_buffering_diagnose.1.gz 644 ${FB_DIAGNOSE_MANUAL_PAGE}
    fb_pan_timing.1.gz 644 ${FB_PAN_TIMING_MANUAL_PAGE}
    fb-multiple-buffering.yaml 644 ${PROJECT_SOURCE_DIR}/lava/fb-multiple-buffering.yaml
    fb-multiple-buffering.sh 755 ${PROJECT_SOURCE_DIR}/lava/fb-multiple-buffering.sh
    LICENSE 644 ${PROJECT_SOURCE_DIR}/LICENSE)
list(APPEND CPACK_POST_BUILD_SCRIPTS
     ${CMAKE_CURRENT_LIST_DIR}/make-static-archive.cmake)
