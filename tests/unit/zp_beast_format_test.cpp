/*
 * Tests for the Beast binary receiver format, from raw bytes up to the aircraft table. Helpers
 * build frames as type, six timestamp bytes, signal and payload, and wire() escapes them the way
 * they travel. These frames are fed to the framing, the read-ahead address scan, the packet
 * decoder and the serial set-up. Several tests share process-wide state: the counters in
 * zp_data_stats, the aircraft list, the GPS settings and the client thread state. They therefore
 * measure counters as before-and-after differences and reset the list and settings around each
 * use. The replay tests check that feeding a recording through the framing in reads of random size
 * gives the same table as decoding its frames one by one.
 */
#include "formats/zp_beast_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_aircraft_manager.h"
#include "zp_thread_manager.h"
#include "zp_framing_split.h"
#include "zp_reader_replay.h"

namespace {

const zp_test_bytes kLongFrame = zp_test_hex("8D4840D6202CC371C32CE0576098");  // DF17 KLM1023
const zp_test_bytes kShortFrame = zp_test_hex("5D4840D6E1CB3C");  // DF11, same aircraft
// The address carried in bytes 1 to 3 of both kLongFrame and kShortFrame; the address and table
// tests expect it back.
constexpr uint32_t kAddress = 0x4840D6;

// A frame as it travels: 0x1A, then type, timestamp, signal and payload with
// every 0x1A doubled.
zp_test_bytes wire(const zp_test_bytes &frame) {
    // Starts with a single, undoubled 0x1A, which is what marks a frame start; only the bytes
    // after it are escaped. Example: frame 33 1A 05 becomes 1A 33 1A 1A 05.
    zp_test_bytes out{ZP_BEAST_ESCAPE};
    for (uint8_t b : frame) {
        out.push_back(b);
        if (b == ZP_BEAST_ESCAPE) out.push_back(b);
    }
    return out;
}

// An un-escaped frame: type, 6 timestamp bytes, signal, payload.
zp_test_bytes frame(char type, const zp_test_bytes &timestamp, uint8_t signal,
                    const zp_test_bytes &payload) {
    // The type is the ASCII digit, stored as one byte; the caller must pass six timestamp bytes,
    // as nothing here checks the count.
    zp_test_bytes f{static_cast<uint8_t>(type)};
    f.insert(f.end(), timestamp.begin(), timestamp.end());
    f.push_back(signal);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Read big-endian as the 48-bit counter 0x000102030405, which CounterSignalAndMessage expects
// back.
const zp_test_bytes kTimestamp = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

using BeastRecorder = zp_frame_recorder<zp_beast_framing>;

// The framing treats a frame as ended only when the next 0x1A plus type byte arrives, so a
// complete frame is held until then.
TEST(BeastFraming, FrameIsHandedOnWhenTheNextFrameStarts) {
    const auto first = frame('3', kTimestamp, 0x40, kLongFrame);
    BeastRecorder recorder;
    const auto bytes = wire(first);
    // Fed as one read; the frame is complete but nothing follows it yet.
    recorder.framing.zp_feed(bytes);
    EXPECT_TRUE(recorder.frames.empty()) << "a frame must wait for the next frame start";
    const zp_test_bytes next_start = {0x1A, '2'};
    recorder.framing.zp_feed(next_start);
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0], first);
}

TEST(BeastFraming, SameFramesWhateverTheReadBoundaries) {
    // Escaped 0x1A in the timestamp, in the middle, at the end of a frame and
    // twice in a row: each pair is one data byte.
    const auto a = frame('3', {0x1A, 0x00, 0x1A, 0x1A, 0x05, 0x06}, 0x1A, kLongFrame);
    // b ends in 0x1A and c is only two escaped 0x1A bytes, so frame ends and escaped pairs meet at
    // many split points.
    const auto b = frame('2', kTimestamp, 0x20, {0x5D, 0x48, 0x40, 0xD6, 0xE1, 0xCB, 0x1A});
    const auto c = frame('1', kTimestamp, 0x10, {0x1A, 0x1A});
    const auto d = frame('4', kTimestamp, 0x00, zp_test_bytes(14, 0));
    // Leading bytes the framing must skip; the 1A 1A inside is an escaped pair, not a frame start,
    // so nothing is produced before wire(a).
    const zp_test_bytes garbage = {0x00, 0x33, 0xFF, 0x1A, 0x1A, 0x45};
    // The trailing 0x1A '3' only hands d on; it starts no checked frame.
    const auto input = zp_test_concat({garbage, wire(a), wire(b), wire(c), wire(d), {0x1A, '3'}});
    zp_expect_frames_at_every_split<zp_beast_framing>(input, {a, b, c, d});
}

TEST(BeastFraming, FrameEndingInEscapedByteDoesNotSwallowTheNext) {
    // 1A 1A 1A 33: a data 0x1A and then a frame start, not two data bytes.
    const auto a = frame('2', kTimestamp, 0x01, {1, 2, 3, 4, 5, 6, 0x1A});
    const auto b = frame('3', kTimestamp, 0x02, kLongFrame);
    // The closing 0x1A '2' hands b on; without it only a would come out.
    const auto input = zp_test_concat({wire(a), wire(b), {0x1A, '2'}});
    zp_expect_frames_at_every_split<zp_beast_framing>(input, {a, b});
}

// A DF4 reply from address: its parity field is the checksum of the rest
// overlaid with the address.
zp_test_bytes df4_from(uint32_t address) {
    // The first four bytes are fixed; the three parity bytes start at zero, so the checksum is
    // taken with that field in a known state.
    zp_test_bytes m = {0x20, 0x00, 0x0B, 0x38, 0, 0, 0};
    // XOR with the address makes checksum XOR parity give the address back, which is how the scan
    // below is expected to find 0xABCDEF.
    const uint32_t parity = zp_modes_checksum(m, 56) ^ address;
    // Parity stored big-endian in bytes 4 to 6: bits 23..16 to m[4], 15..8 to m[5], 7..0 to m[6].
    m[4] = static_cast<uint8_t>(parity >> 16);
    m[5] = static_cast<uint8_t>(parity >> 8);
    m[6] = static_cast<uint8_t>(parity);
    return m;
}

// The address scan runs over a raw chunk before any framing and fills a bounded list of hints, so
// it must cope on its own with garbage, escapes, cut frames and limited room.
TEST(BeastFrameAddresses, ReadAheadOfTheFraming) {
    const auto long_frame = wire(frame('3', kTimestamp, 0x40, kLongFrame));
    const auto short_frame = wire(frame('2', kTimestamp, 0x40, kShortFrame));
    const auto df4 = wire(frame('2', kTimestamp, 0x40, df4_from(0xABCDEF)));
    // Its timestamp holds an escaped 0x1A; the expected results show the scan skips such a frame
    // rather than unescaping it.
    const auto escaped = wire(frame('3', {0x00, 0x1A, 0x02, 0x03, 0x04, 0x05}, 0x40, kLongFrame));
    const auto mode_ac = wire(frame('1', kTimestamp, 0x10, {0x12, 0x34}));
    const auto status = wire(frame('4', kTimestamp, 0x00, zp_test_bytes(14, 0)));
    // DF19 (military extended squitter) is not looked up by address.
    const auto df19 = wire(frame('3', kTimestamp, 0x40, zp_test_hex("984840D6202CC371C32CE0576098")));
    // Type codes 11 (airborne position), 19 (velocity) and 7 (surface
    // position); a DF18 position from a non-transponder device.
    const auto airborne = wire(frame('3', kTimestamp, 0x40, zp_test_hex("8D40621D58C382D690C8AC2863A7")));
    const auto velocity = wire(frame('3', kTimestamp, 0x40, zp_test_hex("8D485020994409940838175B284F")));
    const auto surface = wire(frame('3', kTimestamp, 0x40, zp_test_hex("8C4841753A9A153237AEF0F275BE")));
    const auto df18 = wire(frame('3', kTimestamp, 0x40, zp_test_hex("9044A8725899D21CD19DE0A7D4A2")));
    // A copy of long_frame missing its last byte, so a chunk can end inside a frame.
    auto cut = long_frame;
    cut.resize(cut.size() - 1);
    const struct {
        const char *name;
        zp_test_bytes chunk;
        size_t capacity;
        // Expected hints in order: the address and whether the frame was marked as a position.
        std::vector<zp_frame_hint> frames;
    } cases[] = {
        {"long, short and address-parity frames, in order",
         zp_test_concat({long_frame, df4, short_frame}), 8,
         {{kAddress, false}, {0xABCDEF, false}, {kAddress, false}}},
        {"ADS-B positions are marked, airborne and on the surface, DF17 and DF18",
         zp_test_concat({airborne, velocity, surface, df18}), 8,
         {{0x40621D, true}, {0x485020, false}, {0x484175, true}, {0x44A872, true}}},
        {"garbage and an escaped pair before the first frame",
         zp_test_concat({{0x00, 0x1A, 0x1A, '3', 0xFF}, df4}), 8, {{0xABCDEF, false}}},
        {"a frame with an escaped byte is passed over, the next one is found",
         zp_test_concat({escaped, df4}), 8, {{0xABCDEF, false}}},
        {"Mode A/C, status and DF19 frames give none",
         zp_test_concat({mode_ac, status, df19, short_frame}), 8, {{kAddress, false}}},
        {"a frame cut off by the chunk's end gives none", zp_test_concat({df4, cut}), 8,
         {{0xABCDEF, false}}},
        {"no more than the room given", zp_test_concat({long_frame, df4, short_frame}), 2,
         {{kAddress, false}, {0xABCDEF, false}}},
        {"a lone 0x1A at the end", zp_test_concat({df4, {0x1A}}), 8, {{0xABCDEF, false}}},
        {"nothing", {}, 8, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // capacity sets the room the scan may fill; found is cut back to the count it returns, so
        // "no more than the room given" gets 2 of the 3 frames.
        std::vector<zp_frame_hint> found(c.capacity);
        found.resize(zp_beast_frame_addresses(c.chunk, found));
        ASSERT_EQ(found.size(), c.frames.size());
        for (size_t i = 0; i < found.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(found[i].address, c.frames[i].address);
            EXPECT_EQ(found[i].position, c.frames[i].position);
        }
    }
}

TEST(BeastFraming, OverflowDropsTheFrameAndWaitsForTheNextStart) {
    const auto good = frame('3', kTimestamp, 0x02, kLongFrame);
    // A frame start followed by 300 non-escape bytes, more than the framing holds, so that frame
    // is dropped and counted as bad.
    zp_test_bytes input = {0x1A, '3'};
    input.insert(input.end(), 300, 0x55);  // no frame start for more than 255 bytes
    input = zp_test_concat({input, wire(good), {0x1A, '2'}});

    // The stats are process-wide, so the test measures the increase rather than an absolute value.
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    // stdout is captured to check that the dropped frame printed nothing.
    testing::internal::CaptureStdout();
    zp_expect_frames_at_every_split<zp_beast_framing>(input, {good});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "an overflow is counted, not logged";
    // Once per feeding pattern (input.size() + 2 patterns), never more.
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load() - bad_before, input.size() + 2);
}

// Gives each decode test a GPS clock with a fixed day set, so GPS seconds of the day turn into the
// day_start used in the GPS time test.
class BeastDecode : public ::testing::Test {
  protected:
    zp_beast_gps_clock gps;
    void SetUp() override {
        gps.zp_set_date(2024, 0, 2);
    }
};

TEST_F(BeastDecode, ShortFramesAreCountedAsBadAndModeACIsOnlyCounted) {
    // Sizes one byte below a full frame: 8 header bytes (type, 6 timestamp, signal) plus 2, 7 or
    // 14 payload bytes give 10, 15 and 22, so 9, 14, 21 and 21 are short, '4' needing 22 like '3'.
    // Type '5' is ignored even at 22, and '1' at 10 is complete.
    const struct {
        char type;
        size_t size;
        bool bad;
    } cases[] = {
        {'1', 9, true}, {'2', 14, true}, {'3', 21, true}, {'4', 21, true},
        {'5', 22, false},  // not a Beast frame type: ignored
        {'1', 10, false},
    };
    for (const auto &c : cases) {
        zp_test_bytes f(c.size, 0);
        f[0] = static_cast<uint8_t>(c.type);
        // Only a complete Mode A/C frame raises total_modeac_packets, in both passes, and only it
        // makes zp_beast_process_frame return true.
        const bool counted = c.type == '1' && c.size >= 10;
        // The decoder alone, and the whole path of a frame from the framing,
        // which counts Mode A/C replies before it decodes anything.
        for (const bool whole_path : {false, true}) {
            // Counters are read afresh in each pass because every pass may add to them.
            const uint64_t modeac_before = zp_data_stats.total_modeac_packets.load();
            const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
            testing::internal::CaptureStdout();
            if (whole_path)
                EXPECT_EQ(zp_beast_process_frame(f), counted) << c.type << c.size;
            else
                EXPECT_EQ(zp_decode_beast_packet(f, false, gps), std::nullopt) << c.type << c.size;
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out, "") << "one line per bad frame would flood the log";
            EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load() - bad_before, c.bad ? 1u : 0u)
                << c.type << c.size << whole_path;
            EXPECT_EQ(zp_data_stats.total_modeac_packets.load(),
                      modeac_before + (counted ? 1 : 0))
                << c.type << c.size << whole_path;
        }
    }
}

TEST_F(BeastDecode, CounterSignalAndMessage) {
    const auto record =
        zp_decode_beast_packet(frame('3', kTimestamp, 0x7F, kLongFrame), false, gps);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->packet_type, '3');
    // The six timestamp bytes read big-endian into a 48-bit counter.
    EXPECT_EQ(record->mlat_counter, 0x000102030405u);
    EXPECT_EQ(record->signal_level, 0x7F);
    EXPECT_FALSE(record->synthetic_mlat);
    EXPECT_TRUE(std::equal(kLongFrame.begin(), kLongFrame.end(), record->modes.begin()));
    // Without GPS time the text is the counter in decimal: 0x000102030405 = 4294967296 + 33554432
    // + 196608 + 1024 + 5 = 4328719365.
    EXPECT_EQ(zp_beast_mlat_timestamp_text(*record, record->mlat_counter, false), "4328719365");

    // A longer frame is accepted; its surplus is ignored.
    auto long_short = frame('2', kTimestamp, 1, kShortFrame);
    long_short.insert(long_short.end(), {0xEE, 0xEE});
    // A '2' frame carries a 7-byte message; the two extra 0xEE bytes must not reach modes.
    const auto s = zp_decode_beast_packet(long_short, false, gps);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::equal(kShortFrame.begin(), kShortFrame.end(), s->modes.begin()));
    // modes is longer than a short message; bytes from index 7 on stay zero.
    EXPECT_TRUE(
        std::all_of(s->modes.begin() + 7, s->modes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(BeastDecode, SyntheticMlatTimestampMarksTheFrame) {
    // This exact timestamp marks a frame as a multilateration result rather than a receiver
    // reading.
    const auto record = zp_decode_beast_packet(
        frame('3', {0xFF, 0x00, 'M', 'L', 'A', 'T'}, 0, kLongFrame), false, gps);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->synthetic_mlat);
}

// Timestamp bytes of GPS time: 18 bits of seconds of the day, 30 bits of ns.
zp_test_bytes gps_timestamp(int seconds_of_day, int nanoseconds) {
    // Packs 48 bits big-endian: seconds in the top 18, nanoseconds in the low 30. Example: 12307
    // seconds gives 0x0C, 0x04, then 0xC0 OR the top six nanosecond bits.
    return {static_cast<uint8_t>(seconds_of_day >> 10),
            static_cast<uint8_t>(seconds_of_day >> 2),
            static_cast<uint8_t>((seconds_of_day & 3) << 6 | (nanoseconds >> 24 & 0x3F)),
            static_cast<uint8_t>(nanoseconds >> 16),
            static_cast<uint8_t>(nanoseconds >> 8),
            static_cast<uint8_t>(nanoseconds)};
}

TEST_F(BeastDecode, GpsTimeIsCorrectedForFrameLengthAndUtcFix) {
    const int64_t day_start = 1704153600;  // 2024-01-02 00:00:00 UTC
    // 12307 seconds into the day.
    const int seconds_of_day = 3 * 3600 + 25 * 60 + 7;
    // The expected values show the time moved back by the frame's length: a 7-byte message by
    // 55490 ns, so 10000 borrows a second to 999954510 and 600000 becomes 544510; a 14-byte
    // message by 111490 ns, 500000000 to 499888510. Without a UTC fix one more second comes off;
    // an 8-byte payload (16-byte frame) is left uncorrected.
    const struct {
        char type;
        size_t payload;
        bool utc_fix;
        int nanoseconds;
        int64_t expected_seconds;
        int expected_nanoseconds;
    } cases[] = {
        {'2', 7, true, 10000, day_start + seconds_of_day - 1, 999954510},
        {'2', 7, true, 600000, day_start + seconds_of_day, 544510},
        {'3', 14, true, 500000000, day_start + seconds_of_day, 499888510},
        {'3', 14, false, 500000000, day_start + seconds_of_day - 1, 499888510},
        {'2', 8, true, 10000, day_start + seconds_of_day, 10000},  // 16 bytes: no correction
    };
    for (const auto &c : cases) {
        // The decoder reads has_utc_fix for each frame, so each case sets it first.
        gps.has_utc_fix = c.utc_fix;
        // The second argument true asks for GPS time; the record then holds seconds and
        // nanoseconds and an mlat_counter of 0.
        const auto record =
            zp_decode_beast_packet(frame(c.type, gps_timestamp(seconds_of_day, c.nanoseconds), 0,
                                         zp_test_bytes(c.payload, 0x28)),
                                   true, gps);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->mlat_counter, 0u);
        EXPECT_EQ(record->mlat_seconds, c.expected_seconds) << c.type << c.nanoseconds;
        EXPECT_EQ(record->mlat_nanoseconds, c.expected_nanoseconds) << c.type << c.nanoseconds;
    }
    // Restores the fix so the last check takes off no extra second.
    gps.has_utc_fix = true;
    // At second 0 the short-frame correction goes below the day start: 10000 - 55490 = -45490, so
    // one second is borrowed, giving day_start - 1 and 999954510.
    const auto record =
        zp_decode_beast_packet(frame('2', gps_timestamp(0, 10000), 0, kShortFrame), true, gps);
    ASSERT_TRUE(record);
    // With GPS time the text is the seconds, a dot and nine nanosecond digits.
    EXPECT_EQ(zp_beast_mlat_timestamp_text(*record, 0, true), "1704153599.999954510");
}

TEST_F(BeastDecode, StatusFrameSetsUtcFixOnlyWhenItsFlagsAreNonZero) {
    // Zero flags leave has_utc_fix as it was; non-zero flags set it from bit 0x80, so 0x80 sets it
    // and 0x01 clears it.
    const struct {
        bool before;
        uint8_t flags;
        bool after;
    } cases[] = {
        {false, 0x80, true}, {true, 0x00, true}, {false, 0x00, false}, {true, 0x01, false}};
    for (const auto &c : cases) {
        gps.has_utc_fix = c.before;
        zp_test_bytes payload(14, 0);
        payload[2] = c.flags;  // frame byte 10
        const auto record = zp_decode_beast_packet(frame('4', kTimestamp, 0, payload), false, gps);
        ASSERT_TRUE(record);
        EXPECT_EQ(gps.has_utc_fix.load(), c.after) << int(c.flags);
        // A status frame gives a record, but its modes buffer stays all zero.
        EXPECT_TRUE(std::all_of(record->modes.begin(), record->modes.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

class BeastProcessing : public ::testing::Test {
  protected:
    // The aircraft list is global; emptying it on both sides keeps other tests' aircraft out.
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

TEST_F(BeastProcessing, FramesReachTheAircraftTableAndMlatResultsAreMarked) {
    zp_beast_framing framing;
    const zp_test_bytes mlat_stamp = {0xFF, 0x00, 'M', 'L', 'A', 'T'};
    // A position pair of another aircraft, as a multilateration server sends it back.
    const auto even = zp_test_hex("8D40621D58C382D690C8AC2863A7");
    const auto odd = zp_test_hex("8D40621D58C386435CC412692AD6");
    // Two long frames of kAddress (one stamped as MLAT), an MLAT position pair of 0x40621D, then a
    // short frame that is never handed on.
    const auto input = zp_test_concat({wire(frame('3', kTimestamp, 0, kLongFrame)),
                                       wire(frame('3', mlat_stamp, 0, kLongFrame)),
                                       wire(frame('3', mlat_stamp, 0, odd)),
                                       wire(frame('3', mlat_stamp, 0, even)),
                                       wire(frame('2', kTimestamp, 0, kShortFrame))});
    framing.zp_feed(input);
    EXPECT_EQ(framing.zp_valid_frames(), 4u);  // the short frame still waits for the next start
    // zp_find_aircraft runs with the list lock held, and its pointers are used only until the
    // unlock.
    zp_aircraft_list_lock();
    const zp_aircraft *aircraft = zp_find_aircraft(kAddress, nullptr, false);
    const zp_aircraft *mlat_aircraft = zp_find_aircraft(0x40621D, nullptr, false);
    ASSERT_NE(aircraft, nullptr);
    ASSERT_NE(mlat_aircraft, nullptr);
    // The two long frames only; the short frame was never handed on.
    EXPECT_EQ(aircraft->messages, 2);
    // The mark reaches the position logic, which alone makes an MLAT track.
    EXPECT_EQ(aircraft->bFlags & ZP_MODES_FLAG_MLAT, 0);
    EXPECT_NE(mlat_aircraft->bFlags & ZP_MODES_FLAG_MLAT, 0);
    // A latitude and longitude here show the odd and even frames were paired into a position.
    EXPECT_NEAR(mlat_aircraft->position.lat, 52.2572, 1e-3);
    EXPECT_NEAR(mlat_aircraft->position.lon, 3.9194, 1e-3);
    zp_aircraft_list_unlock();
}

TEST_F(BeastProcessing, StatusAndModeACFramesReachNoModeSDecoder) {
    zp_beast_framing framing;
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    const uint64_t modes_before = zp_data_stats.total_modes_packets.load();
    zp_test_bytes status_payload(14, 0);
    status_payload[2] = 0x80;
    // Status frames with flag 0x80 around a Mode A/C frame, plus a closing start that hands the
    // last status frame on, giving 3 valid frames.
    const auto input = zp_test_concat({wire(frame('4', kTimestamp, 0, status_payload)),
                                       wire(frame('1', kTimestamp, 0, {0x10, 0x24})),
                                       wire(frame('4', kTimestamp, 0, status_payload)),
                                       {0x1A, '2'}});
    framing.zp_feed(input);
    EXPECT_EQ(framing.zp_valid_frames(), 3u);
    // Neither counter moves, so none of the three frames reached Mode S decoding or its CRC check.
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load(), bad_before);
    EXPECT_EQ(zp_data_stats.total_modes_packets.load(), modes_before);
}

// Reads everything written so far to the other end of a socket pair.
zp_test_bytes drain(int fd) {
    zp_test_bytes out;
    uint8_t buffer[512];
    ssize_t n;
    // MSG_DONTWAIT makes recv fail rather than block once no data is left, which ends the loop; n
    // of 0 (peer closed) ends it too.
    while ((n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    return out;
}

TEST(BeastSerial, ConfigurationSendsTheEightCommandsInOrder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A socket has no RTS/CTS: that is logged and the set-up still succeeds.
    testing::internal::CaptureStdout();
    // fds[0] takes the place of the serial line.
    EXPECT_TRUE(zp_beast_configure_serial(fds[0]));
    // The output is discarded; only the bytes sent are checked.
    testing::internal::GetCapturedStdout();
    zp_test_bytes expected;
    // Each command is 0x1A, '1', one letter and 0x00, four bytes; eight in this order give 32
    // bytes.
    for (char bit : std::string("CdEfgHIJ"))
        expected.insert(expected.end(), {0x1A, '1', static_cast<uint8_t>(bit), 0x00});
    EXPECT_EQ(drain(fds[1]), expected);
    close(fds[0]);
    close(fds[1]);
}

TEST(BeastSerial, ThirdCommandFailingStopsTheSetUp) {
    // A non-blocking pipe with room for exactly two commands.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The size request may be refused; the capacity in force is read back and used instead.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 8);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    // Filling all but 8 bytes leaves room for exactly two 4-byte commands; with O_NONBLOCK the
    // third write fails at once rather than blocking.
    const std::vector<uint8_t> filler(static_cast<size_t>(capacity) - 8, 0xEE);
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(zp_beast_configure_serial(fds[1]));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[!] Failed to set MLAT to ON"), std::string::npos) << out;
    EXPECT_EQ(out.find("CRC"), std::string::npos) << "commands 4 to 8 must not be tried";

    // A buffer larger than the pipe, so one read drains it and n must equal the capacity: the
    // filler plus two commands.
    std::vector<uint8_t> all(static_cast<size_t>(capacity) + 16);
    const ssize_t n = read(fds[0], all.data(), all.size());
    ASSERT_EQ(n, capacity);
    // Drops the filler, leaving only what the set-up wrote.
    const zp_test_bytes sent(all.begin() + static_cast<long>(filler.size()), all.begin() + n);
    EXPECT_EQ(sent, (zp_test_bytes{0x1A, '1', 'C', 0, 0x1A, '1', 'd', 0}));
    close(fds[0]);
    close(fds[1]);
}

// Four frames of the recording end in an escaped 0x1A; the frame after each
// must still be found.
TEST(BeastFraming, RealRecordingIsCutIntoExactlyItsFrames) {
    // ZP_REALDATA_DIR is the directory of recorded data given at build time.
    const std::string dir = ZP_REALDATA_DIR;
    // The text conversion gives one line per frame, used as the expected frame list.
    const auto lines = zp_replay_lines(
        zp_replay_read_file(dir + "/avr/ulss7_2018-04-03_beast-ascii_with_timestamps.avr"));
    std::string stream = zp_replay_read_file(dir + "/beast/ulss7_2018-04-03_61s_beast.bin");
    // A trailing frame start so the last recorded frame is handed on.
    stream +=
        "\x1a"
        "1";
    zp_frame_recorder<zp_beast_framing> recorder;
    recorder.framing.zp_feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(stream.data()), stream.size()));
    ASSERT_EQ(recorder.frames.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Text: "@" + timestamp + message; frame: type, timestamp, signal, message.
        const auto &f = recorder.frames[i];
        // Drops the leading '@' and the final ';' before parsing the hex.
        const zp_test_bytes text = zp_test_hex(lines[i].substr(1, lines[i].size() - 2));
        // Drops the type byte; what is left is timestamp, signal and message.
        zp_test_bytes without_signal(f.begin() + 1, f.end());
        ASSERT_GE(without_signal.size(), 7u);
        // Index 6 is the signal byte, right after the six timestamp bytes; the text form has no
        // signal.
        without_signal.erase(without_signal.begin() + 6);
        ASSERT_EQ(without_signal, text) << "frame " << i;
    }
}

TEST(BeastReader, RadarcapeOnTcpMarksTheGpsUnitAndBeastDoesNot) {
    const struct {
        int format;
        bool gps_unit;
    } cases[] = {{ZP_RECEIVER_FORMAT_BEAST, false}, {ZP_RECEIVER_FORMAT_RADARCAPE, true}};
    for (const auto &c : cases) {
        // These settings are global, so each case sets all it relies on.
        zp_settings_set_has_gps_unit(false);
        zp_settings_set_connection_type(ZP_CONNECTION_TYPE_TCP);
        zp_settings_set_data_format(c.format);
        // Resetting to inactive then active gives the listen call a running client thread state to
        // start from.
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);  // the reader sees the end of the stream at once
        testing::internal::CaptureStdout();
        // The closed peer makes this return as soon as the stream ends.
        zp_beast_listen(fds[0], ZP_CONNECTION_TYPE_TCP);
        testing::internal::GetCapturedStdout();
        close(fds[0]);
        EXPECT_EQ(zp_settings_get_has_gps_unit(), c.gps_unit) << c.format;
        // A lost connection leaves the client thread asking for a restart, whatever the format.
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    }
    // Puts the global settings and client thread state back for later tests.
    zp_settings_set_has_gps_unit(false);
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_BEAST);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
}

class BeastReplay : public ::testing::Test {
  protected:
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

// The main real recording fed through the framing in reads of random sizes
// leaves the same aircraft table as its frames decoded one by one (from an
// independent, unchanged text conversion of the same stream).
TEST_F(BeastReplay, RealRecordingGivesTheSameTableAsItsFramesDecodedDirectly) {
    const std::string dir = ZP_REALDATA_DIR;
    const auto lines = zp_replay_lines(
        zp_replay_read_file(dir + "/avr/ulss7_2018-04-03_beast-ascii_with_timestamps.avr"));
    // Pins the line count, so a changed file fails here and not in the table comparison.
    ASSERT_EQ(lines.size(), 13954u);
    size_t modes_frames = 0;
    for (const std::string &line : lines) {
        // Drops "@" plus 12 counter digits (13 characters) and the final ";".
        const std::string hex = line.substr(13, line.size() - 14);  // "@" + 12 digits ... ";"
        // 4 hex digits is a 2-byte Mode A/C reply.
        if (hex.size() == 4) continue;  // Mode A/C: counted, never decoded
        ++modes_frames;
        // The 12 hex digits after "@" are the 48-bit counter, passed on with the frame.
        const uint64_t counter = std::stoull(line.substr(1, 12), nullptr, 16);
        auto message =
            zp_decode_modes_message(zp_replay_frame(hex), counter, ZP_RECEIVER_FORMAT_BEAST);
        if (message) zp_update_aircraft(*message, zp_current_monotonic_time_secs());
    }
    ASSERT_EQ(modes_frames, 8928u);
    // The table after direct decoding is the reference both framing runs must match.
    const zp_replay_table direct = zp_replay_snapshot();
    // Every address in the reference list must be in the direct table exactly once.
    for (uint32_t address : zp_replay_oracle_addresses(
             dir + "/oracle/ulss7_dump1090-mutability_aircraft_final_paced.csv"))
        EXPECT_EQ(direct.count(address), 1u) << std::hex << address;

    std::string stream = zp_replay_read_file(dir + "/beast/ulss7_2018-04-03_61s_beast.bin");
    // Pins the size of the binary stream, as the line count is pinned above.
    ASSERT_EQ(stream.size(), 227244u);
    stream +=
        "\x1a"
        "1";  // the next frame's start hands the last frame on
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(stream.data()),
                                         stream.size());
    // Seeded from random_device; the seed is shown in the trace so a failing run can be repeated.
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 random(seed);
    for (int run = 0; run < 2; ++run) {
        // Each run starts from an empty list so it is compared alone.
        zp_empty_aircraft_list();
        zp_beast_framing framing;
        for (size_t at = 0; at < bytes.size();) {
            // Whole reads in the first run; random read sizes (many cuts) in the second.
            const size_t size = run == 0 ? ZP_READ_BUFFER_SIZE : 1 + random() % 1024;
            // The last chunk is cut to the bytes left.
            const auto chunk = bytes.subspan(at, std::min(size, bytes.size() - at));
            if (run == 1) {
                // The cache hint ahead of a read only reads the table.
                zp_aircraft_list_lock();
                framing.zp_prepare(chunk);
                zp_aircraft_list_unlock();
            }
            framing.zp_feed(chunk);
            at += chunk.size();
        }
        SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
        // Compares the reference with the table after each run.
        zp_expect_same_tables(direct, zp_replay_snapshot());
    }
}

}  // namespace
