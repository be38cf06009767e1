// An update archive comes from the network: whatever its bytes, unpacking must
// neither crash nor write outside the extraction folder. Input starting with
// the gzip magic goes through decompression first (as a download does);
// anything else is read as a tar archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "inc/zp_helpers.h"
#include "inc/zp_tarball.h"

namespace {

std::string work_folder() {
    static const std::string folder = [] {
        const auto tmp = zp_get_tmp_path_copy();
        std::string path = (tmp ? *tmp : std::string("/tmp")) + "/zp_fuzz_tar_XXXXXX";
        if (mkdtemp(path.data()) == nullptr) std::abort();
        return path;
    }();
    static const bool cleanup = [] {
        std::atexit([] { zp_delete_directory(work_folder().c_str()); });
        return true;
    }();
    (void)cleanup;
    return folder;
}

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string root = work_folder();
    const std::string out = root + "/out";
    zp_delete_directory(out.c_str());
    if (mkdir(out.c_str(), 0700) != 0) std::abort();
    const bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    const std::string input = root + (gzipped ? "/in.tar.gz" : "/in.tar");
    FILE *f = std::fopen(input.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    if (gzipped) {
        zp_extract_archive(input, out);
    } else {
        std::optional<std::string> main_file;
        zp_parse_tar(input, out, &main_file);
    }
    // Only the input file (or nothing, once unpacked) and the folder beside it.
    for (const std::string &name : names_in(root))
        if (name != "." && name != ".." && name != "out" && name != "in.tar" &&
            name != "in.tar.gz")
            std::abort();
    unlink(input.c_str());
    return 0;
}
