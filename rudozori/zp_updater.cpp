#include "zp_updater.h"

#include "inc/zp_helpers.h"

std::optional<std::string> zp_tmp_folder_path_copy() {
    auto tmp = zp_get_tmp_path_copy();
    if (!tmp) return std::nullopt;
    return zp_extend_path_copy(*tmp, ZP_TMP_FOLDER_NAME);
}
