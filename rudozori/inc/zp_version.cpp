// The build number, alone in this file: a build that links another definition
// of it (ZP_BUILD_NUMBER) carries another version and changes nothing else.
#include <cstdio>
#include <string>

#include "zp_helpers.h"

#ifndef ZP_BUILD_NUMBER
#define ZP_BUILD_NUMBER 161
#endif

const int ZP_CLIENT_BUILD_NUMBER = ZP_BUILD_NUMBER;

std::string zp_get_client_version_copy() {
    char buf[255];
    std::snprintf(buf, sizeof buf, "%0.1f.%i", ZP_CLIENT_VERSION_MAJOR, ZP_CLIENT_BUILD_NUMBER);
    return buf;
}
