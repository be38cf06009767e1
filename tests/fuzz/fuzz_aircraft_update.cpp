// Arbitrary bytes as a stream of frames through the decoder and the aircraft
// update, with the views, pruning and MLAT results in between: nothing may
// crash, and the table is emptied after each input so memory stays bounded.
//
// Input: records of 16 bytes. Byte 0 steers the record:
//   bits 0-2  time advance (0, 0.1, 0.5, 1, 5, 11, 30 or 200 s)
//   bit 3     mark the frame as a multilateration result
//   bit 4     make the parity valid (residual 0, or the last known address for
//             the formats whose parity carries the address), so that the
//             fuzzer reaches the update with any content
//   bit 5     build the views afterwards (web with paths, upload, flight path)
//   bit 6     prune with a 30 s timeout afterwards
//   bit 7     apply an MLAT result for the frame's aircraft afterwards
// Byte 1: which receiver location to use (none, or one near 50N 8E).
// Bytes 2-15: the frame.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "decoders/zp_modes_decoder.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

constexpr size_t kRecord = 16;
constexpr size_t kMaxRecords = 4096;
constexpr double kAdvance[8] = {0, 0.1, 0.5, 1, 5, 11, 30, 200};

void make_parity_valid(std::array<uint8_t, 14> &f, uint32_t overlay) {
    const int df = f[0] >> 3;
    const int bits = (df & 0x10) ? 112 : 56;
    const int at = bits / 8 - 3;
    f[at] = f[at + 1] = f[at + 2] = 0;
    const uint32_t p = zp_modes_checksum(f, bits) ^ overlay;
    f[at] = static_cast<uint8_t>(p >> 16);
    f[at + 1] = static_cast<uint8_t>(p >> 8);
    f[at + 2] = static_cast<uint8_t>(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    double now = 1000.0;
    uint32_t last_address = 0;
    const size_t records = std::min(size / kRecord, kMaxRecords);
    for (size_t r = 0; r < records; ++r) {
        const uint8_t *rec = data + r * kRecord;
        const uint8_t control = rec[0];
        const bool located = rec[1] & 1;
        zp_settings_set_user_latitude(located ? 50.0 + (rec[1] >> 1) * 0.01 : 0);
        zp_settings_set_user_longitude(located ? 8.0 : 0);

        std::array<uint8_t, 14> f{};
        std::copy(rec + 2, rec + kRecord, f.begin());
        if (control & 0x10) {
            const int df = f[0] >> 3;
            const bool overlaid =
                df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21 || df == 24;
            make_parity_valid(f, overlaid ? last_address : 0);
        }
        now += kAdvance[control & 7];

        auto m = zp_decode_modes_message(f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
        if (m) {
            if (control & 0x08) m->bFlags |= ZP_MODES_FLAG_MLAT;
            if (m->msgtype == 17 || m->msgtype == 11) last_address = m->decimal_adshex;
            zp_update_aircraft(*m, now);
        }
        if (control & 0x80) {
            std::lock_guard guard(zp_aircraft_list_mutex);
            zp_aircraft_update_mlat_results(last_address, 50.1, 8.1, 12000, 90, 300, 0, now);
            zp_aircraft_set_mlat_clock_sync_tracking_state(last_address, true);
        }
        if (control & 0x20) {
            char adshex[7];
            std::snprintf(adshex, sizeof(adshex), "%06X", last_address & 0xFFFFFF);
            {
                std::lock_guard guard(zp_aircraft_list_mutex);
                (void)zp_aircraft_json_at(true, 1.7e9 + now, now)
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
                (void)zp_aircraft_json_server(now - 30, 1.7e9 + now, now)
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            }
            (void)zp_aircraft_flightpath_json_string_at(adshex, 1.7e9 + now, now);
        }
        if (control & 0x40) {
            std::lock_guard guard(zp_aircraft_list_mutex);
            zp_prune_aircraft_list_at(now, 30);
        }
    }
    zp_empty_aircraft_list();
    return 0;
}
