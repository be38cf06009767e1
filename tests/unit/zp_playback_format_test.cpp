/*
 * Tests how playback log lines of the form "date time [-] *hex;" become events, how the wait
 * between two events is computed, and how a whole file is replayed. Each event carries its
 * calendar time, its timestamp and, when the frame converts, its Mode S bytes. Replay calls an
 * apply callback for each event and a wait callback between events. Most tests record these calls
 * instead of sleeping, so their order and values can be checked exactly. The last test shares the
 * global aircraft list and empties it before and after use.
 */
#include "formats/zp_playback_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoders/zp_modes_decoder.h"
#include "formats/zp_avr_format.h"
#include "inc/zp_helpers.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"

namespace {

// A 28-digit hex frame, the 112-bit size; kFrameBytes is the same digits read pairwise as bytes,
// which is what modes_msg must equal.
const char kFrame[] = "8D4840D6202CC371C32CE0576098";
const std::array<uint8_t, 14> kFrameBytes = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                                             0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};

// Closing the FILE from std::tmpfile also deletes it, so each file_ptr cleans up its temporary
// file when it goes out of scope.
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// An in-memory file holding text.
file_ptr file_of(const std::string &text) {
    FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    // After writing, the position is at the end; without the rewind the replay would read nothing.
    std::rewind(f);
    return file_ptr(f);
}

// Uses a fixed date and wraps the frame in the AVR markers '*' and ';', ending with a newline as a
// file line would.
std::string line_at(const std::string &time, const std::string &frame = kFrame) {
    return "2018-04-03 " + time + " [-] *" + frame + ";\n";
}

TEST(PlaybackEvent, LineGivesCalendarTimestampAndFrame) {
    const auto event = zp_playback_parse_line("2018-04-03 19:02:28.136310 [-] *" +
                                              std::string(kFrame) + ";");
    ASSERT_TRUE(event);
    // tm_year counts from 1900 and tm_mon from 0, so April 2018 gives 118 and 3.
    EXPECT_EQ(event->calendar.tm_year, 118);
    EXPECT_EQ(event->calendar.tm_mon, 3);
    EXPECT_EQ(event->calendar.tm_mday, 3);
    EXPECT_EQ(event->calendar.tm_hour, 19);
    EXPECT_EQ(event->calendar.tm_min, 2);
    EXPECT_EQ(event->calendar.tm_sec, 28);
    EXPECT_TRUE(event->has_timestamp);
    // The six fraction digits are microseconds: 136310 µs is 136310000 ns.
    EXPECT_EQ(event->timestamp.tv_nsec, 136310000);
    std::tm expected = event->calendar;
    // The seconds are local time as mktime reads the calendar fields; a copy is passed because
    // mktime may normalise its argument.
    EXPECT_EQ(event->timestamp.tv_sec, std::mktime(&expected));
    EXPECT_EQ(event->avr_msg, "*" + std::string(kFrame) + ";");
    EXPECT_EQ(event->modes_msg, kFrameBytes);
}

TEST(PlaybackEvent, FramesThatCannotBeConvertedAreMissingButTheTimeStays) {
    const struct {
        const char *name;
        std::string frame_text;
    } cases[] = {
        {"no semicolon", "*8D4840D6202CC371C32CE0576098"},
        {"29 hex digits", "*8D4840D6202CC371C32CE05760981;"},
        {"no frame at all", ""},
    };
    // Output is captured because a frame of the wrong size prints a message, which is checked
    // below.
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        // The frame text is appended as given, so each case supplies its own markers or none.
        const auto event = zp_playback_parse_line("2018-04-03 19:02:28.000000 [-] " + c.frame_text);
        ASSERT_TRUE(event) << c.name;
        EXPECT_FALSE(event->modes_msg) << c.name;
        EXPECT_TRUE(event->has_timestamp) << c.name;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid AVR packet size: 29"), std::string::npos) << out;
    // A 56-bit frame converts into 7 bytes and 7 zeros.
    const auto short_frame = zp_playback_parse_line(line_at("19:02:28.0", "5D4840D6E1CB3C"));
    ASSERT_TRUE(short_frame && short_frame->modes_msg);
    EXPECT_EQ((*short_frame->modes_msg)[6], 0x3C);
    EXPECT_EQ((*short_frame->modes_msg)[7], 0x00);
}

// Crossing a second boundary (28.999999 to 29.000000) gives 1 µs, and going back in time gives 0
// rather than a negative wait.
TEST(PlaybackEvent, WaitIsTheTimestampDifferenceNeverNegative) {
    const struct {
        const char *previous;
        const char *next;
        int64_t micros;
    } cases[] = {
        {"19:02:28.000000", "19:02:28.500000", 500000},
        {"19:02:28.000000", "19:02:28.000001", 1},
        {"19:02:28.999999", "19:02:29.000000", 1},
        {"19:02:29.000000", "19:02:28.500000", 0},
        {"19:02:28.000000", "19:03:28.000000", 60000000},
    };
    for (const auto &c : cases) {
        const auto previous = zp_playback_parse_line(line_at(c.previous));
        const auto next = zp_playback_parse_line(line_at(c.next));
        ASSERT_TRUE(previous && next);
        EXPECT_EQ(zp_playback_wait_micros(*previous, *next), c.micros)
            << c.previous << " -> " << c.next;
    }
    // A line cut off before its time of day paces nothing (rather than a wait of hours).
    const auto whole = zp_playback_parse_line(line_at("19:02:28.000000"));
    // A date alone still parses as an event, but it has no timestamp, so the wait is 0 in either
    // order.
    const auto cut = zp_playback_parse_line("2018-04-04");
    ASSERT_TRUE(whole && cut);
    EXPECT_FALSE(cut->has_timestamp);
    EXPECT_EQ(zp_playback_wait_micros(*whole, *cut), 0);
    EXPECT_EQ(zp_playback_wait_micros(*cut, *whole), 0);
}

TEST(PlaybackFile, ReplaysInFileOrderWithWaitsBetweenEvents) {
    // The third line is earlier than the second and its frame is not hex. The long all-'A' frame
    // is too big to convert, yet every line with a time is still applied through its avr_msg text.
    const std::string text = line_at("19:02:28.000000") + "\n  \n" +  // blank lines skipped
                             line_at("19:02:28.500000", "5D4840D6E1CB3C") +
                             line_at("19:02:28.250000", "nothex") +  // earlier: no wait
                             "2018-04-03 19:02:29.000000 [-] *" + std::string(2000, 'A') + ";\n" +
                             line_at("19:02:29.000000");
    auto file = file_of(text);
    std::vector<std::string> trace;
    testing::internal::CaptureStdout();
    zp_playback_replay(
        file.get(),
        [&](const zp_playback_event &e) { trace.push_back("apply " + e.avr_msg.substr(0, 8)); },
        [&](int64_t micros) { trace.push_back("wait " + std::to_string(micros)); });
    // The captured output holds messages about the frames that failed to convert and is dropped.
    testing::internal::GetCapturedStdout();
    // The earlier line waits for nothing, and the next is paced from 28.5.
    const std::vector<std::string> expected = {
        "apply *8D4840D", "wait 500000", "apply *5D4840D", "apply *nothex;",
        "wait 500000",    "apply *AAAAAAA", "apply *8D4840D",
    };
    // No wait appears between the last two lines, which share 29.000000, so a zero wait is never
    // reported to the callback.
    EXPECT_EQ(trace, expected);
}

// The 16:02 line is applied at once. The next wait is 250000, measured from 19:02:28.0, so pacing
// continues from the latest time seen.
TEST(PlaybackFile, LineFromEarlierDoesNotHoldBackTheLinesAfterIt) {
    // Three hours back, then on from where the replay was.
    const std::string text = line_at("19:02:28.000000") +
                             "2018-04-03 16:02:28.000000 [-] *5D4840D6E1CB3C;\n" +
                             line_at("19:02:28.250000") + line_at("19:02:28.500000");
    auto file = file_of(text);
    std::vector<std::string> trace;
    zp_playback_replay(
        file.get(),
        [&](const zp_playback_event &e) { trace.push_back("apply " + e.avr_msg.substr(0, 8)); },
        [&](int64_t micros) { trace.push_back("wait " + std::to_string(micros)); });
    const std::vector<std::string> expected = {
        "apply *8D4840D", "apply *5D4840D", "wait 250000",
        "apply *8D4840D", "wait 250000",    "apply *8D4840D",
    };
    EXPECT_EQ(trace, expected);
}

TEST(PlaybackFile, UnreadableLinesAreSkippedWithOneLogLineEach) {
    auto file = file_of(line_at("19:02:28.000000") + "# comment\n" + "\x01\x02garbage\n" +
                        "2018-04-04\n" + line_at("19:02:29.000000"));
    std::vector<std::string> applied;
    int64_t waited = 0;
    testing::internal::CaptureStdout();
    zp_playback_replay(
        file.get(), [&](const zp_playback_event &e) { applied.push_back(e.avr_msg); },
        [&](int64_t micros) { waited += micros; });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied.size(), 2u);
    EXPECT_EQ(waited, 1000000);
    // The two control bytes appear as '?' in the log line.
    const char *skipped[] = {"'# comment'", "'??garbage'", "'2018-04-04'"};
    for (const char *line : skipped)
        EXPECT_NE(out.find(std::string("Skipping unreadable playback line: ") + line),
                  std::string::npos)
            << out;
    // Exactly three newlines means the three skip messages are the only output.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

// The only test that really sleeps; a 0.5 s gap must show up within 0.4 to 0.6 s.
TEST(PlaybackFile, LinesHalfASecondApartAreAppliedHalfASecondApart) {
    auto file = file_of(line_at("19:02:28.250000") + line_at("19:02:28.750000"));
    std::vector<zp_timestamp> applied_at;
    zp_playback_replay(
        file.get(),
        [&](const zp_playback_event &) { applied_at.push_back(zp_current_monotonic_time_secs()); },
        [](int64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); });
    ASSERT_EQ(applied_at.size(), 2u);
    EXPECT_GE(applied_at[1] - applied_at[0], 0.4);
    EXPECT_LE(applied_at[1] - applied_at[0], 0.6);
}

std::set<std::string> aircraft_addresses() {
    std::set<std::string> addresses;
    std::lock_guard lock(zp_aircraft_list_mutex);
    // Holding the list mutex while following next pointers keeps the list from changing during the
    // walk.
    for (const zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next)
        addresses.insert(std::string(a->adshex) + " " + a->callsign + " " +
                         (a->squawk_is_valid ? a->squawk_string : "") + " " +
                         std::to_string(a->messages));
    return addresses;
}

TEST(PlaybackFile, RecordedFramesReachTheAircraftTableAsDecodedDirectly) {
    std::ifstream in(std::string(ZP_REALDATA_DIR) + "/avr/ulss7_2018-04-03_all_modes_frames.avr");
    std::vector<std::string> frames;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2) frames.push_back(line.substr(1, line.size() - 2));
    ASSERT_GT(frames.size(), 8000u);

    testing::internal::CaptureStdout();
    zp_empty_aircraft_list();
    // The direct path converts, decodes as playback format and updates the table with the current
    // monotonic time, with no pacing.
    for (const auto &frame : frames)
        if (auto raw = zp_avr_to_modes_raw_copy(frame))
            if (auto message = zp_decode_modes_message(*raw, 0, ZP_RECEIVER_FORMAT_PLAYBACK))
                zp_update_aircraft(*message, zp_current_monotonic_time_secs());
    const auto direct = aircraft_addresses();

    zp_empty_aircraft_list();
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i)
        text += "2018-04-03 19:02:28." + std::to_string(100000 + i) + " [-] *" + frames[i] + ";\n";
    auto file = file_of(text);
    int64_t waited = 0;
    // zp_playback_apply_event is the real apply step, so replay should leave the same 11 aircraft
    // as direct decoding.
    zp_playback_replay(file.get(), zp_playback_apply_event, [&](int64_t m) { waited += m; });
    const auto replayed = aircraft_addresses();
    zp_empty_aircraft_list();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(replayed, direct);
    EXPECT_EQ(direct.size(), 11u);
    EXPECT_EQ(waited, static_cast<int64_t>(frames.size() - 1));
}

}  // namespace
