/*
 * Tests the data proxy, which builds a JSON payload of recently seen aircraft and receiver
 * metadata, posts it gzip-compressed over HTTP to the upload host, reads the answer and applies
 * the settings and commands it carries. The fixture resets settings, counters, thread states and
 * the aircraft list before each test. It also swaps the restart and update actions for fakes that
 * only record their calls. Tests follow the stages in order: request header and host parsing,
 * payload contents, reading and applying responses, a whole exchange against a one-shot server
 * thread on loopback, and finally the proxy thread's loop. Console output is captured so refusal
 * lines can be checked.
 */
#include "data/zp_http_data_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace {

using json = nlohmann::ordered_json;

// Fixed clock pair. A snapshot_at(kMono) payload maps monotonic kMono to UTC kUtc, so start time
// kMono - 100 becomes kUtc - 100.
constexpr zp_timestamp kMono = 10000.0;
constexpr zp_timestamp kUtc = 1700000000.75;

// A synced clock snapshot pairing monotonic time mono with UTC utc. Tests pass a later mono to
// build a payload at a later moment.
zp_ntp_state_snapshot snapshot_at(zp_timestamp mono, zp_timestamp utc = kUtc) {
    return {ZP_NTP_SYNC_STATE_SYNCED, utc, mono};
}

template <typename Fn>
std::string captured_stdout_of(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Globals shared by all tests, so SetUp resets them before each one.
int restart_calls = 0;
bool restart_result = true;
bool fake_restart() {
    ++restart_calls;
    return restart_result;
}
std::vector<std::string> update_hosts;
void fake_update(const std::optional<std::string> &host, const std::optional<std::string> &,
                 const std::optional<std::string> &, zp_update_channel channel) {
    // Records the host, or "(none)" when absent, and marks any channel other than http, so both
    // can be checked in one string.
    update_hosts.push_back(host.value_or("(none)") +
                           (channel == zp_update_channel::http ? "" : " (not http)"));
}

class DataProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        // The since-time kMono - 10 opens the payload window after that point. The polar time
        // kMono - 100 keeps polar data from being due at kMono.
        zp_settings_set_defaults();
        zp_stats_reset_counters();
        zp_data_stats.total_overview_packets_sent = 0;
        zp_data_stats.executable_start_ts = kMono - 100;
        zp_data_stats.last_overview_payload_ts = kMono - 10;
        zp_data_stats.last_polar_payload_ts = kMono - 100;
        zp_data_proxy_did_change_connection_credentials = false;
        zp_init_thread_state_manager();
        zp_empty_aircraft_list();
        restart_calls = 0;
        restart_result = true;
        update_hosts.clear();
        // Restart and update requests from the server reach these fakes instead of restarting the
        // process or downloading anything.
        zp_data_proxy_response_actions = {fake_restart, fake_update};
    }
    void TearDown() override {
        zp_empty_aircraft_list();
        zp_settings_set_defaults();
    }

    // An aircraft the upload view reports: seen at mono with enough messages.
    static void add_aircraft(uint32_t address, zp_timestamp seen, int messages = 6) {
        // The default of six messages is enough for the aircraft to be reported, while
        // PayloadMetadataInOrder shows five is not. Fields are written under the list mutex.
        zp_add_aircraft(address);
        std::lock_guard lock(zp_aircraft_list_mutex);
        zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
        a->last_seen_time = seen;
        a->messages = messages;
    }
};

// --- request ----------------------------------------------------------------------------

TEST_F(DataProxy, RequestHeaderIsExact) {
    // The header is compared byte for byte: gzip content encoding, closing after one answer, and a
    // blank line ending the header.
    EXPECT_EQ(zp_data_proxy_request_header("data.zephra.net", 1234),
              "POST /ng-client/share.php HTTP/1.1\r\nHost: data.zephra.net\r\n"
              "Content-Type: text/json\r\nContent-Length: 1234\r\nConnection: Close\r\n"
              "Content-Encoding: gzip\r\n\r\n");
    // A host with a port goes into the Host line exactly as given.
    EXPECT_TRUE(contains(zp_data_proxy_request_header("h:8080", 0),
                         "Host: h:8080\r\nContent-Type: text/json\r\nContent-Length: 0\r\n"));
}

TEST_F(DataProxy, UploadHostTakesAnOptionalPort) {
    const struct {
        const char *text;
        // port is text and defaults to "80". header is the Host value, which carries the port only
        // when one was written.
        const char *host, *port, *header;  // null host: refused
    } cases[] = {
        {"data.zephra.net", "data.zephra.net", "80", "data.zephra.net"},
        {"127.0.0.1:8080", "127.0.0.1", "8080", "127.0.0.1:8080"},
        {" localhost:1 ", "localhost", "1", "localhost:1"},
        {"h:65535", "h", "65535", "h:65535"},
        {"", nullptr, nullptr, nullptr},
        {":80", nullptr, nullptr, nullptr},
        {"h:0", nullptr, nullptr, nullptr},
        {"h:65536", nullptr, nullptr, nullptr},
        {"h:", nullptr, nullptr, nullptr},
        {"h:8x", nullptr, nullptr, nullptr},
        {"a b", nullptr, nullptr, nullptr},
        {"-h.net", nullptr, nullptr, nullptr},
        {"a..b", nullptr, nullptr, nullptr},
    };
    // Every refused text prints a verbose line naming upload_host. The refusals cover ports
    // outside 1 to 65535, empty or non-numeric ports, inner spaces, a leading hyphen and an empty
    // label.
    for (const auto &c : cases) {
        std::optional<zp_upload_host> parsed;
        const std::string out =
            captured_stdout_of([&] { parsed = zp_data_proxy_parse_upload_host(c.text); });
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_TRUE(contains(out, "[V] upload_host")) << c.text << out;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->header, c.header);
    }
}

TEST_F(DataProxy, EndpointChecks) {
    const struct {
        const char *host, *domains;
        bool inside;
    } cases[] = {
        {"mlat.zephra.net", "zephra.net", true},
        {"ZEPHRA.NET", "zephra.net", true},
        {"a.b.zephra.net.", "other.org, zephra.net", true},
        {"evilzephra.net", "zephra.net", false},
        {"zephra.net.evil.com", "zephra.net", false},
        {"localhost", "localhost", true},
        {"127.0.0.1", "localhost,127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"", "zephra.net", false},
        {"zephra.net", "", false},
    };
    // Matching ignores case and a trailing dot and accepts a comma-separated list with spaces. The
    // domain must start at a label boundary, so a name that merely ends in the same letters, or
    // continues past the domain with more labels, is outside. An empty host or an empty list never
    // matches.
    for (const auto &c : cases)
        EXPECT_EQ(zp_data_proxy_host_in_domains(c.host, c.domains), c.inside)
            << c.host << " in " << c.domains;

    // Conversion truncates toward zero, maps NaN to 0 and clamps out-of-range values to the int
    // limits.
    EXPECT_EQ(zp_saturating_int(std::nan("")), 0);
    EXPECT_EQ(zp_saturating_int(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(zp_saturating_int(-1e300), std::numeric_limits<int>::min());
    EXPECT_EQ(zp_saturating_int(2.9), 2);
    EXPECT_EQ(zp_saturating_int(-2.9), -2);

    // Brackets inside strings do not count, even after an escaped quote. The first document nests
    // four levels (an object and three arrays), the last only one. The second nests four, which
    // exceeds a limit of 3.
    EXPECT_TRUE(zp_data_proxy_json_depth_ok(R"({"a":[[["]]]]]]]"]]]})", 4));
    EXPECT_FALSE(zp_data_proxy_json_depth_ok(R"({"a":[[[1]]]})", 3));
    EXPECT_TRUE(zp_data_proxy_json_depth_ok(R"({"a":"\"[[[[["})", 1));
}

TEST_F(DataProxy, NoUploadWhileReplayingOrUntrusted) {
    const struct {
        int connection;
        zp_ntp_sync_state sync;
        bool upload;
    } cases[] = {
        {ZP_CONNECTION_TYPE_TCP, ZP_NTP_SYNC_STATE_SYNCED, true},
        {ZP_CONNECTION_TYPE_SERIAL, ZP_NTP_SYNC_STATE_UNSYNCED, true},
        {ZP_CONNECTION_TYPE_TCP, ZP_NTP_SYNC_STATE_UNTRUSTED, false},
        {ZP_CONNECTION_TYPE_FILE, ZP_NTP_SYNC_STATE_SYNCED, false},
        {ZP_CONNECTION_TYPE_FILE, ZP_NTP_SYNC_STATE_UNTRUSTED, false},
    };
    // Replaying from a file never uploads, nor does an untrusted clock. An unsynced clock still
    // allows uploads from a live source.
    for (const auto &c : cases)
        EXPECT_EQ(zp_data_proxy_should_upload(c.connection, c.sync), c.upload)
            << c.connection << " " << c.sync;
}

// Both upload settings must survive a load, a save and a reload from the saved JSON.
TEST_F(DataProxy, UploadSettingsAreLoadedAndSaved) {
    ASSERT_TRUE(zp_load_config_text(
        R"({"upload_host":"127.0.0.1:8080","service_domains":"localhost, zephra.net"})"));
    EXPECT_EQ(zp_settings_get_upload_host_copy(), "127.0.0.1:8080");
    EXPECT_EQ(zp_settings_get_service_domains_copy(), "localhost, zephra.net");
    const json saved = json::parse(zp_settings_get_json_copy(false, false));
    EXPECT_EQ(saved["upload_host"], "127.0.0.1:8080");
    EXPECT_EQ(saved["service_domains"], "localhost, zephra.net");
    zp_settings_set_defaults();
    ASSERT_TRUE(zp_load_config_text(saved.dump()));
    EXPECT_EQ(zp_settings_get_upload_host_copy(), "127.0.0.1:8080");
    EXPECT_EQ(zp_settings_get_service_domains_copy(), "localhost, zephra.net");
}

// --- payload ----------------------------------------------------------------------------

TEST_F(DataProxy, PayloadMetadataInOrder) {
    zp_settings_set_user_sharecode("abc123");
    zp_settings_set_user_latitude(51.5);
    zp_settings_set_user_longitude(-0.25);
    zp_settings_set_data_format(ZP_RECEIVER_FORMAT_30003);
    zp_settings_set_is_gps_valid(true);
    // Only the first aircraft qualifies: it has six messages and was seen at kMono - 1, after the
    // since-time kMono - 10 set in SetUp.
    add_aircraft(0x4840D6, kMono - 1);
    add_aircraft(0x3C6586, kMono - 1, 5);   // too few messages
    add_aircraft(0x3C6587, kMono - 20);     // seen before the last upload

    // total starts at 99 to show that the call overwrites it with the number of aircraft in the
    // payload.
    size_t total = 99;
    const auto text = zp_generate_proxy_payload(&total, snapshot_at(kMono));
    ASSERT_TRUE(text);
    const json doc = json::parse(*text);
    // The ordered_json alias keeps keys in document order, so aircraft_list being first and the
    // metadata key order can be checked.
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "aircraft_list");
    EXPECT_EQ(total, 1u);
    EXPECT_TRUE(doc["aircraft_list"].contains("4840D6"));
    const json &meta = doc["metadata"];
    std::vector<std::string> keys;
    for (const auto &item : meta.items()) keys.push_back(item.key());
    std::vector<std::string> expected = {"sharecode", "client_version", "client_architecture",
                                         "start_time", "lat", "lon", "data_format", "utc_ts",
                                         "gps_valid"};
    // local_ip appears only when an address is found, and then right after sharecode.
    if (meta.contains("local_ip")) expected.insert(expected.begin() + 1, "local_ip");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(meta["sharecode"], "abc123");
    EXPECT_EQ(meta["client_version"], "5.0.161");
    EXPECT_EQ(meta["client_architecture"], "linux");
    EXPECT_EQ(meta["start_time"], 1699999900);  // floor of kUtc - 100
    EXPECT_EQ(meta["lat"], 51.5);
    EXPECT_EQ(meta["lon"], -0.25);
    EXPECT_EQ(meta["data_format"], 3);
    // utc_ts is kUtc floored: 1700000000.75 becomes 1700000000.
    EXPECT_EQ(meta["utc_ts"], 1700000000);
    EXPECT_EQ(meta["gps_valid"], true);
    // Building the payload moves the since-time to now, so the next payload holds only aircraft
    // seen after kMono.
    EXPECT_EQ(zp_data_stats.last_overview_payload_ts, kMono);

    // A ZP Radar unit says so; a client that may not update says that.
    zp_settings_set_is_zpradar_unit(true);
    zp_settings_set_is_update_allowed(false);
    const json second = json::parse(*zp_generate_proxy_payload(&total, snapshot_at(kMono + 10)));
    EXPECT_EQ(second["metadata"]["is_zp_radar"], true);
    EXPECT_EQ(second["metadata"]["update_allowed"], false);
    EXPECT_EQ(total, 0u);  // nothing seen since the previous payload
}

TEST_F(DataProxy, PolarDataAtMostOnceEvery7200Seconds) {
    // Polar data go out only when more than 7200 s have passed since the last polar payload, and
    // each send moves that time. Exactly 7200 is not enough and 7200.5 is. The next is then due
    // only after kMono + 14400.5, so 14400.5 is refused and 14401 accepted.
    zp_data_stats.last_polar_payload_ts = kMono;
    const struct {
        zp_timestamp at;
        bool polar;
    } steps[] = {{kMono + 10, false}, {kMono + 7200, false}, {kMono + 7200.5, true},
                 {kMono + 7210, false}, {kMono + 14400.5, false}, {kMono + 14401, true}};
    // Sets one cell so the grid has a known value at polar_data[3][10].
    zp_stats_set_polar_distance(10, 3, 42.0);
    for (const auto &s : steps) {
        const json doc = json::parse(*zp_generate_proxy_payload(nullptr, snapshot_at(s.at)));
        EXPECT_EQ(doc["metadata"].contains("polar_3d"), s.polar) << s.at;
        if (s.polar) {
            ASSERT_TRUE(doc["metadata"]["polar_3d"].is_string());
            // polar_3d is JSON text stored as a string, so it is parsed a second time.
            const json polar = json::parse(doc["metadata"]["polar_3d"].get<std::string>());
            EXPECT_EQ(polar["polar_data"][3][10], 42);
            EXPECT_EQ(doc["metadata"].back(), doc["metadata"]["polar_3d"]);  // last member
        }
    }
}

// --- response ---------------------------------------------------------------------------

TEST_F(DataProxy, ResponseReaderNeedsAWholeResponse) {
    // Content-Length 16 is the length of {"success":true}.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
    const struct {
        const char *name;
        std::vector<std::string> pieces;  // "" = the server closed
        bool ok, complete;
        const char *body;
    } cases[] = {
        {"whole", {head + "{\"success\":true}"}, true, true, "{\"success\":true}"},
        {"byte by byte then close", {head.substr(0, 5), head.substr(5) + "{\"success\"", ":true}", ""},
         true, true, "{\"success\":true}"},
        {"bytes after the response", {head + "{\"success\":true}HTTP/1.1 garbage\r\n\r\n"},
         true, true, "{\"success\":true}"},
        {"until the server closes", {"HTTP/1.1 200 OK\r\n\r\n{\"a\":", "1}", ""}, true, true,
         "{\"a\":1}"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}x\r\n0\r\n\r\n"},
         true, true, "{}x"},
        {"closed before anything", {""}, false, false, ""},
        {"closed in the head", {"HTTP/1.1 200 OK\r\nContent-", ""}, false, false, ""},
        {"body cut short", {head + "{\"succ", ""}, false, false, "{\"succ"},
        {"garbage", {"\x01\x02garbage\r\n\r\n"}, false, false, ""},
        {"incomplete, still open", {head + "{\"succ"}, true, false, "{\"succ"},
    };
    // Pieces are fed in order, stopping at the first error. An empty piece means the server
    // closed: that completes a body without a length but fails one cut short.
    for (const auto &c : cases) {
        zp_data_proxy_response_reader reader;
        bool ok = true;
        std::string error;
        for (const auto &piece : c.pieces) {
            ok = reader.feed(piece, &error);
            if (!ok) break;
        }
        // ok false means a parse error, and complete true means a whole message was read. Bytes
        // after a complete message are ignored.
        EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
        EXPECT_EQ(reader.complete(), c.complete) << c.name;
        EXPECT_EQ(reader.response().body, c.body) << c.name;
        if (!ok) {
            // Error texts have the form name -> description, as the loopback test's expected lines
            // show.
            EXPECT_TRUE(contains(error, " -> ")) << c.name << error;
        }
    }
}

TEST_F(DataProxy, ResponseBodyIsCapped) {
    zp_data_proxy_response_reader reader;
    std::string error;
    ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\n\r\n", &error));
    // The cap, 4194304, is four blocks of 1 MiB, so the loop fills the body exactly to the cap.
    const std::string block(1024 * 1024, ' ');
    for (size_t i = 0; i < ZP_DATA_PROXY_MAX_BODY / block.size(); ++i)
        ASSERT_TRUE(reader.feed(block, &error)) << i;
    bool ok = true;
    const std::string out = captured_stdout_of([&] {
        // One more byte overflows the cap and fails in the body callback. The later feed leaves
        // the body at the cap.
        ok = reader.feed("x", &error);
        reader.feed("y", &error);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(error, "HPE_CB_body")) << error;
    EXPECT_TRUE(contains(out, "larger than 4194304 bytes; refused")) << out;
    EXPECT_EQ(reader.response().body.size(), ZP_DATA_PROXY_MAX_BODY);
}

TEST_F(DataProxy, SuccessAndFailureAnswers) {
    // A successful answer clears the failure count, here from 200 to 0. With no payload it touches
    // no setting and prints nothing.
    zp_data_stats.total_send_failures = 200;
    zp_settings_set_lock_config(true);
    zp_settings_set_data_proxy_sleep_time(30);
    std::string out = captured_stdout_of([] { zp_data_proxy_apply_response(R"({"success":true})"); });
    EXPECT_EQ(zp_data_stats.total_send_failures, 0);
    EXPECT_TRUE(zp_settings_get_lock_config());  // no payload: nothing changes
    EXPECT_EQ(zp_settings_get_data_proxy_sleep_time(), 30);
    EXPECT_EQ(out, "");

    // A failed answer prints the server's payload text but does not count as a send failure. In
    // configuration mode it prints nothing at all.
    zp_data_stats.total_send_failures = 7;
    out = captured_stdout_of(
        [] { zp_data_proxy_apply_response(R"({"success":false,"payload":"x"})"); });
    EXPECT_TRUE(contains(out, "[!] Data upload failed with error: 'x'")) << out;
    EXPECT_EQ(zp_data_stats.total_send_failures, 7);
    zp_settings_set_in_configuration_mode(true);
    out = captured_stdout_of(
        [] { zp_data_proxy_apply_response(R"({"success":false,"payload":"x"})"); });
    EXPECT_EQ(out, "");

    // A body that is no JSON is reported, not counted, and changes nothing.
    for (const char *bad : {"", "{\"success\":", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]"}) {
        // The bad bodies are empty, a cut-off object, and a deeply nested array. Each is reported
        // and none changes the failure count.
        out = captured_stdout_of([bad] { zp_data_proxy_apply_response(bad); });
        EXPECT_TRUE(contains(out, "[!] Failed to parse response from Zephra server: ")) << out;
        EXPECT_EQ(zp_data_stats.total_send_failures, 7);
    }
}

TEST_F(DataProxy, TenthTransmittedPayloadClearsTheOverviewCounters) {
    zp_settings_set_is_zpradar_unit(true);  // the GPS watchdog counts on a ZP Radar unit
    // At 9 a success leaves the counters alone, while at 10 it clears packets, positions and bytes
    // to 0. Each success without a valid GPS fix raises the without-GPS count from 0 to 1.
    for (int32_t sent : {9, 10}) {
        zp_data_stats.total_overview_packets_sent = sent;
        zp_data_stats.total_overview_positions_sent = 55;
        zp_data_stats.total_overview_bytes_sent = 777;
        zp_data_stats.total_overview_packets_sent_without_gps = 0;
        zp_data_proxy_apply_response(R"({"success":true})");
        EXPECT_EQ(zp_data_stats.total_overview_packets_sent, sent == 10 ? 0 : 9);
        EXPECT_EQ(zp_data_stats.total_overview_positions_sent, sent == 10 ? 0u : 55u);
        EXPECT_EQ(zp_data_stats.total_overview_bytes_sent, sent == 10 ? 0u : 777u);
        EXPECT_EQ(zp_data_stats.total_overview_packets_sent_without_gps, 1);
    }
}

TEST_F(DataProxy, PayloadMembersChangeSettings) {
    // Each case starts from the same state: configuration locked, MLAT on, a
    // 30 s interval, no location, an MLAT endpoint "m.zephra.net".
    const struct {
        const char *name;
        const char *payload;
        bool lock, mlat;
        int rate;
        double lat;
        const char *mlat_endpoint;
        bool mlat_restarted;
        const char *stream;  // data_proxy_stream_endpoint, null = unset
        const char *line;    // a line the output must hold, or null for none at all
    } cases[] = {
        {"not an object", R"("x")", true, true, 30, 0, "m.zephra.net", false, nullptr,
         "[V] Ignoring an upload response whose payload is not an object"},
        {"array", R"([1,2])", true, true, 30, 0, "m.zephra.net", false, nullptr, "not an object"},
        {"empty object", R"({})", false, false, 10, 0, "m.zephra.net", false, nullptr, nullptr},
        {"flags", R"({"lock_config":1,"mlat_enabled":2.5,"upload_rate":60})", true, true, 60, 0,
         "m.zephra.net", false, nullptr, nullptr},
        {"flag 0.9 is off", R"({"lock_config":0.9,"mlat_enabled":"1"})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, nullptr},
        {"huge numbers saturate", R"({"lock_config":1e300,"upload_rate":1e300})", true, false,
         3600, 0, "m.zephra.net", false, nullptr, "[V] Upload rate 2147483647 s"},
        {"negative rate", R"({"upload_rate":-5})", false, false, 10, 0, "m.zephra.net", false,
         nullptr, nullptr},
        {"rate below one", R"({"upload_rate":0.5})", false, false, 10, 0, "m.zephra.net", false,
         nullptr, nullptr},
        {"hint", R"({"hint_lat":48.5,"hint_lon":2.25})", false, false, 10, 48.5, "m.zephra.net",
         false, nullptr, nullptr},
        {"hint needs both", R"({"hint_lat":48.5})", false, false, 10, 0, "m.zephra.net", false,
         nullptr, nullptr},
        {"hint off the globe", R"({"hint_lat":91,"hint_lon":2})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, "[V] Ignoring a location hint outside the globe"},
        {"tls_server alone", R"({"tls_server":"s.zephra.net"})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, nullptr},
        {"tls_server with port", R"({"tls_server":"s.zephra.net","tls_server_port":"443"})",
         false, false, 10, 0, "m.zephra.net", false, "s.zephra.net", nullptr},
        {"tls_server elsewhere", R"({"tls_server":"evil.com","tls_server_port":"443"})", false,
         false, 10, 0, "m.zephra.net", false, nullptr,
         "[V] Ignoring the stream server from the upload host: 'evil.com' is outside"},
        {"tls_server bad port", R"({"tls_server":"s.zephra.net","tls_server_port":"70000"})",
         false, false, 10, 0, "m.zephra.net", false, nullptr, "is not 1 to 65535"},
        {"tls_server empty", R"({"tls_server":"","tls_server_port":"443"})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, "'' is not a host name"},
        {"same mlat_server", R"({"mlat_server":"m.zephra.net"})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, nullptr},
        {"new mlat_server", R"({"mlat_server":"n.zephra.net"})", false, false, 10, 0,
         "n.zephra.net", true, nullptr, nullptr},
        {"mlat_server elsewhere", R"({"mlat_server":"n.evil.com"})", false, false, 10, 0,
         "m.zephra.net", false, nullptr, "[V] Ignoring the MLAT server from the upload host"},
    };
    // An object payload sets lock, MLAT and rate on every answer: absent or unusable members give
    // off, off and 10 s, while a payload that is not an object leaves all three alone. Numbers act
    // as flags after truncation, so 0.9 is off and 2.5 on, and a string is never a flag. Rates
    // below 1 give 10, and a saturated 1e300 gives 3600 after a verbose line.
    for (const auto &c : cases) {
        zp_settings_set_defaults();
        zp_init_thread_state_manager();
        zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
        zp_settings_set_lock_config(true);
        zp_settings_set_is_mlat_enabled(true);
        zp_settings_set_data_proxy_sleep_time(30);
        zp_settings_set_mlat_endpoint("m.zephra.net");
        // Each payload is wrapped in a successful answer.
        const std::string body = std::string(R"({"success":true,"payload":)") + c.payload + "}";
        const std::string out = captured_stdout_of([&] { zp_data_proxy_apply_response(body); });
        EXPECT_EQ(zp_settings_get_lock_config(), c.lock) << c.name;
        EXPECT_EQ(zp_settings_get_is_mlat_enabled(), c.mlat) << c.name;
        EXPECT_EQ(zp_settings_get_data_proxy_sleep_time(), c.rate) << c.name;
        EXPECT_EQ(zp_settings_get_user_latitude(), c.lat) << c.name;
        EXPECT_EQ(zp_settings_get_mlat_endpoint_copy().value_or(""), c.mlat_endpoint) << c.name;
        // A changed MLAT server puts the MLAT thread into RESTARTING. The same server, or one
        // outside the service domains, leaves it ACTIVE.
        EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD) == ZP_THREAD_STATE_RESTARTING,
                  c.mlat_restarted)
            << c.name;
        EXPECT_EQ(zp_settings_get_data_proxy_stream_endpoint_copy().value_or(""),
                  c.stream ? c.stream : "")
            << c.name;
        // A stream server with its port switches the upload channel to the stream.
        const bool switched = c.stream != nullptr;
        EXPECT_EQ(zp_settings_get_data_proxy_connection_type(),
                  switched ? ZP_DATA_PROXY_CONNECTION_TYPE_STREAM
                           : ZP_DATA_PROXY_CONNECTION_TYPE_POST)
            << c.name;
        // The flag is cleared after each case because SetUp runs only once for the whole table.
        EXPECT_EQ(zp_data_proxy_did_change_connection_credentials.load(), switched) << c.name;
        zp_data_proxy_did_change_connection_credentials = false;
        // With no expected line the output must be empty, so any stray log line fails the case.
        if (c.line)
            EXPECT_TRUE(contains(out, c.line)) << c.name << "\n" << out;
        else
            EXPECT_EQ(out, "") << c.name;
    }
}

TEST_F(DataProxy, HintOnlyWhileTheLocationIsInvalid) {
    // A location is already valid here, so the hint must leave it unchanged.
    zp_settings_set_user_latitude(51.5);
    zp_settings_set_user_longitude(-0.25);
    zp_data_proxy_apply_payload(json::parse(R"({"hint_lat":10,"hint_lon":20})"));
    EXPECT_EQ(zp_settings_get_user_latitude(), 51.5);
    EXPECT_EQ(zp_settings_get_user_longitude(), -0.25);
}

TEST_F(DataProxy, FirstMlatServerDoesNotRestartTheMlatThread) {
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The endpoint starts unset, so setting it is not a change and the thread stays ACTIVE.
    zp_data_proxy_apply_payload(json::parse(R"({"mlat_server":"m.zephra.net"})"));
    EXPECT_EQ(zp_settings_get_mlat_endpoint_copy(), "m.zephra.net");
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_ACTIVE);
}

TEST_F(DataProxy, ServiceDomainsSettingDecides) {
    // Only the configured domains count. With localhost alone, the server under the default
    // domains is refused and the endpoint stays unset.
    zp_settings_set_service_domains("localhost");
    zp_data_proxy_apply_payload(json::parse(R"({"mlat_server":"m.zephra.net"})"));
    EXPECT_FALSE(zp_settings_get_mlat_endpoint_copy());
    zp_data_proxy_apply_payload(json::parse(R"({"mlat_server":"localhost"})"));
    EXPECT_EQ(zp_settings_get_mlat_endpoint_copy(), "localhost");
}

TEST_F(DataProxy, RestartUpdateAndMetadataCommands) {
    std::string out = captured_stdout_of(
        [] { zp_data_proxy_apply_payload(json::parse(R"({"restart_client":1})")); });
    EXPECT_EQ(restart_calls, 1);
    EXPECT_TRUE(contains(out, "[-] Remote request to restart client received")) << out;
    restart_result = false;
    out = captured_stdout_of(
        [] { zp_data_proxy_apply_payload(json::parse(R"({"restart_client":5})")); });
    EXPECT_TRUE(contains(out, "[-] Remote request to restart client failed")) << out;
    zp_data_proxy_apply_payload(json::parse(R"({"restart_client":0})"));
    EXPECT_EQ(restart_calls, 2);

    out = captured_stdout_of([] {
        // Only the update whose host is inside the service domains reaches the action, on the http
        // channel. The other is logged and dropped.
        zp_data_proxy_apply_payload(json::parse(
            R"({"update_request":{"host":"dl.zephra.net","path":"/a.tgz","md5":"00"}})"));
        zp_data_proxy_apply_payload(
            json::parse(R"({"update_request":{"host":"dl.evil.com","path":"/a.tgz"}})"));
    });
    EXPECT_EQ(update_hosts, std::vector<std::string>{"dl.zephra.net"});
    EXPECT_TRUE(contains(out, "[V] Ignoring the update host from the upload host: 'dl.evil.com'"))
        << out;

    add_aircraft(0x4840D6, kMono);
    // The four strings fill reg, flightno, route and type of the tracked aircraft, and only that
    // aircraft is checked.
    zp_data_proxy_apply_payload(json::parse(
        R"({"aircraft_metadata":{"4840D6":["G-ABCD","BA123","LHR-JFK","B744"],"ABCDEF":["x"]}})"));
    // The lock is held to the end of the test while the fields are read.
    std::lock_guard lock(zp_aircraft_list_mutex);
    const zp_aircraft *a = zp_find_aircraft(0x4840D6, nullptr, false);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->reg, "G-ABCD");
    EXPECT_STREQ(a->flightno, "BA123");
    EXPECT_STREQ(a->route, "LHR-JFK");
    EXPECT_STREQ(a->type, "B744");
}

// --- a whole exchange over loopback ------------------------------------------------------

// A TCP socket bound to a free loopback port, which is stored in *port.
int bound_loopback_socket(int *port) {
    // The address is zero-initialised, so binding with port 0 lets the kernel pick a free port,
    // which getsockname reads back.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Accepts one connection, reads the request up to the end of its body, sends
// answer and closes. Keeps what it read.
class OneShotHost {
  public:
    // The socket listens before the thread starts, so a client that connects as soon as port() is
    // known is queued even before accept runs.
    explicit OneShotHost(std::string answer) : answer_(std::move(answer)) {
        fd_ = bound_loopback_socket(&port_);
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    // join waits until serve has handled one connection, so each test must make one request before
    // the host goes out of scope.
    ~OneShotHost() {
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string request;

  private:
    // Reads until the header is complete plus Content-Length more bytes. 16 is the length of
    // "Content-Length: " and 4 that of the blank line, so a header ending at offset 100 with a
    // length of 50 wants 154 bytes. A closed or failed connection ends the loop early.
    void serve() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        size_t want = std::string::npos;
        while (want == std::string::npos || request.size() < want) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
            const size_t end = request.find("\r\n\r\n");
            const size_t cl = request.find("Content-Length: ");
            if (want == std::string::npos && end != std::string::npos && cl != std::string::npos)
                want = end + 4 + std::stoul(request.substr(cl + 16));
        }
        // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE in the test
        // process.
        send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(c);
    }
    int fd_;
    int port_ = 0;
    std::string answer_;
    std::thread thread_;
};

// Binds a free port and then closes it, leaving a port where nothing listens, so connections there
// are refused.
int closed_port() {
    int port = 0;
    close(bound_loopback_socket(&port));
    return port;
}

TEST_F(DataProxy, ExchangeCountsOnlyIncompleteAnswersAsFailures) {
    // The payload sets a 7 s rate, which shows whether the answer was applied.
    const std::string ok_body = R"({"success":true,"payload":{"upload_rate":7}})";
    const std::string ok_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok_body.size()) + "\r\n\r\n";
    const struct {
        const char *name;
        std::string answer;
        int failures;
        int rate;
        const char *line;
    } cases[] = {
        {"complete", ok_head + ok_body, 0, 7, nullptr},
        {"bytes after it", ok_head + ok_body + "\r\n\r\nHTTP/1.1 500 x\r\n", 0, 7, nullptr},
        {"cut short", ok_head + ok_body.substr(0, 20), 1, 30,
         "[V] Failed to parse zp_post_proxy_data response: HPE_INVALID_EOF_STATE -> "},
        {"closed at once", "", 1, 30, "Failed to parse zp_post_proxy_data response"},
        {"garbage", "\x16\x03\x01 not http\r\n\r\n", 1, 30,
         "Failed to parse zp_post_proxy_data response: HPE_"},
    };
    // Every case transmits the request, so packets, positions and the since-time advance even when
    // the answer is bad. A complete answer, even with bytes after it, resets the failure count to
    // 0 and applies its rate. An incomplete or unparsable one raises the count from 3 to 4 and
    // keeps the 30 s rate.
    for (const auto &c : cases) {
        zp_stats_reset_counters();
        zp_data_stats.total_send_failures = 3;
        zp_data_stats.total_overview_packets_sent = 0;
        zp_data_stats.last_overview_payload_ts = kMono;
        zp_settings_set_data_proxy_sleep_time(30);
        // Seen at kMono + 1, after the since-time kMono, so the payload holds exactly one
        // aircraft.
        add_aircraft(0x4840D6, kMono + 1);
        OneShotHost host(c.answer);
        zp_settings_set_upload_host("127.0.0.1:" + std::to_string(host.port()));
        const std::string out = captured_stdout_of([] { zp_post_proxy_data(snapshot_at(kMono + 5)); });
        EXPECT_EQ(zp_data_stats.total_send_failures, c.failures ? 4 : 0) << c.name << out;
        EXPECT_EQ(zp_settings_get_data_proxy_sleep_time(), c.rate) << c.name;
        EXPECT_EQ(zp_data_stats.total_overview_packets_sent, 1) << c.name;
        EXPECT_EQ(zp_data_stats.total_overview_positions_sent, 1u) << c.name;
        if (c.line) {
            EXPECT_TRUE(contains(out, c.line)) << c.name << "\n" << out;
        }
        // Transmitted: the next payload starts from this one.
        EXPECT_EQ(zp_data_stats.last_overview_payload_ts, kMono + 5) << c.name;
        zp_empty_aircraft_list();
        if (c.failures) continue;
        const size_t end = host.request.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string body = host.request.substr(end + 4);
        // The recorded header must equal the one built for this host and the received body length.
        EXPECT_EQ(host.request.substr(0, end + 4),
                  zp_data_proxy_request_header("127.0.0.1:" + std::to_string(host.port()),
                                               body.size()));
        // The body is the gzip stream, and unpacking it recovers the JSON checked below.
        const auto plain = gunzip(std::span(reinterpret_cast<const uint8_t *>(body.data()),
                                            body.size()));
        ASSERT_TRUE(plain);
        const json doc = json::parse(std::string(plain->begin(), plain->end()));
        EXPECT_TRUE(doc["aircraft_list"].contains("4840D6"));
        // Bytes sent counts header and body together, which is everything the server read.
        EXPECT_EQ(zp_data_stats.total_overview_bytes_sent, host.request.size());
    }
}

TEST_F(DataProxy, NothingTransmittedKeepsTheSinceTimeAndFailuresReachThePolicy) {
    // The port is closed, so the connection fails before anything is sent.
    zp_settings_set_upload_host("127.0.0.1:" + std::to_string(closed_port()));
    zp_data_stats.last_polar_payload_ts = kMono - 8000;  // polar data are due
    std::string out = captured_stdout_of([] { zp_post_proxy_data(snapshot_at(kMono)); });
    EXPECT_TRUE(contains(out, "[V] Failed to establish a data proxy connection. Receiver data "
                              "cannot be sent!"))
        << out;
    // With nothing transmitted, both since-times keep their old values, so the next payload still
    // covers the failed interval and the due polar data stay due.
    EXPECT_EQ(zp_data_stats.last_overview_payload_ts, kMono - 10);
    EXPECT_EQ(zp_data_stats.last_polar_payload_ts, kMono - 8000);
    EXPECT_EQ(zp_data_stats.total_send_failures, 1);
    EXPECT_EQ(zp_data_stats.total_overview_packets_sent, 0);

    // An aircraft seen during the failed interval is in the next payload.
    add_aircraft(0x4840D6, kMono - 5);
    size_t total = 0;
    zp_generate_proxy_payload(&total, snapshot_at(kMono + 10));
    EXPECT_EQ(total, 1u);

    // 360 consecutive failures only count; the 361st reports.
    zp_settings_set_upload_host("bad host");
    // Makes 359 more failed calls, 360 in all with the first, and the count grows silently up to
    // there.
    out = captured_stdout_of([] {
        for (int i = 1; i < 360; ++i) zp_post_proxy_data(snapshot_at(kMono + 10));
    });
    EXPECT_EQ(zp_data_stats.total_send_failures, 360);
    EXPECT_FALSE(contains(out, "Failed to upload plane data after")) << out.substr(0, 300);
    // The 361st call prints the advice with 360 tries and leaves the count at 0.
    out = captured_stdout_of([] { zp_post_proxy_data(snapshot_at(kMono + 10)); });
    EXPECT_TRUE(contains(out, "[!] Failed to upload plane data after 360 tries, suggest contacting"))
        << out;
    EXPECT_EQ(zp_data_stats.total_send_failures, 0);
}

}  // namespace

namespace {

// Polls every 10 ms until the deadline, then checks once more so a state reached just at the end
// still counts.
bool wait_for_state(zp_thread_state state, double seconds) {
    const zp_timestamp end = zp_current_monotonic_time_secs() + seconds;
    while (zp_current_monotonic_time_secs() < end) {
        if (zp_get_thread_state(ZP_DATA_PROXY_THREAD) == state) return true;
        zp_sleep(10);
    }
    return zp_get_thread_state(ZP_DATA_PROXY_THREAD) == state;
}

TEST_F(DataProxy, ThreadRestartsAndStopsPromptlyAndPrunes) {
    {
        std::lock_guard lock(zp_ntp_mutex);
        // A default NTP state is untrusted, so the loop runs without uploading, as the zero packet
        // count at the end confirms.
        ntp_state = zp_ntp_state{};  // untrusted: no upload
    }
    zp_settings_set_upload_host("127.0.0.1:" + std::to_string(closed_port()));
    // A 1 s timeout and a sighting 10 s old make the aircraft due for pruning on the first pass.
    zp_settings_set_aircraft_timeout(1);
    add_aircraft(0x4840D6, zp_current_monotonic_time_secs() - 10);
    std::string out;
    testing::internal::CaptureStdout();
    std::thread proxy([] { zp_init_data_proxy(nullptr); });
    ASSERT_TRUE(wait_for_state(ZP_THREAD_STATE_ACTIVE, 2));
    // The first interval prunes, although the clock is untrusted and nothing is uploaded.
    for (int i = 0; i < 100 && zp_find_aircraft(0x4840D6, nullptr, true) != nullptr; ++i)
        zp_sleep(10);
    // The loop above allows up to 100 polls of 10 ms, giving the first pass one second to prune.
    EXPECT_EQ(zp_find_aircraft(0x4840D6, nullptr, true), nullptr);
    // Asked to restart in the middle of its 10 s pause, it starts a new pass at once.
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_RESTARTING);
    // A restart request during the 10 s pause must bring the thread back to ACTIVE within 1 s.
    EXPECT_TRUE(wait_for_state(ZP_THREAD_STATE_ACTIVE, 1));
    const zp_timestamp stop = zp_current_monotonic_time_secs();
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_TERMINATING);
    proxy.join();
    // Termination must also cut the pause short: the join has to finish within 1 s and leave the
    // thread INACTIVE.
    EXPECT_LT(zp_current_monotonic_time_secs() - stop, 1.0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_TRUE(contains(out, "[-] Data proxy is shutting down")) << out;
    EXPECT_EQ(zp_data_stats.total_overview_packets_sent, 0);
}

}  // namespace
