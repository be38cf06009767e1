// The streaming server's bytes without a socket: they go into the receive
// buffer in pieces of a size the input chooses, and after each piece every
// frame is extracted and dispatched (settings, authentication, aircraft
// metadata and rates). Nothing may crash, overflow or grow without bound.
//
// Input: byte 0 = piece size (0 means all at once), byte 1 = client state
// (bit 0 a valid location, bit 1 an MLAT endpoint already set, bit 2 the
// aircraft known), the rest = what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/zp_data_proxy_stream.h"
#include "data/zp_http_data_proxy.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace {
bool zp_fuzz_restart() {
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const bool ready = [] {
        zp_data_proxy_response_actions = {zp_fuzz_restart, nullptr};
        return true;
    }();
    (void)ready;
    zp_settings_set_defaults();
    zp_init_thread_state_manager();
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_empty_aircraft_list();
    if (data[1] & 1) {
        zp_settings_set_user_latitude(51.5);
        zp_settings_set_user_longitude(-0.25);
    }
    if (data[1] & 2) zp_settings_set_mlat_endpoint("mlat.zephra.net");
    if (data[1] & 4) zp_add_aircraft(0x4840D6);
    zp_data_proxy_stream_buffer.clear();

    const size_t piece = data[0] == 0 ? size : data[0];
    std::span<const uint8_t> rest(data + 2, size - 2);
    while (!rest.empty()) {
        const size_t n = std::min(piece, rest.size());
        if (!zp_data_proxy_stream_buffer.append(rest.first(n))) zp_data_proxy_stream_buffer.clear();
        rest = rest.subspan(n);
        // To exhaustion: an end marker without a start ends a pass but not the bytes.
        for (;;) {
            const size_t before = zp_data_proxy_stream_buffer.size();
            if (!zp_data_proxy_stream_parse_packets_in_buffer() &&
                zp_data_proxy_stream_buffer.size() == before)
                break;
        }
        if (zp_data_proxy_stream_buffer.size() > ZP_STREAM_MAX_BUFFER) __builtin_trap();
    }
    return 0;
}
