#include "zp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "zp_log_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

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

TEST_F(ClientLoop, ReaderRestartReconnectsAtOnceAndClearsTransientFlags) {
    Listener listener;
    zp_settings_set_tcp_address("127.0.0.1");
    zp_settings_set_tcp_port(std::to_string(listener.port));
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_RADARCAPE);
    zp_settings_set_has_gps_unit(true);
    zp_settings_set_is_mlat_enabled(true);
    zp_readers[ZP_RECEIVER_FORMAT_RADARCAPE] = restarting_reader;
    reader_stop_after = 3;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_loop(std::chrono::seconds(4)));
    // Two restarts and no 5-second pause in between.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(reader_calls, 3);
    const std::string text = log_text();
    const std::string where = "127.0.0.1:" + std::to_string(listener.port);
    EXPECT_EQ(count_of(text, "TCP connection established: " + where), 3) << text;
    EXPECT_EQ(count_of(text, "Closed TCP connection: " + where), 3) << text;
    EXPECT_EQ(count_of(text, "Client restarted successfully"), 2) << text;
    EXPECT_FALSE(zp_settings_get_has_gps_unit());
    EXPECT_FALSE(zp_settings_get_is_mlat_enabled());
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

TEST_F(ClientLoop, FullRestartWritesScriptAndRequestsTermination) {
    const char *saved = std::getenv("TMPDIR");
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", dir.c_str(), 1);

    ASSERT_TRUE(zp_client_restart());
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_TERMINATING);
    auto script = zp_take_restart_executable_path();
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, (dir / "rudozori_tmp" / "update.sh").string());
    std::ifstream in(*script);
    std::stringstream body;
    body << in.rdbuf();
    EXPECT_NE(body.str().find("sleep 5"), std::string::npos);
    EXPECT_NE(body.str().find("exec '" + fs::read_symlink("/proc/self/exe").string() + "' \"$@\""),
              std::string::npos)
        << body.str();
    EXPECT_FALSE(zp_take_restart_executable_path().has_value());

    // Without a usable temporary folder nothing is requested.
    zp_init_thread_state_manager();
    setenv("TMPDIR", (dir / "missing" / "deeper").c_str(), 1);
    EXPECT_FALSE(zp_client_restart());
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_FALSE(zp_take_restart_executable_path().has_value());

    if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}
