// zp_web_server: the local HTTP server — the built-in web interface (pages and
// assets compiled into the program), the read-only JSON API under "/ajax/" and
// the commands under "/client/" through which the user reconfigures or
// restarts the client. One request per connection, answered with
// "Connection: close".
//
// The listener thread accepts; each connection is read and answered by its own
// detached thread. Because every thread costs memory and anyone on the LAN can
// connect, connections are bounded: a request must arrive whole within the read
// time-out and within the size cap, and at most max_connections are served at
// once. When all slots are taken, the connection that has waited longest for
// its request is dropped to make room, so that idle clients cannot shut out a
// browser.
//
// Locking: the connection registry (live connection threads) has its own
// mutex, held only for registry updates and never across I/O. Routes touch
// shared state only through other modules, which lock for themselves.
#pragma once

#include <http_parser.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zp_web_assets.h"

struct _dictionary_;
using dictionary = _dictionary_;

// Frees an iniparser dictionary.
struct zp_dictionary_deleter {
    void operator()(dictionary *d) const;
};
using zp_dictionary_ptr = std::unique_ptr<dictionary, zp_dictionary_deleter>;

struct zp_web_server_limits {
    // The whole request (headers and body) must arrive within this time.
    int read_timeout_ms = 10000;
    // A response that the client does not take within this time is dropped.
    int send_timeout_secs = 10;
    // Nor may a client that reads a trickle keep a connection for longer than this.
    int answer_timeout_secs = 60;
    // Connection threads alive at once.
    int max_connections = 64;
    // Bytes one request may send (headers and body); past it the connection is dropped.
    size_t max_request_bytes = 64 * 1024;
    // Query items one URL may carry; the dictionary's look-up is linear, so a
    // request of thousands of keys would cost quadratic time.
    size_t max_query_items = 256;
};

inline constexpr size_t ZP_WEB_SERVER_READ_BUFFER_SIZE = 81920;
inline constexpr int ZP_WEB_SERVER_LISTEN_BACKLOG = 64;

// One request, owned by its connection thread.
struct zp_web_server_request {
    std::optional<std::string> path;  // normalised; unset until the URL is parsed
    zp_dictionary_ptr query_items;    // null when the URL has no query
    bool should_close_connection = false;
    ssize_t body_size = 0;
    std::string body;  // collected, used by no route
    int socket = -1;   // where the response is written
    // The URL may reach the parser in pieces (one per read); it is gathered
    // here and parsed once the headers are complete.
    std::string url;
};

// --- listener ---------------------------------------------------------------------
// Thread entry (ZP_WEB_SERVER_THREAD): listens on the web_server_port setting
// until the thread is terminating. Returns nullptr.
void *zp_init_web_server(void *ptr);
// Closes the listening socket and marks the thread inactive.
void zp_shutdown_web_server();
// The port the listener is bound to (useful with web_server_port 0), or -1.
int zp_web_server_bound_port();
// Connection threads currently alive.
int zp_web_server_connection_count();
void zp_web_server_set_limits(const zp_web_server_limits &limits);
zp_web_server_limits zp_web_server_get_limits();

// --- one connection ---------------------------------------------------------------
// Connection thread body: takes a heap cell holding the accepted descriptor.
void *zp_handle_web_request(void *ptr);

// A request and its parser, fed the bytes of one connection.
class zp_web_server_connection {
  public:
    explicit zp_web_server_connection(int socket);
    zp_web_server_connection(const zp_web_server_connection &) = delete;
    zp_web_server_connection &operator=(const zp_web_server_connection &) = delete;

    // Feeds received bytes (an empty span is the end of the stream). False
    // when reading must stop: the request was answered, the parser refused
    // the bytes, or the request passed the size cap (one log line).
    bool feed(std::span<const char> bytes);
    bool answered() const { return request_->should_close_connection; }
    const zp_web_server_request &request() const { return *request_; }

  private:
    http_parser parser_{};
    std::unique_ptr<zp_web_server_request> request_;
    size_t received_ = 0;
};

std::unique_ptr<zp_web_server_request> zp_web_server_create_request();
// Releases the request with its path, dictionary and body.
void zp_web_server_free_request(std::unique_ptr<zp_web_server_request> request);

// http-parser callbacks; the parser's data is the request.
int zp_web_server_request_parse_url_callback(http_parser *parser, const char *at, size_t length);
int zp_web_server_request_parse_headers_complete_callback(http_parser *parser);
int zp_web_server_request_parse_body_callback(http_parser *parser, const char *at, size_t length);
int zp_web_server_request_parse_completion_callback(http_parser *parser);

// Sets path and query items from a request URL. False (with a VERBOSE line)
// when the URL or its query cannot be parsed or has too many query items.
bool zp_web_server_request_set_url(zp_web_server_request &request, std::string_view url);

// --- answering -----------------------------------------------------------------------
// API and command routes, then static content. False when the request has no
// path (no response is written).
bool zp_web_server_handle_request(zp_web_server_request &request);
// Pages and assets; false when nothing matches.
bool zp_web_server_http_content_for_request(int socket, const char *path);
// Writes one response: the header, then the content when it is not null.
void zp_web_server_return_content(int socket, const char *status, const char *content_type,
                                  size_t content_length, const char *content);
// The response header exactly as sent.
std::string zp_web_server_response_header(const char *status, const char *content_type,
                                          size_t content_length);
// The query value of name; default_value when there is no query, no such key,
// or the key was given without a value.
const char *zp_web_server_get_query_string(const zp_web_server_request &request, const char *name,
                                           const char *default_value);
// Logs the path and every query item (a diagnostic aid; not called by the server).
void zp_web_server_debug_request(const zp_web_server_request &request);
