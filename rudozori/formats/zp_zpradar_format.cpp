/*
 * Decodes the packets the TSIP framing hands on from a ZP Radar board. Each packet is routed by
 * its identifier byte to a handler that checks its length, then updates zp_zpradar_status, the
 * satellite list, the settings (GPS validity, position), the aircraft or multilateration, and may
 * answer on the same descriptor. Board status reports drive the watchdog and the Mode AC setting;
 * boot status reports drive the firmware update. zp_zpradar_listen runs one connection:
 * zp_zpradar_configure_connection has reset all status by then, and between reads the framing's
 * wait hook sends the commands other threads have asked for through settings flags. Other threads
 * read the status through the atomics and the JSON copy.
 */
#include "zp_zpradar_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_thread_manager.h"
#include "../mlat/zp_mlat_manager.h"
#include "../zp_aircraft.h"
#include "../zp_satellite_manager.h"
#include "zp_zpradar_firmware.h"

zp_zpradar_status_struct zp_zpradar_status;

namespace {

std::mutex zp_zpradar_hardware_id_mutex;
// The only string in the status, so it has a mutex of its own; other threads read it through
// zp_zpradar_gps_hardware_id_copy.
std::optional<std::string> zp_zpradar_gps_hardware_id;  // guarded by the mutex above

// The watchdog timeout has been sent on this connection (client thread only).
bool zp_zpradar_has_setup_watchdog = false;

constexpr uint8_t ZP_ZPRADAR_GPS_FIRMWARE = 0x1C;
constexpr uint8_t ZP_ZPRADAR_SAT_LEVELS = 0x47;
constexpr uint8_t ZP_ZPRADAR_SAT_TRACKING = 0x5D;
constexpr uint8_t ZP_ZPRADAR_ALL_IN_VIEW = 0x6C;
constexpr uint8_t ZP_ZPRADAR_TSIP_SUPER = 0x8F;
constexpr uint8_t ZP_ZPRADAR_BOARD_STATUS = 0xC0;
constexpr uint8_t ZP_ZPRADAR_MODES_DATA = 0xC1;
constexpr uint8_t ZP_ZPRADAR_BOOT_STATUS = 0xF0;

// The longest 0xC1 body: 12 header bytes and a 14-byte Mode S frame.
constexpr size_t ZP_ZPRADAR_MODES_MAX_BODY = 26;
constexpr size_t ZP_ZPRADAR_MODES_OFFSET = 12;
constexpr uint32_t ZP_NANOSECONDS_PER_SECOND = 1000000000;

void zp_zpradar_log(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_zpradar_log(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

void zp_zpradar_short(const char *what, size_t size) {
    zp_zpradar_log(VERBOSE, "Short %s packet of length %zu", what, size);
}

// Sends a command body; a write that did not go whole gets one line.
void zp_zpradar_command(int fd, std::initializer_list<uint8_t> body) {
    const std::vector<uint8_t> bytes(body);
    // The expected count is the framed size, doubled DLE bytes included, since that is what
    // zp_zpradar_write hands to zp_write.
    const ssize_t expected = static_cast<ssize_t>(zp_tsip_frame(bytes).size());
    if (zp_zpradar_write(fd, bytes) != expected)
        zp_zpradar_log(VERBOSE, "Failed to send command 0x%02X to the ZP Radar board", bytes[0]);
}

void zp_zpradar_send_watchdog(int fd, uint8_t mode) {
    const int seconds = zp_zpradar_watchdog_seconds();
    // Body: 0xC0, 0x00, the timeout in seconds big-endian, three zero bytes and the mode byte. For
    // example, 300 seconds is 0x01 0x2C.
    zp_zpradar_command(fd, {0xC0, 0x00, static_cast<uint8_t>(seconds >> 8),
                            static_cast<uint8_t>(seconds & 0xFF), 0x00, 0x00, 0x00, mode});
}

// Text of a product name: printable ASCII, anything else as '?'.
std::string zp_zpradar_printable(std::span<const uint8_t> bytes) {
    std::string text;
    for (const uint8_t b : bytes) {
        // A NUL ends the name early.
        if (b == 0) break;
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
    }
    return text;
}

bool zp_zpradar_gps_firmware(std::span<const uint8_t> p) {
    if (p.size() < 2 || p[1] != 0x81) return false;  // other 0x1C reports are not used
    if (p.size() < 11) {
        zp_zpradar_short("0x1C 0x81", p.size());
        return false;
    }
    // The name length byte is cut to the bytes that arrived. For example, with a 20-byte packet
    // and p[10] = 12, only 9 bytes are taken.
    const size_t length = std::min<size_t>(p[10], p.size() - 11);
    zp_zpradar_set_gps_hardware_id(zp_zpradar_printable(p.subspan(11, length)));
    auto &s = zp_zpradar_status;
    s.gps_firmware_version_major = p[3];
    s.gps_firmware_version_minor = p[4];
    s.gps_firmware_version_build = p[5];
    s.gps_firmware_build_month = p[6];
    s.gps_firmware_build_day = p[7];
    // The checks above assure 11 bytes, so the two at offset 8 are there and the optional always
    // holds a value.
    s.gps_firmware_build_year = *zp_tsip_get_u16(p, 8);
    return true;
}

bool zp_zpradar_satellite_levels(std::span<const uint8_t> p) {
    if (p.size() < 2) {
        zp_zpradar_short("0x47", p.size());
        return false;
    }
    zp_tsip_update_active_prns(p);
    return true;
}

bool zp_zpradar_satellite_tracking(std::span<const uint8_t> p) {
    // 27 bytes cover q[26], the last field the lambda reads; the shared part needs 22.
    if (p.size() < 27) {
        zp_zpradar_short("0x5D", p.size());
        return false;
    }
    zp_tsip_apply_tracking(p, [](zp_satellite_info &s, std::span<const uint8_t> q) {
        s.int_msec_flag = q[22];
        s.bad_data_flag = q[23];
        s.data_collection_flag = q[24];
        s.used_flags = q[25];
        // Bit 0 of the used flags marks use for timing, bit 1 use for position.
        s.used_timing = q[25] & 0x01;
        s.used_position = (q[25] >> 1) & 0x01;
        s.sv_type = q[26];
    });
    return true;
}

bool zp_zpradar_all_in_view(std::span<const uint8_t> p) {
    if (p.size() < 19) {
        zp_zpradar_short("0x6C", p.size());
        return false;
    }
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "Fix dimension: %u (mode: %u)",
                      p[1] & 0x07u, (p[1] >> 4) & 0x01u);
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "PDOP: %f", *zp_tsip_get_float(p, 2));
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "HDOP: %f", *zp_tsip_get_float(p, 6));
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "VDOP: %f", *zp_tsip_get_float(p, 10));
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "TDOP: %f", *zp_tsip_get_float(p, 14));
    // Cut to the satellites that arrived, so p[19 + i] stays in the packet.
    const size_t count = std::min<size_t>(p[18], p.size() - 19);
    zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "# of SVs in fix: %zu", count);
    for (size_t i = 0; i < count; ++i)
        zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "\t%zu = %u", i, p[19 + i]);
    return true;
}

bool zp_zpradar_timing(std::span<const uint8_t> p, int fd) {
    if (p.size() < 18) {
        zp_zpradar_short("0x8F 0xAB", p.size());
        return false;
    }
    const uint8_t flags = p[10];
    // Without UTC time the module is told to report UTC.
    if ((flags & 0x01) == 0) zp_zpradar_configure_gps_after_reset(fd);
    auto &s = zp_zpradar_status;
    s.gps_time = flags & 0x01;
    s.gps_pps = (flags >> 1) & 0x01;
    s.gps_sec = p[11];
    s.gps_min = p[12];
    s.gps_hour = p[13];
    s.gps_day = p[14];
    s.gps_month = p[15];
    s.gps_year = *zp_tsip_get_u16(p, 16);
    // Bit 3 set means the UTC offset is not yet known.
    s.has_utc_offset = (flags & 0x08) == 0;
    return true;
}

bool zp_zpradar_supplemental_timing(std::span<const uint8_t> p) {
    // 69 bytes cover the last field read, the double at 53.
    if (p.size() < 69) {
        zp_zpradar_short("0x8F 0xAC", p.size());
        return false;
    }
    auto &s = zp_zpradar_status;
    const uint8_t critical = p[10];
    const uint8_t minor = p[12];
    s.receiver_mode = p[2];
    s.survey_status = p[4];
    s.critical_alarms = critical;
    s.minor_alarms = minor;
    s.antenna_open = (minor & 0x02) != 0;
    s.antenna_short = (minor & 0x04) != 0;
    s.not_tracking_sats = (minor & 0x08) != 0;
    s.survey_in_progress = (minor & 0x20) != 0;
    s.gps_decoding_status = p[13];
    s.temperature = *zp_tsip_get_float(p, 33);

    zp_tsip_fix_state fix;
    // gps_time, gps_pps and has_utc_offset below come from the latest 0x8F-AB report. Before one
    // has arrived on this connection they are 0 or false, and time is not valid.
    fix.receiver_mode = p[2];
    fix.critical_alarms = critical;
    fix.minor_alarms = minor;
    fix.decoding_status = p[13];
    fix.gps_time = s.gps_time;
    fix.gps_pps = s.gps_pps;
    fix.has_utc_offset = s.has_utc_offset;
    // Also needs the board's own GPS state to be 5, the highest it reports. gps_status is 255
    // until a board status report arrives, so time stays invalid until then.
    const bool valid = zp_tsip_gps_time_is_valid(fix) && s.gps_status == 5;
    zp_settings_set_is_gps_valid(valid);

    // The report gives latitude and longitude in radians; altitude is passed on as read.
    const double lat = *zp_tsip_get_double(p, 37) * ZP_TSIP_DEGREES_PER_RADIAN;
    const double lon = *zp_tsip_get_double(p, 45) * ZP_TSIP_DEGREES_PER_RADIAN;
    zp_tsip_apply_position(lat, lon, *zp_tsip_get_double(p, 53), valid);
    return true;
}

bool zp_zpradar_tsip_super(std::span<const uint8_t> p, int fd) {
    if (p.size() < 2) {
        zp_zpradar_short("0x8F", p.size());
        return false;
    }
    switch (p[1]) {
        case 0xAB: return zp_zpradar_timing(p, fd);
        case 0xAC: return zp_zpradar_supplemental_timing(p);
        case 0xB1:
            if (p.size() < 4) {
                zp_zpradar_short("0x8F 0xB1", p.size());
                return false;
            }
            zp_log_write_args(zp_client_log, TERMINAL, DEFAULT,
                              "Remote Download Command Response: %x", p[3]);
            return true;
        default: return false;
    }
}

void zp_zpradar_store_versions(std::span<const uint8_t> p) {
    auto &s = zp_zpradar_status;
    // 0xC0 and 0xF0 put the versions at the same places: bytes 2-11, builds big-endian. Both
    // callers check 16 bytes first.
    s.hardware_major = p[2];
    s.hardware_minor = p[3];
    s.boot_major = p[4];
    s.boot_minor = p[5];
    s.boot_build = *zp_tsip_get_u16(p, 6);
    s.app_major = p[8];
    s.app_minor = p[9];
    s.app_build = *zp_tsip_get_u16(p, 10);
}

const char *zp_zpradar_gps_state_text(int state) {
    switch (state) {
        case 0: return "GPS: Module Fault";
        case 1: return "GPS: Antenna Fault";
        case 2: return "GPS: Acquiring Sats";
        case 3: return "GPS: Acquiring Time";
        case 4: return "GPS: Stabilising Time";
        default: return "GPS: All OK";
    }
}

bool zp_zpradar_board_status(std::span<const uint8_t> p, int fd) {
    if (p.size() < 16) {
        zp_zpradar_short("0xC0", p.size());
        return false;
    }
    auto &s = zp_zpradar_status;
    const uint16_t word = *zp_tsip_get_u16(p, 14);
    // For example, a word of 0x001D gives GPS state 5 and Mode S state 3.
    const int gps_state = word & 0x07;
    const int modes_state = (word >> 3) & 0x03;
    const int previous = s.gps_status;
    // Logs changes only: not the first report after connecting (previous 255) and not values above
    // 5.
    if (gps_state != previous && previous != 255 && gps_state <= 5)
        zp_zpradar_log(gps_state <= 1 ? SEVERE : VERBOSE, "%s",
                       zp_zpradar_gps_state_text(gps_state));
    // A module fault ends GPS time at once, not only with the next timing report.
    if (gps_state == 0) zp_settings_set_is_gps_valid(false);

    zp_zpradar_store_versions(p);
    const int time_to_watchdog = *zp_tsip_get_u16(p, 12);
    s.time_to_watchdog = time_to_watchdog;
    // Stored after the comparison above, which needs the previous state.
    s.gps_status = gps_state;
    s.modes_status = modes_state;

    const int watchdog_seconds = zp_zpradar_watchdog_seconds();
    if (!zp_zpradar_has_setup_watchdog) {
        zp_zpradar_log(VERBOSE, "Setting watchdog timeout to: %i", watchdog_seconds);
        // Mode 0x07 is the value the Mode AC "on" request below also sends.
        zp_zpradar_send_watchdog(fd, 0x07);
        zp_zpradar_has_setup_watchdog = true;
    }
    // Taken and cleared in one step, so that a request made meanwhile is not lost.
    const int mode_ac = zp_settings.mode_ac_mode.exchange(0);
    if (mode_ac == 6 || mode_ac == 7) {
        zp_zpradar_log(DEFAULT, "Changing Mode AC Settings - Mode AC %s",
                       mode_ac == 6 ? "Off" : "On");
        zp_zpradar_send_watchdog(fd, static_cast<uint8_t>(mode_ac));
    } else if (mode_ac != 0) {
        zp_zpradar_log(VERBOSE, "Ignoring Mode AC setting %d (6 is off, 7 is on)", mode_ac);
    }
    // The watchdog period is minutes, the remaining time seconds: the board is
    // kept alive once a sixth of the period is left.
    if (time_to_watchdog < watchdog_seconds / 6) zp_zpradar_reset_watchdog(fd);
    // Sent on every board status report, so these requests repeat at the board's reporting rate.
    zp_zpradar_command(fd, {0x1C, 0x01});
    zp_zpradar_command(fd, {0x1F});
    return true;
}

bool zp_zpradar_modes_data(std::span<const uint8_t> p) {
    // Checked before the type is read: a body too long for any type is rejected at once.
    if (p.size() > ZP_ZPRADAR_MODES_MAX_BODY) {
        zp_zpradar_log(VERBOSE, "Received a large 0xC1 of packet size %zu", p.size());
        return false;
    }
    if (p.size() < 3) {
        zp_zpradar_log(VERBOSE, "Short 0xC1 packet of length %zu Packet Type:%i", p.size(), -1);
        return false;
    }
    const uint8_t flags = p[2];
    const int type = flags & 0x0F;
    if (type > 3) {
        zp_zpradar_log(VERBOSE, "Unknown Data Packet Type: %i", type);
        return false;
    }
    // Shortest body per type (low nibble of byte 2). Type 0 only needs the timestamp fields, and
    // is counted, not decoded.
    static constexpr size_t minimum[4] = {14, 19, 26, 19};
    if (p.size() < minimum[type]) {
        zp_zpradar_log(VERBOSE, "Short 0xC1 packet of length %zu Packet Type:%i", p.size(), type);
        return false;
    }
    if (type == 0) {
        zp_stats_inc_modeac_packets();
        return true;
    }
    // Seconds and nanoseconds of the board's timestamp, both big-endian.
    const uint32_t seconds = *zp_tsip_get_u32(p, 4);
    const uint32_t nanoseconds = *zp_tsip_get_u32(p, 8);
    std::array<uint8_t, 14> frame{};
    // A body shorter than 26 bytes gives a shorter frame, zero-padded. For example, 19 bytes give
    // 7 frame bytes, 26 give all 14.
    const size_t length = std::min(frame.size(), p.size() - ZP_ZPRADAR_MODES_OFFSET);
    std::copy_n(p.begin() + ZP_ZPRADAR_MODES_OFFSET, length, frame.begin());

    // Taken before decoding, as the time the frame arrived.
    const zp_timestamp received = zp_current_monotonic_time_secs();
    auto message = zp_decode_modes_message(frame, 0, ZP_RECEIVER_FORMAT_ZPRADAR);
    if (!message) return false;
    // Counted only for frames the decoder accepted.
    if ((flags & 0x20) != 0) zp_stats_inc_corrected_crc();
    zp_update_aircraft(*message, received);
    // A nanosecond count of a whole second or more is no time the board can
    // have measured: such a frame is kept from multilateration.
    if (zp_mlat_is_connected() && zp_settings_get_is_mlat_enabled() && seconds != 0 &&
        nanoseconds != 0 && nanoseconds < ZP_NANOSECONDS_PER_SECOND &&
        zp_settings_get_is_gps_valid()) {
        char timestamp[32];
        // For example, 12 seconds and 5000 nanoseconds give "12.000005000".
        std::snprintf(timestamp, sizeof timestamp, "%" PRIu32 ".%09" PRIu32, seconds, nanoseconds);
        zp_mlat_buffer_modes_packet(*message, timestamp);
    }
    return true;
}

bool zp_zpradar_boot_status(std::span<const uint8_t> p, int fd) {
    if (p.size() < 16) {
        zp_zpradar_short("0xF0", p.size());
        return false;
    }
    // The board's last confirmed block address, which zp_zpradar_did_receive_boot_status_message
    // compares with the block sent.
    zp_zpradar_status.last_address = *zp_tsip_get_u32(p, 12);
    zp_zpradar_store_versions(p);
    zp_zpradar_did_receive_boot_status_message(fd);
    return true;
}

}  // namespace

std::optional<std::string> zp_zpradar_gps_hardware_id_copy() {
    std::lock_guard lock(zp_zpradar_hardware_id_mutex);
    return zp_zpradar_gps_hardware_id;
}

void zp_zpradar_set_gps_hardware_id(std::optional<std::string> id) {
    std::lock_guard lock(zp_zpradar_hardware_id_mutex);
    zp_zpradar_gps_hardware_id = std::move(id);
}

// Resets every field a previous connection may have left, so the status never mixes two boards or
// two sessions.
bool zp_zpradar_configure_connection(int fd) {
    (void)fd;
    zp_zpradar_log(VERBOSE, "Extra serial port logging enabled");
    zp_zpradar_has_setup_watchdog = false;
    auto &s = zp_zpradar_status;
    for (auto *field :
         {&s.receiver_mode, &s.survey_status, &s.gps_decoding_status, &s.time_to_watchdog,
          &s.gps_time, &s.gps_pps, &s.modes_status, &s.gps_year, &s.gps_month, &s.gps_day,
          &s.gps_hour, &s.gps_min, &s.gps_sec, &s.hardware_major, &s.hardware_minor,
          &s.boot_major, &s.boot_minor, &s.boot_build, &s.app_major, &s.app_minor, &s.app_build,
          &s.gps_firmware_version_major, &s.gps_firmware_version_minor,
          &s.gps_firmware_version_build, &s.gps_firmware_build_year,
          &s.gps_firmware_build_month, &s.gps_firmware_build_day, &s.critical_alarms,
          &s.minor_alarms})
        field->store(0);
    for (auto *flag : {&s.antenna_short, &s.antenna_open, &s.survey_in_progress,
                       &s.not_tracking_sats, &s.has_utc_offset, &s.safe_to_boot,
                       &s.performing_update})
        flag->store(false);
    s.temperature = 0;
    // 255 marks "no board status yet": the first report is not logged as a change, and GPS time
    // cannot become valid before it.
    s.gps_status = 255;
    s.last_address = 0;
    // Also drops any update under way; the next boot status report starts from the first block.
    zp_zpradar_firmware_reset();
    zp_zpradar_set_gps_hardware_id(std::nullopt);
    zp_settings_set_has_gps_unit(true);
    zp_thread_wake(ZP_MLAT_THREAD);  // MLAT may start now
    // Nothing this connection has said yet vouches for the GPS time.
    zp_settings_set_is_gps_valid(false);
    return true;
}

ssize_t zp_zpradar_write(int fd, std::span<const uint8_t> body) {
    // Returns -1, the same as a failed write, for an empty body or one too long to send. Callers
    // treat it as a short write.
    if (body.empty() || body.size() > ZP_ZPRADAR_MAX_COMMAND_BODY) return -1;
    const std::vector<uint8_t> framed = zp_tsip_frame(body);
    return zp_write(fd, framed.data(), framed.size(), ZP_IO_RECEIVER);
}

int zp_zpradar_watchdog_seconds() {
    const int minutes =
        std::clamp(zp_settings_get_watchdog_timeout(), 1, ZP_ZPRADAR_MAX_WATCHDOG_MINUTES);
    return minutes * 60;
}

void zp_zpradar_reset_gps_unit(int fd) {
    zp_zpradar_log(SEVERE, "Restarting Zephra Radar GPS unit");
    zp_zpradar_command(fd, {0x1E, 0x46});
}

void zp_zpradar_restart_gps_survey(int fd) {
    zp_zpradar_log(VERBOSE, "Initiating GPS self survey request");
    zp_zpradar_command(fd, {0x8E, 0xA6, 0x00});
}

void zp_zpradar_restart_board(int fd) {
    zp_zpradar_log(SEVERE, "Restarting Zephra Radar board");
    zp_zpradar_command(fd, {0xC2});
}

void zp_zpradar_reset_watchdog(int fd) {
    zp_zpradar_command(fd, {0xC1});
}

void zp_zpradar_update_satellite_list(int fd) {
    zp_zpradar_command(fd, {0x27});
    zp_zpradar_command(fd, {0x3C, 0x00});
}

void zp_zpradar_configure_gps_after_reset(int fd) {
    zp_zpradar_command(fd, {0x8E, 0xA2, 0x03});
    zp_zpradar_command(fd, {0x35, 0x17, 0x03, 0x01, 0x09});
}

// Returns whether the packet was a report this reader used; the framing uses that answer to count
// packets.
bool zp_decode_zpradar_packet(std::span<const uint8_t> packet, int fd) {
    if (packet.empty()) return false;
    switch (packet[0]) {
        case ZP_ZPRADAR_GPS_FIRMWARE: return zp_zpradar_gps_firmware(packet);
        case ZP_ZPRADAR_SAT_LEVELS: return zp_zpradar_satellite_levels(packet);
        case ZP_ZPRADAR_SAT_TRACKING: return zp_zpradar_satellite_tracking(packet);
        case ZP_ZPRADAR_ALL_IN_VIEW: return zp_zpradar_all_in_view(packet);
        case ZP_ZPRADAR_TSIP_SUPER: return zp_zpradar_tsip_super(packet, fd);
        case ZP_ZPRADAR_BOARD_STATUS: return zp_zpradar_board_status(packet, fd);
        case ZP_ZPRADAR_MODES_DATA: return zp_zpradar_modes_data(packet);
        case ZP_ZPRADAR_BOOT_STATUS: return zp_zpradar_boot_status(packet, fd);
        default: return false;  // other reports of the GPS module are not used
    }
}

void zp_zpradar_handle_requests(int fd) {
    // exchange() clears each flag as it reads it, so each request is sent once and a request made
    // meanwhile waits for the next round.
    if (zp_satellite_manager_take_needs_update()) zp_zpradar_update_satellite_list(fd);
    if (zp_settings.requested_zpradar_gps_restart.exchange(false)) zp_zpradar_reset_gps_unit(fd);
    if (zp_settings.requested_zpradar_restart.exchange(false)) zp_zpradar_restart_board(fd);
    if (zp_settings.requested_zpradar_gps_self_survey.exchange(false))
        zp_zpradar_restart_gps_survey(fd);
}

zp_zpradar_framing::zp_zpradar_framing(int fd)
    : zp_tsip_framing([fd](std::span<const uint8_t> packet) {
                          return zp_decode_zpradar_packet(packet, fd);
                      },
                      "Attempted to exceed maximum ZP Radar packet buffer size") {}

// Runs between reads on the reader's thread, which is the only one that writes to fd.
void zp_zpradar_framing::zp_after_wait(int fd) {
    zp_zpradar_handle_requests(fd);
}

void zp_zpradar_listen(int fd, zp_connection_type connection_type) {
    (void)connection_type;
    zp_zpradar_framing framing(fd);
    zp_reader_listen_loop(fd, framing);
    // Sent once the read loop has ended, the last thing before the optional restart below.
    zp_zpradar_reset_watchdog(fd);
    // A board left in its boot loader in the middle of an update starts over
    // with the next connection.
    if (zp_settings_get_is_updating_binary() || zp_zpradar_status.performing_update)
        zp_zpradar_restart_board(fd);
}

std::optional<std::string> zp_zpradar_status_json_copy() {
    // With another receiver format nothing in the status belongs to the current connection.
    if (zp_settings_get_data_format() != ZP_RECEIVER_FORMAT_ZPRADAR) return std::nullopt;
    const auto &s = zp_zpradar_status;
    nlohmann::ordered_json view;
    view["receiver_mode"] = s.receiver_mode.load();
    view["survey_status"] = s.survey_status.load();
    view["gps_decoding_status"] = s.gps_decoding_status.load();
    view["time_to_watchdog"] = s.time_to_watchdog.load();
    view["watchdog_timeout"] = zp_zpradar_watchdog_seconds();
    const float temperature = s.temperature.load();
    // A non-finite reading is shown as 0, so the view always holds a number.
    view["temperature"] = std::isfinite(temperature) ? temperature : 0.0f;
    view["antenna_short"] = s.antenna_short.load();
    view["antenna_open"] = s.antenna_open.load();
    view["survey_in_progress"] = s.survey_in_progress.load();
    view["not_tracking_sats"] = s.not_tracking_sats.load();
    view["has_utc_offset"] = s.has_utc_offset.load();
    view["hardware_major"] = s.hardware_major.load();
    view["hardware_minor"] = s.hardware_minor.load();
    view["boot_major"] = s.boot_major.load();
    view["boot_minor"] = s.boot_minor.load();
    view["boot_build"] = s.boot_build.load();
    view["app_major"] = s.app_major.load();
    view["app_minor"] = s.app_minor.load();
    view["app_build"] = s.app_build.load();
    view["gps_firmware_major"] = s.gps_firmware_version_major.load();
    view["gps_firmware_minor"] = s.gps_firmware_version_minor.load();
    view["gps_firmware_build"] = s.gps_firmware_version_build.load();
    view["gps_firmware_build_year"] = s.gps_firmware_build_year.load();
    view["gps_firmware_build_month"] = s.gps_firmware_build_month.load();
    view["gps_firmware_build_day"] = s.gps_firmware_build_day.load();
    view["gps_hardware_id"] = zp_zpradar_gps_hardware_id_copy().value_or("");
    view["gps_status_led"] = s.gps_status.load();
    view["adsb_status_led"] = s.modes_status.load();
    // Beside the board's own fields: the firmware update, for the setup page.
    view["performing_update"] = s.performing_update.load();
    view["gps_valid"] = zp_settings_get_is_gps_valid();
    // Every field is read on its own, so the view is not one snapshot taken at a single moment.
    return view.dump();
}
