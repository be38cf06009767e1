# Installation layout and the Debian package (`cpack -G DEB` in the build folder).
#
# The package holds the headless client only (install component "rudozori"): other programs
# of the project, whatever install rules they get, never reach it or its dependencies.
#
#   <prefix>/lib/rudozori/rudozori         the packaged program
#   <prefix>/lib/rudozori/rudozori-launch  the service's ExecStart: runs a copy of the program
#                                          in /var/lib/rudozori/bin that self-updates may replace
#   <prefix>/bin/rudozori                  a link to the packaged program, for interactive use
#   <prefix>/lib/systemd/system/rudozori.service
#   <prefix>/share/rudozori/zpradar-port80.conf  drop-in: web port 80 on a ZP Radar unit
#   <prefix>/share/doc/rudozori/           copyright, README.md
#
# The maintainer scripts (packaging/postinst, prerm, postrm) create the system user and its
# folders /etc/rudozori, /var/lib/rudozori and /var/log/rudozori; no configuration is shipped.

set(ZP_PACKAGE_MAINTAINER "rudozori maintainers <maintainers@rudozori.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The package version is the program's own (the build number lives in zp_version.cpp): the
# project version must say the same.
file(STRINGS "${CMAKE_SOURCE_DIR}/rudozori/inc/zp_version.cpp" zp_build_line
     REGEX "^#define ZP_BUILD_NUMBER [0-9]+")
file(STRINGS "${CMAKE_SOURCE_DIR}/rudozori/inc/zp_helpers.h" zp_major_line
     REGEX "ZP_CLIENT_VERSION_MAJOR = [0-9]+\\.[0-9]+;")
string(REGEX MATCH "[0-9]+$" zp_build_number "${zp_build_line}")
string(REGEX MATCH "[0-9]+\\.[0-9]+" zp_major "${zp_major_line}")
if(zp_build_number STREQUAL "" OR zp_major STREQUAL "")
  message(FATAL_ERROR "Cannot read the client version from rudozori/inc/zp_version.cpp "
                      "(ZP_BUILD_NUMBER) and rudozori/inc/zp_helpers.h (ZP_CLIENT_VERSION_MAJOR)")
endif()
set(ZP_CLIENT_VERSION "${zp_major}.${zp_build_number}")
if(NOT ZP_CLIENT_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The client's version is ${ZP_CLIENT_VERSION} (zp_version.cpp, "
                      "zp_helpers.h) but project() in CMakeLists.txt says ${PROJECT_VERSION}: "
                      "make them the same")
endif()

# The unit, the launcher and the drop-in name installed paths: they are written at install
# time, for the prefix being installed to (/usr in the package, whatever
# CMAKE_INSTALL_PREFIX says), straight into the destination.
install(CODE "
  set(ZP_PACKAGED_BINARY \"\${CMAKE_INSTALL_PREFIX}/lib/rudozori/rudozori\")
  set(ZP_LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/lib/rudozori/rudozori-launch\")
  set(ZP_DATA_DIR \"\${CMAKE_INSTALL_PREFIX}/share/rudozori\")
  set(ZP_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/rudozori\")
  function(zp_install_configured name destination)
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${destination}/\${name}\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${name}.in\" \"\${target}\" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ \${ARGN})
  endfunction()
  zp_install_configured(rudozori-launch lib/rudozori OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  zp_install_configured(rudozori.service lib/systemd/system)
  zp_install_configured(zpradar-port80.conf share/rudozori)
" COMPONENT rudozori)

install(TARGETS rudozori RUNTIME DESTINATION lib/rudozori COMPONENT rudozori)
# A relative link, so that it holds in the package's staging folder too.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging")
file(CREATE_LINK "../lib/rudozori/rudozori" "${CMAKE_BINARY_DIR}/packaging/rudozori" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/packaging/rudozori" DESTINATION bin COMPONENT rudozori)
install(FILES packaging/copyright README.md DESTINATION share/doc/rudozori COMPONENT rudozori)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rudozori)
set(CPACK_PACKAGE_VERSION "${ZP_CLIENT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ZP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "feeder client for the Zephra flight-tracking service")
set(CPACK_PACKAGE_DESCRIPTION [[
rudozori runs beside a 1090 MHz Mode S / ADS-B receiver: it reads its stream
(Beast, Radarcape, AVR, SBS 30003, RadarBox, JAERO, Kinetic; over TCP, a serial
port or from a recording), decodes every frame, uploads the aircraft to the
service over HTTP or a TLS stream and feeds its multilateration server. It
serves a local web interface and JSON API, and re-broadcasts the receiver's
bytes on an echo port.

This package runs it as the systemd service rudozori, under a system user of
its own. Without a configuration it starts in configuration mode: its web page
on port 30053 sets it up.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the client's component, as one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};rudozori;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages are found by dpkg-shlibdeps (dpkg-dev); the postinst needs
# adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
