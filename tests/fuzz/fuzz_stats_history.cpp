// The saved statistics history is read back at every start, from a file that
// a crash, a full disk or another program may have left in any state: loading
// it must refuse or accept it without crashing, and what it accepts must be a
// history in order that saves to the same bytes and serves its JSON views.
// The input is tried as it is and again with its checksum set right, so that
// the fuzzer reaches the samples behind the checksum.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "data/zp_stats_history.h"

namespace {

// 2025-06-01: samples in the seeds lie around it.
constexpr int64_t NOW_MS = 1'748'736'000'000 + 4LL * 3600 * 1000;

void check(zp_stats_history &h, std::string_view bytes) {
    std::string why;
    if (!h.decode(bytes, NOW_MS, &why)) {
        if (why.empty() || !h.minutes().empty() || !h.hours().empty()) std::abort();
        return;
    }
    auto ordered = [](const auto &ring) {
        for (size_t i = 1; i < ring.size(); ++i)
            if (ring[i].time_ms <= ring[i - 1].time_ms) std::abort();
    };
    ordered(h.minutes());
    ordered(h.hours());
    const std::string saved = h.encode();
    zp_stats_history again(h.minute_ms());
    if (!again.decode(saved, NOW_MS, &why) || again.encode() != saved) std::abort();
    for (auto range : {zp_stats_history_range::hour, zp_stats_history_range::day,
                       zp_stats_history_range::month})
        (void)h.json(range, NOW_MS);
    // The next sample after a restart, whatever the file held.
    zp_stats_sample next;
    next.time_ms = NOW_MS;
    next.seconds = 60;
    h.add(next);
    (void)h.open_hour();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *history = new zp_stats_history();
    std::string bytes(reinterpret_cast<const char *>(data), size);
    check(*history, bytes);
    if (bytes.size() >= 32) {
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.data()),
                                static_cast<uInt>(bytes.size() - 4));
        for (int i = 0; i < 4; ++i)
            bytes[bytes.size() - 4 + size_t(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
        check(*history, bytes);
    }
    return 0;
}
