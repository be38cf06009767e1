// zp_aircraft: the state kept for one aircraft of the shared table and the
// rules by which it changes — confirmation of callsign and squawk, the altitude
// rule, CPR position hand-off, Comm-B values with the outside air temperature
// and wind derived from them, the bounded flight path, SBS 30003 updates and
// the metadata the service sends back.
//
// Locking: every record is guarded by zp_aircraft_list_mutex (zp_aircraft_manager).
// zp_update_aircraft, zp_update_aircraft_30003 and zp_update_aircraft_metadata
// take it themselves and must be called without it; every other function here
// expects the caller to hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "decoders/zp_modes_decoder.h"
#include "zp_helpers.h"

struct zp_30003_packet;

// One point of the flight path (also the record's current position, of which
// only lat, lon and timestamp are used).
struct zp_lat_lon {
    double lat = 0;
    double lon = 0;
    zp_timestamp timestamp = 0;  // monotonic
    int speed = 0;
    int altitude = 0;
};

inline constexpr int ZP_FLIGHT_PATH_MAX_POINTS = 999;

// What a read-ahead of the receiver's bytes knows of a frame before the
// framing reaches it: which record, and whether it is an ADS-B position,
// whose flight path and polar statistics cell are asked for as well.
struct zp_frame_hint {
    uint32_t address = 0;
    bool position = false;
};

// The flight path, oldest point first. Appending and dropping the oldest point
// are constant time; at most ZP_FLIGHT_PATH_MAX_POINTS points are kept.
struct zp_lat_lon_list {
    std::deque<zp_lat_lon> points;
    int num_positions() const { return static_cast<int>(points.size()); }
};

// Change marks, lowest bit first. A field's bit is set whenever the field
// changes, is_dirty with every change; the streaming uploader clears the word
// after sending the aircraft.
struct zp_aircraft_dirty_flags {
    uint32_t is_dirty : 1;
    uint32_t callsign : 1;
    uint32_t adshex : 1;
    uint32_t squawk : 1;
    uint32_t position : 1;
    uint32_t category : 1;
    uint32_t altitude : 1;
    uint32_t hae_delta : 1;
    uint32_t heading : 1;
    uint32_t vert_rate : 1;
    uint32_t speed : 1;
    uint32_t is_on_ground : 1;
    uint32_t has_server_metadata : 1;
    uint32_t oat : 1;
    uint32_t bds40_seen_time : 1;
    uint32_t bds50_seen_time : 1;
    uint32_t bds60_seen_time : 1;
    uint32_t bds62_seen_time : 1;
    uint32_t bds40_selected_altitude : 1;
    uint32_t bds40_barometer : 1;
    uint32_t bds50_roll_angle : 1;
    uint32_t bds50_true_air_speed : 1;
    uint32_t bds50_track_angle : 1;
    uint32_t bds50_ground_speed : 1;
    uint32_t bds60_indicated_air_speed : 1;
    uint32_t bds60_magnetic_heading : 1;
    uint32_t bds60_mach : 1;
    uint32_t bds62_target_heading : 1;
    uint32_t wind_speed : 1;
    uint32_t wind_direction : 1;
    uint32_t unused : 2;
};
static_assert(sizeof(zp_aircraft_dirty_flags) == 4);

// calcFlags bits.
inline constexpr int ZP_AIRCRAFT_CALC_WIND = 0x1;
inline constexpr int ZP_AIRCRAFT_CALC_OAT = 0x2;

// One aircraft. Records are created zero-filled by zp_add_aircraft, owned by
// the table and linked in arrival order through next.
//
// Member order is for the caches: a receiver's frames come a few hundred at a
// time, and by the next batch an aircraft's record has usually left the
// caches. The members a frame reads or writes (look-up key, flags, the
// surveillance values, the squawk confirmation, the position and the CPR
// pairs) come first, in the record's first three cache lines; what a frame
// rarely touches (Comm-B values, callsign, MLAT state, upload and service
// metadata) follows.
struct alignas(64) zp_aircraft {
    // --- cache line 0: looked at by every frame
    uint32_t decimal_adshex = 0;
    zp_aircraft_dirty_flags dirty_flags{};
    int bFlags = 0;  // ZP_MODES_FLAG_* accumulated from every message
    int calcFlags = 0;
    int messages = 0;
    int altitude = 0;
    int speed = 0;
    int heading = 0;
    int vert_rate = 0;
    int hae_delta = 0;
    unsigned category = 0;
    int squawk = 0;  // hex-digit form: 7700 is 0x7700
    int squawk_shadow = 0;
    unsigned pos_nuc = 0;
    zp_timestamp last_seen_time = 0;
    // --- cache line 1
    uint64_t squawk_shadow_counter = 0;
    bool is_on_ground = false;
    bool squawk_is_valid = false;
    bool callsign_is_valid = false;
    char squawk_string[5] = {};
    char squawk_string_shadow[5] = {};
    zp_lat_lon position;
    std::unique_ptr<zp_lat_lon_list> position_list;  // null until the first position
    // --- cache line 2: CPR pairs
    int odd_cprlat = 0;
    int odd_cprlon = 0;
    int odd_cpralt = 0;
    unsigned odd_cprnuc = 0;
    zp_timestamp odd_cprtime = 0;
    uint64_t odd_cprcounter = 0;
    int even_cprlat = 0;
    int even_cprlon = 0;
    int even_cpralt = 0;
    unsigned even_cprnuc = 0;
    zp_timestamp even_cprtime = 0;
    uint64_t even_cprcounter = 0;
    // --- the rest: less often per frame
    double polar_bearing = 0;
    double polar_distance = 0;  // NM; 0 when never computed
    zp_timestamp bds40_seen_time = 0;
    zp_timestamp bds50_seen_time = 0;
    zp_timestamp bds60_seen_time = 0;
    zp_timestamp bds62_seen_time = 0;
    double bds40_selected_altitude = 0;
    double bds40_barometer = 0;
    double bds50_roll_angle = 0;
    double bds50_true_air_speed = 0;
    double bds50_track_angle = 0;
    double bds50_ground_speed = 0;
    double bds60_indicated_air_speed = 0;
    double bds60_magnetic_heading = 0;
    double bds60_mach = 0;
    double bds62_target_heading = 0;
    double oat = 0;             // degrees Celsius, two decimals
    double wind_speed = 0;      // knots, whole
    double wind_direction = 0;  // degrees the wind comes from, 0-359
    char callsign[16] = {};
    char callsign_shadow[16] = {};
    uint64_t callsign_shadow_counter = 0;
    char category_string[3] = {};
    char adshex[7] = {};
    int signal_strength = 0;
    int mlat_altitude = 0;
    int mlat_speed = 0;
    int mlat_heading = 0;
    int mlat_vert_rate = 0;
    zp_timestamp mlat_seen_time = 0;
    zp_timestamp altitude_seen_time = 0;
    bool tracking_for_mlat = false;
    bool tracking_for_mlat_clock_sync = false;
    zp_aircraft *next = nullptr;  // newer neighbour in the table, null at the tail
    zp_aircraft *prev = nullptr;  // older neighbour (the table unlinks in constant time)
    int32_t upload_rate = 0;  // seconds; 0 or less means the global rate
    zp_timestamp last_upload_time = 0;
    bool has_server_metadata = false;
    // Fixed-width texts from the service; always NUL-terminated (a value is cut
    // to the width minus one).
    char reg[20] = {};
    char flightno[20] = {};
    char route[255] = {};
    char type[11] = {};
};
// The per-frame members stay within the first three cache lines.
static_assert(offsetof(zp_aircraft, last_seen_time) + sizeof(zp_timestamp) <= 64);
static_assert(offsetof(zp_aircraft, position_list) + sizeof(void *) <= 128);
static_assert(offsetof(zp_aircraft, even_cprcounter) + sizeof(uint64_t) <= 192);

// --- update entries (take the aircraft list lock) --------------------------
// Applies one decoded message to its aircraft. May clear bits in message.bFlags
// (values that were refused or are not yet confirmed).
void zp_update_aircraft(zp_modes_message &message, zp_timestamp current_ts);
void zp_update_aircraft_30003(const zp_30003_packet &packet);
// {"<hex address>": [registration, flight number, route, type], ...}
void zp_update_aircraft_metadata(const nlohmann::ordered_json &metadata);

// --- record operations (caller holds the lock) -----------------------------
void zp_update_aircraft_position(zp_aircraft *aircraft, double lat, double lon,
                                 zp_timestamp timestamp);
void zp_aircraft_set_callsign(zp_aircraft *aircraft, const char *new_callsign,
                              bool is_questionable);
void zp_aircraft_set_squawk(zp_aircraft *aircraft, int new_squawk, const char *new_squawk_string,
                            bool compare_string);
void zp_aircraft_set_oat(zp_aircraft *aircraft);
void zp_aircraft_set_wind_components(zp_aircraft *aircraft);

// --- geodesy ---------------------------------------------------------------
// Great-circle distance in nautical miles.
double zp_geo_distance(double lat1, double lon1, double lat2, double lon2);
// Rhumb-line bearing from point 1 to point 2, reduced modulo 359 (so -1 is 358).
double zp_geo_direction(double lat1, double lon1, double lat2, double lon2);
// value wrapped into [start, end).
double zp_normalise(double value, double start, double end);
double deg2rad(double degrees);
double rad2deg(double radians);
