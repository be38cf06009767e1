// The rudozori-sim program served over loopback TCP: a client gets the same bytes as the file
// output of the same options, live mode is paced to the requested rate, and the ground truth
// file is written at exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

// A running rudozori-sim, killed if the test ends early.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            static std::string bin = ZP_SIM_BINARY;
            argv.push_back(bin.data());
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        stdout_ = out[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    // Port from the "serving ... on 127.0.0.1:PORT" line; 0 on failure.
    int port() {
        std::string line;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 &&
               read(stdout_, &c, 1) == 1)
            line += c;
        auto colon = line.find("127.0.0.1:");
        return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 10);
    }
    // Waits for the process to exit by itself; its exit code, or -1 after `seconds`.
    int wait(double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(20000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
};

// Connects to the port and reads until the server closes (at most `seconds`).
std::string read_all(int port, double seconds) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string data;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (std::chrono::steady_clock::now() < end && poll(&p, 1, 1000) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return data;
}

size_t count_beast_frames(const std::string &s) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != 0x1A) continue;
        if (s[i + 1] == 0x1A) {
            ++i;
            continue;
        }
        ++n;
    }
    return n;
}

}  // namespace

TEST(SimServer, FastClientGetsTheSameBytesAsTheFileOutput) {
    SimProcess sim({"--port", "0", "--rate", "0", "--aircraft", "30", "--seed", "9", "--frames",
                    "30000", "--quiet"});
    int port = sim.port();
    ASSERT_GT(port, 0);
    std::string got = read_all(port, 30.0);
    EXPECT_EQ(sim.wait(10.0), 0);

    zp_sim::Options o;
    o.aircraft = 30;
    o.seed = 9;
    o.rate = 0;
    zp_sim::ByteStream expected_stream(o, 0);
    std::string expected;
    expected_stream.fill(expected, 1e300, SIZE_MAX, 30000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(SimServer, LiveModeIsPacedAndWritesTheTruth) {
    auto truth = std::filesystem::temp_directory_path() /
                 ("sim_truth_" + std::to_string(getpid()) + ".json");
    SimProcess sim({"--port", "0", "--rate", "2000", "--aircraft", "50", "--duration", "2",
                    "--truth", truth.string(), "--quiet", "--garbage", "0"});
    int port = sim.port();
    ASSERT_GT(port, 0);
    std::string got = read_all(port, 20.0);
    EXPECT_EQ(sim.wait(10.0), 0);
    size_t frames = count_beast_frames(got);
    // About 2 s at 2000 frames/s: never faster than asked, and not starved either.
    EXPECT_LT(frames, 5000u);
    EXPECT_GT(frames, 1500u);

    std::ifstream f(truth);
    ASSERT_TRUE(f.good());
    auto j = nlohmann::json::parse(f, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["aircraft"].size(), 50u);
    EXPECT_NEAR(j["sim_time"].get<double>(), 2.0, 1.0);
    std::filesystem::remove(truth);
}
