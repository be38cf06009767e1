# Writes one web interface file as a C++ translation unit:
#   cmake -DZP_INPUT=<file> -DZP_OUTPUT=<.cpp> -DZP_SYMBOL=<name> -DZP_NAME=<served path> -P <this>
# The bytes become one string literal of \x escapes, 64 bytes to a line, so
# that any byte (NUL, quotes, backslashes) passes unchanged.
foreach(var ZP_INPUT ZP_OUTPUT ZP_SYMBOL ZP_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_asset_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${ZP_INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REPEAT "[0-9a-f]" 128 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "\n$" "" escaped "${escaped}")
string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
string(REPLACE "\\" "\\\\" name_literal "${ZP_NAME}")
string(REPLACE "\"" "\\\"" name_literal "${name_literal}")

file(WRITE "${ZP_OUTPUT}.tmp"
"// Generated from ${ZP_INPUT} by cmake/embed_asset_file.cmake. Do not edit.
#include \"zp_web_assets.h\"

namespace {
const unsigned char ${ZP_SYMBOL}_data[${size} + 1] =
    \"${escaped}\";
}  // namespace

extern const zp_web_asset ${ZP_SYMBOL};
const zp_web_asset ${ZP_SYMBOL} = {\"${name_literal}\", ${ZP_SYMBOL}_data, ${size}};
")
file(RENAME "${ZP_OUTPUT}.tmp" "${ZP_OUTPUT}")
