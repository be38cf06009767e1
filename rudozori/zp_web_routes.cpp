// The routes of the web server: the JSON API, the commands and the static
// content, tried in a fixed order; a route matches every path that begins
// with its text.
#include <iniparser/dictionary.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "data/zp_data_stats.h"
#include "data/zp_metrics.h"
#include "data/zp_stats_history.h"
#include "formats/zp_zpradar_format.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"
#include "zp_aircraft_manager.h"
#include "zp_community_json.h"
#include "zp_satellite_manager.h"
#include "zp_web_server.h"

namespace {

constexpr const char *ZP_HTTP_OK = "200 OK";
constexpr const char *ZP_HTTP_BAD_REQUEST = "400 Bad Request";
constexpr const char *ZP_HTTP_NOT_FOUND = "404 Not Found";
constexpr const char *ZP_TYPE_JSON = "application/json";
constexpr const char *ZP_TYPE_TEXT = "text/plain";
constexpr const char *ZP_TYPE_HTML = "text/html";

void zp_log_web(const char *message) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "%s", message);
}

void zp_reply(int socket, const char *status, const char *type, std::string_view body) {
    zp_web_server_return_content(socket, status, type, body.size(), body.data());
}

void zp_reply_empty(int socket, const char *status, const char *type) {
    zp_web_server_return_content(socket, status, type, 0, nullptr);
}

void zp_refuse_json(int socket) {
    zp_reply(socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_JSON, "{}");
}

void zp_reply_json(int socket, const std::string &json) {
    zp_reply(socket, ZP_HTTP_OK, ZP_TYPE_JSON, json);
}

// A JSON reply, or the empty-object refusal when there is nothing to send.
[[maybe_unused]] void zp_reply_json(int socket, const std::optional<std::string> &json) {
    if (json)
        zp_reply_json(socket, *json);
    else
        zp_refuse_json(socket);
}

// Text from a request as a log line may show it: printable and short.
std::string zp_printable(std::string_view text, size_t limit) {
    std::string out(text.substr(0, limit));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// A large JSON reply: built when its turn comes (nothing is sent when the
// wait is given up), held within the answer budget until written.
template <typename Build>
void zp_reply_json_in_turn(zp_web_server_request &request, zp_web_answer_kind kind, Build build) {
    zp_web_answer_ticket ticket = zp_web_server_wait_for_answer_turn(request, kind);
    if (!ticket) return;
    std::optional<std::string> json = build();
    if (!json) {
        ticket.settle(0);
        zp_refuse_json(request.socket);
        return;
    }
    // Compressed before it is counted: only what is held until sent counts.
    const bool gzip = zp_web_server_compress_for_request(request, ZP_TYPE_JSON, *json);
    ticket.settle(json->capacity());
    zp_web_server_return_encoded(request.socket, ZP_HTTP_OK, ZP_TYPE_JSON, *json, gzip);
}

// Calls visit(key, value) for each query item that has a value, in order.
template <typename Visit>
void zp_for_each_query_value(const zp_web_server_request &request, Visit visit) {
    const dictionary *items = request.query_items.get();
    if (items == nullptr) return;
    for (ssize_t i = 0; i < items->size; ++i) {
        if (items->key[i] == nullptr || items->val[i] == nullptr) continue;
        visit(items->key[i], items->val[i]);
    }
}

bool zp_begins_with(const char *text, std::string_view prefix) {
    return std::string_view(text).starts_with(prefix);
}

// The last query item whose key begins with "sharecode" decides.
bool zp_query_sharecode_is_valid(const zp_web_server_request &request, bool override_config_lock) {
    bool valid = false;
    zp_for_each_query_value(request, [&](const char *key, const char *value) {
        if (zp_begins_with(key, "sharecode"))
            valid = zp_validate_user_sharecode(value, override_config_lock);
    });
    return valid;
}

// strtol of the value, as the interface's numbers are sent; nullopt when absent.
std::optional<long> zp_query_integer(const zp_web_server_request &request, const char *name) {
    const char *value = zp_web_server_get_query_string(request, name, nullptr);
    if (value == nullptr) return std::nullopt;
    return std::strtol(value, nullptr, 10);
}

// --- commands ----------------------------------------------------------------------

void zp_route_client_restart(zp_web_server_request &request) {
    bool granted = false;
    bool config_mode = false;
    zp_for_each_query_value(request, [&](const char *key, const char *value) {
        if (zp_begins_with(key, "sharecode")) granted = zp_validate_user_sharecode(value, false);
        if (zp_begins_with(key, "config_mode")) config_mode = true;
    });
    if (!granted) {
        zp_log_web("Received a restart request with an invalid sharecode");
        zp_refuse_json(request.socket);
        return;
    }
    zp_log_web("Received a restart request, restarting...");
    zp_settings_set_in_configuration_mode(config_mode);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
    zp_reply(request.socket, ZP_HTTP_OK, ZP_TYPE_JSON, "{}");
}

// Applies the query as settings and saves them. Nothing is applied when the
// configuration is locked, nor, outside configuration mode, without the
// stored share code: otherwise anyone on the network, or any web page the
// user opens, could re-point the feeder. In configuration mode there may be
// no share code yet, and the form is what sets it.
void zp_route_client_configure(zp_web_server_request &request) {
    if (!request.query_items) {
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_HTML);
        return;
    }
    if (zp_settings_get_lock_config()) {
        zp_log_web("Received a configuration request while the configuration is locked");
        zp_refuse_json(request.socket);
        return;
    }
    const bool in_configuration_mode = zp_settings_get_in_configuration_mode();
    if (!in_configuration_mode && !zp_query_sharecode_is_valid(request, false)) {
        zp_log_web("Received a configuration request with an invalid sharecode");
        zp_refuse_json(request.socket);
        return;
    }
    // Every value is checked before any is applied: a refused request changes nothing.
    const char *refused_key = nullptr;
    zp_for_each_query_value(request, [&](const char *key, const char *value) {
        if (refused_key == nullptr && !zp_settings_value_is_acceptable(key, value))
            refused_key = key;
    });
    if (refused_key != nullptr) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                          "Received a configuration request with a value out of range for %s",
                          zp_printable(refused_key, 64).c_str());
        zp_refuse_json(request.socket);
        return;
    }
    zp_for_each_query_value(request, [&](const char *key, const char *value) {
        // Outside configuration mode the share code items only authorise the
        // request; the stored code is not changed through this form.
        if (!in_configuration_mode && zp_begins_with(key, "sharecode")) return;
        zp_settings_set(key, value);
    });
    const auto path = zp_settings_get_config_path_copy();
    // The lock was checked before anything changed; a request that itself
    // locks the configuration is saved with the lock.
    if (!path || !zp_save_config(path->c_str(), true)) {
        zp_refuse_json(request.socket);
        return;
    }
    zp_log_web("Restarting due to configuration change");
    zp_settings_set_in_configuration_mode(false);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
    zp_reply(request.socket, ZP_HTTP_OK, ZP_TYPE_JSON, "{}");
}

void zp_route_zpradar_gps_survey(zp_web_server_request &request) {
    if (!zp_query_sharecode_is_valid(request, true)) {
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_HTML);
        return;
    }
    zp_settings_set_requested_zpradar_gps_self_survey(true);
    zp_reply_empty(request.socket, ZP_HTTP_OK, ZP_TYPE_TEXT);
}

void zp_route_zpradar_restart(zp_web_server_request &request) {
    if (!zp_query_sharecode_is_valid(request, true)) {
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_HTML);
        return;
    }
    zp_settings_set_requested_zpradar_restart(true);
    zp_reply_empty(request.socket, ZP_HTTP_OK, ZP_TYPE_TEXT);
}

// --- JSON API ------------------------------------------------------------------------

void zp_route_logs(zp_web_server_request &request) {
    zp_web_answer_ticket ticket = zp_web_server_wait_for_answer_turn(request, ZP_WEB_ANSWER_LOG);
    if (!ticket) return;
    auto contents = zp_log_get_contents_copy(zp_client_log);
    if (!contents) {
        ticket.settle(0);
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_TEXT);
        return;
    }
    const bool gzip = zp_web_server_compress_for_request(request, ZP_TYPE_TEXT, *contents);
    ticket.settle(contents->capacity());
    zp_web_server_return_encoded(request.socket, ZP_HTTP_OK, ZP_TYPE_TEXT, *contents, gzip);
}

void zp_route_config(zp_web_server_request &request) {
    // The share code is shown only while the client is being set up, and
    // never to a page of another site.
    const bool hide_sharecode = !zp_settings_get_in_configuration_mode() ||
                                zp_web_server_request_is_cross_site(request) ||
                                !zp_web_server_host_is_local(request.host);
    zp_reply_json(request.socket, zp_settings_get_json_copy(hide_sharecode, false));
}

// The board's status; none unless the receiver is a ZP Radar board.
void zp_route_zpradar_stats(zp_web_server_request &request) {
    const auto json = zp_zpradar_status_json_copy();
    if (!json) {
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_JSON);
        return;
    }
    zp_reply_json(request.socket, *json);
}

void zp_route_zpradar_ac(zp_web_server_request &request) {
    const auto status = zp_query_integer(request, "status");
    if (!status) {
        zp_reply_empty(request.socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_TEXT);
        return;
    }
    if (*status == 0) zp_settings_set_mode_ac_mode(6);
    if (*status == 1) zp_settings_set_mode_ac_mode(7);
    zp_reply_empty(request.socket, ZP_HTTP_OK, ZP_TYPE_TEXT);
}

void zp_route_stats(zp_web_server_request &request) {
    zp_reply_json(request.socket, zp_stats_json_string());
}

// ?range=1h|24h|30d (24h when absent).
void zp_route_stats_history(zp_web_server_request &request) {
    const auto range =
        zp_stats_history_parse_range(zp_web_server_get_query_string(request, "range", "24h"));
    if (!range) {
        zp_refuse_json(request.socket);
        return;
    }
    zp_reply_json_in_turn(request, ZP_WEB_ANSWER_STATS_HISTORY,
                          [range] { return zp_stats_history_json_string(*range); });
}

void zp_route_reporting_stats(zp_web_server_request &request) {
    zp_reply_json_in_turn(request, ZP_WEB_ANSWER_REPORTING_STATS,
                          [] { return zp_reporting_stats_json_string(false); });
}

void zp_route_aircraft(zp_web_server_request &request) {
    const bool include_flightpaths = zp_query_integer(request, "flightpaths") == 1;
    zp_reply_json_in_turn(
        request, include_flightpaths ? ZP_WEB_ANSWER_AIRCRAFT_WITH_PATHS : ZP_WEB_ANSWER_AIRCRAFT,
        [include_flightpaths] { return zp_aircraft_json_string(include_flightpaths); });
}

void zp_route_satellite(zp_web_server_request &request) {
    zp_satellite_manager_set_needs_update(true);
    zp_reply_json(request.socket, zp_satellite_manager_json_string());
}

void zp_route_flightpath(zp_web_server_request &request) {
    const char *adshex = zp_web_server_get_query_string(request, "adshex", nullptr);
    if (adshex == nullptr) {
        zp_refuse_json(request.socket);
        return;
    }
    zp_reply_json_in_turn(request, ZP_WEB_ANSWER_FLIGHTPATH,
                          [adshex] { return zp_aircraft_flightpath_json_string(adshex); });
}

// The statistics for Prometheus.
void zp_route_metrics(zp_web_server_request &request) {
    zp_reply(request.socket, ZP_HTTP_OK, ZP_METRICS_CONTENT_TYPE, zp_metrics_text());
}

// The files the community's map pages and graphs read.
void zp_route_community_aircraft(zp_web_server_request &request) {
    zp_reply_json_in_turn(request, ZP_WEB_ANSWER_COMMUNITY_AIRCRAFT,
                          [] { return zp_community_aircraft_json(); });
}

void zp_route_community_receiver(zp_web_server_request &request) {
    zp_reply_json(request.socket, zp_community_receiver_json());
}

// The refusals of the commands, each in the form its route answers a bad request.
void zp_refuse_command_json(int socket) {
    zp_refuse_json(socket);
}
void zp_refuse_command_html(int socket) {
    zp_reply_empty(socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_HTML);
}
void zp_refuse_command_text(int socket) {
    zp_reply_empty(socket, ZP_HTTP_BAD_REQUEST, ZP_TYPE_TEXT);
}

struct zp_web_route {
    std::string_view prefix;
    void (*handle)(zp_web_server_request &request);
    // Set for the routes that change something: how they refuse a request
    // that another site's page made the browser send.
    void (*refuse_cross_site)(int socket) = nullptr;
};

// Order matters: a route matches every path that begins with its text.
constexpr zp_web_route zp_web_routes[] = {
    {"/client/restart", zp_route_client_restart, zp_refuse_command_json},
    {"/client/configure", zp_route_client_configure, zp_refuse_command_json},
    {"/client/zpradar/restart_gps_survey", zp_route_zpradar_gps_survey, zp_refuse_command_html},
    {"/client/zpradar/restart", zp_route_zpradar_restart, zp_refuse_command_html},
    {"/ajax/logs", zp_route_logs},
    {"/ajax/config", zp_route_config},
    {"/ajax/zpradar/stats", zp_route_zpradar_stats},
    {"/ajax/zpradar/ac", zp_route_zpradar_ac, zp_refuse_command_text},
    {"/ajax/stats_history", zp_route_stats_history},
    {"/ajax/stats", zp_route_stats},
    {"/ajax/reporting_stats", zp_route_reporting_stats},
    {"/ajax/aircraft", zp_route_aircraft},
    {"/ajax/satellite", zp_route_satellite},
    {"/ajax/flightpath", zp_route_flightpath},
    {"/metrics", zp_route_metrics},
    {"/data/aircraft.json", zp_route_community_aircraft},
    {"/data/receiver.json", zp_route_community_receiver},
};

// --- static content ------------------------------------------------------------------

const char *zp_setup_page_name(bool in_configuration_mode) {
    if (!in_configuration_mode) return "setup_active";
    return zp_settings_get_is_zpradar_unit() ? "setup_zpradar" : "setup";
}

// The page a path yields, or null.
const char *zp_page_for_path(std::string_view path) {
    if (zp_settings_get_in_configuration_mode()) {
        if (!zp_settings_get_is_zpradar_unit()) return "setup";
        return path.starts_with("/stats") ? "stats" : "setup_zpradar";
    }
    if (path.starts_with("/stats")) return "stats";
    if (path.starts_with("/gps")) return "gps";
    if (path.starts_with("/logs")) return "logs";
    if (path.starts_with("/viz")) return "viz";
    if (path == "/" || path.starts_with("/map")) return "map";
    if (path.starts_with("/setup"))
        return zp_setup_page_name(zp_settings_get_in_configuration_mode());
    return nullptr;
}

}  // namespace

bool zp_web_server_http_content_for_request(const zp_web_server_request &request,
                                            const char *path) {
    const zp_web_catalogue &catalogue = zp_web_server_catalogue();
    if (const zp_web_asset *asset = zp_web_catalogue_find_hashed_asset(catalogue, path)) {
        zp_web_server_send_file(request, *asset, zp_web_content_type_for_path(asset->path), true);
        return true;
    }
    if (const zp_web_asset *asset = zp_web_catalogue_find_asset(catalogue, path)) {
        zp_web_server_send_file(request, *asset, zp_web_content_type_for_path(asset->path), false);
        return true;
    }
    const char *page_name = zp_page_for_path(path);
    if (page_name == nullptr) return false;
    const zp_web_asset *page = zp_web_catalogue_find_page(catalogue, page_name);
    if (page == nullptr) return false;
    zp_web_server_send_file(request, *page, ZP_TYPE_HTML, false);
    return true;
}

bool zp_web_server_handle_request(zp_web_server_request &request) {
    if (!request.path) return false;
    const std::string &path = *request.path;
    for (const auto &route : zp_web_routes) {
        if (!path.starts_with(route.prefix)) continue;
        if (route.refuse_cross_site != nullptr && zp_web_server_request_is_cross_site(request)) {
            const std::string source =
                zp_printable(request.origin ? *request.origin : *request.referer, 200);
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                              "Refused a cross-site request for %s from %s",
                              zp_printable(path, 64).c_str(), source.c_str());
            route.refuse_cross_site(request.socket);
            return true;
        }
        // In configuration mode the commands need no share code: a page of
        // another site that points a name of its own at this machine would
        // pass the check above as same-site. Such names are refused here.
        if (route.refuse_cross_site != nullptr && zp_settings_get_in_configuration_mode() &&
            !zp_web_server_host_is_local(request.host)) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                              "Refused a request for %s naming the host %s in configuration "
                              "mode: use the address of this machine",
                              zp_printable(path, 64).c_str(),
                              zp_printable(request.host.value_or(""), 200).c_str());
            route.refuse_cross_site(request.socket);
            return true;
        }
        route.handle(request);
        return true;
    }
    if (!zp_web_server_http_content_for_request(request, path.c_str()))
        zp_reply_empty(request.socket, ZP_HTTP_NOT_FOUND, ZP_TYPE_HTML);
    return true;
}
