/*
 * Reads the realtime and monotonic clocks as timespecs or as double seconds, and moves timestamps
 * between the two clocks using one matching pair of current readings. It also trims, splits and
 * compares strings, joins paths, and wraps a few file-system calls. The gzip and gunzip functions
 * tie their z_stream to a unique_ptr whose deleter calls deflateEnd or inflateEnd, so every return
 * after a successful init frees the stream. No function keeps state between calls.
 */
#include "zp_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "zp_log_manager.h"

namespace {
// Whole seconds plus nanoseconds as a fraction: {5, 250000000} gives 5.25.
zp_timestamp zp_timespec_secs(const struct timespec &ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

void zp_current_utc_time(struct timespec *result) { clock_gettime(CLOCK_REALTIME, result); }

zp_timestamp zp_current_utc_time_secs() {
    struct timespec ts {};
    zp_current_utc_time(&ts);
    return zp_timespec_secs(ts);
}

void zp_current_monotonic_time(struct timespec *result) { clock_gettime(CLOCK_MONOTONIC, result); }

zp_timestamp zp_current_monotonic_time_secs() {
    struct timespec ts {};
    zp_current_monotonic_time(&ts);
    return zp_timespec_secs(ts);
}

// Adds the gap between the two clocks: monotonic 100.0 with a current monotonic 150.0 and a
// current epoch 1000.0 gives 950.0. Both current values should be read at nearly the same moment,
// or their gap shifts the result.
zp_timestamp zp_monotonic_time_to_utc(zp_timestamp monotonic_ts, zp_timestamp current_monotonic_ts,
                                      zp_timestamp current_epoch_ts) {
    return monotonic_ts - current_monotonic_ts + current_epoch_ts;
}

// The inverse shift: epoch 950.0 with the same pair (150.0, 1000.0) gives monotonic 100.0.
zp_timestamp zp_utc_time_to_monotonic(zp_timestamp epoch_ts, zp_timestamp current_monotonic_ts,
                                      zp_timestamp current_epoch_ts) {
    return epoch_ts - current_epoch_ts + current_monotonic_ts;
}

void zp_sleep(int milliseconds) {
    if (milliseconds <= 0) return;
    // Splits milliseconds into seconds and nanoseconds: 2500 gives {2, 500000000}.
    struct timespec req {
        milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
    };
    // On an interrupt nanosleep writes the time still left back into req, so the loop sleeps only
    // the remainder instead of starting over.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
}

bool zp_str_equal(const char *str1, const char *str2) {
    if (str1 == nullptr || str2 == nullptr) return str1 == str2;
    return std::strcmp(str1, str2) == 0;
}

std::optional<std::string> zp_trim_string(std::string_view input) {
    // Only 0x20 counts as blank here, so an empty input or one made only of spaces finds npos.
    const auto first = input.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = input.find_last_not_of(' ');
    // last is never before first because a non-space exists: "  ab " gives first 2 and last 3, so
    // the result is "ab".
    return std::string(input.substr(first, last - first + 1));
}

std::string_view zp_trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> zp_split_list(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        // Without a comma, substr(0, npos) takes the rest and the loop ends after it. For "a, ,b"
        // the blank middle item is skipped, giving "a" and "b". A trailing comma leaves an empty
        // view, which ends the loop.
        const size_t comma = list.find(',');
        const std::string_view item = zp_trim_blanks(list.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return items;
}

bool zp_generate_tm_from_ymdhms_string(const char *date, struct tm *timestamp) {
    if (date == nullptr || timestamp == nullptr) return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    float seconds = 0;
    // sscanf returns how many fields it converted; unless all six match, timestamp is left
    // untouched.
    if (std::sscanf(date, "%d/%d/%d %d:%d:%f", &year, &month, &day, &hour, &minute, &seconds) !=
        6)
        return false;
    timestamp->tm_year = year - 1900;
    timestamp->tm_mon = month - 1;
    timestamp->tm_mday = day;
    timestamp->tm_hour = hour;
    timestamp->tm_min = minute;
    timestamp->tm_sec = static_cast<int>(seconds);
    // -1 lets mktime work out whether daylight saving applies.
    timestamp->tm_isdst = -1;
    return true;
}

std::string zp_extend_path_copy(std::string_view base_path, const char *path) {
    std::string result(base_path);
    if (path == nullptr) return result;
    // The root already ends in a separator: ("/", "etc") gives "/etc", while ("/home", "etc")
    // gives "/home/etc".
    if (base_path != "/") result += '/';
    result += path;
    return result;
}

std::optional<std::string> zp_extend_path_from_cwd_copy(const char *path) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    return zp_extend_path_copy(cwd, path);
}

std::optional<std::string> zp_get_executable_path_copy() {
    char buf[PATH_MAX];
    // readlink does not write a terminating NUL, so the string is built from the returned length
    // n.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> zp_get_tmp_path_copy() {
    const char *env = std::getenv("TMPDIR");
    std::string tmp = (env != nullptr && *env != '\0') ? env : "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    return tmp;
}

int zp_mkdir(const char *path, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // mkdir has already set errno when it fails.
    return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

int zp_delete_directory(const char *path) {
    if (path == nullptr) return -1;
    std::error_code ec;
    // remove_all never follows symbolic links; it removes the link itself.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return -1;
    const auto removed = std::filesystem::remove_all(path, ec);
    // With the error_code overload, remove_all reports failure through ec and returns
    // uintmax_t(-1). A count of zero means nothing was removed.
    return (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1)) ? -1 : 0;
}

bool zp_file_exists(const char *filename) {
    if (filename == nullptr) return false;
    struct stat st {};
    return stat(filename, &st) == 0;
}

namespace {
struct zp_deflate_end {
    void operator()(z_stream *s) const { deflateEnd(s); }
};
struct zp_inflate_end {
    void operator()(z_stream *s) const { inflateEnd(s); }
};
}  // namespace

std::optional<std::vector<uint8_t>> gzip(std::string_view input) {
    z_stream stream{};
    // windowBits 31 (15 + 16) selects the gzip container instead of raw zlib; memLevel is 6.
    int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 6, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "deflateInit2 failed with errno: %d",
                          rc);
        return std::nullopt;
    }
    std::unique_ptr<z_stream, zp_deflate_end> guard(&stream);
    // The buffer never grows. If Z_FINISH cannot complete within twice deflateBound, the loop
    // stops with avail_out at 0 and the result is nullopt.
    std::vector<uint8_t> out(2 * deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    do {
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        rc = deflate(&stream, Z_FINISH);
    } while (rc == Z_OK && stream.avail_out > 0);
    if (rc != Z_STREAM_END) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "JSON zlib compression failed with errno: %d", rc);
        return std::nullopt;
    }
    // Shrinks the buffer to the bytes deflate actually produced.
    out.resize(stream.total_out);
    return out;
}

std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> input, size_t max_output) {
    if (input.empty()) return std::nullopt;
    z_stream stream{};
    int rc = inflateInit2(&stream, 31);
    if (rc != Z_OK) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "inflateInit2 failed with errno: %d",
                          rc);
        return std::nullopt;
    }
    std::unique_ptr<z_stream, zp_inflate_end> guard(&stream);
    // A 100-byte input with the default limit starts at 200 bytes. The extra byte above max_output
    // lets output that passes the limit be noticed instead of fitting exactly.
    std::vector<uint8_t> out(std::min(std::max<size_t>(2 * input.size(), 64), max_output + 1));
    stream.next_in = const_cast<Bytef *>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    for (;;) {
        if (stream.total_out >= out.size()) {
            if (out.size() > max_output) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "gunzip output exceeds the limit of %zu bytes, discarded",
                                  max_output);
                return std::nullopt;
            }
            // Grows by half, capped at max_output + 1. With max_output 100, a full 101-byte buffer
            // proves the output is over the limit, and the next pass returns nullopt.
            out.resize(std::min(out.size() + out.size() / 2, max_output + 1));
        }
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        rc = inflate(&stream, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) {
            // A stream can end exactly in the extra byte, so the limit is checked once more here.
            if (stream.total_out > max_output) return std::nullopt;
            out.resize(stream.total_out);
            return out;
        }
        // Z_BUF_ERROR with input left means only that the output buffer is full.
        if (rc == Z_BUF_ERROR && stream.avail_out == 0) continue;
        if (rc != Z_OK) return std::nullopt;
        if (stream.avail_in == 0 && stream.avail_out > 0) return std::nullopt;  // truncated stream
    }
}
