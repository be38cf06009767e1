/*
 * Keeps the client-wide counters in zp_data_stats as atomics and gives the rest of the client its
 * ways to update and read them. Decoder code counts packets either directly on the atomics or,
 * while a zp_stats_frame_batch lives on its thread, in plain per-thread counts that the batch adds
 * in when destroyed. The statistics thread ticks once a second: it derives per-second rates from
 * the change since the last tick, feeds the statistics history, and after a day's worth of ticks
 * rolls the totals over. Upload failures are counted here to switch streaming to HTTP or to warn
 * or restart a unit; snapshots and JSON serve the pages and reports.
 */
#include "zp_data_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"
#include "../ntp/zp_ntp_manager.h"
#include "../ntp/zp_timespec_ops.h"
#include "../zp_aircraft_manager.h"
#include "zp_stats_history.h"

zp_client_data_stats zp_data_stats;

namespace {
// Picks the inbound or outbound counter of an I/O channel; any other type gives null, and the byte
// counters then count nothing.
std::atomic<uint64_t> *zp_stats_channel(zp_io_type type, bool outbound) {
    auto &s = zp_data_stats;
    switch (type) {
        case ZP_IO_RECEIVER: return outbound ? &s.receiver_bytes_out : &s.receiver_bytes_in;
        case ZP_IO_LOCAL_SERVER:
            return outbound ? &s.local_server_bytes_out : &s.local_server_bytes_in;
        case ZP_IO_MASTER_SERVER:
            return outbound ? &s.master_server_bytes_out : &s.master_server_bytes_in;
        case ZP_IO_MLAT: return outbound ? &s.mlat_bytes_out : &s.mlat_bytes_in;
        default: return nullptr;
    }
}
}  // namespace

namespace {
// Set by a live zp_stats_frame_batch on this thread, null otherwise. Only one batch per thread is
// tracked: constructing one replaces the pointer and destroying one clears it.
thread_local zp_stats_frame_batch::counts *zp_stats_batch_counts = nullptr;
}  // namespace

zp_stats_frame_batch::zp_stats_frame_batch() { zp_stats_batch_counts = &counts_; }

// The pointer is cleared before flushing, so counts made after this point go straight to the
// atomics. Zero counts are skipped to save atomic operations.
zp_stats_frame_batch::~zp_stats_frame_batch() {
    zp_stats_batch_counts = nullptr;
    auto &s = zp_data_stats;
    const counts &c = counts_;
    if (c.positions != 0) s.total_position_packets_since_last_tick.fetch_add(c.positions);
    if (c.positionless != 0)
        s.total_positionless_packets_since_last_tick.fetch_add(c.positionless);
    if (c.modes != 0) s.total_modes_packets.fetch_add(c.modes);
    if (c.modeac != 0) s.total_modeac_packets.fetch_add(c.modeac);
    if (c.bad_crc != 0) s.total_modes_crc_bad.fetch_add(c.bad_crc);
    if (c.corrected_crc != 0) s.total_modes_crc_corrected.fetch_add(c.corrected_crc);
    for (size_t i = 0; i < c.types.size(); ++i)
        if (c.types[i] != 0) s.total_packet_types[i].fetch_add(c.types[i]);
}

// Types outside 0 to ZP_DOWNLINK_FORMATS - 1 are ignored. Downlink format 17 counts as a position
// packet and every other type as positionless: type 11 adds to positionless, modes and types[11].
// Inside a batch no atomic is touched.
void zp_stats_inc_modes_packets(int type) {
    if (type < 0 || type >= ZP_DOWNLINK_FORMATS) return;
    if (auto *batch = zp_stats_batch_counts) {
        ++(type == 17 ? batch->positions : batch->positionless);
        ++batch->modes;
        ++batch->types[static_cast<size_t>(type)];
        return;
    }
    if (type == 17)
        zp_data_stats.total_position_packets_since_last_tick.fetch_add(1);
    else
        zp_data_stats.total_positionless_packets_since_last_tick.fetch_add(1);
    zp_data_stats.total_modes_packets.fetch_add(1);
    zp_data_stats.total_packet_types[static_cast<size_t>(type)].fetch_add(1);
}

// Counted in the thread's batch when one is live, otherwise directly on the atomic; the two CRC
// counters below follow the same rule.
void zp_stats_inc_modeac_packets() {
    if (auto *batch = zp_stats_batch_counts)
        ++batch->modeac;
    else
        zp_data_stats.total_modeac_packets.fetch_add(1);
}

void zp_stats_inc_bad_crc() {
    if (auto *batch = zp_stats_batch_counts)
        ++batch->bad_crc;
    else
        zp_data_stats.total_modes_crc_bad.fetch_add(1);
}

void zp_stats_inc_corrected_crc() {
    if (auto *batch = zp_stats_batch_counts)
        ++batch->corrected_crc;
    else
        zp_data_stats.total_modes_crc_corrected.fetch_add(1);
}

// Byte counts for an unknown channel type are dropped.
void zp_stats_inc_outbound_bytes(zp_io_type type, size_t amount) {
    if (auto *counter = zp_stats_channel(type, true)) counter->fetch_add(amount);
}

void zp_stats_inc_inbound_bytes(zp_io_type type, size_t amount) {
    if (auto *counter = zp_stats_channel(type, false)) counter->fetch_add(amount);
}

// Rounds to the nearest whole bearing, halves away from zero: 45.5 gives 46. Non-finite directions
// give -1, which the range checks below reject.
int zp_polar_bearing_index(double direction) {
    if (!std::isfinite(direction)) return -1;
    return static_cast<int>(std::lround(direction));
}

// Both indices are range-checked first, so out-of-range values do nothing. The second argument
// asks for the cache line with intent to write.
void zp_stats_prefetch_polar_cell(int bearing, int altitude) {
    if (altitude < 0 || altitude >= ZP_POLAR_ALTITUDE_BANDS) return;
    if (bearing < 0 || bearing >= ZP_POLAR_BEARINGS) return;
    __builtin_prefetch(&zp_data_stats.polar_distances[static_cast<size_t>(altitude)]
                                                     [static_cast<size_t>(bearing)],
                       1);
}

// A cell only grows: a smaller or equal distance leaves it unchanged. Cells return to 0 only
// through the reset or the daily roll-over.
void zp_stats_set_polar_distance(int bearing, int altitude, double distance) {
    if (altitude < 0 || altitude >= ZP_POLAR_ALTITUDE_BANDS) return;
    if (bearing < 0 || bearing >= ZP_POLAR_BEARINGS) return;
    auto &cell = zp_data_stats.polar_distances[static_cast<size_t>(altitude)]
                                              [static_cast<size_t>(bearing)];
    if (distance > cell.load()) cell.store(distance);
}

// Zeroes every counter, every per-type count and the whole polar table; zp_stats_start calls it
// when statistics begin.
void zp_stats_reset_counters() {
    auto &s = zp_data_stats;
    for (auto *c : {&s.total_overview_positions_sent, &s.total_overview_bytes_sent,
                    &s.prev_total_modes_packets, &s.prev_total_modeac_packets,
                    &s.prev_master_server_bytes_out, &s.total_modes_packets,
                    &s.total_modes_packets_per_second, &s.total_modeac_packets,
                    &s.total_modeac_packets_per_second, &s.total_modes_crc_bad,
                    &s.total_modes_crc_corrected, &s.receiver_bytes_out, &s.receiver_bytes_in,
                    &s.receiver_bytes_out_per_second, &s.receiver_bytes_in_per_second,
                    &s.local_server_bytes_out, &s.local_server_bytes_in,
                    &s.master_server_bytes_out, &s.master_server_bytes_in, &s.mlat_bytes_out,
                    &s.mlat_bytes_in, &s.modes_packets_before_rollover})
        c->store(0);
    for (auto *c : {&s.total_send_failures, &s.total_overview_packets_sent_without_gps,
                    &s.total_position_packets_since_last_tick,
                    &s.total_positionless_packets_since_last_tick})
        c->store(0);
    s.stat_collection_age.store(0);
    for (auto &t : s.total_packet_types) t.store(0);
    for (auto &band : s.polar_distances)
        for (auto &cell : band) cell.store(0.0);
}

// Set when a fallback changes the upload connection type.
std::atomic<bool> zp_data_proxy_did_change_connection_credentials{false};

namespace {
// Where the HTTP failure message sends the user.
constexpr const char *ZP_SUPPORT_CONTACT = "support@zephra.net";
// The check uses the count before the increment, so the fallback comes on the sixth consecutive
// streaming failure.
constexpr int32_t ZP_STREAM_FAILURES_BEFORE_FALLBACK = 5;
// Likewise, the HTTP report comes on the 361st failure.
constexpr int32_t ZP_HTTP_FAILURES_BEFORE_REPORT = 360;
// The GPS restart comes on the 1441st upload without GPS.
constexpr int32_t ZP_UPLOADS_WITHOUT_GPS_BEFORE_RESTART = 1440;

// The four counters whose change per tick becomes a per-second rate.
zp_stats_cycle_snapshot zp_stats_read_cycle() {
    return {zp_data_stats.receiver_bytes_in.load(), zp_data_stats.receiver_bytes_out.load(),
            zp_data_stats.total_modes_packets.load(), zp_data_stats.total_modeac_packets.load()};
}

// The counters the statistics history takes its samples from, read now.
zp_stats_reading zp_stats_read_for_history() {
    // Each counter is loaded on its own, so the reading is not one atomic instant.
    auto &s = zp_data_stats;
    zp_stats_reading r;
    r.monotonic = zp_current_monotonic_time_secs();
    r.cpu_seconds = zp_stats_process_cpu_seconds();
    zp_stats_counters &c = r.counters;
    c.modes = s.total_modes_packets.load();
    c.modeac = s.total_modeac_packets.load();
    c.crc_bad = s.total_modes_crc_bad.load();
    c.crc_corrected = s.total_modes_crc_corrected.load();
    for (size_t df = 0; df < c.downlink_formats.size(); ++df)
        c.downlink_formats[df] = s.total_packet_types[df].load();
    // In the history's channel order: receiver, service, MLAT, web server.
    const std::atomic<uint64_t> *in[] = {&s.receiver_bytes_in, &s.master_server_bytes_in,
                                         &s.mlat_bytes_in, &s.local_server_bytes_in};
    // Both arrays follow the history's channel order, so index i names the same channel in
    // bytes_in and bytes_out.
    const std::atomic<uint64_t> *out[] = {&s.receiver_bytes_out, &s.master_server_bytes_out,
                                          &s.mlat_bytes_out, &s.local_server_bytes_out};
    for (size_t i = 0; i < c.bytes_in.size(); ++i) {
        c.bytes_in[i] = in[i]->load();
        c.bytes_out[i] = out[i]->load();
    }
    return r;
}

// Only the distances are cleared; no lock is taken here, so callers that need one hold it.
void zp_stats_clear_polar_table() {
    for (auto &band : zp_data_stats.polar_distances)
        for (auto &cell : band) cell.store(0.0);
}


// JSON numbers as the upload and the web pages expect them: whole values
// without a fraction.
nlohmann::ordered_json zp_stats_number(double value) {
    // Whole values up to 9e15, within the range where doubles hold every integer exactly, become
    // integers: 12.0 is written as 12 and 12.5 stays 12.5.
    if (value == std::floor(value) && std::fabs(value) < 9.0e15)
        return static_cast<int64_t>(value);
    return value;
}
}  // namespace

// One counter serves both modes, and fetch_add returns the count before this failure. Streaming:
// counts 0 to 4 return; on the sixth failure the counter resets, the credentials flag is set and
// the connection type becomes POST. HTTP: on the 361st failure the counter resets and a unit
// requests a restart while other clients log a message.
void zp_stats_inc_data_proxy_failures() {
    const bool streaming =
        zp_settings_get_data_proxy_connection_type() == ZP_DATA_PROXY_CONNECTION_TYPE_STREAM;
    const int32_t before = zp_data_stats.total_send_failures.fetch_add(1);
    if (streaming) {
        if (before < ZP_STREAM_FAILURES_BEFORE_FALLBACK) return;
        zp_data_stats.total_send_failures.store(0);
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Falling back to HTTP uploads after %i failed streaming attempts",
                          ZP_STREAM_FAILURES_BEFORE_FALLBACK);
        zp_data_proxy_did_change_connection_credentials.store(true);
        zp_settings_set_data_proxy_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_POST);
        return;
    }
    if (before < ZP_HTTP_FAILURES_BEFORE_REPORT) return;
    zp_data_stats.total_send_failures.store(0);
    if (zp_settings_get_is_zpradar_unit()) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to upload plane data after %i tries, restarting ZPRadar",
                          ZP_HTTP_FAILURES_BEFORE_REPORT);
        zp_settings_set_requested_zpradar_restart(true);
    } else {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to upload plane data after %i tries, suggest contacting %s",
                          ZP_HTTP_FAILURES_BEFORE_REPORT, ZP_SUPPORT_CONTACT);
    }
}

// Clears the shared failure counter, so only consecutive failures reach either threshold.
void zp_stats_reset_data_proxy_failures() { zp_data_stats.total_send_failures.store(0); }

// Applies only to units. A valid GPS at upload time clears the count; on the 1441st upload without
// it both a GPS restart and a unit restart are requested.
void zp_stats_inc_overview_packets_without_gps() {
    if (!zp_settings_get_is_zpradar_unit()) return;
    if (zp_settings_get_is_gps_valid()) {
        zp_data_stats.total_overview_packets_sent_without_gps.store(0);
        return;
    }
    const int32_t before = zp_data_stats.total_overview_packets_sent_without_gps.fetch_add(1);
    if (before < ZP_UPLOADS_WITHOUT_GPS_BEFORE_RESTART) return;
    zp_data_stats.total_overview_packets_sent_without_gps.store(0);
    zp_settings_set_requested_zpradar_gps_restart(true);
    zp_settings_set_requested_zpradar_restart(true);
}

// Sets the payload timestamps and the start time to now and clears all counters, then returns the
// baseline for the first tick's rates.
zp_stats_cycle_snapshot zp_stats_start(zp_timestamp now_monotonic) {
    zp_data_stats.last_overview_payload_ts.store(now_monotonic);
    zp_data_stats.last_polar_payload_ts.store(now_monotonic);
    zp_data_stats.executable_start_ts.store(now_monotonic);
    zp_stats_reset_counters();
    return zp_stats_read_cycle();
}

// Called once a second, so each difference since the previous snapshot is a per-second rate.
void zp_stats_tick(zp_stats_cycle_snapshot &snapshot) {
    auto &s = zp_data_stats;
    const zp_stats_cycle_snapshot now = zp_stats_read_cycle();
    s.receiver_bytes_in_per_second.store(now.receiver_bytes_in - snapshot.receiver_bytes_in);
    s.receiver_bytes_out_per_second.store(now.receiver_bytes_out - snapshot.receiver_bytes_out);
    s.total_modes_packets_per_second.store(now.total_modes_packets - snapshot.total_modes_packets);
    s.total_modeac_packets_per_second.store(now.total_modeac_packets -
                                            snapshot.total_modeac_packets);
    // fetch_add returns the age before this tick, so the roll-over happens on the tick after the
    // age reaches ZP_STATS_DAY_CYCLES.
    if (s.stat_collection_age.fetch_add(1) < ZP_STATS_DAY_CYCLES) {
        snapshot = now;
        return;
    }
    // Daily roll-over: yesterday's totals are kept beside today's fresh ones.
    s.prev_master_server_bytes_out.store(s.master_server_bytes_out.load());
    s.prev_total_modes_packets.store(s.total_modes_packets.load());
    s.prev_total_modeac_packets.store(s.total_modeac_packets.load());
    s.modes_packets_before_rollover.fetch_add(s.total_modes_packets.load());
    s.stat_collection_age.store(0);
    for (auto *c : {&s.total_modes_packets, &s.total_modeac_packets, &s.receiver_bytes_out,
                    &s.receiver_bytes_in, &s.local_server_bytes_out, &s.local_server_bytes_in,
                    &s.master_server_bytes_out, &s.master_server_bytes_in, &s.mlat_bytes_out,
                    &s.mlat_bytes_in, &s.total_modes_crc_bad, &s.total_modes_crc_corrected})
        c->store(0);
    for (auto &t : s.total_packet_types) t.store(0);
    {
        // Cleared with zp_aircraft_list_mutex held, so it cannot interleave with work other code
        // does on the table under that lock.
        std::lock_guard lock(zp_aircraft_list_mutex);
        zp_stats_clear_polar_table();
    }
    // The counters were just zeroed, so the baseline is zero too and the next rates count from
    // there.
    snapshot = {};
}

// The statistics thread: ticks once a second until its state leaves ACTIVE, then saves the history
// with a final reading and marks itself INACTIVE.
void *zp_init_stat_proxy(void *) {
    zp_set_thread_state(ZP_STAT_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The counters were started by the client before any thread ran.
    zp_stats_cycle_snapshot snapshot = zp_stats_read_cycle();
    // The statistics history samples on this round (once a minute), with no
    // thread or wake-up of its own, and is saved when the round ends.
    zp_stats_history_start(zp_stats_read_for_history());
    // The state is checked once per round, so stopping can take up to one sleep of 1000 ms.
    while (zp_get_thread_state(ZP_STAT_PROXY_THREAD) == ZP_THREAD_STATE_ACTIVE) {
        zp_sleep(1000);
        zp_stats_tick(snapshot);
        zp_stats_history_tick(zp_current_monotonic_time_secs(), zp_stats_read_for_history);
    }
    zp_stats_history_stop(zp_stats_read_for_history());
    zp_set_thread_state(ZP_STAT_PROXY_THREAD, ZP_THREAD_STATE_INACTIVE);
    return nullptr;
}

// Copies the counters one load at a time into a plain struct for the pages; the NTP offset and
// round-trip time are read under zp_ntp_mutex, the rest without locks.
zp_stats_snapshot zp_stats_take_snapshot() {
    auto &s = zp_data_stats;
    zp_stats_snapshot out;
    zp_ntp_state_snapshot ntp{};
    zp_ntp_get_state_snapshot(&ntp);
    out.ntp_sync_state = ntp.sync_state;
    out.utc_now = ntp.utc_timestamp;
    out.mono_now = ntp.monotonic_timestamp;
    {
        std::lock_guard lock(zp_ntp_mutex);
        out.ntp_offset_secs = zp_timespec_to_double(&ntp_state.clock_offset);
        out.ntp_round_trip_secs = zp_timespec_to_double(&ntp_state.rtt);
    }
    out.executable_start_time = zp_monotonic_time_to_utc(
        s.executable_start_ts.load(), ntp.monotonic_timestamp, ntp.utc_timestamp);
    out.stat_collection_age = s.stat_collection_age.load();
    out.total_modes_packets = s.total_modes_packets.load();
    // The total since start is the sum of finished days plus the current day.
    out.modes_packets_since_start =
        s.modes_packets_before_rollover.load() + out.total_modes_packets;
    out.total_modes_packets_ps = s.total_modes_packets_per_second.load();
    out.prev_total_modes_packets = s.prev_total_modes_packets.load();
    out.total_modeac_packets = s.total_modeac_packets.load();
    out.total_modeac_packets_ps = s.total_modeac_packets_per_second.load();
    out.prev_total_modeac_packets = s.prev_total_modeac_packets.load();
    out.master_server_bytes_out = s.master_server_bytes_out.load();
    out.prev_master_server_bytes_out = s.prev_master_server_bytes_out.load();
    out.master_server_bytes_in = s.master_server_bytes_in.load();
    out.local_server_bytes_out = s.local_server_bytes_out.load();
    out.local_server_bytes_in = s.local_server_bytes_in.load();
    out.mlat_bytes_out = s.mlat_bytes_out.load();
    out.mlat_bytes_in = s.mlat_bytes_in.load();
    out.receiver_bytes_out = s.receiver_bytes_out.load();
    out.receiver_bytes_in = s.receiver_bytes_in.load();
    out.receiver_bytes_out_ps = s.receiver_bytes_out_per_second.load();
    out.receiver_bytes_in_ps = s.receiver_bytes_in_per_second.load();
    out.total_modes_crc_bad = s.total_modes_crc_bad.load();
    out.total_modes_crc_corrected = s.total_modes_crc_corrected.load();
    for (size_t df = 0; df < s.total_packet_types.size(); ++df)
        out.total_modes_types[df] = s.total_packet_types[df].load();
    out.total_send_failures = s.total_send_failures.load();
    out.upload_streaming =
        zp_settings_get_data_proxy_connection_type() == ZP_DATA_PROXY_CONNECTION_TYPE_STREAM;
    out.total_overview_packets_sent = s.total_overview_packets_sent.load();
    out.total_overview_bytes_sent = s.total_overview_bytes_sent.load();
    out.total_overview_positions_sent = s.total_overview_positions_sent.load();
    // The farthest distance is the largest cell in the polar table.
    for (const auto &band : s.polar_distances)
        for (const auto &cell : band)
            out.farthest_distance_nm = std::max(out.farthest_distance_nm, cell.load());
    return out;
}

std::string zp_stats_json_string() { return zp_stats_json_string(zp_stats_take_snapshot()); }

// snprintf truncates the version at 63 characters.
std::string zp_stats_json_string(const zp_stats_snapshot &s) {
    char version[64];
    std::snprintf(version, sizeof version, "%0.1f.%i %s", ZP_CLIENT_VERSION_MAJOR,
                  ZP_CLIENT_BUILD_NUMBER, ZP_CLIENT_ARCHITECTURE);
    nlohmann::ordered_json doc;
    doc["executable_start_time"] = s.executable_start_time;
    doc["client_version"] = version;
    doc["total_modes_packets"] = s.total_modes_packets;
    doc["total_modes_packets_ps"] = s.total_modes_packets_ps;
    doc["prev_total_modes_packets"] = s.prev_total_modes_packets;
    doc["total_modeac_packets"] = s.total_modeac_packets;
    doc["total_modeac_packets_ps"] = s.total_modeac_packets_ps;
    doc["prev_total_modeac_packets"] = s.prev_total_modeac_packets;
    doc["master_server_bytes_out"] = s.master_server_bytes_out;
    doc["prev_master_server_bytes_out"] = s.prev_master_server_bytes_out;
    doc["master_server_bytes_in"] = s.master_server_bytes_in;
    doc["local_server_bytes_out"] = s.local_server_bytes_out;
    doc["local_server_bytes_in"] = s.local_server_bytes_in;
    doc["mlat_bytes_out"] = s.mlat_bytes_out;
    doc["mlat_bytes_in"] = s.mlat_bytes_in;
    doc["receiver_bytes_out"] = s.receiver_bytes_out;
    doc["receiver_bytes_in"] = s.receiver_bytes_in;
    doc["receiver_bytes_out_ps"] = s.receiver_bytes_out_ps;
    doc["receiver_bytes_in_ps"] = s.receiver_bytes_in_ps;
    doc["total_modes_crc_bad"] = s.total_modes_crc_bad;
    doc["total_modes_crc_corrected"] = s.total_modes_crc_corrected;
    nlohmann::ordered_json types = nlohmann::ordered_json::object();
    // Only downlink formats with a non-zero count are written, keyed by their number as a string.
    for (size_t df = 0; df < s.total_modes_types.size(); ++df)
        if (const uint64_t n = s.total_modes_types[df]) types[std::to_string(df)] = n;
    doc["total_modes_types"] = std::move(types);
    return doc.dump();
}

// The polar table is written as one array of distances per band; the aircraft list is built only
// on request, under zp_aircraft_list_mutex.
std::string zp_reporting_stats_json_string(bool include_aircraft) {
    nlohmann::ordered_json polar = nlohmann::ordered_json::array();
    for (const auto &band : zp_data_stats.polar_distances) {
        nlohmann::ordered_json row = nlohmann::ordered_json::array();
        for (const auto &cell : band) row.push_back(zp_stats_number(cell.load()));
        polar.push_back(std::move(row));
    }
    nlohmann::ordered_json doc;
    doc["polar_data"] = std::move(polar);
    if (include_aircraft) {
        std::lock_guard lock(zp_aircraft_list_mutex);
        doc["aircraft"] = zp_aircraft_json(false);
    }
    // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

