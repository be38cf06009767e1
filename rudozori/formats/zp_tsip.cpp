/*
 * Builds and parses TSIP byte streams and applies their contents to shared receiver state.
 * zp_tsip_frame wraps a body in DLE … DLE ETX and doubles each DLE inside it. zp_tsip_framing does
 * the reverse one byte at a time with a state machine that keeps its state across zp_feed calls,
 * so a packet may be split over any number of chunks; it hands each complete body to its handler.
 * The zp_tsip_get_* readers take big-endian fields at an offset after a bounds check. The
 * remaining helpers judge a fix or a date and write position and satellite data, the satellite
 * data under zp_satellite_list_mutex.
 */
#include "zp_tsip.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_settings_manager.h"
#include "../zp_satellite_manager.h"

std::vector<uint8_t> zp_tsip_frame(std::span<const uint8_t> body) {
    std::vector<uint8_t> framed;
    // Covers the worst case, in which every body byte is a DLE and is doubled, plus the leading
    // DLE and the trailing DLE ETX; for example, a 4-byte body reserves 11 bytes.
    framed.reserve(body.size() * 2 + 3);
    framed.push_back(ZP_TSIP_DLE);
    for (const uint8_t b : body) {
        framed.push_back(b);
        // For example, the body {0x8E, DLE} becomes DLE, 0x8E, DLE, DLE, DLE, ETX.
        if (b == ZP_TSIP_DLE) framed.push_back(ZP_TSIP_DLE);
    }
    framed.push_back(ZP_TSIP_DLE);
    framed.push_back(ZP_TSIP_ETX);
    return framed;
}

std::optional<uint16_t> zp_tsip_get_u16(std::span<const uint8_t> packet, size_t offset) {
    // Written as a subtraction so that offset plus 2 cannot overflow. For example, with size 18,
    // offset 16 leaves 2 bytes and reads, while offset 17 gives nullopt.
    if (offset > packet.size() || packet.size() - offset < 2) return std::nullopt;
    // Big-endian: the first byte is the high one.
    return static_cast<uint16_t>(packet[offset] << 8 | packet[offset + 1]);
}

std::optional<uint32_t> zp_tsip_get_u32(std::span<const uint8_t> packet, size_t offset) {
    if (offset > packet.size() || packet.size() - offset < 4) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | packet[offset + i];
    return value;
}

std::optional<float> zp_tsip_get_float(std::span<const uint8_t> packet, size_t offset) {
    const auto bits = zp_tsip_get_u32(packet, offset);
    if (!bits) return std::nullopt;
    // The four big-endian bytes are reinterpreted as IEEE single-precision bits, not converted
    // from an integer value.
    return std::bit_cast<float>(*bits);
}

std::optional<double> zp_tsip_get_double(std::span<const uint8_t> packet, size_t offset) {
    if (offset > packet.size() || packet.size() - offset < 8) return std::nullopt;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | packet[offset + i];
    // The same reinterpretation for eight bytes of double-precision bits.
    return std::bit_cast<double>(bits);
}

zp_tsip_framing::zp_tsip_framing(packet_handler handler) : handler_(std::move(handler)) {}

// With this handler, its bool result feeds zp_count_frame, and overflow_message_ is logged when a
// packet outgrows the buffer.
zp_tsip_framing::zp_tsip_framing(counting_handler handler, const char *overflow_message)
    : counting_handler_(std::move(handler)), overflow_message_(overflow_message) {}

void zp_tsip_framing::zp_store(uint8_t c) {
    // A full buffer drops both the packet and this byte. The bad-frame counter rises, and the
    // framing resynchronises on the next DLE ETX.
    if (packet_size_ == packet_.size()) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "%s", overflow_message_);
        zp_stats_inc_bad_crc();
        packet_size_ = 0;
        state_ = zp_state::SYNC;
        return;
    }
    packet_[packet_size_++] = c;
}

void zp_tsip_framing::zp_deliver() {
    // packet_size_ is reset before the handler runs, but the span still points into packet_; no
    // new byte is stored until the handler returns.
    const std::span<const uint8_t> body(packet_.data(), packet_size_);
    packet_size_ = 0;
    if (body.empty()) return;
    // The counting handler takes precedence when both handlers are set; with neither set, the body
    // is dropped.
    if (counting_handler_)
        zp_count_frame(counting_handler_(body));
    else if (handler_)
        handler_(body);
}

void zp_tsip_framing::zp_feed(std::span<const uint8_t> chunk) {
    for (const uint8_t c : chunk) {
        switch (state_) {
            // In SYNC, the data bytes DLE DLE ETX do not end the packet, because the doubled DLE
            // sets last_char_ to 0; DLE DLE DLE ETX does end it.
            case zp_state::SYNC:
                // The end of whatever packet was under way when we came in.
                if (last_char_ == ZP_TSIP_DLE && c == ZP_TSIP_ETX) state_ = zp_state::IDLE;
                break;
            case zp_state::IDLE:
                if (c == ZP_TSIP_DLE) state_ = zp_state::START;
                break;
            case zp_state::START:
                if (c == ZP_TSIP_DLE) {
                    // DLE DLE between packets: we are inside data after all.
                    state_ = zp_state::SYNC;
                } else if (c == ZP_TSIP_ETX) {
                    // A lone DLE ETX is an empty packet and is skipped.
                    state_ = zp_state::IDLE;
                } else {
                    // The first byte after the opening DLE is the packet identifier and begins a
                    // fresh packet.
                    packet_size_ = 0;
                    packet_[packet_size_++] = c;
                    state_ = zp_state::BODY;
                }
                break;
            case zp_state::BODY:
                if (c == ZP_TSIP_DLE)
                    state_ = zp_state::BODY_DLE;
                else
                    zp_store(c);
                break;
            case zp_state::BODY_DLE:
                if (c == ZP_TSIP_DLE) {
                    // A doubled DLE inside the body stands for one data DLE.
                    state_ = zp_state::BODY;
                    zp_store(c);
                } else if (c == ZP_TSIP_ETX) {
                    state_ = zp_state::IDLE;
                    // The state returns to IDLE before delivery, so the next DLE starts the next
                    // packet.
                    zp_deliver();
                } else {
                    // An unpaired DLE inside a packet only starts another one:
                    // what was held lost its end.
                    zp_stats_inc_bad_crc();
                    packet_size_ = 0;
                    packet_[packet_size_++] = c;
                    state_ = zp_state::BODY;
                }
                break;
        }
        // A doubled DLE is data: it must not pair with the byte after it.
        last_char_ = (last_char_ == ZP_TSIP_DLE && c == ZP_TSIP_DLE) ? 0 : c;
    }
}

bool zp_tsip_gps_time_is_valid(const zp_tsip_fix_state &state) {
    // Bits 0 to 3 and bit 5 of the minor alarms must be clear, and any other bits are ignored. All
    // other fields must show mode 7, no critical alarm, decoding status 0, both timing bits set
    // and a UTC offset.
    constexpr uint8_t minor_alarm_mask = 0x01 | 0x02 | 0x04 | 0x08 | 0x20;
    return state.receiver_mode == 7 && (state.minor_alarms & minor_alarm_mask) == 0 &&
           state.critical_alarms == 0 && state.decoding_status == 0 && state.gps_time == 1 &&
           state.gps_pps == 1 && state.has_utc_offset;
}

bool zp_tsip_apply_position(double lat_deg, double lon_deg, double altitude, bool fix_valid) {
    // Returns whether the user position was written. For example, a valid fix at exactly 0,0 is
    // treated as no position and leaves the settings unchanged.
    if (!fix_valid) return false;
    if (!std::isfinite(lat_deg) || !std::isfinite(lon_deg) || !std::isfinite(altitude))
        return false;
    if (std::fabs(lat_deg) > 90 || std::fabs(lon_deg) > 180) return false;
    if (lat_deg == 0 && lon_deg == 0) return false;
    // A GPS altitude beyond the reach of any antenna on the ground or a mast is
    // no altitude at all.
    if (std::fabs(altitude) > 100000) return false;
    // All three settings are written together, and only after every check has passed.
    zp_settings_set_user_latitude(lat_deg);
    zp_settings_set_user_longitude(lon_deg);
    zp_settings_set_user_altitude(altitude);
    return true;
}

bool zp_tsip_date_is_valid(int year, int month, int day) {
    // Years outside 1980 to 2200 are refused, which also rejects the 0-0-0 date of a receiver that
    // has no time.
    if (year < 1980 || year > 2200 || month < 1 || month > 12 || day < 1) return false;
    // February allows 29 here, and the leap rule below then refuses 29 February in a common year.
    // For example, 2100 is divisible by 100 but not by 400 and is refused, while 2000 is accepted.
    static constexpr int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > days[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

void zp_tsip_update_active_prns(std::span<const uint8_t> p) {
    // The count byte is capped by the number of 5-byte entries present. For example, p[1] of 12 in
    // a 32-byte packet gives (32-2)/5 = 6 PRNs. At least 2 bytes are needed, which the caller
    // checks.
    const size_t count = std::min<size_t>(p[1], (p.size() - 2) / 5);
    std::vector<uint8_t> prns(count);
    // The PRN is the first byte of each entry; the rest of the entry is not read.
    for (size_t i = 0; i < count; ++i) prns[i] = p[2 + 5 * i];
    // The list is built before the lock is taken, so the lock covers only the update.
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(prns.data(), static_cast<uint8_t>(count));
}

void zp_tsip_apply_tracking(std::span<const uint8_t> p,
                            void (*rest)(zp_satellite_info &s, std::span<const uint8_t> p)) {
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_info *list = zp_satellite_manager_get_list();
    const uint8_t count = zp_satellite_manager_get_satellite_count();
    for (uint8_t i = 0; i < count; ++i) {
        zp_satellite_info &s = list[i];
        // Every record with this PRN is updated, not only the first; a PRN with no record changes
        // nothing.
        if (s.sv_prn != p[1]) continue;
        // Stored one higher than the packet's channel byte; for example, 0 becomes 1.
        s.channel_no = static_cast<uint8_t>(p[2] + 1);
        s.acquistion_flag = p[3];
        s.ephemeris_flag = p[4];
        // The float reads at bytes 5 to 20 and the byte at 21 need 22 bytes, which the caller
        // checks before calling.
        s.signal_level = *zp_tsip_get_float(p, 5);
        s.gps_time_of_last_measurement = *zp_tsip_get_float(p, 9);
        s.elevation_angle = *zp_tsip_get_float(p, 13);
        s.azimuth_angle = *zp_tsip_get_float(p, 17);
        s.old_measurement_flag = p[21];
        // The callback sets the receiver-specific fields while the lock is still held.
        rest(s, p);
    }
}
