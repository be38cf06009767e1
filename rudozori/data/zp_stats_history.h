// zp_stats_history: the statistics history behind the charts of the
// statistics page. One sample a minute is kept for 24 hours and one an hour
// for 30 days, in rings of fixed size, so the memory it takes is bounded.
// The history is saved in the state folder every 10 minutes and at shutdown,
// and taken up again at start.
//
// A minute sample holds the means over its minute of the counters' rates
// (messages by kind and downlink format, CRC, bytes in and out per channel),
// the CPU the process used in it (exact, from the process CPU clock), the
// aircraft in the table and those with a position at its end, the farthest
// position heard in it and the resident memory at its end. An hour sample
// aggregates the minute samples of one clock hour: rates, CPU and the aircraft
// counts are means weighted by the seconds each minute covers, the range and
// the memory are maxima, and its seconds are the sum (less than 3600 when the
// client did not run the whole hour). Unknown values are NaN and left out of
// the aggregates.
//
// Times are UTC milliseconds; a minute sample carries the end of its minute,
// an hour sample the start of its hour. Samples stay in time order whatever
// the wall clock does: see zp_stats_history::add.
//
// Ownership and locking: the statistics thread takes the samples and saves
// them; the web server reads them. A mutex inside the module guards the
// global history; it is held for no file I/O and no other lock is taken
// under it (the aircraft are counted before it is taken).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../inc/zp_helpers.h"

inline constexpr int ZP_STATS_HISTORY_DOWNLINK_FORMATS = 25;
// The byte channels of the statistics record: receiver, the service (uploads,
// stream, updates), MLAT, the local web server.
inline constexpr int ZP_STATS_HISTORY_CHANNELS = 4;
inline constexpr size_t ZP_STATS_HISTORY_MINUTES = 24 * 60;
inline constexpr size_t ZP_STATS_HISTORY_HOURS = 30 * 24;
inline constexpr int64_t ZP_STATS_HISTORY_MINUTE_MS = 60 * 1000;
// Saved every this many minutes (and at shutdown).
inline constexpr int ZP_STATS_HISTORY_SAVE_MINUTES = 10;
inline constexpr const char *ZP_STATS_HISTORY_FILE_NAME = "rudozori-stats-history.bin";

// The cumulative counters a sample is the difference of.
struct zp_stats_counters {
    uint64_t modes = 0;
    uint64_t modeac = 0;
    uint64_t crc_bad = 0;
    uint64_t crc_corrected = 0;
    std::array<uint64_t, ZP_STATS_HISTORY_DOWNLINK_FORMATS> downlink_formats{};
    std::array<uint64_t, ZP_STATS_HISTORY_CHANNELS> bytes_in{};
    std::array<uint64_t, ZP_STATS_HISTORY_CHANNELS> bytes_out{};
};

// The counters at one moment, with that moment on the monotonic clock and the
// process CPU time used so far (seconds).
struct zp_stats_reading {
    zp_stats_counters counters;
    zp_timestamp monotonic = 0;
    double cpu_seconds = 0;
};

// What the aircraft table shows at the end of a sample.
struct zp_stats_traffic {
    double aircraft = 0;
    double positions = 0;
    double range_nm = 0;  // farthest position heard within the sample; 0 when none
};

inline constexpr float ZP_STATS_UNKNOWN = std::numeric_limits<float>::quiet_NaN();

struct zp_stats_sample {
    int64_t time_ms = 0;
    // The floats below are saved in this order (zp_stats_sample_floats).
    float seconds = 0;  // the time the sample covers
    float modes_ps = 0;
    float modeac_ps = 0;
    float crc_bad_ps = 0;
    float crc_corrected_ps = 0;
    std::array<float, ZP_STATS_HISTORY_DOWNLINK_FORMATS> df_ps{};
    std::array<float, ZP_STATS_HISTORY_CHANNELS> bytes_in_ps{};
    std::array<float, ZP_STATS_HISTORY_CHANNELS> bytes_out_ps{};
    float aircraft = 0;
    float positions = 0;
    float range_nm = 0;
    float cpu_percent = ZP_STATS_UNKNOWN;  // of one core
    float rss_kib = ZP_STATS_UNKNOWN;
};
inline constexpr size_t ZP_STATS_SAMPLE_FLOATS = 1 + 4 + ZP_STATS_HISTORY_DOWNLINK_FORMATS +
                                                 2 * ZP_STATS_HISTORY_CHANNELS + 5;

// The sample between two readings (nullopt when no time passed between
// them). A counter lower than before was reset (the daily roll-over): what it
// counted since is taken as the whole difference. rss_kib may be NaN.
std::optional<zp_stats_sample> zp_stats_sample_between(const zp_stats_reading &before,
                                                       const zp_stats_reading &after,
                                                       int64_t utc_ms,
                                                       const zp_stats_traffic &traffic,
                                                       float rss_kib);

// A ring of the newest N samples, oldest first. Its storage is reserved for
// N samples at the first one and only filled as samples come, so a history
// that is young (or unused) takes no more memory than it holds.
template <size_t N>
class zp_stats_ring {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    static constexpr size_t capacity() { return N; }
    const zp_stats_sample &operator[](size_t i) const { return items_[(first_ + i) % N]; }
    const zp_stats_sample &back() const { return (*this)[count_ - 1]; }
    void push_back(const zp_stats_sample &s) {
        if (count_ == N) {
            items_[first_] = s;
            first_ = (first_ + 1) % N;
            return;
        }
        // Until the storage is full, the samples lie within it and the next
        // place is either its end or a place given back by pop_back.
        const size_t at = (first_ + count_) % N;
        if (at == items_.size()) {
            if (items_.capacity() < N) items_.reserve(N);
            items_.push_back(s);
        } else {
            items_[at] = s;
        }
        ++count_;
    }
    void pop_front() {
        if (count_ == 0) return;
        first_ = (first_ + 1) % N;
        --count_;
    }
    void pop_back() {
        if (count_ > 0) --count_;
    }
    void clear() {
        items_.clear();
        first_ = count_ = 0;
    }

private:
    std::vector<zp_stats_sample> items_;
    size_t first_ = 0;
    size_t count_ = 0;
};

enum class zp_stats_history_range { hour, day, month };
// "1h", "24h", "30d"; nullopt for anything else.
std::optional<zp_stats_history_range> zp_stats_history_parse_range(std::string_view text);

class zp_stats_history {
public:
    // minute_ms is the length of a "minute" (shortened only by tests); an
    // hour is 60 of them.
    explicit zp_stats_history(int64_t minute_ms = ZP_STATS_HISTORY_MINUTE_MS);
    // Empties the history and sets the minute length.
    void reset(int64_t minute_ms);

    int64_t minute_ms() const { return minute_ms_; }
    int64_t hour_ms() const { return 60 * minute_ms_; }

    // Adds a minute sample. When its minute begins a new clock hour, the hour
    // before is aggregated into the hour ring first. Samples older than their
    // window are dropped.
    //
    // Wall clock going back: a sample not later than the newest one is moved
    // to just after it (a millisecond), so the order holds and the times are
    // true again once the clock has passed the newest sample. When
    // the clock went back by more than 10 minutes to a plausible date (it was
    // ahead, and has been set right), the samples from the clock's future are
    // dropped instead, and the count of dropped samples is returned; a clock
    // not yet set (before 2020, a board without a real-time clock) is never
    // trusted that far.
    size_t add(zp_stats_sample sample);

    const zp_stats_ring<ZP_STATS_HISTORY_MINUTES> &minutes() const { return minutes_; }
    const zp_stats_ring<ZP_STATS_HISTORY_HOURS> &hours() const { return hours_; }
    // The aggregate of the newest hour, still open (nullopt when empty).
    std::optional<zp_stats_sample> open_hour() const;
    void clear();

    // The saved form: a header (magic, version, floats per sample, minute
    // length, counts), the samples, and a CRC-32 of everything before it.
    // Numbers are little-endian.
    std::string encode() const;
    // Replaces the history with the saved form. On failure the history is
    // left empty and why says what was wrong (one line for the log). Samples
    // out of time order, or with a time no clock could give, are skipped;
    // samples older than their window at now_ms are dropped.
    bool decode(std::string_view bytes, int64_t now_ms, std::string *why);

    // The JSON document of the web route: the samples of the range ending at
    // now_ms (for 30 d with the open hour last), in columns.
    std::string json(zp_stats_history_range range, int64_t now_ms) const;

private:
    int64_t bucket(int64_t time_ms) const;
    std::optional<zp_stats_sample> aggregate_bucket(int64_t bucket) const;
    void prune(int64_t now_ms);

    int64_t minute_ms_;
    zp_stats_ring<ZP_STATS_HISTORY_MINUTES> minutes_;
    zp_stats_ring<ZP_STATS_HISTORY_HOURS> hours_;
};

// Writes bytes to path atomically: a temporary file in the same folder,
// written and flushed to the disk, renamed over path, then the folder flushed.
// On any failure the temporary file is removed and path keeps what it had;
// why says what failed.
bool zp_stats_history_write_file(const std::string &path, std::string_view bytes,
                                 std::string *why);

// The file of the history: in the state folder ($STATE_DIRECTORY, which the
// service manager sets), else beside the configuration file.
std::string zp_stats_history_path(const char *state_directory,
                                  const std::optional<std::string> &config_path);

// --- the process-wide history, run by the statistics thread -----------------------

// Takes the saved history up again and starts sampling from reading. The
// minute length is ZP_STATS_HISTORY_MINUTE_MS from the environment when set
// (tests), else one minute.
void zp_stats_history_start(const zp_stats_reading &reading);
// Called by the statistics thread at every tick: does nothing until a
// minute has passed, then takes a sample (reading the counters through read)
// and, every 10 minutes, saves.
void zp_stats_history_tick(zp_timestamp monotonic_now, zp_stats_reading (*read)());
// At shutdown: a last sample for the part of a minute since the previous one
// (when it covers at least a sixth of a minute), then a save.
void zp_stats_history_stop(const zp_stats_reading &reading);
// The document of /ajax/stats_history.
std::string zp_stats_history_json_string(zp_stats_history_range range);
// The process CPU time used so far, in seconds.
double zp_stats_process_cpu_seconds();
// Resident memory of the process in KiB; NaN when unknown.
float zp_stats_process_rss_kib();
