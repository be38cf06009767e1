// The floor of a live reader: what waking ten times a second and reading a receiver's bytes
// costs on this machine before any of them is looked at. It is started the way the client is
// (the same --config_path file, whose "tcp_port" names the receiver on 127.0.0.1), reads with
// the client's batching rule (a read that did not fill 16 KiB waits 100 ms for the next one)
// and throws the bytes away. bench/side_by_side.py --bare runs it in the client's place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

int configured_port(int argc, char **argv) {
    constexpr std::string_view option = "--config_path=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with(option)) continue;
        std::ifstream file{std::string(arg.substr(option.size()))};
        std::stringstream text;
        text << file.rdbuf();
        std::smatch m;
        const std::string s = text.str();
        if (std::regex_search(s, m, std::regex(R"re("tcp_port"\s*:\s*"?(\d+))re")))
            return std::stoi(m[1].str());
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    const int port = configured_port(argc, argv);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bare_reader: no \"tcp_port\" in the --config_path file\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("bare_reader: connect");
        return 1;
    }
    constexpr size_t below = 16 * 1024;
    constexpr auto batch = std::chrono::milliseconds(100);
    std::vector<unsigned char> buffer(64 * 1024);
    auto next = std::chrono::steady_clock::now();
    unsigned long long total = 0;
    while (!stopping) {
        std::this_thread::sleep_until(next);
        const ssize_t count = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count == 0) break;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (count > 0) total += static_cast<unsigned long long>(count);
        if (count < static_cast<ssize_t>(below)) next = std::chrono::steady_clock::now() + batch;
    }
    std::fprintf(stderr, "bare_reader: %llu bytes read\n", total);
    close(fd);
    return 0;
}
