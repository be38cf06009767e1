// zp_aircraft_manager: the table of aircraft in view — creation, look-up,
// pruning, the multilateration state the MLAT client reports, and the JSON
// views of the table (local web interface, upload, single flight path).
//
// The table keeps its records in arrival order (a list linked through
// zp_aircraft::next, oldest first) with an index by address beside it, so that
// find, add and remove do not grow with the number of aircraft. The index owns
// the records.
//
// Locking: zp_aircraft_list_mutex (not recursive) guards the table and every
// aircraft record. It may be held while taking the NTP mutex, the MLAT buffer
// mutex or the MLAT connection mutex, never the other way round. The polar
// range table of the statistics is cleared under it too. Each function says
// whether it takes the mutex or expects the caller to hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "zp_aircraft.h"

extern std::mutex zp_aircraft_list_mutex;

void zp_aircraft_list_lock();
void zp_aircraft_list_unlock();

// Holds the mutex for the frames of one receiver read, with one reading of the
// monotonic clock for all of them: the reader locks once per read (a few
// times a second) instead of several times per frame. Inside it, on this
// thread, every function here that takes the mutex uses the one held.
// Batches do not nest.
class zp_aircraft_batch {
public:
    zp_aircraft_batch();
    ~zp_aircraft_batch();
    zp_aircraft_batch(const zp_aircraft_batch &) = delete;
    zp_aircraft_batch &operator=(const zp_aircraft_batch &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// The mutex for code that may run inside a batch: taken unless this thread's
// batch holds it.
class zp_aircraft_table_lock {
public:
    zp_aircraft_table_lock();
    ~zp_aircraft_table_lock();
    zp_aircraft_table_lock(const zp_aircraft_table_lock &) = delete;
    zp_aircraft_table_lock &operator=(const zp_aircraft_table_lock &) = delete;

private:
    bool owns_;
};

// The monotonic time a frame is taken at: the batch's reading inside a batch
// on this thread, the clock now outside one.
zp_timestamp zp_aircraft_frame_time();

// The mutex is a static object; these only keep the start-up and shutdown
// order of the client. Initialising cannot fail.
bool zp_init_aircraft_manager();
void zp_shutdown_aircraft_manager();

// The aircraft with that address, or null. With lock true the mutex is held
// for the search only; callers that keep using the record hold the mutex
// themselves and pass false. prev (may be null) receives the record before it
// in the table, null when it is the head.
zp_aircraft *zp_find_aircraft(uint32_t decimal_adshex, zp_aircraft **prev, bool lock);
// Asks the caches for what these frames will touch before they are taken: the
// records' index slots, then their first cache lines, then for positions the
// flight path list and the polar cell of the last position. A read's frames
// come after a wait in which all of it has left the caches, and each frame's
// work otherwise waits for its misses one after the other; asked for together,
// they arrive in about the time of one. A hint only: unknown addresses are
// passed over. Caller holds the mutex.
void zp_prefetch_aircraft(std::span<const zp_frame_hint> frames);
// Creates a record for the address at the end of the table (takes the mutex).
// False when the address is already known.
bool zp_add_aircraft(uint32_t decimal_adshex);
// Removes and frees the record with its flight path. Caller holds the mutex.
bool zp_remove_aircraft(uint32_t decimal_adshex);
// Removes the aircraft not heard for the aircraft_timeout setting (twice that
// on the ground). Takes the mutex.
void zp_prune_aircraft_list();
// The same with the clock and the timeout given; caller holds the mutex.
void zp_prune_aircraft_list_at(zp_timestamp now_monotonic, int timeout_secs);
// Removes every record (used when the clock jumps). Takes the mutex.
void zp_empty_aircraft_list();

// Head of the table (oldest record); iterate through next. Caller holds the
// mutex while iterating.
zp_aircraft *zp_aircraft_list_ptr();
// Number of records. Caller holds the mutex.
size_t zp_aircraft_count();

// --- multilateration (caller holds the mutex) ------------------------------
// Ignored for unknown addresses and for aircraft with their own ADS-B position.
void zp_aircraft_update_mlat_results(uint32_t decimal_adshex, double lat, double lon,
                                     double altitude, double heading, double speed,
                                     double vert_rate, zp_timestamp timestamp);
void zp_aircraft_set_mlat_tracking_state(uint32_t decimal_adshex, bool state);
void zp_aircraft_set_mlat_clock_sync_tracking_state(uint32_t decimal_adshex, bool state);
void zp_aircraft_reset_all_mlat_tracking_states();

// --- JSON views --------------------------------------------------------------
// Comm-B data older than this (seconds) is no longer shown, and its flags are
// cleared in the record.
inline constexpr zp_timestamp ZP_COMMB_MAX_AGE = 10;
// An MLAT track is shown for this long (seconds) after its last result.
inline constexpr zp_timestamp ZP_MLAT_MAX_AGE = 60;
// Clears the flags of the Comm-B values older than ZP_COMMB_MAX_AGE, as every
// view does before it reads a record. Caller holds the mutex.
void zp_aircraft_age_commb(zp_aircraft *aircraft, zp_timestamp mono_now);
// The local web interface's view. Ages the records: the flags of Comm-B values
// older than 10 s are cleared. utc_now / mono_now are the same instant on the
// two clocks. Caller holds the mutex.
nlohmann::ordered_json zp_aircraft_json_at(bool include_flightpaths, zp_timestamp utc_now,
                                           zp_timestamp mono_now);
// The same at the NTP state snapshot's instant. Caller holds the mutex.
nlohmann::ordered_json zp_aircraft_json(bool include_flightpaths);
// Serialized web view, the text of zp_aircraft_json. Takes the mutex only to
// copy the records; the text is written after it is released.
std::optional<std::string> zp_aircraft_json_string(bool include_flightpaths);
// The same at the given instant. Takes the mutex.
std::optional<std::string> zp_aircraft_json_string_at(bool include_flightpaths,
                                                      zp_timestamp utc_now, zp_timestamp mono_now);
// The upload view: aircraft seen since since_ts (monotonic) with more than 5
// messages. current_ts is UTC, current_monotonic_ts the same instant on the
// monotonic clock. Ages the records like the web view. Caller holds the mutex.
nlohmann::ordered_json zp_aircraft_json_server(zp_timestamp since_ts, zp_timestamp current_ts,
                                               zp_timestamp current_monotonic_ts);
// The flight path of the aircraft whose address text (first 6 characters)
// matches, as [[lat, lon, altitude, speed, utc], ...]; nullopt when it has no
// path. Takes the mutex.
std::optional<std::string> zp_aircraft_flightpath_json_string(const char *adshex);
// The same at the given instant. Takes the mutex.
std::optional<std::string> zp_aircraft_flightpath_json_string_at(const char *adshex,
                                                                 zp_timestamp utc_now,
                                                                 zp_timestamp mono_now);
