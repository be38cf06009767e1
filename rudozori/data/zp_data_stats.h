// zp_data_stats: the process-wide statistics record. Every thread that
// receives, decodes, sends or uploads data bumps counters here.
//
// No lock: every field is a std::atomic and each operation is a single atomic
// access (64-bit counters stay whole on 32-bit ARM too). Values read together
// may come from slightly different moments.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../inc/zp_helpers.h"
#include "../inc/zp_networking.h"

inline constexpr int ZP_POLAR_ALTITUDE_BANDS = 64;
inline constexpr int ZP_POLAR_BEARINGS = 360;
inline constexpr int ZP_DOWNLINK_FORMATS = 25;

struct zp_client_data_stats {
    // Farthest distance (NM) seen per altitude band (1000 ft) and whole-degree bearing.
    std::array<std::array<std::atomic<double>, ZP_POLAR_BEARINGS>, ZP_POLAR_ALTITUDE_BANDS>
        polar_distances{};
    std::atomic<uint32_t> stat_collection_age{0};
    std::atomic<zp_timestamp> executable_start_ts{0};
    std::atomic<zp_timestamp> last_overview_payload_ts{0};
    std::atomic<zp_timestamp> last_polar_payload_ts{0};
    std::atomic<uint64_t> total_overview_positions_sent{0};
    std::atomic<uint64_t> total_overview_bytes_sent{0};
    std::atomic<int32_t> total_overview_packets_sent{0};
    std::atomic<int32_t> total_overview_packets_sent_without_gps{0};
    std::atomic<int32_t> total_send_failures{0};
    std::atomic<uint64_t> prev_total_modes_packets{0};
    std::atomic<uint64_t> prev_master_server_bytes_out{0};
    std::atomic<uint64_t> prev_total_modeac_packets{0};
    std::atomic<uint64_t> total_modes_crc_bad{0};
    std::atomic<uint64_t> total_modes_crc_corrected{0};
    std::atomic<uint64_t> total_modes_packets{0};
    std::atomic<uint64_t> total_modeac_packets{0};
    std::atomic<uint64_t> total_modes_packets_per_second{0};
    std::atomic<uint64_t> total_modeac_packets_per_second{0};
    std::array<std::atomic<uint64_t>, ZP_DOWNLINK_FORMATS> total_packet_types{};
    std::atomic<uint64_t> receiver_bytes_out{0};
    std::atomic<uint64_t> receiver_bytes_in{0};
    std::atomic<uint64_t> receiver_bytes_out_per_second{0};
    std::atomic<uint64_t> receiver_bytes_in_per_second{0};
    std::atomic<uint64_t> local_server_bytes_out{0};
    std::atomic<uint64_t> local_server_bytes_in{0};
    std::atomic<uint64_t> master_server_bytes_out{0};
    std::atomic<uint64_t> master_server_bytes_in{0};
    std::atomic<uint64_t> mlat_bytes_out{0};
    std::atomic<uint64_t> mlat_bytes_in{0};
    std::atomic<int32_t> total_position_packets_since_last_tick{0};
    std::atomic<int32_t> total_positionless_packets_since_last_tick{0};
    // Mode S messages of the days before the last roll-over, so that a count
    // since the start survives the daily roll-over.
    std::atomic<uint64_t> modes_packets_before_rollover{0};
};

extern zp_client_data_stats zp_data_stats;

// Counts one Mode S message of downlink format type; ignored outside 0..24.
// Inside a zp_stats_frame_batch on the calling thread, this and the three
// below count into the batch.
void zp_stats_inc_modes_packets(int type);
void zp_stats_inc_modeac_packets();
void zp_stats_inc_bad_crc();
void zp_stats_inc_corrected_crc();
// The frame counters of one receiver read: counted on the reading thread and
// added to the shared counters once, when the batch ends, instead of several
// atomic additions per frame. Batches do not nest.
class zp_stats_frame_batch {
public:
    zp_stats_frame_batch();
    ~zp_stats_frame_batch();
    zp_stats_frame_batch(const zp_stats_frame_batch &) = delete;
    zp_stats_frame_batch &operator=(const zp_stats_frame_batch &) = delete;

    struct counts {
        uint64_t modes = 0, modeac = 0, bad_crc = 0, corrected_crc = 0;
        int32_t positions = 0, positionless = 0;
        std::array<uint64_t, ZP_DOWNLINK_FORMATS> types{};
    };

private:
    counts counts_;
};

// Adds amount to the channel of type; ZP_IO_NTP and ZP_IO_UNKNOWN count nowhere.
void zp_stats_inc_outbound_bytes(zp_io_type type, size_t amount);
void zp_stats_inc_inbound_bytes(zp_io_type type, size_t amount);
// A bearing in whole degrees for the polar table; -1 when it is no number.
int zp_polar_bearing_index(double direction);
// Keeps the maximum distance per cell; ignored outside the table.
void zp_stats_set_polar_distance(int bearing, int altitude, double distance);
// Asks the caches for that cell (a hint; out-of-range cells are passed over).
void zp_stats_prefetch_polar_cell(int bearing, int altitude);
// Zeroes every counter, rate and the polar table (the statistics thread's start).
void zp_stats_reset_counters();

// Upload failure policy: the sixth consecutive streaming failure falls back to
// HTTP posts; the 361st consecutive HTTP failure is reported (and restarts a ZP
// Radar unit).
void zp_stats_inc_data_proxy_failures();
void zp_stats_reset_data_proxy_failures();
// ZP Radar GPS watchdog, run once per successful HTTP upload.
void zp_stats_inc_overview_packets_without_gps();

// Tells the data proxy loop to leave its current upload channel.
extern std::atomic<bool> zp_data_proxy_did_change_connection_credentials;

// The values one statistics cycle compares against: the counters at the
// previous cycle.
struct zp_stats_cycle_snapshot {
    uint64_t receiver_bytes_in = 0;
    uint64_t receiver_bytes_out = 0;
    uint64_t total_modes_packets = 0;
    uint64_t total_modeac_packets = 0;
};

inline constexpr uint32_t ZP_STATS_DAY_CYCLES = 86400;

// Starts a run: timestamps, every counter zeroed, the cycle snapshot taken.
// Called by the client before it starts the threads that count.
zp_stats_cycle_snapshot zp_stats_start(zp_timestamp now_monotonic);
// One one-second cycle: per-second rates, and the daily roll-over once a day.
void zp_stats_tick(zp_stats_cycle_snapshot &snapshot);
// Thread body of the statistics ticker.
void *zp_init_stat_proxy(void *ptr);

// Every value the statistics document and the metrics page show, read once:
// both are written from one snapshot, so they agree for the same moment.
struct zp_stats_snapshot {
    // The NTP state snapshot the times are read at.
    int ntp_sync_state = 0;      // zp_ntp_sync_state
    zp_timestamp utc_now = 0;    // corrected UTC
    zp_timestamp mono_now = 0;   // the same instant, monotonic
    double ntp_offset_secs = 0;  // added to the system clock
    double ntp_round_trip_secs = 0;
    zp_timestamp executable_start_time = 0;  // UTC
    uint32_t stat_collection_age = 0;
    uint64_t total_modes_packets = 0, total_modes_packets_ps = 0, prev_total_modes_packets = 0;
    uint64_t modes_packets_since_start = 0;
    uint64_t total_modeac_packets = 0, total_modeac_packets_ps = 0, prev_total_modeac_packets = 0;
    uint64_t master_server_bytes_out = 0, prev_master_server_bytes_out = 0;
    uint64_t master_server_bytes_in = 0;
    uint64_t local_server_bytes_out = 0, local_server_bytes_in = 0;
    uint64_t mlat_bytes_out = 0, mlat_bytes_in = 0;
    uint64_t receiver_bytes_out = 0, receiver_bytes_in = 0;
    uint64_t receiver_bytes_out_ps = 0, receiver_bytes_in_ps = 0;
    uint64_t total_modes_crc_bad = 0, total_modes_crc_corrected = 0;
    std::array<uint64_t, ZP_DOWNLINK_FORMATS> total_modes_types{};
    int32_t total_send_failures = 0;
    bool upload_streaming = false;  // the upload channel: stream, else HTTP posts
    int32_t total_overview_packets_sent = 0;
    uint64_t total_overview_bytes_sent = 0, total_overview_positions_sent = 0;
    double farthest_distance_nm = 0;  // the largest cell of the polar table
};
// Reads the statistics record and the NTP state (takes the NTP mutex briefly).
zp_stats_snapshot zp_stats_take_snapshot();

// The statistics document served by the local web server.
std::string zp_stats_json_string();
std::string zp_stats_json_string(const zp_stats_snapshot &snapshot);
// The polar "reporting" document (the aircraft list when include_aircraft).
std::string zp_reporting_stats_json_string(bool include_aircraft);
