// zp_community_json: /data/aircraft.json and /data/receiver.json, the two files
// the open decoders (the dump1090 family, readsb) write, in their layout, so
// that the community's map pages, graphs and feed scripts can read this client.
// Member names, units and meanings are theirs: feet, knots, degrees, seconds;
// a member is left out when its value is unknown.
//
// The values are the web view's (/ajax/aircraft) under other names, read by the
// same rules: the same position (own, or a recent MLAT one), the same Comm-B
// ageing, the same instant of the NTP-corrected clock.
//
// Locking: the aircraft table mutex is held for one pass that copies the
// records; the text is written after it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inc/zp_helpers.h"

// How often, in milliseconds, the file is worth fetching again (receiver.json's
// "refresh"): the table changes with every frame, the map pages poll this often.
inline constexpr int ZP_COMMUNITY_REFRESH_MS = 1000;

// aircraft.json at the instant utc_now / mono_now (the same instant on the two
// clocks), with `messages` the Mode S messages counted since the start. Takes
// the aircraft mutex. nullopt when memory runs out.
std::optional<std::string> zp_community_aircraft_json_at(zp_timestamp utc_now,
                                                         zp_timestamp mono_now, uint64_t messages);
// The same now.
std::optional<std::string> zp_community_aircraft_json();
// receiver.json.
std::string zp_community_receiver_json();
