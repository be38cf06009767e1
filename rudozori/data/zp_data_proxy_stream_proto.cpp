/*
 * Builds the client-to-server records of the streaming channel from settings, statistics, the NTP
 * snapshot and one aircraft record, and frees what building them allocated. The conversion helpers
 * turn doubles into int32 or float, clamping to the target range and reporting NaN as failure so
 * the caller can leave a field out. Pack wrappers allocate strings and sub-records with malloc and
 * track allocation failures in their return value, and the matching free wrappers release those
 * allocations and null the pointers. The tick takes its counters with an atomic exchange, and the
 * restore function adds them back. An aircraft payload carries a field only when its dirty bit,
 * and its validity flag where one exists, are set; MLAT values then overwrite the position block.
 */
#include "zp_data_proxy_stream_proto.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "../inc/zp_networking_posix.h"
#include "../inc/zp_settings_manager.h"
#include "../zp_aircraft.h"
#include "zp_data_stats.h"

namespace {

// A malloc'd copy for a generated record; null when memory runs out.
char *zp_c_string_copy(const std::string &text) {
    // One extra byte holds the terminating NUL the C record expects; null is passed up so the pack
    // wrapper can report running out of memory.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The same for a fixed-width field of a record, which may lack its NUL.
template <size_t N>
char *zp_c_string_copy(const char (&field)[N]) {
    // strnlen stops at N, so a field that fills its array without a NUL is read up to N bytes and
    // no further; a full 8-byte field gives an 8-character string.
    return zp_c_string_copy(std::string(field, strnlen(field, N)));
}

// Takes the pointer by reference and nulls it, so a record freed twice only frees null the second
// time, which free ignores.
void zp_free_c_string(char *&text) {
    std::free(text);
    text = nullptr;
}

// Truncates to whole nautical miles: 12.9 becomes 12. The test is written as !(distance > 0)
// because a NaN fails every comparison, so NaN, zero and negative distances all give 0.
uint32_t zp_polar_cell(double distance) {
    if (!(distance > 0)) return 0;  // NaN and negatives too
    // Converting a double at or beyond UINT32_MAX to uint32_t is undefined, so those values
    // saturate instead.
    if (distance >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(distance);
}

// Only SYNCED and UNSYNCED map one to one; any other state, unknown values included, is sent as
// UNTRUSTED.
ZPC__C2STime__ZPNTPSYNCSTATE zp_proto_sync_state(zp_ntp_sync_state state) {
    switch (state) {
        case ZP_NTP_SYNC_STATE_SYNCED:
            return ZPC__C2_S__TIME__ZP__NTP__SYNC__STATE__ZP_NTP_SYNC_STATE_SYNCED;
        case ZP_NTP_SYNC_STATE_UNSYNCED:
            return ZPC__C2_S__TIME__ZP__NTP__SYNC__STATE__ZP_NTP_SYNC_STATE_UNSYNCED;
        default:
            return ZPC__C2_S__TIME__ZP__NTP__SYNC__STATE__ZP_NTP_SYNC_STATE_UNTRUSTED;
    }
}

ZPC__C2SClientMetadata__DataFormat zp_proto_data_format(int format) {
    // Formats outside the client's known range are sent as UNKNOWN; an in-range value is passed
    // through numerically as the protobuf enum value.
    if (format < ZP_RECEIVER_FORMAT_UNKNOWN || format > ZP_RECEIVER_FORMAT_JAERO)
        return ZPC__C2_S__CLIENT_METADATA__DATA_FORMAT__ZP_RECEIVER_FORMAT_UNKNOWN;
    return static_cast<ZPC__C2SClientMetadata__DataFormat>(format);
}

// Clamps to the int32 range before narrowing, so large values saturate instead of wrapping.
int32_t zp_saturate_int32(long long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

// A NaN leaves *out untouched, so the caller's default or absent field stands. Infinities and
// values past the range clamp to INT32_MAX or INT32_MIN; others truncate toward zero: -3.7 gives
// -3.
bool zp_stream_to_int32(double value, int32_t *out) {
    if (std::isnan(value)) return false;
    if (value >= static_cast<double>(INT32_MAX))
        *out = INT32_MAX;
    else if (value <= static_cast<double>(INT32_MIN))
        *out = INT32_MIN;
    else
        *out = static_cast<int32_t>(value);
    return true;
}

// std::round moves halves away from zero, so 2.5 gives 3 and -2.5 gives -3, before the clamping
// conversion.
bool zp_stream_round_to_int32(double value, int32_t *out) {
    if (std::isnan(value)) return false;
    return zp_stream_to_int32(std::round(value), out);
}

// Infinities and values beyond FLT_MAX in magnitude become plus or minus FLT_MAX rather than a
// float infinity.
bool zp_stream_to_float(double value, float *out) {
    if (std::isnan(value)) return false;
    if (value > static_cast<double>(FLT_MAX))
        *out = FLT_MAX;
    else if (value < -static_cast<double>(FLT_MAX))
        *out = -FLT_MAX;
    else
        *out = static_cast<float>(value);
    return true;
}

// --- authentication ------------------------------------------------------------------

bool zp_pack_c2s_auth_request(ZPC__C2SAuthRequest *record) {
    // An unset share code becomes an empty string rather than a null field; the pack fails only
    // when the copy cannot be allocated.
    record->sharecode = zp_c_string_copy(zp_settings_get_user_sharecode_copy().value_or(""));
    return record->sharecode != nullptr;
}

void zp_free_c2s_auth_request(ZPC__C2SAuthRequest *record) {
    zp_free_c_string(record->sharecode);
}

// --- time and tick ------------------------------------------------------------------------

bool zp_pack_c2s_time(ZPC__C2STime *record, const zp_ntp_state_snapshot &snapshot) {
    // utc starts at 0, and a NaN timestamp leaves it there. Otherwise the time is floored to whole
    // seconds: 100.9 gives 100.
    int32_t utc = 0;
    zp_stream_to_int32(std::floor(snapshot.utc_timestamp), &utc);
    record->client_time = utc;
    record->sync_state = zp_proto_sync_state(snapshot.sync_state);
    return true;
}

// Takes a fresh NTP snapshot; the metadata path uses the other overload so its time and start time
// come from one snapshot.
bool zp_pack_c2s_time(ZPC__C2STime *record) {
    zp_ntp_state_snapshot snapshot{};
    zp_ntp_get_state_snapshot(&snapshot);
    return zp_pack_c2s_time(record, snapshot);
}

// C2STime holds no allocated members, so there is nothing to release; the call sites keep the pack
// and free pattern uniform.
void zp_free_c2s_time(ZPC__C2STime *) {}

bool zp_pack_c2s_client_tick(ZPC__C2SClientTick *record) {
    // The time sub-record is heap allocated because the record holds a pointer to it;
    // zp_free_c2s_client_tick releases it.
    auto *time = static_cast<ZPC__C2STime *>(std::malloc(sizeof(ZPC__C2STime)));
    if (time == nullptr) return false;
    zpc__c2_s__time__init(time);
    // Its result is ignored because this overload always returns true.
    zp_pack_c2s_time(time);
    record->client_time = time;
    // exchange(0) reads and resets in one atomic step, so a packet counted concurrently lands
    // either in this tick or in the next, never in neither.
    record->total_position_packets_since_last_tick =
        zp_data_stats.total_position_packets_since_last_tick.exchange(0);
    record->total_positionless_packets_since_last_tick =
        zp_data_stats.total_positionless_packets_since_last_tick.exchange(0);
    return true;
}

// Adds the counts back instead of storing them, so packets counted after the failed tick was
// packed are kept alongside the returned ones.
void zp_restore_c2s_client_tick_counts(const ZPC__C2SClientTick *record) {
    zp_data_stats.total_position_packets_since_last_tick.fetch_add(
        record->total_position_packets_since_last_tick);
    zp_data_stats.total_positionless_packets_since_last_tick.fetch_add(
        record->total_positionless_packets_since_last_tick);
}

void zp_free_c2s_client_tick(ZPC__C2SClientTick *record) {
    // The inner record is cleaned before its memory is freed, and the pointer is nulled so a
    // repeated free is harmless.
    if (record->client_time != nullptr) zp_free_c2s_time(record->client_time);
    std::free(record->client_time);
    record->client_time = nullptr;
}

// --- metadata -----------------------------------------------------------------------------

bool zp_pack_c2s_polar_data(ZPC__C2SClientMetadata__PolarData *record) {
    // 64 bands times 360 bearings gives 23040 cells, 92160 bytes of uint32_t.
    const size_t count = static_cast<size_t>(ZP_STREAM_POLAR_BANDS) * ZP_STREAM_POLAR_ANGLES;
    auto *distance = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
    if (distance == nullptr) return false;
    size_t i = 0;
    // Cells are written in the order polar_distances holds them, each band's bearings in turn,
    // matching the band-major layout the header states.
    for (const auto &band : zp_data_stats.polar_distances)
        for (const auto &cell : band) distance[i++] = zp_polar_cell(cell.load());
    record->bands = ZP_STREAM_POLAR_BANDS;
    record->angles = ZP_STREAM_POLAR_ANGLES;
    record->n_distance = count;
    record->distance = distance;
    return true;
}

void zp_free_c2s_polar_data(ZPC__C2SClientMetadata__PolarData *record) {
    std::free(record->distance);
    record->distance = nullptr;
    record->n_distance = 0;
}

bool zp_pack_c2s_client_metadata(ZPC__C2SClientMetadata *record, bool include_polar_data) {
    zp_ntp_state_snapshot snapshot{};
    zp_ntp_get_state_snapshot(&snapshot);

    // A failed copy leaves a null string; the ok check below catches it, and the free wrapper
    // still releases whatever was allocated.
    record->client_version = zp_c_string_copy(zp_get_client_version_copy());
    record->client_architecture = zp_c_string_copy(std::string(ZP_CLIENT_ARCHITECTURE));
    int32_t start = 0;
    // The start timestamp is monotonic; it is moved onto the UTC clock with the same snapshot's
    // pair of readings. A NaN result leaves 0.
    zp_stream_to_int32(
        zp_monotonic_time_to_utc(zp_data_stats.executable_start_ts.load(),
                                 snapshot.monotonic_timestamp, snapshot.utc_timestamp),
        &start);
    record->client_start_time = start;
    record->client_lat = zp_settings_get_user_latitude();
    record->client_lon = zp_settings_get_user_longitude();
    record->client_data_format = zp_proto_data_format(zp_settings_get_data_format());
    // The IP field is filled only when a local address is known; a failed copy leaves it null and
    // does not change ok.
    if (const auto ip = zp_get_local_ip_copy()) record->client_ip = zp_c_string_copy(*ip);
    // The has_ flags make false values explicit, so a receiver without valid GPS still sends false
    // rather than omitting the field.
    record->has_client_gps_valid = true;
    record->client_gps_valid = zp_settings_get_is_gps_valid();
    record->has_client_is_zpradar = true;
    record->client_is_zpradar = zp_settings_get_is_zpradar_unit();
    const int rate = zp_settings_get_aircraft_upload_rate();
    // The rate is left out when it equals 10, the value the service assumes; any other setting is
    // sent.
    if (rate != ZP_STREAM_DEFAULT_UPLOAD_RATE) {
        record->has_upload_rate = true;
        record->upload_rate = rate;
    }

    auto *time = static_cast<ZPC__C2STime *>(std::malloc(sizeof(ZPC__C2STime)));
    if (time != nullptr) {
        zpc__c2_s__time__init(time);
        zp_pack_c2s_time(time, snapshot);
    }
    // Stored even when null, so the free wrapper and the ok check see the same state.
    record->client_time = time;

    // ok reports allocation failures only; the record may still hold partial allocations, which
    // the caller releases with the free wrapper.
    bool ok = record->client_version != nullptr && record->client_architecture != nullptr &&
              time != nullptr;
    if (include_polar_data) {
        auto *polar = static_cast<ZPC__C2SClientMetadata__PolarData *>(
            std::malloc(sizeof(ZPC__C2SClientMetadata__PolarData)));
        if (polar != nullptr) {
            zpc__c2_s__client_metadata__polar_data__init(polar);
            if (!zp_pack_c2s_polar_data(polar)) ok = false;
        } else {
            ok = false;
        }
        // Attached even when filling it failed, so zp_free_c2s_client_metadata releases the polar
        // record and any distance array.
        record->client_polar_data = polar;
    }
    return ok;
}

// Every string and sub-record is released and its pointer nulled; unallocated ones are null, and
// free ignores null.
void zp_free_c2s_client_metadata(ZPC__C2SClientMetadata *record) {
    zp_free_c_string(record->client_version);
    zp_free_c_string(record->client_architecture);
    zp_free_c_string(record->client_ip);
    if (record->client_time != nullptr) zp_free_c2s_time(record->client_time);
    std::free(record->client_time);
    record->client_time = nullptr;
    if (record->client_polar_data != nullptr) zp_free_c2s_polar_data(record->client_polar_data);
    std::free(record->client_polar_data);
    record->client_polar_data = nullptr;
}

// --- one aircraft ---------------------------------------------------------------------------

bool zp_pack_c2s_upload_payload(ZPC__C2SUploadPayload *record, const zp_aircraft *aircraft,
                                zp_timestamp current_ts, zp_timestamp current_monotonic_ts) {
    // Turns a monotonic event time into seconds before current_ts: the event is placed on the UTC
    // clock from the pair of current readings, then subtracted from current_ts.
    const auto age = [&](zp_timestamp t) {
        return current_ts - zp_monotonic_time_to_utc(t, current_monotonic_ts, current_ts);
    };
    const zp_aircraft_dirty_flags &dirty = aircraft->dirty_flags;
    const int flags = aircraft->bFlags;
    const auto valid = [flags](int bit) { return (flags & bit) != 0; };

    // The address and the last-seen age go into every payload, whatever the dirty bits say.
    record->decimal_adshex = aircraft->decimal_adshex;
    int32_t last_seen = 0;
    // The age is floored to whole seconds; a NaN age leaves 0.
    zp_stream_to_int32(std::floor(age(aircraft->last_seen_time)), &last_seen);
    record->last_seen_time = last_seen;

    bool ok = true;
    // Both the validity flag and the dirty bit are required; a failed callsign copy is the only
    // allocation here and the only thing that makes the result false.
    if (valid(ZP_MODES_FLAG_CALLSIGN_VALID) && dirty.callsign) {
        record->callsign = zp_c_string_copy(aircraft->callsign);
        ok = record->callsign != nullptr;
    }
    if (valid(ZP_MODES_FLAG_SQUAWK_VALID) && dirty.squawk) {
        record->has_squawk = true;
        record->squawk = aircraft->squawk;
    }
    if (valid(ZP_MODES_FLAG_CATEGORY_VALID) && dirty.category) {
        record->has_category = true;
        // Widened to long long and saturated, so an out-of-range category becomes INT32_MAX or
        // INT32_MIN rather than wrapping.
        record->category = zp_saturate_int32(static_cast<long long>(aircraft->category));
    }
    if (valid(ZP_MODES_FLAG_ALTITUDE_VALID) && dirty.altitude) {
        record->has_altitude = true;
        record->altitude = aircraft->altitude;
    }
    if (valid(ZP_MODES_FLAG_HAE_DELTA_VALID) && dirty.hae_delta) {
        record->has_hae_delta = true;
        record->hae_delta = aircraft->hae_delta;
    }
    if (valid(ZP_MODES_FLAG_HEADING_VALID) && dirty.heading) {
        record->has_heading = true;
        record->heading = aircraft->heading;
    }
    if (valid(ZP_MODES_FLAG_VERT_RATE_VALID) && dirty.vert_rate) {
        record->has_vert_rate = true;
        record->vert_rate = aircraft->vert_rate;
    }
    if (valid(ZP_MODES_FLAG_SPEED_VALID) && dirty.speed) {
        record->has_speed = true;
        record->speed = aircraft->speed;
    }
    if (valid(ZP_MODES_FLAG_POSITION_VALID) && dirty.position) {
        // Latitude and longitude are each present only when not NaN, and the position age only
        // when it converts; a fix can therefore carry coordinates without an age.
        record->has_lat = !std::isnan(aircraft->position.lat);
        record->lat = aircraft->position.lat;
        record->has_lon = !std::isnan(aircraft->position.lon);
        record->lon = aircraft->position.lon;
        record->has_pos_update_time =
            zp_stream_round_to_int32(age(aircraft->position.timestamp), &record->pos_update_time);
    }

    // Comm-B values: present when changed, as the decoder stored them.
#define ZP_PACK_INT(field) \
    if (dirty.field) record->has_##field = zp_stream_to_int32(aircraft->field, &record->field);
// Each macro sets has_ from the converter's result, so a dirty value that is NaN is left out;
// fields not dirty keep the presence the caller's init gave them.
#define ZP_PACK_FLOAT(field) \
    if (dirty.field) record->has_##field = zp_stream_to_float(aircraft->field, &record->field);
// Seen times are sent as rounded ages in seconds, not as timestamps.
#define ZP_PACK_AGE(field) \
    if (dirty.field)       \
        record->has_##field = zp_stream_round_to_int32(age(aircraft->field), &record->field);
    // The Comm-B fields have no validity flag and depend on their dirty bit alone.
    ZP_PACK_INT(bds40_selected_altitude)
    ZP_PACK_INT(bds60_magnetic_heading)
    ZP_PACK_INT(bds50_ground_speed)
    ZP_PACK_INT(bds60_indicated_air_speed)
    ZP_PACK_INT(bds50_true_air_speed)
    ZP_PACK_INT(bds50_track_angle)
    ZP_PACK_INT(bds62_target_heading)
    ZP_PACK_INT(wind_speed)
    ZP_PACK_INT(wind_direction)
    ZP_PACK_FLOAT(bds40_barometer)
    ZP_PACK_FLOAT(bds50_roll_angle)
    ZP_PACK_FLOAT(bds60_mach)
    ZP_PACK_FLOAT(oat)
    ZP_PACK_AGE(bds40_seen_time)
    ZP_PACK_AGE(bds50_seen_time)
    ZP_PACK_AGE(bds60_seen_time)
    ZP_PACK_AGE(bds62_seen_time)
#undef ZP_PACK_INT
#undef ZP_PACK_FLOAT
#undef ZP_PACK_AGE

    if (dirty.is_on_ground) {
        // Sent whenever dirty, with no validity flag: a false on-ground state is carried
        // explicitly.
        record->has_is_on_ground = true;
        record->is_on_ground = aircraft->is_on_ground;
    }
    // Until the service has sent metadata, every payload says so.
    if (dirty.has_server_metadata || !aircraft->has_server_metadata) {
        // While the aircraft lacks server metadata every payload carries false; once it has
        // metadata the field is sent only on the payload where it became dirty.
        record->has_has_server_metadata = true;
        record->has_server_metadata = aircraft->has_server_metadata;
    }
    // Only a positive per-aircraft rate is sent; 0 or less leaves the service's rate in force.
    if (aircraft->upload_rate > 0) {
        record->has_upload_rate = true;
        record->upload_rate = aircraft->upload_rate;
    }

    // Runs last on purpose: for an MLAT aircraft its position, age, altitude, heading, vertical
    // rate and speed overwrite whatever the blocks above set, whether or not those fields were
    // dirty.
    if (valid(ZP_MODES_FLAG_MLAT)) {
        record->has_vis_flag = true;
        record->vis_flag = ZP_STREAM_VIS_FLAG_MLAT;
        record->has_lat = !std::isnan(aircraft->position.lat);
        record->lat = aircraft->position.lat;
        record->has_lon = !std::isnan(aircraft->position.lon);
        record->lon = aircraft->position.lon;
        record->has_pos_update_time =
            zp_stream_round_to_int32(age(aircraft->mlat_seen_time), &record->pos_update_time);
        record->has_altitude = true;
        record->altitude = aircraft->mlat_altitude;
        record->has_heading = true;
        record->heading = aircraft->mlat_heading;
        record->has_vert_rate = true;
        record->vert_rate = aircraft->mlat_vert_rate;
        record->has_speed = true;
        record->speed = aircraft->mlat_speed;
    }
    return ok;
}

// The callsign is the only allocation this wrapper's pack makes.
void zp_free_c2s_upload_payload(ZPC__C2SUploadPayload *record) {
    zp_free_c_string(record->callsign);
}
