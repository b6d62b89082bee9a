# Install rules and the Debian package. What gets installed: the tool, its
# manual page (gzipped at build time, the form Debian ships manual pages in)
# and the README.
include(GNUInstallDirs)

set(PREBAKE_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/doc/vscode-prebake.1)
set(PREBAKE_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/vscode-prebake.1.gz)
# gzip -n leaves out the name and time stamp, so that the page is the same
# bytes in every build.
add_custom_command(
  OUTPUT ${PREBAKE_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PREBAKE_MAN_SOURCE}
          ${CMAKE_CURRENT_BINARY_DIR}/vscode-prebake.1
  COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/vscode-prebake.1
  DEPENDS ${PREBAKE_MAN_SOURCE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(manual_page ALL DEPENDS ${PREBAKE_MAN_GZ})

install(TARGETS vscode-prebake RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PREBAKE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PREBAKE_PACKAGE_MAINTAINER "vscode-prebake maintainers <maintainers@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vscode-prebake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PREBAKE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PREBAKE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bake VS Code servers and an extension into a container image")
# CPack puts the summary in front of this as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Given the target platform, a home directory and a list of editor releases,
vscode-prebake downloads the VS Code server build of every listed commit over
HTTPS, unpacks each into the home directory's .vscode-server tree and installs
the extension package /var/init_data/quorvelin-vs-code.vsix into each server.
It asks nothing, writes only to standard output and ends with a status that
tells an image build whether to go on.")
# The runtime libraries come from the binary itself; the trust store the
# downloads are verified against is only recommended, since SSL_CERT_FILE and
# SSL_CERT_DIR can name another.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries found outside the compiler's directories (a cross build's
# unpacked -dev packages) are looked up there; each such tree carries its
# package's DEBIAN/symbols, from which dpkg-shlibdeps names the dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PREBAKE_PRIVATE_LIB_DIRS})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack asks dpkg for the architecture, which is the build machine's; a
# cross build names the target's instead.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
endif()
include(CPack)
