#include "zp_reader_loop.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#if ZP_READ_TIMING
#include <chrono>
#include <cstdio>
#include <cstdlib>
#endif
#include <optional>
#include <vector>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"
#include "../data/zp_data_stats.h"
#include "../zp_aircraft_manager.h"
#include "../zp_echo_port.h"

namespace {

void zp_reader_restart() {
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
}

bool zp_is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Hands one chunk to the framing. The frames of the chunk share one lock of
// the aircraft table, one clock reading and one update of the counters,
// unless the framing logs per frame or every frame is logged raw.
void zp_reader_feed(zp_framing &framing, std::span<const uint8_t> chunk) {
    if (!framing.zp_batches_frames() || zp_settings_get_log_raw_data()) {
        framing.zp_feed(chunk);
        return;
    }
    zp_stats_frame_batch counts;
    zp_aircraft_batch batch;
    framing.zp_prepare(chunk);
    framing.zp_feed(chunk);
}

#if ZP_READ_TIMING
// Benchmark builds: one line per read, "<bytes> <nanoseconds>", for the time
// the read's bytes took from framing to echo copy. CPU time per minute mixes
// this with the wake-up and the kernel's work, and moves by a sixth from run
// to run; the median of these lines shows changes of a few per cent.
class zp_read_timing {
public:
    zp_read_timing() {
        if (const char *path = std::getenv("RUDOZORI_READ_TIMING")) file_ = std::fopen(path, "a");
    }
    ~zp_read_timing() {
        if (file_ != nullptr) std::fclose(file_);
    }
    zp_read_timing(const zp_read_timing &) = delete;
    zp_read_timing &operator=(const zp_read_timing &) = delete;

    void zp_add(size_t bytes, std::chrono::steady_clock::duration took) {
        if (file_ == nullptr) return;
        std::fprintf(file_, "%zu %lld\n", bytes,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
        // Flushed now and then: a killed client loses at most the last lines.
        if (++reads_ % 100 == 0) std::fflush(file_);
    }

private:
    std::FILE *file_ = nullptr;
    uint64_t reads_ = 0;
};
#endif

}  // namespace

const char *zp_receiver_format_name(int data_format) {
    switch (data_format) {
        case ZP_RECEIVER_FORMAT_BEAST: return "Beast";
        case ZP_RECEIVER_FORMAT_KINETIC: return "Kinetic";
        case ZP_RECEIVER_FORMAT_30003: return "SBS 30003";
        case ZP_RECEIVER_FORMAT_AVRTCP: return "AVR";
        case ZP_RECEIVER_FORMAT_PLAYBACK: return "playback";
        case ZP_RECEIVER_FORMAT_RADARBOX: return "RadarBox";
        case ZP_RECEIVER_FORMAT_RADARCAPE: return "Radarcape";
        case ZP_RECEIVER_FORMAT_ZPRADAR: return "ZP Radar";
        case ZP_RECEIVER_FORMAT_JAERO: return "JAERO";
        default: return "unknown";
    }
}

void zp_frame_watch::zp_bytes_received(zp_timestamp now, size_t bytes, uint64_t valid_frames) {
    if (valid_frames != valid_frames_) {
        valid_frames_ = valid_frames;
        since_.reset();
        bytes_ = 0;
        reported_ = false;
        return;
    }
    if (reported_) return;
    if (!since_) since_ = now;
    bytes_ += bytes;
    if (now - *since_ < ZP_NO_VALID_FRAME_SECS) return;
    reported_ = true;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "The receiver sent %llu bytes in %.0f seconds but no valid frame: check "
                      "that it sends the configured data format, %s (data_format %d)",
                      static_cast<unsigned long long>(bytes_), now - *since_,
                      zp_receiver_format_name(data_format_), data_format_);
}

void zp_reader_listen_loop(int fd, zp_framing &framing) {
    zp_reader_listen_loop(fd, framing, zp_settings_get_select_timeout());
}

void zp_reader_listen_loop(int fd, zp_framing &framing, int timeout_secs) {
    // select() cannot watch a descriptor outside its fixed-size set; writing
    // one there would corrupt the stack.
    if (fd < 0 || fd >= FD_SETSIZE) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Decoder select returned with error: %s (errno: %d)",
                          std::strerror(EBADF), EBADF);
        zp_reader_restart();
        return;
    }
    std::vector<uint8_t> read_buffer(ZP_READ_BUFFER_SIZE);
    zp_frame_watch frame_watch(zp_settings_get_data_format());
    const bool socket = zp_is_socket(fd);
    const int batch_ms = socket ? ZP_READ_BATCH_MS : ZP_READ_BATCH_SERIAL_MS;
    // When the last read emptied the connection: the next waits until then.
    bool wait_before_read = false;
    zp_timestamp next_read = 0;
    // After that wait a socket is read straight away, without asking select
    // first: there is almost always data by then, and the wake-up costs one
    // system call less. Nothing there: the usual wait with select.
    bool read_first = false;
#if ZP_READ_TIMING
    zp_read_timing read_timing;
#endif

    // One read's result, whichever way it was read.
    auto take = [&](ssize_t count) {
        if (count < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Failed to read data: %s (errno: %d)", std::strerror(error), error);
            zp_reader_restart();
        } else if (count == 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Zero-byte response received, closing connection");
            zp_reader_restart();
        } else {
            const zp_timestamp now = zp_current_monotonic_time_secs();
            const std::span<const uint8_t> chunk(read_buffer.data(), static_cast<size_t>(count));
#if ZP_READ_TIMING
            const auto started = std::chrono::steady_clock::now();
#endif
            zp_reader_feed(framing, chunk);
            frame_watch.zp_bytes_received(now, chunk.size(), framing.zp_valid_frames());
            // The echo copy is made whatever the framing made of the chunk.
            zp_write_to_echo_port(chunk.data(), chunk.size());
#if ZP_READ_TIMING
            read_timing.zp_add(chunk.size(), std::chrono::steady_clock::now() - started);
#endif
            if (chunk.size() < ZP_READ_BATCH_BELOW_BYTES) {
                wait_before_read = true;
                next_read = now + batch_ms / 1000.0;
            }
        }
    };

    while (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_ACTIVE) {
        if (wait_before_read) {
            const zp_timestamp left = next_read - zp_current_monotonic_time_secs();
            if (left > 0) zp_sleep(static_cast<int>(left * 1000) + 1);
            wait_before_read = false;
            read_first = socket;
            continue;  // the state may have changed meanwhile
        }
        if (read_first) {
            read_first = false;
            const ssize_t count = recv(fd, read_buffer.data(), read_buffer.size(), MSG_DONTWAIT);
            if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                const int error = errno;
                if (count > 0) zp_stats_inc_inbound_bytes(ZP_IO_RECEIVER, static_cast<size_t>(count));
                framing.zp_after_wait(fd);
                errno = error;
                take(count);
                continue;
            }
        }
        fd_set read_fd_set;
        FD_ZERO(&read_fd_set);
        FD_SET(fd, &read_fd_set);
        struct timeval select_timeout = {timeout_secs, 0};
        zp_select_result result;
        zp_select(&result, fd + 1, &read_fd_set, nullptr, nullptr, &select_timeout);
        framing.zp_after_wait(fd);

        switch (result.state) {
            case ZP_SELECT_DATA_WAITING:
                if (!FD_ISSET(fd, &read_fd_set)) break;
                take(zp_read(fd, read_buffer.data(), read_buffer.size(), ZP_IO_RECEIVER));
                break;
            case ZP_SELECT_ERROR:
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Decoder select returned with error: %s (errno: %d)",
                                  std::strerror(result.native_error), result.native_error);
                zp_reader_restart();
                break;
            case ZP_SELECT_TIMEOUT:
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Low-traffic detected, restarting client (this is standard "
                                  "behaviour and is safe to ignore)");
                zp_reader_restart();
                break;
            default:
                zp_reader_restart();
                break;
        }
    }
}
