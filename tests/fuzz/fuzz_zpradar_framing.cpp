// Whatever a ZP Radar board (or something in its place) sends goes through the TSIP framing, the
// packet decoder with its board and GPS reports, the commands it answers with, the firmware
// exchange (with and without an image), the Mode S decoder and the aircraft update. Nothing may
// crash, no packet handed on may be longer than the frame buffer, and the packets must not
// depend on how the bytes were cut into reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "formats/zp_zpradar_format.h"
#include "zp_aircraft_manager.h"
#include "zp_satellite_manager.h"

namespace {

// A small firmware image (two blocks and the version block, 1.6.0) in a file of our own, so
// that boot status reports in the input run the block exchange too.
std::string zp_fuzz_image_path() {
    std::string text;
    auto record = [&](int type, unsigned address, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> raw = {static_cast<uint8_t>(data.size()),
                                    static_cast<uint8_t>(address >> 8),
                                    static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
        raw.insert(raw.end(), data.begin(), data.end());
        uint8_t sum = 0;
        for (uint8_t b : raw) sum = static_cast<uint8_t>(sum + b);
        raw.push_back(static_cast<uint8_t>(-sum));
        char digits[3];
        text += ':';
        for (uint8_t b : raw) {
            std::snprintf(digits, sizeof digits, "%02X", b);
            text += digits;
        }
        text += '\n';
    };
    record(4, 0, {0x1A, 0x00});
    for (unsigned at = 0; at < 256; at += 32) record(0, at, std::vector<uint8_t>(32, 0x5A));
    record(4, 0, {0x1A, 0x03});
    std::vector<uint8_t> version(32, 0);
    version[0] = 1, version[1] = 6;
    for (unsigned at = 0x0380; at < 0x0400; at += 32)
        record(0, at, at == 0x03E0 ? version : std::vector<uint8_t>(32, 0));
    record(1, 0, {});
    const char *folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/zp-fuzz-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    close(fd);
    return path;
}

// The image file, removed when the process ends (a plain array: it outlives every destructor).
char zp_fuzz_image_file[512];

const char *zp_fuzz_image() {
    if (zp_fuzz_image_file[0] == '\0') {
        const std::string made = zp_fuzz_image_path();
        std::snprintf(zp_fuzz_image_file, sizeof zp_fuzz_image_file, "%s", made.c_str());
        std::atexit([] { unlink(zp_fuzz_image_file); });
    }
    return zp_fuzz_image_file;
}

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
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_ZPRADAR);
    const std::string image = zp_fuzz_image();
    // Inputs with an odd first byte run with the firmware image.
    zp_settings_set_zpradar_firmware_file(size > 0 && (data[0] & 1) != 0
                                              ? std::optional<std::string>(image)
                                              : std::nullopt);
    zp_zpradar_configure_connection(sink);
    zp_zpradar_framing framing(sink);
    framing.zp_feed(bytes);
    zp_empty_aircraft_list();
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(nullptr, 0);
    return 0;
}
