// zp_avr_format: AVR text, the plain receiver format in which every Mode S
// frame travels as hexadecimal digits between '*' and ';'.
//
// The conversions are pure: no lock, no state. The reader runs on the client
// thread; its framing state lives for one connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../inc/zp_settings_manager.h"
#include "zp_reader_loop.h"

// The frame as AVR text, lower-case, without timestamp or line end:
// "*" + 14 or 28 hex digits + ";". bits must be 56 or 112 (and data must hold
// that many bits); anything else is logged and gives nullopt.
std::optional<std::string> zp_modes_raw_to_avr_copy(std::span<const uint8_t> data, int bits);

// AVR text to a raw Mode S frame: text holds the hex digits of one frame
// without '*', ';' or timestamp. Each pair of characters is read as a base-16
// number the way strtol reads it (leading valid digits count, none gives 0);
// an odd last character stands alone. Non-hex characters are not refused,
// only the length is: more than 28 characters is logged and gives nullopt.
// The result is always 14 bytes, zero-padded (a 56-bit frame uses 7).
std::optional<std::array<uint8_t, 14>> zp_avr_to_modes_raw_copy(std::string_view text);

// The AVR reader (ZP_RECEIVER_FORMAT_AVRTCP): the common listen loop with
// zp_avr_framing. connection_type is not used.
void zp_avrtcp_listen(int fd, zp_connection_type connection_type);

// AVR framing: a frame is every character collected between one ';' and the
// next, without '*', CR, LF, 0x00 and 0x01; bytes before the first ';' of a
// connection are skipped. An "@" + 12-character timestamp in front is
// stripped before the frame is handed on. At most ZP_MAX_FRAME_BYTES are held;
// a longer run is counted as a bad frame and skipped to the next ';'.
class zp_avr_framing final : public zp_framing {
  public:
    // Receives the text of each complete frame; the default is
    // zp_avr_process_frame, whose valid frames the framing counts.
    using frame_handler = std::function<void(std::string_view text)>;

    zp_avr_framing();
    explicit zp_avr_framing(frame_handler handler);
    void zp_feed(std::span<const uint8_t> chunk) override;

  private:
    void zp_complete_frame();

    frame_handler handler_;
    std::array<char, ZP_MAX_FRAME_BYTES> packet_{};
    size_t packet_size_ = 0;
    bool populate_buffer_ = false;
};

// Handles one AVR frame's text: 4 hex digits are a Mode A/C reply and only
// counted; anything else is converted, decoded and applied to the aircraft
// table. True for a valid frame (a Mode A/C reply or a Mode S frame the
// decoder accepted). Frames refused on the way are counted as bad, not logged.
bool zp_avr_process_frame(std::string_view text);
