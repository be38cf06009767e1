// Receiver wire formats written by the simulator: Beast binary (0x1A framing, 12 MHz counter,
// signal level, escaped 0x1A), AVR text with or without "@" timestamps, and SBS "30003" lines.
// Also sprinkles garbage bytes between frames, the way a real serial or network link does.
//
// A Writer belongs to one output stream; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_generator.h"
#include "sim_rng.h"

namespace zp_sim {

enum class Format { kBeast, kAvr, kAvrTimestamp, kSbs };
std::optional<Format> parse_format(std::string_view name);
const char *format_name(Format f);

struct WriterConfig {
    Format format = Format::kBeast;
    double garbage = 0.0;  // share of output bytes that are garbage
    uint64_t seed = 1;
    uint64_t counter_base = 0;  // 12 MHz counter at simulated time 0 (48 bits)
    int64_t epoch_ms = 0;       // UTC milliseconds at simulated time 0 (SBS times)
};

class Writer {
  public:
    explicit Writer(const WriterConfig &config);

    // Appends the frame (and maybe garbage after it) to `out`. Returns the bytes appended.
    size_t write(const Frame &f, std::string &out);

    // The 48-bit 12 MHz counter value of a simulated time.
    uint64_t counter(double time) const;

  private:
    size_t write_beast(const Frame &f, std::string &out) const;
    size_t write_avr(const Frame &f, std::string &out, bool timestamp) const;
    size_t write_sbs(const Frame &f, std::string &out);
    void write_garbage(std::string &out, size_t frame_bytes);
    const std::string &sbs_time(double time);

    WriterConfig config_;
    Rng rng_;
    int64_t cached_second_ = INT64_MIN;
    std::string cached_date_;  // "YYYY/MM/DD,HH:MM:SS" of cached_second_
    std::string time_text_;
};

// Appends the Beast escaping of `data` (every 0x1A doubled).
void beast_escape(const uint8_t *data, size_t n, std::string &out);

}  // namespace zp_sim
