# The source tarball: `cmake --build build --target dist` writes build/varnox-VERSION.tar.gz
# with the tracked files of the checkout's HEAD only (git archive), never build trees, demo
# output or other local files. debian/ is left out: it is the Debian source package's own part
# (varnox_VERSION-N.debian.tar.xz), added to this tarball as its .orig.tar.gz. The Debian
# package is built from debian/ (dpkg-buildpackage), the one way a .deb is made.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  set(dist_name ${PROJECT_NAME}-${PROJECT_VERSION})
  add_custom_target(dist
                    COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} archive --format=tar.gz
                            --prefix=${dist_name}/ -o ${CMAKE_BINARY_DIR}/${dist_name}.tar.gz HEAD
                            -- . ":(exclude)debian"
                    COMMENT "Writing ${dist_name}.tar.gz from the tracked files of HEAD, debian/ aside"
                    VERBATIM)
endif()
