#include "zp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <sstream>
#include <thread>

#include "zp_log_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"
#include "zp_updater.h"

namespace fs = std::filesystem;

namespace {
int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// A listening socket that never accepts: connections complete in its backlog.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd, 64);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
};

std::atomic<int> reader_calls{0};
std::atomic<int> reader_stop_after{0};

// Stands in for a receiver format whose reader gives up the connection.
void restarting_reader(int, zp_connection_type) {
    if (++reader_calls >= reader_stop_after)
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    else
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
}

class ClientLoop : public ::testing::Test {
protected:
    fs::path dir;
    zp_log *saved_log = nullptr;
    std::unique_ptr<zp_log> log;
    std::array<zp_reader_fn, 10> saved_readers{};

    void SetUp() override {
        char tmpl[] = "/tmp/zp_client_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        zp_settings_set_defaults();
        zp_init_thread_state_manager();
        log = zp_log_init("rudozori-log", dir.c_str(), 86400, 604800);
        saved_log = zp_client_log;
        zp_client_log = log.get();
        saved_readers = zp_readers;
        reader_calls = 0;
    }
    void TearDown() override {
        zp_readers = saved_readers;
        zp_client_log = saved_log;
        log.reset();
        fs::remove_all(dir);
    }
    std::string log_text() { return zp_log_get_contents_copy(log.get()).value_or(""); }

    // Runs the receive loop on its own thread; false if it did not return in time.
    bool run_loop(std::chrono::milliseconds limit) {
        auto done = std::async(std::launch::async, [] { zp_client_loop(); });
        if (done.wait_for(limit) == std::future_status::ready) return true;
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
        done.wait();
        return false;
    }
};
}  // namespace

TEST_F(ClientLoop, ReaderRestartOfAShortConnectionWaitsThePauseAndClearsTransientFlags) {
    Listener listener;
    zp_settings_set_tcp_address("127.0.0.1");
    zp_settings_set_tcp_port(std::to_string(listener.port));
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_RADARCAPE);
    zp_settings_set_has_gps_unit(true);
    zp_settings_set_is_mlat_enabled(true);
    zp_readers[ZP_RECEIVER_FORMAT_RADARCAPE] = restarting_reader;
    reader_stop_after = 2;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_loop(std::chrono::seconds(9)));
    // The reader gave up at once: a receiver that accepts and closes must not
    // be reconnected in a tight loop.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(ZP_RECONNECT_PAUSE_SECONDS));
    EXPECT_EQ(reader_calls, 2);
    const std::string text = log_text();
    const std::string where = "127.0.0.1:" + std::to_string(listener.port);
    EXPECT_EQ(count_of(text, "TCP connection established: " + where), 2) << text;
    EXPECT_EQ(count_of(text, "Closed TCP connection: " + where), 2) << text;
    EXPECT_EQ(count_of(text, "Client restarted successfully"), 1) << text;
    EXPECT_EQ(count_of(text, "s after opening, next attempt in 5 s"), 1) << text;
    EXPECT_FALSE(zp_settings_get_has_gps_unit());
    EXPECT_FALSE(zp_settings_get_is_mlat_enabled());
}

TEST(ReconnectBackoff, ShortConnectionsPauseLongerUntilFramesArrive) {
    const double kShort = 0.2;
    const double kLong = ZP_SHORT_CONNECTION_SECONDS + 1;
    const struct {
        double seconds_open;
        bool frames;
        int pause;
    } steps[] = {
        {kShort, false, 5},  {kShort, false, 10}, {kShort, false, 20}, {kShort, false, 40},
        {kShort, false, 60}, {kShort, false, 60},  // capped
        {kLong, false, 0},                         // a long connection reconnects at once...
        {kShort, false, 60},                       // ...but does not undo the back-off
        {kShort, true, 5},                         // frames bring back the normal pause
        {kShort, false, 5},  {kShort, false, 10},
        {kLong, true, 0},    {kShort, false, 5},
    };
    zp_reconnect_backoff backoff;
    int n = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(backoff.zp_pause_after(step.seconds_open, step.frames), step.pause);
    }
}

// --- workers and shutdown ------------------------------------------------------

std::atomic<bool> worker_may_run{false};
std::atomic<int> worker_loops{0};
char worker_name[16] = {};  // the name the worker ran under

// A worker that keeps the contract (active at start, inactive as its last act)
// but starts late, as a thread may under load.
void *late_worker(void *) {
    pthread_getname_np(pthread_self(), worker_name, sizeof worker_name);
    while (!worker_may_run) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zp_set_thread_state(ZP_ECHO_PORT_THREAD, ZP_THREAD_STATE_ACTIVE);
    while (zp_get_thread_state(ZP_ECHO_PORT_THREAD) == ZP_THREAD_STATE_ACTIVE) {
        ++worker_loops;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    zp_set_thread_state(ZP_ECHO_PORT_THREAD, ZP_THREAD_STATE_INACTIVE);
    return nullptr;
}

TEST(ClientWorkers, AWorkerIsWaitedForEvenIfShutdownComesBeforeItRuns) {
    zp_init_thread_state_manager();
    worker_may_run = false;
    worker_loops = 0;
    ASSERT_TRUE(zp_start_workers(
        {{ZP_ECHO_PORT_THREAD, late_worker, "failed: %s (errno: %d)", "zp-late"}}));
    // The shutdown comes before the thread has run a line.
    EXPECT_EQ(zp_get_thread_state(ZP_ECHO_PORT_THREAD), ZP_THREAD_STATE_ACTIVE);
    zp_terminate_all_threads();
    EXPECT_FALSE(zp_all_threads_have_terminated());
    worker_may_run = true;
    EXPECT_TRUE(zp_wait_for_threads_to_terminate(5000, 10).empty());
    // It saw that it was to stop and never began its work.
    EXPECT_EQ(worker_loops, 0);
    EXPECT_STREQ(worker_name, "zp-late");
}

TEST(ClientWorkers, ShutdownWaitIsBoundedAndNamesTheThreadsLeft) {
    zp_init_thread_state_manager();
    // Two workers that never end.
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_terminate_all_threads();
    const auto start = std::chrono::steady_clock::now();
    const auto left = zp_wait_for_threads_to_terminate(300, 10);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(left, (std::vector<zp_thread_id>{ZP_WEB_SERVER_THREAD, ZP_NTP_THREAD}));
    EXPECT_STREQ(zp_thread_name(ZP_WEB_SERVER_THREAD), "web server");
    EXPECT_STREQ(zp_thread_name(ZP_NTP_THREAD), "NTP");
    zp_init_thread_state_manager();
}

TEST_F(ClientLoop, MissingReceiverAddressEndsTheLoop) {
    const struct {
        zp_connection_type type;
        const char *message;
    } cases[] = {
        {ZP_CONNECTION_TYPE_TCP, "No valid TCP address and port specified in config"},
        {ZP_CONNECTION_TYPE_SERIAL, "No valid serial port specified in config"},
    };
    for (const auto &c : cases) {
        zp_init_thread_state_manager();
        zp_settings_set_connection_type(c.type);
        zp_settings_set_tcp_address("127.0.0.1");  // the port is still missing
        ASSERT_TRUE(run_loop(std::chrono::seconds(2))) << c.message;
        EXPECT_NE(log_text().find(c.message), std::string::npos) << c.message;
        // The loop is gone but the process keeps running.
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    }
}

TEST_F(ClientLoop, NoConnectionInConfigurationModeOrWithoutAReceiverType) {
    Listener listener;
    zp_settings_set_tcp_address("127.0.0.1");
    zp_settings_set_tcp_port(std::to_string(listener.port));
    zp_readers[ZP_RECEIVER_FORMAT_BEAST] = restarting_reader;
    reader_stop_after = 1;

    for (int type : {int(ZP_CONNECTION_TYPE_TCP), int(ZP_CONNECTION_TYPE_UDP),
                     int(ZP_CONNECTION_TYPE_TCP_TLS), int(ZP_CONNECTION_TYPE_UNKNOWN)}) {
        zp_init_thread_state_manager();
        zp_settings_set_connection_type(type);
        zp_settings_set_in_configuration_mode(type == ZP_CONNECTION_TYPE_TCP);
        auto done = std::async(std::launch::async, [] { zp_client_loop(); });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
        // Pauses end early once the client thread is terminating.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    }
    EXPECT_EQ(reader_calls, 0);
    EXPECT_EQ(log_text().find("TCP connection established"), std::string::npos);
}

TEST_F(ClientLoop, UnreachableReceiverIsReportedAndRetried) {
    int port = 0;
    {
        Listener gone;  // closed again: nothing listens on this port
        port = gone.port;
    }
    zp_settings_set_tcp_address("127.0.0.1");
    zp_settings_set_tcp_port(std::to_string(port));
    auto done = std::async(std::launch::async, [] { zp_client_loop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(count_of(log_text(), "Failed TCP connection to all provided addresses for: 127.0.0.1:" +
                                       std::to_string(port)),
              1);
}

TEST_F(ClientLoop, ListenLoopIgnoresFormatsWithoutReader) {
    zp_readers[ZP_RECEIVER_FORMAT_BEAST] = restarting_reader;
    reader_stop_after = 100;
    for (int format : {-1, int(ZP_RECEIVER_FORMAT_UNKNOWN), int(ZP_RECEIVER_FORMAT_PLAYBACK), 10, 99}) {
        zp_settings_set_data_format(format);
        zp_listen_loop(-1, ZP_CONNECTION_TYPE_TCP);
    }
    EXPECT_EQ(reader_calls, 0);
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_BEAST);
    zp_listen_loop(-1, ZP_CONNECTION_TYPE_TCP);
    EXPECT_EQ(reader_calls, 1);
}

// A temporary directory as another user (or an attacker) may have prepared it:
// a world-writable, predictable folder whose update.sh links to a victim file.
TEST_F(ClientLoop, FullRestartUsesAPrivateFolderAndLeavesPreparedOnesAlone) {
    const char *saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    const char *saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep_runtime = saved_runtime ? saved_runtime : "";
    unsetenv("XDG_RUNTIME_DIR");
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    chmod(tmp.c_str(), 01777);  // like /tmp
    setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path trap = tmp / "rudozori_tmp";
    fs::create_directory(trap);
    chmod(trap.c_str(), 0777);
    const fs::path victim = dir / "victim.sh";
    std::ofstream(victim) << "#!/bin/sh\necho original\n";
    fs::create_symlink(victim, trap / "update.sh");
    zp_remove_tmp_folder();

    ASSERT_TRUE(zp_client_restart());
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_TERMINATING);
    auto script = zp_take_restart_executable_path();
    ASSERT_TRUE(script.has_value());
    EXPECT_FALSE(zp_take_restart_executable_path().has_value());

    // Nothing prepared by someone else was touched.
    std::ifstream victim_in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_in), {}),
              "#!/bin/sh\necho original\n");
    EXPECT_TRUE(fs::is_symlink(trap / "update.sh"));
    EXPECT_EQ(fs::read_symlink(trap / "update.sh"), victim);

    // Our own folder: new, 0700, ours, not a link; the script inside is 0700.
    const fs::path folder = fs::path(*script).parent_path();
    EXPECT_EQ(folder.parent_path(), tmp);
    EXPECT_EQ(folder.filename().string().rfind(ZP_TMP_FOLDER_PREFIX, 0), 0u) << folder;
    EXPECT_TRUE(zp_folder_is_private(folder.c_str()));
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(script->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No path is part of the script's text: they come as arguments.
    std::ifstream in(*script);
    const std::string body(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(body.find(fs::read_symlink("/proc/self/exe").string()), std::string::npos) << body;
    EXPECT_EQ(body.find(folder.string()), std::string::npos) << body;
    EXPECT_NE(body.find("sleep 5"), std::string::npos) << body;
    EXPECT_NE(body.find("exec \"$executable\" \"$@\""), std::string::npos) << body;

    // A second request in the same run replaces our own script.
    zp_init_thread_state_manager();
    ASSERT_TRUE(zp_client_restart());
    EXPECT_EQ(zp_take_restart_executable_path(), script);

    // Our folder swapped for a link (to a folder of someone else's) is refused.
    zp_init_thread_state_manager();
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    chmod(elsewhere.c_str(), 0700);
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_FALSE(zp_client_restart());
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(folder);
    zp_remove_tmp_folder();

    // A parent that others may write into without the sticky bit, or none at
    // all: no folder, no restart.
    const fs::path open_dir = dir / "open";
    fs::create_directory(open_dir);
    chmod(open_dir.c_str(), 0777);
    for (const fs::path &base : {open_dir, dir / "missing" / "deeper"}) {
        SCOPED_TRACE(base);
        zp_init_thread_state_manager();
        setenv("TMPDIR", base.c_str(), 1);
        EXPECT_FALSE(zp_client_restart());
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
        EXPECT_FALSE(zp_take_restart_executable_path().has_value());
    }
    EXPECT_TRUE(fs::is_empty(open_dir));
    EXPECT_NE(log_text().find("Failed to create a private temporary folder in: '" +
                              open_dir.string() + "' (writable by others)"),
              std::string::npos)
        << log_text();

    if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
    if (saved_runtime) setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
}

// The script itself, run as the entry runs it: paths with quotes, spaces and
// shell syntax arrive as they are, and the folder is removed before the start.
TEST_F(ClientLoop, RestartScriptStartsTheExecutableWithItsArgumentsVerbatim) {
    const char *saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", dir.c_str(), 1);
    zp_remove_tmp_folder();
    ASSERT_TRUE(zp_client_restart());
    const auto script = zp_take_restart_executable_path();
    ASSERT_TRUE(script);
    const fs::path folder = fs::path(*script).parent_path();
    // A stand-in for the executable whose path needs quoting.
    const fs::path odd = dir / "it's $(touch pwned) a; name";
    const fs::path out = dir / "out.txt";
    std::ofstream(odd) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              out.string() + "'\n";
    chmod(odd.c_str(), 0700);
    auto quote = [](const std::string &text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    };
    const std::string command = "cd " + quote(dir.string()) + " && /bin/sh " + quote(*script) +
                                " " + quote(folder.string()) + " " + quote(odd.string()) +
                                " 'a b' '$HOME' " + quote("it's");
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a b\n$HOME\nit's\n");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    zp_remove_tmp_folder();
    if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}
