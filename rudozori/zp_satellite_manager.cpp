/*
 * Keeps the GPS receiver's satellite list and turns it into JSON as {"satellites": [...]}.
 * zp_satellite_manager_update_active_prns rebuilds the list from a list of PRNs and keeps the
 * details already known for PRNs seen before. A separate flag records that the list needs an
 * update. The list functions take no lock of their own, so callers bracket them with
 * zp_satellite_list_lock and zp_satellite_list_unlock. The flag functions and
 * zp_satellite_manager_json_string lock the mutex themselves.
 */
#include "zp_satellite_manager.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

std::mutex zp_satellite_list_mutex;

namespace {
// Guarded by zp_satellite_list_mutex.
std::vector<zp_satellite_info> zp_satellite_list;
bool zp_satellite_list_needs_update = false;

// The GPS reports single-precision values; widened as they are, 42.3 would be
// shown as 42.29999923706055. The shortest text that reads back as the same
// float gives the number the receiver meant.
double zp_satellite_json_number(float value) {
    if (!std::isfinite(value)) return value;  // serialized as null
    char text[32];
    // One byte is held back so that the terminator written at result.ptr always fits in text.
    const auto result = std::to_chars(text, text + sizeof(text) - 1, value);
    *result.ptr = '\0';
    // For example, 42.3f becomes the text "42.3", which reads back as the double 42.3 rather than
    // the widened 42.29999923706055.
    return std::strtod(text, nullptr);
}
}  // namespace

bool zp_init_satellite_manager() {
    return true;
}

void zp_shutdown_satellite_manager() {}

void zp_satellite_list_lock() {
    zp_satellite_list_mutex.lock();
}

void zp_satellite_list_unlock() {
    zp_satellite_list_mutex.unlock();
}

void zp_satellite_manager_update_active_prns(const uint8_t *prns, uint8_t count) {
    // A null prns gives an empty list whatever count is, so get_list then returns nullptr.
    std::vector<zp_satellite_info> list(prns ? count : 0);
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].sv_prn = prns[i];
        // With the same PRN listed twice before, the later entry's details win.
        for (const auto &old : zp_satellite_list)
            if (old.sv_prn == prns[i]) list[i] = old;
    }
    // A PRN missing from the new list loses its details; if it shows up again later, it starts
    // from default values.
    zp_satellite_list = std::move(list);
}

zp_satellite_info *zp_satellite_manager_get_list() {
    // The pointer stays valid only until the next update replaces the vector, so use it while the
    // lock is held.
    return zp_satellite_list.empty() ? nullptr : zp_satellite_list.data();
}

uint8_t zp_satellite_manager_get_satellite_count() {
    return static_cast<uint8_t>(zp_satellite_list.size());
}

void zp_satellite_manager_set_needs_update(bool needs_update) {
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_list_needs_update = needs_update;
}

bool zp_satellite_manager_get_needs_update() {
    std::lock_guard lock(zp_satellite_list_mutex);
    return zp_satellite_list_needs_update;
}

bool zp_satellite_manager_take_needs_update() {
    std::lock_guard lock(zp_satellite_list_mutex);
    // The flag is read and cleared in one locked step, so a set that comes in between cannot be
    // lost.
    return std::exchange(zp_satellite_list_needs_update, false);
}

nlohmann::ordered_json zp_satellite_json() {
    auto satellites = nlohmann::ordered_json::array();
    for (const auto &s : zp_satellite_list) {
        nlohmann::ordered_json entry;
        entry["sv_prn"] = s.sv_prn;
        entry["channel_no"] = s.channel_no;
        entry["acquistion_flag"] = s.acquistion_flag;
        entry["ephemeris_flag"] = s.ephemeris_flag;
        entry["signal_level"] = zp_satellite_json_number(s.signal_level);
        entry["gps_time_of_last_measurement"] =
            zp_satellite_json_number(s.gps_time_of_last_measurement);
        entry["elevation_angle"] = zp_satellite_json_number(s.elevation_angle);
        entry["azimuth_angle"] = zp_satellite_json_number(s.azimuth_angle);
        entry["old_measurement_flag"] = s.old_measurement_flag;
        entry["int_msec_flag"] = s.int_msec_flag;
        entry["bad_data_flag"] = s.bad_data_flag;
        entry["data_collection_flag"] = s.data_collection_flag;
        entry["used_flags"] = s.used_flags;
        entry["used_timing"] = s.used_timing;
        entry["used_position"] = s.used_position;
        entry["sv_type"] = s.sv_type;
        satellites.push_back(std::move(entry));
    }
    nlohmann::ordered_json view;
    view["satellites"] = std::move(satellites);
    return view;
}

std::string zp_satellite_manager_json_string() {
    std::lock_guard lock(zp_satellite_list_mutex);
    // Do not call this while already holding zp_satellite_list_lock: std::mutex is not recursive.
    return zp_satellite_json().dump();
}
