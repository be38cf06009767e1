// zp_http_data_proxy: the data proxy thread, which delivers the aircraft table
// to the service, and its HTTP channel — build the upload document, gzip it,
// POST it to the upload host, read the answer and apply the settings and
// commands it carries. The thread also prunes the aircraft table once per
// interval, whether or not an upload ran.
//
// The data proxy thread is the only caller of everything here. It owns no lock:
// the upload document is built under zp_aircraft_list_mutex (taken inside
// zp_generate_proxy_payload), the network exchange runs outside it, statistics
// are atomics and settings are written through their setters.
//
// Everything the service sends is treated as untrusted (the upload channel is
// plain HTTP): numbers are converted saturating and range-checked, endpoints
// it names must lie within the service_domains setting, and the body is capped.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "../inc/zp_helpers.h"
#include "../inc/zp_settings_manager.h"
#include "../ntp/zp_ntp_manager.h"
#include "../zp_updater.h"

inline constexpr const char *ZP_DATA_PROXY_PATH = "/ng-client/share.php";
// The upload host when the upload_host setting is unset.
inline constexpr const char *ZP_DEFAULT_UPLOAD_HOST = "data.zephra.net";
inline constexpr const char *ZP_DEFAULT_UPLOAD_PORT = "80";
// Where endpoints named by the service may lie when service_domains is unset.
inline constexpr const char *ZP_DEFAULT_SERVICE_DOMAINS = "zephra.net";
// Polar data go into an upload at most this often.
inline constexpr double ZP_DATA_PROXY_POLAR_INTERVAL = 7200;
inline constexpr int ZP_DATA_PROXY_DEFAULT_UPLOAD_RATE = 10;
inline constexpr int ZP_DATA_PROXY_MAX_UPLOAD_RATE = 3600;
// Bounds of one exchange with the upload host: connecting, each wait for the
// socket, and the whole exchange from connect to the end of the response.
inline constexpr int ZP_DATA_PROXY_CONNECT_TIMEOUT_SECS = 10;
inline constexpr int ZP_DATA_PROXY_IO_TIMEOUT_SECS = 30;
inline constexpr int ZP_DATA_PROXY_EXCHANGE_DEADLINE_SECS = 60;
inline constexpr size_t ZP_DATA_PROXY_READ_BUFFER_SIZE = 81920;
// A response body beyond this is refused (it is a small JSON object).
inline constexpr size_t ZP_DATA_PROXY_MAX_BODY = 4u * 1024u * 1024u;
// Deeper JSON than this in a response is refused before it is parsed.
inline constexpr int ZP_DATA_PROXY_MAX_JSON_DEPTH = 32;

// --- thread -------------------------------------------------------------------
// Thread body (ZP_DATA_PROXY_THREAD); started by the client core.
void *zp_init_data_proxy(void *ptr);
// Switches the upload channel: stores the type and tells the loop to leave
// the current channel.
void zp_data_proxy_change_connection_type(zp_data_proxy_connection_type type);
// The streaming channel's entry (zp_init_data_proxy_stream; tests may replace
// it); runs until the stream gives up or the thread is told to restart or
// stop. Null: the thread stays with HTTP uploads.
extern void (*zp_data_proxy_stream_entry)();

// Whether an interval uploads: never while a recording is replayed or while
// the clock is untrusted (the aircraft table is pruned either way).
bool zp_data_proxy_should_upload(int connection_type, zp_ntp_sync_state sync_state);

// --- one upload -----------------------------------------------------------------
// Build, compress, send, read and apply the response; every failure is logged
// and counted with zp_stats_inc_data_proxy_failures.
void zp_post_proxy_data(zp_ntp_state_snapshot ntp_state);

// The statistics timestamps that a payload advanced, as they were before; an
// upload that transmitted nothing puts them back, so that the next payload
// still reports what this one would have.
struct zp_data_proxy_payload_marks {
    zp_timestamp last_overview_payload_ts = 0;
    zp_timestamp last_polar_payload_ts = 0;
};
void zp_data_proxy_restore_marks(const zp_data_proxy_payload_marks &marks);

// The upload document. Advances last_overview_payload_ts to the snapshot's
// monotonic time (the previous value is the since time of the aircraft view)
// and last_polar_payload_ts when polar data go in; their previous values are
// stored in *marks when given. Takes the aircraft list lock. nullopt when the
// document cannot be built.
std::optional<std::string> zp_generate_proxy_payload(size_t *total_aircraft,
                                                     zp_ntp_state_snapshot ntp_state,
                                                     zp_data_proxy_payload_marks *marks = nullptr);

// Where uploads go: the upload_host setting, "host" or "host:port".
struct zp_upload_host {
    std::string host;    // name or address to connect to
    std::string port;    // decimal, 1..65535
    std::string header;  // the Host header's value (the setting as given)
};
// Parses "host" or "host:port" (port 80 unless given). nullopt (with one
// VERBOSE line) for an empty host, a bad name or a port outside 1..65535.
// what names the value in the refusal's log line.
std::optional<zp_upload_host> zp_data_proxy_parse_upload_host(std::string_view text,
                                                              const char *what = "upload_host");
// The request header for a body of content_length bytes.
std::string zp_data_proxy_request_header(std::string_view host, size_t content_length);

// --- response ---------------------------------------------------------------------
// The body collected from one HTTP response and the reader's progress.
struct zp_data_proxy_response {
    std::string body;
    bool has_body = false;
    bool complete = false;     // http-parser reported the whole message
    bool body_refused = false; // the body grew past ZP_DATA_PROXY_MAX_BODY
};

// Feeds an HTTP response to http-parser piece by piece. feed() returns false
// when the bytes cannot be parsed (message in *error); after complete() is true
// nothing more is parsed, so bytes after the response do not matter. An empty
// piece tells the parser that the stream ended.
class zp_data_proxy_response_reader {
  public:
    zp_data_proxy_response_reader();
    zp_data_proxy_response_reader(const zp_data_proxy_response_reader &) = delete;
    zp_data_proxy_response_reader &operator=(const zp_data_proxy_response_reader &) = delete;
    bool feed(std::string_view bytes, std::string *error);
    bool complete() const { return response_.complete; }
    const zp_data_proxy_response &response() const { return response_; }

  private:
    http_parser parser_{};
    zp_data_proxy_response response_;
};

// http-parser callbacks (the parser's data pointer is the response record).
int zp_data_proxy_parse_body_callback(http_parser *parser, const char *at, size_t length);
int zp_data_proxy_parse_completion_callback(http_parser *parser);

// What the upload host's answer may trigger besides settings; tests replace
// these. restart runs the full client restart (true when it was prepared);
// update receives an update request (over HTTP only once its host passed the
// domain check) with the channel it came by.
struct zp_data_proxy_actions {
    bool (*restart)() = nullptr;
    void (*update)(const std::optional<std::string> &host, const std::optional<std::string> &path,
                   const std::optional<std::string> &md5, zp_update_channel channel) = nullptr;
};
extern zp_data_proxy_actions zp_data_proxy_response_actions;

// Parses and applies one response body: success or failure, counters, and
// the members of "payload" in order.
void zp_data_proxy_apply_response(std::string_view body);
// Applies the members of a "payload" object in order; anything else is ignored.
void zp_data_proxy_apply_payload(const nlohmann::ordered_json &payload);

// --- checks of what the service sends ------------------------------------------------
// A double as an int, saturating at the int range; NaN gives 0.
int zp_saturating_int(double value);
// True for a syntactically valid host name or IPv4 address (no port).
bool zp_data_proxy_valid_host_name(std::string_view host);
// True when host equals one of the comma-separated domains or lies under one
// (ends with "." + domain), compared without regard to case.
bool zp_data_proxy_host_in_domains(std::string_view host, std::string_view domains);
// True when JSON text nests arrays and objects no deeper than max_depth.
bool zp_data_proxy_json_depth_ok(std::string_view text, int max_depth);
