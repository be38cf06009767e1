/*
 * Unit tests for the streaming data proxy. They cover the DLE-framed receive buffer, the dispatch
 * of server messages into settings and aircraft records, per-aircraft batching of updates, the
 * listening loop on one connection, the connection passes with retry delays and HTTP fallback, and
 * one run over real TLS. The code under test reads time through clock sources set to a fake
 * monotonic clock that only the tests move, so timeouts and intervals pass instantly. Socket pairs
 * stand in for server connections: the client end goes into a zp_connection, and a Peer reads and
 * writes the other end. Fixtures reset the module's globals before each test, and hooks in
 * zp_data_proxy_stream_io replace connect and sleep for the connection passes.
 */
#include "data/zp_data_proxy_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/zp_data_stats.h"
#include "data/zp_http_data_proxy.h"
#include "ntp/zp_ntp_manager.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace {

using bytes = std::vector<uint8_t>;

// --- a clock the tests move -----------------------------------------------------------
std::atomic<int64_t> fake_mono_ns{0};
// The fake UTC clock is the monotonic value plus this offset of 1700000000 s. A batch's
// client_time can therefore be checked as 1700000000 + mono_now().
constexpr int64_t kUtcOffsetNs = 1700000000LL * 1000000000LL;
// Splits the nanosecond count into seconds and a remainder. For example, 1000.5 s of fake time
// plus the offset gives tv_sec 1700001000 and tv_nsec 500000000.
void fake_utc(struct timespec *ts) {
    const int64_t ns = fake_mono_ns.load() + kUtcOffsetNs;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
}
// This is the same split without the offset; it is the monotonic source the code under test reads.
void fake_monotonic(struct timespec *ts) {
    const int64_t ns = fake_mono_ns.load();
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
}
// The seconds are truncated to whole nanoseconds, so advance(5) adds exactly 5000000000. The value
// is atomic because listener threads read the clock while the test moves it.
void advance(double seconds) {
    fake_mono_ns += static_cast<int64_t>(seconds * 1e9);
}
// Current fake monotonic time in seconds. It is stored as last_seen_time and compared with attempt
// times.
double mono_now() {
    return static_cast<double>(fake_mono_ns.load()) / 1e9;
}

// Runs fn with stdout captured through gtest's internal capture and returns what it printed.
// Captures cannot nest, so each test wraps only one call at a time.
template <typename Fn>
std::string captured_stdout_of(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Lowercase hex, two digits per byte with the high nibble first. For example, {0x10, 0xab} gives
// "10ab". Payloads are compared in this form so that failures print readable text.
std::string hex(const bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Builds a complete frame (start marker, type, stuffed payload, end marker) using the module's own
// packer.
bytes frame_of(char type, const bytes &payload) {
    return zp_data_proxy_stream_pack_val_copy(type, payload);
}
// Concatenates byte vectors in order. It is used to put several frames, or garbage and a frame,
// into one input.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sizes the vector with protobuf-c's packed size first, then packs into it, so the vector holds
// exactly the message's bytes.
template <typename T>
bytes packed(const T *message) {
    bytes out(protobuf_c_message_get_packed_size(&message->base));
    protobuf_c_message_pack(&message->base, out.data());
    return out;
}

// The events a buffer yields until it needs more bytes.
void drain(zp_stream_receive_buffer &buffer, std::vector<std::string> &events) {
    // Each extract call yields one event. A frame is recorded as "type:hexpayload", a dropped
    // frame as "dropped", and any other non-need_more result as "orphan end". The loop stops only
    // at need_more, so every complete frame already buffered is consumed.
    for (;;) {
        zp_stream_frame frame;
        const auto r = buffer.extract(&frame);
        if (r == zp_stream_receive_buffer::extract_result::need_more) return;
        if (r == zp_stream_receive_buffer::extract_result::frame)
            events.push_back(std::string(1, frame.type) + ":" + hex(frame.payload));
        else if (r == zp_stream_receive_buffer::extract_result::dropped)
            events.push_back("dropped");
        else
            events.push_back("orphan end");
    }
}

// The events of input fed whole, split in two at every offset and byte by
// byte; every pattern must give the same.
std::vector<std::string> events_at_every_split(const bytes &input) {
    // The whole-input run is the reference that every split pattern must reproduce.
    std::vector<std::string> whole;
    // The buffer's log output is captured and discarded so that garbage inputs do not flood the
    // test log.
    std::string ignored = captured_stdout_of([&] {
        zp_stream_receive_buffer buffer;
        buffer.append(input);
        drain(buffer, whole);
        // The split runs from 0 to size inclusive, so both an empty first append and an empty
        // second append are covered. Draining between the appends checks that a partial frame
        // yields nothing early and is completed by the rest.
        for (size_t split = 0; split <= input.size(); ++split) {
            zp_stream_receive_buffer b;
            std::vector<std::string> events;
            b.append(std::span<const uint8_t>(input).subspan(0, split));
            drain(b, events);
            b.append(std::span<const uint8_t>(input).subspan(split));
            drain(b, events);
            EXPECT_EQ(events, whole) << "split at " << split;
        }
        // Feeding one byte at a time is the harshest split: every marker and stuffed DLE pair
        // arrives across appends.
        zp_stream_receive_buffer b;
        std::vector<std::string> events;
        for (uint8_t v : input) {
            b.append(std::span<const uint8_t>(&v, 1));
            drain(b, events);
        }
        EXPECT_EQ(events, whole) << "byte by byte";
    });
    return whole;
}

// --- the server's end of a socket pair ---------------------------------------------------
struct Peer {
    // This is the server end of a socket pair. The destructor closes it only while it is
    // non-negative, so a test that closes it early sets it to -1.
    int fd = -1;
    zp_stream_receive_buffer buffer;
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    // The next frame the client sent, or nullopt after timeout_ms of nothing.
    std::optional<zp_stream_frame> next(int timeout_ms = 3000) {
        // One deadline covers the whole call, so several partial reads share the timeout instead
        // of each getting a fresh one.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            zp_stream_frame frame;
            // Frames already in the buffer are returned before any read. Without this, a second
            // frame that arrived in the same read would wait for more traffic.
            if (buffer.extract(&frame) == zp_stream_receive_buffer::extract_result::frame)
                return frame;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // A poll timeout or error ends the wait with nullopt. Tests that expect silence rely
            // on this, with short timeouts such as 200 ms.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            uint8_t chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof(chunk));
            // End of file (the client closed) or a read error also gives nullopt.
            if (n <= 0) return std::nullopt;
            buffer.append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        }
    }
    // The next frame of that type, skipping others.
    std::optional<zp_stream_frame> next_of(char type, int timeout_ms = 3000) {
        // Each next call gets the full timeout, so skipping many frames of other types can take
        // longer than timeout_ms in total. It returns nullopt as soon as one wait times out.
        for (;;) {
            auto f = next(timeout_ms);
            if (!f || f->type == type) return f;
        }
    }
    // Writes the bytes in a single call, and a short write fails the test. Tests use one send to
    // put several frames into one read.
    void send(const bytes &b) const { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
};

// Creates an AF_UNIX stream pair: fds[0] becomes the client connection's fd with TCP type, and
// fds[1] goes to the peer. The returned pointer owns the connection; tests also store its raw
// pointer in the module's global.
zp_connection_ptr plain_connection(Peer &peer) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto *c = new zp_connection();
    c->context.fd = fds[0];
    c->type = ZP_CONNECTION_TYPE_TCP;
    peer.fd = fds[1];
    return zp_connection_ptr(c);
}

// Builds a 'B' frame with an auth status update and empty settings. The error block, with a fixed
// reason and the given retry time, is attached only when retry is set; that is how the tests tell
// apart a refusal with a reason from one without.
bytes auth_status(bool authorised, std::optional<int32_t> retry = std::nullopt) {
    ZPC__S2CSettings settings = ZPC__S2_C__SETTINGS__INIT;
    ZPC__S2CAuthStatusUpdate msg = ZPC__S2_C__AUTH_STATUS_UPDATE__INIT;
    ZPC__S2CAuthStatusUpdate__AuthError error = ZPC__S2_C__AUTH_STATUS_UPDATE__AUTH_ERROR__INIT;
    msg.is_authorised = authorised;
    msg.settings = &settings;
    // The reason, settings and error live on this stack frame, which is long enough because the
    // message is packed before the return.
    char reason[] = "share code unknown";
    if (retry) {
        error.error_reason = reason;
        error.retry_time = *retry;
        msg.authentication_error = &error;
    }
    return frame_of('B', packed(&msg));
}

// Frees a batch unpacked by protobuf-c with the default allocator (nullptr), so unpack_batch
// results can be held in a unique_ptr.
struct batch_deleter {
    void operator()(ZPC__C2SUploadPayloadBatch *m) const {
        zpc__c2_s__upload_payload__batch__free_unpacked(m, nullptr);
    }
};
using batch_ptr = std::unique_ptr<ZPC__C2SUploadPayloadBatch, batch_deleter>;
// Decodes an 'H' frame's payload. The pointer is null when the payload does not unpack.
batch_ptr unpack_batch(const zp_stream_frame &f) {
    return batch_ptr(
        zpc__c2_s__upload_payload__batch__unpack(nullptr, f.payload.size(), f.payload.data()));
}
// Returns the aircraft addresses of a batch in the order sent. A batch that does not unpack gives
// an empty list, which then fails the comparison.
std::vector<uint32_t> batch_addresses(const zp_stream_frame &f) {
    auto b = unpack_batch(f);
    std::vector<uint32_t> out;
    if (!b) return out;
    for (size_t i = 0; i < b->n_c2s_uploadpayload_item; ++i)
        out.push_back(b->c2s_uploadpayload_item[i]->decimal_adshex);
    return out;
}

// Adds an aircraft under the list mutex with a valid callsign marked dirty and last seen now.
// own_rate is stored as its per-aircraft upload rate, and 0 leaves it at 0. zp_find_aircraft is
// assumed to succeed right after zp_add_aircraft.
void add_dirty_aircraft(uint32_t address, int own_rate = 0) {
    zp_add_aircraft(address);
    std::lock_guard lock(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
    a->upload_rate = own_rate;
    a->last_seen_time = mono_now();
    std::strcpy(a->callsign, "TEST1");
    a->bFlags |= ZP_MODES_FLAG_CALLSIGN_VALID;
    a->dirty_flags.is_dirty = 1;
    a->dirty_flags.callsign = 1;
}
// Marks the aircraft seen now and dirty again, without marking a new field, so a batch finds it
// due.
void touch(uint32_t address) {
    std::lock_guard lock(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
    a->last_seen_time = mono_now();
    a->dirty_flags.is_dirty = 1;
}
// Reads the first four bytes of the dirty flag bitfield as one word, so a test can compare all
// flags at once; 0 means nothing is dirty.
uint32_t dirty_word(uint32_t address) {
    std::lock_guard lock(zp_aircraft_list_mutex);
    zp_aircraft *a = zp_find_aircraft(address, nullptr, false);
    uint32_t word = 0;
    std::memcpy(&word, &a->dirty_flags, sizeof(word));
    return word;
}

// Counts restart requests that reach the fake restart action; each test starts it from 0.
int restart_calls = 0;
bool fake_restart() {
    ++restart_calls;
    return true;
}
std::vector<std::string> updates;
// Records each update request as "host path md5 (channel)", with "-" for absent parts. For
// example, SettingsAreApplied expects "dl.zephra.net /x.tgz abc (stream)".
void fake_update(const std::optional<std::string> &host, const std::optional<std::string> &path,
                 const std::optional<std::string> &md5, zp_update_channel channel) {
    updates.push_back(host.value_or("-") + " " + path.value_or("-") + " " + md5.value_or("-") +
                      (channel == zp_update_channel::stream ? " (stream)" : " (http)"));
}

// Fixture shared by the dispatch, batching and listening tests. It gives each test default
// settings, an empty aircraft table, a synced fake clock and an idle, unauthorised stream.
class Stream : public ::testing::Test {
  protected:
    void SetUp() override {
        zp_settings_set_defaults();
        zp_stats_reset_counters();
        zp_init_thread_state_manager();
        zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
        zp_empty_aircraft_list();
        // The fake clock starts at 1000 s, so a stored time of 0 lies 1000 s in the past and
        // counts as long ago for any interval.
        fake_mono_ns = 1000LL * 1000000000LL;
        // Routes the module's UTC and monotonic reads to the fake clock, and marks it synced so
        // that batching is allowed (an untrusted clock blocks batches).
        zp_ntp_set_clock_sources({fake_utc, fake_monotonic});
        set_sync(ZP_NTP_SYNC_STATE_SYNCED);
        // Stream state lives in module globals, so every field a test can change is reset here.
        // Otherwise a test would see the previous test's auth state or retry timeout.
        stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_IDLE;
        stream_state.last_connection_attempt_ts.reset();
        stream_state.retry_timeout_secs = 0;
        stream_state.authorised = false;
        send_metadata_on_demand = false;
        prev_gps_is_valid = false;
        last_prune_ts = 0;
        zp_data_proxy_stream_connection = nullptr;
        zp_data_proxy_stream_buffer.clear();
        zp_data_proxy_did_change_connection_credentials = false;
        // Empty I/O hooks mean the defaults; StreamPass sets its own connect and sleep hooks after
        // this.
        zp_data_proxy_stream_io = {};
        restart_calls = 0;
        updates.clear();
        // Restart and update requests from the server go to the recording fakes instead of acting
        // on the process.
        zp_data_proxy_response_actions = {fake_restart, fake_update};
    }
    // The global connection pointer is cleared because each test's connection is freed with its
    // local owner.
    void TearDown() override {
        zp_data_proxy_stream_connection = nullptr;
        zp_data_proxy_stream_io = {};
        zp_empty_aircraft_list();
        zp_ntp_reset_clock_sources();
        set_sync(ZP_NTP_SYNC_STATE_UNTRUSTED);
        zp_settings_set_defaults();
    }
    // Replaces the whole NTP state under its mutex, keeping only the given sync state.
    static void set_sync(zp_ntp_sync_state state) {
        std::lock_guard lock(zp_ntp_mutex);
        ntp_state = zp_ntp_state{};
        ntp_state.sync_state = state;
    }
};

}  // namespace

// --- framing -----------------------------------------------------------------------------

TEST(StreamFraming, FrameBytesStuffEveryDle) {
    // Traced: 10 02 starts the frame, 48 is the type 'H', 10 follows the type, the payload 01 10
    // 02 becomes 01 10 10 02 because its DLE is doubled, and 10 03 ends the frame.
    EXPECT_EQ(hex(frame_of('H', {0x01, 0x10, 0x02})),
              "1002481001101002"
              "1003");
    // A payload of a single DLE becomes the pair 10 10 between the type's DLE and the end marker
    // 10 03.
    EXPECT_EQ(hex(frame_of('A', {0x10})),
              "10024110"
              "1010"
              "1003");
}

TEST(StreamFraming, PayloadsComeBackExactly) {
    // The fixed seed keeps the noisy payload the same on every run.
    std::mt19937 random(7);
    bytes noisy(300);
    // About one byte in five is 0x10, with the rest random. This mixes doubled DLEs with
    // accidental start and end marker bytes inside the payload.
    for (auto &b : noisy) b = static_cast<uint8_t>(random() % 5 == 0 ? 0x10 : random());
    const bytes payloads[] = {
        {0x10},       {0x41, 0x42, 0x10}, {0x10, 0x10, 0x10},
        {0x10, 0x03}, {0x10, 0x02, 0x41}, {0x03, 0x02, 0x00},
        noisy,
    };
    // Every payload, including those that look like markers once unstuffed, must come back as
    // exactly one event at every split.
    for (const bytes &p : payloads) {
        const auto events = events_at_every_split(frame_of('E', p));
        EXPECT_EQ(events, std::vector<std::string>{"E:" + hex(p)}) << hex(p);
    }
}

// A marker byte counts only when an odd number of DLE bytes directly precede it. An even run is
// made of stuffed literal DLEs. A byte with no DLE before it, or a position past the end, is
// invalid.
TEST(StreamFraming, MarkerNeedsAnOddRunOfDle) {
    const struct {
        bytes in;
        size_t pos;
        bool valid;
    } cases[] = {
        {{0x02}, 0, false},
        {{0x10, 0x02}, 1, true},
        {{0x10, 0x10, 0x02}, 2, false},
        {{0x10, 0x10, 0x10, 0x03}, 3, true},
        {{0x41, 0x03}, 1, false},
        {{0x10, 0x03}, 5, false},
    };
    // For example, with 10 10 02 and position 2, two DLEs precede the 02, which is an even run, so
    // the result is false. With 10 10 10 03 and position 3 there are three, which is odd, so the
    // result is true.
    for (const auto &c : cases)
        EXPECT_EQ(zp_is_valid_destuffed_value(c.in, c.pos), c.valid) << hex(c.in) << " @" << c.pos;
}

// Each case feeds its input at every split, and after the malformed part a good frame must still
// come out. This shows the buffer resynchronises.
TEST(StreamFraming, ExtractionEdgeCases) {
    const bytes good = frame_of('D', {0x08, 0x01});
    const std::string good_event = "D:0801";
    const struct {
        const char *name;
        bytes input;
        std::vector<std::string> events;
    } cases[] = {
        {"garbage before a frame", cat({{0x41, 0x42, 0x03, 0x02}, good}), {good_event}},
        {"orphan start then a frame", cat({{0x10, 0x02, 0x44, 0x10, 0xab}, good}), {good_event}},
        {"end without a start", cat({{0x41, 0x10, 0x03}, good}), {"orphan end", good_event}},
        {"empty frame", cat({frame_of('A', {}), good}), {"dropped", good_event}},
        // The type's DLE is no end marker's: garbage before the next frame.
        {"type then ETX", cat({{0x10, 0x02, 0x41, 0x10, 0x03}, good}), {good_event}},
        {"orphan start right before a frame", cat({{0x10, 0x02, 0x44, 0x10}, good}), {good_event}},
        {"no type",
         cat({{0x10, 0x02, 0x10, 0x41, 0x42, 0x10, 0x03}, good}),
         {"dropped", good_event}},
        {"type without its DLE",
         cat({{0x10, 0x02, 0x41, 0x42, 0x43, 0x10, 0x03}, good}),
         {"dropped", good_event}},
        {"type that is no letter",
         cat({{0x10, 0x02, 0x31, 0x10, 0x41, 0x10, 0x03}, good}),
         {"dropped", good_event}},
        {"two frames", cat({good, frame_of('J', {0x10})}), {good_event, "J:10"}},
        {"stuffed start inside a payload", frame_of('E', {0x10, 0x02, 0x10, 0x03}), {"E:10021003"}},
        {"partial frame", bytes(good.begin(), good.end() - 1), {}},
    };
    // The names label the failures, because the event lists alone do not show which case failed.
    for (const auto &c : cases) EXPECT_EQ(events_at_every_split(c.input), c.events) << c.name;
}

TEST(StreamFraming, GarbageNeverPilesUp) {
    // The seed is fresh on every run and is printed through SCOPED_TRACE, so a failing sequence
    // can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const uint8_t alphabet[] = {0x10, 0x02, 0x03, 0x41, 0xff};
    zp_stream_receive_buffer buffer;
    size_t largest = 0;
    std::vector<std::string> events;
    captured_stdout_of([&] {
        // 4000 reads of 255 bytes drawn only from marker bytes, a letter and 0xff. Such input
        // keeps starting and breaking frames.
        for (int read = 0; read < 4000; ++read) {
            bytes chunk(255);
            for (auto &b : chunk) b = alphabet[random() % 5];
            ASSERT_TRUE(buffer.append(chunk));
            drain(buffer, events);
            largest = std::max(largest, buffer.size());
        }
    });
    // The buffer's peak size must stay under 4096 bytes even after about a megabyte of such input.
    EXPECT_LT(largest, 4096u);
    // No marker at all, or only DLE: a couple of bytes are kept, never more.
    for (const uint8_t filler : {uint8_t{0x41}, uint8_t{0x10}}) {
        // With 255 letters, or 255 DLEs, per read, the buffer may keep at most two bytes between
        // drains.
        zp_stream_receive_buffer b;
        for (int read = 0; read < 1000; ++read) {
            ASSERT_TRUE(b.append(bytes(255, filler)));
            drain(b, events);
            ASSERT_LE(b.size(), 2u);
        }
    }
    // A frame that never ends is refused at the cap.
    zp_stream_receive_buffer endless;
    // This opens a frame with type 'E' and its DLE but never ends it, so every later letter is
    // payload.
    ASSERT_TRUE(endless.append(bytes{0x10, 0x02, 0x45, 0x10}));
    bool refused = false;
    // The loop can append up to 10000 × 255 bytes, and stops at the first refused append.
    for (int read = 0; read < 10000 && !refused; ++read) {
        refused = !endless.append(bytes(255, 0x41));
        drain(endless, events);
    }
    EXPECT_TRUE(refused);
    // Even after the refusal, the held bytes stay within ZP_STREAM_MAX_BUFFER.
    EXPECT_LE(endless.size(), ZP_STREAM_MAX_BUFFER);
}

// --- dispatch and handlers ------------------------------------------------------------------

TEST_F(Stream, UnknownAndUndecodableMessagesAreDroppedWithOneLine) {
    // One frame of type 'Z' and one 'D' frame whose payload is not a valid settings message.
    zp_data_proxy_stream_buffer.append(cat({frame_of('Z', {0x01}), frame_of('D', {0xff, 0xff})}));
    const std::string out = captured_stdout_of([] {
        // Parses until the call reports no more packets. Both bad frames must be consumed, each
        // with a single log line.
        while (zp_data_proxy_stream_parse_packets_in_buffer()) {
        }
    });
    EXPECT_TRUE(contains(out, "[!] Unrecognized streaming packet type: Z")) << out;
    EXPECT_TRUE(contains(out, "[V] Dropping a streaming packet of type D that does not unpack"))
        << out;
    // Nothing may stay in the buffer after bad frames, or they would be parsed again.
    EXPECT_EQ(zp_data_proxy_stream_buffer.size(), 0u);
}

// One settings message sets every field. The test checks each setting, the restarts of the MLAT
// and data proxy threads caused by changed servers, and the update request sent through the fake
// action on the stream channel.
TEST_F(Stream, SettingsAreApplied) {
    zp_settings_set_mlat_endpoint("m1.zephra.net");
    zp_settings_set_data_proxy_stream_endpoint("s1.zephra.net");
    zp_settings_set_data_proxy_stream_port("443");
    // The MLAT thread must be active for the test to see it move to RESTARTING when the MLAT
    // endpoint changes.
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
    ZPC__S2CSettings__UpdateRequest update = ZPC__S2_C__SETTINGS__UPDATE_REQUEST__INIT;
    char host[] = "dl.zephra.net", path[] = "/x.tgz", md5[] = "abc";
    char mlat[] = "m2.zephra.net", tls[] = "s2.zephra.net", tls_port[] = "4443";
    update.download_host = host;
    update.download_path = path;
    update.download_md5 = md5;
    msg.lock_config = true;
    msg.has_mlat_enabled = msg.mlat_enabled = true;
    msg.has_ignore_30003_range = msg.ignore_30003_range = true;
    msg.has_upload_rate = true;
    msg.upload_rate = 30;
    msg.has_mlat_buffer_age = true;
    msg.mlat_buffer_age = 7;
    msg.mlat_endpoint = mlat;
    msg.update_client = &update;
    msg.has_hint_lat = msg.has_hint_lon = true;
    msg.hint_lat = 48.5;
    msg.hint_lon = 2.25;
    msg.tls_endpoint_tcp_address = tls;
    msg.tls_endpoint_tls_port = tls_port;
    msg.has_send_metadata = msg.send_metadata = true;
    const std::string out =
        captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
    EXPECT_TRUE(zp_settings_get_lock_config());
    EXPECT_TRUE(zp_settings_get_is_mlat_enabled());
    EXPECT_TRUE(zp_settings_get_ignore_range_30003());
    EXPECT_EQ(zp_settings_get_aircraft_upload_rate(), 30);
    EXPECT_EQ(zp_settings_get_mlat_max_buffer_age(), 7);
    EXPECT_EQ(zp_settings_get_mlat_endpoint_copy(), "m2.zephra.net");
    // The MLAT endpoint changed from m1 to m2, so the MLAT thread is expected to restart.
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_EQ(updates, std::vector<std::string>{"dl.zephra.net /x.tgz abc (stream)"});
    EXPECT_EQ(zp_settings_get_user_latitude(), 48.5);
    EXPECT_EQ(zp_settings_get_user_longitude(), 2.25);
    EXPECT_EQ(zp_settings_get_data_proxy_stream_endpoint_copy(), "s2.zephra.net");
    EXPECT_EQ(zp_settings_get_data_proxy_stream_port_copy(), "4443");
    // The stream endpoint changed from s1 to s2, so the data proxy thread is expected to restart
    // and reconnect.
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_TRUE(send_metadata_on_demand);
    EXPECT_TRUE(contains(out, "[V] Streaming data proxy restarting due to server change")) << out;
    EXPECT_TRUE(contains(out, "[V] MLAT Buffer age set to 7 seconds")) << out;
    // The message has no restart_client flag, so the restart action is not called.
    EXPECT_EQ(restart_calls, 0);

    // The same servers again change nothing, and the update goes nowhere without an updater.
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // With no update action, the update request is logged and ignored.
    zp_data_proxy_response_actions.update = nullptr;
    const std::string again =
        captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
    // Both servers now equal the stored values, so neither thread is restarted.
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_TRUE(contains(again, "[V] Ignoring an update request: this build has no updater"))
        << again;
}

// When restart_client is set, the restart action runs and the other fields in the same message
// (lock, rate, metadata) are left at their defaults.
TEST_F(Stream, RestartRequestAppliesNothingElse) {
    ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
    msg.has_restart_client = msg.restart_client = true;
    msg.lock_config = true;
    msg.has_upload_rate = true;
    msg.upload_rate = 60;
    msg.has_send_metadata = msg.send_metadata = true;
    const std::string out =
        captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
    EXPECT_EQ(restart_calls, 1);
    EXPECT_TRUE(contains(out, "Remote request to restart client received")) << out;
    EXPECT_FALSE(zp_settings_get_lock_config());
    // 10 is the default upload rate after zp_settings_set_defaults.
    EXPECT_EQ(zp_settings_get_aircraft_upload_rate(), 10);
    EXPECT_FALSE(send_metadata_on_demand);
}

// Each row runs on top of the settings left by the previous row. The expected results are: rates 0
// and -5 give 10, 4000 and INT32_MAX give 3600, buffer ages of 0 and -1 give 3, and 600 gives 60.
TEST_F(Stream, ServerValuesAreClampedOrRefused) {
    const struct {
        int32_t rate, expected_rate, age, expected_age;
    } rates[] = {{0, 10, 0, 3},
                 {-5, 10, -1, 3},
                 {30, 30, 5, 5},
                 {4000, 3600, 600, 60},
                 {INT32_MAX, 3600, INT32_MAX, 60}};
    for (const auto &c : rates) {
        ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
        msg.has_upload_rate = msg.has_mlat_buffer_age = true;
        msg.upload_rate = c.rate;
        msg.mlat_buffer_age = c.age;
        captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
        EXPECT_EQ(zp_settings_get_aircraft_upload_rate(), c.expected_rate) << c.rate;
        EXPECT_EQ(zp_settings_get_mlat_max_buffer_age(), c.expected_age) << c.age;
    }
    // A host that is not a valid name, port 0, port 70000 and an empty host must each be logged
    // and ignored. The stored endpoint stays unset and the thread keeps running.
    const struct {
        const char *host, *port, *line;
    } endpoints[] = {
        {"bad host!", "443", "Ignoring the stream server from the streaming server"},
        {"s.zephra.net", "0", "Ignoring the stream server from the streaming server"},
        {"s.zephra.net", "70000", "Ignoring the stream server from the streaming server"},
        {"", "443", "Ignoring the stream server from the streaming server"},
    };
    for (const auto &c : endpoints) {
        ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
        std::string host = c.host, port = c.port;
        msg.tls_endpoint_tcp_address = host.data();
        msg.tls_endpoint_tls_port = port.data();
        const std::string out =
            captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
        EXPECT_TRUE(contains(out, c.line)) << c.host << ":" << c.port << "\n" << out;
        // Defaults leave the stream endpoint unset, so the optional must still be empty after a
        // refused value.
        EXPECT_FALSE(zp_settings_get_data_proxy_stream_endpoint_copy()) << c.host;
        EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_ACTIVE);
    }
    // An MLAT host with an empty label is refused. So is a latitude of 91, which is beyond the
    // poles, together with its longitude: the stored latitude stays 0.
    ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
    char mlat[] = "m..zephra.net";
    msg.mlat_endpoint = mlat;
    msg.has_hint_lat = msg.has_hint_lon = true;
    msg.hint_lat = 91;
    const std::string out =
        captured_stdout_of([&] { zp_data_proxy_stream_recv_s2c_settings_packet(&msg); });
    EXPECT_FALSE(zp_settings_get_mlat_endpoint_copy());
    EXPECT_EQ(zp_settings_get_user_latitude(), 0);
    EXPECT_TRUE(contains(out, "[V] Ignoring the MLAT server from the streaming server")) << out;
    EXPECT_TRUE(contains(out, "[V] Ignoring a location hint outside the globe")) << out;
}

// One 'E' frame carries metadata for a known and an unknown aircraft, and one 'J' frame carries
// per-aircraft rates. Only the aircraft already in the table may be changed.
TEST_F(Stream, AircraftMetadataAndRatesGoIntoKnownAircraft) {
    zp_add_aircraft(0xABCDEF);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // A type set beforehand shows that an absent type field in the metadata clears it.
        std::strcpy(zp_find_aircraft(0xABCDEF, nullptr, false)->type, "OLD");
    }
    // A 400-character route must be cut to fit the record's field; the test expects its first 254
    // characters.
    const std::string long_route(400, 'R');
    char reg[] = "G-ABCD", flight[] = "BA123";
    std::string route = long_route;
    ZPC__S2CUploadPayload__PlaneMetadata known = ZPC__S2_C__UPLOAD_PAYLOAD__PLANE_METADATA__INIT;
    ZPC__S2CUploadPayload__PlaneMetadata unknown = ZPC__S2_C__UPLOAD_PAYLOAD__PLANE_METADATA__INIT;
    known.decimal_adshex = 0xABCDEF;
    known.reg = reg;
    known.flight_number = flight;
    known.route = route.data();  // type absent: clears the field
    unknown.decimal_adshex = 0x123456;
    unknown.reg = reg;
    // The unknown aircraft comes first, so skipping it must not stop the entry after it from being
    // applied.
    ZPC__S2CUploadPayload__PlaneMetadata *entries[] = {&unknown, &known};
    ZPC__S2CUploadPayload payload = ZPC__S2_C__UPLOAD_PAYLOAD__INIT;
    payload.n_plane_meta_data = 2;
    payload.plane_meta_data = entries;
    zp_data_proxy_stream_buffer.append(frame_of('E', packed(&payload)));

    ZPC__S2CUploadRate__AircraftUpload r1 = ZPC__S2_C__UPLOAD_RATE__AIRCRAFT_UPLOAD__INIT;
    ZPC__S2CUploadRate__AircraftUpload r2 = ZPC__S2_C__UPLOAD_RATE__AIRCRAFT_UPLOAD__INIT;
    r1.decimal_adshex = 0x123456;
    r1.upload_rate = 5;
    r2.decimal_adshex = 0xABCDEF;
    // A rate of 100000 is expected to be clamped to ZP_STREAM_MAX_UPLOAD_RATE.
    r2.upload_rate = 100000;
    ZPC__S2CUploadRate__AircraftUpload *rates[] = {&r1, &r2};
    ZPC__S2CUploadRate rate = ZPC__S2_C__UPLOAD_RATE__INIT;
    rate.n_aircraft_upload = 2;
    rate.aircraft_upload = rates;
    zp_data_proxy_stream_buffer.append(frame_of('J', packed(&rate)));

    // Each call handles one frame: true for the 'E' frame, true for the 'J' frame, then false with
    // the buffer empty.
    EXPECT_TRUE(zp_data_proxy_stream_parse_packets_in_buffer());
    EXPECT_TRUE(zp_data_proxy_stream_parse_packets_in_buffer());
    EXPECT_FALSE(zp_data_proxy_stream_parse_packets_in_buffer());

    std::lock_guard lock(zp_aircraft_list_mutex);
    const zp_aircraft *a = zp_find_aircraft(0xABCDEF, nullptr, false);
    EXPECT_TRUE(a->has_server_metadata);
    EXPECT_TRUE(a->dirty_flags.is_dirty && a->dirty_flags.has_server_metadata);
    EXPECT_STREQ(a->reg, "G-ABCD");
    EXPECT_STREQ(a->flightno, "BA123");
    EXPECT_EQ(std::string(a->route), long_route.substr(0, 254));
    EXPECT_STREQ(a->type, "");
    EXPECT_EQ(a->upload_rate, ZP_STREAM_MAX_UPLOAD_RATE);
    // Neither metadata nor a rate creates a record for an unknown address.
    EXPECT_EQ(zp_find_aircraft(0x123456, nullptr, false), nullptr);
}

// Each row starts waiting with a stale retry of 99 and 3 send failures. Expected results: an
// authorised status gives SUCCESS, a retry of 0 and a cleared failure count. A refusal gives
// FAILED with its retry time clamped to the range 0 to 86400; for example, 1000000 becomes 86400
// and -5 becomes 0.
TEST_F(Stream, AuthorisationOutcomes) {
    const struct {
        bool authorised;
        std::optional<int32_t> retry;
        zp_data_proxy_stream_auth_state state;
        int32_t retry_secs;
    } cases[] = {
        {true, std::nullopt, ZP_DATA_PROXY_STREAM_AUTH_SUCCESS, 0},
        {false, 60, ZP_DATA_PROXY_STREAM_AUTH_FAILED, 60},
        {false, 1000000, ZP_DATA_PROXY_STREAM_AUTH_FAILED, 86400},
        {false, -5, ZP_DATA_PROXY_STREAM_AUTH_FAILED, 0},
        {false, std::nullopt, ZP_DATA_PROXY_STREAM_AUTH_FAILED, 0},
    };
    for (const auto &c : cases) {
        stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_WAITING;
        stream_state.retry_timeout_secs = 99;
        stream_state.authorised = false;
        // Failures are reset only by a successful authorisation, which lets the fallback counter
        // start again.
        zp_data_stats.total_send_failures = 3;
        zp_data_proxy_stream_buffer.append(auth_status(c.authorised, c.retry));
        const std::string out =
            captured_stdout_of([] { zp_data_proxy_stream_parse_packets_in_buffer(); });
        EXPECT_EQ(stream_state.auth_state.load(), c.state);
        EXPECT_EQ(stream_state.retry_timeout_secs, c.retry_secs);
        EXPECT_EQ(zp_data_stats.total_send_failures.load(), c.authorised ? 0 : 3);
        EXPECT_TRUE(contains(out, std::string("set authentication status to: ") +
                                      (c.authorised ? "Authenticated" : "Blocked")))
            << out;
        // The error line appears only when the refusal carried an error block, which is when a
        // retry time was given.
        EXPECT_EQ(contains(out, "[!] Authentication failed with error: share code unknown"),
                  c.retry.has_value())
            << out;
    }
}

// --- batching ---------------------------------------------------------------------------

TEST_F(Stream, EachAircraftAtItsOwnRate) {
    // Batches go to the peer through a real socket, and each step reads at most one 'H' frame.
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    // The auth state is set directly, because batching sends nothing before a successful
    // authorisation.
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_SUCCESS;
    add_dirty_aircraft(0x000001, 30);  // its own rate
    add_dirty_aircraft(0x000002);      // the global 10 s
    add_dirty_aircraft(0x000003, -4);  // not positive: the global rate too
    // Steps run at t = 0, 5, 10, 20 and 30 s, with aircraft 1 at 30 s and aircraft 2 and 3 at 10
    // s. At t=0 all three are due; at 5 none; at 10 and 20 only 2 and 3; at 30, 1 is due again as
    // well.
    const std::vector<std::vector<uint32_t>> expected = {
        {1, 2, 3}, {}, {2, 3}, {2, 3}, {1, 2, 3},
    };
    for (size_t step = 0; step < expected.size(); ++step) {
        if (step > 0) {
            // The advances of 5, 5, 10 and 10 seconds give those times. Each aircraft is touched
            // so that its due time, not a lack of new data, decides.
            advance(step == 1 ? 5 : (step == 2 ? 5 : 10));  // t = 5, 10, 20, 30
            for (uint32_t a : {1u, 2u, 3u}) touch(a);
        }
        ASSERT_TRUE(zp_data_proxy_stream_batch_aircraft_updates());
        // An empty step only waits 200 ms for a frame that must not come.
        const auto f = peer.next(expected[step].empty() ? 200 : 3000);
        if (expected[step].empty()) {
            EXPECT_FALSE(f) << "step " << step;
            continue;
        }
        ASSERT_TRUE(f) << "step " << step;
        EXPECT_EQ(f->type, 'H');
        EXPECT_EQ(batch_addresses(*f), expected[step]) << "step " << step;
        auto b = unpack_batch(*f);
        // client_time is the fake UTC time in seconds: the offset plus the monotonic seconds.
        EXPECT_EQ(b->client_time, static_cast<int32_t>(1700000000 + mono_now()));
    }
}

// In the idle, waiting and failed auth states, and with a successful auth but an untrusted clock,
// batching reports success but sends nothing. The aircraft stays dirty for a later batch.
TEST_F(Stream, NoBatchBeforeAuthorisationOrWithAnUntrustedClock) {
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    add_dirty_aircraft(0x000001);
    for (const auto state : {ZP_DATA_PROXY_STREAM_AUTH_IDLE, ZP_DATA_PROXY_STREAM_AUTH_WAITING,
                             ZP_DATA_PROXY_STREAM_AUTH_FAILED}) {
        stream_state.auth_state = state;
        EXPECT_TRUE(zp_data_proxy_stream_batch_aircraft_updates());
    }
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_SUCCESS;
    // The clock turns untrusted only after the auth loop, so this part shows that the clock check
    // alone blocks the batch.
    set_sync(ZP_NTP_SYNC_STATE_UNTRUSTED);
    EXPECT_TRUE(zp_data_proxy_stream_batch_aircraft_updates());
    EXPECT_FALSE(peer.next(200));
    EXPECT_NE(dirty_word(0x000001), 0u);
}

// When the peer is closed, the write fails. The test expects false, the dirty bits restored as
// they were, the thread set to restart, and a last upload time of 0.
TEST_F(Stream, FailedWriteGivesTheDirtyBitsBack) {
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_SUCCESS;
    add_dirty_aircraft(0x000001);
    const uint32_t before = dirty_word(0x000001);
    // The fd is set to -1 so the peer's destructor does not close it a second time.
    close(peer.fd);
    peer.fd = -1;
    const std::string out =
        captured_stdout_of([] { EXPECT_FALSE(zp_data_proxy_stream_batch_aircraft_updates()); });
    EXPECT_EQ(dirty_word(0x000001), before);
    EXPECT_TRUE(contains(out, "[V] Failed to send data to the streaming server")) << out;
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_RESTARTING);
    // Still due: the next connection sends it at once.
    std::lock_guard lock(zp_aircraft_list_mutex);
    // A last upload time of 0 is 1000 s before the fake start time, so the aircraft is due the
    // moment a new connection batches.
    EXPECT_EQ(zp_find_aircraft(0x000001, nullptr, false)->last_upload_time, 0);
}

// Clearing every flag first shows that it is the authorisation, not an earlier mark, that sets the
// dirty word with each of its low 30 bits set.
TEST_F(Stream, AuthorisationMarksEveryAircraftFullyDirty) {
    add_dirty_aircraft(0x000001);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        zp_find_aircraft(0x000001, nullptr, false)->dirty_flags = zp_aircraft_dirty_flags{};
    }
    zp_data_proxy_stream_buffer.append(auth_status(true));
    captured_stdout_of([] { zp_data_proxy_stream_parse_packets_in_buffer(); });
    EXPECT_EQ(dirty_word(0x000001), 0x3FFFFFFFu);
}

// Batching while another thread empties the table (as an NTP jump does):
// nothing the batch holds may point into a freed record.
TEST_F(Stream, BatchingWhileTheTableIsEmptied) {
    // Checks that batching keeps returning true while another thread keeps filling and emptying
    // the aircraft table.
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    stream_state.auth_state = ZP_DATA_PROXY_STREAM_AUTH_SUCCESS;
    // This sets the global upload rate to 0 directly, without passing through the server clamps.
    zp_settings_set_aircraft_upload_rate(0);
    std::atomic<bool> stop{false};
    // The reader drains the peer so that batch writes do not fill the socket buffer and block. It
    // stops on stop, end of file or a read error.
    std::thread reader([&] {
        uint8_t chunk[65536];
        while (!stop) {
            pollfd p{peer.fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && read(peer.fd, chunk, sizeof(chunk)) <= 0) break;
        }
    });
    // Each of up to 300 rounds adds 20 dirty aircraft and empties the table, racing with the
    // batches on the main thread.
    std::thread jumper([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            for (uint32_t a = 1; a <= 20; ++a) add_dirty_aircraft(a);
            zp_empty_aircraft_list();
        }
    });
    // Each batch must succeed. The jumper is joined before stop is set, so the reader keeps
    // draining until the last batch is written.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(zp_data_proxy_stream_batch_aircraft_updates());
    jumper.join();
    stop = true;
    reader.join();
}

// --- listening on a connection -------------------------------------------------------------------

TEST_F(Stream, ListenAuthenticatesThenBatchesAndClosesOnRefusal) {
    // Runs the whole listening loop on a thread. It sends the auth request, waits for the answer,
    // handles several messages from one read, batches, and returns on a refusal.
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    // The share code is expected to appear in the auth request.
    zp_settings_set_user_sharecode("share123");
    add_dirty_aircraft(0x4840D6);
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        // Only is_dirty is left set, so the callsign can be in the batch only if authorisation
        // marked every field again.
        zp_find_aircraft(0x4840D6, nullptr, false)->dirty_flags = zp_aircraft_dirty_flags{};
        zp_find_aircraft(0x4840D6, nullptr, false)->dirty_flags.is_dirty = 1;
    }
    // Left over from an earlier connection: must not be taken for this one's.
    zp_data_proxy_stream_buffer.append(bytes{0x10, 0x02, 0x42, 0x10, 0x08});
    // The listener runs until it stops on its own. Here that happens on the refusal sent at the
    // end.
    std::thread listener([&] { zp_data_proxy_stream_listen(c.get()); });

    const auto auth = peer.next();
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->type, 'A');
    auto *request =
        zpc__c2_s__auth_request__unpack(nullptr, auth->payload.size(), auth->payload.data());
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(request->sharecode, "share123");
    ASSERT_NE(request->metadata, nullptr);
    // The auth request's metadata carries no polar data.
    EXPECT_EQ(request->metadata->client_polar_data, nullptr);
    zpc__c2_s__auth_request__free_unpacked(request, nullptr);
    // During 1.5 s without an answer, no batch or tick may follow the auth request.
    EXPECT_FALSE(peer.next(1500)) << "nothing before the server's answer";

    // The answer in one write together with a large message: both are handled.
    ZPC__S2CUploadPayload__PlaneMetadata entry = ZPC__S2_C__UPLOAD_PAYLOAD__PLANE_METADATA__INIT;
    std::string route(240, 'X');
    entry.decimal_adshex = 0x4840D6;
    entry.route = route.data();
    // Nine entries with 240-character routes make a frame larger than 2000 bytes.
    std::vector<ZPC__S2CUploadPayload__PlaneMetadata *> entries(9, &entry);
    ZPC__S2CUploadPayload big = ZPC__S2_C__UPLOAD_PAYLOAD__INIT;
    big.n_plane_meta_data = entries.size();
    big.plane_meta_data = entries.data();
    const bytes big_frame = frame_of('E', packed(&big));
    ASSERT_GT(big_frame.size(), 2000u);
    // The auth answer and the large frame go in one write, so both must be taken from the same
    // read.
    peer.send(cat({auth_status(true), big_frame}));

    // Other types, such as ticks or metadata, are skipped until the first batch.
    const auto batch = peer.next_of('H');
    ASSERT_TRUE(batch);
    auto b = unpack_batch(*batch);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->n_c2s_uploadpayload_item, 1u);
    // Marked fully dirty at authorisation: the callsign goes again.
    EXPECT_STREQ(b->c2s_uploadpayload_item[0]->callsign, "TEST1");
    {
        std::lock_guard lock(zp_aircraft_list_mutex);
        EXPECT_EQ(std::string(zp_find_aircraft(0x4840D6, nullptr, false)->route), route);
    }

    // A refusal with a retry of 60 ends the listener, sets the thread to restart and stores the
    // retry time for the next attempt.
    peer.send(auth_status(false, 60));
    listener.join();
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_EQ(stream_state.retry_timeout_secs, 60);
}

// No auth answer comes. Moving the fake clock past the auth timeout must make the listener give
// up, so its loop has to wake and check the clock without any traffic.
TEST_F(Stream, ListenGivesUpOnASilentServer) {
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    std::string out;
    std::thread listener(
        [&] { out = captured_stdout_of([&] { zp_data_proxy_stream_listen(c.get()); }); });
    ASSERT_TRUE(peer.next_of('A'));
    // One second past the limit, so a timeout check with <= or < both fire.
    advance(ZP_STREAM_AUTH_TIMEOUT + 1);
    listener.join();
    EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_TRUE(contains(out, "did not answer the authentication request within 60 seconds"))
        << out;
}

// After authorisation the listener sends metadata when GPS validity changes, a tick after each
// tick interval, and the periodic metadata with polar data after each metadata interval.
TEST_F(Stream, ListenSendsTicksAndMetadataOnSchedule) {
    Peer peer;
    auto c = plain_connection(peer);
    zp_data_proxy_stream_connection = c.get();
    // The tick must report this counter, set before the listener starts.
    zp_data_stats.total_position_packets_since_last_tick = 4;
    std::thread listener([&] { zp_data_proxy_stream_listen(c.get()); });
    ASSERT_TRUE(peer.next_of('A'));
    peer.send(auth_status(true));

    // A change of GPS validity: metadata without polar data in the next pass.
    zp_settings_set_is_gps_valid(true);
    // The change of validity after authorisation triggers a metadata message without polar data.
    auto f = peer.next_of('C');
    ASSERT_TRUE(f);
    auto *m = zpc__c2_s__client_metadata__unpack(nullptr, f->payload.size(), f->payload.data());
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->client_gps_valid);
    EXPECT_EQ(m->client_polar_data, nullptr);
    zpc__c2_s__client_metadata__free_unpacked(m, nullptr);

    // A tick frame must follow one tick interval of fake time.
    advance(ZP_STREAM_TICK_INTERVAL);
    f = peer.next_of('I');
    ASSERT_TRUE(f);
    auto *tick = zpc__c2_s__client_tick__unpack(nullptr, f->payload.size(), f->payload.data());
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->total_position_packets_since_last_tick, 4);
    zpc__c2_s__client_tick__free_unpacked(tick, nullptr);

    // After a full metadata interval, the metadata message carries polar data.
    advance(ZP_STREAM_METADATA_INTERVAL);
    f = peer.next_of('C');
    ASSERT_TRUE(f);
    m = zpc__c2_s__client_metadata__unpack(nullptr, f->payload.size(), f->payload.data());
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->client_polar_data, nullptr) << "the hourly metadata carries polar data";
    EXPECT_EQ(m->client_polar_data->n_distance, 23040u);
    zpc__c2_s__client_metadata__free_unpacked(m, nullptr);

    // Setting RESTARTING from outside is how these tests end a listener that is still authorised.
    zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_RESTARTING);
    listener.join();
}

// --- the channel pass: attempts, waits, fallback ------------------------------------------------

namespace {
// Fake monotonic times of each connection attempt, used to check the spacing between attempts.
std::vector<double> attempts;
std::vector<std::string> attempt_hosts;
int closed_peers = 0;
// Server end of the socket opened in a custom connect lambda. It stays open until the passes end
// and is then closed by the test.
int held_peer_fd = -1;
// Records the attempt and fails to connect, as a server that refuses would.
zp_connection_ptr refuse_connect(const char *host, const char *) {
    attempts.push_back(mono_now());
    attempt_hosts.push_back(host);
    return nullptr;
}
// Accepts and closes at once.
zp_connection_ptr closing_connect(const char *host, const char *) {
    attempts.push_back(mono_now());
    attempt_hosts.push_back(host);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    // The server end is closed at once, so the client's first read returns 0 bytes.
    close(fds[1]);
    ++closed_peers;
    auto *c = new zp_connection();
    c->context.fd = fds[0];
    c->type = ZP_CONNECTION_TYPE_TCP;
    return zp_connection_ptr(c);
}
// Replaces real sleeping: a wait just moves the fake clock, so the retry delays cost no time.
void jump_sleep(double seconds) {
    advance(seconds);
}

// The data proxy thread's loop around the channel, bounded.
void run_passes(int max_passes) {
    // Each pass stops when the connection type is no longer stream (fallback) or the thread is
    // terminating. Otherwise it marks the thread active, clears the credential change flag and
    // runs one connection attempt with its listening.
    for (int i = 0; i < max_passes; ++i) {
        if (zp_settings_get_data_proxy_connection_type() != ZP_DATA_PROXY_CONNECTION_TYPE_STREAM)
            return;
        if (zp_get_thread_state(ZP_DATA_PROXY_THREAD) == ZP_THREAD_STATE_TERMINATING) return;
        zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_ACTIVE);
        zp_data_proxy_did_change_connection_credentials = false;
        zp_init_data_proxy_stream();
    }
}
}  // namespace

// Adds stream mode, a default server and the sleep hook to the Stream fixture; each test sets the
// connect hook it needs.
class StreamPass : public Stream {
  protected:
    void SetUp() override {
        Stream::SetUp();
        attempts.clear();
        attempt_hosts.clear();
        closed_peers = 0;
        zp_settings_set_data_proxy_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_STREAM);
        zp_settings_set_data_proxy_stream_endpoint("stream.zephra.net");
        zp_settings_set_data_proxy_stream_port("443");
        // Waits in the code under test go through jump_sleep, so they move the fake clock.
        zp_data_proxy_stream_io.sleep = jump_sleep;
    }
};

TEST_F(StreamPass, FiveFailuresKeepTheStreamTheSixthFallsBack) {
    // Both failure kinds (a refused connect, and a connection that closes at once) must follow the
    // same count: five failures keep streaming, and the sixth attempt's failure switches to HTTP
    // POST.
    for (const auto connect : {refuse_connect, closing_connect}) {
        attempts.clear();
        // State from the previous failure kind is cleared so that it does not shorten the first
        // wait or count toward the fallback.
        stream_state.last_connection_attempt_ts.reset();
        zp_data_stats.total_send_failures = 0;
        zp_settings_set_data_proxy_connection_type(ZP_DATA_PROXY_CONNECTION_TYPE_STREAM);
        zp_data_proxy_stream_io.connect = connect;
        const std::string out = captured_stdout_of([] { run_passes(20); });
        // With up to 20 passes available, exactly 6 attempts show that the fallback stops the
        // loop.
        EXPECT_EQ(attempts.size(), 6u) << out;
        EXPECT_EQ(zp_settings_get_data_proxy_connection_type(), ZP_DATA_PROXY_CONNECTION_TYPE_POST);
        EXPECT_TRUE(
            contains(out, "Falling back to HTTP uploads after 5 failed streaming attempts"));
        if (connect == refuse_connect)
            EXPECT_TRUE(contains(out,
                                 "[!] Failed to connect to streaming data proxy server: "
                                 "stream.zephra.net:443"));
        else
            EXPECT_TRUE(contains(out, "0 byte response received from streaming server"));
        // Consecutive attempts must be between 5 and 7 seconds apart on the fake clock.
        for (size_t i = 1; i < attempts.size(); ++i) {
            EXPECT_GE(attempts[i] - attempts[i - 1], 5.0) << i;
            EXPECT_LE(attempts[i] - attempts[i - 1], 7.0) << i;
        }
    }
}

TEST_F(StreamPass, RefusalDelaysTheNextAttemptByTheRetryTime) {
    // First connection: the server refuses with a retry time of 60 s.
    zp_data_proxy_stream_io.connect = [](const char *host, const char *) -> zp_connection_ptr {
        attempts.push_back(mono_now());
        attempt_hosts.push_back(host);
        // The second attempt ends the passes by setting TERMINATING, so run_passes returns after
        // it.
        if (attempts.size() > 1) {
            zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_TERMINATING);
            return nullptr;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        // The refusal with a retry of 60 is already waiting in the socket when the listener
        // starts.
        const bytes answer = auth_status(false, 60);
        if (write(fds[1], answer.data(), answer.size()) != ssize_t(answer.size())) return nullptr;
        held_peer_fd = fds[1];  // closed by the test
        auto *c = new zp_connection();
        c->context.fd = fds[0];
        return zp_connection_ptr(c);
    };
    // Up to 5 passes, but the second attempt terminates the loop.
    captured_stdout_of([] { run_passes(5); });
    close(held_peer_fd);
    ASSERT_EQ(attempts.size(), 2u);
    // The second attempt must wait out the 60 s retry, with up to one second of slack.
    EXPECT_GE(attempts[1] - attempts[0], 60.0);
    EXPECT_LE(attempts[1] - attempts[0], 61.0);
    EXPECT_EQ(zp_data_stats.total_send_failures.load(), 2) << "the refusal and the failed attempt";
}

TEST_F(StreamPass, ServerChangeConnectsToTheNewServer) {
    // The first connection is authorised and then receives settings with a new server, which
    // restarts the thread. The next pass must connect to the new host.
    zp_data_proxy_stream_io.connect = [](const char *host, const char *) -> zp_connection_ptr {
        attempts.push_back(mono_now());
        attempt_hosts.push_back(host);
        if (attempts.size() > 1) {
            zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_TERMINATING);
            return nullptr;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        // The settings travel in a 'D' frame right after the auth answer.
        ZPC__S2CSettings msg = ZPC__S2_C__SETTINGS__INIT;
        char other[] = "other.zephra.net", port[] = "4443";
        msg.tls_endpoint_tcp_address = other;
        msg.tls_endpoint_tls_port = port;
        const bytes b = cat({auth_status(true), frame_of('D', packed(&msg))});
        if (write(fds[1], b.data(), b.size()) != ssize_t(b.size())) return nullptr;
        held_peer_fd = fds[1];
        auto *c = new zp_connection();
        c->context.fd = fds[0];
        return zp_connection_ptr(c);
    };
    captured_stdout_of([] { run_passes(5); });
    close(held_peer_fd);
    // The connection after the restart uses the new endpoint read from settings.
    EXPECT_EQ(attempt_hosts, (std::vector<std::string>{"stream.zephra.net", "other.zephra.net"}));
    EXPECT_EQ(zp_data_stats.total_send_failures.load(), 1) << "only the failed second attempt";
}

// The service may name an address; the certificate name check cannot pass for
// it, so each attempt fails with the TLS layer's line and counts.
TEST_F(StreamPass, AnAddressForAServerFailsAndCounts) {
    // No connect hook is set here, so the default connect with TLS runs.
    zp_settings_set_data_proxy_stream_endpoint("127.0.0.1");
    const std::string out = captured_stdout_of([] { run_passes(10); });
    EXPECT_TRUE(contains(out, "TLS to 127.0.0.1 refused")) << out;
    EXPECT_TRUE(
        contains(out, "[!] Failed to connect to streaming data proxy server: 127.0.0.1:443"))
        << out;
    EXPECT_TRUE(contains(out, "Falling back to HTTP uploads after 5 failed streaming attempts"));
    EXPECT_EQ(zp_settings_get_data_proxy_connection_type(), ZP_DATA_PROXY_CONNECTION_TYPE_POST);
}

// With the port unset, the pass must fall back to HTTP before any connect attempt.
TEST_F(StreamPass, MissingServerFallsBackToHttp) {
    zp_settings_set_data_proxy_stream_port(std::nullopt);
    zp_data_proxy_stream_io.connect = refuse_connect;
    const std::string out = captured_stdout_of([] { run_passes(3); });
    // The connect hook is never called.
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(zp_settings_get_data_proxy_connection_type(), ZP_DATA_PROXY_CONNECTION_TYPE_POST);
    EXPECT_TRUE(contains(
        out, "[!] Invalid streaming data proxy credentials detected, falling back to HTTP"));
}

// --- over real TLS ------------------------------------------------------------------------------

namespace {
// tests/unit/tls/stream_peer.py as a child process, answering with given bytes.
struct StreamPeerProcess {
    // PID of the child process; the destructor acts only when it is positive.
    pid_t pid = -1;
    std::string port;
    // Starts the TLS test server and reads its port from the first line it prints. It returns an
    // empty string on success and an error text otherwise.
    std::string start(const std::string &dir, const bytes &answer) {
        int out[2];
        // The pipe is close-on-exec, so the child keeps only the stdout copy made by dup2 and the
        // parent sees end of file when the child exits.
        if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        const std::string script = ZP_SOURCE_DIR "/tests/unit/tls/stream_peer.py";
        const std::string cert = dir + "/server.crt", key = dir + "/server.key";
        const std::string answer_hex = hex(answer);
        // The answer is passed as hex on the command line.
        pid = fork();
        if (pid == 0) {
            // The child gets SIGTERM if the test process dies, so no server is left running.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key",
                  key.c_str(), "--answer", answer_hex.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the parent's atexit handlers and gtest's
            // teardown in the child.
            _exit(127);
        }
        // Closing the parent's write end lets read return 0 if the child exits without printing.
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return "fork failed";
        }
        std::string line;
        pollfd entry{out[0], POLLIN, 0};
        char ch;
        // Reads one byte at a time until a newline, waiting up to 10 s for each byte.
        while (line.find('\n') == std::string::npos && poll(&entry, 1, 10000) > 0 &&
               read(out[0], &ch, 1) == 1)
            line += ch;
        close(out[0]);
        // A missing newline means the port line never came, whether by timeout, end of file or a
        // read error.
        if (line.empty() || line.back() != '\n') return "stream_peer.py did not report its port";
        port = line.substr(0, line.size() - 1);
        return "";
    }
    // Kills the child and reaps it, so no zombie is left.
    ~StreamPeerProcess() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};
}  // namespace

// The server's answer and a 2 KB message in one TLS record: the part that
// mbedTLS holds decrypted after the first read is invisible to poll(), and
// must still be taken in the same pass rather than wait for more traffic.
TEST_F(Stream, MessagesInOneTlsRecordAreAllHandled) {
    // The certificates go into a fresh temporary directory under the configured temp path, or
    // under /tmp if none is set.
    const auto tmp = zp_get_tmp_path_copy();
    std::string dir = (tmp ? *tmp : std::string("/tmp")) + "/zp_stream_tls_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir then holds the real path.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string make =
        "sh '" ZP_SOURCE_DIR "/tools/service/make_certs.sh' '" + dir + "' >/dev/null 2>&1";
    // The shell script writes a CA and a server certificate and key into the directory; its output
    // is discarded.
    ASSERT_EQ(std::system(make.c_str()), 0);

    ZPC__S2CUploadPayload__PlaneMetadata entry = ZPC__S2_C__UPLOAD_PAYLOAD__PLANE_METADATA__INIT;
    std::string route(240, 'Y');
    entry.decimal_adshex = 0x4840D6;
    entry.route = route.data();
    std::vector<ZPC__S2CUploadPayload__PlaneMetadata *> entries(9, &entry);
    ZPC__S2CUploadPayload big = ZPC__S2_C__UPLOAD_PAYLOAD__INIT;
    big.n_plane_meta_data = entries.size();
    big.plane_meta_data = entries.data();
    // The auth answer and the large metadata frame are sent as one answer, more than 2000 bytes in
    // total.
    const bytes answer = cat({auth_status(true), frame_of('E', packed(&big))});
    ASSERT_GT(answer.size(), 2000u);

    {
        // The scope ends the server process before the directory is deleted.
        StreamPeerProcess peer;
        ASSERT_EQ(peer.start(dir, answer), "");
        zp_settings_set_tls_ca_file(dir + "/ca.crt");
        add_dirty_aircraft(0x4840D6);
        zp_connection_ptr c;
        // Connects as "localhost", the name the TLS layer checks against the server certificate,
        // trusting the CA set above.
        captured_stdout_of([&] { c = zp_init_tls_stream("localhost", peer.port.c_str()); });
        ASSERT_TRUE(c);
        zp_data_proxy_stream_connection = c.get();
        std::thread listener([&] { zp_data_proxy_stream_listen(c.get()); });
        std::string applied;
        // Real time is used here: the test checks every 100 ms, up to 50 times (about 5 s),
        // whether the route from the large frame has reached the aircraft.
        for (int i = 0; i < 50 && applied != route; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(zp_aircraft_list_mutex);
            applied = zp_find_aircraft(0x4840D6, nullptr, false)->route;
        }
        // Setting RESTARTING makes the listener return so it can be joined.
        zp_set_thread_state(ZP_DATA_PROXY_THREAD, ZP_THREAD_STATE_RESTARTING);
        listener.join();
        EXPECT_EQ(applied, route);
        EXPECT_EQ(stream_state.auth_state.load(), ZP_DATA_PROXY_STREAM_AUTH_SUCCESS);
        zp_data_proxy_stream_connection = nullptr;
    }
    // Removes the certificates and the temporary directory after the server has been stopped.
    zp_delete_directory(dir.c_str());
}
