/*
 * Sets up a Kinetic receiver connection and turns its byte stream into aircraft updates. zp_feed
 * collects bytes from one DLE STX to the next, and zp_test_complete_packet hands on the body only
 * when it really ended in DLE ETX and check bytes, after turning each doubled DLE back into one.
 * The default handler decodes the body and puts back the Mode S parity the receiver stripped. It
 * then passes the frame to the Mode S decoder, the aircraft table and, when allowed, the MLAT
 * buffer. The framing state lasts for one connection, and last_char_ carries over between chunks.
 */
#include "zp_kinetic_format.h"

#include <algorithm>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../mlat/zp_mlat_manager.h"
#include "../zp_aircraft.h"
#include "../zp_aircraft_manager.h"

namespace {

constexpr uint8_t ZP_KINETIC_LOGIN_TYPE = 0x17;
// The 24-bit counter sits in bytes 2 to 4, least significant byte first, and the Mode S message
// starts at byte 5.
constexpr size_t ZP_KINETIC_COUNTER_OFFSET = 2;
constexpr size_t ZP_KINETIC_MESSAGE_OFFSET = 5;

// Smallest body of each type (0: no minimum); -1 for a type we do not take.
int zp_kinetic_minimum_size(unsigned packet_type) {
    // The minimums cover every byte the decoder reads: a long body needs 5 + 14 = 19 bytes, a
    // short one 5 + 7 = 12, and an info body reaches byte 26 well inside its 40.
    switch (packet_type) {
        case ZP_KINETIC_TYPE_LONG:
        case ZP_KINETIC_TYPE_LONG_ALT:
            return 19;
        case ZP_KINETIC_TYPE_SHORT:
            return 12;
        case ZP_KINETIC_TYPE_MODEAC:
            return 0;
        case ZP_KINETIC_TYPE_UNDECODED:
            return 25;
        case ZP_KINETIC_TYPE_INFO:
            return 40;
        default:
            return -1;
    }
}

// A fixed-width text field of the information packet, cut at its first NUL;
// control bytes are shown as '?' so that they cannot reach the terminal.
template <size_t N>
std::array<char, N + 1> zp_kinetic_info_text(std::span<const uint8_t> field) {
    std::array<char, N + 1> text{};
    // The field must hold N bytes. The value-initialised array keeps its last byte 0, so the text
    // stays terminated even when no NUL arrives.
    for (size_t i = 0; i < N && field[i] != 0; ++i)
        text[i] = field[i] >= 0x20 && field[i] < 0x7F ? static_cast<char>(field[i]) : '?';
    return text;
}

void zp_kinetic_log_info(std::span<const uint8_t> packet) {
    // The serial number takes bytes 2 to 9, the product bytes 10 to 25 and the build byte 26; the
    // minimum of 40 keeps all of them inside the packet.
    const auto serial = zp_kinetic_info_text<8>(packet.subspan(2, 8));
    const auto product = zp_kinetic_info_text<16>(packet.subspan(10, 16));
    const int fw_build = packet[26];
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Received Kinetic Info:");
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "\tSerial Number: %s", serial.data());
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "\tProduct: %s", product.data());
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "\tFirmware Build: %i", fw_build);
}

bool zp_write_all(int fd, std::span<const uint8_t> bytes) {
    // Any other return value fails, whether an error or a partial write.
    return zp_write(fd, bytes.data(), bytes.size(), ZP_IO_RECEIVER) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace

std::array<uint8_t, 16> zp_kinetic_login_packet() {
    // Bytes 14 and 15 stay zero from value-initialisation. No byte of the login code is 0x10, so
    // none of them needs doubling.
    std::array<uint8_t, 16> packet{ZP_KINETIC_DLE, ZP_KINETIC_STX, ZP_KINETIC_LOGIN_TYPE};
    std::copy(ZP_KINETIC_LOGIN_CODE.begin(), ZP_KINETIC_LOGIN_CODE.end(), packet.begin() + 3);
    packet[12] = ZP_KINETIC_DLE;
    packet[13] = ZP_KINETIC_ETX;
    return packet;  // check bytes 00 00
}

uint16_t zp_kinetic_crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0;
    for (const uint8_t b : data) {
        // Each byte is XORed into the high half, and then 8 shifts feed the polynomial whenever
        // the top bit falls out.
        crc ^= static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t zp_kinetic_crc_data(std::span<const uint8_t> buffer) {
    // The Mode S parity of a frame whose parity field is zero is the CRC of
    // the bytes in front of it.
    std::array<uint8_t, 14> frame{};
    // The buffer is copied into a zeroed frame, so the parity bytes behind it are zero for the
    // checksum. Only the lengths 11 and 4 used by the decoder give a value.
    if (buffer.size() == 11) {
        std::copy(buffer.begin(), buffer.end(), frame.begin());
        return zp_modes_checksum(frame, 112);
    }
    if (buffer.size() == 4) {
        std::copy(buffer.begin(), buffer.end(), frame.begin());
        return zp_modes_checksum(std::span<const uint8_t>(frame.data(), 7), 56);
    }
    return 0;
}

bool zp_kinetic_configure_connection(int fd) {
    // With has_gps_unit false, the MLAT condition in zp_kinetic_process_packet does not wait for a
    // valid GPS clock.
    zp_settings_set_has_gps_unit(false);
    zp_settings_set_is_gps_valid(false);
    if (!zp_write_all(fd, zp_kinetic_login_packet())) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to login to Kinetic Receiver");
        return false;
    }
    if (!zp_write_all(fd, ZP_KINETIC_MODE_COMMAND)) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to set Kinetic Mode on receiver");
        return false;
    }
    return true;
}

// Traced: a body ending "10 03" gives runs 1 and 1, which is true. A body ending "10 10 03" gives
// a DLE run of 2, an escaped data DLE, which is false, and "10 03 03" gives an ETX run of 2, also
// false.
bool zp_kinetic_packet_contains_end(std::span<const uint8_t> packet, uint8_t dle, uint8_t etx) {
    size_t end = packet.size();
    size_t etx_run = 0;
    while (end > 0 && packet[end - 1] == etx) {
        --end;
        ++etx_run;
    }
    size_t dle_run = 0;
    while (end > 0 && packet[end - 1] == dle) {
        --end;
        ++dle_run;
    }
    return etx_run % 2 == 1 && dle_run % 2 == 1;
}

bool zp_valid_kinetic_packet(unsigned packet_type, int packet_size) {
    const int minimum = zp_kinetic_minimum_size(packet_type);
    // A minimum of -1 rejects an unknown type. Mode A/C's 0 accepts any size, and the decoder has
    // already ruled out an empty packet.
    return minimum >= 0 && packet_size >= minimum;
}

std::optional<zp_kinetic_packet> zp_decode_kinetic_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    zp_kinetic_packet record;
    // The time is taken before validation, as the packet's moment of arrival.
    zp_current_monotonic_time(&record.mlat_monotonic);
    record.packet_type = packet[0];
    if (!zp_valid_kinetic_packet(record.packet_type, static_cast<int>(packet.size()))) {
        // A known type cut short is a bad frame; an unknown type is not ours.
        if (zp_kinetic_minimum_size(record.packet_type) >= 0) zp_stats_inc_bad_crc();
        return std::nullopt;
    }
    if (record.packet_type == ZP_KINETIC_TYPE_INFO) {
        zp_kinetic_log_info(packet);
        return std::nullopt;
    }
    // A Mode A/C packet has no minimum size: bytes of the counter that did
    // not arrive count as zero rather than being read from past the packet.
    for (size_t i = 0; i < 3 && ZP_KINETIC_COUNTER_OFFSET + i < packet.size(); ++i)
        record.mlat_counter |= packet[ZP_KINETIC_COUNTER_OFFSET + i] << (8 * i);

    auto &modes = record.modes;
    const uint8_t *message = packet.data() + ZP_KINETIC_MESSAGE_OFFSET;
    switch (record.packet_type) {
        case ZP_KINETIC_TYPE_LONG:
        case ZP_KINETIC_TYPE_LONG_ALT: {
            std::copy(message, message + 14, modes.begin());
            const uint32_t crc = zp_kinetic_crc_data(std::span<const uint8_t>(modes.data(), 11));
            // XOR with the computed parity: a parity field the receiver zeroed becomes exactly the
            // computed parity, which the decoder then checks.
            modes[11] ^= static_cast<uint8_t>(crc >> 16);
            modes[12] ^= static_cast<uint8_t>(crc >> 8);
            modes[13] ^= static_cast<uint8_t>(crc);
            break;
        }
        case ZP_KINETIC_TYPE_SHORT: {
            std::copy(message, message + 7, modes.begin());
            const uint32_t crc = zp_kinetic_crc_data(std::span<const uint8_t>(modes.data(), 4));
            modes[4] ^= static_cast<uint8_t>(crc >> 16);
            modes[5] ^= static_cast<uint8_t>(crc >> 8);
            modes[6] ^= static_cast<uint8_t>(crc);
            break;
        }
        case ZP_KINETIC_TYPE_MODEAC:
            zp_stats_inc_modeac_packets();
            break;
        default:
            break;
    }
    return record;
}

bool zp_kinetic_process_packet(std::span<const uint8_t> packet) {
    const auto record = zp_decode_kinetic_packet(packet);
    if (!record) {
        // An information packet was logged by the decoder.
        return !packet.empty() && packet[0] == ZP_KINETIC_TYPE_INFO &&
               zp_valid_kinetic_packet(ZP_KINETIC_TYPE_INFO, static_cast<int>(packet.size()));
    }
    switch (record->packet_type) {
        case ZP_KINETIC_TYPE_LONG:
        case ZP_KINETIC_TYPE_LONG_ALT:
        case ZP_KINETIC_TYPE_SHORT:
            break;
        default:
            // Mode A/C replies (counted by the decoder) and undecoded packets
            // carry no Mode S message: their zero bytes would only make a fake
            // frame and a bad-CRC count.
            return true;
    }
    auto message = zp_decode_modes_message(
        record->modes, static_cast<uint64_t>(record->mlat_counter), ZP_RECEIVER_FORMAT_KINETIC);
    if (!message) return false;
    zp_update_aircraft(*message, zp_aircraft_frame_time());
    // The MLAT timestamp is the 24-bit counter as decimal text.
    if (zp_mlat_is_connected() && zp_settings_get_is_mlat_enabled() &&
        (!zp_settings_get_has_gps_unit() || zp_settings_get_is_gps_valid()))
        zp_mlat_buffer_modes_packet(*message, std::to_string(message->counter));
    return true;
}

zp_kinetic_framing::zp_kinetic_framing()
    : handler_([this](std::span<const uint8_t> packet) {
          zp_count_frame(zp_kinetic_process_packet(packet));
      }) {}

zp_kinetic_framing::zp_kinetic_framing(frame_handler handler) : handler_(std::move(handler)) {}

void zp_kinetic_framing::zp_test_complete_packet() {
    // The buffer ends with the next packet's DLE STX, behind this packet's
    // DLE ETX and 2 check bytes.
    if (packet_size_ < 4) return;
    const std::span<const uint8_t> body(packet_.data(), packet_size_ - 4);
    if (!zp_kinetic_packet_contains_end(body, ZP_KINETIC_DLE, ZP_KINETIC_ETX)) return;

    std::array<uint8_t, ZP_MAX_FRAME_BYTES> unstuffed;
    size_t size = 0;
    // Only the trailing DLE STX is dropped, so the handler receives the trailer DLE ETX and the
    // check bytes as well. A doubled DLE (10 10) is copied as one 10 with the second skipped.
    const size_t stuffed_size = packet_size_ - 2;
    for (size_t i = 0; i < stuffed_size; ++i) {
        unstuffed[size++] = packet_[i];
        if (packet_[i] == ZP_KINETIC_DLE && i + 1 < stuffed_size &&
            packet_[i + 1] == ZP_KINETIC_DLE)
            ++i;
    }
    handler_(std::span<const uint8_t>(unstuffed.data(), size));
    // The DLE STX just seen opens the next packet; its bytes are not kept, as at a first start.
    packet_size_ = 0;
    populate_buffer_ = true;
}

void zp_kinetic_framing::zp_feed(std::span<const uint8_t> chunk) {
    for (const uint8_t c : chunk) {
        // last_char_ is the raw previous byte, so a DLE at the end of one chunk and STX at the
        // start of the next still mark a start.
        const bool packet_start = last_char_ == ZP_KINETIC_DLE && c == ZP_KINETIC_STX;
        if (populate_buffer_) {
            // On overflow the held bytes are dropped and counted as a bad frame. Collecting
            // restarts at once only when this byte completes a DLE STX; otherwise it waits for the
            // next DLE STX.
            if (packet_size_ == packet_.size()) {
                zp_stats_inc_bad_crc();
                packet_size_ = 0;
                populate_buffer_ = packet_start;
            } else {
                packet_[packet_size_++] = c;
                // When the bytes before a DLE STX do not end the body, the pair stays in the
                // buffer as data and collecting goes on.
                if (packet_start) zp_test_complete_packet();
            }
        } else if (packet_start) {
            populate_buffer_ = true;
            packet_size_ = 0;
        }
        last_char_ = c;
    }
}

void zp_kinetic_listen(int fd, zp_connection_type connection_type) {
    (void)connection_type;
    // The listen loop feeds each chunk it reads into this framing.
    zp_kinetic_framing framing;
    zp_reader_listen_loop(fd, framing);
}
