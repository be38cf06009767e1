/*
 * Turns SBS 30003 text into aircraft updates: the framing collects the bytes between line feeds in
 * a fixed buffer and passes each line to its handler, by default zp_30003_process_line. That
 * handler parses the line and applies it to the aircraft table, and the framing counts it as good
 * or bad. The parser splits the line into 22 optional fields, checks the "MSG" record type and
 * copies the fields it uses into a zp_30003_packet, whose string fields take them by move. The
 * listener uses the common read loop, with a longer timeout for JAERO.
 */
#include "zp_30003_format.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../inc/zp_log_manager.h"
#include "../zp_aircraft.h"

namespace {

using zp_30003_fields = std::array<std::optional<std::string>, ZP_30003_FIELD_COUNT>;

// Integer value the way atoi reads it (leading blanks, a sign, digits), but
// without overflow: out-of-range values are clamped.
int zp_30003_int_value(const std::string &text) {
    // strtol already saturates at LONG_MIN and LONG_MAX; where long is wider than int, the clamp
    // turns "9999999999" into INT_MAX rather than a narrowed, wrapped value.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Splits at commas into fields; returns the number of fields counted. Sources
// end their lines with CR LF or with LF alone; the framing has taken the LF,
// and a carriage return left at the end is no part of the last field.
int zp_30003_split(std::string_view line, zp_30003_fields &fields) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int field_count = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        const size_t end = comma == std::string_view::npos ? line.size() : comma;
        const std::string_view field = line.substr(start, end - start);
        // An empty field leaves its slot nullopt but still counts, so ",," keeps later fields at
        // their positions.
        if (!field.empty()) {
            // The break comes before the increment, so a non-empty 23rd field leaves the count at
            // 22 and the line still parses. A trailing comma instead adds an empty 23rd field, the
            // count becomes 23 and the parser refuses the line.
            if (field_count >= ZP_30003_FIELD_COUNT) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Found unexpected additional 30003 packet field, aborting...");
                break;
            }
            fields[static_cast<size_t>(field_count)] = std::string(field);
        }
        ++field_count;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return field_count;
}

// "<date> <time>"; absent when either part is, since a date alone is no time.
std::optional<std::string> zp_30003_join(const std::optional<std::string> &date,
                                         const std::optional<std::string> &time) {
    if (!date || !time) return std::nullopt;
    return *date + " " + *time;
}

}  // namespace

int zp_30003_downlink_format(int transmission_type) {
    switch (transmission_type) {
        case 1:
        case 2:
        case 3:
        case 4: return 17;
        case 5: return 20;
        case 6: return 21;
        case 7: return 16;
        case 8: return 11;
        default: return 0;
    }
}

std::optional<zp_30003_packet> zp_30003_parser(std::string_view raw_packet) {
    zp_30003_fields fields;
    if (zp_30003_split(raw_packet, fields) != ZP_30003_FIELD_COUNT) return std::nullopt;
    // compare on a shorter string compares only what is there, so "MS" fails the test instead of
    // throwing.
    if (!fields[0] || fields[0]->compare(0, 3, "MSG") != 0 || !fields[1]) return std::nullopt;

    zp_30003_packet packet;
    packet.msg_type = std::move(fields[0]);
    packet.msg_subtype = zp_30003_int_value(*fields[1]);
    packet.hex_code = std::move(fields[4]);
    packet.msg_date_generated = std::move(fields[6]);
    packet.msg_time_generated = std::move(fields[7]);
    packet.msg_date_logged = std::move(fields[8]);
    packet.msg_time_logged = std::move(fields[9]);
    packet.date_time_generated =
        zp_30003_join(packet.msg_date_generated, packet.msg_time_generated);
    packet.date_time_logged = zp_30003_join(packet.msg_date_logged, packet.msg_time_logged);
    packet.callsign = std::move(fields[10]);
    packet.altitude = std::move(fields[11]);
    packet.speed = std::move(fields[12]);
    packet.heading = std::move(fields[13]);
    packet.latitude = std::move(fields[14]);
    packet.longitude = std::move(fields[15]);
    packet.vertical_rate = std::move(fields[16]);
    packet.squawk = std::move(fields[17]);
    packet.ground_flag = std::move(fields[21]);

    // msg_subtype is not range-checked; any type outside 1-8 is counted under format 0.
    zp_stats_inc_modes_packets(zp_30003_downlink_format(packet.msg_subtype));
    return packet;
}

int zp_30003_timeout_secs(int data_format, int select_timeout) {
    return data_format == ZP_RECEIVER_FORMAT_JAERO ? ZP_30003_JAERO_TIMEOUT_SECS : select_timeout;
}

bool zp_30003_process_line(std::string_view line) {
    auto packet = zp_30003_parser(line);
    if (!packet) return false;
    zp_update_aircraft_30003(*packet);
    return true;
}

void zp_30003_listen(int fd, zp_connection_type connection_type) {
    (void)connection_type;
    zp_30003_framing framing;
    zp_reader_listen_loop(
        fd, framing,
        zp_30003_timeout_secs(zp_settings_get_data_format(), zp_settings_get_select_timeout()));
}

zp_30003_framing::zp_30003_framing()
    : handler_([this](std::string_view line) { zp_count_frame(zp_30003_process_line(line)); }) {}

zp_30003_framing::zp_30003_framing(line_handler handler) : handler_(std::move(handler)) {}

void zp_30003_framing::zp_feed(std::span<const uint8_t> chunk) {
    for (const uint8_t c : chunk) {
        // Only a line feed arms the buffer, so a connection joined mid-line drops that partial
        // first line.
        if (c == '\n') {
            populate_buffer_ = true;
            // Consecutive line feeds give empty lines, which are skipped without calling the
            // handler.
            if (packet_size_ == 0) continue;
            handler_(std::string_view(packet_.data(), packet_size_));
            packet_.fill(0);
            packet_size_ = 0;
        } else if (!populate_buffer_) {
            continue;
        } else if (packet_size_ == packet_.size()) {
            // The overflowing line is discarded and collection stops until the next line feed, so
            // its tail is never taken for a line of its own.
            zp_stats_inc_bad_crc();
            packet_.fill(0);
            packet_size_ = 0;
            populate_buffer_ = false;
        } else {
            packet_[packet_size_++] = static_cast<char>(c);
        }
    }
}
