// zp_tarball: unpacks the gzip-compressed tar archives that carry updates.
//
// An archive comes from the network, so nothing in it is trusted: entry names
// that would leave the extraction folder are refused, links and devices are
// never created, every size is bounded, and one bad entry fails the whole
// archive (a half-unpacked update is never installed). Files are created new,
// never through an existing link.
//
// Keeps no state; used by the update thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t ZP_TAR_BLOCK_SIZE = 512;
// Bounds on what one archive may unpack to: the decompressed tar and any one entry.
inline constexpr uint64_t ZP_TAR_MAX_UNPACKED_SIZE = 512ull * 1024 * 1024;
inline constexpr uint64_t ZP_TAR_MAX_ENTRY_SIZE = 256ull * 1024 * 1024;
// File names the updater itself uses in the folder; an archive may not bring them.
inline constexpr const char *ZP_UPDATE_ARCHIVE_NAME = "update.tar.gz";
inline constexpr const char *ZP_UPDATE_TAR_NAME = "update.tar";
inline constexpr const char *ZP_UPDATE_SCRIPT_NAME = "update.sh";

// zlib-style results of zp_gzip_inflate.
inline constexpr int ZP_INFLATE_OK = 0;
inline constexpr int ZP_INFLATE_FILE_ERROR = -1;   // Z_ERRNO
inline constexpr int ZP_INFLATE_DATA_ERROR = -3;   // Z_DATA_ERROR (also a truncated stream)
inline constexpr int ZP_INFLATE_MEMORY_ERROR = -4; // Z_MEM_ERROR
inline constexpr int ZP_INFLATE_TOO_LARGE = -100;  // output beyond max_output

// Unpacks source_file (gzip tar) into extraction_path. The path of the
// archive's main file (its first entry) or nullopt; the intermediate tar and
// the source are deleted on success only.
std::optional<std::string> zp_extract_archive(const std::string &source_file,
                                              const std::string &extraction_path);
// Decompresses a gzip file into a new destination file (replacing an old one).
bool zp_ungzip(const std::string &source_file, const std::string &destination_file);
// One gzip stream from source to dest, at most max_output bytes written.
int zp_gzip_inflate(FILE *source, FILE *dest, uint64_t max_output = ZP_TAR_MAX_UNPACKED_SIZE);
// Reads the tar archive and creates its entries under base_path. True only
// when every entry was handled; then *extracted_file_path is the first entry
// created (nullopt when there was none).
bool zp_parse_tar(const std::string &source_file, const std::string &base_path,
                  std::optional<std::string> *extracted_file_path);
// Creates base_path/relative_file_path from the next file_size bytes of
// source_fp (whole blocks are consumed) and gives it mode & 0777.
bool zp_extract_file(const std::string &base_path, const std::string &relative_file_path, int mode,
                     FILE *source_fp, uint64_t file_size);
// Creates base_path/relative_dir_path (and missing parents, 0755); an existing
// directory is fine.
bool zp_extract_directory(const std::string &base_path, const std::string &relative_dir_path,
                          int mode);
// Octal number within at most n characters: leading non-octal characters are
// skipped, the digits up to the next non-octal character are taken.
uint64_t zp_parse_oct_value(const char *p, size_t n);
// True when the header block's checksum field matches its bytes.
bool zp_tar_valid_checksum(const char *p);
// True when the block is all zero bytes (the end of the archive).
bool zp_tar_eof_reached(const char *p);
// The entry name as it will be created, relative to the extraction folder:
// leading "./" removed. nullopt for a name that is empty, absolute, holds a
// ".." component or names one of the updater's own files.
std::optional<std::string> zp_tar_safe_name(std::string_view name);
