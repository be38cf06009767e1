#include "zp_aircraft_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "ntp/zp_ntp_manager.h"
#include "zp_settings_manager.h"

std::mutex zp_aircraft_list_mutex;

// Arrival order: head (oldest) and tail (newest), null together.
static zp_aircraft *zp_aircraft_list = nullptr;
static zp_aircraft *zp_last_aircraft = nullptr;
// Owns the records; keyed by address.
static std::unordered_map<uint32_t, std::unique_ptr<zp_aircraft>> zp_aircraft_index;

void zp_aircraft_list_lock() {
    zp_aircraft_list_mutex.lock();
}
void zp_aircraft_list_unlock() {
    zp_aircraft_list_mutex.unlock();
}

bool zp_init_aircraft_manager() {
    // A clock jump makes every stored time meaningless: the NTP manager empties
    // the table through this hook.
    zp_ntp_on_clock_jump = zp_empty_aircraft_list;
    return true;
}

void zp_shutdown_aircraft_manager() {
    zp_ntp_on_clock_jump = nullptr;
}

static zp_aircraft *zp_find_aircraft_unlocked(uint32_t decimal_adshex, zp_aircraft **prev) {
    auto it = zp_aircraft_index.find(decimal_adshex);
    zp_aircraft *aircraft = it == zp_aircraft_index.end() ? nullptr : it->second.get();
    if (prev) *prev = aircraft ? aircraft->prev : nullptr;
    return aircraft;
}

zp_aircraft *zp_find_aircraft(uint32_t decimal_adshex, zp_aircraft **prev, bool lock) {
    if (!lock) return zp_find_aircraft_unlocked(decimal_adshex, prev);
    std::lock_guard guard(zp_aircraft_list_mutex);
    return zp_find_aircraft_unlocked(decimal_adshex, prev);
}

bool zp_add_aircraft(uint32_t decimal_adshex) {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft *aircraft = nullptr;
    try {
        auto [it, inserted] = zp_aircraft_index.try_emplace(decimal_adshex);
        if (!inserted) return false;
        try {
            it->second = std::make_unique<zp_aircraft>();
        } catch (const std::bad_alloc &) {
            zp_aircraft_index.erase(it);
            throw;
        }
        aircraft = it->second.get();
    } catch (const std::bad_alloc &) {
        return false;  // a later frame creates it
    }
    aircraft->decimal_adshex = decimal_adshex;
    std::snprintf(aircraft->adshex, sizeof(aircraft->adshex), "%06X", decimal_adshex & 0xFFFFFFu);
    aircraft->prev = zp_last_aircraft;
    if (zp_last_aircraft) {
        zp_last_aircraft->next = aircraft;
    } else {
        zp_aircraft_list = aircraft;
    }
    zp_last_aircraft = aircraft;
    return true;
}

bool zp_remove_aircraft(uint32_t decimal_adshex) {
    auto it = zp_aircraft_index.find(decimal_adshex);
    if (it == zp_aircraft_index.end()) return false;
    zp_aircraft *aircraft = it->second.get();
    if (aircraft->prev) {
        aircraft->prev->next = aircraft->next;
    } else {
        zp_aircraft_list = aircraft->next;
    }
    if (aircraft->next) {
        aircraft->next->prev = aircraft->prev;
    } else {
        zp_last_aircraft = aircraft->prev;
    }
    zp_aircraft_index.erase(it);  // frees the record and its flight path
    return true;
}

void zp_prune_aircraft_list_at(zp_timestamp now_monotonic, int timeout_secs) {
    const double timeout = timeout_secs;
    zp_aircraft *aircraft = zp_aircraft_list;
    while (aircraft) {
        zp_aircraft *next = aircraft->next;
        const double limit = now_monotonic - (aircraft->is_on_ground ? 2 * timeout : timeout);
        // Truncated toward zero: an aircraft 0.5 s inside the limit already goes.
        const double left = aircraft->last_seen_time - limit;
        if (static_cast<long long>(left) <= 0) zp_remove_aircraft(aircraft->decimal_adshex);
        aircraft = next;
    }
}

void zp_prune_aircraft_list() {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_prune_aircraft_list_at(zp_current_monotonic_time_secs(), zp_settings_get_aircraft_timeout());
}

void zp_empty_aircraft_list() {
    std::lock_guard guard(zp_aircraft_list_mutex);
    zp_aircraft_list = nullptr;
    zp_last_aircraft = nullptr;
    zp_aircraft_index.clear();
}

zp_aircraft *zp_aircraft_list_ptr() {
    return zp_aircraft_list;
}

size_t zp_aircraft_count() {
    return zp_aircraft_index.size();
}

// The values come from the MLAT server: a NaN or a number beyond int must not
// reach the conversion (undefined behaviour); they become 0 or the nearest int.
static int zp_truncate_to_int(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::clamp(value, -2147483648.0, 2147483647.0));
}

void zp_aircraft_update_mlat_results(uint32_t decimal_adshex, double lat, double lon,
                                     double altitude, double heading, double speed,
                                     double vert_rate, zp_timestamp timestamp) {
    zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr);
    if (!aircraft) return;
    if ((aircraft->bFlags & ZP_MODES_FLAG_POSITION_VALID) &&
        !(aircraft->bFlags & ZP_MODES_FLAG_MLAT)) {
        return;  // its own ADS-B position is better
    }
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
        return;  // no position at all
    }
    aircraft->mlat_altitude = zp_truncate_to_int(altitude);
    aircraft->mlat_heading = zp_truncate_to_int(heading);
    aircraft->mlat_speed = zp_truncate_to_int(speed);
    aircraft->mlat_vert_rate = zp_truncate_to_int(vert_rate);
    aircraft->mlat_seen_time = timestamp;
    zp_update_aircraft_position(aircraft, lat, lon, timestamp);
}

void zp_aircraft_set_mlat_tracking_state(uint32_t decimal_adshex, bool state) {
    if (zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr)) {
        aircraft->tracking_for_mlat = state;
    }
}

void zp_aircraft_set_mlat_clock_sync_tracking_state(uint32_t decimal_adshex, bool state) {
    if (zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr)) {
        aircraft->tracking_for_mlat_clock_sync = state;
    }
}

void zp_aircraft_reset_all_mlat_tracking_states() {
    for (zp_aircraft *aircraft = zp_aircraft_list; aircraft; aircraft = aircraft->next) {
        aircraft->tracking_for_mlat = false;
        aircraft->tracking_for_mlat_clock_sync = false;
    }
}

// --- JSON views ----------------------------------------------------------------

namespace {

using ordered_json = nlohmann::ordered_json;

// Comm-B data older than this is no longer shown, and its flags are cleared.
constexpr zp_timestamp ZP_COMMB_MAX_AGE = 10;
// An MLAT track is shown for this long after its last result.
constexpr zp_timestamp ZP_MLAT_MAX_AGE = 60;

// Whole numbers are written without a fraction, as the service and the pages
// have always received them.
ordered_json zp_json_number(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
        return static_cast<int64_t>(value);
    }
    return value;
}

// A monotonic time as whole UTC seconds.
struct zp_utc_clock {
    zp_timestamp utc_now;
    zp_timestamp mono_now;
    double exact(zp_timestamp t) const { return zp_monotonic_time_to_utc(t, mono_now, utc_now); }
    int64_t operator()(zp_timestamp t) const { return static_cast<int64_t>(std::floor(exact(t))); }
};

bool zp_fresh(zp_timestamp seen, zp_timestamp mono_now) {
    return seen != 0 && seen > mono_now - ZP_COMMB_MAX_AGE;
}

// The Comm-B members of both views, then OAT and wind. Registers that have
// gone stale lose their flags in the record (and OAT and wind with 5,0 or 6,0).
void zp_commb_json(ordered_json &o, zp_aircraft *a, const zp_utc_clock &utc) {
    const int f = a->bFlags;
    if (zp_fresh(a->bds40_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID) {
            o["selected_altitude"] = zp_json_number(a->bds40_selected_altitude);
        }
        if (f & ZP_MODES_FLAG_BDS40_BAROMETER_VALID) {
            o["barometer"] = zp_json_number(a->bds40_barometer);
        }
        o["bds40_seen_time"] = utc(a->bds40_seen_time);
    } else {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID | ZP_MODES_FLAG_BDS40_BAROMETER_VALID);
    }
    if (zp_fresh(a->bds50_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID) {
            o["roll_angle"] = zp_json_number(a->bds50_roll_angle);
        }
        if (f & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID) {
            o["track_angle"] = zp_json_number(a->bds50_track_angle);
        }
        if (f & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID) {
            o["ground_speed"] = zp_json_number(a->bds50_ground_speed);
        }
        if (f & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID) {
            o["true_air_speed"] = zp_json_number(a->bds50_true_air_speed);
        }
        o["bds50_seen_time"] = utc(a->bds50_seen_time);
    } else {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
              ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID);
        a->calcFlags &= ~(ZP_AIRCRAFT_CALC_WIND | ZP_AIRCRAFT_CALC_OAT);
    }
    if (zp_fresh(a->bds60_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID) {
            o["magnetic_heading"] = zp_json_number(a->bds60_magnetic_heading);
        }
        if (f & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID) {
            o["indicated_air_speed"] = zp_json_number(a->bds60_indicated_air_speed);
        }
        if (f & ZP_MODES_FLAG_BDS60_MACH_VALID) o["mach"] = zp_json_number(a->bds60_mach);
        o["bds60_seen_time"] = utc(a->bds60_seen_time);
    } else {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID |
              ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID);
        a->calcFlags &= ~(ZP_AIRCRAFT_CALC_WIND | ZP_AIRCRAFT_CALC_OAT);
    }
    if (zp_fresh(a->bds62_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID) {
            o["target_heading"] = zp_json_number(a->bds62_target_heading);
        }
        o["bds62_seen_time"] = utc(a->bds62_seen_time);
    } else {
        a->bFlags &= ~ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID;
    }
    if (a->calcFlags & ZP_AIRCRAFT_CALC_OAT) o["oat"] = zp_json_number(a->oat);
    if (a->calcFlags & ZP_AIRCRAFT_CALC_WIND) {
        o["wind_speed"] = zp_json_number(a->wind_speed);
        o["wind_direction"] = zp_json_number(a->wind_direction);
    }
}

// Altitude, heading, vertical rate and speed, each when its flag is set.
void zp_kinematics_json(ordered_json &o, const zp_aircraft *a) {
    if (a->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) o["altitude"] = a->altitude;
    if (a->bFlags & ZP_MODES_FLAG_HEADING_VALID) o["heading"] = a->heading;
    if (a->bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) o["vert_rate"] = a->vert_rate;
    if (a->bFlags & ZP_MODES_FLAG_SPEED_VALID) o["speed"] = a->speed;
}

ordered_json zp_flightpath_json(const zp_lat_lon_list &path, const zp_utc_clock &utc) {
    ordered_json points = ordered_json::array();
    for (const zp_lat_lon &p : path.points) {
        points.push_back(ordered_json::array(
            {zp_json_number(p.lat), zp_json_number(p.lon), p.altitude, p.speed, utc(p.timestamp)}));
    }
    return points;
}

std::string zp_serialize(const ordered_json &value) {
    // Texts from the air or cut to their field width may not be valid UTF-8.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string zp_fixed_text(const char *field, size_t width) {
    return std::string(field, strnlen(field, width));
}

ordered_json zp_aircraft_web_json(zp_aircraft *a, bool include_flightpaths,
                                  const zp_utc_clock &utc) {
    ordered_json o = ordered_json::object();
    const int f = a->bFlags;
    if (f & ZP_MODES_FLAG_CALLSIGN_VALID)
        o["callsign"] = zp_fixed_text(a->callsign, sizeof(a->callsign));
    o["is_mlat"] = false;
    if (f & ZP_MODES_FLAG_POSITION_VALID) {
        zp_kinematics_json(o, a);
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
        if (a->polar_distance != 0) {
            o["polar_distance"] = zp_json_number(a->polar_distance);
            o["polar_bearing"] = zp_json_number(a->polar_bearing);
        }
    } else if (a->mlat_seen_time != 0 && a->mlat_seen_time > utc.mono_now - ZP_MLAT_MAX_AGE) {
        o["is_mlat"] = true;
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
        o["altitude"] = (f & ZP_MODES_FLAG_ALTITUDE_VALID) ? a->altitude : a->mlat_altitude;
        o["heading"] = a->mlat_heading;
        o["vert_rate"] = a->mlat_vert_rate;
        o["speed"] = a->mlat_speed;
    } else {
        zp_kinematics_json(o, a);
    }
    if (f & ZP_MODES_FLAG_SQUAWK_VALID)
        o["squawk"] = zp_fixed_text(a->squawk_string, sizeof(a->squawk_string));
    o["reg"] = zp_fixed_text(a->reg, sizeof(a->reg));
    o["flightno"] = zp_fixed_text(a->flightno, sizeof(a->flightno));
    o["route"] = zp_fixed_text(a->route, sizeof(a->route));
    o["type"] = zp_fixed_text(a->type, sizeof(a->type));
    o["category"] = zp_fixed_text(a->category_string, sizeof(a->category_string));
    o["is_on_ground"] = a->is_on_ground;
    o["last_seen_time"] = utc(a->last_seen_time);
    o["age"] = static_cast<int64_t>(std::floor(utc.utc_now - utc.exact(a->last_seen_time)));
    if (a->position.timestamp != 0) o["pos_update_time"] = utc(a->position.timestamp);
    zp_commb_json(o, a, utc);
    if (include_flightpaths && a->position_list) {
        o["flightpath"] = zp_flightpath_json(*a->position_list, utc);
    }
    return o;
}

ordered_json zp_aircraft_server_json(zp_aircraft *a, const zp_utc_clock &utc) {
    ordered_json o = ordered_json::object();
    const int f = a->bFlags;
    const bool mlat = f & ZP_MODES_FLAG_MLAT;
    if (mlat) {
        o["vis_flag"] = 13;
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
        o["altitude"] = a->mlat_altitude;
        o["heading"] = a->mlat_heading;
        o["vert_rate"] = a->mlat_vert_rate;
        o["speed"] = a->mlat_speed;
    } else {
        zp_kinematics_json(o, a);
    }
    if (f & ZP_MODES_FLAG_CALLSIGN_VALID)
        o["callsign"] = zp_fixed_text(a->callsign, sizeof(a->callsign));
    if (f & ZP_MODES_FLAG_SQUAWK_VALID)
        o["squawk"] = zp_fixed_text(a->squawk_string, sizeof(a->squawk_string));
    if (f & ZP_MODES_FLAG_CATEGORY_VALID)
        o["category"] = zp_fixed_text(a->category_string, sizeof(a->category_string));
    if (f & ZP_MODES_FLAG_AIR_GROUND_VALID) o["is_on_ground"] = a->is_on_ground;
    if (f & ZP_MODES_FLAG_POSITION_VALID) {
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
    }
    o["has_server_metadata"] = a->has_server_metadata;
    zp_commb_json(o, a, utc);
    o["last_seen_time"] = utc(a->last_seen_time);
    if (mlat) {
        o["pos_update_time"] = utc(a->mlat_seen_time);
    } else if (a->position.timestamp != 0) {
        o["pos_update_time"] = utc(a->position.timestamp);
    }
    o["messages"] = a->messages;
    return o;
}

zp_aircraft *zp_find_by_adshex(const char *adshex) {
    if (!adshex || strnlen(adshex, 6) < 6) return nullptr;
    uint32_t address = 0;
    auto [end, ec] = std::from_chars(adshex, adshex + 6, address, 16);
    if (ec != std::errc() || end != adshex + 6) return nullptr;
    zp_aircraft *a = zp_find_aircraft_unlocked(address, nullptr);
    return a && std::strncmp(a->adshex, adshex, 6) == 0 ? a : nullptr;
}

}  // namespace

nlohmann::ordered_json zp_aircraft_json_at(bool include_flightpaths, zp_timestamp utc_now,
                                           zp_timestamp mono_now) {
    const zp_utc_clock utc{utc_now, mono_now};
    ordered_json root = ordered_json::object();
    char text[64];
    ordered_json user = ordered_json::object();
    std::snprintf(text, sizeof(text), "%0.5f", zp_settings_get_user_latitude());
    user["user_lat"] = text;
    std::snprintf(text, sizeof(text), "%0.5f", zp_settings_get_user_longitude());
    user["user_lon"] = text;
    user["user_time"] = zp_json_number(utc_now);
    root["user"] = std::move(user);
    ordered_json aircraft = ordered_json::object();
    for (zp_aircraft *a = zp_aircraft_list; a; a = a->next) {
        aircraft[a->adshex] = zp_aircraft_web_json(a, include_flightpaths, utc);
    }
    root["aircraft"] = std::move(aircraft);
    return root;
}

nlohmann::ordered_json zp_aircraft_json(bool include_flightpaths) {
    zp_ntp_state_snapshot snapshot;
    zp_ntp_get_state_snapshot(&snapshot);
    return zp_aircraft_json_at(include_flightpaths, snapshot.utc_timestamp,
                               snapshot.monotonic_timestamp);
}

std::optional<std::string> zp_aircraft_json_string(bool include_flightpaths) {
    ordered_json view;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        view = zp_aircraft_json(include_flightpaths);
    }
    return zp_serialize(view);
}

nlohmann::ordered_json zp_aircraft_json_server(zp_timestamp since_ts, zp_timestamp current_ts,
                                               zp_timestamp current_monotonic_ts) {
    const zp_utc_clock utc{current_ts, current_monotonic_ts};
    ordered_json root = ordered_json::object();
    for (zp_aircraft *a = zp_aircraft_list; a; a = a->next) {
        // A handful of messages may be noise that happened to pass the parity check.
        if (a->last_seen_time < since_ts || a->messages <= 5) continue;
        root[a->adshex] = zp_aircraft_server_json(a, utc);
    }
    return root;
}

std::optional<std::string> zp_aircraft_flightpath_json_string_at(const char *adshex,
                                                                 zp_timestamp utc_now,
                                                                 zp_timestamp mono_now) {
    ordered_json path;
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        zp_aircraft *a = zp_find_by_adshex(adshex);
        if (!a || !a->position_list) return std::nullopt;
        path = zp_flightpath_json(*a->position_list, zp_utc_clock{utc_now, mono_now});
    }
    return zp_serialize(path);
}

std::optional<std::string> zp_aircraft_flightpath_json_string(const char *adshex) {
    // Both clocks read outside the aircraft lock: the NTP lock may follow it, but
    // there is no need to hold it that long.
    const zp_timestamp mono_now = zp_current_monotonic_time_secs();
    const zp_timestamp utc_now = zp_ntp_current_utc_time_secs();
    return zp_aircraft_flightpath_json_string_at(adshex, utc_now, mono_now);
}
