// zp_zpradar_format: the ZP Radar receiver board. One TSIP-framed packet
// stream carries both the board's own packets (0xC0 status, 0xC1 Mode S data
// with GPS seconds and nanoseconds, 0xF0 boot status) and its GPS timing
// module's TSIP reports (0x1C, 0x47, 0x5D, 0x6C, 0x8F). The reader decodes
// them, keeps the board's status record, answers with the commands the board
// needs (watchdog, Mode A/C, version and satellite requests, UTC timing) and
// passes on the user's requests (restarts, self-survey).
//
// The reader runs on the client thread. zp_zpradar_status is written there and
// read by the web server: its numbers are atomics, and the GPS product name
// is a string behind its own mutex (read as a copy). Satellite records change
// under the satellite list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../inc/zp_settings_manager.h"
#include "zp_tsip.h"

// Largest body zp_zpradar_write frames (a 512-byte buffer on the board side).
inline constexpr size_t ZP_ZPRADAR_MAX_COMMAND_BODY = 254;
// The watchdog field is 16 bits of seconds: 1 to 1092 whole minutes fit.
inline constexpr int ZP_ZPRADAR_MAX_WATCHDOG_MINUTES = 65535 / 60;

struct zp_zpradar_status_struct {
    std::atomic<int> receiver_mode{0};
    std::atomic<bool> antenna_short{false};
    std::atomic<bool> antenna_open{false};
    std::atomic<bool> survey_in_progress{false};
    std::atomic<int> survey_status{0};
    std::atomic<bool> not_tracking_sats{false};
    std::atomic<int> gps_decoding_status{0};
    std::atomic<int> time_to_watchdog{0};
    std::atomic<float> temperature{0};
    std::atomic<int> gps_time{0};
    std::atomic<int> gps_pps{0};
    std::atomic<int> gps_status{255};  // GPS LED state 0-7; 255 not yet known
    std::atomic<int> modes_status{0};  // ADS-B LED state
    std::atomic<bool> has_utc_offset{false};
    std::atomic<int> gps_year{0}, gps_month{0}, gps_day{0};
    std::atomic<int> gps_hour{0}, gps_min{0}, gps_sec{0};
    std::atomic<int> hardware_major{0}, hardware_minor{0};
    std::atomic<int> boot_major{0}, boot_minor{0}, boot_build{0};
    std::atomic<int> app_major{0}, app_minor{0}, app_build{0};
    std::atomic<int> gps_firmware_version_major{0}, gps_firmware_version_minor{0},
        gps_firmware_version_build{0};
    std::atomic<int> gps_firmware_build_year{0}, gps_firmware_build_month{0},
        gps_firmware_build_day{0};
    // Firmware update state (zp_zpradar_firmware).
    std::atomic<bool> safe_to_boot{false};
    std::atomic<bool> performing_update{false};
    std::atomic<uint32_t> last_address{0};
    // Alarm bytes and critical alarms of the last 0x8F-AC, kept for the GPS
    // validity decision.
    std::atomic<int> critical_alarms{0};
    std::atomic<int> minor_alarms{0};
};
extern zp_zpradar_status_struct zp_zpradar_status;

// The GPS product name of the last 0x1C-81 report (nullopt before one).
std::optional<std::string> zp_zpradar_gps_hardware_id_copy();
void zp_zpradar_set_gps_hardware_id(std::optional<std::string> id);

// Connection set-up for data format 8 (TCP and serial): clears the status
// (GPS state 255: not yet known), the update state and the watchdog flag, and
// marks the GPS unit. Always true.
bool zp_zpradar_configure_connection(int fd);

// Frames and stuffs body, writes it to fd in one write and returns the count
// written (the framed size when all went), or -1 for a body over
// ZP_ZPRADAR_MAX_COMMAND_BODY.
ssize_t zp_zpradar_write(int fd, std::span<const uint8_t> body);

// Commands.
void zp_zpradar_reset_gps_unit(int fd);          // 1E 46
void zp_zpradar_restart_gps_survey(int fd);      // 8E A6 00
void zp_zpradar_restart_board(int fd);           // C2
void zp_zpradar_reset_watchdog(int fd);          // C1
void zp_zpradar_update_satellite_list(int fd);   // 27, then 3C 00
void zp_zpradar_configure_gps_after_reset(int fd);  // 8E A2 03, then 35 17 03 01 09
// The watchdog setting in seconds as the board's 16-bit field holds it: the
// watchdog_timeout setting (minutes) clamped to 1..1092.
int zp_zpradar_watchdog_seconds();

// Handles one un-stuffed packet (identifier first); may write commands to fd.
// True for a packet the reader took (a known identifier with its fields);
// short and unknown packets give false. Short packets are logged (VERBOSE).
bool zp_decode_zpradar_packet(std::span<const uint8_t> packet, int fd);

// After every wait for data, whatever it gave: the satellite requests when the
// web interface asked for fresh data, then the user's requests (GPS restart,
// board restart, self-survey), each consumed once.
void zp_zpradar_handle_requests(int fd);

// The ZP Radar framing: TSIP framing whose packets go to
// zp_decode_zpradar_packet with the connection's descriptor, and which
// handles the user's requests after every wait.
class zp_zpradar_framing final : public zp_tsip_framing {
  public:
    explicit zp_zpradar_framing(int fd);
    void zp_after_wait(int fd) override;
    // The board's packets are logged and answered (commands, firmware blocks)
    // as they come: never with the aircraft table locked.
    bool zp_batches_frames() const override { return false; }
};

// The reader: the common listen loop with zp_zpradar_framing; at its end the
// watchdog is reset once more, and a board caught in a firmware update is
// restarted.
void zp_zpradar_listen(int fd, zp_connection_type connection_type);

// The status document for /ajax/zpradar/stats; nullopt unless data_format is 8.
std::optional<std::string> zp_zpradar_status_json_copy();
