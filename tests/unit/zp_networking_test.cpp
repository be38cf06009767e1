/*
 * Unit tests for the POSIX networking layer. They cover select results, counted reads and writes,
 * socket timeouts, TCP and UDP stream opening, connection objects, blocking state, local IP lookup
 * and serial ports. Helpers in the anonymous namespace hold each socketpair, pipe, pty or listener
 * in an Fd, so it is closed when the test ends. Byte counting is checked by resetting the shared
 * zp_data_stats counters and then comparing all eight of them, so these tests assume nothing else
 * writes the counters meanwhile. Failure messages are checked in captured stdout, and the stream
 * and serial fixtures restore default settings around each test.
 */
#include "zp_networking.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_networking_posix.h"
#include "zp_networking_tls.h"
#include "zp_settings_manager.h"

namespace {

// Owns a descriptor for the length of a test.
struct Fd {
    // -1 means nothing is owned; reset and the destructor skip close for any negative value.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // The source is left at -1, so only one Fd ever closes the descriptor.
    Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Fd() { reset(); }
    // Closes the current descriptor before taking f; with no argument it only closes. Tests that
    // hand fd to a zp close call set fd to -1 themselves, so the descriptor is not closed twice.
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    // The implicit conversion lets an Fd go straight into int-taking system calls and into
    // comparisons such as ASSERT_GE(client, 0).
    operator int() const { return fd; }
};

// Uses ADD_FAILURE, not ASSERT, because ASSERT macros can only be used in functions returning
// void; the failure is recorded and the test goes on.
std::array<Fd, 2> make_socketpair(int type = SOCK_STREAM) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) != 0) ADD_FAILURE() << "socketpair: " << errno;
    std::array<Fd, 2> pair;
    pair[0].reset(fds[0]);
    pair[1].reset(fds[1]);
    return pair;
}

// Index 0 is the read end and index 1 the write end, as pipe fills them.
std::array<Fd, 2> make_pipe() {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe: " << errno;
    std::array<Fd, 2> pair;
    pair[0].reset(fds[0]);
    pair[1].reset(fds[1]);
    return pair;
}

// A socket bound to 127.0.0.1 at a free port; listening when type is TCP.
struct LocalSocket {
    Fd fd;
    std::string port;
    // The zeroed address leaves port 0, so bind picks a free port; getsockname then reads back the
    // real one. A backlog of 8 lets one listener accept several connections in turn.
    explicit LocalSocket(int type = SOCK_STREAM) {
        fd.reset(socket(AF_INET, type, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            (type == SOCK_STREAM && listen(fd, 8) != 0))
            ADD_FAILURE() << "local socket: " << errno;
        // sin_port is in network byte order, so ntohs gives the number as text, e.g. "43817".
        port = std::to_string(ntohs(address.sin_port));
    }
};

// A port on 127.0.0.1 where nothing listens.
std::string closed_port() {
    // The probe is destroyed on return, which closes the socket, so connecting to that port is
    // expected to be refused.
    LocalSocket probe;
    return probe.port;
}

template <typename F>
std::string captured_output(F &&action) {
    // Uses gtest's internal stdout capture; everything printed while action runs is returned as
    // one string.
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// The order is receiver out/in, local server out/in, master server out/in, mlat out/in; the index
// columns in the byte-counting test rely on this order.
struct ByteCounters {
    uint64_t values[8];
    static ByteCounters now() {
        const auto &s = zp_data_stats;
        return {{s.receiver_bytes_out, s.receiver_bytes_in, s.local_server_bytes_out,
                 s.local_server_bytes_in, s.master_server_bytes_out, s.master_server_bytes_in,
                 s.mlat_bytes_out, s.mlat_bytes_in}};
    }
};

// Restores SIGPIPE's default action for the test, so that a SIGPIPE would
// really end the process, whatever the runner set before.
struct DefaultSigpipe {
    // Holds the action in force before the test, which the destructor puts back.
    struct sigaction previous {};
    DefaultSigpipe() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &action, &previous);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

// tv starts at {-1, -1}, so a failed getsockopt leaves a value that no setter would write and the
// expectation fails.
timeval socket_timeout(int fd, int option) {
    timeval tv{-1, -1};
    socklen_t length = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, option, &tv, &length);
    return tv;
}

}  // namespace

// --- zp_select --------------------------------------------------------------

TEST(NetworkingSelect, ReportsTimeoutDataAndError) {
    auto pair = make_socketpair();
    fd_set set;
    zp_select_result result;

    FD_ZERO(&set);
    FD_SET(pair[0], &set);
    // Nothing has been written yet, so this 20 ms wait must end in a timeout with result and error
    // both 0.
    timeval short_wait{0, 20000};
    zp_select(&result, pair[0] + 1, &set, nullptr, nullptr, &short_wait);
    EXPECT_EQ(result.state, ZP_SELECT_TIMEOUT);
    EXPECT_EQ(result.native_result, 0);
    EXPECT_EQ(result.native_error, 0);

    ASSERT_EQ(write(pair[1], "x", 1), 1);
    FD_ZERO(&set);
    FD_SET(pair[0], &set);
    // The byte is already queued, so select returns at once with one ready descriptor; 1 s only
    // bounds a failure.
    timeval wait{1, 0};
    zp_select(&result, pair[0] + 1, &set, nullptr, nullptr, &wait);
    EXPECT_EQ(result.state, ZP_SELECT_DATA_WAITING);
    EXPECT_EQ(result.native_result, 1);
    EXPECT_TRUE(FD_ISSET(pair[0], &set));

    // A descriptor that is no longer open.
    const int stale = pair[1].fd;
    // Closing pair[1] leaves its number stale, so select on it must fail with EBADF and the
    // wrapper must report -1 and that errno.
    pair[1].reset();
    FD_ZERO(&set);
    FD_SET(stale, &set);
    timeval no_wait{0, 0};
    zp_select(&result, stale + 1, &set, nullptr, nullptr, &no_wait);
    EXPECT_EQ(result.state, ZP_SELECT_ERROR);
    EXPECT_EQ(result.native_result, -1);
    EXPECT_EQ(result.native_error, EBADF);
}

TEST(NetworkingSelect, NullTimeoutWaitsUntilDataArrives) {
    auto pair = make_socketpair();
    // The writer sleeps 200 ms so that zp_select, with no timeout, is already blocked when the
    // byte arrives.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(write(pair[1], "x", 1), 1);
    });
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pair[0], &set);
    zp_select_result result;
    zp_select(&result, pair[0] + 1, &set, nullptr, nullptr, nullptr);
    // Joined before checking, so the writer's assertion and write have finished.
    writer.join();
    EXPECT_EQ(result.state, ZP_SELECT_DATA_WAITING);
}

// --- zp_read / zp_write -----------------------------------------------------

TEST(NetworkingIo, CountsBytesUnderTheCallsPurpose) {
    // Index into ByteCounters::values for out and in; -1: counted nowhere.
    const struct {
        zp_io_type type;
        int out_index;
        int in_index;
    } cases[] = {
        {ZP_IO_RECEIVER, 0, 1}, {ZP_IO_LOCAL_SERVER, 2, 3}, {ZP_IO_MASTER_SERVER, 4, 5},
        {ZP_IO_MLAT, 6, 7},     {ZP_IO_NTP, -1, -1},        {ZP_IO_UNKNOWN, -1, -1},
    };
    // Counters are reset and a fresh pair is made for each purpose, so one case's bytes never
    // reach the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        zp_stats_reset_counters();
        auto pair = make_socketpair();
        const char out[] = "0123456789abc";  // 13 bytes
        // 13 bytes go out and only 5 are read back, so out and in counts differ and a swapped
        // counter shows up.
        ASSERT_EQ(zp_write(pair[0], out, 13, c.type), 13);
        char in[32] = {};
        ASSERT_EQ(zp_read(pair[1], in, 5, c.type), 5);
        EXPECT_EQ(std::string(in, 5), "01234");

        const ByteCounters counted = ByteCounters::now();
        for (int i = 0; i < 8; ++i) {
            // Example: for ZP_IO_LOCAL_SERVER, values[2] must be 13, values[3] must be 5 and the
            // other six 0; NTP and UNKNOWN expect all eight to be 0.
            const uint64_t expected = i == c.out_index ? 13 : i == c.in_index ? 5 : 0;
            EXPECT_EQ(counted.values[i], expected) << "counter " << i;
        }
    }
}

// A read after the peer closed returns 0 for end of stream, and a -1 descriptor makes both calls
// return -1; none of these may add to the counters.
TEST(NetworkingIo, PeerClosedAndFailuresAreReturnedAndNotCounted) {
    zp_stats_reset_counters();
    auto pair = make_socketpair();
    pair[1].reset();
    char buffer[8];
    EXPECT_EQ(zp_read(pair[0], buffer, sizeof(buffer), ZP_IO_RECEIVER), 0);
    EXPECT_EQ(zp_read(-1, buffer, sizeof(buffer), ZP_IO_RECEIVER), -1);
    EXPECT_EQ(zp_write(-1, "abc", 3, ZP_IO_RECEIVER), -1);
    EXPECT_EQ(zp_data_stats.receiver_bytes_in.load(), 0u);
    EXPECT_EQ(zp_data_stats.receiver_bytes_out.load(), 0u);
}

// A pipe is not a socket, yet the bytes must pass through and still be counted as receiver
// traffic, 6 each way.
TEST(NetworkingIo, DescriptorsThatAreNotSocketsUseReadAndWrite) {
    zp_stats_reset_counters();
    auto pipe_fds = make_pipe();
    ASSERT_EQ(zp_write(pipe_fds[1], "serial", 6, ZP_IO_RECEIVER), 6);
    char buffer[8] = {};
    ASSERT_EQ(zp_read(pipe_fds[0], buffer, sizeof(buffer), ZP_IO_RECEIVER), 6);
    EXPECT_EQ(std::string(buffer, 6), "serial");
    EXPECT_EQ(zp_data_stats.receiver_bytes_out.load(), 6u);
    EXPECT_EQ(zp_data_stats.receiver_bytes_in.load(), 6u);
}

TEST(NetworkingIo, WritingToAGonePeerFailsWithoutSigpipe) {
    // With SIGPIPE at its default action, any write that raised it would kill the test process
    // instead of failing an expectation.
    DefaultSigpipe default_action;
    zp_stats_reset_counters();

    auto pair = make_socketpair();
    pair[1].reset();
    // errno is cleared so that EPIPE can only come from the zp_write call.
    errno = 0;
    EXPECT_EQ(zp_write(pair[0], "abc", 3, ZP_IO_MLAT), -1);
    EXPECT_EQ(errno, EPIPE);

    // A pipe whose read end is closed checks the same for plain write: -1 with EPIPE.
    auto pipe_fds = make_pipe();
    pipe_fds[0].reset();
    errno = 0;
    EXPECT_EQ(zp_write(pipe_fds[1], "abc", 3, ZP_IO_MLAT), -1);
    EXPECT_EQ(errno, EPIPE);

    // The swallowed signal must not stay pending, to strike once unblocked.
    sigset_t pending;
    // sigpending lists signals raised but blocked, so SIGPIPE showing here would mean a blocked
    // signal is waiting to be delivered.
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // The failed writes count nothing, even though they were made under ZP_IO_MLAT.
    EXPECT_EQ(zp_data_stats.mlat_bytes_out.load(), 0u);
}

// Each setter takes a descriptor and whole seconds. On a socket 7 must come back as {7, 0}; on a
// pipe setsockopt fails and the named message must be printed.
TEST(NetworkingIo, TimeoutSettersSetTheSocketOptionOrSaySo) {
    const struct {
        void (*setter)(int, int);
        int option;
        const char *failure;
    } cases[] = {
        {zp_set_file_descriptor_send_timeout, SO_SNDTIMEO,
         "Failed to set SO_SNDTIMEO value for file descriptor"},
        {zp_set_file_descriptor_read_timeout, SO_RCVTIMEO,
         "Failed to set SO_RCVTIMEO value for file descriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure);
        auto pair = make_socketpair();
        c.setter(pair[0], 7);
        const timeval tv = socket_timeout(pair[0], c.option);
        EXPECT_EQ(tv.tv_sec, 7);
        EXPECT_EQ(tv.tv_usec, 0);

        auto pipe_fds = make_pipe();
        const std::string out = captured_output([&] { c.setter(pipe_fds[0], 7); });
        EXPECT_NE(out.find(c.failure), std::string::npos) << out;
    }
}

// --- TCP and UDP streams ----------------------------------------------------

class NetworkingStreams : public testing::Test {
  protected:
    // Settings are reset on both sides, so values a test sets, such as the read timeout, do not
    // carry into other tests.
    void SetUp() override { zp_settings_set_defaults(); }
    void TearDown() override { zp_settings_set_defaults(); }
};

TEST_F(NetworkingStreams, TcpStreamConnectsWithReadTimeoutAndCloseOnExec) {
    // Set before the stream is opened, so the client socket must come back with SO_RCVTIMEO at 3
    // s.
    zp_settings_set_tcp_read_timeout(3);
    // Covers both a numeric address and a name that has to be resolved.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        LocalSocket listener;
        Fd client(zp_init_tcp_stream(host, listener.port.c_str()));
        ASSERT_GE(client, 0);
        Fd server(accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(server, 0);

        EXPECT_EQ(socket_timeout(client, SO_RCVTIMEO).tv_sec, 3);
        // FD_CLOEXEC means the descriptor is not inherited across exec.
        EXPECT_NE(fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(zp_write(client, "ping", 4, ZP_IO_RECEIVER), 4);
        char buffer[4];
        ASSERT_EQ(read(server, buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
        // zp_close takes the raw descriptor, so the Fd is cleared afterwards and does not close it
        // a second time.
        EXPECT_EQ(zp_close(client.fd), 0);
        client.fd = -1;
    }
}

// The resolver's own words for host, as the client must log them.
std::string resolver_message(const char *host) {
    // Resolves with the same IPv4 hint to get the text that the library should print for a failed
    // lookup.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc == 0) {
        freeaddrinfo(list);
        return "resolved";
    }
    // EAI_SYSTEM means the real cause is in errno, so strerror is used in place of gai_strerror.
    return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
}

TEST_F(NetworkingStreams, OpeningFailuresReturnMinusOneWithTheirMessage) {
    // A closed port gives a refused connection, which exercises the path where every resolved
    // address failed.
    const std::string refused_port = closed_port();
    const std::string unresolved =
        "Failed to resolve 'no-such-host.invalid': " + resolver_message("no-such-host.invalid");
    const struct {
        int (*open)(const char *, const char *);
        const char *host;
        std::string port;
        std::string message;
    } cases[] = {
        {zp_init_tcp_stream, "127.0.0.1", refused_port,
         "Failed to connect to all known addresses for host: '127.0.0.1'"},
        {zp_init_tcp_stream, "no-such-host.invalid", "30005", unresolved},
        {zp_init_udp_stream, "no-such-host.invalid", "123", unresolved},
        {zp_init_tcp_stream, nullptr, "30005",
         std::string("Failed to resolve '(null)': ") + gai_strerror(EAI_NONAME)},
    };
    // The null-host case expects glibc's "(null)" rendering together with EAI_NONAME's text; every
    // case must return -1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        int fd = 0;
        const std::string out = captured_output([&] { fd = c.open(c.host, c.port.c_str()); });
        EXPECT_EQ(fd, -1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // A resolver code is no errno: no negative number passed off as one.
        EXPECT_EQ(out.find("errno: -"), std::string::npos) << out;
    }
}

TEST_F(NetworkingStreams, UdpConnectionSendsSingleDatagramsBothWays) {
    zp_stats_reset_counters();
    // The server is an unconnected UDP socket, so it learns the client's address only from the
    // first datagram.
    LocalSocket server(SOCK_DGRAM);
    zp_connection_ptr c =
        zp_init_network_stream("127.0.0.1", server.port.c_str(), ZP_CONNECTION_TYPE_UDP);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, ZP_CONNECTION_TYPE_UDP);
    int socket_type = 0;
    socklen_t length = sizeof(socket_type);
    // SO_TYPE confirms a datagram socket and not just the type tag in the connection.
    getsockopt(c->context.fd, SOL_SOCKET, SO_TYPE, &socket_type, &length);
    EXPECT_EQ(socket_type, SOCK_DGRAM);

    const std::string first(100, 'a'), second(50, 'b');
    // Two separate writes must arrive as two datagrams of 100 and 50 bytes; NTP bytes are not
    // counted, so mlat out ends at 50.
    ASSERT_EQ(zp_write2(c.get(), first.data(), first.size(), ZP_IO_NTP), 100);
    ASSERT_EQ(zp_write2(c.get(), second.data(), second.size(), ZP_IO_MLAT), 50);

    char buffer[512];
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    // recvfrom records the client's address, which the reply below is sent to.
    ASSERT_EQ(recvfrom(server.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&peer),
                       &peer_length),
              100);
    EXPECT_EQ(std::string(buffer, 100), first);
    ASSERT_EQ(recv(server.fd, buffer, sizeof(buffer), 0), 50);
    EXPECT_EQ(std::string(buffer, 50), second);

    ASSERT_EQ(sendto(server.fd, "reply", 5, 0, reinterpret_cast<sockaddr *>(&peer), peer_length),
              5);
    // The 5-byte reply is read through the connection and counted as mlat in.
    EXPECT_EQ(zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MLAT), 5);
    EXPECT_EQ(zp_data_stats.mlat_bytes_out.load(), 50u);
    EXPECT_EQ(zp_data_stats.mlat_bytes_in.load(), 5u);
    // zp_close2 takes the connection by move, so c must not be used after this call.
    EXPECT_EQ(zp_close2(std::move(c)), 0);
}

TEST_F(NetworkingStreams, PlainTcpConnectionAndItsClose) {
    LocalSocket listener;
    // ZP_CONNECTION_TYPE_UNKNOWN must also give a TCP connection; the one listener accepts both in
    // turn.
    for (zp_connection_type type : {ZP_CONNECTION_TYPE_TCP, ZP_CONNECTION_TYPE_UNKNOWN}) {
        zp_connection_ptr c = zp_init_network_stream("localhost", listener.port.c_str(), type);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, ZP_CONNECTION_TYPE_TCP);
        Fd server(accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(server, 0);
        ASSERT_EQ(zp_write2(c.get(), "hello", 5, ZP_IO_MASTER_SERVER), 5);
        char buffer[8];
        ASSERT_EQ(read(server, buffer, sizeof(buffer)), 5);
        ASSERT_EQ(write(server, "ok", 2), 2);
        EXPECT_EQ(zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER), 2);
        EXPECT_EQ(zp_close2(std::move(c)), 0);
        // A 0-byte read is end of stream, so after zp_close2 the server must see the connection
        // closed.
        EXPECT_EQ(read(server, buffer, sizeof(buffer)), 0) << "peer should see the close";
    }
}

TEST_F(NetworkingStreams, UnresolvableHostGivesNoConnection) {
    // The expectation runs inside the capture, so the nullptr check and the printed message come
    // from the same call.
    std::string out = captured_output([] {
        EXPECT_EQ(zp_init_network_stream("no-such-host.invalid", "80", ZP_CONNECTION_TYPE_TCP),
                  nullptr);
    });
    EXPECT_NE(out.find("Failed to resolve 'no-such-host.invalid': " +
                       resolver_message("no-such-host.invalid")),
              std::string::npos)
        << out;
}

TEST(NetworkingPlatform, BlockingStateFollowsTheRequest) {
    auto pair = make_socketpair();
    // On a non-blocking socket an empty read fails at once instead of hanging the test; an invalid
    // descriptor must give -1.
    ASSERT_EQ(zp_set_file_descriptor_blocking_state(pair[0], false), 0);
    EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    char byte;
    EXPECT_EQ(read(pair[0], &byte, 1), -1) << "a non-blocking read must not wait";
    ASSERT_EQ(zp_set_file_descriptor_blocking_state(pair[0], true), 0);
    EXPECT_EQ(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(zp_set_file_descriptor_blocking_state(-1, true), -1);
    EXPECT_TRUE(zp_init_networking());
}

TEST(NetworkingPlatform, LocalIpIsTheFirstNonLoopbackAddressOfAnUpInterface) {
    std::optional<std::string> expected;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // The expected address is built on its own here: the first up, non-loopback IPv4 interface,
    // and the loop stops once one is found.
    for (ifaddrs *i = list; i != nullptr && !expected; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text,
                  sizeof(text));
        // Addresses that start with "127." are skipped even if the interface is not flagged as
        // loopback.
        if (std::strncmp(text, "127.", 4) != 0) expected = text;
    }
    freeifaddrs(list);

    const std::optional<std::string> ip = zp_get_local_ip_copy();
    // Without such an interface the test only asks that any address returned parse as dotted IPv4;
    // an empty result also passes.
    if (expected) {
        EXPECT_EQ(ip, expected);
    } else if (ip) {
        // No such interface here: the host name's address is the fallback.
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &parsed), 1) << *ip;
    }
}

// --- serial ports -----------------------------------------------------------

class NetworkingSerial : public testing::Test {
  protected:
    // Each test gets a fresh pseudo-terminal; slave_name is the device path passed to
    // zp_init_serial_stream, as a real serial port path would be.
    Fd master, slave;
    std::string slave_name;

    void SetUp() override {
        zp_settings_set_defaults();
        int m = -1, s = -1;
        char name[128] = {};
        // openpty writes the slave's path into name; 128 bytes leaves room for typical /dev/pts
        // paths.
        ASSERT_EQ(openpty(&m, &s, name, nullptr, nullptr), 0) << strerror(errno);
        master.reset(m);
        slave.reset(s);
        slave_name = name;
    }
    void TearDown() override { zp_settings_set_defaults(); }
};

TEST_F(NetworkingSerial, OpensRawAtTheConfiguredSpeed) {
    const struct {
        int rate;
        speed_t speed;
    } rates[] = {{3000000, B3000000}, {9600, B9600}, {115200, B115200}, {4000000, B4000000}};
    // Each rate opens a new descriptor and must yield raw 8N1 with no parity, no extra stop bit,
    // no RTS/CTS, no echo or signals, and no input or output translation.
    for (const auto &r : rates) {
        SCOPED_TRACE(r.rate);
        zp_settings_set_serial_baudrate(r.rate);
        Fd fd(zp_init_serial_stream(slave_name.c_str()));
        ASSERT_GE(fd, 0);
        termios tty{};
        ASSERT_EQ(tcgetattr(fd, &tty), 0);
        EXPECT_EQ(cfgetispeed(&tty), r.speed);
        EXPECT_EQ(cfgetospeed(&tty), r.speed);
        EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tty.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tty.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tty.c_oflag & OPOST, 0u);
        // VMIN 1 with VTIME 0 makes a read wait for at least one byte, with no inter-byte timer.
        EXPECT_EQ(tty.c_cc[VMIN], 1);
        EXPECT_EQ(tty.c_cc[VTIME], 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST_F(NetworkingSerial, BytesPassUnchangedBothWaysAndAreCounted) {
    zp_stats_reset_counters();
    Fd fd(zp_init_serial_stream(slave_name.c_str()));
    ASSERT_GE(fd, 0);
    // Closes the fixture's own slave handle, so the descriptor from zp_init_serial_stream is the
    // only one open on the slave side.
    slave.reset();

    // Bytes a cooked terminal would eat or rewrite: NUL, ^C, ^Q, ^S, CR, LF, ^Z, 0xff.
    const std::string frame("\x1a\x32\x00\x03\x11\x13\r\n\x1a\x1a\xff\x7f", 12);
    ASSERT_EQ(write(master, frame.data(), frame.size()), 12);
    std::string received;
    char buffer[64];
    // A tty read may return fewer bytes than were written, so reads are gathered until all 12 have
    // arrived.
    while (received.size() < frame.size()) {
        const ssize_t n = zp_read(fd, buffer, sizeof(buffer), ZP_IO_RECEIVER);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, frame);

    ASSERT_EQ(zp_write(fd, frame.data(), frame.size(), ZP_IO_RECEIVER), 12);
    received.clear();
    while (received.size() < frame.size()) {
        const ssize_t n = read(master, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, frame);
    // The 12 bytes each way are counted under the receiver purpose.
    EXPECT_EQ(zp_data_stats.receiver_bytes_in.load(), 12u);
    EXPECT_EQ(zp_data_stats.receiver_bytes_out.load(), 12u);

    zp_close_serial_stream(fd.fd);
    fd.fd = -1;
}

TEST_F(NetworkingSerial, FlowControlTogglesRtsCts) {
    Fd fd(zp_init_serial_stream(slave_name.c_str()));
    ASSERT_GE(fd, 0);
    termios tty{};
    // Turning flow control on and then off must set and then clear CRTSCTS in the stored
    // attributes.
    ASSERT_TRUE(zp_set_serial_flow_control(fd, true));
    ASSERT_EQ(tcgetattr(fd, &tty), 0);
    EXPECT_NE(tty.c_cflag & CRTSCTS, 0u);
    ASSERT_TRUE(zp_set_serial_flow_control(fd, false));
    ASSERT_EQ(tcgetattr(fd, &tty), 0);
    EXPECT_EQ(tty.c_cflag & CRTSCTS, 0u);

    auto pipe_fds = make_pipe();
    // A pipe has no terminal attributes, so tcgetattr fails; the call must return false and print
    // the message.
    const std::string out =
        captured_output([&] { EXPECT_FALSE(zp_set_serial_flow_control(pipe_fds[0], true)); });
    EXPECT_NE(out.find("tcgetattr failed while setting serial flow control"), std::string::npos)
        << out;
}

TEST_F(NetworkingSerial, FailuresReturnMinusOneWithOneClearLine) {
    const struct {
        int rate;
        std::string port;
        std::string message;
    } cases[] = {
        {12345, slave_name, "Unsupported serial baud rate: 12345"},
        {0, slave_name, "Unsupported serial baud rate: 0"},
        {-9600, slave_name, "Unsupported serial baud rate: -9600"},
        {115200, "/nonexistent/ttyUSB9",
         "open failed for serial port '/nonexistent/ttyUSB9': No such file or directory (errno: " +
             std::to_string(ENOENT) + ")"},
        {115200, "/dev/null",
         "tcgetattr failed for serial port '/dev/null': " + std::string(strerror(ENOTTY)) +
             " (errno: " + std::to_string(ENOTTY) + ")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        zp_settings_set_serial_baudrate(c.rate);
        int fd = 0;
        const std::string out =
            captured_output([&] { fd = zp_init_serial_stream(c.port.c_str()); });
        EXPECT_EQ(fd, -1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Each failure must print exactly one newline-ended line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}
