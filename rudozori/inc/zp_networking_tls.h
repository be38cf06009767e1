// zp_networking_tls: the connection level of the stream layer — a zp_connection
// is a plain TCP or UDP socket or a verified TLS connection (mbedTLS) over TCP.
//
// Keeps no shared state: each connection belongs to the thread that opened it.
// Trust anchors are the PEM certificates compiled in at build time plus the file
// named by the tls_ca_file setting, if any.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zp_networking.h"
#include "zp_settings_manager.h"

struct zp_connection {
    mbedtls_net_context context{};
    zp_connection_type type = ZP_CONNECTION_TYPE_UNKNOWN;
    virtual ~zp_connection() = default;
};

// The mbedTLS state that lives as long as the TLS connection.
struct zp_tls_connection : zp_connection {
    mbedtls_entropy_context entropy{};
    mbedtls_ctr_drbg_context ctr_drbg{};
    mbedtls_ssl_context ssl{};
    mbedtls_ssl_config conf{};
    mbedtls_x509_crt cacert{};
    bool initialised = false;
};

// Closes a connection exactly as zp_close2 does.
struct zp_connection_closer {
    void operator()(zp_connection *c) const;
};
using zp_connection_ptr = std::unique_ptr<zp_connection, zp_connection_closer>;

// TLS, UDP or TCP by type; null on any failure (after one log line).
zp_connection_ptr zp_init_network_stream(const char *host, const char *port,
                                         zp_connection_type type);
// A verified TLS connection (10 s connect time-out), or null. The host must be
// a name: an IP literal cannot pass the certificate name check and is refused
// with one log line before anything is sent.
zp_connection_ptr zp_init_tls_stream(const char *host, const char *port);
// TLS: written in pieces of at most the maximum fragment length until all is
// written or a piece fails. Plain: one send. Bytes written are counted.
ssize_t zp_write2(zp_connection *c, const void *val, size_t len, zp_io_type type);
// One read. TLS: the decrypted bytes of at most one record; 0 when the peer
// closed; ZP_READ2_NO_DATA_YET when the record read carried no application
// data (a renegotiation request answered with a warning, say) and the link is
// still good; another negative mbedTLS code when the link is dead. A peer that
// sends part of a record and goes silent fails the read after
// ZP_TLS_READ_TIMEOUT_SECS. Plain: one recv().
ssize_t zp_read2(zp_connection *c, void *val, size_t len, zp_io_type type);
inline constexpr ssize_t ZP_READ2_NO_DATA_YET = MBEDTLS_ERR_SSL_WANT_READ;
inline constexpr int ZP_TLS_READ_TIMEOUT_SECS = 30;
// True when bytes of the peer are already buffered inside the connection (TLS
// records received and decrypted, or partly read): select() on the socket
// does not see them, so a reader asks this before waiting on the socket.
bool zp_connection_has_pending(zp_connection *c);
// Closes and frees the connection; 0 for TLS, the close() result for plain.
int zp_close2(zp_connection_ptr c);
void zp_free_tls_connection(zp_tls_connection *c);
// Parses one PEM block (not NUL-terminated, len bytes) into cacert.
int zp_tls_stream_add_cert(mbedtls_x509_crt *cacert, const unsigned char *raw_crt,
                           unsigned int len);
// Connect with a time-out in milliseconds (0: none); proto 1 is UDP, else TCP.
// 0 or an mbedTLS network error code.
int mbedtls_net_connect_timeout(mbedtls_net_context *ctx, const char *host, const char *port,
                                int proto, uint32_t timeout);
