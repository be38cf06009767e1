// Any text as the ZP Radar firmware image: the Intel HEX reader never reads past the text,
// every block it gives is whole, and it either ends or reports what was wrong.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/zp_zpradar_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    zp_zpradar_hex_reader reader(text);
    uint32_t address = 0;
    std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> block{};
    // Each block takes at least one record of at least 11 characters.
    for (size_t blocks = 0;; ++blocks) {
        const auto result = reader.zp_next_block(address, block);
        if (result != zp_zpradar_hex_reader::zp_result::BLOCK) {
            if (result == zp_zpradar_hex_reader::zp_result::ERROR && reader.zp_error().empty())
                std::abort();
            break;
        }
        if (blocks > size / 11) std::abort();
    }
    zp_zpradar_read_image_info(text, nullptr);
    return 0;
}
