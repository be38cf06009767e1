/*
 * Tests the process-wide settings store: defaults, the generic key/value setter, loading
 * configuration text and files, the JSON view, the log dump, two-pass command-line handling,
 * start-up, saving merged into an existing file, range checks for web form values and concurrent
 * access to string settings. Because settings are global, the fixture restores defaults before and
 * after every test and gives each test a fresh temporary directory that is removed afterwards;
 * table-driven tests also reset defaults before each case. Code that ends the process or needs a
 * file-size limit runs in a forked child through run_in_child, whose standard output comes back
 * over a pipe. Other output is captured with gtest's stdout capture, and messages_of strips the
 * log prefix so lines can be compared as plain messages.
 */
#include "zp_settings_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zp_log_manager.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A mutable argv for getopt, which permutes its argument vector.
class Args {
  public:
    // The first element stands in for argv[0], so option parsing starts at the second. pointers_
    // point into the strings held by storage_, which is never changed after construction, so those
    // pointers stay valid; the trailing nullptr ends the vector as argv requires.
    Args(std::initializer_list<std::string> args) : storage_{"rudozori"} {
        storage_.insert(storage_.end(), args);
        for (auto &arg : storage_) pointers_.push_back(arg.data());
        pointers_.push_back(nullptr);
    }
    // Counts storage_, not pointers_, so the terminating nullptr is not included.
    int argc() const { return static_cast<int>(storage_.size()); }
    // Non-const because getopt may reorder the pointers; the strings themselves are not moved.
    char **argv() { return pointers_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char *> pointers_;
};

struct ChildResult {
    int exit_status;  // -1 when the child did not exit normally
    std::string out;  // everything the child wrote to standard output
};

// A child that returns from fn exits with this status, telling the caller that fn did not end the
// process itself.
constexpr int kChildReturned = 77;

// Runs fn in a forked child with its standard output captured; a child that
// returns from fn exits with kChildReturned.
ChildResult run_in_child(const std::function<void()> &fn) {
    // Flushing every C stream before fork keeps buffered output from being written twice, once by
    // each process.
    std::fflush(nullptr);
    int fds[2];
    // A failed pipe yields -2, distinct from the -1 of a child that did not exit normally.
    if (pipe(fds) != 0) return {-2, ""};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // From here the child's standard output goes into the pipe.
        dup2(fds[1], STDOUT_FILENO);
        fn();
        std::fflush(nullptr);
        // _exit skips atexit handlers and static destructors in the child's copy of the test
        // process; output was flushed explicitly just above.
        _exit(kChildReturned);
    }
    // The parent closes its write end so that read reports end of file once the child's end
    // closes; with it open, the loop below would never finish.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and maps to -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string capture_stdout(const std::function<void()> &fn) {
    // Flushing before capture keeps earlier buffered output out of the result, and flushing after
    // puts everything fn printed into it.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The message parts of captured log lines ("<time> [x] message").
std::vector<std::string> messages_of(const std::string &captured) {
    std::vector<std::string> result;
    std::istringstream in(captured);
    std::string line;
    while (std::getline(in, line)) {
        // Text after the first "] " is kept, so "t [i] hello" gives "hello"; a line without the
        // marker is kept whole.
        size_t marker = line.find("] ");
        result.push_back(marker == std::string::npos ? line : line.substr(marker + 2));
    }
    return result;
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::string &text) {
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // when the call returns.
    std::ofstream(path, std::ios::binary) << text;
}

std::string value_or_unset(const std::optional<std::string> &value) {
    // Lets table expectations tell an unset value from an empty string.
    return value ? *value : "<unset>";
}

// One start-up as the client does it, with the configuration file and log folder given and
// `options` after them; its terminal output is kept. The program never frees its logs; this
// object owns the ones the start-up made and puts the previous ones back.
class StartUp {
  public:
    // The current log pointers are saved first because zp_init_settings replaces them. argv is
    // built like a real invocation: program name, configuration path, log folder, then the given
    // options, with a trailing nullptr. The call must return true, and everything it prints ends
    // up in out.
    StartUp(const fs::path &config, const fs::path &log_dir,
            const std::vector<std::string> &options)
        : client_log_(zp_client_log), raw_data_log_(zp_raw_data_log) {
        std::vector<std::string> strings = {"rudozori", "--config_path=" + config.string(),
                                            "--log_path=" + log_dir.string()};
        strings.insert(strings.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &arg : strings) argv.push_back(arg.data());
        argv.push_back(nullptr);
        out = capture_stdout(
            [&] { EXPECT_TRUE(zp_init_settings(static_cast<int>(strings.size()), argv.data())); });
    }
    ~StartUp() {
        // Each pointer is wrapped in a unique_ptr only to delete the log the start-up created
        // before the previous one is put back.
        std::unique_ptr<zp_log>(zp_client_log).reset();
        std::unique_ptr<zp_log>(zp_raw_data_log).reset();
        zp_client_log = client_log_;
        zp_raw_data_log = raw_data_log_;
    }
    // Copying is disabled because two copies would delete the same logs.
    StartUp(const StartUp &) = delete;
    StartUp &operator=(const StartUp &) = delete;

    // Standard output of zp_init_settings, for the start-up tests to search.
    std::string out;

  private:
    zp_log *client_log_;
    zp_log *raw_data_log_;
};

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        // Defaults first, so a test never sees settings changed by an earlier one.
        zp_settings_set_defaults();
        char pattern[] = "/tmp/zp_settings_test_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array; a fatal
        // failure here makes gtest skip the test body.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        zp_settings_set_defaults();
        // The error_code overload keeps teardown from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // directory_iterator gives no defined order, so callers compare only lists with one entry.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename());
        return names;
    }
    // A complete TCP configuration that needs no further configuration.
    static void configure_tcp_feeder() {
        // Per NeedsConfiguration, an address, a port, a share code and a valid location together
        // make a TCP setup that needs no configuration mode.
        zp_settings_set_tcp_address("10.0.0.2");
        zp_settings_set_tcp_port("30005");
        zp_settings_set_user_sharecode("abc123");
        zp_settings_set_user_latitude(51.5);
        zp_settings_set_user_longitude(-0.12);
    }

    fs::path dir_;
};

// --- defaults ---------------------------------------------------------------------------

TEST_F(SettingsTest, SetDefaultsRestoresEveryField) {
    configure_tcp_feeder();
    zp_settings_set_web_server_port(1);
    zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL);
    zp_settings_set_is_update_allowed(false);
    zp_settings_set_lock_config(true);
    zp_settings_set_tls_ca_file("/ca.pem");
    zp_settings_set_config_path("/etc/x.json");
    zp_settings_set_is_zpradar_unit(true);

    // Every field changed above must be back at its default after this call.
    zp_settings_set_defaults();

    EXPECT_EQ(zp_settings_get_web_server_port(), 30053);
    EXPECT_EQ(zp_settings_get_echo_port(), 30054);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_TCP);
    EXPECT_EQ(zp_settings_get_data_format(), ZP_RECEIVER_FORMAT_BEAST);
    EXPECT_EQ(zp_settings_get_serial_baudrate(), 3000000);
    EXPECT_EQ(zp_settings_get_aircraft_timeout(), 30);
    EXPECT_EQ(zp_settings_get_select_timeout(), 10);
    EXPECT_EQ(zp_settings_get_aircraft_upload_rate(), 10);
    EXPECT_TRUE(zp_settings_get_is_update_allowed());
    EXPECT_FALSE(zp_settings_get_lock_config());
    EXPECT_FALSE(zp_settings_get_is_zpradar_unit());
    EXPECT_EQ(zp_settings_get_user_latitude(), 0.0);
    EXPECT_EQ(zp_settings_get_user_longitude(), 0.0);
    // The optional strings return to unset, while the configuration path returns to a default file
    // name.
    EXPECT_FALSE(zp_settings_get_tcp_address_copy());
    EXPECT_FALSE(zp_settings_get_tcp_port_copy());
    EXPECT_FALSE(zp_settings_get_user_sharecode_copy());
    EXPECT_FALSE(zp_settings_get_tls_ca_file_copy());
    EXPECT_EQ(zp_settings_get_config_path_copy(), "rudozori-config.json");
}

TEST_F(SettingsTest, ZpRadarUnitFixesItsHardwareSettings) {
    zp_settings_set_web_server_port(8080);
    zp_settings_set_serial_address("/dev/ttyUSB0");
    zp_settings_set_serial_baudrate(115200);
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_AVRTCP);
    zp_settings_set_connection_type(ZP_CONNECTION_TYPE_TCP);

    // The unit's fixed values are reported by the getters without overwriting what was stored, as
    // the checks after switching back show.
    zp_settings_set_is_zpradar_unit(true);
    EXPECT_EQ(zp_settings_get_web_server_port(), 80);
    EXPECT_EQ(zp_settings_get_serial_address_copy(), "/dev/ttyO2");
    EXPECT_EQ(zp_settings_get_serial_baudrate(), 3000000);
    EXPECT_EQ(zp_settings_get_data_format(), ZP_RECEIVER_FORMAT_ZPRADAR);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_SERIAL);

    zp_settings_set_is_zpradar_unit(false);  // the stored values were kept
    EXPECT_EQ(zp_settings_get_web_server_port(), 8080);
    EXPECT_EQ(zp_settings_get_serial_address_copy(), "/dev/ttyUSB0");
    EXPECT_EQ(zp_settings_get_data_format(), ZP_RECEIVER_FORMAT_AVRTCP);
}

TEST_F(SettingsTest, PlaybackPathSelectsFilePlayback) {
    // Clearing the playback path leaves the connection type at its TCP default.
    zp_settings_set_playback_path(std::nullopt);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_TCP);
    // Setting a path switches both the data format and the connection type to playback.
    zp_settings_set_playback_path("/tmp/rec.bin");
    EXPECT_EQ(zp_settings_get_playback_path_copy(), "/tmp/rec.bin");
    EXPECT_EQ(zp_settings_get_data_format(), ZP_RECEIVER_FORMAT_PLAYBACK);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_FILE);
}

// --- generic setter ---------------------------------------------------------------------

struct SetCase {
    const char *key;
    const char *value;
    // Turns the getter's value into text so cases of every type compare the same way.
    std::function<std::string()> read;
    std::string expected;
};

TEST_F(SettingsTest, GenericSetterRecognisesKeysByPrefix) {
    // The adaptors i, s, d and b wrap typed getters into text readers; d uses std::to_string,
    // hence six decimals.
    auto i = [](int (*get)()) { return [get] { return std::to_string(get()); }; };
    auto s = [](std::optional<std::string> (*get)()) {
        return [get] { return value_or_unset(get()); };
    };
    auto d = [](double (*get)()) { return [get] { return std::to_string(get()); }; };
    auto b = [](bool (*get)()) { return [get] { return std::string(get() ? "true" : "false"); }; };
    // Integer text is read with its base detected, so "0x10" gives 16 and "010" gives 8; text that
    // is no number leaves the default, and a value beyond int range gives INT_MAX. A negative
    // aircraft timeout is stored, as this setter checks no range. Flags are true only for text
    // that reads as the number 1: "1" and "1.0" set them, "2" and "true" do not. A key matches
    // when the setting's name begins it, so "tcp_address_x" sets the address while
    // "my_tcp_address" and "tcp" set nothing.
    const SetCase cases[] = {
        {"tcp_address", "host", s(zp_settings_get_tcp_address_copy), "host"},
        {"tcp_address_x", "host2", s(zp_settings_get_tcp_address_copy), "host2"},
        {"tcp_port", "30005", s(zp_settings_get_tcp_port_copy), "30005"},
        {"serial_address", "/dev/ttyUSB0", s(zp_settings_get_serial_address_copy), "/dev/ttyUSB0"},
        {"serial_baudrate", "0x10", i(zp_settings_get_serial_baudrate), "16"},
        {"select_timeout", "010", i(zp_settings_get_select_timeout), "8"},
        {"select_timeout", "abc", i(zp_settings_get_select_timeout), "10"},  // refused
        {"web_server_port", "99999999999999", i(zp_settings_get_web_server_port),
         std::to_string(INT_MAX)},
        {"watchdog_timeout", "7", i(zp_settings_get_watchdog_timeout), "7"},
        {"data_format", "4", i(zp_settings_get_data_format), "4"},
        {"connection_type", "2", i(zp_settings_get_connection_type), "2"},
        {"aircraft_timeout", "-5", i(zp_settings_get_aircraft_timeout), "-5"},
        {"latitude", "51.25", d(zp_settings_get_user_latitude), "51.250000"},
        {"longitude", "-1.5e1", d(zp_settings_get_user_longitude), "-15.000000"},
        {"sharecode", "ABC", s(zp_settings_get_user_sharecode_copy), "ABC"},
        {"ignore_range_30003", "1", b(zp_settings_get_ignore_range_30003), "true"},
        {"log_raw_data", "1.0", b(zp_settings_get_log_raw_data), "true"},
        {"lock_config", "2", b(zp_settings_get_lock_config), "false"},
        {"update_allowed", "true", b(zp_settings_get_is_update_allowed), "false"},
        {"update_allowed", "1", b(zp_settings_get_is_update_allowed), "true"},
        {"tls_ca_file", "/etc/ca.pem", s(zp_settings_get_tls_ca_file_copy), "/etc/ca.pem"},
        // Keys are matched at the start only.
        {"my_tcp_address", "x", s(zp_settings_get_tcp_address_copy), "<unset>"},
        {"tcp", "x", s(zp_settings_get_tcp_address_copy), "<unset>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Each case starts from defaults so no earlier case's value can make it pass.
        zp_settings_set_defaults();
        zp_settings_set(c.key, c.value);
        EXPECT_EQ(c.read(), c.expected);
    }
}

TEST_F(SettingsTest, SelectTimeoutBelowOneSecondIsRefusedWithOneLine) {
    const struct {
        const char *value;
        int expected;
    } cases[] = {
        {"0", 7}, {"-5", 7}, {"abc", 7}, {"", 7}, {"0x0", 7}, {"1", 1}, {"30", 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        zp_settings_set_defaults();
        zp_settings_set("select_timeout", "7");
        testing::internal::CaptureStdout();
        zp_settings_set("select_timeout", c.value);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(zp_settings_get_select_timeout(), c.expected);
        const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
        // A refusal prints exactly one line naming the refused text and the kept value; an
        // accepted value prints nothing.
        if (c.expected == 7) {
            EXPECT_EQ(lines, 1u) << out;
            EXPECT_NE(out.find("select_timeout must be at least 1 second; ignoring \"" +
                               std::string(c.value) + "\" and keeping 7"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(lines, 0u) << out;
        }
    }
    // From the configuration file the default stays.
    zp_settings_set_defaults();
    testing::internal::CaptureStdout();
    // Loading from configuration text runs the same check, keeping the default of 10 and saying
    // so.
    ASSERT_TRUE(zp_load_config_text(R"({"select_timeout": "0"})"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zp_settings_get_select_timeout(), 10);
    EXPECT_NE(out.find("keeping 10"), std::string::npos) << out;
}

TEST_F(SettingsTest, GenericSetterIgnoresUnknownKeysAndNulls) {
    configure_tcp_feeder();
    // The whole JSON view is compared, so a change to any shown setting would be caught.
    const std::string before = zp_settings_get_json_copy(false, false);
    zp_settings_set("unknown_key", "1");
    // Null keys and null values are ignored.
    zp_settings_set(nullptr, "1");
    zp_settings_set("tcp_address", nullptr);
    EXPECT_EQ(zp_settings_get_json_copy(false, false), before);
}

// --- configuration text and file ---------------------------------------------------------

TEST_F(SettingsTest, ConfigAppliesStringValuesOnly) {
    // Members whose values are not strings, including numbers, true, null, arrays and objects, are
    // skipped, so every setting keeps its default.
    const std::string as_numbers =
        R"({"select_timeout": 20, "connection_type": 2, "aircraft_timeout": 60,
            "lock_config": true, "tcp_address": null, "tcp_port": ["1"], "sharecode": {}})";
    ASSERT_TRUE(zp_load_config_text(as_numbers));
    EXPECT_EQ(zp_settings_get_select_timeout(), 10);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_TCP);
    EXPECT_EQ(zp_settings_get_aircraft_timeout(), 30);
    EXPECT_FALSE(zp_settings_get_lock_config());
    EXPECT_FALSE(zp_settings_get_tcp_address_copy());
    EXPECT_FALSE(zp_settings_get_user_sharecode_copy());

    // The same members given as strings are applied, "2" selecting a serial connection.
    const std::string as_strings =
        R"({"select_timeout": "20", "connection_type": "2", "aircraft_timeout": "60",
            "lock_config": "1", "tcp_port": "30005", "sharecode": "abc"})";
    ASSERT_TRUE(zp_load_config_text(as_strings));
    EXPECT_EQ(zp_settings_get_select_timeout(), 20);
    EXPECT_EQ(zp_settings_get_connection_type(), ZP_CONNECTION_TYPE_SERIAL);
    EXPECT_EQ(zp_settings_get_aircraft_timeout(), 60);
    EXPECT_TRUE(zp_settings_get_lock_config());
    EXPECT_EQ(zp_settings_get_tcp_port_copy(), "30005");
    EXPECT_EQ(zp_settings_get_user_sharecode_copy(), "abc");
}

TEST_F(SettingsTest, ConfigMembersApplyInFileOrder) {
    // Members apply in the order they appear and the later one wins; "tcp_address_old" sets the
    // address because the key begins with "tcp_address".
    ASSERT_TRUE(zp_load_config_text(R"({"tcp_address_old": "first", "tcp_address": "second"})"));
    EXPECT_EQ(zp_settings_get_tcp_address_copy(), "second");
    ASSERT_TRUE(zp_load_config_text(R"({"tcp_address": "second", "tcp_address_old": "first"})"));
    EXPECT_EQ(zp_settings_get_tcp_address_copy(), "first");
}

TEST_F(SettingsTest, ConfigThatIsNotAJsonObjectIsRefused) {
    // Each text is refused as a whole and applies nothing, even when it holds a valid member
    // before the fault: malformed JSON, trailing text, a top-level value that is no object, an
    // embedded NUL and padding that pushes a valid object past ZP_CONFIG_FILE_MAX_BYTES.
    const std::string broken[] = {
        "",
        "{",
        R"({"tcp_address": })",
        R"({"tcp_address": "a"} trailing)",
        "[]",
        R"(["tcp_address", "a"])",
        R"("tcp_address")",
        "null",
        "42",
        std::string(R"({"tcp_address": "a)") + '\0' + R"("})",
        std::string(ZP_CONFIG_FILE_MAX_BYTES + 1, ' ') + R"({"tcp_address": "a"})",
    };
    for (const auto &text : broken) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(zp_load_config_text(text));
        EXPECT_FALSE(zp_settings_get_tcp_address_copy());
    }
}

TEST_F(SettingsTest, DeeplyNestedConfigDoesNotExhaustTheStack) {
    // The balanced text must load and still apply the member after it; the same depth left
    // unclosed must be refused.
    const size_t depth = 400000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(zp_load_config_text(R"({"x": )" + nested + R"(, "tcp_port": "1"})"));
    EXPECT_EQ(zp_settings_get_tcp_port_copy(), "1");
    EXPECT_FALSE(zp_load_config_text(R"({"x": )" + std::string(depth, '[')));
}

TEST_F(SettingsTest, ConfigFileIsReadFromDisk) {
    // A missing file, a null path and a directory are all refused.
    EXPECT_FALSE(zp_load_config((dir_ / "missing.json").c_str()));
    EXPECT_FALSE(zp_load_config(nullptr));
    EXPECT_FALSE(zp_load_config(dir_.c_str()));  // a directory

    write_file(dir_ / "good.json", R"({"tcp_port": "30005"})");
    EXPECT_TRUE(zp_load_config((dir_ / "good.json").c_str()));
    EXPECT_EQ(zp_settings_get_tcp_port_copy(), "30005");

    // The quoted value alone fills the limit, so the whole file exceeds ZP_CONFIG_FILE_MAX_BYTES
    // and is refused with a "larger than" message before anything is applied.
    std::string huge = R"({"tcp_address": ")" + std::string(ZP_CONFIG_FILE_MAX_BYTES, 'a') + "\"}";
    write_file(dir_ / "huge.json", huge);
    std::string out =
        capture_stdout([&] { EXPECT_FALSE(zp_load_config((dir_ / "huge.json").c_str())); });
    EXPECT_NE(out.find("larger than"), std::string::npos) << out;
    EXPECT_FALSE(zp_settings_get_tcp_address_copy());
}

struct LocationFileCase {
    const char *text;
    double latitude, longitude;
    bool message;
};

TEST_F(SettingsTest, InvalidLocationInConfigIsDropped) {
    // A location out of range, zero on either axis, or NaN is dropped, leaving both coordinates at
    // 0 and printing the warning. Keys that only begin with a location key and non-string location
    // members also trigger the check, which then finds the defaults of 0 invalid. A file without
    // any location key prints no warning even though 0,0 is invalid.
    const LocationFileCase cases[] = {
        {R"({"latitude": "95", "longitude": "10"})", 0, 0, true},
        {R"({"latitude": "0", "longitude": "10"})", 0, 0, true},
        {R"({"latitude": "10", "longitude": "-180"})", 0, 0, true},
        {R"({"latitude": "nan", "longitude": "10"})", 0, 0, true},
        {R"({"latitude_deg": "95"})", 0, 0, true},  // prefix keys are checked too
        {R"({"latitude": 51})", 0, 0, true},        // a non-string member still asks for the check
        {R"({"latitude": "51.5", "longitude": "-0.12"})", 51.5, -0.12, false},
        {R"({"tcp_port": "1"})", 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zp_settings_set_defaults();
        std::string out = capture_stdout([&] { EXPECT_TRUE(zp_load_config_text(c.text)); });
        EXPECT_EQ(zp_settings_get_user_latitude(), c.latitude);
        EXPECT_EQ(zp_settings_get_user_longitude(), c.longitude);
        bool has_message =
            out.find(
                "An invalid user location is set in rudozori-config.json and will be "
                "ignored") != std::string::npos;
        EXPECT_EQ(has_message, c.message) << out;
    }
}

TEST_F(SettingsTest, UserLocationValidity) {
    struct {
        double latitude, longitude;
        // Zero on either axis is invalid, and the bounds of ±90 and ±180 are themselves invalid,
        // as are NaN and infinity.
        bool valid;
    } const cases[] = {
        {51.5, -0.12, true}, {89.999, 179.999, true}, {-89.999, -179.999, true},
        {0, 10, false},      {10, 0, false},          {90, 10, false},
        {-90, 10, false},    {10, 180, false},        {10, -180, false},
        {95, 10, false},     {NAN, 10, false},        {10, INFINITY, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.latitude) + "," + std::to_string(c.longitude));
        zp_settings_set_user_latitude(c.latitude);
        zp_settings_set_user_longitude(c.longitude);
        EXPECT_EQ(zp_user_location_is_valid(), c.valid);
    }
}

// --- share code -------------------------------------------------------------------------

TEST_F(SettingsTest, ShareCodeValidation) {
    struct {
        const char *stored;
        const char *given;
        // Only an exact, case-sensitive match is accepted; a prefix, a suffix, an empty or null
        // code, or no stored code is refused. A locked configuration refuses even the right code
        // unless override_lock is set, and the override still needs an exact match.
        bool locked, override_lock, accepted;
    } const cases[] = {
        {"ABCDEF", "ABCDEF", false, false, true},
        {"ABCDEF", "ABC", false, false, false},  // a prefix is not the code
        {"ABCDEF", "A", false, false, false},
        {"ABCDEF", "ABCDE", false, false, false},
        {"ABCDEF", "BCDEF", false, false, false},
        {"ABCDEF", "ABCDEFG", false, false, false},
        {"ABCDEF", "XBC", false, false, false},
        {"ABCDEF", "abc", false, false, false},
        {"ABCDEF", "", false, false, false},
        {"ABCDEF", nullptr, false, false, false},
        {nullptr, "ABC", false, false, false},
        {"ABCDEF", "ABCDEF", true, false, false},
        {"ABCDEF", "ABCDEF", true, true, true},
        {"ABCDEF", "XYZ", true, true, false},
        {"ABCDEF", "ABC", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " / " +
                     (c.given ? c.given : "(null)") + (c.locked ? " locked" : "") +
                     (c.override_lock ? " override" : ""));
        // A null stored code means no share code at all.
        zp_settings_set_user_sharecode(c.stored ? std::optional<std::string>(c.stored)
                                                : std::nullopt);
        zp_settings_set_lock_config(c.locked);
        EXPECT_EQ(zp_validate_user_sharecode(c.given, c.override_lock), c.accepted);
    }
}

// --- configuration mode -----------------------------------------------------------------

TEST_F(SettingsTest, NeedsConfiguration) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        bool needs;
    };
    // Builds a setup that makes the complete TCP configuration and then removes or changes one
    // thing, so each case differs from a configured state in one respect.
    auto without = [](auto clear) {
        return [clear] {
            configure_tcp_feeder();
            clear();
        };
    };
    // An empty share code counts as missing. Serial needs its own address but no TCP one; playback
    // needs neither address but still a share code and location; UDP and unknown connection types
    // always need configuration. A unit of the zpradar kind needs only a share code.
    const Case cases[] = {
        {"complete tcp", configure_tcp_feeder, false},
        {"tcp without address", without([] { zp_settings_set_tcp_address(std::nullopt); }), true},
        {"tcp without port", without([] { zp_settings_set_tcp_port(std::nullopt); }), true},
        {"without share code", without([] { zp_settings_set_user_sharecode(std::nullopt); }), true},
        {"empty share code", without([] { zp_settings_set_user_sharecode(""); }), true},
        {"invalid location", without([] { zp_settings_set_user_latitude(0); }), true},
        {"serial with address", without([] {
             zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL);
             zp_settings_set_serial_address("/dev/ttyUSB0");
         }),
         false},
        {"serial without address",
         without([] { zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL); }), true},
        {"playback without addresses",
         [] {
             zp_settings_set_playback_path("/tmp/rec.bin");
             zp_settings_set_user_sharecode("abc");
             zp_settings_set_user_latitude(10);
             zp_settings_set_user_longitude(10);
         },
         false},
        {"playback without share code",
         [] {
             zp_settings_set_playback_path("/tmp/rec.bin");
             zp_settings_set_user_latitude(10);
             zp_settings_set_user_longitude(10);
         },
         true},
        {"udp connection type",
         without([] { zp_settings_set_connection_type(ZP_CONNECTION_TYPE_UDP); }), true},
        {"unknown connection type", without([] { zp_settings_set_connection_type(42); }), true},
        {"zp radar without location or address",
         [] {
             zp_settings_set_is_zpradar_unit(true);
             zp_settings_set_user_sharecode("abc");
         },
         false},
        {"zp radar without share code", [] { zp_settings_set_is_zpradar_unit(true); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_settings_set_defaults();
        c.setup();
        EXPECT_EQ(zp_client_needs_configuration(), c.needs);
    }
}

// --- JSON view --------------------------------------------------------------------------

TEST_F(SettingsTest, JsonViewMembersAndOrder) {
    // Every value is text except is_zp_radar, which is the JSON true. Transport members appear
    // only for the connection type in force and only when set, so a TCP address given to a serial
    // setup is left out. GPS members appear only with a GPS unit, data_upload_interval shows the
    // proxy sleep time, and with both removal flags set sharecode, gps_valid and mlat_enabled are
    // left out.
    struct Case {
        const char *name;
        std::function<void()> setup;
        bool remove_sensitive, remove_transient;
        const char *expected;
    };
    auto full_tcp = [] {
        configure_tcp_feeder();
        zp_settings_set_ignore_range_30003(true);
        zp_settings_set_lock_config(true);
        zp_settings_set_log_raw_data(true);
        zp_settings_set_user_altitude(12.5);
        zp_settings_set_has_gps_unit(true);
        zp_settings_set_is_gps_valid(true);
        zp_settings_set_data_proxy_sleep_time(7);
        zp_settings_set_tls_ca_file("/etc/ca.pem");
    };
    const Case cases[] = {
        {"defaults", [] {}, false, false,
         R"({"select_timeout":"10","data_upload_interval":"10","connection_type":"1",)"
         R"("aircraft_timeout":"30","data_format":"1","latitude":"0.000000",)"
         R"("longitude":"0.000000"})"},
        {"tcp, everything shown", full_tcp, false, false,
         R"({"tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("data_upload_interval":"7","connection_type":"1","aircraft_timeout":"30",)"
         R"("data_format":"1","latitude":"51.500000","longitude":"-0.120000",)"
         R"("tls_ca_file":"/etc/ca.pem","sharecode":"abc123","ignore_range_30003":"1",)"
         R"("lock_config":"1",)"
         R"("log_raw_data":"1","user_altitude":"12.500000","gps_valid":"1",)"
         R"("mlat_enabled":"0"})"},
        {"tcp, sensitive and transient removed", full_tcp, true, true,
         R"({"tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("data_upload_interval":"7","connection_type":"1","aircraft_timeout":"30",)"
         R"("data_format":"1","latitude":"51.500000","longitude":"-0.120000",)"
         R"("tls_ca_file":"/etc/ca.pem","ignore_range_30003":"1","lock_config":"1",)"
         R"("log_raw_data":"1",)"
         R"("user_altitude":"12.500000"})"},
        {"gps fields need a gps unit",
         [] {
             zp_settings_set_is_gps_valid(true);
             zp_settings_set_is_mlat_enabled(true);
         },
         false, false,
         R"({"select_timeout":"10","data_upload_interval":"10","connection_type":"1",)"
         R"("aircraft_timeout":"30","data_format":"1","latitude":"0.000000",)"
         R"("longitude":"0.000000"})"},
        {"serial",
         [] {
             zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL);
             zp_settings_set_serial_address("/dev/ttyUSB0");
             zp_settings_set_serial_baudrate(921600);
             zp_settings_set_tcp_address("ignored");
             zp_settings_set_tls_ca_file("/etc/ca.pem");
         },
         false, false,
         R"({"serial_address":"/dev/ttyUSB0","serial_baudrate":"921600","select_timeout":"10",)"
         R"("data_upload_interval":"10","connection_type":"2","aircraft_timeout":"30",)"
         R"("data_format":"1","latitude":"0.000000","longitude":"0.000000",)"
         R"("tls_ca_file":"/etc/ca.pem"})"},
        {"serial without address",
         [] { zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL); }, false, false,
         R"({"serial_baudrate":"3000000","select_timeout":"10","data_upload_interval":"10",)"
         R"("connection_type":"2","aircraft_timeout":"30","data_format":"1",)"
         R"("latitude":"0.000000","longitude":"0.000000"})"},
        {"zp radar unit",
         [] {
             zp_settings_set_is_zpradar_unit(true);
             zp_settings_set_has_gps_unit(true);
             zp_settings_set_tcp_address("ignored");
         },
         false, false,
         R"({"serial_address":"/dev/ttyO2","serial_baudrate":"3000000","select_timeout":"10",)"
         R"("data_upload_interval":"10","connection_type":"2","aircraft_timeout":"30",)"
         R"("data_format":"8","latitude":"0.000000","longitude":"0.000000",)"
         R"("gps_valid":"0","mlat_enabled":"0","is_zp_radar":true})"},
        {"playback file", [] { zp_settings_set_playback_path("/tmp/rec.bin"); }, false, false,
         R"({"select_timeout":"10","data_upload_interval":"10","connection_type":"3",)"
         R"("aircraft_timeout":"30","data_format":"5","latitude":"0.000000",)"
         R"("longitude":"0.000000"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_settings_set_defaults();
        c.setup();
        // The expected strings also fix member order, so reordering the view breaks these cases.
        EXPECT_EQ(zp_settings_get_json_copy(c.remove_sensitive, c.remove_transient), c.expected);
    }
}

TEST_F(SettingsTest, JsonViewReplacesBytesThatAreNotUtf8) {
    // 0xff cannot start a UTF-8 sequence, so the view must show U+FFFD in its place instead of
    // failing.
    zp_settings_set_tcp_address("bad\xff");
    std::string view = zp_settings_get_json_copy(false, false);
    EXPECT_NE(view.find("\"tcp_address\":\"bad\xef\xbf\xbd\""), std::string::npos) << view;
}

// --- dump ---------------------------------------------------------------------------------

TEST_F(SettingsTest, DumpWritesOneLinePerSetting) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::vector<std::string> lines;
    };
    // Each line is a tab, the key, " = " and the value; unset strings and flags that are off are
    // left out, serial without an address shows only the baud rate, and a zpradar unit prints
    // nothing at all.
    const Case cases[] = {
        {"tcp with flags",
         [] {
             configure_tcp_feeder();
             zp_settings_set_lock_config(true);
             zp_settings_set_ignore_range_30003(true);
             zp_settings_set_tls_ca_file("/ca.pem");
         },
         {"\tconnection_type = 1", "\ttcp_address = 10.0.0.2", "\ttcp_port = 30005",
          "\tdata_format = 1", "\taircraft_timeout = 30", "\tselect_timeout = 10",
          "\tweb_server_port = 30053", "\tuser_latitude = 51.500000",
          "\tuser_longitude = -0.120000", "\ttls_ca_file = /ca.pem", "\tignore_range_30003 = 1",
          "\tlock_config = 1"}},
        {"serial",
         [] {
             zp_settings_set_connection_type(ZP_CONNECTION_TYPE_SERIAL);
             zp_settings_set_log_raw_data(true);
         },
         {"\tconnection_type = 2", "\tserial_baudrate = 3000000", "\tdata_format = 1",
          "\taircraft_timeout = 30", "\tselect_timeout = 10", "\tweb_server_port = 30053",
          "\tuser_latitude = 0.000000", "\tuser_longitude = 0.000000", "\tlog_raw_data = 1"}},
        {"zp radar writes nothing", [] { zp_settings_set_is_zpradar_unit(true); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_settings_set_defaults();
        c.setup();
        // messages_of strips the time and level so only the dumped lines are compared.
        EXPECT_EQ(messages_of(capture_stdout(zp_settings_dump)), c.lines);
    }
}

// --- command line -----------------------------------------------------------------------

struct OptionCase {
    std::initializer_list<std::string> args;
    std::function<std::string()> read;
    std::string after_pass1;
    // After the first pass, a case expects the value before any second-pass option has acted.
    std::optional<std::string> after_pass2;  // nullopt: the second pass would end the process
};

// The first pass handles the web and echo ports, the log path, the configuration path and raw
// logging; the second pass handles the rest, so second-pass options change nothing in the first.
// Numbers accept hex, and long options also work with one dash, as in "-lat=51.5". -u selects
// playback, setting connection type 3 and format 5, and --pid_file changes nothing the JSON view
// shows.
TEST_F(SettingsTest, EachOptionActsInItsOwnPass) {
    auto i = [](int (*get)()) { return [get] { return std::to_string(get()); }; };
    auto s = [](std::optional<std::string> (*get)()) {
        return [get] { return value_or_unset(get()); };
    };
    auto d = [](double (*get)()) { return [get] { return std::to_string(get()); }; };
    auto b = [](bool (*get)()) { return [get] { return std::string(get() ? "true" : "false"); }; };
    // Joins the readers' results, each followed by a space, so "/raw" and "true" give "/raw true
    // ".
    auto both = [](auto... readers) { return [=] { return ((readers() + " ") + ...); }; };
    // The JSON views in the pid_file case are taken when this table is built, after SetUp restored
    // defaults, so they hold the default view.
    const OptionCase cases[] = {
        // first pass
        {{"--web_port=8080"}, i(zp_settings_get_web_server_port), "8080", "8080"},
        {{"-w", "0x50"}, i(zp_settings_get_web_server_port), "80", "80"},
        {{"-echo_port", "4000"}, i(zp_settings_get_echo_port), "4000", "4000"},
        {{"-y", "/var/log/rz"}, s(zp_settings_get_log_path_copy), "/var/log/rz", "/var/log/rz"},
        {{"--config_path=/etc/rz.json"},
         s(zp_settings_get_config_path_copy),
         "/etc/rz.json",
         "/etc/rz.json"},
        {{"--raw_logging", "/raw"},
         both(s(zp_settings_get_raw_data_log_path_copy), b(zp_settings_get_log_raw_data)),
         "/raw true ",
         "/raw true "},
        // second pass
        {{"--connection_type=2"}, i(zp_settings_get_connection_type), "1", "2"},
        {{"-c", "0x3"}, i(zp_settings_get_connection_type), "1", "3"},
        {{"-p", "30005"}, s(zp_settings_get_tcp_port_copy), "<unset>", "30005"},
        {{"--baudrate=115200"}, i(zp_settings_get_serial_baudrate), "3000000", "115200"},
        {{"-f", "4"}, i(zp_settings_get_data_format), "1", "4"},
        {{"--sharecode=abc"}, s(zp_settings_get_user_sharecode_copy), "<unset>", "abc"},
        {{"-lat=51.5", "--lon", "-0.12"},
         both(d(zp_settings_get_user_latitude), d(zp_settings_get_user_longitude)),
         "0.000000 0.000000 ",
         "51.500000 -0.120000 "},
        {{"-u", "/rec.bin"},
         both(s(zp_settings_get_playback_path_copy), i(zp_settings_get_connection_type),
              i(zp_settings_get_data_format)),
         "<unset> 1 1 ",
         "/rec.bin 3 5 "},
        {{"-k"}, b(zp_settings_get_lock_config), "false", "true"},
        {{"--lock_config"}, b(zp_settings_get_lock_config), "false", "true"},
        {{"--pid_file=/run/rz.pid"},
         [] { return zp_settings_get_json_copy(false, false); },
         zp_settings_get_json_copy(false, false),
         zp_settings_get_json_copy(false, false)},
        // The address goes to the connection type in force when it is read.
        {{"--address=host", "--connection_type=2"},
         both(s(zp_settings_get_tcp_address_copy), s(zp_settings_get_serial_address_copy),
              i(zp_settings_get_connection_type)),
         "<unset> <unset> 1 ",
         "host <unset> 2 "},
        {{"--connection_type=2", "-a", "/dev/ttyUSB0"},
         both(s(zp_settings_get_tcp_address_copy), s(zp_settings_get_serial_address_copy)),
         "<unset> <unset> ",
         "<unset> /dev/ttyUSB0 "},
        {{"--connection_type=3", "-a", "x"},
         both(s(zp_settings_get_tcp_address_copy), s(zp_settings_get_serial_address_copy)),
         "<unset> <unset> ",
         "<unset> <unset> "},
        // Unknown options and stray arguments are left alone by the first pass.
        {{"--bogus", "-q", "stray", "--web_port=1"},
         i(zp_settings_get_web_server_port),
         "1",
         std::nullopt},
        {{"stray", "-p", "1", "-w", "2"},
         both(s(zp_settings_get_tcp_port_copy), i(zp_settings_get_web_server_port)),
         "<unset> 2 ",
         "1 2 "},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        zp_settings_set_defaults();
        // A fresh Args per case, since getopt may reorder argv; both passes use the same one, so
        // the second sees what the first left.
        Args args(c.args);
        zp_handle_setting_arguments(args.argc(), args.argv(), false);
        EXPECT_EQ(c.read(), c.after_pass1);
        // The case has no second-pass value because that pass would end the test process.
        if (!c.after_pass2) continue;
        zp_handle_setting_arguments(args.argc(), args.argv(), true);
        EXPECT_EQ(c.read(), *c.after_pass2);
    }
}

TEST_F(SettingsTest, HelpVersionAndUnknownOptionsEndTheSecondPass) {
    // The usage text is printed with a trailing newline and nothing else.
    const std::string usage = std::string(ZP_USAGE_TEXT) + "\n";
    struct {
        std::initializer_list<std::string> args;
        bool second_pass;
        int exit_status;
        std::string expected_out;  // exact, or a substring when exact is false
        bool exact;
    } const cases[] = {
        {{"--help"}, true, 0, usage, true},
        {{"-help"}, true, 0, usage, true},
        {{"--sharecode=x", "--bogus"}, true, 0, usage, true},
        {{"-q"}, true, 0, usage, true},
        {{"--port"}, true, 0, usage, true},  // missing argument
        {{"--version"}, true, 0, "ZP Client version: 5.0.161", false},
        {{"--help"}, false, kChildReturned, "", true},
        {{"--version"}, false, kChildReturned, "", true},
        {{"--bogus"}, false, kChildReturned, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(*c.args.begin()) + (c.second_pass ? " pass 2" : " pass 1"));
        Args args(c.args);
        // Each case runs in a child because the second pass ends the process.
        ChildResult result = run_in_child(
            [&] { zp_handle_setting_arguments(args.argc(), args.argv(), c.second_pass); });
        EXPECT_EQ(result.exit_status, c.exit_status);
        if (c.exact) {
            EXPECT_EQ(result.out, c.expected_out);
        } else {
            EXPECT_NE(result.out.find(c.expected_out), std::string::npos) << result.out;
        }
    }
}

TEST(SettingsUsageText, MatchesTheDocumentedLayout) {
    const std::string usage = ZP_USAGE_TEXT;
    // rfind from position 0 checks that the text begins with the header.
    EXPECT_EQ(usage.rfind("usage: zpclient [options]\n\n\tconnectivity flags:\n", 0), 0u);
    EXPECT_NE(usage.find("\t\t--port=<number>\t\t\t\tset TCP port to connect to\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\t\t--lat=<text>\t\t\t\tset receiver latitude\n"), std::string::npos);
    EXPECT_TRUE(usage.ends_with("\t\t--echo_port=<text>\t\t\tset port for raw echo\n"));
    // The exact size pins the whole text, so any change to the usage text must update this number.
    EXPECT_EQ(usage.size(), 757u);
}

// --- start-up -----------------------------------------------------------------------------

TEST_F(SettingsTest, StartUpReadsTheFileBetweenTheTwoPasses) {
    struct Case {
        const char *name;
        const char *config;  // nullptr: no file
        std::vector<std::string> extra_args;
        bool configuration_mode;
        std::vector<std::string> expected_messages;
    };
    // In the first case the file's web_server_port 81 survives -w 8080, because the first pass
    // runs before the file is read, while --port=2 overrides the file's "1", because the second
    // pass runs after. Without a file the client falls into configuration mode. "true" for
    // update_allowed does not read as 1, so updates are off and a warning is printed, as is one
    // for data format 3.
    const Case cases[] = {
        {"configured by file and options",
         R"({"tcp_address": "file-host", "tcp_port": "1", "select_timeout": "20",
             "sharecode": "abc", "latitude": "10", "longitude": "10", "web_server_port": "81"})",
         {"--port=2", "-w", "8080"},
         false,
         {"rudozori (5.0.161 linux) started with the following options:",
          "\ttcp_address = file-host", "\ttcp_port = 2", "\tselect_timeout = 20",
          "\tweb_server_port = 81"}},
        {"no file", nullptr, {}, true, {}},
        {"warnings",
         R"({"update_allowed": "true", "data_format": "3"})",
         {},
         true,
         {"Automatic updates of the client are disabled, you may not get future critical "
          "updates & could be blocked from uploading as a result.",
          "The data format you are currently using will soon be retired, please reconfigure "
          "and change to a raw data format."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a file named after itself, so the no-file case points at a path that was
        // never written.
        fs::path config = dir_ / (std::string(c.name) + ".json");
        if (c.config) write_file(config, c.config);
        // start_up is destroyed at the end of each iteration, deleting this case's logs and
        // restoring the previous pointers before the next.
        StartUp start_up(config, dir_, c.extra_args);
        const std::string &out = start_up.out;
        EXPECT_EQ(zp_settings_get_in_configuration_mode(), c.configuration_mode);
        EXPECT_NE(zp_client_log, nullptr);
        EXPECT_NE(zp_raw_data_log, nullptr);
        if (zp_raw_data_log) {
            // The start-up must set the raw data log to open a new file.
            EXPECT_TRUE(zp_raw_data_log->new_file_on_open);
        }
        auto messages = messages_of(out);
        for (const auto &expected : c.expected_messages) {
            EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
                << expected << "\n"
                << out;
        }
    }
}

// Options given on the command line are meant for that run. A save from the web form that
// leaves them as they are must keep what the file said (or leave the key out of a file that
// never had it); a value the user changed in the form is saved.
TEST_F(SettingsTest, WebSaveKeepsTheFileValuesUnderCommandLineOptions) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::pair<const char *, const char *>> form;      // applied before the save
        std::vector<std::pair<const char *, const char *>> expected;  // "" : key absent
    };
    // Form values equal to the command-line options keep the file's address and port;
    // --lock_config and -w leave keys absent that the file never had; a latitude changed in the
    // form from 10 to 12 is saved. A port changed in the form to 3 is saved even though --port=2
    // was given, and an option equal to the file changes nothing.
    const Case cases[] = {
        {"options left as they are",
         {"--port=2", "--address=option-host", "--lock_config", "-w", "8080"},
         {{"tcp_port", "2"}, {"tcp_address", "option-host"}, {"latitude", "12"}},
         {{"tcp_port", "30005"},
          {"tcp_address", "file-host"},
          {"latitude", "12.000000"},
          {"lock_config", ""},
          {"web_server_port", ""}}},
        {"an option's key changed in the form",
         {"--port=2"},
         {{"tcp_port", "3"}},
         {{"tcp_port", "3"}, {"tcp_address", "file-host"}}},
        {"an option equal to the file", {"--port=30005"}, {}, {{"tcp_port", "30005"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = dir_ / "config.json";
        write_file(config, R"({"tcp_address": "file-host", "tcp_port": "30005",
                              "sharecode": "abc", "latitude": "10", "longitude": "10"})");
        StartUp start_up(config, dir_, c.options);
        // Form values go through the generic setter.
        for (const auto &[key, value] : c.form) zp_settings_set(key, value);
        // true lets the save go ahead even though --lock_config was given in the first case.
        ASSERT_TRUE(zp_save_config(config.c_str(), true));

        // With no callback and exceptions off, a parse error yields a discarded value, so the
        // assertion below reports it instead of an exception.
        const json saved = json::parse(read_file(config), nullptr, false);
        ASSERT_TRUE(saved.is_object()) << read_file(config);
        for (const auto &[key, value] : c.expected) {
            SCOPED_TRACE(key);
            // An empty expected value means the key must be absent.
            if (*value == '\0')
                EXPECT_FALSE(saved.contains(key)) << saved.dump();
            else
                EXPECT_EQ(saved.value(key, json()), value) << saved.dump();
        }
    }
}

// --- saving -------------------------------------------------------------------------------

TEST_F(SettingsTest, SaveThenLoadGivesTheSameSettings) {
    configure_tcp_feeder();
    zp_settings_set_lock_config(false);
    zp_settings_set_log_raw_data(true);
    zp_settings_set_select_timeout(20);
    zp_settings_set_tls_ca_file("/etc/ca.pem");
    // The GPS members depend on this flag and are transient, so the view taken without transient
    // members does not hold them.
    zp_settings_set_has_gps_unit(true);  // transient: not saved
    const fs::path file = dir_ / "config.json";
    const std::string saved_view = zp_settings_get_json_copy(false, true);

    ASSERT_TRUE(zp_save_config(file.c_str(), false));
    const json saved = json::parse(read_file(file), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    const json view = json::parse(saved_view);
    // Each member of that view must be in the saved file with the same value.
    for (const auto &[key, value] : view.items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(saved.value(key, json()), value);
    }
    // The save must leave no temporary file beside the target.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"config.json"});  // no temporary left

    zp_settings_set_defaults();
    ASSERT_TRUE(zp_load_config(file.c_str()));
    // Loading the saved file after a reset must rebuild the same view.
    EXPECT_EQ(zp_settings_get_json_copy(false, true), saved_view);
}

TEST_F(SettingsTest, SaveKeepsPermissionsAndSymbolicLinks) {
    configure_tcp_feeder();
    const fs::path real = dir_ / "real.json";
    const fs::path link = dir_ / "link.json";
    write_file(real, "{}");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);

    // Saving through a symbolic link must write into the real file and keep the link.
    ASSERT_TRUE(zp_save_config(link.c_str(), false));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(json::parse(read_file(real), nullptr, false).value("tcp_address", ""), "10.0.0.2");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits, which must still be 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsTest, LockedConfigurationIsNotSaved) {
    configure_tcp_feeder();
    zp_settings_set_lock_config(true);
    const fs::path file = dir_ / "config.json";
    write_file(file, "previous");

    // A locked configuration saved without override fails silently and leaves the file as it was.
    std::string out = capture_stdout([&] { EXPECT_FALSE(zp_save_config(file.c_str(), false)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(file), "previous");

    // With override the save goes ahead and stores lock_config as "1".
    EXPECT_TRUE(zp_save_config(file.c_str(), true));
    // What was there is no JSON object, so the save replaces it whole.
    const json saved = json::parse(read_file(file), nullptr, false);
    EXPECT_EQ(saved.value("tcp_address", ""), "10.0.0.2");
    EXPECT_EQ(saved.value("lock_config", ""), "1");
}

// The file a save writes: the members of the existing file in their order,
// the client's keys with their current values, keys at their default only
// when the file had them (or they describe the receiver), other keys as they
// were.
TEST_F(SettingsTest, SaveMergesWithTheExistingFile) {
    struct Case {
        const char *name;
        const char *before;  // nullptr: no file
        std::function<void()> change;
        const char *after;
    } const cases[] = {
        {"no file: the receiver and every changed setting", nullptr,
         [] { zp_settings_set_web_server_port(8080); },
         R"({"tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("web_server_port":"8080","data_format":"1","connection_type":"1",)"
         R"("aircraft_timeout":"30","latitude":"51.500000","longitude":"-0.120000",)"
         R"("sharecode":"abc123","data_upload_interval":"10"})"},
        {"unknown members kept in place, with any value",
         R"({"zz":1, "note" : "x y",)"
         R"( "deep":{"a":[1,{"b":"}"}]},"k":null})",
         [] {},
         R"({"zz":1,"note":"x y","deep":{"a":[1,{"b":"}"}]},"k":null,"tcp_address":"10.0.0.2",)"
         R"("tcp_port":"30005","select_timeout":"10","data_format":"1","connection_type":"1",)"
         R"("aircraft_timeout":"30","latitude":"51.500000","longitude":"-0.120000",)"
         R"("sharecode":"abc123","data_upload_interval":"10"})"},
        {"a key at its default stays when the file had it, with the current value",
         R"({"update_allowed":"0","watchdog_timeout":"5","serial_baudrate":"9600"})",
         [] { zp_settings_set_is_update_allowed(true); },
         R"({"update_allowed":"1","watchdog_timeout":"5","serial_baudrate":"3000000",)"
         R"("tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("data_format":"1","connection_type":"1","aircraft_timeout":"30",)"
         R"("latitude":"51.500000","longitude":"-0.120000","sharecode":"abc123",)"
         R"("data_upload_interval":"10"})"},
        {"other spellings of a key and repeats fold into the key",
         R"({"tcp_address_old":"1.2.3.4","tcp_address":"x","tcp_address":"y","ntp_servers2":"a"})",
         [] { zp_settings_set_ntp_servers("b"); },
         R"({"tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("data_format":"1","connection_type":"1","aircraft_timeout":"30",)"
         R"("latitude":"51.500000","longitude":"-0.120000","sharecode":"abc123",)"
         R"("ntp_servers":"b","data_upload_interval":"10"})"},
        {"quotes, escapes and spacing inside kept members",
         "{ \"a\\\"b\" : \"x\\\\\\\"},\" ,\n\t\"t\":[ ] ,\"sharecode\":\"old\" }", [] {},
         R"({"a\"b":"x\\\"},","t":[ ],"sharecode":"abc123","tcp_address":"10.0.0.2",)"
         R"("tcp_port":"30005","select_timeout":"10","data_format":"1","connection_type":"1",)"
         R"("aircraft_timeout":"30","latitude":"51.500000","longitude":"-0.120000",)"
         R"("data_upload_interval":"10"})"},
        {"a file that is no JSON object is replaced", "not json", [] {},
         R"({"tcp_address":"10.0.0.2","tcp_port":"30005","select_timeout":"10",)"
         R"("data_format":"1","connection_type":"1","aircraft_timeout":"30",)"
         R"("latitude":"51.500000","longitude":"-0.120000","sharecode":"abc123",)"
         R"("data_upload_interval":"10"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_settings_set_defaults();
        configure_tcp_feeder();
        const fs::path file = dir_ / "config.json";
        // fs::remove returns false without throwing when nothing is there, so the no-file case
        // starts clean.
        fs::remove(file);
        if (c.before) write_file(file, c.before);
        c.change();
        ASSERT_TRUE(zp_save_config(file.c_str(), false));
        EXPECT_EQ(read_file(file), c.after);
    }
}

TEST_F(SettingsTest, SaveKeepsTheOwnerOfTheFile) {
    // Giving a file another owner needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    configure_tcp_feeder();
    const fs::path file = dir_ / "config.json";
    write_file(file, "{}");
    ASSERT_EQ(chown(file.c_str(), 4242, 4343), 0);
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    ASSERT_TRUE(zp_save_config(file.c_str(), false));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(SettingsTest, ValuesFromTheWebFormAreRangeChecked) {
    struct Case {
        const char *key;
        const char *value;
        bool acceptable;
    } const cases[] = {
        {"web_server_port", "1", true},
        {"web_server_port", "65535", true},
        {"web_server_port", "0", false},
        {"web_server_port", "65536", false},
        {"web_server_port", "-1", false},
        {"web_server_port", "80x", false},
        {"web_server_port", "", false},
        {"tcp_port", "30005", true},
        {"tcp_port", "0x7535", true},
        {"tcp_port", "0", false},
        {"tcp_port", "99999", false},
        {"tcp_port", "beast", false},
        {"select_timeout", "1", true},
        {"select_timeout", "0", false},
        {"select_timeout", "-10", false},
        {"select_timeout", "99999999999", false},
        {"aircraft_timeout", "30", true},
        {"aircraft_timeout", "0", false},
        {"watchdog_timeout", "5", true},
        {"watchdog_timeout", "-5", false},
        {"serial_baudrate", "115200", true},
        {"serial_baudrate", "0", false},
        {"data_format", "9", true},
        {"data_format", "0", false},
        {"data_format", "10", false},
        {"connection_type", "2", true},
        {"connection_type", "4", false},
        {"latitude", "-90", true},
        {"latitude", "90.5", false},
        {"latitude", "nan", false},
        {"longitude", "179.9", true},
        {"longitude", "-181", false},
        {"lock_config", "1", true},
        {"lock_config", "true", false},
        {"update_allowed", "0", true},
        {"tcp_address", "anything at all", true},
        {"sharecode", "", true},
        {"config_mode", "whatever", true},
        {"select_timeout_x", "0", false},  // recognised by its beginning, checked alike
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(zp_settings_value_is_acceptable(c.key, c.value), c.acceptable);
    }
}

TEST_F(SettingsTest, FailedSaveLeavesThePreviousFileIntact) {
    struct Case {
        const char *name;
        std::function<std::string(const fs::path &dir)> prepare;  // returns the target
        const char *message;
    };
    // A case that keeps a file there writes this text, so a failed save can be seen to leave it
    // unchanged.
    const std::string previous = R"({"tcp_address":"old"})";
    // The first case puts a directory where the temporary file goes, the target name plus ".tmp."
    // and the process id, so opening it fails. A missing directory fails the same way. A target
    // that is a non-empty directory fails at the write step, and text that is not UTF-8 fails
    // serialization, unlike the JSON view, which replaces such bytes.
    const Case cases[] = {
        {"directory in the temporary file's place",
         [&](const fs::path &dir) {
             fs::path target = dir / "config.json";
             write_file(target, previous);
             fs::create_directory(target.string() + ".tmp." + std::to_string(getpid()));
             return target.string();
         },
         "Failed to open config file for writing"},
        {"missing directory",
         [](const fs::path &dir) { return (dir / "nowhere" / "config.json").string(); },
         "Failed to open config file for writing"},
        {"target is a directory",
         [](const fs::path &dir) {
             fs::create_directories(dir / "config.json" / "inside");
             return (dir / "config.json").string();
         },
         "Failed to write configuration file"},
        {"text that is not UTF-8",
         [&](const fs::path &dir) {
             fs::path target = dir / "config.json";
             write_file(target, previous);
             zp_settings_set_tcp_address("bad\xff");
             return target.string();
         },
         "Failed to serialize configuration JSON"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_settings_set_defaults();
        configure_tcp_feeder();
        // The pointer difference gives the case's index, so each case works in its own directory.
        fs::path case_dir = dir_ / std::to_string(&c - cases);
        fs::create_directory(case_dir);
        std::string target = c.prepare(case_dir);
        auto listing = [&] {
            std::vector<std::string> paths;
            for (const auto &entry : fs::recursive_directory_iterator(case_dir))
                paths.push_back(entry.path());
            std::sort(paths.begin(), paths.end());
            return paths;
        };
        // The full recursive listing is taken before the save, so a leftover temporary or a
        // removed obstacle would change it.
        const auto paths_before = listing();
        const std::string content_before =
            fs::is_regular_file(target) ? read_file(target) : std::string("<none>");

        std::string out =
            capture_stdout([&] { EXPECT_FALSE(zp_save_config(target.c_str(), false)); });
        // Each failure prints exactly one message.
        EXPECT_EQ(messages_of(out), std::vector<std::string>{c.message}) << out;
        EXPECT_EQ(fs::is_regular_file(target) ? read_file(target) : std::string("<none>"),
                  content_before);
        // No temporary file is left, and whatever stood in the way is still there.
        EXPECT_EQ(listing(), paths_before);
    }
}

TEST_F(SettingsTest, SaveThatFailsMidWriteLeavesThePreviousFileIntact) {
    configure_tcp_feeder();
    // A 200-character path makes the saved text far longer than the 16-byte limit set below.
    zp_settings_set_tls_ca_file(std::string(200, 'c'));
    const fs::path file = dir_ / "config.json";
    const std::string previous = R"({"tcp_address":"old","tcp_port":"1"})";
    write_file(file, previous);

    ChildResult result = run_in_child([&] {
        // A file-size limit makes the write stop after a few bytes, like a full disk.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool saved = zp_save_config(file.c_str(), false);
        std::fflush(nullptr);
        // The child reports failure as 0 and success as 1, so it never exits with kChildReturned.
        _exit(saved ? 1 : 0);
    });

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(messages_of(result.out),
              std::vector<std::string>{"Failed to write configuration file"});
    EXPECT_EQ(read_file(file), previous);
    // The failed save must remove its temporary file and leave only the original.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"config.json"});
}

// --- concurrency --------------------------------------------------------------------------

TEST_F(SettingsTest, StringSettingsSurviveConcurrentReplacement) {
    // The two values differ in length and letter, so a copy that mixed parts of both, or came from
    // a partly replaced value, matches neither.
    const std::string values[] = {std::string(100, 'a'), std::string(3000, 'b')};
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            zp_settings_set_tcp_address(values[i % 2]);
            // Every third round clears the share code, so readers also see it switch between set
            // and unset.
            zp_settings_set_user_sharecode(i % 3 ? std::optional<std::string>(values[i % 2])
                                                 : std::nullopt);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 5000; ++i) {
            auto address = zp_settings_get_tcp_address_copy();
            if (address && *address != values[0] && *address != values[1]) torn = true;
            auto sharecode = zp_settings_get_user_sharecode_copy();
            if (sharecode && *sharecode != values[0] && *sharecode != values[1]) torn = true;
            // These are called only to read the settings while they change; their results are not
            // checked.
            zp_client_needs_configuration();
            zp_settings_get_json_copy(false, false);
        }
    });
    writer.join();
    reader.join();
    EXPECT_FALSE(torn);
}

}  // namespace
