#include "zp_log_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

zp_log *zp_client_log = nullptr;
zp_log *zp_raw_data_log = nullptr;

namespace {

// One lock for standard output, shared by every log and by the null log, so
// that lines written by different threads never interleave.
std::mutex zp_terminal_mutex;

// Files of a log ahead of now by more than this many cull ages are bogus (a
// clock that once ran far ahead) and are deleted rather than continued.
constexpr long long ZP_LOG_FUTURE_CULL_AGES = 7;

// A copy of the line before that follows within this many seconds belongs to
// the same run; the first copies of a run are written as they come (a few
// refusals in a row are news each), the rest only counted; a run is summed up
// at least every ZP_LOG_REPEAT_SUMMARY_SECS.
constexpr double ZP_LOG_REPEAT_GAP_SECS = 1.0;
constexpr long ZP_LOG_REPEATS_WRITTEN = 5;
constexpr double ZP_LOG_REPEAT_SUMMARY_SECS = 60.0;

char zp_log_level_marker(zp_log_level level) {
    switch (level) {
        case VERBOSE:
            return 'V';
        case SEVERE:
            return '!';
        default:
            return '-';
    }
}

long long zp_log_now_secs() {
    struct timespec now {};
    zp_current_utc_time(&now);
    return static_cast<long long>(now.tv_sec);
}

std::string zp_log_file_name(const zp_log &log, long long start_second) {
    char number[32];
    std::snprintf(number, sizeof number, "%lld", start_second);
    return log.name + "_" + number + log.extension;
}

// The start second named by a file of this log, or nullopt when the entry is
// not one of this log's files: "<stem>_<number><extension>", where the number
// is the whole text between the stem's underscore and the extension. Other
// programs' "*_N.log" files and backups such as "<stem>_old.log" never match.
std::optional<long long> zp_log_file_start_second(const zp_log &log, const std::string &entry) {
    const std::string prefix = log.name + "_";
    if (entry.size() <= prefix.size() + log.extension.size()) return std::nullopt;
    if (entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos || entry.compare(dot, std::string::npos, log.extension) != 0)
        return std::nullopt;
    if (dot != entry.size() - log.extension.size()) return std::nullopt;
    const std::string digits = entry.substr(prefix.size(), dot - prefix.size());
    // strtol would also skip blanks and take a sign; our own names never have them.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<long long>(value);
}

void zp_log_remove_file(zp_log *log, const std::string &entry) {
    const auto path = zp_log_get_full_path_copy(log, entry);
    if (!path) return;
    if (std::remove(path->c_str()) == 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "Log file '%s' has been removed",
                          entry.c_str());
    } else {
        const int err = errno;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Log file '%s' removal failed with error: %s (errno: %d)", entry.c_str(),
                          std::strerror(err), err);
    }
}

void zp_log_print_terminal(const std::string &line) {
    const std::string record = line + "\n";
    std::lock_guard lock(zp_terminal_mutex);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

bool zp_log_vargs_format(std::string &out, const char *fmt, va_list args) {
    out.assign(100, '\0');
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int n = std::vsnprintf(out.data(), out.size() + 1, fmt, attempt);
        va_end(attempt);
        // An error does not go away with a bigger buffer; growing on it would
        // only eat memory until an allocation fails.
        if (n < 0) return false;
        if (static_cast<size_t>(n) <= out.size()) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        out.assign(static_cast<size_t>(n), '\0');
    }
}

// Standard error is the only place left to say that the log folder fails;
// said once until a write succeeds again.
void zp_log_report_failure(zp_log *log, int error) {
    if (log->failure_reported) return;
    log->failure_reported = true;
    std::fprintf(stderr, "rudozori: cannot write log files in '%s': %s\n", log->base_path.c_str(),
                 std::strerror(error));
    std::fflush(stderr);
}

// Writes one formatted line to the file and/or the terminal. Caller holds the lock.
bool zp_log_emit(zp_log *log, int destination, zp_log_level level, const std::string &msg,
                 const struct timespec &now) {
    const std::string line = zp_log_format_line(now, level, msg);
    bool ok = true;
    if ((destination & LOG) != 0 && log->file != nullptr) {
        const std::string record = line + "\n";
        errno = 0;
        if (std::fwrite(record.data(), 1, record.size(), log->file) != record.size() ||
            std::fflush(log->file) != 0) {
            const int error = errno != 0 ? errno : EIO;
            std::clearerr(log->file);
            zp_log_report_failure(log, error);
            ok = false;
        } else {
            log->failure_reported = false;
        }
    }
    if ((destination & TERMINAL) != 0) zp_log_print_terminal(line);
    return ok;
}

// Writes the count of a pending run of repeats and ends the run. Caller holds the lock.
bool zp_log_flush_repeats(zp_log *log, const struct timespec &now) {
    if (log->repeat_count == 0) return true;
    char text[96];
    std::snprintf(text, sizeof text, "Last message repeated %ld more times", log->repeat_count);
    log->repeat_count = 0;
    return zp_log_emit(log, log->last_destination, log->last_level, text, now);
}

}  // namespace

zp_log::~zp_log() {
    if (file != nullptr) std::fclose(file);
}

std::unique_ptr<zp_log> zp_log_init(const char *name, const char *base_path, long max_age,
                                    long cull_age) {
    auto log = std::make_unique<zp_log>();
    if (base_path != nullptr) {
        log->base_path = base_path;
    } else {
        auto cwd = zp_extend_path_from_cwd_copy(nullptr);
        if (!cwd) return nullptr;
        log->base_path = std::move(*cwd);
    }
    log->name = name != nullptr ? name : "";
    log->max_age = max_age;
    log->cull_age = cull_age;
    return log;
}

void zp_log_destroy(zp_log *log) {
    if (log == nullptr) return;
    std::lock_guard lock(log->mutex);
    struct timespec now {};
    zp_current_utc_time(&now);
    zp_log_flush_repeats(log, now);
    if (log->file != nullptr) {
        std::fclose(log->file);
        log->file = nullptr;
    }
    // Stays set: threads still writing at shutdown must not re-open the file.
    log->attempting_to_close = true;
}

bool zp_log_open(zp_log *log) {
    if (log == nullptr) return false;
    std::lock_guard lock(log->mutex);
    log->attempting_to_open = true;
    log->attempting_to_close = false;
    // A re-open of a log that still has its file would otherwise lose the
    // stream (and its descriptor) when the new one is stored.
    if (log->file != nullptr) {
        std::fclose(log->file);
        log->file = nullptr;
    }

    zp_timestamp ts = zp_log_cull(log);
    if (ts == -1 || log->new_file_on_open) ts = static_cast<zp_timestamp>(zp_log_now_secs());
    const long long start_second = static_cast<long long>(ts);

    const auto path = zp_log_get_full_path_copy(log, zp_log_file_name(*log, start_second));
    if (path) {
        // Close-on-exec: a restart that replaces the process image must not
        // carry the log's descriptor into the new program.
        log->file = std::fopen(path->c_str(), "ae");
        if (log->file != nullptr)
            log->created_ts = static_cast<zp_timestamp>(start_second);
        else
            zp_log_report_failure(log, errno);
    }
    log->attempting_to_open = false;
    return log->file != nullptr;
}

bool zp_log_close(zp_log *log) {
    if (log == nullptr) return false;
    std::lock_guard lock(log->mutex);
    if (log->attempting_to_close) return false;
    log->attempting_to_close = true;
    if (log->file != nullptr) {
        const int rc = std::fclose(log->file);
        // The stream is gone even when fclose reports an error; keeping the
        // pointer would let the next write use a freed stream.
        log->file = nullptr;
        if (rc == 0) return true;
    }
    log->attempting_to_close = false;
    return false;
}

std::optional<std::string> zp_log_get_full_path_copy(zp_log *log, const std::string &filename) {
    if (log == nullptr || filename.empty()) return std::nullopt;
    return zp_extend_path_copy(log->base_path, filename.c_str());
}

std::string zp_log_format_line(const struct timespec &now, zp_log_level level,
                               const std::string &msg) {
    struct tm broken_down {};
    const time_t secs = now.tv_sec;
    char date[64] = "";
    if (gmtime_r(&secs, &broken_down) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S.", &broken_down);
    char tail[48];
    std::snprintf(tail, sizeof tail, "%-6lld [%c] ", static_cast<long long>(now.tv_nsec / 1000),
                  zp_log_level_marker(level));
    std::string line;
    line.reserve(std::strlen(date) + std::strlen(tail) + msg.size());
    line += date;
    line += tail;
    line += msg;
    return line;
}

bool zp_log_write(zp_log *log, int destination, zp_log_level level, const std::string &msg) {
    struct timespec now {};
    zp_current_utc_time(&now);

    if (log == nullptr) {
        if ((destination & TERMINAL) != 0)
            zp_log_print_terminal(zp_log_format_line(now, level, msg));
        return true;
    }

    // Held from the age check to the end of the write, so a rotation by one
    // thread never closes the stream under another thread's write.
    std::lock_guard lock(log->mutex);
    if (log->file != nullptr &&
        static_cast<zp_timestamp>(now.tv_sec - log->max_age) > log->created_ts) {
        if (!log->attempting_to_close) zp_log_close(log);
        zp_log_open(log);
    }
    if (log->file == nullptr && !log->attempting_to_open && !log->attempting_to_close)
        zp_log_open(log);

    const double monotonic = zp_current_monotonic_time_secs();
    const bool same_run = log->collapse_repeats && log->last_seen_monotonic >= 0 &&
                          level == log->last_level &&
                          destination == log->last_destination && msg == log->last_message &&
                          monotonic - log->last_seen_monotonic < ZP_LOG_REPEAT_GAP_SECS;
    if (same_run && log->run_written >= ZP_LOG_REPEATS_WRITTEN) {
        if (log->repeat_count == 0) log->repeat_since_monotonic = monotonic;
        ++log->repeat_count;
        log->last_seen_monotonic = monotonic;
        if (monotonic - log->repeat_since_monotonic >= ZP_LOG_REPEAT_SUMMARY_SECS)
            return zp_log_flush_repeats(log, now);
        return true;
    }
    const bool flushed = zp_log_flush_repeats(log, now);
    const bool written = zp_log_emit(log, destination, level, msg, now);
    log->run_written = same_run ? log->run_written + 1 : 1;
    log->last_message = msg;
    log->last_level = level;
    log->last_destination = destination;
    log->last_seen_monotonic = monotonic;
    return flushed && written;
}

bool zp_log_write_vargs(zp_log *log, int destination, zp_log_level level, const char *fmt,
                        va_list args) {
    if (fmt == nullptr) return false;
    std::string msg;
    if (!zp_log_vargs_format(msg, fmt, args)) return false;
    return zp_log_write(log, destination, level, msg);
}

bool zp_log_write_args(zp_log *log, int destination, zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const bool ok = zp_log_write_vargs(log, destination, level, fmt, args);
    va_end(args);
    return ok;
}

zp_timestamp zp_log_cull(zp_log *log) {
    if (log == nullptr) return -1;
    std::lock_guard lock(log->mutex);
    const long long now = zp_log_now_secs();
    const long long log_valid_time = now - log->max_age;
    const long long log_cull_time = now - log->cull_age;
    const long long log_future_time = now + ZP_LOG_FUTURE_CULL_AGES * log->cull_age;

    // Collect first and act after closedir: deleting and logging while the
    // directory stream is open would make the scan's result depend on the
    // file system's readdir order under modification.
    struct candidate {
        std::string entry;
        long long ts;
    };
    std::vector<candidate> candidates;
    DIR *dir = opendir(log->base_path.c_str());
    if (dir == nullptr) return -1;
    while (const struct dirent *ent = readdir(dir)) {
        const std::string entry = ent->d_name;
        const auto ts = zp_log_file_start_second(*log, entry);
        if (!ts) continue;
        // Only regular files: never remove a directory or follow a link that
        // merely carries a log-like name.
        struct stat st {};
        const auto path = zp_log_get_full_path_copy(log, entry);
        if (!path || lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        candidates.push_back({entry, *ts});
    }
    closedir(dir);

    zp_timestamp result = -1;
    for (const auto &c : candidates) {
        if (c.ts < log_cull_time) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "Log file '%s' is past it's expiration", c.entry.c_str());
            zp_log_remove_file(log, c.entry);
        } else if (c.ts > log_valid_time) {
            if (c.ts > log_future_time) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Log file '%s' is too far in the future!", c.entry.c_str());
                zp_log_remove_file(log, c.entry);
            } else {
                const auto ts = static_cast<zp_timestamp>(c.ts);
                result = (result == -1) ? ts : std::min(result, ts);
            }
        }
    }
    return result;
}

std::optional<std::string> zp_log_get_contents_copy(zp_log *log) {
    const char *failure = nullptr;
    std::optional<std::string> contents;
    std::unique_ptr<FILE, int (*)(FILE *)> in(nullptr, &std::fclose);
    if (log == nullptr) {
        failure = "Failed to fetch log contents with error: invalid log reference";
    } else {
        // Opened under the lock, so that a rotation cannot swap the file
        // between choosing and opening it; read after it is released, so that
        // writers never wait for a slow reader. The failure line is written
        // after the release: it may go to this very log.
        std::lock_guard lock(log->mutex);
        if (log->file == nullptr || log->created_ts == 0) {
            failure = "Failed to fetch log contents with error: invalid log reference";
        } else if (const auto path = zp_log_get_full_path_copy(
                       log, zp_log_file_name(*log, static_cast<long long>(log->created_ts)));
                   !path) {
            failure = "Failed to fetch log contents with error: unable to resolve log path";
        } else {
            in.reset(std::fopen(path->c_str(), "rbe"));
            if (!in) failure = "Failed to fetch log contents with error: log failed to open";
        }
    }
    if (in) {
        // Every line is flushed as it is written, so the size seen now ends on
        // a whole line; lines written meanwhile are left for the next request.
        long size = -1;
        if (std::fseek(in.get(), 0, SEEK_END) == 0) size = std::ftell(in.get());
        const long start = size > static_cast<long>(ZP_LOG_CONTENTS_MAX_BYTES)
                               ? size - static_cast<long>(ZP_LOG_CONTENTS_MAX_BYTES)
                               : 0;
        if (size <= 0 || std::fseek(in.get(), start, SEEK_SET) != 0) {
            failure = "Failed to read log file contents";
        } else {
            std::string buffer(static_cast<size_t>(size - start), '\0');
            if (std::fread(buffer.data(), 1, buffer.size(), in.get()) != buffer.size()) {
                failure = "Failed to read log file contents";
            } else {
                // A cut tail starts at the first whole line.
                if (start > 0) {
                    const size_t newline = buffer.find('\n');
                    buffer.erase(0, newline == std::string::npos ? buffer.size() : newline + 1);
                }
                contents = std::move(buffer);
            }
        }
    }
    if (failure != nullptr) zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "%s", failure);
    return contents;
}
