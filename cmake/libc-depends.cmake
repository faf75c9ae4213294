# SPDX-License-Identifier: MIT
# Run by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE), for
# a build whose target's C library package cannot be installed on this
# machine for dpkg-shlibdeps to read (armel: see scripts/install-deps): the
# Depends line is libc6 at the newest GLIBC_x.y symbol version that the
# packaged executables (CPACK_FB_LIBC_EXECUTABLES) ask for, which is what
# libc6's symbols file gives them.
set(newest "")
foreach(executable IN LISTS CPACK_FB_LIBC_EXECUTABLES)
  execute_process(COMMAND readelf -V --wide ${executable}
                  OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${versions}")
  foreach(version IN LISTS versions)
    string(REPLACE "Name: GLIBC_" "" version ${version})
    if(newest STREQUAL "" OR version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
endforeach()
if(newest STREQUAL "")
  message(FATAL_ERROR "no GLIBC symbol version in ${CPACK_FB_LIBC_EXECUTABLES}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
