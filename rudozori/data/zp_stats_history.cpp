/*
 * Keeps a rolling statistics history: a sample per minute for a fixed window, plus hourly
 * aggregates for a longer one, served as columnar JSON and kept across restarts in a checksummed
 * binary file. The statistics thread calls zp_stats_history_start once, then zp_stats_history_tick
 * repeatedly, then zp_stats_history_stop; tick and stop do nothing before start or after stop.
 * Each due tick turns two counter readings into per-second rates (zp_stats_sample_between) and
 * hands the sample to zp_stats_history::add. add appends it, folds a finished hour into the hour
 * ring and prunes both rings. Every few minutes the history is encoded under
 * zp_stats_history_mutex and written to disk outside it. The global history is shared with JSON
 * readers through that mutex, while the run state belongs to the statistics thread alone.
 */
#include "zp_stats_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_settings_manager.h"
#include "../zp_aircraft_manager.h"

namespace {

// How one field of the minute samples in an hour becomes the hour's value: added up, averaged
// weighted by each sample's seconds, or the largest.
enum class zp_stats_combine { sum, mean, max };

// Every float of a sample in its saved order, with how an hour combines it.
template <class Sample, class Visit>
void zp_stats_sample_floats(Sample &s, Visit visit) {
    // The order here is the file format and the index that aggregate_bucket, encode and decode
    // share for each field, so reordering or adding a field changes the file; the number of visits
    // must equal ZP_STATS_SAMPLE_FLOATS.
    visit(s.seconds, zp_stats_combine::sum);
    visit(s.modes_ps, zp_stats_combine::mean);
    visit(s.modeac_ps, zp_stats_combine::mean);
    visit(s.crc_bad_ps, zp_stats_combine::mean);
    visit(s.crc_corrected_ps, zp_stats_combine::mean);
    for (auto &v : s.df_ps) visit(v, zp_stats_combine::mean);
    for (auto &v : s.bytes_in_ps) visit(v, zp_stats_combine::mean);
    for (auto &v : s.bytes_out_ps) visit(v, zp_stats_combine::mean);
    visit(s.aircraft, zp_stats_combine::mean);
    visit(s.positions, zp_stats_combine::mean);
    visit(s.range_nm, zp_stats_combine::max);
    visit(s.cpu_percent, zp_stats_combine::mean);
    visit(s.rss_kib, zp_stats_combine::max);
}

// File layout: these 8 bytes, then five little-endian u32 (version, floats per sample, minute
// length in ms, minute count, hour count), then each sample as a u64 time and its floats as raw
// u32 bits, then a CRC-32 of everything before it.
constexpr char ZP_STATS_FILE_MAGIC[8] = {'R', 'Z', 'S', 'T', 'H', 'I', 'S', 'T'};
constexpr uint32_t ZP_STATS_FILE_VERSION = 1;
// 8 + 5 * 4 = 28 bytes.
constexpr size_t ZP_STATS_FILE_HEADER = sizeof ZP_STATS_FILE_MAGIC + 5 * 4;
constexpr size_t ZP_STATS_FILE_SAMPLE = 8 + ZP_STATS_SAMPLE_FLOATS * 4;
// The largest file a full history produces; the loader refuses anything bigger before reading it.
constexpr size_t ZP_STATS_FILE_MAX =
    ZP_STATS_FILE_HEADER + (ZP_STATS_HISTORY_MINUTES + ZP_STATS_HISTORY_HOURS) * ZP_STATS_FILE_SAMPLE + 4;
// Times no clock gives: before 1970 or after the year 30000.
constexpr int64_t ZP_STATS_LATEST_TIME_MS = 900'000'000'000'000;
// 2020-01-01: a wall clock before it has not been set yet.
constexpr int64_t ZP_STATS_PLAUSIBLE_TIME_MS = 1'577'836'800'000;
// How far the wall clock may go back before the samples from its future are dropped.
constexpr int64_t ZP_STATS_CLOCK_STEP_MINUTES = 10;

// Writes little-endian whatever the host order, so files move between machines.
void zp_put_u32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void zp_put_u64(std::string &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Caller must have checked that 4 bytes are there; decode does so through its exact-size check.
uint32_t zp_get_u32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t zp_get_u64(const unsigned char *p) {
    return uint64_t(zp_get_u32(p)) | uint64_t(zp_get_u32(p + 4)) << 32;
}

// zlib's CRC-32, started from the value crc32(0, Z_NULL, 0) returns.
uint32_t zp_crc32(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size()));
    return static_cast<uint32_t>(crc);
}

// C++ division truncates toward zero; this rounds down instead. Example: a = -1, b = 3,600,000
// gives q = 0, a nonzero remainder and mixed signs, so -1, which keeps bucket(0) in the hour
// before zero.
int64_t zp_floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A counter's growth between two readings; a counter that went down was reset
// in between, and what it holds now is what it counted since.
double zp_counter_delta(uint64_t before, uint64_t after) {
    // Example: before 100, after 30 counts as 30, not a negative or wrapped-around difference.
    return static_cast<double>(after >= before ? after - before : after);
}

// A JSON number short enough for thousands of samples: whole numbers from
// 100 on, three significant digits below; null for an unknown value.
void zp_json_number(std::string &out, double v) {
    // Non-finite values are written as JSON null, since JSON has no NaN or infinity.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[32];
    // Example: 1234.4 becomes "1234", 0.012345 becomes "0.0123", 7 becomes "7".
    if (std::fabs(v) >= 100)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.3g", v);
    out += text;
}

void zp_json_time(std::string &out, int64_t time_ms) {
    char text[32];
    // Whole seconds print as an integer, others with milliseconds: 60000 gives "60", 1500 gives
    // "1.500".
    if (time_ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(time_ms / 1000));
    else
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(time_ms) / 1000.0);
    out += text;
}

}  // namespace

// Turns two readings into one sample: counter growth divided by the monotonic seconds between
// them, plus the traffic and memory gauges as given. An elapsed time that is zero, negative or NaN
// yields nullopt. The downlink-format and channel loops index the counters by the sample's array
// sizes, so those counter arrays must be at least as long.
std::optional<zp_stats_sample> zp_stats_sample_between(const zp_stats_reading &before,
                                                       const zp_stats_reading &after,
                                                       int64_t utc_ms,
                                                       const zp_stats_traffic &traffic,
                                                       float rss_kib) {
    const double seconds = after.monotonic - before.monotonic;
    if (!(seconds > 0)) return std::nullopt;
    const zp_stats_counters &a = before.counters;
    const zp_stats_counters &b = after.counters;
    // Example: 600 Mode S messages over 60 s give 10 per second.
    auto rate = [seconds](uint64_t from, uint64_t to) {
        return static_cast<float>(zp_counter_delta(from, to) / seconds);
    };
    zp_stats_sample s;
    s.time_ms = utc_ms;
    s.seconds = static_cast<float>(seconds);
    s.modes_ps = rate(a.modes, b.modes);
    s.modeac_ps = rate(a.modeac, b.modeac);
    s.crc_bad_ps = rate(a.crc_bad, b.crc_bad);
    s.crc_corrected_ps = rate(a.crc_corrected, b.crc_corrected);
    for (size_t i = 0; i < s.df_ps.size(); ++i)
        s.df_ps[i] = rate(a.downlink_formats[i], b.downlink_formats[i]);
    for (size_t i = 0; i < s.bytes_in_ps.size(); ++i) {
        s.bytes_in_ps[i] = rate(a.bytes_in[i], b.bytes_in[i]);
        s.bytes_out_ps[i] = rate(a.bytes_out[i], b.bytes_out[i]);
    }
    s.aircraft = static_cast<float>(traffic.aircraft);
    s.positions = static_cast<float>(traffic.positions);
    s.range_nm = static_cast<float>(traffic.range_nm);
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    // Example: 3 s of CPU over 60 s gives 5 %; a CPU clock that went back gives unknown.
    s.cpu_percent = cpu >= 0 ? static_cast<float>(100.0 * cpu / seconds) : ZP_STATS_UNKNOWN;
    s.rss_kib = rss_kib;
    return s;
}

// Any text other than the three names yields nullopt.
std::optional<zp_stats_history_range> zp_stats_history_parse_range(std::string_view text) {
    if (text == "1h") return zp_stats_history_range::hour;
    if (text == "24h") return zp_stats_history_range::day;
    if (text == "30d") return zp_stats_history_range::month;
    return std::nullopt;
}

zp_stats_history::zp_stats_history(int64_t minute_ms) { reset(minute_ms); }

void zp_stats_history::reset(int64_t minute_ms) {
    // A minute of at least 1 ms keeps the sample period positive for the divisions below.
    minute_ms_ = std::max<int64_t>(1, minute_ms);
    clear();
}

void zp_stats_history::clear() {
    minutes_.clear();
    hours_.clear();
}

// The clock hour a sample falls in. A minute sample is stamped with its end,
// so one that ends on the hour still belongs to the hour before.
int64_t zp_stats_history::bucket(int64_t time_ms) const {
    // Example, with an hour of 3,600,000 ms: a sample stamped 3,600,000 falls in bucket 0 and one
    // stamped 3,600,001 in bucket 1.
    return zp_floor_div(time_ms - 1, hour_ms());
}

// Combines the minute samples of hour bucket b into one hour sample stamped with the hour's start,
// unlike minutes, which carry their end. A field with no finite value in any minute becomes
// unknown. Minutes with no positive seconds are left out, and with none left the result is
// nullopt.
std::optional<zp_stats_sample> zp_stats_history::aggregate_bucket(int64_t b) const {
    std::array<double, ZP_STATS_SAMPLE_FLOATS> total{}, weight{};
    std::array<bool, ZP_STATS_SAMPLE_FLOATS> seen{};
    bool any = false;
    for (size_t n = minutes_.size(); n-- > 0;) {
        const zp_stats_sample &m = minutes_[n];
        const int64_t mb = bucket(m.time_ms);
        // Minutes are in ascending time order, so the first older bucket ends the walk from the
        // newest.
        if (mb < b) break;
        if (mb != b || !(m.seconds > 0)) continue;
        any = true;
        const double w = m.seconds;
        size_t i = 0;
        // i counts the visits, so it lines up with the same field in every sample.
        zp_stats_sample_floats(m, [&](const float &v, zp_stats_combine how) {
            if (std::isfinite(v)) {
                switch (how) {
                    case zp_stats_combine::sum: total[i] += v; break;
                    case zp_stats_combine::mean:
                        // Example: 60 s at 10/s and 30 s at 4/s average to (600 + 120) / 90 = 8/s.
                        total[i] += double(v) * w;
                        weight[i] += w;
                        break;
                    case zp_stats_combine::max:
                        total[i] = seen[i] ? std::max(total[i], double(v)) : double(v);
                        break;
                }
                seen[i] = true;
            }
            ++i;
        });
    }
    if (!any) return std::nullopt;
    zp_stats_sample hour;
    hour.time_ms = b * hour_ms();
    size_t i = 0;
    // The same visit order on a fresh sample writes each total back into its own field.
    zp_stats_sample_floats(hour, [&](float &v, zp_stats_combine how) {
        if (!seen[i])
            v = ZP_STATS_UNKNOWN;
        else if (how == zp_stats_combine::mean)
            v = static_cast<float>(total[i] / weight[i]);
        else
            v = static_cast<float>(total[i]);
        ++i;
    });
    return hour;
}

// The hour still filling, built from the minutes of the newest minute's bucket; it is not in
// hours_ until a sample from a later hour arrives.
std::optional<zp_stats_sample> zp_stats_history::open_hour() const {
    if (minutes_.empty()) return std::nullopt;
    return aggregate_bucket(bucket(minutes_.back().time_ms));
}

// Both loops pop only from the front, relying on ascending times. A minute goes once its end is at
// least the window old; an hour goes once its end, start plus an hour, is.
void zp_stats_history::prune(int64_t now_ms) {
    const int64_t minutes_from = now_ms - int64_t(ZP_STATS_HISTORY_MINUTES) * minute_ms_;
    while (!minutes_.empty() && minutes_[0].time_ms <= minutes_from) minutes_.pop_front();
    const int64_t hours_from = now_ms - int64_t(ZP_STATS_HISTORY_HOURS) * hour_ms();
    while (!hours_.empty() && hours_[0].time_ms + hour_ms() <= hours_from) hours_.pop_front();
}

// Keeps minutes strictly ascending. A sample at or before the newest either drops the history from
// its future, for a large step back on a wall clock past ZP_STATS_PLAUSIBLE_TIME_MS, or is moved a
// millisecond past the newest. A sample entering a new hour first closes the previous one into
// hours_. Returns how many minute and hour samples were dropped.
size_t zp_stats_history::add(zp_stats_sample sample) {
    size_t dropped = 0;
    if (!minutes_.empty() && sample.time_ms <= minutes_.back().time_ms) {
        const int64_t back = minutes_.back().time_ms - sample.time_ms;
        // Example, with 60,000 ms minutes: a step back of more than 600,000 ms (10 minutes) drops
        // samples, and a 5-minute step is only moved forward.
        if (back > ZP_STATS_CLOCK_STEP_MINUTES * minute_ms_ &&
            sample.time_ms >= ZP_STATS_PLAUSIBLE_TIME_MS) {
            while (!minutes_.empty() && minutes_.back().time_ms >= sample.time_ms) {
                minutes_.pop_back();
                ++dropped;
            }
            // The start of the sample's hour; hours from it on are removed, and that hour is later
            // rebuilt from the minutes left.
            const int64_t from = bucket(sample.time_ms) * hour_ms();
            while (!hours_.empty() && hours_.back().time_ms >= from) {
                hours_.pop_back();
                ++dropped;
            }
        } else {
            // A millisecond after the newest: once the clock has passed it
            // again, samples carry their true times.
            sample.time_ms = minutes_.back().time_ms + 1;
        }
    }
    if (!minutes_.empty()) {
        const int64_t last = bucket(minutes_.back().time_ms);
        if (bucket(sample.time_ms) != last) {
            const auto hour = aggregate_bucket(last);
            // After a step back the newest minute left may belong to an hour already in hours_,
            // and this check keeps that hour from being added twice.
            if (hour && (hours_.empty() || hours_.back().time_ms < hour->time_ms))
                hours_.push_back(*hour);
        }
    }
    minutes_.push_back(sample);
    // Pruning goes by the sample's time, not by a separate clock reading.
    prune(sample.time_ms);
    return dropped;
}

// Writes the layout described at ZP_STATS_FILE_MAGIC: minutes then hours, each in ring order, then
// the CRC of all bytes before it. Floats are copied bit for bit, so unknown values round-trip as
// they are.
std::string zp_stats_history::encode() const {
    std::string out;
    out.reserve(ZP_STATS_FILE_HEADER + (minutes_.size() + hours_.size()) * ZP_STATS_FILE_SAMPLE + 4);
    out.append(ZP_STATS_FILE_MAGIC, sizeof ZP_STATS_FILE_MAGIC);
    zp_put_u32(out, ZP_STATS_FILE_VERSION);
    zp_put_u32(out, static_cast<uint32_t>(ZP_STATS_SAMPLE_FLOATS));
    zp_put_u32(out, static_cast<uint32_t>(minute_ms_));
    zp_put_u32(out, static_cast<uint32_t>(minutes_.size()));
    zp_put_u32(out, static_cast<uint32_t>(hours_.size()));
    auto put = [&out](const zp_stats_sample &s) {
        zp_put_u64(out, static_cast<uint64_t>(s.time_ms));
        zp_stats_sample_floats(s, [&out](const float &v, zp_stats_combine) {
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            zp_put_u32(out, bits);
        });
    };
    for (size_t i = 0; i < minutes_.size(); ++i) put(minutes_[i]);
    for (size_t i = 0; i < hours_.size(); ++i) put(hours_[i]);
    zp_put_u32(out, zp_crc32(out));
    return out;
}

// Clears first, so a rejected file leaves the history empty. Checks run in order: magic, minimum
// size, version, floats per sample, minute length against the current one, counts, exact size,
// checksum. Then samples are taken one by one, and any out of range, out of order or without
// seconds are skipped. On success why holds the skip count or is empty.
bool zp_stats_history::decode(std::string_view bytes, int64_t now_ms, std::string *why) {
    clear();
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() < sizeof ZP_STATS_FILE_MAGIC ||
        std::memcmp(p, ZP_STATS_FILE_MAGIC, sizeof ZP_STATS_FILE_MAGIC) != 0)
        return fail("it is not a statistics history file");
    // The header and the trailing checksum at least, so the header fields below can be read.
    if (bytes.size() < ZP_STATS_FILE_HEADER + 4)
        return fail("it is truncated (" + std::to_string(bytes.size()) + " bytes)");
    const uint32_t version = zp_get_u32(p + 8);
    const uint32_t floats = zp_get_u32(p + 12);
    const uint32_t minute_ms = zp_get_u32(p + 16);
    const uint32_t minutes = zp_get_u32(p + 20);
    const uint32_t hours = zp_get_u32(p + 24);
    if (version != ZP_STATS_FILE_VERSION)
        return fail("it has version " + std::to_string(version) + ", this client reads version " +
                    std::to_string(ZP_STATS_FILE_VERSION));
    if (floats != ZP_STATS_SAMPLE_FLOATS)
        return fail("it has " + std::to_string(floats) + " values per sample instead of " +
                    std::to_string(ZP_STATS_SAMPLE_FLOATS));
    if (minute_ms != minute_ms_)
        return fail("its samples are " + std::to_string(minute_ms) + " ms apart, not " +
                    std::to_string(minute_ms_));
    // Bounding the counts first keeps the size computed from them small.
    if (minutes > ZP_STATS_HISTORY_MINUTES || hours > ZP_STATS_HISTORY_HOURS)
        return fail("it holds more samples than a history keeps");
    const size_t expected =
        ZP_STATS_FILE_HEADER + (size_t(minutes) + hours) * ZP_STATS_FILE_SAMPLE + 4;
    if (bytes.size() != expected)
        return fail("it is " + std::to_string(bytes.size()) + " bytes, its header says " +
                    std::to_string(expected) + " (truncated or overwritten)");
    // The checksum covers every byte but its own four.
    if (zp_crc32(bytes.substr(0, expected - 4)) != zp_get_u32(p + expected - 4))
        return fail("its checksum does not match (damaged)");

    size_t skipped = 0;
    const unsigned char *q = p + ZP_STATS_FILE_HEADER;
    auto take = [&](auto &ring) {
        zp_stats_sample s;
        s.time_ms = static_cast<int64_t>(zp_get_u64(q));
        q += 8;
        zp_stats_sample_floats(s, [&q](float &v, zp_stats_combine) {
            const uint32_t bits = zp_get_u32(q);
            q += 4;
            std::memcpy(&v, &bits, sizeof v);
            // Non-finite values read from the file are turned into ZP_STATS_UNKNOWN.
            if (!std::isfinite(v)) v = ZP_STATS_UNKNOWN;
        });
        // Each ring must stay strictly ascending, since add, prune and aggregate_bucket rely on
        // it.
        const bool in_order = ring.empty() || s.time_ms > ring.back().time_ms;
        if (s.time_ms < 0 || s.time_ms > ZP_STATS_LATEST_TIME_MS || !in_order ||
            !(s.seconds > 0)) {
            ++skipped;
            return;
        }
        ring.push_back(s);
    };
    for (uint32_t i = 0; i < minutes; ++i) take(minutes_);
    for (uint32_t i = 0; i < hours; ++i) take(hours_);
    // A clock not yet set must not throw away what was saved under a set one.
    if (now_ms >= ZP_STATS_PLAUSIBLE_TIME_MS) prune(now_ms);
    if (why) *why = skipped ? std::to_string(skipped) + " samples out of order were skipped" : "";
    return true;
}

// One JSON object with range, interval and now, then one array per field, all of equal length,
// where index k is the same sample throughout. 1h takes the last 60 minutes, 24h the whole minute
// window, and 30d the hours plus the hour still filling. The picked pointers point into the rings,
// so the caller must hold the mutex until the text is built.
std::string zp_stats_history::json(zp_stats_history_range range, int64_t now_ms) const {
    std::vector<const zp_stats_sample *> picked;
    std::optional<zp_stats_sample> open;
    int64_t interval_ms = minute_ms_;
    auto pick_from = [&](const auto &ring, int64_t from) {
        for (size_t i = 0; i < ring.size(); ++i)
            if (ring[i].time_ms > from) picked.push_back(&ring[i]);
    };
    switch (range) {
        // 60 minute samples, whatever the minute length.
        case zp_stats_history_range::hour: pick_from(minutes_, now_ms - 60 * minute_ms_); break;
        case zp_stats_history_range::day:
            pick_from(minutes_, now_ms - int64_t(ZP_STATS_HISTORY_MINUTES) * minute_ms_);
            break;
        case zp_stats_history_range::month:
            interval_ms = hour_ms();
            pick_from(hours_, now_ms - int64_t(ZP_STATS_HISTORY_HOURS) * hour_ms());
            open = open_hour();
            // The open hour is shown only when it is later than the last closed one, so no hour
            // appears twice.
            if (open && (hours_.empty() || open->time_ms > hours_.back().time_ms))
                picked.push_back(&*open);
            break;
    }
    // Indexed by the enum's value, so this order must match hour, day, month.
    const char *names[] = {"1h", "24h", "30d"};
    std::string out;
    out.reserve(256 + picked.size() * 120);
    out += "{\"range\":\"";
    out += names[static_cast<int>(range)];
    out += "\",\"interval\":";
    zp_json_time(out, interval_ms);
    out += ",\"now\":";
    zp_json_time(out, now_ms);
    auto column = [&](const char *name, auto value) {
        out += '"';
        out += name;
        out += "\":[";
        for (size_t i = 0; i < picked.size(); ++i) {
            if (i) out += ',';
            value(*picked[i]);
        }
        out += ']';
    };
    auto floats = [&](const char *name, auto member) {
        out += ',';
        column(name, [&](const zp_stats_sample &s) { zp_json_number(out, member(s)); });
    };
    out += ',';
    column("time", [&](const zp_stats_sample &s) { zp_json_time(out, s.time_ms); });
    floats("seconds", [](const zp_stats_sample &s) { return s.seconds; });
    floats("modes", [](const zp_stats_sample &s) { return s.modes_ps; });
    floats("modeac", [](const zp_stats_sample &s) { return s.modeac_ps; });
    floats("crc_bad", [](const zp_stats_sample &s) { return s.crc_bad_ps; });
    floats("crc_corrected", [](const zp_stats_sample &s) { return s.crc_corrected_ps; });
    // Only the downlink formats that were heard in the range.
    out += ",\"df\":{";
    bool first = true;
    // A format appears only if some picked sample has a rate above zero; NaN fails the test. Keys
    // are the format numbers, e.g. "17".
    for (size_t df = 0; df < ZP_STATS_HISTORY_DOWNLINK_FORMATS; ++df) {
        const bool heard = std::any_of(picked.begin(), picked.end(), [df](const zp_stats_sample *s) {
            return s->df_ps[df] > 0;
        });
        if (!heard) continue;
        if (!first) out += ',';
        first = false;
        const std::string name = std::to_string(df);
        column(name.c_str(), [&](const zp_stats_sample &s) { zp_json_number(out, s.df_ps[df]); });
    }
    out += '}';
    // Names indexed by position in bytes_in_ps and bytes_out_ps.
    const char *channels[ZP_STATS_HISTORY_CHANNELS] = {"receiver", "service", "mlat", "web"};
    for (const bool inbound : {true, false}) {
        out += inbound ? ",\"bytes_in\":{" : ",\"bytes_out\":{";
        for (size_t c = 0; c < ZP_STATS_HISTORY_CHANNELS; ++c) {
            if (c) out += ',';
            column(channels[c], [&](const zp_stats_sample &s) {
                zp_json_number(out, inbound ? s.bytes_in_ps[c] : s.bytes_out_ps[c]);
            });
        }
        out += '}';
    }
    floats("aircraft", [](const zp_stats_sample &s) { return s.aircraft; });
    floats("positions", [](const zp_stats_sample &s) { return s.positions; });
    floats("range_nm", [](const zp_stats_sample &s) { return s.range_nm; });
    floats("cpu_percent", [](const zp_stats_sample &s) { return s.cpu_percent; });
    floats("rss_kib", [](const zp_stats_sample &s) { return s.rss_kib; });
    out += '}';
    return out;
}

// Replaces path atomically. The bytes go to path.tmp, are flushed with fsync, and are then renamed
// over path, and the folder is synced. On any failure the temporary file is removed, the old file
// is kept, and why names the step and errno text.
bool zp_stats_history_write_file(const std::string &path, std::string_view bytes,
                                 std::string *why) {
    auto fail = [why](const char *step, int error) {
        if (why) *why = std::string(step) + ": " + std::strerror(error);
        return false;
    };
    const size_t slash = path.rfind('/');
    // Example: "/var/lib/x/h" gives "/var/lib/x", "h" gives ".", "/h" gives "/".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // One name for the temporary file: one that a crash left is simply reused.
    const std::string temp = path + ".tmp";
    // O_NOFOLLOW makes open fail when the temporary name is a symbolic link.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return fail("create a temporary file", errno);
    auto give_up = [&](const char *step) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        return fail(step, error);
    };
    // The mode given to open only applies to a new file and is cut by the umask, so it is set
    // again here.
    if (fchmod(fd, 0640) != 0) return give_up("set its mode");
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        // An interrupted write is retried; a write of zero bytes is reported as ENOSPC.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return give_up("write");
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // The data reaches the disk before the rename, so path never names a file with unwritten
    // contents.
    if (fsync(fd) != 0) return give_up("flush to disk");
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return fail("close", error);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return fail("rename", error);
    }
    // The rename itself reaches the disk with the folder.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to sync the folder is ignored: the rename has already taken place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// Picks the file's location: the first folder in STATE_DIRECTORY, else the configuration file's
// folder, else the bare file name in the working directory. Example: "/a:/b" gives "/a" joined
// with the file name.
std::string zp_stats_history_path(const char *state_directory,
                                  const std::optional<std::string> &config_path) {
    if (state_directory != nullptr) {
        // systemd lists several folders separated by colons; the first is ours.
        std::string_view first(state_directory);
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return zp_extend_path_copy(first, ZP_STATS_HISTORY_FILE_NAME);
    }
    if (config_path) {
        const size_t slash = config_path->rfind('/');
        if (slash != std::string::npos)
            return zp_extend_path_copy(slash == 0 ? "/" : config_path->substr(0, slash),
                                       ZP_STATS_HISTORY_FILE_NAME);
    }
    return ZP_STATS_HISTORY_FILE_NAME;
}

// CPU time used by the whole process, in seconds; 0 if the clock cannot be read.
double zp_stats_process_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident memory from the second field of /proc/self/statm, in pages, times the page size.
// Example: 2500 pages of 4096 bytes gives 10000 KiB. Unknown if the file is missing or unreadable.
float zp_stats_process_rss_kib() {
    FILE *f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return ZP_STATS_UNKNOWN;
    unsigned long long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
    std::fclose(f);
    if (!read) return ZP_STATS_UNKNOWN;
    const long page = sysconf(_SC_PAGESIZE);
    return static_cast<float>(double(resident) * double(page > 0 ? page : 4096) / 1024.0);
}

// --- the process-wide history ----------------------------------------------------------

namespace {

// The attribute lets the compiler check the arguments against the format string.
void zp_log_history(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_log_history(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

std::mutex zp_stats_history_mutex;
// Shared between the statistics thread and callers of zp_stats_history_json_string.
zp_stats_history zp_stats_history_global;  // guarded by zp_stats_history_mutex

// The sampling run; touched by the statistics thread only.
struct zp_stats_history_run {
    bool started = false;
    bool unsaved = false;  // samples taken since the last save
    // The reading the next sample's rates are measured from.
    zp_stats_reading last;
    // Monotonic time, in seconds, when the next sample is due.
    zp_timestamp next_sample = 0;
    double minute_s = 60;
    // Ticks that took a sample since the last save; zp_stats_history_save sets it back to 0.
    int minutes_since_save = 0;
    std::string path;
};
zp_stats_history_run zp_history_run;

// Wall-clock time in milliseconds, rounded to the nearest.
int64_t zp_utc_now_ms() {
    return static_cast<int64_t>(std::llround(zp_current_utc_time_secs() * 1000.0));
}

// The whole variable must be a number from 100 up to ZP_STATS_HISTORY_MINUTE_MS; an empty or unset
// variable, or any other value, gives the default, and any other value is logged.
int64_t zp_stats_history_minute_from_environment() {
    const char *text = std::getenv("ZP_STATS_HISTORY_MINUTE_MS");
    if (text == nullptr || *text == '\0') return ZP_STATS_HISTORY_MINUTE_MS;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 100 || value > ZP_STATS_HISTORY_MINUTE_MS) {
        zp_log_history(DEFAULT,
                       "Ignoring ZP_STATS_HISTORY_MINUTE_MS='%.32s' (100 to 60000 ms): the "
                       "statistics history takes a sample a minute",
                       text);
        return ZP_STATS_HISTORY_MINUTE_MS;
    }
    return value;
}

// Aircraft in the table, those with a position, and the farthest position
// heard since `since` (monotonic).
zp_stats_traffic zp_stats_read_traffic(zp_timestamp since, zp_timestamp now) {
    zp_stats_traffic t;
    zp_aircraft_table_lock lock;
    for (const zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next) {
        t.aircraft += 1;
        const bool own = (a->bFlags & ZP_MODES_FLAG_POSITION_VALID) != 0;
        const bool mlat = a->mlat_seen_time != 0 && a->mlat_seen_time > now - 60;
        if (own || mlat) t.positions += 1;
        if (a->position.timestamp > since && a->polar_distance > t.range_nm)
            t.range_nm = a->polar_distance;
    }
    return t;
}

void zp_stats_history_take_sample(const zp_stats_reading &reading) {
    zp_stats_history_run &run = zp_history_run;
    const zp_stats_traffic traffic = zp_stats_read_traffic(run.last.monotonic, reading.monotonic);
    const auto sample = zp_stats_sample_between(run.last, reading, zp_utc_now_ms(), traffic,
                                                zp_stats_process_rss_kib());
    // On a rejected sample run.last stays, so the next sample measures from the older reading.
    if (!sample) return;
    run.last = reading;
    size_t dropped;
    {
        std::lock_guard lock(zp_stats_history_mutex);
        dropped = zp_stats_history_global.add(*sample);
    }
    // Tells zp_stats_history_save that there is something to write.
    run.unsaved = true;
    if (dropped > 0)
        zp_log_history(DEFAULT,
                       "The clock went back: dropped %zu statistics history samples from its "
                       "future",
                       dropped);
}

// Resets the save countdown even when there is nothing to write. The bytes are encoded under the
// mutex and written without it. A failed write leaves unsaved set, so the next save tries again.
void zp_stats_history_save() {
    zp_stats_history_run &run = zp_history_run;
    run.minutes_since_save = 0;
    if (!run.unsaved) return;
    std::string bytes;
    {
        std::lock_guard lock(zp_stats_history_mutex);
        bytes = zp_stats_history_global.encode();
    }
    std::string why;
    if (!zp_stats_history_write_file(run.path, bytes, &why)) {
        zp_log_history(DEFAULT, "Failed to save the statistics history to '%s' (%s); the previous "
                                "file is kept",
                       run.path.c_str(), why.c_str());
        return;
    }
    run.unsaved = false;
}

// A missing file starts an empty history silently. The file is read only if it is regular and no
// larger than ZP_STATS_FILE_MAX; a short read leaves fewer bytes, which decode rejects by size.
// Any failure logs the reason and leaves an empty history with minute_ms.
void zp_stats_history_load(int64_t minute_ms) {
    const std::string &path = zp_history_run.path;
    std::string why;
    bool loaded = false;
    std::string bytes;
    // Not blocking: a FIFO in its place must not hold up the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            zp_log_history(DEFAULT, "Ignoring the statistics history in '%s': %s", path.c_str(),
                           std::strerror(errno));
    } else {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "it is not a regular file";
        } else if (static_cast<uint64_t>(st.st_size) > ZP_STATS_FILE_MAX) {
            why = "it is larger than a history can be";
        } else {
            bytes.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < bytes.size()) {
                const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            bytes.resize(got);
            // reset sets the minute length before decode compares the file's against it.
            std::lock_guard lock(zp_stats_history_mutex);
            zp_stats_history_global.reset(minute_ms);
            loaded = zp_stats_history_global.decode(bytes, zp_utc_now_ms(), &why);
        }
        close(fd);
        if (!loaded) {
            zp_log_history(DEFAULT, "Ignoring the statistics history in '%s': %s", path.c_str(),
                           why.c_str());
        } else {
            size_t minutes, hours;
            {
                std::lock_guard lock(zp_stats_history_mutex);
                minutes = zp_stats_history_global.minutes().size();
                hours = zp_stats_history_global.hours().size();
            }
            zp_log_history(DEFAULT,
                           "Statistics history taken up from '%s': %zu minute and %zu hour "
                           "samples%s%s",
                           path.c_str(), minutes, hours, why.empty() ? "" : "; ", why.c_str());
        }
    }
    // Also covers a file that could not be opened.
    if (!loaded) {
        std::lock_guard lock(zp_stats_history_mutex);
        zp_stats_history_global.reset(minute_ms);
    }
}

}  // namespace

// Must run before tick and stop take effect. It loads the saved history under the current minute
// length, then takes reading as the baseline, with the first sample due one minute later.
void zp_stats_history_start(const zp_stats_reading &reading) {
    zp_stats_history_run &run = zp_history_run;
    const int64_t minute_ms = zp_stats_history_minute_from_environment();
    run = zp_stats_history_run{};
    run.path = zp_stats_history_path(std::getenv("STATE_DIRECTORY"),
                                     zp_settings_get_config_path_copy());
    zp_stats_history_load(minute_ms);
    run.last = reading;
    run.minute_s = double(minute_ms) / 1000.0;
    run.next_sample = reading.monotonic + run.minute_s;
    run.started = true;
}

// read is called only when a sample is due, so readings are not taken on the ticks between.
void zp_stats_history_tick(zp_timestamp monotonic_now, zp_stats_reading (*read)()) {
    zp_stats_history_run &run = zp_history_run;
    if (!run.started || monotonic_now < run.next_sample) return;
    const zp_stats_reading reading = read();
    const double minute_s = run.minute_s;
    zp_stats_history_take_sample(reading);
    // The next sample a minute after this one was due, unless the thread fell
    // far behind (a suspended machine): then a minute from now.
    run.next_sample += minute_s;
    // Example: minute 60 s, due at 1000, machine asleep until 1500: next_sample becomes 1060,
    // which is not past 1500, so it becomes 1560.
    if (run.next_sample <= reading.monotonic) run.next_sample = reading.monotonic + minute_s;
    // Saves once every ZP_STATS_HISTORY_SAVE_MINUTES samples.
    if (++run.minutes_since_save >= ZP_STATS_HISTORY_SAVE_MINUTES) zp_stats_history_save();
}

void zp_stats_history_stop(const zp_stats_reading &reading) {
    zp_stats_history_run &run = zp_history_run;
    if (!run.started) return;
    // A final sample is taken only after at least a sixth of a minute, 10 s for a 60 s minute; the
    // history is saved in either case.
    if (reading.monotonic - run.last.monotonic >= run.minute_s / 6)
        zp_stats_history_take_sample(reading);
    zp_stats_history_save();
    run.started = false;
}

std::string zp_stats_history_json_string(zp_stats_history_range range) {
    // The time is read before locking; the JSON is built under the lock because it points into the
    // rings.
    const int64_t now = zp_utc_now_ms();
    std::lock_guard lock(zp_stats_history_mutex);
    return zp_stats_history_global.json(range, now);
}
