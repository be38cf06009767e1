// zp_updater: the private folder of this instance for restart and update
// scripts. (The download, check and replacement come with the updater itself.)
//
// Files in this folder are later run by /bin/sh, possibly as root, so the
// folder is never a shared, predictable name: it is made with mkdtemp, only by
// this process, 0700 and owned by us, under $XDG_RUNTIME_DIR or else the
// temporary directory, and re-checked with lstat whenever it is handed out.
//
// Locking: zp_tmp_folder_mutex (inside) guards the remembered folder path.
#pragma once

#include <optional>
#include <string>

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
