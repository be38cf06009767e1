// zp_30003_format: the SBS "30003" reader — comma-separated text lines of
// already decoded values (address, callsign, altitude, position...) from
// SBS-style receivers, RadarBox and JAERO sources.
//
// The parser is pure (no lock, no clock); the framing state lives for one
// connection on the client thread. Each parsed line is applied to the
// aircraft table by zp_update_aircraft_30003, which takes the table's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "../inc/zp_settings_manager.h"
#include "zp_30003_packet.h"
#include "zp_reader_loop.h"

inline constexpr int ZP_30003_FIELD_COUNT = 22;
// JAERO sources relay satellite reports, which arrive minutes apart.
inline constexpr int ZP_30003_JAERO_TIMEOUT_SECS = 1800;

// Parses one line without its line feed; a carriage return at its end is not
// part of any field, so CR LF and LF-only sources read alike. nullopt unless
// the line has exactly 22 fields, field 0
// begins with "MSG" and field 1 is present; a non-empty 23rd field is logged
// and the line parsed from its first 22. Counts the message in the
// statistics under the downlink format its transmission type stands for.
std::optional<zp_30003_packet> zp_30003_parser(std::string_view raw_packet);

// The downlink format a transmission type stands for: 1-4 -> 17, 5 -> 20,
// 6 -> 21, 7 -> 16, 8 -> 11, anything else 0.
int zp_30003_downlink_format(int transmission_type);

// The wait for data before a low-traffic restart, in seconds.
int zp_30003_timeout_secs(int data_format, int select_timeout);

// Parses one line and applies it to the aircraft table; true when it parsed.
bool zp_30003_process_line(std::string_view line);

// The reader (formats 30003, RadarBox and JAERO): the common listen loop with
// zp_30003_framing. connection_type is not used.
void zp_30003_listen(int fd, zp_connection_type connection_type);

// Line framing: a line is every byte after one line feed up to the next
// (carriage return included); bytes before the first line feed of a
// connection are skipped. At most ZP_MAX_FRAME_BYTES are held; a longer line
// is dropped (counted as a bad frame, not logged) and the framing waits for
// the next line feed.
class zp_30003_framing final : public zp_framing {
public:
    using line_handler = std::function<void(std::string_view line)>;

    // The default handler is zp_30003_process_line, whose parsed lines the
    // framing counts as valid frames.
    zp_30003_framing();
    explicit zp_30003_framing(line_handler handler);
    void zp_feed(std::span<const uint8_t> chunk) override;
    // Lines far from the receiver are logged as they come.
    bool zp_batches_frames() const override { return false; }

private:
    line_handler handler_;
    std::array<char, ZP_MAX_FRAME_BYTES> packet_{};
    size_t packet_size_ = 0;
    bool populate_buffer_ = false;
};
