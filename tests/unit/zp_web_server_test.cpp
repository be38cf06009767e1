/*
 * Tests the web server end to end. WebServerTest starts the server thread on a loopback port with
 * a small test catalogue, writes raw HTTP requests on fresh TCP sockets, and compares the bytes
 * written back with responses built by response_with. Settings, thread states, the aircraft and
 * satellite lists and the client log are shared globals: a test sets them before a request and
 * reads them afterwards to see what a command changed. Other tests call the parsing, negotiation
 * and origin helpers directly, feed a connection object over a socket pair, or check the built-in
 * catalogue against the source tree. WebServerTest's TearDown stops and joins the server and
 * restores default settings, so the next test starts from a clean state.
 */
#include "zp_web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/zp_data_stats.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"
#include "zp_aircraft_manager.h"
#include "zp_satellite_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The share code that SetUp stores. A command is granted only by these exact eight characters; the
// cases check that a prefix, a single character or a longer string is refused.
constexpr const char *kShareCode = "abcdef12";

// Polls every 5 ms until the condition holds or the limit passes. It then checks once more after
// the loop, so a condition that becomes true right at the deadline still returns true.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The response exactly as the server must write it, with the extra header
// lines given (each ending in CR LF).
std::string response_with(const char *status, const char *type, std::string_view body,
                          std::string_view extra) {
    // The header order is fixed here, and tests compare whole responses byte for byte, so the
    // server must write the same order. Content-Length is the byte size of the body; for example,
    // body "{}" gives "Content-Length: 2". The CR LF after the extra lines is the blank line that
    // ends the head.
    std::ostringstream out;
    out << "HTTP/1.1 " << status << "\r\nServer: rudozori/5.0\r\nContent-Length: " << body.size()
        << "\r\nConnection: close\r\nContent-Type: " << type
        << "\r\nAccess-Control-Allow-Origin: *\r\n"
        << extra << "\r\n"
        << body;
    return out.str();
}

// A dynamic answer (API, commands, refusals): never stored, and its encoding
// depends on what the client accepts (every type these routes use is text).
std::string response(const char *status, const char *type, std::string_view body) {
    return response_with(status, type, body,
                         "Cache-Control: no-store\r\nVary: Accept-Encoding\r\n");
}

// A page or an asset of the test catalogue under its plain name: revalidated
// (these have neither hash nor gzip copy).
std::string file_response(const char *type, std::string_view body) {
    return response_with("200 OK", type, body, "Cache-Control: no-cache\r\n");
}

// Returns everything after the first blank line. A connection the server closed without answering
// yields an empty string, so it has no head and gives an empty body as well.
std::string body_of(const std::string &raw) {
    const size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// The receive buffer is set before connect, so it is in force when the connection's window is set
// up. Tests pass 4096 so that a client which reads nothing quickly makes the server's send block.
// TCP_NODELAY lets single-byte sends leave at once instead of being merged. On a failed connect,
// the socket is closed and -1 is returned.
int connect_to(int port, int receive_buffer = 0) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Loops because one send may write only part of the bytes. It stops silently on an error or a zero
// return, which is what happens once the server has closed. MSG_NOSIGNAL keeps a write to a closed
// peer from raising SIGPIPE in the test process.
void send_all(int s, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Everything the peer sends until it closes; `closed` tells whether it did
// within the limit (a reset counts as closed).
std::string read_to_end(int s, bool *closed = nullptr, std::chrono::milliseconds limit = 5s) {
    // Each pass polls only for the time left before the one deadline, so the whole call is bounded
    // by the limit however many chunks arrive. A poll timeout means the peer is still open, so
    // closed is false. A recv of 0 (orderly close) or below 0 (such as a reset) means closed is
    // true.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s, POLLIN, 0};
        // Checking left first keeps poll from being called with a negative timeout, which would
        // make it wait with no limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            if (closed) *closed = false;
            return got;
        }
        char buffer[65536];
        const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return got;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
}

// The smallest valid request: a request line, a Host header and the blank line, with no body.
std::string get_request(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: rudozori\r\n\r\n";
}

// gunzip written here with zlib directly, so that the server's own code does
// not check itself. nullopt when the bytes are not one whole gzip stream.
std::optional<std::string> gunzip(std::string_view bytes) {
    // Window bits 31 are 15 plus 16, which tells zlib to expect only a gzip wrapper. A raw deflate
    // stream or a zlib stream is therefore rejected.
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return std::nullopt;
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    // Inflates into a 64 KiB buffer and appends whatever was produced on each pass, repeating
    // while zlib reports progress. Z_BUF_ERROR with no input left means the stream was cut short;
    // leaving the loop there keeps rc short of Z_STREAM_END, and the result becomes nullopt.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof(buffer);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // Both conditions are needed. A complete stream followed by stray bytes leaves avail_in above
    // zero and is also rejected, so a body must be exactly one gzip member.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? std::optional<std::string>(out) : std::nullopt;
}

// The value of a response header (first instance), or nullopt.
std::optional<std::string> header_of(const std::string &raw, const std::string &name) {
    // The head is cut just after the CR LF that ends the last header line, so every value,
    // including the last one, can be cut at its next CR LF. The search includes the leading CR LF,
    // so only a whole header name at the start of a line matches. For example, "X-ETag:" is not
    // taken for "ETag". Matching is case-sensitive.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    const std::string wanted = "\r\n" + name + ": ";
    const size_t at = head.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + wanted.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// Each header in headers must already end in CR LF; the CR LF added here ends the head.
std::string get_request_with(const std::string &target, const std::string &headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: rudozori\r\n" + headers + "\r\n";
}

// --- a catalogue of known pages and assets -------------------------------------------------

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\x01", 11);
// 8 MiB is far more than the socket buffers of a client with a 4096-byte receive buffer can take.
// A client that stops reading therefore leaves the server's send of this asset stuck.
const std::string kLargeAsset(8 * 1024 * 1024, 'x');

// These assets carry only path, data and size. kAssetCssMap's path begins with kAssetCss's path,
// which lets a test show that an exact path match wins over a prefix match.
const zp_web_asset kAssetCss{"/assets/css/a.css", reinterpret_cast<const unsigned char *>("A-CSS"),
                             5};
const zp_web_asset kAssetCssMap{"/assets/css/a.css.map",
                                reinterpret_cast<const unsigned char *>("{\"map\":1}"), 9};
const zp_web_asset kAssetJs{"/assets/js/zp.js", reinterpret_cast<const unsigned char *>("JS();"),
                            5};
const zp_web_asset kAssetPng{"/assets/img/p.png",
                             reinterpret_cast<const unsigned char *>(kPng.data()), kPng.size()};
const zp_web_asset kAssetLarge{"/assets/large.txt",
                               reinterpret_cast<const unsigned char *>(kLargeAsset.data()),
                               kLargeAsset.size()};
// The path-keyed list that the server searches for requests under /assets/.
const zp_web_asset *const kAssets[] = {&kAssetCss, &kAssetCssMap, &kAssetJs, &kAssetPng,
                                       &kAssetLarge};

// Each page's path is its bare name, and its body is that name in angle brackets. For example,
// ZP_TEST_PAGE(map) gives path "map" and the 5-byte body "<map>". The minus one drops the string
// literal's terminating NUL.
#define ZP_TEST_PAGE(name)                                                                         \
    const zp_web_asset kPage_##name{#name, reinterpret_cast<const unsigned char *>("<" #name ">"), \
                                    sizeof("<" #name ">") - 1};
ZP_TEST_PAGE(map)
ZP_TEST_PAGE(stats)
ZP_TEST_PAGE(gps)
ZP_TEST_PAGE(logs)
ZP_TEST_PAGE(viz)
ZP_TEST_PAGE(setup)
ZP_TEST_PAGE(setup_active)
ZP_TEST_PAGE(setup_zpradar)
#undef ZP_TEST_PAGE
const zp_web_asset *const kPages[] = {&kPage_map,          &kPage_stats,        &kPage_gps,
                                      &kPage_logs,         &kPage_viz,          &kPage_setup,
                                      &kPage_setup_active, &kPage_setup_zpradar};
// Installed by SetUp. Routing tests check which page body comes back, so each route is identified
// by the bracketed name.
const zp_web_catalogue kCatalogue{kAssets, kPages};

// --- the server on a loopback port --------------------------------------------------------------

class WebServerTest : public ::testing::Test {
  protected:
    // Every setting is fixed before the server thread starts, because the thread reads them as it
    // starts and while it serves. Port 0 lets the kernel pick a free port, which the test reads
    // back through zp_web_server_bound_port.
    void SetUp() override {
        char pattern[] = "/tmp/zp_web_server_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        zp_settings_set_defaults();
        zp_settings_set_web_server_port(0);
        zp_settings_set_select_timeout(0);  // the listener notices the stop quickly
        zp_settings_set_config_path(config_path());
        zp_settings_set_user_sharecode(kShareCode);
        zp_settings_set_tcp_address("10.0.0.2");
        zp_settings_set_tcp_port("30005");
        zp_settings_set_user_latitude(51.47);
        zp_settings_set_user_longitude(-0.45);
        // Resets every thread state, so the client thread is ACTIVE. The command tests compare
        // against that after a refusal.
        zp_init_thread_state_manager();
        // The client log goes to a file in the test folder, so that its lines
        // can be checked. It is set before any server thread can write to it.
        log_ = zp_log_init("rudozori-log", (dir_ + log_folder_).c_str(), 86400, 604800);
        // The log pointer is set before the server thread exists, so no server thread can see it
        // half-set.
        ASSERT_NE(log_, nullptr);
        zp_client_log = log_.get();
        zp_web_server_set_catalogue(&kCatalogue);
        // Empty braces restore the default limits, undoing any limits a previous test set.
        zp_web_server_set_limits({});
        // The server thread runs zp_init_web_server with a null argument until its thread state is
        // set to terminating.
        server_ = std::thread(zp_init_web_server, nullptr);
        // A positive bound port means the listener is ready. Connecting before that could be
        // refused.
        ASSERT_TRUE(wait_until([] { return zp_web_server_bound_port() > 0; }));
        port_ = zp_web_server_bound_port();
    }

    // The listener thread is joined first. Connection threads can outlive it and write to the log,
    // so the count is allowed up to 15 s to reach zero before the log is released. The aircraft
    // list and settings are then reset, because the next test shares these globals.
    void TearDown() override {
        zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_TERMINATING);
        server_.join();
        EXPECT_TRUE(wait_until([] { return zp_web_server_connection_count() == 0; }, 15s));
        EXPECT_EQ(zp_get_thread_state(ZP_WEB_SERVER_THREAD), ZP_THREAD_STATE_INACTIVE);
        zp_client_log = nullptr;
        log_.reset();
        zp_web_server_set_catalogue(nullptr);
        zp_web_server_set_limits({});
        zp_empty_aircraft_list();
        zp_settings_set_defaults();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The server saves configure requests to this file, which lives in the per-test folder and is
    // deleted with it.
    std::string config_path() const { return dir_ + "/rudozori-config.json"; }

    // Sends the bytes on a new connection and returns all the server sends back.
    std::string exchange(std::string_view bytes, bool *closed = nullptr) {
        // One new connection per call. All the server sends is read until it closes or 5 s pass;
        // closed reports which of the two happened.
        const int s = connect_to(port_);
        EXPECT_GE(s, 0);
        send_all(s, bytes);
        std::string got = read_to_end(s, closed);
        close(s);
        return got;
    }
    std::string get(const std::string &target) { return exchange(get_request(target)); }

    // A copy of the log file's contents, or an empty string when there is none. Tests take the
    // text before a request and cut that length off afterwards, so they see only the new lines.
    std::string log_text() { return zp_log_get_contents_copy(log_.get()).value_or(""); }

    // A missing file reads as an empty string, so tests can compare a file before and after
    // whether or not it was written.
    std::string file_text(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::string log_folder_;  // below dir_
    int port_ = -1;
    std::thread server_;
    std::unique_ptr<zp_log> log_;
};

// --- routes ------------------------------------------------------------------------------------

TEST_F(WebServerTest, StatsAnswerOnNormalisedAndExtendedPaths) {
    // A doubled slash, a trailing slash and an extra segment with a query all reach the stats
    // route, so paths are normalised and matched by prefix. The body cannot be predicted, so only
    // the headers are compared exactly, and the JSON is checked through one field.
    for (const char *target : {"/ajax/stats", "/ajax//stats/", "/ajax/stats/extra?x=1"}) {
        SCOPED_TRACE(target);
        const std::string raw = get(target);
        const std::string body = body_of(raw);
        EXPECT_EQ(raw, response("200 OK", "application/json", body));
        const json stats = json::parse(body, nullptr, false);
        ASSERT_TRUE(stats.is_object());
        EXPECT_EQ(stats.value("client_version", ""), "5.0.161 linux");
    }
}

TEST_F(WebServerTest, ReportingStatsServesThePolarDocument) {
    // Sets a distance first so that the document has content. The expected body comes from the
    // same function with the same false argument, so the route must pass it unchanged.
    zp_stats_set_polar_distance(90, 3, 42.5);
    const std::string raw = get("/ajax/reporting_stats");
    EXPECT_EQ(raw, response("200 OK", "application/json", zp_reporting_stats_json_string(false)));
}

TEST_F(WebServerTest, ConfigHidesTheShareCodeOutsideConfigurationMode) {
    // Outside configuration mode, the view leaves out the share code but still shows other
    // settings such as the receiver address.
    json view = json::parse(body_of(get("/ajax/config")), nullptr, false);
    ASSERT_TRUE(view.is_object());
    EXPECT_FALSE(view.contains("sharecode"));
    EXPECT_EQ(view.value("tcp_address", ""), "10.0.0.2");

    // In configuration mode, the body must equal the settings JSON exactly, and it now includes
    // the share code.
    zp_settings_set_in_configuration_mode(true);
    const std::string raw = get("/ajax/config");
    EXPECT_EQ(raw, response("200 OK", "application/json", zp_settings_get_json_copy(false, false)));
    view = json::parse(body_of(raw), nullptr, false);
    EXPECT_EQ(view.value("sharecode", ""), kShareCode);
}

TEST_F(WebServerTest, LogsServeTheClientLog) {
    // Writes a known line first. The body must be the whole log as read back, which shows that the
    // route serves the file's contents.
    zp_log_write_args(zp_client_log, LOG, DEFAULT, "a line for the logs page");
    const std::string raw = get("/ajax/logs");
    EXPECT_EQ(raw, response("200 OK", "text/plain", log_text()));
    EXPECT_NE(raw.find("a line for the logs page"), std::string::npos);
}

// A log whose folder is missing has no file to show.
class WebServerWithoutLogFileTest : public WebServerTest {
  protected:
    // The folder is set before the base SetUp, because that is where the log is created. Pointing
    // it below the test folder at a path that was never made leaves the log with no file to read.
    void SetUp() override {
        log_folder_ = "/missing";
        WebServerTest::SetUp();
    }
};

TEST_F(WebServerWithoutLogFileTest, LogsAreRefused) {
    EXPECT_EQ(get("/ajax/logs"), response("400 Bad Request", "text/plain", ""));
}

TEST_F(WebServerTest, ZpRadarStatusOnlyForAZpRadarReceiver) {
    // Outside the ZPRADAR data format, the route refuses with an empty JSON body. The format is
    // restored right after the request, so a failed expectation cannot leave the global changed
    // for later cases.
    EXPECT_EQ(get("/ajax/zpradar/stats"), response("400 Bad Request", "application/json", ""));
    const int format = zp_settings_get_data_format();
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_ZPRADAR);
    const std::string answer = get("/ajax/zpradar/stats");
    zp_settings_set_data_format(format);
    const std::string body = body_of(answer);
    EXPECT_EQ(answer, response("200 OK", "application/json", body));
    EXPECT_TRUE(body.starts_with("{\"receiver_mode\":")) << body;
}

TEST_F(WebServerTest, ModeAcSwitchFollowsTheStatusValue) {
    // The mode is set to 3 before every case. A case that expects 3 therefore shows that the
    // request changed nothing. Any status value answers 200, but only 1 and 0 change the mode; a
    // missing key or one with no value answers 400.
    struct Case {
        const char *target;
        int expected_mode;
        const char *status;
    } cases[] = {
        {"/ajax/zpradar/ac?status=1", 7, "200 OK"},
        {"/ajax/zpradar/ac?status=0", 6, "200 OK"},
        {"/ajax/zpradar/ac?status=5", 3, "200 OK"},           // changes nothing
        {"/ajax/zpradar/ac?status=1&status=0", 6, "200 OK"},  // a later duplicate wins
        {"/ajax/zpradar/ac", 3, "400 Bad Request"},
        {"/ajax/zpradar/ac?state=1", 3, "400 Bad Request"},
        {"/ajax/zpradar/ac?status", 3, "400 Bad Request"},  // no value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        zp_settings_set_mode_ac_mode(3);
        EXPECT_EQ(get(c.target), response(c.status, "text/plain", ""));
        EXPECT_EQ(zp_settings_get_mode_ac_mode(), c.expected_mode);
    }
}

TEST_F(WebServerTest, SatelliteViewAsksForFreshDataEachTime) {
    {
        // The satellite list is shared with the server thread, so it is filled under its mutex:
        // two satellites, the second given an elevation.
        std::lock_guard lock(zp_satellite_list_mutex);
        const uint8_t prns[] = {3, 17};
        zp_satellite_manager_update_active_prns(prns, 2);
        zp_satellite_manager_get_list()[1].elevation_angle = 45.5f;
    }
    for (int i = 0; i < 2; ++i) {
        // The flag is cleared before each of the two requests and must be set again after each.
        // This shows that every request, not only the first, asks for fresh data.
        zp_satellite_manager_set_needs_update(false);
        const std::string raw = get("/ajax/satellite");
        EXPECT_EQ(raw, response("200 OK", "application/json", zp_satellite_manager_json_string()));
        EXPECT_TRUE(zp_satellite_manager_get_needs_update());
    }
    // Empties the list again under the lock, so later tests start with no satellites.
    std::lock_guard lock(zp_satellite_list_mutex);
    zp_satellite_manager_update_active_prns(nullptr, 0);
}

class WebServerAircraftTest : public WebServerTest {
  protected:
    // Adds one aircraft and gives it three path points, all stamped with the current monotonic
    // time. The aircraft is fetched under the list mutex because the server thread reads the same
    // list.
    void SetUp() override {
        WebServerTest::SetUp();
        ASSERT_TRUE(zp_add_aircraft(0x4CA123));
        std::lock_guard lock(zp_aircraft_list_mutex);
        zp_aircraft *a = zp_find_aircraft(0x4CA123, nullptr, false);
        a->last_seen_time = zp_current_monotonic_time_secs();
        a->position_list = std::make_unique<zp_lat_lon_list>();
        for (int i = 0; i < 3; ++i)
            a->position_list->points.push_back(
                {51.0 + i * 0.01, -0.4, a->last_seen_time, 400, 30000});
    }
};

TEST_F(WebServerAircraftTest, FlightPathsOnlyWithFlightpathsOne) {
    // Only the exact value "1" adds the flight path, with all three points. Another value, no key,
    // or a key with no value still lists the aircraft, but without the path.
    struct Case {
        const char *target;
        bool with_path;
    } cases[] = {
        {"/ajax/aircraft?flightpaths=1", true},
        {"/ajax/aircraft?flightpaths=2", false},
        {"/ajax/aircraft", false},
        {"/ajax/aircraft?flightpaths", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const std::string raw = get(c.target);
        const std::string body = body_of(raw);
        EXPECT_EQ(raw, response("200 OK", "application/json", body));
        const json view = json::parse(body, nullptr, false);
        ASSERT_TRUE(view.contains("aircraft")) << body;
        ASSERT_TRUE(view["aircraft"].contains("4CA123")) << body;
        ASSERT_EQ(view["aircraft"]["4CA123"].contains("flightpath"), c.with_path) << body;
        if (c.with_path) {
            EXPECT_EQ(view["aircraft"]["4CA123"]["flightpath"].size(), 3u);
        }
    }
}

TEST_F(WebServerAircraftTest, FlightPathOfOneAircraftOrRefusal) {
    // A known address returns its path as a three-element array.
    const std::string raw = get("/ajax/flightpath?adshex=4CA123");
    const json path = json::parse(body_of(raw), nullptr, false);
    EXPECT_EQ(raw, response("200 OK", "application/json", body_of(raw)));
    ASSERT_TRUE(path.is_array());
    EXPECT_EQ(path.size(), 3u);
    // An address not in the list, a missing key and a key with no value all get 400 with an empty
    // JSON object.
    for (const char *target :
         {"/ajax/flightpath", "/ajax/flightpath?adshex=ABCDEF", "/ajax/flightpath?adshex"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target), response("400 Bad Request", "application/json", "{}"));
    }
}

// Many aircraft with long flight paths: a view of them is megabytes.
class WebServerLargeAnswerTest : public WebServerTest {
  protected:
    // 100 aircraft, each with the maximum number of path points, make the aircraft view with
    // flight paths several megabytes. That is large enough to test the memory budget for answers.
    void SetUp() override {
        WebServerTest::SetUp();
        for (uint32_t address = 0x400000; address < 0x400000 + 100; ++address) {
            ASSERT_TRUE(zp_add_aircraft(address));
            std::lock_guard lock(zp_aircraft_list_mutex);
            zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
            a->last_seen_time = zp_current_monotonic_time_secs();
            a->position_list = std::make_unique<zp_lat_lon_list>();
            for (int i = 0; i < ZP_FLIGHT_PATH_MAX_POINTS; ++i)
                a->position_list->points.push_back(
                    {51.0 + i * 0.001, -0.4 - address * 1e-6, a->last_seen_time, 400, 30000});
        }
    }
    void check_budget(const std::string &headers);
};

// The budget counts what is held until sent: with gzip, the compressed answer.
void WebServerLargeAnswerTest::check_budget(const std::string &headers) {
    // one is measured from a complete answer before any limit is set. The assertion makes sure an
    // answer is large enough: over 2,000,000 bytes plain, or over 50,000 compressed when gzip is
    // asked for.
    const std::string request = get_request_with("/ajax/aircraft?flightpaths=1", headers);
    const size_t one = body_of(exchange(request)).size();
    ASSERT_GT(one, headers.empty() ? 2'000'000u : 50'000u);
    zp_web_server_limits limits;
    // With the budget at one and a half answers, a second answer never fits while the first is
    // held. For example, with one at 3,000,000 bytes, the budget is 4,500,000 and two answers
    // would need 6,000,000.
    limits.answer_budget_bytes = one + one / 2;  // room for one answer, not two
    limits.send_timeout_secs = 2;
    zp_web_server_set_limits(limits);

    std::vector<int> stalled;
    // Eight clients with 4096-byte receive buffers send the request and never read. Each built
    // answer therefore stays held until the 2 s send time-out drops it.
    for (int i = 0; i < 8; ++i) {
        const int s = connect_to(port_, 4096);
        ASSERT_GE(s, 0);
        send_all(s, request);
        stalled.push_back(s);
    }
    std::atomic<bool> sampling{true};
    std::atomic<size_t> most_held{0};
    // Samples the bytes held once a millisecond and keeps the largest value seen, so a short peak
    // above the budget would still be caught.
    std::thread sampler([&] {
        while (sampling) {
            most_held = std::max(most_held.load(), zp_web_server_answer_bytes_held());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    // Small answers do not wait for the large ones.
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/ajax/stats").substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    std::this_thread::sleep_for(2500ms);  // the first stalled answer is dropped, the next built
    sampling = false;
    sampler.join();
    // The lower bound shows that a whole answer was held at some point; the upper bound shows that
    // two were never held at once.
    EXPECT_GE(most_held.load(), one);
    EXPECT_LT(most_held.load(), 2 * one);

    // Closing the stalled clients must end their connections and bring the bytes held back to
    // zero.
    for (int s : stalled) close(s);
    EXPECT_TRUE(wait_until([] { return zp_web_server_connection_count() == 0; }, 8s));
    EXPECT_EQ(zp_web_server_answer_bytes_held(), 0u);
    // A client that reads gets the whole answer once the others are gone.
    const std::string raw = exchange(request);
    std::string body = body_of(raw);
    if (!headers.empty()) {
        EXPECT_EQ(header_of(raw, "Content-Encoding"), "gzip");
        body = gunzip(body).value_or("");
    } else {
        EXPECT_EQ(raw, response("200 OK", "application/json", body));
    }
    EXPECT_EQ(json::parse(body, nullptr, false).value("aircraft", json()).size(), 100u);
}

TEST_F(WebServerLargeAnswerTest, ClientsThatReadNothingHoldNoMoreThanTheBudget) {
    check_budget("");
}

TEST_F(WebServerLargeAnswerTest, ClientsThatReadNothingHoldNoMoreThanTheBudgetWithGzip) {
    check_budget("Accept-Encoding: gzip\r\n");
}

// --- commands ---------------------------------------------------------------------------------

TEST_F(WebServerTest, RestartNeedsTheShareCode) {
    // Keys that begin with "sharecode" all count as the share code, and the last one decides. That
    // is why "sharecode_again=wrong" refuses and "sharecode_first=wrong" followed by the right
    // code is granted. A granted restart sets configuration mode only when config_mode has a
    // value, whatever that value is.
    struct Case {
        const char *query;
        bool granted;
        bool config_mode;
    } cases[] = {
        {"", false, false},
        {"?sharecode=wrong", false, false},
        {"?sharecode", false, false},  // no value
        {"?config_mode=1", false, false},
        {"?sharecode=abcdef12", true, false},
        {"?sharecode=abc", false, false},        // a leading part of the stored code is not
        {"?sharecode=a", false, false},          // nor is one character of it
        {"?sharecode=abcdef123", false, false},  // nor more than it
        {"?sharecode=abcdef12&config_mode=0", true, true},            // the value is not looked at
        {"?sharecode=abcdef12&config_mode", true, false},             // no value: ignored
        {"?sharecode=abcdef12&sharecode_again=wrong", false, false},  // the last one decides
        {"?sharecode_first=wrong&sharecode=abcdef12", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        // Each case starts from active thread states and with configuration mode set to the
        // opposite of what it expects. The check afterwards then shows whether the request changed
        // the mode.
        zp_init_thread_state_manager();
        zp_settings_set_in_configuration_mode(!c.config_mode);
        // Only the lines logged for this request are searched, so a message left by an earlier
        // case cannot satisfy the check.
        const std::string before = log_text();
        const std::string raw = get(std::string("/client/restart") + c.query);
        const std::string logged = log_text().substr(before.size());
        if (c.granted) {
            EXPECT_EQ(raw, response("200 OK", "application/json", "{}"));
            EXPECT_NE(logged.find("Received a restart request, restarting..."), std::string::npos);
            EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
            EXPECT_EQ(zp_settings_get_in_configuration_mode(), c.config_mode);
        } else {
            EXPECT_EQ(raw, response("400 Bad Request", "application/json", "{}"));
            EXPECT_NE(logged.find("Received a restart request with an invalid sharecode"),
                      std::string::npos);
            EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
            EXPECT_EQ(zp_settings_get_in_configuration_mode(), !c.config_mode);
        }
    }
}

TEST_F(WebServerTest, RestartIsRefusedWhenTheConfigurationIsLocked) {
    // A locked configuration refuses a restart even with the right share code, and the client
    // thread stays active.
    zp_settings_set_lock_config(true);
    EXPECT_EQ(get("/client/restart?sharecode=abcdef12"),
              response("400 Bad Request", "application/json", "{}"));
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
}

TEST_F(WebServerTest, ZpRadarCommandsNeedTheShareCodeButIgnoreTheLock) {
    // These commands need the share code but go through even when the configuration is locked. A
    // refusal uses text/html, while success is text/plain.
    struct Case {
        const char *target;
        bool locked;
        bool granted;
    } cases[] = {
        {"/client/zpradar/restart?sharecode=abcdef12", true, true},
        {"/client/zpradar/restart?sharecode=wrong", false, false},
        {"/client/zpradar/restart?sharecode=abcdef1", false, false},
        {"/client/zpradar/restart_gps_survey?sharecode=a", true, false},
        {"/client/zpradar/restart", false, false},
        {"/client/zpradar/restart_gps_survey?sharecode=abcdef12", true, true},
        {"/client/zpradar/restart_gps_survey?sharecode=nope", false, false},
        {"/client/zpradar/restart_gps_survey", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        zp_settings_set_lock_config(c.locked);
        zp_settings_set_requested_zpradar_restart(false);
        zp_settings_set_requested_zpradar_gps_self_survey(false);
        const std::string raw = get(c.target);
        // Which flag a granted command should set is taken from the target. A survey request must
        // set only the survey flag, and a restart only the restart flag.
        const bool survey = std::string_view(c.target).find("survey") != std::string_view::npos;
        if (c.granted) {
            EXPECT_EQ(raw, response("200 OK", "text/plain", ""));
        } else {
            EXPECT_EQ(raw, response("400 Bad Request", "text/html", ""));
        }
        EXPECT_EQ(zp_settings_get_requested_zpradar_restart(), c.granted && !survey);
        EXPECT_EQ(zp_settings_get_requested_zpradar_gps_self_survey(), c.granted && survey);
    }
}

TEST_F(WebServerTest, ConfigureWithoutQueryIsABadRequest) {
    // A configure request with no query has nothing to apply and is refused with an empty HTML
    // body.
    EXPECT_EQ(get("/client/configure"), response("400 Bad Request", "text/html", ""));
}

TEST_F(WebServerTest, ConfigureInConfigurationModeSetsTheShareCodeAndSaves) {
    // With no share code stored and configuration mode on, the request needs no code. %20 in the
    // new code is decoded to a space.
    zp_settings_set_user_sharecode(std::nullopt);
    zp_settings_set_in_configuration_mode(true);
    const std::string raw =
        get("/client/configure?tcp_address=192.168.1.20&tcp_port=30005&sharecode=new%20code"
            "&latitude=48.1&longitude=11.5&data_format=3");
    EXPECT_EQ(raw, response("200 OK", "application/json", "{}"));
    EXPECT_EQ(zp_settings_get_user_sharecode_copy().value_or(""), "new code");
    EXPECT_EQ(zp_settings_get_tcp_address_copy().value_or(""), "192.168.1.20");
    EXPECT_EQ(zp_settings_get_data_format(), 3);
    // A successful configure ends configuration mode, marks the client thread for restart and logs
    // why. The saved file holds every value as a string, for example data_format as "3".
    EXPECT_FALSE(zp_settings_get_in_configuration_mode());
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_NE(log_text().find("Restarting due to configuration change"), std::string::npos);
    const json saved = json::parse(file_text(config_path()), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.value("sharecode", ""), "new code");
    EXPECT_EQ(saved.value("tcp_address", ""), "192.168.1.20");
    EXPECT_EQ(saved.value("data_format", ""), "3");
}

TEST_F(WebServerTest, ConfigureOutsideConfigurationModeKeepsTheStoredShareCode) {
    // A leading part of the stored code authorises nothing.
    EXPECT_EQ(get("/client/configure?sharecode=abc&tcp_address=10.9.9.9"),
              response("400 Bad Request", "application/json", "{}"));
    EXPECT_EQ(zp_settings_get_tcp_address_copy().value_or(""), "10.0.0.2");
    EXPECT_FALSE(fs::exists(config_path()));
    // With the right code, the new address is applied and saved, and the stored share code stays
    // as it was.
    const std::string raw = get("/client/configure?sharecode=abcdef12&tcp_address=10.9.9.9");
    EXPECT_EQ(raw, response("200 OK", "application/json", "{}"));
    EXPECT_EQ(zp_settings_get_tcp_address_copy().value_or(""), "10.9.9.9");
    EXPECT_EQ(zp_settings_get_user_sharecode_copy().value_or(""), kShareCode);
    const json saved = json::parse(file_text(config_path()), nullptr, false);
    EXPECT_EQ(saved.value("tcp_address", ""), "10.9.9.9");
    EXPECT_EQ(saved.value("sharecode", ""), kShareCode);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
}

TEST_F(WebServerTest, RefusedConfigureChangesNeitherMemoryNorFile) {
    // All of these must be refused with nothing applied. Several put a valid tcp_address before
    // the bad value, which shows that checking comes before any change. The file and the in-memory
    // JSON are captured per case and compared byte for byte afterwards.
    struct Case {
        const char *name;
        bool locked;
        bool configuration_mode;
        const char *query;
    } cases[] = {
        {"no share code", false, false, "?tcp_address=6.6.6.6&latitude=10"},
        {"wrong share code", false, false, "?sharecode=wrong&tcp_address=6.6.6.6"},
        {"share code without value", false, false, "?sharecode&tcp_address=6.6.6.6"},
        {"right code then wrong code", false, false,
         "?sharecode=abcdef12&tcp_address=6.6.6.6&sharecode2=bad"},
        {"locked", true, false, "?sharecode=abcdef12&tcp_address=6.6.6.6&lock_config=0"},
        {"locked in configuration mode", true, true, "?tcp_address=6.6.6.6&lock_config=0"},
        // Values out of range are refused before anything is applied.
        {"web port 0", false, false, "?sharecode=abcdef12&tcp_address=6.6.6.6&web_server_port=0"},
        {"web port 65536", false, false, "?sharecode=abcdef12&web_server_port=65536"},
        {"receiver port 0", false, true, "?tcp_address=6.6.6.6&tcp_port=0"},
        {"receiver port not a number", false, false, "?sharecode=abcdef12&tcp_port=30005x"},
        {"select time-out 0", false, false, "?sharecode=abcdef12&select_timeout=0"},
        {"aircraft time-out negative", false, false, "?sharecode=abcdef12&aircraft_timeout=-30"},
        {"watchdog time-out text", false, false, "?sharecode=abcdef12&watchdog_timeout=soon"},
        {"latitude 91", false, true, "?latitude=91&tcp_address=6.6.6.6"},
        {"unknown data format", false, false, "?sharecode=abcdef12&data_format=42"},
        {"a key that breaks the log line", false, false,
         "?sharecode=abcdef12&select_timeout%0Aforged=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_init_thread_state_manager();
        zp_settings_set_lock_config(false);
        // Saves with the lock off first, so the file exists and a save is possible. The case's
        // lock is only applied after that.
        ASSERT_TRUE(zp_save_config(config_path().c_str(), false));
        zp_settings_set_lock_config(c.locked);
        zp_settings_set_in_configuration_mode(c.configuration_mode);
        const std::string file_before = file_text(config_path());
        const std::string memory_before = zp_settings_get_json_copy(false, false);

        EXPECT_EQ(get(std::string("/client/configure") + c.query),
                  response("400 Bad Request", "application/json", "{}"));
        EXPECT_EQ(zp_settings_get_json_copy(false, false), memory_before);
        EXPECT_EQ(file_text(config_path()), file_before);
        EXPECT_EQ(zp_settings_get_in_configuration_mode(), c.configuration_mode);
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    }
    const std::string logged = log_text();
    EXPECT_NE(logged.find("Received a configuration request with an invalid sharecode"),
              std::string::npos);
    EXPECT_NE(logged.find("Received a configuration request while the configuration is locked"),
              std::string::npos);
    EXPECT_NE(logged.find("Received a configuration request with a value out of range for "
                          "web_server_port"),
              std::string::npos);
    // The key's %0A is decoded to a newline. The log shows it as '?', so the line stays whole and
    // no second line can be forged.
    EXPECT_NE(logged.find("out of range for select_timeout?forged\n"), std::string::npos);
}

// A save from the web form keeps every key the user had in the file: the
// settings the form does not send, and keys the client does not know, and the
// file's owner and mode.
TEST_F(WebServerTest, WebSaveKeepsEveryKeyOfTheFileWithItsOwnerAndMode) {
    // The file holds keys the client does not know, a number and a nested value. Together these
    // show that a save rewrites only the settings the request changed.
    const std::string previous =
        R"({"my_note":"keep me","tcp_address":"10.0.0.2","tcp_port":"30005",)"
        R"("sharecode":"abcdef12","latitude":"51.47","longitude":"-0.45",)"
        R"("web_server_port":"8080","update_allowed":"0","watchdog_timeout":"7",)"
        R"("serial_address":"/dev/ttyUSB1","serial_baudrate":"115200","select_timeout":"25",)"
        R"("aircraft_timeout":"45","ntp_servers":"ntp1.example.org,ntp2.example.org",)"
        R"("tls_ca_file":"/etc/extra-ca.pem","my_number": 5,"nested":{"a":[1,{"b":"c"}]}})";
    { std::ofstream(config_path(), std::ios::binary) << previous; }
    ASSERT_TRUE(zp_load_config(config_path().c_str()));
    ASSERT_EQ(chmod(config_path().c_str(), 0640), 0);
    // Only root can give a file to another owner and group, so that part is run only as root.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(config_path().c_str(), 4242, 4343), 0);
    }

    EXPECT_EQ(get("/client/configure?sharecode=abcdef12&tcp_port=30006&aircraft_timeout=60"),
              response("200 OK", "application/json", "{}"));

    const std::string text = file_text(config_path());
    const nlohmann::ordered_json saved = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << text;
    nlohmann::ordered_json expected = nlohmann::ordered_json::parse(previous);
    expected["tcp_port"] = "30006";
    expected["aircraft_timeout"] = "60";
    // Every key of the original file must still be present with its value, apart from the two
    // changed ones. Latitude and longitude are compared as numbers, because a saved float may be
    // spelled differently.
    for (const auto &[key, value] : expected.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(saved.contains(key));
        if (key == "latitude" || key == "longitude")
            EXPECT_DOUBLE_EQ(std::stod(saved[key].get<std::string>()),
                             std::stod(value.get<std::string>()));
        else
            EXPECT_EQ(saved[key], value);
    }
    // The file's own order is kept; the unknown member that came first is still first.
    EXPECT_EQ(saved.begin().key(), "my_note");
    // The mode set with chmod must come through the save unchanged.
    struct stat st {};
    ASSERT_EQ(stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (as_root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
}

TEST_F(WebServerTest, ConfigureThatLocksTheConfigurationIsSavedWithTheLock) {
    // The lock is saved along with the rest of the request. The next configure is refused because
    // of it, so the lock cannot be lifted from the web.
    EXPECT_EQ(get("/client/configure?sharecode=abcdef12&lock_config=1"),
              response("200 OK", "application/json", "{}"));
    const json saved = json::parse(file_text(config_path()), nullptr, false);
    EXPECT_EQ(saved.value("lock_config", ""), "1");
    EXPECT_EQ(get("/client/configure?sharecode=abcdef12&lock_config=0"),
              response("400 Bad Request", "application/json", "{}"));
    EXPECT_TRUE(zp_settings_get_lock_config());
}

TEST_F(WebServerTest, ConfigureThatCannotSaveIsRefused) {
    // The config path points into a folder that does not exist, so the save fails. The request is
    // refused and no restart is asked for.
    zp_settings_set_config_path(dir_ + "/no-such-folder/rudozori-config.json");
    EXPECT_EQ(get("/client/configure?sharecode=abcdef12&tcp_port=1234"),
              response("400 Bad Request", "application/json", "{}"));
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
}

// --- requests from other sites ----------------------------------------------------------------

std::string request_with_headers(const std::string &target, const std::string &headers) {
    // Unlike get_request, this adds no Host header. Each case supplies its own Host, or none at
    // all.
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

TEST_F(WebServerTest, CommandsRefuseRequestsFromAnotherSite) {
    // Host and Origin must match in scheme, host and port. Matching is case-insensitive, and a
    // missing port means 80. https, the opaque "null" origin, and an Origin with no Host all count
    // as another site. A Referer is judged by its host and port, not by what its path contains.
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::string other_port = "127.0.0.1:" + std::to_string(port_ + 1);
    struct Headers {
        std::string name;
        std::string text;
        bool cross_site;
    } const headers[] = {
        {"no Origin or Referer", "Host: " + self + "\r\n", false},
        {"same origin", "Host: " + self + "\r\nOrigin: http://" + self + "\r\n", false},
        {"same origin, other case", "Host: LocalHost\r\nOrigin: HTTP://localhost:80\r\n", false},
        {"same-origin Referer", "Host: " + self + "\r\nReferer: http://" + self + "/setup?x=1\r\n",
         false},
        {"other host", "Host: " + self + "\r\nOrigin: http://evil.example\r\n", true},
        {"other port", "Host: " + self + "\r\nOrigin: http://" + other_port + "\r\n", true},
        {"https on the same host", "Host: " + self + "\r\nOrigin: https://127.0.0.1\r\n", true},
        {"opaque origin", "Host: " + self + "\r\nOrigin: null\r\n", true},
        {"Origin without Host", "Origin: http://" + self + "\r\n", true},
        {"Referer of another site",
         "Host: " + self + "\r\nReferer: http://evil.example/" + self + "\r\n", true},
        // Origin decides when both are there.
        {"Origin same, Referer other",
         "Host: " + self + "\r\nOrigin: http://" + self + "\r\nReferer: http://evil.example/\r\n",
         false},
        {"Origin other, Referer same",
         "Host: " + self + "\r\nOrigin: http://evil.example" + "\r\nReferer: http://" + self +
             "/\r\n",
         true},
    };
    // Each command has the refusal it should get and a check of its effect. A cross-site request
    // must be refused with no effect, and a same-site one must take effect.
    struct Command {
        std::string target;
        std::string refusal;
        std::function<bool()> done;
    } const commands[] = {
        {"/client/restart?sharecode=abcdef12",
         response("400 Bad Request", "application/json", "{}"),
         [] { return zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_RESTARTING; }},
        {"/client/configure?sharecode=abcdef12&tcp_address=10.7.7.7",
         response("400 Bad Request", "application/json", "{}"),
         [] { return zp_settings_get_tcp_address_copy().value_or("") == "10.7.7.7"; }},
        {"/client/zpradar/restart?sharecode=abcdef12", response("400 Bad Request", "text/html", ""),
         [] { return zp_settings_get_requested_zpradar_restart(); }},
        {"/client/zpradar/restart_gps_survey?sharecode=abcdef12",
         response("400 Bad Request", "text/html", ""),
         [] { return zp_settings_get_requested_zpradar_gps_self_survey(); }},
        {"/ajax/zpradar/ac?status=1", response("400 Bad Request", "text/plain", ""),
         [] { return zp_settings_get_mode_ac_mode() == 7; }},
    };
    for (const auto &h : headers) {
        for (const auto &c : commands) {
            SCOPED_TRACE(h.name + " -> " + c.target);
            // Thread states, the address, both request flags and the mode are reset before each
            // header and command pair. The effect check then shows only what this request did.
            zp_init_thread_state_manager();
            zp_settings_set_tcp_address("10.0.0.2");
            zp_settings_set_requested_zpradar_restart(false);
            zp_settings_set_requested_zpradar_gps_self_survey(false);
            zp_settings_set_mode_ac_mode(0);
            const std::string before = log_text();
            const std::string raw = exchange(request_with_headers(c.target, h.text));
            const std::string logged = log_text().substr(before.size());
            EXPECT_EQ(c.done(), !h.cross_site) << raw;
            if (h.cross_site) {
                EXPECT_EQ(raw, c.refusal);
                EXPECT_NE(logged.find("Refused a cross-site request for "), std::string::npos);
            } else {
                EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
                EXPECT_EQ(logged.find("Refused a cross-site request"), std::string::npos);
            }
        }
    }
}

// In configuration mode the commands need no share code, so a page that points a name of its
// own at this machine must not get through as same-site; with the share code, outside
// configuration mode, any name the owner uses keeps working.
TEST_F(WebServerTest, ConfigurationCommandsRefuseRebindingNames) {
    // The share code is sent in every case. In configuration mode, a public name is still refused,
    // while an address or a .local name goes through. Outside configuration mode, a public name
    // the owner uses works.
    const std::string port = std::to_string(port_);
    struct Case {
        const char *name;
        bool configuration_mode;
        std::string host;
        bool done;
    } const cases[] = {
        {"configuration mode, address", true, "127.0.0.1:" + port, true},
        {"configuration mode, local name", true, "feeder.local:" + port, true},
        {"configuration mode, public name", true, "evil.example:" + port, false},
        {"configured, public name", false, "feeder.example.org:" + port, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zp_init_thread_state_manager();
        zp_settings_set_in_configuration_mode(c.configuration_mode);
        zp_settings_set_tcp_address("10.0.0.2");
        const std::string headers = "Host: " + c.host + "\r\nOrigin: http://" + c.host + "\r\n";
        const std::string before = log_text();
        const std::string raw = exchange(request_with_headers(
            "/client/configure?sharecode=abcdef12&tcp_address=10.7.7.7", headers));
        const std::string logged = log_text().substr(before.size());
        // The address changes only when the request went through. A refusal leaves it at the value
        // set before the request.
        EXPECT_EQ(zp_settings_get_tcp_address_copy().value_or(""), c.done ? "10.7.7.7" : "10.0.0.2")
            << raw;
        if (c.done) {
            EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(raw, response("400 Bad Request", "application/json", "{}"));
            EXPECT_NE(logged.find("Refused a request for /client/configure naming the host "
                                  "evil.example:" +
                                  port + " in configuration mode"),
                      std::string::npos)
                << logged;
        }
    }
}

TEST_F(WebServerTest, ConfigNeverShowsTheShareCodeToAnotherSite) {
    // Configuration mode is on, which is when the view would contain the share code. It must reach
    // only same-site requests whose Host is local, while the rest of the view is served to
    // everyone.
    zp_settings_set_in_configuration_mode(true);
    const std::string port = std::to_string(port_);
    const std::string self = "127.0.0.1:" + port;
    struct Case {
        std::string headers;
        bool shown;
    } const cases[] = {
        {"Host: " + self + "\r\n", true},
        {"Host: " + self + "\r\nOrigin: http://" + self + "\r\n", true},
        {"Host: " + self + "\r\nReferer: http://" + self + "/setup\r\n", true},
        {"Host: " + self + "\r\nOrigin: http://evil.example\r\n", false},
        {"Host: " + self + "\r\nReferer: http://evil.example/x\r\n", false},
        // A name of another site pointed at this machine (DNS rebinding): same-site to the
        // browser, but not a name the local network gives.
        {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", false},
        {"Host: feeder.local:" + port + "\r\nOrigin: http://feeder.local:" + port + "\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string raw = exchange(request_with_headers("/ajax/config", c.headers));
        EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
        const json view = json::parse(body_of(raw), nullptr, false);
        ASSERT_TRUE(view.is_object());
        EXPECT_EQ(view.contains("sharecode"), c.shown);
        EXPECT_EQ(view.value("tcp_address", ""), "10.0.0.2");
    }
}

TEST(WebServerOrigin, HostIsLocalForAddressesAndNamesOfTheLocalNetwork) {
    char own[256] = {};
    // The size passed is one less than the array, so the name stays NUL-terminated even if
    // gethostname cuts it short.
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    // A missing Host counts as local. So do IP literals, bracketed IPv6 literals, single-label
    // names, the local, lan, home.arpa (even with a trailing dot) and internal suffixes, and this
    // machine's own name. A local suffix only counts at the very end of the name. An empty name, a
    // bare port, or a port above 65535 is not local.
    struct Case {
        std::optional<std::string> host;
        bool local;
    } const cases[] = {
        {std::nullopt, true},
        {"192.168.1.5:30053", true},
        {"10.0.0.2", true},
        {"[::1]:30053", true},
        {"[fe80::1]", true},
        {"localhost:30053", true},
        {"feeder", true},
        {"feeder.local:30053", true},
        {"FEEDER.LAN", true},
        {"feeder.home.arpa.", true},
        {"pi.internal", true},
        {std::string(own) + ":30053", true},
        {"evil.example:30053", false},
        {"192.168.1.5.evil.example", false},
        {"local.evil.example", false},
        {"feeder.local.evil.example", false},
        {"", false},
        {":30053", false},
        {"feeder:99999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.value_or("<none>"));
        EXPECT_EQ(zp_web_server_host_is_local(c.host), c.local);
    }
}

TEST(WebServerOrigin, UrlMatchesHostByHostAndPort) {
    // The scheme, host and port must match, with 80 and 443 as the default ports for http and
    // https. Host names compare case-insensitively. User info, path, query and fragment are
    // ignored. Any scheme other than http or https, an empty host or a port above 65535 never
    // matches.
    struct Case {
        const char *url;
        const char *host;
        bool same;
    } const cases[] = {
        {"http://192.168.1.5:30053", "192.168.1.5:30053", true},
        {"http://192.168.1.5:30053/setup?a=b#c", "192.168.1.5:30053", true},
        {"http://feeder", "feeder", true},
        {"http://feeder:80", "feeder", true},
        {"http://FEEDER/", "feeder:80", true},
        {"http://user:pw@feeder:30053/", "feeder:30053", true},
        {"http://[::1]:30053", "[::1]:30053", true},
        {"https://feeder:443", "feeder:443", true},
        {"http://feeder:30054", "feeder:30053", false},
        {"http://feeder", "feeder:30053", false},
        {"https://feeder", "feeder", false},
        {"http://feeder.evil.example", "feeder", false},
        {"http://evil.example/http://feeder:30053", "feeder:30053", false},
        {"http://[::1]:30053", "[::2]:30053", false},
        {"null", "feeder", false},
        {"", "feeder", false},
        {"ftp://feeder", "feeder", false},
        {"http://feeder:99999", "feeder:99999", false},
        {"http://feeder:30053", "", false},
        {"http://:30053", ":30053", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " / " + c.host);
        EXPECT_EQ(zp_web_server_url_matches_host(c.url, c.host), c.same);
    }
}

// --- static content
// -------------------------------------------------------------------------------

TEST_F(WebServerTest, PagesAndAssetsFollowTheConfigurationMode) {
    // Outside configuration mode, "/" serves the map page, page paths match by prefix, /setup
    // serves setup_active, and a name that is neither a page nor a catalogue asset gets an empty
    // 404. In configuration mode, every page route serves setup, except that a ZPRADAR unit keeps
    // its stats page and gets setup_zpradar.
    struct Case {
        bool configuration_mode;
        bool zpradar;
        const char *target;
        const char *page;  // null: 404
    } cases[] = {
        {false, false, "/", "<map>"},
        {false, false, "/map", "<map>"},
        {false, false, "/map/anything?x=1", "<map>"},
        {false, false, "/stats", "<stats>"},
        {false, false, "/gps", "<gps>"},
        {false, false, "/logs", "<logs>"},
        {false, false, "/viz", "<viz>"},
        {false, false, "/setup", "<setup_active>"},
        {false, true, "/setup", "<setup_active>"},
        {false, false, "/favicon.ico", nullptr},
        {false, false, "/assets/css/missing.css", nullptr},
        {true, false, "/", "<setup>"},
        {true, false, "/stats", "<setup>"},
        {true, false, "/anything/at/all", "<setup>"},
        {true, false, "/setup", "<setup>"},
        {true, true, "/stats", "<stats>"},
        {true, true, "/", "<setup_zpradar>"},
        {true, true, "/setup", "<setup_zpradar>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.configuration_mode ? " config" : "") +
                     (c.zpradar ? " zpradar" : ""));
        zp_settings_set_in_configuration_mode(c.configuration_mode);
        zp_settings_set_is_zpradar_unit(c.zpradar);
        const std::string raw = get(c.target);
        if (c.page) {
            EXPECT_EQ(raw, file_response("text/html", c.page));
        } else {
            EXPECT_EQ(raw, response("404 Not Found", "text/html", ""));
        }
    }
}

TEST_F(WebServerTest, AssetsAndTheApiAnswerInConfigurationMode) {
    // Configuration mode replaces the pages but not the assets or the API, which are served as
    // usual. The content type follows the asset's extension.
    zp_settings_set_in_configuration_mode(true);
    struct Case {
        const char *target;
        const char *type;
        std::string body;
    } cases[] = {
        {"/assets/css/a.css", "text/css", "A-CSS"},
        {"/assets/css/a.css.map", "application/json", "{\"map\":1}"},  // exact match first
        {"/assets/js/zp.js/extra", "text/javascript", "JS();"},        // else by prefix
        {"/assets/img/p.png", "image/png", kPng},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(c.target), file_response(c.type, c.body));
    }
    const std::string stats = get("/ajax/stats");
    EXPECT_EQ(stats, response("200 OK", "application/json", body_of(stats)));
    EXPECT_TRUE(json::parse(body_of(stats), nullptr, false).contains("client_version"));
}

TEST_F(WebServerTest, AnEmptyCatalogueServesNoPages) {
    // With a catalogue that has neither assets nor pages, both the root page and a known asset
    // path get an empty 404.
    const zp_web_catalogue empty{};
    zp_web_server_set_catalogue(&empty);
    EXPECT_EQ(get("/"), response("404 Not Found", "text/html", ""));
    EXPECT_EQ(get("/assets/css/a.css"), response("404 Not Found", "text/html", ""));
}

// --- compression and caching -------------------------------------------------------------------

TEST(WebServerNegotiation, GzipIsAcceptedOnlyWhenTheClientSaysSo) {
    // Tokens are matched case-insensitively with spaces trimmed, and x-gzip counts as gzip. A
    // quality above 1, one that is not a number, or one with more than three decimals is read as
    // 0. A wildcard grants gzip unless gzip itself is named with quality 0.
    struct Case {
        const char *accept_encoding;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},  // what browsers send
        {"GZip", true},
        {"x-gzip", true},
        {" deflate ,gzip ", true},
        {"gzip;q=1.0", true},
        {"gzip; q=0.001", true},
        {"gzip;Q=0.5", true},
        {"", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzipx", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.", false},
        {"gzip;q=1.5", false},  // not a quality value: counts as 0
        {"gzip;q=abc", false},
        {"gzip;q=0.0001", false},  // more than three decimals
        {"*", true},
        {"br, *;q=0.1", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false},  // gzip refused by name, whatever "*" says
        {"identity;q=0, gzip;q=0", false},
        {",,,", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zp_web_server_accepts_gzip(c.accept_encoding), c.gzip) << c.accept_encoding;
}

TEST(WebServerNegotiation, IfNoneMatchNamesTheTagOrAll) {
    // The tag may be sent with or without W/, but its quotes are part of it. A list matches if any
    // entry matches, and "*" matches every tag.
    struct Case {
        const char *if_none_match;
        bool matches;
    } cases[] = {
        {"W/\"1a2b3c4d\"", true},
        {"\"1a2b3c4d\"", true},  // weak comparison
        {"\"00000000\", W/\"1a2b3c4d\"", true},
        {"*", true},
        {"W/\"1a2b3c4e\"", false},
        {"W/\"1a2b3c4\"", false},
        {"1a2b3c4d", false},  // unquoted: not the same tag
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zp_web_server_etag_matches(c.if_none_match, "W/\"1a2b3c4d\""), c.matches)
            << c.if_none_match;
}

// What the build made of the web interface: every gzip copy unpacks to the
// file, is smaller, and every asset has a hashed name that carries its hash.
TEST(WebServerEmbedded, GzipCopiesAndHashedNamesMatchTheFiles) {
    // Takes the catalogue compiled into the program, not the test one. Every file must have an
    // 8-character hash, and only assets have a hashed name. Any gzip copy must be smaller than the
    // file and inflate back to exactly its bytes.
    const zp_web_catalogue &catalogue = zp_web_embedded_catalogue();
    ASSERT_FALSE(catalogue.assets.empty());
    size_t compressed = 0;
    for (const auto *set : {&catalogue.assets, &catalogue.pages}) {
        for (const zp_web_asset *file : *set) {
            SCOPED_TRACE(file->path);
            ASSERT_NE(file->hash, nullptr);
            EXPECT_EQ(std::string_view(file->hash).size(), 8u);
            if (set == &catalogue.assets) {
                ASSERT_NE(file->hashed_path, nullptr);
                EXPECT_NE(std::string_view(file->hashed_path).find(std::string(".") + file->hash),
                          std::string_view::npos);
            } else {
                EXPECT_EQ(file->hashed_path, nullptr);
            }
            if (file->gzip_data == nullptr) continue;
            ++compressed;
            EXPECT_LT(file->gzip_size, file->size);
            EXPECT_EQ(gunzip({reinterpret_cast<const char *>(file->gzip_data), file->gzip_size}),
                      std::string(reinterpret_cast<const char *>(file->data), file->size));
        }
    }
    EXPECT_GT(compressed, 0u);
}

// Every page refers to assets by their hashed names only; its scripts'
// imports reach them through the page's import map.
TEST(WebServerEmbedded, PagesReferToHashedNames) {
    // Checks each built-in page. If a page has scripts, the import map must be the first script
    // tag. Each quoted string beginning with /assets/ is either a key of the import map or a
    // reference to an asset's hashed name.
    const zp_web_catalogue &catalogue = zp_web_embedded_catalogue();
    ASSERT_FALSE(catalogue.pages.empty());
    for (const zp_web_asset *page : catalogue.pages) {
        SCOPED_TRACE(page->path);
        const std::string html(reinterpret_cast<const char *>(page->data), page->size);
        const bool has_scripts = html.find("<script") != std::string::npos;
        const size_t import_map = html.find("<script type=\"importmap\">");
        EXPECT_EQ(import_map != std::string::npos, has_scripts);
        if (has_scripts) {
            EXPECT_EQ(html.find("<script"), import_map);  // before every script
        }
        size_t references = 0;
        for (size_t at = html.find("\"/assets/"); at != std::string::npos;
             at = html.find("\"/assets/", at + 1)) {
            const std::string name = html.substr(at + 1, html.find('"', at + 1) - at - 1);
            SCOPED_TRACE(name);
            // at is the opening quote, so the closing quote is at at + name.size() + 1 and the
            // character after it is at + 2. For example, with at 10 and a 12-character name, the
            // closing quote is at 23 and the colon of a map key would be at 24.
            if (html.compare(at + name.size() + 2, 1, ":") == 0) {  // a key of the import map
                const zp_web_asset *asset = zp_web_catalogue_find_asset(catalogue, name);
                ASSERT_NE(asset, nullptr);
                // The four extra characters are the colon, the space and the two quotes around the
                // hashed name the key maps to.
                EXPECT_EQ(html.compare(at + name.size() + 2,
                                       std::string_view(asset->hashed_path).size() + 4,
                                       std::string(": \"") + asset->hashed_path + "\""),
                          0);
            } else {
                // Outside the import map, an asset name must be a hashed name found in the
                // catalogue, and every page must contain at least one.
                EXPECT_NE(zp_web_catalogue_find_hashed_asset(catalogue, name), nullptr);
                ++references;
            }
        }
        EXPECT_GT(references, 0u);
    }
}

// The embedded interface as a browser meets it: the pages are revalidated,
// the hashed names are kept for good, the plain names still answer and are
// revalidated, and the gzip copy goes to clients that accept it.
TEST_F(WebServerTest, EmbeddedFilesCarryCachingHeadersAndNegotiateGzip) {
    // A null catalogue makes the server fall back to the built-in one. The test takes its expected
    // bodies and tags from that catalogue.
    zp_web_server_set_catalogue(nullptr);
    const zp_web_catalogue &catalogue = zp_web_embedded_catalogue();
    // A page gets no-cache and a weak ETag built from its hash.
    const zp_web_asset *map_page = zp_web_catalogue_find_page(catalogue, "map");
    ASSERT_NE(map_page, nullptr);
    const std::string page = get("/map");
    EXPECT_EQ(header_of(page, "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(page, "ETag"), std::string("W/\"") + map_page->hash + "\"");
    EXPECT_EQ(body_of(page),
              std::string(reinterpret_cast<const char *>(map_page->data), map_page->size));

    // The largest asset with a gzip copy, by both names.
    const zp_web_asset *asset = nullptr;
    // The largest asset with a gzip copy is picked, so the compressed body is clearly smaller than
    // the plain one.
    for (const zp_web_asset *a : catalogue.assets)
        if (a->gzip_data != nullptr && (asset == nullptr || a->size > asset->size)) asset = a;
    ASSERT_NE(asset, nullptr);
    const std::string plain(reinterpret_cast<const char *>(asset->data), asset->size);
    const std::string etag = std::string("W/\"") + asset->hash + "\"";
    // The hashed name is cached for a year as immutable, while the plain name is revalidated. The
    // second of two Accept-Encoding lines still enables gzip. A matching If-None-Match gives a 304
    // with no body and no Content-Length. Every case carries the same ETag and Vary.
    struct Case {
        std::string target;
        std::string headers;
        const char *status;
        const char *cache_control;
        bool gzip;
    } cases[] = {
        {asset->hashed_path, "Accept-Encoding: gzip, deflate, br\r\n", "200 OK",
         "public, max-age=31536000, immutable", true},
        {asset->hashed_path, "", "200 OK", "public, max-age=31536000, immutable", false},
        {asset->path, "Accept-Encoding: gzip\r\n", "200 OK", "no-cache", true},
        {asset->path, "Accept-Encoding: identity\r\n", "200 OK", "no-cache", false},
        {asset->path, "Accept-Encoding: gzip;q=0\r\n", "200 OK", "no-cache", false},
        {asset->path, "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", "200 OK", "no-cache",
         true},
        {asset->path, "If-None-Match: " + etag + "\r\n", "304 Not Modified", "no-cache", false},
        {asset->path, "If-None-Match: W/\"00000000\"\r\n", "200 OK", "no-cache", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        const std::string raw = exchange(get_request_with(c.target, c.headers));
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), std::string("HTTP/1.1 ") + c.status);
        EXPECT_EQ(header_of(raw, "Cache-Control"), c.cache_control);
        EXPECT_EQ(header_of(raw, "ETag"), etag);
        EXPECT_EQ(header_of(raw, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header_of(raw, "Content-Encoding"),
                  c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
        const std::string body = body_of(raw);
        if (std::string_view(c.status) == "304 Not Modified") {
            EXPECT_EQ(body, "");
            EXPECT_EQ(header_of(raw, "Content-Length"), std::nullopt);
            continue;
        }
        EXPECT_EQ(header_of(raw, "Content-Length"), std::to_string(body.size()));
        if (c.gzip) {
            EXPECT_LT(body.size(), plain.size());
            EXPECT_EQ(gunzip(body), plain);
        } else {
            EXPECT_TRUE(body == plain) << body.size() << " bytes instead of " << plain.size();
        }
    }
    // A hash that is not the file's names nothing.
    const std::string stale =
        std::string(asset->hashed_path)
            .replace(std::string(asset->hashed_path).find(asset->hash), 8, "00000000");
    EXPECT_EQ(get(stale), response("404 Not Found", "text/html", ""));
}

// Dynamic answers are compressed on the fly for clients that accept gzip and
// when they are large enough to gain from it, and are never stored.
TEST_F(WebServerTest, ApiAnswersAreCompressedWhenAcceptedAndLarge) {
    // The plain answer is measured first and must be above the threshold that makes it worth
    // compressing.
    const std::string identity = get("/ajax/reporting_stats");
    const std::string plain = body_of(identity);
    ASSERT_GT(plain.size(), ZP_WEB_GZIP_MIN_BYTES);
    EXPECT_EQ(identity, response("200 OK", "application/json", plain));
    // Gzip is used only when the client accepts it and the answer is above the threshold. An empty
    // answer and the small stats answer stay plain. Every answer is no-store with Vary:
    // Accept-Encoding, and Content-Length is always the length of the body actually sent.
    struct Case {
        const char *target;
        const char *accept_encoding;  // null: no header
        bool gzip;
    } cases[] = {
        {"/ajax/reporting_stats", "gzip, deflate, br", true},
        {"/ajax/reporting_stats", "x-gzip", true},
        {"/ajax/reporting_stats", "identity", false},
        {"/ajax/reporting_stats", "gzip;q=0", false},
        {"/ajax/reporting_stats", nullptr, false},
        {"/ajax/zpradar/ac?status=1", "gzip", false},  // an empty answer
        {"/ajax/stats", "gzip", false},                // smaller than the threshold with no traffic
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.accept_encoding ? c.accept_encoding : "-"));
        const std::string raw = exchange(get_request_with(
            c.target, c.accept_encoding
                          ? std::string("Accept-Encoding: ") + c.accept_encoding + "\r\n"
                          : ""));
        EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(header_of(raw, "Cache-Control"), "no-store");
        EXPECT_EQ(header_of(raw, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header_of(raw, "Content-Encoding"),
                  c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
        const std::string body = body_of(raw);
        EXPECT_EQ(header_of(raw, "Content-Length"), std::to_string(body.size()));
        if (std::string_view(c.target) != "/ajax/reporting_stats") continue;
        if (c.gzip) {
            // The compressed answer must be under a quarter of the plain one, and it must inflate
            // back to the identical bytes.
            EXPECT_LT(body.size(), plain.size() / 4);
            EXPECT_EQ(gunzip(body), plain);
        } else {
            EXPECT_EQ(body, plain);
        }
    }
}

// --- request parsing ---------------------------------------------------------------------------

TEST_F(WebServerTest, RequestArrivingByteByByteIsAnsweredAlike) {
    // Each byte is sent on its own, a millisecond apart. The server must collect them all into one
    // request, answer it exactly as usual, and apply the mode change.
    const std::string request = get_request("/ajax/zpradar/ac?status=1");
    const int s = connect_to(port_);
    ASSERT_GE(s, 0);
    for (char byte : request) {
        send_all(s, std::string_view(&byte, 1));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(read_to_end(s), response("200 OK", "text/plain", ""));
    close(s);
    EXPECT_EQ(zp_settings_get_mode_ac_mode(), 7);
}

TEST_F(WebServerTest, MalformedRequestsGetNoResponse) {
    // A line that is not a request line, a bad percent escape in the path or the query, or a
    // Content-Length that is not a number each end the connection with no answer at all.
    for (const char *bytes : {"NOT HTTP AT ALL\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
                              "GET /ajax/stats?a=%zz HTTP/1.1\r\n\r\n",
                              "GET /ajax/stats HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        bool closed = false;
        EXPECT_EQ(exchange(bytes, &closed), "");
        EXPECT_TRUE(closed);
    }
}

TEST_F(WebServerTest, RequestBodyIsReadBeforeTheAnswer) {
    // The 11-byte body is read before the answer. The answer and the mode change must be the same
    // as for a request without a body.
    const std::string raw = exchange(
        "POST /ajax/zpradar/ac?status=0 HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(raw, response("200 OK", "text/plain", ""));
    EXPECT_EQ(zp_settings_get_mode_ac_mode(), 6);
}

TEST(WebServerUrl, PathIsRebuiltFromItsSegmentsAndQueryGoesToTheDictionary) {
    // Empty segments and a trailing slash are dropped, with "/" kept for the root. The scheme and
    // host of an absolute URL are dropped. In the query, %41 decodes to A and + to a space, and a
    // key without '=' has no value, so the default is returned. The last of two equal keys wins,
    // and no query items leaves the dictionary pointer null.
    struct Case {
        const char *url;
        const char *path;
        std::vector<std::pair<std::string, const char *>> items;  // null value: no '='
    } cases[] = {
        {"/ajax//stats/", "/ajax/stats", {}},
        {"/", "/", {}},
        {"//", "/", {}},
        {"/ajax/stats/", "/ajax/stats", {}},
        {"http://host:30053/map/x", "/map/x", {}},
        {"/a?", "/a", {}},
        {"/a?x=1&y=%41+b&flag", "/a", {{"x", "1"}, {"y", "A b"}, {"flag", nullptr}}},
        {"/a?k=1&k=2", "/a", {{"k", "2"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        zp_web_server_request request;
        ASSERT_TRUE(zp_web_server_request_set_url(request, c.url));
        EXPECT_EQ(request.path.value_or("<unset>"), c.path);
        EXPECT_EQ(request.query_items != nullptr, !c.items.empty());
        for (const auto &[key, value] : c.items) {
            const char *got = zp_web_server_get_query_string(request, key.c_str(), "<default>");
            EXPECT_STREQ(got, value ? value : "<default>") << key;
        }
    }
}

TEST(WebServerUrl, BadUrlsAndTooManyItemsAreRefused) {
    // Uses the default limits. 300 items are more than they allow, and a bad escape in the path or
    // the query fails too. Any failure leaves the path unset.
    zp_web_server_set_limits({});
    std::string many = "/a?";
    for (int i = 0; i < 300; ++i) many += "k" + std::to_string(i) + "=1&";
    for (const std::string &url : {std::string("/%zz"), std::string("/a?b=%z"), many}) {
        zp_web_server_request request;
        EXPECT_FALSE(zp_web_server_request_set_url(request, url)) << url.substr(0, 40);
        EXPECT_FALSE(request.path.has_value());
    }
}

// The parser must give the same answer wherever the bytes are split: the
// URL, a header or the body may arrive in pieces.
TEST(WebServerConnection, EverySplitOfARequestGivesTheSameAnswer) {
    // The request is split at every position from 1 to its full length. The first feed must ask
    // for more, and the second must finish it. Every split must parse the same path and body and
    // write the same bytes, which must be the usual answer.
    const std::string request =
        "POST /ajax/zpradar/ac?status=1&x=%41 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody";
    std::string first;
    for (size_t split = 1; split <= request.size(); ++split) {
        SCOPED_TRACE(split);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        {
            // The connection is given one end of a socket pair, and its answer is read from the
            // other end.
            zp_web_server_connection connection(pair[0]);
            const bool more = connection.feed({request.data(), split});
            if (split < request.size()) {
                EXPECT_TRUE(more);
                EXPECT_FALSE(connection.feed({request.data() + split, request.size() - split}));
            }
            EXPECT_TRUE(connection.answered());
            EXPECT_EQ(connection.request().path.value_or(""), "/ajax/zpradar/ac");
            EXPECT_EQ(connection.request().body, "body");
        }
        // pair[0] is closed only after the connection's scope has ended. read_to_end then sees the
        // end of the stream and does not have to wait out its 1 s limit.
        close(pair[0]);
        std::string got = read_to_end(pair[1], nullptr, 1s);
        close(pair[1]);
        if (split == 1) first = got;
        EXPECT_EQ(got, first);
    }
    EXPECT_EQ(first, response("200 OK", "text/plain", ""));
}

// --- limits
// ---------------------------------------------------------------------------------------

TEST_F(WebServerTest, OversizedRequestIsDroppedWithOneLogLine) {
    // 60,000 bytes of padding keep the request under 65,536 bytes, while 70,000 push it over. The
    // large request is dropped unanswered, so the mode set by the first request stays at 7.
    const std::string small_padding(60000, 'a');
    const std::string large_padding(70000, 'a');
    EXPECT_EQ(
        exchange("GET /ajax/zpradar/ac?status=1 HTTP/1.1\r\nX-Pad: " + small_padding + "\r\n\r\n"),
        response("200 OK", "text/plain", ""));
    bool closed = false;
    EXPECT_EQ(
        exchange("GET /ajax/zpradar/ac?status=0 HTTP/1.1\r\nX-Pad: " + large_padding + "\r\n\r\n",
                 &closed),
        "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(zp_settings_get_mode_ac_mode(), 7);
    const std::string logged = log_text();
    const std::string line = "Web server request is larger than 65536 bytes";
    const size_t at = logged.find(line);
    // The oversize line must appear exactly once. A second find starting just past the first must
    // come up empty.
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(logged.find(line, at + 1), std::string::npos);
}

TEST_F(WebServerTest, IdleConnectionsNeitherBlockRequestsNorOutliveTheTimeout) {
    // 200 connections open and never send anything. The number the server holds must stay within
    // twice max_connections, and a real request must still be answered within a second.
    zp_web_server_limits limits;
    limits.read_timeout_ms = 1500;
    zp_web_server_set_limits(limits);
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int s = connect_to(port_);
        ASSERT_GE(s, 0);
        idle.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(zp_web_server_connection_count(), 2 * limits.max_connections);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/ajax/zpradar/ac?status=1"), response("200 OK", "text/plain", ""));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // Every idle connection is closed by the time-out (or was dropped to make
    // room) and no connection thread is left.
    EXPECT_TRUE(wait_until([] { return zp_web_server_connection_count() == 0; }, 4s));
    for (int s : idle) {
        bool closed = false;
        EXPECT_EQ(read_to_end(s, &closed, 2s), "");
        EXPECT_TRUE(closed);
        close(s);
    }
}

TEST_F(WebServerTest, ARequestTooSlowToArriveIsCutAtTheTimeout) {
    // One byte is sent, then the test waits up to 100 ms for the server to close, so the 58-byte
    // request would take about 5.8 s to arrive. The connection must be cut no earlier than about
    // 500 ms and well before 2 s, which shows the time-out runs from the start of the request and
    // is not reset by each new byte.
    zp_web_server_limits limits;
    limits.read_timeout_ms = 500;
    zp_web_server_set_limits(limits);
    const int s = connect_to(port_);
    ASSERT_GE(s, 0);
    const std::string request = get_request("/ajax/zpradar/ac?status=1");
    const auto started = std::chrono::steady_clock::now();
    bool refused = false;
    for (char byte : request) {
        // A failed send, or a socket that becomes readable (which is what a close looks like),
        // means the server has ended the connection.
        if (send(s, &byte, 1, MSG_NOSIGNAL) != 1) {
            refused = true;
            break;
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            refused = true;
            break;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_to_end(s), "");
    close(s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_NE(zp_settings_get_mode_ac_mode(), 7);
}

TEST_F(WebServerTest, WhenEverySlotIsAnsweringNewConnectionsAreClosedAtOnce) {
    // With only two slots, two clients that ask for the 8 MiB asset and read nothing fill both. A
    // third connection must be closed at once with no answer, and its command must not run.
    zp_web_server_limits limits;
    limits.max_connections = 2;
    limits.send_timeout_secs = 3;
    zp_web_server_set_limits(limits);
    // Two clients ask for a large asset and read nothing, so both answers stall.
    std::vector<int> stalled;
    for (int i = 0; i < 2; ++i) {
        const int s = connect_to(port_, 4096);
        ASSERT_GE(s, 0);
        send_all(s, get_request("/assets/large.txt"));
        stalled.push_back(s);
    }
    ASSERT_TRUE(wait_until([] { return zp_web_server_connection_count() == 2; }));
    std::this_thread::sleep_for(200ms);

    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(get_request("/ajax/zpradar/ac?status=1"), &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_NE(zp_settings_get_mode_ac_mode(), 7);

    // The stalled answers give up after the send time-out; the slots free up.
    EXPECT_TRUE(wait_until([] { return zp_web_server_connection_count() == 0; }, 8s));
    EXPECT_EQ(get("/ajax/zpradar/ac?status=1"), response("200 OK", "text/plain", ""));
    for (int s : stalled) close(s);
}

TEST_F(WebServerTest, AClientReadingATrickleIsCutAtTheAnswerTimeout) {
    // The client reads at most 2 KiB every 2 ms, about 1 MB/s, so the 8 MiB asset would take
    // around 8 s. The 1 s answer time-out must end the connection between 0.9 and 2.5 s, before
    // the whole asset has arrived.
    zp_web_server_limits limits;
    limits.answer_timeout_secs = 1;
    zp_web_server_set_limits(limits);
    const int s = connect_to(port_, 4096);
    ASSERT_GE(s, 0);
    send_all(s, get_request("/assets/large.txt"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([] { return zp_web_server_connection_count() == 1; }));
    // Reads a little, often: the answer always progresses, but slowly. The
    // connection thread must end at the deadline.
    std::chrono::steady_clock::duration answered_for{};
    size_t received = 0;
    // Leaves the loop when the server's connection count drops to zero, when recv reports a close,
    // or after 20 s at most.
    for (;;) {
        if (zp_web_server_connection_count() == 0) {
            answered_for = std::chrono::steady_clock::now() - started;
            break;
        }
        char buffer[2048];
        const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
        std::this_thread::sleep_for(2ms);
        if (std::chrono::steady_clock::now() - started > 20s) break;
    }
    close(s);
    EXPECT_LT(received, kLargeAsset.size());
    EXPECT_GT(answered_for, 900ms);
    EXPECT_LT(answered_for, 2500ms);
}

// A listening socket on a free port, as another program holding the web port.
int occupy_port(int *port) {
    // Binds port 0 on every local address, so the kernel picks a free port. The port number is
    // read back with getsockname. Listening on it makes the server's bind on the same port fail
    // with "address in use".
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(blocker, 1) != 0)
        return -1;
    socklen_t length = sizeof(a);
    getsockname(blocker, reinterpret_cast<sockaddr *>(&a), &length);
    *port = ntohs(a.sin_port);
    return blocker;
}

// Moves on by one character after each match, so overlapping matches are counted too.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class WebServerListenerTest : public ::testing::Test {
  protected:
    // No server is started here. Each test sets its own port, starts the server, and must stop it
    // itself. A 100 ms bind retry makes the retries quick enough to observe.
    void SetUp() override {
        char pattern[] = "/tmp/zp_web_listener_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        zp_settings_set_defaults();
        zp_init_thread_state_manager();
        log_ = zp_log_init("rudozori-log", dir_.c_str(), 86400, 604800);
        ASSERT_NE(log_, nullptr);
        zp_client_log = log_.get();
        zp_web_server_limits limits;
        limits.bind_retry_ms = 100;
        zp_web_server_set_limits(limits);
    }
    void TearDown() override {
        zp_client_log = nullptr;
        log_.reset();
        zp_web_server_set_limits({});
        zp_settings_set_defaults();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string log_text() { return zp_log_get_contents_copy(log_.get()).value_or(""); }

    std::string dir_;
    std::unique_ptr<zp_log> log_;
};

TEST_F(WebServerListenerTest, APortInUseIsRetriedUntilItIsFree) {
    int port = 0;
    const int blocker = occupy_port(&port);
    ASSERT_GE(blocker, 0);
    // The server is pointed at the occupied port. It must keep retrying while bound_port stays -1
    // and its thread state stays ACTIVE.
    zp_settings_set_web_server_port(port);
    std::thread server(zp_init_web_server, nullptr);

    // Retried every 100 ms here, but logged once: the next line would come after a minute.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(zp_web_server_bound_port(), -1);
    EXPECT_EQ(zp_get_thread_state(ZP_WEB_SERVER_THREAD), ZP_THREAD_STATE_ACTIVE);
    // In 700 ms, several retries happen at 100 ms apart, but the failure is logged only once.
    EXPECT_EQ(count_of(log_text(), "Web Server failed to start with error: Address already in use"),
              1u)
        << log_text();

    // Once the port is free, a later retry must bind it within 2 s and answer a request as usual.
    close(blocker);
    EXPECT_TRUE(wait_until([port] { return zp_web_server_bound_port() == port; }, 2s));
    const int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, get_request("/ajax/zpradar/ac?status=1"));
    EXPECT_EQ(read_to_end(s), response("200 OK", "text/plain", ""));
    close(s);

    // This fixture's TearDown does not stop the server, so the test stops it, joins it and checks
    // that it reached INACTIVE.
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_TERMINATING);
    server.join();
    EXPECT_EQ(zp_get_thread_state(ZP_WEB_SERVER_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_TRUE(wait_until([] { return zp_web_server_connection_count() == 0; }));
}

TEST_F(WebServerListenerTest, RetriesAreLoggedOncePerIntervalAndEndOnTerminate) {
    // With retries every 50 ms and a log line at most every 300 ms, 1000 ms allows about four
    // lines: one at the start, then near 300, 600 and 900 ms. The 3 to 5 range leaves room for
    // timing jitter.
    zp_web_server_limits limits;
    limits.bind_retry_ms = 50;
    limits.bind_retry_log_ms = 300;
    zp_web_server_set_limits(limits);
    int port = 0;
    const int blocker = occupy_port(&port);
    ASSERT_GE(blocker, 0);
    zp_settings_set_web_server_port(port);
    std::thread server(zp_init_web_server, nullptr);
    std::this_thread::sleep_for(1000ms);
    const size_t lines = count_of(log_text(), "Web Server failed to start with error");
    EXPECT_GE(lines, 3u);
    EXPECT_LE(lines, 5u);

    // The server must notice the terminate request within a second even while it is in its
    // bind-retry loop, and it ends with no port bound.
    const auto asked = std::chrono::steady_clock::now();
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_TERMINATING);
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(zp_get_thread_state(ZP_WEB_SERVER_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_EQ(zp_web_server_bound_port(), -1);
    close(blocker);
}

// The embedded catalogue holds every file under rudozori/assets with its
// bytes: pages by name (with their references to assets rewritten to the
// hashed names), the rest under /assets/.
TEST(WebServerEmbedded, EveryAssetFileIsEmbeddedUnchanged) {
    // Walks the asset folder of the source tree. vendor.txt, hidden files and backup files ending
    // in ~ are skipped. A top-level HTML file under pages/ is found by its stem, and every other
    // file by "/assets/" plus its relative path. If the folder does not exist, only the final
    // bound is checked.
    const fs::path root = fs::path(ZP_SOURCE_DIR) / "rudozori" / "assets";
    const zp_web_catalogue &catalogue = zp_web_embedded_catalogue();
    size_t files = 0;
    if (fs::exists(root)) {
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), root).generic_string();
            const std::string name = entry.path().filename();
            if (relative == "vendor.txt" || name.starts_with(".") || name.ends_with("~")) continue;
            SCOPED_TRACE(relative);
            ++files;
            const zp_web_asset *found = nullptr;
            if (relative.starts_with("pages/") && relative.ends_with(".html") &&
                relative.find('/', 6) == std::string::npos) {
                found = zp_web_catalogue_find_page(catalogue, entry.path().stem().string());
            } else {
                const std::string served = "/assets/" + relative;
                for (const zp_web_asset *a : catalogue.assets)
                    if (served == a->path) found = a;
            }
            ASSERT_NE(found, nullptr);
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            // Compared whole, reported by size: the files can be large.
            std::string embedded(reinterpret_cast<const char *>(found->data), found->size);
            // A page has no hashed name. Removing its import map and mapping hashed names back to
            // plain paths should give back the source file.
            if (found->hashed_path == nullptr) {
                // A page: only its references to hashed names and the import map
                // that sends its scripts' imports there were added.
                const size_t import_map = embedded.find("<script type=\"importmap\">");
                if (import_map != std::string::npos) {
                    const std::string end = "</script>\n";
                    // Erases from the import map's opening tag through the first "</script>\n"
                    // after it.
                    embedded.erase(import_map,
                                   embedded.find(end, import_map) + end.size() - import_map);
                }
                for (const zp_web_asset *a : catalogue.assets) {
                    const std::string hashed = a->hashed_path;
                    // The search resumes at the same position because the plain path has replaced
                    // the hashed name there, so no occurrence is skipped.
                    for (size_t at = embedded.find(hashed); at != std::string::npos;
                         at = embedded.find(hashed, at))
                        embedded.replace(at, hashed.size(), a->path);
                }
            }
            EXPECT_TRUE(embedded == bytes) << "embedded " << embedded.size() << " bytes, file "
                                           << bytes.size() << " bytes (rebuild after editing?)";
        }
    }
    // Every source file counted must have had its own entry, so there can be no more files than
    // entries in the catalogue.
    EXPECT_LE(files, catalogue.assets.size() + catalogue.pages.size());
}

TEST(WebServerEmbedded, ContentTypesByExtension) {
    // Only the last extension decides, so .js.map is JSON. Extensions are compared
    // case-insensitively, as the .PNG case shows. A path with no extension is
    // application/octet-stream.
    struct Case {
        const char *path;
        const char *type;
    } cases[] = {
        {"/assets/a.html", "text/html"},          {"/assets/a.css", "text/css"},
        {"/assets/a.js", "text/javascript"},      {"/assets/a.json", "application/json"},
        {"/assets/a.svg", "image/svg+xml"},       {"/assets/a.png", "image/png"},
        {"/assets/a.ico", "image/x-icon"},        {"/assets/a.woff2", "font/woff2"},
        {"/assets/a.woff", "font/woff"},          {"/assets/a.txt", "text/plain"},
        {"/assets/A.PNG", "image/png"},           {"/assets/a.geojson", "application/geo+json"},
        {"/assets/a.js.map", "application/json"}, {"/assets/noext", "application/octet-stream"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(zp_web_content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
