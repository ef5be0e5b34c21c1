# The manual page, installed compressed as Debian and most distributions keep them; where
# gzip is missing it is installed as it is.
set(VARNOX_MANUAL ${CMAKE_SOURCE_DIR}/docs/varnox.1)
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  set(manual_gz ${CMAKE_BINARY_DIR}/varnox.1.gz)
  add_custom_command(OUTPUT ${manual_gz}
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${VARNOX_MANUAL} > ${manual_gz}
                     DEPENDS ${VARNOX_MANUAL}
                     COMMENT "Compressing the manual page")
  add_custom_target(varnox_manual ALL DEPENDS ${manual_gz})
  install(FILES ${manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VARNOX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
