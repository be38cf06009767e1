/*
 * Builds a JSON upload of the aircraft list and receiver metadata, sends it gzipped as an HTTP
 * POST to the upload host, and applies the settings the host sends back. zp_init_data_proxy is the
 * thread loop: for the stream connection type it hands control to the stream entry, otherwise it
 * calls zp_post_proxy_data once per sleep interval. Each upload runs zp_generate_proxy_payload,
 * writes header and body under one exchange deadline, reads the answer through
 * zp_data_proxy_response_reader and passes the body to zp_data_proxy_apply_response. The payload
 * timestamps in zp_data_stats are shared state: generating a payload moves them forward, and a
 * failure before the upload has been written puts them back.
 */
#include "zp_http_data_proxy.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_networking.h"
#include "../inc/zp_networking_posix.h"
#include "../inc/zp_thread_manager.h"
#include "../zp_aircraft.h"
#include "../zp_aircraft_manager.h"
#include "../zp_client.h"
#include "../zp_updater.h"
#include "zp_data_proxy_stream.h"
#include "zp_data_stats.h"

using ordered_json = nlohmann::ordered_json;

// Both are plain globals, so they can be replaced. The thread falls back to HTTP posts when the
// stream entry is null, and zp_data_proxy_apply_payload checks each action for null before calling
// it.
void (*zp_data_proxy_stream_entry)() = zp_init_data_proxy_stream;
zp_data_proxy_actions zp_data_proxy_response_actions{zp_client_restart, zp_handle_update_request};

namespace {

// Longest single poll in zp_data_proxy_wait. The thread state is checked between slices, so a stop
// request is noticed within about a quarter of a second even during a long wait.
constexpr int ZP_DATA_PROXY_POLL_SLICE_MS = 250;

// The format attribute makes the compiler check fmt against the arguments as it would for printf.
void zp_log_proxy(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_log_proxy(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

bool zp_data_proxy_terminating() {
    return zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_TERMINATING;
}

// Sleeps whole seconds in short steps, so that a restart or stop request is
// seen at once.
void zp_data_proxy_sleep(int seconds) {
    // The predicate ends the sleep early once the state is anything but active, for example
    // restarting or terminating.
    zp_thread_sleep(ZP_DATA_PROXY_THREAD, seconds,
                    [](zp_thread_state state) { return state != ZP_THREAD_STATE_ACTIVE; });
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which are negative as
// plain char.
char zp_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// ASCII case-insensitive comparison for host and domain names; strings of different lengths fail
// at once.
bool zp_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (zp_lower(a[i]) != zp_lower(b[i])) return false;
    return true;
}

// A decimal port 1..65535, nothing else.
std::optional<int> zp_parse_port(std::string_view text) {
    // At most five digits, so value cannot overflow before the range check (99999 at most). "080"
    // gives 80; "0", "70000", "+80" and "" are refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// The configured service domains, or the built-in default when none is set.
std::string zp_service_domains() {
    auto domains = zp_settings_get_service_domains_copy();
    return domains ? *domains : std::string(ZP_DEFAULT_SERVICE_DOMAINS);
}

// A host that the service names for one of its endpoints: a valid name within
// the service's domains. Logs the refusal.
bool zp_data_proxy_accept_endpoint(const char *what, const std::string &host) {
    // The name check runs first, so the domain suffix test only ever sees a well-formed host name.
    if (!zp_data_proxy_valid_host_name(host)) {
        zp_log_proxy(VERBOSE, "Ignoring %s from the upload host: '%.64s' is not a host name",
                     what, host.c_str());
        return false;
    }
    const std::string domains = zp_service_domains();
    if (!zp_data_proxy_host_in_domains(host, domains)) {
        zp_log_proxy(VERBOSE, "Ignoring %s from the upload host: '%s' is outside service_domains (%s)",
                     what, host.c_str(), domains.c_str());
        return false;
    }
    return true;
}

// A missing key and a non-numeric value both read as 0, which the callers treat as not given.
double zp_payload_number(const ordered_json &payload, const char *key) {
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_number()) return 0;
    return it->get<double>();
}

std::optional<std::string> zp_payload_string(const ordered_json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// True only for a positive number after truncation: 0.5 becomes 0 and counts as false, and
// strings, booleans and missing keys count as false.
bool zp_payload_flag(const ordered_json &payload, const char *key) {
    return zp_saturating_int(zp_payload_number(payload, key)) > 0;
}

void zp_log_unparsable_response(const char *name, const char *description) {
    zp_log_proxy(SEVERE, "Failed to parse response from Zephra server: %s -> %s", name,
                 description);
}

const http_parser_settings &zp_data_proxy_parser_settings() {
    // Built once, on first use, and shared by every reader; only the body and completion callbacks
    // are set.
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_body = zp_data_proxy_parse_body_callback;
        s.on_message_complete = zp_data_proxy_parse_completion_callback;
        return s;
    }();
    return settings;
}

}  // namespace

// --- checks ----------------------------------------------------------------------------

int zp_saturating_int(double value) {
    // Clamps instead of casting directly, because converting NaN or a double outside the int range
    // is undefined behaviour. For example 3e10 gives INT_MAX, NaN gives 0 and -2.7 gives -2.
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

bool zp_data_proxy_valid_host_name(std::string_view host) {
    // 253 characters is the longest DNS name.
    if (host.empty() || host.size() > 253) return false;
    // label counts the characters of the current dot-separated label. An empty label (a leading
    // dot or "a..b"), a label starting with a hyphen, a label longer than 63 or any character
    // other than letters, digits, hyphen and dot refuses the name.
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (!alnum && c != '-') return false;
        if (c == '-' && label == 0) return false;
        if (++label > 63) return false;
    }
    // A trailing dot leaves label at 0, yet "host.example." is still accepted because it is longer
    // than one character.
    return label != 0 || host.size() > 1;
}

bool zp_data_proxy_host_in_domains(std::string_view host, std::string_view domains) {
    if (host.empty()) return false;
    // A trailing dot on the host and a leading dot on a domain item are dropped, so
    // "a.example.com." matches ".example.com".
    if (host.back() == '.') host.remove_suffix(1);
    for (const std::string &item : zp_split_list(domains)) {
        std::string_view domain = item;
        if (domain.front() == '.') domain.remove_prefix(1);
        if (domain.empty()) continue;
        if (zp_iequal(host, domain)) return true;
        // Subdomain match: the character just before the suffix must be a dot. With domain
        // "example.com", "a.Example.com" has a dot at index 13-11-1 = 1 and matches, while
        // "badexample.com" has 'd' there and does not.
        if (host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
            zp_iequal(host.substr(host.size() - domain.size()), domain))
            return true;
    }
    return false;
}

// Counts bracket nesting outside string literals, skipping escaped characters, so brackets inside
// strings do not count. It stops with false as soon as the depth passes max_depth; surplus closing
// brackets only lower the depth and are left to the JSON parser to reject.
bool zp_data_proxy_json_depth_ok(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

std::optional<zp_upload_host> zp_data_proxy_parse_upload_host(std::string_view text,
                                                              const char *what) {
    // Splits at the last colon; without one the default upload port is used. "up.example.com:8080"
    // gives host "up.example.com" and port "8080", while "up.example.com:" has an empty port and
    // is refused.
    text = zp_trim_blanks(text);
    zp_upload_host result;
    std::string_view host = text;
    result.port = ZP_DEFAULT_UPLOAD_PORT;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        const auto port = zp_parse_port(text.substr(colon + 1));
        if (!port) {
            // The logged text is cut at 300 characters, since it may come from the upload host's
            // answer.
            zp_log_proxy(VERBOSE, "%s '%.*s' has no valid port (1 to 65535)", what,
                         static_cast<int>(std::min<size_t>(text.size(), 300)), text.data());
            return std::nullopt;
        }
        result.port = std::to_string(*port);
    }
    if (!zp_data_proxy_valid_host_name(host)) {
        zp_log_proxy(VERBOSE, "%s '%.*s' is not a host name or address", what,
                     static_cast<int>(std::min<size_t>(text.size(), 300)), text.data());
        return std::nullopt;
    }
    result.host = std::string(host);
    // header keeps the trimmed text including any port, for the Host header of the request.
    result.header = std::string(text);
    return result;
}

// Content-Length is the gzipped body size, and Connection: Close makes the server end the
// connection after its answer, which the response reader relies on.
std::string zp_data_proxy_request_header(std::string_view host, size_t content_length) {
    std::string header = "POST ";
    header += ZP_DATA_PROXY_PATH;
    header += " HTTP/1.1\r\nHost: ";
    header += host;
    header += "\r\nContent-Type: text/json\r\nContent-Length: ";
    header += std::to_string(content_length);
    header += "\r\nConnection: Close\r\nContent-Encoding: gzip\r\n\r\n";
    return header;
}

// --- payload ----------------------------------------------------------------------------

void zp_data_proxy_restore_marks(const zp_data_proxy_payload_marks &marks) {
    // Puts back the marks zp_generate_proxy_payload moved forward, so the next payload again
    // covers aircraft since the earlier point and the polar table is due again if it was sent.
    zp_data_stats.last_overview_payload_ts.store(marks.last_overview_payload_ts);
    zp_data_stats.last_polar_payload_ts.store(marks.last_polar_payload_ts);
}

std::optional<std::string> zp_generate_proxy_payload(size_t *total_aircraft,
                                                     zp_ntp_state_snapshot ntp_state,
                                                     zp_data_proxy_payload_marks *marks) {
    const zp_timestamp current_ts = ntp_state.utc_timestamp;
    const zp_timestamp current_monotonic_ts = ntp_state.monotonic_timestamp;
    // Converts a monotonic timestamp to whole UTC seconds using the snapshot's pair of current
    // times, so every time in one payload shares one reference.
    const auto utc = [&](zp_timestamp t) {
        return static_cast<int64_t>(
            std::floor(zp_monotonic_time_to_utc(t, current_monotonic_ts, current_ts)));
    };

    ordered_json metadata = ordered_json::object();
    if (auto sharecode = zp_settings_get_user_sharecode_copy()) metadata["sharecode"] = *sharecode;
    if (auto ip = zp_get_local_ip_copy()) metadata["local_ip"] = *ip;
    // exchange reads the previous mark and sets the new one in one step. since_ts selects the
    // aircraft updated since the last upload, and both old marks go into marks so that a failed
    // upload can restore them.
    const zp_timestamp since_ts =
        zp_data_stats.last_overview_payload_ts.exchange(current_monotonic_ts);
    if (marks) {
        marks->last_overview_payload_ts = since_ts;
        marks->last_polar_payload_ts = zp_data_stats.last_polar_payload_ts.load();
    }
    metadata["client_version"] = zp_get_client_version_copy();
    metadata["client_architecture"] = ZP_CLIENT_ARCHITECTURE;
    metadata["start_time"] = utc(zp_data_stats.executable_start_ts.load());
    metadata["lat"] = zp_settings_get_user_latitude();
    metadata["lon"] = zp_settings_get_user_longitude();
    metadata["data_format"] = zp_settings_get_data_format();
    metadata["utc_ts"] = static_cast<int64_t>(std::floor(current_ts));
    metadata["gps_valid"] = zp_settings_get_is_gps_valid();
    if (zp_settings_get_is_zpradar_unit()) metadata["is_zp_radar"] = true;
    if (!zp_settings_get_is_update_allowed()) metadata["update_allowed"] = false;

    // The aircraft list mutex is held from here until return, covering both the polar document and
    // the aircraft list.
    std::lock_guard lock(zp_aircraft_list_mutex);
    // The polar table goes along at most once per ZP_DATA_PROXY_POLAR_INTERVAL seconds; its mark
    // moves only after marks has captured the earlier value.
    if (current_monotonic_ts - zp_data_stats.last_polar_payload_ts.load() >
        ZP_DATA_PROXY_POLAR_INTERVAL) {
        metadata["polar_3d"] = zp_reporting_stats_json_string(false);
        zp_data_stats.last_polar_payload_ts.store(current_monotonic_ts);
    }
    ordered_json root = ordered_json::object();
    root["aircraft_list"] = zp_aircraft_json_server(since_ts, current_ts, current_monotonic_ts);
    // The aircraft count is taken before the document is serialized and is reported only when
    // serialization succeeds.
    const size_t count = root["aircraft_list"].size();
    root["metadata"] = std::move(metadata);
    try {
        // The replace handler substitutes invalid UTF-8 instead of throwing; any other exception
        // gives nullopt and leaves total_aircraft unwritten.
        std::string text = root.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        if (total_aircraft) *total_aircraft = count;
        return text;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// --- response ----------------------------------------------------------------------------

int zp_data_proxy_parse_body_callback(http_parser *parser, const char *at, size_t length) {
    auto *response = static_cast<zp_data_proxy_response *>(parser->data);
    // The nonzero return makes the parser stop with a callback error, so an oversized answer fails
    // the exchange; body_refused keeps the log to one line per response.
    if (response->body.size() + length > ZP_DATA_PROXY_MAX_BODY) {
        if (!response->body_refused)
            zp_log_proxy(VERBOSE, "Upload response body is larger than %zu bytes; refused",
                         ZP_DATA_PROXY_MAX_BODY);
        response->body_refused = true;
        return -1;
    }
    response->body.append(at, length);
    response->has_body = true;
    return 0;
}

int zp_data_proxy_parse_completion_callback(http_parser *parser) {
    auto *response = static_cast<zp_data_proxy_response *>(parser->data);
    response->complete = true;
    // Whatever follows the response is not parsed: the server closes after it.
    http_parser_pause(parser, 1);
    return 0;
}

zp_data_proxy_response_reader::zp_data_proxy_response_reader() {
    // parser_.data points at response_, so both callbacks fill this reader's response.
    http_parser_init(&parser_, HTTP_RESPONSE);
    parser_.data = &response_;
}

// Returns true while more bytes are needed and once the response is complete. An empty view
// signals end of stream, which lets the parser finish a body delimited by the connection close.
bool zp_data_proxy_response_reader::feed(std::string_view bytes, std::string *error) {
    // After completion the parser is paused, so later bytes are ignored.
    if (response_.complete) return true;
    const size_t parsed = http_parser_execute(&parser_, &zp_data_proxy_parser_settings(),
                                              bytes.data(), bytes.size());
    if (response_.complete) return true;
    auto code = static_cast<http_errno>(parser_.http_errno);
    // The stream ended where the parser does not call it an error: before any
    // byte of the response arrived.
    if (code == HPE_OK && bytes.empty()) code = HPE_INVALID_EOF_STATE;
    // Every byte consumed without error: the caller reads more.
    if (code == HPE_OK && parsed == bytes.size()) return true;
    // The parser stopped short of the input without an error code; this is reported as unknown.
    if (code == HPE_OK) code = HPE_UNKNOWN;
    if (error) {
        *error = http_errno_name(code);
        *error += " -> ";
        *error += http_errno_description(code);
    }
    return false;
}

void zp_data_proxy_apply_payload(const ordered_json &payload) {
    if (!payload.is_object()) {
        zp_log_proxy(VERBOSE, "Ignoring an upload response whose payload is not an object");
        return;
    }
    // A flag missing from the payload reads as false, so these settings are cleared when the host
    // leaves them out.
    zp_settings_set_lock_config(zp_payload_flag(payload, "lock_config"));
    zp_settings_set_ignore_range_30003(zp_payload_flag(payload, "ignore_30003_range"));
    const bool mlat_was_enabled = zp_settings_get_is_mlat_enabled();
    zp_settings_set_is_mlat_enabled(zp_payload_flag(payload, "mlat_enabled"));
    // The MLAT thread is woken only when the enabled state actually changed.
    if (zp_settings_get_is_mlat_enabled() != mlat_was_enabled) zp_thread_wake(ZP_MLAT_THREAD);

    const double hint_lat = zp_payload_number(payload, "hint_lat");
    const double hint_lon = zp_payload_number(payload, "hint_lon");
    // The hint applies only when both values are nonzero and no valid user location is set; a hint
    // exactly on the equator or the prime meridian is ignored.
    if (hint_lat != 0 && hint_lon != 0 && !zp_user_location_is_valid()) {
        if (std::isfinite(hint_lat) && std::isfinite(hint_lon) && std::fabs(hint_lat) <= 90 &&
            std::fabs(hint_lon) <= 180) {
            zp_settings_set_user_latitude(hint_lat);
            zp_settings_set_user_longitude(hint_lon);
        } else {
            zp_log_proxy(VERBOSE, "Ignoring a location hint outside the globe: %g, %g", hint_lat,
                         hint_lon);
        }
    }

    const auto tls_server = zp_payload_string(payload, "tls_server");
    const auto tls_server_port = zp_payload_string(payload, "tls_server_port");
    // Both values must be strings. An accepted endpoint switches the connection type to stream,
    // which also sets the credentials flag so the POST loop breaks after this upload.
    if (tls_server && tls_server_port &&
        zp_data_proxy_accept_endpoint("the stream server", *tls_server)) {
        if (!zp_parse_port(*tls_server_port)) {
            zp_log_proxy(VERBOSE,
                         "Ignoring the stream server from the upload host: port '%.16s' is not 1 "
                         "to 65535",
                         tls_server_port->c_str());
        } else {
            zp_settings_set_data_proxy_stream_endpoint(*tls_server);
            zp_settings_set_data_proxy_stream_port(*tls_server_port);
            zp_data_proxy_change_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_STREAM);
        }
    }

    if (const auto mlat_server = zp_payload_string(payload, "mlat_server")) {
        const auto current = zp_settings_get_mlat_endpoint_copy();
        // An unchanged endpoint does nothing. A changed one restarts the MLAT thread when an
        // endpoint was set before, and only wakes it when there was none.
        if (current != mlat_server && zp_data_proxy_accept_endpoint("the MLAT server", *mlat_server)) {
            zp_settings_set_mlat_endpoint(*mlat_server);
            if (current)
                zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_RESTARTING);
            else
                zp_thread_wake(ZP_MLAT_THREAD);
        }
    }

    // A missing, zero or negative rate gives the default; a huge one saturates first, so 1e12
    // becomes INT_MAX and is then lowered to the maximum.
    int upload_rate = zp_saturating_int(zp_payload_number(payload, "upload_rate"));
    if (upload_rate <= 0) upload_rate = ZP_DATA_PROXY_DEFAULT_UPLOAD_RATE;
    if (upload_rate > ZP_DATA_PROXY_MAX_UPLOAD_RATE) {
        zp_log_proxy(VERBOSE, "Upload rate %d s from the upload host lowered to %d s", upload_rate,
                     ZP_DATA_PROXY_MAX_UPLOAD_RATE);
        upload_rate = ZP_DATA_PROXY_MAX_UPLOAD_RATE;
    }
    zp_settings_set_data_proxy_sleep_time(upload_rate);

    if (zp_payload_flag(payload, "restart_client")) {
        const auto restart = zp_data_proxy_response_actions.restart;
        // The log reflects the restart action's own result; a null action counts as failed.
        if (restart != nullptr && restart())
            zp_log_proxy(DEFAULT, "Remote request to restart client received");
        else
            zp_log_proxy(DEFAULT, "Remote request to restart client failed");
    }

    if (const auto it = payload.find("aircraft_metadata");
        it != payload.end() && it->is_object())
        zp_update_aircraft_metadata(*it);

    if (const auto it = payload.find("update_request"); it != payload.end() && it->is_object()) {
        const auto host = zp_payload_string(*it, "host");
        // The host may carry a port ("host:port"); the domain check is on the name.
        const auto where =
            host ? zp_data_proxy_parse_upload_host(*host, "The update host") : std::nullopt;
        // Without a host the updater gets nullopt for it. A host that fails parsing or lies
        // outside the service domains drops the whole request.
        if (!host || (where && zp_data_proxy_accept_endpoint("the update host", where->host))) {
            if (const auto update = zp_data_proxy_response_actions.update)
                update(host, zp_payload_string(*it, "path"), zp_payload_string(*it, "md5"),
                       zp_update_channel::http);
            else
                zp_log_proxy(VERBOSE, "Ignoring an update request: this build has no updater");
        }
    }
}

// An empty, too deep or unparsable body is logged and dropped without counting a send failure.
// success is false only for an explicit boolean false, so a non-object answer or a missing key
// counts as success.
void zp_data_proxy_apply_response(std::string_view body) {
    if (body.empty()) {
        zp_log_unparsable_response("empty_body", "the response has no body");
        return;
    }
    if (!zp_data_proxy_json_depth_ok(body, ZP_DATA_PROXY_MAX_JSON_DEPTH)) {
        zp_log_unparsable_response("too_deep", "the response nests deeper than allowed");
        return;
    }
    ordered_json response;
    try {
        response = ordered_json::parse(body);
    } catch (const nlohmann::json::exception &e) {
        zp_log_unparsable_response("parse_error", e.what());
        return;
    }
    bool success = true;
    if (response.is_object()) {
        const auto it = response.find("success");
        if (it != response.end() && it->is_boolean() && !it->get<bool>()) success = false;
    }
    if (!success) {
        // In configuration mode a rejected upload is not logged.
        if (!zp_settings_get_in_configuration_mode()) {
            const auto message = zp_payload_string(response, "payload");
            zp_log_proxy(SEVERE, "Data upload failed with error: '%s'",
                         message ? message->c_str() : "");
        }
        return;
    }
    // After more than nine counted uploads the three overview totals start again from zero at the
    // next success, so they cover a short window.
    zp_data_stats.total_send_failures.store(0);
    if (zp_data_stats.total_overview_packets_sent.load() > 9) {
        zp_data_stats.total_overview_packets_sent.store(0);
        zp_data_stats.total_overview_positions_sent.store(0);
        zp_data_stats.total_overview_bytes_sent.store(0);
    }
    zp_stats_inc_overview_packets_without_gps();
    if (response.is_object()) {
        if (const auto it = response.find("payload"); it != response.end())
            zp_data_proxy_apply_payload(*it);
    }
}

// --- one upload ----------------------------------------------------------------------------

namespace {

// What ended an exchange with the upload host.
enum class zp_exchange_end { complete, failed, stopped };

// Waits until fd is ready for events, at most until deadline (monotonic) and
// at most idle_secs; looks at the thread state between short slices. 1 ready,
// 0 timed out, -1 error, -2 the thread is stopping.
int zp_data_proxy_wait(int fd, short events, zp_timestamp deadline, int idle_secs,
                       bool *deadline_passed) {
    // idle_end is fixed at the start of each call, so it limits silence between readiness events,
    // while deadline bounds the whole exchange.
    const zp_timestamp idle_end = zp_current_monotonic_time_secs() + idle_secs;
    for (;;) {
        if (zp_data_proxy_terminating()) return -2;
        const zp_timestamp now = zp_current_monotonic_time_secs();
        const zp_timestamp end = std::min(deadline, idle_end);
        if (now >= end) {
            *deadline_passed = deadline <= idle_end;
            return 0;
        }
        // The slice is the smaller of 250 ms and the time left rounded up to whole milliseconds,
        // so the last poll does not run past end.
        const int slice = static_cast<int>(
            std::min<double>(ZP_DATA_PROXY_POLL_SLICE_MS, std::ceil((end - now) * 1000)));
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, slice);
        if (rc > 0) return 1;
        // EINTR and an expired slice both loop back and check the thread state and limits again.
        if (rc < 0 && errno != EINTR) return -1;
    }
}

zp_exchange_end zp_data_proxy_read_response(int fd, zp_timestamp deadline,
                                            zp_data_proxy_response_reader &reader) {
    std::vector<char> buffer(ZP_DATA_PROXY_READ_BUFFER_SIZE);
    for (;;) {
        bool deadline_passed = false;
        const int ready = zp_data_proxy_wait(fd, POLLIN, deadline, ZP_DATA_PROXY_IO_TIMEOUT_SECS,
                                             &deadline_passed);
        if (ready == -2) return zp_exchange_end::stopped;
        if (ready == 0) {
            if (deadline_passed)
                zp_log_proxy(VERBOSE, "The upload host did not answer within %d seconds",
                             ZP_DATA_PROXY_EXCHANGE_DEADLINE_SECS);
            else
                zp_log_proxy(VERBOSE, "The upload host sent nothing for %d seconds",
                             ZP_DATA_PROXY_IO_TIMEOUT_SECS);
            return zp_exchange_end::failed;
        }
        if (ready < 0) return zp_exchange_end::failed;
        // A read of 0 bytes means the peer closed; it is still fed to the reader as the end of
        // stream.
        const ssize_t n = zp_read(fd, buffer.data(), buffer.size(), ZP_IO_MASTER_SERVER);
        if (n < 0) {
            // Transient errors go back to waiting; the deadline still bounds the exchange.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return zp_exchange_end::failed;
        }
        std::string error;
        if (!reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), &error)) {
            zp_log_proxy(VERBOSE, "Failed to parse zp_post_proxy_data response: %s",
                         error.c_str());
            return zp_exchange_end::failed;
        }
        if (reader.complete()) return zp_exchange_end::complete;
        if (n == 0) return zp_exchange_end::failed;  // not reached: feed reports the early end
    }
}

// One zp_write of all of bytes within the deadline; false unless all went out.
bool zp_data_proxy_send(int fd, std::string_view bytes, zp_timestamp deadline, bool *stopped) {
    bool deadline_passed = false;
    const int ready =
        zp_data_proxy_wait(fd, POLLOUT, deadline, ZP_DATA_PROXY_IO_TIMEOUT_SECS, &deadline_passed);
    // stopped is set only for a stop request, so the caller can tell a stop from a failure.
    if (ready == -2) *stopped = true;
    if (ready != 1) return false;
    const zp_timestamp left = deadline - zp_current_monotonic_time_secs();
    // The send timeout is cut to the time left, clamped to 1..ZP_DATA_PROXY_IO_TIMEOUT_SECS, so a
    // blocking write cannot run far past the deadline; 2.3 s left gives 3.
    zp_set_file_descriptor_send_timeout(
        fd, static_cast<int>(std::clamp(std::ceil(left), 1.0,
                                        static_cast<double>(ZP_DATA_PROXY_IO_TIMEOUT_SECS))));
    const ssize_t n = zp_write(fd, bytes.data(), bytes.size(), ZP_IO_MASTER_SERVER);
    // A short write counts as failure; the rest is not retried.
    return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

}  // namespace

void zp_post_proxy_data(zp_ntp_state_snapshot ntp_state) {
    size_t total_aircraft = 0;
    zp_data_proxy_payload_marks marks;
    const auto payload = zp_generate_proxy_payload(&total_aircraft, ntp_state, &marks);
    if (!payload) {
        zp_log_proxy(VERBOSE, "Failed to generate serialized JSON data for POST");
        zp_stats_inc_data_proxy_failures();
        return;
    }
    // Until the upload has gone out, a failure puts the payload marks back.
    const auto fail = [&marks] {
        zp_data_proxy_restore_marks(marks);
        zp_stats_inc_data_proxy_failures();
    };
    const auto body = gzip(*payload);
    if (!body) {
        zp_log_proxy(VERBOSE, "gzipping of aircraft data failed!");
        fail();
        return;
    }
    // One deadline covers writing the header and body and reading the answer; connecting has its
    // own timeout.
    const zp_timestamp deadline =
        zp_current_monotonic_time_secs() + ZP_DATA_PROXY_EXCHANGE_DEADLINE_SECS;
    const auto setting = zp_settings_get_upload_host_copy();
    // The setting is parsed on every upload, so a change takes effect on the next cycle; an
    // unusable setting gives fd -1 and counts like a failed connection.
    const auto host = zp_data_proxy_parse_upload_host(setting ? *setting : ZP_DEFAULT_UPLOAD_HOST);
    const int fd = host ? zp_init_tcp_stream_timeout(host->host.c_str(), host->port.c_str(),
                                                     ZP_DATA_PROXY_CONNECT_TIMEOUT_SECS)
                        : -1;
    if (fd == -1) {
        zp_log_proxy(VERBOSE,
                     "Failed to establish a data proxy connection. Receiver data cannot be sent!");
        fail();
        return;
    }
    zp_set_file_descriptor_send_timeout(fd, ZP_DATA_PROXY_IO_TIMEOUT_SECS);
    zp_set_file_descriptor_read_timeout(fd, ZP_DATA_PROXY_IO_TIMEOUT_SECS);

    // The Host header carries the configured text as written, including any port.
    const std::string header = zp_data_proxy_request_header(host->header, body->size());
    const std::string_view body_bytes(reinterpret_cast<const char *>(body->data()), body->size());
    bool stopped = false;
    if (!zp_data_proxy_send(fd, header, deadline, &stopped) ||
        !zp_data_proxy_send(fd, body_bytes, deadline, &stopped)) {
        zp_close(fd);
        // A stop request while sending is neither logged nor counted, and the marks are not
        // restored.
        if (stopped) return;
        zp_log_proxy(VERBOSE, "Failed to transmit aircraft data to host");
        fail();
        return;
    }
    zp_data_stats.total_overview_packets_sent.fetch_add(1);
    zp_data_stats.total_overview_bytes_sent.fetch_add(header.size() + body->size());
    zp_data_stats.total_overview_positions_sent.fetch_add(total_aircraft);

    zp_data_proxy_response_reader reader;
    const zp_exchange_end end = zp_data_proxy_read_response(fd, deadline, reader);
    zp_close(fd);
    // Only a failed exchange counts; a stop does not, and neither does an answer the host marks as
    // unsuccessful.
    if (end == zp_exchange_end::failed) zp_stats_inc_data_proxy_failures();
    if (end != zp_exchange_end::complete) return;
    zp_data_proxy_apply_response(reader.response().body);
}

// --- thread ------------------------------------------------------------------------------

bool zp_data_proxy_should_upload(int connection_type, zp_ntp_sync_state sync_state) {
    // No upload while the receiver connection type is file or the NTP sync state is untrusted.
    return connection_type != ZP_CONNECTION_TYPE_FILE && sync_state != ZP_NTP_SYNC_STATE_UNTRUSTED;
}

void zp_data_proxy_change_connection_type(zp_data_proxy_connection_type type) {
    // The flag makes the POST loop break after the current upload; the outer loop then reads the
    // new type on its next turn.
    zp_data_proxy_did_change_connection_credentials.store(true);
    zp_settings_set_data_proxy_connection_type(type);
}

void *zp_init_data_proxy(void *) {
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
    while (zp_get_thread_state(ZP_DATA_PROXY_THREAD) != ZP_THREAD_STATE_TERMINATING) {
        const int type = zp_settings_get_data_proxy_connection_type();
        // The stream entry runs until it returns; the outer loop then reads the connection type
        // again.
        if (type == ZP_DATA_PROXY_CONNECTION_TYPE_STREAM && zp_data_proxy_stream_entry != nullptr) {
            zp_data_proxy_stream_entry();
        } else {
            // Stream chosen but no stream entry: the type is stored as POST so later turns go
            // straight to HTTP posts.
            if (type == ZP_DATA_PROXY_CONNECTION_TYPE_STREAM)
                zp_settings_set_data_proxy_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_POST);
            while (zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_ACTIVE) {
                zp_ntp_state_snapshot snapshot{};
                zp_ntp_get_state_snapshot(&snapshot);
                if (zp_data_proxy_should_upload(zp_settings_get_connection_type(),
                                                snapshot.sync_state))
                    zp_post_proxy_data(snapshot);
                // Pruning runs every cycle, whether or not an upload happened.
                zp_prune_aircraft_list();
                if (zp_data_proxy_did_change_connection_credentials.load()) break;
                // At least one second between cycles, even when the setting is zero or negative.
                zp_data_proxy_sleep(std::max(1, zp_settings_get_data_proxy_sleep_time()));
            }
        }
        // A restart request ends the inner loop by leaving the active state; setting it back to
        // active lets the next turn start afresh.
        if (zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_RESTARTING)
            zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
        // Cleared on every outer turn, so one change of credentials causes one break.
        zp_data_proxy_did_change_connection_credentials.store(false);
    }
    zp_log_proxy(DEFAULT, "Data proxy is shutting down");
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_INACTIVE);
    return nullptr;
}
