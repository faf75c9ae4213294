# SPDX-License-Identifier: MIT
# The executables that ship: each built the same way, hardened, installed to
# bin/ and, for the boards' architectures, built static as well. Each is
# named once, by fb_executable(), which adds it to the list of shipped files
# (cmake/shipped-files.cmake) that the package and the static archive ship.
include(${CMAKE_CURRENT_LIST_DIR}/shipped-files.cmake)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()

# Debian's hardening (dpkg-buildflags with hardening=+all), as far as it fits
# a program that needs nothing but libc.so.6: position-independent code,
# checked buffer sizes where the C library has checked calls (this needs
# optimisation), probes that keep the stack from jumping over its guard page,
# control-flow protection where the processor has it (CET on x86, pointer
# authentication and branch targets on arm64), and, at link time,
# relocations resolved at start and then made read-only. The stack protector
# only where the C library keeps its guard in the thread's own data (x86):
# on ARM the guard is __stack_chk_guard in the dynamic loader, which the
# executable would then need beside libc.so.6.
set(fb_hardening_flags -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND fb_hardening_flags -fcf-protection -fstack-protector-strong)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND fb_hardening_flags -mbranch-protection=standard)
endif()
foreach(flag IN LISTS fb_hardening_flags)
  string(MAKE_C_IDENTIFIER "FB_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(NOT ${supported})
    list(REMOVE_ITEM fb_hardening_flags ${flag})
  endif()
endforeach()
set(FB_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
# 32-bit ARM Linux (armhf, armel) has 4 KiB pages only. Newer binutils (2.44, Debian 13) lay
# the segments out for 64 KiB pages there, and the read-only relocations
# would then pad a 10 KB executable to 67 KB. On arm64 the 64 KiB layout
# stays: its kernels run with 4, 16 or 64 KiB pages.
if(FB_DEBIAN_ARCHITECTURE MATCHES "^(armhf|armel)$")
  list(APPEND FB_HARDENING_LINK_OPTIONS -Wl,-z,max-page-size=4096
       -Wl,-z,common-page-size=4096)
endif()

# The static copies (NAME-static, in the static archive): for the boards'
# architectures, and in a native x86-64 build for PCs, whose firmware
# framebuffers (efifb, vesafb) are met on live and rescue systems; not under
# the sanitizers or the fuzzer, whose run-time libraries are shared ones.
if(FB_DEBIAN_ARCHITECTURE MATCHES "^(armhf|armel|arm64)$" OR
   (NOT CMAKE_CROSSCOMPILING AND
    CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND
    NOT FB_SANITIZE AND NOT FB_FUZZ))
  set(FB_STATIC ON)
else()
  set(FB_STATIC OFF)
endif()

# fb_objects(TARGET SOURCE...): an object library of the executables' code,
# compiled hardened, and with nothing of the C++ runtime: no exceptions, no
# RTTI, and so nothing to link but the C library.
function(fb_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
    ${CMAKE_CXX_COMPILE_OPTIONS_PIE}
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>
    ${fb_hardening_flags})
endfunction()

# fb_executable(NAME OBJECTS DESCRIPTION): the executable NAME of the object
# library OBJECTS, installed to bin/; with FB_STATIC also NAME-static,
# which the static archive holds and its README describes as DESCRIPTION.
function(fb_executable name objects description)
  add_executable(${name} $<TARGET_OBJECTS:${objects}>)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Compiler helpers such as ARM's integer division come from the static
  # libgcc, so that the C library is the only shared one needed.
  target_link_options(${name} PRIVATE -static-libgcc -Wl,--as-needed
                      ${FB_HARDENING_LINK_OPTIONS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(static "")

  # For boards whose root filesystem has another C library, an older glibc
  # or none at all: the same executable with Debian's C library linked in. A
  # plain static executable, not a static PIE, so that it has no dynamic
  # section and no loader to ask for.
  if(FB_STATIC)
    add_executable(${name}-static $<TARGET_OBJECTS:${objects}>)
    set_target_properties(${name}-static PROPERTIES
                          POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${name}-static PRIVATE -static
                        ${FB_HARDENING_LINK_OPTIONS})
    set(static ${CMAKE_CURRENT_BINARY_DIR}/${name}-static)
  endif()
  fb_record_shipped(${name} executable ${CMAKE_CURRENT_BINARY_DIR}/${name}
                    "${static}" ${CMAKE_INSTALL_BINDIR} "${description}")
endfunction()
