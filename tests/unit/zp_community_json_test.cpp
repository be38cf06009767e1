// /data/aircraft.json and /data/receiver.json: the community's member names and units, members
// left out when unknown, the web view's rules for positions and stale Comm-B data.
#include "zp_community_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

// "now" is written with one decimal, so .25 comes out as 1700000000.3.
constexpr double kUtcNow = 1700000000.25;
constexpr double kMonoNow = 1000.0;

class CommunityJson : public ::testing::Test {
  protected:
    void SetUp() override {
        // Emptying first gives each test the same five records.
        zp_empty_aircraft_list();
        for (uint32_t address : {0x4840D6u, 0x3C6586u, 0x3C6587u, 0x3C6588u, 0x000001u})
            zp_add_aircraft(address);
        // The records are filled by direct field writes, so the lock is held for the rest of
        // setup.
        std::lock_guard guard(zp_aircraft_list_mutex);

        // ADS-B in the air, with GNSS altitude, Comm-B values, OAT and wind.
        zp_aircraft *a = get(0x4840D6);
        a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID |
                    ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_SPEED_VALID |
                    ZP_MODES_FLAG_VERT_RATE_VALID | ZP_MODES_FLAG_CALLSIGN_VALID |
                    ZP_MODES_FLAG_SQUAWK_VALID | ZP_MODES_FLAG_CATEGORY_VALID |
                    ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_HAE_DELTA_VALID |
                    ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID |
                    ZP_MODES_FLAG_BDS40_BAROMETER_VALID | ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID |
                    ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
                    ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID |
                    ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID;
        // alt_geom is altitude plus hae_delta: 35000 + 200 = 35200.
        a->altitude = 35000;
        a->hae_delta = 200;
        a->heading = 90;
        a->vert_rate = -64;
        a->speed = 450;
        // Six characters here; the file pads "flight" to eight.
        std::strcpy(a->callsign, "BAW123");
        std::strcpy(a->squawk_string, "7700");
        std::strcpy(a->category_string, "A3");
        a->last_seen_time = 999.5;
        a->messages = 100;
        a->bds40_selected_altitude = 36000;
        a->bds40_barometer = 1013.2;
        // The Comm-B times are 991-998, at most 9 s old, so every Comm-B member is written.
        a->bds40_seen_time = 998.0;
        a->bds50_roll_angle = -2.5;
        a->bds50_track_angle = 181;
        a->bds50_ground_speed = 440;
        a->bds50_true_air_speed = 460;
        a->bds50_seen_time = 995.0;
        a->bds60_mach = 0.8;
        a->bds60_seen_time = 991.0;
        a->bds62_target_heading = 95;
        a->bds62_seen_time = 992.0;
        a->calcFlags = ZP_AIRCRAFT_CALC_OAT | ZP_AIRCRAFT_CALC_WIND;
        a->oat = -56.45;
        a->wind_speed = 50;
        a->wind_direction = 270;
        a->position = {51.5, -0.5, 995.0};

        // A multilateration track, last result 30 s ago, without an altitude of its own.
        zp_aircraft *m = get(0x3C6586);
        m->bFlags = ZP_MODES_FLAG_MLAT;
        m->messages = 10;
        m->last_seen_time = 990.0;
        // The MLAT result at 970 gives seen_pos 30 and fills alt_baro, gs, track, baro_rate, lat
        // and lon. The file lists those members in "mlat". last_seen 990 gives seen 10.
        zp_aircraft_update_mlat_results(0x3C6586, 50.1, 8.6, 12000, 180, 300, 0, 970.0);

        // An MLAT track 70 s old (no position any more), BDS 5,0 11 s old, BDS 6,0 fresh.
        zp_aircraft *s = get(0x3C6587);
        // The MLAT result at 930 is 70 s old, so the file writes no lat/lon and gives type
        // "mode_s".
        zp_aircraft_update_mlat_results(0x3C6587, 50.2, 8.7, 11000, 90, 250, 0, 930.0);
        s->bFlags = ZP_MODES_FLAG_MLAT | ZP_MODES_FLAG_ALTITUDE_VALID |
                    ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID;
        s->altitude = 11000;
        s->messages = 5;
        s->last_seen_time = 995.0;
        s->bds50_roll_angle = 1;
        // Comm-B data 11 s old is left out and its flag cleared. The Mach value, 5 s old, stays.
        s->bds50_seen_time = 989.0;
        s->bds60_mach = 0.5;
        s->bds60_seen_time = 995.0;
        s->calcFlags = ZP_AIRCRAFT_CALC_OAT;
        s->oat = 5;

        // Taxiing.
        zp_aircraft *g = get(0x3C6588);
        g->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_AIR_GROUND_VALID |
                    ZP_MODES_FLAG_ON_GROUND | ZP_MODES_FLAG_SPEED_VALID |
                    ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_ALTITUDE_VALID;
        // On the ground, alt_baro is "ground" even though ALTITUDE_VALID is set.
        g->is_on_ground = true;
        g->speed = 12;
        g->heading = 270;
        g->messages = 20;
        g->last_seen_time = 999.0;
        // The position time 998 gives seen_pos 2.
        g->position = {51.471, -0.44, 998.0};
        // 000001: only created.
    }
    void TearDown() override {
        zp_empty_aircraft_list();
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
    }
    // Every call here holds zp_aircraft_list_mutex.
    static zp_aircraft *get(uint32_t address) { return zp_find_aircraft(address, nullptr, false); }
};

TEST_F(CommunityJson, AircraftFileHasTheMembersOfWhatIsKnown) {
    // 12345 is written as the file's "messages" member.
    const auto text = zp_community_aircraft_json_at(kUtcNow, kMonoNow, 12345);
    // Checks that a text was produced before it is dereferenced.
    ASSERT_TRUE(text);
    const std::string expected =
        R"({"now":1700000000.3,"messages":12345,"aircraft":[)"
        R"({"hex":"4840d6","type":"adsb_icao","flight":"BAW123  ","alt_baro":35000,)"
        R"("alt_geom":35200,"gs":450,"tas":460,"mach":0.8,"track":90,"roll":-2.5,)"
        R"("baro_rate":-64,"squawk":"7700","category":"A3","nav_qnh":1013.2,)"
        R"("nav_altitude_mcp":36000,"nav_heading":95,"lat":51.5,"lon":-0.5,"seen_pos":5,)"
        R"("mlat":[],"messages":100,"seen":0.5,"oat":-56.45,"wd":270,"ws":50},)"
        R"({"hex":"3c6586","type":"mlat","alt_baro":12000,"gs":300,"track":180,"baro_rate":0,)"
        R"("lat":50.1,"lon":8.6,"seen_pos":30,)"
        R"("mlat":["alt_baro","gs","track","baro_rate","lat","lon"],"messages":10,"seen":10},)"
        R"({"hex":"3c6587","type":"mode_s","alt_baro":11000,"mach":0.5,"mlat":[],)"
        R"("messages":5,"seen":5},)"
        R"({"hex":"3c6588","type":"adsb_icao","alt_baro":"ground","gs":12,"track":270,)"
        R"("lat":51.471,"lon":-0.44,"seen_pos":2,"mlat":[],"messages":20,"seen":1},)"
        R"({"hex":"000001","type":"mode_s","mlat":[],"messages":0,"seen":1000}]})";
    // A whole-text compare fixes member order, number formatting and which members are left out.
    EXPECT_EQ(*text, expected);
    // Like every view, the file ages the records: the stale register lost its flag.
    std::lock_guard guard(zp_aircraft_list_mutex);
    // Read after the file is built, so it shows that building the file cleared the stale roll
    // flag.
    EXPECT_FALSE(get(0x3C6587)->bFlags & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID);
}

TEST_F(CommunityJson, SelectedAltitudeOfAnEmptyTargetStateReportIsLeftOut) {
    // 36000 and 65472 are written as nav_altitude_mcp, while 65504 leaves the member out.
    for (const auto &[selected, shown] : {std::pair{36000, true}, {65472, true}, {65504, false}}) {
        SCOPED_TRACE(selected);
        {
            std::lock_guard guard(zp_aircraft_list_mutex);
            get(0x4840D6)->bds40_selected_altitude = static_cast<uint16_t>(selected);
        }
        const auto file =
            nlohmann::json::parse(*zp_community_aircraft_json_at(kUtcNow, kMonoNow, 0));
        const auto &first = file["aircraft"][0];
        ASSERT_EQ(first["hex"], "4840d6");
        EXPECT_EQ(first.contains("nav_altitude_mcp"), shown);
        if (shown) {
            EXPECT_EQ(first["nav_altitude_mcp"], selected);
        }
    }
}

TEST_F(CommunityJson, AgreesWithTheWebViewAtTheSameInstant) {
    const auto file = nlohmann::json::parse(*zp_community_aircraft_json_at(kUtcNow, kMonoNow, 0));
    nlohmann::json view;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        // The view is built under the lock, then dumped and parsed again so both sides compare as
        // plain JSON values.
        view = nlohmann::json::parse(zp_aircraft_json_at(false, kUtcNow, kMonoNow).dump());
    }
    ASSERT_EQ(file["aircraft"].size(), view["aircraft"].size());
    for (const auto &a : file["aircraft"]) {
        std::string hex = a["hex"];
        // The view keys its aircraft by upper-case hex, while the file writes lower case.
        for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto &v = view["aircraft"][hex];
        SCOPED_TRACE(hex);
        EXPECT_EQ(a.contains("lat"), v.contains("lat"));
        if (v.contains("lat")) {
            EXPECT_EQ(a["lat"], v["lat"]);
            EXPECT_EQ(a["lon"], v["lon"]);
        }
        // The file's "mlat" type must match the view's is_mlat.
        EXPECT_EQ(a["type"] == "mlat", v["is_mlat"].get<bool>());
        if (v["is_on_ground"].get<bool>()) {
            EXPECT_EQ(a["alt_baro"], "ground");
        } else {
            // value() with a null default lets a member missing on both sides compare equal.
            EXPECT_EQ(a.value("alt_baro", nlohmann::json()), v.value("altitude", nlohmann::json()));
        }
        EXPECT_EQ(a.value("gs", nlohmann::json()), v.value("speed", nlohmann::json()));
        EXPECT_EQ(a.value("track", nlohmann::json()), v.value("heading", nlohmann::json()));
        EXPECT_EQ(a.value("baro_rate", nlohmann::json()), v.value("vert_rate", nlohmann::json()));
        EXPECT_EQ(a.value("squawk", nlohmann::json()), v.value("squawk", nlohmann::json()));
        EXPECT_EQ(a.value("mach", nlohmann::json()), v.value("mach", nlohmann::json()));
        EXPECT_EQ(a.value("roll", nlohmann::json()), v.value("roll_angle", nlohmann::json()));
        EXPECT_EQ(a.value("oat", nlohmann::json()), v.value("oat", nlohmann::json()));
        if (v.contains("callsign")) {
            std::string flight = a["flight"];
            // flight is space-padded, so it is trimmed before comparing with the view's callsign.
            EXPECT_EQ(flight.substr(0, flight.find_last_not_of(' ') + 1), v["callsign"]);
        }
        // "seen" is the age with its fraction.
        EXPECT_EQ(static_cast<int>(a["seen"].get<double>()), v["age"].get<int>());
    }
}

TEST_F(CommunityJson, TextsFromTheAirAreAlwaysValidJson) {
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_aircraft *a = get(0x4840D6);
        // Copies 7 characters and the terminator: a quote, a backslash, control byte 0x01 and byte
        // 0xff.
        std::memcpy(a->callsign, "A\"B\\C\x01\xff", 8);
        std::memcpy(a->squawk_string, "7700", 5);
    }
    const auto file =
        nlohmann::json::parse(*zp_community_aircraft_json_at(kUtcNow, kMonoNow, 0), nullptr, false);
    ASSERT_FALSE(file.is_discarded());
    // Byte 0xff becomes '?', the quote, backslash and 0x01 come back unchanged, and one space pads
    // the 7 characters.
    EXPECT_EQ(file["aircraft"][0]["flight"], "A\"B\\C\x01? ");  // padded to 8
}

TEST_F(CommunityJson, ReceiverFileNamesThePositionOnlyWhenKnown) {
    auto receiver = nlohmann::ordered_json::parse(zp_community_receiver_json());
    EXPECT_EQ(receiver["version"], "rudozori 5.0.161 linux");
    // refresh is 1000 and history is 0 in this file.
    EXPECT_EQ(receiver["refresh"], 1000);
    EXPECT_EQ(receiver["history"], 0);
    // TearDown puts the user position back to 0, and with 0 the file names no lat/lon.
    EXPECT_FALSE(receiver.contains("lat"));
    EXPECT_FALSE(receiver.contains("lon"));

    zp_settings_set_user_latitude(51.47);
    zp_settings_set_user_longitude(-0.4543);
    receiver = nlohmann::ordered_json::parse(zp_community_receiver_json());
    // Once set, the user position is written as given.
    EXPECT_EQ(receiver["lat"], 51.47);
    EXPECT_EQ(receiver["lon"], -0.4543);
}

}  // namespace
