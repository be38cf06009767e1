// Whatever a ZP Radar board (or something in its place) sends goes through the TSIP framing, the
// packet decoder with its board and GPS reports, the commands it answers with, the firmware
// exchange, the Mode S decoder and the aircraft update. Nothing may crash, no packet handed on
// may be longer than the frame buffer, and the packets must not depend on how the bytes were cut
// into reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "formats/zp_zpradar_format.h"
#include "zp_aircraft_manager.h"
#include "zp_satellite_manager.h"

namespace {

std::vector<std::vector<uint8_t>> packets_of(std::span<const uint8_t> data, size_t read_size) {
    std::vector<std::vector<uint8_t>> packets;
    zp_tsip_framing framing([&](std::span<const uint8_t> packet) {
        if (packet.empty() || packet.size() > ZP_MAX_FRAME_BYTES) std::abort();
        packets.emplace_back(packet.begin(), packet.end());
    });
    for (size_t at = 0; at < data.size(); at += read_size)
        framing.zp_feed(data.subspan(at, std::min(read_size, data.size() - at)));
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto whole = packets_of(bytes, ZP_READ_BUFFER_SIZE);
    if (packets_of(bytes, 1) != whole || packets_of(bytes, 7) != whole) std::abort();

    // The commands the reader sends in answer go nowhere.
    static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    static const bool configured = [] {
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_ZPRADAR);
        return true;
    }();
    (void)configured;
    zp_zpradar_configure_connection(sink);
    zp_zpradar_framing framing(sink);
    framing.zp_feed(bytes);
    zp_empty_aircraft_list();
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(nullptr, 0);
    return 0;
}
