// zp_data_proxy_stream: the streaming upload channel of the data proxy thread.
// One long-lived TLS connection to the service's streaming server: the client
// authenticates with its share code, then sends aircraft changes in batches
// (each aircraft at its own rate), a tick every five minutes and its metadata
// every hour or on demand; the server sends the authentication result,
// settings, aircraft metadata and per-aircraft upload rates.
//
// Frames on the byte stream, both directions:
//   DLE STX <one-letter type> DLE <payload, every DLE doubled> DLE ETX
// with DLE 0x10, STX 0x02, ETX 0x03. An STX or ETX byte is a marker only when
// an odd number of DLE bytes precedes it.
//
// Ownership and locking: everything here runs on the data proxy thread, which
// owns the module state, the connection and the receive buffer.
// zp_data_proxy_stream_mutex is held around every read and write on the
// connection. zp_aircraft_list_mutex is held while due aircraft are packed and
// while the server's metadata and rates are written into aircraft; it is
// released before a batch is serialized and sent. Statistics are atomics.
//
// The channel runs while the data_proxy_connection_type setting is STREAM;
// the sixth consecutive failed connection (one that could not be opened, or
// that ended before the server authorised the client) falls back to HTTP.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../inc/zp_helpers.h"
#include "../inc/zp_networking_tls.h"
#include "zp_stream.pb-c.h"

inline constexpr uint8_t ZP_STREAM_DLE = 0x10;
inline constexpr uint8_t ZP_STREAM_STX = 0x02;
inline constexpr uint8_t ZP_STREAM_ETX = 0x03;

// One read takes at most this many bytes; what has arrived (a TLS record
// already decrypted too) is read in such pieces until it is used up.
inline constexpr size_t ZP_STREAM_READ_SIZE = 255;
// What one pass of the listen loop reads at most before it dispatches.
inline constexpr size_t ZP_STREAM_MAX_READ_PER_PASS = 64u * 1024u;
// Frames dispatched per pass of the listen loop, so that batching, ticks and
// pruning keep their timing under heavy server traffic.
inline constexpr int ZP_STREAM_MAX_FRAMES_PER_PASS = 102;
// A frame still incomplete at this size ends the connection: the buffer must
// stay bounded whatever the server sends.
inline constexpr size_t ZP_STREAM_MAX_BUFFER = 1024u * 1024u;
inline constexpr int ZP_STREAM_POLL_TIMEOUT_MS = 1000;
inline constexpr int ZP_STREAM_SEND_TIMEOUT_SECS = 10;
inline constexpr double ZP_STREAM_TICK_INTERVAL = 300;
inline constexpr double ZP_STREAM_METADATA_INTERVAL = 3600;
inline constexpr double ZP_STREAM_PRUNE_INTERVAL = 10;
// A server that has not answered the authentication request by then is given up.
inline constexpr double ZP_STREAM_AUTH_TIMEOUT = 60;
// Wait between connection attempts, from the start of one to the next.
inline constexpr int ZP_STREAM_BACKOFF_MIN_SECS = 5;
inline constexpr int ZP_STREAM_BACKOFF_MAX_SECS = 7;
inline constexpr int32_t ZP_STREAM_MAX_RETRY_SECS = 86400;
inline constexpr int32_t ZP_STREAM_MAX_UPLOAD_RATE = 3600;
inline constexpr int32_t ZP_STREAM_DEFAULT_MLAT_BUFFER_AGE = 3;
inline constexpr int32_t ZP_STREAM_MAX_MLAT_BUFFER_AGE = 60;

enum zp_data_proxy_stream_auth_state : int {
    ZP_DATA_PROXY_STREAM_AUTH_IDLE = 0,     // connected, nothing sent
    ZP_DATA_PROXY_STREAM_AUTH_WAITING = 1,  // authentication request sent
    ZP_DATA_PROXY_STREAM_AUTH_SUCCESS = 2,  // authorised
    ZP_DATA_PROXY_STREAM_AUTH_FAILED = 3,   // refused
};

struct zp_data_proxy_stream_state {
    std::atomic<zp_data_proxy_stream_auth_state> auth_state{ZP_DATA_PROXY_STREAM_AUTH_IDLE};
    // Monotonic time of the last connection attempt; nullopt before the first.
    std::optional<zp_timestamp> last_connection_attempt_ts;
    // Wait imposed by the server after a refusal, 0..86400 s; 0 = none.
    int32_t retry_timeout_secs = 0;
    // Random 5..7 s chosen at each attempt.
    int backoff_secs = ZP_STREAM_BACKOFF_MIN_SECS;
    // When the authentication request of this connection went out.
    zp_timestamp auth_requested_ts = 0;
    // The server authorised the client on the current connection.
    bool authorised = false;
};
extern zp_data_proxy_stream_state stream_state;

// The open connection (owned by the channel pass), null while not connected.
extern zp_connection *zp_data_proxy_stream_connection;
extern std::mutex zp_data_proxy_stream_mutex;
extern bool send_metadata_on_demand;
extern bool prev_gps_is_valid;
extern zp_timestamp last_prune_ts;

// --- framing ------------------------------------------------------------------
// The frame for one message; the type must be one byte other than DLE.
std::vector<uint8_t> zp_data_proxy_stream_pack_val_copy(char type,
                                                        std::span<const uint8_t> payload);
// True when the STX or ETX at position is a marker: an odd run of DLE bytes
// right before it. Position 0 never is. Within a frame the run is counted from
// the payload's first byte: the DLE that ends the type is not part of it (else
// a payload beginning with DLE would turn its own ETX into no marker).
bool zp_is_valid_destuffed_value(std::span<const uint8_t> bytes, size_t position);

struct zp_stream_frame {
    char type = 0;
    std::vector<uint8_t> payload;
};
// Decodes one frame: bytes from its DLE STX up to (not including) its ETX.
// nullopt when it is 5 bytes or fewer or lacks a one-letter type followed by
// DLE (the reason in *why when given).
std::optional<zp_stream_frame> zp_data_proxy_stream_unpack_val_copy(std::span<const uint8_t> frame,
                                                                    const char **why = nullptr);

// The bytes received and not yet consumed as frames. Bytes that can no longer
// belong to a frame are discarded as soon as that is clear, so garbage does
// not pile up; a partial frame larger than ZP_STREAM_MAX_BUFFER is refused.
class zp_stream_receive_buffer {
  public:
    enum class extract_result {
        need_more,   // no complete frame yet
        frame,       // *frame holds the next frame
        dropped,     // a malformed frame was consumed (one VERBOSE line)
        orphan_end,  // an end marker without a start was consumed with what preceded it
    };
    // False (nothing appended) when the bytes would take the buffer past the cap.
    bool append(std::span<const uint8_t> bytes);
    // The first complete frame: the first end marker and the last start marker
    // before it. Everything up to the end marker is consumed.
    extract_result extract(zp_stream_frame *frame);
    bool pop_front(size_t count);
    void clear();
    size_t size() const { return bytes_.size(); }
    std::span<const uint8_t> bytes() const { return bytes_; }

  private:
    void reset_scan();
    std::vector<uint8_t> bytes_;
    // Scan state, so that a growing partial frame is not scanned again.
    enum class scan_state { hunt, after_start, after_type };
    size_t scan_pos_ = 0;
    scan_state state_ = scan_state::hunt;
    bool odd_run_ = false;          // an odd run of DLE ends right before scan_pos_
    size_t last_start_ = SIZE_MAX;  // position of the last start marker's STX
};
extern zp_stream_receive_buffer zp_data_proxy_stream_buffer;

// --- receiving -------------------------------------------------------------------
// Reads what the connection has, in pieces of up to 255 bytes, into the
// receive buffer: on while more has arrived (bytes decrypted inside the TLS
// layer included), at most ZP_STREAM_MAX_READ_PER_PASS. False when the
// connection must be given up; the thread is then set to restarting.
bool zp_data_proxy_stream_read(zp_connection *c);
// Extracts and dispatches at most one frame. True when bytes were consumed and
// the next frame may follow at once; false when nothing more can be done now.
bool zp_data_proxy_stream_parse_packets_in_buffer();
bool zp_data_proxy_stream_pop_bytes_from_buffer_head(size_t count);
// Unpacks and hands a message to its handler by type.
void zp_data_proxy_stream_parse_protobuf_msg(char type, std::span<const uint8_t> payload);
void zp_data_proxy_stream_recv_s2c_auth_status_update_packet(const ZPC__S2CAuthStatusUpdate *msg);
void zp_data_proxy_stream_recv_s2c_settings_packet(const ZPC__S2CSettings *msg);
void zp_data_proxy_stream_recv_s2c_upload_payload(const ZPC__S2CUploadPayload *msg);
void zp_data_proxy_stream_recv_s2c_upload_rate(const ZPC__S2CUploadRate *msg);

// --- sending (on zp_data_proxy_stream_connection) -----------------------------------
// Each returns false after a failed write, having logged it and set the data
// proxy thread to restarting.
bool zp_data_proxy_stream_request_auth(zp_connection *c);
bool zp_data_proxy_stream_send_client_metadata(bool include_polar_data);
bool zp_data_proxy_stream_send_client_tick();
// One batch of the aircraft that are due; true when nothing was due too.
bool zp_data_proxy_stream_batch_aircraft_updates();
void zp_data_proxy_stream_fd_lock();
void zp_data_proxy_stream_fd_unlock();

// --- connection ----------------------------------------------------------------------
// The event loop on one open connection; returns when the data proxy thread
// leaves ACTIVE (a failure, a refusal or a server change set it to restarting).
void zp_data_proxy_stream_listen(zp_connection *c);
// One channel pass: waits, connection attempts and listening, until the
// thread leaves ACTIVE or the channel falls back to HTTP.
void zp_init_data_proxy_stream();

// What the channel pass uses to reach the server and to wait; tests replace
// them (a plain connection over loopback, a clock that jumps).
struct zp_data_proxy_stream_hooks {
    zp_connection_ptr (*connect)(const char *host, const char *port) = nullptr;  // null: TLS
    // Waits seconds, returning early once the data proxy thread leaves ACTIVE.
    void (*sleep)(double seconds) = nullptr;  // null: real time
};
extern zp_data_proxy_stream_hooks zp_data_proxy_stream_io;

// Monotonic time as the NTP module reports it (tests may replace its clock).
zp_timestamp zp_data_proxy_stream_now();
