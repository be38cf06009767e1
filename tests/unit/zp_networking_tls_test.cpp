#include "zp_networking_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_helpers.h"
#include "zp_settings_manager.h"
#include "zp_trust_anchors.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

template <typename F>
std::string captured_output(F &&action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// The test TLS server (tests/unit/tls/tls_server.py) as a child process.
struct TlsServer {
    pid_t pid = -1;
    std::string port;

    std::string start(const std::string &cert, const std::string &key) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        const std::string script = ZP_SOURCE_DIR "/tests/unit/tls/tls_server.py";
        pid = fork();
        if (pid == 0) {
            // Ends with this process even if it dies before stopping the server.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key",
                  key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return "fork failed";
        }
        // The server prints its port once it listens.
        std::string line;
        pollfd entry{out[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && poll(&entry, 1, 10000) > 0 &&
               read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        if (line.empty() || line.back() != '\n') return "tls_server.py did not report its port";
        port = line.substr(0, line.size() - 1);
        return "";
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the
// kernel and then nothing is ever said on them.
struct SilentListener {
    int fd = -1;
    std::string port;
    explicit SilentListener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(fd, reinterpret_cast<sockaddr *>(&address), length);
        listen(fd, backlog);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~SilentListener() { close(fd); }
};

// Fills the accept queue of listener (backlog 0) with connections nobody
// accepts, so that further connects get no answer at all — a blackholed peer
// without needing any outside network. True once a connect has stalled.
bool fill_accept_queue(const SilentListener &listener, std::vector<int> *fillers) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.port)));
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers->push_back(fd);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, 200) == 0) return true;
    }
    return false;
}

std::string sha256_hex(const std::vector<unsigned char> &data) {
    unsigned char digest[32];
    mbedtls_sha256_ret(data.data(), data.size(), digest, 0);
    std::string hex;
    char byte[3];
    for (unsigned char d : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", d);
        hex += byte;
    }
    return hex;
}

// Restores SIGPIPE's default action for the test, so that a SIGPIPE would
// really end the process, whatever the runner set before.
struct DefaultSigpipe {
    struct sigaction previous {};
    DefaultSigpipe() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &action, &previous);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

}  // namespace

class NetworkingTls : public testing::Test {
  protected:
    static inline std::string dir;
    static inline std::string setup_error;
    static inline TlsServer trusted;  // "localhost" issued by ca.crt
    static inline TlsServer unknown;  // "localhost" issued by unknown_ca.crt

    static void SetUpTestSuite() {
        const auto tmp = zp_get_tmp_path_copy();
        std::string pattern = (tmp ? *tmp : std::string("/tmp")) + "/zp_tls_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            setup_error = "mkdtemp failed";
            return;
        }
        dir = pattern;
        const std::string command =
            "sh '" ZP_SOURCE_DIR "/tools/service/make_certs.sh' '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
            setup_error = "make_certs.sh failed";
            return;
        }
        setup_error = trusted.start(dir + "/server.crt", dir + "/server.key");
        if (setup_error.empty())
            setup_error = unknown.start(dir + "/unknown_server.crt", dir + "/unknown_server.key");
    }

    static void TearDownTestSuite() {
        trusted.stop();
        unknown.stop();
        if (!dir.empty()) zp_delete_directory(dir.c_str());
    }

    void SetUp() override {
        ASSERT_TRUE(setup_error.empty()) << setup_error;
        zp_settings_set_defaults();
        zp_settings_set_tls_ca_file(dir + "/ca.crt");
    }
    void TearDown() override { zp_settings_set_defaults(); }
};

TEST_F(NetworkingTls, VerifiedConnectionCarriesALargeWriteWholeAndCountsIt) {
    DefaultSigpipe default_action;
    zp_stats_reset_counters();
    zp_connection_ptr c;
    const std::string out = captured_output([&] {
        c = zp_init_network_stream("localhost", trusted.port.c_str(), ZP_CONNECTION_TYPE_TCP_TLS);
    });
    ASSERT_NE(c, nullptr) << out;
    EXPECT_EQ(c->type, ZP_CONNECTION_TYPE_TCP_TLS);
    EXPECT_TRUE(contains(out, "Attempting TLS: localhost")) << out;
    EXPECT_TRUE(contains(out, "Performing SSL/TLS handshake...")) << out;
    EXPECT_TRUE(contains(out, "SSL/TLS connection successful!")) << out;
    // A read time-out stays for the whole connection, so that a peer that stops
    // in the middle of a record cannot hold a reader for ever.
    timeval tv{-1, -1};
    socklen_t tv_length = sizeof(tv);
    getsockopt(c->context.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_length);
    EXPECT_EQ(tv.tv_sec, ZP_TLS_READ_TIMEOUT_SECS);
    EXPECT_EQ(tv.tv_usec, 0);

    // Larger than any TLS record: it has to go out in several.
    std::vector<unsigned char> payload(65536);
    std::mt19937 random(65536);
    for (auto &b : payload) b = static_cast<unsigned char>(random());
    EXPECT_EQ(zp_write2(c.get(), payload.data(), payload.size(), ZP_IO_MASTER_SERVER), 65536);
    EXPECT_EQ(zp_data_stats.master_server_bytes_out.load(), 65536u);

    // The server answers once our side has stopped sending.
    ASSERT_EQ(shutdown(c->context.fd, SHUT_WR), 0);
    std::string reply;
    char buffer[256];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER);
        ASSERT_GT(n, 0) << "read returned " << n;
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "65536 " + sha256_hex(payload) + "\n");
    EXPECT_EQ(zp_data_stats.master_server_bytes_in.load(), reply.size());

    // Writing on a connection whose sending side is gone fails; it must not
    // raise SIGPIPE (which would end this process) and counts nothing.
    EXPECT_EQ(zp_write2(c.get(), "more", 4, ZP_IO_MASTER_SERVER), MBEDTLS_ERR_NET_CONN_RESET);
    EXPECT_EQ(zp_data_stats.master_server_bytes_out.load(), 65536u);
    EXPECT_EQ(zp_close2(std::move(c)), 0);
}

TEST_F(NetworkingTls, UntrustedOrMisnamedServersFailTheHandshake) {
    const struct {
        const char *why;
        const char *host;
        TlsServer *server;
        bool trust_test_ca;
        const char *expected;
    } cases[] = {
        // MBEDTLS_ERR_X509_CERT_VERIFY_FAILED
        {"issued by an authority nobody trusts", "localhost", &unknown, true,
         "mbedtls_ssl_handshake returned -0x2700"},
        {"test authority not configured", "localhost", &trusted, false,
         "mbedtls_ssl_handshake returned -0x2700"},
        // An address is never a certificate's name: refused before connecting.
        {"IPv4 literal", "127.0.0.1", &trusted, true,
         "TLS to 127.0.0.1 refused: the certificate name check needs a host name, not an IP "
         "address"},
        {"short IPv4 literal", "127.1", &trusted, true, "TLS to 127.1 refused"},
        {"IPv6 literal", "::1", &trusted, true, "TLS to ::1 refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        zp_settings_set_tls_ca_file(c.trust_test_ca ? std::optional(dir + "/ca.crt")
                                                    : std::nullopt);
        zp_connection_ptr connection;
        const std::string out = captured_output(
            [&] { connection = zp_init_tls_stream(c.host, c.server->port.c_str()); });
        EXPECT_EQ(connection, nullptr);
        EXPECT_TRUE(contains(out, c.expected)) << out;
        EXPECT_FALSE(contains(out, "SSL/TLS connection successful!")) << out;
    }
}

TEST_F(NetworkingTls, UnusableCaFileFailsBeforeConnecting) {
    const std::string junk = dir + "/junk.pem";
    std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                           "-----END CERTIFICATE-----\n";
    for (const std::string &path : {dir + "/missing.pem", junk}) {
        SCOPED_TRACE(path);
        zp_settings_set_tls_ca_file(path);
        zp_connection_ptr c;
        const std::string out =
            captured_output([&] { c = zp_init_tls_stream("localhost", trusted.port.c_str()); });
        EXPECT_EQ(c, nullptr);
        EXPECT_TRUE(contains(out, "mbedtls_x509_crt_parse_file returned -0x")) << out;
        EXPECT_TRUE(contains(out, "for '" + path + "'")) << out;
        EXPECT_FALSE(contains(out, "Performing SSL/TLS handshake...")) << out;
    }
}

TEST_F(NetworkingTls, RefusedConnectionFailsWithTheConnectMessage) {
    std::string port;
    {
        SilentListener probe(1);
        port = probe.port;
    }
    zp_connection_ptr c;
    const std::string out =
        captured_output([&] { c = zp_init_tls_stream("localhost", port.c_str()); });
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(contains(out, "mbedtls_net_connect returned -68")) << out;
}

TEST_F(NetworkingTls, SilentPeerCannotHoldTheHandshakeForEver) {
    zp_settings_set_tcp_read_timeout(1);
    SilentListener listener(8);
    zp_connection_ptr c;
    const auto start = steady::now();
    const std::string out =
        captured_output([&] { c = zp_init_tls_stream("localhost", listener.port.c_str()); });
    const auto elapsed = steady::now() - start;
    EXPECT_EQ(c, nullptr);
    // MBEDTLS_ERR_NET_RECV_FAILED once the read time-out expires.
    EXPECT_TRUE(contains(out, "mbedtls_ssl_handshake returned -0x4c")) << out;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
}

TEST(NetworkingTlsConnect, ConnectWithTimeoutReturnsMbedtlsCodes) {
    std::string refused_port;
    {
        SilentListener probe(1);
        refused_port = probe.port;
    }
    const struct {
        const char *host;
        std::string port;
        int expected;
    } cases[] = {
        {"127.0.0.1", refused_port, MBEDTLS_ERR_NET_CONNECT_FAILED},
        {"no-such-host.invalid", "443", MBEDTLS_ERR_NET_UNKNOWN_HOST},
        {nullptr, "443", MBEDTLS_ERR_NET_UNKNOWN_HOST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
        mbedtls_net_context ctx;
        mbedtls_net_init(&ctx);
        EXPECT_EQ(
            mbedtls_net_connect_timeout(&ctx, c.host, c.port.c_str(), MBEDTLS_NET_PROTO_TCP, 1000),
            c.expected);
        EXPECT_EQ(ctx.fd, -1);
    }
}

TEST(NetworkingTlsConnect, ConnectedSocketIsBlockingWithKeepAlive) {
    SilentListener listener(8);
    mbedtls_net_context ctx;
    mbedtls_net_init(&ctx);
    ASSERT_EQ(mbedtls_net_connect_timeout(&ctx, "localhost", listener.port.c_str(),
                                          MBEDTLS_NET_PROTO_TCP, 1000),
              0);
    EXPECT_EQ(fcntl(ctx.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(ctx.fd, F_GETFD) & FD_CLOEXEC, 0);
    int keepalive = 0;
    socklen_t length = sizeof(keepalive);
    getsockopt(ctx.fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
    EXPECT_EQ(keepalive, 1);
    mbedtls_net_free(&ctx);
}

TEST(NetworkingTlsConnect, UnansweredConnectTimesOut) {
    // A listener whose accept queue is full drops new connection requests, so
    // the connect gets no answer, as with a blackholed address.
    SilentListener listener(0);
    std::vector<int> fillers;
    const bool stalled = fill_accept_queue(listener, &fillers);
    if (stalled) {
        mbedtls_net_context ctx;
        mbedtls_net_init(&ctx);
        const auto start = steady::now();
        EXPECT_EQ(mbedtls_net_connect_timeout(&ctx, "127.0.0.1", listener.port.c_str(),
                                              MBEDTLS_NET_PROTO_TCP, 300),
                  MBEDTLS_ERR_NET_CONNECT_FAILED);
        const auto elapsed = steady::now() - start;
        EXPECT_GE(elapsed, 290ms);
        EXPECT_LT(elapsed, 2s);
        EXPECT_EQ(ctx.fd, -1);
    }
    for (int fd : fillers) close(fd);
    if (!stalled) GTEST_SKIP() << "this kernel answers every connect; no unanswered peer";
}

TEST(NetworkingTlsCerts, AddCertParsesExactlyTheGivenLength) {
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    int loaded = 0;
    for (const zp_trust_anchor &anchor : zp_compiled_trust_anchors()) {
        SCOPED_TRACE(anchor.name);
        EXPECT_EQ(
            zp_tls_stream_add_cert(&chain, anchor.pem, static_cast<unsigned int>(anchor.length)),
            0);
        ++loaded;
    }
    EXPECT_GE(loaded, 1) << "the program ships with at least one trust anchor";

    // A block followed by unrelated bytes and no NUL: only len bytes count.
    const auto anchors = zp_compiled_trust_anchors();
    ASSERT_FALSE(anchors.empty());
    std::vector<unsigned char> block(anchors[0].pem, anchors[0].pem + anchors[0].length);
    block.insert(block.end(), {'j', 'u', 'n', 'k', 0xff});
    EXPECT_EQ(
        zp_tls_stream_add_cert(&chain, block.data(), static_cast<unsigned int>(anchors[0].length)),
        0);

    const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_LT(zp_tls_stream_add_cert(&chain, reinterpret_cast<const unsigned char *>(junk.data()),
                                     static_cast<unsigned int>(junk.size())),
              0);
    EXPECT_LT(zp_tls_stream_add_cert(&chain, nullptr, 10), 0);
    mbedtls_x509_crt_free(&chain);
}
