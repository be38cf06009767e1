/*
 * Keeps aircraft records current from three sources: decoded Mode S frames, text packets of the
 * 30003 format, and server metadata keyed by hex address. It also holds the geometry they use.
 * Each update finds the record under zp_aircraft_table_lock, copies each field whose valid bit is
 * set, and marks it with ZP_DIRTY. Callsign and squawk first go through shadow fields and a repeat
 * counter, and become valid only after several equal reports. Positions go through
 * zp_update_aircraft_position, which feeds the polar range statistics and a capped flight path.
 * Temperature and wind are worked out last, from the 5,0 and 6,0 values.
 */
#include "zp_aircraft.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "data/zp_data_stats.h"
#include "decoders/zp_cpr_decoder.h"
#include "formats/zp_30003_packet.h"
#include "zp_aircraft_manager.h"
#include "zp_log_manager.h"
#include "zp_settings_manager.h"

namespace {

constexpr double ZP_PI = 3.141592653589793;
constexpr const char *ZP_SUPPORT_CONTACT = "support@zephra.net";

// Marks one field changed, and the record with it.
#define ZP_DIRTY(aircraft, field)             \
    do {                                      \
        (aircraft)->dirty_flags.field = 1;    \
        (aircraft)->dirty_flags.is_dirty = 1; \
    } while (0)

// True only when every bit of bits is set in flags: has(f, A | B) needs both A and B, where f & (A
// | B) needs only one of them.
bool has(int flags, int bits) {
    return (flags & bits) == bits;
}

// Copies text into a fixed-width field, cut so that a terminating NUL always fits.
template <size_t N>
void zp_copy_field(char (&field)[N], std::string_view text) {
    // With N = 8 and a text of 12 characters, n is 7, so seven bytes are copied and byte 7 becomes
    // the terminator.
    const size_t n = std::min(text.size(), N - 1);
    if (n > 0) std::memcpy(field, text.data(), n);  // an empty view may hold no pointer
    // Zeroes the whole tail, not just one terminator, so no byte of an older, longer value
    // survives after the NUL.
    std::memset(field + n, 0, N - n);
}

// Copies each register value whose valid bit is set in the frame. It stamps the seen time of that
// value's group (4,0, 5,0, 6,0 or 6,2) with current_ts. Values whose bits are clear keep their old
// contents and times.
void zp_apply_commb(zp_aircraft *a, const zp_modes_message &m, zp_timestamp current_ts) {
    const int f = m.bFlags;
    if (f & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID) {
        a->bds40_selected_altitude = m.bds40_selected_altitude;
        ZP_DIRTY(a, bds40_selected_altitude);
        ZP_DIRTY(a, bds40_seen_time);
        a->bds40_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS40_BAROMETER_VALID) {
        a->bds40_barometer = m.bds40_barometer;
        ZP_DIRTY(a, bds40_barometer);
        ZP_DIRTY(a, bds40_seen_time);
        a->bds40_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID) {
        a->bds50_roll_angle = m.bds50_roll_angle;
        ZP_DIRTY(a, bds50_roll_angle);
        ZP_DIRTY(a, bds50_seen_time);
        a->bds50_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID) {
        a->bds50_ground_speed = m.bds50_ground_speed;
        ZP_DIRTY(a, bds50_ground_speed);
        ZP_DIRTY(a, bds50_seen_time);
        a->bds50_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID) {
        a->bds50_track_angle = m.bds50_track_angle;
        ZP_DIRTY(a, bds50_track_angle);
        ZP_DIRTY(a, bds50_seen_time);
        a->bds50_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID) {
        a->bds50_true_air_speed = m.bds50_true_air_speed;
        ZP_DIRTY(a, bds50_true_air_speed);
        ZP_DIRTY(a, bds50_seen_time);
        a->bds50_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID) {
        a->bds60_indicated_air_speed = m.bds60_indicated_air_speed;
        ZP_DIRTY(a, bds60_indicated_air_speed);
        ZP_DIRTY(a, bds60_seen_time);
        a->bds60_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID) {
        a->bds60_magnetic_heading = m.bds60_magnetic_heading;
        ZP_DIRTY(a, bds60_magnetic_heading);
        ZP_DIRTY(a, bds60_seen_time);
        a->bds60_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS60_MACH_VALID) {
        a->bds60_mach = m.bds60_mach;
        ZP_DIRTY(a, bds60_mach);
        ZP_DIRTY(a, bds60_seen_time);
        a->bds60_seen_time = current_ts;
    }
    if (f & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID) {
        a->bds62_target_heading = m.bds62_target_heading;
        ZP_DIRTY(a, bds62_target_heading);
        ZP_DIRTY(a, bds62_seen_time);
        a->bds62_seen_time = current_ts;
    }
}

// Text to a calendar time in seconds, the clock's daylight saving ignored.
bool zp_30003_time(const std::optional<std::string> &text, time_t *out) {
    if (!text) return false;
    struct tm tm {};
    if (!zp_generate_tm_from_ymdhms_string(text->c_str(), &tm)) return false;
    // tm_isdst = 0 tells mktime the fields are standard time, so the result does not depend on the
    // clock's daylight saving state.
    tm.tm_isdst = 0;
    *out = std::mktime(&tm);
    // mktime signals an unrepresentable time with -1, so that value counts as a failure.
    return *out != static_cast<time_t>(-1);
}

// atoi without its undefined behaviour on numbers beyond int.
int zp_text_to_int(const std::string &text) {
    // strtoll gives 0 for text with no leading number, so "FL350" and "0" both become 0.
    // Out-of-range text saturates, and the clamp then brings it into int: "99999999999" gives
    // 2147483647.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Only leading spaces are skipped. from_chars in base 16 takes no sign and no "0x" prefix, and it
// stops at the first non-hex character, so "4CA2B1 x" still gives 0x4CA2B1. Empty text, overflow
// and values above 24 bits (such as "1000000") fail, and address is left untouched on failure.
bool zp_parse_hex_address(const std::string &text, uint32_t *address) {
    std::string_view view = text;
    while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value, 16);
    if (ec != std::errc() || end == view.data() || value > 0xFFFFFFu) return false;
    *address = value;
    return true;
}

}  // namespace

double deg2rad(double degrees) {
    return degrees * ZP_PI / 180.0;
}
double rad2deg(double radians) {
    return radians * 180.0 / ZP_PI;
}

// Wraps value into [start, end) by subtracting whole widths: (370, 0, 360) gives 10 and (-10, 0,
// 360) gives 350. end must differ from start.
double zp_normalise(double value, double start, double end) {
    const double width = end - start;
    const double offset = value - start;
    return start + (offset - std::floor(offset / width) * width);
}

// Spherical law of cosines: the central angle in degrees is scaled by 60 * 1.1515 * 0.8684, which
// is about 59.998 per degree.
double zp_geo_distance(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = deg2rad(lat1);
    const double phi2 = deg2rad(lat2);
    const double dlambda = deg2rad(lon2 - lon1);
    double c =
        std::cos(phi1) * std::cos(phi2) * std::cos(dlambda) + std::sin(phi1) * std::sin(phi2);
    // Rounding can push two nearly equal points past 1; acos would give NaN.
    c = std::fmin(1.0, std::fmax(-1.0, c));
    return rad2deg(std::acos(c)) * 60 * 1.1515 * 0.8684;
}

// dpsi is the difference of the two latitudes' Mercator ordinates, ln(tan(phi/2 + pi/4)). atan2 of
// the longitude difference against it gives a constant-course bearing rather than a great-circle
// one.
double zp_geo_direction(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = deg2rad(lat1);
    const double phi2 = deg2rad(lat2);
    const double dpsi = std::log(std::tan(phi2 / 2 + ZP_PI / 4) / std::tan(phi1 / 2 + ZP_PI / 4));
    double dlambda = deg2rad(lon2 - lon1);
    if (std::fabs(dlambda) > ZP_PI) {
        // The longitude difference is taken the short way round. From 170 to -170 it is -340
        // degrees, which is turned into +20, eastward across the antimeridian.
        dlambda = dlambda > 0 ? -(2 * ZP_PI - dlambda) : (2 * ZP_PI + dlambda);
    }
    // atan2 yields (-180, 180], and the floor step maps this into [0, 359): a bearing of -90
    // becomes 269.
    const double bearing = rad2deg(std::atan2(dlambda, dpsi));
    // Modulo 359, not 360: the polar table's bearings are kept this way.
    return bearing - std::floor(bearing / 359.0) * 359.0;
}

// A report counts only if it repeats the shadow. Any different text resets the counter to 1. With
// threshold 3 the counter runs 1, 2, 3 and the fourth equal report in a row is accepted. A
// questionable report (threshold 13) is accepted on the fourteenth. callsign_is_valid is never
// cleared here.
void zp_aircraft_set_callsign(zp_aircraft *aircraft, const char *new_callsign,
                              bool is_questionable) {
    // Compared as stored, so a text longer than the field can still repeat.
    const std::string_view text =
        std::string_view(new_callsign).substr(0, sizeof(aircraft->callsign_shadow) - 1);
    const uint64_t threshold = is_questionable ? 13 : 3;
    if (text != std::string_view(aircraft->callsign_shadow)) {
        aircraft->callsign_shadow_counter = 1;
    } else {
        if (aircraft->callsign_shadow_counter >= threshold) {
            // A different confirmed callsign clears has_server_metadata and marks it dirty, so the
            // metadata is not kept against the new callsign.
            if (text != std::string_view(aircraft->callsign)) {
                ZP_DIRTY(aircraft, has_server_metadata);
                aircraft->has_server_metadata = false;
            }
            zp_copy_field(aircraft->callsign, text);
            ZP_DIRTY(aircraft, callsign);
            aircraft->callsign_is_valid = true;
        }
        // The counter keeps growing after acceptance, so every later repeat copies and re-dirties
        // the callsign again.
        aircraft->callsign_shadow_counter += 1;
    }
    zp_copy_field(aircraft->callsign_shadow, text);
}

// Equality is judged on the text when compare_string is set, otherwise on the number. The test is
// > 3, so the counter runs 1 to 4 and the fifth equal report in a row is accepted. On acceptance
// both the number and the text come from the shadows, which hold the previous report.
void zp_aircraft_set_squawk(zp_aircraft *aircraft, int new_squawk, const char *new_squawk_string,
                            bool compare_string) {
    const std::string_view text =
        std::string_view(new_squawk_string).substr(0, sizeof(aircraft->squawk_string) - 1);
    const bool same = compare_string ? text == std::string_view(aircraft->squawk_string_shadow)
                                     : new_squawk == aircraft->squawk_shadow;
    if (!same) {
        aircraft->squawk_shadow_counter = 1;
    } else {
        if (aircraft->squawk_shadow_counter > 3) {
            aircraft->squawk = aircraft->squawk_shadow;
            std::memcpy(aircraft->squawk_string, aircraft->squawk_string_shadow,
                        sizeof(aircraft->squawk_string));
            ZP_DIRTY(aircraft, squawk);
            aircraft->squawk_is_valid = true;
        }
        aircraft->squawk_shadow_counter += 1;
    }
    aircraft->squawk_shadow = new_squawk;
    zp_copy_field(aircraft->squawk_string_shadow, text);
}

namespace {
// The receiver's share of zp_geo_distance and zp_geo_direction, worked out
// once per receiver location rather than for every position: the same
// expressions, so the same results to the last bit.
struct zp_receiver_terms {
    // NaN compares unequal to everything, so the first call on each thread always computes the
    // terms.
    double lat = NAN, lon = NAN;
    double cos_phi = 0, sin_phi = 0, tan_term = 0;
};

const zp_receiver_terms &zp_receiver_terms_for(double lat, double lon) {
    // One cache per thread, so readers on different threads share nothing and need no lock. It is
    // recomputed only when the location changes exactly.
    thread_local zp_receiver_terms terms;
    if (terms.lat != lat || terms.lon != lon) {
        const double phi = deg2rad(lat);
        terms = {lat, lon, std::cos(phi), std::sin(phi), std::tan(phi / 2 + ZP_PI / 4)};
    }
    return terms;
}

// zp_geo_distance(lat, lon, receiver)
double zp_distance_to_receiver(const zp_receiver_terms &r, double lat, double lon) {
    const double phi1 = deg2rad(lat);
    const double dlambda = deg2rad(r.lon - lon);
    double c = std::cos(phi1) * r.cos_phi * std::cos(dlambda) + std::sin(phi1) * r.sin_phi;
    c = std::fmin(1.0, std::fmax(-1.0, c));
    return rad2deg(std::acos(c)) * 60 * 1.1515 * 0.8684;
}

// zp_geo_direction(receiver, lat, lon)
double zp_direction_from_receiver(const zp_receiver_terms &r, double lat, double lon) {
    const double phi2 = deg2rad(lat);
    // r.tan_term plays phi1's part in zp_geo_direction, with the receiver as the starting point.
    const double dpsi = std::log(std::tan(phi2 / 2 + ZP_PI / 4) / r.tan_term);
    double dlambda = deg2rad(lon - r.lon);
    if (std::fabs(dlambda) > ZP_PI) {
        dlambda = dlambda > 0 ? -(2 * ZP_PI - dlambda) : (2 * ZP_PI + dlambda);
    }
    const double bearing = rad2deg(std::atan2(dlambda, dpsi));
    return bearing - std::floor(bearing / 359.0) * 359.0;
}
}  // namespace

void zp_update_aircraft_position(zp_aircraft *aircraft, double lat, double lon,
                                 zp_timestamp timestamp) {
    ZP_DIRTY(aircraft, position);
    aircraft->position.lat = lat;
    aircraft->position.lon = lon;
    aircraft->position.timestamp = timestamp;

    // A latitude or longitude of exactly 0 skips the range statistics, but the position is still
    // stored above and added to the path below.
    if (lat != 0 && lon != 0 && zp_user_location_is_valid()) {
        const zp_receiver_terms &receiver = zp_receiver_terms_for(
            zp_settings_get_user_latitude(), zp_settings_get_user_longitude());
        const double distance = zp_distance_to_receiver(receiver, lat, lon);
        const double direction = zp_direction_from_receiver(receiver, lat, lon);
        const int bearing = zp_polar_bearing_index(direction);
        // A negative index, meaning a direction with no slot, is skipped. The validity test reads
        // the record's flags as they stand before this update's merge.
        if (distance < 500 && bearing >= 0 &&
            has(aircraft->bFlags, ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID)) {
            zp_stats_set_polar_distance(bearing, aircraft->altitude / 1000, distance);
            aircraft->polar_bearing = direction;
            aircraft->polar_distance = distance;
        }
    }

    zp_lat_lon point;
    // The ADS-B speed and altitude go into the point only for a record with its own non-MLAT
    // position. Otherwise the MLAT copies are used.
    const bool own = (aircraft->bFlags & ZP_MODES_FLAG_POSITION_VALID) &&
                     !(aircraft->bFlags & ZP_MODES_FLAG_MLAT);
    point.speed = own ? aircraft->speed : aircraft->mlat_speed;
    point.altitude = own ? aircraft->altitude : aircraft->mlat_altitude;
    point.lat = lat;
    point.lon = lon;
    point.timestamp = timestamp;
    try {
        if (!aircraft->position_list) {
            aircraft->position_list = std::make_unique<zp_lat_lon_list>();
        }
        auto &points = aircraft->position_list->points;
        points.push_back(point);
        // Adding the (ZP_FLIGHT_PATH_MAX_POINTS + 1)th point drops the oldest, so the path never
        // exceeds the cap.
        if (points.size() > static_cast<size_t>(ZP_FLIGHT_PATH_MAX_POINTS)) points.pop_front();
    } catch (const std::bad_alloc &) {
        // The point is lost; the current position above is kept.
    }
}

void zp_aircraft_set_oat(zp_aircraft *aircraft) {
    const double tas = aircraft->bds50_true_air_speed;
    // Truncated to whole knots before the comparison.
    if (!(std::trunc(std::fabs(tas - aircraft->bds50_ground_speed)) <= 100)) return;
    // Example: with a true air speed of 450 and Mach 0.78, k = 450 / 30.394 = 14.805, and k * k -
    // 273.1 = -53.90. A Mach of 0 gives an infinite value, which is caught below.
    const double k = tas / (38.967 * aircraft->bds60_mach);
    double oat = k * k - 273.1;
    oat = std::round(oat * 100) / 100;
    if (!std::isfinite(oat)) return;
    aircraft->oat = oat;
    aircraft->calcFlags |= ZP_AIRCRAFT_CALC_OAT;
    ZP_DIRTY(aircraft, oat);
}

void zp_aircraft_set_wind_components(zp_aircraft *aircraft) {
    const double heading = aircraft->bds60_magnetic_heading;
    const double track = aircraft->bds50_track_angle;
    const double tas = aircraft->bds50_true_air_speed;
    const double gs = aircraft->bds50_ground_speed;
    // The smallest angle between heading and track, from 0 to 180. Heading 350 and track 10 give
    // 180 - |340 - 180| = 20. Above 45, after truncation, no wind is worked out.
    const double difference = 180 - std::fabs(std::fabs(heading - track) - 180);
    if (!std::isfinite(difference) || static_cast<long long>(difference) > 45) return;
    constexpr double ZP_DEG_TO_RAD = 0.017453292519943295;
    const double th = std::fmod(heading, 360) * ZP_DEG_TO_RAD;
    const double tc = std::fmod(track, 360) * ZP_DEG_TO_RAD;
    // dv and dh are the air vector minus the ground vector, the reverse of the wind vector, so the
    // angle found is the side the wind comes from.
    const double dv = tas * std::cos(th) - gs * std::cos(tc);
    const double dh = tas * std::sin(th) - gs * std::sin(tc);
    const double speed = std::round(std::sqrt(dv * dv + dh * dh));
    double direction = std::atan(dh / dv) * 57.29577951308232;
    // atan alone spans only -90 to 90, and dv < 0 moves the angle into the other half-plane. dv =
    // -10, dh = -10 gives 45 + 180 = 225, and dv = 10, dh = -10 gives -45 + 360 = 315. When dv and
    // dh are both 0 the result is NaN, which the check below rejects.
    if (dv < 0) direction += 180;
    direction = std::round(std::fmod(direction, 360));
    if (direction < 0) direction += 360;
    if (!std::isfinite(direction) || !std::isfinite(speed)) return;
    aircraft->wind_direction = direction;
    aircraft->wind_speed = speed;
    aircraft->calcFlags |= ZP_AIRCRAFT_CALC_WIND;
    ZP_DIRTY(aircraft, wind_speed);
    ZP_DIRTY(aircraft, wind_direction);
}

void zp_update_aircraft(zp_modes_message &m, zp_timestamp current_ts) {
    // The table lock is held for the whole update, so every field change of one frame appears
    // together.
    zp_aircraft_table_lock guard;
    zp_aircraft *a = zp_find_aircraft(m.decimal_adshex, nullptr, false);
    // Frames for an address with no record change nothing.
    if (!a) return;

    a->messages += 1;
    a->last_seen_time = current_ts;

    // The XOR keeps the on-ground bit only where the frame and the record disagree. The frame's
    // own ground bit is merged back in at the end.
    if ((m.bFlags & ZP_MODES_FLAG_AIR_GROUND_VALID) &&
        ((m.bFlags ^ a->bFlags) & ZP_MODES_FLAG_ON_GROUND)) {
        // A new air/ground state: CPR pairs of the other kind cannot be combined.
        a->bFlags &=
            ~(ZP_MODES_FLAG_ON_GROUND | ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID);
    }

    // Read before the CPR update, so speed and altitude follow the track the record was on when
    // the frame arrived. The MLAT copies get no dirty flag.
    const bool is_mlat = a->bFlags & ZP_MODES_FLAG_MLAT;
    if (m.bFlags & ZP_MODES_FLAG_SPEED_VALID) {
        if (is_mlat) {
            a->mlat_speed = m.velocity;
        } else {
            a->speed = m.velocity;
            ZP_DIRTY(a, speed);
        }
    }
    if (m.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) {
        if (is_mlat) {
            a->mlat_altitude = m.altitude;
        } else {
            // Replies of types 0, 4, 16 and 20 are dropped once a position exists. Clearing the
            // bit in m also hides it from the caller and from the merge below.
            const bool surveillance_altitude =
                m.msgtype == 0 || m.msgtype == 4 || m.msgtype == 16 || m.msgtype == 20;
            if (surveillance_altitude && (a->bFlags & ZP_MODES_FLAG_POSITION_VALID)) {
                // ADS-B altitudes of a positioned aircraft are better than replies.
                m.bFlags &= ~ZP_MODES_FLAG_ALTITUDE_VALID;
            } else {
                a->altitude = m.altitude;
                ZP_DIRTY(a, altitude);
            }
        }
    }

    if (m.bFlags & (ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID)) {
        // A new position ends in the flight path: the line it goes to is
        // fetched while the CPR arithmetic runs (the list itself was asked for
        // ahead of the read's frames).
        if (a->position_list) {
            const auto &points = a->position_list->points;
            if (points.empty())
                __builtin_prefetch(a->position_list.get(), 1);
            else
                __builtin_prefetch(&points.back() + 1, 1);
        }
        // Example with a stored pos_nuc of 7: NUC 7 or 8 is taken, 6 is taken as one below, and 5
        // is taken only once the stored position is over 60 s old.
        if (m.nuc_p >= a->pos_nuc || m.nuc_p + 1 == a->pos_nuc ||
            current_ts - a->position.timestamp > 60) {
            zp_update_cpr_position(a, m, current_ts);
        }
    }

    if (m.bFlags & ZP_MODES_FLAG_CALLSIGN_VALID) {
        // The callsign may fill its array without a terminator, so its length is bounded by the
        // array size.
        const size_t length = strnlen(m.callsign, sizeof(m.callsign));
        if (auto text = zp_trim_string(std::string_view(m.callsign, length))) {
            // Message types above 19 make the callsign questionable, so it needs fourteen equal
            // reports instead of four.
            zp_aircraft_set_callsign(a, text->c_str(), m.msgtype > 19);
        }
        // An unconfirmed (or blank) callsign is not passed on.
        if (!a->callsign_is_valid) m.bFlags &= ~ZP_MODES_FLAG_CALLSIGN_VALID;
    }

    if (m.bFlags & ZP_MODES_FLAG_SQUAWK_VALID) {
        // "%04X" of the code, written out by hand: this runs for most frames.
        static constexpr char digits[] = "0123456789ABCDEF";
        // The mask keeps every nibble index within the 16-entry table. A code of 0x1200 gives
        // "1200".
        const unsigned code = static_cast<unsigned>(m.squawk) & 0xFFFFu;
        const char text[5] = {digits[code >> 12], digits[(code >> 8) & 0xF],
                              digits[(code >> 4) & 0xF], digits[code & 0xF], '\0'};
        zp_aircraft_set_squawk(a, m.squawk, text, false);
        if (!a->squawk_is_valid) m.bFlags &= ~ZP_MODES_FLAG_SQUAWK_VALID;
    }

    // The position logic above may have moved the aircraft to or from MLAT.
    const bool track_is_mlat = a->bFlags & ZP_MODES_FLAG_MLAT;
    if (m.bFlags & ZP_MODES_FLAG_HEADING_VALID) {
        if (track_is_mlat) {
            a->mlat_heading = m.heading;
            if (m.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) a->mlat_vert_rate = m.vert_rate;
        } else {
            a->heading = m.heading;
            ZP_DIRTY(a, heading);
            if (m.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) {
                a->vert_rate = m.vert_rate;
                ZP_DIRTY(a, vert_rate);
            }
        }
    } else if (m.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) {
        if (track_is_mlat) {
            a->mlat_vert_rate = m.vert_rate;
        } else {
            a->vert_rate = m.vert_rate;
            ZP_DIRTY(a, vert_rate);
        }
    }

    // Each on-ground frame forces altitude and vertical rate to 0 and marks them dirty even when
    // unchanged. is_on_ground is dirtied only on an actual change.
    if (has(m.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_ON_GROUND)) {
        if (!a->is_on_ground) ZP_DIRTY(a, is_on_ground);
        a->is_on_ground = true;
        a->altitude = 0;
        a->vert_rate = 0;
        ZP_DIRTY(a, altitude);
        ZP_DIRTY(a, vert_rate);
    } else {
        if (a->is_on_ground) ZP_DIRTY(a, is_on_ground);
        a->is_on_ground = false;
    }

    if (m.bFlags & ZP_MODES_FLAG_CATEGORY_VALID) {
        // Written only when it changes: this runs for every identification message.
        if (a->category_string[0] == '\0' || a->category != m.category)
            std::snprintf(a->category_string, sizeof(a->category_string), "%X", m.category);
        a->category = m.category;
        ZP_DIRTY(a, category);
    }
    if (m.bFlags & ZP_MODES_FLAG_HAE_DELTA_VALID) {
        a->hae_delta = m.hae_delta;
        ZP_DIRTY(a, hae_delta);
    }

    // Applied before the flags are merged, so the temperature and wind steps below already see
    // this frame's values.
    zp_apply_commb(a, m, current_ts);

    // The multilateration mark of a frame says where that frame came from, not
    // what the aircraft is: only the position logic moves an aircraft to or
    // from the MLAT track, so an aircraft with its own ADS-B position keeps it.
    a->bFlags |= m.bFlags & ~ZP_MODES_FLAG_MLAT;

    // Temperature and wind come from the 5,0 and 6,0 values alone: worked out
    // again only when one of them arrived, not on every frame of the aircraft.
    constexpr uint32_t bds50_bds60_values =
        ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
        ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
        ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID | ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID |
        ZP_MODES_FLAG_BDS60_MACH_VALID;
    // The checks below use the record's flags, so values from earlier frames combine with this
    // frame's new ones.
    if ((m.bFlags & bds50_bds60_values) == 0) return;
    if (has(a->bFlags, ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID)) {
        zp_aircraft_set_oat(a);
    }
    if (has(a->bFlags, ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
                           ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID |
                           ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
                           ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID)) {
        zp_aircraft_set_wind_components(a);
    }
}

void zp_update_aircraft_30003(const zp_30003_packet &packet) {
    // The record's times use the monotonic clock, while the realtime test compares the packet's
    // calendar time with UTC.
    const zp_timestamp monotonic_now = zp_current_monotonic_time_secs();
    const zp_timestamp utc_now = zp_current_utc_time_secs();
    time_t generated = 0;
    time_t logged = 0;
    if (!zp_30003_time(packet.date_time_generated, &generated) ||
        !zp_30003_time(packet.date_time_logged, &logged)) {
        return;
    }
    // Generated and logged times more than 60 s apart reject the packet.
    if (std::fabs(std::difftime(generated, logged)) > 60) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "30003 data packet is not realtime");
        return;
    }
    // More than 45000 s (12.5 hours) from the current UTC time rejects the packet.
    if (std::fabs(static_cast<double>(generated) - utc_now) > 45000) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "30003 data is not realtime - possibly playback data");
        return;
    }
    uint32_t address = 0;
    if (!packet.hex_code || !zp_parse_hex_address(*packet.hex_code, &address)) return;
    // The record is added without the table lock, then looked up again under it. If it is gone by
    // then, the packet is dropped.
    zp_add_aircraft(address);

    // The range message is written after the lock is released.
    enum class range_note { none, jaero, other } note = range_note::none;
    double far_distance = 0;
    // Copied while the lock is held, so the message written after release does not read the
    // record.
    char adshex[7] = {};
    {
        zp_aircraft_table_lock guard;
        zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
        if (!a) return;
        a->messages += 1;
        a->last_seen_time = monotonic_now;

        if (packet.altitude) {
            a->altitude = zp_text_to_int(*packet.altitude);
            ZP_DIRTY(a, altitude);
            a->bFlags |= ZP_MODES_FLAG_ALTITUDE_VALID;
        }
        if (packet.heading) {
            a->heading = zp_text_to_int(*packet.heading);
            ZP_DIRTY(a, heading);
            a->bFlags |= ZP_MODES_FLAG_HEADING_VALID;
        }
        if (packet.speed) {
            a->speed = zp_text_to_int(*packet.speed);
            ZP_DIRTY(a, speed);
            a->bFlags |= ZP_MODES_FLAG_SPEED_VALID;
        }
        if (packet.vertical_rate) {
            a->vert_rate = zp_text_to_int(*packet.vertical_rate);
            ZP_DIRTY(a, vert_rate);
            a->bFlags |= ZP_MODES_FLAG_VERT_RATE_VALID;
        }

        if (packet.latitude && packet.longitude) {
            const double lat = std::atof(packet.latitude->c_str());
            const double lon = std::atof(packet.longitude->c_str());
            // Text that is no coordinate must not become a position.
            const bool usable = std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 &&
                                std::fabs(lon) <= 180;
            // The ignore-range setting skips the distance check. Without it, and without a valid
            // receiver location, a usable position is dropped with no message.
            if (usable && zp_settings_get_ignore_range_30003()) {
                zp_update_aircraft_position(a, lat, lon, monotonic_now);
                a->bFlags |= ZP_MODES_FLAG_POSITION_VALID;
            } else if (usable && zp_user_location_is_valid()) {
                const double d = zp_greatcircle_check(zp_settings_get_user_latitude(),
                                                      zp_settings_get_user_longitude(), lat, lon);
                if (d <= ZP_CPR_MAX_RANGE_M) {
                    zp_update_aircraft_position(a, lat, lon, monotonic_now);
                    a->bFlags |= ZP_MODES_FLAG_POSITION_VALID;
                } else {
                    note = zp_settings_get_data_format() == ZP_RECEIVER_FORMAT_JAERO
                               ? range_note::jaero
                               : range_note::other;
                    far_distance = d;
                    std::memcpy(adshex, a->adshex, sizeof(adshex));
                }
            }
        }

        if (packet.callsign) {
            auto text = zp_trim_string(*packet.callsign);
            // A callsign whose first eight characters are '@' is ignored. A shorter text compares
            // unequal and is used.
            if (text && text->compare(0, 8, "@@@@@@@@") != 0) {
                zp_aircraft_set_callsign(a, text->c_str(), false);
                // The validity bit follows the confirmation state on every packet, set or cleared.
                if (a->callsign_is_valid) {
                    a->bFlags |= ZP_MODES_FLAG_CALLSIGN_VALID;
                } else {
                    a->bFlags &= ~ZP_MODES_FLAG_CALLSIGN_VALID;
                }
            }
        }

        if (packet.squawk) {
            char text[5];
            // snprintf keeps at most four characters, so "77001" becomes "7700".
            std::snprintf(text, sizeof(text), "%s", packet.squawk->c_str());
            // Confirmation goes by text here, and the number passed and then stored is 0.
            zp_aircraft_set_squawk(a, 0, text, true);
            if (a->squawk_is_valid) {
                a->bFlags |= ZP_MODES_FLAG_SQUAWK_VALID;
            } else {
                a->bFlags &= ~ZP_MODES_FLAG_SQUAWK_VALID;
            }
        }
    }

    // Written after the lock is released, from the copies taken inside the block.
    if (note == range_note::jaero) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Data too far away for 30003 data format, please contact %s if this is "
                          "ADS-C data",
                          ZP_SUPPORT_CONTACT);
    } else if (note == range_note::other) {
        zp_log_write_args(zp_client_log, TERMINAL, VERBOSE,
                          "Data too far away for 30003 data format: %f, %s", far_distance, adshex);
    }
}

// Expects an object keyed by hex address, each value an array holding registration, flight number,
// route and type in that order. Input that is not an object is ignored. Entries with bad keys,
// non-array values or unknown aircraft are skipped. A missing or non-string element empties its
// field. The lock covers the whole loop.
void zp_update_aircraft_metadata(const nlohmann::ordered_json &metadata) {
    if (!metadata.is_object()) return;
    zp_aircraft_table_lock guard;
    for (const auto &item : metadata.items()) {
        const std::string &name = item.key();
        const nlohmann::ordered_json &value = item.value();
        uint32_t address = 0;
        if (!value.is_array() || !zp_parse_hex_address(name, &address)) continue;
        zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
        if (!a) continue;
        ZP_DIRTY(a, has_server_metadata);
        a->has_server_metadata = true;
        auto element = [&value](size_t i) -> std::string_view {
            // The view refers to the string inside the JSON and is used at once by zp_copy_field,
            // while metadata is still alive.
            if (i >= value.size() || !value[i].is_string()) return {};
            return value[i].get_ref<const std::string &>();
        };
        zp_copy_field(a->reg, element(0));
        zp_copy_field(a->flightno, element(1));
        zp_copy_field(a->route, element(2));
        zp_copy_field(a->type, element(3));
    }
}
