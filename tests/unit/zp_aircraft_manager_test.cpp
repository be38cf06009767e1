/*
 * Tests for the global aircraft table: a doubly linked list of zp_aircraft records that is looked
 * up by 24-bit address and guarded by zp_aircraft_list_mutex. The tests add records and then set
 * their fields by hand under the lock. They then check pruning, MLAT updates and the JSON views,
 * passing fixed wall and monotonic clock values so the output can be compared byte for byte.
 * zp_add_aircraft, the *_string views and order() are called with the mutex released. Find,
 * remove, zp_prune_aircraft_list_at and zp_aircraft_json_at/server are called with it held. The
 * table and the user latitude and longitude are process-wide, so every test resets them.
 */
#include "zp_aircraft_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ntp/zp_ntp_manager.h"
#include "zp_settings_manager.h"

namespace {

class AircraftTable : public ::testing::Test {
  protected:
    // The table outlives each test, so every test must start from an empty table.
    void SetUp() override { zp_empty_aircraft_list(); }
    // AircraftViews sets the user coordinates, and those settings are global, so they are put back
    // to 0 for the next test.
    void TearDown() override {
        zp_empty_aircraft_list();
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
    }

    // Addresses in table order.
    static std::vector<uint32_t> order() {
        // order() takes the mutex itself, so it must be called only while the caller holds no
        // guard.
        std::lock_guard guard(zp_aircraft_list_mutex);
        std::vector<uint32_t> addresses;
        const zp_aircraft *last = nullptr;
        for (zp_aircraft *a = zp_aircraft_list_ptr(); a; a = a->next) {
            // Checks the back links while walking forward: the head's prev must be null, and each
            // later node must point back at the node visited just before it.
            EXPECT_EQ(a->prev, last);
            last = a;
            addresses.push_back(a->decimal_adshex);
        }
        // The walked length must equal the table's own count, so a node that is unlinked but still
        // counted (or the reverse) is caught.
        EXPECT_EQ(addresses.size(), zp_aircraft_count());
        return addresses;
    }
    // Passes false as the last argument and is used only with the mutex held, whereas the
    // predecessor test passes true with the mutex free.
    static zp_aircraft *get(uint32_t address) { return zp_find_aircraft(address, nullptr, false); }
};

TEST_F(AircraftTable, AddKeepsArrivalOrderAndRefusesKnownAddresses) {
    EXPECT_TRUE(zp_add_aircraft(0x000001));
    EXPECT_TRUE(zp_add_aircraft(0xABCDEF));
    EXPECT_TRUE(zp_add_aircraft(0x4840D6));
    // A known address is refused, and the refusal leaves the order below unchanged.
    EXPECT_FALSE(zp_add_aircraft(0xABCDEF));
    EXPECT_EQ(order(), (std::vector<uint32_t>{0x000001, 0xABCDEF, 0x4840D6}));
    std::lock_guard guard(zp_aircraft_list_mutex);
    // adshex is the address as six upper-case hex digits with leading zeros, so 0x000001 gives
    // "000001".
    EXPECT_STREQ(get(0x000001)->adshex, "000001");
    EXPECT_STREQ(get(0xABCDEF)->adshex, "ABCDEF");
    // A new record starts with no valid callsign and no position list.
    EXPECT_FALSE(get(0xABCDEF)->callsign_is_valid);
    EXPECT_EQ(get(0xABCDEF)->position_list, nullptr);
}

TEST_F(AircraftTable, FindGivesThePredecessor) {
    zp_add_aircraft(1);
    zp_add_aircraft(2);
    zp_add_aircraft(3);
    // prev is preset to a non-null marker so the next call must overwrite it; the marker is never
    // dereferenced.
    zp_aircraft *prev = reinterpret_cast<zp_aircraft *>(1);
    zp_aircraft *found = zp_find_aircraft(3, &prev, true);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(prev, zp_find_aircraft(2, nullptr, true));
    // Finding the head reports a null predecessor.
    zp_find_aircraft(1, &prev, true);
    EXPECT_EQ(prev, nullptr);
    // A miss returns null, and prev is null afterwards.
    EXPECT_EQ(zp_find_aircraft(4, &prev, true), nullptr);
    EXPECT_EQ(prev, nullptr);
}

TEST_F(AircraftTable, RemoveRelinksHeadAndTail) {
    zp_add_aircraft(1);
    // The guard holds the mutex for the whole test, so it is released by hand around each
    // zp_add_aircraft call, which locks on its own.
    std::lock_guard guard(zp_aircraft_list_mutex);
    EXPECT_TRUE(zp_remove_aircraft(1));
    EXPECT_EQ(zp_aircraft_list_ptr(), nullptr);
    // Removing an address that is no longer present reports false.
    EXPECT_FALSE(zp_remove_aircraft(1));
    zp_aircraft_list_unlock();
    for (uint32_t a : {1u, 2u, 3u, 4u}) zp_add_aircraft(a);
    zp_aircraft_list_lock();
    EXPECT_TRUE(zp_remove_aircraft(4));  // the tail: its predecessor becomes the tail
    EXPECT_TRUE(zp_remove_aircraft(1));  // the head
    zp_aircraft_list_unlock();
    // 5 lands after 3, which shows that removing tail 4 moved the table's tail to 3.
    zp_add_aircraft(5);
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 3, 5}));
    zp_aircraft_list_lock();
    EXPECT_TRUE(zp_remove_aircraft(3));  // the middle
    zp_aircraft_list_unlock();
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 5}));
    // Re-locked so that the guard's destructor releases a mutex that is actually held.
    zp_aircraft_list_lock();
}

// Many addresses added and removed in random order, with colliding runs in the
// index: every address stays findable exactly while it is in the table, and
// the table order and count agree.
TEST_F(AircraftTable, AddFindRemoveAgreeAcrossManyAddresses) {
    // A fresh seed each run; SCOPED_TRACE prints it, so a failing run can be repeated with the
    // same seed.
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<uint32_t> present;
    std::vector<uint32_t> gone;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 3000; ++i) {
            // Neighbouring addresses (one registry block) and scattered ones.
            const uint32_t address =
                i % 2 ? 0x400000u + static_cast<uint32_t>(random() % 4096) : random() & 0xFFFFFFu;
            // Whether an address is already present is decided before the add, and the add must
            // succeed exactly when it is not.
            const bool known = std::find(present.begin(), present.end(), address) != present.end();
            EXPECT_EQ(zp_add_aircraft(address), !known) << std::hex << address;
            if (!known) present.push_back(address);
        }
        // Shuffling makes the removals below hit head, middle and tail records at random.
        std::shuffle(present.begin(), present.end(), random);
        {
            std::lock_guard guard(zp_aircraft_list_mutex);
            // Keeps the first third, so with 3000 present, 1000 stay and 2000 are removed.
            const size_t keep = present.size() / 3;
            for (size_t i = keep; i < present.size(); ++i) {
                EXPECT_TRUE(zp_remove_aircraft(present[i])) << std::hex << present[i];
                gone.push_back(present[i]);
            }
            present.resize(keep);
            for (uint32_t address : present) {
                const zp_aircraft *a = get(address);
                ASSERT_NE(a, nullptr) << std::hex << address;
                EXPECT_EQ(a->decimal_adshex, address);
            }
            for (uint32_t address : gone) {
                // An address removed in an earlier round may have been added again since, so only
                // addresses not in present are expected to be missing.
                if (std::find(present.begin(), present.end(), address) == present.end()) {
                    EXPECT_EQ(get(address), nullptr) << std::hex << address;
                }
            }
        }
        // Called after the guard's block closes, because order() locks on its own.
        EXPECT_EQ(order().size(), present.size());
    }
}

TEST_F(AircraftTable, PruneTruncatesTheTimeLeft) {
    const double now = 10000.0;
    const struct {
        uint32_t address;
        double age;
        bool on_ground;
        bool stays;
    } cases[] = {
        {1, 59.5, false, false},  // 0.5 s left truncates to 0
        {2, 58.9, false, true},  {3, 60.5, false, false}, {4, 119.0, true, true},
        {5, 119.5, true, false}, {6, 0.0, false, true},
    };
    for (const auto &c : cases) zp_add_aircraft(c.address);
    std::vector<uint32_t> expected;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        for (const auto &c : cases) {
            get(c.address)->last_seen_time = now - c.age;
            get(c.address)->is_on_ground = c.on_ground;
            if (c.stays) expected.push_back(c.address);
        }
        // The time is passed in rather than read from the clock, so the ages above are exact.
        zp_prune_aircraft_list_at(now, 60);
    }
    EXPECT_EQ(order(), expected);
}

TEST_F(AircraftTable, ClockJumpHookEmptiesTheTable) {
    // Init installs the clock-jump hook that is read back below; shutdown at the end pairs with
    // it.
    ASSERT_TRUE(zp_init_aircraft_manager());
    zp_add_aircraft(1);
    zp_add_aircraft(2);
    zp_ntp_clock_jump_hook hook = zp_ntp_on_clock_jump.load();
    ASSERT_NE(hook, nullptr);
    // Calling the installed hook directly stands in for an NTP clock jump and must empty the
    // table.
    hook();
    EXPECT_TRUE(order().empty());
    zp_add_aircraft(1);  // the emptied table works as before
    EXPECT_EQ(order(), (std::vector<uint32_t>{1}));
    zp_shutdown_aircraft_manager();
}

// The two tracking flags are separate, setters ignore unknown addresses, and MLAT results are
// converted, stored and appended to the flight path.
TEST_F(AircraftTable, MlatStatesAndResults) {
    zp_add_aircraft(1);
    zp_add_aircraft(2);
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft_set_mlat_tracking_state(1, true);
    zp_aircraft_set_mlat_clock_sync_tracking_state(2, true);
    // 99 is not in the table; the call neither adds it nor fails.
    zp_aircraft_set_mlat_tracking_state(99, true);  // unknown: ignored
    EXPECT_TRUE(get(1)->tracking_for_mlat);
    EXPECT_FALSE(get(1)->tracking_for_mlat_clock_sync);
    EXPECT_TRUE(get(2)->tracking_for_mlat_clock_sync);
    // The reset clears both flags on every record.
    zp_aircraft_reset_all_mlat_tracking_states();
    EXPECT_FALSE(get(1)->tracking_for_mlat);
    EXPECT_FALSE(get(2)->tracking_for_mlat_clock_sync);

    zp_aircraft_update_mlat_results(1, 50.1, 8.6, 12000.7, 180.2, 300.9, -64.5, 500.0);
    // Doubles are truncated toward zero: 12000.7 gives 12000 and -64.5 gives -64.
    EXPECT_EQ(get(1)->mlat_altitude, 12000);
    EXPECT_EQ(get(1)->mlat_heading, 180);
    EXPECT_EQ(get(1)->mlat_speed, 300);
    EXPECT_EQ(get(1)->mlat_vert_rate, -64);
    EXPECT_EQ(get(1)->mlat_seen_time, 500.0);
    EXPECT_EQ(get(1)->position.lat, 50.1);
    EXPECT_EQ(get(1)->position_list->num_positions(), 1);

    // Values that are no numbers, or beyond int, are not converted blindly.
    zp_aircraft_update_mlat_results(1, 50.2, 8.7, 1e30, NAN, -1e30, 0, 501.0);
    // 1e30 saturates to INT_MAX, NaN becomes 0, and -1e30 saturates to INT_MIN.
    EXPECT_EQ(get(1)->mlat_altitude, 2147483647);
    EXPECT_EQ(get(1)->mlat_heading, 0);
    EXPECT_EQ(get(1)->mlat_speed, -2147483647 - 1);
    // A NaN latitude rejects the whole result: the position and the seen time keep the values from
    // time 501.
    zp_aircraft_update_mlat_results(1, NAN, 8.7, 1000, 0, 0, 0, 502.0);
    EXPECT_EQ(get(1)->position.lat, 50.2);
    EXPECT_EQ(get(1)->mlat_seen_time, 501.0);

    // An aircraft with its own ADS-B position keeps it.
    get(2)->bFlags = ZP_MODES_FLAG_POSITION_VALID;
    get(2)->position.lat = 40;
    zp_aircraft_update_mlat_results(2, 50.1, 8.6, 12000, 180, 300, 0, 500.0);
    EXPECT_EQ(get(2)->position.lat, 40);
    // mlat_seen_time stays 0, so the rejected result is not recorded as seen either.
    EXPECT_EQ(get(2)->mlat_seen_time, 0);
}

// --- JSON views ----------------------------------------------------------------

constexpr double kUtcNow = 1700000000.25;
// Views map monotonic to wall time by adding kUtcNow - kMonoNow = 1699999000.25 and truncating.
// For example, last_seen 999.5 gives 1699999999.75, which is shown as 1699999999 with age 0.
constexpr double kMonoNow = 1000.0;

// Builds four records: a full ADS-B record, a 30 s old MLAT track, a 70 s old MLAT track with one
// stale Comm-B register, and a bare record.
class AircraftViews : public AircraftTable {
  protected:
    void SetUp() override {
        AircraftTable::SetUp();
        // The view renders these as strings with five decimals, for example "51.47000".
        zp_settings_set_user_latitude(51.47);
        zp_settings_set_user_longitude(-0.4543);
        for (uint32_t a : {0x4840D6u, 0x3C6586u, 0x3C6587u, 0x3C6588u}) zp_add_aircraft(a);
        std::lock_guard guard(zp_aircraft_list_mutex);

        // An ADS-B aircraft with fresh Comm-B data and a flight path.
        zp_aircraft *a = get(0x4840D6);
        a->bFlags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID |
                    ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_SPEED_VALID |
                    ZP_MODES_FLAG_VERT_RATE_VALID | ZP_MODES_FLAG_CALLSIGN_VALID |
                    ZP_MODES_FLAG_SQUAWK_VALID | ZP_MODES_FLAG_CATEGORY_VALID |
                    ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID |
                    ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
                    ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID;
        a->altitude = 35000;
        a->heading = 90;
        a->vert_rate = -64;
        a->speed = 450;
        std::strcpy(a->callsign, "BAW123");
        std::strcpy(a->squawk_string, "7700");
        std::strcpy(a->category_string, "A3");
        std::strcpy(a->reg, "G-EUPT");
        std::strcpy(a->flightno, "BA123");
        std::strcpy(a->route, "LHR-JFK");
        std::strcpy(a->type, "A319");
        a->has_server_metadata = true;
        a->last_seen_time = 999.5;
        a->messages = 100;
        a->bds50_roll_angle = -2.5;
        a->bds50_track_angle = 181;
        a->bds50_ground_speed = 440;
        a->bds50_true_air_speed = 460;
        a->bds50_seen_time = 995.0;
        a->bds60_mach = 0.8;
        a->bds60_seen_time = 991.0;
        a->calcFlags = ZP_AIRCRAFT_CALC_OAT | ZP_AIRCRAFT_CALC_WIND;
        a->oat = -56.45;
        a->wind_speed = 50;
        a->wind_direction = 270;
        // Two position updates make a two-point flight path, and the later point, 51.5/-0.5 at
        // 995, becomes the current position.
        zp_update_aircraft_position(a, 51.4, -0.6, 990.0);
        zp_update_aircraft_position(a, 51.5, -0.5, 995.0);
        a->polar_distance = 12.5;
        a->polar_bearing = 271.25;

        // A multilateration track, last result 30 s ago.
        zp_aircraft *m = get(0x3C6586);
        m->bFlags = ZP_MODES_FLAG_MLAT;
        m->messages = 10;
        m->last_seen_time = 990.0;
        // The result time 970 is 30 s before kMonoNow, inside the window in which the view still
        // shows the MLAT position.
        zp_aircraft_update_mlat_results(0x3C6586, 50.1, 8.6, 12000, 180, 300, 0, 970.0);

        // An MLAT track 70 s old, with BDS 5,0 data 11 s old behind its OAT.
        zp_aircraft *s = get(0x3C6587);
        // The result time 930 is 70 s old, so the view reports is_mlat false and omits lat and lon
        // while still showing pos_update_time 1699999930.
        zp_aircraft_update_mlat_results(0x3C6587, 50.2, 8.7, 11000, 90, 250, 0, 930.0);
        s->bFlags = ZP_MODES_FLAG_MLAT | ZP_MODES_FLAG_ALTITUDE_VALID |
                    ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID;
        s->altitude = 11000;
        s->messages = 5;
        s->last_seen_time = 995.0;
        s->bds50_roll_angle = 1;
        // At 11 s old, this register is dropped by the view, while 0x4840D6's BDS 6,0 data at 9 s
        // old is kept.
        s->bds50_seen_time = 989.0;
        s->bds60_mach = 0.5;
        s->bds60_seen_time = 995.0;
        s->calcFlags = ZP_AIRCRAFT_CALC_OAT;
        s->oat = 5;
        // 0x3C6588: only created.
    }
};

TEST_F(AircraftViews, WebViewDocument) {
    std::string text;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        // The view is built and dumped under the lock because, as checked below, building it also
        // changes flags in the table.
        text = zp_aircraft_json_at(false, kUtcNow, kMonoNow).dump();
    }
    const std::string expected =
        R"({"user":{"user_lat":"51.47000","user_lon":"-0.45430","user_time":1700000000.25},)"
        R"("aircraft":{)"
        R"("4840D6":{"callsign":"BAW123","is_mlat":false,"altitude":35000,"heading":90,)"
        R"("vert_rate":-64,"speed":450,"lat":51.5,"lon":-0.5,"polar_distance":12.5,)"
        R"("polar_bearing":271.25,"squawk":"7700","reg":"G-EUPT","flightno":"BA123",)"
        R"("route":"LHR-JFK","type":"A319","category":"A3","is_on_ground":false,)"
        R"("last_seen_time":1699999999,"age":0,"pos_update_time":1699999995,)"
        R"("roll_angle":-2.5,"track_angle":181,"ground_speed":440,"true_air_speed":460,)"
        R"("bds50_seen_time":1699999995,"mach":0.8,"bds60_seen_time":1699999991,)"
        R"("oat":-56.45,"wind_speed":50,"wind_direction":270},)"
        R"("3C6586":{"is_mlat":true,"lat":50.1,"lon":8.6,"altitude":12000,"heading":180,)"
        R"("vert_rate":0,"speed":300,"reg":"","flightno":"","route":"","type":"",)"
        R"("category":"","is_on_ground":false,"last_seen_time":1699999990,"age":10,)"
        R"("pos_update_time":1699999970},)"
        R"("3C6587":{"is_mlat":false,"altitude":11000,"reg":"","flightno":"","route":"",)"
        R"("type":"","category":"","is_on_ground":false,"last_seen_time":1699999995,"age":5,)"
        R"("pos_update_time":1699999930,"mach":0.5,"bds60_seen_time":1699999995},)"
        R"("3C6588":{"is_mlat":false,"reg":"","flightno":"","route":"","type":"",)"
        R"("category":"","is_on_ground":false,"last_seen_time":1699999000,"age":1000}}})";
    // Whole-text equality also fixes the member order of each object. The bare 0x3C6588 shows
    // last_seen_time 1699999000 and age 1000, which is a last-seen monotonic time of 0.
    EXPECT_EQ(text, expected);

    // The stale register lost its flag and the OAT behind it; a later view omits them too.
    std::lock_guard guard(zp_aircraft_list_mutex);
    EXPECT_FALSE(get(0x3C6587)->bFlags & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID);
    EXPECT_TRUE(get(0x3C6587)->bFlags & ZP_MODES_FLAG_BDS60_MACH_VALID);
    // Losing the stale BDS 5,0 flag also cleared the OAT calculation flag, while the fresh BDS 6,0
    // flag stays.
    EXPECT_EQ(get(0x3C6587)->calcFlags, 0);
    const auto later = zp_aircraft_json_at(false, kUtcNow + 1, kMonoNow + 1);
    EXPECT_FALSE(later["aircraft"]["3C6587"].contains("roll_angle"));
    EXPECT_FALSE(later["aircraft"]["3C6587"].contains("oat"));
}

TEST_F(AircraftViews, WebViewWithFlightPaths) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    // With paths requested, each point is rendered as lat, lon, altitude, speed and mapped wall
    // time.
    const auto view = zp_aircraft_json_at(true, kUtcNow, kMonoNow);
    EXPECT_EQ(view["aircraft"]["4840D6"]["flightpath"].dump(),
              "[[51.4,-0.6,35000,450,1699999990],[51.5,-0.5,35000,450,1699999995]]");
    EXPECT_EQ(view["aircraft"]["3C6586"]["flightpath"].dump(), "[[50.1,8.6,12000,300,1699999970]]");
    // A record with no position list gets no flightpath member at all.
    EXPECT_FALSE(view["aircraft"]["3C6588"].contains("flightpath"));
    // The path is the last member.
    EXPECT_EQ(view["aircraft"]["4840D6"].items().begin().key(), "callsign");
    auto last = view["aircraft"]["4840D6"].end();
    --last;
    EXPECT_EQ(last.key(), "flightpath");
}

TEST_F(AircraftViews, UploadViewDocument) {
    std::string text;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        // The first argument is a monotonic cut-off: 0x3C6588, last seen at 0, is left out.
        text = zp_aircraft_json_server(980.0, kUtcNow, kMonoNow).dump();
    }
    // 0x3C6587 has 5 messages only, 0x3C6588 was not seen since 980.
    const std::string expected =
        R"({"4840D6":{"altitude":35000,"heading":90,"vert_rate":-64,"speed":450,)"
        R"("callsign":"BAW123","squawk":"7700","category":"A3","is_on_ground":false,)"
        R"("lat":51.5,"lon":-0.5,"has_server_metadata":true,"roll_angle":-2.5,)"
        R"("track_angle":181,"ground_speed":440,"true_air_speed":460,)"
        R"("bds50_seen_time":1699999995,"mach":0.8,"bds60_seen_time":1699999991,)"
        R"("oat":-56.45,"wind_speed":50,"wind_direction":270,)"
        R"("last_seen_time":1699999999,"pos_update_time":1699999995,"messages":100},)"
        R"("3C6586":{"vis_flag":13,"lat":50.1,"lon":8.6,"altitude":12000,"heading":180,)"
        R"("vert_rate":0,"speed":300,"has_server_metadata":false,)"
        R"("last_seen_time":1699999990,"pos_update_time":1699999970,"messages":10}})";
    // The upload view uses a different member order from the web view, adds has_server_metadata
    // and messages, and leaves out the registry texts.
    EXPECT_EQ(text, expected);

    std::lock_guard guard(zp_aircraft_list_mutex);
    get(0x3C6587)->messages = 6;
    // 0x3C6587 is left out at 5 messages and included at 6.
    EXPECT_TRUE(zp_aircraft_json_server(980.0, kUtcNow, kMonoNow).contains("3C6587"));
    // 0x4840D6 was last seen at 999.5, before the 999.6 cut-off, so it is left out.
    EXPECT_FALSE(zp_aircraft_json_server(999.6, kUtcNow, kMonoNow).contains("4840D6"));
}

TEST_F(AircraftViews, MlatTrackDisappearsFromTheWebViewAfter60Seconds) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    const auto fresh = zp_aircraft_json_at(false, kUtcNow, kMonoNow)["aircraft"]["3C6586"];
    EXPECT_TRUE(fresh["is_mlat"].get<bool>());
    // Moving both clocks by 31 s makes the track 61 s old: is_mlat turns false, and the MLAT
    // latitude and longitude are no longer shown.
    const auto old = zp_aircraft_json_at(false, kUtcNow + 31, kMonoNow + 31)["aircraft"]["3C6586"];
    EXPECT_FALSE(old["is_mlat"].get<bool>());
    EXPECT_FALSE(old.contains("lat"));
    EXPECT_FALSE(old.contains("lon"));
}

TEST_F(AircraftViews, FlightPathOfOneAircraft) {
    // Called with the mutex released: the string view locks on its own.
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at("4840D6", kUtcNow, kMonoNow),
              "[[51.4,-0.6,35000,450,1699999990],[51.5,-0.5,35000,450,1699999995]]");
    // Only the first six characters count.
    EXPECT_TRUE(zp_aircraft_flightpath_json_string_at("4840D6xyz", kUtcNow, kMonoNow));
    // A record without a flight path yields nullopt, not an empty array.
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at("3C6588", kUtcNow, kMonoNow), std::nullopt);
    // Lower-case hex is not matched.
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at("4840d6", kUtcNow, kMonoNow), std::nullopt);
    // Fewer than six characters, an empty text and null all give nullopt.
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at("4840D", kUtcNow, kMonoNow), std::nullopt);
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at("", kUtcNow, kMonoNow), std::nullopt);
    EXPECT_EQ(zp_aircraft_flightpath_json_string_at(nullptr, kUtcNow, kMonoNow), std::nullopt);
}

TEST_F(AircraftViews, TextsThatAreNotUtf8AreStillSerialized) {
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        // A multi-byte character cut at the field width, as metadata can be.
        std::strcpy(get(0x3C6588)->reg, "ABC\xC3");
    }
    // Called unlocked; the cut byte after "ABC" must not stop the text from being produced.
    const auto text = zp_aircraft_json_string(false);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("reg":"ABC)"), std::string::npos);
}

// The web route's text is written by hand from a snapshot; it must be the
// library's dump of the view, byte for byte, whatever the table holds.
TEST_F(AircraftTable, WebViewTextIsTheDumpOfTheView) {
    zp_settings_set_user_latitude(-33.9461);
    zp_settings_set_user_longitude(151.177);
    // The texts need escaping or are not valid UTF-8, so each one exercises an escaping or
    // replacement path in the hand-written text.
    const char *const odd_texts[] = {
        "",
        "BAW123",
        "A\"B",
        "C\\D",
        "\x01\x1F\t\n",
        "DEL\x7F",
        "\xC3\xA9T\xC3",
        "\xFF\xFEZ",
        "\xE2\x82",
        "\xE2\x82\xAC",
        "a/b</script>",
        "\xC0\x80",
    };
    // Covers NaN, infinity, negative zero, the smallest subnormal and very large values, next to
    // ordinary coordinates and readings.
    const double odd_numbers[] = {0.0,     -0.0,     1.0 / 3, 1e-7, -2.5,   1e20,
                                  -1e300,  123456.5, 9.1e15,  0.1,  NAN,    INFINITY,
                                  51.4775, -0.4614,  1013.25, 0.78, -56.45, 5e-324};
    // A fixed seed keeps the random table, and so any failure, the same from run to run.
    std::mt19937 rng(20261212);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto number = [&]() {
        switch (rng() % 3) {
            case 0:
                return odd_numbers[pick(std::size(odd_numbers))];
            case 1:
                // Whole numbers from -40000 to 39999.
                return static_cast<double>(static_cast<int>(rng() % 80000) - 40000);
            default:
                // A random 32-bit value scaled down by 2^0 to 2^-39, which gives long fractional
                // digits.
                return std::ldexp(static_cast<double>(rng()), -static_cast<int>(rng() % 40));
        }
    };
    auto text = [&](char *field, size_t width) {
        std::memset(field, 0, width);
        const char *t = odd_texts[pick(std::size(odd_texts))];
        // Fields may be full, without a terminator.
        std::memcpy(field, t, std::min(std::strlen(t), width));
        // One time in eight, the whole field is filled with 'X' and has no terminator, so the
        // writer must stop at the field width.
        if (rng() % 8 == 0) std::memset(field, 'X', width);
    };
    // 200 addresses spaced 7919 apart, all within 24 bits (the largest is 0x100000 + 199 * 7919).
    for (uint32_t i = 0; i < 200; ++i) zp_add_aircraft(0x100000u + i * 7919u);
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        for (zp_aircraft *a = zp_aircraft_list_ptr(); a; a = a->next) {
            // Random bFlags and calcFlags turn every optional member on or off in any mix.
            a->bFlags = static_cast<int>(rng());
            a->calcFlags = static_cast<int>(rng() % 4);
            text(a->callsign, sizeof(a->callsign));
            text(a->squawk_string, sizeof(a->squawk_string));
            text(a->reg, sizeof(a->reg));
            text(a->flightno, sizeof(a->flightno));
            text(a->route, sizeof(a->route));
            text(a->type, sizeof(a->type));
            text(a->category_string, sizeof(a->category_string));
            a->altitude = static_cast<int>(rng());
            a->heading = static_cast<int>(rng() % 360);
            a->vert_rate = static_cast<int>(rng() % 8000) - 4000;
            a->speed = static_cast<int>(rng() % 600);
            a->is_on_ground = rng() % 2;
            a->position.lat = number();
            a->position.lon = number();
            // A quarter of records have position time 0; the rest are 0.5 to 99.5 s old.
            a->position.timestamp = rng() % 4 ? kMonoNow - pick(100) - 0.5 : 0;
            a->polar_distance = rng() % 2 ? number() : 0;
            a->polar_bearing = number();
            // MLAT tracks fresh, stale and never seen.
            a->mlat_seen_time = rng() % 3 ? kMonoNow - pick(120) : 0;
            a->mlat_altitude = static_cast<int>(rng() % 40000);
            a->mlat_heading = static_cast<int>(rng() % 360);
            a->mlat_vert_rate = static_cast<int>(rng() % 2000) - 1000;
            a->mlat_speed = static_cast<int>(rng() % 500);
            a->last_seen_time = kMonoNow - pick(300) - 0.75;
            // Comm-B registers fresh, just stale and never seen.
            for (zp_timestamp *seen : {&a->bds40_seen_time, &a->bds50_seen_time,
                                       &a->bds60_seen_time, &a->bds62_seen_time}) {
                *seen = rng() % 4 ? kMonoNow - pick(14) - 0.25 : 0;
            }
            for (double *v :
                 {&a->bds40_selected_altitude, &a->bds40_barometer, &a->bds50_roll_angle,
                  &a->bds50_track_angle, &a->bds50_ground_speed, &a->bds50_true_air_speed,
                  &a->bds60_magnetic_heading, &a->bds60_indicated_air_speed, &a->bds60_mach,
                  &a->bds62_target_heading, &a->oat, &a->wind_speed, &a->wind_direction}) {
                *v = number();
            }
            // A quarter of records keep no position list; the rest get 0 to 11 points.
            if (rng() % 4 == 0) continue;  // no flight path
            a->position_list = std::make_unique<zp_lat_lon_list>();
            const size_t points = pick(12);
            for (size_t p = 0; p < points; ++p) {
                a->position_list->points.push_back({number(), number(), kMonoNow - pick(900) - 0.1,
                                                    static_cast<int>(rng() % 600),
                                                    static_cast<int>(rng())});
            }
        }
    }
    for (const bool paths : {false, true}) {
        SCOPED_TRACE(paths ? "with flight paths" : "without flight paths");
        std::string expected;
        {
            std::lock_guard guard(zp_aircraft_list_mutex);
            // The reference is the library's compact dump, with invalid UTF-8 replaced instead of
            // throwing, and the hand-written text must match it exactly.
            expected = zp_aircraft_json_at(paths, kUtcNow, kMonoNow)
                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        // Built without the caller holding the mutex, as the string view locks on its own.
        const auto text = zp_aircraft_json_string_at(paths, kUtcNow, kMonoNow);
        ASSERT_TRUE(text);
        // Compared around the first difference: the documents are long.
        const auto diff =
            std::mismatch(text->begin(), text->end(), expected.begin(), expected.end()).first -
            text->begin();
        // The window starts 60 bytes before the difference and is clamped at 0, so a difference
        // near the start still shows 120 bytes.
        const size_t from = static_cast<size_t>(std::max<ptrdiff_t>(0, diff - 60));
        EXPECT_EQ(text->substr(from, 120), expected.substr(from, 120)) << "at byte " << diff;
        // Catches a text that matches the reference but is shorter or longer than it.
        EXPECT_EQ(text->size(), expected.size());
    }
}

TEST_F(AircraftTable, ViewsAndUpdatesFromSeveralThreads) {
    std::atomic<bool> stop{false};
    // The viewer builds full views with paths and prunes, while the main thread adds, updates and
    // empties the table, and each call locks on its own.
    std::thread viewer([&] {
        while (!stop) {
            auto text = zp_aircraft_json_string(true);
            EXPECT_TRUE(text);
            zp_prune_aircraft_list();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Cycles over 300 addresses, so most adds hit known records and updates land on records
        // that the viewer may be pruning.
        const uint32_t address = 0x100000 + i % 300;
        zp_add_aircraft(address);
        zp_modes_message m;
        m.msgtype = 17;
        m.decimal_adshex = address;
        m.bFlags = ZP_MODES_FLAG_ALTITUDE_VALID;
        m.altitude = i;
        zp_update_aircraft(m, zp_current_monotonic_time_secs());
        // Emptying every 500 rounds makes the viewer meet a table that shrinks to nothing while it
        // runs.
        if (i % 500 == 0) zp_empty_aircraft_list();
    }
    // The viewer is stopped and joined before the test ends, so it no longer touches the table
    // when TearDown empties it.
    stop = true;
    viewer.join();
}

}  // namespace
