/*
 * Tests for the tar unpacker, run against archives built byte by byte in memory rather than by an
 * archive tool. The helpers write ustar headers, pad data to 512-byte blocks and add the two zero
 * end blocks, with switches for a wrong size or a broken checksum. The Tarball fixture gives each
 * test a fresh temporary root holding the archive and an "out" extraction folder. It captures
 * stdout so that tests can look for the parser's messages. Other tests call the gzip inflater and
 * the field helpers (octal parsing, name checks, end-of-archive and checksum tests) on their own.
 */
#include "zp_tarball.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zp_helpers.h"

namespace {

// One tar entry as the archive tools write it.
struct Entry {
    Entry(std::string name_, char type_, std::string data_, int mode_ = 0644,
          std::string prefix_ = "", std::optional<uint64_t> size_ = std::nullopt,
          bool break_checksum_ = false)
        : name(std::move(name_)), type(type_), data(std::move(data_)), mode(mode_),
          prefix(std::move(prefix_)), size(size_), break_checksum(break_checksum_) {}
    std::string name;
    char type;
    std::string data;
    int mode;
    std::string prefix;            // ustar prefix field
    std::optional<uint64_t> size;  // header size when it must differ from data
    // When set, header() stores a checksum one larger than the true sum, so the header must fail
    // validation.
    bool break_checksum;
};

// Writes width-1 zero-padded octal digits and leaves the last byte as the block's NUL; for
// example, width 8 and value 0644 give "0000644\0".
void put_octal(std::string &block, size_t at, size_t width, uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    std::memcpy(block.data() + at, text, width - 1);
}

// Builds one 512-byte ustar header: name at 0, mode, uid, gid, size and mtime at 100 to 136,
// checksum at 148, type at 156, magic at 257 and prefix at 345.
std::string header(const Entry &e) {
    std::string block(512, '\0');
    std::memcpy(block.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
    put_octal(block, 100, 8, static_cast<uint64_t>(e.mode));
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, e.size.value_or(e.data.size()));
    put_octal(block, 136, 12, 0);
    block[156] = e.type;
    // Six bytes "ustar\0" followed by version "00", eight bytes in all.
    std::memcpy(block.data() + 257, "ustar\0" "00", 8);
    std::memcpy(block.data() + 345, e.prefix.data(), std::min<size_t>(e.prefix.size(), 155));
    // The checksum is the byte sum of the header taken with its own field filled with spaces, so
    // the field is blanked before summing.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (e.break_checksum) ++sum;
    char text[8];
    // Six octal digits plus the NUL fill seven bytes, and the eighth byte keeps its space.
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(block.data() + 148, text, 7);
    return block;
}

// Each entry's data is padded to a whole block; 1300 bytes leave 1300 % 512 = 276, so 236 zero
// bytes follow, and an empty entry gets no padding.
std::string tar(const std::vector<Entry> &entries, bool end_blocks = true) {
    std::string out;
    for (const Entry &e : entries) {
        out += header(e);
        out += e.data;
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end; with end_blocks false the archive stops right after the last
    // entry's data.
    if (end_blocks) out.append(1024, '\0');
    return out;
}

std::string pax_record(const std::string &key, const std::string &value) {
    // "<length> key=value\n", where length counts itself.
    std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An empty string comes back when gzip() gives nothing.
std::string gzip_text(const std::string &bytes) {
    auto packed = gzip(bytes);
    return packed ? std::string(packed->begin(), packed->end()) : std::string();
}

// The parser reports through stdout, so gtest's capture collects that text for tests to search.
template <typename F>
std::string captured_output(F &&action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Each test gets its own root from mkdtemp, so leftovers from one test cannot satisfy or break the
// checks of another.
class Tarball : public testing::Test {
  protected:
    std::string root;     // holds the archive and the extraction folder
    std::string folder;   // extraction folder
    void SetUp() override {
        const auto tmp = zp_get_tmp_path_copy();
        root = (tmp ? *tmp : std::string("/tmp")) + "/zp_tar_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in the string's own buffer, so root then names the created
        // directory.
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        folder = root + "/out";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    void TearDown() override { zp_delete_directory(root.c_str()); }

    // Runs the parser over the archive bytes; the main file's name or nullopt.
    std::optional<std::string> parse(const std::string &archive, bool *ok, std::string *out) {
        // The archive sits in root, outside the extraction folder, so entries reaching into root
        // can be detected apart from it.
        write_file(root + "/a.tar", archive);
        std::optional<std::string> main_file;
        *out = captured_output([&] { *ok = zp_parse_tar(root + "/a.tar", folder, &main_file); });
        return main_file;
    }
    // lstat is used so that a link counts as present even when its target does not exist.
    bool exists(const std::string &relative) const {
        struct stat st {};
        return lstat((folder + "/" + relative).c_str(), &st) == 0;
    }
    bool exists_in_root(const std::string &relative) const {
        struct stat st {};
        return lstat((root + "/" + relative).c_str(), &st) == 0;
    }
};

}  // namespace

// The first regular entry names the main file, with its "./" removed; the prefix field joins as a
// leading directory, and a mode of 04755 must come out as 0755.
TEST_F(Tarball, FilesAndDirectoriesAreCreatedWithContentAndMaskedModes) {
    // The second file's data holds a block that looks like a header: data is
    // never taken for headers.
    const std::string fake_header = header({"evil", '0', ""});
    bool ok = false;
    std::string out;
    const auto main_file = parse(tar({{"./rudozori", '0', std::string(1300, 'x'), 04755},
                                      {"docs/", '5', "", 0755},
                                      {"docs/readme", '0', fake_header + "tail", 0600},
                                      {"empty", '0', "", 0640},
                                      {"name", '0', "with prefix", 0644, "deep/dir"}}),
                                 &ok, &out);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(main_file, "rudozori");
    EXPECT_EQ(read_file(folder + "/rudozori"), std::string(1300, 'x'));
    EXPECT_EQ(read_file(folder + "/docs/readme"), fake_header + "tail");
    EXPECT_EQ(read_file(folder + "/empty"), "");
    EXPECT_EQ(read_file(folder + "/deep/dir/name"), "with prefix");
    EXPECT_FALSE(exists("evil"));
    struct stat st {};
    ASSERT_EQ(stat((folder + "/rudozori").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-id is never taken from an archive";
    ASSERT_EQ(stat((folder + "/docs/readme").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every case must fail as a whole, give no main file, print its message and leave nothing at
// root/x or in root's parent.
TEST_F(Tarball, ArchivesThatAreRefusedWriteNothingOutsideTheFolder) {
    const struct {
        const char *why;
        std::vector<Entry> entries;
        const char *message;
    } cases[] = {
        {"parent component", {{"../x", '0', "data"}}, "would leave the update folder"},
        {"parent inside the name", {{"a/../../x", '0', "data"}}, "would leave the update folder"},
        {"absolute name", {{"/tmp/x", '0', "data"}}, "would leave the update folder"},
        {"parent through the prefix", {{"x", '0', "data", 0644, ".."}},
         "would leave the update folder"},
        {"the updater's own script", {{"update.sh", '0', "data"}}, "would leave the update folder"},
        {"the updater's own archive", {{"update.tar.gz", '0', "data"}},
         "would leave the update folder"},
        {"pax header renaming the entry",
         {{"PaxHeaders/x", 'x', pax_record("path", "../../x")}, {"x", '0', "data"}},
         "pax header overrides its path"},
        {"pax header resizing the entry",
         {{"PaxHeaders/x", 'x', pax_record("size", "99")}, {"x", '0', "data"}},
         "pax header overrides its size"},
        {"GNU long name", {{"././@LongLink", 'L', "a-very-long-name"}, {"x", '0', "data"}},
         "long name or link is not supported"},
        {"bad checksum", {{"x", '0', "data", 0644, "", std::nullopt, true}},
         "Invalid header checksum!"},
        {"entry larger than the cap", {{"x", '0', "", 0644, "", ZP_TAR_MAX_ENTRY_SIZE + 1}},
         "is larger than"},
        {"file cut short", {{"x", '0', "data", 0644, "", 5000}}, "is cut short"},
        // A good entry first: one bad entry fails the whole archive all the same.
        {"bad entry after a good one", {{"good", '0', "data"}, {"../x", '0', "data"}},
         "would leave the update folder"},
    };
    // "../x" and "a/../../x" from the folder would land at root/x, and the pax path "../../x"
    // would land in root's parent, which the last two checks cover.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        bool ok = true;
        std::string out;
        const auto main_file = parse(tar(c.entries), &ok, &out);
        EXPECT_FALSE(ok);
        EXPECT_EQ(main_file, std::nullopt);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(exists_in_root("x"));
        EXPECT_FALSE(exists_in_root("../x"));
    }
}

// Global and per-entry pax headers with harmless keys, a symlink with 600 bytes of data and a fifo
// are all passed over, each skipping its padded data.
TEST_F(Tarball, MetaEntriesAndLinksAreSkippedWithTheirData) {
    bool ok = false;
    std::string out;
    const auto main_file =
        parse(tar({{"PaxHeaders/global", 'g', pax_record("comment", "made by a test")},
                   {"PaxHeaders/x", 'x', pax_record("mtime", "1700000000.5")},
                   // A link entry with data: the data is skipped, nothing is created.
                   {"link", '2', std::string(600, 'L')},
                   {"fifo", '6', ""},
                   {"program", '0', "ELF?", 0755}}),
              &ok, &out);
    ASSERT_TRUE(ok) << out;
    // The three skipped entries come before "program", so the main file is the first entry that
    // was actually written.
    EXPECT_EQ(main_file, "program") << "meta entries never become the main file";
    EXPECT_EQ(read_file(folder + "/program"), "ELF?");
    EXPECT_FALSE(exists("link"));
    EXPECT_FALSE(exists("fifo"));
    EXPECT_FALSE(exists("PaxHeaders"));
}

// Covers a missing end marker, an archive holding only a directory, and an archive holding only
// end blocks.
TEST_F(Tarball, EndOfArchiveAndDirectoryOnlyArchives) {
    bool ok = true;
    std::string out;
    // No terminating block: the next header read comes up empty.
    parse(tar({{"x", '0', "data"}}, false), &ok, &out);
    EXPECT_FALSE(ok);
    // The all-zero read past the last entry is not taken as the end here and is reported as a size
    // of 0.
    EXPECT_NE(out.find("Invalid tar header filesize: 0"), std::string::npos) << out;

    const auto main_file = parse(tar({{"only/", '5', "", 0750}}), &ok, &out);
    EXPECT_TRUE(ok) << out;
    // For a directory the main file keeps its trailing slash as stored.
    EXPECT_EQ(main_file, "only/");
    struct stat st {};
    ASSERT_EQ(stat((folder + "/only").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // An empty archive unpacks, with no main file.
    const auto none = parse(std::string(1024, '\0'), &ok, &out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(none, std::nullopt);
}

// zp_extract_archive inflates the .tar.gz and then unpacks it, giving the main file's full path.
TEST_F(Tarball, ExtractArchiveUnpacksGzipAndCleansUpOnlyOnSuccess) {
    const std::string source = root + "/update.tar.gz";
    write_file(source, gzip_text(tar({{"rudozori", '0', "new program", 0755}})));
    std::optional<std::string> main_file;
    captured_output([&] { main_file = zp_extract_archive(source, folder); });
    EXPECT_EQ(main_file, folder + "/rudozori");
    EXPECT_EQ(read_file(folder + "/rudozori"), "new program");
    // The inflated .tar is gone afterwards, and the downloaded .gz is removed only when everything
    // succeeded.
    EXPECT_FALSE(exists("update.tar"));
    EXPECT_FALSE(exists_in_root("update.tar.gz"));

    // A gzip stream cut in half fails, and the download stays for inspection.
    const std::string whole = gzip_text(tar({{"x", '0', std::string(5000, 'q')}}));
    write_file(source, whole.substr(0, whole.size() / 2));
    std::string out = captured_output([&] { main_file = zp_extract_archive(source, folder); });
    EXPECT_EQ(main_file, std::nullopt);
    EXPECT_NE(out.find("Failed to inflate .tar archive"), std::string::npos) << out;
    EXPECT_TRUE(exists_in_root("update.tar.gz"));

    out = captured_output([&] { main_file = zp_extract_archive(root + "/missing.gz", folder); });
    EXPECT_EQ(main_file, std::nullopt);
    EXPECT_NE(out.find("Failed to open source .tar.gz file"), std::string::npos) << out;
}

// zp_gzip_inflate writes at most cap bytes and reports stopping at the cap and bad or cut-off data
// as separate codes.
TEST(TarballInflate, OutputIsCappedAndErrorsAreZlibCodes) {
    const struct {
        const char *why;
        std::string input;
        uint64_t cap;
        int expected;
    } cases[] = {
        {"whole stream", gzip_text("hello"), 100, ZP_INFLATE_OK},
        {"a bomb stops at the cap", gzip_text(std::string(1 << 20, '\0')), 4096,
         ZP_INFLATE_TOO_LARGE},
        {"cut short", gzip_text(std::string(70000, 'a')).substr(0, 20), 1 << 20,
         ZP_INFLATE_DATA_ERROR},
        {"not gzip", std::string("plain text, not compressed"), 100, ZP_INFLATE_DATA_ERROR},
        {"empty", std::string(), 100, ZP_INFLATE_DATA_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The read-only mode means the const_cast string is only read from.
        FILE *in = fmemopen(const_cast<char *>(c.input.data()), c.input.size(), "rb");
        // An empty temporary file serves as the empty input.
        if (c.input.empty()) in = std::tmpfile();
        FILE *out = std::tmpfile();
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(zp_gzip_inflate(in, out, c.cap), c.expected);
        if (c.expected == ZP_INFLATE_OK) {
            EXPECT_EQ(std::ftell(out), 5);
        } else {
            // Even a failing inflate never writes more than the cap, so a bomb stops at 4096
            // bytes.
            EXPECT_LE(static_cast<uint64_t>(std::ftell(out)), c.cap);
        }
        std::fclose(in);
        std::fclose(out);
    }
}

// Octal fields skip leading spaces, stop at the first non-digit and read at most n bytes, so
// "12345678" with n = 4 gives 01234 and "xyz" gives 0.
TEST(TarballFields, OctalValuesNamesAndEndBlocks) {
    const struct {
        const char *field;
        size_t n;
        uint64_t expected;
    } octal[] = {
        {"0000644\0", 8, 0644},  {"   755 \0", 8, 0755}, {"00000000017\0", 12, 017},
        {"xyz\0\0\0\0\0", 8, 0}, {"12345678", 4, 01234}, {"77777777777\0", 12, 077777777777},
    };
    for (const auto &c : octal) EXPECT_EQ(zp_parse_oct_value(c.field, c.n), c.expected) << c.field;

    const struct {
        const char *name;
        std::optional<std::string> expected;
    } names[] = {
        {"rudozori", "rudozori"}, {"./rudozori", "rudozori"}, {"a/b/c", "a/b/c"},
        {"a..b", "a..b"},         {"..", std::nullopt},        {"a/..", std::nullopt},
        {"/abs", std::nullopt},   {"", std::nullopt},          {"./", std::nullopt},
        {"update.tar", std::nullopt}, {"update.sh/x", std::nullopt}, {"sub/update.sh", "sub/update.sh"},
    };
    // Only whole ".." components are refused, so "a..b" passes; the reserved update names are
    // refused only as the first component, so "sub/update.sh" passes.
    for (const auto &c : names) EXPECT_EQ(zp_tar_safe_name(c.name), c.expected) << c.name;

    std::string block(512, '\0');
    EXPECT_TRUE(zp_tar_eof_reached(block.data()));
    // A single nonzero byte, even the last one, means the block is not the end.
    block[511] = 1;
    EXPECT_FALSE(zp_tar_eof_reached(block.data()));
    const std::string good = header({"x", '0', "data"});
    EXPECT_TRUE(zp_tar_valid_checksum(good.data()));
    const std::string bad = header({"x", '0', "data", 0644, "", std::nullopt, true});
    EXPECT_FALSE(zp_tar_valid_checksum(bad.data()));
}
