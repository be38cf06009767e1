/*
 * Tests the Trimble packet decoder. Packets are built byte by byte and fed to
 * zp_decode_trimble_packet, and the tests then check the shared Beast GPS date, the decoder
 * status, the GPS fields in the settings and the satellite list. Multi-byte fields are written
 * big-endian by put_u16, put_u32 and put_double. Order matters: a position packet sent before any
 * timing packet is not accepted, so the tests send timing first. The fixture resets the decoder
 * status and GPS settings around each test, and a final test starts and stops the decoder thread
 * with no receiver address.
 */
#include "formats/zp_trimble_decoder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "formats/zp_beast_format.h"
#include "formats/zp_tsip.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"
#include "zp_framing_split.h"
#include "zp_satellite_manager.h"

namespace {

// Writes the high byte first.
void put_u16(zp_test_bytes &p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}
void put_u32(zp_test_bytes &p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_double(zp_test_bytes &p, size_t at, double v) {
    // bit_cast turns the IEEE 754 double into its 64-bit pattern, which is then written most
    // significant byte first.
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

// Builds an 18-byte timing packet with the flags byte at 10, day and month as single bytes at 14
// and 15, and the year as a 16-bit field at 16 and 17.
zp_test_bytes timing(uint8_t flags, int year, int month, int day) {
    zp_test_bytes p(18, 0);
    p[0] = 0x8F, p[1] = 0xAB, p[10] = flags, p[11] = 59, p[12] = 30, p[13] = 23;
    p[14] = static_cast<uint8_t>(day), p[15] = static_cast<uint8_t>(month);
    put_u16(p, 16, static_cast<uint16_t>(year));
    return p;
}

// Builds a 69-byte supplemental packet with the mode at byte 2, the minor byte at 12, and
// latitude, longitude and altitude as doubles at 37, 45 and 53. Angles are given in degrees and
// stored in radians, and the altitude is always 120.
zp_test_bytes supplemental(int mode, uint8_t minor, double lat_deg, double lon_deg) {
    zp_test_bytes p(69, 0);
    p[0] = 0x8F, p[1] = 0xAC, p[2] = static_cast<uint8_t>(mode), p[12] = minor;
    put_double(p, 37, lat_deg / ZP_TSIP_DEGREES_PER_RADIAN);
    put_double(p, 45, lon_deg / ZP_TSIP_DEGREES_PER_RADIAN);
    put_double(p, 53, 120.0);
    return p;
}

class TrimbleDecoder : public ::testing::Test {
  protected:
    // No position packet in these tests uses the location 48.1, 11.5, so a test can see whether a
    // packet replaced it.
    void SetUp() override {
        zp_trimble_reset_status();
        zp_settings_set_is_gps_valid(false);
        zp_settings_set_user_latitude(48.1);
        zp_settings_set_user_longitude(11.5);
    }
    void TearDown() override {
        zp_trimble_reset_status();
        zp_settings_set_is_gps_valid(false);
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
        zp_settings_set_user_altitude(0);
    }
    // The decoder's stdout is captured and dropped, and the return value says whether the decoder
    // accepted the packet.
    static bool decode(const zp_test_bytes &p) {
        testing::internal::CaptureStdout();
        const bool taken = zp_decode_trimble_packet(p);
        testing::internal::GetCapturedStdout();
        return taken;
    }
};

TEST_F(TrimbleDecoder, DateIsCheckedAndPublishedAsOneValue) {
    const struct {
        int year, month, day;
        int published;  // year * 10000 + month from 0 * 100 + day; 0: not published
    } cases[] = {
        {2026, 12, 13, 20261113},  // December is month 11 of the Beast decoder's calendar
        {2024, 2, 29, 20240129},
        {2025, 2, 29, 0},
        {2026, 13, 1, 0},
        {2026, 0, 1, 0},
        {0, 0, 0, 0},
        {2026, 4, 31, 0},
    };
    // 2024-02-29 falls in a leap year and is published, while 2025-02-29 is not. April 31, months
    // 0 and 13 and an all-zero date are rejected and leave gps_date at 0, yet every one of these
    // packets is still accepted as a packet.
    for (const auto &c : cases) {
        zp_beast_gps.gps_date = 0;
        EXPECT_TRUE(decode(timing(0x03, c.year, c.month, c.day)));
        EXPECT_EQ(zp_beast_gps.gps_date.load(), c.published) << c.year << "-" << c.month;
    }
    // 1 is February counted from 0, taken from the 2024-02-29 case, and the rejected dates after
    // it did not overwrite it.
    EXPECT_EQ(zp_trimble_status.gps_month, 1);  // the last valid one
    EXPECT_EQ(zp_trimble_status.gps_hour, 23);
}

TEST_F(TrimbleDecoder, GpsBecomesValidOnlyWithUtcTimingAndAnOverdeterminedClock) {
    EXPECT_TRUE(decode(supplemental(7, 0, 51.5, -0.5)));
    EXPECT_FALSE(zp_settings_get_is_gps_valid());  // no UTC timing yet
    EXPECT_EQ(zp_settings_get_user_latitude(), 48.1);
    decode(timing(0x03, 2026, 12, 13));
    // After one timing packet and no valid position yet, mlat_capable stays false. It turns true
    // at the next timing packet after a valid position.
    EXPECT_FALSE(zp_trimble_status.mlat_capable);
    decode(supplemental(7, 0, 51.5, -0.5));
    EXPECT_TRUE(zp_settings_get_is_gps_valid());
    EXPECT_NEAR(zp_settings_get_user_latitude(), 51.5, 1e-9);
    EXPECT_NEAR(zp_settings_get_user_longitude(), -0.5, 1e-9);
    EXPECT_NEAR(zp_settings_get_user_altitude(), 120.0, 1e-9);
    decode(timing(0x03, 2026, 12, 13));
    EXPECT_TRUE(zp_trimble_status.mlat_capable);
    // Antenna open: invalid, and the position is not taken.
    decode(supplemental(7, 0x02, 52.0, 1.0));
    EXPECT_FALSE(zp_settings_get_is_gps_valid());
    EXPECT_NEAR(zp_settings_get_user_latitude(), 51.5, 1e-9);
    // A position of 0,0 never replaces the location, even with a valid fix.
    decode(supplemental(7, 0, 0, 0));
    EXPECT_TRUE(zp_settings_get_is_gps_valid());
    EXPECT_NEAR(zp_settings_get_user_latitude(), 51.5, 1e-9);
    // Without the UTC offset the time is not valid.
    decode(timing(0x0B, 2026, 12, 13));
    decode(supplemental(7, 0, 51.5, -0.5));
    EXPECT_FALSE(zp_settings_get_is_gps_valid());
}

TEST_F(TrimbleDecoder, PacketsShorterThanTheirFieldsAreIgnored) {
    decode(timing(0x03, 2026, 12, 13));
    decode(supplemental(7, 0, 51.5, -0.5));
    ASSERT_TRUE(zp_settings_get_is_gps_valid());
    // Each shortened packet is below what its fields need: 60 of 69 bytes, and 17 of 18. Both
    // carry values that would change the state if they were read: mode 4 with minor byte 0x02, and
    // a 2027 date with flags 0x0F.
    zp_test_bytes short_supplemental = supplemental(4, 0x02, 10, 10);
    short_supplemental.resize(60);
    zp_test_bytes short_timing = timing(0x0F, 2027, 1, 1);
    short_timing.resize(17);
    for (const auto &p : {short_supplemental, short_timing, zp_test_hex("8F"), zp_test_hex("5C01"),
                          zp_test_hex("6D01020304")})
        EXPECT_FALSE(decode(p)) << p.size();
    // The rejected packets changed nothing: the position is still valid and the date is still the
    // one from the first timing packet.
    EXPECT_TRUE(zp_settings_get_is_gps_valid());
    EXPECT_EQ(zp_beast_gps.gps_date.load(), 20261113);
}

TEST_F(TrimbleDecoder, SatelliteReportsFillTheList) {
    decode(zp_test_hex("4705" "0342340000" "0742300000"));  // five announced, two arrived
    zp_test_bytes tracking(22, 0);
    tracking[0] = 0x5C, tracking[1] = 7, tracking[2] = 2, tracking[3] = 1, tracking[4] = 1;
    // The float is written as its IEEE 754 bit pattern and comes back as the elevation 0.75.
    put_u32(tracking, 13, std::bit_cast<uint32_t>(0.75f));
    EXPECT_TRUE(decode(tracking));
    // The list is read back through its JSON view, where index 1 is the satellite with PRN 7 and
    // the other satellite has no timing use recorded.
    const auto view = nlohmann::json::parse(zp_satellite_manager_json_string());
    ASSERT_EQ(view["satellites"].size(), 2u);
    EXPECT_EQ(view["satellites"][1]["sv_prn"], 7);
    EXPECT_EQ(view["satellites"][1]["channel_no"], 3);
    EXPECT_EQ(view["satellites"][1]["elevation_angle"], 0.75);
    EXPECT_EQ(view["satellites"][1]["used_timing"], 1);
    EXPECT_EQ(view["satellites"][1]["used_position"], 1);
    EXPECT_EQ(view["satellites"][0]["used_timing"], 0);
    // The satellite list is shared by the whole process, so an empty PRN set is passed to it under
    // its mutex before the next test.
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(nullptr, 0);
}

TEST(TrimbleThread, WithoutAnAddressItWaitsAndStopsWhenTold) {
    zp_settings_set_tcp_address(std::nullopt);
    testing::internal::CaptureStdout();
    // Setup is called twice. The thread must be active after 300 ms and, having no address, must
    // never try to connect. Stopping it must leave it inactive and log its termination.
    zp_setup_trimble_decoder();
    zp_setup_trimble_decoder();  // already running: not started twice
    zp_sleep(300);
    EXPECT_EQ(zp_get_thread_state(ZP_TRIMBLE_THREAD), ZP_THREAD_STATE_ACTIVE);
    zp_stop_trimble_decoder();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zp_get_thread_state(ZP_TRIMBLE_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_NE(log.find("No receiver address for the Trimble stream"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to connect"), std::string::npos) << log;
    EXPECT_NE(log.find("Trimble decoder has terminated"), std::string::npos) << log;
}

}  // namespace
