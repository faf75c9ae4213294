# SPDX-License-Identifier: MIT
# The files that ship, in one list: the global property FB_SHIPPED_FILES, in
# the order they are declared, each declared once by the call that installs
# it: fb_executable() (cmake/executables.cmake), fb_manual_page()
# (cmake/manual-page.cmake) or fb_ship_file(). The Debian package holds what
# the list gives a destination; the static archive (cmake/static-archive.cmake)
# holds what the list describes for the archive's README, which is configured
# from those descriptions. The checks read the list from the file
# shipped-files in the build folder, which fb_write_shipped_files() writes.
#
# Each NAME of the list has the global properties FB_SHIPPED_KIND_NAME
# (executable, program or file), FB_SHIPPED_PATH_NAME (the file shipped; for
# an executable, the dynamic one the package holds), FB_SHIPPED_STATIC_NAME
# (an executable's static build, which the archive holds, where there is one),
# FB_SHIPPED_DESTINATION_NAME (where the package installs it, relative to the
# prefix; empty for none) and FB_SHIPPED_ARCHIVE_NAME (its line in the
# archive's README; empty where the archive does not hold it).

# fb_record_shipped(NAME KIND PATH STATIC DESTINATION DESCRIPTION): adds NAME
# to the list, for the functions that install what they ship.
function(fb_record_shipped name kind path static destination description)
  get_property(names GLOBAL PROPERTY FB_SHIPPED_FILES)
  if(name IN_LIST names)
    message(FATAL_ERROR "${name} ships twice: ${path}")
  endif()
  set_property(GLOBAL APPEND PROPERTY FB_SHIPPED_FILES ${name})
  set_property(GLOBAL PROPERTY FB_SHIPPED_KIND_${name} ${kind})
  set_property(GLOBAL PROPERTY FB_SHIPPED_PATH_${name} ${path})
  set_property(GLOBAL PROPERTY FB_SHIPPED_STATIC_${name} "${static}")
  set_property(GLOBAL PROPERTY FB_SHIPPED_DESTINATION_${name} "${destination}")
  set_property(GLOBAL PROPERTY FB_SHIPPED_ARCHIVE_${name} "${description}")
endfunction()

# fb_ship_file(PATH [PROGRAM] [DESTINATION DIR] [ARCHIVE DESCRIPTION]): ships
# the file PATH under its own name, executable with PROGRAM: the package
# installs it to DIR (relative to the prefix), the static archive holds it
# and its README describes it as DESCRIPTION.
function(fb_ship_file path)
  cmake_parse_arguments(PARSE_ARGV 1 ship PROGRAM "DESTINATION;ARCHIVE" "")
  if(ship_UNPARSED_ARGUMENTS OR
     (NOT ship_DESTINATION AND NOT ship_ARCHIVE))
    message(FATAL_ERROR "fb_ship_file(${path} ${ARGN}): expected "
                        "[PROGRAM] [DESTINATION DIR] [ARCHIVE DESCRIPTION]")
  endif()
  get_filename_component(name ${path} NAME)
  if(ship_PROGRAM)
    set(kind program)
  else()
    set(kind file)
  endif()
  if(ship_DESTINATION)
    if(ship_PROGRAM)
      install(PROGRAMS ${path} DESTINATION ${ship_DESTINATION})
    else()
      install(FILES ${path} DESTINATION ${ship_DESTINATION})
    endif()
  endif()
  fb_record_shipped(${name} ${kind} ${path} "" "${ship_DESTINATION}"
                    "${ship_ARCHIVE}")
endfunction()

# fb_write_shipped_files(): once every folder has declared what it ships,
# writes the list for the checks to shipped-files in the build folder, one
# line a file:
#   KIND MODE INSTALLED ARCHIVED PATH
# INSTALLED is the file's path in the package (without the package, under
# CMAKE_INSTALL_PREFIX) and ARCHIVED its name in the
# static archive (where cmake/static-archive.cmake sets FB_STATIC_ARCHIVE),
# each - for none; PATH is the file shipped (for an
# executable, the dynamic one). Sets CPACK_FB_LIBC_EXECUTABLES, the
# packaged executables that need the C library (cmake/libc-depends.cmake).
function(fb_write_shipped_files)
  get_property(names GLOBAL PROPERTY FB_SHIPPED_FILES)
  set(lines "")
  set(executables "")
  foreach(name IN LISTS names)
    foreach(field KIND PATH STATIC DESTINATION ARCHIVE)
      get_property(${field} GLOBAL PROPERTY FB_SHIPPED_${field}_${name})
    endforeach()
    set(mode 644)
    if(KIND MATCHES "^(executable|program)$")
      set(mode 755)
    endif()
    set(installed -)
    if(DESTINATION AND FB_PACKAGE)
      set(installed ${CPACK_PACKAGING_INSTALL_PREFIX}/${DESTINATION}/${name})
    elseif(DESTINATION)
      set(installed ${CMAKE_INSTALL_PREFIX}/${DESTINATION}/${name})
    endif()
    set(archived -)
    if(FB_STATIC_ARCHIVE AND ARCHIVE)
      set(archived ${name})
    endif()
    string(APPEND lines "${KIND} ${mode} ${installed} ${archived} ${PATH}\n")
    if(KIND STREQUAL executable)
      list(APPEND executables ${PATH})
    endif()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/shipped-files CONTENT "${lines}")
  set(CPACK_FB_LIBC_EXECUTABLES ${executables} PARENT_SCOPE)
endfunction()
