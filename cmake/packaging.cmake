# Debian package of the executable: /usr/bin/fb_multiple_buffering_example.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fb-multiple-buffering-example)
set(CPACK_PACKAGE_CONTACT "fb-multiple-buffering-example developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Multiple buffering on the Linux framebuffer by panning")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_STRIP_FILES ON)
if(FB_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FB_DEBIAN_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
include(CPack)
