#include "formats/zp_reader_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zp_echo_port.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace {

// Keeps every chunk it is fed.
class RecordingFraming : public zp_framing {
  public:
    std::vector<std::vector<uint8_t>> chunks;
    void zp_feed(std::span<const uint8_t> chunk) override {
        chunks.emplace_back(chunk.begin(), chunk.end());
    }
};

class ReaderLoop : public ::testing::Test {
  protected:
    int fds[2] = {-1, -1};

    void SetUp() override {
        // Whatever an earlier test left, the client thread starts active.
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        zp_settings_set_select_timeout(10);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    }

    // Runs the loop on fd and returns what it wrote to the terminal.
    static std::string run(int fd, zp_framing &framing) {
        testing::internal::CaptureStdout();
        zp_reader_listen_loop(fd, framing);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ReaderLoop, ChunksReachTheFramingAndTheEchoPortInOrderAndAClosedPeerRestarts) {
    std::vector<uint8_t> sent(1000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    close(fds[1]);
    fds[1] = -1;
    int echo[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, echo), 0);
    zp_echo_port_reset();
    ASSERT_TRUE(zp_echo_port_add_listener(echo[0]));

    RecordingFraming framing;
    const std::string out = run(fds[0], framing);
    zp_echo_port_broadcast_messages(echo[0]);
    std::vector<uint8_t> echoed(2 * sent.size());
    const ssize_t n = recv(echo[1], echoed.data(), echoed.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    echoed.resize(static_cast<size_t>(n));
    EXPECT_EQ(echoed, sent);
    zp_disconnect_echo_port_client(echo[0]);
    zp_echo_port_reset();
    close(echo[1]);
    std::vector<uint8_t> received;
    for (const auto &chunk : framing.chunks) {
        EXPECT_LE(chunk.size(), ZP_READ_BUFFER_SIZE);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(received, sent);
    EXPECT_NE(out.find("[V] Zero-byte response received, closing connection"), std::string::npos)
        << out;
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
}

TEST_F(ReaderLoop, QuietReceiverRestartsAfterSelectTimeout) {
    zp_settings_set_select_timeout(1);
    RecordingFraming framing;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run(fds[0], framing);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(out.find("[V] Low-traffic detected, restarting client (this is standard behaviour "
                       "and is safe to ignore)"),
              std::string::npos)
        << out;
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_TRUE(framing.chunks.empty());
}

TEST_F(ReaderLoop, ReadAndSelectFailuresAreLoggedWithTheSystemText) {
    // A directory is always readable for select, and reading it fails.
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    RecordingFraming framing;
    std::string out = run(directory, framing);
    close(directory);
    EXPECT_NE(out.find("[V] Failed to read data: Is a directory (errno: 21)"), std::string::npos)
        << out;
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);

    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // A closed descriptor inside the process's table (select ignores numbers
    // beyond it) and above the ones the test opens meanwhile.
    const int closed = 200;
    ASSERT_EQ(dup2(fds[0], closed), closed);
    close(closed);
    out = run(closed, framing);
    EXPECT_NE(out.find("[V] Decoder select returned with error: Bad file descriptor (errno: 9)"),
              std::string::npos)
        << out;
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
}

TEST_F(ReaderLoop, ReturnsAtOnceWhenTheClientThreadIsNotActive) {
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
    RecordingFraming framing;
    EXPECT_EQ(run(fds[0], framing), "");
    EXPECT_TRUE(framing.chunks.empty());
}

TEST_F(ReaderLoop, AnotherThreadEndsTheLoopByChangingTheState) {
    zp_settings_set_select_timeout(1);
    RecordingFraming framing;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    });
    run(fds[0], framing);
    stopper.join();
    // It leaves after the current wait, without restarting a terminating thread.
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_TERMINATING);
}

}  // namespace
