// Whatever a Beast source sends goes through the read-ahead of addresses for the caches, the
// escape handling and framing, the frame decoder, the Mode S decoder and the aircraft update.
// Nothing may crash, no frame handed on may be longer than the frame buffer, and the frames must
// not depend on how the bytes were cut into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "formats/zp_beast_format.h"
#include "zp_aircraft_manager.h"

namespace {

std::vector<std::vector<uint8_t>> frames_of(std::span<const uint8_t> data, size_t read_size) {
    std::vector<std::vector<uint8_t>> frames;
    zp_beast_framing framing([&](std::span<const uint8_t> frame) {
        if (frame.size() > ZP_MAX_FRAME_BYTES) std::abort();
        frames.emplace_back(frame.begin(), frame.end());
    });
    for (size_t at = 0; at < data.size(); at += read_size)
        framing.zp_feed(data.subspan(at, std::min(read_size, data.size() - at)));
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto whole = frames_of(bytes, ZP_READ_BUFFER_SIZE);
    if (frames_of(bytes, 1) != whole || frames_of(bytes, 7) != whole) std::abort();

    // The cache hint's read-ahead: within the chunk and the room given.
    zp_frame_hint frames[4];
    const size_t found = zp_beast_frame_addresses(bytes, frames);
    if (found > std::size(frames)) std::abort();
    for (size_t i = 0; i < found; ++i)
        if (frames[i].address > 0xFFFFFF) std::abort();

    zp_beast_framing framing;
    zp_aircraft_list_lock();
    framing.zp_prepare(bytes);
    zp_aircraft_list_unlock();
    framing.zp_feed(bytes);
    zp_empty_aircraft_list();
    return 0;
}
