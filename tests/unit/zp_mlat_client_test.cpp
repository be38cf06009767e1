/*
 * Tests the MLAT client end to end without a server. It covers byte stuffing and framing, popping
 * whole packets off a receive buffer, and handling the server's tracking lists and results. It
 * also covers buffering Mode S messages and clock-sync packets, the send path over a socket pair,
 * the overview JSON and endpoint parsing. The MlatClient fixture empties the aircraft table and
 * opens a connection before each test, then closes it and resets the settings after. Tests
 * therefore run in the order opened, handle, buffer, take. They share global state: the aircraft
 * table guarded by zp_aircraft_list_mutex, the settings, and the MLAT thread state.
 */
#include "mlat/zp_mlat_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "formats/zp_beast_format.h"
#include "inc/zp_networking_tls.h"
#include "inc/zp_thread_manager.h"
#include "zp_aircraft_manager.h"
#include "zp_helpers.h"
#include "zp_settings_manager.h"

namespace {

using nlohmann::ordered_json;
using bytes = std::vector<uint8_t>;

// Runs fn while gtest captures stdout and returns what was printed; every log check in this file
// depends on the code under test writing its messages to stdout.
template <typename Fn>
std::string captured_stdout_of(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Turns a JSON text into its on-the-wire packet; the result is unwrapped with value(), so these
// tests assume encoding always succeeds.
bytes wire(const std::string &json) { return zp_mlat_encode_packet(json).value(); }

// Pops until nothing more comes off the buffer; the JSON texts in order.
std::vector<std::string> pop_all(bytes &buffer) {
    std::vector<std::string> texts;
    // The loop stops only on a pop that yields no packet and consumes nothing. A dropped bad
    // packet consumes bytes without yielding text, so it does not end the loop, and good packets
    // behind it are still collected.
    for (;;) {
        auto popped = zp_mlat_pop_packet_from_buffer(buffer);
        if (popped.packet)
            texts.push_back(*popped.packet);
        else if (!popped.consumed)
            return texts;
    }
}

// A JSON text whose packet carries a doubled 0x10, and the offset of the pair's first byte.
std::pair<std::string, size_t> text_with_stuffed_eop() {
    // Tries "[\"w\",[0]]", "[\"w\",[1]]", and so on until an encoded packet holds a doubled 0x10.
    // k starts at 1 to skip the start byte, and k + 2 < size keeps the pair clear of the final end
    // byte. The loop has no bound, so it relies on some i producing such a pair.
    for (int i = 0;; ++i) {
        const std::string json = "[\"w\",[" + std::to_string(i) + "]]";
        const bytes packet = wire(json);
        for (size_t k = 1; k + 2 < packet.size(); ++k)
            if (packet[k] == 0x10 && packet[k + 1] == 0x10) return {json, k};
    }
}

TEST(MlatFraming, StuffingDoublesMarkersAndIsUndone) {
    // From the cases, a stuffed packet is 0x11, the body with each 0x10 and 0x11 doubled, then
    // 0x10. For example, body {0x10, 0x10} becomes 0x11, four 0x10, and the closing 0x10.
    const struct {
        bytes body, stuffed;
    } cases[] = {
        {{0x01, 0x10, 0x11, 0x02}, {0x11, 0x01, 0x10, 0x10, 0x11, 0x11, 0x02, 0x10}},
        {{}, {0x11, 0x10}},
        {{0x10, 0x10}, {0x11, 0x10, 0x10, 0x10, 0x10, 0x10}},
        {{0x11}, {0x11, 0x11, 0x11, 0x10}},
        {{0x00, 0xFF}, {0x11, 0x00, 0xFF, 0x10}},
    };
    for (const auto &c : cases) {
        const bytes stuffed = zp_mlat_stuffed_val_copy(c.body);
        EXPECT_EQ(stuffed, c.stuffed);
        // Drops the leading start byte and trailing end byte so destuffing sees only the escaped
        // body.
        const bytes inner(stuffed.begin() + 1, stuffed.end() - 1);
        EXPECT_EQ(zp_mlat_destuffed_val_copy(inner), c.body);
    }
    // A doubling byte without its partner is copied as it is.
    EXPECT_EQ(zp_mlat_destuffed_val_copy(bytes{0x01, 0x10}), (bytes{0x01, 0x10}));
}

TEST(MlatFraming, PacketsComeOffTheBufferWhole) {
    bytes buffer = wire("[\"w\",[1]]");
    const bytes second = wire("[\"s\",[2]]");
    buffer.insert(buffer.end(), second.begin(), second.end());
    EXPECT_EQ(pop_all(buffer), (std::vector<std::string>{"[\"w\",[1]]", "[\"s\",[2]]"}));
    EXPECT_TRUE(buffer.empty());

    // An incomplete packet waits for its end marker.
    bytes part = wire("[\"w\",[3]]");
    // Removing the final end byte leaves an incomplete packet; the pop must consume nothing, which
    // the unchanged size confirms.
    part.pop_back();
    const size_t size = part.size();
    EXPECT_TRUE(pop_all(part).empty());
    EXPECT_EQ(part.size(), size);
}

TEST(MlatFraming, EverySplitOfAStreamGivesEveryPacketOnce) {
    const auto [json, pair_at] = text_with_stuffed_eop();
    // The stuffed text appears twice with another packet between, so cuts inside both copies and
    // across packet boundaries are all tried.
    const std::vector<std::string> texts = {json, "[\"r\",[]]", json};
    bytes stream;
    for (const auto &t : texts) {
        const bytes p = wire(t);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    // For every cut from 0 to the full length, pops from the prefix, appends the rest and pops
    // again. The two harvests together must give each text exactly once. This holds only if a pop
    // never consumes part of a packet.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        bytes buffer(stream.begin(), stream.begin() + static_cast<long>(cut));
        std::vector<std::string> got = pop_all(buffer);
        buffer.insert(buffer.end(), stream.begin() + static_cast<long>(cut), stream.end());
        for (auto &t : pop_all(buffer)) got.push_back(std::move(t));
        EXPECT_EQ(got, texts) << "cut at " << cut;
        EXPECT_TRUE(buffer.empty()) << "cut at " << cut;
    }
    // The cut that matters most: right after the first half of a doubled 0x10.
    bytes buffer = wire(json);
    const bytes rest(buffer.begin() + static_cast<long>(pair_at) + 1, buffer.end());
    buffer.resize(pair_at + 1);
    EXPECT_TRUE(pop_all(buffer).empty());
    EXPECT_EQ(buffer.size(), pair_at + 1);
    buffer.insert(buffer.end(), rest.begin(), rest.end());
    EXPECT_EQ(pop_all(buffer), std::vector<std::string>{json});
}

// Each lead is junk placed before a good packet. The junk is dropped with its log line, and the
// good packet still comes off within the same pop_all, leaving the buffer empty.
TEST(MlatFraming, BadPacketsAreDroppedAndThoseBehindThemHandledAtOnce) {
    const bytes good = wire("[\"w\",[7]]");
    const struct {
        const char *name;
        bytes lead;
        const char *log;
    } cases[] = {
        {"no start marker", {0x10, 0x10, 0x10}, "but no SOP marker"},
        {"garbage before the start", {0x41, 0x42, 0x10}, "(3) in the MLAT buffer, but no SOP"},
        {"not gzip", {0x11, 0x01, 0x02, 0x03, 0x10}, "gunzip failed"},
    };
    for (const auto &c : cases) {
        bytes buffer = c.lead;
        buffer.insert(buffer.end(), good.begin(), good.end());
        std::vector<std::string> got;
        const std::string log = captured_stdout_of([&] { got = pop_all(buffer); });
        EXPECT_EQ(got, std::vector<std::string>{"[\"w\",[7]]"}) << c.name;
        EXPECT_TRUE(contains(log, c.log)) << c.name << ": " << log;
        EXPECT_TRUE(buffer.empty()) << c.name;
    }
}

TEST(MlatFraming, APacketThatInflatesTooFarIsDropped) {
    // One byte over ZP_MLAT_MAX_PACKET_TEXT. The test only shows that this packet yields no text
    // while the "[]" packet behind it still arrives.
    const std::string huge(ZP_MLAT_MAX_PACKET_TEXT + 1, ' ');
    bytes buffer = wire(huge);
    const bytes good = wire("[]");
    buffer.insert(buffer.end(), good.begin(), good.end());
    std::vector<std::string> got;
    captured_stdout_of([&] { got = pop_all(buffer); });
    EXPECT_EQ(got, std::vector<std::string>{"[]"});
}

class MlatClient : public ::testing::Test {
  protected:
    // The table is emptied before the connection opens so each test starts with no aircraft and
    // fresh per-connection state.
    void SetUp() override {
        zp_empty_aircraft_list();
        zp_mlat_connection_opened();
    }
    void TearDown() override {
        // Resets the share code, MLAT, GPS unit and GPS validity settings so a test that changes
        // them does not affect the next one.
        zp_mlat_connection_closed();
        zp_empty_aircraft_list();
        zp_settings_set_user_sharecode(std::nullopt);
        zp_settings_set_is_mlat_enabled(false);
        zp_settings_set_has_gps_unit(false);
        zp_settings_set_is_gps_valid(false);
    }

    static zp_aircraft *add(uint32_t address) {
        zp_add_aircraft(address);
        return zp_find_aircraft(address, nullptr, true);
    }
    // Every handled packet gets the times 5000 and 1.7e9. The results test shows how a result's
    // own time is mapped against these two values.
    static void handle(const std::string &json) { zp_mlat_handle_packet(json, 5000, 1.7e9); }
    // Reads both flags under the table mutex. The entry is dereferenced without a null check, so
    // the address must already be in the table.
    static std::pair<bool, bool> flags(uint32_t address) {
        std::lock_guard lock(zp_aircraft_list_mutex);
        const zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
        return {a->tracking_for_mlat, a->tracking_for_mlat_clock_sync};
    }
    // Builds a 112-bit frame whose first four bytes are 0x8D and the 24-bit address, with the rest
    // zero. For example, 0xABCDEF gives "*8dabcdef" followed by zeros in the avr text.
    static zp_modes_message frame(uint32_t address, int altitude) {
        zp_modes_message m;
        m.msgbits = 112;
        m.decimal_adshex = address;
        m.altitude = altitude;
        m.msg = {0x8D, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address)};
        return m;
    }
};

TEST_F(MlatClient, TrackingListsSetOneFlagAndClearBoth) {
    add(0xA); add(0xB); add(0xC);
    // After this "s" list, 0xA (10) carries only the clock-sync flag.
    handle(R"(["s",[10,12]])");
    EXPECT_EQ(flags(0xA), std::make_pair(false, true));
    // 0xD is not in the table; the clock-sync flags all go.
    handle(R"(["w",[10,13,11]])");
    // A "w" list sets the MLAT flag on its listed addresses and clears the clock-sync flag
    // everywhere. 0xC had clock-sync from the "s" list and now has neither flag.
    EXPECT_EQ(flags(0xA), std::make_pair(true, false));
    EXPECT_EQ(flags(0xB), std::make_pair(true, false));
    EXPECT_EQ(flags(0xC), std::make_pair(false, false));
    // Elements that are no address are skipped, the rest applies.
    handle(R"(["what",[12,"11",-1,16777216,1e300,null]])");
    EXPECT_EQ(flags(0xB), std::make_pair(false, false));
    EXPECT_EQ(flags(0xC), std::make_pair(true, false));
    EXPECT_EQ(zp_find_aircraft(0xD, nullptr, true), nullptr);
}

TEST_F(MlatClient, MalformedAndUnknownPacketsChangeNothing) {
    add(0xA);
    handle(R"(["w",[10]])");
    const struct {
        const char *json;
        const char *log;  // nullptr: dropped without a line
    } cases[] = {
        {R"(["w",10])", "Malformed MLAT msg of type: 'w'"},
        {R"(["s"])", "Malformed MLAT msg of type: 's'"},
        {R"(["x",[10]])", "Unknown MLAT msg type: 'x'"},
        {R"(["",[10]])", "Unknown MLAT msg type: ''"},
        {R"({"w":[10]})", nullptr},
        {R"([10,[10]])", nullptr},
        {R"(["w",[10)", nullptr},
        {"", nullptr},
    };
    // Every case must leave 0xA at the state from the first "w" list. A two-element list with a
    // string type logs a line. A non-array packet, a non-string type, truncated JSON or empty text
    // is dropped silently.
    for (const auto &c : cases) {
        const std::string log = captured_stdout_of([&] { handle(c.json); });
        if (c.log)
            EXPECT_TRUE(contains(log, c.log)) << c.json << ": " << log;
        else
            EXPECT_TRUE(log.empty()) << c.json << ": " << log;
        EXPECT_EQ(flags(0xA), std::make_pair(true, false)) << c.json;
    }
}

TEST_F(MlatClient, ResultsAreValidatedBeforeTheyReachTheTable) {
    const struct {
        const char *result;
        bool applied;
    } cases[] = {
        {"[10, 51.5, -0.5, 35000, 90, 450, -500, 1699999990]", true},
        {"[10, 51.5, -0.5, 35000, 90, 450, -500, 1699999990, 1]", true},
        {"[10, 91, -0.5, 35000, 90, 450, -500, 1699999990]", false},
        {"[10, 51.5, 180.5, 35000, 90, 450, -500, 1699999990]", false},
        {"[16777216, 51.5, -0.5, 35000, 90, 450, -500, 1699999990]", false},
        {"[-1, 51.5, -0.5, 35000, 90, 450, -500, 1699999990]", false},
        {"[10, 51.5, -0.5, null, 90, 450, -500, 1699999990]", false},
        {"[10, 51.5, -0.5, 35000, 90, 450, -500]", false},
        {"[10, 51.5, -0.5, \"35000\", 90, 450, -500, 1699999990]", false},
        {"{\"a\": 10}", false},
    };
    for (const auto &c : cases) {
        // The table is rebuilt each round so mlat_seen_time starts at 0 and a rejected result is
        // visible as that 0.
        zp_empty_aircraft_list();
        add(10);
        std::string log = captured_stdout_of([&] {
            // Rejected results include latitude 91, longitude 180.5, an address outside 0 to
            // 16777215, a null or string altitude, seven elements and an object. A ninth element
            // is accepted.
            zp_mlat_handle_packet(std::string("[\"r\",[") + c.result + "]]", 5000, 1700000000);
        });
        std::lock_guard lock(zp_aircraft_list_mutex);
        const zp_aircraft *a = zp_find_aircraft(10, nullptr, false);
        if (c.applied) {
            EXPECT_TRUE(log.empty()) << c.result << ": " << log;
            // 4990 = 5000 - (1700000000 - 1699999990): the result's age against the second
            // argument is subtracted from the first.
            EXPECT_DOUBLE_EQ(a->mlat_seen_time, 4990) << c.result;
            EXPECT_DOUBLE_EQ(a->position.lat, 51.5);
            EXPECT_DOUBLE_EQ(a->position.lon, -0.5);
            EXPECT_EQ(a->mlat_altitude, 35000);
            EXPECT_EQ(a->mlat_heading, 90);
            EXPECT_EQ(a->mlat_speed, 450);
            EXPECT_EQ(a->mlat_vert_rate, -500);
        } else {
            EXPECT_TRUE(contains(log, "Dropped 1 malformed MLAT result")) << c.result << ": " << log;
            EXPECT_EQ(a->mlat_seen_time, 0) << c.result;
        }
    }
    // A payload that is no list at all gets its line too.
    EXPECT_TRUE(contains(captured_stdout_of([] { handle(R"(["r",{}])"); }),
                         "Malformed MLAT msg of type: 'r'"));
}

TEST_F(MlatClient, OnlyRequestedAircraftAreBufferedWhileConnected) {
    zp_aircraft *a = add(0xABCDEF);
    add(0xABCDE0);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        a->bFlags |= ZP_MODES_FLAG_POSITION_VALID;
        a->position.lat = 50.25;
        a->position.lon = 8.5;
    }
    // Frame "1" comes before the "w" list, so it is not buffered. Frame "4" has altitude 0 and
    // frame "5" has no table entry, so those are refused as well.
    zp_mlat_buffer_modes_packet(frame(0xABCDEF, 30000), "1");  // not asked for yet
    // 11259375 and 11259360 are the decimal forms of 0xABCDEF and 0xABCDE0.
    handle(R"(["w",[11259375,11259360]])");
    zp_mlat_buffer_modes_packet(frame(0xABCDEF, 30000), "2");
    zp_mlat_buffer_modes_packet(frame(0xABCDE0, 31000), "3");
    zp_mlat_buffer_modes_packet(frame(0xABCDEF, 0), "4");       // no altitude
    zp_mlat_buffer_modes_packet(frame(0x123456, 30000), "5");   // not in the table
    zp_mlat_buffer_modes_packet(frame(0xABCDEF, 30100), "6");
    const auto batch = zp_mlat_take_modes_messages();
    EXPECT_EQ(batch.dropped, 0u);
    // Entries are grouped by upper-case address under "r_1". Only the aircraft with a valid
    // position gets its latitude and longitude between the avr text and the timestamp.
    const ordered_json expected = ordered_json::parse(R"({"r_1": {
        "ABCDEF": [["*8dabcdef00000000000000000000;", 50.25, 8.5, "2"],
                   ["*8dabcdef00000000000000000000;", 50.25, 8.5, "6"]],
        "ABCDE0": [["*8dabcde000000000000000000000;", "3"]]}})");
    EXPECT_EQ(zp_mlat_modes_packet_json(batch.messages), expected);
    // Comparing the dumped text as well pins the exact serialised bytes, including key order and
    // number formatting.
    EXPECT_EQ(zp_mlat_modes_packet_json(batch.messages).dump(), expected.dump());
    EXPECT_TRUE(zp_mlat_take_modes_messages().messages.empty());

    // Disconnected: nothing is buffered, and a new connection starts from nothing.
    zp_mlat_connection_closed();
    EXPECT_EQ(flags(0xABCDEF), std::make_pair(false, false));
    zp_mlat_buffer_modes_packet(frame(0xABCDEF, 30000), "7");
    zp_mlat_connection_opened();
    EXPECT_TRUE(zp_mlat_take_modes_messages().messages.empty());
}

TEST_F(MlatClient, BeastFramesEnterTheBufferWithTheReceiversTime) {
    // DF17 airborne position of 40621D at 38,000 ft, counter 0x0102030405 (12 MHz).
    const auto frame_bytes = [] {
        // The frame bytes are '3', a six-byte counter 0x000102030405, a 0x80 byte, then the 14
        // message bytes.
        std::vector<uint8_t> p = {'3', 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80};
        for (const uint8_t b : {0x8D, 0x40, 0x62, 0x1D, 0x58, 0xC3, 0x82, 0xD6, 0x90, 0xC8, 0xAC,
                                0x28, 0x63, 0xA7})
            p.push_back(b);
        return p;
    }();
    const struct {
        bool mlat_enabled, has_gps_unit, gps_valid;
        const char *timestamp;  // a regular expression; nullptr: not buffered
    } cases[] = {
        {true, false, false, "^4328719365$"},
        {false, false, false, nullptr},
        {true, true, false, nullptr},
        {true, true, true, "^1797120003\\.[0-9]{9}$"},
    };
    add(0x40621D);
    // 4219421 is 0x40621D, so the aircraft is requested for MLAT before any frame is processed.
    handle(R"(["w",[4219421]])");
    // GPS mode: the frame's time of day (4 s, less 1 without UTC fix) on the GPS date.
    zp_beast_gps.zp_set_date(2026, 11, 13);
    // UTC fix is cleared for the GPS case and restored, with the date, after the loop so other
    // tests see the original state.
    const bool had_utc_fix = zp_beast_gps.has_utc_fix.exchange(false);
    for (const auto &c : cases) {
        zp_settings_set_is_mlat_enabled(c.mlat_enabled);
        zp_settings_set_has_gps_unit(c.has_gps_unit);
        zp_settings_set_is_gps_valid(c.gps_valid);
        EXPECT_TRUE(zp_beast_process_frame(frame_bytes));
        const auto batch = zp_mlat_take_modes_messages();
        if (!c.timestamp) {
            EXPECT_TRUE(batch.messages.empty()) << c.mlat_enabled << c.has_gps_unit << c.gps_valid;
            continue;
        }
        ASSERT_EQ(batch.messages.size(), 1u);
        EXPECT_EQ(batch.messages[0].adshex, "40621D");
        EXPECT_EQ(batch.messages[0].avr, "*8d40621d58c382d690c8ac2863a7;");
        EXPECT_EQ(batch.messages[0].altitude, 38000);
        EXPECT_TRUE(std::regex_search(batch.messages[0].timestamp, std::regex(c.timestamp)))
            << batch.messages[0].timestamp;
    }
    zp_beast_gps.zp_set_date(0, 0, 0);
    zp_beast_gps.has_utc_fix = had_utc_fix;
}

TEST_F(MlatClient, ReconnectionClearsFlagsBuffersAndQueue) {
    add(1); add(2);
    handle(R"(["w",[1]])");
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // Puts one clock-sync packet in the queue alongside the buffered message, so reconnecting
        // must clear both.
        zp_aircraft_set_mlat_clock_sync_tracking_state(2, true);
        zp_gpsless_mlat_send_sync_packet(*zp_find_aircraft(2, nullptr, false));
    }
    zp_mlat_buffer_modes_packet(frame(1, 1000), "1");
    zp_mlat_connection_closed();
    zp_mlat_connection_opened();
    EXPECT_EQ(flags(1), std::make_pair(false, false));
    EXPECT_EQ(flags(2), std::make_pair(false, false));
    EXPECT_TRUE(zp_mlat_take_modes_messages().messages.empty());
    EXPECT_TRUE(zp_mlat_take_sync_packets(nullptr).empty());
}

TEST_F(MlatClient, TheBufferKeepsTheNewestMessagesUpToItsCap) {
    for (size_t i = 0; i < ZP_MLAT_MAX_BUFFERED_MESSAGES + 5; ++i)
        zp_mlat_modes_message_buffer_add({"4840D6", "*00;", 1, 0, 0, std::to_string(i)});
    auto batch = zp_mlat_take_modes_messages();
    EXPECT_EQ(batch.dropped, 5u);
    ASSERT_EQ(batch.messages.size(), ZP_MLAT_MAX_BUFFERED_MESSAGES);
    // Front timestamp "5" shows the five oldest, "0" to "4", were dropped and the newest kept. The
    // drop count resets once taken.
    EXPECT_EQ(batch.messages.front().timestamp, "5");
    EXPECT_EQ(zp_mlat_take_modes_messages().dropped, 0u);
    const auto json = zp_mlat_modes_packet_json(batch.messages);
    EXPECT_EQ(json["r_1"]["4840D6"].size(), ZP_MLAT_MAX_BUFFERED_MESSAGES);
}

TEST_F(MlatClient, ClockSyncPacketsQueueBoundedForTheMlatThread) {
    zp_aircraft *a = add(0x4840D6);
    // Sync packets are sent with the table mutex held, as in the other tests.
    std::unique_lock lock(zp_aircraft_list_mutex);
    a->even_cprlat = 93000; a->even_cprlon = 51372; a->even_cpralt = 38000;
    a->even_cprcounter = 1ULL << 47;
    a->odd_cprlat = 74158; a->odd_cprlon = 50194; a->odd_cpralt = 38025;
    a->odd_cprcounter = 12345;
    for (size_t i = 0; i < ZP_MLAT_MAX_SYNC_PACKETS + 3; ++i) zp_gpsless_mlat_send_sync_packet(*a);
    size_t dropped = 0;
    const auto queued = zp_mlat_take_sync_packets(&dropped);
    EXPECT_EQ(queued.size(), ZP_MLAT_MAX_SYNC_PACKETS);
    EXPECT_EQ(dropped, 3u);
    // The CPR counters are serialised as doubles: 1 << 47 becomes 140737488355328.0 and 12345
    // becomes 12345.0.
    EXPECT_EQ(zp_mlat_sync_json(queued.front()).dump(),
              R"({"s_1":["4840D6",93000,51372,38000,140737488355328.0,74158,50194,38025,12345.0]})");

    // zp_mlat_connection_closed is called without the mutex, as elsewhere in this file. After
    // closing, a sync packet sent under the lock is not queued.
    lock.unlock();
    zp_mlat_connection_closed();
    lock.lock();
    zp_gpsless_mlat_send_sync_packet(*a);
    lock.unlock();
    EXPECT_TRUE(zp_mlat_take_sync_packets(nullptr).empty());
}

// The send path over a plain socket pair: what arrives is one framed packet; a
// peer that is gone makes the thread restart, and the buffer is emptied either way.
TEST_F(MlatClient, BufferedMessagesGoOutAsOnePacketOrRestartTheConnection) {
    int sv[2];
    // One end of a Unix stream pair stands in for the server connection; the other end reads what
    // is sent.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    zp_connection connection;
    connection.context.fd = sv[0];
    connection.type = ZP_CONNECTION_TYPE_TCP;
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);

    // An empty buffer still counts as a successful send.
    EXPECT_TRUE(zp_mlat_send_buffered_modes_packets(&connection));  // nothing to send
    zp_mlat_modes_message_buffer_add({"4840D6", "*8d;", 1, 0, 0, "12"});
    zp_mlat_modes_message_buffer_add({"4840D6", "*8e;", 1, 0, 0, "13"});
    EXPECT_TRUE(zp_mlat_send_buffered_modes_packets(&connection));
    bytes received(4096);
    const ssize_t n = read(sv[1], received.data(), received.size());
    ASSERT_GT(n, 0);
    received.resize(static_cast<size_t>(n));
    // Both messages go out as one framed packet. Entries without a position carry only avr text
    // and timestamp.
    EXPECT_EQ(pop_all(received),
              std::vector<std::string>{R"({"r_1":{"4840D6":[["*8d;","12"],["*8e;","13"]]}})"});
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_ACTIVE);

    // With the peer end closed, the next send fails. It logs the -1 result, sets the MLAT thread
    // to restarting and still empties the buffer.
    close(sv[1]);
    zp_mlat_modes_message_buffer_add({"4840D6", "*8d;", 1, 0, 0, "14"});
    bool sent = true;
    const std::string log =
        captured_stdout_of([&] { sent = zp_mlat_send_buffered_modes_packets(&connection); });
    EXPECT_FALSE(sent);
    EXPECT_TRUE(contains(log, "Failed to send MLAT ModeS packet (-1), restarting...")) << log;
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_TRUE(zp_mlat_take_modes_messages().messages.empty());
    close(sv[0]);
    // Returns the shared thread state to inactive so later tests do not see a running MLAT thread.
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_INACTIVE);
}

TEST(MlatClockSync, APairServesOnlyWhenGoodAndConsistent) {
    const struct {
        bool tracked;
        unsigned even_nuc, odd_nuc;
        int even_alt, odd_alt;
        bool wanted;
    } cases[] = {
        {true, 6, 6, 1001, 1001, true},   {false, 6, 6, 1001, 1001, false},
        {true, 5, 6, 30000, 30000, false}, {true, 6, 5, 30000, 30000, false},
        {true, 7, 7, 1000, 3000, false},   {true, 7, 7, 3000, 1000, false},
        {true, 7, 7, 30000, 34999, true},  {true, 7, 7, 35000, 30000, false},
    };
    // A pair is wanted only if the aircraft is tracked for clock sync and both NUC values are at
    // least 6. Altitude pairs of 1000/3000 and 35000/30000 are refused, while 30000/34999 passes.
    for (const auto &c : cases) {
        zp_aircraft a;
        a.tracking_for_mlat_clock_sync = c.tracked;
        a.even_cprnuc = c.even_nuc;
        a.odd_cprnuc = c.odd_nuc;
        a.even_cpralt = c.even_alt;
        a.odd_cpralt = c.odd_alt;
        EXPECT_EQ(zp_mlat_clock_sync_wanted(a), c.wanted)
            << c.even_nuc << " " << c.odd_nuc << " " << c.even_alt << " " << c.odd_alt;
    }
}

TEST_F(MlatClient, OverviewListsRecentAircraftWhenMlatIsOn) {
    zp_aircraft *a = add(0x4840D6);
    zp_aircraft *old = add(0x000001);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // At time 1000, this entry was seen 5 s ago and the other 11 s ago; only the first is
        // listed under "planes".
        a->last_seen_time = 995;
        std::strcpy(a->callsign, "KLM123");
        a->altitude = 38000;
        a->messages = 42;
        std::strcpy(a->squawk_string, "7000");
        a->bFlags |= ZP_MODES_FLAG_POSITION_VALID;
        old->last_seen_time = 989;
    }
    zp_settings_set_user_latitude(52);
    zp_settings_set_user_longitude(4.5);
    zp_settings_set_user_altitude(10);
    const std::string version = zp_get_client_version_copy();
    const int format = zp_settings_get_data_format();

    // Without share code; MLAT off: no "planes".
    auto json = zp_mlat_overview_json(1000);
    // Without a share code the metadata is latitude, longitude, altitude, two false values, the
    // client version and the data format.
    EXPECT_EQ(json["o_1"]["metadata"],
              ordered_json::parse(R"([52.0, 4.5, 10.0, false, false, ")" + version + R"(", )" +
                                  std::to_string(format) + "]"));
    EXPECT_FALSE(json["o_1"].contains("planes"));

    zp_settings_set_user_sharecode("abc123");
    zp_settings_set_is_mlat_enabled(true);
    json = zp_mlat_overview_json(1000);
    EXPECT_EQ(json["o_1"]["metadata"][0], "abc123");
    EXPECT_EQ(json["o_1"]["metadata"].back(), format);
    EXPECT_EQ(json["o_1"]["planes"],
              ordered_json::parse(R"([["4840D6", "KLM123", 38000, 42, "7000", true]])"));

    // A GPS unit whose time is not valid: no planes either.
    zp_settings_set_has_gps_unit(true);
    EXPECT_FALSE(zp_mlat_overview_json(1000)["o_1"].contains("planes"));
    zp_settings_set_is_gps_valid(true);
    EXPECT_TRUE(zp_mlat_overview_json(1000)["o_1"].contains("planes"));
    // The user's position is reset here because TearDown does not restore it.
    zp_settings_set_user_latitude(0);
    zp_settings_set_user_longitude(0);
    zp_settings_set_user_altitude(0);
}

TEST(MlatEndpoint, APortMayBeNamed) {
    // The default port is 8888. A "host:port" form overrides it, and an empty port after the colon
    // falls back to the given default.
    EXPECT_EQ(zp_settings_get_mlat_port(), 8888);
    EXPECT_EQ(zp_mlat_endpoint_host_port("mlat.example.com", 8888),
              std::make_pair(std::string("mlat.example.com"), std::string("8888")));
    EXPECT_EQ(zp_mlat_endpoint_host_port("localhost:40123", 8888),
              std::make_pair(std::string("localhost"), std::string("40123")));
    EXPECT_EQ(zp_mlat_endpoint_host_port("localhost:", 9999),
              std::make_pair(std::string("localhost"), std::string("9999")));
}

// The client thread buffers and queues while the MLAT thread connects,
// disconnects and takes; run under ThreadSanitizer this must report nothing.
TEST_F(MlatClient, ClientThreadAndMlatThreadShareNoUnguardedState) {
    add(1);
    std::atomic<bool> stop{false};
    // The client thread keeps buffering frames and sending sync packets under the table mutex.
    // Meanwhile this thread handles lists, takes both queues and reconnects every tenth round. The
    // test has no assertions; it only shows something under a race detector.
    std::thread client([&] {
        while (!stop) {
            zp_mlat_buffer_modes_packet(frame(1, 1000), "1");
            std::lock_guard lock(zp_aircraft_list_mutex);
            zp_gpsless_mlat_send_sync_packet(*zp_find_aircraft(1, nullptr, false));
        }
    });
    for (int i = 0; i < 200; ++i) {
        handle(R"(["w",[1]])");
        zp_mlat_take_modes_messages();
        zp_mlat_take_sync_packets(nullptr);
        if (i % 10 == 0) {
            zp_mlat_connection_closed();
            zp_mlat_connection_opened();
        }
    }
    stop = true;
    client.join();
}

}  // namespace
