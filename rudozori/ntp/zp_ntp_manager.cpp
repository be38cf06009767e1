/*
 * Keeps a corrected UTC clock by querying NTP servers over UDP and applying the measured offset
 * and drift to the system clock. A dedicated thread calls zp_ntp_manager_step once a second. Each
 * step takes up a changed server list, checks the wall clock against the monotonic clock for
 * jumps, picks a server with per-server backoff, runs one request/reply exchange, validates the
 * reply and stores offset, drift and sync instants in ntp_state under zp_ntp_mutex. Readers on any
 * thread copy that correction under the mutex and do the arithmetic outside it. The clock sources
 * and the server port are atomics that the public setters can replace.
 */
#include "zp_ntp_manager.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_networking_posix.h"
#include "../inc/zp_networking_tls.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"

// Guards ntp_state; it is a plain std::mutex, so a thread that already holds it through
// zp_ntp_lock must ask for time with acquire_lock false.
std::mutex zp_ntp_mutex;
zp_ntp_state ntp_state;
// Called first when a clock jump is detected, before the client thread is set to restarting;
// nullptr means no hook.
std::atomic<zp_ntp_clock_jump_hook> zp_ntp_on_clock_jump{nullptr};

namespace {

using utc_source = void (*)(struct timespec *);

// Readers on any thread load these function pointers on every clock read, so
// zp_ntp_set_clock_sources can swap them while the thread runs.
std::atomic<utc_source> zp_ntp_utc_clock{zp_current_utc_time};
std::atomic<utc_source> zp_ntp_monotonic_clock{zp_current_monotonic_time};
// Port used when a server name carries no ":port"; changed only through zp_ntp_set_server_port.
std::atomic<int> zp_ntp_server_port{123};

constexpr double ZP_NTP_UNTRUSTED_TIMEOUT = 179;  // seconds after the thread started
// Compared with whole tv_sec values, so a resync starts once 900 whole seconds separate the last
// sync from now.
constexpr time_t ZP_NTP_RESYNC_INTERVAL = 899;    // whole seconds after the last success
// A synced state older than this many monotonic seconds falls back to unsynced.
constexpr double ZP_NTP_STALE_AFTER = 2699;
constexpr double ZP_NTP_MAX_BACKOFF = 3600;
// The most a reply's transmit time may be past its reference time.
constexpr double ZP_NTP_MAX_REFERENCE_AGE = 129600;  // 36 hours
// Bound on root_delay / 2 + root_dispersion, in seconds.
constexpr double ZP_NTP_MAX_DISPERSION = 16;
constexpr int ZP_NTP_DEFAULT_READ_TIMEOUT = 5;
// Host names longer than this cannot be resolved anyway.
constexpr size_t ZP_NTP_MAX_HOSTNAME = 253;
// A wall-clock change that differs from the monotonic change by 2 s or more, in either direction,
// counts as a jump.
constexpr struct timespec ZP_NTP_JUMP_THRESHOLD = {2, 0};

struct timespec zp_ntp_read_utc() {
    struct timespec ts {};
    zp_ntp_utc_clock.load()(&ts);
    return ts;
}

struct timespec zp_ntp_read_monotonic() {
    struct timespec ts {};
    zp_ntp_monotonic_clock.load()(&ts);
    return ts;
}

double zp_secs(const struct timespec &ts) {
    return zp_timespec_to_double(&ts);
}

// What corrected time needs from ntp_state, copied under the lock so that the
// arithmetic and the clock reads happen outside it.
struct zp_ntp_correction {
    zp_ntp_sync_state sync_state = ZP_NTP_SYNC_STATE_UNTRUSTED;
    struct timespec clock_offset {};
    struct timespec clock_drift {};
    struct timespec monotonic_ts {};
};

// Caller holds zp_ntp_mutex (or knows no other thread runs).
zp_ntp_correction zp_ntp_copy_correction() {
    // The field order must match zp_ntp_correction's declaration, because aggregate initialisation
    // assigns by position.
    return {ntp_state.sync_state, ntp_state.clock_offset, ntp_state.clock_drift,
            ntp_state.monotonic_ts};
}

zp_ntp_correction zp_ntp_copy_correction_locked() {
    std::lock_guard lock(zp_ntp_mutex);
    return zp_ntp_copy_correction();
}

// system_utc + offset + (monotonic_now - monotonic_ts) * drift when synced.
void zp_ntp_apply_correction(const zp_ntp_correction &c, const struct timespec &monotonic_now,
                             struct timespec *ts) {
    // In any state other than synced the system time is returned unchanged.
    if (c.sync_state != ZP_NTP_SYNC_STATE_SYNCED) return;
    zp_add_timespec(ts, &c.clock_offset, ts);
    struct timespec since_sync {};
    zp_sub_timespec(&monotonic_now, &c.monotonic_ts, &since_sync);
    struct timespec drift_correction {};
    // Example: offset 0.5 s, drift 0.001, 100 s since sync: the time is moved 0.5 + 0.1 = 0.6 s
    // ahead.
    zp_double_to_timespec(zp_secs(since_sync) * zp_secs(c.clock_drift), &drift_correction);
    zp_add_timespec(ts, &drift_correction, ts);
}

// NTP fields are big-endian; assembling the bytes by hand keeps the result independent of host
// byte order.
uint32_t zp_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void zp_put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An NTP timestamp is 32 bits of seconds followed by 32 bits of fraction.
ntp_timestamp zp_get_ntp_timestamp(const uint8_t *p) {
    return {zp_be32(p), zp_be32(p + 4)};
}

void zp_put_ntp_timestamp(uint8_t *p, const ntp_timestamp &ts) {
    zp_put_be32(p, ts.sec);
    zp_put_be32(p + 4, ts.frac);
}

std::string zp_format(const char *fmt, double value) {
    char buf[128];
    // Output longer than the buffer is truncated by snprintf, and the result is always terminated.
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

std::string zp_format(const char *fmt, unsigned value) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// --- the loop's pieces -------------------------------------------------------------

void zp_ntp_restart_threads_after_jump() {
    // Runs before the client thread is set to restarting.
    if (zp_ntp_clock_jump_hook hook = zp_ntp_on_clock_jump.load()) hook();
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
    // Only a running data proxy is restarted: marking a thread that is not running
    // would leave it non-inactive for ever, and shutdown waits for it.
    if (zp_settings_get_data_proxy_connection_type() == ZP_DATA_PROXY_CONNECTION_TYPE_STREAM &&
        zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_ACTIVE)
        zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_RESTARTING);
}

// The wall clock's change measured against the monotonic clock's over the same
// interval, so that the loop's own sleep and a slow exchange are never taken for
// a step of the system clock, in either direction.
void zp_ntp_check_clock_jump(zp_ntp_loop_state &loop, const struct timespec &utc_now,
                             const struct timespec &monotonic_now) {
    // Four scratch values: the change in each clock since the last step, their difference, and its
    // absolute size.
    struct timespec utc_delta {
    }, monotonic_delta{}, jump{}, size{};
    zp_sub_timespec(&utc_now, &loop.last_utc, &utc_delta);
    zp_sub_timespec(&monotonic_now, &loop.last_monotonic, &monotonic_delta);
    // Example: monotonic advanced 1 s while UTC advanced 4 s, so jump = 3 s and the threads
    // restart; UTC advancing 1.5 s gives 0.5 s, which is ignored.
    zp_sub_timespec(&utc_delta, &monotonic_delta, &jump);
    zp_abs_timespec(&jump, &size);
    if (zp_compare_timespec(&size, &ZP_NTP_JUMP_THRESHOLD) < 0) return;

    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "NTP detected local clock jump of %0.4f seconds, restarting...",
                      zp_secs(jump));
    zp_ntp_restart_threads_after_jump();
    {
        std::lock_guard lock(zp_ntp_mutex);
        // An untrusted state stays untrusted, so the start-up timeout still applies; only a
        // trusted or synced clock drops to unsynced.
        if (ntp_state.sync_state != ZP_NTP_SYNC_STATE_UNTRUSTED)
            ntp_state.sync_state = ZP_NTP_SYNC_STATE_UNSYNCED;
    }
    // Forces a new exchange on this same step rather than waiting for the resync interval.
    loop.sync_needed = true;
}

enum class zp_ntp_attempt_result { succeeded, failed };

void zp_ntp_count_failure(ntp_server &server) {
    // Past 30 the backoff is capped anyway; the cap keeps the counter from overflowing.
    if (server.failed_attempts < 30) ++server.failed_attempts;
}

void zp_ntp_refuse_reply(ntp_server &server, const std::string &message) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "%s", message.c_str());
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "NTP response was invalid, retrying...");
    zp_ntp_count_failure(server);
}

// Values copied out under the lock so that the success lines are logged after it is released.
struct zp_ntp_sync_report {
    unsigned stratum = 0;
    double system_clock = 0;
    double corrected = 0;
    bool drift_computed = false;
    double estimate = 0;
    double drift = 0;
    double offset = 0;
};

// Takes a validated reply into ntp_state. Returns what the success message shows.
zp_ntp_sync_report zp_ntp_accept_reply(const ntp_packet &reply) {
    zp_ntp_sync_report report;
    report.stratum = reply.stratum;

    struct timespec t1 {
    }, t2{}, t3{};
    // t1 is our send time echoed back, t2 the server's receive time and t3 its transmit time; t4
    // is read below.
    zp_ntp_to_timespec(&reply.originate_tm, &t1);
    zp_ntp_to_timespec(&reply.receive_tm, &t2);
    zp_ntp_to_timespec(&reply.transmit_tm, &t3);

    // t4 and the monotonic instant are read while the lock is held, so the offset, the drift and
    // the stored instants all refer to one moment that no reader sees half-updated.
    std::lock_guard lock(zp_ntp_mutex);
    const struct timespec t4 = zp_ntp_read_utc();
    const struct timespec m = zp_ntp_read_monotonic();
    struct timespec offset {
    }, delay{}, corrected{};
    zp_ntp_offset_and_delay(t1, t2, t3, t4, &offset, &delay);
    zp_add_timespec(&t4, &offset, &corrected);

    // Drift needs an earlier synced point; the first sync, or one after unsynced, only sets the
    // offset.
    if (ntp_state.sync_state == ZP_NTP_SYNC_STATE_SYNCED) {
        struct timespec elapsed {};
        zp_sub_timespec(&m, &ntp_state.monotonic_ts, &elapsed);
        const double e = zp_secs(elapsed);
        // Two syncs at the same monotonic instant say nothing about drift.
        if (e > 0) {
            struct timespec advanced {};
            zp_sub_timespec(&corrected, &ntp_state.ntp_server_ts, &advanced);
            const double previous_drift = zp_secs(ntp_state.clock_drift);
            // advanced is how far corrected time moved while the monotonic clock moved e. Example:
            // e = 900 s and advanced = 900.9 s give drift 0.001, logged as 0.06 s/min.
            const double drift = (zp_secs(advanced) - e) / e;
            // What the previous offset and drift predicted for now; logged next to the measured
            // time so the two can be compared.
            report.estimate = zp_secs(ntp_state.ntp_server_ts) + e + e * previous_drift;
            report.drift = drift;
            report.drift_computed = true;
            zp_double_to_timespec(drift, &ntp_state.clock_drift);
            zp_normalize_timespec(&ntp_state.clock_drift);
        }
    }

    // The stored offset is applied from monotonic_ts onward, which is why monotonic_ts is replaced
    // in the same locked section.
    ntp_state.clock_offset = offset;
    ntp_state.sync_state = ZP_NTP_SYNC_STATE_SYNCED;
    ntp_state.rtt = delay;
    ntp_state.system_clock_ts = t4;
    ntp_state.monotonic_ts = m;
    // Remembered as the reference for the next drift measurement.
    ntp_state.ntp_server_ts = corrected;

    report.system_clock = zp_secs(t4);
    report.corrected = zp_secs(corrected);
    report.offset = zp_secs(offset);
    return report;
}

void zp_ntp_log_success(const zp_ntp_sync_report &r) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "NTP sync succeeded with settings:");
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "\tStratum: %u", r.stratum);
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "\tSystem clock time: %0.4f",
                      r.system_clock);
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "\tCorrected clock time: %0.4f",
                      r.corrected);
    if (r.drift_computed) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "\tCorrected clock time: %0.4f (est)", r.estimate);
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "\tNTP drift: %0.4fs/min",
                          r.drift * 60);
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "\tNTP offset: %0.4fs", r.offset);
}

// One request and one reply with the server at index id.
zp_ntp_attempt_result zp_ntp_attempt(zp_ntp_loop_state &loop, int id, zp_timestamp now) {
    // id comes from zp_ntp_choose_server, so it lies within loop.servers.
    ntp_server &server = loop.servers[static_cast<size_t>(id)];
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "Performing NTP sync (%s)...",
                      server.hostname.c_str());
    {
        std::lock_guard lock(zp_ntp_mutex);
        // A running count for the current server; a kiss-of-death reply resets it when the next
        // pool server is chosen.
        ++ntp_state.current_hostname_total_connections;
    }
    // Set before the exchange, so the backoff wait counts from the attempt start whether it
    // succeeds or fails.
    server.last_connection_ts = now;

    // "host:port" names a server on another port than the standard one
    // (a local stand-in, which needs no privileges).
    std::string host = server.hostname;
    std::string port = std::to_string(zp_ntp_server_port.load());
    // rfind splits at the last colon: "example:1234" gives host "example" and port "1234"; a name
    // with no colon keeps the configured port.
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    zp_connection_ptr stream =
        zp_init_network_stream(host.c_str(), port.c_str(), ZP_CONNECTION_TYPE_UDP);
    if (!stream) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to connect to NTP pool, retrying...");
        zp_ntp_count_failure(server);
        return zp_ntp_attempt_result::failed;
    }
    // The stream's receive time-out is what bounds the wait for a server that
    // never answers; make sure there is one.
    if (zp_settings_get_tcp_read_timeout() <= 0)
        zp_set_file_descriptor_read_timeout(stream->context.fd, ZP_NTP_DEFAULT_READ_TIMEOUT);

    // The request's transmit time is kept so that validation can match it against the reply's
    // originate time.
    const ntp_packet request = zp_ntp_make_request(zp_ntp_read_utc());
    const auto request_bytes = zp_ntp_encode_packet(request);
    if (zp_write2(stream.get(), request_bytes.data(), request_bytes.size(), ZP_IO_NTP) !=
        static_cast<ssize_t>(request_bytes.size())) {
        zp_close2(std::move(stream));
        return zp_ntp_attempt_result::failed;
    }

    std::array<uint8_t, ZP_NTP_PACKET_SIZE> reply_bytes{};
    const ssize_t got = zp_read2(stream.get(), reply_bytes.data(), reply_bytes.size(), ZP_IO_NTP);
    // The stream is closed before the reply is examined, so no path below has to close it.
    zp_close2(std::move(stream));
    // Zero or negative covers both a read error and the receive time-out set above.
    if (got <= 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "NTP response error, retrying...");
        zp_ntp_count_failure(server);
        return zp_ntp_attempt_result::failed;
    }

    // Only the bytes actually read are passed in, so a short datagram fails decoding instead of
    // being read as zeros.
    const std::optional<ntp_packet> reply = zp_ntp_decode_packet(
        std::span<const uint8_t>(reply_bytes.data(), static_cast<size_t>(got)));
    if (!reply) {
        zp_ntp_refuse_reply(server, "NTP response too short (" + std::to_string(got) + " bytes)");
        return zp_ntp_attempt_result::failed;
    }
    const zp_ntp_reply_check check = zp_ntp_validate_reply(*reply, request.transmit_tm);
    if (check.verdict != ZP_NTP_REPLY_OK) {
        // A kiss-of-death reply moves the shared starting point to the next pool server, so the
        // next choice begins there instead of on this one.
        if (check.verdict == ZP_NTP_REPLY_KISS_OF_DEATH) {
            std::lock_guard lock(zp_ntp_mutex);
            ntp_state.current_hostname_total_connections = 0;
            ntp_state.current_hostname_id = (ntp_state.current_hostname_id + 1) % loop.pool_count;
        }
        zp_ntp_refuse_reply(server, check.message);
        return zp_ntp_attempt_result::failed;
    }

    // A success clears the backoff before the reply is applied, so the server is usable again at
    // once.
    server.failed_attempts = 0;
    zp_ntp_log_success(zp_ntp_accept_reply(*reply));
    return zp_ntp_attempt_result::succeeded;
}

}  // namespace

// --- public clock interface ---------------------------------------------------

void zp_ntp_current_utc_time(struct timespec *ts, bool acquire_lock) {
    // A null ts is ignored.
    if (ts == nullptr) return;
    *ts = zp_ntp_read_utc();
    const zp_ntp_correction c =
        acquire_lock ? zp_ntp_copy_correction_locked() : zp_ntp_copy_correction();
    zp_ntp_apply_correction(c, zp_ntp_read_monotonic(), ts);
}

zp_timestamp zp_ntp_current_utc_time_secs() {
    // Takes zp_ntp_mutex, so it must not be called by a thread that holds it through zp_ntp_lock.
    return zp_ntp_current_utc_time_secs_with_lock(true);
}

zp_timestamp zp_ntp_current_utc_time_secs_with_lock(bool acquire_lock) {
    struct timespec ts {};
    zp_ntp_current_utc_time(&ts, acquire_lock);
    return zp_secs(ts);
}

zp_ntp_state_snapshot *zp_ntp_get_state_snapshot(zp_ntp_state_snapshot *snapshot) {
    if (snapshot == nullptr) return nullptr;
    // The correction is copied before the clocks are read, and the two reads follow each other, so
    // the corrected UTC and the monotonic value in the snapshot describe nearly the same instant.
    const zp_ntp_correction c = zp_ntp_copy_correction_locked();
    struct timespec utc = zp_ntp_read_utc();
    const struct timespec monotonic = zp_ntp_read_monotonic();
    zp_ntp_apply_correction(c, monotonic, &utc);
    snapshot->sync_state = c.sync_state;
    snapshot->utc_timestamp = zp_secs(utc);
    snapshot->monotonic_timestamp = zp_secs(monotonic);
    return snapshot;
}

zp_ntp_sync_state zp_ntp_get_sync_state() {
    std::lock_guard lock(zp_ntp_mutex);
    return ntp_state.sync_state;
}

void zp_ntp_lock() {
    zp_ntp_mutex.lock();
}

void zp_ntp_unlock() {
    zp_ntp_mutex.unlock();
}

void zp_ntp_set_clock_sources(const zp_ntp_clock_sources &sources) {
    // A null source in either field puts back that clock's system default, so a
    // default-constructed sources value restores both.
    zp_ntp_utc_clock = sources.utc != nullptr ? sources.utc : zp_current_utc_time;
    zp_ntp_monotonic_clock =
        sources.monotonic != nullptr ? sources.monotonic : zp_current_monotonic_time;
}

void zp_ntp_reset_clock_sources() {
    zp_ntp_set_clock_sources(zp_ntp_clock_sources{});
}

void zp_ntp_set_server_port(int port) {
    zp_ntp_server_port = port;
}

// --- packets ------------------------------------------------------------------------

std::array<uint8_t, ZP_NTP_PACKET_SIZE> zp_ntp_encode_packet(const ntp_packet &packet) {
    std::array<uint8_t, ZP_NTP_PACKET_SIZE> bytes{};
    // Every field is written at a fixed byte offset, with the four timestamps in the last 32
    // bytes.
    bytes[0] = packet.li_vn_mode;
    bytes[1] = packet.stratum;
    bytes[2] = packet.poll;
    bytes[3] = packet.precision;
    zp_put_be32(&bytes[4], packet.root_delay);
    zp_put_be32(&bytes[8], packet.root_dispersion);
    zp_put_be32(&bytes[12], packet.ref_id);
    zp_put_ntp_timestamp(&bytes[16], packet.reference_tm);
    zp_put_ntp_timestamp(&bytes[24], packet.originate_tm);
    zp_put_ntp_timestamp(&bytes[32], packet.receive_tm);
    zp_put_ntp_timestamp(&bytes[40], packet.transmit_tm);
    return bytes;
}

std::optional<ntp_packet> zp_ntp_decode_packet(std::span<const uint8_t> bytes) {
    // Shorter input is refused; bytes past the packet size are ignored.
    if (bytes.size() < ZP_NTP_PACKET_SIZE) return std::nullopt;
    const uint8_t *p = bytes.data();
    ntp_packet packet;
    packet.li_vn_mode = p[0];
    packet.stratum = p[1];
    packet.poll = p[2];
    packet.precision = p[3];
    packet.root_delay = zp_be32(p + 4);
    packet.root_dispersion = zp_be32(p + 8);
    packet.ref_id = zp_be32(p + 12);
    packet.reference_tm = zp_get_ntp_timestamp(p + 16);
    packet.originate_tm = zp_get_ntp_timestamp(p + 24);
    packet.receive_tm = zp_get_ntp_timestamp(p + 32);
    packet.transmit_tm = zp_get_ntp_timestamp(p + 40);
    return packet;
}

ntp_packet zp_ntp_make_request(const struct timespec &utc_now) {
    ntp_packet request;
    // The only other field set is the transmit time; the reply echoes it as its originate time.
    request.li_vn_mode = 0xE3;
    zp_timespec_to_ntp(&utc_now, &request.transmit_tm);
    return request;
}

zp_ntp_reply_check zp_ntp_validate_reply(const ntp_packet &reply,
                                         const ntp_timestamp &request_transmit) {
    // Checks run in order and the first failure is returned; stratum 0 is reported as
    // kiss-of-death, which makes the caller move to another server.
    if (reply.stratum == 0) return {ZP_NTP_REPLY_KISS_OF_DEATH, "NTP responded with KoD..."};
    // The low three bits of the first byte hold the mode, and only mode 4 is accepted.
    const unsigned mode = reply.li_vn_mode & 0x07u;
    if (mode != 4)
        return {ZP_NTP_REPLY_BAD_MODE, zp_format("NTP responded with an invalid mode: %u", mode)};
    // The top two bits hold the leap indicator; value 3 is refused.
    const unsigned leap = reply.li_vn_mode >> 6;
    if (leap == 3)
        return {ZP_NTP_REPLY_BAD_LEAP_INDICATOR,
                zp_format("NTP responded with an invalid leap indicator value: %u", leap)};
    if (reply.transmit_tm.sec == 0 && reply.transmit_tm.frac == 0)
        return {ZP_NTP_REPLY_ZERO_TRANSMIT, "NTP received invalid transmit_tm response (zero)"};

    struct timespec reference {
    }, transmit{}, age{};
    zp_ntp_to_timespec(&reply.reference_tm, &reference);
    zp_ntp_to_timespec(&reply.transmit_tm, &transmit);
    // A reference time after the transmit time is refused before the age subtraction, so the age
    // is never negative.
    if (zp_compare_timespec(&reference, &transmit) > 0)
        return {ZP_NTP_REPLY_REFERENCE_AHEAD, "NTP server reference time ahead of transmit time"};
    zp_sub_timespec(&transmit, &reference, &age);
    const double age_secs = zp_secs(age);
    if (age_secs > ZP_NTP_MAX_REFERENCE_AGE)
        return {ZP_NTP_REPLY_REFERENCE_TOO_OLD,
                zp_format("NTP server response outside of acceptable reference time (%0.4f)",
                          age_secs)};

    // Both fields are 16.16 fixed-point seconds. Example: root_delay 0x00010000 is 1 s; with 0.5 s
    // dispersion the sum is 1.0, well under 16.
    const double root_delay = reply.root_delay / 65536.0;
    const double root_dispersion = reply.root_dispersion / 65536.0;
    if (root_delay / 2 + root_dispersion > ZP_NTP_MAX_DISPERSION)
        return {ZP_NTP_REPLY_EXCESSIVE_DISPERSION,
                "NTP server responded with invalid time dispersion"};

    // Any reply whose originate time differs from our request's transmit time is refused,
    // including a late reply to an earlier request.
    if (reply.originate_tm.sec != request_transmit.sec ||
        reply.originate_tm.frac != request_transmit.frac)
        return {ZP_NTP_REPLY_NOT_OUR_REQUEST,
                "NTP response does not answer our request (originate time differs)"};
    return {};
}

void zp_ntp_offset_and_delay(const struct timespec &t1, const struct timespec &t2,
                             const struct timespec &t3, const struct timespec &t4,
                             struct timespec *offset, struct timespec *delay) {
    struct timespec a {
    }, b{}, sum{};
    // offset = ((t2 - t1) + (t3 - t4)) / 2. Example: t1 = 100, t2 = 100.6, t3 = 100.7, t4 = 100.3
    // gives offset (0.6 + 0.4) / 2 = 0.5 s.
    zp_sub_timespec(&t2, &t1, &a);
    zp_sub_timespec(&t3, &t4, &b);
    zp_add_timespec(&a, &b, &sum);
    zp_half_timespec(&sum, offset);
    struct timespec round_trip {
    }, server_time{};
    // delay = (t4 - t1) - (t3 - t2); with the same numbers, 0.3 - 0.1 = 0.2 s of network round
    // trip.
    zp_sub_timespec(&t4, &t1, &round_trip);
    zp_sub_timespec(&t3, &t2, &server_time);
    zp_sub_timespec(&round_trip, &server_time, delay);
}

// --- servers ------------------------------------------------------------------------

std::vector<std::string> zp_ntp_parse_server_list(std::string_view list) {
    return zp_split_list(list);
}

std::vector<ntp_server> zp_ntp_build_server_table(const std::optional<std::string> &setting) {
    std::vector<std::string> names;
    if (setting) {
        for (std::string &name : zp_ntp_parse_server_list(*setting)) {
            // An over-long name is skipped with a log line; the rest of the list is still used.
            if (name.size() > ZP_NTP_MAX_HOSTNAME) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                                  "Ignoring an NTP server name longer than %zu characters",
                                  ZP_NTP_MAX_HOSTNAME);
                continue;
            }
            names.push_back(std::move(name));
        }
        if (names.size() > ZP_NTP_MAX_POOL_SERVERS) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "ntp_servers names %zu servers; using the first %zu", names.size(),
                              ZP_NTP_MAX_POOL_SERVERS);
            names.resize(ZP_NTP_MAX_POOL_SERVERS);
        }
        if (names.empty())
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "ntp_servers names no server; using the default NTP servers");
    }
    // Reached both when there is no setting and when every name in it was rejected.
    if (names.empty()) names = zp_ntp_parse_server_list(ZP_NTP_DEFAULT_SERVERS);

    std::vector<ntp_server> servers;
    for (std::string &name : names) servers.push_back({std::move(name), 0, 0});
    // The local server is always appended last; pool_count excludes it, so it is only tried where
    // the caller adds it to the usable range.
    servers.push_back({ZP_NTP_LOCAL_SERVER, 0, 0});
    return servers;
}

double zp_ntp_backoff_seconds(int failed_attempts) {
    if (failed_attempts <= 0) return 0;
    if (failed_attempts >= 30) return ZP_NTP_MAX_BACKOFF;
    // (2^n - 1) * 15 seconds, rounded up and capped at ZP_NTP_MAX_BACKOFF.
    const double backoff = std::ceil((std::ldexp(1.0, failed_attempts) - 1) * 15);
    return backoff < ZP_NTP_MAX_BACKOFF ? backoff : ZP_NTP_MAX_BACKOFF;
}

int zp_ntp_choose_server(const std::vector<ntp_server> &servers, int usable_count, int start,
                         zp_timestamp now) {
    // usable_count is clamped to the table size, and a count of zero or less means there is
    // nothing to choose.
    if (usable_count > static_cast<int>(servers.size()))
        usable_count = static_cast<int>(servers.size());
    if (usable_count <= 0) return -1;
    if (start < 0) start = 0;
    for (int i = 0; i < usable_count; ++i) {
        // Round-robin from start: with usable_count 3 and start 2 the order tried is 2, 0, 1. The
        // first server with no failures, or whose backoff has run out, is returned.
        const int id = (start + i) % usable_count;
        const ntp_server &server = servers[static_cast<size_t>(id)];
        if (server.failed_attempts == 0 ||
            now >= server.last_connection_ts + zp_ntp_backoff_seconds(server.failed_attempts))
            return id;
    }
    return -1;
}

// --- the loop -----------------------------------------------------------------------

void zp_ntp_manager_init(zp_ntp_loop_state &loop) {
    loop.servers_setting = zp_settings_get_ntp_servers_copy();
    loop.servers = zp_ntp_build_server_table(loop.servers_setting);
    // The last table entry is the local server, so pool_count counts only the named pool servers.
    loop.pool_count = static_cast<int>(loop.servers.size()) - 1;
    {
        std::lock_guard lock(zp_ntp_mutex);
        ntp_state = zp_ntp_state{};
        // The starting pool server is picked at random, which spreads first requests across the
        // pool.
        ntp_state.current_hostname_id = std::rand() % loop.pool_count;
    }
    loop.last_monotonic = zp_ntp_read_monotonic();
    loop.last_utc = zp_ntp_read_utc();
    loop.start_monotonic = zp_secs(loop.last_monotonic);
    // The first step always tries an exchange.
    loop.sync_needed = true;
}

void zp_ntp_manager_step(zp_ntp_loop_state &loop) {
    // The thread lives as long as the process, so a server list saved from the
    // web form is taken up here rather than at a thread start that never comes.
    if (auto setting = zp_settings_get_ntp_servers_copy(); setting != loop.servers_setting) {
        loop.servers = zp_ntp_build_server_table(setting);
        loop.pool_count = static_cast<int>(loop.servers.size()) - 1;
        loop.servers_setting = std::move(setting);
        {
            std::lock_guard lock(zp_ntp_mutex);
            // Like the initial choice, a new random pool server is picked because the old index
            // may be past the new table's end.
            ntp_state.current_hostname_id = std::rand() % loop.pool_count;
        }
        loop.sync_needed = true;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                          "NTP servers changed, now using: %s",
                          loop.servers_setting ? loop.servers_setting->c_str() : "the defaults");
    }
    const struct timespec utc_now = zp_ntp_read_utc();
    const struct timespec monotonic_now = zp_ntp_read_monotonic();
    // Runs before last_utc and last_monotonic are updated, since it measures the change from the
    // previous step.
    zp_ntp_check_clock_jump(loop, utc_now, monotonic_now);
    loop.last_utc = utc_now;
    loop.last_monotonic = monotonic_now;

    const zp_timestamp now = zp_secs(monotonic_now);
    bool untrusted_timeout = false;
    bool resync_due = false;
    int start = 0;
    {
        std::lock_guard lock(zp_ntp_mutex);
        // Only an untrusted state times out, and only once 179 monotonic seconds have passed since
        // init.
        if (ntp_state.sync_state == ZP_NTP_SYNC_STATE_UNTRUSTED &&
            now - loop.start_monotonic > ZP_NTP_UNTRUSTED_TIMEOUT) {
            ntp_state.sync_state = ZP_NTP_SYNC_STATE_UNSYNCED;
            untrusted_timeout = true;
        }
        resync_due = monotonic_now.tv_sec - ntp_state.monotonic_ts.tv_sec > ZP_NTP_RESYNC_INTERVAL;
        start = ntp_state.current_hostname_id;
    }
    if (untrusted_timeout)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "NTP untrusted timeout reached, falling back to unsynced state");

    if (loop.sync_needed || resync_due) {
        // The local server at index pool_count joins the usable range only on a zpradar unit.
        const int usable = loop.pool_count + (zp_settings_get_is_zpradar_unit() ? 1 : 0);
        const int id = zp_ntp_choose_server(loop.servers, usable, start, now);
        if (id >= 0) {
            {
                std::lock_guard lock(zp_ntp_mutex);
                // Stored before the attempt, so a kiss-of-death reply advances from this server.
                ntp_state.current_hostname_id = id;
            }
            const bool succeeded =
                zp_ntp_attempt(loop, id, now) == zp_ntp_attempt_result::succeeded;
            // A failure keeps sync_needed set, so the next step tries again; backoff decides which
            // server.
            loop.sync_needed = !succeeded;
            // The exchange may have taken seconds: that is no clock jump.
            loop.last_utc = zp_ntp_read_utc();
            loop.last_monotonic = zp_ntp_read_monotonic();
        } else {
            // Every server is still backing off; the next step tries again.
            loop.sync_needed = true;
        }
    }

    bool stale = false;
    {
        std::lock_guard lock(zp_ntp_mutex);
        struct timespec since_sync {};
        // Measured from last_monotonic, which includes the time taken by this step's exchange.
        zp_sub_timespec(&loop.last_monotonic, &ntp_state.monotonic_ts, &since_sync);
        if (ntp_state.sync_state == ZP_NTP_SYNC_STATE_SYNCED &&
            zp_secs(since_sync) > ZP_NTP_STALE_AFTER) {
            ntp_state.sync_state = ZP_NTP_SYNC_STATE_UNSYNCED;
            stale = true;
        }
    }
    if (stale) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Setting NTP sync state to unsynced");
        loop.sync_needed = true;
    }
}

void *zp_init_ntp_manager(void *) {
    zp_ntp_loop_state loop;
    zp_ntp_manager_init(loop);
    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_ACTIVE);
    // One step per second until another thread moves the state off active; the thread then marks
    // itself inactive, which shutdown waits for.
    while (zp_get_thread_state(ZP_NTP_THREAD) == ZP_THREAD_STATE_ACTIVE) {
        zp_ntp_manager_step(loop);
        zp_sleep(1000);
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "NTP thread is shutting down");
    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_INACTIVE);
    return nullptr;
}
