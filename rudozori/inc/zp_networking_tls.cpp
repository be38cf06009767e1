/*
 * Opens, uses and closes zp_connection objects: plain TCP or UDP sockets from the POSIX layer, or
 * TLS connections over TCP built on mbedTLS. zp_init_tls_stream seeds a random generator, loads
 * the compiled-in trust anchors and the optional CA file, connects with a bounded non-blocking
 * connect, requires certificate verification against the host name, then runs the handshake under
 * a socket read time-out. zp_write2, zp_read2 and zp_connection_has_pending tell the two kinds
 * apart by dynamic_cast: TLS goes through mbedtls_ssl_write and mbedtls_ssl_read, plain sockets
 * through zp_write and zp_read, and every byte moved is counted in the stats. A zp_connection_ptr
 * owns each connection, and its closer and zp_close2 end one the same way, so any early return
 * during set-up frees whatever was built so far.
 */
#include "zp_networking_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../data/zp_data_stats.h"
#include "zp_log_manager.h"
#include "zp_networking_posix.h"
#include "zp_trust_anchors.h"

namespace {

// The limit for the one non-blocking connect that decides the attempt, in milliseconds, passed to
// mbedtls_net_connect_timeout.
constexpr uint32_t ZP_TLS_CONNECT_TIMEOUT_MS = 10000;
// Mixed into the DRBG seed. sizeof minus 1 leaves out the terminating NUL, so 14 bytes are used.
constexpr const char ZP_TLS_PERSONALISATION[] = "tls_connection";

struct zp_addrinfo_deleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// mbedTLS's own send callback uses write(), which raises SIGPIPE when the peer
// has gone and so would end the whole process; this one maps errors the same way.
int zp_tls_send(void *ctx, const unsigned char *buf, size_t len) {
    const int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
    if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    // len is capped at INT_MAX so the count fits the int that mbedTLS expects. MSG_NOSIGNAL turns
    // a vanished peer into EPIPE instead of a signal.
    const ssize_t sent = send(fd, buf, std::min<size_t>(len, INT_MAX), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    const int error = errno;
    // On a blocking socket, EAGAIN means a send time-out ran out. It is then not a retry and falls
    // through to MBEDTLS_ERR_NET_SEND_FAILED.
    if ((error == EAGAIN || error == EWOULDBLOCK) && (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    // An interrupted send is reported as want-write, so mbedTLS asks for the same write again
    // instead of dropping the link.
    if (error == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (error == EPIPE || error == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Waits until a non-blocking connect on fd has finished. 1: ready, 0: timed
// out, -1: the wait itself failed. timeout_ms 0 waits without limit.
int zp_wait_for_connect(int fd, uint32_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll restarted after EINTR waits only for the time that is
    // left.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms != 0) {
            // Rounded up, so a remainder under a millisecond still waits 1 ms. For example, 7499.6
            // ms left gives 7500.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            // Once the deadline has passed, the value is 0: poll checks once and reports a
            // time-out.
            wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        }
        // poll rather than select: a descriptor number above FD_SETSIZE must
        // not write past an fd_set.
        pollfd entry{fd, POLLOUT, 0};
        const int ready = poll(&entry, 1, wait_ms);
        // Errors and hang-ups also count as ready. The caller learns the outcome from SO_ERROR.
        if (ready >= 0) return ready > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// Fills c->cacert and returns false at the first anchor or file that fails, after one log line.
bool zp_load_trust_anchors(zp_tls_connection *c) {
    for (const zp_trust_anchor &anchor : zp_compiled_trust_anchors()) {
        const int ret = zp_tls_stream_add_cert(&c->cacert, anchor.pem,
                                               static_cast<unsigned int>(anchor.length));
        // Only a negative result fails. A positive count of skipped certificates is accepted.
        if (ret < 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "mbedtls_x509_crt_parse returned -0x%x",
                              static_cast<unsigned int>(-ret));
            return false;
        }
    }
    const std::optional<std::string> ca_file = zp_settings_get_tls_ca_file_copy();
    if (ca_file && !ca_file->empty()) {
        // A positive result means some certificates of a bundle were skipped
        // while others loaded; only a file that yields nothing is an error.
        const int ret = mbedtls_x509_crt_parse_file(&c->cacert, ca_file->c_str());
        if (ret < 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "mbedtls_x509_crt_parse_file returned -0x%x for '%s'",
                              static_cast<unsigned int>(-ret), ca_file->c_str());
            return false;
        }
    }
    return true;
}

// Brackets are stripped only around a longer text: "[::1]" is tested as "::1", while "[]" is
// tested as it stands.
bool zp_is_ip_literal(const char *host) {
    in6_addr address{};
    std::string text(host);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    // inet_aton also takes the short forms ("127.1") that the resolver accepts.
    return inet_aton(text.c_str(), &v4) != 0 ||
           inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Bounds the handshake's reads, so that a peer that accepts the connection
// and then stays silent cannot hold the calling thread for ever. Lifted again
// afterwards: the callers wait on the connection with their own time-outs.
void zp_set_handshake_read_timeout(int fd, int seconds) {
    // A negative setting is passed on as 0.
    if (seconds < 0) seconds = 0;
    zp_set_file_descriptor_read_timeout(fd, seconds);
}

}  // namespace

void zp_connection_closer::operator()(zp_connection *c) const {
    if (c == nullptr) return;
    // zp_free_tls_connection also closes the socket through mbedtls_net_free. Plain connections
    // close their descriptor here.
    if (auto *tls = dynamic_cast<zp_tls_connection *>(c)) {
        zp_free_tls_connection(tls);
        return;
    }
    if (c->context.fd >= 0) close(c->context.fd);
    delete c;
}

zp_connection_ptr zp_init_network_stream(const char *host, const char *port,
                                         zp_connection_type type) {
    if (type == ZP_CONNECTION_TYPE_TCP_TLS) return zp_init_tls_stream(host, port);

    // Any type other than TLS and UDP opens a TCP socket and is recorded as TCP.
    const bool udp = type == ZP_CONNECTION_TYPE_UDP;
    const int fd = udp ? zp_init_udp_stream(host, port) : zp_init_tcp_stream(host, port);
    if (fd < 0) return nullptr;
    auto *c = new (std::nothrow) zp_connection();
    if (c == nullptr) {
        // The socket is closed when the wrapper cannot be allocated, so the descriptor does not
        // stay open.
        close(fd);
        return nullptr;
    }
    c->context.fd = fd;
    c->type = udp ? ZP_CONNECTION_TYPE_UDP : ZP_CONNECTION_TYPE_TCP;
    return zp_connection_ptr(c);
}

zp_connection_ptr zp_init_tls_stream(const char *host, const char *port) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "Attempting TLS: %s",
                      host != nullptr ? host : "(null)");

    // The refusal comes before any allocation or network traffic. A null host goes on and fails at
    // connect with MBEDTLS_ERR_NET_UNKNOWN_HOST.
    if (host != nullptr && zp_is_ip_literal(host)) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "TLS to %s refused: the certificate name check needs a host name, not "
                          "an IP address",
                          host);
        return nullptr;
    }

    auto *raw = new (std::nothrow) zp_tls_connection();
    if (raw == nullptr) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to initialise zp_tls_connection instance");
        return nullptr;
    }
    // From here on, every return of nullptr destroys owner, and its closer frees the partly built
    // connection.
    zp_connection_ptr owner(raw);
    zp_tls_connection *c = raw;

    c->type = ZP_CONNECTION_TYPE_TCP_TLS;
    mbedtls_net_init(&c->context);
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_x509_crt_init(&c->cacert);
    mbedtls_ctr_drbg_init(&c->ctr_drbg);
    mbedtls_entropy_init(&c->entropy);
    // The flag is set only after all six init calls, so zp_free_tls_connection frees only contexts
    // that were initialised.
    c->initialised = true;

    int ret = mbedtls_ctr_drbg_seed(&c->ctr_drbg, mbedtls_entropy_func, &c->entropy,
                                    reinterpret_cast<const unsigned char *>(ZP_TLS_PERSONALISATION),
                                    sizeof(ZP_TLS_PERSONALISATION) - 1);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "mbedtls_ctr_drbg_seed returned %d",
                          ret);
        return nullptr;
    }

    // The anchors load before connecting, so a broken CA file costs no connection.
    if (!zp_load_trust_anchors(c)) return nullptr;

    ret = mbedtls_net_connect_timeout(&c->context, host, port, MBEDTLS_NET_PROTO_TCP,
                                      ZP_TLS_CONNECT_TIMEOUT_MS);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "mbedtls_net_connect returned %d",
                          ret);
        return nullptr;
    }

    ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "mbedtls_ssl_config_defaults returned %d", ret);
        return nullptr;
    }
    // With REQUIRED, a certificate that fails verification also fails the handshake. The flag
    // check after the handshake still logs the reasons.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->cacert, nullptr);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->ctr_drbg);

    ret = mbedtls_ssl_setup(&c->ssl, &c->conf);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "mbedtls_ssl_setup returned %d",
                          ret);
        return nullptr;
    }

    // Sets the name that is sent with SNI and checked against the server certificate.
    ret = mbedtls_ssl_set_hostname(&c->ssl, host);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "mbedtls_ssl_set_hostname returned %d", ret);
        return nullptr;
    }

    // No time-out receive callback is given. Reads block on the socket and are bounded by the
    // socket read time-out set below.
    mbedtls_ssl_set_bio(&c->ssl, &c->context, zp_tls_send, mbedtls_net_recv, nullptr);

    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "Performing SSL/TLS handshake...");
    // The socket is blocking again after the connect, so each handshake step waits. The loop only
    // repeats want-read and want-write, including an interrupted send.
    zp_set_handshake_read_timeout(c->context.fd, zp_settings_get_tcp_read_timeout());
    do {
        ret = mbedtls_ssl_handshake(&c->ssl);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (ret != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "mbedtls_ssl_handshake returned -0x%x", static_cast<unsigned int>(-ret));
        return nullptr;
    }
    // The read time-out stays for the life of the connection: a peer that sends
    // part of a record and goes silent must not hold the reader (and any lock
    // it holds) for ever.
    zp_set_handshake_read_timeout(c->context.fd, ZP_TLS_READ_TIMEOUT_SECS);

    const uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
    if (flags != 0) {
        // The reasons text is cut to fit the 512 bytes.
        char reasons[512] = {};
        mbedtls_x509_crt_verify_info(reasons, sizeof(reasons), "\t", flags);
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "mbedtls_ssl_get_verify_result failed for the following reasons:\n%s",
                          reasons);
        return nullptr;
    }

    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "SSL/TLS connection successful!");
    return owner;
}

ssize_t zp_write2(zp_connection *c, const void *val, size_t len, zp_io_type type) {
    if (c == nullptr) return -1;
    auto *tls = dynamic_cast<zp_tls_connection *>(c);
    if (tls == nullptr) return zp_write(c->context.fd, val, len, type);

    // For example, len 40000 with a maximum of 16384 is written as 16384, 16384 and 7232 bytes.
    const int max_piece = mbedtls_ssl_get_max_out_record_payload(&tls->ssl);
    // A maximum of 0 would loop for ever on empty pieces, so it is returned as bad input.
    if (max_piece <= 0) return max_piece < 0 ? max_piece : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    const auto *bytes = static_cast<const unsigned char *>(val);
    size_t written = 0;
    while (written < len) {
        const size_t piece = std::min(len - written, static_cast<size_t>(max_piece));
        const int ret = mbedtls_ssl_write(&tls->ssl, bytes + written, piece);
        // Bytes already sent are counted, but the caller gets only the error code, not the partial
        // count.
        if (ret < 0) {
            if (written > 0) zp_stats_inc_outbound_bytes(type, written);
            return ret;
        }
        // mbedtls_ssl_write can take less than the piece, and the next piece starts right after
        // what it took.
        written += static_cast<size_t>(ret);
    }
    zp_stats_inc_outbound_bytes(type, written);
    return static_cast<ssize_t>(written);
}

ssize_t zp_read2(zp_connection *c, void *val, size_t len, zp_io_type type) {
    if (c == nullptr) return -1;
    auto *tls = dynamic_cast<zp_tls_connection *>(c);
    if (tls == nullptr) return zp_read(c->context.fd, val, len, type);

    const int ret = mbedtls_ssl_read(&tls->ssl, static_cast<unsigned char *>(val), len);
    if (ret > 0) zp_stats_inc_inbound_bytes(type, static_cast<size_t>(ret));
    // Want-write is folded into ZP_READ2_NO_DATA_YET too, since that constant equals the want-read
    // code.
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE)
        return ZP_READ2_NO_DATA_YET;
    return ret;
}

bool zp_connection_has_pending(zp_connection *c) {
    auto *tls = dynamic_cast<zp_tls_connection *>(c);
    if (tls == nullptr) return false;
    // get_bytes_avail counts decrypted bytes not yet read. check_pending also covers received
    // bytes not yet decrypted.
    return mbedtls_ssl_get_bytes_avail(&tls->ssl) > 0 || mbedtls_ssl_check_pending(&tls->ssl) != 0;
}

int zp_close2(zp_connection_ptr c) {
    if (!c) return -1;
    // Released first, so the pointer's closer does not run a second time when c goes out of scope.
    zp_connection *raw = c.release();
    if (auto *tls = dynamic_cast<zp_tls_connection *>(raw)) {
        // No close-notify: the peer treats the closed socket as the end.
        zp_free_tls_connection(tls);
        return 0;
    }
    // Gives the close() result: 0, or -1 with errno set.
    const int result = close(raw->context.fd);
    delete raw;
    return result;
}

void zp_free_tls_connection(zp_tls_connection *c) {
    if (c == nullptr) return;
    // An object whose contexts were never initialised is only deleted.
    if (c->initialised) {
        mbedtls_net_free(&c->context);
        mbedtls_x509_crt_free(&c->cacert);
        mbedtls_ssl_free(&c->ssl);
        mbedtls_ssl_config_free(&c->conf);
        mbedtls_ctr_drbg_free(&c->ctr_drbg);
        mbedtls_entropy_free(&c->entropy);
    }
    delete c;
}

int zp_tls_stream_add_cert(mbedtls_x509_crt *cacert, const unsigned char *raw_crt,
                           unsigned int len) {
    // A null buffer is allowed only with length 0, which parses a buffer holding a single NUL.
    if (cacert == nullptr || (raw_crt == nullptr && len > 0))
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    // The PEM parser wants the terminating NUL inside the length it is given.
    std::vector<unsigned char> pem(static_cast<size_t>(len) + 1, 0);
    if (len > 0) std::memcpy(pem.data(), raw_crt, len);
    return mbedtls_x509_crt_parse(cacert, pem.data(), pem.size());
}

int mbedtls_net_connect_timeout(mbedtls_net_context *ctx, const char *host, const char *port,
                                int proto, uint32_t timeout) {
    // These are refused before ctx->fd is touched.
    if (ctx == nullptr || host == nullptr || port == nullptr) return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = proto == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo *raw_list = nullptr;
    // For EAI_SYSTEM the reason is in errno, not in the resolver's own code.
    if (const int rc = getaddrinfo(host, port, &hints, &raw_list); rc != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Failed to resolve '%s': %s", host,
                          rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    }
    // The address list is freed on every return below.
    std::unique_ptr<addrinfo, zp_addrinfo_deleter> list(raw_list);

    // Closes the current socket and sets ctx->fd to -1, so a later zp_free_tls_connection does not
    // close it a second time.
    auto fail = [ctx](int code) {
        close(ctx->fd);
        ctx->fd = -1;
        return code;
    };

    // Becomes the code of the last failure. It stays UNKNOWN_HOST only if the list has no entries.
    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const addrinfo *entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        ctx->fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (ctx->fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        // The socket is made non-blocking so that connect returns EINPROGRESS and the wait can be
        // bounded.
        if (mbedtls_net_set_nonblock(ctx) != 0) return fail(MBEDTLS_ERR_NET_CONNECT_FAILED);

        const int keepalive = 1;
        // Keep-alive is best effort: a failure is logged and the connect goes on.
        if (setsockopt(ctx->fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof(keepalive)) != 0) {
            const int error = errno;
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                              "setsockopt SO_KEEPALIVE failed with error: %s (errno: %d)",
                              strerror(error), error);
        }

        // A connect that finishes at once needs no wait.
        if (connect(ctx->fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                ret = fail(MBEDTLS_ERR_NET_CONNECT_FAILED);
                // Only a connect that fails at once moves on to the next address.
                continue;
            }
            // A connect that does not finish in time, or is refused, ends the
            // attempt: the remaining addresses are not tried.
            const int ready = zp_wait_for_connect(ctx->fd, timeout);
            // -1 here is a plain -1, not an mbedTLS error code.
            if (ready < 0) return fail(-1);
            if (ready == 0) return fail(MBEDTLS_ERR_NET_CONNECT_FAILED);
            int so_error = 0;
            socklen_t so_error_len = sizeof(so_error);
            // If getsockopt itself fails, the socket is treated as connected.
            if (getsockopt(ctx->fd, SOL_SOCKET, SO_ERROR, &so_error, &so_error_len) == 0 &&
                so_error != 0)
                return fail(MBEDTLS_ERR_NET_CONNECT_FAILED);
        }

        // The socket goes back to blocking for the handshake and for later reads, which rely on
        // the read time-out.
        if (mbedtls_net_set_block(ctx) != 0) return fail(MBEDTLS_ERR_NET_CONNECT_FAILED);
        return 0;
    }
    return ret;
}
