// zp_kinetic_format: the Kinetic binary protocol of SBS-1-style receivers.
// Packets are DLE STX <body with every DLE doubled> DLE ETX <2 check bytes>;
// the receiver zeroes or alters the Mode S parity field, so it is restored
// here before the frame is decoded.
//
// The set-up and the reader run on the client thread; the framing state lives
// for one connection. No lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>

#include "../inc/zp_settings_manager.h"
#include "zp_reader_loop.h"

inline constexpr uint8_t ZP_KINETIC_DLE = 0x10;
inline constexpr uint8_t ZP_KINETIC_STX = 0x02;
inline constexpr uint8_t ZP_KINETIC_ETX = 0x03;

// Packet types the reader knows.
inline constexpr uint8_t ZP_KINETIC_TYPE_LONG = 1;
inline constexpr uint8_t ZP_KINETIC_TYPE_LONG_ALT = 5;
inline constexpr uint8_t ZP_KINETIC_TYPE_SHORT = 7;
inline constexpr uint8_t ZP_KINETIC_TYPE_MODEAC = 9;
inline constexpr uint8_t ZP_KINETIC_TYPE_UNDECODED = 15;
inline constexpr uint8_t ZP_KINETIC_TYPE_INFO = 38;

// The login packet: DLE STX, type 0x17, our 9-byte login code, DLE ETX and
// the check bytes 00 00. The code's last two bytes are the CRC-16/XMODEM of
// the type and the first seven, so the check value over the whole body is the
// 00 00 sent behind it.
inline constexpr std::array<uint8_t, 9> ZP_KINETIC_LOGIN_CODE = {'R', 'U', 'D',  'O', 'Z',
                                                                 'O', 'R', 0x9F, 0x1B};
// The mode command that starts the receiver's binary output.
inline constexpr std::array<uint8_t, 12> ZP_KINETIC_MODE_COMMAND = {
    0x10, 0x02, 0x1D, 0x13, 0x07, 0x00, 0x00, 0x00, 0x10, 0x03, 0xEF, 0x62};

// One decoded Kinetic packet.
struct zp_kinetic_packet {
    uint8_t packet_type = 0;
    std::array<uint8_t, 14> modes{};    // parity restored, zero-padded
    uint32_t crc = 0;                   // not set here
    int mlat_counter = 0;               // the receiver's 24-bit clock count
    struct timespec mlat_monotonic {};  // when the packet was decoded
};

// The login packet as sent (16 bytes).
std::array<uint8_t, 16> zp_kinetic_login_packet();
// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR):
// the check value of the commands we send.
uint16_t zp_kinetic_crc16(std::span<const uint8_t> data);
// The Mode S CRC-24 of the message bytes in front of the parity field: for 4
// bytes (short frame) and 11 bytes (long frame); 0 for any other length.
uint32_t zp_kinetic_crc_data(std::span<const uint8_t> buffer);

// Connection set-up: no GPS clock on a Kinetic receiver, then the login and
// the mode command. False (with its message) when a write was short.
bool zp_kinetic_configure_connection(int fd);

// True when packet ends a body: it ends with a run of ETX bytes preceded by a
// run of DLE bytes, both of odd length (the last DLE is unpaired).
bool zp_kinetic_packet_contains_end(std::span<const uint8_t> packet, uint8_t dle, uint8_t etx);
// Known type with at least its minimum size.
bool zp_valid_kinetic_packet(unsigned packet_type, int packet_size);
// Decodes an un-stuffed body (type byte first; trailer included). Information
// packets are logged and give nullopt, as do invalid ones (a known type cut
// short counts as a bad frame, not logged). Mode A/C packets are counted.
std::optional<zp_kinetic_packet> zp_decode_kinetic_packet(std::span<const uint8_t> packet);
// Decodes a body, hands the Mode S message of types 1, 5 and 7 to the Mode S
// decoder and applies the result to the aircraft table (Mode A/C and
// undecoded packets reach no decoder). True for a valid packet (an accepted
// Mode S message, a Mode A/C reply, an undecoded or information packet).
bool zp_kinetic_process_packet(std::span<const uint8_t> packet);

// Kinetic framing. A packet is held from a DLE STX to the next DLE STX and is
// complete when the bytes before that DLE STX and the 2 check bytes end the
// body (zp_kinetic_packet_contains_end); a DLE STX inside the data is kept
// as data. At most ZP_MAX_FRAME_BYTES held (an overflow counts as a bad frame);
// bytes before the first DLE STX are skipped.
class zp_kinetic_framing final : public zp_framing {
  public:
    // Receives each complete, un-stuffed body (type byte first, trailer
    // DLE ETX and check bytes included); the default is
    // zp_kinetic_process_packet, whose valid packets the framing counts.
    using frame_handler = std::function<void(std::span<const uint8_t> packet)>;

    zp_kinetic_framing();
    explicit zp_kinetic_framing(frame_handler handler);
    void zp_feed(std::span<const uint8_t> chunk) override;

  private:
    void zp_test_complete_packet();

    frame_handler handler_;
    std::array<uint8_t, ZP_MAX_FRAME_BYTES> packet_{};
    size_t packet_size_ = 0;
    bool populate_buffer_ = false;
    uint8_t last_char_ = 0;
};

// The Kinetic reader: the common listen loop with zp_kinetic_framing.
void zp_kinetic_listen(int fd, zp_connection_type connection_type);
