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

# The units name the package's paths (/usr/...); an install under another prefix
# gets them rewritten at install time, when the final prefix is known: the
# service, its store check every 10 minutes, and the retention timer that the
# operator enables.
set(TOLVEK_UNITS tolvek.service tolvek-check.service tolvek-check.timer tolvek-prune.service tolvek-prune.timer)
foreach(unit_name IN LISTS TOLVEK_UNITS)
  set(unit_source ${CMAKE_CURRENT_LIST_DIR}/${unit_name})
  install(CODE "
    file(READ [[${unit_source}]] unit)
    string(REPLACE \"/usr/bin/tolvek\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tolvek\" unit \"\${unit}\")
    string(REPLACE \"/usr/share/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/\" unit \"\${unit}\")
    set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    message(STATUS \"Installing: \${unit_dir}/${unit_name}\")
    file(MAKE_DIRECTORY \"\${unit_dir}\")
    file(WRITE \"\${unit_dir}/${unit_name}\" \"\${unit}\")
  ")
endforeach()

# The Maintainer field names whoever builds the package, as Debian's own tools
# take it: -DTOLVEK_PACKAGE_MAINTAINER="Name <address>", else DEBFULLNAME and
# DEBEMAIL from the environment, else the git identity of the source tree.
if(NOT TOLVEK_PACKAGE_MAINTAINER)
  set(maintainer_name "$ENV{DEBFULLNAME}")
  set(maintainer_mail "$ENV{DEBEMAIL}")
  find_program(TOLVEK_GIT git)
  if(TOLVEK_GIT AND NOT maintainer_name)
    execute_process(COMMAND ${TOLVEK_GIT} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE maintainer_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(TOLVEK_GIT AND NOT maintainer_mail)
    execute_process(COMMAND ${TOLVEK_GIT} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE maintainer_mail OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(maintainer_name AND maintainer_mail)
    set(TOLVEK_PACKAGE_MAINTAINER "${maintainer_name} <${maintainer_mail}>")
  else()
    set(TOLVEK_PACKAGE_MAINTAINER "tolvek builder <root@localhost>")
    message(WARNING "No maintainer for the Debian package: set TOLVEK_PACKAGE_MAINTAINER, "
      "DEBFULLNAME and DEBEMAIL, or git's user.name and user.email; using ${TOLVEK_PACKAGE_MAINTAINER}")
  endif()
endif()

# The Debian changelog, its entries signed by the maintainer above; a native
# package keeps it as changelog.gz (gzip -n, as the manual pages).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(tolvek-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
# Debian wants the extended description in lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "A visitor submits a name and a text; the service encrypts the text under a
fresh random password, appends it to its store file and answers with a link
that carries the post id and the password. The package holds the service,
the tolvek-store tool that checks and mends the store file and takes posts
down, the tolvek-paste command-line client (which needs curl), manual pages,
the systemd units (the service, a store check every 10 minutes, a retention
timer left disabled) and an example reverse-proxy configuration for TLS.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "curl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
