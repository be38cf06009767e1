// zp_satellite_manager: the satellites that the receiver's GPS unit is
// tracking, a flag by which the web interface asks the GPS readers for fresh
// satellite data, and the JSON view of the list for the web interface.
//
// The list is replaced as a whole whenever the GPS reports which satellites it
// tracks; the readers then write each satellite's details into its entry.
// It starts empty and is kept across client restarts.
//
// Locking: zp_satellite_list_mutex guards the list, its count and the
// needs-update flag. The list getters and zp_satellite_manager_update_active_prns
// do not lock: their callers hold the mutex around the whole sequence of
// reads and writes. The needs-update accessors and the JSON string take it.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

struct zp_satellite_info {
    uint8_t sv_prn = 0;
    uint8_t channel_no = 0;  // counted from 1
    uint8_t acquistion_flag = 0;
    uint8_t ephemeris_flag = 0;
    float signal_level = 0;
    float gps_time_of_last_measurement = 0;
    float elevation_angle = 0;
    float azimuth_angle = 0;
    uint8_t old_measurement_flag = 0;
    uint8_t int_msec_flag = 0;
    uint8_t bad_data_flag = 0;
    uint8_t data_collection_flag = 0;
    uint8_t used_flags = 0;
    uint8_t used_timing = 0;    // bit 0 of used_flags
    uint8_t used_position = 0;  // bit 1 of used_flags
    uint8_t sv_type = 0;
};

extern std::mutex zp_satellite_list_mutex;

// The mutex is a static object; these only keep the client's start-up and
// shutdown order. Initialising cannot fail.
bool zp_init_satellite_manager();
void zp_shutdown_satellite_manager();

void zp_satellite_list_lock();
void zp_satellite_list_unlock();

// Replaces the list by one entry per PRN, in the order given. A satellite that
// was already listed keeps all its details; a new one has only sv_prn set.
// prns may be null when count is 0. Caller holds the mutex.
void zp_satellite_manager_update_active_prns(const uint8_t *prns, uint8_t count);
// First entry (null when the list is empty). Caller holds the mutex while using it.
zp_satellite_info *zp_satellite_manager_get_list();
// Caller holds the mutex.
uint8_t zp_satellite_manager_get_satellite_count();

// Takes the mutex.
void zp_satellite_manager_set_needs_update(bool needs_update);
bool zp_satellite_manager_get_needs_update();
// Whether fresh data was asked for, and the request cleared, in one step
// under the mutex: a request made between a test and a clear is not lost.
bool zp_satellite_manager_take_needs_update();

// {"satellites": [{...}, ...]} in list order. Caller holds the mutex.
nlohmann::ordered_json zp_satellite_json();
// The serialized view. Takes the mutex.
std::string zp_satellite_manager_json_string();
