#include "zp_beast_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "../data/zp_data_stats.h"
#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_networking_posix.h"
#include "../inc/zp_thread_manager.h"
#include "../mlat/zp_mlat_manager.h"
#include "../zp_aircraft.h"
#include "../zp_aircraft_manager.h"
#include "zp_trimble_decoder.h"

zp_beast_gps_clock zp_beast_gps;

namespace {

constexpr size_t ZP_BEAST_TIMESTAMP_OFFSET = 1;
constexpr size_t ZP_BEAST_SIGNAL_OFFSET = 7;
constexpr size_t ZP_BEAST_PAYLOAD_OFFSET = 8;
constexpr size_t ZP_BEAST_STATUS_FLAGS_OFFSET = 10;

// Time of flight of the frame's own bits, which the receiver stamps at the end.
constexpr int ZP_BEAST_LONG_FRAME_NS = 111490;
constexpr int ZP_BEAST_SHORT_FRAME_NS = 55490;
constexpr int ZP_NANOSECONDS_PER_SECOND = 1000000000;

void zp_beast_decode_gps_time(std::span<const uint8_t> packet, zp_beast_gps_clock &gps,
                              zp_beast_packet &record) {
    const uint8_t *t = packet.data() + ZP_BEAST_TIMESTAMP_OFFSET;
    const int seconds_of_day = t[0] << 10 | t[1] << 2 | t[2] >> 6;
    int nanoseconds = (t[2] & 0x3F) << 24 | t[3] << 16 | t[4] << 8 | t[5];

    struct tm calendar {};
    const int date = gps.gps_date.load();
    calendar.tm_year = date / 10000 - 1900;
    calendar.tm_mon = date / 100 % 100;
    calendar.tm_mday = date % 100;
    calendar.tm_hour = (seconds_of_day / 3600) % 24;
    calendar.tm_min = (seconds_of_day / 60) % 60;
    calendar.tm_sec = seconds_of_day % 60;
    calendar.tm_isdst = 0;
    // GPS date and time are UTC whatever the process's time zone is.
    int64_t seconds = static_cast<int64_t>(timegm(&calendar));
    if (!gps.has_utc_fix.load()) seconds -= 1;

    if (packet.size() == 22)
        nanoseconds -= ZP_BEAST_LONG_FRAME_NS;
    else if (packet.size() == 15)
        nanoseconds -= ZP_BEAST_SHORT_FRAME_NS;
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += ZP_NANOSECONDS_PER_SECOND;
    }
    record.mlat_seconds = seconds;
    record.mlat_nanoseconds = nanoseconds;
}

void zp_beast_decode_counter(std::span<const uint8_t> packet, zp_beast_packet &record) {
    static constexpr uint8_t synthetic[6] = {0xFF, 0x00, 'M', 'L', 'A', 'T'};
    const uint8_t *t = packet.data() + ZP_BEAST_TIMESTAMP_OFFSET;
    record.synthetic_mlat = std::equal(t, t + 6, synthetic);
    uint64_t counter = 0;
    for (int i = 0; i < 6; ++i) counter = counter << 8 | t[i];
    record.mlat_counter = counter;
}

// Mode A/C replies are counted, not decoded: their timestamp is not needed.
// False for a reply too short, counted as a bad frame.
bool zp_beast_count_modeac(std::span<const uint8_t> packet) {
    if (packet.size() < static_cast<size_t>(zp_beast_minimum_frame_size('1'))) {
        zp_stats_inc_bad_crc();
        return false;
    }
    zp_stats_inc_modeac_packets();
    return true;
}

struct zp_beast_command {
    char bit;
    const char *failure_message;
};

constexpr zp_beast_command zp_beast_serial_commands[] = {
    {'C', "Failed to set Beast to binary mode"},
    {'d', "Failed to set DF11-17 filter to OFF"},
    {'E', "Failed to set MLAT to ON"},
    {'f', "Failed to set CRC to ON"},
    {'g', "Failed to set DF0/4/5 masking filter to OFF"},
    {'H', "Failed to set RTS handshake to ON"},
    {'I', "Failed to set FEC disable to ON"},
    {'J', "Failed to set Mode-A/C enable to OFF"},
};

}  // namespace

int zp_beast_minimum_frame_size(uint8_t packet_type) {
    switch (packet_type) {
        case '1':
            return 10;
        case '2':
            return 15;
        case '3':
            return 22;
        case '4':
            return 22;
        default:
            return 0;
    }
}

std::optional<zp_beast_packet> zp_decode_beast_packet(std::span<const uint8_t> packet,
                                                      bool gps_mode, zp_beast_gps_clock &gps) {
    // Every path returns result itself, built in the caller's place.
    std::optional<zp_beast_packet> result(std::in_place);
    zp_beast_packet &record = *result;
    if (packet.empty()) {
        result.reset();
        return result;
    }
    record.packet_type = packet[0];
    const int minimum = zp_beast_minimum_frame_size(record.packet_type);
    if (minimum == 0) {
        result.reset();
        return result;
    }
    if (packet.size() < static_cast<size_t>(minimum)) {
        zp_stats_inc_bad_crc();
        result.reset();
        return result;
    }
    if (record.packet_type == '1') {
        zp_beast_count_modeac(packet);
        result.reset();
        return result;
    }

    if (gps_mode)
        zp_beast_decode_gps_time(packet, gps, record);
    else
        zp_beast_decode_counter(packet, record);
    record.signal_level = packet[ZP_BEAST_SIGNAL_OFFSET];

    const uint8_t *payload = packet.data() + ZP_BEAST_PAYLOAD_OFFSET;
    switch (record.packet_type) {
        case '2':
            std::copy(payload, payload + 7, record.modes.begin());
            break;
        case '3':
            std::copy(payload, payload + 14, record.modes.begin());
            break;
        case '4': {
            const uint8_t flags = packet[ZP_BEAST_STATUS_FLAGS_OFFSET];
            if (flags != 0) gps.has_utc_fix.store((flags & 0x80) != 0);
            break;
        }
        default:
            break;
    }
    return result;
}

std::string zp_beast_mlat_timestamp_text(const zp_beast_packet &packet, uint64_t counter,
                                         bool has_gps_unit) {
    char text[48];
    if (has_gps_unit)
        std::snprintf(text, sizeof(text), "%" PRId64 ".%09d", packet.mlat_seconds,
                      packet.mlat_nanoseconds);
    else
        std::snprintf(text, sizeof(text), "%" PRIu64, counter);
    return text;
}

bool zp_beast_process_frame(std::span<const uint8_t> packet) {
    // Mode A/C replies, a third of the frames of a receiver that sends them,
    // are counted before anything else is looked at.
    if (!packet.empty() && packet[0] == '1') return zp_beast_count_modeac(packet);
    const auto record =
        zp_decode_beast_packet(packet, zp_settings_get_is_gps_valid(), zp_beast_gps);
    if (!record) return false;
    // A status frame carries no Mode S message: handed to the decoder its
    // zero bytes would only make a fake frame and a bad-CRC count.
    if (record->packet_type == '4') return true;
    auto message =
        zp_decode_modes_message(record->modes, record->mlat_counter, ZP_RECEIVER_FORMAT_BEAST);
    if (!message) return false;
    if (record->synthetic_mlat) message->bFlags |= ZP_MODES_FLAG_MLAT;
    zp_update_aircraft(*message, zp_aircraft_frame_time());
    if (!zp_mlat_is_connected()) return true;
    const bool has_gps_unit = zp_settings_get_has_gps_unit();
    if (zp_settings_get_is_mlat_enabled() && (!has_gps_unit || zp_settings_get_is_gps_valid()))
        zp_mlat_buffer_modes_packet(
            *message, zp_beast_mlat_timestamp_text(*record, message->counter, has_gps_unit));
    return true;
}

zp_beast_framing::zp_beast_framing()
    : handler_([this](std::span<const uint8_t> packet) {
          zp_count_frame(zp_beast_process_frame(packet));
      }) {}

zp_beast_framing::zp_beast_framing(frame_handler handler) : handler_(std::move(handler)) {}

void zp_beast_framing::zp_store(uint8_t c) {
    if (packet_size_ == packet_.size()) {
        zp_stats_inc_bad_crc();
        packet_size_ = 0;
        populate_buffer_ = false;
        return;
    }
    packet_[packet_size_++] = c;
}

void zp_beast_framing::zp_store_run(const uint8_t *data, size_t size) {
    const size_t room = packet_.size() - packet_size_;
    if (size <= room) {
        std::memcpy(packet_.data() + packet_size_, data, size);
        packet_size_ += size;
        return;
    }
    // Fills the buffer, and the byte after overflows it (the rest is skipped
    // until the next frame start), as byte by byte.
    std::memcpy(packet_.data() + packet_size_, data, room);
    packet_size_ += room;
    zp_store(data[room]);
}

size_t zp_beast_frame_addresses(std::span<const uint8_t> chunk, std::span<zp_frame_hint> frames) {
    size_t count = 0;
    const uint8_t *data = chunk.data();
    const uint8_t *const end = data + chunk.size();
    while (count < frames.size() && end - data >= 2) {
        const auto *escape = static_cast<const uint8_t *>(
            std::memchr(data, ZP_BEAST_ESCAPE, static_cast<size_t>(end - data - 1)));
        if (escape == nullptr) break;
        const uint8_t type = escape[1];
        data = escape + 2;
        if (type == ZP_BEAST_ESCAPE || (type != '2' && type != '3')) continue;
        // Timestamp and signal, then the message. A frame with a 0x1A in it is
        // passed over rather than un-escaped: the scan goes on inside it, as
        // the framing does, so that its pairs stay pairs.
        const size_t size = 7 + (type == '2' ? 7 : 14);
        if (static_cast<size_t>(end - data) < size) break;
        if (std::memchr(data, ZP_BEAST_ESCAPE, size) != nullptr) continue;
        const std::span<const uint8_t> m(data + 7, size - 7);
        data += size;
        const int df = m[0] >> 3;
        const int bits = df >= 16 ? 112 : 56;
        if (static_cast<size_t>(bits / 8) > m.size()) continue;
        if (df == 11 || df == 17 || df == 18) {
            const int tc = m[4] >> 3;
            frames[count++] = {(uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3],
                               df != 11 && ((tc >= 5 && tc <= 18) || (tc >= 20 && tc <= 22))};
        } else if (zp_modes_address_in_parity(df)) {
            frames[count++] = {zp_modes_checksum(m, bits), false};
        }
    }
    return count;
}

void zp_beast_framing::zp_prepare(std::span<const uint8_t> chunk) {
    // A read after the batching wait holds about 200 frames at a busy site.
    // A large read comes from a fast source, whose frames keep the table in
    // the caches by themselves.
    if (chunk.size() >= ZP_READ_BATCH_BELOW_BYTES) return;
    std::array<zp_frame_hint, 512> frames;
    const size_t count = zp_beast_frame_addresses(chunk, frames);
    zp_prefetch_aircraft(std::span<const zp_frame_hint>(frames.data(), count));
}

void zp_beast_framing::zp_feed(std::span<const uint8_t> chunk) {
    const uint8_t *data = chunk.data();
    const uint8_t *const end = data + chunk.size();
    while (data < end) {
        if (!escape_pending_) {
            // Everything up to the next 0x1A is plain data.
            const auto *escape =
                static_cast<const uint8_t *>(std::memchr(data, ZP_BEAST_ESCAPE, static_cast<size_t>(end - data)));
            const uint8_t *run_end = escape != nullptr ? escape : end;
            if (populate_buffer_ && run_end > data)
                zp_store_run(data, static_cast<size_t>(run_end - data));
            if (escape == nullptr) return;
            escape_pending_ = true;
            data = escape + 1;
            continue;
        }
        const uint8_t c = *data++;
        escape_pending_ = false;
        if (c == ZP_BEAST_ESCAPE) {
            // The pair is one data byte; it does not count as a fresh 0x1A, so
            // a frame ending in an escaped 0x1A still sees the next frame start.
            if (populate_buffer_) zp_store(c);
            continue;
        }
        if (packet_size_ > 0) handler_(std::span<const uint8_t>(packet_.data(), packet_size_));
        packet_size_ = 0;
        packet_[packet_size_++] = c;
        populate_buffer_ = true;
    }
}

void zp_beast_listen(int fd, zp_connection_type connection_type) {
    (void)connection_type;
    bool using_trimble = false;
    if (zp_settings_get_connection_type() == ZP_CONNECTION_TYPE_TCP &&
        zp_settings_get_data_format() == ZP_RECEIVER_FORMAT_RADARCAPE) {
        // A Radarcape's timestamps are GPS time; its GPS receiver is read on
        // the receiver's own GPS port.
        zp_settings_set_has_gps_unit(true);
        zp_thread_wake(ZP_MLAT_THREAD);  // MLAT may start now
        using_trimble = true;
        zp_setup_trimble_decoder();
    }
    zp_beast_framing framing;
    zp_reader_listen_loop(fd, framing);
    if (using_trimble) zp_stop_trimble_decoder();
}

bool zp_beast_set_config(int fd, char bit) {
    const uint8_t command[4] = {ZP_BEAST_ESCAPE, '1', static_cast<uint8_t>(bit), 0x00};
    return zp_write(fd, command, sizeof(command), ZP_IO_RECEIVER) == 4;
}

bool zp_beast_configure_serial(int fd) {
    for (const auto &command : zp_beast_serial_commands) {
        if (!zp_beast_set_config(fd, command.bit)) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "%s", command.failure_message);
            return false;
        }
    }
    // The receiver now waits for RTS before sending; let the port drive it.
    // A port without hardware flow control (logged there) still receives.
    zp_set_serial_flow_control(fd, true);
    return true;
}
