#include "zp_playback_format.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <tuple>

#include "../decoders/zp_modes_decoder.h"
#include "../inc/zp_helpers.h"
#include "../inc/zp_log_manager.h"
#include "../zp_aircraft.h"
#include "zp_avr_format.h"

namespace {

constexpr unsigned long ZP_PLAYBACK_MAX_FRACTION = 999999;

bool zp_playback_is_blank(const std::string &line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    });
}

// Reads one line of at most ZP_PLAYBACK_MAX_LINE characters (the rest of a
// longer one is skipped). nullopt at the end of the file.
std::optional<std::string> zp_playback_read_line(FILE *stream) {
    std::array<char, ZP_PLAYBACK_MAX_LINE + 1> buffer{};
    if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stream) == nullptr)
        return std::nullopt;
    std::string line(buffer.data());
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    } else {
        int c;
        while ((c = std::fgetc(stream)) != EOF && c != '\n') {
        }
    }
    return line;
}

// The line as it may be shown in the log: at most 40 characters, control
// characters as '?'.
std::string zp_playback_printable(const std::string &line) {
    std::string text = line.substr(0, 40);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// The frame between the leading '*' and the first ';' of the AVR text.
std::optional<std::array<uint8_t, 14>> zp_playback_avr_frame(std::string_view avr) {
    avr = avr.substr(0, ZP_PLAYBACK_AVR_SIZE);
    const size_t end = avr.find(';');
    if (end == std::string_view::npos) return std::nullopt;
    const size_t start = !avr.empty() && avr.front() == '*' ? 1 : 0;
    if (end < start) return std::nullopt;
    return zp_avr_to_modes_raw_copy(avr.substr(start, end - start));
}

}  // namespace

std::optional<zp_playback_event> zp_playback_parse_line(const std::string &line) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    unsigned long fraction = 0;
    std::array<char, ZP_PLAYBACK_AVR_SIZE> avr{};
    const int fields = std::sscanf(line.c_str(), "%u-%u-%u %u:%u:%u.%lu [-] %254s", &year, &month,
                                   &day, &hour, &minute, &second, &fraction, avr.data());
    if (fields < 1) return std::nullopt;

    zp_playback_event event;
    event.calendar.tm_year = static_cast<int>(std::min(year, 100000u)) - 1900;
    event.calendar.tm_mon = static_cast<int>(std::min(month, 10000u)) - 1;
    event.calendar.tm_mday = static_cast<int>(std::min(day, 100000u));
    event.calendar.tm_hour = static_cast<int>(std::min(hour, 100000u));
    event.calendar.tm_min = static_cast<int>(std::min(minute, 100000u));
    event.calendar.tm_sec = static_cast<int>(std::min(second, 100000u));
    event.calendar.tm_isdst = 0;
    std::tm converted = event.calendar;
    const time_t seconds = std::mktime(&converted);
    event.has_timestamp = fields >= 6 && seconds != static_cast<time_t>(-1);
    if (event.has_timestamp) {
        event.timestamp.tv_sec = seconds;
        event.timestamp.tv_nsec =
            static_cast<long>(std::min(fraction, ZP_PLAYBACK_MAX_FRACTION) * 1000);
    }
    if (fields >= 8) {
        event.avr_msg = avr.data();
        event.modes_msg = zp_playback_avr_frame(event.avr_msg);
    }
    return event;
}

std::optional<zp_playback_event> zp_playback_fetch_next_event(FILE *stream) {
    while (auto line = zp_playback_read_line(stream)) {
        if (zp_playback_is_blank(*line)) continue;
        auto event = zp_playback_parse_line(*line);
        if (event && (event->has_timestamp || !event->avr_msg.empty())) return event;
        // Nothing in it to replay: one line says so, and the replay goes on.
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Skipping unreadable playback line: '%s'",
                          zp_playback_printable(*line).c_str());
    }
    return std::nullopt;
}

int64_t zp_playback_wait_micros(const zp_playback_event &previous, const zp_playback_event &next) {
    if (!previous.has_timestamp || !next.has_timestamp) return 0;
    const int64_t micros =
        (static_cast<int64_t>(next.timestamp.tv_sec) - previous.timestamp.tv_sec) * 1000000 +
        (static_cast<int64_t>(next.timestamp.tv_nsec) - previous.timestamp.tv_nsec) / 1000;
    return std::max<int64_t>(micros, 0);
}

void zp_playback_replay(FILE *stream, const std::function<void(const zp_playback_event &)> &apply,
                        const std::function<void(int64_t)> &wait) {
    // The latest recorded time replayed so far. Pacing from it rather than
    // from the line before means that a line out of order is applied at once
    // and does not hold back the lines after it for the time it went back.
    zp_playback_event latest;
    while (auto event = zp_playback_fetch_next_event(stream)) {
        const int64_t micros = zp_playback_wait_micros(latest, *event);
        if (micros > 0) wait(micros);
        apply(*event);
        if (event->has_timestamp &&
            (!latest.has_timestamp ||
             std::tie(event->timestamp.tv_sec, event->timestamp.tv_nsec) >
                 std::tie(latest.timestamp.tv_sec, latest.timestamp.tv_nsec))) {
            latest.has_timestamp = true;
            latest.timestamp = event->timestamp;
        }
    }
}

void zp_playback_apply_event(const zp_playback_event &event) {
    if (!event.modes_msg) return;
    auto message = zp_decode_modes_message(*event.modes_msg, 0, ZP_RECEIVER_FORMAT_PLAYBACK);
    if (message) zp_update_aircraft(*message, zp_current_monotonic_time_secs());
}

void zp_playback_listen(FILE *stream, zp_connection_type connection_type) {
    (void)connection_type;
    zp_playback_replay(stream, zp_playback_apply_event, [](int64_t micros) {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    });
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Completed read of playback file");
    // Detached threads may still be running: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(0);
}
