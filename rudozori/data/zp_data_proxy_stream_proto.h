// zp_data_proxy_stream_proto: fills the client-to-server messages of the
// streaming upload channel from the client's state (settings, statistics, the
// NTP clock, one aircraft record) and frees what the filling allocated.
//
// Each pack wrapper fills a record that the caller initialised with the
// generated init function and returns true; one that allocates returns false
// when memory runs out (what it allocated so far is still released by the
// matching free wrapper). The free wrappers release only what the pack wrapper
// allocated, never the record itself. Strings and arrays here are allocated
// with malloc because the generated C code and protobuf-c own the layout.
//
// Locking: none taken here. zp_pack_c2s_upload_payload reads an aircraft
// record, so its caller holds zp_aircraft_list_mutex; everything it needs from
// the record, the callsign included, is copied into the message, so the
// message stays valid after the lock is released and the aircraft is gone.
#pragma once

#include <cstdint>

#include "../inc/zp_helpers.h"
#include "../ntp/zp_ntp_manager.h"
#include "zp_stream.pb-c.h"

struct zp_aircraft;

inline constexpr uint32_t ZP_STREAM_POLAR_BANDS = 64;
inline constexpr uint32_t ZP_STREAM_POLAR_ANGLES = 360;
// An aircraft positioned by multilateration carries this visibility flag.
inline constexpr int32_t ZP_STREAM_VIS_FLAG_MLAT = 13;
// The rate the service assumes when none is sent.
inline constexpr int32_t ZP_STREAM_DEFAULT_UPLOAD_RATE = 10;

// Doubles as int32, truncated toward zero and saturating at the int32 range;
// false for NaN, so that the caller leaves the field out rather than send garbage.
bool zp_stream_to_int32(double value, int32_t *out);
// Rounded to the nearest integer first (halves away from zero), then as above.
bool zp_stream_round_to_int32(double value, int32_t *out);
// As a float, clamped to the float range; false for NaN.
bool zp_stream_to_float(double value, float *out);

bool zp_pack_c2s_auth_request(ZPC__C2SAuthRequest *record);
void zp_free_c2s_auth_request(ZPC__C2SAuthRequest *record);

// From the NTP state snapshot; the other overload takes a fresh one.
bool zp_pack_c2s_time(ZPC__C2STime *record, const zp_ntp_state_snapshot &snapshot);
bool zp_pack_c2s_time(ZPC__C2STime *record);
void zp_free_c2s_time(ZPC__C2STime *record);

// The since-last-tick counters are taken with one atomic exchange each, so no
// message counted between the read and the reset is lost. A caller whose
// write fails gives them back with zp_restore_c2s_client_tick_counts.
bool zp_pack_c2s_client_tick(ZPC__C2SClientTick *record);
void zp_restore_c2s_client_tick_counts(const ZPC__C2SClientTick *record);
void zp_free_c2s_client_tick(ZPC__C2SClientTick *record);

bool zp_pack_c2s_client_metadata(ZPC__C2SClientMetadata *record, bool include_polar_data);
void zp_free_c2s_client_metadata(ZPC__C2SClientMetadata *record);

// 64 bands x 360 bearings, band-major, whole nautical miles.
bool zp_pack_c2s_polar_data(ZPC__C2SClientMetadata__PolarData *record);
void zp_free_c2s_polar_data(ZPC__C2SClientMetadata__PolarData *record);

// One aircraft: the fields whose dirty bit (and validity flag, where it has
// one) is set. current_ts is UTC, current_monotonic_ts the same instant on the
// monotonic clock. Caller holds zp_aircraft_list_mutex; the wrapper neither
// clears dirty bits nor takes locks.
bool zp_pack_c2s_upload_payload(ZPC__C2SUploadPayload *record, const zp_aircraft *aircraft,
                                zp_timestamp current_ts, zp_timestamp current_monotonic_ts);
void zp_free_c2s_upload_payload(ZPC__C2SUploadPayload *record);
