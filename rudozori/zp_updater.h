// zp_updater: the self-update folder. (The download, check and replacement
// come with the updater itself.)
#pragma once

#include <optional>
#include <string>

inline constexpr const char *ZP_TMP_FOLDER_NAME = "rudozori_tmp";

// The temporary folder of updates and restart scripts: the user's temporary
// directory + "/rudozori_tmp". nullopt if the temporary directory is unknown.
std::optional<std::string> zp_tmp_folder_path_copy();
