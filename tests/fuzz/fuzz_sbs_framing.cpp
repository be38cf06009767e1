// Whatever an SBS source sends goes through the line framing, the 22-field
// parser and the aircraft update. Nothing may crash, no line handed on may be
// longer than the frame buffer or hold a line feed, and the lines must not
// depend on how the bytes were cut into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/zp_30003_format.h"
#include "zp_aircraft_manager.h"

namespace {

std::vector<std::string> lines_of(std::span<const uint8_t> data, size_t read_size) {
    std::vector<std::string> lines;
    zp_30003_framing framing([&](std::string_view line) {
        if (line.empty() || line.size() > ZP_MAX_FRAME_BYTES ||
            line.find('\n') != std::string_view::npos)
            std::abort();
        lines.emplace_back(line);
    });
    for (size_t at = 0; at < data.size(); at += read_size)
        framing.zp_feed(data.subspan(at, std::min(read_size, data.size() - at)));
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto whole = lines_of(bytes, ZP_READ_BUFFER_SIZE);
    if (lines_of(bytes, 1) != whole || lines_of(bytes, 7) != whole) std::abort();
    for (const auto &line : whole) zp_30003_process_line(line);
    // Each input starts from an empty table, so memory reflects one input only.
    zp_empty_aircraft_list();
    return 0;
}
