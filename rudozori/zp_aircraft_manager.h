// zp_aircraft_manager: the table of aircraft in view.
//
// Locking: zp_aircraft_list_mutex (not recursive) guards the table and every
// aircraft record. It may be held while taking the NTP mutex, the MLAT buffer
// mutex or the MLAT connection mutex, never the other way round. The polar
// range table of the statistics is cleared under it too.
#pragma once

#include <mutex>

extern std::mutex zp_aircraft_list_mutex;

void zp_aircraft_list_lock();
void zp_aircraft_list_unlock();

#include <cstdint>

struct zp_aircraft;

// The aircraft with that address, or null. With lock true the mutex is held
// for the search only; callers that keep using the record hold the mutex
// themselves and pass false.
zp_aircraft *zp_find_aircraft(uint32_t decimal_adshex, zp_aircraft **prev, bool lock);
// Creates a record for the address at the end of the table (takes the mutex).
// False when the address is already known.
bool zp_add_aircraft(uint32_t decimal_adshex);
