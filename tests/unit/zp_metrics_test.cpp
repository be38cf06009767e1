// /metrics: every value of the statistics document under its Prometheus name, from the same
// snapshot; each family announced by HELP and TYPE before its samples; aircraft counted as the
// web view shows them.
#include "data/zp_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

// The samples of an exposition text, "name{labels}" -> value text. Checks on the way that
// every sample belongs to the family announced last, with HELP then TYPE.
std::map<std::string, std::string> samples_of(const std::string &text) {
    std::map<std::string, std::string> samples;
    std::set<std::string> families;
    std::string family, type;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind from position 0 tests for a prefix.
        if (line.rfind("# HELP ", 0) == 0) {
            // The family name runs from column 7 to the next space.
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(family).second) << "family twice: " << family;
            // Clearing the type makes a sample that follows HELP without a TYPE line fail.
            type.clear();
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            // TYPE must name the family announced by the last HELP, followed by a space.
            EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
            type = line.substr(7 + family.size() + 1);
            EXPECT_TRUE(type == "counter" || type == "gauge") << line;
            if (type == "counter") {
                EXPECT_TRUE(family.ends_with("_total")) << family;
            }
            continue;
        }
        // The value follows the last space, so the key keeps any labels, e.g. name{channel="web"}.
        const size_t space = line.rfind(' ');
        EXPECT_NE(space, std::string::npos) << line;
        const std::string key = line.substr(0, space);
        // Labels are cut off so the bare name can be compared with the current family.
        const std::string name = key.substr(0, key.find('{'));
        EXPECT_EQ(name, family) << "sample outside its family: " << line;
        EXPECT_FALSE(type.empty()) << line;
        // emplace fails on a repeated key, which flags a sample written twice.
        EXPECT_TRUE(samples.emplace(key, line.substr(space + 1)).second) << "twice: " << key;
    }
    EXPECT_TRUE(text.ends_with("\n"));
    return samples;
}

class Metrics : public ::testing::Test {
  protected:
    // Settings, counters and the aircraft list are global, so each is reset before and after every
    // test.
    void SetUp() override {
        zp_settings_set_defaults();
        zp_stats_reset_counters();
        zp_empty_aircraft_list();
    }
    void TearDown() override {
        zp_stats_reset_counters();
        zp_empty_aircraft_list();
    }
};

TEST_F(Metrics, EveryValueOfTheStatisticsDocumentUnderItsName) {
    auto &s = zp_data_stats;
    // Distinct values everywhere, so that a value under the wrong name shows.
    uint64_t next = 1001;
    for (auto *c :
         {&s.total_modes_packets, &s.total_modes_packets_per_second, &s.prev_total_modes_packets,
          &s.total_modeac_packets, &s.total_modeac_packets_per_second, &s.prev_total_modeac_packets,
          &s.master_server_bytes_out, &s.prev_master_server_bytes_out, &s.master_server_bytes_in,
          &s.local_server_bytes_out, &s.local_server_bytes_in, &s.mlat_bytes_out, &s.mlat_bytes_in,
          &s.receiver_bytes_out, &s.receiver_bytes_in, &s.receiver_bytes_out_per_second,
          &s.receiver_bytes_in_per_second, &s.total_modes_crc_bad, &s.total_modes_crc_corrected})
        c->store(next++);
    // Only df17 and df0 get values; every other type must still appear, as 0.
    s.total_packet_types[17].store(700);
    s.total_packet_types[0].store(3);
    s.total_send_failures.store(4);
    // One polar_distances entry; the farthest range is expected to be this value times 1852.
    s.polar_distances[30][90].store(123.5);

    // The JSON and the metrics text come from one snapshot, so their values must agree.
    const zp_stats_snapshot snapshot = zp_stats_take_snapshot();
    const auto doc = nlohmann::json::parse(zp_stats_json_string(snapshot));
    // 7, 5 and 1 are passed as the aircraft counts: all aircraft, aircraft with a position, and
    // mlat aircraft.
    const auto samples = samples_of(zp_metrics_text(snapshot, {7, 5, 1}));

    const std::map<std::string, std::string> names = {
        {"total_modes_packets", "rudozori_modes_messages_total"},
        {"total_modes_packets_ps", "rudozori_modes_messages_per_second"},
        {"prev_total_modes_packets", "rudozori_modes_messages_previous_day"},
        {"total_modeac_packets", "rudozori_modeac_messages_total"},
        {"total_modeac_packets_ps", "rudozori_modeac_messages_per_second"},
        {"prev_total_modeac_packets", "rudozori_modeac_messages_previous_day"},
        {"master_server_bytes_out", "rudozori_sent_bytes_total{channel=\"service\"}"},
        {"prev_master_server_bytes_out", "rudozori_service_sent_bytes_previous_day"},
        {"master_server_bytes_in", "rudozori_received_bytes_total{channel=\"service\"}"},
        {"local_server_bytes_out", "rudozori_sent_bytes_total{channel=\"web\"}"},
        {"local_server_bytes_in", "rudozori_received_bytes_total{channel=\"web\"}"},
        {"mlat_bytes_out", "rudozori_sent_bytes_total{channel=\"mlat\"}"},
        {"mlat_bytes_in", "rudozori_received_bytes_total{channel=\"mlat\"}"},
        {"receiver_bytes_out", "rudozori_sent_bytes_total{channel=\"receiver\"}"},
        {"receiver_bytes_in", "rudozori_received_bytes_total{channel=\"receiver\"}"},
        {"receiver_bytes_out_ps", "rudozori_receiver_sent_bytes_per_second"},
        {"receiver_bytes_in_ps", "rudozori_receiver_received_bytes_per_second"},
        {"total_modes_crc_bad", "rudozori_modes_crc_bad_total"},
        {"total_modes_crc_corrected", "rudozori_modes_crc_corrected_total"},
        {"executable_start_time", "rudozori_start_time_seconds"},
    };
    // Walks every key of the JSON, so a statistic with no matching metric fails the names lookup.
    for (const auto &item : doc.items()) {
        const std::string &key = item.key();
        if (key == "client_version") {
            EXPECT_EQ(samples.at("rudozori_info{version=\"5.0.161 linux\"}"), "1");
        } else if (key == "total_modes_types") {
            for (int df = 0; df < ZP_DOWNLINK_FORMATS; ++df) {
                const auto value = samples.at("rudozori_modes_messages_by_type_total{type=\"df" +
                                              std::to_string(df) + "\"}");
                const auto in_doc = item.value().find(std::to_string(df));
                // A type missing from the JSON must be exported as 0.
                EXPECT_EQ(value, in_doc == item.value().end() ? "0" : in_doc->dump()) << df;
            }
        } else {
            ASSERT_TRUE(names.count(key)) << "no metric for " << key;
            // Values are compared as numbers, since the two texts may format them differently.
            EXPECT_EQ(std::stod(samples.at(names.at(key))), item.value().get<double>()) << key;
        }
    }
    EXPECT_EQ(samples.at("rudozori_aircraft"), "7");
    EXPECT_EQ(samples.at("rudozori_aircraft_with_position"), "5");
    EXPECT_EQ(samples.at("rudozori_aircraft_mlat"), "1");
    // total_send_failures is exported as the count of consecutive upload failures.
    EXPECT_EQ(samples.at("rudozori_upload_consecutive_failures"), "4");
    EXPECT_EQ(samples.at("rudozori_upload_streaming"), "0");
    EXPECT_EQ(std::stod(samples.at("rudozori_farthest_range_meters")), 123.5 * 1852);
    EXPECT_NEAR(std::stod(samples.at("rudozori_uptime_seconds")),
                snapshot.utc_now - snapshot.executable_start_time, 1e-6);
    int states = 0;
    for (const char *state : {"untrusted", "unsynced", "synced"})
        states +=
            std::stoi(samples.at(std::string("rudozori_ntp_sync_state{state=\"") + state + "\"}"));
    // The three ntp states add up to 1, so exactly one of them is set.
    EXPECT_EQ(states, 1);  // exactly one state holds
}

TEST_F(Metrics, AircraftAreCountedAsTheWebViewShowsThem) {
    constexpr double kMonoNow = 1000.0;
    for (uint32_t address : {1u, 2u, 3u, 4u}) zp_add_aircraft(address);
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_find_aircraft(1, nullptr, false)->bFlags = ZP_MODES_FLAG_POSITION_VALID;
        zp_aircraft *fresh = zp_find_aircraft(2, nullptr, false);
        fresh->bFlags = ZP_MODES_FLAG_MLAT;
        // Aircraft 2 was last heard by mlat 59 s ago and counts as mlat; aircraft 3, at 61 s, does
        // not. So the limit lies between the two.
        fresh->mlat_seen_time = kMonoNow - 59;
        zp_aircraft *stale = zp_find_aircraft(3, nullptr, false);
        stale->bFlags = ZP_MODES_FLAG_MLAT;
        stale->mlat_seen_time = kMonoNow - 61;
    }
    const zp_metrics_aircraft counts = zp_metrics_count_aircraft(kMonoNow);
    EXPECT_EQ(counts.aircraft, 4u);
    // Aircraft 1 counts by its position flag and aircraft 2 by its recent mlat; stale aircraft 3
    // and flagless aircraft 4 do not.
    EXPECT_EQ(counts.with_position, 2u);
    EXPECT_EQ(counts.mlat, 1u);
}

TEST_F(Metrics, CountsSinceTheStartSurviveTheDailyRollOver) {
    zp_stats_cycle_snapshot cycle = zp_stats_start(0);
    zp_data_stats.total_modes_packets.store(500);
    // Setting the age to a full day of cycles makes the next tick roll over.
    zp_data_stats.stat_collection_age.store(ZP_STATS_DAY_CYCLES);
    zp_stats_tick(cycle);  // the roll-over
    zp_data_stats.total_modes_packets.store(20);
    const zp_stats_snapshot snapshot = zp_stats_take_snapshot();
    EXPECT_EQ(snapshot.total_modes_packets, 20u);
    // 500 counted before the roll-over plus 20 after gives 520 since the start, while the current
    // counter shows only 20.
    EXPECT_EQ(snapshot.modes_packets_since_start, 520u);
}

}  // namespace
