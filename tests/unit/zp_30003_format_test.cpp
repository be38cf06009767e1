/*
 * Tests the SBS line handling from the single line up to the reader thread. The parser turns one
 * line into named fields and counts it under a downlink format. The framing cuts a byte stream
 * into lines, skips the partial first line and drops overflowing ones. The reader gives up on a
 * quiet socket after a format-dependent timeout. Whole recordings applied line by line must give
 * the same aircraft table as when streamed through framing. The data stats counters, aircraft
 * list, settings and thread state are all global, so tests compare counter deltas, not absolute
 * values, and empty the table or restore settings when they finish.
 */
#include "formats/zp_30003_format.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/zp_data_stats.h"
#include "inc/zp_thread_manager.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

// 22 fields with no trailing carriage return, so each test appends "\r" or a line feed itself; the
// last field "0" is the on-ground flag the tests check.
const std::string kSampleLine =
    "MSG,3,1,1,4840D6,1,2008/11/28,23:48:18.611,2008/11/28,23:48:18.611,,37000,,,51.45735,"
    "-1.02826,,,0,0,0,0";

// Splits on every comma and keeps empty fields, so a 22-field line gives 22 strings and field
// indices match the SBS positions.
std::vector<std::string> split_commas(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields nothing after a final comma, so "a,b," would give two fields; the empty last
    // field is added back to give three.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// Inverse of split_commas: join_commas(split_commas(x)) == x for any line, including one ending in
// a comma.
std::string join_commas(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
    return line;
}

// The line with its generated and logged times set to now (local time, as the
// aircraft update reads them), so that it passes the real-time checks.
std::string at_now(const std::string &line) {
    std::vector<std::string> fields = split_commas(line);
    // Lines too short to hold the four date and time fields (indices 6 to 9) are returned
    // unchanged.
    if (fields.size() < 10) return line;
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16], time_of_day[16];
    std::strftime(date, sizeof(date), "%Y/%m/%d", &local);
    std::strftime(time_of_day, sizeof(time_of_day), "%H:%M:%S.000", &local);
    // Fields 6 and 8 are the generated and logged dates, 7 and 9 their times; both pairs get the
    // same local time, with milliseconds zeroed.
    fields[6] = fields[8] = date;
    fields[7] = fields[9] = time_of_day;
    return join_commas(fields);
}

// Returns everything work printed to stdout; only one capture can be open at a time, so work must
// not capture again.
std::string capture_of(const std::function<void()> &work) {
    testing::internal::CaptureStdout();
    work();
    return testing::internal::GetCapturedStdout();
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // Restarting the search at at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// --- parser ------------------------------------------------------------------

TEST(Sbs30003Parser, SampleLineGivesItsNamedFields) {
    const auto packet = zp_30003_parser(kSampleLine + "\r");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->msg_type, "MSG");
    EXPECT_EQ(packet->msg_subtype, 3);
    EXPECT_EQ(packet->hex_code, "4840D6");
    EXPECT_EQ(packet->date_time_generated, "2008/11/28 23:48:18.611");
    EXPECT_EQ(packet->date_time_logged, "2008/11/28 23:48:18.611");
    // Empty fields come back as nullopt and set ones as strings; each date and its time are joined
    // with one space.
    EXPECT_EQ(packet->callsign, std::nullopt);
    EXPECT_EQ(packet->altitude, "37000");
    EXPECT_EQ(packet->speed, std::nullopt);
    EXPECT_EQ(packet->latitude, "51.45735");
    EXPECT_EQ(packet->longitude, "-1.02826");
    EXPECT_EQ(packet->squawk, std::nullopt);
    EXPECT_EQ(packet->ground_flag, "0");
}

TEST(Sbs30003Parser, LinesEndingInCrLfOrLfAloneReadAlike) {
    const struct {
        const char *name;
        std::string line;
        int subtype;
    } cases[] = {
        {"last field set", kSampleLine, 3},
        {"MSG 5, last field empty",
         "MSG,5,1,1,400159,1,2018/04/03,19:02:28.345,2018/04/10,21:24:39.437,,2675,,,,,,,0,,0,",
         5},
        {"MSG 7, last fields empty",
         "MSG,7,1,1,504DD9,1,2018/04/03,19:02:28.285,2018/04/10,21:24:39.437,,6425,,,,,,,,,,", 7},
        {"MSG 8, all values empty",
         "MSG,8,1,1,400159,1,2018/04/03,19:02:28.136,2018/04/10,21:24:39.436,,,,,,,,,,,,", 8},
    };
    // Each line is parsed with and without a trailing "\r", and both parses must give the same
    // values, including an empty last field.
    for (const auto &c : cases) {
        const auto with_cr = zp_30003_parser(c.line + "\r");
        const auto lf_only = zp_30003_parser(c.line);
        ASSERT_TRUE(with_cr) << c.name;
        ASSERT_TRUE(lf_only) << c.name;
        EXPECT_EQ(lf_only->msg_subtype, c.subtype) << c.name;
        EXPECT_EQ(lf_only->altitude, with_cr->altitude) << c.name;
        EXPECT_EQ(lf_only->ground_flag, with_cr->ground_flag) << c.name;
        EXPECT_EQ(lf_only->date_time_logged, with_cr->date_time_logged) << c.name;
    }
    // The on-ground flag keeps its only character either way.
    EXPECT_EQ(zp_30003_parser(kSampleLine)->ground_flag, "0");
}

TEST(Sbs30003Parser, RefusesLinesThatAreNotExactly22FieldsOfMsg) {
    const std::string base = kSampleLine;
    // Replaces one field of the sample line and appends "\r", so only that field differs from a
    // line that parses.
    auto with_field = [&](size_t index, const std::string &value) {
        auto fields = split_commas(base);
        fields[index] = value;
        return join_commas(fields) + "\r";
    };
    const struct {
        const char *name;
        std::string line;
    } cases[] = {
        {"21 fields", base.substr(0, base.rfind(',')) + "\r"},
        {"empty 23rd field", base + ",\r"},
        {"not MSG", with_field(0, "STA")},
        {"empty message type", with_field(0, "")},
        {"no transmission type", with_field(1, "")},
        {"empty line", ""},
        {"lone carriage return", "\r"},
    };
    for (const auto &c : cases) EXPECT_EQ(zp_30003_parser(c.line), std::nullopt) << c.name;
    // The message type check is only a prefix test, so "MSGX" is accepted.
    EXPECT_TRUE(zp_30003_parser(with_field(0, "MSGX"))) << "field 0 only has to begin with MSG";
}

TEST(Sbs30003Parser, NonEmpty23rdFieldIsLoggedAndLineStillParsed) {
    std::optional<zp_30003_packet> packet;
    // A non-empty 23rd field is printed once with the "[V]" tag, yet the packet is still returned
    // from the first 22 fields.
    const std::string out = capture_of([&] { packet = zp_30003_parser(kSampleLine + ",extra\r"); });
    EXPECT_EQ(count_of(out, "Found unexpected additional 30003 packet field, aborting..."), 1u)
        << out;
    EXPECT_NE(out.find("[V]"), std::string::npos) << out;
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->hex_code, "4840D6");
    // The 22nd field ended at the comma, so it keeps its character.
    EXPECT_EQ(packet->ground_flag, "0");
}

TEST(Sbs30003Parser, DateWithoutTimeGivesNoDateTime) {
    auto fields = split_commas(kSampleLine);
    // Field 7 is the generated time: with no time the generated date-time is nullopt, while the
    // logged pair is unaffected.
    fields[7] = "";
    const auto packet = zp_30003_parser(join_commas(fields) + "\r");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->date_time_generated, std::nullopt);
    EXPECT_EQ(packet->date_time_logged, "2008/11/28 23:48:18.611");
}

TEST(Sbs30003Parser, TransmissionTypeIsCountedAsItsDownlinkFormat) {
    // Transmission type to the downlink format counter it must bump; anything outside 1 to 8, such
    // as "9", "x" or "-3", lands in slot 0.
    const std::map<std::string, int> cases = {
        {"1", 17}, {"2", 17}, {"3", 17}, {"4", 17}, {"5", 20}, {"6", 21},
        {"7", 16}, {"8", 11}, {"9", 0},  {"0", 0},  {"x", 0},  {"-3", 0},
    };
    for (const auto &[type, df] : cases) {
        auto fields = split_commas(kSampleLine);
        fields[1] = type;
        // The stats are process-wide and other tests parse too, so each case checks an increase of
        // exactly one against a snapshot.
        const uint64_t total_before = zp_data_stats.total_modes_packets.load();
        const uint64_t df_before = zp_data_stats.total_packet_types[df].load();
        ASSERT_TRUE(zp_30003_parser(join_commas(fields) + "\r")) << type;
        EXPECT_EQ(zp_data_stats.total_modes_packets.load(), total_before + 1) << type;
        EXPECT_EQ(zp_data_stats.total_packet_types[df].load(), df_before + 1) << type;
    }
    const uint64_t before = zp_data_stats.total_modes_packets.load();
    // A 23rd field, even an empty one, makes the line fail, and a refused line bumps no counter.
    EXPECT_FALSE(zp_30003_parser(kSampleLine + ",\r"));
    EXPECT_EQ(zp_data_stats.total_modes_packets.load(), before) << "refused lines are not counted";
}

// --- framing -------------------------------------------------------------------

struct framing_result {
    std::vector<std::string> lines;
    size_t overflows = 0;
    bool operator==(const framing_result &) const = default;
};

// Overflows are counted as bad frames, never logged.
framing_result run_framing(const std::vector<std::string> &chunks) {
    framing_result result;
    // The framing counts an overflow as a bad CRC, so the overflow count is the change in that
    // counter over the run.
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    const std::string out = capture_of([&] {
        zp_30003_framing framing([&](std::string_view line) { result.lines.emplace_back(line); });
        for (const auto &chunk : chunks)
            framing.zp_feed({reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()});
    });
    EXPECT_EQ(out, "");
    result.overflows = zp_data_stats.total_modes_crc_bad.load() - bad_before;
    return result;
}

// Feeds input whole, split in two at every offset, and one byte at a time;
// every way must give the expected lines.
void expect_framing(const std::string &input, const framing_result &expected) {
    EXPECT_EQ(run_framing({input}), expected) << "whole";
    // The cut runs from 0 to the full size inclusive, so an empty piece is also fed first and
    // last.
    for (size_t cut = 0; cut <= input.size(); ++cut)
        ASSERT_EQ(run_framing({input.substr(0, cut), input.substr(cut)}), expected)
            << "split at " << cut;
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    EXPECT_EQ(run_framing(bytes), expected) << "byte by byte";
}

TEST(Sbs30003Framing, CutsLinesAtLineFeedsAndSkipsThePartialFirstLine) {
    const std::string a = "MSG,8,1,1,400159,1,2018/04/03,19:02:28.136,,,,,,,,,,,,,,";
    const std::string b = "MSG,5,1,1,400159,1,2018/04/03,19:02:28.345,,,,2675,,,,,,,0,,0,";
    // The leading "28.1,,0\r\n" is a partial line from joining mid-stream and is skipped; kept
    // lines keep their "\r".
    expect_framing("28.1,,0\r\n" + a + "\r\n" + b + "\r\n", {{a + "\r", b + "\r"}, 0});
    // Empty lines give nothing; a line without its carriage return is taken as it is.
    expect_framing("\n\n\r\n" + a + "\n\n", {{"\r", a}, 0});
    // Until the first line feed nothing is a line; the last line waits for its end.
    expect_framing(a + "\r" + b, {{}, 0});
    expect_framing("\n" + a + "\r\n" + b, {{a + "\r"}, 0});
}

TEST(Sbs30003Framing, LfOnlyRecordingParsesLikeCrLfWhateverTheReadBoundaries) {
    // The first lines of a real recording: MSG 3 to 8 lines, most of
    // them with an empty last field.
    std::ifstream in(std::string(ZP_REALDATA_DIR) + "/sbs/ulss7_2018-04-03_beastblackbox.sbs",
                     std::ios::binary);
    // Both streams begin with a line feed, so the first real line is not skipped as partial.
    std::string crlf = "\n", lf = "\n";
    int lines = 0;
    for (std::string line; lines < 24 && std::getline(in, line); ++lines) {
        // getline removes only the line feed, so each recorded line must still end in its carriage
        // return.
        ASSERT_EQ(line.back(), '\r');
        crlf += line + "\n";
        lf += line.substr(0, line.size() - 1) + "\n";
    }
    // A summary of each packet the lines parse into.
    auto parse_all = [](const std::vector<std::string> &chunks) {
        std::vector<std::string> packets;
        zp_30003_framing framing([&](std::string_view line) {
            const auto p = zp_30003_parser(line);
            if (!p) return;
            auto text = [](const std::optional<std::string> &v) { return v.value_or("-"); };
            // The summary starts with the subtype, which stoi reads back below to check which
            // subtypes the sample covers.
            packets.push_back(std::to_string(p->msg_subtype) + " " + text(p->hex_code) + " " +
                              text(p->callsign) + " " + text(p->altitude) + " " +
                              text(p->latitude) + " " + text(p->squawk) + " " +
                              text(p->ground_flag) + " " + text(p->date_time_logged));
        });
        for (const auto &chunk : chunks)
            framing.zp_feed({reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()});
        return packets;
    };
    const auto expected = parse_all({crlf});
    ASSERT_EQ(expected.size(), 24u);
    std::set<int> subtypes;
    for (const auto &p : expected) subtypes.insert(std::stoi(p));
    EXPECT_EQ(subtypes, (std::set<int>{3, 4, 5, 6, 7, 8}));

    // The LF-only stream, split at any point, must parse to exactly the packets of the whole CRLF
    // stream.
    for (size_t cut = 0; cut <= lf.size(); ++cut)
        ASSERT_EQ(parse_all({lf.substr(0, cut), lf.substr(cut)}), expected) << "split at " << cut;
    std::vector<std::string> bytes;
    for (char c : lf) bytes.emplace_back(1, c);
    EXPECT_EQ(parse_all(bytes), expected) << "byte by byte";
}

TEST(Sbs30003Framing, LongLineIsDroppedOnceAndTheNextLineTaken) {
    // A line of 255 characters passes; one of 256 is dropped and counted as one overflow.
    const std::string fits(255, 'x');
    const std::string too_long(256, 'y');
    expect_framing("\n" + fits + "\n", {{fits}, 0});
    expect_framing("\n" + too_long + "\nMSG\n", {{"MSG"}, 1});
    // After an overflow the bytes up to the next line feed are ignored, however many.
    expect_framing("\n" + std::string(600, 'z') + "\nok\n", {{"ok"}, 1});
}

TEST(Sbs30003Framing, LinesReachTheAircraftTable) {
    zp_empty_aircraft_list();
    zp_settings_set_user_latitude(51.47);
    zp_settings_set_user_longitude(-0.45);
    // A framing built with no callback applies lines to the aircraft table; at_now makes the line
    // pass the real-time checks.
    zp_30003_framing framing;
    const std::string stream = "\n" + at_now(kSampleLine) + "\r\n";
    framing.zp_feed({reinterpret_cast<const uint8_t *>(stream.data()), stream.size()});
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        const zp_aircraft *a = zp_find_aircraft(0x4840D6, nullptr, false);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->altitude, 37000);
        EXPECT_NEAR(a->position.lat, 51.45735, 1e-9);
        EXPECT_NEAR(a->position.lon, -1.02826, 1e-9);
    }
    zp_empty_aircraft_list();
    // The user location is global, so it is reset for the tests that follow.
    zp_settings_set_user_latitude(0);
    zp_settings_set_user_longitude(0);
}

// --- reader ---------------------------------------------------------------------

class Sbs30003Reader : public ::testing::Test {
protected:
    void SetUp() override {
        zp_init_thread_state_manager();
        // The reader listens on fds_[0]; the test holds fds_[1] and can close it to make the
        // reader see end of stream.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // A one-second select timeout keeps the quiet-source test short; TearDown restores 10.
        zp_settings_set_select_timeout(1);
    }
    void TearDown() override {
        if (reader_.joinable()) {
            // A reader still running is told to restart and its peer shut down so zp_30003_listen
            // returns and the join cannot hang.
            zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
            ::shutdown(fds_[1], SHUT_RDWR);
            reader_.join();
        }
        ::close(fds_[0]);
        ::close(fds_[1]);
        zp_settings_set_select_timeout(10);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_BEAST);
        zp_init_thread_state_manager();
    }
    void start(zp_receiver_format format) {
        zp_settings_set_data_format(format);
        reader_ = std::thread([this] { zp_30003_listen(fds_[0], ZP_CONNECTION_TYPE_TCP); });
    }
    // Polls every 20 ms until the client thread leaves ACTIVE; on success it joins, so TearDown
    // finds the thread not joinable and skips its own join.
    bool finished_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (zp_get_thread_state(ZP_CLIENT_THREAD) != ZP_THREAD_STATE_ACTIVE) {
                reader_.join();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int fds_[2] = {-1, -1};
    std::thread reader_;
};

TEST(Sbs30003Timeout, JaeroWaits1800SecondsOthersTheSetting) {
    // JAERO waits 1800 seconds whatever the setting; the other formats return the setting
    // unchanged.
    EXPECT_EQ(zp_30003_timeout_secs(ZP_RECEIVER_FORMAT_JAERO, 10), 1800);
    EXPECT_EQ(zp_30003_timeout_secs(ZP_RECEIVER_FORMAT_30003, 10), 10);
    EXPECT_EQ(zp_30003_timeout_secs(ZP_RECEIVER_FORMAT_RADARBOX, 3), 3);
}

TEST_F(Sbs30003Reader, QuietSbsSourceRestartsAfterTheSelectTimeout) {
    testing::internal::CaptureStdout();
    start(ZP_RECEIVER_FORMAT_30003);
    // With a one-second timeout, 3000 ms leaves room for the timeout and the restart.
    const bool finished = finished_within(std::chrono::milliseconds(3000));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_NE(out.find("Low-traffic detected, restarting client"), std::string::npos) << out;
}

TEST_F(Sbs30003Reader, QuietJaeroSourceOutlastsTheSelectTimeout) {
    start(ZP_RECEIVER_FORMAT_JAERO);
    // Well past the 1-second setting, the JAERO reader is still waiting.
    EXPECT_FALSE(finished_within(std::chrono::milliseconds(1800)));
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    testing::internal::CaptureStdout();
    ::shutdown(fds_[1], SHUT_RDWR);
    const bool finished = finished_within(std::chrono::milliseconds(2000));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    EXPECT_NE(out.find("Zero-byte response received, closing connection"), std::string::npos)
        << out;
}

// --- real recordings ---------------------------------------------------------------

// Address, callsign, squawk, and the lines applied to it (a lost or doubled
// line changes the count).
using table_row = std::tuple<std::string, std::string, std::string, int>;

// A set, so rows compare regardless of list order; invalid callsign or squawk become empty
// strings.
std::set<table_row> aircraft_table() {
    std::set<table_row> rows;
    std::lock_guard lock(zp_aircraft_list_mutex);
    for (const zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next) {
        std::string callsign = a->callsign_is_valid ? a->callsign : "";
        // Trailing spaces are trimmed; an all-space callsign gives npos, and npos + 1 wraps to 0,
        // erasing it all.
        callsign.erase(callsign.find_last_not_of(' ') + 1);
        rows.emplace(a->adshex, callsign, a->squawk_is_valid ? a->squawk_string : "", a->messages);
    }
    return rows;
}

std::vector<std::string> recording_lines(const std::string &name) {
    // getline keeps each line's carriage return, so lines ending in CR still have it here.
    std::ifstream in(std::string(ZP_REALDATA_DIR) + "/sbs/" + name, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(Sbs30003Recording, StreamThroughFramingGivesTheTableOfDirectLines) {
    const struct {
        const char *file;
        size_t min_aircraft;
        std::tuple<std::string, std::string, std::string> known;
    } cases[] = {
        {"ulss7_2018-04-03_via_dump1090-mutability.sbs", 11, {"4248E7", "SDM6620", "0210"}},
        {"ulss7_2018-04-03_beastblackbox.sbs", 11, {"4242E5", "AFL030", "2124"}},
        {"modes1_via_dump1090-mutability.sbs", 1, {"4D2023", "AMC421", "0112"}},
    };
    // The random seed is printed with any failure so the chunking can be replayed.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (const auto &c : cases) {
        std::vector<std::string> lines = recording_lines(c.file);
        ASSERT_GT(lines.size(), 100u) << c.file;
        // The stream as the file has it, and as a source that ends lines with LF alone.
        std::string stream = "9:02:28.1,,0\r\n";  // a receiver joined mid-line
        std::string lf_stream = "9:02:28.1,,0\n";
        for (auto &line : lines) {
            // Move the times to now.
            const bool has_cr = !line.empty() && line.back() == '\r';
            // The carriage return is taken off before at_now, since at_now splits on commas and
            // joins the fields back; it is put back for the CRLF stream and for the direct lines.
            if (has_cr) line.pop_back();
            line = at_now(line);
            lf_stream += line + "\n";
            if (has_cr) line += "\r";
            stream += line + "\n";
        }

        testing::internal::CaptureStdout();
        zp_empty_aircraft_list();
        for (const auto &line : lines) zp_30003_process_line(line);
        const auto direct = aircraft_table();

        auto framed_table = [&](const std::string &bytes) {
            zp_empty_aircraft_list();
            zp_30003_framing framing;
            for (size_t at = 0; at < bytes.size();) {
                // Reads of 1 to 255 bytes, cut short at the end of the stream.
                const size_t size = std::min<size_t>(1 + random() % 255, bytes.size() - at);
                framing.zp_feed({reinterpret_cast<const uint8_t *>(bytes.data()) + at, size});
                at += size;
            }
            return aircraft_table();
        };
        const auto framed = framed_table(stream);
        const auto lf_framed = framed_table(lf_stream);
        zp_empty_aircraft_list();
        // Discards the output printed while the lines were processed.
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(framed, direct) << c.file << " (chunk seed " << seed << ")";
        EXPECT_EQ(lf_framed, direct) << c.file << " LF only (chunk seed " << seed << ")";
        EXPECT_GE(direct.size(), c.min_aircraft) << c.file;
        std::string table;
        size_t known_rows = 0;
        for (const auto &[address, callsign, squawk, messages] : direct) {
            table += address + " " + callsign + " " + squawk + "\n";
            // The case's known address, callsign and squawk must appear in exactly one row.
            if (std::tie(address, callsign, squawk) == c.known) ++known_rows;
        }
        EXPECT_EQ(known_rows, 1u) << c.file << "\n" << table;
    }
}

}  // namespace
