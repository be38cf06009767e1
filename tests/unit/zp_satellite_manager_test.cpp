/*
 * Exercises the shared satellite list: tests report sets of PRNs, write details into entries as a
 * reader would, and check the list and its JSON view. The fixture empties the list before and
 * after each test and clears the needs-update flag afterwards, so no state passes between tests.
 * The report and fill helpers take zp_satellite_list_mutex themselves, which is why tests call
 * them outside their own lock_guard blocks and lock again only to read or edit the list.
 */
#include "zp_satellite_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

class SatelliteManagerTest : public ::testing::Test {
  protected:
    // Starting from an empty report means a test never sees PRNs left by an earlier one.
    void SetUp() override { report({}); }
    void TearDown() override {
        report({});
        // Emptying the list does not touch this flag, so it is cleared separately;
        // NeedsUpdateFlagIsKept expects it false at the start.
        zp_satellite_manager_set_needs_update(false);
    }

    static void report(const std::vector<uint8_t> &prns) {
        std::lock_guard lock(zp_satellite_list_mutex);
        // The count is narrowed to uint8_t, so a report must hold fewer than 256 PRNs; an empty
        // vector passes a count of zero.
        zp_satellite_manager_update_active_prns(prns.data(), static_cast<uint8_t>(prns.size()));
    }
    // The details a reader writes into the entry of prn.
    static void fill(uint8_t prn, uint8_t channel, float signal) {
        std::lock_guard lock(zp_satellite_list_mutex);
        zp_satellite_info *list = zp_satellite_manager_get_list();
        for (int i = 0; i < zp_satellite_manager_get_satellite_count(); ++i) {
            // Every entry with this PRN is written, so duplicates all receive the values.
            if (list[i].sv_prn != prn) continue;
            list[i].channel_no = channel;
            list[i].signal_level = signal;
            // 3 differs from the zero a new entry starts with, so a filled entry can be told from
            // a fresh one.
            list[i].used_flags = 3;
        }
    }
    // json::parse throws on malformed text, so a view that is not valid JSON fails the test.
    static json view() { return json::parse(zp_satellite_manager_json_string()); }
};

TEST_F(SatelliteManagerTest, NewReportKeepsTheDetailsOfSatellitesStillTracked) {
    report({12, 7});
    fill(12, 2, 41.5f);
    fill(7, 5, 30.0f);
    // After {12, 7} with both filled, the report {5, 12} drops 7, adds 5 with zeroed details and
    // keeps 12 with channel 2, signal 41.5 and flags 3, in the new report's order.
    report({5, 12});

    std::lock_guard lock(zp_satellite_list_mutex);
    ASSERT_EQ(zp_satellite_manager_get_satellite_count(), 2);
    const zp_satellite_info *list = zp_satellite_manager_get_list();
    EXPECT_EQ(list[0].sv_prn, 5);
    EXPECT_EQ(list[0].channel_no, 0);
    EXPECT_EQ(list[0].signal_level, 0.0f);
    EXPECT_EQ(list[0].used_flags, 0);
    EXPECT_EQ(list[1].sv_prn, 12);
    EXPECT_EQ(list[1].channel_no, 2);
    EXPECT_EQ(list[1].signal_level, 41.5f);
    EXPECT_EQ(list[1].used_flags, 3);
}

TEST_F(SatelliteManagerTest, WithADuplicatePrnTheLaterEntryWins) {
    report({9, 9});
    {
        std::lock_guard lock(zp_satellite_list_mutex);
        zp_satellite_manager_get_list()[0].channel_no = 1;
        zp_satellite_manager_get_list()[1].channel_no = 2;
    }
    // The single surviving entry must carry channel 2, the details of the second duplicate.
    report({9});
    std::lock_guard lock(zp_satellite_list_mutex);
    ASSERT_EQ(zp_satellite_manager_get_satellite_count(), 1);
    EXPECT_EQ(zp_satellite_manager_get_list()[0].channel_no, 2);
}

TEST_F(SatelliteManagerTest, EmptyReportEmptiesTheListAndTheView) {
    report({3, 4});
    report({});
    {
        std::lock_guard lock(zp_satellite_list_mutex);
        EXPECT_EQ(zp_satellite_manager_get_satellite_count(), 0);
        // An empty list is given as a null pointer, not as a pointer to zero entries.
        EXPECT_EQ(zp_satellite_manager_get_list(), nullptr);
    }
    EXPECT_EQ(zp_satellite_manager_json_string(), R"({"satellites":[]})");
}

TEST_F(SatelliteManagerTest, ViewListsEveryFieldInOrder) {
    report({21});
    {
        std::lock_guard lock(zp_satellite_list_mutex);
        zp_satellite_info &s = zp_satellite_manager_get_list()[0];
        // Aggregate initialisation follows the field order of zp_satellite_info and the expected
        // text lists the keys in that order, so a field under the wrong key or out of order fails.
        s = {21, 4, 1, 1, 42.3f, 345600.5f, 67.25f, 181.0f, 0, 1, 0, 1, 3, 1, 1, 2};
    }
    EXPECT_EQ(zp_satellite_manager_json_string(),
              R"({"satellites":[{"sv_prn":21,"channel_no":4,"acquistion_flag":1,)"
              R"("ephemeris_flag":1,"signal_level":42.3,"gps_time_of_last_measurement":345600.5,)"
              R"("elevation_angle":67.25,"azimuth_angle":181.0,"old_measurement_flag":0,)"
              R"("int_msec_flag":1,"bad_data_flag":0,"data_collection_flag":1,"used_flags":3,)"
              R"("used_timing":1,"used_position":1,"sv_type":2}]})");
}

TEST_F(SatelliteManagerTest, ValuesThatAreNotNumbersStayValidJson) {
    report({1});
    {
        std::lock_guard lock(zp_satellite_list_mutex);
        // NaN has no JSON number form; the view must still parse, with null in its place.
        zp_satellite_manager_get_list()[0].signal_level = std::numeric_limits<float>::quiet_NaN();
    }
    EXPECT_TRUE(view()["satellites"][0]["signal_level"].is_null());
}

TEST_F(SatelliteManagerTest, NeedsUpdateFlagIsKept) {
    // Holds only because the previous test's TearDown cleared the flag.
    EXPECT_FALSE(zp_satellite_manager_get_needs_update());
    zp_satellite_manager_set_needs_update(true);
    EXPECT_TRUE(zp_satellite_manager_get_needs_update());
    zp_satellite_manager_set_needs_update(false);
    EXPECT_FALSE(zp_satellite_manager_get_needs_update());
}

}  // namespace
