// zp_tsip: what the two GPS readers share — the TSIP packet framing (DLE,
// identifier, body with every DLE doubled, DLE ETX), which the ZP Radar board
// uses for its own packets too; big-endian field reads that never go past the
// packet; the rule that makes GPS time good enough for multilateration; and
// the rule by which a GPS position may replace the user's location.
//
// No state beyond one framing object, which lives for one connection on the
// thread that reads it. No lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zp_reader_loop.h"

inline constexpr uint8_t ZP_TSIP_DLE = 0x10;
inline constexpr uint8_t ZP_TSIP_ETX = 0x03;

// Frames a body (identifier first): DLE, body with 0x10 doubled, DLE ETX.
std::vector<uint8_t> zp_tsip_frame(std::span<const uint8_t> body);

// Big-endian reads at offset; nullopt when the field does not fit in packet.
std::optional<uint16_t> zp_tsip_get_u16(std::span<const uint8_t> packet, size_t offset);
std::optional<uint32_t> zp_tsip_get_u32(std::span<const uint8_t> packet, size_t offset);
std::optional<float> zp_tsip_get_float(std::span<const uint8_t> packet, size_t offset);
std::optional<double> zp_tsip_get_double(std::span<const uint8_t> packet, size_t offset);

struct zp_satellite_info;

// The satellite reports both GPS sources send. Each takes the satellite list's
// mutex; the caller has checked the report's length.
// 0x47 (signal levels): the satellites listed become the active ones (a count
// larger than the entries that arrived is cut to those). Length at least 2.
void zp_tsip_update_active_prns(std::span<const uint8_t> p);
// 0x5C and 0x5D (tracking status) begin alike: bytes 1 to 21 go to every
// listed satellite with the report's PRN, which `rest` then gives the
// report's own fields. Length at least 22.
void zp_tsip_apply_tracking(std::span<const uint8_t> p,
                            void (*rest)(zp_satellite_info &s, std::span<const uint8_t> p));

// TSIP framing. Bytes are skipped until the first DLE ETX (the end of some
// packet); from then on a DLE followed by any byte but DLE or ETX starts a
// packet with that byte as its identifier, DLE DLE inside a packet is one
// data byte 0x10 and DLE ETX ends it. A DLE followed by another byte inside a
// packet cannot be data: the packet so far is dropped (a bad frame) and a new
// one starts there. A body longer than ZP_MAX_FRAME_BYTES is dropped with one
// VERBOSE line (overflow_message) and the framing waits for the next DLE ETX.
// Empty bodies are never handed on.
class zp_tsip_framing : public zp_framing {
  public:
    // Receives each complete, un-stuffed body (identifier first).
    using packet_handler = std::function<void(std::span<const uint8_t> packet)>;
    // Receives each body and says whether it was a packet the reader took.
    using counting_handler = std::function<bool(std::span<const uint8_t> packet)>;

    explicit zp_tsip_framing(packet_handler handler);
    zp_tsip_framing(counting_handler handler, const char *overflow_message);
    void zp_feed(std::span<const uint8_t> chunk) override;

  private:
    enum class zp_state { SYNC, IDLE, START, BODY, BODY_DLE };
    void zp_store(uint8_t c);
    void zp_deliver();

    packet_handler handler_;
    counting_handler counting_handler_;
    const char *overflow_message_ = "Attempted to exceed maximum TSIP packet buffer size";
    std::array<uint8_t, ZP_MAX_FRAME_BYTES> packet_{};
    size_t packet_size_ = 0;
    zp_state state_ = zp_state::SYNC;
    uint8_t last_char_ = 0;
};

// The timing state a GPS reports in its 0x8F-AB and 0x8F-AC packets.
struct zp_tsip_fix_state {
    int receiver_mode = 0;           // 7: over-determined clock
    uint8_t critical_alarms = 0;     // low byte
    uint8_t minor_alarms = 0;        // low byte
    int decoding_status = 0;         // 0: doing fixes
    int gps_time = 0;                // timing flags bit 0: UTC time
    int gps_pps = 0;                 // timing flags bit 1: UTC PPS
    bool has_utc_offset = false;     // timing flags bit 3 clear
};

// GPS time is good for multilateration exactly when the receiver is in
// over-determined clock mode, minor alarm bits 0, 1, 2, 3 and 5 are clear,
// there is no critical alarm, the receiver is doing fixes, time and PPS are
// UTC and the UTC offset is known.
bool zp_tsip_gps_time_is_valid(const zp_tsip_fix_state &state);

// Radians to degrees as the GPS readers convert positions.
inline constexpr double ZP_TSIP_DEGREES_PER_RADIAN = 57.29577951308232;

// A GPS position in degrees and metres may replace the user's location only
// when the fix is valid and the values are finite, within ±90/±180 and not
// both zero (a GPS without a fix reports 0,0). Sets the user latitude,
// longitude and altitude settings and returns true when it may; false and
// nothing changed otherwise.
bool zp_tsip_apply_position(double lat_deg, double lon_deg, double altitude, bool fix_valid);

// Calendar date check for a GPS date (month 1-12).
bool zp_tsip_date_is_valid(int year, int month, int day);
