// zp_beast_format: the Beast binary receiver format, which also serves
// Radarcape receivers. A frame starts with 0x1A and a type character, carries
// a 6-byte timestamp (a 12 MHz counter, or GPS time of day on a Radarcape), a
// signal byte and a Mode S or Mode A/C message; every 0x1A inside a frame is
// sent twice.
//
// The reader and its framing run on the client thread and keep their state for
// one connection. zp_beast_gps is shared with the GPS side of a Radarcape: its
// fields are atomics, so no lock is needed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_settings_manager.h"
#include "../zp_aircraft.h"
#include "zp_reader_loop.h"

inline constexpr uint8_t ZP_BEAST_ESCAPE = 0x1A;

// One decoded Beast frame.
struct zp_beast_packet {
    uint8_t packet_type = 0;          // '1' Mode A/C, '2' short, '3' long Mode S, '4' status
    uint8_t signal_level = 0;         // frame byte 7
    std::array<uint8_t, 14> modes{};  // 7 bytes used for '2', 14 for '3', none otherwise
    uint64_t mlat_counter = 0;        // the 48-bit 12 MHz counter; 0 in GPS mode
    int64_t mlat_seconds = 0;         // GPS mode: seconds since the epoch
    int mlat_nanoseconds = 0;         // GPS mode: 0 to 999,999,999
    bool synthetic_mlat = false;      // timestamp FF 00 "MLAT": a multilateration result
};

// What a Radarcape's GPS timestamps are read against: the GPS date (written by
// the GPS decoder) and whether the receiver's clock has a UTC fix (written by
// the frame decoder from status frames). It survives reconnections.
struct zp_beast_gps_clock {
    // The date as one value (year * 10000 + month counted from 0 * 100 + day),
    // so that a frame is never timed by the day of one date and the month of
    // another.
    std::atomic<int> gps_date{0};
    std::atomic<bool> has_utc_fix{false};
    void zp_set_date(int year, int month_from_0, int day) {
        gps_date = year * 10000 + month_from_0 * 100 + day;
    }
};
extern zp_beast_gps_clock zp_beast_gps;

// Smallest frame of each type, type byte included ('1' 10, '2' 15, '3' and '4'
// 22); 0 for an unknown type. Longer frames are accepted, the surplus ignored.
int zp_beast_minimum_frame_size(uint8_t packet_type);

// Decodes one un-escaped frame (type byte first). gps_mode says the timestamp
// is GPS time (the is_gps_valid setting); gps supplies the date and the
// UTC-fix flag, which status frames update. nullopt for an unknown type
// (silently), a short frame (counted as a bad frame, not logged), and Mode A/C
// frames (counted only).
std::optional<zp_beast_packet> zp_decode_beast_packet(std::span<const uint8_t> packet,
                                                      bool gps_mode, zp_beast_gps_clock &gps);

// The timestamp text a frame is given to multilateration with: "%d.%09d" of
// the GPS seconds and nanoseconds with a GPS unit, else the counter in decimal.
std::string zp_beast_mlat_timestamp_text(const zp_beast_packet &packet, uint64_t counter,
                                         bool has_gps_unit);

// Decodes a frame, hands its Mode S message to the Mode S decoder and applies
// the result to the aircraft table; a synthetic-MLAT frame is marked
// ZP_MODES_FLAG_MLAT. Mode A/C and status frames reach no decoder. True for a
// valid frame (an accepted Mode S message, a Mode A/C reply, a status frame).
bool zp_beast_process_frame(std::span<const uint8_t> packet);

// The ICAO addresses of the Mode S frames in a chunk read from its start, in
// order, at most frames.size() of them; returns how many. Cheaper than the
// framing and only a hint for the caches: the address bytes of DF11/17/18,
// the parity residual of DF0/4/5/16/20/21/24 (noise gives a wrong one), and
// whether a DF17/18 frame carries a position (type codes 5 to 18 and 20 to
// 22). A frame with an escaped byte, of another type or DF, or cut off by the
// chunk's end, gives none.
size_t zp_beast_frame_addresses(std::span<const uint8_t> chunk, std::span<zp_frame_hint> frames);

// Beast framing. An unpaired 0x1A followed by another byte starts a frame
// whose first byte is that byte; 0x1A 0x1A is one data byte 0x1A. A frame is
// handed on when the next frame starts, so the last one before a pause waits
// for the next. Bytes before the first frame start, and after an overflow
// until the next frame start, are skipped. At most ZP_MAX_FRAME_BYTES held;
// an overflow counts as a bad frame.
class zp_beast_framing final : public zp_framing {
  public:
    // Receives each complete, un-escaped frame (type byte first); the default
    // is zp_beast_process_frame, whose valid frames the framing counts.
    using frame_handler = std::function<void(std::span<const uint8_t> packet)>;

    zp_beast_framing();
    explicit zp_beast_framing(frame_handler handler);
    void zp_feed(std::span<const uint8_t> chunk) override;
    void zp_prepare(std::span<const uint8_t> chunk) override;

  private:
    void zp_store(uint8_t c);
    void zp_store_run(const uint8_t *data, size_t size);

    frame_handler handler_;
    std::array<uint8_t, ZP_MAX_FRAME_BYTES> packet_{};
    size_t packet_size_ = 0;
    bool populate_buffer_ = false;
    // The byte before was a 0x1A not yet paired: the next byte decides whether
    // it was an escaped data byte or the start of a frame.
    bool escape_pending_ = false;
};

// The Beast reader (formats Beast and Radarcape): the common listen loop with
// zp_beast_framing. A Radarcape on TCP marks the has_gps_unit setting and
// runs the GPS decoder thread (zp_trimble_decoder) while the reader runs.
void zp_beast_listen(int fd, zp_connection_type connection_type);

// Writes the configuration command 1A '1' <bit> 00; true when all 4 bytes went.
bool zp_beast_set_config(int fd, char bit);
// Configures a Beast receiver on a serial port: binary mode, no DF11/17-only
// filter, MLAT timestamps on, CRC check on, no DF0/4/5 masking, RTS handshake
// (and RTS/CTS on the port), FEC off, no Mode A/C. Stops at the first command
// that fails, with its message; false then. Reads nothing back.
bool zp_beast_configure_serial(int fd);
