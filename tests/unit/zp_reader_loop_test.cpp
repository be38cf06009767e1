#include "formats/zp_reader_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/zp_data_stats.h"
#include "formats/zp_30003_format.h"
#include "formats/zp_avr_format.h"
#include "formats/zp_beast_format.h"
#include "formats/zp_kinetic_format.h"
#include "zp_aircraft_manager.h"
#include "zp_echo_port.h"
#include "zp_reader_replay.h"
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

TEST_F(ReaderLoop, NothingWaitingAfterTheBatchWaitFallsBackToSelectAndLaterDataArrives) {
    // The first piece is read, then the loop waits 100 ms and reads at once:
    // nothing is there yet. It must then wait for data, not count the empty
    // read as a failure, and take the later pieces in order.
    ASSERT_EQ(write(fds[1], "one", 3), 3);
    std::thread sender([fd = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(fd, "two", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(fd, "three", 5), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        shutdown(fd, SHUT_WR);
    });
    RecordingFraming framing;
    const std::string out = run(fds[0], framing);
    sender.join();
    std::vector<std::string> pieces;
    for (const auto &chunk : framing.chunks) pieces.emplace_back(chunk.begin(), chunk.end());
    EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(out.find("Failed to read data"), std::string::npos) << out;
    EXPECT_NE(out.find("[V] Zero-byte response received, closing connection"), std::string::npos)
        << out;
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

// --- bytes without a valid frame -------------------------------------------------

struct watch_line {
    double at;
    std::string text;
};

// Feeds stream to framing in reads of the receive buffer's size, spread evenly
// over seconds of injected time from t = 1000, and collects what the watch logs.
std::vector<watch_line> watch_stream(zp_framing &framing, zp_frame_watch &watch,
                                     const std::string &stream, double seconds,
                                     double start = 1000) {
    std::vector<watch_line> lines;
    // Small reads, evenly spread over the time, as a slow receiver gives them.
    constexpr size_t read_size = 255;
    const size_t reads = (stream.size() + read_size - 1) / read_size;
    for (size_t i = 0; i < reads; ++i) {
        const size_t at = i * read_size;
        const size_t size = std::min(read_size, stream.size() - at);
        const double now = start + seconds * static_cast<double>(i) / static_cast<double>(reads);
        testing::internal::CaptureStdout();
        framing.zp_feed({reinterpret_cast<const uint8_t *>(stream.data()) + at, size});
        watch.zp_bytes_received(now, size, framing.zp_valid_frames());
        std::istringstream out(testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(out, line);) lines.push_back({now - start, line});
    }
    return lines;
}

// The recording repeated up to about size bytes.
std::string about(const std::string &recording, size_t size) {
    std::string stream;
    while (stream.size() < size) stream += recording;
    return stream;
}

class FrameWatch : public ::testing::Test {
  protected:
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
    const std::string beast = zp_replay_read_file(std::string(ZP_REALDATA_DIR) +
                                                  "/beast/ulss7_2018-04-03_61s_beast.bin");
    const std::string avr = zp_replay_read_file(std::string(ZP_REALDATA_DIR) +
                                                "/avr/ulss7_2018-04-03_all_modes_frames.avr");
};

TEST_F(FrameWatch, WrongFormatGetsOneLineAfter30SecondsNamingTheConfiguredFormat) {
    const struct {
        const char *name;
        std::function<std::unique_ptr<zp_framing>()> make;
        int data_format;
        std::string stream;
        const char *format_text;
        uint64_t min_bad;  // bad frames counted at least (AVR text has no Beast frame start)
    } cases[] = {
        {"AVR text to a Beast reader", [] { return std::make_unique<zp_beast_framing>(); },
         ZP_RECEIVER_FORMAT_BEAST, about(avr, 1 << 20), "Beast (data_format 1)", 0},
        {"Beast to an AVR reader", [] { return std::make_unique<zp_avr_framing>(); },
         ZP_RECEIVER_FORMAT_AVRTCP, about(beast, 1 << 20), "AVR (data_format 4)", 1000},
        {"Beast to an SBS reader", [] { return std::make_unique<zp_30003_framing>(); },
         ZP_RECEIVER_FORMAT_30003, about(beast, 1 << 20), "SBS 30003 (data_format 3)", 1000},
        {"Beast to a Kinetic reader", [] { return std::make_unique<zp_kinetic_framing>(); },
         ZP_RECEIVER_FORMAT_KINETIC, about(beast, 1 << 20), "Kinetic (data_format 2)", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto framing = c.make();
        zp_frame_watch watch(c.data_format);
        const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
        // 1 MB over 45 s: one line, when the 30 s are up, and no line per bad frame.
        const auto lines = watch_stream(*framing, watch, c.stream, 45);
        ASSERT_EQ(lines.size(), 1u) << lines.front().text << "\n" << lines.back().text;
        EXPECT_GE(lines[0].at, 30.0);
        EXPECT_LT(lines[0].at, 30.1);
        EXPECT_NE(lines[0].text.find("[!] The receiver sent "), std::string::npos)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find(" bytes in 30 seconds but no valid frame: check that it "
                                     "sends the configured data format, " +
                                     std::string(c.format_text)),
                  std::string::npos)
            << lines[0].text;
        EXPECT_EQ(framing->zp_valid_frames(), 0u);
        // The bad frames are still counted.
        EXPECT_GE(zp_data_stats.total_modes_crc_bad.load() - bad_before, c.min_bad);
        // And nothing more however long it goes on.
        EXPECT_TRUE(watch_stream(*framing, watch, c.stream, 600, 1045).empty());
    }
}

TEST_F(FrameWatch, ValidFramesKeepItQuiet) {
    // The right format: not a word.
    {
        zp_beast_framing framing;
        zp_frame_watch watch(ZP_RECEIVER_FORMAT_BEAST);
        EXPECT_TRUE(watch_stream(framing, watch, about(beast, 1 << 20), 120).empty());
        EXPECT_GT(framing.zp_valid_frames(), 10000u);
    }
    // 25 s of bytes without a frame, one valid frame, 25 s more: never 30 s without.
    zp_avr_framing framing;
    zp_frame_watch watch(ZP_RECEIVER_FORMAT_AVRTCP);
    const std::string garbage = about(beast, 100000);
    EXPECT_TRUE(watch_stream(framing, watch, garbage, 25, 0).empty());
    EXPECT_TRUE(watch_stream(framing, watch, ";*8D4840D6202CC371C32CE0576098;", 0, 25).empty());
    EXPECT_EQ(framing.zp_valid_frames(), 1u);
    EXPECT_TRUE(watch_stream(framing, watch, garbage, 25, 25).empty());
    // Another 10 s make 30 since the frame: now it is said, once.
    EXPECT_EQ(watch_stream(framing, watch, garbage, 10, 50).size(), 1u);
    EXPECT_TRUE(watch_stream(framing, watch, garbage, 60, 60).empty());
}

TEST(FrameWatchNames, EveryFormatHasItsName) {
    const std::pair<int, const char *> names[] = {
        {1, "Beast"},    {2, "Kinetic"},   {3, "SBS 30003"}, {4, "AVR"},   {5, "playback"},
        {6, "RadarBox"}, {7, "Radarcape"}, {8, "ZP Radar"},  {9, "JAERO"}, {0, "unknown"},
    };
    for (const auto &[format, name] : names) EXPECT_STREQ(zp_receiver_format_name(format), name);
}

}  // namespace
