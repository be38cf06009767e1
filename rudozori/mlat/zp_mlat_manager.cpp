/*
 * Runs the MLAT thread. It connects over TLS to the endpoint from the settings, reads framed
 * packets, and applies the tracking lists and results they carry to the aircraft table. Outgoing
 * and incoming packets are JSON that is gzip-compressed and then byte-stuffed between start and
 * end markers. The client thread feeds two bounded queues, Mode-S messages and clock-sync packets,
 * but only while the connected flag is set. The MLAT thread drains them: sync packets on every
 * loop pass, the eventfd waking it early, and Mode-S messages once per configured buffer age, plus
 * a periodic overview. zp_mlat_mutex covers only I/O on the connection, and the aircraft lock is
 * never taken while it is held.
 */
#include "zp_mlat_manager.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>

#include "../formats/zp_avr_format.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_networking_tls.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"
#include "../ntp/zp_ntp_manager.h"
#include "../zp_aircraft_manager.h"

using nlohmann::ordered_json;

// Held for every read, write and the close of the MLAT connection. It is also reachable through
// zp_mlat_fd_lock and zp_mlat_fd_unlock.
std::mutex zp_mlat_mutex;
std::mutex zp_mlat_modes_buffer_mutex;

namespace {

// Set only after the queues have been emptied for a new connection, and cleared before they are
// emptied on close. The client-thread producers check it, so nothing is queued without a
// connection.
std::atomic<bool> zp_mlat_connected{false};

// Guarded by zp_mlat_modes_buffer_mutex.
std::deque<zp_mlat_modes_message> zp_mlat_modes_messages_buffer;
// Count of the oldest messages evicted since the last take. zp_mlat_take_modes_messages reports it
// and resets it to 0.
size_t zp_mlat_modes_dropped = 0;

std::mutex zp_mlat_sync_mutex;
std::deque<zp_mlat_sync_values> zp_mlat_sync_queue;  // guarded by zp_mlat_sync_mutex
// The same eviction count for the sync queue, reported and reset by zp_mlat_take_sync_packets.
size_t zp_mlat_sync_dropped = 0;

constexpr size_t ZP_MLAT_READ_SIZE = 255;
constexpr int ZP_MLAT_SEND_TIMEOUT_SECS = 10;
constexpr int ZP_MLAT_RESTART_PAUSE_SECS = 5;
constexpr double ZP_MLAT_IDLE_CHECK_SECS = 30;

// Wakes the MLAT thread when a clock-sync packet is queued. Lives as long as
// the process, so a client-thread write never meets a closed descriptor.
int zp_mlat_wake_fd() {
    // A function-local static, so it is created once even under concurrent first calls. eventfd
    // may fail and give -1, and every user checks for a value of 0 or more.
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void zp_mlat_log(const char *fmt, const char *arg) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, fmt, arg);
}

std::string zp_mlat_dump(const ordered_json &json) {
    // Compact output. Invalid UTF-8 inside strings is replaced rather than making dump throw.
    return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Ends early when the thread is terminating, so that a shutdown is not held up.
void zp_mlat_sleep(int seconds) {
    // Returns at the deadline, or as soon as the thread is marked terminating.
    zp_thread_sleep(ZP_MLAT_THREAD, seconds,
                    [](zp_thread_state state) { return state == ZP_THREAD_STATE_TERMINATING; });
}

bool zp_mlat_active() { return zp_get_thread_state(ZP_MLAT_THREAD) == ZP_THREAD_STATE_ACTIVE; }

// A finite JSON number within [lo, hi], else nullopt.
std::optional<double> zp_mlat_number(const ordered_json &v, double lo, double hi) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    // NaN and infinities are refused along with values outside the range: 16777216 against a high
    // bound of 0xFFFFFF gives nullopt.
    if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
    return d;
}

// The addresses of a 'w' or 's' list; elements that are no address are skipped.
std::vector<uint32_t> zp_mlat_address_list(const ordered_json &payload) {
    std::vector<uint32_t> addresses;
    for (const auto &v : payload)
        if (const auto a = zp_mlat_number(v, 0, 0xFFFFFF)) addresses.push_back(static_cast<uint32_t>(*a));
    return addresses;
}

void zp_mlat_apply_tracking_list(const ordered_json &payload, bool clock_sync) {
    const std::vector<uint32_t> addresses = zp_mlat_address_list(payload);
    zp_aircraft_table_lock lock;
    // All tracking states are reset before the listed addresses are set, so each list replaces the
    // previous one. The list was parsed before the lock was taken, so the lock is held only for
    // the table update.
    zp_aircraft_reset_all_mlat_tracking_states();
    for (const uint32_t a : addresses) {
        if (clock_sync)
            zp_aircraft_set_mlat_clock_sync_tracking_state(a, true);
        else
            zp_aircraft_set_mlat_tracking_state(a, true);
    }
}

struct zp_mlat_result {
    uint32_t address;
    // Filled from r[1] to r[7] in that order.
    double values[7];  // lat, lon, altitude, heading, speed, vertical rate, UTC time
};

std::optional<zp_mlat_result> zp_mlat_parse_result(const ordered_json &r) {
    // Arrays longer than 8 are accepted and their extra elements ignored.
    if (!r.is_array() || r.size() < 8) return std::nullopt;
    const auto address = zp_mlat_number(r[0], 0, 0xFFFFFF);
    const auto lat = zp_mlat_number(r[1], -90, 90);
    const auto lon = zp_mlat_number(r[2], -180, 180);
    if (!address || !lat || !lon) return std::nullopt;
    zp_mlat_result result{static_cast<uint32_t>(*address), {*lat, *lon}};
    // r[3] to r[7] go into values[2] to values[6]. A single bad element rejects the whole result
    // rather than storing part of it.
    for (size_t i = 3; i < 8; ++i) {
        const auto v = zp_mlat_number(r[i], -1e300, 1e300);
        if (!v) return std::nullopt;
        result.values[i - 1] = *v;
    }
    return result;
}

void zp_mlat_apply_results(const ordered_json &payload, zp_timestamp mono_now,
                           zp_timestamp utc_now) {
    if (!payload.is_array()) {
        zp_mlat_log("Malformed MLAT msg of type: '%s'", "r");
        return;
    }
    std::vector<zp_mlat_result> results;
    size_t dropped = 0;
    // All parsing is done before the aircraft lock is taken. A malformed entry is counted and
    // skipped without stopping the others.
    for (const auto &r : payload) {
        if (auto result = zp_mlat_parse_result(r))
            results.push_back(*result);
        else
            ++dropped;
    }
    if (dropped > 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Dropped %zu malformed MLAT result(s) of %zu", dropped, payload.size());
    zp_aircraft_table_lock lock;
    for (const auto &r : results) {
        // Maps the server's UTC time onto the monotonic clock, using the pair of clock readings
        // taken when the packet was handled.
        const zp_timestamp t = zp_utc_time_to_monotonic(r.values[6], mono_now, utc_now);
        zp_aircraft_update_mlat_results(r.address, r.values[0], r.values[1], r.values[2],
                                        r.values[3], r.values[4], r.values[5], t);
    }
}

// Writes one whole packet under zp_mlat_mutex; the count written, or 0 or less.
ssize_t zp_mlat_send_packet(zp_connection *connection, const std::string &json) {
    // Compression and stuffing run outside the lock. The lock covers only the write, so packets
    // from different callers never interleave on the wire.
    const auto packet = zp_mlat_encode_packet(json);
    if (!packet) return -1;
    std::lock_guard lock(zp_mlat_mutex);
    return zp_write2(connection, packet->data(), packet->size(), ZP_IO_MLAT);
}

bool zp_mlat_send_checked(zp_connection *connection, const ordered_json &json,
                          const char *failure_message) {
    const ssize_t written = zp_mlat_send_packet(connection, zp_mlat_dump(json));
    // A write of 0 or less both logs the count and sets RESTARTING. zp_mlat_listen then returns,
    // because its loop runs only while the state is active.
    if (written > 0) return true;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, failure_message, written);
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
    return false;
}

}  // namespace

bool zp_mlat_send_buffered_modes_packets(zp_connection *connection) {
    // The queue is swapped out under its own mutex, so the client thread can keep buffering while
    // this thread sends.
    zp_mlat_modes_batch batch = zp_mlat_take_modes_messages();
    if (batch.dropped > 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "MLAT message buffer full: dropped the %zu oldest messages",
                          batch.dropped);
    // An empty batch sends nothing and counts as success.
    if (batch.messages.empty()) return true;
    return zp_mlat_send_checked(connection, zp_mlat_modes_packet_json(batch.messages),
                                "Failed to send MLAT ModeS packet (%zd), restarting...");
}

bool zp_mlat_send_sync_packets(zp_connection *connection) {
    size_t dropped = 0;
    // Each sync record is its own packet. After the first failed send the rest of the taken batch
    // is neither sent nor put back.
    const auto packets = zp_mlat_take_sync_packets(&dropped);
    if (dropped > 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "MLAT sync queue full: dropped the %zu oldest packets", dropped);
    for (const auto &p : packets)
        if (!zp_mlat_send_checked(connection, zp_mlat_sync_json(p),
                                  "Failed to send MLAT sync packet (%zd), restarting..."))
            return false;
    return true;
}

namespace {

// One read; false when the connection is to be given up (state set).
bool zp_mlat_parse_input_buffer(zp_connection *connection, std::vector<uint8_t> &input) {
    uint8_t tmp[ZP_MLAT_READ_SIZE];
    ssize_t count;
    {
        // Released before the packets are handled: they take the aircraft
        // lock, which must never be taken under this one.
        std::lock_guard lock(zp_mlat_mutex);
        count = zp_read2(connection, tmp, sizeof(tmp), ZP_IO_MLAT);
    }
    // No bytes were ready, which is not an error: the loop goes on.
    if (count == ZP_READ2_NO_DATA_YET) return true;
    // 0 is a closed connection and a negative count an error. Either way the connection is
    // restarted.
    if (count <= 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "0 byte response received from MLAT server: %zd", count);
        zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
        return false;
    }
    // Bounds the bytes held while no packet has completed. Exceeding ZP_MLAT_MAX_INPUT_BYTES
    // forces a reconnect instead of growing the buffer.
    if (input.size() + static_cast<size_t>(count) > ZP_MLAT_MAX_INPUT_BYTES) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "MLAT server sent %zu bytes without a complete packet, reconnecting",
                          input.size() + static_cast<size_t>(count));
        zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
        return false;
    }
    input.insert(input.end(), tmp, tmp + count);
    // Handles every complete packet and leaves a partial tail in input for the next read.
    zp_mlat_handle_buffer(input);
    return true;
}

void zp_mlat_listen(zp_connection *connection) {
    // The Mode-S timer starts at now, so the first batch waits one buffer age. The overview timer
    // starts at 0, so the overview goes out on the first pass.
    zp_timestamp previous_modes_buffer_send_ts = zp_current_monotonic_time_secs();
    zp_timestamp previous_overview_send_ts = 0;
    std::vector<uint8_t> input;
    const int fd = connection->context.fd;
    const int wake = zp_mlat_wake_fd();
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);

    while (zp_mlat_active()) {
        // Decrypted bytes already inside the TLS layer do not wake select().
        bool readable = zp_connection_has_pending(connection);
        if (!readable) {
            fd_set read_fds;
            FD_ZERO(&read_fds);
            FD_SET(fd, &read_fds);
            if (wake >= 0) FD_SET(wake, &read_fds);
            // Set again on every pass, since select may change it. The one-second limit keeps the
            // timed sends below running when nothing arrives.
            struct timeval timeout {1, 0};
            zp_select_result result;
            // When the eventfd is -1, max picks the socket.
            zp_select(&result, std::max(fd, wake) + 1, &read_fds, nullptr, nullptr, &timeout);
            if (result.state == ZP_SELECT_ERROR) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "MLAT select returned with error: %s (errno: %d)",
                                  std::strerror(result.native_error), result.native_error);
                zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
                return;
            }
            if (result.state == ZP_SELECT_DATA_WAITING) {
                readable = FD_ISSET(fd, &read_fds);
                if (wake >= 0 && FD_ISSET(wake, &read_fds)) {
                    uint64_t ignored;
                    (void)!read(wake, &ignored, sizeof(ignored));
                }
            }
        }
        if (readable && !zp_mlat_parse_input_buffer(connection, input)) return;
        // Sync packets are flushed on every pass, so one queued by the client thread goes out
        // right after its eventfd wake.
        if (!zp_mlat_send_sync_packets(connection)) return;

        const zp_timestamp now = zp_current_monotonic_time_secs();
        // The age is read from the settings on every pass, so a change applies without
        // reconnecting.
        if (now - previous_modes_buffer_send_ts >= zp_settings_get_mlat_max_buffer_age()) {
            previous_modes_buffer_send_ts = now;
            if (!zp_mlat_send_buffered_modes_packets(connection)) return;
        }
        if (now - previous_overview_send_ts >= ZP_MLAT_OVERVIEW_INTERVAL) {
            if (!zp_mlat_send_checked(connection, zp_mlat_overview_json(now),
                                      "Failed to send MLAT overview packet (%zd), restarting..."))
                return;
            // Advanced only after a successful send; a failure has already returned.
            previous_overview_send_ts = now;
        }
    }
}

}  // namespace

// --- client thread ---------------------------------------------------------------

bool zp_mlat_is_connected() { return zp_mlat_connected.load(std::memory_order_relaxed); }

void zp_mlat_fd_lock() { zp_mlat_mutex.lock(); }
void zp_mlat_fd_unlock() { zp_mlat_mutex.unlock(); }

void zp_mlat_buffer_modes_packet(const zp_modes_message &message, std::string_view timestamp) {
    // Messages without a positive altitude are skipped, and so is everything while no connection
    // is open.
    if (message.altitude <= 0 || !zp_mlat_is_connected()) return;
    // The aircraft lock is held while fields are copied, and the buffer mutex is taken under it,
    // so the order is aircraft lock, then buffer mutex.
    zp_aircraft_table_lock lock;
    const zp_aircraft *aircraft = zp_find_aircraft(message.decimal_adshex, nullptr, false);
    if (aircraft == nullptr || !aircraft->tracking_for_mlat) return;
    auto avr = zp_modes_raw_to_avr_copy(message.msg, message.msgbits);
    if (!avr) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to convert raw Mode-S message to AVR");
        return;
    }
    zp_mlat_modes_message record;
    record.adshex = aircraft->adshex;
    record.avr = std::move(*avr);
    record.altitude = message.altitude;
    // Position is copied only when flagged valid; otherwise lat and lon stay as constructed.
    if (aircraft->bFlags & ZP_MODES_FLAG_POSITION_VALID) {
        record.lat = aircraft->position.lat;
        record.lon = aircraft->position.lon;
    }
    record.timestamp = timestamp;
    zp_mlat_modes_message_buffer_add(std::move(record));
}

bool zp_mlat_clock_sync_wanted(const zp_aircraft &a) {
    // Both NUCs must exceed 5, both altitudes must exceed 1000, and the two altitudes must differ
    // by less than 5000: 30000 and 34000 qualify, 30000 and 36000 do not.
    return a.tracking_for_mlat_clock_sync && a.even_cprnuc > 5 && a.odd_cprnuc > 5 &&
           a.even_cpralt > 1000 && a.odd_cpralt > 1000 &&
           std::abs(a.even_cpralt - a.odd_cpralt) < 5000;
}

void zp_gpsless_mlat_send_sync_packet(const zp_aircraft &a) {
    if (!zp_mlat_is_connected()) return;
    zp_mlat_sync_values v{a.adshex,     a.even_cprlat, a.even_cprlon, a.even_cpralt,
                          a.even_cprcounter, a.odd_cprlat, a.odd_cprlon, a.odd_cpralt,
                          a.odd_cprcounter};
    {
        std::lock_guard lock(zp_mlat_sync_mutex);
        // At ZP_MLAT_MAX_SYNC_PACKETS the oldest packet is dropped to make room, and the drop is
        // counted for the next take.
        if (zp_mlat_sync_queue.size() >= ZP_MLAT_MAX_SYNC_PACKETS) {
            zp_mlat_sync_queue.pop_front();
            ++zp_mlat_sync_dropped;
        }
        zp_mlat_sync_queue.push_back(std::move(v));
    }
    // Signalled after the queue mutex is released. Each write adds 1 to the eventfd counter, which
    // stays readable until the MLAT thread drains it.
    if (const int wake = zp_mlat_wake_fd(); wake >= 0) {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
    }
}

std::deque<zp_mlat_sync_values> zp_mlat_take_sync_packets(size_t *dropped) {
    std::deque<zp_mlat_sync_values> taken;
    std::lock_guard lock(zp_mlat_sync_mutex);
    // The swap empties the shared queue in constant time under the lock.
    taken.swap(zp_mlat_sync_queue);
    // A null pointer discards the count, as the connection open and close paths do.
    if (dropped) *dropped = zp_mlat_sync_dropped;
    zp_mlat_sync_dropped = 0;
    return taken;
}

// --- framing -----------------------------------------------------------------------

std::vector<uint8_t> zp_mlat_stuffed_val_copy(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    // Reserves for one doubled byte in eight plus the two markers; the vector still grows if more
    // bytes need doubling.
    out.reserve(body.size() + body.size() / 8 + 2);
    out.push_back(ZP_MLAT_SOP);
    for (const uint8_t b : body) {
        out.push_back(b);
        // Each body byte equal to a marker is written twice, so a body of one EOP byte becomes
        // SOP, EOP, EOP, EOP.
        if (b == ZP_MLAT_SOP || b == ZP_MLAT_EOP) out.push_back(b);
    }
    out.push_back(ZP_MLAT_EOP);
    return out;
}

std::vector<uint8_t> zp_mlat_destuffed_val_copy(std::span<const uint8_t> stuffed) {
    std::vector<uint8_t> out;
    out.reserve(stuffed.size());
    for (size_t i = 0; i < stuffed.size(); ++i) {
        const uint8_t b = stuffed[i];
        out.push_back(b);
        // A pair of equal marker bytes collapses to one. A lone marker, or one at the end, is kept
        // as it is.
        if ((b == ZP_MLAT_SOP || b == ZP_MLAT_EOP) && i + 1 < stuffed.size() &&
            stuffed[i + 1] == b)
            ++i;
    }
    return out;
}

std::optional<std::vector<uint8_t>> zp_mlat_encode_packet(std::string_view json) {
    // Compression comes first, so stuffing applies to the compressed bytes.
    const auto zipped = gzip(json);
    if (!zipped) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "MLAT packet send failed due to a GZIP failure");
        return std::nullopt;
    }
    return zp_mlat_stuffed_val_copy(*zipped);
}

zp_mlat_pop_result zp_mlat_pop_packet_from_buffer(std::vector<uint8_t> &buffer) {
    size_t end = 0;
    bool found = false;
    // Finds the first EOP not followed by another EOP. For SOP a EOP EOP b EOP, the pair at 2 and
    // 3 is skipped and the packet ends at 5.
    for (size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != ZP_MLAT_EOP) continue;
        if (i + 1 < buffer.size() && buffer[i + 1] == ZP_MLAT_EOP) {
            ++i;  // a doubled 0x10 of the body
            continue;
        }
        end = i;
        found = true;
        break;
    }
    // An empty result tells zp_mlat_handle_buffer to wait for more bytes.
    if (!found) return {};
    const bool at_last_byte = end + 1 == buffer.size();
    const auto erase_packet = [&] { buffer.erase(buffer.begin(), buffer.begin() + end + 1); };

    if (buffer[0] != ZP_MLAT_SOP) {
        // Without a start marker the bytes are lost either way; wait for the
        // next byte so that a split doubled 0x10 does not cut them twice.
        if (at_last_byte) return {};
        zp_log_write_args(zp_client_log, TERMINAL, SEVERE,
                          "Detected a valid EOP marker (%zu) in the MLAT buffer, but no SOP marker!",
                          end + 1);
        erase_packet();
        return {std::nullopt, true};
    }
    const auto body = zp_mlat_destuffed_val_copy(
        std::span<const uint8_t>(buffer.data() + 1, end > 0 ? end - 1 : 0));
    // The decompressed text is capped at ZP_MLAT_MAX_PACKET_TEXT.
    auto text = gunzip(body, ZP_MLAT_MAX_PACKET_TEXT);
    if (!text) {
        // A trailing 0x10 that does not close a whole gzip stream is taken for
        // the first half of a doubled 0x10 whose second half is still coming.
        if (at_last_byte) return {};
        zp_log_write_args(zp_client_log, TERMINAL, VERBOSE, "gunzip failed");
        erase_packet();
        return {std::nullopt, true};
    }
    erase_packet();
    // The packet's bytes are removed from the front of buffer, and any following bytes stay for
    // the next pop.
    return {std::string(text->begin(), text->end()), true};
}

void zp_mlat_handle_buffer(std::vector<uint8_t> &buffer) {
    // Runs until no complete packet is left. A dropped bad packet is consumed without a packet, so
    // the loop moves on to the next one.
    for (;;) {
        zp_mlat_pop_result popped = zp_mlat_pop_packet_from_buffer(buffer);
        if (popped.packet) {
            // Both clocks are read for each packet, so UTC times in its results are converted
            // against a current pair.
            zp_mlat_handle_packet(*popped.packet, zp_current_monotonic_time_secs(),
                                  zp_ntp_current_utc_time_secs());
        } else if (!popped.consumed) {
            return;
        }
    }
}

// --- received packets ----------------------------------------------------------------

void zp_mlat_handle_packet(std::string_view json, zp_timestamp mono_now, zp_timestamp utc_now) {
    // The third argument turns off exceptions, so invalid JSON yields a discarded value instead of
    // throwing.
    const ordered_json packet = ordered_json::parse(json, nullptr, false);
    if (packet.is_discarded() || !packet.is_array() || packet.empty() || !packet[0].is_string())
        return;
    const std::string &type = packet[0].get_ref<const std::string &>();
    // A missing payload becomes null, which the 'w', 's' and 'r' handlers all refuse, since none
    // is an array.
    const ordered_json payload = packet.size() > 1 ? packet[1] : ordered_json();
    // The type is shown cut short: it comes from the network.
    const std::string shown = type.substr(0, 32);
    // Only the first character chooses the handler, so "w" and "wx" are treated alike. An empty
    // type falls to default.
    switch (type.empty() ? '\0' : type[0]) {
        case 'w':
        case 's':
            if (!payload.is_array()) {
                zp_mlat_log("Malformed MLAT msg of type: '%s'", shown.c_str());
                return;
            }
            // 's' sets clock-sync tracking and 'w' sets MLAT tracking.
            zp_mlat_apply_tracking_list(payload, type[0] == 's');
            return;
        case 'r':
            zp_mlat_apply_results(payload, mono_now, utc_now);
            return;
        default:
            zp_mlat_log("Unknown MLAT msg type: '%s'", shown.c_str());
    }
}

// --- message buffer ----------------------------------------------------------------

void zp_mlat_modes_message_buffer_add(zp_mlat_modes_message message) {
    std::lock_guard lock(zp_mlat_modes_buffer_mutex);
    // At ZP_MLAT_MAX_BUFFERED_MESSAGES the oldest message is evicted and counted.
    if (zp_mlat_modes_messages_buffer.size() >= ZP_MLAT_MAX_BUFFERED_MESSAGES) {
        zp_mlat_modes_messages_buffer.pop_front();
        ++zp_mlat_modes_dropped;
    }
    zp_mlat_modes_messages_buffer.push_back(std::move(message));
}

void zp_empty_mlat_modes_message_buffer() {
    // Declared before the lock, so the old messages are destroyed after the mutex is released.
    std::deque<zp_mlat_modes_message> old;
    std::lock_guard lock(zp_mlat_modes_buffer_mutex);
    old.swap(zp_mlat_modes_messages_buffer);
    zp_mlat_modes_dropped = 0;
}

zp_mlat_modes_batch zp_mlat_take_modes_messages() {
    zp_mlat_modes_batch batch;
    std::lock_guard lock(zp_mlat_modes_buffer_mutex);
    batch.messages.swap(zp_mlat_modes_messages_buffer);
    batch.dropped = zp_mlat_modes_dropped;
    zp_mlat_modes_dropped = 0;
    return batch;
}

ordered_json zp_mlat_json_value_for_modes_message(const zp_mlat_modes_message &m) {
    // A lat and lon of both 0 are taken as no position, and the entry then has only the AVR and
    // the timestamp.
    if (m.lat != 0 || m.lon != 0) return ordered_json::array({m.avr, m.lat, m.lon, m.timestamp});
    return ordered_json::array({m.avr, m.timestamp});
}

ordered_json zp_mlat_modes_packet_json(const std::deque<zp_mlat_modes_message> &messages) {
    // Grouped by whole address in one pass, aircraft in the order of their
    // first message.
    std::vector<std::pair<std::string_view, ordered_json>> groups;
    // The string_view keys point into the messages' adshex strings, which outlive this call.
    // Messages A1, B1, A2 give A: [A1, A2], then B: [B1].
    std::unordered_map<std::string_view, size_t> by_address;
    for (const auto &m : messages) {
        const auto [it, added] = by_address.try_emplace(m.adshex, groups.size());
        if (added) groups.emplace_back(m.adshex, ordered_json::array());
        groups[it->second].second.push_back(zp_mlat_json_value_for_modes_message(m));
    }
    ordered_json object = ordered_json::object();
    for (auto &[adshex, list] : groups) object[std::string(adshex)] = std::move(list);
    // The result is a single "r_1" object keyed by address.
    return {{"r_1", std::move(object)}};
}

// --- other packets -------------------------------------------------------------------

ordered_json zp_mlat_overview_json(zp_timestamp mono_now) {
    const bool gps_valid = zp_settings_get_is_gps_valid();
    const bool mlat_enabled = zp_settings_get_is_mlat_enabled();
    ordered_json metadata = ordered_json::array();
    // Without a sharecode, or with an empty version, the array is shorter and the later fields
    // shift forward by one.
    if (auto sharecode = zp_settings_get_user_sharecode_copy()) metadata.push_back(*sharecode);
    metadata.push_back(zp_settings_get_user_latitude());
    metadata.push_back(zp_settings_get_user_longitude());
    metadata.push_back(zp_settings_get_user_altitude());
    metadata.push_back(gps_valid);
    metadata.push_back(mlat_enabled);
    if (const std::string version = zp_get_client_version_copy(); !version.empty())
        metadata.push_back(version);
    metadata.push_back(zp_settings_get_data_format());

    ordered_json overview = {{"metadata", std::move(metadata)}};
    // Planes are listed only when MLAT is enabled and either there is no GPS unit or the GPS fix
    // is valid.
    if (mlat_enabled && (!zp_settings_get_has_gps_unit() || gps_valid)) {
        ordered_json planes = ordered_json::array();
        zp_aircraft_table_lock lock;
        for (const zp_aircraft *a = zp_aircraft_list_ptr(); a; a = a->next) {
            // Aircraft not seen within ZP_MLAT_OVERVIEW_MAX_AGE seconds before mono_now are left
            // out.
            if (a->last_seen_time < mono_now - ZP_MLAT_OVERVIEW_MAX_AGE) continue;
            planes.push_back(ordered_json::array(
                {a->adshex, a->callsign, a->altitude, a->messages, a->squawk_string,
                 (a->bFlags & ZP_MODES_FLAG_POSITION_VALID) != 0}));
        }
        overview["planes"] = std::move(planes);
    }
    return {{"o_1", std::move(overview)}};
}

ordered_json zp_mlat_sync_json(const zp_mlat_sync_values &v) {
    return {{"s_1", ordered_json::array({v.adshex, v.even_cprlat, v.even_cprlon, v.even_cpralt,
                                         static_cast<double>(v.even_cprcounter), v.odd_cprlat,
                                         v.odd_cprlon, v.odd_cpralt,
                                         static_cast<double>(v.odd_cprcounter)})}};
}

// --- connection --------------------------------------------------------------------

std::pair<std::string, std::string> zp_mlat_endpoint_host_port(const std::string &endpoint,
                                                               int default_port) {
    // The last colon splits host and port. "host:1234" gives "host" and "1234", while "host" and
    // "host:" both get default_port.
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon + 1 == endpoint.size()) {
        return {endpoint.substr(0, colon), std::to_string(default_port)};
    }
    return {endpoint.substr(0, colon), endpoint.substr(colon + 1)};
}

void zp_mlat_connection_opened() {
    // Stale messages and sync packets from the previous connection are dropped before the
    // connected flag lets producers queue new ones.
    zp_empty_mlat_modes_message_buffer();
    zp_mlat_take_sync_packets(nullptr);
    {
        zp_aircraft_table_lock lock;
        zp_aircraft_reset_all_mlat_tracking_states();
    }
    zp_mlat_connected.store(true);
}

void zp_mlat_connection_closed() {
    // Cleared first, so producers stop queuing before the tracking states and queues are emptied.
    zp_mlat_connected.store(false);
    {
        zp_aircraft_table_lock lock;
        zp_aircraft_reset_all_mlat_tracking_states();
    }
    zp_empty_mlat_modes_message_buffer();
    zp_mlat_take_sync_packets(nullptr);
}

// --- thread ------------------------------------------------------------------------

void *zp_init_mlat_manager(void *) {
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // Starts from the disconnected state: flag clear, tracking reset, queues empty.
    zp_mlat_connection_closed();
    // Seeded from monotonic milliseconds. random() % 3 adds 0 to 2 seconds, so a failed connect
    // waits 5 to 7 seconds.
    std::minstd_rand random(static_cast<unsigned>(zp_current_monotonic_time_secs() * 1000));

    while (zp_get_thread_state(ZP_MLAT_THREAD) != ZP_THREAD_STATE_TERMINATING) {
        // Read before the settings, so a zp_thread_wake that lands between the two ends the
        // following sleep at once.
        const uint64_t wakes = zp_thread_wake_count(ZP_MLAT_THREAD);
        const auto endpoint = zp_settings_get_mlat_endpoint_copy();
        // Idles when there is neither a GPS unit nor MLAT enabled, or when no endpoint is set.
        // With a GPS unit present it connects even while MLAT is disabled.
        if ((!zp_settings_get_has_gps_unit() && !zp_settings_get_is_mlat_enabled()) || !endpoint ||
            endpoint->empty()) {
            // Whoever turns MLAT on wakes this thread (zp_thread_wake); the
            // time-out only bounds the wait should a change come unannounced.
            zp_thread_sleep_until_woken(
                ZP_MLAT_THREAD, ZP_MLAT_IDLE_CHECK_SECS,
                [](zp_thread_state state) { return state == ZP_THREAD_STATE_TERMINATING; }, wakes);
            continue;
        }
        int default_port = zp_settings_get_mlat_port();
        // A port outside 1 to 65535 falls back to ZP_MLAT_PORT.
        if (default_port < 1 || default_port > 65535) default_port = ZP_MLAT_PORT;
        const auto [host, port] = zp_mlat_endpoint_host_port(*endpoint, default_port);
        zp_connection_ptr connection =
            zp_init_network_stream(host.c_str(), port.c_str(), ZP_CONNECTION_TYPE_TCP_TLS);
        if (connection) {
            zp_mlat_log("Connected to MLAT server %s", endpoint->c_str());
            // Bounds how long a blocking write can stall this thread.
            zp_set_file_descriptor_send_timeout(connection->context.fd, ZP_MLAT_SEND_TIMEOUT_SECS);
            zp_mlat_connection_opened();
            zp_mlat_listen(connection.get());
            zp_mlat_connection_closed();
            {
                // Closed under the I/O mutex, so no holder of zp_mlat_fd_lock uses the descriptor
                // while it is closing.
                std::lock_guard lock(zp_mlat_mutex);
                zp_close2(std::move(connection));
            }
            zp_mlat_log("Disconnected from MLAT server: %s", endpoint->c_str());
        } else {
            zp_mlat_log("Failed to connect to MLAT server: %s", endpoint->c_str());
            zp_mlat_sleep(ZP_MLAT_RESTART_PAUSE_SECS + static_cast<int>(random() % 3));
        }
        // After a failure the thread pauses, then sets ACTIVE again. A TERMINATING state is left
        // alone, so the loop then ends.
        if (zp_get_thread_state(ZP_MLAT_THREAD) == ZP_THREAD_STATE_RESTARTING) {
            zp_mlat_sleep(ZP_MLAT_RESTART_PAUSE_SECS);
            zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
        }
    }
    zp_mlat_connection_closed();
    // Marking itself INACTIVE is what zp_wait_for_threads_to_terminate waits for.
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "MLAT thread is shutting down");
    return nullptr;
}
