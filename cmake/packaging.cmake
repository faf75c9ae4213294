# SPDX-License-Identifier: MIT
# Debian package of the files that ship (cmake/shipped-files.cmake): the
# executables, the diagnosis script, their manual pages, and the copyright
# file and changelog that Debian's policy asks of every package
# (cmake/debian/).
set(FB_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)

# The release date is the changelog's: the manual page carries it, so that
# the same sources give the same package whenever they are built.
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(NOT DPKG_PARSECHANGELOG)
  message(FATAL_ERROR "dpkg-parsechangelog (Debian package dpkg-dev) is "
                      "needed to read the release date; scripts/install-deps "
                      "installs it")
endif()
execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${FB_DEBIAN_DIR}/changelog
                        -STimestamp
                OUTPUT_VARIABLE FB_RELEASE_TIMESTAMP
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${FB_DEBIAN_DIR}/changelog
                        -SVersion
                OUTPUT_VARIABLE FB_CHANGELOG_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT FB_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog is at ${FB_CHANGELOG_VERSION}, "
                      "the project at ${PROJECT_VERSION}: add an entry")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${FB_DEBIAN_DIR}/changelog)

# The package's documentation directory: the copyright file as it is, the
# changelog compressed as Debian wants it (gzip -9, no name or time stamp).
set(FB_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/fb-multiple-buffering-example)
add_custom_command(
  OUTPUT changelog.gz
  COMMAND sh -c "gzip -9n < \"$1\" > changelog.gz" sh
          ${FB_DEBIAN_DIR}/changelog
  DEPENDS ${FB_DEBIAN_DIR}/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(debian_changelog ALL
                  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
fb_ship_file(${FB_DEBIAN_DIR}/copyright DESTINATION ${FB_DOC_DIR})
fb_ship_file(${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${FB_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fb-multiple-buffering-example)
set(CPACK_PACKAGE_CONTACT
    "fb_multiple_buffering_example developers <fb-multiple-buffering-example@users.noreply.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Multiple buffering on the Linux framebuffer by panning")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "fb_multiple_buffering_example opens /dev/fb0, treats the device's virtual
area as a stack of screen-sized buffers, paints them red, green, blue, red,
and so on in the device's own pixel layout (16, 24 or 32 bits), and then
pans the display from buffer to buffer, three seconds each, until it is
stopped.

It is for people who bring up displays on embedded Linux boards: it shows at
a glance whether a framebuffer driver maps its memory, reports its colour
layout truthfully and pans over a virtual area taller than the screen, which
is what double and triple buffering on that device rely on. Every step that
can fail is checked, and the manual page explains each report.

Beside it, fb_multiple_buffering_diagnose says why a display does not flip,
and fb_pan_timing times the pans to say whether a flip waits for the
vertical blank or can tear.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
if(FB_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FB_DEBIAN_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The Depends line comes from dpkg-shlibdeps: the C library with the version
# that the executable's symbol versions need. For armel, whose libc6 cannot
# be installed beside this machine's (see scripts/install-deps), from those
# versions themselves, when cpack runs (cmake/libc-depends.cmake): else
# dpkg-shlibdeps would read another architecture's libc6, or none.
if(FB_DEBIAN_ARCHITECTURE STREQUAL "armel")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # The packaged executables, which need the C library, are
  # CPACK_FB_LIBC_EXECUTABLES (fb_write_shipped_files()).
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/libc-depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# include(CPack) comes at the end of the top-level CMakeLists.txt.
