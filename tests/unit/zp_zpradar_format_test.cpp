/*
 * Tests the ZP Radar reader. This covers the TSIP framing that cuts DLE-delimited packets and the
 * commands sent to the board in reply to status packets and user requests. It also covers the GPS
 * validity and position rules, the refusal of short or unknown packets, and the reports that fill
 * the GPS firmware, satellite, aircraft, MLAT and status views. The ZpRadar fixture plays the
 * board over a socket pair: helpers build packet bodies big-endian, decode() passes one to
 * zp_decode_zpradar_packet on the reader's end and returns its stdout log, and sent() unframes
 * what the reader wrote back. Settings, statistics and the status record are global, so tests
 * reset them in TearDown or compare counters before and after.
 */
#include "formats/zp_zpradar_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "formats/zp_tsip.h"
#include "inc/zp_thread_manager.h"
#include "mlat/zp_mlat_manager.h"
#include "zp_aircraft_manager.h"
#include "zp_framing_split.h"
#include "zp_satellite_manager.h"

namespace {

// A body as it travels: DLE, body with every DLE doubled, DLE ETX.
zp_test_bytes wire(const zp_test_bytes &body) {
    // Only the body's DLEs are doubled; the opening DLE and the closing DLE ETX stay single, which
    // is how a reader tells a packet end from data.
    zp_test_bytes out{0x10};
    for (uint8_t b : body) {
        out.push_back(b);
        if (b == 0x10) out.push_back(b);
    }
    out.insert(out.end(), {0x10, 0x03});
    return out;
}

void put_u16(zp_test_bytes &p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
void put_u32(zp_test_bytes &p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The float's IEEE 754 bits go out big-endian like any other 32-bit field.
void put_float(zp_test_bytes &p, size_t at, float v) { put_u32(p, at, std::bit_cast<uint32_t>(v)); }
// Likewise the 64 bits of a double, most significant byte first.
void put_double(zp_test_bytes &p, size_t at, double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

// A 16-byte status body. gps_state fills the low three bits of the last word and modes_state sits
// above them; the status document reports these as the GPS and ADS-B LEDs, so 5 and 1 give 0x000D.
zp_test_bytes board_status(int gps_state, uint16_t time_to_watchdog, int modes_state = 1) {
    zp_test_bytes p(16, 0);
    p[0] = 0xC0;
    p[2] = 2, p[3] = 1;                    // hardware 2.1
    p[4] = 1, p[5] = 2, put_u16(p, 6, 7);  // boot loader 1.2.7
    p[8] = 1, p[9] = 5, put_u16(p, 10, 2);  // firmware 1.5.2
    put_u16(p, 12, time_to_watchdog);
    put_u16(p, 14, static_cast<uint16_t>(gps_state | modes_state << 3));
    return p;
}

// An 18-byte timing body. The flags at offset 10 decide the time checks, and 0x03 passes as the
// validity table shows; the date follows with a big-endian year.
zp_test_bytes timing(uint8_t flags, int year = 2026, int month = 12, int day = 13) {
    zp_test_bytes p(18, 0);
    p[0] = 0x8F, p[1] = 0xAB, p[10] = flags;
    p[11] = 5, p[12] = 4, p[13] = 3;
    p[14] = static_cast<uint8_t>(day), p[15] = static_cast<uint8_t>(month);
    put_u16(p, 16, static_cast<uint16_t>(year));
    return p;
}

// A 69-byte supplemental timing body. It holds the receiver mode at 2, critical alarms at 10,
// minor alarms at 12 and decoding status at 13. From offset 37 come latitude, longitude and
// altitude, each a big-endian double, the first two in radians.
zp_test_bytes supplemental(int mode, uint8_t minor, uint8_t critical = 0, uint8_t decoding = 0,
                           double lat_deg = 51.47, double lon_deg = -0.45, double alt = 36) {
    zp_test_bytes p(69, 0);
    p[0] = 0x8F, p[1] = 0xAC, p[2] = static_cast<uint8_t>(mode), p[4] = 100;
    p[10] = critical, p[12] = minor, p[13] = decoding;
    put_float(p, 33, 41.5f);
    // Dividing by ZP_TSIP_DEGREES_PER_RADIAN stores radians; the position test expects the degrees
    // back within 1e-9.
    put_double(p, 37, lat_deg / ZP_TSIP_DEGREES_PER_RADIAN);
    put_double(p, 45, lon_deg / ZP_TSIP_DEGREES_PER_RADIAN);
    put_double(p, 53, alt);
    return p;
}

// DF17 airborne position of 40621D at 38,000 ft.
const zp_test_bytes kPositionFrame = zp_test_hex("8D40621D58C382D690C8AC2863A7");
// The ICAO address carried in bytes 1 to 3 of kPositionFrame.
constexpr uint32_t kAddress = 0x40621D;

// A 0xC1 body: flags at offset 2, then big-endian seconds and nanoseconds at 4 and 8, then the raw
// frame after the 12-byte header.
zp_test_bytes modes_data(const zp_test_bytes &frame, uint32_t seconds, uint32_t nanoseconds,
                         uint8_t flags) {
    zp_test_bytes p(12, 0);
    p[0] = 0xC1, p[2] = flags;
    put_u32(p, 4, seconds);
    put_u32(p, 8, nanoseconds);
    p.insert(p.end(), frame.begin(), frame.end());
    return p;
}

// Truncates a whole body so its decoder sees it short by the difference.
zp_test_bytes cut(zp_test_bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The board's end of the connection: what the reader wrote to it, as packet bodies.
class ZpRadar : public ::testing::Test {
  protected:
    // fds[0] is the reader's end, and fds[1] is read back as the board's end.
    int fds[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Non-blocking, so sent_bytes() stops when nothing is left instead of blocking.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_ZPRADAR);
        // Five minutes, which the first status turns into a 300 s watchdog command.
        zp_settings_set_watchdog_timeout(5);
        // Mode A/C setting 0 changes nothing; tests set 6 or 7 to have a command sent.
        zp_settings_set_mode_ac_mode(0);
        // MLAT stays off until the Mode S test turns it on.
        zp_settings_set_is_mlat_enabled(false);
        quiet([&] { zp_zpradar_configure_connection(fds[0]); });
        zp_empty_aircraft_list();
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_BEAST);
        zp_settings_set_has_gps_unit(false);
        zp_settings_set_is_gps_valid(false);
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
        zp_settings_set_user_altitude(0);
        zp_empty_aircraft_list();
    }

    static std::string quiet(const std::function<void()> &f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    // Decodes a packet; the log it wrote.
    std::string decode(const zp_test_bytes &packet, bool expect_taken = true) {
        bool taken = false;
        const std::string log = quiet([&] { taken = zp_decode_zpradar_packet(packet, fds[0]); });
        // An empty packet logs -1 in place of its identifier.
        EXPECT_EQ(taken, expect_taken) << (packet.empty() ? -1 : packet[0]) << " " << log;
        return log;
    }
    // The raw bytes the reader sent since the last call.
    zp_test_bytes sent_bytes() {
        zp_test_bytes all;
        uint8_t buffer[4096];
        // Loops until read() finds the non-blocking socket empty.
        for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;)
            all.insert(all.end(), buffer, buffer + n);
        return all;
    }
    // The command bodies sent since the last call.
    std::vector<zp_test_bytes> sent() {
        std::vector<zp_test_bytes> bodies;
        zp_tsip_framing framing([&](std::span<const uint8_t> b) { bodies.emplace_back(b.begin(), b.end()); });
        framing.zp_feed(zp_test_bytes{0x10, 0x03});  // the framing starts after a packet end
        framing.zp_feed(sent_bytes());
        return bodies;
    }
    // Brings the GPS to a valid fix: UTC timing, GPS LED all OK, mode 7 without alarms.
    void valid_fix() {
        // The three packets supply the separate validity conditions; sent() then drops the
        // commands they caused.
        decode(timing(0x03));
        decode(board_status(5, 300));
        decode(supplemental(7, 0));
        sent();
    }
};

// --- framing ---------------------------------------------------------------------------------

TEST(TsipFraming, PacketsAreCutWhateverTheReadBoundaries) {
    // Garbage and the tail of a packet before the first DLE ETX are skipped; a 0x10 inside a
    // body arrives doubled, also as its last byte (10 10 10 03); a packet without a body
    // (DLE ETX alone) gives nothing.
    const zp_test_bytes first = {0xC1, 0x10, 0x00, 0x10};
    const zp_test_bytes second = {0x47, 0x03, 0x10, 0x10, 0x03};
    const zp_test_bytes input = zp_test_concat(
        {{0x55, 0x10, 0x10, 0x03, 0x8F, 0x10, 0x03}, wire(first), {0x10, 0x03}, wire(second)});
    // Only these two bodies may come out; the skipped prefix and the empty packet yield none.
    zp_expect_frames_at_every_split<zp_tsip_framing>(input, {first, second});
}

TEST(TsipFraming, UnpairedDleInsideAPacketStartsAnotherAndLongPacketsAreDropped) {
    // 10 47 ... 10 C0 ...: the first packet lost its end; the second is whole.
    const zp_test_bytes whole = {0xC0, 0x01, 0x02};
    // 10 47 05 is a packet whose end never came. The DLE that opens wire(whole) is unpaired inside
    // it and starts the next packet.
    const zp_test_bytes input =
        zp_test_concat({{0x10, 0x03, 0x10, 0x47, 0x05}, wire(whole)});
    zp_expect_frames_at_every_split<zp_tsip_framing>(input, {whole});

    // A body past the frame buffer is dropped with a line; the next packet after a DLE ETX is
    // taken again.
    zp_test_bytes big(400, 0x22);
    // 400 bytes overflow the frame buffer; the body starts with 0x8F like a real packet.
    big[0] = 0x8F;
    zp_frame_recorder<zp_tsip_framing> recorder;
    testing::internal::CaptureStdout();
    // The leading DLE ETX lets the framing start taking packets.
    recorder.framing.zp_feed(zp_test_concat({{0x10, 0x03}, wire(big), wire(whole)}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorder.frames, std::vector<zp_test_bytes>{whole});
    EXPECT_TRUE(contains(log, "Attempted to exceed maximum TSIP packet buffer size")) << log;
}

TEST(TsipFraming, FramingDoublesEveryDle) {
    EXPECT_EQ(zp_tsip_frame(zp_test_bytes{0xC1}), zp_test_hex("10C11003"));
    // The 0x10 in the body goes out as 10 10, while the 0x03 after it stays single.
    EXPECT_EQ(zp_tsip_frame(zp_test_bytes{0xC0, 0x10, 0x03}), zp_test_hex("10C01010031003"));
}

// --- commands ----------------------------------------------------------------------------------

TEST_F(ZpRadar, FirstStatusSetsTheWatchdogOnceAndAsksForVersions) {
    // Bytes 2 and 3 hold the watchdog in seconds, where 0x012C is 300. The last byte is 0x07 while
    // Mode A/C setting 0 changes nothing.
    const zp_test_bytes set_watchdog = zp_test_hex("C000012C00000007");  // 5 min = 300 s
    const std::string log = decode(board_status(5, 300));
    // The first status brings the watchdog command, followed by the two requests {1C 01} and {1F}
    // that every status brings.
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{set_watchdog, {0x1C, 0x01}, {0x1F}}));
    EXPECT_TRUE(contains(log, "Setting watchdog timeout to: 300")) << log;
    // The first status logs no GPS state: the stored one was not yet known.
    EXPECT_FALSE(contains(log, "GPS:")) << log;
    // 299 is still above the reset threshold, so only the two requests follow.
    decode(board_status(5, 299));
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{{0x1C, 0x01}, {0x1F}}));
    // Nearly run down (below a sixth of the period): the watchdog is reset.
    decode(board_status(5, 49));
    // 300 / 6 = 50, so 49 brings the reset {C1} ahead of the two requests.
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{{0xC1}, {0x1C, 0x01}, {0x1F}}));
    // A new connection sets it again.
    quiet([&] { zp_zpradar_configure_connection(fds[0]); });
    decode(board_status(5, 300));
    EXPECT_EQ(sent().front(), set_watchdog);
}

TEST_F(ZpRadar, WatchdogSettingIsClampedToTheSixteenBitField) {
    // Minutes become seconds kept between 60 and 65520. 1 and 0 both give 0x003C, and 1092 minutes
    // is 65520 s, or 0xFFF0. 86400 is held at that value, since 1093 minutes would pass 65535.
    const struct {
        int minutes;
        const char *command;
    } cases[] = {{5, "C000012C00000007"}, {1, "C000003C00000007"}, {0, "C000003C00000007"},
                 {1092, "C000FFF000000007"}, {86400, "C000FFF000000007"}};
    for (const auto &c : cases) {
        zp_settings_set_watchdog_timeout(c.minutes);
        // Reconfiguring makes the next status send the watchdog command again.
        quiet([&] { zp_zpradar_configure_connection(fds[0]); });
        decode(board_status(5, 300));
        EXPECT_EQ(sent().front(), zp_test_hex(c.command)) << c.minutes;
    }
}

TEST_F(ZpRadar, OnlyModeACValuesSixAndSevenReachTheBoard) {
    // The first status sends the watchdog command, so it is drained before the cases.
    decode(board_status(5, 300));
    sent();
    const struct {
        int mode;
        const char *command;  // nullptr: nothing sent
        const char *log;
    } cases[] = {{6, "C000012C00000006", "Changing Mode AC Settings - Mode AC Off"},
                 {7, "C000012C00000007", "Changing Mode AC Settings - Mode AC On"},
                 {3, nullptr, "Ignoring Mode AC setting 3"},
                 {-1, nullptr, "Ignoring Mode AC setting -1"}};
    for (const auto &c : cases) {
        zp_settings_set_mode_ac_mode(c.mode);
        const std::string log = decode(board_status(5, 300));
        const auto bodies = sent();
        // Values 6 and 7 add one command ahead of the two requests; any other value adds none.
        if (c.command) {
            ASSERT_EQ(bodies.size(), 3u) << c.mode;
            EXPECT_EQ(bodies[0], zp_test_hex(c.command));
        } else {
            EXPECT_EQ(bodies.size(), 2u) << c.mode;
        }
        EXPECT_TRUE(contains(log, c.log)) << log;
        // The setting is cleared to 0 whether or not it was sent, so each value is acted on once.
        EXPECT_EQ(zp_settings_get_mode_ac_mode(), 0) << c.mode;
    }
}

TEST_F(ZpRadar, UserRequestsAreSentOnceEach) {
    zp_settings_set_requested_zpradar_gps_restart(true);
    zp_settings_set_requested_zpradar_restart(true);
    zp_settings_set_requested_zpradar_gps_self_survey(true);
    zp_satellite_manager_set_needs_update(true);
    // One call sends all five bodies, in this order.
    const std::string log = quiet([&] { zp_zpradar_handle_requests(fds[0]); });
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{
                          {0x27}, {0x3C, 0x00}, {0x1E, 0x46}, {0xC2}, {0x8E, 0xA6, 0x00}}));
    EXPECT_TRUE(contains(log, "Restarting Zephra Radar GPS unit"));
    EXPECT_TRUE(contains(log, "Restarting Zephra Radar board"));
    EXPECT_TRUE(contains(log, "Initiating GPS self survey request"));
    // The first call cleared every request, so a second call sends nothing.
    quiet([&] { zp_zpradar_handle_requests(fds[0]); });
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(zp_satellite_manager_get_needs_update());
}

TEST_F(ZpRadar, SilentBoardIsStillRestartedWhenTheWaitTimesOut) {
    // The reader loop hands every wait to the framing, time-outs included.
    zp_settings_set_select_timeout(1);
    zp_settings_set_requested_zpradar_restart(true);
    // Leaves the client thread ACTIVE for the listen loop below.
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The board never writes, so only the end of the short wait lets the reader act on the restart
    // request.
    quiet([&] { zp_zpradar_listen(fds[0], ZP_CONNECTION_TYPE_SERIAL); });
    // The restart after the wait, then the watchdog reset as the reader ends.
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{{0xC2}, {0xC1}}));
    // The restart leaves the client thread RESTARTING; the state and a 10 s timeout are restored
    // for later tests.
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_settings_set_select_timeout(10);
}

// --- GPS state ---------------------------------------------------------------------------------

TEST_F(ZpRadar, GpsStateChangesAreLoggedAndAModuleFaultEndsGpsTime) {
    // The first status makes the GPS state known without logging it.
    decode(board_status(5, 300));
    EXPECT_TRUE(contains(decode(board_status(2, 300)), "GPS: Acquiring Sats"));
    // The same state again logs nothing; only changes are logged.
    EXPECT_FALSE(contains(decode(board_status(2, 300)), "GPS:"));
    valid_fix();
    ASSERT_TRUE(zp_settings_get_is_gps_valid());
    EXPECT_TRUE(contains(decode(board_status(0, 300)), "GPS: Module Fault"));
    EXPECT_FALSE(zp_settings_get_is_gps_valid());
}

TEST_F(ZpRadar, GpsIsValidOnlyUnderAllConditions) {
    // Each row sends timing, status and supplemental packets and checks validity after the last.
    // Only all good and minor alarms 0xD0 (bits 0x80, 0x40 and 0x10) pass. Each of these fails:
    // minor bits 0x01, 0x02, 0x04, 0x08 or 0x20, a critical alarm, decoding status 8, mode 4,
    // timing flags 0x02, 0x01 or 0x0B, or LED 4.
    const struct {
        const char *name;
        uint8_t timing_flags;
        int gps_state, mode;
        uint8_t minor, critical, decoding;
        bool valid;
    } cases[] = {
        {"all good", 0x03, 5, 7, 0x00, 0, 0, true},
        {"unused minor alarm bits", 0x03, 5, 7, 0xD0, 0, 0, true},
        {"antenna open", 0x03, 5, 7, 0x02, 0, 0, false},
        {"antenna short", 0x03, 5, 7, 0x04, 0, 0, false},
        {"not tracking", 0x03, 5, 7, 0x08, 0, 0, false},
        {"survey", 0x03, 5, 7, 0x20, 0, 0, false},
        {"minor bit 0", 0x03, 5, 7, 0x01, 0, 0, false},
        {"critical alarm", 0x03, 5, 7, 0x00, 1, 0, false},
        {"not doing fixes", 0x03, 5, 7, 0x00, 0, 8, false},
        {"not over-determined", 0x03, 5, 4, 0x00, 0, 0, false},
        {"GPS time", 0x02, 5, 7, 0x00, 0, 0, false},
        {"GPS PPS", 0x01, 5, 7, 0x00, 0, 0, false},
        {"no UTC offset", 0x0B, 5, 7, 0x00, 0, 0, false},
        {"LED stabilising", 0x03, 4, 7, 0x00, 0, 0, false},
    };
    for (const auto &c : cases) {
        decode(timing(c.timing_flags));
        decode(board_status(c.gps_state, 300));
        decode(supplemental(c.mode, c.minor, c.critical, c.decoding));
        EXPECT_EQ(zp_settings_get_is_gps_valid(), c.valid) << c.name;
        // Drains the commands so the next row sees only its own.
        sent();
    }
    // Without UTC time the module is told to report UTC.
    decode(timing(0x02));
    EXPECT_EQ(sent(), (std::vector<zp_test_bytes>{{0x8E, 0xA2, 0x03}, {0x35, 0x17, 0x03, 0x01, 0x09}}));
    // Once the flags show UTC again, nothing is sent.
    decode(timing(0x03));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ZpRadar, GpsPositionReplacesTheLocationOnlyFromAValidFix) {
    zp_settings_set_user_latitude(48.1);
    zp_settings_set_user_longitude(11.5);
    // Rows that must not apply: no valid fix, an all-zero position, a NaN latitude, latitude 95
    // beyond 90, and an infinite altitude.
    const struct {
        const char *name;
        bool valid_fix;
        double lat, lon, alt;
        bool applied;
    } cases[] = {
        {"valid", true, 51.47, -0.45, 36, true},
        {"no fix", false, 52.0, 1.0, 10, false},
        {"zero", true, 0, 0, 0, false},
        {"not a number", true, NAN, 1.0, 10, false},
        {"out of range", true, 95.0, 1.0, 10, false},
        {"infinite altitude", true, 52.0, 1.0, INFINITY, false},
    };
    // The location is reset before each row, so a rejected fix must leave exactly 48.1, 11.5 and
    // 500.
    for (const auto &c : cases) {
        zp_settings_set_user_latitude(48.1);
        zp_settings_set_user_longitude(11.5);
        zp_settings_set_user_altitude(500);
        decode(timing(0x03));
        decode(board_status(5, 300));
        // Mode 7 gives the valid fix and mode 0 gives none; the supplemental packet carries the
        // position.
        decode(supplemental(c.valid_fix ? 7 : 0, 0, 0, 0, c.lat, c.lon, c.alt));
        sent();
        if (c.applied) {
            // The tolerance allows for the round trip through radians.
            EXPECT_NEAR(zp_settings_get_user_latitude(), c.lat, 1e-9) << c.name;
            EXPECT_NEAR(zp_settings_get_user_longitude(), c.lon, 1e-9) << c.name;
            EXPECT_NEAR(zp_settings_get_user_altitude(), c.alt, 1e-9) << c.name;
        } else {
            EXPECT_EQ(zp_settings_get_user_latitude(), 48.1) << c.name;
            EXPECT_EQ(zp_settings_get_user_longitude(), 11.5) << c.name;
            EXPECT_EQ(zp_settings_get_user_altitude(), 500) << c.name;
        }
    }
}

TEST_F(ZpRadar, ShortPacketsAreLoggedAndChangeNothing) {
    // A valid fix with watchdog time 300 is the state each bad packet must leave untouched.
    valid_fix();
    // The three cut bodies are each one byte under their full size: 69 for 0x8F 0xAC, 18 for 0x8F
    // 0xAB and 16 for 0xC0. 0xC1 lengths are judged per packet type, and 27 bytes is refused as
    // too large.
    const struct {
        zp_test_bytes packet;
        const char *log;
    } cases[] = {
        {cut(supplemental(4, 0x02), 68),
         "Short 0x8F 0xAC packet of length 68"},
        {cut(timing(0x00), 17),
         "Short 0x8F 0xAB packet of length 17"},
        {cut(board_status(0, 1), 15),
         "Short 0xC0 packet of length 15"},
        {zp_test_hex("F0000201"), "Short 0xF0 packet of length 4"},
        {zp_test_hex("5D0301"), "Short 0x5D packet of length 3"},
        {zp_test_hex("8F"), "Short 0x8F packet of length 1"},
        {zp_test_hex("1C8100020104"), "Short 0x1C 0x81 packet of length 6"},
        {zp_test_hex("C100010000"), "Short 0xC1 packet of length 5 Packet Type:1"},
        {zp_test_hex("C1000200000000010000000100112233"), "Short 0xC1 packet of length 16 Packet Type:2"},
        {zp_test_bytes(27, 0xC1), "Received a large 0xC1 of packet size 27"},
        {zp_test_hex("C100050000000001000000010011"), "Unknown Data Packet Type: 5"},
    };
    for (const auto &c : cases) {
        // Each bad packet is refused, logged and answered with nothing.
        const std::string log = decode(c.packet, false);
        EXPECT_TRUE(contains(log, c.log)) << c.log << ": " << log;
        EXPECT_TRUE(sent().empty()) << c.log;
        EXPECT_TRUE(zp_settings_get_is_gps_valid()) << c.log;
        EXPECT_EQ(zp_zpradar_status.time_to_watchdog, 300) << c.log;
    }
    // Unknown identifiers and empty bodies are ignored without a word.
    EXPECT_EQ(decode(zp_test_hex("45020106"), false), "");
    EXPECT_EQ(decode(zp_test_bytes{}, false), "");
}

// --- reports ----------------------------------------------------------------------------------

TEST_F(ZpRadar, GpsFirmwareReportNameIsBoundedByThePacket) {
    // Name length 40, but only 5 bytes arrived (one of them a control byte).
    decode(zp_test_concat({zp_test_hex("1C810002010406"), zp_test_hex("0F07E528"),
                           zp_test_text("SMT\x01X")}));
    // Fields as asserted: 02 01 04 give version 2.1.4, 06 the month, 0x0F day 15, 0x07E5 year 2021
    // and 0x28 a name length of 40. The name is cut to the 5 bytes present, and the control byte
    // 0x01 comes out as '?'.
    EXPECT_EQ(zp_zpradar_gps_hardware_id_copy(), "SMT?X");
    EXPECT_EQ(zp_zpradar_status.gps_firmware_version_major, 2);
    EXPECT_EQ(zp_zpradar_status.gps_firmware_version_minor, 1);
    EXPECT_EQ(zp_zpradar_status.gps_firmware_version_build, 4);
    EXPECT_EQ(zp_zpradar_status.gps_firmware_build_month, 6);
    EXPECT_EQ(zp_zpradar_status.gps_firmware_build_day, 15);
    EXPECT_EQ(zp_zpradar_status.gps_firmware_build_year, 2021);
    // The other sub-codes of 0x1C are not used.
    decode(zp_test_hex("1C8300"), false);
    // The name set by 0x1C 0x81 is kept.
    EXPECT_EQ(zp_zpradar_gps_hardware_id_copy(), "SMT?X");
}

TEST_F(ZpRadar, SatelliteReportsFillTheList) {
    // Three satellites announced, two arrived.
    decode(zp_test_hex("4703" "0C42340000" "0542300000"));
    // A 27-byte 0x5D body for PRN 5. Floats at 5, 13 and 17 become signal level, elevation and
    // azimuth; 0x03 at byte 25 sets both used flags, and byte 26 gives the type.
    zp_test_bytes tracking(27, 0);
    tracking[0] = 0x5D, tracking[1] = 5, tracking[2] = 3, tracking[3] = 1, tracking[4] = 1;
    put_float(tracking, 5, 44.5f);
    put_float(tracking, 13, 0.5f);
    put_float(tracking, 17, 2.0f);
    tracking[25] = 0x03, tracking[26] = 2;
    decode(tracking);
    const auto view = nlohmann::json::parse(zp_satellite_manager_json_string());
    ASSERT_EQ(view["satellites"].size(), 2u);
    // The satellite announced only by 0x47 keeps channel 0; PRN 5 gets the tracking data.
    EXPECT_EQ(view["satellites"][0]["sv_prn"], 12);
    EXPECT_EQ(view["satellites"][0]["channel_no"], 0);
    const auto &five = view["satellites"][1];
    EXPECT_EQ(five["sv_prn"], 5);
    EXPECT_EQ(five["channel_no"], 4);
    EXPECT_EQ(five["signal_level"], 44.5);
    EXPECT_EQ(five["elevation_angle"], 0.5);
    EXPECT_EQ(five["azimuth_angle"], 2.0);
    EXPECT_EQ(five["used_timing"], 1);
    EXPECT_EQ(five["used_position"], 1);
    EXPECT_EQ(five["sv_type"], 2);
    // Under the satellite list mutex, hands the manager an empty set of active PRNs so the list
    // built here does not reach later tests.
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(nullptr, 0);
}

TEST_F(ZpRadar, ModeSDataReachesTheTableAndMlatWithGpsTime) {
    // The statistics are global totals, so the test checks how much they grew.
    const auto corrected_before = zp_data_stats.total_modes_crc_corrected.load();
    const auto modeac_before = zp_data_stats.total_modeac_packets.load();
    decode(modes_data(kPositionFrame, 1797120003, 250000000, 0x22));  // CRC corrected
    EXPECT_EQ(zp_data_stats.total_modes_crc_corrected.load(), corrected_before + 1);
    decode(modes_data(zp_test_hex("1234"), 1797120003, 1, 0x00));  // Mode A/C
    EXPECT_EQ(zp_data_stats.total_modeac_packets.load(), modeac_before + 1);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        ASSERT_NE(zp_find_aircraft(kAddress, nullptr, false), nullptr);
    }

    zp_mlat_connection_opened();
    // Names the test aircraft by its address in decimal: 0x40621D is 4219421.
    zp_mlat_handle_packet(R"(["w",[4219421]])", 5000, 1.7e9);
    zp_settings_set_is_mlat_enabled(true);
    valid_fix();
    // A message reaches MLAT only with GPS valid, nonzero seconds and nanoseconds from 1 to
    // 999999999. Its timestamp is the seconds, a dot and the nanoseconds padded to nine digits.
    const struct {
        uint32_t seconds, nanoseconds;
        bool gps_valid;
        const char *timestamp;  // nullptr: not given to MLAT
    } cases[] = {
        {1797120003, 250000000, true, "1797120003.250000000"},
        {1797120003, 7, true, "1797120003.000000007"},
        {1797120003, 999999999, true, "1797120003.999999999"},
        {1797120003, 1000000000, true, nullptr},
        {1797120003, 4000000000u, true, nullptr},
        {0, 250000000, true, nullptr},
        {1797120003, 0, true, nullptr},
        {1797120003, 250000000, false, nullptr},
    };
    for (const auto &c : cases) {
        zp_settings_set_is_gps_valid(c.gps_valid);
        decode(modes_data(kPositionFrame, c.seconds, c.nanoseconds, 0x02));
        // Takes the queued messages, so each row sees only what its own decode produced.
        const auto batch = zp_mlat_take_modes_messages();
        if (!c.timestamp) {
            EXPECT_TRUE(batch.messages.empty()) << c.seconds << "." << c.nanoseconds;
            continue;
        }
        ASSERT_EQ(batch.messages.size(), 1u) << c.timestamp;
        EXPECT_EQ(batch.messages.front().timestamp, c.timestamp);
    }
    zp_mlat_connection_closed();
}

TEST_F(ZpRadar, StatusDocumentOnlyForAZpRadarReceiver) {
    // This status sets time_to_watchdog to 280 and the LEDs to 5 and 1; the 0x1C 0x81 report with
    // name length 3 sets the hardware id to SMT.
    decode(board_status(5, 280));
    decode(zp_test_concat({zp_test_hex("1C810002010406"), zp_test_hex("0F07E503"),
                           zp_test_text("SMT")}));
    const auto json = zp_zpradar_status_json_copy();
    ASSERT_TRUE(json);
    // ordered_json keeps the document's key order, which the test compares exactly.
    const auto view = nlohmann::ordered_json::parse(*json);
    std::vector<std::string> keys;
    for (const auto &item : view.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "receiver_mode", "survey_status", "gps_decoding_status", "time_to_watchdog",
        "watchdog_timeout", "temperature", "antenna_short", "antenna_open", "survey_in_progress",
        "not_tracking_sats", "has_utc_offset", "hardware_major", "hardware_minor", "boot_major",
        "boot_minor", "boot_build", "app_major", "app_minor", "app_build", "gps_firmware_major",
        "gps_firmware_minor", "gps_firmware_build", "gps_firmware_build_year",
        "gps_firmware_build_month", "gps_firmware_build_day", "gps_hardware_id",
        "gps_status_led", "adsb_status_led", "performing_update", "gps_valid"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(view["time_to_watchdog"], 280);
    // 300 s comes from the five-minute setting in SetUp.
    EXPECT_EQ(view["watchdog_timeout"], 300);
    EXPECT_EQ(view["app_minor"], 5);
    EXPECT_EQ(view["gps_hardware_id"], "SMT");
    EXPECT_EQ(view["gps_status_led"], 5);
    EXPECT_EQ(view["adsb_status_led"], 1);
    // Under another receiver format no document is given.
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_RADARCAPE);
    EXPECT_FALSE(zp_zpradar_status_json_copy());
}

}  // namespace
