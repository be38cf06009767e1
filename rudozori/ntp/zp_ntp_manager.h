// zp_ntp_manager: the NTP-corrected UTC clock. The NTP thread (ZP_NTP_THREAD)
// asks NTP servers for the time in client mode, one request and one reply per
// attempt, and keeps the offset and drift of the system clock; every other
// module reads corrected UTC, a snapshot and the sync state from here. The
// machine's clock is never changed. The thread also watches the system clock
// for steps, which restart the client thread.
//
// Locking: zp_ntp_mutex guards ntp_state and nothing else. It is not recursive
// (a caller that holds it passes acquire_lock = false) and is held only for
// short state updates and copies: never across network I/O, a log write or a
// call into another module. It may be taken while the aircraft list lock is
// held, never the other way round. The server table and the loop state belong
// to the NTP thread alone.
//
// Clocks: every clock read of this module (corrected time and snapshots too)
// goes through zp_ntp_set_clock_sources, so tests can step the UTC clock or
// advance the monotonic clock without waiting or touching the machine's clock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../inc/zp_helpers.h"
#include "zp_timespec_ops.h"

enum zp_ntp_sync_state : int {
    ZP_NTP_SYNC_STATE_UNTRUSTED = 0,  // no success since start, still in the grace time
    ZP_NTP_SYNC_STATE_UNSYNCED = 1,   // corrected time is the system clock
    ZP_NTP_SYNC_STATE_SYNCED = 2,     // system clock + offset + drift correction
};

// The copy handed to other modules: the state and a matching pair of corrected
// UTC and monotonic seconds, read at the same moment.
struct zp_ntp_state_snapshot {
    zp_ntp_sync_state sync_state = ZP_NTP_SYNC_STATE_UNTRUSTED;
    zp_timestamp utc_timestamp = 0;
    zp_timestamp monotonic_timestamp = 0;
};

struct zp_ntp_state {
    zp_ntp_sync_state sync_state = ZP_NTP_SYNC_STATE_UNTRUSTED;
    int current_hostname_id = 0;                 // server to try first
    int current_hostname_total_connections = 0;  // attempts; 0 again after a kiss-of-death
    struct timespec ntp_server_ts {};            // corrected time at the last good sync
    struct timespec system_clock_ts {};          // system UTC when the last good reply arrived
    struct timespec monotonic_ts {};             // monotonic time then
    struct timespec clock_offset {};             // added to the system clock
    struct timespec clock_drift {};              // seconds per second
    struct timespec rtt {};                      // round-trip delay of the last good exchange
};

extern std::mutex zp_ntp_mutex;
extern zp_ntp_state ntp_state;  // guarded by zp_ntp_mutex

// --- public clock interface ---------------------------------------------------
// Thread body; returns once the thread state leaves ACTIVE.
void *zp_init_ntp_manager(void *ptr);
void zp_ntp_current_utc_time(struct timespec *ts, bool acquire_lock);
zp_timestamp zp_ntp_current_utc_time_secs();
zp_timestamp zp_ntp_current_utc_time_secs_with_lock(bool acquire_lock);
zp_ntp_state_snapshot *zp_ntp_get_state_snapshot(zp_ntp_state_snapshot *snapshot);
zp_ntp_sync_state zp_ntp_get_sync_state();
void zp_ntp_lock();
void zp_ntp_unlock();

// --- clock sources ----------------------------------------------------------------
struct zp_ntp_clock_sources {
    void (*utc)(struct timespec *result) = zp_current_utc_time;
    void (*monotonic)(struct timespec *result) = zp_current_monotonic_time;
};
// A null member keeps the real clock for that source.
void zp_ntp_set_clock_sources(const zp_ntp_clock_sources &sources);
void zp_ntp_reset_clock_sources();

// Called on a clock jump, outside every lock, before the threads are told to
// restart: the aircraft table is emptied through it once it exists. Null: nothing.
using zp_ntp_clock_jump_hook = void (*)();
extern std::atomic<zp_ntp_clock_jump_hook> zp_ntp_on_clock_jump;

// The UDP port asked; 123 unless a test points the manager at a stand-in.
void zp_ntp_set_server_port(int port);

// --- packets ------------------------------------------------------------------------
inline constexpr size_t ZP_NTP_PACKET_SIZE = 48;

// One NTP packet, fields in host byte order.
struct ntp_packet {
    uint8_t li_vn_mode = 0;  // leap indicator (bits 7-6), version (5-3), mode (2-0)
    uint8_t stratum = 0;     // 0 in a reply: kiss-of-death
    uint8_t poll = 0;
    uint8_t precision = 0;
    uint32_t root_delay = 0;       // seconds, 16.16 fixed point
    uint32_t root_dispersion = 0;  // seconds, 16.16 fixed point
    uint32_t ref_id = 0;
    ntp_timestamp reference_tm;
    ntp_timestamp originate_tm;  // the request's transmit time, echoed
    ntp_timestamp receive_tm;
    ntp_timestamp transmit_tm;
};

std::array<uint8_t, ZP_NTP_PACKET_SIZE> zp_ntp_encode_packet(const ntp_packet &packet);
// nullopt when fewer than 48 bytes arrived; bytes past 48 are not looked at.
std::optional<ntp_packet> zp_ntp_decode_packet(std::span<const uint8_t> bytes);
// Client request: 0xE3 (leap indicator 3, version 4, mode 3), everything else
// zero but transmit_tm = utc_now.
ntp_packet zp_ntp_make_request(const struct timespec &utc_now);

enum zp_ntp_reply_verdict : int {
    ZP_NTP_REPLY_OK = 0,
    ZP_NTP_REPLY_KISS_OF_DEATH,
    ZP_NTP_REPLY_BAD_MODE,
    ZP_NTP_REPLY_BAD_LEAP_INDICATOR,
    ZP_NTP_REPLY_ZERO_TRANSMIT,
    ZP_NTP_REPLY_REFERENCE_AHEAD,
    ZP_NTP_REPLY_REFERENCE_TOO_OLD,
    ZP_NTP_REPLY_EXCESSIVE_DISPERSION,
    ZP_NTP_REPLY_NOT_OUR_REQUEST,
};

struct zp_ntp_reply_check {
    zp_ntp_reply_verdict verdict = ZP_NTP_REPLY_OK;
    std::string message;  // the log line of a refused reply; empty when accepted
};

// Checks a reply in a fixed order, first failure wins: kiss-of-death, mode,
// leap indicator, zero transmit time, reference after transmit, reference more
// than 36 hours old, root delay / 2 + root dispersion over 16 s, and last
// whether it echoes request_transmit (a reply to some other request, or a
// forged one, must not set the clock).
zp_ntp_reply_check zp_ntp_validate_reply(const ntp_packet &reply,
                                         const ntp_timestamp &request_transmit);

// Offset = ((t2 - t1) + (t3 - t4)) / 2, delay = (t4 - t1) - (t3 - t2).
void zp_ntp_offset_and_delay(const struct timespec &t1, const struct timespec &t2,
                             const struct timespec &t3, const struct timespec &t4,
                             struct timespec *offset, struct timespec *delay);

// --- servers and the loop -----------------------------------------------------------
inline constexpr const char *ZP_NTP_DEFAULT_SERVERS =
    "0.rudozori.pool.ntp.org,1.rudozori.pool.ntp.org,2.rudozori.pool.ntp.org,"
    "3.rudozori.pool.ntp.org";
// The local machine, tried after the pool only on a ZP Radar unit.
inline constexpr const char *ZP_NTP_LOCAL_SERVER = "127.0.0.1";
inline constexpr size_t ZP_NTP_MAX_POOL_SERVERS = 8;

struct ntp_server {
    std::string hostname;
    int failed_attempts = 0;              // consecutive; 0 after a success
    zp_timestamp last_connection_ts = 0;  // monotonic seconds of the last attempt
};

// The non-empty, space-trimmed names of a comma-separated list, in order.
std::vector<std::string> zp_ntp_parse_server_list(std::string_view list);
// Pool entries from the ntp_servers setting (the defaults when it is unset or
// names nobody; at most 8), then the local machine. Logs what it ignored.
std::vector<ntp_server> zp_ntp_build_server_table(const std::optional<std::string> &setting);
// Seconds to wait after the last attempt: ceil((2^failed_attempts - 1) * 15),
// at most 3600: 15, 45, 105, 225, 465, 945, 1905, then 3600.
double zp_ntp_backoff_seconds(int failed_attempts);
// Walks servers[0..usable_count) round-robin from start; the first entry with no
// failures, or whose backoff has passed at now, or -1 when none may be asked.
int zp_ntp_choose_server(const std::vector<ntp_server> &servers, int usable_count, int start,
                         zp_timestamp now);

// What the NTP thread keeps between iterations.
struct zp_ntp_loop_state {
    std::vector<ntp_server> servers;  // pool entries, then the local machine
    int pool_count = 0;
    // The ntp_servers setting the table was built from: a change (saved from
    // the web form) rebuilds the table at the next step.
    std::optional<std::string> servers_setting;
    zp_timestamp start_monotonic = 0;
    struct timespec last_utc {};  // both read together, for the jump check
    struct timespec last_monotonic {};
    bool sync_needed = true;
};

// Start of the thread: ntp_state zeroed (UNTRUSTED) with a random first server,
// the server table from the settings, the clocks read, a sync marked as needed.
void zp_ntp_manager_init(zp_ntp_loop_state &loop);
// One iteration of the thread's loop without its one-second sleep: server
// table rebuilt when ntp_servers changed (a sync then follows at once), jump
// check, untrusted time-out, at most one exchange, staleness.
void zp_ntp_manager_step(zp_ntp_loop_state &loop);
