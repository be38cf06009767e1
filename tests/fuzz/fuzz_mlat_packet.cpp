// What the MLAT server sends, without a socket: bytes go into the receive
// buffer in pieces of a size the input chooses, and every packet popped is
// handled (tracking lists, results into the aircraft table). Nothing may
// crash, overflow or grow without bound, whatever the bytes say.
//
// Input: byte 0 = piece size (0 means all at once), byte 1 = mode (bit 0 set:
// the rest is a JSON text handed straight to the packet handler, which reaches
// it without gzip), the rest = what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mlat/zp_mlat_manager.h"
#include "zp_aircraft_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const bool ready = [] {
        zp_add_aircraft(0x4840D6);
        zp_add_aircraft(0x000001);
        return true;
    }();
    (void)ready;
    const size_t piece = data[0] == 0 ? size : data[0];
    const bool json_only = data[1] & 1;
    data += 2;
    size -= 2;
    if (json_only) {
        zp_mlat_handle_packet(std::string_view(reinterpret_cast<const char *>(data), size), 1000,
                              1.7e9);
        return 0;
    }
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        // The client gives up a connection whose buffer passes the cap.
        if (buffer.size() + n > ZP_MLAT_MAX_INPUT_BYTES) return 0;
        buffer.insert(buffer.end(), data + at, data + at + n);
        zp_mlat_handle_buffer(buffer);
    }
    return 0;
}
