/*
 * Keeps a TCP connection to the Radarcape's GPS receiver on a detached thread and turns its TSIP
 * packets into shared state. zp_setup_trimble_decoder marks the thread active and starts
 * zp_init_trimble_decoder. That thread connects, runs zp_trimble_listen until the state leaves
 * active, closes the connection, pauses and tries again until it is told to terminate.
 * zp_trimble_listen cuts the stream with zp_tsip_framing, which calls zp_decode_trimble_packet for
 * each packet. The 0x8F-AB timing packet stores flags and the date, and the 0x8F-AC packet reads
 * those flags back to judge GPS validity, so its verdict depends on the last timing packet seen.
 * zp_stop_trimble_decoder sets terminating and polls until the thread writes inactive.
 */
#include "zp_trimble_decoder.h"

#include <pthread.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_networking_posix.h"
#include "../inc/zp_settings_manager.h"
#include "../inc/zp_thread_manager.h"
#include "../zp_satellite_manager.h"
#include "zp_beast_format.h"
#include "zp_tsip.h"

// Cleared by zp_trimble_reset_status each time the thread starts; the packet handlers below fill
// it in as packets arrive.
zp_trimble_status_struct zp_trimble_status;

namespace {

bool zp_trimble_active() {
    return zp_get_thread_state(ZP_TRIMBLE_THREAD) == ZP_THREAD_STATE_ACTIVE;
}

void zp_trimble_restart() {
    zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_RESTARTING);
}

// Sleeps up to seconds, or until the thread is told to end.
void zp_trimble_pause(int seconds) {
    zp_thread_sleep(ZP_TRIMBLE_THREAD, seconds,
                    [](zp_thread_state state) { return state == ZP_THREAD_STATE_TERMINATING; });
}

bool zp_trimble_satellite_levels(std::span<const uint8_t> p) {
    // Two bytes hold the identifier and the entry count; zp_tsip_update_active_prns relies on both
    // being present.
    if (p.size() < 2) return false;
    zp_tsip_update_active_prns(p);
    return true;
}

bool zp_trimble_satellite_tracking(std::span<const uint8_t> p) {
    // The last field zp_tsip_apply_tracking reads is the byte at 21, so 22 bytes are enough for
    // every read it makes.
    if (p.size() < 22) return false;
    zp_tsip_apply_tracking(p, [](zp_satellite_info &s, std::span<const uint8_t>) {
        // Runs under the satellite list lock for each record whose PRN matches. A satellite that
        // is acquired (flag 1) and has any nonzero ephemeris flag is marked as used for timing and
        // for position.
        if (s.acquistion_flag == 1 && s.ephemeris_flag != 0) {
            s.used_timing = 1;
            s.used_position = 1;
        }
        s.sv_type = 0;
    });
    return true;
}

bool zp_trimble_timing(std::span<const uint8_t> p) {
    // The year is a big-endian u16 at bytes 16 and 17, so 18 bytes are enough for the dereference
    // below to hold a value.
    if (p.size() < 18) return false;
    auto &s = zp_trimble_status;
    const uint8_t flags = p[10];
    const int year = *zp_tsip_get_u16(p, 16);
    const int month = p[15];
    const int day = p[14];
    // The flag fields are stored before the date is checked. A packet with a bad date therefore
    // still updates gps_time_set, has_utc_offset, gps_time and gps_pps, which the 0x8F-AC handler
    // reads.
    s.gps_time_set = (flags & 0x04) == 0;
    s.gps_sec = p[11];
    s.gps_min = p[12];
    s.gps_hour = p[13];
    s.has_utc_offset = (flags & 0x08) == 0;
    s.gps_time = flags & 0x01;
    s.gps_pps = (flags >> 1) & 0x01;
    if (!zp_tsip_date_is_valid(year, month, day)) {
        // A receiver without time reports dates like 0-0-0; frames are not
        // timed by them.
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Ignoring the GPS date %04d-%02d-%02d of the Trimble stream", year, month,
                          day);
        // Still returns true because the flags above were taken, so the packet counts as a valid
        // frame.
        return true;
    }
    s.gps_year = year;
    // Stored counted from 0, as the status record and zp_set_date expect; for example, a June date
    // arrives as 6 and is stored as 5.
    s.gps_month = month - 1;
    s.gps_day = day;
    zp_beast_gps.zp_set_date(year, month - 1, day);
    return true;
}

bool zp_trimble_supplemental_timing(std::span<const uint8_t> p) {
    // The altitude double at bytes 53 to 60 is the last field read, so 61 bytes are enough for
    // every optional below to hold a value.
    if (p.size() < 61) return false;
    auto &s = zp_trimble_status;
    zp_tsip_fix_state fix;
    fix.receiver_mode = p[2];
    fix.critical_alarms = p[10];
    fix.minor_alarms = p[12];
    fix.decoding_status = p[13];
    // These timing bits come from the last 0x8F-AB packet, not from this one. Before any timing
    // packet arrives they hold the reset zeros, so the time is judged invalid.
    fix.gps_time = s.gps_time;
    fix.gps_pps = s.gps_pps;
    fix.has_utc_offset = s.has_utc_offset;
    const bool valid = zp_tsip_gps_time_is_valid(fix);
    // The verdict is published before the position, whatever it is; zp_tsip_apply_position then
    // ignores the fix unless it is valid.
    zp_settings_set_is_gps_valid(valid);
    // Latitude and longitude arrive in radians and are converted to degrees; the altitude is
    // passed on as it arrives.
    const double lat = *zp_tsip_get_double(p, 37) * ZP_TSIP_DEGREES_PER_RADIAN;
    const double lon = *zp_tsip_get_double(p, 45) * ZP_TSIP_DEGREES_PER_RADIAN;
    zp_tsip_apply_position(lat, lon, *zp_tsip_get_double(p, 53), valid);
    // This also feeds mlat_capable, which is computed at the start of the next packet.
    s.od_clock_fix = p[2] == 7;
    return true;
}

}  // namespace

// Sets every field back to its starting value. It also clears the Beast GPS date and its UTC fix
// flag, so a date from before a restart is not kept.
void zp_trimble_reset_status() {
    auto &s = zp_trimble_status;
    for (auto *f : {&s.gps_year, &s.gps_month, &s.gps_day, &s.gps_hour, &s.gps_min, &s.gps_sec,
                    &s.gps_time, &s.gps_pps})
        f->store(0);
    for (auto *f : {&s.mlat_capable, &s.gps_time_set, &s.od_clock_fix, &s.has_utc_offset})
        f->store(false);
    zp_beast_gps.gps_date = 0;
    zp_beast_gps.has_utc_fix = false;
}

bool zp_decode_trimble_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return false;
    auto &s = zp_trimble_status;
    // Computed before dispatch from the state left by earlier packets. A packet that changes
    // od_clock_fix, gps_time_set or has_utc_offset therefore shows up in mlat_capable one packet
    // later.
    s.mlat_capable = s.od_clock_fix && s.gps_time_set && s.has_utc_offset;
    switch (packet[0]) {
        case 0x47: return zp_trimble_satellite_levels(packet);
        case 0x5C: return zp_trimble_satellite_tracking(packet);
        // 0x8F carries a subcode in its second byte. Only AB and AC are handled; any other subcode
        // gives false and is not counted as a valid frame.
        case 0x8F:
            if (packet.size() < 2) return false;
            if (packet[1] == 0xAB) return zp_trimble_timing(packet);
            if (packet[1] == 0xAC) return zp_trimble_supplemental_timing(packet);
            return false;
        default: return false;
    }
}

void zp_trimble_listen(int fd) {
    // select cannot watch a descriptor outside the range of FD_SET, so such a descriptor sends the
    // thread straight to restarting.
    if (fd < 0 || fd >= FD_SETSIZE) {
        zp_trimble_restart();
        return;
    }
    // Packets go through the counting handler, so each packet that zp_decode_trimble_packet
    // accepts raises the framing's valid-frame count. A packet that outgrows the buffer logs this
    // message.
    zp_tsip_framing framing(zp_decode_trimble_packet,
                            "Attempted to exceed maximum Trimble packet buffer size");
    // A 64 KiB array on this thread's stack, reused for every read on the connection.
    std::array<uint8_t, ZP_READ_BUFFER_SIZE> buffer{};
    // The quiet limit is at least one second. For example, a select_timeout of 0 still allows one
    // full one-second wait of silence before a restart.
    const int quiet_limit = std::max(1, zp_settings_get_select_timeout());
    // Counted from the start of the connection, so a receiver that never sends anything is also
    // restarted after quiet_limit seconds.
    zp_timestamp last_data = zp_current_monotonic_time_secs();
    while (zp_trimble_active()) {
        // Short waits, so that the Beast reader's request to end is seen soon.
        fd_set read_fds;
        FD_ZERO(&read_fds);
        FD_SET(fd, &read_fds);
        struct timeval wait = {1, 0};
        zp_select_result result;
        zp_select(&result, fd + 1, &read_fds, nullptr, nullptr, &wait);
        if (result.state == ZP_SELECT_ERROR) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Trimble select returned with error: %s (errno: %d)",
                              std::strerror(result.native_error), result.native_error);
            zp_trimble_restart();
            break;
        }
        // A time-out, or a wake-up that does not involve this descriptor, ends the connection only
        // once no data has come for quiet_limit seconds. The restart then ends the loop through
        // its condition.
        if (result.state != ZP_SELECT_DATA_WAITING || !FD_ISSET(fd, &read_fds)) {
            if (zp_current_monotonic_time_secs() - last_data >= quiet_limit) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Trimble select timeout occurred, restarting...");
                zp_trimble_restart();
            }
            continue;
        }
        const ssize_t count = zp_read(fd, buffer.data(), buffer.size(), ZP_IO_RECEIVER);
        if (count == 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Zero-byte Trimble response received, restarting...");
            zp_trimble_restart();
        } else if (count < 0) {
            const int error = errno;
            // These three errors leave the connection open and return to waiting.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
            // A read that fails for any other reason fails again: the
            // connection is lost.
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Failed to read the Trimble stream: %s (errno: %d), restarting...",
                              std::strerror(error), error);
            zp_trimble_restart();
        } else {
            // Reset on every read that returned bytes, whatever the framing makes of them.
            last_data = zp_current_monotonic_time_secs();
            framing.zp_feed(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(count)));
        }
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Closed Trimble TCP connection");
}

void *zp_init_trimble_decoder(void *) {
    zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_ACTIVE);
    // Status left from an earlier run is cleared before the first packet arrives.
    zp_trimble_reset_status();
    // Set once and never cleared, so the missing-address line is logged at most once per run of
    // the thread.
    bool told_no_address = false;
    while (zp_get_thread_state(ZP_TRIMBLE_THREAD) != ZP_THREAD_STATE_TERMINATING) {
        // The address is read again on every attempt, so a changed address is used from the next
        // connection on.
        const auto address = zp_settings_get_tcp_address_copy();
        if (!address || address->empty()) {
            if (!told_no_address)
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                                  "No receiver address for the Trimble stream (port %s)",
                                  ZP_TRIMBLE_PORT);
            told_no_address = true;
        } else {
            const int fd = zp_init_tcp_stream_timeout(address->c_str(), ZP_TRIMBLE_PORT,
                                                      ZP_TRIMBLE_CONNECT_TIMEOUT_SECS);
            if (fd < 0) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                                  "Failed to connect to Trimble stream (port %s), reattemping...",
                                  ZP_TRIMBLE_PORT);
            } else {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                                  "Successfully connected to Trimble stream (port %s)",
                                  ZP_TRIMBLE_PORT);
                // Returns once the state is no longer active, whether restarting or terminating;
                // the descriptor is closed here in both cases.
                zp_trimble_listen(fd);
                zp_close(fd);
            }
        }
        // Checked before the pause, so a stop that arrives during a connection does not wait out
        // the retry pause.
        if (zp_get_thread_state(ZP_TRIMBLE_THREAD) == ZP_THREAD_STATE_TERMINATING) break;
        zp_trimble_pause(ZP_TRIMBLE_RETRY_SECS);
        // Turns a restarting state left by zp_trimble_listen back to active; otherwise the next
        // zp_trimble_listen would return at once.
        zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_ACTIVE);
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Trimble decoder has terminated");
    // zp_stop_trimble_decoder polls for this state.
    zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_INACTIVE);
    return nullptr;
}

void zp_setup_trimble_decoder() {
    // Any state other than inactive means a thread is running or starting, so a second call starts
    // nothing.
    if (zp_get_thread_state(ZP_TRIMBLE_THREAD) != ZP_THREAD_STATE_INACTIVE) return;
    // Marked before it exists, so that a stop that comes first still waits for it.
    zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_ACTIVE);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, so nothing joins the thread; zp_stop_trimble_decoder waits on the thread state
    // instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, zp_init_trimble_decoder, nullptr);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code instead of setting errno, so rc is what gets logged.
    // The state goes back to inactive so that a stop does not wait for a thread that never ran.
    if (rc != 0) {
        zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_INACTIVE);
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to create Trimble decoder thread: %s (errno: %d)",
                          std::strerror(rc), rc);
    }
}

void zp_stop_trimble_decoder() {
    // Polls every 100 ms with no limit, and returns only after the thread has written inactive on
    // its way out.
    if (zp_get_thread_state(ZP_TRIMBLE_THREAD) == ZP_THREAD_STATE_INACTIVE) return;
    zp_set_thread_state(ZP_TRIMBLE_THREAD, ZP_THREAD_STATE_TERMINATING);
    while (zp_get_thread_state(ZP_TRIMBLE_THREAD) != ZP_THREAD_STATE_INACTIVE) zp_sleep(100);
}
