// zp_log_manager: timestamped lines into rotating log files and, on request,
// onto the terminal.
//
// A log is a set of files "<stem>_<start second>.log" in one directory. A file
// is used until it is older than max_age, then a new one is started; files
// older than cull_age (and only files of this log's own stem) are deleted
// whenever a file is opened.
//
// A line identical to the one before it (same level and text) that follows it
// within a second continues a run (in logs of messages; a log that records
// data, such as the raw frame log, turns this off). The first five lines of a run are written;
// the rest are counted, and the count goes out as one line "Last message
// repeated N more times" before the next different line, when the run pauses,
// after a minute of it, or when the log is closed. A receiver or a peer that
// fails in a tight loop thus cannot fill the disk.
//
// A folder that cannot be written is reported once on standard error (the log
// itself cannot carry the news), again only after a write has succeeded.
//
// Locking: each zp_log has its own mutex, held from the age check to the end of
// the write so that rotation never overlaps a write. The mutex is recursive
// because opening a file culls, and the cull's messages go to the client log,
// which may be the very log being opened. Terminal output has one process-wide
// mutex so lines from different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zp_helpers.h"

// Used as a bit set: callers pass LOG, TERMINAL or both (LOG | TERMINAL).
enum zp_log_destination : int { LOG = 1, TERMINAL = 2 };
inline constexpr int ZP_LOG_BOTH = LOG | TERMINAL;

enum zp_log_level : int { DEFAULT = 1, VERBOSE = 2, SEVERE = 3 };

struct zp_log {
    std::string base_path;
    std::string name;
    std::string extension = ".log";
    FILE *file = nullptr;
    std::recursive_mutex mutex;
    zp_timestamp created_ts = 0;
    long max_age = 0;
    long cull_age = 0;
    bool new_file_on_open = false;
    bool attempting_to_open = false;
    bool attempting_to_close = false;
    // The run of identical lines (see the top comment).
    bool collapse_repeats = true;
    std::string last_message;
    zp_log_level last_level = DEFAULT;
    int last_destination = 0;
    double last_seen_monotonic = -1;
    double repeat_since_monotonic = 0;
    long repeat_count = 0;  // copies counted, not written
    long run_written = 0;   // copies of the run written so far
    // The folder's failure has been reported on standard error.
    bool failure_reported = false;

    ~zp_log();
};

// The two process-wide logs. Created by the settings start-up, closed by the
// client shutdown. The records themselves are never freed: detached threads
// may still write while the process ends, and after the close their lines go
// to the terminal only.
extern zp_log *zp_client_log;
extern zp_log *zp_raw_data_log;

// New log record with no file open yet (the first write opens one). A null
// base_path means the current working directory. nullptr if that cannot be read.
std::unique_ptr<zp_log> zp_log_init(const char *name, const char *base_path, long max_age,
                                    long cull_age);
// Closes the current file for good: later writes reach the terminal only.
// The record stays valid (see zp_client_log). nullptr is ignored.
void zp_log_destroy(zp_log *log);
bool zp_log_open(zp_log *log);
bool zp_log_close(zp_log *log);
std::optional<std::string> zp_log_get_full_path_copy(zp_log *log, const std::string &filename);

// Writes one line. log may be null: the line then reaches the terminal only,
// if asked for. False when the line could not be written to the file.
bool zp_log_write(zp_log *log, int destination, zp_log_level level, const std::string &msg);
bool zp_log_write_args(zp_log *log, int destination, zp_log_level level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool zp_log_write_vargs(zp_log *log, int destination, zp_log_level level, const char *fmt,
                        va_list args) __attribute__((format(printf, 4, 0)));

// Deletes expired files of this log and returns the start second of the
// oldest recent file to continue, or -1 when there is none.
zp_timestamp zp_log_cull(zp_log *log);

// The most a contents copy returns: the newest part of the current file.
inline constexpr size_t ZP_LOG_CONTENTS_MAX_BYTES = 256 * 1024;

// The current file, or its last ZP_LOG_CONTENTS_MAX_BYTES cut at a line start
// when it is longer. The file is opened under the log's lock and read after it
// is released, so writers never wait for a reader. nullopt (with one log line)
// when there is no current file, it cannot be read, or it is empty.
std::optional<std::string> zp_log_get_contents_copy(zp_log *log);

// The line as written: "YYYY-mm-dd HH:MM:SS.<usec, left-justified in 6> [m] msg".
std::string zp_log_format_line(const struct timespec &now, zp_log_level level,
                               const std::string &msg);
