# rudozori-tray: optional, needs the GTK 3 and Ayatana AppIndicator development packages.
set(ZP_TRAY_BUILT OFF)
if(NOT ZP_SANITIZE STREQUAL "" OR ZP_FUZZ)
  return()
endif()
pkg_check_modules(ZP_TRAY_DEPS IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
if(NOT ZP_TRAY_DEPS_FOUND)
  message(STATUS "rudozori-tray not built: install libgtk-3-dev and libayatana-appindicator3-dev")
  return()
endif()

# The icon pictures (SVG, ours) compiled in as text.
set(ZP_TRAY_ICON_DEFS "")
foreach(icon normal attention)
  set(svg ${CMAKE_SOURCE_DIR}/rudozori/tray/rudozori-${icon}.svg)
  file(READ ${svg} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND ZP_TRAY_ICON_DEFS
    "inline constexpr char zp_tray_icon_${icon}_bytes[] = {${hex}};\n"
    "inline constexpr std::string_view zp_tray_icon_${icon}_svg{zp_tray_icon_${icon}_bytes, sizeof zp_tray_icon_${icon}_bytes};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${svg})
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/zp_tray_icons.h CONTENT
  "// Generated from rudozori/tray/*.svg.\n#pragma once\n#include <string_view>\n${ZP_TRAY_ICON_DEFS}")

add_executable(rudozori-tray ${CMAKE_SOURCE_DIR}/rudozori/tray/main_tray.cpp)
target_include_directories(rudozori-tray PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(rudozori-tray PRIVATE rudozori_core PkgConfig::ZP_TRAY_DEPS)
set(ZP_TRAY_BUILT ON)
