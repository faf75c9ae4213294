# SPDX-License-Identifier: MIT
# Manual pages: scdoc sources with @VARIABLE@ filled in, rendered to roff and
# compressed as Debian installs manual pages; and the source lines of the
# program's checks, which pages and scripts name.
# Included by each folder that renders a page (it sets FB_PROGRAM_SOURCE in
# that folder).

# The package ships the manual pages; a build without it renders them where
# scdoc is found.
find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE AND FB_PACKAGE)
  message(FATAL_ERROR "scdoc, which renders the manual pages, was not found: "
                      "install Debian's scdoc package (scripts/install-deps "
                      "does)")
endif()

set(FB_PROGRAM_SOURCE ${PROJECT_SOURCE_DIR}/src/fb_multiple_buffering_example.cpp)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
             CMAKE_CONFIGURE_DEPENDS ${FB_PROGRAM_SOURCE})

# fb_check_lines(CONDITION VARIABLE): the numbers, in order, of the lines of
# the program's source that call check(CONDITION); a fatal error when there
# is none.
function(fb_check_lines condition variable)
  file(READ ${FB_PROGRAM_SOURCE} rest)
  set(call "check(${condition});")
  string(LENGTH "${call}" call_length)
  set(number 1)
  set(found "")
  while(TRUE)
    string(FIND "${rest}" "${call}" offset)
    if(offset LESS 0)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${offset} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines count)
    math(EXPR number "${number} + ${count}")
    list(APPEND found ${number})
    math(EXPR offset "${offset} + ${call_length}")
    string(SUBSTRING "${rest}" ${offset} -1 rest)
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} names check(${condition}), "
                        "which ${FB_PROGRAM_SOURCE} no longer has")
  endif()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# fb_manual_page(PAGE TARGET DESCRIPTION): PAGE.scd of the current source
# folder (such as name.1.scd), configured with @ONLY, rendered to PAGE.gz in
# the current build folder by TARGET and shipped (cmake/shipped-files.cmake):
# installed to the manual pages' section of its number, and in the static
# archive, whose README describes it as DESCRIPTION. Nothing without scdoc.
function(fb_manual_page page target description)
  if(NOT SCDOC_EXECUTABLE)
    return()
  endif()
  configure_file(${page}.scd ${page}.scd @ONLY)
  # scdoc dates the page by SOURCE_DATE_EPOCH: the release date, not the day
  # of the build (without the package, which reads the release date from
  # its changelog, the date the build system sets, if any). gzip -n leaves
  # out the name and time, so the same sources give the same bytes.
  set(date "")
  if(DEFINED FB_RELEASE_TIMESTAMP)
    set(date SOURCE_DATE_EPOCH=${FB_RELEASE_TIMESTAMP})
  endif()
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env ${date}
            sh -c "\"$1\" < ${page}.scd > ${page} && gzip -9n < ${page} > ${page}.gz"
            sh ${SCDOC_EXECUTABLE}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.scd
    COMMENT "Rendering the manual page ${page}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  string(REGEX REPLACE ".*\\." "" section ${page})
  fb_ship_file(${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
               DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
               ARCHIVE "${description}")
endfunction()
