// zp_trust_anchors: the root certificates compiled into the program, in the
// order they are loaded. The list is generated at build time from the PEM files
// named by the ZP_TRUST_ANCHORS CMake option.
#pragma once

#include <cstddef>
#include <span>

struct zp_trust_anchor {
    const char *name;
    const unsigned char *pem;  // not NUL-terminated
    size_t length;
};

std::span<const zp_trust_anchor> zp_compiled_trust_anchors();
