/*
 * Unit tests for the shared helpers: trimming and comparing strings, joining paths, finding the
 * temporary directory, parsing dates, converting clocks, gzip packing and unpacking, and removing
 * directories. Each test calls a helper with fixed inputs and checks the exact result. Tests that
 * touch TMPDIR or the file system put back or remove what they changed.
 */
#include "zp_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

// Only the space character is stripped, so tabs survive. An input that is empty or all spaces
// yields no value rather than an empty string.
TEST(Helpers, TrimRemovesOnlySpaces) {
    const struct {
        const char *in;
        std::optional<std::string> out;
    } cases[] = {
        {"", std::nullopt},       {"   ", std::nullopt},   {" a ", "a"},
        {"\tb\t", "\tb\t"},       {"  x y  ", "x y"},      {"z", "z"},
    };
    for (const auto &c : cases) EXPECT_EQ(zp_trim_string(c.in), c.out) << "input '" << c.in << "'";
}

TEST(Helpers, StringEqualityTreatsNullAsOwnValue) {
    EXPECT_TRUE(zp_str_equal(nullptr, nullptr));
    EXPECT_FALSE(zp_str_equal("", nullptr));
    EXPECT_FALSE(zp_str_equal(nullptr, ""));
    EXPECT_TRUE(zp_str_equal("abc", "abc"));
    EXPECT_FALSE(zp_str_equal("abc", "abcd"));
}

TEST(Helpers, ExtendPathJoinsWithOneSeparator) {
    EXPECT_EQ(zp_extend_path_copy("/var/log", "a.log"), "/var/log/a.log");
    // Joining onto the root does not double the separator: "/" plus "a.log" gives "/a.log".
    EXPECT_EQ(zp_extend_path_copy("/", "a.log"), "/a.log");
    EXPECT_EQ(zp_extend_path_copy("/var/log", nullptr), "/var/log");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(zp_extend_path_from_cwd_copy("x"), std::string(cwd) + "/x");
}

TEST(Helpers, TmpPathHasNoTrailingSeparator) {
    const char *saved = std::getenv("TMPDIR");
    // The old value is copied before the loop so TMPDIR can be restored afterwards, or unset if it
    // was absent.
    const std::string keep = saved ? saved : "";
    const struct {
        const char *env;
        const char *expected;
    } cases[] = {{"/var/tmp/", "/var/tmp"}, {"/var/tmp//", "/var/tmp"}, {"/", "/"}, {"", "/tmp"}};
    for (const auto &c : cases) {
        setenv("TMPDIR", c.env, 1);
        EXPECT_EQ(zp_get_tmp_path_copy(), c.expected) << c.env;
    }
    if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}

TEST(Helpers, ParsesSbsDateTime) {
    struct tm t {};
    ASSERT_TRUE(zp_generate_tm_from_ymdhms_string("2017/03/01 10:20:30.5", &t));
    // struct tm counts years from 1900 and months from 0, so 2017 becomes 117 and March becomes 2.
    // The .5 second is dropped, and tm_isdst is left at -1 (unknown).
    EXPECT_EQ(t.tm_year, 117);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 10);
    EXPECT_EQ(t.tm_min, 20);
    EXPECT_EQ(t.tm_sec, 30);
    EXPECT_EQ(t.tm_isdst, -1);
    EXPECT_FALSE(zp_generate_tm_from_ymdhms_string("2017/03/01 10:20", &t));
    EXPECT_FALSE(zp_generate_tm_from_ymdhms_string(nullptr, &t));
}

TEST(Helpers, VersionAndClockConversions) {
    EXPECT_EQ(zp_get_client_version_copy(), "5.0.161");
    // A monotonic time 10 s past the reference 100.0 maps to the reference UTC plus 10, and the
    // inverse maps it back.
    EXPECT_DOUBLE_EQ(zp_monotonic_time_to_utc(110.0, 100.0, 1.7e9), 1.7e9 + 10.0);
    EXPECT_DOUBLE_EQ(zp_utc_time_to_monotonic(1.7e9 + 10.0, 100.0, 1.7e9), 110.0);
    const double a = zp_current_monotonic_time_secs();
    zp_sleep(20);
    const double b = zp_current_monotonic_time_secs();
    EXPECT_GE(b - a, 0.019);
    EXPECT_NEAR(zp_current_utc_time_secs(), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Helpers, GzipRoundTripsAndIsAGzipStream) {
    std::string text;
    // A fixed seed gives the same input on every run. Four letters give text that compresses
    // without being trivial.
    std::mt19937 rng(7);
    for (int i = 0; i < 50000; ++i) text += static_cast<char>('a' + rng() % 4);
    auto packed = gzip(text);
    ASSERT_TRUE(packed.has_value());
    // 18 bytes is the smallest possible gzip stream: a 10-byte header and an 8-byte trailer.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], 0x1f);  // gzip magic: the container, not raw zlib
    EXPECT_EQ((*packed)[1], 0x8b);
    auto unpacked = gunzip(*packed);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), text);

    auto empty = gzip("");
    ASSERT_TRUE(empty.has_value());
    auto back = gunzip(*empty);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->empty());
}

TEST(Helpers, GunzipRefusesBadTruncatedAndOversizedInput) {
    const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
    EXPECT_FALSE(gunzip(garbage).has_value());
    EXPECT_FALSE(gunzip(std::span<const uint8_t>()).has_value());

    auto packed = gzip(std::string(10000, 'q'));
    ASSERT_TRUE(packed.has_value());
    std::vector<uint8_t> truncated(packed->begin(), packed->begin() + packed->size() / 2);
    EXPECT_FALSE(gunzip(truncated).has_value());

    // A few kilobytes that inflate to 8 MB must stop at the cap.
    auto bomb = gzip(std::string(8 * 1024 * 1024, '\0'));
    ASSERT_TRUE(bomb.has_value());
    EXPECT_LT(bomb->size(), 20000u);
    // The second argument caps the unpacked size. With a 1 MiB cap the 8 MiB output is refused;
    // with exactly 8 MiB it fits.
    EXPECT_FALSE(gunzip(*bomb, 1024 * 1024).has_value());
    EXPECT_TRUE(gunzip(*bomb, 8 * 1024 * 1024).has_value());
}

TEST(Helpers, DeleteDirectoryRemovesTreeButNeverFollowsLinks) {
    char tmpl[] = "/tmp/zp_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root(tmpl);
    const fs::path victim = root / "victim", outside = root / "outside";
    fs::create_directories(victim / "sub");
    fs::create_directories(outside);
    std::ofstream(victim / "sub" / "f.txt") << "x";
    std::ofstream(outside / "keep.txt") << "keep";
    // A directory symlink inside the tree points at a sibling. Removing the tree must delete the
    // link itself and leave keep.txt in place.
    fs::create_directory_symlink(outside, victim / "link");

    EXPECT_TRUE(zp_file_exists((victim / "sub" / "f.txt").c_str()));
    EXPECT_EQ(zp_delete_directory(victim.c_str()), 0);
    EXPECT_FALSE(zp_file_exists(victim.c_str()));
    EXPECT_TRUE(zp_file_exists((outside / "keep.txt").c_str()));
    // The call returns -1 once the directory is gone. zp_mkdir likewise gives 0 on creation and -1
    // when the directory already exists.
    EXPECT_EQ(zp_delete_directory(victim.c_str()), -1);  // nothing left to remove
    EXPECT_EQ(zp_mkdir(victim.c_str(), 0700), 0);
    EXPECT_EQ(zp_mkdir(victim.c_str(), 0700), -1);
    fs::remove_all(root);
}
