/*
 * Unpacks a gzip-compressed tar update archive into a folder and returns the path of the first
 * entry it created. zp_extract_archive inflates the source into a tar file inside the extraction
 * folder through zp_ungzip and zp_gzip_inflate, which stop once the output passes a size cap.
 * zp_parse_tar then walks the header blocks of ZP_TAR_BLOCK_SIZE bytes. It checks each header's
 * checksum, size, type and name, creates directories and regular files, and skips links and
 * devices. Files are created fresh at 0600 without following links, and they get the archive's
 * permission bits only after their data is written.
 */
#include "zp_tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "zp_helpers.h"
#include "zp_log_manager.h"

namespace {

// Size of both the input and output buffers: each round reads up to this many compressed bytes and
// writes up to this many inflated ones.
constexpr size_t ZP_INFLATE_CHUNK = 16384;
// A pax extended header is a handful of short records.
constexpr uint64_t ZP_TAR_MAX_PAX_SIZE = 64 * 1024;

// Header field offsets and sizes.
constexpr size_t ZP_TAR_NAME = 0, ZP_TAR_NAME_SIZE = 100;
constexpr size_t ZP_TAR_MODE = 100, ZP_TAR_MODE_SIZE = 8;
constexpr size_t ZP_TAR_SIZE = 124, ZP_TAR_SIZE_SIZE = 12;
// When the checksum is summed, these eight bytes count as spaces rather than as their stored
// digits.
constexpr size_t ZP_TAR_CHKSUM = 148, ZP_TAR_CHKSUM_SIZE = 8;
constexpr size_t ZP_TAR_TYPEFLAG = 156;
constexpr size_t ZP_TAR_MAGIC = 257;
// Joined in front of the name with a "/" in zp_parse_tar, and used only when the header carries
// the ustar magic.
constexpr size_t ZP_TAR_PREFIX = 345, ZP_TAR_PREFIX_SIZE = 155;

// The format attribute lets the compiler check the printf arguments of every call.
void zp_log_tar(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_log_tar(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

// The result of fclose is ignored, so callers that write must catch write errors with fflush
// before the pointer is dropped.
struct zp_file_closer {
    void operator()(FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using zp_file_ptr = std::unique_ptr<FILE, zp_file_closer>;

// A new file at path (an old file of that name is removed first); never opened
// through a link. mode is applied at creation.
zp_file_ptr zp_create_new_file(const std::string &path, mode_t mode) {
    // The old file is removed so that O_EXCL below can succeed. ENOENT just means there was
    // nothing to remove, and any other unlink error gives up.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
    // O_EXCL together with O_NOFOLLOW makes open fail rather than follow a link or reuse a file
    // that appeared after the unlink. The process umask still filters mode.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    // No FILE owns the descriptor when fdopen fails, so it is closed here and a null pointer is
    // returned.
    if (f == nullptr) close(fd);
    return zp_file_ptr(f);
}

// Tar text fields are NUL-padded but may fill the whole field with no terminator. memchr keeps the
// read within n, so a 100-byte name with no NUL yields all 100 characters.
std::string zp_field_text(const char *p, size_t n) {
    const void *end = std::memchr(p, '\0', n);
    return std::string(p, end != nullptr ? static_cast<const char *>(end) - p : n);
}

// Bytes of data that follow a header of the given size, in whole blocks.
uint64_t zp_tar_padded(uint64_t size) {
    // Rounds up to whole blocks: 0 stays 0, exactly one block stays one block, and one byte more
    // becomes two blocks.
    return (size + ZP_TAR_BLOCK_SIZE - 1) / ZP_TAR_BLOCK_SIZE * ZP_TAR_BLOCK_SIZE;
}

// Reads and discards the padded data so the stream lands on the next header. A short read means
// the archive is cut short.
bool zp_skip_data(FILE *source, uint64_t size) {
    std::array<char, ZP_TAR_BLOCK_SIZE> block{};
    for (uint64_t left = zp_tar_padded(size); left > 0; left -= ZP_TAR_BLOCK_SIZE)
        if (std::fread(block.data(), 1, block.size(), source) != block.size()) return false;
    return true;
}

// A pax extended header ("<length> <key>=<value>\n" records). The records that
// would change an entry's name or size are not supported: the plain header
// that follows would then describe another file than the archive means.
bool zp_pax_header_acceptable(FILE *source, uint64_t size) {
    // The limit is checked before allocating. The whole padded data is then read so the stream
    // stays aligned on the next header.
    if (size > ZP_TAR_MAX_PAX_SIZE) return false;
    std::vector<char> data(static_cast<size_t>(zp_tar_padded(size)));
    // A size of 0 leaves the vector empty, and nothing is read.
    if (!data.empty() && std::fread(data.data(), 1, data.size(), source) != data.size())
        return false;
    // Only the first size bytes hold records; the padding after them is ignored.
    std::string_view text(data.data(), static_cast<size_t>(size));
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const size_t equals = text.find('=');
        if (space == std::string_view::npos || equals == std::string_view::npos || equals < space)
            return false;
        const std::string_view key = text.substr(space + 1, equals - space - 1);
        if (key == "path" || key == "linkpath" || key == "size") {
            zp_log_tar(SEVERE, "Tar entry refused: pax header overrides its %.*s",
                       static_cast<int>(key.size()), key.data());
            return false;
        }
        // A length that already exceeds the remaining text is invalid anyway. Stopping there keeps
        // the multiplication from overflowing.
        size_t length = 0;
        for (char c : text.substr(0, space)) {
            if (c < '0' || c > '9' || length > text.size()) return false;
            length = length * 10 + static_cast<size_t>(c - '0');
        }
        // The length must reach past the '=' and stay within the text. Since the '=' never sits at
        // offset 0, each record advances the loop. For example, "20 mtime=1234567890\n" has length
        // 20 and equals 8, and moves on by 20 bytes.
        if (length <= equals || length > text.size()) return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace

// Skips leading non-octal characters such as spaces, then reads octal digits until the first
// non-octal one. "0000644" gives 420, and a field of only spaces or NULs gives 0. A saturated
// UINT64_MAX then fails the entry-size check in zp_parse_tar.
uint64_t zp_parse_oct_value(const char *p, size_t n) {
    size_t i = 0;
    while (i < n && (p[i] < '0' || p[i] > '7')) ++i;
    uint64_t value = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Beyond 2^63 the field is nonsense; saturate rather than wrap.
        if (value > (UINT64_MAX >> 3)) return UINT64_MAX;
        value = value * 8 + static_cast<uint64_t>(p[i] - '0');
    }
    return value;
}

// Sums every header byte as unsigned, with the checksum field counted as spaces, and compares the
// sum with the octal value stored in that field.
bool zp_tar_valid_checksum(const char *p) {
    uint64_t sum = 0;
    for (size_t i = 0; i < ZP_TAR_BLOCK_SIZE; ++i) {
        if (i >= ZP_TAR_CHKSUM && i < ZP_TAR_CHKSUM + ZP_TAR_CHKSUM_SIZE)
            sum += ' ';
        else
            sum += static_cast<unsigned char>(p[i]);
    }
    return sum == zp_parse_oct_value(p + ZP_TAR_CHKSUM, ZP_TAR_CHKSUM_SIZE);
}

// zp_parse_tar stops at the first all-zero block and does not look for a second one.
bool zp_tar_eof_reached(const char *p) {
    for (size_t i = 0; i < ZP_TAR_BLOCK_SIZE; ++i)
        if (p[i] != '\0') return false;
    return true;
}

// Strips any number of leading "./" and refuses empty or absolute names. For example, "./bin/x"
// becomes "bin/x", while "a/../b" is refused. Empty components, as in "a//b", pass.
std::optional<std::string> zp_tar_safe_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name.starts_with('/')) return std::nullopt;
    std::string_view rest = name;
    std::string_view first;
    bool first_taken = false;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!first_taken) {
            first = part;
            first_taken = true;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // An entry whose first component is the update archive, the tar or the script name could
    // overwrite those files in the update folder, so it is refused.
    if (first == ZP_UPDATE_ARCHIVE_NAME || first == ZP_UPDATE_TAR_NAME ||
        first == ZP_UPDATE_SCRIPT_NAME)
        return std::nullopt;
    return std::string(name);
}

// Creates the file at 0600 and copies file_size bytes block by block, then applies the archive's
// permission bits.
bool zp_extract_file(const std::string &base_path, const std::string &relative_file_path, int mode,
                     FILE *source_fp, uint64_t file_size) {
    const std::string path = zp_extend_path_copy(base_path, relative_file_path.c_str());
    zp_file_ptr out = zp_create_new_file(path, 0600);
    // Archives need not list a file's folders before the file.
    if (const size_t slash = relative_file_path.rfind('/');
        !out && errno == ENOENT && slash != std::string::npos &&
        zp_extract_directory(base_path, relative_file_path.substr(0, slash), 0755))
        out = zp_create_new_file(path, 0600);
    if (!out) {
        zp_log_tar(SEVERE, "Failed to create '%s': %s (errno: %d)", path.c_str(),
                   std::strerror(errno), errno);
        return false;
    }
    std::array<char, ZP_TAR_BLOCK_SIZE> block{};
    // Whole blocks are always read so the stream ends on the next header; only the used part of
    // the last block is written.
    for (uint64_t left = file_size; left > 0;) {
        if (std::fread(block.data(), 1, block.size(), source_fp) != block.size()) {
            zp_log_tar(SEVERE, "Tar entry '%s' is cut short", relative_file_path.c_str());
            return false;
        }
        const size_t piece = left >= block.size() ? block.size() : static_cast<size_t>(left);
        if (std::fwrite(block.data(), 1, piece, out.get()) != piece) {
            zp_log_tar(SEVERE, "Failed to write '%s'", path.c_str());
            return false;
        }
        left -= piece;
    }
    // An explicit flush is needed here because the closer ignores the result of fclose.
    if (std::fflush(out.get()) != 0) {
        zp_log_tar(SEVERE, "Failed to write '%s'", path.c_str());
        return false;
    }
    // The mode is applied only after writing, so the file stays 0600 meanwhile. The 0777 mask
    // drops setuid, setgid and sticky bits.
    if (fchmod(fileno(out.get()), static_cast<mode_t>(mode) & 0777) != 0) {
        zp_log_tar(VERBOSE, "Failed to chmod: %s", path.c_str());
        return false;
    }
    return true;
}

// Strips one trailing slash and treats EEXIST as success. On ENOENT it creates the parent at 0755
// and retries, so "a/b/c" with none present creates a, then a/b, then a/b/c.
bool zp_extract_directory(const std::string &base_path, const std::string &relative_dir_path,
                          int mode) {
    std::string name = relative_dir_path;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const std::string path = zp_extend_path_copy(base_path, name.c_str());
    const mode_t dir_mode = static_cast<mode_t>(mode) & 0777;
    if (mkdir(path.c_str(), dir_mode) == 0 || errno == EEXIST) return true;
    if (const size_t slash = name.rfind('/'); slash != std::string::npos && errno == ENOENT) {
        if (zp_extract_directory(base_path, name.substr(0, slash), 0755) &&
            (mkdir(path.c_str(), dir_mode) == 0 || errno == EEXIST))
            return true;
    }
    if (errno != EEXIST) {
        zp_log_tar(SEVERE, "Failed to extract directory: %s", path.c_str());
        return false;
    }
    return true;
}

// Returns false at the first refused or failed entry; files already written are left in place. Any
// pax header, however valid, is consumed and otherwise ignored.
bool zp_parse_tar(const std::string &source_file, const std::string &base_path,
                  std::optional<std::string> *extracted_file_path) {
    if (extracted_file_path != nullptr) extracted_file_path->reset();
    // The result of chmod is not checked.
    chmod(base_path.c_str(), 0700);
    zp_file_ptr source(std::fopen(source_file.c_str(), "rbe"));
    if (!source) return false;

    std::optional<std::string> first;
    std::array<char, ZP_TAR_BLOCK_SIZE> header{};
    for (;;) {
        const size_t got = std::fread(header.data(), 1, header.size(), source.get());
        // A read that comes up short before the all-zero end block is treated as a broken archive.
        if (got < header.size()) {
            zp_log_tar(SEVERE, "Invalid tar header filesize: %zu", got);
            return false;
        }
        if (zp_tar_eof_reached(header.data())) break;
        if (!zp_tar_valid_checksum(header.data())) {
            zp_log_tar(SEVERE, "Invalid header checksum!");
            return false;
        }
        // A size in base-256 (high bit set) is only used beyond 8 GiB.
        if ((static_cast<unsigned char>(header[ZP_TAR_SIZE]) & 0x80) != 0) {
            zp_log_tar(SEVERE, "Tar entry size is out of range");
            return false;
        }
        const uint64_t size = zp_parse_oct_value(header.data() + ZP_TAR_SIZE, ZP_TAR_SIZE_SIZE);
        const int mode =
            static_cast<int>(zp_parse_oct_value(header.data() + ZP_TAR_MODE, ZP_TAR_MODE_SIZE) &
                             0777);
        const char type = header[ZP_TAR_TYPEFLAG];
        if (size > ZP_TAR_MAX_ENTRY_SIZE) {
            zp_log_tar(SEVERE, "Tar entry of %llu bytes is larger than %llu bytes",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(ZP_TAR_MAX_ENTRY_SIZE));
            return false;
        }

        // An extended header is checked and consumed, and the loop then reads the plain header it
        // belongs to.
        if (type == 'x' || type == 'g') {
            if (!zp_pax_header_acceptable(source.get(), size)) {
                zp_log_tar(SEVERE, "Unsupported pax header in the tar archive");
                return false;
            }
            continue;
        }
        // GNU long-name and long-link headers would rename the entry that follows, so they are
        // refused.
        if (type == 'L' || type == 'K') {
            zp_log_tar(SEVERE, "Tar entry with a long name or link is not supported");
            return false;
        }

        std::string raw = zp_field_text(header.data() + ZP_TAR_NAME, ZP_TAR_NAME_SIZE);
        // Without the ustar magic, these bytes are not a prefix field.
        if (std::memcmp(header.data() + ZP_TAR_MAGIC, "ustar", 5) == 0) {
            const std::string prefix = zp_field_text(header.data() + ZP_TAR_PREFIX,
                                                     ZP_TAR_PREFIX_SIZE);
            if (!prefix.empty()) raw = prefix + "/" + raw;
        }
        // The folder itself ("./"): nothing to create.
        if (raw == "." || raw == "./") {
            if (!zp_skip_data(source.get(), size)) return false;
            continue;
        }
        // The name is checked after the prefix is joined, so a prefix cannot slip in a ".." or a
        // leading slash.
        const std::optional<std::string> name = zp_tar_safe_name(raw);
        if (!name) {
            zp_log_tar(SEVERE, "Tar entry refused: '%.100s' would leave the update folder",
                       raw.c_str());
            return false;
        }

        bool created = false;
        switch (type) {
            case '1': case '2': case '3': case '4': case '6':
                // Links, devices and FIFOs are never created.
                if (!zp_skip_data(source.get(), size)) return false;
                continue;
            case '5':
                created = zp_extract_directory(base_path, *name, mode);
                // Directory data is normally empty, but it is skipped anyway to stay aligned.
                if (created && !zp_skip_data(source.get(), size)) return false;
                break;
            default:
                // Regular files and every other type: the data is the file.
                created = zp_extract_file(base_path, *name, mode, source.get(), size);
                break;
        }
        if (!created) return false;
        // Skipped entries never count; the first directory or file created is what
        // zp_extract_archive reports.
        if (!first) first = *name;
    }
    if (extracted_file_path != nullptr) *extracted_file_path = first;
    return true;
}

// Inflates one gzip stream from source into dest and stops with ZP_INFLATE_TOO_LARGE once the
// total output exceeds max_output. A local guard calls inflateEnd on every return.
int zp_gzip_inflate(FILE *source, FILE *dest, uint64_t max_output) {
    z_stream stream{};
    // A windowBits of 31 (15 plus 16) makes zlib expect a gzip wrapper.
    if (inflateInit2(&stream, 31) != Z_OK) return ZP_INFLATE_MEMORY_ERROR;
    struct zp_end {
        z_stream *s;
        ~zp_end() { inflateEnd(s); }
    } end{&stream};
    std::vector<unsigned char> in(ZP_INFLATE_CHUNK), out(ZP_INFLATE_CHUNK);
    uint64_t written = 0;
    int rc = Z_OK;
    do {
        stream.avail_in = static_cast<uInt>(std::fread(in.data(), 1, in.size(), source));
        if (std::ferror(source)) return ZP_INFLATE_FILE_ERROR;
        // End of file before Z_STREAM_END means the stream was cut short.
        if (stream.avail_in == 0) return ZP_INFLATE_DATA_ERROR;  // ended before the stream did
        stream.next_in = in.data();
        // The inner loop repeats while the output buffer fills completely, because more output may
        // still be pending for the same input.
        do {
            stream.avail_out = static_cast<uInt>(out.size());
            stream.next_out = out.data();
            rc = inflate(&stream, Z_NO_FLUSH);
            if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) return ZP_INFLATE_DATA_ERROR;
            if (rc == Z_MEM_ERROR) return ZP_INFLATE_MEMORY_ERROR;
            if (rc == Z_STREAM_ERROR) return ZP_INFLATE_DATA_ERROR;
            const size_t have = out.size() - stream.avail_out;
            written += have;
            // The cap is checked before the chunk is written, so no bytes beyond it reach dest.
            if (written > max_output) return ZP_INFLATE_TOO_LARGE;
            if (std::fwrite(out.data(), 1, have, dest) != have || std::ferror(dest))
                return ZP_INFLATE_FILE_ERROR;
        } while (stream.avail_out == 0);
    } while (rc != Z_STREAM_END);
    return ZP_INFLATE_OK;
}

bool zp_ungzip(const std::string &source_file, const std::string &destination_file) {
    zp_file_ptr source(std::fopen(source_file.c_str(), "rbe"));
    if (!source) {
        zp_log_tar(SEVERE, "Failed to open source .tar.gz file");
        return false;
    }
    zp_file_ptr dest = zp_create_new_file(destination_file, 0600);
    if (!dest) {
        zp_log_tar(SEVERE, "Failed to open output .tar file");
        return false;
    }
    // The cap is the default declared with zp_gzip_inflate.
    const int rc = zp_gzip_inflate(source.get(), dest.get());
    if (rc == ZP_INFLATE_TOO_LARGE)
        zp_log_tar(SEVERE, "The update archive unpacks to more than %llu bytes",
                   static_cast<unsigned long long>(ZP_TAR_MAX_UNPACKED_SIZE));
    // An explicit flush is needed because the closer ignores the result of fclose.
    if (rc != ZP_INFLATE_OK || std::fflush(dest.get()) != 0) {
        zp_log_tar(SEVERE, "Failed to inflate .tar archive");
        return false;
    }
    return true;
}

// Writes the tar next to the extracted entries under ZP_UPDATE_TAR_NAME, which zp_tar_safe_name
// keeps any entry from replacing. An archive with no entries counts as failure. The tar and the
// source are deleted only on success.
std::optional<std::string> zp_extract_archive(const std::string &source_file,
                                              const std::string &extraction_path) {
    const std::string tar_path = zp_extend_path_copy(extraction_path, ZP_UPDATE_TAR_NAME);
    if (!zp_ungzip(source_file, tar_path)) return std::nullopt;
    std::optional<std::string> name;
    if (!zp_parse_tar(tar_path, extraction_path, &name) || !name) return std::nullopt;
    unlink(tar_path.c_str());
    unlink(source_file.c_str());
    return zp_extend_path_copy(extraction_path, name->c_str());
}
