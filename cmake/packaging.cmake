# Install rules and the Debian package. What gets installed: the tool, its
# manual page and changelog (gzipped at build time, the form Debian ships
# them in), the copyright file, the README and the pages it links to.
include(GNUInstallDirs)

# prebake_gzip(<source> <output>): <output> is <source> compressed. gzip -n
# leaves out the name and time stamp, so that it is the same bytes in every
# build.
function(prebake_gzip source output)
  get_filename_component(copy ${output} NAME_WLE)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${copy})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${copy}"
    VERBATIM)
endfunction()

set(PREBAKE_MAN_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/doc/vscode-prebake.1)
set(PREBAKE_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/vscode-prebake.1.gz)
prebake_gzip(${PREBAKE_MAN_SOURCE} ${PREBAKE_MAN_GZ})
# The package's changelog in Debian's format, named as for a native package.
set(PREBAKE_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
prebake_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/changelog ${PREBAKE_CHANGELOG_GZ})
add_custom_target(compressed_docs ALL
                  DEPENDS ${PREBAKE_MAN_GZ} ${PREBAKE_CHANGELOG_GZ})

install(TARGETS vscode-prebake RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PREBAKE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The copyright file is the licence in Debian's machine-readable form.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
              ${CMAKE_CURRENT_SOURCE_DIR}/doc/copyright ${PREBAKE_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, where its relative links find them.
file(GLOB PREBAKE_DOC_PAGES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/doc/*.md)
install(FILES ${PREBAKE_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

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
# The runtime libraries come from the binary itself: at package time
# cmake/package_depends.cmake runs dpkg-shlibdeps on it and raises the
# versions it finds to the floors below. The trust store the downloads are
# verified against is only recommended, since SSL_CERT_FILE and SSL_CERT_DIR
# can name another.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_depends.cmake)
set(CPACK_PREBAKE_BINARY ${CMAKE_CURRENT_BINARY_DIR}/vscode-prebake)
# Libraries found outside the compiler's directories (a cross build's
# unpacked -dev packages) are looked up there; each such tree carries its
# package's DEBIAN/symbols, from which dpkg-shlibdeps names the dependency.
set(CPACK_PREBAKE_PRIVATE_LIB_DIRS ${PREBAKE_PRIVATE_LIB_DIRS})
# dpkg-shlibdeps knows the version that brought each function the binary
# calls, not the version that brought a value passed to it. These are the
# releases that brought what the code relies on that way (a release that
# lacks an option refuses it, and every download fails):
# - libcurl 7.85.0, when built against it or later: CURLOPT_PROTOCOLS_STR
#   and CURLOPT_REDIR_PROTOCOLS_STR; built against an older libcurl (Debian
#   11's 7.74), the tool sets the protocol bitmasks instead, and the newest
#   option it sets is CURLOPT_SUPPRESS_CONNECT_HEADERS, from 7.54.0;
# - ISA-L 2.24.0: isal_inflate reading the gzip header and trailer itself
#   (crc_flag ISAL_GZIP), which that release brought.
if(CURL_VERSION_STRING VERSION_GREATER_EQUAL 7.85.0)
  set(PREBAKE_CURL_FLOOR 7.85.0)
else()
  set(PREBAKE_CURL_FLOOR 7.54.0)
endif()
set(CPACK_PREBAKE_DEPENDS_FLOORS "libcurl4=${PREBAKE_CURL_FLOOR}"
                                 "libisal2=2.24.0")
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
