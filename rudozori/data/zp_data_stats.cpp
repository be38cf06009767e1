#include "zp_data_stats.h"

zp_client_data_stats zp_data_stats;

namespace {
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

void zp_stats_inc_modes_packets(int type) {
    if (type < 0 || type >= ZP_DOWNLINK_FORMATS) return;
    if (type == 17)
        zp_data_stats.total_position_packets_since_last_tick.fetch_add(1);
    else
        zp_data_stats.total_positionless_packets_since_last_tick.fetch_add(1);
    zp_data_stats.total_modes_packets.fetch_add(1);
    zp_data_stats.total_packet_types[static_cast<size_t>(type)].fetch_add(1);
}

void zp_stats_inc_modeac_packets() { zp_data_stats.total_modeac_packets.fetch_add(1); }
void zp_stats_inc_bad_crc() { zp_data_stats.total_modes_crc_bad.fetch_add(1); }
void zp_stats_inc_corrected_crc() { zp_data_stats.total_modes_crc_corrected.fetch_add(1); }

void zp_stats_inc_outbound_bytes(zp_io_type type, size_t amount) {
    if (auto *counter = zp_stats_channel(type, true)) counter->fetch_add(amount);
}

void zp_stats_inc_inbound_bytes(zp_io_type type, size_t amount) {
    if (auto *counter = zp_stats_channel(type, false)) counter->fetch_add(amount);
}

void zp_stats_set_polar_distance(int bearing, int altitude, double distance) {
    if (altitude < 0 || altitude >= ZP_POLAR_ALTITUDE_BANDS) return;
    if (bearing < 0 || bearing >= ZP_POLAR_BEARINGS) return;
    auto &cell = zp_data_stats.polar_distances[static_cast<size_t>(altitude)]
                                              [static_cast<size_t>(bearing)];
    if (distance > cell.load()) cell.store(distance);
}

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
                    &s.mlat_bytes_in})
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
