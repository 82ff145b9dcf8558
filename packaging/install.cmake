# Install rules and the Debian package (cpack -G DEB). Included from the top-level
# CMakeLists.txt after every target is defined.
include(GNUInstallDirs)

install(TARGETS tolvek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tolvek-store)
  install(TARGETS tolvek-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  message(WARNING "tolvek-store is not defined before packaging/install.cmake; it will not be installed")
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/tolvek-paste DESTINATION ${CMAKE_INSTALL_BINDIR})

# The example templates, which the systemd unit copies into a new working directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/Files/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvek/examples
  FILES_MATCHING PATTERN "*.html")
# The documents: the project's README, the operator guide beside it under a name
# of its own, the proxy example, and the licence as a Debian copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/nginx-proxy.conf
  ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME operating.md)

# The manual pages, hand-written roff, installed compressed as Debian wants them
# (gzip -n: no name or time stamp in the file, so the package is the same every build).
set(TOLVEK_MAN_PAGES tolvek.8 tolvek-store.1 tolvek-paste.1)
set(man_outputs)
foreach(page IN LISTS TOLVEK_MAN_PAGES)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/${page}
    VERBATIM)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND man_outputs ${out})
endforeach()
add_custom_target(tolvek-man ALL DEPENDS ${man_outputs})

# The unit names the package's paths (/usr/...); an install under another prefix
# gets them rewritten at install time, when the final prefix is known.
set(TOLVEK_UNIT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tolvek.service)
install(CODE "
  file(READ [[${TOLVEK_UNIT_SOURCE}]] unit)
  string(REPLACE \"=/usr/bin/\" \"=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
  string(REPLACE \"/usr/share/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/\" unit \"\${unit}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  message(STATUS \"Installing: \${unit_dir}/tolvek.service\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/tolvek.service\" \"\${unit}\")
")

set(TOLVEK_PACKAGE_MAINTAINER "tolvek maintainers <tolvek-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted service for sharing texts stored encrypted")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION
  "A visitor submits a name and a text; the service encrypts the text under a
fresh random password, appends it to its store file and answers with a link
that carries the post id and the password. The package holds the service,
the tolvek-store tool that checks and mends the store file and takes posts
down, the tolvek-paste command-line client (which needs curl), manual pages, a systemd unit and an example reverse-proxy configuration
for TLS.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "curl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
