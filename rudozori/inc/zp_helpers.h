// zp_helpers: small services shared by every module — the two clocks and the
// conversions between them, string and path helpers, the client version text,
// gzip/gunzip of buffers and a few file-system operations.
//
// Owns no shared state and takes no lock; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Seconds as a double. Holds either UTC seconds since the Unix epoch or
// monotonic seconds since an arbitrary origin; the producing function says which.
using zp_timestamp = double;

inline constexpr double ZP_CLIENT_VERSION_MAJOR = 5.0;
// Defined in zp_version.cpp, alone there so that a build can carry another
// number (the update tests make such a build).
extern const int ZP_CLIENT_BUILD_NUMBER;
// The service chooses update packages by this name, so a Linux build must never
// claim to be the desktop build.
inline constexpr const char *ZP_CLIENT_ARCHITECTURE = "linux";

// Default cap on what gunzip may produce from data that came over the network:
// a small packet must not inflate into gigabytes.
inline constexpr size_t ZP_GUNZIP_DEFAULT_LIMIT = 64u * 1024u * 1024u;

// --- clocks ---------------------------------------------------------------
void zp_current_utc_time(struct timespec *result);
zp_timestamp zp_current_utc_time_secs();
void zp_current_monotonic_time(struct timespec *result);
zp_timestamp zp_current_monotonic_time_secs();
zp_timestamp zp_monotonic_time_to_utc(zp_timestamp monotonic_ts, zp_timestamp current_monotonic_ts,
                                      zp_timestamp current_epoch_ts);
zp_timestamp zp_utc_time_to_monotonic(zp_timestamp epoch_ts, zp_timestamp current_monotonic_ts,
                                      zp_timestamp current_epoch_ts);
void zp_sleep(int milliseconds);

// --- strings --------------------------------------------------------------
// True when both are null, false when exactly one is, else byte equality.
bool zp_str_equal(const char *str1, const char *str2);
// A copy without leading and trailing 0x20 characters (tabs are kept);
// nullopt for an empty input or one made of spaces only.
std::optional<std::string> zp_trim_string(std::string_view input);
// The text without leading and trailing spaces and tabs.
std::string_view zp_trim_blanks(std::string_view text);
// The non-empty, blank-trimmed items of a comma-separated list, in order.
std::vector<std::string> zp_split_list(std::string_view list);
// Parses "%d/%d/%d %d:%d:%f" (year/month/day hour:minute:seconds). False unless
// all six fields were read. The fraction of the seconds is dropped.
bool zp_generate_tm_from_ymdhms_string(const char *date, struct tm *timestamp);
// "5.0.161"
std::string zp_get_client_version_copy();

// --- paths ----------------------------------------------------------------
// base_path + "/" + path; the root "/" is joined without a second separator;
// a null path gives a copy of base_path.
std::string zp_extend_path_copy(std::string_view base_path, const char *path);
// The current working directory extended by path; nullopt if it cannot be read.
std::optional<std::string> zp_extend_path_from_cwd_copy(const char *path);
// Full path of the running executable (/proc/self/exe).
std::optional<std::string> zp_get_executable_path_copy();
// $TMPDIR or /tmp, never with a trailing "/" (the root stays "/").
std::optional<std::string> zp_get_tmp_path_copy();

// --- file system ----------------------------------------------------------
// Creates one directory; 0 on success, -1 with errno on failure.
int zp_mkdir(const char *path, int mode);
// Removes a directory with everything in it (symbolic links are removed, never
// followed). 0 on success, -1 when nothing or not everything was removed.
int zp_delete_directory(const char *path);
bool zp_file_exists(const char *filename);

// --- compression (zlib, gzip container) -----------------------------------
// Compresses input into a gzip stream; nullopt on failure (one log line).
std::optional<std::vector<uint8_t>> gzip(std::string_view input);
// Decompresses one gzip stream. nullopt when the input is not a complete gzip
// stream or when the output would exceed max_output bytes (one log line).
std::optional<std::vector<uint8_t>> gunzip(std::span<const uint8_t> input,
                                           size_t max_output = ZP_GUNZIP_DEFAULT_LIMIT);
