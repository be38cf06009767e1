// The upload host's answer without a socket: bytes from the network go
// through the HTTP response reader in pieces of a size the input chooses, and
// a complete response is applied (settings, counters, aircraft metadata).
// Nothing may crash, overflow or grow without bound, whatever the bytes say.
//
// Input: byte 0 = piece size (0 means all at once), byte 1 = client state
// (bit 0 configuration mode, bit 1 a valid location, bit 2 an MLAT endpoint
// already set), the rest = what the upload host sends; the stream then ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/zp_http_data_proxy.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {
bool zp_fuzz_restart() { return false; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const bool ready = [] {
        zp_data_proxy_response_actions = {zp_fuzz_restart, nullptr};
        zp_add_aircraft(0x4840D6);
        return true;
    }();
    (void)ready;
    zp_settings_set_defaults();
    zp_settings_set_in_configuration_mode((data[1] & 1) != 0);
    if (data[1] & 2) {
        zp_settings_set_user_latitude(51.5);
        zp_settings_set_user_longitude(-0.25);
    }
    if (data[1] & 4) zp_settings_set_mlat_endpoint("mlat.zephra.net");

    const size_t piece = data[0] == 0 ? size : data[0];
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    zp_data_proxy_response_reader reader;
    std::string error;
    bool ok = true;
    while (ok && !rest.empty() && !reader.complete()) {
        const size_t n = std::min(piece, rest.size());
        ok = reader.feed(rest.substr(0, n), &error);
        rest.remove_prefix(n);
    }
    if (ok && !reader.complete()) ok = reader.feed({}, &error);
    if (reader.response().body.size() > ZP_DATA_PROXY_MAX_BODY) __builtin_trap();
    if (ok && reader.complete()) zp_data_proxy_apply_response(reader.response().body);
    return 0;
}
