// zp_updater: self-update and the private folder of this instance.
//
// The service may ask the client to replace its executable (host, path, MD5).
// A request is accepted only when the update_allowed setting is on, it arrived
// over the authenticated stream (or allow_http_updates is on), it is complete
// and well-formed, no update runs, and the attempt limit (three within 12
// hours) allows it. The update thread downloads the gzip tar archive over
// HTTP/1.0 into the private folder (time-outs and size caps throughout),
// checks the MD5, unpacks it (zp_tarball), checks that the main file is an
// executable for this machine, writes it beside the running executable
// (synced, 0755) and leaves a script that, after the orderly shutdown, renames
// it over the old one and starts it with the same arguments in the same
// process. Any failure leaves the running program untouched and running.
//
// Files in this folder are later run by /bin/sh, possibly as root, so the
// folder is never a shared, predictable name: it is made with mkdtemp, only by
// this process, 0700 and owned by us, under $XDG_RUNTIME_DIR or else the
// temporary directory, and re-checked with lstat whenever it is handed out.
//
// Locking: zp_tmp_folder_mutex (inside) guards the remembered folder path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Prefix of the folder's name; mkdtemp completes it.
inline constexpr const char *ZP_TMP_FOLDER_PREFIX = "rudozori-";

// The folder of this instance, made on first use. nullopt (with one log line)
// when no private folder can be made or the one made earlier is no longer ours.
std::optional<std::string> zp_tmp_folder_path_copy();
// Removes the folder made by this instance, if any; the next call of
// zp_tmp_folder_path_copy makes a new one.
void zp_remove_tmp_folder();
// True when path is a directory (not a link), owned by the effective user and
// closed to group and others.
bool zp_folder_is_private(const char *path);

// --- self-update ----------------------------------------------------------------
enum class zp_update_channel { stream, http };

struct zp_update_metadata {
    std::string download_host;            // name or address
    std::string download_port;            // "80" unless the request named one
    std::string download_path;            // starts with "/"
    std::string current_executable_path;  // the running executable
    std::string local_tmp_path;           // the download: <folder>/update.tar.gz
    std::string folder;                   // the private folder
    std::string md5;                      // 32 lowercase hexadecimal digits
};

inline constexpr int ZP_UPDATE_MAX_ATTEMPTS = 3;
inline constexpr double ZP_UPDATE_ATTEMPT_WINDOW_SECS = 43200;
inline constexpr size_t ZP_UPDATE_MAX_PATH = 254;
inline constexpr size_t ZP_UPDATE_MAX_HEADER = 64 * 1024;
inline constexpr uint64_t ZP_UPDATE_MAX_DOWNLOAD = 256ull * 1024 * 1024;
inline constexpr int ZP_UPDATE_READ_TIMEOUT_SECS = 300;
inline constexpr int ZP_UPDATE_DEADLINE_SECS = 600;
inline constexpr int ZP_UPDATE_CONNECT_TIMEOUT_SECS = 10;
// How long shutdown waits for a running update thread.
inline constexpr int ZP_UPDATE_SHUTDOWN_WAIT_SECS = 5;
// The new executable waits beside the old one under this suffix until the
// update script renames it into place.
inline constexpr const char *ZP_UPDATE_STAGED_SUFFIX = ".update";

// Called by the upload channels; returns at once (the work runs on the update
// thread). Refusals other than "one already runs" and the attempt limit get
// one log line.
void zp_handle_update_request(const std::optional<std::string> &host,
                              const std::optional<std::string> &path,
                              const std::optional<std::string> &checksum,
                              zp_update_channel channel);
// Entry of the update thread; ptr is a zp_update_metadata it owns.
void *zp_init_update(void *ptr);
// Download, check, install: the update script's path, or nullopt.
std::optional<std::string> zp_fetch_update(const zp_update_metadata &metadata);
// True when the file's MD5 equals checksum (32 hexadecimal digits, compared whole).
bool zp_validate_md5_sum(const std::string &filename, std::string_view checksum);
// Unpacks the download, stages the new executable and writes the script.
std::optional<std::string> zp_install_update(const zp_update_metadata &metadata);
// A fresh, empty, private directory at path (an old one is removed first).
bool zp_create_directory(const std::string &path);
// Checks on what a request names.
bool zp_update_path_acceptable(std::string_view path);
bool zp_update_md5_acceptable(std::string_view md5);
// True when path is a regular file holding an ELF executable for the same
// class, byte order and machine as the running executable.
bool zp_update_executable_matches(const std::string &path, const std::string &running);
// Asks a running update thread to stop and waits for it (bounded); from then
// on requests are refused and downloads stop, until zp_updater_start.
void zp_updater_shutdown();
// Accepts requests again (called when the client starts).
void zp_updater_start();
