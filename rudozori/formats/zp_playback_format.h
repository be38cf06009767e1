// zp_playback_format: replays a recorded text file of time-stamped AVR frames
// instead of a live receiver, paced by the recorded timestamps, and ends the
// process when the file is exhausted.
//
// A line is "YYYY-MM-DD HH:MM:SS.ffffff [-] *<hex>;". Runs once on the client
// thread; frames are applied through the decoder and the aircraft table's own
// locking. Playback frames reach neither the MLAT buffer nor the echo port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <array>
#include <string>

#include "../inc/zp_settings_manager.h"

// Longest line read; the rest of a longer line is skipped.
inline constexpr size_t ZP_PLAYBACK_MAX_LINE = 1024;
inline constexpr size_t ZP_PLAYBACK_AVR_SIZE = 255;

struct zp_playback_event {
    std::tm calendar{};  // year - 1900, month 0-11
    // calendar through mktime (local time), plus the fraction of the second.
    struct timespec timestamp {};
    // False when the line ended before its time of day: such a line does not
    // pace the replay (a half-read date must not stall it for hours).
    bool has_timestamp = false;
    std::string avr_msg;  // the AVR text as read, at most 254 characters
    std::optional<std::array<uint8_t, 14>> modes_msg;  // nullopt when not convertible
};

// The next event of the file; nullopt at the end of the file. Blank lines are
// skipped, and so are lines with neither a time nor a frame (one log line each).
std::optional<zp_playback_event> zp_playback_fetch_next_event(FILE *stream);

// Parses one line (without its line end); nullopt when not even the year reads.
std::optional<zp_playback_event> zp_playback_parse_line(const std::string &line);

// Microseconds from the recorded time of previous to that of next: 0 when
// negative or when either has no timestamp.
int64_t zp_playback_wait_micros(const zp_playback_event &previous, const zp_playback_event &next);

// Replays stream: apply(event) for every event in file order, after
// wait(micros) until its recorded time, counted from the latest recorded time
// replayed before it (an event earlier than that is applied at once and does
// not delay the ones after it). Returns at the end of the file.
void zp_playback_replay(FILE *stream, const std::function<void(const zp_playback_event &)> &apply,
                        const std::function<void(int64_t)> &wait);

// Decodes the event's frame and applies it to the aircraft table at the
// current monotonic time.
void zp_playback_apply_event(const zp_playback_event &event);

// Replays the open file in real time, logs "Completed read of playback file"
// and ends the process with status 0. connection_type is not used.
[[noreturn]] void zp_playback_listen(FILE *stream, zp_connection_type connection_type);
