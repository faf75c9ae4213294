# SPDX-License-Identifier: MIT
# The static archive of a build with static executables (FB_STATIC: the
# boards' architectures and native x86-64), which the package step (cpack)
# makes beside the Debian package:
# fb-multiple-buffering-example_VERSION_ARCH-static.tar.gz, for boards
# without dpkg or without a C library the dynamic executable can use. One
# folder of the same name holds what the list of shipped files
# (cmake/shipped-files.cmake) puts in the archive: the static build of each
# executable (stripped, named as the executable), the manual pages, the
# diagnosis script, LICENSE; and a README that describes each of them.
# cmake/make-static-archive.cmake makes it when cpack has made the package.
fb_ship_file(${PROJECT_SOURCE_DIR}/LICENSE ARCHIVE "the MIT licence")
if(NOT TARGET fb_multiple_buffering_example-static)
  return()
endif()
set(FB_STATIC_ARCHIVE ON)

# The executables as NAME PATH, the other files as NAME MODE PATH; and the
# README's table of them, the descriptions wrapped in a column of their own.
get_property(names GLOBAL PROPERTY FB_SHIPPED_FILES)
set(CPACK_FB_STATIC_EXECUTABLES "")
set(CPACK_FB_STATIC_FILES "")
set(width 0)
foreach(name IN LISTS names)
  get_property(description GLOBAL PROPERTY FB_SHIPPED_ARCHIVE_${name})
  string(LENGTH ${name} length)
  if(description AND length GREATER width)
    set(width ${length})
  endif()
endforeach()
math(EXPR column "${width} + 4")
string(REPEAT " " ${column} indent)
set(FB_CONTENTS "")
foreach(name IN LISTS names)
  foreach(field KIND PATH STATIC ARCHIVE)
    get_property(${field} GLOBAL PROPERTY FB_SHIPPED_${field}_${name})
  endforeach()
  if(NOT ARCHIVE)
    continue()
  endif()
  if(KIND STREQUAL executable)
    list(APPEND CPACK_FB_STATIC_EXECUTABLES ${name} ${STATIC})
  elseif(KIND STREQUAL program)
    list(APPEND CPACK_FB_STATIC_FILES ${name} 755 ${PATH})
  else()
    list(APPEND CPACK_FB_STATIC_FILES ${name} 644 ${PATH})
  endif()
  string(LENGTH "  ${name}" length)
  math(EXPR padding "${column} - ${length}")
  string(REPEAT " " ${padding} line)
  set(line "  ${name}${line}")
  set(first TRUE)
  string(REPLACE " " ";" words "${ARCHIVE}")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(first)
      string(APPEND line ${word})
      set(first FALSE)
    elseif(length GREATER 76)
      string(APPEND FB_CONTENTS "${line}\n")
      set(line "${indent}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND FB_CONTENTS "${line}\n")
endforeach()

# The boards each architecture's executable runs on, for the README.
set(boards_armhf "32-bit ARM (ARMv7-A, hard-float)")
set(boards_armel
    "32-bit ARM (ARMv5TE and every later core: ARM9, ARM11, Pi Zero, Pi 1)")
set(boards_arm64 "64-bit ARM (AArch64)")
set(boards_amd64 "64-bit x86 (x86-64)")
set(FB_BOARDS ${boards_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}})
set(FB_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/static-archive-README.in
               static-archive/README @ONLY)
list(APPEND CPACK_FB_STATIC_FILES
     README 644 ${CMAKE_CURRENT_BINARY_DIR}/static-archive/README)

set(CPACK_FB_STRIP ${CMAKE_STRIP})
set(CPACK_FB_RELEASE_TIMESTAMP ${FB_RELEASE_TIMESTAMP})
list(APPEND CPACK_POST_BUILD_SCRIPTS
     ${CMAKE_CURRENT_LIST_DIR}/make-static-archive.cmake)
