/*
 * Keeps one private temporary folder per process and runs self-updates inside it.
 * zp_tmp_folder_path_copy makes the folder with mkdtemp under a parent that passes
 * zp_parent_refusal, remembers it under zp_tmp_folder_mutex and re-checks it on each call.
 * zp_handle_update_request vets a request, counts attempts and starts a detached thread in
 * zp_init_update. That thread calls zp_fetch_update (download and MD5), which calls
 * zp_install_update (unpack, ELF check, staging, script). zp_update_stop makes the thread give up,
 * and zp_update_running lets zp_updater_shutdown wait for it.
 */
#include "zp_updater.h"

#include <fcntl.h>
#include <mbedtls/md5.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "data/zp_http_data_proxy.h"
#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_networking.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_tarball.h"
#include "inc/zp_thread_manager.h"
#include "zp_client.h"

namespace {
// Held across the whole creation, so two concurrent callers cannot make two folders.
std::mutex zp_tmp_folder_mutex;
// nullopt until a folder is made, and again after removal or after a failed privacy re-check.
std::optional<std::string> zp_tmp_folder;

// Why nobody else could be kept from renaming, removing or replacing a folder
// of ours in this parent; nullptr when the parent is safe: a directory owned
// by us or root, and either closed to others' writes or sticky.
const char *zp_parent_refusal(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
    // The sticky bit lets others add entries but not rename or delete ours: a mode of 1777 passes,
    // while 0777 without it is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "writable by others";
    return nullptr;
}

// The order sets the preference: the runtime directory first, then the temporary path. A relative
// XDG_RUNTIME_DIR is skipped.
std::vector<std::string> zp_tmp_folder_bases() {
    std::vector<std::string> bases;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') bases.emplace_back(runtime);
    if (auto tmp = zp_get_tmp_path_copy()) bases.push_back(std::move(*tmp));
    return bases;
}
}  // namespace

// lstat does not follow links, so a symlink is not a directory and fails. For example, 0700
// passes, while 0750 (group bits) and 0600 (no owner execute) fail.
bool zp_folder_is_private(const char *path) {
    struct stat st {};
    if (path == nullptr || lstat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
           (st.st_mode & S_IRWXU) == S_IRWXU;
}

std::optional<std::string> zp_tmp_folder_path_copy() {
    std::lock_guard lock(zp_tmp_folder_mutex);
    // A remembered folder that fails the check is only forgotten here; the next call goes on to
    // create a fresh one.
    if (zp_tmp_folder) {
        if (zp_folder_is_private(zp_tmp_folder->c_str())) return zp_tmp_folder;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "The temporary folder '%s' is no longer private to this process and "
                          "will not be used",
                          zp_tmp_folder->c_str());
        zp_tmp_folder.reset();
        return std::nullopt;
    }
    // Gathers one reason per rejected parent, for the single log line at the end.
    std::string tried;
    for (const std::string &base : zp_tmp_folder_bases()) {
        if (const char *refusal = zp_parent_refusal(base)) {
            tried += " '" + base + "' (" + refusal + ")";
            continue;
        }
        // mkdtemp overwrites the six X characters in place with a unique suffix, which is why the
        // string's own buffer is passed.
        std::string path = zp_extend_path_copy(base, ZP_TMP_FOLDER_PREFIX) + "XXXXXX";
        if (mkdtemp(path.data()) == nullptr) {
            tried += " '" + base + "' (" + std::strerror(errno) + ")";
            continue;
        }
        // mkdtemp asks for 0700, but a umask may have taken bits away.
        if (chmod(path.c_str(), 0700) != 0 || !zp_folder_is_private(path.c_str())) {
            // Removes only the empty folder just made, so a parent that fails leaves nothing
            // behind.
            rmdir(path.c_str());
            tried += " '" + base + "' (not private)";
            continue;
        }
        zp_tmp_folder = path;
        return path;
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "Failed to create a private temporary folder in:%s", tried.c_str());
    return std::nullopt;
}

void zp_remove_tmp_folder() {
    std::lock_guard lock(zp_tmp_folder_mutex);
    // Runs under the mutex, so it cannot race a caller that is creating the folder.
    if (!zp_tmp_folder) return;
    // Only a folder that is still ours: never follow a link somewhere else.
    if (zp_folder_is_private(zp_tmp_folder->c_str())) zp_delete_directory(zp_tmp_folder->c_str());
    zp_tmp_folder.reset();
}

// --- self-update ------------------------------------------------------------------------

namespace {

// Set by zp_updater_shutdown and cleared by zp_updater_start. It is checked before a request is
// accepted, on every pass of the download loop, and after the fetch.
std::atomic<bool> zp_update_stop{false};
// True from just before the update thread is created until zp_init_update returns;
// zp_updater_shutdown polls it.
std::atomic<bool> zp_update_running{false};

// After the orderly shutdown the entry replaces itself with this script:
// /bin/sh update.sh <folder> <executable> <arguments...>. The new executable
// already lies beside the old one, written and synced, so the rename is
// atomic; if it fails the old executable starts again.
const std::string ZP_UPDATE_SCRIPT = std::string(
                                         "#!/bin/sh\n"
                                         "folder=$1\n"
                                         "executable=$2\n"
                                         "shift 2\n"
                                         "sleep 5\n"
                                         "mv -f -- \"$executable") +
                                     ZP_UPDATE_STAGED_SUFFIX +
                                     "\" \"$executable\" || rm -f -- \"$executable" +
                                     ZP_UPDATE_STAGED_SUFFIX +
                                     "\"\n"
                                     "rm -rf -- \"$folder\"\n"
                                     "exec \"$executable\" \"$@\"\n";

// The format attribute lets the compiler check the arguments against fmt.
void zp_log_update(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_log_update(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

// Closes on scope exit. Setting fd to -1 hands the closing over to the code, as zp_fetch_update
// does before validating.
struct zp_fd_closer {
    int fd;
    ~zp_fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// A new file (an old one of that name removed first), never through a link.
int zp_create_new_fd(const std::string &path, mode_t mode) {
    // Unlinking first and then O_EXCL make open fail rather than reuse an existing file or one
    // made in between. O_NOFOLLOW refuses a link at the last component.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// write may take fewer bytes than asked, so the loop resumes where it stopped. EINTR is retried,
// and a 0 return counts as failure so the loop cannot spin.
bool zp_write_fully(int fd, const char *data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies source to a new file at destination, synced and made 0755.
bool zp_stage_executable(const std::string &source, const std::string &destination) {
    const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    zp_fd_closer in_closer{in};
    // Created 0700 and widened to 0755 only after fsync, so group and others see it only once its
    // whole content is on disk.
    const int out = zp_create_new_fd(destination, 0700);
    if (out < 0) return false;
    zp_fd_closer out_closer{out};
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!zp_write_fully(out, buffer.data(), static_cast<size_t>(n))) return false;
    }
    // Both steps must succeed; on failure the caller unlinks the destination.
    return fsync(out) == 0 && fchmod(out, 0755) == 0;
}

struct zp_elf_identity {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    uint16_t type = 0;
    uint16_t machine = 0;
};

// Reads the first 20 header bytes: the magic at 0 to 3, class at 4, data encoding at 5, e_type at
// 16 and e_machine at 18.
std::optional<zp_elf_identity> zp_read_elf_identity(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    zp_fd_closer closer{fd};
    unsigned char header[20] = {};
    if (read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0) return std::nullopt;
    zp_elf_identity id;
    id.elf_class = header[4];
    id.byte_order = header[5];
    // Encoding 1 is read little-endian and any other value big-endian. For example, bytes 0x02
    // 0x00 give 2 little-endian and 512 big-endian.
    const bool little = id.byte_order == 1;
    auto half = [&](size_t at) {
        return static_cast<uint16_t>(little ? header[at] | (header[at + 1] << 8)
                                            : (header[at] << 8) | header[at + 1]);
    };
    id.type = half(16);
    id.machine = half(18);
    return id;
}

}  // namespace

// Blanks, control characters and DEL are refused, so the path can go straight into the request
// line. For example, "/a b" fails, and so does any path over 254 characters.
bool zp_update_path_acceptable(std::string_view path) {
    if (path.empty() || path.size() > ZP_UPDATE_MAX_PATH || path.front() != '/') return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

// Accepts upper- and lower-case digits; both the request handler and the validation lower-case the
// value before comparing.
bool zp_update_md5_acceptable(std::string_view md5) {
    if (md5.size() != 32) return false;
    for (char c : md5)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool zp_update_executable_matches(const std::string &path, const std::string &running) {
    const auto candidate = zp_read_elf_identity(path);
    const auto current = zp_read_elf_identity(running);
    if (!candidate || !current) return false;
    // 2: ET_EXEC, 3: ET_DYN (position-independent executables).
    return (candidate->type == 2 || candidate->type == 3) &&
           candidate->elf_class == current->elf_class &&
           candidate->byte_order == current->byte_order && candidate->machine == current->machine;
}

// Removes whatever is at path first, so files from an earlier attempt cannot mix with the new
// archive. EEXIST is tolerated, but the privacy check then refuses a directory that is not ours.
bool zp_create_directory(const std::string &path) {
    zp_delete_directory(path.c_str());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return zp_folder_is_private(path.c_str());
}

bool zp_validate_md5_sum(const std::string &filename, std::string_view checksum) {
    FILE *file = std::fopen(filename.c_str(), "rbe");
    if (file == nullptr) {
        zp_log_update(DEFAULT, "Failed to open update for checksum validation");
        return false;
    }
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts_ret(&md5);
    unsigned char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) mbedtls_md5_update_ret(&md5, buffer, n);
    // fread returns 0 both at the end and on an error, so ferror tells them apart once the loop
    // has ended.
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    unsigned char digest[16];
    mbedtls_md5_finish_ret(&md5, digest);
    mbedtls_md5_free(&md5);
    char text[33] = {};
    // Each digest byte becomes two lower-case hex digits. Size 3 leaves room for the terminator,
    // so text ends up 32 characters long.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    std::string expected(checksum);
    for (char &c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared whole: a short or empty checksum never passes.
    if (!read_error && zp_update_md5_acceptable(expected) && expected == text) {
        zp_log_update(DEFAULT, "Update passed checksum validation: %s", text);
        return true;
    }
    zp_log_update(DEFAULT, "Update failed checksum validation: %s", text);
    return false;
}

std::optional<std::string> zp_fetch_update(const zp_update_metadata &metadata) {
    const int fd =
        zp_init_tcp_stream_timeout(metadata.download_host.c_str(), metadata.download_port.c_str(),
                                   ZP_UPDATE_CONNECT_TIMEOUT_SECS);
    if (fd < 0) return std::nullopt;
    zp_fd_closer socket_closer{fd};

    // With HTTP/1.0 the server closes after the body, so the end of the stream marks the end of
    // the download.
    const std::string request = "GET " + metadata.download_path + " HTTP/1.0\r\n\r\n";
    if (zp_write(fd, request.data(), request.size(), ZP_IO_MASTER_SERVER) <= 0) {
        zp_log_update(SEVERE, "Failed to write update request");
        return std::nullopt;
    }
    // 0600 inside the private folder; any earlier download of that name is removed first.
    const int out = zp_create_new_fd(metadata.local_tmp_path, 0600);
    if (out < 0) {
        zp_log_update(SEVERE, "Failed to create a temporary update binary on the local filesystem");
        return std::nullopt;
    }
    zp_fd_closer file_closer{out};

    // Monotonic time, so clock changes do not trip the limits. The deadline covers the whole
    // download, while the idle limit counts from the last data received.
    const zp_timestamp start = zp_current_monotonic_time_secs();
    zp_timestamp last_data = start;
    std::string header;
    bool in_body = false;
    uint64_t body_size = 0;
    std::vector<char> buffer(16384);
    for (;;) {
        if (zp_update_stop.load()) {
            zp_log_update(DEFAULT, "Update download stopped: the client is shutting down");
            return std::nullopt;
        }
        const zp_timestamp now = zp_current_monotonic_time_secs();
        if (now - start > ZP_UPDATE_DEADLINE_SECS) {
            zp_log_update(SEVERE, "Update download took longer than %d s and was abandoned",
                          ZP_UPDATE_DEADLINE_SECS);
            return std::nullopt;
        }
        if (now - last_data > ZP_UPDATE_READ_TIMEOUT_SECS) {
            zp_log_update(SEVERE, "Update download received nothing for %d s and was abandoned",
                          ZP_UPDATE_READ_TIMEOUT_SECS);
            return std::nullopt;
        }
        pollfd entry{fd, POLLIN, 0};
        // A one-second poll means the stop flag and both limits are re-checked at least once a
        // second, even when nothing arrives.
        const int ready = poll(&entry, 1, 1000);
        if (ready < 0 && errno != EINTR) {
            zp_log_update(SEVERE, "Update download failed: %s (errno: %d)", std::strerror(errno),
                          errno);
            return std::nullopt;
        }
        // An interrupted poll and an empty second both just go around to the checks again.
        if (ready <= 0) continue;
        const ssize_t n = zp_read(fd, buffer.data(), buffer.size(), ZP_IO_MASTER_SERVER);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            zp_log_update(SEVERE, "Update download failed: %s (errno: %d)", std::strerror(errno),
                          errno);
            return std::nullopt;
        }
        if (n == 0) break;  // HTTP/1.0: the server closes after the body
        last_data = zp_current_monotonic_time_secs();
        std::string_view piece(buffer.data(), static_cast<size_t>(n));
        if (!in_body) {
            // The end of the header may arrive split across reads.
            const size_t before = header.size();
            header.append(piece);
            const size_t end = header.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (header.size() > ZP_UPDATE_MAX_HEADER) {
                    zp_log_update(SEVERE, "Update response header is larger than %zu bytes",
                                  ZP_UPDATE_MAX_HEADER);
                    return std::nullopt;
                }
                continue;
            }
            in_body = true;
            // For example, with 10 header bytes already held and a 100-byte piece, a blank line
            // found at 40 puts the body at header index 44, which is 34 bytes into the piece.
            piece.remove_prefix(end + 4 - before);
        }
        // Only body bytes count toward the 256 MiB cap.
        body_size += piece.size();
        if (body_size > ZP_UPDATE_MAX_DOWNLOAD) {
            zp_log_update(SEVERE, "Update download is larger than %llu bytes and was abandoned",
                          static_cast<unsigned long long>(ZP_UPDATE_MAX_DOWNLOAD));
            return std::nullopt;
        }
        if (!zp_write_fully(out, piece.data(), piece.size())) {
            zp_log_update(SEVERE, "Failed to write the update download: %s (errno: %d)",
                          std::strerror(errno), errno);
            return std::nullopt;
        }
    }
    if (!in_body) {
        zp_log_update(SEVERE, "Update response ended before its header did");
        return std::nullopt;
    }
    // Both are closed before validation so the written file is complete when fopen rereads it. The
    // -1 values keep the closers from closing them a second time.
    close(out);
    file_closer.fd = -1;
    close(fd);
    socket_closer.fd = -1;
    if (!zp_validate_md5_sum(metadata.local_tmp_path, metadata.md5)) return std::nullopt;
    return zp_install_update(metadata);
}

std::optional<std::string> zp_install_update(const zp_update_metadata &metadata) {
    // An "update" subfolder of the private folder, made afresh for each attempt.
    const std::string extraction = zp_extend_path_copy(metadata.folder, "update");
    if (!zp_create_directory(extraction)) {
        zp_log_update(SEVERE, "Failed to create a temporary directory for update");
        return std::nullopt;
    }
    const std::optional<std::string> main_file =
        zp_extract_archive(metadata.local_tmp_path, extraction);
    if (!main_file) return std::nullopt;
    // Compared with the running executable, so an archive built for another class, byte order or
    // machine is refused before anything is staged.
    if (!zp_update_executable_matches(*main_file, metadata.current_executable_path)) {
        zp_log_update(SEVERE,
                      "The update's main file '%s' is not an executable for this machine; update "
                      "refused",
                      main_file->c_str());
        return std::nullopt;
    }
    // Staged in the running executable's own directory, so the script's mv is a rename within one
    // filesystem.
    const std::string staged = metadata.current_executable_path + ZP_UPDATE_STAGED_SUFFIX;
    if (!zp_stage_executable(*main_file, staged)) {
        // errno is saved before logging, which could overwrite it.
        const int error = errno;
        zp_log_update(SEVERE,
                      "Failed to place the new executable beside the running one at '%s': %s "
                      "(errno: %d)",
                      staged.c_str(), std::strerror(error), error);
        unlink(staged.c_str());
        return std::nullopt;
    }
    // When the script cannot be written, the staged file is removed, so nothing is left for a
    // later restart to install.
    if (!zp_write_private_file(metadata.folder, ZP_UPDATE_SCRIPT_NAME, ZP_UPDATE_SCRIPT)) {
        unlink(staged.c_str());
        return std::nullopt;
    }
    return zp_extend_path_copy(metadata.folder, ZP_UPDATE_SCRIPT_NAME);
}

void *zp_init_update(void *ptr) {
    // Takes ownership of the metadata released by zp_handle_update_request and frees it on return.
    std::unique_ptr<zp_update_metadata> metadata(static_cast<zp_update_metadata *>(ptr));
    zp_log_update(DEFAULT, "Received an auto-update request for resource: %s",
                  metadata->download_path.c_str());
    std::optional<std::string> script = zp_fetch_update(*metadata);
    // If shutdown began during the fetch, the staged executable is removed and the update dropped,
    // so the coming restart does not install it.
    if (script && zp_update_stop.load()) {
        unlink((metadata->current_executable_path + ZP_UPDATE_STAGED_SUFFIX).c_str());
        script.reset();
    }
    if (script) {
        zp_set_restart_executable_path(script);
        zp_log_update(DEFAULT, "Update (%s) was successfully applied, restarting...",
                      script->c_str());
        // The flag stays set: this process ends with the update.
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    } else {
        // Clearing the flag on failure lets a later request be accepted, subject to the attempt
        // limit.
        zp_settings_set_is_updating_binary(false);
    }
    // Cleared last, so zp_updater_shutdown stops waiting only after the outcome above is recorded.
    zp_update_running.store(false);
    return nullptr;
}

void zp_handle_update_request(const std::optional<std::string> &host,
                              const std::optional<std::string> &path,
                              const std::optional<std::string> &checksum,
                              zp_update_channel channel) {
    // Settings are checked first, then shutdown, then the request's form; each refusal logs one
    // line.
    if (!zp_settings_get_is_update_allowed()) {
        zp_log_update(VERBOSE, "Ignoring an update request: update_allowed is off");
        return;
    }
    if (channel == zp_update_channel::http && !zp_settings_get_allow_http_updates()) {
        zp_log_update(VERBOSE,
                      "Ignoring an update request from the HTTP upload channel: updates are taken "
                      "from the authenticated stream only (allow_http_updates is off)");
        return;
    }
    if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_TERMINATING ||
        zp_update_stop.load()) {
        zp_log_update(VERBOSE, "Ignoring an update request: the client is shutting down");
        return;
    }
    if (!host || !path || !checksum) {
        zp_log_update(VERBOSE, "Ignoring an incomplete update request (host, path and md5 are "
                               "all needed)");
        return;
    }
    const auto where = zp_data_proxy_parse_upload_host(*host, "The update host");
    if (!where) {
        zp_log_update(VERBOSE, "Ignoring an update request: '%.64s' is not a host",
                      host->c_str());
        return;
    }
    if (!zp_update_path_acceptable(*path)) {
        zp_log_update(VERBOSE,
                      "Ignoring an update request: the path must start with '/', hold no blanks "
                      "or control characters and be at most %zu characters",
                      ZP_UPDATE_MAX_PATH);
        return;
    }
    if (!zp_update_md5_acceptable(*checksum)) {
        zp_log_update(VERBOSE, "Ignoring an update request: the md5 is not 32 hexadecimal digits");
        return;
    }

    // One update at a time; a request meanwhile is dropped silently.
    if (zp_settings.is_updating_binary.exchange(true)) return;

    // For example, attempts at 0, 1 and 2 hours count 1, 2 and 3. A fourth at 5 hours is refused
    // silently, while one at 14 hours (12 after the last recorded time) starts again at 1.
    const double now = zp_current_monotonic_time_secs();
    int attempts = zp_settings_get_update_attempts();
    if (attempts < ZP_UPDATE_MAX_ATTEMPTS) {
        ++attempts;
    } else if (now >= zp_settings_get_last_update_ts() + ZP_UPDATE_ATTEMPT_WINDOW_SECS) {
        attempts = 1;
    } else {
        zp_settings_set_is_updating_binary(false);
        return;
    }
    // Recorded on every accepted attempt, so the 12-hour window runs from the latest one.
    zp_settings_set_last_update_ts(now);
    zp_settings_set_update_attempts(attempts);
    // Clears any script path left by an earlier attempt before this one runs.
    zp_set_restart_executable_path(std::nullopt);

    // fail returns void, so "return fail(...)" both logs and leaves this function.
    auto fail = [](const char *message) {
        zp_log_update(SEVERE, "%s", message);
        zp_settings_set_is_updating_binary(false);
    };
    const auto folder = zp_tmp_folder_path_copy();
    if (!folder) return fail("Failed to fetch temporary directory for update");
    const auto executable = zp_get_executable_path_copy();
    if (!executable) return fail("Failed to determine current executable path for auto update");

    auto metadata = std::make_unique<zp_update_metadata>();
    metadata->download_host = where->host;
    metadata->download_port = where->port;
    metadata->download_path = *path;
    metadata->current_executable_path = *executable;
    metadata->folder = *folder;
    metadata->local_tmp_path = zp_extend_path_copy(*folder, ZP_UPDATE_ARCHIVE_NAME);
    metadata->md5 = *checksum;
    // Lower-cased here so the stored value matches the "32 lowercase" form the metadata promises.
    for (char &c : metadata->md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // Set before the thread exists, so a shutdown that begins at once still waits for it.
    zp_update_running.store(true);
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached: nothing joins the thread, and zp_update_running stands in for a join.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&thread, &attributes, zp_init_update, metadata.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        zp_update_running.store(false);
        zp_log_update(SEVERE, "Failed to create an auto-update thread: %s (errno: %d)",
                      std::strerror(rc), rc);
        zp_settings_set_is_updating_binary(false);
        return;
    }
    // Released only after a successful create; on failure the unique_ptr frees the metadata.
    metadata.release();  // the thread owns it now
}

void zp_updater_shutdown() {
    zp_update_stop.store(true);
    // Up to ZP_UPDATE_SHUTDOWN_WAIT_SECS * 20 sleeps of 50 ms, so 100 sleeps or 5 s. The download
    // loop sees the stop within about one poll second plus one read.
    for (int waited = 0; zp_update_running.load() && waited < ZP_UPDATE_SHUTDOWN_WAIT_SECS * 20;
         ++waited)
        zp_sleep(50);
    if (zp_update_running.load())
        zp_log_update(SEVERE, "The update thread did not stop within %d s",
                      ZP_UPDATE_SHUTDOWN_WAIT_SECS);
}

// Resets only the stop flag; the attempt count and is_updating_binary are left as they are.
void zp_updater_start() { zp_update_stop.store(false); }
