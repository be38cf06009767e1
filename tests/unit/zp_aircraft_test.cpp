/*
 * Exercises the aircraft table's update rules through the global aircraft list, the settings and
 * zp_data_stats. The AircraftRecord fixture resets the list and the receiver location and adds one
 * record at kAddress. Tests then either pass built zp_modes_message values to zp_update_aircraft,
 * or hold zp_aircraft_list_mutex and call the record setters directly on the found record. SBS
 * 30003 packets go through zp_update_aircraft_30003, and service metadata arrives as JSON through
 * zp_update_aircraft_metadata. Every check reads the record back from the shared list, so the
 * tests depend on SetUp and TearDown leaving no state behind.
 */
#include "zp_aircraft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "data/zp_data_stats.h"
#include "formats/zp_30003_packet.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

// Every fixture test works on the record at this address. The SBS packet's hex_code and the
// metadata key "4840D6" are the same value written as text.
constexpr uint32_t kAddress = 0x4840D6;

// SetUp and TearDown both empty the global aircraft list and zero the receiver location, so each
// test starts from one fresh record. TearDown also switches the SBS range check back on. Tests
// that loop over cases call SetUp again themselves to get a fresh record for each case.
class AircraftRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        zp_empty_aircraft_list();
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
        zp_add_aircraft(kAddress);
    }
    void TearDown() override {
        zp_empty_aircraft_list();
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
        zp_settings_set_ignore_range_30003(false);
    }
    // Passes true as the third argument and takes no lock itself. The tests that pass false
    // instead hold zp_aircraft_list_mutex around the lookup and every use of the pointer.
    static zp_aircraft *aircraft() { return zp_find_aircraft(kAddress, nullptr, true); }

    // Builds a message for kAddress with only the given downlink format and flag bits. Each test
    // then fills in just the values its flags mark as valid.
    static zp_modes_message message(int df, int flags) {
        zp_modes_message m;
        m.msgtype = df;
        m.decimal_adshex = kAddress;
        m.bFlags = flags;
        return m;
    }
    // snprintf bounds the copy to the callsign array and always NUL-terminates, so a long callsign
    // is cut rather than overrun.
    static zp_modes_message callsign_message(int df, const char *callsign) {
        zp_modes_message m = message(df, ZP_MODES_FLAG_CALLSIGN_VALID);
        std::snprintf(m.callsign, sizeof(m.callsign), "%s", callsign);
        return m;
    }
};

// Squitters (DF17, DF18) need 4 identical reports before the callsign counts as valid, and Comm-B
// replies (DF20, DF21) need 14. Each case reports once more than needed, to show validity holds
// past the threshold. The stored callsign has its trailing spaces trimmed.
TEST_F(AircraftRecord, CallsignIsBelievedOnThe4thSquitterOrThe14thCommBReport) {
    const struct {
        int df;
        int reports_needed;
    } cases[] = {{17, 4}, {18, 4}, {20, 14}, {21, 14}};
    for (const auto &c : cases) {
        // A fresh record per case, so the count from the previous DF does not carry over.
        SetUp();
        for (int i = 1; i <= c.reports_needed + 1; ++i) {
            zp_modes_message m = callsign_message(c.df, "ABC123  ");
            // zp_update_aircraft can clear the callsign flag in m itself, which is why m is
            // checked after the call.
            zp_update_aircraft(m, i);
            const bool valid = i >= c.reports_needed;
            EXPECT_EQ(aircraft()->callsign_is_valid, valid) << "DF" << c.df << " report " << i;
            // Unconfirmed callsigns are not passed on with the message.
            EXPECT_EQ(static_cast<bool>(m.bFlags & ZP_MODES_FLAG_CALLSIGN_VALID), valid);
        }
        EXPECT_STREQ(aircraft()->callsign, "ABC123");
        EXPECT_TRUE(aircraft()->bFlags & ZP_MODES_FLAG_CALLSIGN_VALID);
    }
}

// Three ABC123 reports come first, then XYZ9 restarts the count. Three more ABC123 leave the count
// at 3 of the 4 needed, and the next one confirms it.
TEST_F(AircraftRecord, ADifferentCallsignStartsTheCountAgain) {
    const char *reports[] = {"ABC123", "ABC123", "ABC123", "XYZ9", "ABC123", "ABC123", "ABC123"};
    for (const char *r : reports) {
        zp_modes_message m = callsign_message(17, r);
        zp_update_aircraft(m, 1);
    }
    EXPECT_FALSE(aircraft()->callsign_is_valid);
    zp_modes_message m = callsign_message(17, "ABC123");
    zp_update_aircraft(m, 2);
    EXPECT_TRUE(aircraft()->callsign_is_valid);
}

TEST_F(AircraftRecord, NewCallsignClearsServerMetadataOnce) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    // Four identical calls confirm AAA1, the same threshold the DF17 path uses.
    for (int i = 0; i < 4; ++i) zp_aircraft_set_callsign(a, "AAA1", false);
    ASSERT_TRUE(a->callsign_is_valid);
    a->has_server_metadata = true;
    // Cleared so the expectations below see only the flags that the change to BBB2 sets.
    a->dirty_flags = {};
    // Confirming a different callsign drops has_server_metadata and marks it dirty, together with
    // the callsign.
    for (int i = 0; i < 4; ++i) zp_aircraft_set_callsign(a, "BBB2", false);
    EXPECT_STREQ(a->callsign, "BBB2");
    EXPECT_FALSE(a->has_server_metadata);
    EXPECT_TRUE(a->dirty_flags.has_server_metadata);
    EXPECT_TRUE(a->dirty_flags.callsign);
    EXPECT_TRUE(a->dirty_flags.is_dirty);
    // The same callsign again leaves metadata that arrived since alone.
    a->has_server_metadata = true;
    a->dirty_flags = {};
    zp_aircraft_set_callsign(a, "BBB2", false);
    EXPECT_TRUE(a->has_server_metadata);
    EXPECT_FALSE(a->dirty_flags.has_server_metadata);
    // The callsign is still marked dirty although its text did not change.
    EXPECT_TRUE(a->dirty_flags.callsign);
}

TEST_F(AircraftRecord, OverlongCallsignIsCutAndStillConfirmed) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    // 40 characters go in. The stored callsign keeps only the first 15, and the cut text still
    // counts toward confirmation.
    const std::string text(40, 'Q');
    for (int i = 0; i < 4; ++i) zp_aircraft_set_callsign(a, text.c_str(), false);
    EXPECT_TRUE(a->callsign_is_valid);
    EXPECT_EQ(std::string(a->callsign), std::string(15, 'Q'));
}

// The category text follows the category, including back to 0 (which is
// also the value of a record that has none yet).
TEST_F(AircraftRecord, CategoryTextFollowsEveryChange) {
    // The steps are applied in order to the same record. The repeat of A3 checks an unchanged
    // value, and the step from B1 back to 0 checks that a return to the empty value still rewrites
    // the text.
    const struct {
        int category;
        const char *text;
    } steps[] = {{0, "0"}, {0xA3, "A3"}, {0xA3, "A3"}, {0xB1, "B1"}, {0, "0"}, {0xA3, "A3"}};
    for (const auto &step : steps) {
        zp_modes_message m = message(17, ZP_MODES_FLAG_CATEGORY_VALID);
        m.category = step.category;
        zp_update_aircraft(m, 1);
        EXPECT_EQ(aircraft()->category, step.category);
        // The text is the category in upper-case hex, so 0xA3 reads "A3", while 0 reads "0" rather
        // than "00".
        EXPECT_STREQ(aircraft()->category_string, step.text) << step.category;
    }
}

// A squawk needs 5 identical reports, one more than a callsign squitter. Until then the flag is
// also stripped from the message.
TEST_F(AircraftRecord, SquawkIsBelievedOnThe5thReport) {
    for (int i = 1; i <= 6; ++i) {
        zp_modes_message m = message(5, ZP_MODES_FLAG_SQUAWK_VALID);
        m.squawk = 0x7700;
        zp_update_aircraft(m, i);
        EXPECT_EQ(aircraft()->squawk_is_valid, i >= 5) << "report " << i;
        EXPECT_EQ(static_cast<bool>(m.bFlags & ZP_MODES_FLAG_SQUAWK_VALID), i >= 5);
    }
    EXPECT_EQ(aircraft()->squawk, 0x7700);
    // Printing the stored 0x7700 as hex digits gives the text "7700".
    EXPECT_STREQ(aircraft()->squawk_string, "7700");
}

// A DF4 reply sets the altitude while the record has no position. Once it is positioned, DF0, DF4,
// DF16 and DF20 replies have their altitude refused and the flag cleared from the message, while a
// DF17 squitter still updates it.
TEST_F(AircraftRecord, ReplyAltitudeIsRefusedOncePositioned) {
    zp_modes_message df4 = message(4, ZP_MODES_FLAG_ALTITUDE_VALID);
    df4.altitude = 12000;
    zp_update_aircraft(df4, 1);
    EXPECT_EQ(aircraft()->altitude, 12000);
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        // Marks the record as positioned without decoding a position.
        zp_find_aircraft(kAddress, nullptr, false)->bFlags |= ZP_MODES_FLAG_POSITION_VALID;
    }
    for (int df : {0, 4, 16, 20}) {
        zp_modes_message reply = message(df, ZP_MODES_FLAG_ALTITUDE_VALID);
        reply.altitude = 13000;
        zp_update_aircraft(reply, 2);
        EXPECT_FALSE(reply.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) << "DF" << df;
        EXPECT_EQ(aircraft()->altitude, 12000) << "DF" << df;
    }
    zp_modes_message squitter = message(17, ZP_MODES_FLAG_ALTITUDE_VALID);
    squitter.altitude = 14000;
    zp_update_aircraft(squitter, 3);
    EXPECT_EQ(aircraft()->altitude, 14000);
}

// An aircraft that already has its own position is not turned into an MLAT record by a frame
// carrying the multilateration flag, whatever that frame decodes. The flagged frame neither writes
// the mlat_ fields nor takes the position away.
TEST_F(AircraftRecord, MultilaterationMarkOfAFrameDoesNotMakeAPositionedAircraftMlat) {
    const struct {
        const char *name;
        int flags;
    } cases[] = {
        {"velocity", ZP_MODES_FLAG_SPEED_VALID | ZP_MODES_FLAG_HEADING_VALID |
                         ZP_MODES_FLAG_VERT_RATE_VALID},
        {"altitude", ZP_MODES_FLAG_ALTITUDE_VALID},
        {"position", ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_ALTITUDE_VALID},
        {"nothing decoded", 0},
    };
    for (const auto &c : cases) {
        // A fresh record per case, set to a positioned state whose pos_nuc of 7 matches the
        // frame's nuc_p.
        SetUp();
        {
            std::lock_guard guard(zp_aircraft_list_mutex);
            zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
            a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_POSITION_SEEN;
            a->position.lat = 50.0;
            a->position.lon = 8.0;
            a->position.timestamp = 1;
            a->pos_nuc = 7;
        }
        zp_modes_message mlat = message(17, c.flags | ZP_MODES_FLAG_MLAT);
        mlat.velocity = 300;
        mlat.heading = 10;
        mlat.vert_rate = -64;
        mlat.altitude = 20000;
        mlat.nuc_p = 7;
        zp_update_aircraft(mlat, 2);
        EXPECT_FALSE(aircraft()->bFlags & ZP_MODES_FLAG_MLAT) << c.name;
        EXPECT_TRUE(aircraft()->bFlags & ZP_MODES_FLAG_POSITION_VALID) << c.name;

        // Its own ADS-B values keep going to its own fields.
        zp_modes_message own =
            message(17, ZP_MODES_FLAG_SPEED_VALID | ZP_MODES_FLAG_HEADING_VALID |
                            ZP_MODES_FLAG_VERT_RATE_VALID | ZP_MODES_FLAG_ALTITUDE_VALID);
        own.velocity = 450;
        own.heading = 90;
        own.vert_rate = 640;
        own.altitude = 35000;
        zp_update_aircraft(own, 3);
        const zp_aircraft *a = aircraft();
        EXPECT_EQ(a->speed, 450) << c.name;
        EXPECT_EQ(a->heading, 90) << c.name;
        EXPECT_EQ(a->vert_rate, 640) << c.name;
        EXPECT_EQ(a->altitude, 35000) << c.name;
        // The MLAT frame's 300 kt, 10 degrees, -64 and 20000 ft never reached the mlat_ fields,
        // which stay at their initial 0.
        EXPECT_EQ(a->mlat_speed, 0) << c.name;
        EXPECT_EQ(a->mlat_heading, 0) << c.name;
        EXPECT_EQ(a->mlat_vert_rate, 0) << c.name;
        EXPECT_EQ(a->mlat_altitude, 0) << c.name;
    }
}

// An ON_GROUND state zeroes the altitude and the vertical rate. This holds even though the record
// had 3000 ft and the message itself carries a vertical rate of 640.
TEST_F(AircraftRecord, GroundStateZeroesAltitudeAndAnyOtherMessageMeansAirborne) {
    zp_modes_message ground = message(17, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_ON_GROUND |
                                              ZP_MODES_FLAG_VERT_RATE_VALID);
    ground.vert_rate = 640;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_find_aircraft(kAddress, nullptr, false)->altitude = 3000;
    }
    zp_update_aircraft(ground, 1);
    EXPECT_TRUE(aircraft()->is_on_ground);
    EXPECT_EQ(aircraft()->altitude, 0);
    EXPECT_EQ(aircraft()->vert_rate, 0);
    EXPECT_TRUE(aircraft()->dirty_flags.is_on_ground);

    zp_modes_message df11 = message(11, 0);  // capability 0: no air/ground information
    zp_update_aircraft(df11, 2);
    // A message without any ground state counts as airborne, so the record leaves the ground.
    EXPECT_FALSE(aircraft()->is_on_ground);
}

// An even/odd CPR pair collected under the old air/ground state is dropped when the state changes.
// The next position then has to wait for a new pair.
TEST_F(AircraftRecord, AirGroundChangeForgetsTheCprPairing) {
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_find_aircraft(kAddress, nullptr, false)->bFlags =
            ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID;
    }
    zp_modes_message m = message(17, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_ON_GROUND);
    zp_update_aircraft(m, 1);
    EXPECT_EQ(aircraft()->bFlags & (ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID), 0);
    EXPECT_TRUE(aircraft()->bFlags & ZP_MODES_FLAG_ON_GROUND);
}

// zp_update_aircraft only updates records that already exist. A message for an address not in the
// list neither creates a record nor touches the one that is there.
TEST_F(AircraftRecord, UnknownAddressChangesNothing) {
    zp_modes_message m = message(17, ZP_MODES_FLAG_ALTITUDE_VALID);
    m.decimal_adshex = 0x123456;
    zp_update_aircraft(m, 1);
    EXPECT_EQ(zp_find_aircraft(0x123456, nullptr, true), nullptr);
    EXPECT_EQ(aircraft()->messages, 0);
}

// The message time, 42.0, becomes the seen time of each Comm-B register that has a valid value.
// BDS60 had none, so its seen time stays 0 and is not marked dirty.
TEST_F(AircraftRecord, CommBValuesAreStoredWithTheirSeenTimes) {
    zp_modes_message m =
        message(20, ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
                        ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID);
    m.bds50_roll_angle = -2.5;
    m.bds50_track_angle = 181;
    m.bds40_selected_altitude = 24000;
    zp_update_aircraft(m, 42.0);
    const zp_aircraft *a = aircraft();
    EXPECT_EQ(a->bds50_roll_angle, -2.5);
    EXPECT_EQ(a->bds50_track_angle, 181);
    EXPECT_EQ(a->bds40_selected_altitude, 24000);
    EXPECT_EQ(a->bds50_seen_time, 42.0);
    EXPECT_EQ(a->bds40_seen_time, 42.0);
    EXPECT_EQ(a->bds60_seen_time, 0);
    EXPECT_TRUE(a->dirty_flags.bds50_roll_angle && a->dirty_flags.bds50_seen_time &&
                a->dirty_flags.bds40_seen_time);
    EXPECT_FALSE(a->dirty_flags.bds60_seen_time);
}

// The path is a window of the latest 999 points. The 1000th point drops the one with timestamp 1,
// and after 2500 points the oldest kept is 2500 - 999 + 1 = 1502.
TEST_F(AircraftRecord, FlightPathKeeps999Points) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    for (int i = 1; i <= 999; ++i) zp_update_aircraft_position(a, 50, i * 0.001, i);
    ASSERT_EQ(a->position_list->num_positions(), 999);
    EXPECT_EQ(a->position_list->points.front().timestamp, 1);
    zp_update_aircraft_position(a, 50, 1.0, 1000);
    EXPECT_EQ(a->position_list->num_positions(), 999);
    EXPECT_EQ(a->position_list->points.front().timestamp, 2);
    EXPECT_EQ(a->position_list->points.back().timestamp, 1000);
    for (int i = 1001; i <= 2500; ++i) zp_update_aircraft_position(a, 50, 1.0, i);
    EXPECT_EQ(a->position_list->num_positions(), 999);
    EXPECT_EQ(a->position_list->points.front().timestamp, 1502);
}

// Each path point copies speed and altitude from the record when it is added. It takes the mlat_
// values when the record carries the MLAT flag.
TEST_F(AircraftRecord, PathPointsCarryOwnOrMlatKinematics) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    a->speed = 450;
    a->altitude = 35000;
    a->mlat_speed = 300;
    a->mlat_altitude = 20000;
    a->bFlags = ZP_MODES_FLAG_POSITION_VALID;
    zp_update_aircraft_position(a, 50, 8, 1);
    a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_MLAT;
    zp_update_aircraft_position(a, 50, 8, 2);
    const auto &p = a->position_list->points;
    EXPECT_EQ(p[0].speed, 450);
    EXPECT_EQ(p[0].altitude, 35000);
    EXPECT_EQ(p[1].speed, 300);
    EXPECT_EQ(p[1].altitude, 20000);
    EXPECT_TRUE(a->dirty_flags.position);
}

// The receiver is at 50 N 8 E, and the position is one degree north at 37,500 ft. That lands in
// row 37, column 0 of the polar table, and the record keeps the same range and a bearing of 0.
TEST_F(AircraftRecord, PolarRangeIsRecordedForPositionsWithAltitude) {
    zp_settings_set_user_latitude(50.0);
    zp_settings_set_user_longitude(8.0);
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID;
    a->altitude = 37500;
    // Zeroed first so the check below sees this position's range, not whatever an earlier test
    // left in the global table.
    zp_data_stats.polar_distances[37][0] = 0;
    zp_update_aircraft_position(a, 51.0, 8.0, 1);  // one degree north
    EXPECT_NEAR(a->polar_distance, zp_geo_distance(51.0, 8.0, 50.0, 8.0), 1e-9);
    EXPECT_NEAR(a->polar_bearing, 0, 1e-9);
    EXPECT_NEAR(zp_data_stats.polar_distances[37][0].load(), a->polar_distance, 1e-9);

    // Latitude exactly 0 is stored but not taken for the polar table.
    a->polar_distance = 0;
    zp_update_aircraft_position(a, 0.0, 8.0, 2);
    EXPECT_EQ(a->position.lat, 0.0);
    EXPECT_EQ(a->polar_distance, 0);
    // Nor a position without altitude.
    a->bFlags = ZP_MODES_FLAG_POSITION_VALID;
    zp_update_aircraft_position(a, 50.5, 8.0, 3);
    EXPECT_EQ(a->polar_distance, 0);
}

// The range and bearing kept for the polar plot are exactly those of the
// geodesy functions, whatever the receiver location was before.
TEST_F(AircraftRecord, PolarRangeMatchesTheGeodesyFunctionsExactly) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
    a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID;
    a->altitude = 12000;
    const struct {
        double lat, lon;
    } receivers[] = {{51.47, -0.4543}, {-33.9, 151.2}, {0.5, 179.9}, {51.47, -0.4543}};
    const double offsets[][2] = {{0.7, 0.3}, {-1.2, 2.5}, {0.01, -0.02}, {2.0, -3.1}, {-0.4, 0.0}};
    for (const auto &r : receivers) {
        zp_settings_set_user_latitude(r.lat);
        zp_settings_set_user_longitude(r.lon);
        for (const auto &o : offsets) {
            const double lat = r.lat + o[0];
            double lon = r.lon + o[1];
            if (lon > 180) lon -= 360;
            // Set to -1 first so a value left from the previous iteration cannot pass the exact
            // comparisons.
            a->polar_distance = a->polar_bearing = -1;
            zp_update_aircraft_position(a, lat, lon, 1);
            // EXPECT_EQ rather than EXPECT_NEAR: the stored range and bearing must equal exactly
            // what zp_geo_distance and zp_geo_direction return for these arguments. The bearing is
            // taken from the receiver to the aircraft.
            EXPECT_EQ(a->polar_distance, zp_geo_distance(lat, lon, r.lat, r.lon)) << lat << "," << lon;
            EXPECT_EQ(a->polar_bearing, zp_geo_direction(r.lat, r.lon, lat, lon)) << lat << "," << lon;
        }
    }
}

// zp_geo_direction's negative bearings come out 1 lower than zp_normalise's. -90 gives 269 and -1
// gives 358, while zp_normalise(-1, 0, 360) gives 359.
TEST(AircraftGeodesy, DistanceAndBearing) {
    // One degree of arc in this module's nautical miles.
    EXPECT_NEAR(zp_geo_distance(50, 8, 51, 8), 60 * 1.1515 * 0.8684, 1e-9);
    EXPECT_EQ(zp_geo_distance(50.123456, 8.5, 50.123456, 8.5), 0);  // not NaN
    EXPECT_NEAR(zp_geo_direction(50, 8, 51, 8), 0, 1e-9);
    EXPECT_NEAR(zp_geo_direction(0, 0, 0, 1), 90, 1e-9);
    EXPECT_NEAR(zp_geo_direction(0, 0, 0, -1), 269, 1e-9);         // -90 modulo 359
    EXPECT_NEAR(zp_geo_direction(0, 179.5, 0, -179.5), 90, 1e-9);  // across the date line
    // A bearing of -1 degree (just west of north) becomes 358.
    const double dpsi = std::log(std::tan(deg2rad(1.0) / 2 + M_PI / 4));
    const double lon = rad2deg(dpsi * std::tan(deg2rad(-1.0)));
    EXPECT_NEAR(zp_geo_direction(0, 0, 1, lon), 358, 1e-9);
    EXPECT_NEAR(zp_normalise(-1, 0, 360), 359, 1e-12);
    // 725 - 2 x 360 = 5, and in the range -180 to 180, -190 + 360 = 170.
    EXPECT_NEAR(zp_normalise(725, 0, 360), 5, 1e-12);
    EXPECT_NEAR(zp_normalise(-190, -180, 180), 170, 1e-12);
}

// locked() passes false, so callers must already hold zp_aircraft_list_mutex, as each test here
// does.
class AircraftDerived : public AircraftRecord {
  protected:
    zp_aircraft *locked() { return zp_find_aircraft(kAddress, nullptr, false); }
};

// Wind comes from heading and track together with true air speed and ground speed. In the 350/10
// case the two 400 kt vectors are 20 degrees apart, giving 2 x 400 x sin 10 degrees = 138.9,
// expected as 139 from the west. At 50 degrees apart nothing is computed and the calc flag stays
// clear.
TEST_F(AircraftDerived, WindFromHeadingTrackAndSpeeds) {
    const struct {
        double heading, track, tas, gs;
        bool computed;
        double speed, direction;
    } cases[] = {
        {0, 0, 400, 350, true, 50, 0},        // headwind from the north
        {90, 90, 400, 450, true, 50, 270},    // tailwind from the west
        {350, 10, 400, 400, true, 139, 270},  // 20 degrees apart across north: from the west
        {350, 40, 400, 400, false, 0, 0},     // 50 degrees apart
    };
    std::lock_guard guard(zp_aircraft_list_mutex);
    for (const auto &c : cases) {
        zp_aircraft *a = locked();
        // Cleared in each case so that a flag or value from the previous case cannot satisfy the
        // checks.
        a->calcFlags = 0;
        a->wind_speed = a->wind_direction = 0;
        a->bds60_magnetic_heading = c.heading;
        a->bds50_track_angle = c.track;
        a->bds50_true_air_speed = c.tas;
        a->bds50_ground_speed = c.gs;
        zp_aircraft_set_wind_components(a);
        EXPECT_EQ(static_cast<bool>(a->calcFlags & ZP_AIRCRAFT_CALC_WIND), c.computed)
            << c.heading << "/" << c.track;
        if (c.computed) {
            EXPECT_EQ(a->wind_speed, c.speed) << c.heading << "/" << c.track;
            EXPECT_EQ(a->wind_direction, c.direction) << c.heading << "/" << c.track;
        }
    }
}

TEST_F(AircraftDerived, OutsideAirTemperatureFromTasAndMach) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *a = locked();
    // Mach 0.8 at 216.65 K: TAS = 0.8 x 38.967 x sqrt(216.65) kt.
    a->bds50_true_air_speed = 0.8 * 38.967 * std::sqrt(216.65);
    a->bds50_ground_speed = 400;
    a->bds60_mach = 0.8;
    zp_aircraft_set_oat(a);
    EXPECT_TRUE(a->calcFlags & ZP_AIRCRAFT_CALC_OAT);
    // The temperature is (TAS / (38.967 x Mach)) squared = 216.65 K. The expected -56.45 is that
    // value minus 273.1.
    EXPECT_DOUBLE_EQ(a->oat, -56.45);
    EXPECT_TRUE(a->dirty_flags.oat);

    // More than 100 kt between TAS and ground speed: not computed.
    a->calcFlags = 0;
    a->oat = 1;
    a->bds50_ground_speed = a->bds50_true_air_speed - 101.5;
    zp_aircraft_set_oat(a);
    EXPECT_FALSE(a->calcFlags & ZP_AIRCRAFT_CALC_OAT);
    // Mach 0 would give infinity: the previous value stays.
    a->bds50_ground_speed = 400;
    a->bds60_mach = 0;
    zp_aircraft_set_oat(a);
    EXPECT_FALSE(a->calcFlags & ZP_AIRCRAFT_CALC_OAT);
    EXPECT_EQ(a->oat, 1);
}

// A DF20 message with all five BDS50 and BDS60 values triggers both derived values during
// zp_update_aircraft. With heading and track both 0, 400 kt against 350 kt gives a 50 kt headwind.
TEST_F(AircraftRecord, OatAndWindFollowCommBMessages) {
    zp_modes_message m = message(
        20, ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
                ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID |
                ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID);
    m.bds50_true_air_speed = 400;
    m.bds50_ground_speed = 350;
    m.bds50_track_angle = 0;
    m.bds60_magnetic_heading = 0;
    m.bds60_mach = 0.7;
    zp_update_aircraft(m, 5);
    EXPECT_EQ(aircraft()->calcFlags, ZP_AIRCRAFT_CALC_OAT | ZP_AIRCRAFT_CALC_WIND);
    EXPECT_EQ(aircraft()->wind_speed, 50);
}

// --- SBS 30003 ----------------------------------------------------------------

std::string sbs_time(time_t t) {
    // localtime_r writes into this local tm. The format gives the SBS date and time layout, with
    // the milliseconds fixed at .000.
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S.000", &tm);
    return text;
}

// Builds an MSG subtype 3 packet for kAddress, carrying altitude and position. The two timestamps
// are set separately because the real-time checks compare them with each other and with the
// current time.
zp_30003_packet sbs_packet(time_t generated, time_t logged) {
    zp_30003_packet p;
    p.msg_type = "MSG";
    p.msg_subtype = 3;
    p.hex_code = "4840D6";
    p.date_time_generated = sbs_time(generated);
    p.date_time_logged = sbs_time(logged);
    p.altitude = "37000";
    p.latitude = "51.45735";
    p.longitude = "-1.02826";
    return p;
}

TEST_F(AircraftRecord, SbsPacketSetsAltitudeAndPosition) {
    zp_settings_set_user_latitude(51.0);
    zp_settings_set_user_longitude(-1.5);
    zp_empty_aircraft_list();  // the packet creates the aircraft itself
    const time_t now = time(nullptr);
    zp_update_aircraft_30003(sbs_packet(now, now));
    const zp_aircraft *a = aircraft();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->messages, 1);
    EXPECT_EQ(a->altitude, 37000);
    EXPECT_NEAR(a->position.lat, 51.45735, 1e-9);
    EXPECT_NEAR(a->position.lon, -1.02826, 1e-9);
    EXPECT_TRUE(a->bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_TRUE(a->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID);

    // Numbers beyond int are held at its limits, not overflowed.
    zp_30003_packet huge = sbs_packet(now, now);
    huge.altitude = "99999999999";
    huge.speed = "-99999999999";
    zp_update_aircraft_30003(huge);
    // These are INT_MAX and INT_MIN. The minimum is written as -2147483647 - 1 because 2147483648
    // does not fit in int.
    EXPECT_EQ(aircraft()->altitude, 2147483647);
    EXPECT_EQ(aircraft()->speed, -2147483647 - 1);
}

// A packet is dropped when its generated and logged times are more than 60 s apart, when it is 13
// hours from now in either direction, or when the logged time is missing. Exactly 60 s apart is
// still accepted and counts as the first message.
TEST_F(AircraftRecord, SbsPacketsThatAreNotRealTimeAreDropped) {
    const time_t now = time(nullptr);
    const struct {
        time_t generated, logged;
        const char *why;
    } cases[] = {{now, now + 61, "61 s between generated and logged"},
                 {now + 13 * 3600, now + 13 * 3600, "13 hours from now"},
                 {now - 13 * 3600, now - 13 * 3600, "13 hours ago"}};
    for (const auto &c : cases) {
        zp_update_aircraft_30003(sbs_packet(c.generated, c.logged));
        EXPECT_EQ(aircraft()->messages, 0) << c.why;
    }
    zp_30003_packet no_date = sbs_packet(now, now);
    no_date.date_time_logged.reset();
    zp_update_aircraft_30003(no_date);
    EXPECT_EQ(aircraft()->messages, 0);
    zp_update_aircraft_30003(sbs_packet(now, now + 60));
    EXPECT_EQ(aircraft()->messages, 1);
}

TEST_F(AircraftRecord, SbsPositionRangeCheck) {
    const time_t now = time(nullptr);
    // Without a receiver location the position is dropped, the rest applied.
    zp_update_aircraft_30003(sbs_packet(now, now));
    EXPECT_EQ(aircraft()->position.lat, 0);
    EXPECT_EQ(aircraft()->altitude, 37000);
    // More than 300 NM away.
    zp_settings_set_user_latitude(40.0);
    zp_settings_set_user_longitude(-1.0);
    // From 40 N 1 W, the position at about 51.46 N is over 11 degrees of latitude away. That is
    // roughly 687 NM at this module's 60 x 1.1515 x 0.8684 NM per degree.
    zp_update_aircraft_30003(sbs_packet(now, now));
    EXPECT_EQ(aircraft()->position.lat, 0);
    EXPECT_FALSE(aircraft()->bFlags & ZP_MODES_FLAG_POSITION_VALID);
    // Unless the range check is switched off.
    zp_settings_set_ignore_range_30003(true);
    zp_update_aircraft_30003(sbs_packet(now, now));
    EXPECT_NEAR(aircraft()->position.lat, 51.45735, 1e-9);
    // Text that is no coordinate never becomes a position.
    zp_30003_packet bad = sbs_packet(now, now);
    bad.latitude = "nan";
    zp_update_aircraft_30003(bad);
    EXPECT_NEAR(aircraft()->position.lat, 51.45735, 1e-9);
}

// A callsign made only of @ characters is never counted toward confirmation. A real callsign is
// confirmed on the 4th packet and the squawk on the 5th, the same thresholds as the Mode S path,
// and the callsign's trailing spaces are trimmed.
TEST_F(AircraftRecord, SbsCallsignAndSquawk) {
    const time_t now = time(nullptr);
    for (int i = 0; i < 4; ++i) {
        zp_30003_packet p = sbs_packet(now, now);
        p.callsign = "@@@@@@@@";
        zp_update_aircraft_30003(p);
    }
    EXPECT_EQ(aircraft()->callsign_shadow_counter, 0u);
    for (int i = 1; i <= 5; ++i) {
        zp_30003_packet p = sbs_packet(now, now);
        p.callsign = "BAW123  ";
        p.squawk = "12345";  // only the first four characters count
        zp_update_aircraft_30003(p);
        EXPECT_EQ(static_cast<bool>(aircraft()->bFlags & ZP_MODES_FLAG_CALLSIGN_VALID), i >= 4);
        EXPECT_EQ(static_cast<bool>(aircraft()->bFlags & ZP_MODES_FLAG_SQUAWK_VALID), i >= 5);
    }
    EXPECT_STREQ(aircraft()->callsign, "BAW123");
    EXPECT_STREQ(aircraft()->squawk_string, "1234");
}

// --- metadata from the service -----------------------------------------------

TEST_F(AircraftRecord, MetadataFillsAndCutsTheFields) {
    // A second record gives the lower-case key "abcdef" something to match. The expectations show
    // that keys are matched regardless of case, and that unknown addresses, non-hex keys and
    // non-array values are skipped without creating records.
    zp_add_aircraft(0xABCDEF);
    const auto metadata = nlohmann::ordered_json::parse(R"({
        "4840D6": ["D-ABCD", "LH123", "FRA-JFK", "A320"],
        "abcdef": ["G-ABCDEFGHIJKLMNOPQRSTUVWXYZ", 17],
        "123456": ["X", "Y", "Z", "W"],
        "zzz": ["X"],
        "4840d7": "not an array"
    })");
    zp_update_aircraft_metadata(metadata);
    const zp_aircraft *a = aircraft();
    EXPECT_TRUE(a->has_server_metadata);
    EXPECT_TRUE(a->dirty_flags.has_server_metadata);
    EXPECT_STREQ(a->reg, "D-ABCD");
    EXPECT_STREQ(a->flightno, "LH123");
    EXPECT_STREQ(a->route, "FRA-JFK");
    EXPECT_STREQ(a->type, "A320");
    const zp_aircraft *b = zp_find_aircraft(0xABCDEF, nullptr, true);
    EXPECT_TRUE(b->has_server_metadata);
    EXPECT_EQ(std::string(b->reg), "G-ABCDEFGHIJKLMNOPQ");  // 19 characters and the NUL
    EXPECT_STREQ(b->flightno, "");                          // not a string
    EXPECT_STREQ(b->type, "");                              // missing
    EXPECT_EQ(zp_find_aircraft(0x123456, nullptr, true), nullptr);
}

}  // namespace
