#include "zp_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"

namespace {
std::mutex zp_tmp_folder_mutex;
std::optional<std::string> zp_tmp_folder;

// Why nobody else could be kept from renaming, removing or replacing a folder
// of ours in this parent; nullptr when the parent is safe: a directory owned
// by us or root, and either closed to others' writes or sticky.
const char *zp_parent_refusal(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "writable by others";
    return nullptr;
}

std::vector<std::string> zp_tmp_folder_bases() {
    std::vector<std::string> bases;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') bases.emplace_back(runtime);
    if (auto tmp = zp_get_tmp_path_copy()) bases.push_back(std::move(*tmp));
    return bases;
}
}  // namespace

bool zp_folder_is_private(const char *path) {
    struct stat st {};
    if (path == nullptr || lstat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
           (st.st_mode & S_IRWXU) == S_IRWXU;
}

std::optional<std::string> zp_tmp_folder_path_copy() {
    std::lock_guard lock(zp_tmp_folder_mutex);
    if (zp_tmp_folder) {
        if (zp_folder_is_private(zp_tmp_folder->c_str())) return zp_tmp_folder;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "The temporary folder '%s' is no longer private to this process and "
                          "will not be used",
                          zp_tmp_folder->c_str());
        zp_tmp_folder.reset();
        return std::nullopt;
    }
    std::string tried;
    for (const std::string &base : zp_tmp_folder_bases()) {
        if (const char *refusal = zp_parent_refusal(base)) {
            tried += " '" + base + "' (" + refusal + ")";
            continue;
        }
        std::string path = zp_extend_path_copy(base, ZP_TMP_FOLDER_PREFIX) + "XXXXXX";
        if (mkdtemp(path.data()) == nullptr) {
            tried += " '" + base + "' (" + std::strerror(errno) + ")";
            continue;
        }
        // mkdtemp asks for 0700, but a umask may have taken bits away.
        if (chmod(path.c_str(), 0700) != 0 || !zp_folder_is_private(path.c_str())) {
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
    if (!zp_tmp_folder) return;
    // Only a folder that is still ours: never follow a link somewhere else.
    if (zp_folder_is_private(zp_tmp_folder->c_str())) zp_delete_directory(zp_tmp_folder->c_str());
    zp_tmp_folder.reset();
}
