#include "zp_web_server.h"

#include <arpa/inet.h>
#include <iniparser/dictionary.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <uriparser/Uri.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_networking.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"

void zp_dictionary_deleter::operator()(dictionary *d) const {
    dictionary_del(d);
}

namespace {

std::atomic<int> zp_web_server_socket_fd{-1};
std::atomic<int> zp_web_server_port_in_use{-1};

std::mutex zp_web_server_limits_mutex;
zp_web_server_limits zp_web_server_limits_in_use;

// Longest wait of the listener between two looks at its thread state.
constexpr int ZP_WEB_SERVER_LISTEN_SLICE_MS = 1000;
constexpr int ZP_WEB_SERVER_MIN_SLICE_MS = 100;
// Pause after a failed accept, so that a lasting failure (out of descriptors)
// does not spin.
constexpr int ZP_WEB_SERVER_ACCEPT_RETRY_MS = 50;
constexpr size_t ZP_WEB_SERVER_THREAD_STACK_BYTES = 1024 * 1024;
// How much of a bad URL a log line shows.
constexpr int ZP_WEB_SERVER_LOGGED_URL_CHARS = 200;

// --- connection registry ------------------------------------------------------------
// One entry per live connection thread, oldest first. A connection is
// "answering" once its request is complete; until then it may be evicted (its
// socket shut down, which ends its read at once) to make room for a newer one.

enum class zp_web_connection_state {
    reading,    // the request has not arrived yet
    queued,     // waiting for its turn to get a large answer
    answering,  // its answer is being built or written
};

struct zp_web_connection_entry {
    int fd;
    zp_web_connection_state state = zp_web_connection_state::reading;
    bool evicted = false;
};

std::mutex zp_web_connections_mutex;
// Never destroyed: connection threads are detached and may still deregister
// while the process ends.
std::list<zp_web_connection_entry> &zp_web_connections = *new std::list<zp_web_connection_entry>;
bool zp_web_connections_full_logged = false;

// Registers an accepted connection. False when it must be closed at once:
// every slot is answering a request, or evicted connections have not yet
// ended.
bool zp_web_connections_admit(int fd, int max_connections) {
    std::lock_guard lock(zp_web_connections_mutex);
    int live = 0;
    for (const auto &entry : zp_web_connections)
        if (!entry.evicted) ++live;
    if (live >= max_connections) {
        auto victim = zp_web_connections.end();
        if (zp_web_connections.size() < 2 * static_cast<size_t>(max_connections)) {
            for (auto state : {zp_web_connection_state::reading, zp_web_connection_state::queued}) {
                victim = std::find_if(zp_web_connections.begin(), zp_web_connections.end(),
                                      [state](const zp_web_connection_entry &e) {
                                          return e.state == state && !e.evicted;
                                      });
                if (victim != zp_web_connections.end()) break;
            }
        }
        if (victim == zp_web_connections.end()) {
            if (!zp_web_connections_full_logged) {
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Web server is answering %d requests, closing new connections "
                                  "until one ends",
                                  live);
                zp_web_connections_full_logged = true;
            }
            return false;
        }
        victim->evicted = true;
        shutdown(victim->fd, SHUT_RDWR);
    }
    zp_web_connections_full_logged = false;
    zp_web_connections.push_back({fd});
    return true;
}

void zp_web_connections_mark(int fd, zp_web_connection_state state) {
    std::lock_guard lock(zp_web_connections_mutex);
    for (auto &entry : zp_web_connections)
        if (entry.fd == fd) entry.state = state;
}

// Removed before the descriptor is closed, so that an eviction never shuts
// down a descriptor number that has been reused.
void zp_web_connections_remove(int fd) {
    std::lock_guard lock(zp_web_connections_mutex);
    zp_web_connections.remove_if([fd](const zp_web_connection_entry &e) { return e.fd == fd; });
}

// --- URL parsing ---------------------------------------------------------------------

struct zp_uri {
    UriUriA uri{};
    bool parsed = false;
    ~zp_uri() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
};

struct zp_query_list_deleter {
    void operator()(UriQueryListA *list) const { uriFreeQueryListA(list); }
};

std::string_view zp_uri_text(const UriTextRangeA &range) {
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return {range.first, static_cast<size_t>(range.afterLast - range.first)};
}

void zp_log_bad_url(const char *format, std::string_view url) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, format,
                      std::string(url.substr(0, ZP_WEB_SERVER_LOGGED_URL_CHARS)).c_str());
}

// --- parser ----------------------------------------------------------------------------

zp_web_server_request &zp_request_of(http_parser *parser) {
    return *static_cast<zp_web_server_request *>(parser->data);
}

const http_parser_settings &zp_web_server_parser_settings() {
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_url = zp_web_server_request_parse_url_callback;
        s.on_header_field = zp_web_server_request_parse_header_field_callback;
        s.on_header_value = zp_web_server_request_parse_header_value_callback;
        s.on_headers_complete = zp_web_server_request_parse_headers_complete_callback;
        s.on_body = zp_web_server_request_parse_body_callback;
        s.on_message_complete = zp_web_server_request_parse_completion_callback;
        return s;
    }();
    return settings;
}

// Writes everything unless the client takes no data for the send time-out or
// the whole answer outlasts its deadline. Connection sockets are
// non-blocking, so every wait is a poll with the time that is left.
bool zp_web_server_write_all(int socket, const char *data, size_t length,
                             std::chrono::steady_clock::time_point deadline,
                             int send_timeout_secs) {
    while (length > 0) {
        const ssize_t written = zp_write(socket, data, length, ZP_IO_LOCAL_SERVER);
        if (written > 0) {
            data += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto wait =
            std::min<std::chrono::milliseconds>(left, std::chrono::seconds(send_timeout_secs));
        pollfd waiting{socket, POLLOUT, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(wait.count()));
        if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
    }
    return true;
}

// Reads and answers one request within the read time-out.
void zp_web_server_serve(int fd) {
    const zp_web_server_limits limits = zp_web_server_get_limits();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.read_timeout_ms);
    zp_web_server_connection connection(fd);
    std::vector<char> buffer(ZP_WEB_SERVER_READ_BUFFER_SIZE);
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) return;  // too slow: closed without a response
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(remaining.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t count = zp_read(fd, buffer.data(), buffer.size(), ZP_IO_LOCAL_SERVER);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (count < 0) return;
        if (!connection.feed({buffer.data(), static_cast<size_t>(count)})) break;
    }
    // Tell the client that the response is complete before closing.
    if (connection.answered()) shutdown(fd, SHUT_WR);
}

}  // namespace

// --- limits and state ----------------------------------------------------------------

void zp_web_server_set_limits(const zp_web_server_limits &limits) {
    std::lock_guard lock(zp_web_server_limits_mutex);
    zp_web_server_limits_in_use = limits;
}

zp_web_server_limits zp_web_server_get_limits() {
    std::lock_guard lock(zp_web_server_limits_mutex);
    return zp_web_server_limits_in_use;
}

int zp_web_server_bound_port() {
    return zp_web_server_port_in_use.load();
}

int zp_web_server_connection_count() {
    std::lock_guard lock(zp_web_connections_mutex);
    return static_cast<int>(zp_web_connections.size());
}

// --- requests ------------------------------------------------------------------------

std::unique_ptr<zp_web_server_request> zp_web_server_create_request() {
    return std::make_unique<zp_web_server_request>();
}

void zp_web_server_free_request(std::unique_ptr<zp_web_server_request> request) {
    request.reset();
}

bool zp_web_server_request_set_url(zp_web_server_request &request, std::string_view url) {
    zp_uri parsed;
    const char *error_position = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, url.data(), url.data() + url.size(), &error_position) !=
        URI_SUCCESS) {
        zp_log_bad_url("Failed to parse request URI: %s", url);
        return false;
    }
    parsed.parsed = true;

    std::string path;
    for (const UriPathSegmentA *segment = parsed.uri.pathHead; segment != nullptr;
         segment = segment->next) {
        const std::string_view text = zp_uri_text(segment->text);
        if (text.empty()) continue;
        path.push_back('/');
        path.append(text);
    }
    if (path.empty()) path.push_back('/');

    zp_dictionary_ptr items;
    if (parsed.uri.query.first != nullptr) {
        UriQueryListA *raw_list = nullptr;
        int count = 0;
        if (uriDissectQueryMallocA(&raw_list, &count, parsed.uri.query.first,
                                   parsed.uri.query.afterLast) != URI_SUCCESS) {
            zp_log_bad_url("Failed to parse query string for request: %s", url);
            return false;
        }
        std::unique_ptr<UriQueryListA, zp_query_list_deleter> list(raw_list);
        if (static_cast<size_t>(count) > zp_web_server_get_limits().max_query_items) {
            zp_log_bad_url("Too many query items in request: %s", url);
            return false;
        }
        if (count > 0) {
            items.reset(dictionary_new(0));
            if (!items) return false;
            for (const UriQueryListA *item = list.get(); item != nullptr; item = item->next) {
                if (item->key == nullptr) continue;
                if (dictionary_set(items.get(), item->key, item->value) != 0) return false;
            }
        }
    }
    request.path = std::move(path);
    request.query_items = std::move(items);
    return true;
}

int zp_web_server_request_parse_url_callback(http_parser *parser, const char *at, size_t length) {
    zp_request_of(parser).url.append(at, length);
    return 0;
}

namespace {

bool zp_header_name_is(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Keeps the header just read when it is one of those that tell where the
// request comes from.
void zp_web_server_finish_header(zp_web_server_request &request) {
    if (!request.reading_header_value) return;
    std::optional<std::string> *slot = nullptr;
    if (zp_header_name_is(request.header_field, "host")) slot = &request.host;
    if (zp_header_name_is(request.header_field, "origin")) slot = &request.origin;
    if (zp_header_name_is(request.header_field, "referer")) slot = &request.referer;
    if (slot != nullptr && !*slot) *slot = request.header_value;
    // These may be given more than once; the instances make one list.
    std::optional<std::string> *list = nullptr;
    if (zp_header_name_is(request.header_field, "accept-encoding")) list = &request.accept_encoding;
    if (zp_header_name_is(request.header_field, "if-none-match")) list = &request.if_none_match;
    if (list != nullptr) *list = *list ? **list + ", " + request.header_value : request.header_value;
    request.header_field.clear();
    request.header_value.clear();
    request.reading_header_value = false;
}

}  // namespace

int zp_web_server_request_parse_header_field_callback(http_parser *parser, const char *at,
                                                      size_t length) {
    zp_web_server_request &request = zp_request_of(parser);
    zp_web_server_finish_header(request);
    request.header_field.append(at, length);
    return 0;
}

int zp_web_server_request_parse_header_value_callback(http_parser *parser, const char *at,
                                                      size_t length) {
    zp_web_server_request &request = zp_request_of(parser);
    request.reading_header_value = true;
    request.header_value.append(at, length);
    return 0;
}

int zp_web_server_request_parse_headers_complete_callback(http_parser *parser) {
    zp_web_server_request &request = zp_request_of(parser);
    zp_web_server_finish_header(request);
    return zp_web_server_request_set_url(request, request.url) ? 0 : -1;
}

// --- where a request comes from ---------------------------------------------------------

namespace {

struct zp_host_port {
    std::string host;  // lower case; an IPv6 address keeps its brackets
    long port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port", with any "user@" in front.
std::optional<zp_host_port> zp_parse_authority(std::string_view authority, long default_port) {
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    zp_host_port result;
    result.host.reserve(host.size());
    for (char c : host)
        result.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    result.port = default_port;
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        result.port = value;
    }
    if (result.port < 1 || result.port > 65535) return std::nullopt;
    return result;
}

}  // namespace

bool zp_web_server_url_matches_host(std::string_view url, std::string_view host) {
    url = zp_trim_blanks(url);
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;  // "null" and the like
    std::string scheme;
    for (char c : url.substr(0, scheme_end))
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    long default_port = 0;  // other schemes must name their port
    if (scheme == "http") default_port = 80;
    if (scheme == "https") default_port = 443;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto from = zp_parse_authority(authority, default_port);
    const auto to = zp_parse_authority(zp_trim_blanks(host), 80);
    return from && to && from->host == to->host && from->port == to->port;
}

bool zp_web_server_host_is_local(const std::optional<std::string> &host) {
    if (!host) return true;
    const auto parsed = zp_parse_authority(zp_trim_blanks(*host), 80);
    if (!parsed) return false;
    std::string_view name = parsed->host;
    if (name.starts_with('[')) return true;  // an IPv6 address
    if (name.ends_with('.')) name.remove_suffix(1);
    in_addr ipv4{};
    if (inet_pton(AF_INET, std::string(name).c_str(), &ipv4) == 1) return true;
    if (name.find('.') == std::string_view::npos) return true;  // "localhost", "feeder"
    static constexpr std::string_view local_suffixes[] = {
        ".localhost", ".local", ".lan", ".home", ".home.arpa", ".internal", ".localdomain"};
    for (std::string_view suffix : local_suffixes)
        if (name.ends_with(suffix)) return true;
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0) {
        std::string own_name(own);
        for (char &c : own_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!own_name.empty() && name == own_name) return true;
    }
    return false;
}

bool zp_web_server_request_is_cross_site(const zp_web_server_request &request) {
    const std::optional<std::string> &source = request.origin ? request.origin : request.referer;
    if (!source) return false;
    return !zp_web_server_url_matches_host(*source, request.host.value_or(""));
}

int zp_web_server_request_parse_body_callback(http_parser *parser, const char *at, size_t length) {
    zp_web_server_request &request = zp_request_of(parser);
    try {
        request.body.append(at, length);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    request.body_size = static_cast<ssize_t>(request.body.size());
    return 0;
}

int zp_web_server_request_parse_completion_callback(http_parser *parser) {
    zp_web_server_request &request = zp_request_of(parser);
    zp_web_connections_mark(request.socket, zp_web_connection_state::answering);
    zp_web_server_set_request_being_answered(&request);
    zp_web_server_handle_request(request);
    zp_web_server_set_request_being_answered(nullptr);
    request.should_close_connection = true;
    return 0;
}

zp_web_server_connection::zp_web_server_connection(int socket)
    : request_(zp_web_server_create_request()) {
    request_->socket = socket;
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = request_.get();
}

bool zp_web_server_connection::feed(std::span<const char> bytes) {
    const size_t cap = zp_web_server_get_limits().max_request_bytes;
    received_ += bytes.size();
    if (received_ > cap) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Web server request is larger than %zu bytes, dropping the connection",
                          cap);
        return false;
    }
    const size_t parsed =
        http_parser_execute(&parser_, &zp_web_server_parser_settings(), bytes.data(), bytes.size());
    return parsed == bytes.size() && !request_->should_close_connection && !bytes.empty();
}

void *zp_handle_web_request(void *ptr) {
    std::unique_ptr<int> cell(static_cast<int *>(ptr));
    const int fd = *cell;
    zp_web_server_serve(fd);
    zp_web_connections_remove(fd);
    zp_close(fd);
    return nullptr;
}

// --- large answers -------------------------------------------------------------------

namespace {

constexpr size_t ZP_WEB_ANSWER_FIRST_ESTIMATE = 64 * 1024;
constexpr auto ZP_WEB_ANSWER_WAIT_SLICE = std::chrono::milliseconds(100);

struct zp_web_answer_budget {
    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;        // bytes reserved by granted tickets
    size_t peak = 0;        // the most held since the memory was last handed back
    bool building = false;  // one large answer is built at a time
    bool gave_up_logged = false;
    // The size of the last answer of each kind: what the next one is expected to take.
    size_t last_size[ZP_WEB_ANSWER_KINDS] = {};
};

zp_web_answer_budget &zp_answer_budget() {
    static auto *budget = new zp_web_answer_budget;  // outlives detached connection threads
    return *budget;
}

// Whether the client has closed its end, or the connection was shut down to
// make room for another.
bool zp_web_server_client_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return true;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Hands freed memory back to the system: after a burst of large answers the
// allocator would otherwise keep it in its per-thread arenas.
void zp_web_server_trim_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Large answers are megabytes, built by whichever connection thread asks. By
// default the C library raises its mmap threshold to the size of the largest
// block freed so far, after which such answers come from the per-thread arenas,
// whose free tops it keeps (up to twice that size, per arena) even through
// malloc_trim. A fixed threshold keeps every block of this size mapped on its
// own, so that it goes back to the system when it is freed.
void zp_web_server_tune_allocator() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
#endif
}

}  // namespace

zp_web_answer_ticket::zp_web_answer_ticket(zp_web_answer_ticket &&other) noexcept
    : kind_(other.kind_),
      reserved_(other.reserved_),
      granted_(other.granted_),
      building_(other.building_) {
    other.granted_ = false;
    other.building_ = false;
    other.reserved_ = 0;
}

void zp_web_answer_ticket::settle(size_t bytes) {
    if (!granted_) return;
    zp_web_answer_budget &budget = zp_answer_budget();
    {
        std::lock_guard lock(budget.mutex);
        budget.held = budget.held - reserved_ + bytes;
        budget.peak = std::max(budget.peak, budget.held);
        budget.last_size[kind_] = bytes;
        reserved_ = bytes;
        if (building_) budget.building = false;
        building_ = false;
    }
    budget.changed.notify_all();
}

zp_web_answer_ticket::~zp_web_answer_ticket() {
    if (!granted_) return;
    zp_web_answer_budget &budget = zp_answer_budget();
    const size_t trim_after = zp_web_server_get_limits().trim_after_bytes;
    bool trim = false;
    {
        std::lock_guard lock(budget.mutex);
        budget.held -= reserved_;
        if (building_) budget.building = false;
        if (budget.held == 0) {
            trim = budget.peak > trim_after;
            budget.peak = 0;
            budget.gave_up_logged = false;
        }
    }
    budget.changed.notify_all();
    if (trim) zp_web_server_trim_memory();
}

zp_web_answer_ticket zp_web_server_wait_for_answer_turn(const zp_web_server_request &request,
                                                        zp_web_answer_kind kind) {
    const zp_web_server_limits limits = zp_web_server_get_limits();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(limits.answer_timeout_secs);
    zp_web_answer_budget &budget = zp_answer_budget();
    zp_web_answer_ticket ticket;
    zp_web_connections_mark(request.socket, zp_web_connection_state::queued);
    std::unique_lock lock(budget.mutex);
    for (;;) {
        const size_t estimate = std::max(budget.last_size[kind], ZP_WEB_ANSWER_FIRST_ESTIMATE);
        if (!budget.building &&
            (budget.held == 0 || budget.held + estimate <= limits.answer_budget_bytes)) {
            budget.building = true;
            budget.held += estimate;
            budget.peak = std::max(budget.peak, budget.held);
            ticket.kind_ = kind;
            ticket.reserved_ = estimate;
            ticket.granted_ = true;
            ticket.building_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!budget.gave_up_logged) {
                budget.gave_up_logged = true;
                lock.unlock();
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Web server is busy with large answers, dropping a request "
                                  "that waited %d s for its turn",
                                  limits.answer_timeout_secs);
            }
            return ticket;
        }
        budget.changed.wait_for(lock, ZP_WEB_ANSWER_WAIT_SLICE);
        lock.unlock();
        const bool gone = zp_web_server_client_gone(request.socket);
        lock.lock();
        if (gone) return ticket;
    }
    lock.unlock();
    zp_web_connections_mark(request.socket, zp_web_connection_state::answering);
    return ticket;
}

size_t zp_web_server_answer_bytes_held() {
    zp_web_answer_budget &budget = zp_answer_budget();
    std::lock_guard lock(budget.mutex);
    return budget.held;
}

// --- responses -----------------------------------------------------------------------

std::string zp_web_server_response_header(const char *status, const char *content_type,
                                          size_t content_length,
                                          const zp_web_response_options &options) {
    char version[16];
    std::snprintf(version, sizeof(version), "%0.1f", ZP_CLIENT_VERSION_MAJOR);
    std::string header;
    header.reserve(320);
    header.append("HTTP/1.1 ").append(status).append("\r\nServer: rudozori/").append(version);
    // A 304 has no body, and a length there would describe the full answer.
    if (!std::string_view(status).starts_with("304"))
        header.append("\r\nContent-Length: ").append(std::to_string(content_length));
    header.append("\r\nConnection: close\r\nContent-Type: ")
        .append(content_type)
        .append("\r\nAccess-Control-Allow-Origin: *\r\n");
    if (options.cache_control != nullptr)
        header.append("Cache-Control: ").append(options.cache_control).append("\r\n");
    if (!options.etag.empty()) header.append("ETag: ").append(options.etag).append("\r\n");
    if (options.gzip) header.append("Content-Encoding: gzip\r\n");
    if (options.vary) header.append("Vary: Accept-Encoding\r\n");
    header.append("\r\n");
    return header;
}

void zp_web_server_send(int socket, const char *status, const char *content_type,
                        std::string_view body, const zp_web_response_options &options) {
    const zp_web_server_limits limits = zp_web_server_get_limits();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(limits.answer_timeout_secs);
    const std::string header =
        zp_web_server_response_header(status, content_type, body.size(), options);
    if (!zp_web_server_write_all(socket, header.data(), header.size(), deadline,
                                 limits.send_timeout_secs))
        return;
    if (!body.empty())
        zp_web_server_write_all(socket, body.data(), body.size(), deadline,
                                limits.send_timeout_secs);
}

const char *zp_web_server_get_query_string(const zp_web_server_request &request, const char *name,
                                           const char *default_value) {
    if (!request.query_items) return default_value;
    const char *value = dictionary_get(request.query_items.get(), name, nullptr);
    return value != nullptr ? value : default_value;
}

void zp_web_server_debug_request(const zp_web_server_request &request) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Web server request made with path: %s",
                      request.path ? request.path->c_str() : "(null)");
    if (!request.query_items) return;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Query string elements:");
    const dictionary *items = request.query_items.get();
    for (ssize_t i = 0; i < items->size; ++i) {
        if (items->key[i] == nullptr) continue;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "\t%s = %s", items->key[i],
                          items->val[i] ? items->val[i] : "(null)");
    }
}

// --- listener ------------------------------------------------------------------------

namespace {

void zp_web_server_log_errno(zp_log_level level, const char *format) {
    const int error = errno;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, level, format, std::strerror(error), error);
}

// Socket, options, bind and listen. False (after one log line when `report`
// is set) with the socket closed again.
bool zp_web_server_open_listener(bool report) {
    auto fail = [report](const char *format) {
        const int error = errno;
        if (report && format != nullptr) zp_web_server_log_errno(SEVERE, format);
        const int fd = zp_web_server_socket_fd.exchange(-1);
        if (fd >= 0) zp_close(fd);
        errno = error;
        return false;
    };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    zp_web_server_socket_fd.store(fd);
    if (fd < 0) return fail("socket with error: %s (errno: %d)");
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 && report)
        zp_web_server_log_errno(VERBOSE,
                                "setsockopt failed for SO_REUSEADDR with error: %s (errno: %d)");
    const int port = zp_settings_get_web_server_port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A port number out of range would silently wrap to another port.
    const bool port_valid = port >= 0 && port <= 65535;
    if (!port_valid) errno = EINVAL;
    // A failed bind is reported by the caller, which retries it.
    if (!port_valid || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return fail(nullptr);
    if (listen(fd, ZP_WEB_SERVER_LISTEN_BACKLOG) != 0)
        return fail("listen failed with error: %s (errno: %d)");
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        zp_web_server_port_in_use.store(ntohs(address.sin_port));
    return true;
}

// Sleeps up to `ms`, in slices, unless the thread is told to terminate.
// False when it is.
bool zp_web_server_pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (zp_get_thread_state(ZP_WEB_SERVER_THREAD) != ZP_THREAD_STATE_TERMINATING) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        zp_sleep(static_cast<int>(std::min<long>(left.count(), ZP_WEB_SERVER_MIN_SLICE_MS)));
    }
    return false;
}

// Opens the listener, retrying while the port cannot be had (another program
// holds it, or the address is not up yet): a first-time user must get the web
// interface as soon as the port is free. The failure is logged at once, then
// at most once per bind_retry_log_ms. False when told to terminate first.
bool zp_web_server_open_listener_with_retry() {
    std::optional<std::chrono::steady_clock::time_point> last_logged;
    for (bool first = true;; first = false) {
        if (zp_web_server_open_listener(first)) return true;
        const int error = errno;
        const zp_web_server_limits limits = zp_web_server_get_limits();
        const auto now = std::chrono::steady_clock::now();
        if (!last_logged ||
            now - *last_logged >= std::chrono::milliseconds(limits.bind_retry_log_ms)) {
            last_logged = now;
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "Web Server failed to start with error: %s (errno: %d); retrying "
                              "every %d s on port %d",
                              std::strerror(error), error, std::max(1, limits.bind_retry_ms / 1000),
                              zp_settings_get_web_server_port());
        }
        if (!zp_web_server_pause(limits.bind_retry_ms)) return false;
    }
}

void zp_web_server_start_connection(int fd, const zp_web_server_limits &limits) {
    const int on = 1;
    // The header and the body are two writes; without this the body could
    // wait for the client's delayed acknowledgement of the header.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (!zp_web_connections_admit(fd, limits.max_connections)) {
        zp_close(fd);
        return;
    }
    auto cell = std::make_unique<int>(fd);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, ZP_WEB_SERVER_THREAD_STACK_BYTES);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, zp_handle_web_request, cell.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to create web server request thread: %s (errno: %d)",
                          std::strerror(rc), rc);
        zp_web_connections_remove(fd);
        zp_close(fd);
        return;
    }
    cell.release();  // the thread owns it now
}

void zp_web_server_accept_loop() {
    // Asleep until a connection comes or the thread's state changes: an idle
    // feeder's web server costs no wake-ups. Without a state descriptor the
    // state is looked at every slice: the select_timeout setting, but never so
    // long that a shutdown waits for it, nor so short that the loop spins.
    const int state_fd = zp_thread_state_fd(ZP_WEB_SERVER_THREAD);
    int wait_ms = -1;
    if (state_fd < 0)
        wait_ms = std::clamp(zp_settings_get_select_timeout(), 0, 1) == 0
                      ? ZP_WEB_SERVER_MIN_SLICE_MS
                      : ZP_WEB_SERVER_LISTEN_SLICE_MS;
    bool accept_failing = false;
    while (zp_get_thread_state(ZP_WEB_SERVER_THREAD) != ZP_THREAD_STATE_TERMINATING) {
        std::array<pollfd, 2> waiting{
            {{zp_web_server_socket_fd.load(), POLLIN, 0}, {state_fd, POLLIN, 0}}};
        const int ready = poll(waiting.data(), state_fd >= 0 ? 2 : 1, wait_ms);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        if (waiting[1].revents != 0) {
            uint64_t changes = 0;
            [[maybe_unused]] const ssize_t taken = read(state_fd, &changes, sizeof changes);
        }
        if (waiting[0].revents == 0) continue;
        const int fd = accept4(waiting[0].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (!accept_failing)
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                                  "Failed to accept incoming web server connection");
            accept_failing = true;
            zp_sleep(ZP_WEB_SERVER_ACCEPT_RETRY_MS);
            continue;
        }
        accept_failing = false;
        zp_web_server_start_connection(fd, zp_web_server_get_limits());
    }
}

}  // namespace

void *zp_init_web_server(void *) {
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_web_server_tune_allocator();
    if (zp_web_server_open_listener_with_retry()) {
        if (auto ip = zp_get_local_ip_copy())
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                              "Web server is now listening on: http://%s:%d", ip->c_str(),
                              zp_web_server_port_in_use.load());
        zp_web_server_accept_loop();
    }
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Web server is shutting down");
    zp_shutdown_web_server();
    return nullptr;
}

void zp_shutdown_web_server() {
    const int fd = zp_web_server_socket_fd.exchange(-1);
    if (fd >= 0) zp_close(fd);
    zp_web_server_port_in_use.store(-1);
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_INACTIVE);
}
