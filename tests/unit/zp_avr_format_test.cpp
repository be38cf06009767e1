/*
 * Checks the AVR text format: conversion between hex text and raw 14-byte Mode S frames, the
 * framing that cuts a byte stream into frames at semicolons, and where fed frames end up.
 * zp_expect_frames_at_every_split feeds a stream split at each position and compares the frames it
 * yields, and zp_frame_recorder collects them. Counters in the global zp_data_stats keep running
 * across tests, so each check compares their values before and after a feed. Replay tests feed
 * recordings in ZP_READ_BUFFER_SIZE chunks and compare the resulting aircraft table with a direct
 * decode of each line.
 */
#include "formats/zp_avr_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_aircraft_manager.h"
#include "zp_framing_split.h"
#include "zp_reader_replay.h"

namespace {

using Raw = std::array<uint8_t, 14>;

// Each pair of hex digits becomes one byte, filled from the start of the 14-byte array, and the
// rest stays 0. Shorter frames therefore compare equal to a zero-padded array.
TEST(AvrConversion, TextToRawFrame) {
    const struct {
        std::string text;
        Raw expected;
    } cases[] = {
        {"8D4840D6202CC371C32CE0576098",
         {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98}},
        {"5D4840D6E1CB3C", {0x5D, 0x48, 0x40, 0xD6, 0xE1, 0xCB, 0x3C}},
        {"8d4840d6", {0x8D, 0x48, 0x40, 0xD6}},  // lower case
        {"8D4", {0x8D, 0x04}},                   // an odd last digit stands alone
        {"", {}},
        // Read as strtol reads a pair: leading valid digits only; none gives 0.
        {"8GzzA", {0x08, 0x00, 0x0A}},
    };
    for (const auto &c : cases) {
        const auto raw = zp_avr_to_modes_raw_copy(c.text);
        ASSERT_TRUE(raw) << c.text;
        EXPECT_EQ(*raw, c.expected) << c.text;
    }
}

// 28 hex digits fill all 14 bytes. 29 digits are refused with a message, while the accepted
// 28-digit text logs nothing.
TEST(AvrConversion, MoreThan28CharactersAreRefused) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zp_avr_to_modes_raw_copy(std::string(28, 'A')));
    EXPECT_EQ(zp_avr_to_modes_raw_copy(std::string(29, 'A')), std::nullopt);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[V] Invalid AVR packet size: 29"), std::string::npos) << out;
    EXPECT_EQ(out.find("size: 28"), std::string::npos);
}

TEST(AvrConversion, RoundTripWithTheRawToTextConversion) {
    const Raw frame = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                       0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    // 112 is the frame length in bits, that is 14 bytes. The text comes out lower-case inside '*'
    // and ';', and substr(1, 28) strips both before converting back.
    const auto text = zp_modes_raw_to_avr_copy(frame, 112);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "*8d4840d6202cc371c32ce0576098;");
    EXPECT_EQ(zp_avr_to_modes_raw_copy(std::string_view(*text).substr(1, 28)), frame);
}

TEST(AvrFraming, SameFramesWhateverTheReadBoundaries) {
    // Starts mid-frame; CR LF between frames; a timestamped frame; stray
    // NUL and 0x01 bytes; an empty frame ";;".
    std::string stream =
        "40D6202CC371C32CE0576098;\r\n*8D4840D6202CC371C32CE0576098;\r\n"
        "@0123456789AB8D4840D6202CC371C32CE0576098;\n*5D48\x01"
        "40D6E1CB3C;;*5D4840D6E1CB3C";
    stream += '\0';
    stream += ";";
    // The partial first frame is dropped and the timestamp is stripped from the second frame. The
    // 0x01 and NUL bytes inside the third and fourth frames are skipped, and the empty frame
    // yields nothing.
    zp_expect_frames_at_every_split<zp_avr_framing>(
        zp_test_text(stream),
        {zp_test_text("8D4840D6202CC371C32CE0576098"), zp_test_text("8D4840D6202CC371C32CE0576098"),
         zp_test_text("5D4840D6E1CB3C"), zp_test_text("5D4840D6E1CB3C")});
}

TEST(AvrFraming, TimestampIsStrippedAndTooShortTimestampedFramesDropped) {
    // The leading ';' ends whatever came before, so the first timestamped frame is not taken as
    // the partial one.
    const auto input = zp_test_text(";@0123456789AB8D4840D6;@01234;@0123456789AB;");
    // "@01234" cannot hold its timestamp; "@0123456789AB" leaves an empty frame.
    zp_expect_frames_at_every_split<zp_avr_framing>(input,
                                                    {zp_test_text("8D4840D6"), zp_test_text("")});
}

// 256 A's plus BBBB are more than the framing holds for one frame. The overflow adds 1 to
// total_modes_crc_bad and prints nothing, and framing resumes at the next ';', so the following
// frame still comes through.
TEST(AvrFraming, OverflowIsCountedNotLoggedAndSkipsToTheNextSemicolon) {
    const std::string stream = ";*" + std::string(256, 'A') + "BBBB;*5D4840D6E1CB3C;";
    zp_frame_recorder<zp_avr_framing> recorder;
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    testing::internal::CaptureStdout();
    recorder.framing.zp_feed(zp_test_text(stream));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load(), bad_before + 1);
    EXPECT_EQ(recorder.frames, std::vector<zp_test_bytes>{zp_test_text("5D4840D6E1CB3C")});
}

class AvrProcessing : public ::testing::Test {
  protected:
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

// The second frame has 29 hex digits, so the converter refuses it. It adds 1 to the bad counter
// and nothing to stdout, while the first frame reaches the table as one message.
TEST_F(AvrProcessing, FramesReachTheAircraftTableAndLongFramesAreCountedAsBad) {
    zp_avr_framing framing;
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    testing::internal::CaptureStdout();
    framing.zp_feed(
        zp_test_text(";*8D4840D6202CC371C32CE0576098;\n*8D4840D6202CC371C32CE05760981;\n"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "a refused frame is counted, not logged";
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load(), bad_before + 1);
    EXPECT_EQ(framing.zp_valid_frames(), 1u);
    // The list lock is held around the lookup with false and the read of the record.
    zp_aircraft_list_lock();
    const zp_aircraft *aircraft = zp_find_aircraft(0x4840D6, nullptr, false);
    ASSERT_NE(aircraft, nullptr);
    EXPECT_EQ(aircraft->messages, 1);
    zp_aircraft_list_unlock();
}

// Exactly four hex digits, in either case and with or without '*' or a 12-digit '@' timestamp,
// count as one Mode A/C packet and one valid frame. Three digits, five digits or a non-hex
// character go to the Mode S decoder instead and are counted as bad.
TEST_F(AvrProcessing, FourHexDigitsAreAModeACReply) {
    const struct {
        const char *frame;
        bool modeac;
    } cases[] = {
        {"1024", true}, {"@030BF1A95C041024", true}, {"*7700", true}, {"abCD", true},
        {"102", false}, {"10245", false},           {"10G4", false},
    };
    for (const auto &c : cases) {
        // A new framing per case, so zp_valid_frames counts only this case's frame. The leading
        // ';' keeps the frame from being the skipped first one.
        zp_avr_framing framing;
        const uint64_t modeac_before = zp_data_stats.total_modeac_packets.load();
        const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
        framing.zp_feed(zp_test_text(std::string(";") + c.frame + ";"));
        EXPECT_EQ(zp_data_stats.total_modeac_packets.load() - modeac_before, c.modeac ? 1u : 0u)
            << c.frame;
        // Anything else of this size is handed to the Mode S decoder, which refuses it.
        EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load() - bad_before, c.modeac ? 0u : 1u)
            << c.frame;
        EXPECT_EQ(framing.zp_valid_frames(), c.modeac ? 1u : 0u) << c.frame;
    }
}

class AvrReplay : public ::testing::Test {
  protected:
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

// Real recordings as AVR streams (with and without timestamps), read in
// chunks of the receive buffer's size, leave the same aircraft table as their
// frames decoded one by one. The first frame of a stream is skipped by design
// (a connection may start mid-frame), so the direct decode starts at the second.
TEST_F(AvrReplay, RealRecordingsGiveTheSameTableAsTheirFramesDecodedDirectly) {
    const std::string dir = ZP_REALDATA_DIR;
    const struct {
        const char *file;
        size_t lines;
    } recordings[] = {
        {"/avr/ulss7_2018-04-03_beast-ascii_with_timestamps.avr", 13954},
        {"/avr/modes1_via_dump1090-mutability.avr", 319},
    };
    for (const auto &recording : recordings) {
        SCOPED_TRACE(recording.file);
        zp_empty_aircraft_list();
        const std::string text = zp_replay_read_file(dir + recording.file);
        const auto lines = zp_replay_lines(text);
        // The line count confirms the whole recording was read.
        ASSERT_EQ(lines.size(), recording.lines);
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string hex = lines[i].substr(0, lines[i].find(';'));
            // A line starting with '@' has 12 timestamp digits after it, so the frame starts at
            // index 13. Otherwise only the leading '*' is skipped.
            hex = hex[0] == '@' ? hex.substr(13) : hex.substr(1);
            auto message =
                zp_decode_modes_message(zp_replay_frame(hex), 0, ZP_RECEIVER_FORMAT_AVRTCP);
            // Frames the decoder refuses return nothing and are skipped.
            if (message) zp_update_aircraft(*message, zp_current_monotonic_time_secs());
        }
        const zp_replay_table direct = zp_replay_snapshot();
        EXPECT_GE(direct.size(), 1u);

        zp_empty_aircraft_list();
        zp_avr_framing framing;
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()),
                                             text.size());
        // Feeds the text in chunks of ZP_READ_BUFFER_SIZE, with the last chunk cut to the bytes
        // remaining, so frames straddle chunk boundaries.
        for (size_t at = 0; at < bytes.size(); at += ZP_READ_BUFFER_SIZE)
            framing.zp_feed(bytes.subspan(at, std::min(ZP_READ_BUFFER_SIZE, bytes.size() - at)));
        zp_expect_same_tables(direct, zp_replay_snapshot());
    }
}

// The receiver writes its Mode A/C replies as 4 hex digits: 5,026 of the
// recording's 13,954 lines. They are counted as Mode A/C and never reach the
// Mode S decoder, which sees exactly the recording's Mode S frames.
TEST_F(AvrReplay, RealModeACRepliesAreCountedAndNotDecoded) {
    const std::string dir = ZP_REALDATA_DIR;
    struct deltas {
        uint64_t modeac, bad, modes, valid;
    };
    // Feeds one recording through a fresh framing and returns how far each global counter moved,
    // because the counters are never reset between runs.
    auto replay = [](const std::string &text) {
        zp_empty_aircraft_list();
        const uint64_t modeac = zp_data_stats.total_modeac_packets.load();
        const uint64_t bad = zp_data_stats.total_modes_crc_bad.load();
        const uint64_t modes = zp_data_stats.total_modes_packets.load();
        zp_avr_framing framing;
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()),
                                             text.size());
        for (size_t at = 0; at < bytes.size(); at += ZP_READ_BUFFER_SIZE)
            framing.zp_feed(bytes.subspan(at, std::min(ZP_READ_BUFFER_SIZE, bytes.size() - at)));
        return deltas{zp_data_stats.total_modeac_packets.load() - modeac,
                      zp_data_stats.total_modes_crc_bad.load() - bad,
                      zp_data_stats.total_modes_packets.load() - modes, framing.zp_valid_frames()};
    };
    const deltas with_modeac =
        replay(zp_replay_read_file(dir + "/avr/ulss7_2018-04-03_beast-ascii_with_timestamps.avr"));
    const deltas modes_only =
        replay(zp_replay_read_file(dir + "/avr/ulss7_2018-04-03_all_modes_frames.avr"));
    // Both files cause the same Mode S work. The 5026 four-digit lines add only Mode A/C packets
    // and the same number of valid frames.
    EXPECT_EQ(with_modeac.modeac, 5026u);
    EXPECT_EQ(modes_only.modeac, 0u);
    EXPECT_EQ(with_modeac.bad, modes_only.bad);
    EXPECT_EQ(with_modeac.modes, modes_only.modes);
    EXPECT_GT(modes_only.modes, 8000u);
    EXPECT_EQ(with_modeac.valid, modes_only.valid + 5026);
}

}  // namespace
