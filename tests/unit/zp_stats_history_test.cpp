// The statistics history: samples from counter readings, the rings and their
// windows, the hour aggregates, the wall clock going back, the saved form and
// its atomic file, and the JSON view.
#include "data/zp_stats_history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// 2025-06-01 00:00 UTC, on an hour.
constexpr int64_t T0 = 1'748'736'000'000;
constexpr int64_t MIN = 60'000;
constexpr int64_t HOUR = 60 * MIN;

// Builds a sample with only its time, its length in seconds and its Mode S rate set. The 60 s
// default makes each minute sample weigh a full minute in the hour means.
zp_stats_sample sample_at(int64_t time_ms, float modes = 1, float seconds = 60) {
    zp_stats_sample s;
    s.time_ms = time_ms;
    s.seconds = seconds;
    s.modes_ps = modes;
    return s;
}

// The minute length goes into the history and into its saved header; a saved form whose header
// gives another length is refused ("ms apart").
std::unique_ptr<zp_stats_history> make_history(int64_t minute_ms = MIN) {
    return std::make_unique<zp_stats_history>(minute_ms);
}

// Collects the minute ring's times from index 0 (the oldest) to the newest, for comparing whole
// orders at once.
std::vector<int64_t> minute_times(const zp_stats_history &h) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < h.minutes().size(); ++i) out.push_back(h.minutes()[i].time_ms);
    return out;
}

// Reads four bytes at `at` as an unsigned little-endian number by shifting them in from the
// highest byte down, so bytes 01 00 00 00 give 1. The string must hold at + 4 bytes.
uint32_t le32(const std::string &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + size_t(i)]);
    return v;
}

// The inverse of le32: stores v lowest byte first over four bytes that must already exist in the
// string.
void put_le32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Sets the trailing CRC of a saved form after the test changed its bytes.
void reseal(std::string &b) {
    // CRC-32 over every byte but the last four, started from zlib's initial value and stored
    // little-endian in those four bytes. A case that alters a header field can then reach the
    // check it targets instead of failing on the checksum.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(b.data()),
                            static_cast<uInt>(b.size() - 4));
    put_le32(b, b.size() - 4, static_cast<uint32_t>(crc));
}

std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class TempFolder {
public:
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal. The folder and everything in it is removed on destruction.
    TempFolder() {
        char pattern[] = "/tmp/zp_stats_history_test_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }
    // Counts the folder's entries; a count of 1 proves that an atomic write left no temporary file
    // beside its target.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(path_), {}));
    }

private:
    fs::path path_;
};

}  // namespace

// The readings are 30 s apart. Mode S: (4000 - 1000) / 30 = 100. DF17: 30 / 30 = 1. Receiver bytes
// in: 3000 / 30 = 100. Mode A/C fell from 5000 to 90, so the newer value is taken as the count
// since the reset: 90 / 30 = 3.
TEST(StatsHistorySample, RatesAreCounterGrowthOverTheElapsedTime) {
    zp_stats_reading a, b;
    a.monotonic = 100;
    b.monotonic = 130;  // 30 s
    a.cpu_seconds = 1.0;
    b.cpu_seconds = 1.6;
    a.counters.modes = 1000;
    b.counters.modes = 4000;
    a.counters.downlink_formats[17] = 10;
    b.counters.downlink_formats[17] = 40;
    a.counters.bytes_in[0] = 500;
    b.counters.bytes_in[0] = 3500;
    a.counters.bytes_out[2] = 7;
    b.counters.bytes_out[2] = 7;
    // The daily roll-over zeroed this one: 90 counted since.
    a.counters.modeac = 5000;
    b.counters.modeac = 90;
    // The wall-clock time, the three gauges (aircraft, positions, range) and the resident memory
    // in KiB pass straight into the sample; only counters become rates.
    const auto s = zp_stats_sample_between(a, b, T0, {12, 9, 143.5}, 2048);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time_ms, T0);
    EXPECT_FLOAT_EQ(s->seconds, 30);
    EXPECT_FLOAT_EQ(s->modes_ps, 100);
    EXPECT_FLOAT_EQ(s->modeac_ps, 3);
    EXPECT_FLOAT_EQ(s->df_ps[17], 1);
    EXPECT_FLOAT_EQ(s->df_ps[4], 0);
    EXPECT_FLOAT_EQ(s->bytes_in_ps[0], 100);
    EXPECT_FLOAT_EQ(s->bytes_out_ps[2], 0);
    // 0.6 s of CPU time over 30 s of elapsed time is 0.02, given as 2 percent.
    EXPECT_FLOAT_EQ(s->cpu_percent, 2);
    EXPECT_FLOAT_EQ(s->aircraft, 12);
    EXPECT_FLOAT_EQ(s->positions, 9);
    EXPECT_FLOAT_EQ(s->range_nm, 143.5f);
    EXPECT_FLOAT_EQ(s->rss_kib, 2048);
    // No time between the readings: no sample (and no division by zero).
    EXPECT_FALSE(zp_stats_sample_between(a, a, T0, {}, 0));
}

// Only exact matches count: a different case, a missing unit, a trailing space, trailing
// characters or another length all give no range.
TEST(StatsHistoryRange, OnlyTheThreeRangesAreKnown) {
    EXPECT_EQ(zp_stats_history_parse_range("1h"), zp_stats_history_range::hour);
    EXPECT_EQ(zp_stats_history_parse_range("24h"), zp_stats_history_range::day);
    EXPECT_EQ(zp_stats_history_parse_range("30d"), zp_stats_history_range::month);
    for (const char *bad : {"", "1H", "24", "30d ", "7d", "24hx"})
        EXPECT_FALSE(zp_stats_history_parse_range(bad)) << bad;
}

// Capacity 4. Pushing 1, 2, 3, popping the front, then pushing 4 and 5 fills the ring with 2 to 5.
// Pushing 6 overwrites the oldest, leaving 3 to 6. pop_back then frees the slot that 7 takes.
TEST(StatsHistoryRing, KeepsTheNewestInOrderThroughWrapsAndRemovals) {
    zp_stats_ring<4> ring;
    auto times = [&ring] {
        std::vector<int64_t> out;
        for (size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i].time_ms);
        return out;
    };
    for (int64_t t : {1, 2, 3}) ring.push_back(sample_at(t));
    ring.pop_front();
    for (int64_t t : {4, 5, 6}) ring.push_back(sample_at(t));
    EXPECT_EQ(times(), (std::vector<int64_t>{3, 4, 5, 6}));
    ring.pop_back();
    ring.push_back(sample_at(7));
    EXPECT_EQ(times(), (std::vector<int64_t>{3, 4, 5, 7}));
    // Each of these five pushes into a full ring drops the oldest sample, so only the last four
    // remain.
    for (int64_t t : {8, 9, 10, 11, 12}) ring.push_back(sample_at(t));
    EXPECT_EQ(times(), (std::vector<int64_t>{9, 10, 11, 12}));
    while (!ring.empty()) ring.pop_front();
    ring.push_back(sample_at(13));
    EXPECT_EQ(times(), (std::vector<int64_t>{13}));
    ring.clear();
    ring.push_back(sample_at(14));
    ring.push_back(sample_at(15));
    EXPECT_EQ(times(), (std::vector<int64_t>{14, 15}));
}

// Bounded memory: whatever runs, the rings hold at most a day of minutes and
// 30 days of hours, and nothing older than its window.
TEST(StatsHistory, RingsKeepTheirWindowAndNoMore) {
    auto h = make_history();
    // There are 1740 minute samples and the ring keeps 1440, so the oldest kept is minute 1740 -
    // 1440 + 1 = 301. A sample ending at minute m belongs to hour (m - 1) / 60, so minute 1740
    // still lies in hour 28.
    for (int64_t m = 1; m <= 1440 + 300; ++m) h->add(sample_at(T0 + m * MIN, float(m)));
    ASSERT_EQ(h->minutes().size(), 1440u);
    EXPECT_EQ(h->minutes()[0].time_ms, T0 + 301 * MIN);
    EXPECT_EQ(h->minutes().back().time_ms, T0 + 1740 * MIN);
    // 28 hours were closed (the 29th is open).
    EXPECT_EQ(h->hours().size(), 28u);

    // One sample an hour for 40 days.
    auto sparse = make_history();
    // This is one sample at minute 59 of each hour over 960 hours, of which the ring keeps the 720
    // newest.
    for (int64_t n = 1; n <= 40 * 24; ++n) sparse->add(sample_at(T0 + n * HOUR - MIN));
    EXPECT_EQ(sparse->hours().size(), 720u);
    const int64_t newest = T0 + 40 * 24 * HOUR - MIN;
    // The oldest kept hour must end within the 720 hours before the newest sample.
    EXPECT_GT(sparse->hours()[0].time_ms + HOUR, newest - 720 * HOUR);
    for (size_t i = 1; i < sparse->hours().size(); ++i)
        EXPECT_EQ(sparse->hours()[i].time_ms - sparse->hours()[i - 1].time_ms, HOUR);
    // With one sample an hour, a day's minute window holds about 24 of them.
    EXPECT_LE(sparse->minutes().size(), 25u);
}

TEST(StatsHistory, AnHourAggregatesItsMinutes) {
    auto h = make_history();
    // Two minutes of the first hour, the second one short (the client stopped).
    zp_stats_sample a = sample_at(T0 + 10 * MIN, 10, 60);
    a.range_nm = 120;
    a.rss_kib = 9000;
    a.cpu_percent = 1.0f;
    a.aircraft = 30;
    a.bytes_out_ps[1] = 100;
    zp_stats_sample b = sample_at(T0 + 60 * MIN, 50, 20);  // ends on the hour: still hour 0
    b.range_nm = 80;
    b.rss_kib = 12000;
    b.cpu_percent = ZP_STATS_UNKNOWN;
    b.aircraft = 10;
    b.bytes_out_ps[1] = 500;
    h->add(a);
    h->add(b);
    // A sample closes an hour only when it falls in a later one; until then open_hour gives the
    // running aggregate.
    EXPECT_TRUE(h->hours().empty());
    const auto open = h->open_hour();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->time_ms, T0);

    // This sample ends at minute 61, which lies in hour 1, so hour 0 closes.
    h->add(sample_at(T0 + 61 * MIN, 7));
    ASSERT_EQ(h->hours().size(), 1u);
    const zp_stats_sample &hour = h->hours()[0];
    EXPECT_EQ(hour.time_ms, T0);
    EXPECT_FLOAT_EQ(hour.seconds, 80);
    // Rates are weighted by seconds: (600 + 1000) / 80 = 20.
    EXPECT_FLOAT_EQ(hour.modes_ps, (10 * 60 + 50 * 20) / 80.0f);       // weighted mean
    EXPECT_FLOAT_EQ(hour.aircraft, (30 * 60 + 10 * 20) / 80.0f);
    EXPECT_FLOAT_EQ(hour.bytes_out_ps[1], (100 * 60 + 500 * 20) / 80.0f);
    EXPECT_FLOAT_EQ(hour.range_nm, 120);                                 // maximum
    EXPECT_FLOAT_EQ(hour.rss_kib, 12000);                                // maximum
    // b's unknown CPU is left out, so the hour takes a's 1.0 alone and not a mean with NaN.
    EXPECT_FLOAT_EQ(hour.cpu_percent, 1.0f);                             // unknown left out
    // The new hour is open with its one minute.
    EXPECT_FLOAT_EQ(h->open_hour()->modes_ps, 7);
    EXPECT_EQ(h->open_hour()->time_ms, T0 + HOUR);

    // A gap of several hours closes only the hour that had samples.
    h->add(sample_at(T0 + 5 * HOUR + MIN));
    ASSERT_EQ(h->hours().size(), 2u);
    EXPECT_EQ(h->hours()[1].time_ms, T0 + HOUR);
}

TEST(StatsHistory, TheOrderHoldsWhenTheWallClockGoesBack) {
    struct Case {
        const char *name;
        int64_t next;        // the time of the next sample
        size_t dropped;      // samples dropped
        int64_t stamped;     // the time the new sample gets
        size_t minutes;      // minute samples afterwards
    };
    // The sample at T0 + 3 h lies in hour 2, so hours 0 and 1 are closed and hour 2 is open.
    const int64_t last = T0 + 3 * HOUR;  // 180 samples from T0 + 1 min to T0 + 3 h
    // Small steps back and repeats are stamped 1 ms after the newest sample and nothing is
    // dropped. A time like 5000 ms, far before the whole history, is not taken as a real clock
    // step.
    const Case cases[] = {
        {"a small step back: just after the newest", last - 5 * MIN, 0, last + 1, 181},
        {"the same time again", last, 0, last + 1, 181},
        // Minutes T0 + 2 h to T0 + 3 h, and the closed hour the new sample reopens.
        {"an hour back on a set clock: the clock's future goes", last - HOUR, 61 + 1,
         last - HOUR, 120},
        {"a clock not set yet: never trusted that far", 5'000, 0, last + 1, 181},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_history();
        for (int64_t m = 1; m <= 180; ++m) h->add(sample_at(T0 + m * MIN));
        ASSERT_EQ(h->hours().size(), 2u);
        // add returns the number of samples it dropped to keep the order.
        EXPECT_EQ(h->add(sample_at(c.next)), c.dropped);
        EXPECT_EQ(h->minutes().back().time_ms, c.stamped);
        EXPECT_EQ(h->minutes().size(), c.minutes);
        const auto times = minute_times(*h);
        // Sorted with no equal neighbours means the times strictly increase.
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
        // No closed hour may start at or after the newest minute, even when the newest sample
        // reopened an hour.
        for (size_t i = 0; i < h->hours().size(); ++i)
            EXPECT_LT(h->hours()[i].time_ms, h->minutes().back().time_ms);
        // Once the clock is past the newest sample, samples carry their own times again.
        h->add(sample_at(c.stamped + MIN));
        EXPECT_EQ(h->minutes().back().time_ms, c.stamped + MIN);
    }
}

// Every seventh sample has an unknown CPU value, so minutes[6] (m = 7) must come back as NaN.
// minutes[10] is m = 11. The 150 minutes close hours 0 and 1 and leave hour 2 open.
TEST(StatsHistoryFile, TheSavedFormRestoresEverySample) {
    auto h = make_history();
    for (int64_t m = 1; m <= 150; ++m) {
        zp_stats_sample s = sample_at(T0 + m * MIN, float(m) / 3);
        s.df_ps[11] = float(m);
        s.bytes_in_ps[3] = 1e6f + float(m);
        s.cpu_percent = m % 7 ? float(m) / 100 : ZP_STATS_UNKNOWN;
        s.rss_kib = 5000.5f;
        h->add(s);
    }
    const std::string saved = h->encode();
    auto back = make_history();
    std::string why = "unset";
    // The reason string starts as "unset" to show that a successful decode clears it.
    ASSERT_TRUE(back->decode(saved, T0 + 151 * MIN, &why)) << why;
    EXPECT_EQ(why, "");
    EXPECT_EQ(back->minutes().size(), 150u);
    EXPECT_EQ(back->hours().size(), 2u);
    // Decoding and encoding again must give back the very same bytes.
    EXPECT_EQ(back->encode(), saved);
    EXPECT_TRUE(std::isnan(back->minutes()[6].cpu_percent));
    EXPECT_FLOAT_EQ(back->minutes()[10].df_ps[11], 11);

    // Taken up a day and a half later: the minutes are past their window, the hours not.
    ASSERT_TRUE(back->decode(saved, T0 + 36 * HOUR, &why)) << why;
    EXPECT_EQ(back->minutes().size(), 0u);
    EXPECT_EQ(back->hours().size(), 2u);
    // The open hour of the saved history closes with the next sample after the restart.
    back->add(sample_at(T0 + 36 * HOUR));
    EXPECT_EQ(back->hours().size(), 2u);  // its minutes were gone: nothing to close
    // At T0 + 160 min minutes 121 to 150 of hour 2 are still kept. The sample at minute 200 lies
    // in hour 3 and closes hour 2 from 30 full minutes: 1800 s.
    ASSERT_TRUE(back->decode(saved, T0 + 160 * MIN, &why)) << why;
    back->add(sample_at(T0 + 200 * MIN));
    ASSERT_EQ(back->hours().size(), 3u);
    EXPECT_EQ(back->hours()[2].time_ms, T0 + 2 * HOUR);
    EXPECT_FLOAT_EQ(back->hours()[2].seconds, 30 * 60);
}

TEST(StatsHistoryFile, BadFilesAreRefusedWithAReason) {
    auto h = make_history();
    for (int64_t m = 1; m <= 70; ++m) h->add(sample_at(T0 + m * MIN));
    const std::string good = h->encode();
    // The header is 8 bytes followed by five 32-bit fields. The cases below change the fields at
    // offsets 8, 12, 16 and 20.
    const size_t header = 8 + 5 * 4;
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", "", "not a statistics history"});
    cases.push_back({"foreign", "{\"aircraft\": []}\n", "not a statistics history"});
    cases.push_back({"header only", good.substr(0, header), "truncated"});
    cases.push_back({"cut in a sample", good.substr(0, good.size() - 50), "truncated"});
    // Cutting a single byte off shortens the trailing checksum, and that too must count as
    // truncated.
    cases.push_back({"one byte short", good.substr(0, good.size() - 1), "truncated"});
    // One byte more than the header's sample count allows is refused by comparing the size with
    // that count.
    cases.push_back({"trailing bytes", good + "x", "its header says"});
    std::string flipped = good;
    // A bit inside the sample data is flipped without resealing, so only the checksum can catch
    // it.
    flipped[header + 100] ^= 0x10;
    cases.push_back({"a flipped bit", flipped, "checksum"});
    std::string version = good;
    put_le32(version, 8, 2);
    reseal(version);
    cases.push_back({"a later version", version, "version 2"});
    std::string floats = good;
    put_le32(floats, 12, le32(good, 12) + 1);
    reseal(floats);
    cases.push_back({"another sample layout", floats, "values per sample"});
    std::string minute = good;
    put_le32(minute, 16, 1000);
    reseal(minute);
    cases.push_back({"another sample interval", minute, "ms apart"});
    std::string huge = good;
    // The largest 32-bit count is far more samples than the bytes could hold.
    put_le32(huge, 20, 0xffffffffu);
    reseal(huge);
    cases.push_back({"an impossible count", huge, "more samples"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto target = make_history();
        // The target holds a sample before decoding, so the empty checks show that a refused file
        // also clears what was there.
        target->add(sample_at(T0));
        std::string why;
        // The time passed lies just after the 70 saved minutes, so a good file would keep them
        // all.
        EXPECT_FALSE(target->decode(c.bytes, T0 + 71 * MIN, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_TRUE(target->minutes().empty());
        EXPECT_TRUE(target->hours().empty());
    }
}

TEST(StatsHistoryFile, SamplesOutOfOrderOrWithoutTimeAreSkipped) {
    auto h = make_history();
    for (int64_t m = 1; m <= 5; ++m) h->add(sample_at(T0 + m * MIN, float(m)));
    std::string bytes = h->encode();
    const size_t first = 8 + 5 * 4;
    // Each sample is an 8-byte time followed by four bytes for each stored value.
    const size_t size = 8 + ZP_STATS_SAMPLE_FLOATS * 4;
    // The third sample gets the first one's time; the fifth a time before 1970.
    std::memcpy(&bytes[first + 2 * size], &bytes[first], 8);
    // Setting all eight time bytes to 0xff gives the signed time -1.
    std::memset(&bytes[first + 4 * size], 0xff, 8);
    reseal(bytes);
    std::string why;
    ASSERT_TRUE(h->decode(bytes, T0 + 6 * MIN, &why));
    // The decode still succeeds and its reason gives how many samples were skipped.
    EXPECT_NE(why.find("2 samples"), std::string::npos) << why;
    // The third sample no longer comes after the second and the fifth has no valid time, so
    // minutes 1, 2 and 4 remain.
    EXPECT_EQ(minute_times(*h), (std::vector<int64_t>{T0 + MIN, T0 + 2 * MIN, T0 + 4 * MIN}));
}

TEST(StatsHistoryFile, AtomicWriteReplacesTheFileOrLeavesItAsItWas) {
    TempFolder folder;
    const std::string path = (folder.path() / "history.bin").string();
    std::string why;
    // What a crash in the middle of an earlier save left behind.
    std::ofstream(path + ".tmp") << "half a history";
    ASSERT_TRUE(zp_stats_history_write_file(path, "first", &why)) << why;
    EXPECT_EQ(read_file(path), "first");
    // The leftover "<path>.tmp" from the earlier crash must not survive the write: only the target
    // remains.
    EXPECT_EQ(folder.entries(), 1u);
    ASSERT_TRUE(zp_stats_history_write_file(path, "second version", &why)) << why;
    EXPECT_EQ(read_file(path), "second version");
    EXPECT_EQ(folder.entries(), 1u);

    // A full disk (here: the file size limit) fails the write: the old file
    // stays whole and no temporary file is left behind.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // With SIGXFSZ ignored, passing the file size limit makes the write fail with an error instead
    // of ending the process. The 4096-byte limit is far below the 100000 bytes written.
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = zp_stats_history_write_file(path, std::string(100000, 'x'), &why);
    // The limit and the handler are put back before any check, so a failing expectation cannot
    // leave them set for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(written);
    EXPECT_NE(why.find("write"), std::string::npos) << why;
    EXPECT_EQ(read_file(path), "second version");
    EXPECT_EQ(folder.entries(), 1u);

    // A folder that does not exist.
    EXPECT_FALSE(zp_stats_history_write_file((folder.path() / "gone" / "h.bin").string(), "x", &why));
    // The reason must show that the file could not be created, not that a write failed.
    EXPECT_NE(why.find("create"), std::string::npos) << why;
}

TEST(StatsHistoryFile, TheFileLivesInTheStateFolderElseBesideTheConfiguration) {
    const std::string name = ZP_STATS_HISTORY_FILE_NAME;
    // The state folder wins over the configuration's folder. A colon-separated list uses its first
    // folder. An empty or null state folder falls back to the configuration's directory, or to the
    // bare name when that path has no directory or there is no configuration. "/c.json" keeps the
    // root "/".
    EXPECT_EQ(zp_stats_history_path("/var/lib/rudozori", "/etc/rudozori/c.json"),
              "/var/lib/rudozori/" + name);
    EXPECT_EQ(zp_stats_history_path("/var/lib/a:/var/lib/b", std::nullopt), "/var/lib/a/" + name);
    EXPECT_EQ(zp_stats_history_path("", std::string("/etc/rudozori/c.json")), "/etc/rudozori/" + name);
    EXPECT_EQ(zp_stats_history_path(nullptr, std::string("conf/c.json")), "conf/" + name);
    EXPECT_EQ(zp_stats_history_path(nullptr, std::string("/c.json")), "/" + name);
    EXPECT_EQ(zp_stats_history_path(nullptr, std::string("c.json")), name);
    EXPECT_EQ(zp_stats_history_path(nullptr, std::nullopt), name);
}

TEST(StatsHistoryJson, EachRangeShowsItsSamplesInColumns) {
    auto h = make_history();
    for (int64_t m = 1; m <= 150; ++m) {
        zp_stats_sample s = sample_at(T0 + m * MIN, 2000.4f);
        if (m == 150) s.df_ps[17] = 12.5f;
        s.rss_kib = m == 150 ? ZP_STATS_UNKNOWN : 6000;
        s.bytes_out_ps[3] = 0.004f;
        h->add(s);
    }
    // "now" lies one second after the newest sample, so the last hour holds minutes 91 to 150.
    const int64_t now = T0 + 150 * MIN + 1000;

    const auto hour = nlohmann::json::parse(h->json(zp_stats_history_range::hour, now));
    EXPECT_EQ(hour["range"], "1h");
    EXPECT_EQ(hour["interval"], 60);
    ASSERT_EQ(hour["time"].size(), 60u);
    // Times are given in whole seconds.
    EXPECT_EQ(hour["time"][0], (T0 + 91 * MIN) / 1000);
    EXPECT_EQ(hour["time"][59], (T0 + 150 * MIN) / 1000);
    // The stored 2000.4 is expected as 2000 while 0.004 stays 0.004, so output is not cut to a
    // fixed number of decimals.
    EXPECT_EQ(hour["modes"][0], 2000);
    // Only downlink formats with a nonzero rate get a column. Format 17 is heard only in the last
    // minute, so its column is zero elsewhere.
    EXPECT_EQ(hour["df"].size(), 1u);  // only the formats heard
    EXPECT_EQ(hour["df"]["17"][59], 12.5);
    EXPECT_EQ(hour["df"]["17"][0], 0);
    // The unknown memory value is written as null, not as a number.
    EXPECT_TRUE(hour["rss_kib"][59].is_null());
    EXPECT_EQ(hour["bytes_out"]["web"][0], 0.004);
    for (const char *column : {"seconds", "modeac", "crc_bad", "crc_corrected", "aircraft",
                               "positions", "range_nm", "cpu_percent", "rss_kib"})
        EXPECT_EQ(hour[column].size(), 60u) << column;
    for (const char *channel : {"receiver", "service", "mlat", "web"})
        EXPECT_EQ(hour["bytes_in"][channel].size(), 60u) << channel;

    const auto day = nlohmann::json::parse(h->json(zp_stats_history_range::day, now));
    EXPECT_EQ(day["time"].size(), 150u);

    const auto month = nlohmann::json::parse(h->json(zp_stats_history_range::month, now));
    // The month range uses the hour ring plus the open hour's running aggregate.
    EXPECT_EQ(month["interval"], 3600);
    // Two closed hours and the open one.
    EXPECT_EQ(month["time"], (nlohmann::json{T0 / 1000, (T0 + HOUR) / 1000, (T0 + 2 * HOUR) / 1000}));
    EXPECT_EQ(month["seconds"][2], 30 * 60);
    // The open hour's memory maximum leaves out minute 150's unknown value and keeps 6000.
    EXPECT_EQ(month["rss_kib"][2], 6000);

    // Nothing yet: empty columns, still a whole document.
    auto empty = make_history();
    // An empty history still gives every key, with empty arrays and an empty format object.
    const auto none = nlohmann::json::parse(empty->json(zp_stats_history_range::month, now));
    EXPECT_TRUE(none["time"].empty());
    EXPECT_TRUE(none["df"].empty());
}
