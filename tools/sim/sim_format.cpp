/*
 * Turns simulator frames into receiver wire bytes. Writer::write picks a per-format writer from
 * the configured format. That writer appends to the caller's string and returns how many bytes it
 * added, or zero when the format cannot carry the frame. Only a frame that was actually written
 * can be followed by a garbage burst. Beast and timestamped AVR take their times from counter(),
 * which maps simulated seconds onto the 48-bit 12 MHz counter. SBS times come from epoch_ms
 * through a date cache held in the Writer, so a Writer keeps state between calls.
 */
#include "sim_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace zp_sim {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// The mask is applied after counter_base is added, so a base near the top of the 48-bit range
// rolls over to small values.
constexpr uint64_t kCounterMask = (uint64_t{1} << 48) - 1;
// This is the mean of a uniform burst length of 1..16 bytes. It turns a wanted byte share into a
// chance per frame.
constexpr double kMeanBurst = 8.5;  // garbage bursts are 1..16 bytes

void append_hex(const uint8_t *data, size_t n, std::string &out) {
    for (size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
    if (name == "beast") return Format::kBeast;
    if (name == "avr") return Format::kAvr;
    if (name == "avr-ts") return Format::kAvrTimestamp;
    if (name == "sbs") return Format::kSbs;
    return std::nullopt;
}

const char *format_name(Format f) {
    switch (f) {
        case Format::kBeast:
            return "beast";
        case Format::kAvr:
            return "avr";
        case Format::kAvrTimestamp:
            return "avr-ts";
        case Format::kSbs:
            return "sbs";
    }
    return "?";
}

// Doubling every 0x1A is what lets a reader treat a lone 0x1A as the start of a frame. write_beast
// escapes the whole body, so timestamp and signal bytes are covered too.
void beast_escape(const uint8_t *data, size_t n, std::string &out) {
    for (size_t i = 0; i < n; ++i) {
        out += static_cast<char>(data[i]);
        if (data[i] == 0x1A) out += static_cast<char>(0x1A);
    }
}

// The seed is mixed with a fixed constant, so the same config.seed gives the same garbage on every
// run.
Writer::Writer(const WriterConfig &config) : config_(config), rng_(config.seed ^ 0x6A5BA6Eull) {}

// The time is rounded to whole ticks. For example, 1.5 s with base 0 gives 18,000,000.
uint64_t Writer::counter(double time) const {
    return (config_.counter_base + static_cast<uint64_t>(std::llround(time * 12e6))) & kCounterMask;
}

size_t Writer::write(const Frame &f, std::string &out) {
    // Zero-length frames, which the generator emits while it has no aircraft, produce no bytes and
    // no garbage.
    if (f.len == 0) return 0;
    size_t before = out.size();
    size_t n = 0;
    switch (config_.format) {
        case Format::kBeast:
            n = write_beast(f, out);
            break;
        case Format::kAvr:
            n = write_avr(f, out, false);
            break;
        case Format::kAvrTimestamp:
            n = write_avr(f, out, true);
            break;
        case Format::kSbs:
            n = write_sbs(f, out);
            break;
    }
    // Garbage follows only frames that were written, so dropped frames (Mode A/C in AVR, undecoded
    // ones in SBS) attract none. Its chance scales with n.
    if (n > 0 && config_.garbage > 0.0) write_garbage(out, n);
    return out.size() - before;
}

size_t Writer::write_beast(const Frame &f, std::string &out) const {
    uint8_t body[7 + 14];
    uint64_t ts = counter(f.time);
    // The six-byte timestamp is big-endian: byte 0 holds bits 47..40.
    for (int i = 0; i < 6; ++i) body[i] = static_cast<uint8_t>(ts >> (8 * (5 - i)));
    body[6] = f.signal;
    for (int i = 0; i < f.len; ++i) body[7 + i] = f.data[i];
    size_t before = out.size();
    out += static_cast<char>(0x1A);
    out += f.kind == Frame::kModeAC ? '1' : f.kind == Frame::kShort ? '2' : '3';
    // Only the body is escaped. The leading 0x1A and the type byte stay as single bytes.
    beast_escape(body, 7u + f.len, out);
    return out.size() - before;
}

size_t Writer::write_avr(const Frame &f, std::string &out, bool timestamp) const {
    if (f.kind == Frame::kModeAC) return 0;  // AVR has no Mode A/C frames
    size_t before = out.size();
    if (timestamp) {
        uint64_t ts = counter(f.time);
        out += '@';
        // Twelve hex digits cover the 48 bits, most significant first.
        for (int i = 11; i >= 0; --i) out += kHex[(ts >> (4 * i)) & 0xF];
    } else {
        out += '*';
    }
    append_hex(f.data, f.len, out);
    out += ";\n";
    return out.size() - before;
}

const std::string &Writer::sbs_time(double time) {
    int64_t ms = config_.epoch_ms + static_cast<int64_t>(std::llround(time * 1000.0));
    // This is floor division, so negative times still give a fraction of 0..999. For example, ms =
    // -1 gives sec = -1 and ".999".
    int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    // gmtime_r and the date formatting run only when the second changes.
    if (sec != cached_second_) {
        cached_second_ = sec;
        time_t t = static_cast<time_t>(sec);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char buf[80];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached_date_ = buf;
    }
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms - sec * 1000));
    // The returned reference points into time_text_ and is overwritten by the next call.
    time_text_ = cached_date_;
    time_text_ += frac;
    return time_text_;
}

size_t Writer::write_sbs(const Frame &f, std::string &out) {
    const SbsInfo &s = f.sbs;
    // Frames left with msg_type 0, and damaged ones, produce no line.
    if (s.msg_type == 0 || f.damaged) return 0;  // a receiver reports only what it decoded
    size_t before = out.size();
    char buf[64];
    // Session, aircraft and flight ids are fixed at 1. The address is masked to 24 bits.
    std::snprintf(buf, sizeof buf, "MSG,%d,1,1,%06X,1,", s.msg_type, s.address & 0xFFFFFF);
    out += buf;
    const std::string &when = sbs_time(f.time);
    out += when;  // generated
    out += ',';
    out += when;  // logged
    out += ',';
    if (s.callsign[0]) out += s.callsign.data();
    out += ',';
    if (s.altitude != INT_MIN) out += std::to_string(s.altitude);
    out += ',';
    if (!std::isnan(s.ground_speed)) {
        std::snprintf(buf, sizeof buf, "%.0f", s.ground_speed);
        out += buf;
    }
    out += ',';
    if (!std::isnan(s.track)) {
        std::snprintf(buf, sizeof buf, "%.0f", s.track);
        out += buf;
    }
    out += ',';
    if (!std::isnan(s.lat)) {
        std::snprintf(buf, sizeof buf, "%.5f,%.5f", s.lat, s.lon);
        out += buf;
    } else {
        // With no position, this comma stands in for the one inside "%.5f,%.5f", so the column
        // count stays the same.
        out += ',';
    }
    out += ',';
    if (s.vertical_rate != INT_MIN) out += std::to_string(s.vertical_rate);
    out += ',';
    if (s.squawk >= 0) {
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(s.squawk));
        out += buf;
    }
    out += ',';
    // The three flag columns are filled with zeros only for message types 3, 5 and 6, and left
    // empty otherwise.
    bool flags = s.msg_type == 3 || s.msg_type == 5 || s.msg_type == 6;
    out += flags ? "0,0,0," : ",,,";
    out += s.on_ground ? "-1" : "0";
    out += "\r\n";
    return out.size() - before;
}

void Writer::write_garbage(std::string &out, size_t frame_bytes) {
    // Capping the share at 0.9 keeps g / (1 - g) finite.
    double g = config_.garbage < 0.9 ? config_.garbage : 0.9;
    // For a garbage share g, each frame of F bytes needs g/(1-g)·F garbage bytes on average,
    // divided by the mean burst. For example, g = 0.1 and F = 23 gives p ≈ 0.30.
    double p = g / (1.0 - g) * static_cast<double>(frame_bytes) / kMeanBurst;
    if (!rng_.chance(p)) return;
    int n = 1 + static_cast<int>(rng_.below(16));
    for (int i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(rng_.below(256));
        switch (config_.format) {
            case Format::kBeast:
                break;  // anything, 0x1A included: readers must resync
            case Format::kAvr:
            case Format::kAvrTimestamp:
                if (c == ';') c = '?';  // noise, but never a frame end of its own
                break;
            case Format::kSbs:
                // SBS noise is drawn only from the 22 characters that appear in real lines.
                c = static_cast<uint8_t>(" ,.0123456789ABCDEFMSG"[rng_.below(22)]);
                break;
        }
        out += static_cast<char>(c);
    }
    if (config_.format == Format::kSbs) out += "\r\n";  // a junk line, not a broken real one
}

}  // namespace zp_sim
