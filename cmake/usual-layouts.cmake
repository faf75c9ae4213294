# SPDX-License-Identifier: MIT
# The usual colour layouts, tools/usual-layouts.txt, as a C header for the
# tests, benchmarks and fuzz target: usual_layouts.h in FB_GENERATED_DIR,
# which defines FB_USUAL_LAYOUTS, the initialiser of an array of
# {bits_per_pixel, {{red}, {green}, {blue}}}, each field
# {offset, length, msb_right}.
set(FB_USUAL_LAYOUTS_TABLE ${PROJECT_SOURCE_DIR}/tools/usual-layouts.txt)
set(FB_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
             CMAKE_CONFIGURE_DEPENDS ${FB_USUAL_LAYOUTS_TABLE})
file(STRINGS ${FB_USUAL_LAYOUTS_TABLE} lines REGEX "^[^#]")
set(entries "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES
     "^([0-9]+) ([0-9]+)/([0-9]+) ([0-9]+)/([0-9]+) ([0-9]+)/([0-9]+)$")
    message(FATAL_ERROR "${FB_USUAL_LAYOUTS_TABLE}: \"${line}\" is not "
                        "BITS RED GREEN BLUE, each OFFSET/LENGTH")
  endif()
  string(APPEND entries " \\\n  {${CMAKE_MATCH_1}, {{${CMAKE_MATCH_2}, "
         "${CMAKE_MATCH_3}, 0}, {${CMAKE_MATCH_4}, ${CMAKE_MATCH_5}, 0}, "
         "{${CMAKE_MATCH_6}, ${CMAKE_MATCH_7}, 0}}},")
endforeach()
file(CONFIGURE OUTPUT ${FB_GENERATED_DIR}/usual_layouts.h CONTENT
"// Made by the build from tools/usual-layouts.txt.
#ifndef USUAL_LAYOUTS_H
#define USUAL_LAYOUTS_H
#define FB_USUAL_LAYOUTS${entries}
#endif
" @ONLY)
