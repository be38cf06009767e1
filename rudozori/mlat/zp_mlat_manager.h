// zp_mlat_manager: the MLAT client. It streams the time-stamped raw Mode S
// frames of the aircraft the multilateration server asks for, and applies what
// the server sends back: which aircraft to stream ('w'), which to use for clock
// synchronisation ('s') and computed positions ('r').
//
// Packets in both directions are gzip-compressed JSON texts framed as
// SOP (0x11), body with every 0x10 and 0x11 doubled, EOP (0x10).
//
// Threads: the MLAT thread owns the TLS connection and does every read and
// write on it. The client thread only fills the message buffer
// (zp_mlat_buffer_modes_packet) and the bounded clock-sync queue
// (zp_gpsless_mlat_send_sync_packet); it never touches the connection and never
// waits for the network.
//
// Locking: the aircraft table lock, then zp_mlat_modes_buffer_mutex (or the
// sync queue's mutex), then zp_mlat_mutex — never the other way round. Each of
// the last three is held for a container operation or one read or write only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_helpers.h"
#include "../zp_aircraft.h"

struct zp_connection;

inline constexpr uint8_t ZP_MLAT_SOP = 0x11;
inline constexpr uint8_t ZP_MLAT_EOP = 0x10;
// The MLAT server's port unless the mlat_port setting names another.
inline constexpr int ZP_MLAT_PORT = 8888;
// Messages waiting to be sent; past this the oldest are dropped.
inline constexpr size_t ZP_MLAT_MAX_BUFFERED_MESSAGES = 20000;
// Clock-sync packets waiting for the MLAT thread; past this the oldest are dropped.
inline constexpr size_t ZP_MLAT_MAX_SYNC_PACKETS = 64;
// Received bytes held while no complete packet has arrived; past this the
// connection is dropped.
inline constexpr size_t ZP_MLAT_MAX_INPUT_BYTES = 1024 * 1024;
// The most a received packet may inflate to.
inline constexpr size_t ZP_MLAT_MAX_PACKET_TEXT = 4 * 1024 * 1024;
// An aircraft heard within this many seconds is listed in the overview.
inline constexpr zp_timestamp ZP_MLAT_OVERVIEW_MAX_AGE = 10;
inline constexpr zp_timestamp ZP_MLAT_OVERVIEW_INTERVAL = 10;

// One buffered message.
struct zp_mlat_modes_message {
    std::string adshex;     // as the aircraft record spells it
    std::string avr;        // "*...;" text of the raw frame
    double altitude = 0;    // kept, not sent
    double lat = 0;         // the aircraft's position when buffered, 0 when none
    double lon = 0;
    std::string timestamp;  // the receiver's timestamp text
};

// The values of one clock-sync packet, copied on the client thread.
struct zp_mlat_sync_values {
    std::string adshex;
    int even_cprlat = 0, even_cprlon = 0, even_cpralt = 0;
    uint64_t even_cprcounter = 0;
    int odd_cprlat = 0, odd_cprlon = 0, odd_cpralt = 0;
    uint64_t odd_cprcounter = 0;
};

// --- thread and client-thread entries ----------------------------------------
// Thread entry (ZP_MLAT_THREAD). Returns nullptr.
void *zp_init_mlat_manager(void *ptr);
// True while a connection to the MLAT server is open (readers check it before
// formatting a timestamp).
bool zp_mlat_is_connected();
// Client thread: buffers the message when a connection is open, its altitude is
// positive and the server asked for its aircraft. Takes the aircraft table lock.
void zp_mlat_buffer_modes_packet(const zp_modes_message &message, std::string_view timestamp);
// Client thread, caller holds the aircraft table lock: queues a clock-sync
// packet of the aircraft's CPR pair for the MLAT thread, when connected.
void zp_gpsless_mlat_send_sync_packet(const zp_aircraft &aircraft);
// Whether a freshly decoded CPR pair of this aircraft serves the server's clock
// synchronisation (both qualities above 5, both altitudes above 1000 ft and
// less than 5000 ft apart).
bool zp_mlat_clock_sync_wanted(const zp_aircraft &aircraft);
void zp_mlat_fd_lock();
void zp_mlat_fd_unlock();

// --- framing ---------------------------------------------------------------
// SOP, body with 0x10 and 0x11 doubled, EOP.
std::vector<uint8_t> zp_mlat_stuffed_val_copy(std::span<const uint8_t> body);
// Un-doubles 0x10 0x10 and 0x11 0x11; any other byte is copied.
std::vector<uint8_t> zp_mlat_destuffed_val_copy(std::span<const uint8_t> stuffed);
// gzip and stuff a JSON text into one wire packet; nullopt on failure.
std::optional<std::vector<uint8_t>> zp_mlat_encode_packet(std::string_view json);

struct zp_mlat_pop_result {
    std::optional<std::string> packet;  // a JSON text
    bool consumed = false;              // bytes were removed from the buffer
};
// Takes the first complete packet off the front of buffer. A packet without
// start marker, or one that does not gunzip, is removed with one log line
// (consumed, no packet). A lone 0x10 that is the buffer's last byte ends a
// packet only if the packet then inflates whole: otherwise it may be the first
// half of a doubled 0x10 still on its way, and the bytes wait.
zp_mlat_pop_result zp_mlat_pop_packet_from_buffer(std::vector<uint8_t> &buffer);
// Pops and handles every complete packet in buffer (times taken per packet).
void zp_mlat_handle_buffer(std::vector<uint8_t> &buffer);

// --- received packets --------------------------------------------------------
// Applies one received JSON text. Times are the same instant on the monotonic
// and the UTC clock. Takes the aircraft table lock.
void zp_mlat_handle_packet(std::string_view json, zp_timestamp mono_now, zp_timestamp utc_now);

// --- message buffer ----------------------------------------------------------
// Appends under zp_mlat_modes_buffer_mutex, dropping the oldest past the cap.
void zp_mlat_modes_message_buffer_add(zp_mlat_modes_message message);
void zp_empty_mlat_modes_message_buffer();
struct zp_mlat_modes_batch {
    std::deque<zp_mlat_modes_message> messages;
    size_t dropped = 0;  // oldest messages lost to the cap since the last take
};
// Swaps the buffer out under its mutex; the buffer is left empty.
zp_mlat_modes_batch zp_mlat_take_modes_messages();
// {"r_1": {adshex: [message, ...], ...}}: aircraft in the order of their first
// message, each aircraft's messages in buffer order.
nlohmann::ordered_json zp_mlat_modes_packet_json(const std::deque<zp_mlat_modes_message> &messages);
nlohmann::ordered_json zp_mlat_json_value_for_modes_message(const zp_mlat_modes_message &message);

// --- other packets -----------------------------------------------------------
// {"o_1": {"metadata": [...], "planes": [...]}}. Takes the aircraft table lock.
nlohmann::ordered_json zp_mlat_overview_json(zp_timestamp mono_now);
nlohmann::ordered_json zp_mlat_sync_json(const zp_mlat_sync_values &values);
// Takes the queued clock-sync packets; dropped counts those lost to the cap.
std::deque<zp_mlat_sync_values> zp_mlat_take_sync_packets(size_t *dropped);

// --- sending (MLAT thread) ----------------------------------------------------
// Send the buffered messages (when there are any) or the queued clock-sync
// packets. A failed write logs, sets the thread to restarting and gives false.
bool zp_mlat_send_buffered_modes_packets(zp_connection *connection);
bool zp_mlat_send_sync_packets(zp_connection *connection);

// --- connection ----------------------------------------------------------------
// "host" or "host:port"; default_port when the endpoint names none.
std::pair<std::string, std::string> zp_mlat_endpoint_host_port(const std::string &endpoint,
                                                               int default_port);
// A connection opened or closed: the message buffer, the sync queue and every
// aircraft's MLAT flags are cleared, so nothing of an earlier connection is
// sent on this one and no message is buffered before the server asks again.
void zp_mlat_connection_opened();
void zp_mlat_connection_closed();
