// zp_trimble_decoder: the GPS timing receiver of a Radarcape, whose TSIP
// reports the receiver serves on TCP port 10685. A thread of its own keeps a
// connection to that port while the Beast reader runs for a Radarcape on TCP;
// it publishes the GPS date that turns the Beast frames' GPS time of day into
// seconds, decides whether the GPS time is good for multilateration (the
// is_gps_valid setting), keeps the user's location from a valid fix and
// feeds the satellite list.
//
// Threads: the decoder thread (ZP_TRIMBLE_THREAD) writes zp_trimble_status
// (atomics) and the date in zp_beast_gps; the client thread reads them.
// Satellite records change under the satellite list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

// The port on which a Radarcape serves its GPS receiver's reports.
inline constexpr const char *ZP_TRIMBLE_PORT = "10685";
// A connection attempt waits at most this long.
inline constexpr int ZP_TRIMBLE_CONNECT_TIMEOUT_SECS = 5;
// Pause between connection attempts.
inline constexpr int ZP_TRIMBLE_RETRY_SECS = 5;

struct zp_trimble_status_struct {
    std::atomic<bool> mlat_capable{false};  // as it stood before the current packet
    std::atomic<bool> gps_time_set{false};  // timing flags bit 2 clear
    std::atomic<bool> od_clock_fix{false};  // last receiver mode was 7
    std::atomic<bool> has_utc_offset{false};
    std::atomic<int> gps_year{0}, gps_month{0};  // month counted from 0
    std::atomic<int> gps_day{0}, gps_hour{0}, gps_min{0}, gps_sec{0};
    std::atomic<int> gps_time{0};  // timing flags bit 0
    std::atomic<int> gps_pps{0};   // timing flags bit 1
};
extern zp_trimble_status_struct zp_trimble_status;

// Starts the decoder thread, detached, unless it is running already.
void zp_setup_trimble_decoder();
// Tells the decoder thread to end and waits until it has (it notices within
// about a second).
void zp_stop_trimble_decoder();
// Thread entry; returns nullptr.
void *zp_init_trimble_decoder(void *ptr);
// The read loop for one connection, while the thread is active.
void zp_trimble_listen(int fd);
// Handles one un-stuffed packet (identifier first). True for a packet taken;
// short packets (fields missing) and unused identifiers give false.
bool zp_decode_trimble_packet(std::span<const uint8_t> packet);
// Clears the status record (the thread does at its start).
void zp_trimble_reset_status();
