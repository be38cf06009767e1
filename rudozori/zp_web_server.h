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
// its request is dropped to make room (else the one that has waited longest
// for its turn to get a large answer), so that idle clients cannot shut out a
// browser. Large answers are built and held within a byte budget (below); an
// answer that the client takes no byte of for the send time-out is dropped.
// When the web port is taken by another program, the listener retries until
// it gets it.
//
// Commands (/client/..., the ZP Radar switches) refuse requests that a browser
// sends on behalf of another site, and the share code is never shown to such
// a request.
//
// Locking: the connection registry (live connection threads) has its own
// mutex, held only for registry updates and never across I/O; the answer
// budget has another, never held together with the first. Routes touch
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
    // Bytes of large answers (aircraft, flight paths, the log, the polar plot)
    // built and not yet sent, all connections together. Past it a large answer
    // waits its turn (at most answer_timeout_secs) before it is built; one that
    // is larger than this on its own is sent when no other is held.
    size_t answer_budget_bytes = 16 * 1024 * 1024;
    // After a burst that held more than this, the freed memory is handed back
    // to the system once no large answer is held any more.
    size_t trim_after_bytes = 4 * 1024 * 1024;
    // While the web port cannot be had (another program has it), binding is
    // retried this often, with one log line per bind_retry_log_ms.
    int bind_retry_ms = 10000;
    int bind_retry_log_ms = 60000;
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
    // The headers that tell where a request comes from (the first of each).
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    // What the client accepts and already holds (every instance, joined with ", ").
    std::optional<std::string> accept_encoding;
    std::optional<std::string> if_none_match;
    // The header being read: its name and value may arrive in pieces.
    std::string header_field;
    std::string header_value;
    bool reading_header_value = false;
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
int zp_web_server_request_parse_header_field_callback(http_parser *parser, const char *at,
                                                      size_t length);
int zp_web_server_request_parse_header_value_callback(http_parser *parser, const char *at,
                                                      size_t length);
int zp_web_server_request_parse_headers_complete_callback(http_parser *parser);
int zp_web_server_request_parse_body_callback(http_parser *parser, const char *at, size_t length);
int zp_web_server_request_parse_completion_callback(http_parser *parser);

// Sets path and query items from a request URL. False (with a VERBOSE line)
// when the URL or its query cannot be parsed or has too many query items.
bool zp_web_server_request_set_url(zp_web_server_request &request, std::string_view url);

// --- large answers -------------------------------------------------------------------
// A large answer is built only when the answer budget allows, one at a time,
// so that many clients asking for it at once (and reading slowly, or not at
// all) cannot make the server hold an answer for each. Small answers do not
// wait for this.

enum zp_web_answer_kind : int {
    ZP_WEB_ANSWER_AIRCRAFT,
    ZP_WEB_ANSWER_AIRCRAFT_WITH_PATHS,
    ZP_WEB_ANSWER_FLIGHTPATH,
    ZP_WEB_ANSWER_LOG,
    ZP_WEB_ANSWER_REPORTING_STATS,
    ZP_WEB_ANSWER_STATS_HISTORY,
    ZP_WEB_ANSWER_COMMUNITY_AIRCRAFT,
    ZP_WEB_ANSWER_KINDS,
};

// The right to build and send one large answer; releasing it (destruction)
// gives its bytes back to the budget.
class zp_web_answer_ticket {
  public:
    zp_web_answer_ticket() = default;
    zp_web_answer_ticket(zp_web_answer_ticket &&other) noexcept;
    zp_web_answer_ticket &operator=(zp_web_answer_ticket &&other) = delete;
    ~zp_web_answer_ticket();
    explicit operator bool() const { return granted_; }
    // The size of the answer once built: it is what the ticket holds until released.
    void settle(size_t bytes);

  private:
    friend zp_web_answer_ticket zp_web_server_wait_for_answer_turn(
        const zp_web_server_request &request, zp_web_answer_kind kind);
    zp_web_answer_kind kind_ = ZP_WEB_ANSWER_AIRCRAFT;
    size_t reserved_ = 0;
    bool granted_ = false;
    bool building_ = false;
};

// Waits until the request's large answer may be built. An empty ticket when
// the client went away or was dropped to make room for another connection,
// or the wait passed answer_timeout_secs (one log line per burst): the
// connection is then closed without an answer.
zp_web_answer_ticket zp_web_server_wait_for_answer_turn(const zp_web_server_request &request,
                                                        zp_web_answer_kind kind);
// Bytes held by large answers at the moment.
size_t zp_web_server_answer_bytes_held();

// --- where a request comes from ------------------------------------------------------
// A web page the user happens to open may make the browser send requests here.
// Browsers name the page in Origin (or at least Referer), so a request whose
// Origin, or when there is none its Referer, names a host:port other than the
// request's Host comes from another site. Requests with neither header (scripts,
// curl) are not cross-site.
bool zp_web_server_request_is_cross_site(const zp_web_server_request &request);
// Whether a URL (an Origin or a Referer) names the same host and port as a Host
// header (the port defaulting to the scheme's, 80 for Host).
bool zp_web_server_url_matches_host(std::string_view url, std::string_view host);
// Whether a Host header names this machine in a way that a page of another site
// cannot take over by pointing a name of its own at the machine's address (DNS
// rebinding): an address, "localhost", a name without a dot, a name of the
// local network (.local, .lan, .home, .home.arpa, .internal, .localdomain) or
// the machine's own host name. An absent Host (no browser omits it) passes.
bool zp_web_server_host_is_local(const std::optional<std::string> &host);

// --- compression and caching ------------------------------------------------------------
// Answers are gzip-compressed for clients that accept it: the pages and assets
// from the copies made at build time, dynamic answers (the API) on the fly
// when they are larger than ZP_WEB_GZIP_MIN_BYTES. Assets under their hashed
// names may be kept by the browser for good; pages and assets under their
// plain names are revalidated (ETag, answered 304 when unchanged); API
// answers are never stored.

inline constexpr size_t ZP_WEB_GZIP_MIN_BYTES = 1024;
inline constexpr int ZP_WEB_GZIP_LEVEL = 6;
inline constexpr const char *ZP_WEB_CACHE_IMMUTABLE = "public, max-age=31536000, immutable";
inline constexpr const char *ZP_WEB_CACHE_REVALIDATE = "no-cache";
inline constexpr const char *ZP_WEB_CACHE_NEVER = "no-store";

// Whether an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with a
// quality above 0, or else "*" with one. A quality that is not a valid number
// counts as 0. No header accepts no compression.
bool zp_web_server_accepts_gzip(std::string_view accept_encoding);
// Whether an If-None-Match value names the entity tag (weak comparison: a
// leading W/ is ignored on either side), or is "*".
bool zp_web_server_etag_matches(std::string_view if_none_match, std::string_view etag);
// Whether answers of this content type are worth compressing (text, JSON,
// scripts, SVG; not images that are compressed already).
bool zp_web_content_type_is_compressible(std::string_view content_type);
// The bytes gzip-compressed (window bits 31); nullopt when zlib fails.
std::optional<std::string> zp_web_server_gzip(std::string_view bytes, int level);
// Replaces body by its gzip form when the request accepts gzip, the type is
// compressible, the body is at least ZP_WEB_GZIP_MIN_BYTES and compression
// makes it smaller. True when it did.
bool zp_web_server_compress_for_request(const zp_web_server_request &request,
                                        const char *content_type, std::string &body);

struct zp_web_response_options {
    const char *cache_control = nullptr;  // no header when null
    std::string etag;                     // no header when empty
    bool gzip = false;                    // Content-Encoding: gzip
    bool vary = false;                    // Vary: Accept-Encoding
};

// The request that the calling thread is answering (set around the routes),
// whose Accept-Encoding decides how zp_web_server_return_content answers.
void zp_web_server_set_request_being_answered(const zp_web_server_request *request);
const zp_web_server_request *zp_web_server_request_being_answered();

// Answers a page or an asset of the catalogue: under its hashed name
// (`hashed`) kept for good, else to be revalidated; 304 when the request's
// If-None-Match names it; the gzip copy when the request accepts it.
void zp_web_server_send_file(const zp_web_server_request &request, const zp_web_asset &file,
                             const char *content_type, bool hashed);

// --- answering -----------------------------------------------------------------------
// API and command routes, then static content. False when the request has no
// path (no response is written).
bool zp_web_server_handle_request(zp_web_server_request &request);
// Pages and assets; false when nothing matches.
bool zp_web_server_http_content_for_request(const zp_web_server_request &request, const char *path);
// Writes one dynamic response: the header, then the content when it is not
// null. It is never to be stored ("no-store"), and is gzip-compressed when the
// request being answered on this thread accepts it (see
// zp_web_server_compress_for_request).
void zp_web_server_return_content(int socket, const char *status, const char *content_type,
                                  size_t content_length, const char *content);
// Writes one response with the given headers, the body as it is.
void zp_web_server_send(int socket, const char *status, const char *content_type,
                        std::string_view body, const zp_web_response_options &options);
// A dynamic answer that may be compressed already (`gzip`), as
// zp_web_server_return_content sends it.
void zp_web_server_return_encoded(int socket, const char *status, const char *content_type,
                                  std::string_view body, bool gzip);
// The response header exactly as sent (no Content-Length on a 304).
std::string zp_web_server_response_header(const char *status, const char *content_type,
                                          size_t content_length,
                                          const zp_web_response_options &options = {});
// The query value of name; default_value when there is no query, no such key,
// or the key was given without a value.
const char *zp_web_server_get_query_string(const zp_web_server_request &request, const char *name,
                                           const char *default_value);
// Logs the path and every query item (a diagnostic aid; not called by the server).
void zp_web_server_debug_request(const zp_web_server_request &request);
