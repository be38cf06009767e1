/*
 * Turns the CPR-encoded positions of squitters into degrees, keeping each aircraft's latest even
 * and odd frames. zp_update_cpr_position stores the new frame and, when both halves are recent,
 * tries a global decode of the pair. Otherwise it tries a relative decode of the single frame
 * against the aircraft's last position or, once the user location is verified, against that
 * location. Each result must lie within a range of the user location and within a speed-based
 * distance of the last position; a pair that fails the global checks is forgotten whole. Positions
 * decoded from MLAT frames go to the MLAT track instead of the aircraft's own position.
 */
#include "decoders/zp_cpr_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "mlat/zp_mlat_manager.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_log_manager.h"
#include "zp_settings_manager.h"

// Counts global decodes while a user location is set, up to ZP_CPR_VERIFY_DECODES. Once that count
// is reached, allowUserLocation turns true; nothing in this file turns it false again.
int globalDecoded = 0;
bool allowUserLocation = false;

namespace {

constexpr double ZP_CPR_SCALE = 131072.0;  // 2^17
constexpr double ZP_EARTH_RADIUS_M = 6371000.0;
// Relative decodes accept a result within 50 km of the aircraft's own last position, or within 60
// NM of the user location.
constexpr double ZP_RELATIVE_OWN_RANGE_M = 50000.0;
constexpr double ZP_RELATIVE_USER_RANGE_M = 111120.0;  // 60 NM

// Latitudes at which the number of longitude zones drops by one, then 87.
constexpr std::array<double, 58> ZP_NL_THRESHOLDS = {
    10.4704713,  14.82817437, 18.18626357, 21.02939493, 23.54504487, 25.82924707, 27.9389871,
    29.91135686, 31.77209708, 33.53993436, 35.22899598, 36.85025108, 38.41241892, 39.92256684,
    41.38651832, 42.80914012, 44.19454951, 45.54626723, 46.86733252, 48.16039128, 49.42776439,
    50.67150166, 51.89342469, 53.09516153, 54.27817472, 55.44378444, 56.59318756, 57.72747354,
    58.84763776, 59.95459277, 61.04917774, 62.13216659, 63.20427479, 64.26616523, 65.3184531,
    66.36171008, 67.39646774, 68.42322022, 69.44242631, 70.45451075, 71.45986473, 72.45884545,
    73.45177442, 74.43893416, 75.42056257, 76.39684391, 77.36789461, 78.33374083, 79.29428225,
    80.24923213, 81.19801349, 82.13956981, 83.07199445, 83.99173563, 84.89166191, 85.75541621,
    86.53536998, 87.0};

double cpr_fraction(int value) {
    // Maps a 17-bit CPR field into [0, 1): 65536 gives 0.5.
    return value / ZP_CPR_SCALE;
}

int cpr_mod(int value, int n) {
    // In C++, % keeps the sign of the dividend, so the correction is needed: cpr_mod(−1, 60) gives
    // 59.
    int r = value % n;
    return r < 0 ? r + n : r;
}

// The remainder taken with the same floor as the zone index beside it: fmod
// and a rounded division can disagree by a whole zone for a value that sits on
// a zone boundary, which would put the result one zone off.
double cpr_zone_remainder(double value, double n) {
    return value - n * std::floor(value / n);
}

double cpr_normalise(double lon) {
    // Maps a longitude into [−180, 180): 190 becomes −170, and 180 becomes −180.
    return lon - std::floor((lon + 180) / 360) * 360;
}

int cpr_lat_zone_index(int even_cprlat, int odd_cprlat) {
    // Rounds to the nearest whole latitude zone index j, shared by the even and odd latitudes.
    return static_cast<int>(
        std::floor((59.0 * even_cprlat - 60.0 * odd_cprlat) / ZP_CPR_SCALE + 0.5));
}

// Longitude of the pair in a span of 360 (airborne) or 90 (surface) degrees.
double cpr_pair_longitude(int nl, int even_cprlon, int odd_cprlon, int fflag, double span) {
    // m is the longitude zone index, rounded in the same way as j.
    const int m = static_cast<int>(std::floor(
        (static_cast<double>(even_cprlon) * (nl - 1) - static_cast<double>(odd_cprlon) * nl) /
            ZP_CPR_SCALE +
        0.5));
    if (fflag) {
        // With a single zone, n would be 0; the odd longitude then spans the whole span.
        if (nl == 1) return span * cpr_fraction(odd_cprlon);
        const int n = nl - 1;
        return (span / n) * (cpr_mod(m, n) + cpr_fraction(odd_cprlon));
    }
    const int n = nl;
    return (span / n) * (cpr_mod(m, n) + cpr_fraction(even_cprlon));
}

bool outside_latitudes(double lat) {
    return lat < -90 || lat > 90;
}

double resolve_surface_latitude(double rlat, double reflat) {
    // A surface latitude of 0 could be the equator or a pole, so the reference decides.
    if (rlat == 0) {
        if (reflat < -45) return -90;
        if (reflat > 45) return 90;
        return 0;
    }
    // Surface latitudes come out in [0, 90), and the candidate nearer the reference is taken. With
    // rlat 80 and reference 10, the result is −10.
    return rlat - reflat > 45 ? rlat - 90 : rlat;
}

}  // namespace

int zp_cpr_nl_function(double lat) {
    const double a = std::fabs(lat);
    // upper_bound counts the thresholds at or below |lat|, and NL is 59 minus that count: latitude
    // 0 gives 59, 10.5 gives 58, and exactly 87 gives 1.
    const auto passed = std::upper_bound(ZP_NL_THRESHOLDS.begin(), ZP_NL_THRESHOLDS.end(), a) -
                        ZP_NL_THRESHOLDS.begin();
    return 59 - static_cast<int>(passed);
}

int zp_cpr_air_decode(int even_cprlat, int even_cprlon, int odd_cprlat, int odd_cprlon, int fflag,
                      double *out_lat, double *out_lon) {
    const int j = cpr_lat_zone_index(even_cprlat, odd_cprlat);
    // The even latitude zones are 6° high (360/60) and the odd ones 360/59° high.
    double rlat0 = 6.0 * (cpr_mod(j, 60) + cpr_fraction(even_cprlat));
    double rlat1 = 6.101694915254237 * (cpr_mod(j, 59) + cpr_fraction(odd_cprlat));
    // Southern latitudes come out as 270..360: 354 becomes −6.
    if (rlat0 >= 270) rlat0 -= 360;
    if (rlat1 >= 270) rlat1 -= 360;
    if (outside_latitudes(rlat0) || outside_latitudes(rlat1)) return -2;
    const int nl = zp_cpr_nl_function(rlat0);
    // Different NL values mean the pair straddles a zone boundary. The caller then falls back to a
    // relative decode on −1, but forgets the pair on −2.
    if (nl != zp_cpr_nl_function(rlat1)) return -1;
    // fflag is the parity of the frame just received, so the latitude of that frame is reported.
    const double lon = cpr_pair_longitude(nl, even_cprlon, odd_cprlon, fflag, 360.0);
    *out_lat = fflag ? rlat1 : rlat0;
    *out_lon = cpr_normalise(lon);
    return 0;
}

int zp_cpr_surface_decode(double reflat, double reflon, int even_cprlat, int even_cprlon,
                          int odd_cprlat, int odd_cprlon, int fflag, double *out_lat,
                          double *out_lon) {
    const int j = cpr_lat_zone_index(even_cprlat, odd_cprlat);
    // Surface zones are a quarter the size of airborne ones (90/60 and 90/59 degrees).
    double rlat0 = 1.5 * (cpr_mod(j, 60) + cpr_fraction(even_cprlat));
    double rlat1 = 1.5254237288135593 * (cpr_mod(j, 59) + cpr_fraction(odd_cprlat));
    rlat0 = resolve_surface_latitude(rlat0, reflat);
    rlat1 = resolve_surface_latitude(rlat1, reflat);
    if (outside_latitudes(rlat0) || outside_latitudes(rlat1)) return -2;
    const int nl = zp_cpr_nl_function(rlat0);
    if (nl != zp_cpr_nl_function(rlat1)) return -1;
    // For example, with lon 30 and reference −100, floor((−100 − 30 + 45) / 90) is −1, giving −60;
    // this is nearer the reference than −150 or 30.
    double lon = cpr_pair_longitude(nl, even_cprlon, odd_cprlon, fflag, 90.0);
    // Four candidates 90 degrees apart: take the one nearest the reference.
    lon = std::floor((reflon - lon + 45) / 90) * 90 + lon;
    *out_lat = fflag ? rlat1 : rlat0;
    *out_lon = cpr_normalise(lon);
    return 0;
}

int zp_cpr_relative_decode(double reflat, double reflon, int cprlat, int cprlon, int fflag,
                           int surface, double *out_lat, double *out_lon) {
    const double span = surface ? 90.0 : 360.0;
    // Zone height: 6 or 360/59 degrees when airborne, a quarter of that on the surface.
    const double dlat = span / (fflag ? 59.0 : 60.0);
    const double flat = cpr_fraction(cprlat);
    // j is the zone that puts the result nearest the reference. With an even airborne frame at
    // fraction 0.7 and reference 52.3: floor(52.3/6) = 8, 4.3/6 − 0.7 + 0.5 rounds down to 0, so
    // rlat = 6 × 8.7 = 52.2.
    const double j = std::floor(reflat / dlat) +
                     std::floor(0.5 + cpr_zone_remainder(reflat, dlat) / dlat - flat);
    double rlat = dlat * (j + flat);
    if (rlat >= 270) rlat -= 360;
    // A result more than half a zone from the reference cannot be told apart from its neighbours,
    // so it is rejected.
    if (outside_latitudes(rlat) || std::fabs(rlat - reflat) > dlat / 2) return -1;

    // The odd frame uses one zone fewer; n is kept at 1 or more so the division below stays
    // defined.
    int n = zp_cpr_nl_function(rlat) - (fflag ? 1 : 0);
    if (n <= 0) n = 1;
    const double dlon = span / n;
    const double flon = cpr_fraction(cprlon);
    const double m = std::floor(reflon / dlon) +
                     std::floor(0.5 + cpr_zone_remainder(reflon, dlon) / dlon - flon);
    // The zone nearest the reference may lie across the antimeridian: the
    // result and its distance from the reference are both taken modulo 360, so
    // a reference on either side gives a longitude in [-180, 180).
    const double rlon = cpr_normalise(dlon * (m + flon));
    if (std::fabs(cpr_normalise(rlon - reflon)) > dlon / 2) return -1;
    *out_lat = rlat;
    *out_lon = rlon;
    return 0;
}

double zp_greatcircle_check(double lat0, double lon0, double lat1, double lon1) {
    lat0 = deg2rad(lat0);
    lon0 = deg2rad(lon0);
    lat1 = deg2rad(lat1);
    lon1 = deg2rad(lon1);
    // Near-identical points (within 0.0001 rad in both latitude and longitude) return 0 without
    // calling acos.
    if (std::fabs(lat0 - lat1) < 0.0001 && std::fabs(lon0 - lon1) < 0.0001) return 0;
    double c =
        std::sin(lat0) * std::sin(lat1) + std::cos(lat0) * std::cos(lat1) * std::cos(lon0 - lon1);
    // Rounding can push the argument past 1; a NaN would pass every range check.
    c = std::clamp(c, -1.0, 1.0);
    return ZP_EARTH_RADIUS_M * std::acos(c);
}

bool zp_speed_check(zp_aircraft *a, const zp_modes_message &m, double lat, double lon,
                    zp_timestamp current_ts, int surface) {
    // With no earlier position, there is nothing to compare against, so the check passes.
    if (!(a->bFlags & ZP_MODES_FLAG_POSITION_VALID)) return true;
    // Whole seconds, plus one: a fix 0.2 s later may still move a full second.
    const double since = current_ts - a->position.timestamp;
    // Elapsed time is whole seconds plus one: 2.7 s gives 3, and a negative gap gives 1.
    const double elapsed = (since > 0 ? std::floor(since) : 0.0) + 1;

    // Speeds can come from SBS text of any size: 64-bit arithmetic.
    bool have_speed = false;
    long long reference = 0;
    if (m.bFlags & ZP_MODES_FLAG_SPEED_VALID) {
        have_speed = true;
        reference = m.velocity;
        if (a->bFlags & ZP_MODES_FLAG_SPEED_VALID) {
            // With both speeds known, their mean is used.
            reference = (static_cast<long long>(m.velocity) + a->speed) / 2;
        }
    } else if (a->bFlags & ZP_MODES_FLAG_SPEED_VALID) {
        have_speed = true;
        reference = a->speed;
    }

    double speed_ms = 0;
    double slack = surface ? 100.0 : 500.0;
    if (have_speed) {
        // The allowance is 4/3 of the reference speed, in integer knots. For example, 450 kt gives
        // 600 kt, or 308.67 m/s; after 3 s, the airborne limit is 500 + 926 = 1426 m.
        const long long v = reference * 4 / 3;
        if (surface) {
            // Surface speeds are bounded by a floor and a cap; airborne speeds have a floor only.
            speed_ms = v <= 19   ? 10.28888888888889
                       : v > 150 ? 77.16666666666667
                                 : v * 1852.0 / 3600;
        } else {
            speed_ms = v <= 199 ? 102.88888888888889 : static_cast<double>(v) * 1852 / 3600;
        }
    } else {
        // With no speed known at all, a fixed allowance is used.
        speed_ms = surface ? 68.42111111111112 : 411.55555555555554;
    }
    const double distance = zp_greatcircle_check(a->position.lat, a->position.lon, lat, lon);
    return distance <= slack + speed_ms * elapsed;
}

int zp_global_cpr(zp_aircraft *a, const zp_modes_message &m, zp_timestamp current_ts, double *lat,
                  double *lon, unsigned *nuc) {
    *nuc = std::min(a->even_cprnuc, a->odd_cprnuc);
    const bool surface = m.bFlags & ZP_MODES_FLAG_ON_GROUND;
    const int fflag = (m.bFlags & ZP_MODES_FLAG_CPR_ODD_VALID) ? 1 : 0;
    const bool user_valid = zp_user_location_is_valid();
    int result;
    if (surface) {
        double reflat, reflon;
        // A surface decode needs a reference: the aircraft's own last position, or the user
        // location once it has been verified. Without either, the result is −1.
        if (a->bFlags & ZP_MODES_FLAG_POSITION_SEEN) {
            reflat = a->position.lat;
            reflon = a->position.lon;
            if (a->pos_nuc < *nuc) *nuc = a->pos_nuc;
        } else if (user_valid && allowUserLocation) {
            reflat = zp_settings_get_user_latitude();
            reflon = zp_settings_get_user_longitude();
        } else {
            return -1;
        }
        result = zp_cpr_surface_decode(reflat, reflon, a->even_cprlat, a->even_cprlon,
                                       a->odd_cprlat, a->odd_cprlon, fflag, lat, lon);
    } else {
        result = zp_cpr_air_decode(a->even_cprlat, a->even_cprlon, a->odd_cprlat, a->odd_cprlon,
                                   fflag, lat, lon);
    }
    if (result < 0) return result;

    // A position beyond ZP_CPR_MAX_RANGE_M from a valid user location gives −2, which makes the
    // caller forget the pair.
    if (user_valid &&
        zp_greatcircle_check(zp_settings_get_user_latitude(), zp_settings_get_user_longitude(),
                             *lat, *lon) > ZP_CPR_MAX_RANGE_M) {
        return -2;
    }
    // The speed check applies only when the existing position is at least as accurate as the new
    // one.
    if ((a->bFlags & ZP_MODES_FLAG_POSITION_VALID) && a->pos_nuc >= *nuc &&
        !zp_speed_check(a, m, *lat, *lon, current_ts, surface)) {
        return -2;
    }
    return 0;
}

int zp_relative_cpr(zp_aircraft *a, const zp_modes_message &m, zp_timestamp current_ts, double *lat,
                    double *lon, unsigned *nuc) {
    *nuc = m.nuc_p;
    const bool surface = m.bFlags & ZP_MODES_FLAG_ON_GROUND;
    double reflat, reflon, range;
    if (a->bFlags & ZP_MODES_FLAG_POSITION_SEEN) {
        reflat = a->position.lat;
        reflon = a->position.lon;
        if (a->pos_nuc < *nuc) *nuc = a->pos_nuc;
        range = ZP_RELATIVE_OWN_RANGE_M;
    } else if (!surface && zp_user_location_is_valid() && allowUserLocation) {
        reflat = zp_settings_get_user_latitude();
        reflon = zp_settings_get_user_longitude();
        range = ZP_RELATIVE_USER_RANGE_M;
    } else {
        return -1;
    }
    const int fflag = (m.bFlags & ZP_MODES_FLAG_CPR_ODD_VALID) ? 1 : 0;
    if (zp_cpr_relative_decode(reflat, reflon, m.raw_latitude, m.raw_longitude, fflag, surface, lat,
                               lon) < 0) {
        return -1;
    }
    // Beyond the decode's own half-zone test, the result must also lie within the range of the
    // reference chosen above.
    if (zp_greatcircle_check(reflat, reflon, *lat, *lon) > range) return -1;
    // With no valid position yet, or a less accurate one, the new position is accepted without a
    // speed check.
    if (!(a->bFlags & ZP_MODES_FLAG_POSITION_VALID) || a->pos_nuc < *nuc) return 0;
    return zp_speed_check(a, m, *lat, *lon, current_ts, surface) ? 0 : -1;
}

namespace {

// A pair that makes no sense: forget the CPR history, so that the next
// position needs a fresh even/odd pair, and the kinematics of this message.
void zp_cpr_discard(zp_aircraft *a, zp_modes_message &m) {
    // Clears the stored halves and their flags, so the next position needs a fresh even/odd pair.
    a->bFlags &=
        ~(ZP_MODES_FLAG_POSITION_SEEN | ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID);
    a->even_cprlat = a->even_cprlon = a->even_cpralt = 0;
    a->even_cprnuc = 0;
    a->even_cprtime = 0;
    a->even_cprcounter = 0;
    a->odd_cprlat = a->odd_cprlon = a->odd_cpralt = 0;
    a->odd_cprnuc = 0;
    a->odd_cprtime = 0;
    a->odd_cprcounter = 0;
    m.bFlags &=
        ~(ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID |
          ZP_MODES_FLAG_HEADING_VALID | ZP_MODES_FLAG_SPEED_VALID | ZP_MODES_FLAG_VERT_RATE_VALID |
          ZP_MODES_FLAG_ON_GROUND | ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID |
          ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_VELOCITY_VECTOR_VALID);
}

void zp_cpr_count_global_decode() {
    // Global decodes count toward verification only while a user location is set. The log line is
    // written once, when verification is first reached.
    if (!zp_user_location_is_valid()) return;
    if (globalDecoded >= ZP_CPR_VERIFY_DECODES) {
        if (!allowUserLocation) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                              "User location has been verified.");
        }
        allowUserLocation = true;
    } else {
        globalDecoded += 1;
    }
}

// A multilateration frame's position goes to the MLAT track unless the
// aircraft has its own.
void zp_cpr_mlat_result(zp_aircraft *a, zp_modes_message &m, double lat, double lon, unsigned nuc,
                        zp_timestamp current_ts) {
    if (!(m.bFlags & ZP_MODES_FLAG_MLAT)) return;
    // A zero coordinate is read as no position (the callers' starting value). An aircraft with its
    // own valid position keeps it.
    if (lat == 0 || lon == 0 || (a->bFlags & ZP_MODES_FLAG_POSITION_VALID)) return;
    m.bFlags &= ~ZP_MODES_FLAG_POSITION_VALID;
    a->bFlags &= ~ZP_MODES_FLAG_POSITION_VALID;
    a->bFlags |= ZP_MODES_FLAG_MLAT;
    a->pos_nuc = nuc;
    zp_aircraft_update_mlat_results(a->decimal_adshex, lat, lon, a->mlat_altitude, a->mlat_heading,
                                    a->mlat_speed, a->mlat_vert_rate, current_ts);
}

}  // namespace

void zp_update_cpr_position(zp_aircraft *a, zp_modes_message &m, zp_timestamp current_ts) {
    double lat = 0, lon = 0;
    unsigned nuc = 0;
    const bool on_ground = m.bFlags & ZP_MODES_FLAG_ON_GROUND;
    // The pair must be at most 10 s apart when airborne. On the surface the limit is 25 s, or 50 s
    // when the speed is known to be at most 25 kt.
    double window = 10;
    if (on_ground) {
        window = ((m.bFlags & ZP_MODES_FLAG_SPEED_VALID) && m.velocity <= 25) ? 50 : 25;
    }

    // The new frame replaces the stored half of its parity, with its time and counter.
    if (m.bFlags & ZP_MODES_FLAG_CPR_ODD_VALID) {
        a->odd_cprnuc = m.nuc_p;
        a->odd_cprlat = m.raw_latitude;
        a->odd_cprlon = m.raw_longitude;
        a->odd_cpralt = m.altitude;
        a->odd_cprtime = current_ts;
        a->odd_cprcounter = m.counter;
    } else {
        a->even_cprnuc = m.nuc_p;
        a->even_cprlat = m.raw_latitude;
        a->even_cprlon = m.raw_longitude;
        a->even_cpralt = m.altitude;
        a->even_cprtime = current_ts;
        a->even_cprcounter = m.counter;
    }
    // The gap is truncated to whole seconds: 10.8 s counts as 10, which still fits the 10 s
    // airborne window.
    const double dt = std::trunc(std::fabs(a->even_cprtime - a->odd_cprtime));
    const bool pair_recent = dt <= window;

    bool decoded = false;
    constexpr int both = ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID;
    // The current message supplies its own half; the aircraft's flags must show the other.
    if (((m.bFlags | a->bFlags) & both) == both) {
        // A stale pair allows neither a global nor a relative decode.
        if (!pair_recent) {
            zp_cpr_mlat_result(a, m, lat, lon, nuc, current_ts);
            return;
        }
        const int result = zp_global_cpr(a, m, current_ts, &lat, &lon, &nuc);
        // −2 means the pair gave an implausible position, so the pair is forgotten. −1 falls
        // through to the relative decode.
        if (result == -2) {
            zp_cpr_discard(a, m);
            return;
        }
        if (result == 0) {
            zp_cpr_count_global_decode();
            decoded = true;
        }
    }
    if (!decoded) {
        if (!pair_recent || zp_relative_cpr(a, m, current_ts, &lat, &lon, &nuc) < 0) {
            zp_cpr_mlat_result(a, m, lat, lon, nuc, current_ts);
            return;
        }
        // Marks that the position came from a single frame and a reference.
        m.bFlags |= ZP_MODES_FLAG_RELATIVE_POSITION;
    }

    // Even a decoded position from an MLAT frame goes only to the MLAT track.
    if (m.bFlags & ZP_MODES_FLAG_MLAT) {
        zp_cpr_mlat_result(a, m, lat, lon, nuc, current_ts);
        return;
    }
    m.bFlags |= ZP_MODES_FLAG_POSITION_VALID;
    m.fLat = lat;
    m.fLon = lon;
    // A decoded own position replaces any MLAT track on the aircraft, and POSITION_SEEN lets later
    // frames use it as a reference.
    a->bFlags &= ~ZP_MODES_FLAG_MLAT;
    a->bFlags |= ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_POSITION_SEEN;
    zp_update_aircraft_position(a, lat, lon, a->last_seen_time);
    a->pos_nuc = nuc;
    // A sync packet is sent after a fix when zp_mlat_clock_sync_wanted asks for one.
    if (zp_mlat_clock_sync_wanted(*a)) zp_gpsless_mlat_send_sync_packet(*a);
}
