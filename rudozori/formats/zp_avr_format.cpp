#include "zp_avr_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../zp_aircraft.h"
#include "../zp_aircraft_manager.h"

std::optional<std::string> zp_modes_raw_to_avr_copy(std::span<const uint8_t> data, int bits) {
    static constexpr char hex[] = "0123456789abcdef";
    const size_t bytes = bits == 56 ? 7 : bits == 112 ? 14 : 0;
    // A buffer shorter than the length it claims is refused like a bad length,
    // rather than read past its end.
    if (bytes == 0 || data.size() < bytes) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Invalid Mode-S raw packet size: %d", bits);
        return std::nullopt;
    }
    std::string text;
    text.reserve(2 * bytes + 2);
    text.push_back('*');
    for (size_t i = 0; i < bytes; ++i) {
        text.push_back(hex[data[i] >> 4]);
        text.push_back(hex[data[i] & 0x0F]);
    }
    text.push_back(';');
    return text;
}

namespace {

constexpr size_t ZP_AVR_MAX_FRAME_CHARS = 28;
// A Mode A/C reply as receivers write it: its 2 bytes as 4 hex digits.
constexpr size_t ZP_AVR_MODEAC_CHARS = 4;
// '@' and the 12-character receiver timestamp in front of a frame.
constexpr size_t ZP_AVR_TIMESTAMP_CHARS = 13;

int zp_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte from two characters read as strtol reads them. Plain hex pairs,
// which is nearly every pair, skip the library call.
uint8_t zp_avr_pair_value(char high, char low) {
    const int h = zp_hex_digit_value(high);
    const int l = zp_hex_digit_value(low);
    if (h >= 0 && l >= 0) return static_cast<uint8_t>(h << 4 | l);
    const char pair[3] = {high, low, '\0'};
    return static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xFF);
}

}  // namespace

std::optional<std::array<uint8_t, 14>> zp_avr_to_modes_raw_copy(std::string_view text) {
    if (text.size() > ZP_AVR_MAX_FRAME_CHARS) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "Invalid AVR packet size: %d",
                          static_cast<int>(text.size()));
        return std::nullopt;
    }
    std::array<uint8_t, 14> raw{};
    for (size_t i = 0; 2 * i < text.size(); ++i) {
        // An odd last character is read with the terminator behind it.
        const char low = 2 * i + 1 < text.size() ? text[2 * i + 1] : '\0';
        raw[i] = zp_avr_pair_value(text[2 * i], low);
    }
    return raw;
}

namespace {

bool zp_avr_is_modeac_reply(std::string_view text) {
    return text.size() == ZP_AVR_MODEAC_CHARS &&
           std::all_of(text.begin(), text.end(), [](char c) { return zp_hex_digit_value(c) >= 0; });
}

}  // namespace

bool zp_avr_process_frame(std::string_view text) {
    if (zp_avr_is_modeac_reply(text)) {
        // Mode A/C replies are counted, not decoded.
        zp_stats_inc_modeac_packets();
        return true;
    }
    if (text.size() > ZP_AVR_MAX_FRAME_CHARS) {
        zp_stats_inc_bad_crc();
        return false;
    }
    const auto raw = zp_avr_to_modes_raw_copy(text);
    if (!raw) return false;
    auto message = zp_decode_modes_message(*raw, 0, ZP_RECEIVER_FORMAT_AVRTCP);
    if (!message) return false;
    zp_update_aircraft(*message, zp_aircraft_frame_time());
    return true;
}

zp_avr_framing::zp_avr_framing()
    : handler_([this](std::string_view text) { zp_count_frame(zp_avr_process_frame(text)); }) {}

zp_avr_framing::zp_avr_framing(frame_handler handler) : handler_(std::move(handler)) {}

void zp_avr_framing::zp_complete_frame() {
    std::string_view text(packet_.data(), packet_size_);
    if (!text.empty() && text.front() == '@') {
        // Too short to hold its timestamp: not a frame at all.
        if (text.size() < ZP_AVR_TIMESTAMP_CHARS) return;
        text.remove_prefix(ZP_AVR_TIMESTAMP_CHARS);
    }
    handler_(text);
}

void zp_avr_framing::zp_feed(std::span<const uint8_t> chunk) {
    for (const uint8_t c : chunk) {
        if (c == ';') {
            populate_buffer_ = true;
            if (packet_size_ == 0) continue;
            zp_complete_frame();
            packet_size_ = 0;
            continue;
        }
        if (!populate_buffer_) continue;
        if (packet_size_ == packet_.size()) {
            zp_stats_inc_bad_crc();
            packet_size_ = 0;
            populate_buffer_ = false;
            continue;
        }
        if (c == '*' || c == '\n' || c == '\r' || c == 0x00 || c == 0x01) continue;
        packet_[packet_size_++] = static_cast<char>(c);
    }
}

void zp_avrtcp_listen(int fd, zp_connection_type connection_type) {
    (void)connection_type;
    zp_avr_framing framing;
    zp_reader_listen_loop(fd, framing);
}
