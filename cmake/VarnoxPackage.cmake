# `cpack -G DEB` in the build directory: a Debian package with the program and its manual page.
set(CPACK_PACKAGE_NAME varnox)
set(CPACK_PACKAGE_VENDOR "Varnox")
set(CPACK_PACKAGE_CONTACT "Varnox developers <varnox@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Varnox takes over a serial port whose line is already connected to a text host, drives the\n"
    "host through a fixed sequence of commands and records its reports into four text files,\n"
    "showing each capture live in framed colour windows on the terminal.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # the libraries it links, as the release names them
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libncursesw6")
endif()
include(CPack)
