/*
 * Tests the CPR position decoding used by the aircraft update. Free helpers encode a known
 * latitude and longitude into 17-bit CPR values, and the tests check the decoders against that
 * encoding: zone counts, great-circle distance, global pair decoding, relative decoding and the
 * speed plausibility check. The CprTrack fixture then pushes whole messages through
 * zp_update_aircraft for one address. Those tests read back both the message flags and the stored
 * aircraft. They share the globals globalDecoded and allowUserLocation and the user location in
 * settings, which SetUp and TearDown reset so that each test starts with the receiver at 50 N 8 E
 * and unverified.
 */
#include "decoders/zp_cpr_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

// Mean Earth radius in metres, used to turn metre distances into degrees and to predict
// great-circle results.
constexpr double kEarthRadius = 6371000.0;
constexpr double kNm = 1852.0;

// Floored modulo: for positive n the result lies in [0, n) even when x is negative. For example
// pmod(-0.12, 6) = -0.12 - 6 * floor(-0.02) = 5.88, where fmod would give -0.12.
double pmod(double x, double n) {
    return x - n * std::floor(x / n);
}

// A position in the CPR form of one parity (the inverse of the decoders).
struct cpr_raw {
    int lat;
    int lon;
};
// Even messages use 60 latitude zones and odd ones 59, over 360 degrees airborne or 90 degrees on
// the surface. yz is the offset within the zone scaled to 131072 (2^17) steps and rounded. For
// 51.5 even: dlat = 6, pmod = 3.5, yz = floor(131072 * 3.5 / 6 + 0.5) = 76459. The zone count for
// longitude is taken at rlat, the latitude a decoder would rebuild from yz, so that both sides
// pick the same NL. max(..., 1) keeps dlon finite when NL - i is 0, which happens for odd messages
// where NL is 1. The 0x1FFFF mask wraps a yz or xz that rounds up to 131072 back to 0.
cpr_raw cpr_encode(double lat, double lon, bool odd, bool surface) {
    const double span = surface ? 90.0 : 360.0;
    const int i = odd ? 1 : 0;
    const double dlat = span / (60 - i);
    const double yz = std::floor(131072 * pmod(lat, dlat) / dlat + 0.5);
    const double rlat = dlat * (yz / 131072 + std::floor(lat / dlat));
    const double dlon = span / std::max(zp_cpr_nl_function(rlat) - i, 1);
    const double xz = std::floor(131072 * pmod(lon, dlon) / dlon + 0.5);
    return {static_cast<int>(yz) & 0x1FFFF, static_cast<int>(xz) & 0x1FFFF};
}

// The latitude d metres north of lat.
double north_of(double lat, double metres) {
    // metres / radius is the arc in radians, and * 180 / pi turns it into degrees of latitude.
    return lat + metres / kEarthRadius * 180 / M_PI;
}

constexpr uint32_t kAddress = 0x4840D6;

// Drives the aircraft update with position messages of one aircraft.
class CprTrack : public ::testing::Test {
  protected:
    // Places the receiver at 50 N 8 E with an unverified location, so that later tests decide for
    // themselves whether it may serve as a reference. The aircraft is added before any message,
    // which lets send() address an existing entry.
    void SetUp() override {
        zp_empty_aircraft_list();
        globalDecoded = 0;
        allowUserLocation = false;
        zp_settings_set_user_latitude(50.0);
        zp_settings_set_user_longitude(8.0);
        zp_add_aircraft(kAddress);
    }
    void TearDown() override {
        zp_empty_aircraft_list();
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
        globalDecoded = 0;
        allowUserLocation = false;
    }

    // Builds a DF17 position message with nuc_p 7 and only the CPR flag of the given parity.
    // Airborne messages also get a valid altitude of 35000, while surface ones get the on-ground
    // flag and no altitude.
    static zp_modes_message position_message(double lat, double lon, bool odd, bool surface) {
        zp_modes_message m;
        m.msgtype = 17;
        m.decimal_adshex = kAddress;
        const cpr_raw raw = cpr_encode(lat, lon, odd, surface);
        m.raw_latitude = raw.lat;
        m.raw_longitude = raw.lon;
        m.nuc_p = 7;
        m.bFlags = ZP_MODES_FLAG_AIR_GROUND_VALID |
                   (odd ? ZP_MODES_FLAG_CPR_ODD_VALID : ZP_MODES_FLAG_CPR_EVEN_VALID);
        if (surface) {
            m.bFlags |= ZP_MODES_FLAG_ON_GROUND;
        } else {
            m.altitude = 35000;
            m.bFlags |= ZP_MODES_FLAG_ALTITUDE_VALID;
        }
        return m;
    }

    // Sends one message at time t; returns it as the update left it.
    static zp_modes_message send(double lat, double lon, bool odd, double t, bool surface = false,
                                 int extra_flags = 0, int velocity = 0) {
        // extra_flags and velocity are applied after the base message, so callers can add MLAT or
        // speed flags without the encoder knowing about them.
        zp_modes_message m = position_message(lat, lon, odd, surface);
        m.bFlags |= extra_flags;
        m.velocity = velocity;
        zp_update_aircraft(m, t);
        return m;
    }

    static zp_aircraft *aircraft() { return zp_find_aircraft(kAddress, nullptr, true); }
};

TEST(CprNl, TransitionLatitudes) {
    const struct {
        double lat;
        int nl;
    } cases[] = {
        {0.0, 59},  {-10.0, 59}, {10.4704713, 58}, {10.47047129, 59},
        {45.0, 42}, {-45.0, 42}, {86.53536998, 2}, {86.9, 2},
        {87.0, 1},  {-87.0, 1},  {90.0, 1},        {59.95459277, 29},
    };
    // The pairs straddle NL transitions. 10.4704713 gives 58 but 10.47047129 still gives 59, so
    // values just below a transition keep the higher count, and negative latitudes mirror positive
    // ones.
    for (const auto &c : cases) EXPECT_EQ(zp_cpr_nl_function(c.lat), c.nl) << c.lat;
}

TEST(CprGreatCircle, DistancesAndDegenerateArguments) {
    EXPECT_EQ(zp_greatcircle_check(51.5, -0.1, 51.5, -0.1), 0);
    // Closer than 0.0001 rad in both coordinates counts as the same point.
    EXPECT_EQ(zp_greatcircle_check(51.5, -0.1, 51.5 + 0.005, -0.1 + 0.005), 0);
    // One degree of latitude on the equator is R * pi / 180, about 111195 m.
    EXPECT_NEAR(zp_greatcircle_check(0, 0, 1, 0), kEarthRadius * M_PI / 180, 1e-6);
    // Antipodes put the cosine at -1; rounding past it must not give NaN.
    for (double lat : {0.0, 12.3, 45.0, 60.0, 89.9}) {
        // (lat, 10) and (-lat, -170) are antipodal, so the expected distance is half the
        // circumference, about 20015 km.
        const double d = zp_greatcircle_check(lat, 10, -lat, -170);
        EXPECT_TRUE(std::isfinite(d)) << lat;
        EXPECT_NEAR(d, kEarthRadius * M_PI, 1.0) << lat;
    }
}

TEST(CprDecode, AirbornePairRoundTrip) {
    const struct {
        double lat, lon;
    } points[] = {{51.5, -0.12}, {-33.9, 151.2}, {0.3, 179.9}, {64.1, -21.9}, {-77.8, 166.7}};
    for (const auto &p : points) {
        const cpr_raw even = cpr_encode(p.lat, p.lon, false, false);
        const cpr_raw odd = cpr_encode(p.lat, p.lon, true, false);
        for (int fflag : {0, 1}) {
            double lat = 0, lon = 0;
            // Both parities come from the same point, so either value of fflag (which parity's
            // result is returned) must land within 1e-4 degrees. The points cover both
            // hemispheres, a longitude near 180 and high southern latitude.
            ASSERT_EQ(zp_cpr_air_decode(even.lat, even.lon, odd.lat, odd.lon, fflag, &lat, &lon),
                      0);
            EXPECT_NEAR(lat, p.lat, 1e-4);
            EXPECT_NEAR(lon, p.lon, 1e-4);
        }
    }
}

TEST(CprDecode, PairAcrossNlBoundaryIsNotDecodable) {
    // 45.54 and 45.55 lie on either side of the NL transition at about 45.5463, so the two
    // messages imply different longitude zone counts and the pair decoder returns -1.
    const cpr_raw even = cpr_encode(45.54, 8.0, false, false);
    const cpr_raw odd = cpr_encode(45.55, 8.0, true, false);
    double lat = 0, lon = 0;
    EXPECT_EQ(zp_cpr_air_decode(even.lat, even.lon, odd.lat, odd.lon, 1, &lat, &lon), -1);
}

TEST(CprDecode, RelativeDecodeTakesTheZoneNearestTheReference) {
    const cpr_raw odd = cpr_encode(50.2, 8.3, true, false);
    double lat = 0, lon = 0;
    // The odd zone is 360 / 59, about 6.1017 degrees. The reference 50.0 lies within half a zone
    // of 50.2, so that zone is chosen.
    EXPECT_EQ(zp_cpr_relative_decode(50.0, 8.0, odd.lat, odd.lon, 1, 0, &lat, &lon), 0);
    EXPECT_NEAR(lat, 50.2, 1e-4);
    EXPECT_NEAR(lon, 8.3, 1e-4);
    // More than half a zone (3.05 degrees for odd messages) away: the next zone.
    EXPECT_EQ(zp_cpr_relative_decode(53.3, 8.0, odd.lat, odd.lon, 1, 0, &lat, &lon), 0);
    // 53.3 is 3.1 degrees above 50.2, past half a zone, so the zone above wins and the result is
    // 50.2 + 6.1017, about 56.30.
    EXPECT_NEAR(lat, 50.2 + 360.0 / 59, 1e-4);
}

// The longitude difference folded into [-180, 180).
double lon_difference(double a, double b) {
    // Folds the difference so that 179.99 and -179.99 compare as 0.02 apart, not 359.98. For
    // example a = -179.98, b = 179.99: -359.97 + 180 = -179.97, pmod gives 180.03, and minus 180
    // leaves 0.03.
    return pmod(a - b + 180, 360) - 180;
}

TEST(CprDecode, RelativeDecodeAcrossTheAntimeridianFromEitherSide) {
    const struct {
        const char *name;
        double ref_lat, ref_lon;
        double lat, lon;
        bool surface;
    } cases[] = {
        {"reference west of 180, aircraft east of it", 50.0, 179.99, 50.01, -179.98, false},
        {"reference east of 180, aircraft west of it", 50.0, -179.99, 50.01, 179.98, false},
        {"aircraft a hair west of 180", -12.0, -179.999, -12.0, 179.9995, false},
        {"aircraft a hair east of 180", -12.0, 179.999, -12.0, -179.9995, false},
        {"both west of 180", 50.0, 179.5, 50.01, 179.9, false},
        {"both east of 180", 50.0, -179.5, 50.01, -179.9, false},
        {"surface, reference west", -17.0, 179.99, -17.001, -179.995, true},
        {"surface, reference east", -17.0, -179.99, -17.001, 179.995, true},
    };
    for (const auto &c : cases) {
        for (bool odd : {false, true}) {
            const cpr_raw raw = cpr_encode(c.lat, c.lon, odd, c.surface);
            double lat = 0, lon = 0;
            // Every case is decoded from both parities, and the result must match within 1e-4
            // after folding. It must also be normalised into [-180, 180), whichever side of the
            // antimeridian the reference lies on.
            ASSERT_EQ(zp_cpr_relative_decode(c.ref_lat, c.ref_lon, raw.lat, raw.lon, odd ? 1 : 0,
                                             c.surface ? 1 : 0, &lat, &lon),
                      0)
                << c.name << (odd ? " odd" : " even");
            EXPECT_NEAR(lat, c.lat, 1e-4) << c.name;
            EXPECT_NEAR(lon_difference(lon, c.lon), 0, 1e-4) << c.name << ": " << lon;
            EXPECT_GE(lon, -180.0) << c.name;
            EXPECT_LT(lon, 180.0) << c.name;
        }
    }
}

TEST(CprSpeedCheck, LimitDependsOnSpeedGroundAndElapsedSeconds) {
    // Limits in metres: slack + speed x (whole elapsed seconds + 1). Points
    // closer than 0.0001 rad (about 640 m) count as the same point, so every
    // limit here is longer than that.
    const struct {
        bool surface;
        // The speed columns are airspeeds in knots, as the conversions below with 1852 / 3600
        // show; -1 leaves the speed flag unset.
        int message_speed;   // -1: none
        int aircraft_speed;  // -1: none
        double elapsed;
        double limit;
    } cases[] = {
        {false, -1, -1, 0.2, 500 + 411.55555555555554},
        {false, -1, -1, 1.2, 500 + 2 * 411.55555555555554},
        {true, -1, -1, 10.0, 100 + 11 * 68.42111111111112},
        {false, 100, -1, 2.5, 500 + 3 * 102.88888888888889},  // 133 kt -> the 200 kt floor
        {false, 450, -1, 0.5, 500 + 600 * 1852.0 / 3600},
        {false, 450, 150, 0.5, 500 + 400 * 1852.0 / 3600},  // averaged: 300 x 4/3
        {false, -1, 450, 3.7, 500 + 4 * 600 * 1852.0 / 3600},
        {true, 10, -1, 60.0, 100 + 61 * 10.28888888888889},
        {true, 60, -1, 20.0, 100 + 21 * 80 * 1852.0 / 3600},
        {true, 150, -1, 10.0, 100 + 11 * 77.16666666666667},
    };
    for (const auto &c : cases) {
        zp_aircraft a;
        a.bFlags = ZP_MODES_FLAG_POSITION_VALID;
        // The last fix is at 40 N 5 E at time 100, so t = 100 + elapsed, and candidates are placed
        // due north at the limit plus or minus 2 m.
        a.position = {40.0, 5.0, 100.0, 0, 0};
        zp_modes_message m;
        if (c.message_speed >= 0) {
            m.bFlags |= ZP_MODES_FLAG_SPEED_VALID;
            m.velocity = c.message_speed;
        }
        if (c.aircraft_speed >= 0) {
            a.bFlags |= ZP_MODES_FLAG_SPEED_VALID;
            a.speed = c.aircraft_speed;
        }
        const double t = 100.0 + c.elapsed;
        const std::string label = "surface " + std::to_string(c.surface) + " speeds " +
                                  std::to_string(c.message_speed) + "/" +
                                  std::to_string(c.aircraft_speed);
        EXPECT_TRUE(zp_speed_check(&a, m, north_of(40.0, c.limit - 2), 5.0, t, c.surface)) << label;
        EXPECT_FALSE(zp_speed_check(&a, m, north_of(40.0, c.limit + 2), 5.0, t, c.surface))
            << label;
    }
    zp_aircraft unpositioned;
    // An aircraft without a valid position has nothing to compare against, so any candidate
    // passes.
    EXPECT_TRUE(zp_speed_check(&unpositioned, zp_modes_message{}, -40, 100, 5, 0));
}

TEST_F(CprTrack, PairWithinTenSecondsDecodesElevenSecondsDoesNot) {
    // The odd message 11 s after the even one is outside the pair window, so nothing is decoded
    // and no position history is created.
    send(50.5, 8.5, false, 1000.0);
    zp_modes_message m = send(50.5, 8.5, true, 1011.0);
    EXPECT_FALSE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_FALSE(aircraft()->bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_EQ(aircraft()->position_list, nullptr);

    // 10.9 s apart counts as 10 whole seconds: decoded.
    m = send(50.5, 8.5, false, 1021.9);
    EXPECT_TRUE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_FALSE(m.bFlags & ZP_MODES_FLAG_RELATIVE_POSITION);
    EXPECT_NEAR(m.fLat, 50.5, 1e-4);
    EXPECT_NEAR(m.fLon, 8.5, 1e-4);
    EXPECT_EQ(aircraft()->pos_nuc, 7u);
    EXPECT_TRUE(aircraft()->bFlags & ZP_MODES_FLAG_POSITION_SEEN);
}

TEST_F(CprTrack, GlobalResultBeyond300NmIsBadDataAndClearsTheCprState) {
    // 299.9 NM north of the receiver at 50 N is still accepted, which shows the 300 NM limit is
    // measured from the receiver location.
    const double inside = north_of(50.0, 299.9 * kNm);
    send(inside, 8.0, false, 10.0);
    zp_modes_message m = send(inside, 8.0, true, 11.0);
    ASSERT_TRUE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);

    // A fresh aircraft entry, so the second half starts with no stored CPR data from the accepted
    // pair.
    zp_empty_aircraft_list();
    zp_add_aircraft(kAddress);
    const double outside = north_of(50.0, 300.1 * kNm);
    zp_modes_message even = position_message(outside, 8.0, false, false);
    zp_update_aircraft(even, 20.0);
    m = position_message(outside, 8.0, true, false);
    // Heading and speed flags are added so the test can see the rejection clear them along with
    // the position flags.
    m.bFlags |= ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_SPEED_VALID;
    {
        // zp_global_cpr is called directly while holding the list mutex. The message's parity bit
        // is copied onto the aircraft by hand so both parities are marked valid. -2 is the result
        // expected for the position beyond 300 NM.
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_aircraft *a = zp_find_aircraft(kAddress, nullptr, false);
        a->bFlags |= m.bFlags & (ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID);
        double lat, lon;
        unsigned nuc;
        EXPECT_EQ(zp_global_cpr(a, m, 21.0, &lat, &lon, &nuc), -2);
    }
    // After the rejected decode, the update must strip the message of every position-related flag
    // and wipe both stored CPR halves and their times. That way a later message cannot pair with
    // the bad data.
    zp_update_aircraft(m, 21.0);
    const zp_aircraft *a = aircraft();
    EXPECT_EQ(m.bFlags & (ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID |
                          ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_SPEED_VALID |
                          ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID |
                          ZP_MODES_FLAG_AIR_GROUND_VALID),
              0);
    EXPECT_EQ(a->bFlags & (ZP_MODES_FLAG_POSITION_SEEN | ZP_MODES_FLAG_CPR_EVEN_VALID |
                           ZP_MODES_FLAG_CPR_ODD_VALID | ZP_MODES_FLAG_POSITION_VALID),
              0);
    EXPECT_EQ(a->even_cprlat, 0);
    EXPECT_EQ(a->even_cprlon, 0);
    EXPECT_EQ(a->even_cpralt, 0);
    EXPECT_EQ(a->even_cprtime, 0);
    EXPECT_EQ(a->odd_cprlat, 0);
    EXPECT_EQ(a->odd_cprlon, 0);
    EXPECT_EQ(a->odd_cprnuc, 0u);
    EXPECT_EQ(a->odd_cprtime, 0);
}

TEST_F(CprTrack, PairAcrossNlBoundaryFallsBackToRelativeDecoding) {
    // NL drops from 42 to 41 at 45.54626723 degrees.
    send(45.542, 8.0, false, 1.0);
    ASSERT_TRUE(send(45.542, 8.0, true, 2.0).bFlags & ZP_MODES_FLAG_POSITION_VALID);
    ASSERT_TRUE(send(45.545, 8.0, false, 3.0).bFlags & ZP_MODES_FLAG_POSITION_VALID);
    const zp_modes_message m = send(45.548, 8.0, true, 4.0);
    ASSERT_TRUE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_TRUE(m.bFlags & ZP_MODES_FLAG_RELATIVE_POSITION);
    EXPECT_NEAR(m.fLat, 45.548, 1e-4);
    EXPECT_NEAR(aircraft()->position.lat, 45.548, 1e-4);
    // One stored position each for the decodes at t = 2, 3 and 4.
    EXPECT_EQ(aircraft()->position_list->num_positions(), 3);
}

TEST_F(CprTrack, ReceiverLocationServesAsReferenceOnlyOnceVerified) {
    // A pair across an NL boundary from an aircraft never positioned before.
    for (bool verified : {false, true}) {
        SetUp();
        // 45.3 is about 15 NM south of the fixes, close enough to serve as a relative reference
        // once allowed.
        zp_settings_set_user_latitude(45.3);  // within the 60 NM of a relative reference
        allowUserLocation = verified;
        // With no earlier position, the only fallback after the failed pair decode is the
        // receiver, so success depends solely on allowUserLocation.
        send(45.54, 8.0, false, 1.0);
        const zp_modes_message m = send(45.55, 8.0, true, 2.0);
        EXPECT_EQ(static_cast<bool>(m.bFlags & ZP_MODES_FLAG_POSITION_VALID), verified);
    }
    // Surface pairs need a reference even for the global decode.
    for (bool verified : {false, true}) {
        SetUp();
        allowUserLocation = verified;
        // These points lie near the receiver at 50 N 8 E. Surface zones cover 90 degrees, so a
        // surface pair is ambiguous without a reference and is decoded only when the receiver
        // location is allowed.
        send(50.03, 8.57, false, 1.0, true);
        const zp_modes_message m = send(50.03, 8.57, true, 2.0, true);
        EXPECT_EQ(static_cast<bool>(m.bFlags & ZP_MODES_FLAG_POSITION_VALID), verified);
        if (verified) {
            EXPECT_NEAR(m.fLat, 50.03, 1e-4);
            EXPECT_NEAR(m.fLon, 8.57, 1e-4);
        }
    }
}

TEST_F(CprTrack, AircraftIsPositionedAcrossTheAntimeridianFromEitherSide) {
    const struct {
        double receiver_lon;
        double lon;
        double next_lon;  // the next fix, relative to the aircraft's own position
    } cases[] = {
        {179.9, -179.95, -179.92},
        {-179.9, 179.95, 179.99},
        {-179.95, 179.99, -179.98},  // crosses eastwards between two fixes
        {179.95, -179.99, 179.98},   // crosses westwards
    };
    for (const auto &c : cases) {
        SetUp();
        zp_settings_set_user_longitude(c.receiver_lon);
        allowUserLocation = true;
        // One parity alone: decoded relative to the receiver, then to its own position.
        const zp_modes_message first = send(50.05, c.lon, true, 1.0);
        ASSERT_TRUE(first.bFlags & ZP_MODES_FLAG_POSITION_VALID) << c.receiver_lon;
        EXPECT_NEAR(lon_difference(first.fLon, c.lon), 0, 1e-4) << first.fLon;
        EXPECT_NEAR(lon_difference(aircraft()->position.lon, c.lon), 0, 1e-4);
        EXPECT_LT(aircraft()->position.lon, 180.0);
        EXPECT_GE(aircraft()->position.lon, -180.0);

        // Within the speed limit of 800 kt over 7 s (plus one) and the 500 m slack.
        const zp_modes_message next = send(50.05, c.next_lon, true, 8.0);
        ASSERT_TRUE(next.bFlags & ZP_MODES_FLAG_POSITION_VALID) << c.receiver_lon;
        EXPECT_TRUE(next.bFlags & ZP_MODES_FLAG_RELATIVE_POSITION);
        EXPECT_NEAR(lon_difference(aircraft()->position.lon, c.next_lon), 0, 1e-4)
            << aircraft()->position.lon;
    }
}

TEST_F(CprTrack, ReceiverLocationIsVerifiedByThe251stGlobalDecode) {
    testing::internal::CaptureStdout();
    // The even message at t = 0 makes every later message complete a pair near the receiver,
    // giving one counted global decode per message from t = 1 onwards.
    send(50.5, 8.5, false, 0.0);
    for (int i = 1; i <= 250; ++i) send(50.5, 8.5, i % 2 == 1, i);
    EXPECT_EQ(globalDecoded, 250);
    EXPECT_FALSE(allowUserLocation);
    // The next global decode after the 250th sets allowUserLocation. The captured output must
    // contain the verification notice once, even though later decodes keep succeeding.
    for (int i = 251; i <= 260; ++i) send(50.5, 8.5, i % 2 == 1, i);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(allowUserLocation);
    size_t count = 0;
    for (size_t at = out.find("User location has been verified."); at != std::string::npos;
         at = out.find("User location has been verified.", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST_F(CprTrack, NoDecodeIsCountedWithoutAValidReceiverLocation) {
    // A user latitude of 0 counts as no receiver location. The airborne pair still decodes
    // globally, but it is not counted towards verification.
    zp_settings_set_user_latitude(0);
    send(50.5, 8.5, false, 0.0);
    ASSERT_TRUE(send(50.5, 8.5, true, 1.0).bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_EQ(globalDecoded, 0);
}

TEST_F(CprTrack, SurfacePairWindowDependsOnSpeed) {
    allowUserLocation = true;
    const struct {
        double gap;
        int velocity;  // -1: no speed in the message
        bool decoded;
    } cases[] = {{24.9, -1, true},
                 {26.0, -1, false},
                 {49.0, 20, true},
                 {49.0, 30, false},
                 {51.0, 20, false}};
    for (const auto &c : cases) {
        SetUp();
        allowUserLocation = true;
        const int speed_flag = c.velocity >= 0 ? ZP_MODES_FLAG_SPEED_VALID : 0;
        send(50.03, 8.57, false, 100.0, true, speed_flag, std::max(c.velocity, 0));
        const zp_modes_message m =
            send(50.03, 8.57, true, 100.0 + c.gap, true, speed_flag, std::max(c.velocity, 0));
        EXPECT_EQ(static_cast<bool>(m.bFlags & ZP_MODES_FLAG_POSITION_VALID), c.decoded)
            << "gap " << c.gap << " velocity " << c.velocity;
    }
}

TEST_F(CprTrack, ImplausibleJumpIsRefused) {
    send(50.5, 8.5, false, 0.0);
    ASSERT_TRUE(send(50.5, 8.5, true, 1.0).bFlags & ZP_MODES_FLAG_POSITION_VALID);
    // 20 km in one second from an aircraft without a speed (800 kt limit).
    const double far = north_of(50.5, 20000);
    const zp_modes_message m = send(far, 8.5, false, 2.0);
    EXPECT_FALSE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_NEAR(aircraft()->position.lat, 50.5, 1e-4);
}

TEST_F(CprTrack, MultilaterationFrameBecomesTheMlatTrack) {
    // MLAT-flagged messages do not mark the message position as valid. Instead the aircraft
    // carries the MLAT flag, mlat_seen_time and the decoded position with pos_nuc 7.
    send(50.5, 8.5, false, 0.0, false, ZP_MODES_FLAG_MLAT);
    const zp_modes_message m = send(50.5, 8.5, true, 1.0, false, ZP_MODES_FLAG_MLAT);
    EXPECT_FALSE(m.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    const zp_aircraft *a = aircraft();
    EXPECT_TRUE(a->bFlags & ZP_MODES_FLAG_MLAT);
    EXPECT_FALSE(a->bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_EQ(a->mlat_seen_time, 1.0);
    EXPECT_NEAR(a->position.lat, 50.5, 1e-4);
    EXPECT_NEAR(a->position.lon, 8.5, 1e-4);
    EXPECT_EQ(a->pos_nuc, 7u);

    // An own ADS-B position replaces the MLAT track.
    const zp_modes_message own = send(50.5, 8.5, false, 2.0);
    EXPECT_TRUE(own.bFlags & ZP_MODES_FLAG_POSITION_VALID);
    EXPECT_FALSE(aircraft()->bFlags & ZP_MODES_FLAG_MLAT);
}

}  // namespace
