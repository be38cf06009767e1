/*
 * Unit tests that drive the shared zp_data_stats counters through their increment, polar, tick and
 * failure functions, then check both the raw fields and the JSON documents built from them. All
 * tests share one global stats object and one settings store, so the fixture resets both before
 * each test. The tick tests follow the rate and roll-over path. Counts accumulate between ticks,
 * and each tick turns them into per-second values. The tick that finds ZP_STATS_DAY_CYCLES counted
 * moves totals into prev_ fields and clears them. Failure tests capture stdout to check the
 * fallback and restart messages.
 */
#include "data/zp_data_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "zp_aircraft_manager.h"
#include "zp_log_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace {
class Stats : public ::testing::Test {
protected:
    // Each test starts from default settings, zeroed counters and a cleared credentials flag, so
    // counts left by an earlier test cannot change the expected totals.
    void SetUp() override {
        zp_settings_set_defaults();
        zp_stats_reset_counters();
        zp_data_proxy_did_change_connection_credentials = false;
    }
};

// Runs fn while gtest captures stdout and returns what it printed; because fn is a plain function
// pointer, only captureless lambdas can be passed.
std::string captured_stdout_of(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST_F(Stats, ModeSCountsOnlyValidDownlinkFormats) {
    // Downlink formats outside 0..24 are dropped entirely: they change neither the total nor the
    // position and positionless split.
    for (int df : {-1, 25, 32, -100}) zp_stats_inc_modes_packets(df);
    EXPECT_EQ(zp_data_stats.total_modes_packets, 0u);
    EXPECT_EQ(zp_data_stats.total_position_packets_since_last_tick, 0);
    EXPECT_EQ(zp_data_stats.total_positionless_packets_since_last_tick, 0);

    // Of these five valid packets, the two DF17 count as position packets and the other three (0,
    // 24, 11) as positionless, giving 2 and 3.
    for (int df : {0, 17, 17, 24, 11}) zp_stats_inc_modes_packets(df);
    EXPECT_EQ(zp_data_stats.total_modes_packets, 5u);
    EXPECT_EQ(zp_data_stats.total_packet_types[17], 2u);
    EXPECT_EQ(zp_data_stats.total_packet_types[24], 1u);
    EXPECT_EQ(zp_data_stats.total_position_packets_since_last_tick, 2);
    EXPECT_EQ(zp_data_stats.total_positionless_packets_since_last_tick, 3);
}

TEST_F(Stats, BytesLandInTheirChannelOnly) {
    const struct {
        zp_io_type type;
        std::atomic<uint64_t> *out, *in;
    } cases[] = {
        {ZP_IO_RECEIVER, &zp_data_stats.receiver_bytes_out, &zp_data_stats.receiver_bytes_in},
        {ZP_IO_LOCAL_SERVER, &zp_data_stats.local_server_bytes_out,
         &zp_data_stats.local_server_bytes_in},
        {ZP_IO_MASTER_SERVER, &zp_data_stats.master_server_bytes_out,
         &zp_data_stats.master_server_bytes_in},
        {ZP_IO_MLAT, &zp_data_stats.mlat_bytes_out, &zp_data_stats.mlat_bytes_in},
    };
    // For each channel the counters are reset and 7 out and 11 in are added. Another 1000 bytes go
    // to ZP_IO_NTP and ZP_IO_UNKNOWN. A sum of 18 over all four channels shows those two types
    // land in none of them.
    for (const auto &c : cases) {
        zp_stats_reset_counters();
        zp_stats_inc_outbound_bytes(c.type, 7);
        zp_stats_inc_inbound_bytes(c.type, 11);
        zp_stats_inc_outbound_bytes(ZP_IO_NTP, 1000);
        zp_stats_inc_inbound_bytes(ZP_IO_UNKNOWN, 1000);
        uint64_t total = 0;
        for (const auto &other : cases) total += other.out->load() + other.in->load();
        // The channel type is streamed into the failure message so a failing case can be told
        // apart.
        EXPECT_EQ(c.out->load(), 7u) << c.type;
        EXPECT_EQ(c.in->load(), 11u) << c.type;
        EXPECT_EQ(total, 18u) << c.type;
    }
}

TEST_F(Stats, PolarKeepsTheMaximumInsideTheTable) {
    // Bearings 360 and -1 and bands 64 and -1 all lie outside the 64 by 360 table and must be
    // ignored, leaving every cell at zero.
    for (auto [bearing, band] : {std::pair{360, 0}, {-1, 0}, {0, 64}, {0, -1}})
        zp_stats_set_polar_distance(bearing, band, 100.0);
    for (const auto &row : zp_data_stats.polar_distances)
        for (const auto &cell : row) ASSERT_EQ(cell.load(), 0.0);
    // A cell keeps the larger distance, so 120.5 survives the later 80.0; the table is indexed
    // band first, then bearing.
    zp_stats_set_polar_distance(359, 63, 120.5);
    zp_stats_set_polar_distance(359, 63, 80.0);
    EXPECT_EQ(zp_data_stats.polar_distances[63][359].load(), 120.5);
    zp_stats_set_polar_distance(0, 0, 10.0);
    // Without the aircraft view the document opens with the polar table; the stored 10.0 is
    // printed as the integer 10 at the very start of the text.
    const std::string doc = zp_reporting_stats_json_string(false);
    const auto parsed = nlohmann::json::parse(doc);
    ASSERT_EQ(parsed["polar_data"].size(), 64u);
    ASSERT_EQ(parsed["polar_data"][0].size(), 360u);
    EXPECT_EQ(parsed["polar_data"][63][359], 120.5);
    EXPECT_EQ(parsed["polar_data"][0][0], 10);
    EXPECT_EQ(doc.substr(0, 18), "{\"polar_data\":[[10");
}

TEST_F(Stats, StreamingFallsBackAfterFiveFailures) {
    // In stream mode, five failures print nothing and keep the mode. The sixth prints the fallback
    // line, switches to POST and sets the credentials flag, leaving total_send_failures at zero.
    zp_settings_set_data_proxy_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_STREAM);
    const std::string quiet = captured_stdout_of([] {
        for (int i = 0; i < 5; ++i) zp_stats_inc_data_proxy_failures();
    });
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(zp_settings_get_data_proxy_connection_type(), ZP_DATA_PROXY_CONNECTION_TYPE_STREAM);
    const std::string out = captured_stdout_of([] { zp_stats_inc_data_proxy_failures(); });
    EXPECT_NE(out.find("[!] Falling back to HTTP uploads after 5 failed streaming attempts"),
              std::string::npos)
        << out;
    EXPECT_EQ(zp_settings_get_data_proxy_connection_type(), ZP_DATA_PROXY_CONNECTION_TYPE_POST);
    EXPECT_TRUE(zp_data_proxy_did_change_connection_credentials);
    EXPECT_EQ(zp_data_stats.total_send_failures, 0);
}

TEST_F(Stats, HttpFailuresAreReportedAfter360) {
    // Both unit kinds are checked. After 360 counted failures, the 361st prints the message for
    // that kind and resets total_send_failures to 0. It requests a restart only when the
    // zpradar-unit flag is set.
    for (bool zpradar : {false, true}) {
        zp_stats_reset_counters();
        zp_settings_set_is_zpradar_unit(zpradar);
        for (int i = 0; i < 360; ++i) zp_stats_inc_data_proxy_failures();
        EXPECT_EQ(zp_data_stats.total_send_failures, 360);
        const std::string out = captured_stdout_of([] { zp_stats_inc_data_proxy_failures(); });
        EXPECT_NE(out.find(zpradar ? "Failed to upload plane data after 360 tries, restarting ZPRadar"
                                   : "Failed to upload plane data after 360 tries, suggest contacting "),
                  std::string::npos)
            << out;
        EXPECT_EQ(zp_settings_get_requested_zpradar_restart(), zpradar);
        EXPECT_EQ(zp_data_stats.total_send_failures, 0);
    }
}

TEST_F(Stats, GpsWatchdogRestartsAZpRadarAfter1440UploadsWithoutFix) {
    zp_stats_inc_overview_packets_without_gps();  // not a ZP Radar unit: nothing
    EXPECT_EQ(zp_data_stats.total_overview_packets_sent_without_gps, 0);
    zp_settings_set_is_zpradar_unit(true);
    // 1440 uploads without a fix do not yet request a GPS restart.
    for (int i = 0; i < 1440; ++i) zp_stats_inc_overview_packets_without_gps();
    EXPECT_FALSE(zp_settings_get_requested_zpradar_gps_restart());
    zp_settings_set_is_gps_valid(true);
    zp_stats_inc_overview_packets_without_gps();  // a fix resets the count
    EXPECT_EQ(zp_data_stats.total_overview_packets_sent_without_gps, 0);
    zp_settings_set_is_gps_valid(false);
    // After the reset, 1441 uploads without a fix pass the limit and request both the GPS restart
    // and a general restart.
    for (int i = 0; i < 1441; ++i) zp_stats_inc_overview_packets_without_gps();
    EXPECT_TRUE(zp_settings_get_requested_zpradar_gps_restart());
    EXPECT_TRUE(zp_settings_get_requested_zpradar_restart());
}

TEST_F(Stats, RatesEverySecondAndDailyRollOver) {
    // The returned snapshot is what each tick compares the counters against to derive the
    // per-second values.
    auto snapshot = zp_stats_start(100.0);
    EXPECT_EQ(zp_data_stats.executable_start_ts, 100.0);
    for (int i = 0; i < 30; ++i) zp_stats_inc_modes_packets(17);
    zp_stats_inc_inbound_bytes(ZP_IO_RECEIVER, 500);
    zp_stats_set_polar_distance(10, 10, 50.0);
    // The first tick turns the 30 packets and 500 bytes counted since start into rates; the second
    // tick finds no new counts, so the packet rate falls to 0.
    zp_stats_tick(snapshot);
    EXPECT_EQ(zp_data_stats.total_modes_packets_per_second, 30u);
    EXPECT_EQ(zp_data_stats.receiver_bytes_in_per_second, 500u);
    zp_stats_tick(snapshot);
    EXPECT_EQ(zp_data_stats.total_modes_packets_per_second, 0u);

    // The roll-over comes in the cycle that finds 86400 cycles counted.
    for (uint32_t i = 2; i < ZP_STATS_DAY_CYCLES - 1; ++i) zp_stats_tick(snapshot);
    // With the two earlier ticks and the loop, this makes ZP_STATS_DAY_CYCLES ticks in all, and
    // the totals are still intact.
    zp_stats_tick(snapshot);
    EXPECT_EQ(zp_data_stats.total_modes_packets, 30u);  // not yet
    zp_stats_inc_modes_packets(4);
    zp_stats_tick(snapshot);  // finds 86400 cycles counted
    // Before clearing totals, bytes and polar cells, the roll-over saves the 30 earlier packets
    // plus the one DF4 packet, 31 in all, into the prev_ field. The same tick still reports a rate
    // of 1.
    EXPECT_EQ(zp_data_stats.prev_total_modes_packets, 31u);
    EXPECT_EQ(zp_data_stats.total_modes_packets, 0u);
    EXPECT_EQ(zp_data_stats.receiver_bytes_in, 0u);
    EXPECT_EQ(zp_data_stats.polar_distances[10][10].load(), 0.0);
    EXPECT_EQ(zp_data_stats.total_modes_packets_per_second, 1u);  // kept across the roll-over
    EXPECT_EQ(zp_data_stats.stat_collection_age, 0u);
    // After the roll-over the packet-type map is written as an empty JSON object, not as null or
    // an array.
    const auto doc = nlohmann::json::parse(zp_stats_json_string());
    EXPECT_TRUE(doc["total_modes_types"].is_object());
    EXPECT_TRUE(doc["total_modes_types"].empty());
}

TEST_F(Stats, DocumentHasExactKeysInOrder) {
    zp_stats_inc_modes_packets(17);
    zp_stats_inc_modes_packets(17);
    zp_stats_inc_modes_packets(5);
    // ordered_json keeps the key order of the text, so comparing the key vector checks order as
    // well as names.
    const auto doc = nlohmann::ordered_json::parse(zp_stats_json_string());
    std::vector<std::string> keys;
    for (const auto &item : doc.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "executable_start_time", "client_version", "total_modes_packets", "total_modes_packets_ps",
        "prev_total_modes_packets", "total_modeac_packets", "total_modeac_packets_ps",
        "prev_total_modeac_packets", "master_server_bytes_out", "prev_master_server_bytes_out",
        "master_server_bytes_in", "local_server_bytes_out", "local_server_bytes_in",
        "mlat_bytes_out", "mlat_bytes_in", "receiver_bytes_out", "receiver_bytes_in",
        "receiver_bytes_out_ps", "receiver_bytes_in_ps", "total_modes_crc_bad",
        "total_modes_crc_corrected", "total_modes_types"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(doc["client_version"], "5.0.161 linux");
    // The type map lists only the types seen, in numeric order, each with its count.
    EXPECT_EQ(doc["total_modes_types"].dump(), "{\"5\":1,\"17\":2}");
    EXPECT_EQ(doc["total_modes_packets"], 3);
}

TEST_F(Stats, ReportingDocumentCarriesTheAircraftViewOnlyWhenAsked) {
    zp_empty_aircraft_list();
    // The view lists the aircraft under its address as upper-case hex.
    ASSERT_TRUE(zp_add_aircraft(0x4840D6));
    const auto without = nlohmann::ordered_json::parse(zp_reporting_stats_json_string(false));
    EXPECT_FALSE(without.contains("aircraft"));
    const auto with = nlohmann::ordered_json::parse(zp_reporting_stats_json_string(true));
    ASSERT_TRUE(with.contains("aircraft"));
    // begin() of an ordered parse is the first key in the text.
    EXPECT_EQ(with.begin().key(), "polar_data");  // the view follows the polar table
    EXPECT_TRUE(with["aircraft"]["aircraft"].contains("4840D6"));
    zp_empty_aircraft_list();
}

// The receiver may count its first frames before the ticker thread has run:
// the ticker must not zero them when it starts.
TEST_F(Stats, CountsMadeBeforeTheTickerRunsAreKept) {
    zp_stats_start(100.0);
    for (int i = 0; i < 28; ++i) zp_stats_inc_modeac_packets();
    // zp_init_stat_proxy runs the ticker loop on this thread. Setting its state to terminating
    // after 200 ms makes the loop return so join completes.
    std::thread ticker([] { zp_init_stat_proxy(nullptr); });
    zp_sleep(200);
    zp_set_thread_state(ZP_STAT_PROXY_THREAD, ZP_THREAD_STATE_TERMINATING);
    ticker.join();
    EXPECT_EQ(zp_data_stats.total_modeac_packets.load(), 28u);
}
