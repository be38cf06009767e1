/*
 * Tests the TLS client layer against three kinds of peer: a Python TLS server run once per suite
 * as a child process, raw loopback listeners that never accept, and an in-process mbedTLS server
 * thread that runs a per-test script after its handshake. The NetworkingTls fixture makes fresh
 * certificates with make_certs.sh in a new temporary directory and starts two Python servers on
 * them. Any setup failure is kept in setup_error, so each test's SetUp stops with that message.
 * Settings are reset around every test, and the CA file points at the test authority. Connect
 * results are judged by the progress and error text they print to stdout.
 */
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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_networking.h"
#include "zp_helpers.h"
#include "zp_settings_manager.h"
#include "zp_trust_anchors.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Runs action while gtest captures stdout and returns what was printed; the connect functions
// report progress and failures only by printing, so tests search this text.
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
    // -1 means no child; stop() ignores any pid <= 0, so stopping twice, or after a failed fork,
    // does nothing.
    pid_t pid = -1;
    // Port number as the server printed it, passed unchanged as the service string to the connect
    // functions.
    std::string port;

    // Returns an empty string on success or a short error message, which the fixture stores in
    // setup_error.
    std::string start(const std::string &cert, const std::string &key) {
        int out[2];
        // O_CLOEXEC closes both pipe ends in the child at exec; dup2 gives the copy on
        // STDOUT_FILENO no such flag, so only stdout stays connected to the pipe.
        if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        const std::string script = ZP_SOURCE_DIR "/tests/unit/tls/tls_server.py";
        pid = fork();
        if (pid == 0) {
            // Ends with this process even if it dies before stopping the server.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            // If exec fails the child exits with 127 without printing, so the parent sees end of
            // file and reports that no port arrived.
            execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key",
                  key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent drops its write end first; otherwise a child that exits silently would never
        // produce end of file and start would wait out the full poll time-out.
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return "fork failed";
        }
        // The server prints its port once it listens.
        std::string line;
        // Bytes are read one at a time, so nothing after the first newline is consumed; each byte
        // may wait up to 10 s. For example, "41235\n" yields port "41235".
        pollfd entry{out[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && poll(&entry, 1, 10000) > 0 &&
               read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        // A missing newline means end of file, a read error or a 10 s silence came first.
        if (line.empty() || line.back() != '\n') return "tls_server.py did not report its port";
        port = line.substr(0, line.size() - 1);
        return "";
    }

    // SIGTERM, then waitpid, so the child is reaped and leaves no zombie between suites.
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
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back;
    // backlog sets how many connections the kernel completes without any accept.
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
    // Once closed, nothing listens on the port, which the refused-connection tests rely on.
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
    // How many connections a backlog of 0 admits varies by kernel, hence up to 16 attempts before
    // giving up.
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
    // The final 0 selects SHA-256 rather than SHA-224; the 32-byte digest becomes 64 lowercase hex
    // digits, the form the server puts in its reply.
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
    // Disposition in effect before the constructor, put back by the destructor so later tests see
    // the runner's own setting.
    struct sigaction previous {};
    DefaultSigpipe() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &action, &previous);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

}  // namespace

// Static members are shared by all tests of the suite, so the certificates and the two Python
// servers are made once.
class NetworkingTls : public testing::Test {
  protected:
    // Temporary directory holding the generated certificates; it stays empty if mkdtemp failed,
    // and teardown then deletes nothing.
    static inline std::string dir;
    // First setup failure, or empty; each step runs only while it is empty, so the first failure
    // is the one reported.
    static inline std::string setup_error;
    static inline TlsServer trusted;  // "localhost" issued by ca.crt
    static inline TlsServer unknown;  // "localhost" issued by unknown_ca.crt

    static void SetUpTestSuite() {
        const auto tmp = zp_get_tmp_path_copy();
        // mkdtemp rewrites the XXXXXX in place, so the string's own buffer must be passed and then
        // copied into dir.
        std::string pattern = (tmp ? *tmp : std::string("/tmp")) + "/zp_tls_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            setup_error = "mkdtemp failed";
            return;
        }
        dir = pattern;
        // Both paths are wrapped in single quotes, so the shell gets each as one argument.
        const std::string command =
            "sh '" ZP_SOURCE_DIR "/tools/service/make_certs.sh' '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
            setup_error = "make_certs.sh failed";
            return;
        }
        // The second server starts only if the first did.
        setup_error = trusted.start(dir + "/server.crt", dir + "/server.key");
        if (setup_error.empty())
            setup_error = unknown.start(dir + "/unknown_server.crt", dir + "/unknown_server.key");
    }

    // stop() does nothing for a server that never started, so a failed setup still tears down.
    static void TearDownTestSuite() {
        trusted.stop();
        unknown.stop();
        if (!dir.empty()) zp_delete_directory(dir.c_str());
    }

    // An assertion here ends the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(setup_error.empty()) << setup_error;
        zp_settings_set_defaults();
        // Each test starts trusting the test authority; TearDown resets the defaults, so a test
        // that changes the CA file or a time-out does not affect the next.
        zp_settings_set_tls_ca_file(dir + "/ca.crt");
    }
    void TearDown() override { zp_settings_set_defaults(); }
};

// Full round trip: a verified connect, a write larger than one record, a half-close, the server's
// length and digest reply, and a final write that must fail without SIGPIPE.
TEST_F(NetworkingTls, VerifiedConnectionCarriesALargeWriteWholeAndCountsIt) {
    DefaultSigpipe default_action;
    // Counters start at zero, so the totals checked below are exactly this test's traffic.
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
    // tv starts at -1, -1, so a failed getsockopt cannot match the expected values.
    getsockopt(c->context.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_length);
    EXPECT_EQ(tv.tv_sec, ZP_TLS_READ_TIMEOUT_SECS);
    EXPECT_EQ(tv.tv_usec, 0);

    // Larger than any TLS record: it has to go out in several.
    std::vector<unsigned char> payload(65536);
    // A fixed seed makes the payload, and so the expected digest, the same on every run.
    std::mt19937 random(65536);
    for (auto &b : payload) b = static_cast<unsigned char>(random());
    EXPECT_EQ(zp_write2(c.get(), payload.data(), payload.size(), ZP_IO_MASTER_SERVER), 65536);
    EXPECT_EQ(zp_data_stats.master_server_bytes_out.load(), 65536u);

    // The server answers once our side has stopped sending.
    ASSERT_EQ(shutdown(c->context.fd, SHUT_WR), 0);
    std::string reply;
    char buffer[256];
    // The reply may arrive over several reads, so reading continues until the newline appears; any
    // result of 0 or less fails the test at once.
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER);
        ASSERT_GT(n, 0) << "read returned " << n;
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "65536 " + sha256_hex(payload) + "\n");
    // Only decrypted application bytes count, so bytes_in equals the reply length, e.g. 6 + 64 + 1
    // = 71 characters.
    EXPECT_EQ(zp_data_stats.master_server_bytes_in.load(), reply.size());

    // Writing on a connection whose sending side is gone fails; it must not
    // raise SIGPIPE (which would end this process) and counts nothing.
    EXPECT_EQ(zp_write2(c.get(), "more", 4, ZP_IO_MASTER_SERVER), MBEDTLS_ERR_NET_CONN_RESET);
    EXPECT_EQ(zp_data_stats.master_server_bytes_out.load(), 65536u);
    // zp_close2 takes ownership of the connection and returns 0 on an orderly close.
    EXPECT_EQ(zp_close2(std::move(c)), 0);
}

TEST_F(NetworkingTls, UntrustedOrMisnamedServersFailTheHandshake) {
    // why labels the trace, trust_test_ca decides whether the test CA is configured, and expected
    // is text that must appear in the output.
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
        // std::nullopt clears the CA setting, so the trusted server's authority is no longer
        // configured.
        zp_settings_set_tls_ca_file(c.trust_test_ca ? std::optional(dir + "/ca.crt")
                                                    : std::nullopt);
        zp_connection_ptr connection;
        const std::string out = captured_output(
            [&] { connection = zp_init_tls_stream(c.host, c.server->port.c_str()); });
        // Every case must fail with its own message and never print the success line.
        EXPECT_EQ(connection, nullptr);
        EXPECT_TRUE(contains(out, c.expected)) << out;
        EXPECT_FALSE(contains(out, "SSL/TLS connection successful!")) << out;
    }
}

// A missing file and a PEM-framed block whose body is not a certificate must both fail while the
// CA file loads, name the path, and never reach the handshake.
TEST_F(NetworkingTls, UnusableCaFileFailsBeforeConnecting) {
    const std::string junk = dir + "/junk.pem";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the loop reads it.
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
        // The probe's port is freed when it goes out of scope, leaving a local port with nothing
        // listening, so the connect is refused.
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
    // A 1 s TCP read time-out bounds the handshake's wait for the server's first message.
    zp_settings_set_tcp_read_timeout(1);
    // Backlog 8 lets the kernel complete the TCP connect, but no TLS byte ever arrives.
    SilentListener listener(8);
    zp_connection_ptr c;
    const auto start = steady::now();
    const std::string out =
        captured_output([&] { c = zp_init_tls_stream("localhost", listener.port.c_str()); });
    const auto elapsed = steady::now() - start;
    EXPECT_EQ(c, nullptr);
    // MBEDTLS_ERR_NET_RECV_FAILED once the read time-out expires.
    EXPECT_TRUE(contains(out, "mbedtls_ssl_handshake returned -0x4c")) << out;
    // At least about the 1 s time-out and well under 5 s: the wait must end through the time-out,
    // not hang or return at once.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
}

// Direct checks of mbedtls_net_connect_timeout: a refused port, a name that does not resolve, and
// a null host must each return the listed code.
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
        // The last argument is a 1000 ms limit on the connect.
        EXPECT_EQ(
            mbedtls_net_connect_timeout(&ctx, c.host, c.port.c_str(), MBEDTLS_NET_PROTO_TCP, 1000),
            c.expected);
        // A failed connect must leave fd at -1, so a later free or close does not touch a stale
        // descriptor.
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
    // The returned socket must be blocking, since later reads rely on a socket time-out;
    // FD_CLOEXEC keeps it out of processes started by exec.
    EXPECT_EQ(fcntl(ctx.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(ctx.fd, F_GETFD) & FD_CLOEXEC, 0);
    int keepalive = 0;
    socklen_t length = sizeof(keepalive);
    getsockopt(ctx.fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
    EXPECT_EQ(keepalive, 1);
    mbedtls_net_free(&ctx);
}

// Shows that a connect with no answer ends after its own limit, with the connect-failed code and
// no socket.
TEST(NetworkingTlsConnect, UnansweredConnectTimesOut) {
    // A listener whose accept queue is full drops new connection requests, so
    // the connect gets no answer, as with a blackholed address.
    SilentListener listener(0);
    std::vector<int> fillers;
    // If no connect stalled, no unanswered peer can be made on this kernel and the timing check is
    // skipped.
    const bool stalled = fill_accept_queue(listener, &fillers);
    if (stalled) {
        mbedtls_net_context ctx;
        mbedtls_net_init(&ctx);
        const auto start = steady::now();
        EXPECT_EQ(mbedtls_net_connect_timeout(&ctx, "127.0.0.1", listener.port.c_str(),
                                              MBEDTLS_NET_PROTO_TCP, 300),
                  MBEDTLS_ERR_NET_CONNECT_FAILED);
        const auto elapsed = steady::now() - start;
        // 300 ms limit: the lower bound allows small clock slack, the upper bound shows it did not
        // wait for the kernel's much longer connect give-up.
        EXPECT_GE(elapsed, 290ms);
        EXPECT_LT(elapsed, 2s);
        EXPECT_EQ(ctx.fd, -1);
    }
    // Fillers are closed before any skip, since GTEST_SKIP returns from the test at once.
    for (int fd : fillers) close(fd);
    if (!stalled) GTEST_SKIP() << "this kernel answers every connect; no unanswered peer";
}

// Every compiled trust anchor must load; then an anchor with trailing bytes, a PEM block whose
// body is not a certificate, and a null pointer test the length handling and failures.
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
    // Trailing bytes and no terminating NUL: the call succeeds only if it parses exactly len bytes
    // and nothing past them.
    block.insert(block.end(), {'j', 'u', 'n', 'k', 0xff});
    EXPECT_EQ(
        zp_tls_stream_add_cert(&chain, block.data(), static_cast<unsigned int>(anchors[0].length)),
        0);

    const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_LT(zp_tls_stream_add_cert(&chain, reinterpret_cast<const unsigned char *>(junk.data()),
                                     static_cast<unsigned int>(junk.size())),
              0);
    // A null buffer with a non-zero length must return an error code.
    EXPECT_LT(zp_tls_stream_add_cert(&chain, nullptr, 10), 0);
    mbedtls_x509_crt_free(&chain);
}

namespace {

// An mbedTLS server in this process, for reads whose byte-level timing matters:
// it accepts one connection, completes the handshake with the "localhost"
// certificate and then runs the test's script on the established session.
class ScriptedTlsServer {
  public:
    using Script = std::function<void(mbedtls_ssl_context *, mbedtls_net_context *)>;

    // Every context is initialised before any step can fail, so the destructor can free all of
    // them whatever step stopped start; an error returns a message and starts no thread.
    std::string start(const std::string &cert_file, const std::string &key_file, Script script) {
        mbedtls_net_init(&listener_);
        mbedtls_net_init(&client_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0)
            return "drbg seed failed";
        if (mbedtls_x509_crt_parse_file(&cert_, cert_file.c_str()) != 0) return "bad cert";
        if (mbedtls_pk_parse_keyfile(&key_, key_file.c_str(), nullptr) != 0) return "bad key";
        if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER,
                                        MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return "config failed";
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        if (mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) != 0) return "own cert failed";
        if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return "setup failed";
        if (mbedtls_net_bind(&listener_, "127.0.0.1", "0", MBEDTLS_NET_PROTO_TCP) != 0)
            return "bind failed";
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listener_.fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
        // The thread serves one connection: accept, handshake, script, then wait. It captures the
        // script by value, so a temporary callable passed to start stays valid.
        thread_ = std::thread([this, script] {
            if (mbedtls_net_accept(&listener_, &client_, nullptr, 0, nullptr) != 0) return;
            mbedtls_ssl_set_bio(&ssl_, &client_, mbedtls_net_send, mbedtls_net_recv, nullptr);
            int ret;
            // The handshake is retried while mbedTLS only needs more I/O; the script runs only
            // after a completed handshake.
            do {
                ret = mbedtls_ssl_handshake(&ssl_);
            } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
            if (ret == 0) script(&ssl_, &client_);
            // Hold the connection open until the test is done with it.
            std::unique_lock lock(mutex_);
            done_.wait(lock, [this] { return finished_; });
        });
        return "";
    }

    // finished_ is set and signalled before the join, so a thread waiting after its script wakes
    // up; the contexts are freed only after the join, since the thread may still be using them.
    ~ScriptedTlsServer() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) {
            // Unblocks an accept that never happened.
            shutdown(listener_.fd, SHUT_RDWR);
            thread_.join();
        }
        mbedtls_net_free(&client_);
        mbedtls_net_free(&listener_);
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    std::string port;

  private:
    // client_ holds a socket only after the thread's accept succeeds.
    mbedtls_net_context listener_{}, client_{};
    mbedtls_ssl_context ssl_{};
    mbedtls_ssl_config conf_{};
    mbedtls_x509_crt cert_{};
    mbedtls_pk_context key_{};
    mbedtls_entropy_context entropy_{};
    mbedtls_ctr_drbg_context drbg_{};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    // Guarded by mutex_ and set only by the destructor; the thread's wait ends when it becomes
    // true.
    bool finished_ = false;
};

// Waits up to 200 ms for the kernel to report the fd readable; bytes already decrypted and held by
// mbedTLS do not show here.
bool socket_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 200) > 0;
}

}  // namespace

// A record larger than one read stays inside mbedTLS after the first read;
// the socket no longer shows it, so readers must ask the connection.
TEST_F(NetworkingTls, DecryptedBytesLeftInsideTheConnectionCountAsPending) {
    // 2048 bytes of the pattern i * 7 truncated to a byte, so any lost or reordered byte changes
    // the comparison.
    std::vector<unsigned char> sent(2048);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7);
    ScriptedTlsServer server;
    ASSERT_EQ(server.start(dir + "/server.crt", dir + "/server.key",
                           [&](mbedtls_ssl_context *ssl, mbedtls_net_context *) {
                               // One record: well below the maximum fragment length.
                               mbedtls_ssl_write(ssl, sent.data(), sent.size());
                           }),
              "");
    zp_connection_ptr c;
    captured_output([&] { c = zp_init_tls_stream("localhost", server.port.c_str()); });
    ASSERT_NE(c, nullptr);
    // Nothing has been read yet, so mbedTLS holds no decrypted bytes, whatever the socket has.
    EXPECT_FALSE(zp_connection_has_pending(c.get()));

    std::vector<unsigned char> received(255);
    // Waits for the record to reach the socket, so the first read takes it whole.
    ASSERT_TRUE(socket_readable(c->context.fd));
    // The read takes the whole record from the socket and returns 255 bytes, leaving 2048 - 255 =
    // 1793 decrypted bytes inside mbedTLS.
    ASSERT_EQ(zp_read2(c.get(), received.data(), 255, ZP_IO_MASTER_SERVER), 255);
    EXPECT_FALSE(socket_readable(c->context.fd)) << "the whole record left the socket";
    EXPECT_TRUE(zp_connection_has_pending(c.get()));
    // Only has_pending shows the rest; in pieces of at most 255 the 1793 bytes take eight reads,
    // e.g. seven of 255 and one of 8.
    while (zp_connection_has_pending(c.get())) {
        unsigned char piece[255];
        const ssize_t n = zp_read2(c.get(), piece, sizeof(piece), ZP_IO_MASTER_SERVER);
        ASSERT_GT(n, 0);
        received.insert(received.end(), piece, piece + n);
    }
    EXPECT_EQ(received, sent);

    // A plain connection never has bytes hidden from select().
    zp_connection plain;
    EXPECT_FALSE(zp_connection_has_pending(&plain));
    EXPECT_FALSE(zp_connection_has_pending(nullptr));
    zp_close2(std::move(c));
}

// Reads that end without application data while the link is good: a
// renegotiation request (refused with a warning) and a signal that interrupts
// the wait. Neither may look like a closed or failed connection.
TEST_F(NetworkingTls, ReadsWithoutDataAreNotADeadLink) {
    {
        SCOPED_TRACE("renegotiation request");
        ScriptedTlsServer server;
        ASSERT_EQ(server.start(dir + "/server.crt", dir + "/server.key",
                               [](mbedtls_ssl_context *ssl, mbedtls_net_context *) {
                                   mbedtls_ssl_renegotiate(ssl);
                                   mbedtls_ssl_write(
                                       ssl, reinterpret_cast<const unsigned char *>("after"), 5);
                               }),
                  "");
        zp_connection_ptr c;
        captured_output([&] { c = zp_init_tls_stream("localhost", server.port.c_str()); });
        ASSERT_NE(c, nullptr);
        std::string data;
        // The renegotiation request may take up a read that returns ZP_READ2_NO_DATA_YET, so up to
        // five reads are allowed to collect the five bytes.
        for (int i = 0; i < 5 && data.size() < 5; ++i) {
            char buffer[64];
            const ssize_t n = zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER);
            if (n > 0) data.append(buffer, static_cast<size_t>(n));
            // Any other result, such as zero or an error code, would mean the request was treated
            // as a closed or failed link.
            ASSERT_TRUE(n > 0 || n == ZP_READ2_NO_DATA_YET) << "read returned " << n;
        }
        EXPECT_EQ(data, "after");
        zp_close2(std::move(c));
    }
    {
        SCOPED_TRACE("interrupted by a signal");
        struct sigaction action {}, previous{};
        // The handler does nothing; it exists only so that delivering the signal interrupts the
        // blocking receive instead of ending the process.
        action.sa_handler = [](int) {};
        sigaction(SIGUSR1, &action, &previous);  // no SA_RESTART: the wait ends with EINTR
        // The empty script sends nothing, so the read below can only end through the signal.
        ScriptedTlsServer server;
        ASSERT_EQ(server.start(dir + "/server.crt", dir + "/server.key",
                               [](mbedtls_ssl_context *, mbedtls_net_context *) {}),
                  "");
        zp_connection_ptr c;
        captured_output([&] { c = zp_init_tls_stream("localhost", server.port.c_str()); });
        ASSERT_NE(c, nullptr);
        const pthread_t reader = pthread_self();
        // pthread_kill targets the reading thread itself, 300 ms after start, while it is blocked
        // in zp_read2.
        std::thread interrupter([reader] {
            std::this_thread::sleep_for(300ms);
            pthread_kill(reader, SIGUSR1);
        });
        char buffer[64];
        const ssize_t n = zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER);
        interrupter.join();
        // The earlier SIGUSR1 disposition is restored only after the interrupter has finished, so
        // its signal is always caught by the empty handler.
        sigaction(SIGUSR1, &previous, nullptr);
        EXPECT_EQ(n, ZP_READ2_NO_DATA_YET);
        zp_close2(std::move(c));
    }
}

// A peer that sends the start of a record and then nothing: the read fails
// once the time-out expires instead of waiting for ever.
TEST_F(NetworkingTls, PartRecordThenSilenceFailsTheReadAfterTheTimeOut) {
    ScriptedTlsServer server;
    ASSERT_EQ(server.start(dir + "/server.crt", dir + "/server.key",
                           [](mbedtls_ssl_context *, mbedtls_net_context *client) {
                               // Three bytes that begin a record, then nothing; the server thread
                               // then holds the connection open without sending more.
                               const unsigned char header[] = {0x17, 0x03, 0x03};
                               mbedtls_net_send(client, header, sizeof(header));
                           }),
              "");
    zp_connection_ptr c;
    captured_output([&] { c = zp_init_tls_stream("localhost", server.port.c_str()); });
    ASSERT_NE(c, nullptr);
    // The connection's own time-out is ZP_TLS_READ_TIMEOUT_SECS; a shorter one
    // keeps the test quick and exercises the same path.
    zp_set_file_descriptor_read_timeout(c->context.fd, 1);
    // Waits until the bytes have arrived, so the read has begun a record and then blocks for the
    // rest.
    ASSERT_TRUE(socket_readable(c->context.fd));
    char buffer[64];
    const auto start = steady::now();
    const ssize_t n = zp_read2(c.get(), buffer, sizeof(buffer), ZP_IO_MASTER_SERVER);
    const auto elapsed = steady::now() - start;
    EXPECT_LT(n, 0);
    // A negative result that is not ZP_READ2_NO_DATA_YET: a timed-out part record must read as a
    // failure, unlike the signal case.
    EXPECT_NE(n, ZP_READ2_NO_DATA_YET);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    zp_close2(std::move(c));
}
