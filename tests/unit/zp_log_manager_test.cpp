/*
 * Exercises the log manager against a fresh temporary folder per test. It covers exact line
 * formatting, opening a stem_timestamp.log file on first write, and continuing or replacing a
 * recent file according to max_age and new_file_on_open. It also covers culling expired and
 * far-future files, reading back the current file, and folding repeated lines into a count. The
 * fixture saves and nulls the global zp_client_log in SetUp and restores it in TearDown, so cull
 * messages reach stdout unless a test sets it. Written lines carry the wall-clock time, so
 * well_formed checks their shape rather than exact text.
 */
#include "zp_log_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Ages in seconds: one day (24 x 3600) and seven days, the default max age and cull age given to
// make_log.
constexpr long kDay = 86400;
constexpr long kWeek = 604800;

// Whole wall-clock seconds, the same unit as created_ts and the number in a log file's name.
long long now_secs() {
    return static_cast<long long>(std::time(nullptr));
}

// Builds the file name the tests expect the log to use, e.g. stem "a" and 1700 give "a_1700.log".
std::string log_name(const std::string &stem, long long ts) {
    return stem + "_" + std::to_string(ts) + ".log";
}

// A written line: date, time, a dot, microseconds left-justified in six
// columns, a space, the marker in brackets, a space, the message.
bool well_formed(const std::string &line, char marker, const std::string &msg) {
    // Each 'd' must be a digit and every other character must match exactly, covering the first 20
    // columns up to the dot.
    static const std::string shape = "dddd-dd-dd dd:dd:dd.";
    // 31 is the fixed prefix: 20 columns of date, time and dot, 6 microsecond columns, then space,
    // bracket, marker, bracket and space.
    if (line.size() < 31) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    // The six microsecond columns must hold at least one digit followed only by spaces: "42    "
    // passes, while "   42 " and six spaces fail.
    const std::string usec = line.substr(20, 6);
    // find_first_not_of gives npos when all six are digits, and min clamps that to 6, so "123456"
    // passes.
    const size_t digits = std::min(usec.find_first_not_of("0123456789"), usec.size());
    if (digits == 0 || usec.find_first_not_of(' ', digits) != std::string::npos) return false;
    // The message must equal the rest of the line exactly, so an empty message means a line of
    // exactly 31 characters.
    return line.compare(26, 5, std::string(" [") + marker + "] ") == 0 && line.substr(31) == msg;
}

// Newlines are dropped and a trailing newline adds no empty element, so the size equals the number
// of written lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fixture gives each test its own empty folder and a null client log, and undoes both
// afterwards.
class LogManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zp_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // zp_client_log is global, so nulling it keeps one test's cull messages out of another
        // test's log.
        saved_client_log_ = zp_client_log;
        zp_client_log = nullptr;
    }
    void TearDown() override {
        zp_client_log = saved_client_log_;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir_, ec);
    }

    // Without arguments this gives the default stem, a one-day max age and a one-week cull age in
    // the test folder.
    std::unique_ptr<zp_log> make_log(const char *stem = "rudozori-log", long max_age = kDay,
                                     long cull_age = kWeek) {
        // No file is opened here; the first write or zp_log_open does that.
        return zp_log_init(stem, dir_.c_str(), max_age, cull_age);
    }
    void touch(const std::string &name, const std::string &content = "") {
        // Creates or truncates a file, used to plant logs with chosen timestamps before a log is
        // made.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    bool exists(const std::string &name) const { return fs::exists(dir_ + "/" + name); }
    std::string read(const std::string &name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        // A missing file gives an empty string, because the failed stream yields no characters.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        // Only file names are kept, so the set compares directly with log_name results.
        for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
        return names;
    }

    std::string dir_;
    zp_log *saved_client_log_ = nullptr;
};

// --- line format -------------------------------------------------------------

struct FormatCase {
    time_t secs;
    long nsec;
    // Plain int so that values outside the enum, such as 0 and 7 below, can be cast in.
    int level;
    const char *msg;
    const char *expected;
};

// Microseconds are nanoseconds divided by 1000, written without leading zeros and left-aligned in
// six columns. For example, 42000 ns gives "42", four padding spaces, then the separator space.
TEST(LogFormatLine, PadsMicrosecondsWithSpacesAndMarksLevel) {
    const FormatCase cases[] = {
        // 2024-05-01 10:00:00 UTC and 42 microseconds: four padding spaces and the separator.
        {1714557600, 42000, SEVERE, "boom", "2024-05-01 10:00:00.42     [!] boom"},
        {1714557600, 5000, DEFAULT, "x", "2024-05-01 10:00:00.5      [-] x"},
        {1714557600, 999999999, VERBOSE, "v", "2024-05-01 10:00:00.999999 [V] v"},
        // Sub-microsecond nanoseconds are dropped, never rounded up.
        {1709251199, 1999, VERBOSE, "", "2024-02-29 23:59:59.1      [V] "},
        {0, 0, DEFAULT, "epoch", "1970-01-01 00:00:00.0      [-] epoch"},
        // Unknown levels are written as the default marker.
        {0, 120000, 0, "m", "1970-01-01 00:00:00.120    [-] m"},
        {0, 120000, 7, "m", "1970-01-01 00:00:00.120    [-] m"},
    };
    for (const auto &c : cases) {
        // Value-initialised, so any timespec fields not set below are zero.
        struct timespec ts {};
        ts.tv_sec = c.secs;
        ts.tv_nsec = c.nsec;
        // Streaming the expected text names the failing case in the output.
        EXPECT_EQ(zp_log_format_line(ts, static_cast<zp_log_level>(c.level), c.msg), c.expected)
            << c.expected;
    }
}

// --- the null log --------------------------------------------------------------

TEST(LogNullLog, TerminalPrintsLogWritesNothingBothSucceed) {
    // Each gtest CaptureStdout must be paired with GetCapturedStdout before the stream is captured
    // again.
    testing::internal::CaptureStdout();
    // A null log still prints TERMINAL lines, and the call reports success.
    EXPECT_TRUE(zp_log_write_args(nullptr, TERMINAL, VERBOSE, "hello %d", 42));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(split_lines(out).size(), 1u);
    EXPECT_TRUE(well_formed(split_lines(out)[0], 'V', "hello 42")) << out;
    // The trailing newline is checked directly because split_lines hides it.
    EXPECT_EQ(out.back(), '\n');

    testing::internal::CaptureStdout();
    // LOG with no log object prints nothing and still returns true.
    EXPECT_TRUE(zp_log_write_args(nullptr, LOG, SEVERE, "nowhere"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Every other operation on a null log reports failure: an empty result, false, or -1 from
    // cull. Destroy does nothing.
    EXPECT_FALSE(zp_log_get_full_path_copy(nullptr, "a.log"));
    EXPECT_FALSE(zp_log_open(nullptr));
    EXPECT_FALSE(zp_log_close(nullptr));
    EXPECT_EQ(zp_log_cull(nullptr), -1);
    zp_log_destroy(nullptr);
}

// --- writing and continuing ------------------------------------------------------

TEST_F(LogManagerTest, FirstWriteOpensFileNamedAfterCurrentSecond) {
    auto log = make_log();
    ASSERT_TRUE(log);
    // make_log leaves file null; nothing touches the folder until the first write.
    EXPECT_EQ(log->file, nullptr);
    const long long before = now_secs();
    EXPECT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "first %s", "line"));
    const long long after = now_secs();
    ASSERT_NE(log->file, nullptr);
    // A restart replaces the process image: the file must not leak into it.
    EXPECT_TRUE(fcntl(fileno(log->file), F_GETFD) & FD_CLOEXEC);
    // The file is named for the second it was opened, so created_ts must lie between the readings
    // taken before and after the write.
    const auto created = static_cast<long long>(log->created_ts);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(files(), std::set<std::string>{log_name("rudozori-log", created)});
    const auto lines = split_lines(read(log_name("rudozori-log", created)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0], '-', "first line")) << lines[0];
}

// A message of over 5000 characters must come back in one piece, with its format arguments filled
// in.
TEST_F(LogManagerTest, LongMessagesAreFormattedWhole) {
    auto log = make_log();
    const std::string big(5000, 'q');
    EXPECT_TRUE(zp_log_write_args(log.get(), LOG, SEVERE, "<%s|%d>", big.c_str(), 7));
    const auto lines = split_lines(*zp_log_get_contents_copy(log.get()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0], '!', "<" + big + "|7>"));
}

// Destroying one log and making another with the same stem and folder acts as a restart. Within
// max_age, the second log adopts the first file's timestamp and appends to it.
TEST_F(LogManagerTest, RestartWithinMaxAgeContinuesTheSameFile) {
    auto first = make_log();
    ASSERT_TRUE(zp_log_write_args(first.get(), LOG, DEFAULT, "before restart"));
    const zp_timestamp created = first->created_ts;
    // Destroy closes the file before the second log looks at the folder.
    zp_log_destroy(first.get());
    first.reset();

    auto second = make_log();
    ASSERT_TRUE(zp_log_write_args(second.get(), LOG, DEFAULT, "after restart"));
    EXPECT_EQ(second->created_ts, created);
    ASSERT_EQ(files().size(), 1u);
    const auto lines = split_lines(*zp_log_get_contents_copy(second.get()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(well_formed(lines[0], '-', "before restart"));
    EXPECT_TRUE(well_formed(lines[1], '-', "after restart"));
}

// Runs twice in the same folder, which is emptied at the start of each pass. Each pass plants a
// file 100 seconds old, inside the 3600-second max age.
TEST_F(LogManagerTest, NewFileOnOpenDecidesWhetherRecentFileIsContinued) {
    for (const bool new_file : {false, true}) {
        SCOPED_TRACE(new_file);
        for (const auto &e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        const long long recent = now_secs() - 100;
        touch(log_name("rudozori-raw-data", recent), "old\n");
        auto log = make_log("rudozori-raw-data", 3600, 21600);
        // Set before zp_log_open, since the choice between continuing and starting afresh is made
        // when the file opens.
        log->new_file_on_open = new_file;
        const long long before = now_secs();
        ASSERT_TRUE(zp_log_open(log.get()));
        ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "frame"));
        const auto created = static_cast<long long>(log->created_ts);
        if (new_file) {
            EXPECT_GE(created, before);
            // With new_file_on_open, the planted file keeps its content and a second file appears
            // beside it.
            EXPECT_EQ(read(log_name("rudozori-raw-data", recent)), "old\n");
            EXPECT_EQ(files().size(), 2u);
        } else {
            // Otherwise the log takes the planted timestamp and appends after the one existing
            // line.
            EXPECT_EQ(created, recent);
            const auto lines = split_lines(read(log_name("rudozori-raw-data", recent)));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(well_formed(lines[1], '-', "frame"));
        }
    }
}

// A file 4000 seconds old is inside the one-day max age, so open adopts it.
TEST_F(LogManagerTest, FileOlderThanMaxAgeIsReplacedOnNextWrite) {
    const long long started = now_secs() - 4000;
    touch(log_name("rudozori-log", started), "old\n");
    auto log = make_log();
    ASSERT_TRUE(zp_log_open(log.get()));
    ASSERT_EQ(static_cast<long long>(log->created_ts), started);

    // Lowering max_age after opening makes the next write find the open file too old, since 4000 >
    // 3600.
    log->max_age = 3600;  // the file is now past its age
    const long long before = now_secs();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "rotated"));
    const auto created = static_cast<long long>(log->created_ts);
    EXPECT_GE(created, before);
    // Rotation leaves the old file as it was and writes to a new file named for the current
    // second.
    EXPECT_EQ(read(log_name("rudozori-log", started)), "old\n");  // kept, not continued
    const auto lines = split_lines(read(log_name("rudozori-log", created)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0], '-', "rotated"));
}

// The folder does not exist, so cull returns -1 and open fails. A ZP_LOG_BOTH write still prints
// and returns true.
TEST_F(LogManagerTest, UnwritableDirectoryDropsFileLinesButKeepsTerminal) {
    auto log = zp_log_init("rudozori-log", (dir_ + "/missing").c_str(), kDay, kWeek);
    ASSERT_TRUE(log);
    EXPECT_EQ(zp_log_cull(log.get()), -1);
    EXPECT_FALSE(zp_log_open(log.get()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zp_log_write_args(log.get(), ZP_LOG_BOTH, SEVERE, "still shown"));
    const auto lines = split_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0], '!', "still shown"));
    EXPECT_EQ(log->file, nullptr);
}

// A null base path becomes the absolute working directory, and full paths join it and the name
// with a slash.
TEST_F(LogManagerTest, NullBasePathMeansWorkingDirectory) {
    auto log = zp_log_init("rudozori-log", nullptr, kDay, kWeek);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->base_path, fs::current_path().string());
    EXPECT_EQ(*zp_log_get_full_path_copy(log.get(), "a_1.log"),
              fs::current_path().string() + "/a_1.log");
}

// --- close and destroy -------------------------------------------------------------

TEST_F(LogManagerTest, ClosedLogIsNotReopenedByWritesUntilExplicitOpen) {
    auto log = make_log();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "one"));
    EXPECT_TRUE(zp_log_close(log.get()));
    // Closing an already closed log returns false.
    EXPECT_FALSE(zp_log_close(log.get()));  // already closed

    testing::internal::CaptureStdout();
    EXPECT_TRUE(zp_log_write_args(log.get(), ZP_LOG_BOTH, DEFAULT, "two"));
    EXPECT_EQ(split_lines(testing::internal::GetCapturedStdout()).size(), 1u);
    EXPECT_EQ(log->file, nullptr);

    ASSERT_TRUE(zp_log_open(log.get()));
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "three"));
    const auto lines = split_lines(*zp_log_get_contents_copy(log.get()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(well_formed(lines[0], '-', "one"));
    EXPECT_TRUE(well_formed(lines[1], '-', "three"));
}

// The struct stays usable after destroy: later writes print but never reopen the file, which keeps
// its single line.
TEST_F(LogManagerTest, DestroyedLogSendsLaterLinesToTerminalOnly) {
    auto log = make_log();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "kept"));
    const std::string name = log_name("rudozori-log", static_cast<long long>(log->created_ts));
    zp_log_destroy(log.get());
    EXPECT_EQ(log->file, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(zp_log_write_args(log.get(), ZP_LOG_BOTH, SEVERE, "late"));
    const auto out = split_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(well_formed(out[0], '!', "late"));
    EXPECT_EQ(log->file, nullptr);
    EXPECT_EQ(split_lines(read(name)).size(), 1u);
}

// --- culling -------------------------------------------------------------------------

TEST_F(LogManagerTest, CullDeletesExpiredAndFarFutureFilesAndPicksOldestRecent) {
    const long long now = now_secs();
    struct Entry {
        std::string name;
        bool survives;
    };
    const std::vector<Entry> entries = {
        {log_name("rudozori-log", now - 700000), false},            // past the cull age
        {log_name("rudozori-log", now + 7 * kWeek + 5000), false},  // too far ahead
        {log_name("rudozori-log", now - 200000), true},             // too old to continue
        {log_name("rudozori-log", now - 1000), true},               // recent
        {log_name("rudozori-log", now - 500), true},                // recent
        {log_name("rudozori-log", now + 1000), true},               // recent, in the future
        // Never touched: other stems, other extensions, no timestamp.
        {log_name("other", now - 700000), true},
        {log_name("rudozori-raw-data", now - 700000), true},
        {log_name("rudozori-log-old", now - 700000), true},
        {"rudozori-log_" + std::to_string(now - 700000) + ".txt", true},
        {"rudozori-log_" + std::to_string(now - 700000) + ".log.bak", true},
        {"rudozori-log_" + std::to_string(now - 700000), true},
        {"rudozori-log.log", true},
        {"rudozori-log_backup.log", true},
        {"rudozori-log_old_" + std::to_string(now - 700000) + ".log", true},
        {"rudozori-log_ " + std::to_string(now - 700000) + ".log", true},
        {"rudozori-log_.log", true},
        {"rudozori-log_" + std::to_string(now - 700000) + "-copy.log", true},
        {"rudozori-log_" + std::to_string(now - 700000) + "_2.log", true},
        {"rudozori-log_99999999999999999999999.log", true},
    };
    for (const auto &e : entries) touch(e.name, "x\n");
    // A directory with a log's name is not a log file.
    const std::string dir_entry = log_name("rudozori-log", now - 800000);
    // A directory named like an expired log must be left in place.
    ASSERT_EQ(mkdir((dir_ + "/" + dir_entry).c_str(), 0755), 0);

    auto log = make_log();
    testing::internal::CaptureStdout();
    // zp_client_log is null here, so cull messages go to stdout and are captured.
    const zp_timestamp result = zp_log_cull(log.get());
    const std::string out = testing::internal::GetCapturedStdout();

    // now - 1000 is the oldest of the three recent files; the file 200000 s old is past max age,
    // so it is kept but not chosen.
    EXPECT_EQ(result, static_cast<zp_timestamp>(now - 1000));
    for (const auto &e : entries) EXPECT_EQ(exists(e.name), e.survives) << e.name;
    EXPECT_TRUE(fs::is_directory(dir_ + "/" + dir_entry));

    // The first two entries are the only ones deleted, so the message checks take them by index.
    const std::string expired = entries[0].name, future = entries[1].name;
    // Each deletion prints two verbose lines, first the reason and then the removal.
    EXPECT_NE(out.find("[V] Log file '" + expired + "' is past it's expiration\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[V] Log file '" + expired + "' has been removed\n"), std::string::npos);
    EXPECT_NE(out.find("[V] Log file '" + future + "' is too far in the future!\n"),
              std::string::npos);
    EXPECT_NE(out.find("[V] Log file '" + future + "' has been removed\n"), std::string::npos);
    // Exactly four lines: no other entry produced a message.
    EXPECT_EQ(split_lines(out).size(), 4u) << out;
}

// A file 1000 seconds ahead counts as recent, so the first write continues it instead of starting
// a new one.
TEST_F(LogManagerTest, RecentFutureFileIsContinued) {
    const long long ahead = now_secs() + 1000;
    touch(log_name("rudozori-log", ahead), "early\n");
    auto log = make_log();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "appended"));
    EXPECT_EQ(static_cast<long long>(log->created_ts), ahead);
    const auto lines = split_lines(read(log_name("rudozori-log", ahead)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(well_formed(lines[1], '-', "appended"));
}

// The log being opened is also the client log. Its own cull messages must not go into it while it
// opens, so they appear on stdout and the file holds only "opened".
TEST_F(LogManagerTest, CullOfClientLogWhileItOpensReachesTerminalOnly) {
    const std::string expired = log_name("rudozori-log", now_secs() - 700000);
    touch(expired);
    auto log = make_log();
    zp_client_log = log.get();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "opened"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(expired));
    EXPECT_NE(out.find("Log file '" + expired + "' has been removed"), std::string::npos) << out;
    const auto lines = split_lines(*zp_log_get_contents_copy(log.get()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(well_formed(lines[0], '-', "opened"));
}

// The raw log has a six-hour cull age, so a file 30000 s old expires. With zp_client_log set, both
// cull lines go to the client log's file, and the raw file keeps only the data line.
TEST_F(LogManagerTest, CullMessagesOfRawDataLogGoToClientLogFile) {
    ASSERT_EQ(mkdir((dir_ + "/raw").c_str(), 0755), 0);
    const std::string expired = log_name("rudozori-raw-data", now_secs() - 30000);
    touch("raw/" + expired);
    auto client = make_log();
    auto raw = zp_log_init("rudozori-raw-data", (dir_ + "/raw").c_str(), 3600, 21600);
    raw->new_file_on_open = true;
    zp_client_log = client.get();

    testing::internal::CaptureStdout();
    ASSERT_TRUE(zp_log_write_args(raw.get(), LOG, DEFAULT, "*8D4840D6202CC371C32CE0576098;"));
    // Stdout is captured only to keep it quiet; its content is not checked.
    testing::internal::GetCapturedStdout();

    EXPECT_FALSE(exists("raw/" + expired));
    const auto lines = split_lines(*zp_log_get_contents_copy(client.get()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(well_formed(lines[0], 'V', "Log file '" + expired + "' is past it's expiration"));
    EXPECT_TRUE(well_formed(lines[1], 'V', "Log file '" + expired + "' has been removed"));
    const auto raw_lines = split_lines(*zp_log_get_contents_copy(raw.get()));
    ASSERT_EQ(raw_lines.size(), 1u);
    EXPECT_TRUE(well_formed(raw_lines[0], '-', "*8D4840D6202CC371C32CE0576098;"));
}

// --- reading the current file ------------------------------------------------------------

TEST_F(LogManagerTest, ContentsFailuresAreReported) {
    auto log = make_log();
    struct Case {
        const char *what;
        std::function<zp_log *()> prepare;
        const char *message;
    };
    const Case cases[] = {
        {"null log", [] { return nullptr; },
         "Failed to fetch log contents with error: invalid log reference"},
        {"never opened", [&] { return log.get(); },
         "Failed to fetch log contents with error: invalid log reference"},
        {"empty file",
         [&] {
             // Opening creates an empty file, and reading an empty file counts as a failure rather
             // than empty contents.
             EXPECT_TRUE(zp_log_open(log.get()));
             return log.get();
         },
         "Failed to read log file contents"},
        {"file removed",
         [&] {
             // The file is removed while the log still refers to it, and the expected message is
             // an open failure.
             fs::remove(dir_ + "/" +
                        log_name("rudozori-log", static_cast<long long>(log->created_ts)));
             return log.get();
         },
         "Failed to fetch log contents with error: log failed to open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zp_log *target = c.prepare();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(zp_log_get_contents_copy(target));
        const auto out = split_lines(testing::internal::GetCapturedStdout());
        ASSERT_EQ(out.size(), 1u);
        // Each failure prints exactly one verbose line to stdout.
        EXPECT_TRUE(well_formed(out[0], 'V', c.message)) << out[0];
    }
}

// The copy equals the bytes on disk, ends with a newline, and keeps each line's own marker.
TEST_F(LogManagerTest, ContentsAreExactlyTheWrittenLines) {
    auto log = make_log();
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "alpha"));
    ASSERT_TRUE(zp_log_write_args(log.get(), LOG, SEVERE, "beta %d", 2));
    const auto contents = zp_log_get_contents_copy(log.get());
    ASSERT_TRUE(contents);
    EXPECT_EQ(*contents, read(log_name("rudozori-log", static_cast<long long>(log->created_ts))));
    ASSERT_EQ(contents->back(), '\n');
    const auto lines = split_lines(*contents);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(well_formed(lines[0], '-', "alpha"));
    EXPECT_TRUE(well_formed(lines[1], '!', "beta 2"));
}

// --- concurrency ------------------------------------------------------------------

TEST_F(LogManagerTest, ConcurrentWritersProduceWholeLines) {
    auto log = make_log();
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    testing::internal::CaptureStdout();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    zp_log_write_args(log.get(), ZP_LOG_BOTH, VERBOSE, "thread %d line %d %s", t, i,
                                      std::string(40 + (i % 50), 'a' + t).c_str());
            });
        for (auto &th : threads) th.join();
    }
    const std::string terminal = testing::internal::GetCapturedStdout();
    const auto file = zp_log_get_contents_copy(log.get());
    ASSERT_TRUE(file);

    // Stdout and the file must each hold every (thread, line) pair exactly once, with no extra
    // lines.
    for (const std::string *text : {&terminal, &*file}) {
        std::set<std::pair<int, int>> seen;
        for (const auto &line : split_lines(*text)) {
            int t = -1, i = -1;
            ASSERT_GT(line.size(), 31u) << line;
            // The message starts at column 31, after the fixed prefix that well_formed checks.
            ASSERT_EQ(std::sscanf(line.c_str() + 31, "thread %d line %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
            const std::string msg = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                    " " + std::string(40 + (i % 50), static_cast<char>('a' + t));
            ASSERT_TRUE(well_formed(line, 'V', msg)) << line;
            seen.insert({t, i});
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
        EXPECT_EQ(split_lines(*text).size(), static_cast<size_t>(kThreads * kLines));
    }
}

// --- floods, failures, size --------------------------------------------------------

TEST_F(LogManagerTest, AFloodOfOneLineIsWrittenAFewTimesThenCounted) {
    auto log = make_log();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; ++i)
        zp_log_write_args(log.get(), ZP_LOG_BOTH, VERBOSE, "Zero-byte response received");
    zp_log_write_args(log.get(), ZP_LOG_BOTH, DEFAULT, "other");
    // The same text at another level is another line; a short run is written whole.
    for (int i = 0; i < 5; ++i) zp_log_write_args(log.get(), ZP_LOG_BOTH, SEVERE, "other");
    // The sixth SEVERE copy is the one counted, giving "repeated 1 more times" before "done".
    zp_log_write_args(log.get(), ZP_LOG_BOTH, SEVERE, "other");
    zp_log_write_args(log.get(), ZP_LOG_BOTH, DEFAULT, "done");
    const std::string terminal = testing::internal::GetCapturedStdout();
    const std::string file = *zp_log_get_contents_copy(log.get());
    for (const std::string *text : {&terminal, &file}) {
        const auto lines = split_lines(*text);
        ASSERT_EQ(lines.size(), 14u) << *text;
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(well_formed(lines[i], 'V', "Zero-byte response received")) << lines[i];
        EXPECT_TRUE(well_formed(lines[5], 'V', "Last message repeated 995 more times")) << lines[5];
        EXPECT_TRUE(well_formed(lines[6], '-', "other")) << lines[6];
        for (int i = 7; i < 12; ++i) EXPECT_TRUE(well_formed(lines[i], '!', "other")) << lines[i];
        EXPECT_TRUE(well_formed(lines[12], '!', "Last message repeated 1 more times")) << lines[12];
        EXPECT_TRUE(well_formed(lines[13], '-', "done")) << lines[13];
    }
}

// Five quick copies are all written. After a 1.1 s pause, seven more start a new run, of which
// five are written and two counted. Only destroy flushes that count, giving 5 + 5 + 1 = 11 lines.
TEST_F(LogManagerTest, RepeatsAreCountedAtCloseAndSlowRepeatsAreWritten) {
    auto log = make_log();
    for (int i = 0; i < 5; ++i) zp_log_write_args(log.get(), LOG, DEFAULT, "retry");
    // A copy that comes after a pause starts a new run (a retry every few seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 7; ++i) zp_log_write_args(log.get(), LOG, DEFAULT, "retry");
    const std::string path =
        dir_ + "/" + log_name("rudozori-log", static_cast<long long>(log->created_ts));
    // The file is read by path after destroy, because the log no longer has it open.
    zp_log_destroy(log.get());
    std::ifstream in(path);
    const auto lines = split_lines(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(lines.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(well_formed(lines[i], '-', "retry")) << lines[i];
    EXPECT_TRUE(well_formed(lines[10], '-', "Last message repeated 2 more times")) << lines[10];
}

// With collapse_repeats off, all 20 identical lines are written.
TEST_F(LogManagerTest, ADataLogKeepsEveryIdenticalLine) {
    auto log = make_log("rudozori-raw-data");
    log->collapse_repeats = false;
    for (int i = 0; i < 20; ++i) zp_log_write_args(log.get(), LOG, DEFAULT, "*5d4840d6e1cb3c;");
    const auto lines = split_lines(*zp_log_get_contents_copy(log.get()));
    ASSERT_EQ(lines.size(), 20u);
    for (const auto &line : lines) EXPECT_TRUE(well_formed(line, '-', "*5d4840d6e1cb3c;"));
}

// Five writes to a missing folder produce one stderr line naming the folder and the system error
// text.
TEST_F(LogManagerTest, UnwritableFolderIsReportedOnceOnStandardError) {
    const std::string missing = dir_ + "/missing";
    auto log = zp_log_init("rudozori-log", missing.c_str(), kDay, kWeek);
    ASSERT_TRUE(log);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) zp_log_write_args(log.get(), ZP_LOG_BOTH, DEFAULT, "line %d", i);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rudozori: cannot write log files in '" + missing +
                  "': No such file or directory\n");

    // A folder that worked and then fails (a full disk) is reported once more.
    auto full = make_log();
    ASSERT_TRUE(zp_log_write_args(full.get(), LOG, DEFAULT, "fine"));
    // Swapping the handle for /dev/full makes the next file writes fail with "no space" after the
    // folder had worked.
    std::fclose(full->file);
    full->file = std::fopen("/dev/full", "we");
    ASSERT_NE(full->file, nullptr);
    testing::internal::CaptureStderr();
    // A LOG-only write whose file write fails returns false.
    EXPECT_FALSE(zp_log_write_args(full.get(), LOG, DEFAULT, "lost 1"));
    EXPECT_FALSE(zp_log_write_args(full.get(), LOG, DEFAULT, "lost 2"));
    // Two failures, one report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rudozori: cannot write log files in '" + dir_ + "': No space left on device\n");
}

// Writes enough lines to pass the contents cap. The copy must stay within the cap but less than
// 200 bytes under it, keeping only the newest whole lines.
TEST_F(LogManagerTest, ContentsOfALongFileAreItsNewestWholeLines) {
    auto log = make_log();
    const std::string filler(90, 'x');
    constexpr int kLines = 4000;  // about 470 KiB
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(zp_log_write_args(log.get(), LOG, DEFAULT, "line %05d %s", i, filler.c_str()));
    const auto contents = zp_log_get_contents_copy(log.get());
    ASSERT_TRUE(contents);
    EXPECT_LE(contents->size(), ZP_LOG_CONTENTS_MAX_BYTES);
    EXPECT_GT(contents->size(), ZP_LOG_CONTENTS_MAX_BYTES - 200);
    const auto lines = split_lines(*contents);
    ASSERT_FALSE(lines.empty());
    for (size_t k = 0; k < lines.size(); ++k) {
        // Of n kept lines, line k must be original index kLines - (n - k). So the last is 3999,
        // with no gap and no partial first line.
        const int index = kLines - static_cast<int>(lines.size() - k);
        char expected[160];
        std::snprintf(expected, sizeof expected, "line %05d %s", index, filler.c_str());
        ASSERT_TRUE(well_formed(lines[k], '-', expected)) << k << ": " << lines[k];
    }
}

}  // namespace
