/*
 * Runs the client's streaming link to a data server. zp_init_data_proxy_stream connects, over TLS
 * unless a connect hook is set, and waits a randomized back-off between attempts;
 * zp_data_proxy_stream_listen then polls the socket, reads into a shared receive buffer, cuts
 * DLE-framed messages out of it one at a time and hands their protobuf payloads to one handler per
 * type letter. Outgoing messages are packed with protobuf-c, framed by
 * zp_data_proxy_stream_pack_val_copy and written under zp_data_proxy_stream_mutex, which every
 * read also holds. Aircraft batches, ticks and metadata go out only after the server's status
 * update reports success. A failed read or write sets the thread to restarting, which ends the
 * listen loop, closes the connection and returns to the back-off wait.
 */
#include "zp_data_proxy_stream.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"
#include "../ntp/zp_ntp_manager.h"
#include "../zp_aircraft.h"
#include "../zp_aircraft_manager.h"
#include "zp_data_proxy_stream_proto.h"
#include "zp_data_stats.h"
#include "zp_http_data_proxy.h"

// Shared by the handlers, the listen loop and the connect loop: auth_state (read with load(), so
// atomic), whether this connection was ever authorised, the server's retry time, and the time and
// back-off of the last connection attempt.
zp_data_proxy_stream_state stream_state;
// Published for the senders that take no connection argument (metadata, ticks, batches); it is
// nullptr between connections and is cleared under zp_data_proxy_stream_mutex before the
// connection is closed.
zp_connection *zp_data_proxy_stream_connection = nullptr;
// Serialises every zp_read2 and zp_write2 on the connection and the clearing of
// zp_data_proxy_stream_connection; code elsewhere can take it through zp_data_proxy_stream_fd_lock
// and zp_data_proxy_stream_fd_unlock.
std::mutex zp_data_proxy_stream_mutex;
// Set by the server's settings (send_metadata) or by a change of GPS validity; the next metadata
// decision sends at once, without polar data, and then clears it.
bool send_metadata_on_demand = false;
// GPS validity as last seen, so that a change triggers metadata; set when the connect loop starts.
bool prev_gps_is_valid = false;
// Monotonic NTP time of the last prune; starting at 0 makes the first check prune as soon as the
// clock is past the interval.
zp_timestamp last_prune_ts = 0;
// Bytes received but not yet cut into frames; emptied at the start of each connection.
zp_stream_receive_buffer zp_data_proxy_stream_buffer;
// A non-null connect or sleep hook replaces the TLS connect or the thread sleep.
zp_data_proxy_stream_hooks zp_data_proxy_stream_io;

namespace {

// Declared apart from its definition so that the format attribute lets the compiler check each
// call's arguments against its format string.
void zp_log_stream(int destination, zp_log_level level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void zp_log_stream(int destination, zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, destination, level, fmt, args);
    va_end(args);
}

// The thread state doubles as the stop signal: any state other than ACTIVE ends every loop here
// that checks it.
bool zp_stream_active() {
    return zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_ACTIVE;
}

// Makes zp_stream_active false, so the listen loop ends, the connection is closed and
// zp_init_data_proxy_stream starts the next attempt after its wait.
void zp_stream_restart() {
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_RESTARTING);
}

zp_connection_ptr zp_stream_connect_tls(const char *host, const char *port) {
    return zp_init_network_stream(host, port, ZP_CONNECTION_TYPE_TCP_TLS);
}

// The predicate ends the sleep early once the thread is no longer active, so a stop or restart is
// not held up by a long back-off.
void zp_stream_sleep_real(double seconds) {
    zp_thread_sleep(ZP_DATA_PROXY_THREAD, seconds,
                    [](zp_thread_state state) { return state != ZP_THREAD_STATE_ACTIVE; });
}

void zp_stream_sleep(double seconds) {
    (zp_data_proxy_stream_io.sleep ? zp_data_proxy_stream_io.sleep : zp_stream_sleep_real)(seconds);
}

// Seeded once per process; each call picks a whole number of seconds uniformly from
// ZP_STREAM_BACKOFF_MIN_SECS to ZP_STREAM_BACKOFF_MAX_SECS, both included.
int zp_stream_random_backoff() {
    static std::minstd_rand generator(std::random_device{}());
    std::uniform_int_distribution<int> pick(ZP_STREAM_BACKOFF_MIN_SECS, ZP_STREAM_BACKOFF_MAX_SECS);
    return pick(generator);
}

// A decimal port 1..65535.
bool zp_stream_valid_port(const char *text) {
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    // The length limit stops value from growing past five digits; leading zeros pass, so "00080"
    // is 80, while "0" and "65536" fail the range check.
    if (n == 0 || n > 5) return false;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return value >= 1 && value <= 65535;
}

// Copies at most N - 1 bytes and zero-fills the rest, so the field always ends in NUL and nothing
// of its old content survives; a null text leaves it all zero. Example: N = 8 with "ABCDEFGHIJ"
// stores "ABCDEFG" and one NUL.
template <size_t N>
void zp_stream_copy_field(char (&field)[N], const char *text) {
    const size_t n = text ? strnlen(text, N - 1) : 0;
    if (n > 0) std::memcpy(field, text, n);
    std::memset(field + n, 0, N - n);
}

// Deleters for what protobuf-c unpacked with its default allocator.
template <typename T, void (*Free)(T *, ProtobufCAllocator *)>
struct zp_proto_deleter {
    // A nullptr allocator is protobuf-c's default, the same one passed to every unpack call in
    // zp_data_proxy_stream_parse_protobuf_msg.
    void operator()(T *message) const { Free(message, nullptr); }
};

// One framed message to the server under the stream mutex; false unless all
// of it went out.
bool zp_stream_write_message(zp_connection *c, char type, const ProtobufCMessage *message,
                             ssize_t *result, bool lock = true) {
    *result = -1;
    // Between connections the senders pass the published nullptr; nothing is written and result
    // stays -1.
    if (c == nullptr) return false;
    std::vector<uint8_t> frame;
    // Packing and framing happen before the mutex is taken, so the lock covers only the write; an
    // allocation failure returns false with result -1.
    try {
        std::vector<uint8_t> packed(protobuf_c_message_get_packed_size(message));
        protobuf_c_message_pack(message, packed.data());
        frame = zp_data_proxy_stream_pack_val_copy(type, packed);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::unique_lock guard(zp_data_proxy_stream_mutex, std::defer_lock);
    // lock is false only when the caller already holds zp_data_proxy_stream_mutex, as
    // zp_data_proxy_stream_request_auth does; locking this std::mutex twice on one thread is
    // undefined.
    if (lock) guard.lock();
    *result = zp_write2(c, frame.data(), frame.size(), ZP_IO_MASTER_SERVER);
    // A short write counts as a failure, and each caller then restarts the connection rather than
    // send the rest of the frame.
    return *result > 0 && static_cast<size_t>(*result) == frame.size();
}

void zp_stream_send_failed(const char *what, ssize_t result) {
    zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                  "Failed to send %s to the streaming server (%zd), restarting...", what, result);
    zp_stream_restart();
}

// Sets every flag bit of every aircraft through its 32-bit representation, then clears the unused
// bits, so each aircraft's whole state goes in the next batch once its upload rate allows; it
// takes the aircraft list mutex itself.
void zp_stream_mark_all_aircraft_dirty() {
    std::lock_guard lock(zp_aircraft_list_mutex);
    for (zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next) {
        uint32_t word = 0xFFFFFFFFu;
        std::memcpy(&a->dirty_flags, &word, sizeof(word));
        a->dirty_flags.unused = 0;
    }
}

// Bytes already decrypted inside the TLS layer are invisible to poll(), so
// they are asked for first.
bool zp_stream_more_waiting(zp_connection *c) {
    if (zp_connection_has_pending(c)) return true;
    // A zero timeout makes poll only test the socket; it never waits.
    pollfd entry{c->context.fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

}  // namespace

// Every time in this file comes from this NTP monotonic clock, so the auth timeout, tick, metadata
// and prune intervals and the aircraft upload times are all compared on one clock.
zp_timestamp zp_data_proxy_stream_now() {
    zp_ntp_state_snapshot snapshot{};
    zp_ntp_get_state_snapshot(&snapshot);
    return snapshot.monotonic_timestamp;
}

// --- framing ---------------------------------------------------------------------------

std::vector<uint8_t> zp_data_proxy_stream_pack_val_copy(char type,
                                                        std::span<const uint8_t> payload) {
    // Layout: DLE STX type DLE, the payload with each DLE doubled, then DLE ETX. Example: a
    // three-byte payload holding one DLE becomes 4 + 4 + 2 = 10 bytes.
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() * 2 + 5);
    frame.push_back(ZP_STREAM_DLE);
    frame.push_back(ZP_STREAM_STX);
    frame.push_back(static_cast<uint8_t>(type));
    frame.push_back(ZP_STREAM_DLE);
    for (uint8_t b : payload) {
        if (b == ZP_STREAM_DLE) frame.push_back(ZP_STREAM_DLE);
        frame.push_back(b);
    }
    frame.push_back(ZP_STREAM_DLE);
    frame.push_back(ZP_STREAM_ETX);
    return frame;
}

// True when the byte at position follows an odd run of DLE, so the DLE just before it is not half
// of a doubled pair. Example: at position 4 of x DLE DLE DLE ETX the run is 3, true; in x DLE DLE
// ETX at position 3 it is 2, false. Position 0 or past the end is false.
bool zp_is_valid_destuffed_value(std::span<const uint8_t> bytes, size_t position) {
    if (position == 0 || position >= bytes.size()) return false;
    size_t run = 0;
    for (size_t i = position; i > 0 && bytes[i - 1] == ZP_STREAM_DLE; --i) ++run;
    return run % 2 == 1;
}

// Takes a frame from its leading DLE up to, but not including, the ETX, as
// zp_stream_receive_buffer::extract passes it; why, when given, receives the reason for a refusal.
std::optional<zp_stream_frame> zp_data_proxy_stream_unpack_val_copy(std::span<const uint8_t> frame,
                                                                    const char **why) {
    const auto refuse = [why](const char *reason) -> std::optional<zp_stream_frame> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // The shortest frame accepted is DLE STX type DLE, one payload byte and the closing DLE, six
    // bytes; an empty payload is refused here.
    if (frame.size() <= 5) return refuse("it is too short");
    if (frame[0] != ZP_STREAM_DLE || frame[1] != ZP_STREAM_STX)
        return refuse("it does not begin with DLE STX");
    if (!std::isalpha(frame[2]) || frame[3] != ZP_STREAM_DLE)
        return refuse("it has no one-letter type");
    zp_stream_frame result;
    result.type = static_cast<char>(frame[2]);
    // Payload: after the type's DLE, up to the end marker's DLE.
    const std::span<const uint8_t> stuffed = frame.subspan(4, frame.size() - 5);
    // The payload can only shrink in destuffing, so one reserve suffices.
    result.payload.reserve(stuffed.size());
    // Each doubled DLE becomes one, and a lone DLE is kept as it stands. Example: a DLE DLE b
    // gives a DLE b, and so does a DLE b.
    for (size_t i = 0; i < stuffed.size(); ++i) {
        result.payload.push_back(stuffed[i]);
        if (stuffed[i] == ZP_STREAM_DLE && i + 1 < stuffed.size() &&
            stuffed[i + 1] == ZP_STREAM_DLE)
            ++i;
    }
    return result;
}

// Puts the scanner back to index 0 of bytes_; it is needed after anything is removed from the
// front, because scan_pos_ and last_start_ are indices into bytes_.
void zp_stream_receive_buffer::reset_scan() {
    scan_pos_ = 0;
    odd_run_ = false;
    state_ = scan_state::hunt;
    last_start_ = SIZE_MAX;
}

bool zp_stream_receive_buffer::append(std::span<const uint8_t> bytes) {
    // A chunk that would pass ZP_STREAM_MAX_BUFFER is refused whole and the buffer is left as it
    // was; the caller decides what follows.
    if (bytes_.size() + bytes.size() > ZP_STREAM_MAX_BUFFER) return false;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

bool zp_stream_receive_buffer::pop_front(size_t count) {
    // Asking for more bytes than are held removes nothing; otherwise the scan starts again, since
    // the indices no longer match.
    if (count > bytes_.size()) return false;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
    reset_scan();
    return true;
}

void zp_stream_receive_buffer::clear() {
    // shrink_to_fit gives back the memory a large partial frame may have taken.
    bytes_.clear();
    bytes_.shrink_to_fit();
    reset_scan();
}

// Resumes at scan_pos_, so no byte is scanned twice across calls. odd_run_ says the bytes just
// before ends an odd run of DLE, so the current byte is a marker; last_start_ is the index of the
// latest start marker's STX. Example: DLE STX H DLE a DLE DLE b DLE ETX: the STX at 1 sets
// last_start_ = 1, H and its DLE are taken by the states, the DLE pair leaves the run even, the
// last DLE makes it odd, and the ETX at 9 ends the frame; bytes 0 to 8 unpack to payload a DLE b.
zp_stream_receive_buffer::extract_result zp_stream_receive_buffer::extract(zp_stream_frame *frame) {
    size_t end = SIZE_MAX;
    for (size_t i = scan_pos_; i < bytes_.size(); ++i) {
        const uint8_t b = bytes_[i];
        switch (state_) {
            case scan_state::after_start:
                // The type letter. A DLE instead may begin the next marker.
                if (b != ZP_STREAM_DLE) {
                    // The continue skips the marker checks, so a type byte equal to STX or ETX is
                    // never taken as a marker.
                    state_ = scan_state::after_type;
                    continue;
                }
                // The DLE falls through with odd_run_ false, so it counts as the first of a new
                // run.
                state_ = scan_state::hunt;
                break;
            case scan_state::after_type:
                // The type's own DLE does not count in the payload's DLE runs:
                // a payload that begins with DLE must not shift the parity.
                state_ = scan_state::hunt;
                odd_run_ = false;
                if (b == ZP_STREAM_DLE) continue;
                break;  // no one-letter type: the frame is dropped at its end
            case scan_state::hunt:
                break;
        }
        // A doubled DLE before an ETX leaves the run even, which makes that ETX payload.
        if (odd_run_ && b == ZP_STREAM_ETX) {
            end = i;
            break;
        }
        // A later start marker supersedes an earlier one: the bytes before it
        // are garbage (an orphan DLE STX must not swallow the next frame).
        if (odd_run_ && b == ZP_STREAM_STX) {
            last_start_ = i;
            state_ = scan_state::after_start;
            odd_run_ = false;
            continue;
        }
        // Each DLE flips the parity; any other byte ends the run.
        odd_run_ = b == ZP_STREAM_DLE ? !odd_run_ : false;
    }

    if (end == SIZE_MAX) {
        // No frame is complete: the next call resumes after the last byte scanned, with state_ and
        // odd_run_ kept.
        scan_pos_ = bytes_.size();
        // Keep only what may still become a frame.
        if (last_start_ != SIZE_MAX) {
            // last_start_ - 1 is the start marker's DLE; everything before it is discarded and the
            // indices shifted. Example: an STX at 41 drops 40 bytes, leaving the DLE at 0 and
            // last_start_ = 1.
            const size_t drop = last_start_ - 1;
            if (drop > 0) {
                bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
                scan_pos_ -= drop;
                last_start_ = 1;
            }
        } else {
            // Only a trailing run of DLE may begin a start marker; its parity
            // is what counts.
            size_t run = 0;
            while (run < bytes_.size() && bytes_[bytes_.size() - 1 - run] == ZP_STREAM_DLE) ++run;
            // One DLE is kept after an odd run and two after an even one, so the kept bytes have
            // the parity odd_run_ still holds; with no trailing DLE the buffer is emptied.
            // Example: a buffer ending in three DLE keeps one, and an STX arriving next starts a
            // frame at index 1.
            const size_t keep = run == 0 ? 0 : (run % 2 == 1 ? 1 : 2);
            bytes_.erase(bytes_.begin(),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(bytes_.size() - keep));
            scan_pos_ = keep;
        }
        return extract_result::need_more;
    }

    const size_t start = last_start_;
    // An ETX with no start marker before it is orphan_end: the bytes up to it are discarded and no
    // frame is returned.
    extract_result result = extract_result::orphan_end;
    if (start != SIZE_MAX) {
        const char *why = "";
        // s is the start marker's DLE; the span stops before the ETX, as
        // zp_data_proxy_stream_unpack_val_copy expects.
        const size_t s = start - 1;
        auto decoded = zp_data_proxy_stream_unpack_val_copy(
            std::span<const uint8_t>(bytes_).subspan(s, end - s), &why);
        if (decoded) {
            *frame = std::move(*decoded);
            result = extract_result::frame;
        } else {
            // The logged size includes the ETX.
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Dropping a streaming frame of %zu bytes: %s", end - s + 1, why);
            result = extract_result::dropped;
        }
    }
    // Everything up to and including the ETX goes, frame or garbage; bytes after it stay and are
    // scanned again from index 0 on the next call.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(end + 1));
    reset_scan();
    return result;
}

// --- receiving ---------------------------------------------------------------------------

bool zp_data_proxy_stream_read(zp_connection *c) {
    // Appends whole chunks to the shared buffer without cutting frames; it returns false only
    // after it has requested a restart.
    uint8_t chunk[ZP_STREAM_READ_SIZE];
    size_t taken = 0;
    do {
        ssize_t n;
        {
            // Writers on other threads use the same connection, so each read holds the stream
            // mutex.
            std::lock_guard lock(zp_data_proxy_stream_mutex);
            n = zp_read2(c, chunk, sizeof(chunk), ZP_IO_MASTER_SERVER);
        }
        // A record without application data (a TLS alert that is not fatal)
        // leaves the link as it was.
        if (n == ZP_READ2_NO_DATA_YET) return true;
        // An interrupted read on a plain connection is retried on the next pass of the listen
        // loop; on a TLS connection it falls through to the failure below.
        if (n < 0 && errno == EINTR && dynamic_cast<zp_tls_connection *>(c) == nullptr) return true;
        // Any other result of zero or less ends the connection.
        if (n <= 0) {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "0 byte response received from streaming server: %zd", n);
            zp_stream_restart();
            return false;
        }
        try {
            if (!zp_data_proxy_stream_buffer.append(
                    std::span<const uint8_t>(chunk, static_cast<size_t>(n)))) {
                zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                              "Streaming server sent %zu bytes without a complete frame; "
                              "reconnecting",
                              zp_data_proxy_stream_buffer.size());
                // A frame that does not fit within ZP_STREAM_MAX_BUFFER can never complete, so the
                // buffer is emptied and the connection restarted instead of stalling.
                zp_data_proxy_stream_buffer.clear();
                zp_stream_restart();
                return false;
            }
        } catch (const std::bad_alloc &) {
            // The chunk is lost, but reading goes on.
            zp_log_stream(ZP_LOG_BOTH, VERBOSE, "Failed to realloc data proxy buffer");
        }
        taken += static_cast<size_t>(n);
        // What has arrived is taken in this pass, within bounds, so that a
        // message larger than one read is handled at once.
    } while (taken < ZP_STREAM_MAX_READ_PER_PASS &&
             zp_data_proxy_stream_buffer.size() + ZP_STREAM_READ_SIZE <= ZP_STREAM_MAX_BUFFER &&
             zp_stream_more_waiting(c));
    return true;
}

bool zp_data_proxy_stream_pop_bytes_from_buffer_head(size_t count) {
    return zp_data_proxy_stream_buffer.pop_front(count);
}

// Handles at most one frame per call. True when a frame was parsed or dropped, so the caller may
// call again; false when more bytes are needed or an orphan end was discarded, which also ends the
// caller's loop for this pass.
bool zp_data_proxy_stream_parse_packets_in_buffer() {
    zp_stream_frame frame;
    switch (zp_data_proxy_stream_buffer.extract(&frame)) {
        case zp_stream_receive_buffer::extract_result::frame:
            zp_data_proxy_stream_parse_protobuf_msg(frame.type, frame.payload);
            return true;
        case zp_stream_receive_buffer::extract_result::dropped:
            return true;
        case zp_stream_receive_buffer::extract_result::orphan_end:
        case zp_stream_receive_buffer::extract_result::need_more:
            break;
    }
    return false;
}

void zp_data_proxy_stream_parse_protobuf_msg(char type, std::span<const uint8_t> payload) {
    const auto undecodable = [&] {
        zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                      "Dropping a streaming packet of type %c that does not unpack (%zu bytes)",
                      type, payload.size());
    };
    // Each type letter maps to one server message; the unique_ptr with zp_proto_deleter frees the
    // unpacked message on every return, and a payload that does not unpack is logged and dropped
    // while the connection stays up.
    switch (type) {
        case 'B': {
            std::unique_ptr<ZPC__S2CAuthStatusUpdate,
                            zp_proto_deleter<ZPC__S2CAuthStatusUpdate,
                                             zpc__s2_c__auth_status_update__free_unpacked>>
                msg(zpc__s2_c__auth_status_update__unpack(nullptr, payload.size(), payload.data()));
            if (!msg) return undecodable();
            zp_data_proxy_stream_recv_s2c_auth_status_update_packet(msg.get());
            return;
        }
        case 'D': {
            std::unique_ptr<ZPC__S2CSettings,
                            zp_proto_deleter<ZPC__S2CSettings, zpc__s2_c__settings__free_unpacked>>
                msg(zpc__s2_c__settings__unpack(nullptr, payload.size(), payload.data()));
            if (!msg) return undecodable();
            zp_data_proxy_stream_recv_s2c_settings_packet(msg.get());
            return;
        }
        case 'E': {
            std::unique_ptr<
                ZPC__S2CUploadPayload,
                zp_proto_deleter<ZPC__S2CUploadPayload, zpc__s2_c__upload_payload__free_unpacked>>
                msg(zpc__s2_c__upload_payload__unpack(nullptr, payload.size(), payload.data()));
            if (!msg) return undecodable();
            zp_data_proxy_stream_recv_s2c_upload_payload(msg.get());
            return;
        }
        case 'J': {
            std::unique_ptr<
                ZPC__S2CUploadRate,
                zp_proto_deleter<ZPC__S2CUploadRate, zpc__s2_c__upload_rate__free_unpacked>>
                msg(zpc__s2_c__upload_rate__unpack(nullptr, payload.size(), payload.data()));
            if (!msg) return undecodable();
            zp_data_proxy_stream_recv_s2c_upload_rate(msg.get());
            return;
        }
        default: {
            // The letter is copied into a two-byte string so that %s prints one character.
            const char text[2] = {type, '\0'};
            zp_log_stream(ZP_LOG_BOTH, SEVERE, "Unrecognized streaming packet type: %s", text);
        }
    }
}

// --- handlers -----------------------------------------------------------------------------

void zp_data_proxy_stream_recv_s2c_auth_status_update_packet(const ZPC__S2CAuthStatusUpdate *msg) {
    const bool authorised = msg->is_authorised != 0;
    // Any status update replaces WAITING, which stops the listen loop's authentication timeout;
    // FAILED makes that loop close the connection on its next check.
    stream_state.auth_state =
        authorised ? ZP_DATA_PROXY_STREAM_AUTH_SUCCESS : ZP_DATA_PROXY_STREAM_AUTH_FAILED;
    zp_log_stream(ZP_LOG_BOTH, VERBOSE, "Streaming data proxy set authentication status to: %s",
                  authorised ? "Authenticated" : "Blocked");
    if (msg->authentication_error != nullptr) {
        const char *reason = msg->authentication_error->error_reason;
        zp_log_stream(ZP_LOG_BOTH, SEVERE, "Authentication failed with error: %s",
                      reason ? reason : "");
        // The server's retry time, clamped so a negative value becomes 0, is the least wait before
        // the next attempt in zp_init_data_proxy_stream, used once.
        stream_state.retry_timeout_secs =
            std::clamp<int32_t>(msg->authentication_error->retry_time, 0, ZP_STREAM_MAX_RETRY_SECS);
    } else {
        stream_state.retry_timeout_secs = 0;
    }
    if (authorised) {
        // authorised stays true for the rest of this connection; zp_init_data_proxy_stream counts
        // a failure for any connection that ends without it.
        stream_state.authorised = true;
        zp_stats_reset_data_proxy_failures();
        // A new server knows nothing yet: callsign, squawk and the rest go again.
        zp_stream_mark_all_aircraft_dirty();
    }
}

void zp_data_proxy_stream_recv_s2c_settings_packet(const ZPC__S2CSettings *msg) {
    // A restart request is handled alone: every other field of the same message is ignored.
    if (msg->has_restart_client && msg->restart_client) {
        const auto restart = zp_data_proxy_response_actions.restart;
        if (restart != nullptr && restart())
            zp_log_stream(ZP_LOG_BOTH, DEFAULT, "Remote request to restart client received");
        else
            zp_log_stream(ZP_LOG_BOTH, DEFAULT, "Remote request to restart client failed");
        return;
    }
    // The MLAT thread is woken only when the setting actually changes.
    if (msg->has_mlat_enabled && zp_settings_get_is_mlat_enabled() != (msg->mlat_enabled != 0)) {
        zp_settings_set_is_mlat_enabled(msg->mlat_enabled != 0);
        zp_thread_wake(ZP_MLAT_THREAD);
    }
    if (msg->has_ignore_30003_range)
        zp_settings_set_ignore_range_30003(msg->ignore_30003_range != 0);
    if (msg->has_upload_rate) {
        // Zero or less means the default, and anything above ZP_STREAM_MAX_UPLOAD_RATE is lowered
        // to it; the MLAT buffer age below follows the same rule with its own limits.
        int32_t rate = msg->upload_rate <= 0 ? ZP_STREAM_DEFAULT_UPLOAD_RATE : msg->upload_rate;
        if (rate > ZP_STREAM_MAX_UPLOAD_RATE) {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Upload rate %d s from the streaming server lowered to %d s", rate,
                          ZP_STREAM_MAX_UPLOAD_RATE);
            rate = ZP_STREAM_MAX_UPLOAD_RATE;
        }
        zp_settings_set_aircraft_upload_rate(rate);
    }
    if (msg->has_mlat_buffer_age) {
        const int32_t age =
            msg->mlat_buffer_age <= 0
                ? ZP_STREAM_DEFAULT_MLAT_BUFFER_AGE
                : std::min<int32_t>(msg->mlat_buffer_age, ZP_STREAM_MAX_MLAT_BUFFER_AGE);
        zp_log_stream(TERMINAL, VERBOSE, "MLAT Buffer age set to %d seconds", age);
        zp_settings_set_mlat_max_buffer_age(age);
    }
    // Applied from every settings message with no presence flag, so a message that leaves
    // lock_config unset still writes its unpacked value.
    zp_settings_set_lock_config(msg->lock_config != 0);

    if (msg->mlat_endpoint != nullptr) {
        const std::string endpoint = msg->mlat_endpoint;
        const auto current = zp_settings_get_mlat_endpoint_copy();
        // Only a changed endpoint is looked at; an invalid host name is logged and the current
        // endpoint kept.
        if (current != endpoint) {
            if (!zp_data_proxy_valid_host_name(endpoint)) {
                zp_log_stream(
                    ZP_LOG_BOTH, VERBOSE,
                    "Ignoring the MLAT server from the streaming server: '%.64s' is not a "
                    "host name",
                    endpoint.c_str());
            } else {
                zp_settings_set_mlat_endpoint(endpoint);
                // With an endpoint already in place the MLAT thread is set to restarting; with
                // none it is only woken.
                if (current)
                    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
                else
                    zp_thread_wake(ZP_MLAT_THREAD);
            }
        }
    }

    if (msg->update_client != nullptr) {
        const ZPC__S2CSettings__UpdateRequest *u = msg->update_client;
        // The updater checks the request (host, port, path, checksum) itself.
        if (const auto update = zp_data_proxy_response_actions.update) {
            // Absent strings reach the updater as nullopt, apart from empty strings.
            const auto text = [](const char *s) -> std::optional<std::string> {
                if (s == nullptr) return std::nullopt;
                return std::string(s);
            };
            update(text(u->download_host), text(u->download_path), text(u->download_md5),
                   zp_update_channel::stream);
        } else {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Ignoring an update request: this build has no updater");
        }
    }

    // A location hint is used only while the user location is not valid, and only when both values
    // are finite and within ±90 and ±180.
    if (msg->has_hint_lat && msg->has_hint_lon && !zp_user_location_is_valid()) {
        if (std::isfinite(msg->hint_lat) && std::isfinite(msg->hint_lon) &&
            std::fabs(msg->hint_lat) <= 90 && std::fabs(msg->hint_lon) <= 180) {
            zp_settings_set_user_latitude(msg->hint_lat);
            zp_settings_set_user_longitude(msg->hint_lon);
        } else {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Ignoring a location hint outside the globe: %g, %g", msg->hint_lat,
                          msg->hint_lon);
        }
    }

    // Both parts must be present and valid. An unset setting compares unequal to any host, so a
    // first value is always saved; saving restarts the stream, and the next attempt connects to
    // the new server after the usual wait.
    if (msg->tls_endpoint_tcp_address != nullptr && msg->tls_endpoint_tls_port != nullptr) {
        const std::string host = msg->tls_endpoint_tcp_address;
        const std::string port = msg->tls_endpoint_tls_port;
        if (!zp_data_proxy_valid_host_name(host) || !zp_stream_valid_port(port.c_str())) {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Ignoring the stream server from the streaming server: '%.64s' port "
                          "'%.16s' is not a host name and a port 1 to 65535",
                          host.c_str(), port.c_str());
        } else if (zp_settings_get_data_proxy_stream_endpoint_copy() != host ||
                   zp_settings_get_data_proxy_stream_port_copy() != port) {
            zp_settings_set_data_proxy_stream_endpoint(host);
            zp_settings_set_data_proxy_stream_port(port);
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Streaming data proxy restarting due to server change");
            zp_stream_restart();
        }
    }

    // Only a present flag changes the request; zp_stream_send_metadata_if_due clears it after
    // sending.
    if (msg->has_send_metadata) send_metadata_on_demand = msg->send_metadata != 0;
}

void zp_data_proxy_stream_recv_s2c_upload_payload(const ZPC__S2CUploadPayload *msg) {
    std::lock_guard lock(zp_aircraft_list_mutex);
    for (size_t i = 0; i < msg->n_plane_meta_data; ++i) {
        const ZPC__S2CUploadPayload__PlaneMetadata *entry = msg->plane_meta_data[i];
        if (entry == nullptr) continue;
        // Addresses that zp_find_aircraft does not return are skipped.
        zp_aircraft *a = zp_find_aircraft(entry->decimal_adshex, nullptr, false);
        if (a == nullptr) continue;
        // The dirty bits put the aircraft in the next batch once its upload rate allows.
        a->dirty_flags.is_dirty = 1;
        a->dirty_flags.has_server_metadata = 1;
        a->has_server_metadata = true;
        // Each field is replaced whole; a field missing from the entry is cleared.
        zp_stream_copy_field(a->reg, entry->reg);
        zp_stream_copy_field(a->flightno, entry->flight_number);
        zp_stream_copy_field(a->route, entry->route);
        zp_stream_copy_field(a->type, entry->type);
    }
}

void zp_data_proxy_stream_recv_s2c_upload_rate(const ZPC__S2CUploadRate *msg) {
    std::lock_guard lock(zp_aircraft_list_mutex);
    for (size_t i = 0; i < msg->n_aircraft_upload; ++i) {
        const ZPC__S2CUploadRate__AircraftUpload *entry = msg->aircraft_upload[i];
        if (entry == nullptr) continue;
        zp_aircraft *a = zp_find_aircraft(entry->decimal_adshex, nullptr, false);
        if (a == nullptr) continue;
        // A per-aircraft rate above ZP_STREAM_MAX_UPLOAD_RATE is lowered; zero or less makes the
        // aircraft use the global rate in zp_data_proxy_stream_batch_aircraft_updates.
        a->upload_rate = std::min(entry->upload_rate, ZP_STREAM_MAX_UPLOAD_RATE);
    }
}

// --- sending ------------------------------------------------------------------------------

void zp_data_proxy_stream_fd_lock() {
    // Code holding this lock must not call a sender here that locks it again.
    zp_data_proxy_stream_mutex.lock();
}
void zp_data_proxy_stream_fd_unlock() {
    zp_data_proxy_stream_mutex.unlock();
}

bool zp_data_proxy_stream_request_auth(zp_connection *c) {
    // WAITING and the request time are set before anything is sent, so the listen loop neither
    // sends a second request nor misses the timeout.
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_WAITING;
    stream_state.auth_requested_ts = zp_data_proxy_stream_now();
    ZPC__C2SAuthRequest request = ZPC__C2_S__AUTH_REQUEST__INIT;
    ZPC__C2SClientMetadata metadata = ZPC__C2_S__CLIENT_METADATA__INIT;
    bool ok = zp_pack_c2s_auth_request(&request);
    // The metadata packer is called first in the expression, so both packers always run; both
    // structures are freed below either way.
    ok = zp_pack_c2s_client_metadata(&metadata, false) && ok;
    request.metadata = &metadata;
    ssize_t result = -1;
    if (ok) {
        // The mutex is taken here, and zp_stream_write_message is told not to take it again.
        std::lock_guard lock(zp_data_proxy_stream_mutex);
        ok = zp_stream_write_message(c, 'A', &request.base, &result, false);
    }
    // The metadata is freed before the request that points to it, whether or not the send
    // succeeded.
    zp_free_c2s_client_metadata(&metadata);
    zp_free_c2s_auth_request(&request);
    if (!ok) zp_stream_send_failed("auth request", result);
    return ok;
}

// Uses the published connection; between connections that is nullptr, the write fails and a
// restart is requested.
bool zp_data_proxy_stream_send_client_metadata(bool include_polar_data) {
    ZPC__C2SClientMetadata metadata = ZPC__C2_S__CLIENT_METADATA__INIT;
    ssize_t result = -1;
    bool ok = zp_pack_c2s_client_metadata(&metadata, include_polar_data);
    if (ok)
        ok = zp_stream_write_message(zp_data_proxy_stream_connection, 'C', &metadata.base, &result);
    zp_free_c2s_client_metadata(&metadata);
    if (!ok) zp_stream_send_failed("client metadata", result);
    return ok;
}

bool zp_data_proxy_stream_send_client_tick() {
    ZPC__C2SClientTick tick = ZPC__C2_S__CLIENT_TICK__INIT;
    ssize_t result = -1;
    bool ok = zp_pack_c2s_client_tick(&tick);
    if (ok) ok = zp_stream_write_message(zp_data_proxy_stream_connection, 'I', &tick.base, &result);
    // The counts were taken out; what did not reach the server goes into the next tick.
    if (!ok) zp_restore_c2s_client_tick_counts(&tick);
    zp_free_c2s_client_tick(&tick);
    if (!ok) zp_stream_send_failed("client tick", result);
    return ok;
}

bool zp_data_proxy_stream_batch_aircraft_updates() {
    zp_ntp_state_snapshot snapshot{};
    zp_ntp_get_state_snapshot(&snapshot);
    // Until authentication succeeds and the NTP state is not untrusted, nothing is sent and true
    // is returned; aircraft stay dirty meanwhile.
    if (stream_state.auth_state != ZP_DATA_PROXY_STREAM_AUTH_SUCCESS ||
        snapshot.sync_state == ZP_NTP_SYNC_STATE_UNTRUSTED)
        return true;
    const zp_timestamp now = snapshot.monotonic_timestamp;
    const int global_rate = zp_settings_get_aircraft_upload_rate();

    // What a failed write gives back: the bits and the time each aircraft had.
    struct taken {
        uint32_t address;
        zp_aircraft_dirty_flags dirty;
        zp_timestamp last_upload_time;
    };
    std::vector<taken> sent;
    std::vector<ZPC__C2SUploadPayload> items;
    std::vector<ZPC__C2SUploadPayload *> pointers;
    ZPC__C2SUploadPayloadBatch batch = ZPC__C2_S__UPLOAD_PAYLOAD__BATCH__INIT;
    bool ok = true;
    const auto free_items = [&items] {
        for (auto &item : items) zp_free_c2s_upload_payload(&item);
    };
    try {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // Example: with a global rate of 5 s and no rate of its own, a dirty aircraft last
        // uploaded at 100 is not due at 104.9 and is due at 105; a server rate of 10 makes it wait
        // until 110.
        const auto due = [&](const zp_aircraft *a) {
            const int rate = a->upload_rate > 0 ? a->upload_rate : global_rate;
            return a->dirty_flags.is_dirty && now - a->last_upload_time >= rate;
        };
        // The first pass only counts, so an empty round returns before any allocation and each
        // vector is reserved once.
        size_t count = 0;
        for (zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next)
            if (due(a)) ++count;
        if (count == 0) return true;
        int32_t utc = 0;
        zp_stream_to_int32(std::floor(snapshot.utc_timestamp), &utc);
        batch.client_time = utc;
        items.reserve(count);
        sent.reserve(count);
        for (zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next) {
            if (!due(a)) continue;
            items.emplace_back();
            zpc__c2_s__upload_payload__init(&items.back());
            // A packing failure does not stop the loop: the aircraft is still recorded and
            // cleared, and the whole batch is then restored below instead of sent.
            if (!zp_pack_c2s_upload_payload(&items.back(), a, snapshot.utc_timestamp, now))
                ok = false;
            sent.push_back({a->decimal_adshex, a->dirty_flags, a->last_upload_time});
            // Flags are cleared and the time moved while the lock is held, so changes arriving
            // during the write set fresh bits that a restore keeps.
            a->dirty_flags = zp_aircraft_dirty_flags{};
            a->last_upload_time = now;
        }
        // Pointers are taken only once items has stopped growing.
        for (auto &item : items) pointers.push_back(&item);
    } catch (const std::bad_alloc &) {
        ok = false;
    }

    ssize_t result = -1;
    if (ok) {
        batch.n_c2s_uploadpayload_item = pointers.size();
        batch.c2s_uploadpayload_item = pointers.data();
        // The write runs outside the aircraft lock.
        ok = zp_stream_write_message(zp_data_proxy_stream_connection, 'H', &batch.base, &result);
    }
    // The items are freed whether or not the write succeeded.
    free_items();
    if (ok) return true;

    // Nothing reached the server: these aircraft are due again as they were.
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // Aircraft removed since are skipped; for the rest the saved bits are OR-ed with any set
        // meanwhile and the old upload time returns, so each is due again as before the attempt.
        for (const taken &t : sent) {
            zp_aircraft *a = zp_find_aircraft(t.address, nullptr, false);
            if (a == nullptr) continue;
            uint32_t now_bits = 0, old_bits = 0;
            std::memcpy(&now_bits, &a->dirty_flags, sizeof(now_bits));
            std::memcpy(&old_bits, &t.dirty, sizeof(old_bits));
            now_bits |= old_bits;
            std::memcpy(&a->dirty_flags, &now_bits, sizeof(now_bits));
            a->last_upload_time = t.last_upload_time;
        }
    }
    zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                  "Failed to send data to the streaming server (%zd), restarting...", result);
    zp_stream_restart();
    return false;
}

// --- connection -----------------------------------------------------------------------------

namespace {

void zp_stream_prune_if_due() {
    const zp_timestamp now = zp_data_proxy_stream_now();
    // Called from both the listen loop and the connect loop, so aircraft still time out while no
    // connection is up.
    if (now - last_prune_ts > ZP_STREAM_PRUNE_INTERVAL) {
        // On the clock the batches use, so that last_seen_time and now agree.
        std::lock_guard lock(zp_aircraft_list_mutex);
        zp_prune_aircraft_list_at(now, zp_settings_get_aircraft_timeout());
        last_prune_ts = now;
    }
}

// The metadata decision of one pass of the listen loop.
void zp_stream_send_metadata_if_due(zp_timestamp now, zp_timestamp *last_metadata_ts) {
    // Three cases in order: a change of GPS validity sends at once, without polar data and without
    // moving the schedule; the interval sends with polar data unless the server also asked for
    // metadata; a pending server request alone sends without polar data.
    const bool gps_valid = zp_settings_get_is_gps_valid();
    bool send = false;
    bool polar = false;
    if (gps_valid != prev_gps_is_valid) {
        prev_gps_is_valid = gps_valid;
        send_metadata_on_demand = true;
        send = true;
    } else if (now - *last_metadata_ts >= ZP_STREAM_METADATA_INTERVAL) {
        send = true;
        polar = !send_metadata_on_demand;
    } else if (send_metadata_on_demand) {
        send = true;
    }
    if (!send) return;
    // A failed send requests a restart itself; the listen loop checks zp_stream_active afterwards.
    zp_data_proxy_stream_send_client_metadata(polar);
    // Metadata on demand does not move the hourly schedule.
    if (!send_metadata_on_demand) *last_metadata_ts = now;
    send_metadata_on_demand = false;
}

}  // namespace

void zp_data_proxy_stream_listen(zp_connection *c) {
    // The thread is marked active for this connection; a restart requested earlier is cleared
    // here.
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_IDLE;
    stream_state.authorised = false;
    // What a previous connection left half-received belongs to no frame here.
    zp_data_proxy_stream_buffer.clear();
    zp_timestamp last_tick_ts = zp_data_proxy_stream_now();
    zp_timestamp last_metadata_ts = last_tick_ts;

    while (zp_stream_active()) {
        // TLS may already hold decrypted bytes that poll cannot see, so those are read without
        // waiting.
        if (zp_connection_has_pending(c)) {
            if (!zp_data_proxy_stream_read(c)) break;
        } else {
            pollfd entry{c->context.fd, POLLIN, 0};
            // The timeout bounds each pass, so the timers below run even while the server is
            // silent; EINTR only starts another pass.
            const int ready = poll(&entry, 1, ZP_STREAM_POLL_TIMEOUT_MS);
            if (ready < 0 && errno != EINTR) {
                const int error = errno;
                zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                              "Streaming data proxy select returned with error: %s (errno: %d)",
                              std::strerror(error), error);
                zp_stream_restart();
                break;
            }
            if (ready > 0 && !zp_data_proxy_stream_read(c)) break;
        }

        // The auth request goes out once per connection, while still IDLE and once the NTP state
        // is not untrusted; a failed send ends the loop.
        if (stream_state.auth_state == ZP_DATA_PROXY_STREAM_AUTH_IDLE &&
            zp_ntp_get_sync_state() != ZP_NTP_SYNC_STATE_UNTRUSTED &&
            !zp_data_proxy_stream_request_auth(c))
            break;

        // At most ZP_STREAM_MAX_FRAMES_PER_PASS frames per pass, so a flood of frames does not
        // hold up the senders and timers below.
        for (int i = 0; i < ZP_STREAM_MAX_FRAMES_PER_PASS && zp_stream_active(); ++i)
            if (!zp_data_proxy_stream_parse_packets_in_buffer()) break;
        // A settings handler may have requested a restart for a new server.
        if (!zp_stream_active()) break;

        const zp_timestamp now = zp_data_proxy_stream_now();
        // Read once, so every check below acts on the same state.
        const auto auth = stream_state.auth_state.load();
        if (auth == ZP_DATA_PROXY_STREAM_AUTH_FAILED) {
            // Nothing more will be accepted on this connection; the wait
            // before the next attempt still applies.
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Streaming data proxy closing the refused connection");
            zp_stream_restart();
            break;
        }
        if (auth == ZP_DATA_PROXY_STREAM_AUTH_WAITING &&
            now - stream_state.auth_requested_ts >= ZP_STREAM_AUTH_TIMEOUT) {
            zp_log_stream(ZP_LOG_BOTH, VERBOSE,
                          "Streaming server did not answer the authentication request within %d "
                          "seconds, restarting...",
                          static_cast<int>(ZP_STREAM_AUTH_TIMEOUT));
            zp_stream_restart();
            break;
        }
        if (auth == ZP_DATA_PROXY_STREAM_AUTH_SUCCESS) {
            if (!zp_data_proxy_stream_batch_aircraft_updates()) break;
            if (now - last_tick_ts >= ZP_STREAM_TICK_INTERVAL) {
                if (!zp_data_proxy_stream_send_client_tick()) break;
                last_tick_ts = now;
            }
            zp_stream_send_metadata_if_due(now, &last_metadata_ts);
            if (!zp_stream_active()) break;
        }
        // Pruning runs in every pass, whatever the authentication state.
        zp_stream_prune_if_due();
    }
}

void zp_init_data_proxy_stream() {
    prev_gps_is_valid = zp_settings_get_is_gps_valid();
    while (zp_stream_active()) {
        // Returns once the configured connection type is no longer streaming.
        if (zp_settings_get_data_proxy_connection_type() != ZP_DATA_PROXY_CONNECTION_TYPE_STREAM)
            return;
        // Attempts start at least the back-off (or the server's retry time)
        // apart, however the previous one ended, and never without a pause.
        if (stream_state.last_connection_attempt_ts) {
            // Example: last attempt at 1000, back-off 20 and server retry 60 give a target of
            // 1060; at 1005 the first sleep is 55 s, and a sleep woken early is followed by
            // another until 1060. A target already past still gives a one-second pause.
            const zp_timestamp target =
                *stream_state.last_connection_attempt_ts +
                std::max<double>(stream_state.backoff_secs, stream_state.retry_timeout_secs);
            const zp_timestamp now = zp_data_proxy_stream_now();
            zp_stream_sleep(std::max(1.0, target - now));
            while (zp_stream_active() && zp_data_proxy_stream_now() < target)
                zp_stream_sleep(std::max(1.0, target - zp_data_proxy_stream_now()));
            if (!zp_stream_active()) return;
            // The server's retry time applies to one wait only.
            stream_state.retry_timeout_secs = 0;
        }

        // The attempt time and a new back-off are set before connecting, so the next wait counts
        // from this attempt however it ends.
        stream_state.last_connection_attempt_ts = zp_data_proxy_stream_now();
        stream_state.backoff_secs = zp_stream_random_backoff();
        const auto host = zp_settings_get_data_proxy_stream_endpoint_copy();
        const auto port = zp_settings_get_data_proxy_stream_port_copy();
        // Missing or empty settings switch to HTTP posting and leave this loop.
        if (!host || !port || host->empty() || port->empty()) {
            zp_log_stream(
                ZP_LOG_BOTH, SEVERE,
                "Invalid streaming data proxy credentials detected, falling back to HTTP");
            zp_data_proxy_change_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_POST);
            return;
        }

        const auto connect = zp_data_proxy_stream_io.connect ? zp_data_proxy_stream_io.connect
                                                             : zp_stream_connect_tls;
        zp_connection_ptr connection = connect(host->c_str(), port->c_str());
        if (!connection) {
            zp_log_stream(ZP_LOG_BOTH, SEVERE,
                          "Failed to connect to streaming data proxy server: %s:%s", host->c_str(),
                          port->c_str());
            zp_stats_inc_data_proxy_failures();
        } else {
            zp_log_stream(ZP_LOG_BOTH, DEFAULT, "Connected to streaming data proxy server: %s:%s",
                          host->c_str(), port->c_str());
            // The send timeout bounds how long each write on this connection can block.
            zp_set_file_descriptor_send_timeout(connection->context.fd,
                                                ZP_STREAM_SEND_TIMEOUT_SECS);
            // Published before listening so that senders elsewhere write to this connection.
            zp_data_proxy_stream_connection = connection.get();
            zp_data_proxy_stream_listen(connection.get());
            {
                // Cleared and closed while holding the stream mutex, so a write that already holds
                // it finishes before the close.
                std::lock_guard lock(zp_data_proxy_stream_mutex);
                zp_data_proxy_stream_connection = nullptr;
                zp_close2(std::move(connection));
            }
            zp_log_stream(ZP_LOG_BOTH, DEFAULT,
                          "Disconnected from streaming data proxy server: %s:%s", host->c_str(),
                          port->c_str());
            // A server that accepts and then closes (or refuses, or never
            // answers) must not keep the client off HTTP for ever.
            if (!stream_state.authorised) zp_stats_inc_data_proxy_failures();
        }

        zp_stream_prune_if_due();
        // Credentials changed elsewhere end this loop.
        if (zp_data_proxy_did_change_connection_credentials.load()) return;
    }
}
