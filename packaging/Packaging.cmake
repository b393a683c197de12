# Debian packages, one per install component (cpack -G DEB, or scripts/package.sh):
#
#   component  package            contents
#   cli        natdetect          the command and its manual page
#   lib        libnatdetect1      the shared library (SONAME libnatdetect.so.1)
#   dev        libnatdetect-dev   headers, the .so link, the pkg-config file
#   server     natdetect-server   the server, its systemd unit, /etc/default file
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages (the library then goes
# into the multiarch folder). The files that belong outside the prefix (/etc,
# /lib/systemd) are installed only for the server component, never by a plain
# "cmake --install".
include(GNUInstallDirs)
set(ND_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ND_PKG_OUT ${PROJECT_BINARY_DIR}/packaging)
set(ND_PKG_MAINTAINER "natdetect maintainers <maintainers@users.noreply.c-seed-45ca856e.example>")
set(ND_PKG_REVISION 1)
set(ND_PKG_VERSION ${PROJECT_VERSION}-${ND_PKG_REVISION})
set(ND_PKG_NAMES natdetect libnatdetect1 libnatdetect-dev natdetect-server)
set(ND_PKG_COMPONENTS cli lib dev server)

# --- files generated for the packages: the manual pages and the changelog with
# the project's version, gzipped
find_program(ND_GZIP gzip REQUIRED)
set(ND_PKG_GENERATED)
function(nd_pkg_gzip source output)
  add_custom_command(OUTPUT ${output} COMMAND ${ND_GZIP} -9nc ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
  set(ND_PKG_GENERATED ${ND_PKG_GENERATED} ${output} PARENT_SCOPE)
endfunction()

configure_file(${ND_PKG_DIR}/changelog.in ${ND_PKG_OUT}/changelog.Debian @ONLY)
nd_pkg_gzip(${ND_PKG_OUT}/changelog.Debian ${ND_PKG_OUT}/changelog.Debian.gz)
foreach(page natdetect.1 natdetect-server.8)
  configure_file(${ND_PKG_DIR}/man/${page}.in ${ND_PKG_OUT}/${page} @ONLY)
  nd_pkg_gzip(${ND_PKG_OUT}/${page} ${ND_PKG_OUT}/${page}.gz)
endforeach()
# the READMEs, so that a packaged host has what the manual pages point to
nd_pkg_gzip(${PROJECT_SOURCE_DIR}/README.md ${ND_PKG_OUT}/README.md.gz)
file(MAKE_DIRECTORY ${ND_PKG_OUT}/server)
nd_pkg_gzip(${PROJECT_SOURCE_DIR}/server/README.md ${ND_PKG_OUT}/server/README.md.gz)
add_custom_target(nd_package_files ALL DEPENDS ${ND_PKG_GENERATED})

# --- install rules (the library, the command, the headers and the .pc file are
# installed in app/)
install(TARGETS natdetect-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
install(FILES ${ND_PKG_OUT}/natdetect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES ${ND_PKG_OUT}/natdetect-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${ND_PKG_DIR}/server/natdetect-server.service DESTINATION /lib/systemd/system COMPONENT server
        EXCLUDE_FROM_ALL)
install(FILES ${ND_PKG_DIR}/server/natdetect-server.default DESTINATION /etc/default RENAME natdetect-server
        COMPONENT server EXCLUDE_FROM_ALL)
foreach(package component IN ZIP_LISTS ND_PKG_NAMES ND_PKG_COMPONENTS)
  install(FILES ${ND_PKG_DIR}/copyright ${ND_PKG_OUT}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${ND_PKG_OUT}/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/natdetect COMPONENT cli
        EXCLUDE_FROM_ALL)
install(FILES ${ND_PKG_OUT}/server/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/natdetect-server
        COMPONENT server EXCLUDE_FROM_ALL)

# --- CPack
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME natdetect)
set(CPACK_PACKAGE_VENDOR natdetect)
set(CPACK_PACKAGE_CONTACT "${ND_PKG_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${ND_PKG_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ND_PKG_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ND_PKG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libnatdetect.so.1 is found in the build tree; the dependency on its package
# is named below
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/app)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME natdetect)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libnatdetect1 (= ${ND_PKG_VERSION}), iptables, traceroute")
set(CPACK_COMPONENT_CLI_DESCRIPTION "NAT type and TCP reachability detector
natdetect tells what kind of NAT lies between a Linux host and the internet
(classic STUN test sequence) and whether a TCP port on the host can be
reached from outside (UPnP port mapping, a temporary iptables rule and a
signed connect-back request).")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libnatdetect1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "iptables, traceroute")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${ND_PKG_DIR}/lib/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "NAT type and TCP reachability detection library
libnatdetect runs the detections of the natdetect command inside a program:
the STUN classification of the NAT in front of the host and the test of
whether a TCP port can be reached from outside.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnatdetect-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libnatdetect1 (= ${ND_PKG_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "NAT type and TCP reachability detection library (development files)
Headers, the shared library link and the pkg-config file (name natdetect)
for programs that use libnatdetect.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME natdetect-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${ND_PKG_DIR}/server/conffiles ${ND_PKG_DIR}/server/postinst ${ND_PKG_DIR}/server/prerm
    ${ND_PKG_DIR}/server/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "address query, connect-back and STUN services for natdetect
natdetect-server answers natdetect's address query (the address and port a
connection came from) and makes its signed connect-back, with rate and
connection limits. Given two addresses, it is also the classic STUN server
(RFC 3489, RFC 5389/5780) of natdetect's NAT classification. It runs as a
systemd service under its own system user once a signing key is placed in
/etc/natdetect/sign.key.")

include(CPack)
