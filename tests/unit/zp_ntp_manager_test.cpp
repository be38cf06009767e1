/*
 * Unit tests for NTP packet encoding and reply checks, offset and delay maths, server backoff and
 * choice, and the manager loop run against a loopback UDP responder. The fixture swaps the
 * manager's clocks for two atomic nanosecond counters that only the test moves, points the manager
 * at a Responder's port, and installs a fresh log so tests can search its text. Manager tests call
 * zp_ntp_manager_init and then zp_ntp_manager_step, advancing the fake clocks between steps. This
 * way backoff, re-sync, staleness and jump handling run without real waiting. The Responder
 * records every request it can decode and answers through a reply function the test can swap.
 */
#include "ntp/zp_ntp_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "zp_log_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

namespace fs = std::filesystem;

namespace {

// --- injected clocks: nanosecond counters that only the test moves ----------------

constexpr int64_t NS = ZP_NANOSECONDS_PER_SECOND;
// UTC and monotonic start at different values, so a test can tell which clock a reading came from;
// a monotonic_ts of 1000.0 means the monotonic clock was used.
constexpr int64_t UTC_START = 1700000000LL * NS;
constexpr int64_t MONOTONIC_START = 1000LL * NS;

// Atomic because reader threads and the manager thread read these while the test body writes them.
std::atomic<int64_t> fake_utc_ns{UTC_START};
std::atomic<int64_t> fake_monotonic_ns{MONOTONIC_START};

// Splits the count into whole seconds and remainder, e.g. 1500000000 ns gives tv_sec 1 and tv_nsec
// 500000000.
void read_fake(const std::atomic<int64_t> &clock, struct timespec *result) {
    const int64_t ns = clock.load();
    result->tv_sec = static_cast<time_t>(ns / NS);
    result->tv_nsec = static_cast<long>(ns % NS);
}
// These match the plain function signature zp_ntp_set_clock_sources takes, each reading its own
// counter.
void fake_utc(struct timespec *result) {
    read_fake(fake_utc_ns, result);
}
void fake_monotonic(struct timespec *result) {
    read_fake(fake_monotonic_ns, result);
}

// Rounds to the nearest nanosecond instead of truncating, so a step like 0.1 s does not lose a
// nanosecond to binary rounding.
int64_t to_ns(double secs) {
    return std::llround(secs * 1e9);
}

// Both clocks move on together, as they do while the thread sleeps.
void advance(double secs) {
    // Both get the same rounded count, so the UTC-minus-monotonic difference stays fixed and no
    // clock jump is seen, as in the "a slow exchange" case.
    fake_utc_ns += to_ns(secs);
    fake_monotonic_ns += to_ns(secs);
}

// Gives the fake UTC clock in seconds, to compare with the manager's double-second results.
double fake_utc_secs() {
    return static_cast<double>(fake_utc_ns.load()) / 1e9;
}

// --- a UDP responder on loopback that answers as the test tells it ------------------

using reply_fn = std::function<std::vector<uint8_t>(const ntp_packet &request)>;

// Goes through timespec to add secs to an NTP timestamp; a negative secs moves it back, e.g. -64
// puts the reference time 64 s before transmit.
ntp_timestamp shifted(const ntp_timestamp &t, double secs) {
    struct timespec ts {
    }, delta{};
    zp_ntp_to_timespec(&t, &ts);
    zp_double_to_timespec(secs, &delta);
    zp_add_timespec(&ts, &delta, &ts);
    ntp_timestamp out{};
    zp_timespec_to_ntp(&ts, &out);
    return out;
}

// What a healthy stratum-2 server says when its clock is `offset` ahead of ours.
ntp_packet good_reply(const ntp_packet &request, double offset) {
    // Mode byte (4 << 3) | 4 gives leap 0, version 4, mode 4 (server). Originate echoes the
    // request's transmit time so the "our request" check passes. Receive and transmit both equal
    // request time plus offset. The clocks do not move during the exchange, so t1 == t4. Offset
    // then comes out as ((t2-t1)+(t3-t4))/2 = offset, and delay as (t4-t1)-(t3-t2) = 0.
    ntp_packet r;
    r.li_vn_mode = (4 << 3) | 4;
    r.stratum = 2;
    r.root_delay = 0x00000800;       // 31 ms
    r.root_dispersion = 0x00000400;  // 16 ms
    r.originate_tm = request.transmit_tm;
    r.receive_tm = shifted(request.transmit_tm, offset);
    r.transmit_tm = r.receive_tm;
    // A reference 64 s old lies inside the age limit and behind transmit, so neither reference
    // check fires.
    r.reference_tm = shifted(r.transmit_tm, -64);
    return r;
}

std::vector<uint8_t> bytes_of(const ntp_packet &p) {
    const auto a = zp_ntp_encode_packet(p);
    return {a.begin(), a.end()};
}

// The offset is captured by value, so each reply is built from the request that just arrived.
reply_fn answer_with_offset(double offset) {
    return [offset](const ntp_packet &req) { return bytes_of(good_reply(req, offset)); };
}

// Starts from a healthy zero-offset reply and lets a captureless lambda, passed as a function
// pointer, break one field.
reply_fn answer_modified(void (*modify)(ntp_packet &)) {
    return [modify](const ntp_packet &req) {
        ntp_packet p = good_reply(req, 0);
        modify(p);
        return bytes_of(p);
    };
}

// Answers UDP on loopback from its own thread, so the manager talks to a real socket while the
// test keeps control of every reply.
class Responder {
  public:
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into
    // port_.
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // A 50 ms receive timeout wakes serve() regularly to check running_, so the destructor's
        // join waits at most about that long.
        timeval tv{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The thread starts last, after fd_ and port_ are set, because serve() uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        // running_ is cleared before join and the socket is closed only after it, so recvfrom
        // never runs on a closed descriptor.
        running_ = false;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // An empty reply means: stay silent.
    void set_reply(reply_fn fn) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(fn);
    }
    // Returns a copy taken under the lock, since serve() may append at the same time.
    std::vector<ntp_packet> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Loops until running_ is false. Each datagram that decodes is recorded and then answered with
    // whatever the current reply function returns.
    void serve() {
        while (running_) {
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // n <= 0 covers the 50 ms timeout as well as errors; either way the loop goes back to
            // check running_.
            if (n <= 0) continue;
            const auto request = zp_ntp_decode_packet({buf, static_cast<size_t>(n)});
            // A datagram that does not decode as an NTP packet is neither recorded nor answered.
            if (!request) continue;
            std::vector<uint8_t> out;
            {
                // The request is recorded and the reply built under one lock, so set_reply cannot
                // swap the function mid-call. The send happens after the lock is released.
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
                if (reply_) out = reply_(*request);
            }
            // An empty reply sends nothing, which the manager sees as a timeout (the "silence"
            // case).
            if (!out.empty())
                sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    // With no set_reply call the Responder behaves as a healthy server with no offset.
    reply_fn reply_ = answer_with_offset(0);
    std::vector<ntp_packet> requests_;
    std::thread thread_;
};

// A UDP port with nobody behind it: a request there fails at once (ICMP).
int closed_udp_port() {
    // Binds an ephemeral loopback port only to learn a number, then closes it so nothing listens
    // there.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Counts calls to the hook installed as zp_ntp_on_clock_jump, so tests can check how many jumps
// were reported.
std::atomic<int> jump_hook_calls{0};
void count_jump() {
    ++jump_hook_calls;
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    // Resumes the search one past each match, so overlapping matches are counted too.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Copies the shared state under zp_ntp_mutex, so fields are not read while a step writes them.
zp_ntp_state state_copy() {
    std::lock_guard lock(zp_ntp_mutex);
    return ntp_state;
}

// Sets the index the next step starts from, under the same mutex the manager uses.
void set_first_server(int id) {
    std::lock_guard lock(zp_ntp_mutex);
    ntp_state.current_hostname_id = id;
}

// Fixture that isolates each test: temporary log directory, default settings, fake clocks at their
// start values, zeroed NTP state and a fresh Responder.
class NtpManager : public ::testing::Test {
  protected:
    fs::path dir;
    zp_log *saved_log = nullptr;
    std::unique_ptr<zp_log> log;
    std::unique_ptr<Responder> responder;
    zp_ntp_loop_state loop;

    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/zp_ntp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Settings go back to defaults, then the read timeout is set to 1 and the server list to
        // the loopback address the Responder listens on.
        zp_settings_set_defaults();
        zp_settings_set_tcp_read_timeout(1);
        zp_settings_set_ntp_servers("127.0.0.1");
        zp_init_thread_state_manager();
        log = zp_log_init("rudozori-log", dir.c_str(), 86400, 604800);
        // The global log is saved here and restored in TearDown, so other tests get back the log
        // they had.
        saved_log = zp_client_log;
        zp_client_log = log.get();
        fake_utc_ns = UTC_START;
        fake_monotonic_ns = MONOTONIC_START;
        // Clock sources are injected before any manager call, so every reading the manager takes
        // comes from the counters.
        zp_ntp_set_clock_sources({fake_utc, fake_monotonic});
        {
            std::lock_guard lock(zp_ntp_mutex);
            // State is reset under the mutex so no offset, sync state or server index leaks in
            // from an earlier test.
            ntp_state = zp_ntp_state{};
        }
        jump_hook_calls = 0;
        zp_ntp_on_clock_jump = count_jump;
        // The Responder is created last, then its kernel-chosen port becomes the manager's server
        // port.
        responder = std::make_unique<Responder>();
        zp_ntp_set_server_port(responder->port());
    }
    void TearDown() override {
        // The Responder thread is stopped first. Port 123, the standard NTP port, and the real
        // clocks are then put back.
        responder.reset();
        zp_ntp_on_clock_jump = nullptr;
        zp_ntp_set_server_port(123);
        zp_ntp_reset_clock_sources();
        zp_client_log = saved_log;
        // The saved global log is restored before this one is freed, so zp_client_log never points
        // at a freed log.
        log.reset();
        zp_settings_set_defaults();
        fs::remove_all(dir);
    }

    // value_or("") makes an unreadable log look empty, so a find() on it fails instead of
    // crashing.
    std::string log_text() { return zp_log_get_contents_copy(log.get()).value_or(""); }

    // Starts the manager and lets it sync once with a server `offset` ahead.
    void start_synced(double offset) {
        // One init and one step must complete a whole exchange. The ASSERT here ends only this
        // helper, not the calling test, per gtest's rule for fatal failures in helpers.
        responder->set_reply(answer_with_offset(offset));
        zp_ntp_manager_init(loop);
        zp_ntp_manager_step(loop);
        ASSERT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_SYNCED) << log_text();
    }

    // Steps once per injected second for `seconds` seconds.
    void run_for(int seconds) {
        // Time moves before each step, so after run_for(n) the clocks are n s later and n steps
        // have run.
        for (int i = 0; i < seconds; ++i) {
            advance(1);
            zp_ntp_manager_step(loop);
        }
    }
};

}  // namespace

// --- packets and validation --------------------------------------------------------

TEST(NtpPacket, WireLayoutIsBigEndianInFieldOrder) {
    // Each field gets distinct bytes so a misplaced or byte-swapped field shows up in the 48-byte
    // comparison.
    ntp_packet p;
    p.li_vn_mode = 0x24;
    p.stratum = 2;
    p.poll = 6;
    p.precision = 0xE9;
    p.root_delay = 0x01020304;
    p.root_dispersion = 0x05060708;
    p.ref_id = 0x7F000001;
    p.reference_tm = {0x11121314, 0x15161718};
    p.originate_tm = {0x21222324, 0x25262728};
    p.receive_tm = {0x31323334, 0x35363738};
    p.transmit_tm = {0x41424344, 0x45464748};
    const std::array<uint8_t, 48> expected = {
        0x24, 0x02, 0x06, 0xE9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0x7F, 0x00, 0x00, 0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
        0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33, 0x34,
        0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    EXPECT_EQ(zp_ntp_encode_packet(p), expected);

    // 68 bytes must still decode and re-encode to the same 48, so bytes after the header are
    // ignored.
    std::vector<uint8_t> longer(expected.begin(), expected.end());
    longer.resize(68, 0xAA);  // a reply with a MAC behind it
    const auto back = zp_ntp_decode_packet(longer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(zp_ntp_encode_packet(*back), expected);
    // Anything shorter than 48 bytes, including empty input, is refused.
    EXPECT_FALSE(zp_ntp_decode_packet(std::span<const uint8_t>(expected.data(), 47)).has_value());
    EXPECT_FALSE(zp_ntp_decode_packet({}).has_value());
}

TEST(NtpPacket, RequestIsClientModeWithOnlyTheTransmitTime) {
    struct timespec now {};
    now.tv_sec = 1700000000;
    now.tv_nsec = 500000000;
    const auto bytes = zp_ntp_encode_packet(zp_ntp_make_request(now));
    // 0xE3 packs leap 3, version 4 and mode 3 (client), read the same way as the mode bytes in the
    // validation cases.
    EXPECT_EQ(bytes[0], 0xE3);
    // Every field but the transmit time must be zero.
    for (size_t i = 1; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    // 1700000000 + 2208988800 = 3908988800 = 0xE8FE6F80; 0.5 s = 0x80000000.
    const std::array<uint8_t, 8> transmit = {0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(transmit.begin(), transmit.end(), bytes.begin() + 40));
}

// Each case starts from a healthy zero-offset reply and breaks one field. The combined cases pin
// which check wins when several fail: kiss of death before mode, and mode before leap.
TEST(NtpPacket, ValidationOrderAndMessages) {
    const ntp_packet request = zp_ntp_make_request({1700000000, 0});
    const struct {
        const char *name;
        void (*modify)(ntp_packet &);
        zp_ntp_reply_verdict verdict;
        const char *message;
    } cases[] = {
        {"healthy", [](ntp_packet &) {}, ZP_NTP_REPLY_OK, ""},
        {"kiss of death", [](ntp_packet &p) { p.stratum = 0; }, ZP_NTP_REPLY_KISS_OF_DEATH,
         "NTP responded with KoD..."},
        {"kiss of death beats a bad mode",
         [](ntp_packet &p) {
             p.stratum = 0;
             p.li_vn_mode = 0xE3;
         },
         ZP_NTP_REPLY_KISS_OF_DEATH, "NTP responded with KoD..."},
        {"client mode", [](ntp_packet &p) { p.li_vn_mode = 0x23; }, ZP_NTP_REPLY_BAD_MODE,
         "NTP responded with an invalid mode: 3"},
        {"mode beats leap", [](ntp_packet &p) { p.li_vn_mode = 0xE5; }, ZP_NTP_REPLY_BAD_MODE,
         "NTP responded with an invalid mode: 5"},
        {"leap 3", [](ntp_packet &p) { p.li_vn_mode = 0xE4; }, ZP_NTP_REPLY_BAD_LEAP_INDICATOR,
         "NTP responded with an invalid leap indicator value: 3"},
        {"leap 1 is fine", [](ntp_packet &p) { p.li_vn_mode = 0x64; }, ZP_NTP_REPLY_OK, ""},
        {"zero transmit",
         [](ntp_packet &p) {
             p.transmit_tm = {0, 0};
             p.reference_tm = {0, 0};
         },
         ZP_NTP_REPLY_ZERO_TRANSMIT, "NTP received invalid transmit_tm response (zero)"},
        {"reference ahead", [](ntp_packet &p) { p.reference_tm = shifted(p.transmit_tm, 0.001); },
         ZP_NTP_REPLY_REFERENCE_AHEAD, "NTP server reference time ahead of transmit time"},
        {"reference equal", [](ntp_packet &p) { p.reference_tm = p.transmit_tm; }, ZP_NTP_REPLY_OK,
         ""},
        {"reference 36 h old",
         [](ntp_packet &p) { p.reference_tm = shifted(p.transmit_tm, -129600); }, ZP_NTP_REPLY_OK,
         ""},
        {"reference 36 h and half a second old",
         [](ntp_packet &p) { p.reference_tm = shifted(p.transmit_tm, -129600.5); },
         ZP_NTP_REPLY_REFERENCE_TOO_OLD,
         "NTP server response outside of acceptable reference time (129600.5000)"},
        {"dispersion exactly 16 s",
         [](ntp_packet &p) {
             p.root_delay = 20u << 16;      // 20 s / 2 = 10 s
             p.root_dispersion = 6u << 16;  // + 6 s
         },
         ZP_NTP_REPLY_OK, ""},
        {"dispersion over 16 s",
         [](ntp_packet &p) {
             p.root_delay = 20u << 16;
             p.root_dispersion = (6u << 16) + 1;
         },
         ZP_NTP_REPLY_EXCESSIVE_DISPERSION, "NTP server responded with invalid time dispersion"},
        {"largest fields",
         [](ntp_packet &p) {
             p.root_delay = 0xFFFFFFFF;
             p.root_dispersion = 0xFFFFFFFF;
         },
         ZP_NTP_REPLY_EXCESSIVE_DISPERSION, "NTP server responded with invalid time dispersion"},
        {"answer to another request", [](ntp_packet &p) { p.originate_tm.frac ^= 1; },
         ZP_NTP_REPLY_NOT_OUR_REQUEST,
         "NTP response does not answer our request (originate time differs)"},
    };
    // The message must match exactly, and is empty when the verdict is OK.
    for (const auto &c : cases) {
        ntp_packet reply = good_reply(request, 0);
        c.modify(reply);
        const zp_ntp_reply_check check = zp_ntp_validate_reply(reply, request.transmit_tm);
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        EXPECT_EQ(check.message, c.message) << c.name;
    }
}

// Offset is ((t2-t1)+(t3-t4))/2 and delay is (t4-t1)-(t3-t2). The first row gives (1.5+1.3)/2 =
// 1.4 and 0.3-0.1 = 0.2. The last row checks that large absolute times do not lose precision.
TEST(NtpPacket, OffsetAndDelay) {
    const struct {
        double t1, t2, t3, t4, offset, delay;
    } cases[] = {
        {100.0, 101.5, 101.6, 100.3, 1.4, 0.2},
        {100.0, 97.0, 97.0, 100.0, -3.0, 0.0},
        {100.0, 100.1, 100.1, 100.2, 0.0, 0.2},
        {1700000000.0, 1699999998.5, 1699999998.5, 1700000000.0, -1.5, 0.0},
    };
    for (const auto &c : cases) {
        struct timespec t1 {
        }, t2{}, t3{}, t4{}, offset{}, delay{};
        zp_double_to_timespec(c.t1, &t1);
        zp_double_to_timespec(c.t2, &t2);
        zp_double_to_timespec(c.t3, &t3);
        zp_double_to_timespec(c.t4, &t4);
        zp_ntp_offset_and_delay(t1, t2, t3, t4, &offset, &delay);
        EXPECT_NEAR(zp_timespec_to_double(&offset), c.offset, 1e-6) << c.t2;
        EXPECT_NEAR(zp_timespec_to_double(&delay), c.delay, 1e-6) << c.t2;
    }
}

// --- server table, backoff and choice ------------------------------------------------

TEST(NtpServers, BackoffGrowsAndIsCapped) {
    // The delay is 15 x (2^n - 1) seconds, capped at 3600. For example, 3 failures give 105 s and
    // 8 failures would give 3825 s, so they are held at 3600.
    const std::pair<int, double> cases[] = {{0, 0},    {1, 15},    {2, 45},     {3, 105},
                                            {4, 225},  {5, 465},   {6, 945},    {7, 1905},
                                            {8, 3600}, {30, 3600}, {1000, 3600}};
    for (const auto &[failures, seconds] : cases)
        EXPECT_EQ(zp_ntp_backoff_seconds(failures), seconds) << failures;
}

// Each case passes the table, how many entries are usable, the start index and now; -1 means no
// server may be tried yet. A server becomes eligible once now >= last + backoff(failures). In the
// 105 s case both entries become due at 205, so 204.9 gives -1. Entries at or past the usable
// count are never chosen, and a start past it wraps to 0.
TEST(NtpServers, ChoiceWalksRoundRobinPastServersInBackoff) {
    // Builds entries with hostname "h", the given failure count and last connection time.
    auto table = [](std::vector<std::pair<int, double>> entries) {
        std::vector<ntp_server> servers;
        for (auto [failures, last] : entries) servers.push_back({"h", failures, last});
        return servers;
    };
    const struct {
        const char *name;
        std::vector<ntp_server> servers;
        int usable, start;
        double now;
        int expected;
    } cases[] = {
        {"healthy start", table({{0, 0}, {0, 0}}), 2, 1, 50, 1},
        {"3 failures wait 105 s", table({{3, 100}, {1, 190}}), 2, 0, 204.9, -1},
        {"3 failures after 105 s", table({{3, 100}, {1, 190}}), 2, 0, 205, 0},
        {"8 failures wait an hour", table({{8, 0}}), 1, 0, 3599, -1},
        {"8 failures after an hour", table({{8, 0}}), 1, 0, 3600, 0},
        {"wraps to the start", table({{0, 0}, {2, 90}, {2, 90}, {2, 90}}), 4, 2, 100, 0},
        {"next eligible after start", table({{0, 0}, {2, 90}, {0, 0}, {2, 90}}), 4, 1, 100, 2},
        {"local entry only when usable", table({{1, 95}, {0, 0}}), 1, 0, 100, -1},
        {"local entry on a ZP Radar unit", table({{1, 95}, {0, 0}}), 2, 0, 100, 1},
        {"start beyond usable wraps", table({{0, 0}, {0, 0}, {0, 0}}), 2, 2, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zp_ntp_choose_server(c.servers, c.usable, c.start, c.now), c.expected) << c.name;
}

TEST(NtpServers, TableFromTheSetting) {
    // Entries are trimmed of spaces and tabs, and empty entries are dropped.
    EXPECT_EQ(zp_ntp_parse_server_list(" a , b,,c ,\t"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(zp_ntp_parse_server_list("").empty());

    auto names = [](const std::optional<std::string> &setting) {
        std::vector<std::string> out;
        for (const auto &s : zp_ntp_build_server_table(setting)) {
            EXPECT_EQ(s.failed_attempts, 0);
            out.push_back(s.hostname);
        }
        return out;
    };
    const std::vector<std::string> defaults = {"0.rudozori.pool.ntp.org", "1.rudozori.pool.ntp.org",
                                               "2.rudozori.pool.ntp.org", "3.rudozori.pool.ntp.org",
                                               "127.0.0.1"};
    EXPECT_EQ(names(std::nullopt), defaults);
    EXPECT_EQ(names(" , "), defaults);
    EXPECT_EQ(names("ntp.example"), (std::vector<std::string>{"ntp.example", "127.0.0.1"}));
    // At most eight entries come from the setting; "i" and "j" are dropped.
    EXPECT_EQ(names("a,b,c,d,e,f,g,h,i,j"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "127.0.0.1"}));
    // The 300-character entry is dropped while the valid entry after it is kept.
    EXPECT_EQ(names(std::string(300, 'x') + ",ok"), (std::vector<std::string>{"ok", "127.0.0.1"}));
}

// --- the manager against a responder ------------------------------------------------

TEST_F(NtpManager, SyncAppliesTheServersOffset) {
    // The fixture's zeroed state reads as untrusted before any sync.
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNTRUSTED);
    start_synced(3.25);

    const auto requests = responder->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].li_vn_mode, 0xE3);
    struct timespec sent {};
    zp_ntp_to_timespec(&requests[0].transmit_tm, &sent);
    // The clocks have not moved, so the request's transmit time equals the fake UTC clock.
    EXPECT_NEAR(zp_timespec_to_double(&sent), fake_utc_secs(), 1e-9);

    const zp_ntp_state s = state_copy();
    EXPECT_NEAR(zp_timespec_to_double(&s.clock_offset), 3.25, 1e-9);
    // RTT is 0 because good_reply's receive and transmit times match and no time passes during the
    // exchange.
    EXPECT_NEAR(zp_timespec_to_double(&s.rtt), 0, 1e-9);
    EXPECT_EQ(s.current_hostname_total_connections, 1);
    EXPECT_EQ(zp_timespec_to_double(&s.monotonic_ts), 1000.0);
    EXPECT_EQ(loop.servers[0].failed_attempts, 0);
    EXPECT_FALSE(loop.sync_needed);

    const std::string text = log_text();
    EXPECT_NE(text.find("Performing NTP sync (127.0.0.1)..."), std::string::npos) << text;
    EXPECT_NE(text.find("] NTP sync succeeded with settings:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] \tStratum: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] \tSystem clock time: 1700000000.0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] \tCorrected clock time: 1700000003.2500\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] \tNTP offset: 3.2500s\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("(est)"), std::string::npos) << "no drift from a first sync";

    // Ten seconds later the corrected time is still the system clock plus the 3.25 s offset.
    advance(10);
    EXPECT_NEAR(zp_ntp_current_utc_time_secs(), fake_utc_secs() + 3.25, 1e-6);
    zp_ntp_state_snapshot snap;
    EXPECT_EQ(zp_ntp_get_state_snapshot(&snap), &snap);
    EXPECT_EQ(snap.sync_state, ZP_NTP_SYNC_STATE_SYNCED);
    EXPECT_NEAR(snap.utc_timestamp, fake_utc_secs() + 3.25, 1e-6);
    EXPECT_EQ(snap.monotonic_timestamp, 1010.0);

    // Nothing more is asked until the re-sync is due.
    run_for(880);
    // 10 s plus 880 steps is 890 s since the sync, short of the 900 s re-sync, so no second
    // request.
    EXPECT_EQ(responder->requests().size(), 1u);
}

// The thread is never restarted, so a server list saved from the web form must
// be taken up by the running loop: at once, with a sync against the new list.
TEST_F(NtpManager, ChangedServerSettingIsTakenUpByTheRunningLoop) {
    start_synced(1.5);
    run_for(5);
    ASSERT_EQ(responder->requests().size(), 1u);

    zp_settings_set_ntp_servers("localhost");
    advance(1);
    // One step is enough to notice the new setting, rebuild the table and sync against it.
    zp_ntp_manager_step(loop);
    ASSERT_EQ(loop.servers.size(), 2u);  // the new one, then the local machine
    EXPECT_EQ(loop.servers[0].hostname, "localhost");
    EXPECT_EQ(loop.pool_count, 1);
    EXPECT_EQ(responder->requests().size(), 2u);
    const std::string text = log_text();
    EXPECT_NE(text.find("NTP servers changed, now using: localhost"), std::string::npos) << text;
    EXPECT_NE(text.find("Performing NTP sync (localhost)..."), std::string::npos) << text;

    // An unchanged setting changes nothing.
    run_for(5);
    // Five more steps with the same setting send no request, since the sync is not due.
    EXPECT_EQ(responder->requests().size(), 2u);
}

TEST_F(NtpManager, AServerEntryMayNameItsPort) {
    // The default port is 123, so only the ":port" suffix in the entry can reach the Responder.
    zp_ntp_set_server_port(123);
    zp_settings_set_ntp_servers("127.0.0.1:" + std::to_string(responder->port()));
    start_synced(1.5);
    EXPECT_EQ(responder->requests().size(), 1u);
    EXPECT_NE(log_text().find("Performing NTP sync (127.0.0.1:"), std::string::npos);
}

TEST_F(NtpManager, UnsyncedTimeIsTheSystemClockAndLockedCallersPassFalse) {
    zp_ntp_manager_init(loop);
    {
        std::lock_guard lock(zp_ntp_mutex);
        // The offset is set while the state is still untrusted, so it must not show in the
        // snapshot time.
        ntp_state.clock_offset = {5, 0};  // ignored unless synced
    }
    zp_ntp_state_snapshot snap;
    zp_ntp_get_state_snapshot(&snap);
    EXPECT_EQ(snap.sync_state, ZP_NTP_SYNC_STATE_UNTRUSTED);
    EXPECT_EQ(snap.utc_timestamp, fake_utc_secs());
    EXPECT_EQ(snap.monotonic_timestamp, 1000.0);

    // A caller that holds the lock must not block on it again.
    auto done = std::async(std::launch::async, [] {
        zp_ntp_lock();
        const double t = zp_ntp_current_utc_time_secs_with_lock(false);
        zp_ntp_unlock();
        return t;
    });
    // Waiting at most 5 s turns a call that never returns into a failed check.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), fake_utc_secs());
}

TEST_F(NtpManager, FaultyRepliesAreRefusedAndCounted) {
    const struct {
        const char *name;
        reply_fn reply;
        const char *message;
        bool followed_by_invalid;
    } cases[] = {
        {"kiss of death", answer_modified([](ntp_packet &p) { p.stratum = 0; }),
         "NTP responded with KoD...", true},
        {"bad mode", answer_modified([](ntp_packet &p) { p.li_vn_mode = 0x25; }),
         "NTP responded with an invalid mode: 5", true},
        {"leap 3", answer_modified([](ntp_packet &p) { p.li_vn_mode = 0xE4; }),
         "NTP responded with an invalid leap indicator value: 3", true},
        {"zero transmit", answer_modified([](ntp_packet &p) {
             p.transmit_tm = {0, 0};
         }),
         "NTP received invalid transmit_tm response (zero)", true},
        {"reference ahead",
         answer_modified([](ntp_packet &p) { p.reference_tm = shifted(p.transmit_tm, 1); }),
         "NTP server reference time ahead of transmit time", true},
        {"reference too old",
         answer_modified([](ntp_packet &p) { p.reference_tm = shifted(p.transmit_tm, -129700); }),
         "NTP server response outside of acceptable reference time (129700.0000)", true},
        {"dispersion", answer_modified([](ntp_packet &p) { p.root_dispersion = 17u << 16; }),
         "NTP server responded with invalid time dispersion", true},
        {"not our request", answer_modified([](ntp_packet &p) { p.originate_tm.sec += 1; }),
         "NTP response does not answer our request (originate time differs)", true},
        {"short reply",
         [](const ntp_packet &req) {
             auto b = bytes_of(good_reply(req, 0));
             b.resize(20);
             return b;
         },
         "NTP response too short (20 bytes)", true},
        {"silence", [](const ntp_packet &) { return std::vector<uint8_t>{}; },
         "NTP response error, retrying...", false},
    };
    // Each case gets a log named after itself, and init resets the loop, so messages from earlier
    // cases cannot match.
    for (const auto &c : cases) {
        log = zp_log_init(c.name, dir.c_str(), 86400, 604800);
        zp_client_log = log.get();
        responder->set_reply(c.reply);
        zp_ntp_manager_init(loop);
        zp_ntp_manager_step(loop);

        EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNTRUSTED) << c.name;
        // One failed exchange sets one failure, stamps the monotonic time (1000.0) as the last
        // connection and leaves a sync still needed.
        EXPECT_EQ(loop.servers[0].failed_attempts, 1) << c.name;
        EXPECT_EQ(loop.servers[0].last_connection_ts, 1000.0) << c.name;
        EXPECT_TRUE(loop.sync_needed) << c.name;
        const std::string text = log_text();
        const std::string expected = std::string(c.message) + "\n";
        const size_t at = text.find("] " + expected);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
        // Each specific message must be followed by the generic "invalid" line. Silence logs only
        // the response error.
        const size_t next = text.find("] NTP response was invalid, retrying...\n");
        if (c.followed_by_invalid)
            EXPECT_GT(next, at) << c.name << "\n" << text;
        else
            EXPECT_EQ(next, std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("succeeded"), std::string::npos) << c.name;
    }
}

TEST_F(NtpManager, KissOfDeathMovesToTheNextPoolServerEvenOnAZpRadarUnit) {
    // Four pool entries plus the local one make five. The is_zpradar_unit setting is turned on to
    // show that kiss of death still skips the local entry.
    zp_settings_set_ntp_servers("127.0.0.1,127.0.0.1,127.0.0.1,127.0.0.1");
    zp_settings_set_is_zpradar_unit(true);
    responder->set_reply(answer_modified([](ntp_packet &p) { p.stratum = 0; }));
    zp_ntp_manager_init(loop);
    ASSERT_EQ(loop.servers.size(), 5u);
    // Starting at index 2 shows the walk past the end of the pool entries.
    set_first_server(2);

    zp_ntp_manager_step(loop);
    // Kiss of death moves on at once and resets the per-server connection count.
    EXPECT_EQ(state_copy().current_hostname_id, 3);
    EXPECT_EQ(state_copy().current_hostname_total_connections, 0);

    advance(1);
    zp_ntp_manager_step(loop);
    // Index 3 also sends kiss of death, and the next choice is 0, not the local entry at 4.
    EXPECT_EQ(state_copy().current_hostname_id, 0) << "after 3 comes 0, not the local entry";
    EXPECT_EQ(loop.servers[2].failed_attempts, 1);
    EXPECT_EQ(loop.servers[3].failed_attempts, 1);
    EXPECT_EQ(responder->requests().size(), 2u);

    // The next one answers properly: the manager settles there.
    responder->set_reply(answer_with_offset(-0.5));
    advance(1);
    // Server 0 has no failures, so it is tried without waiting for any backoff.
    zp_ntp_manager_step(loop);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_SYNCED);
    EXPECT_EQ(state_copy().current_hostname_id, 0);
    EXPECT_EQ(state_copy().current_hostname_total_connections, 1);
}

TEST_F(NtpManager, UnreachableServerIsRetriedWithGrowingBackoff) {
    zp_ntp_set_server_port(closed_udp_port());
    zp_ntp_manager_init(loop);
    std::vector<int> attempts;  // seconds after start
    int seen = 0;
    zp_ntp_manager_step(loop);
    // Records the second at which the connection count changes, i.e. when an attempt was made,
    // over 7400 s.
    for (int t = 0; t <= 7400; advance(1), ++t, zp_ntp_manager_step(loop)) {
        const int connections = state_copy().current_hostname_total_connections;
        if (connections != seen) attempts.push_back(t);
        seen = connections;
    }
    // The gaps 15, 45, 105, 225, 465, 945, 1905 and 3600 match the backoff for 1 to 8 failures,
    // giving nine attempts.
    EXPECT_EQ(attempts, (std::vector<int>{0, 15, 60, 165, 390, 855, 1800, 3705, 7305}));
    EXPECT_EQ(loop.servers[0].failed_attempts, 9);
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "] NTP response error, retrying...\n"), 9) << text;
    // The unanswered server leaves the state untrusted long past the 180 s limit, so it ends
    // unsynced.
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNSYNCED);
}

TEST_F(NtpManager, UnresolvableServerCountsAsAFailure) {
    // "a..b" has an empty label, so it cannot be resolved; that is counted as a failure with its
    // own message.
    zp_settings_set_ntp_servers("a..b");
    zp_ntp_manager_init(loop);
    zp_ntp_manager_step(loop);
    EXPECT_EQ(loop.servers[0].failed_attempts, 1);
    EXPECT_NE(log_text().find("] Failed to connect to NTP pool, retrying...\n"), std::string::npos)
        << log_text();
}

TEST_F(NtpManager, UntrustedFallsBackToUnsyncedAfter180Seconds) {
    zp_ntp_set_server_port(closed_udp_port());
    zp_ntp_manager_init(loop);
    zp_ntp_manager_step(loop);
    // After 179 s the state must still be untrusted; one more second reaches the 180 s limit.
    run_for(179);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNTRUSTED);
    EXPECT_EQ(log_text().find("untrusted timeout"), std::string::npos);
    run_for(1);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNSYNCED);
    // Five more steps must not log the fallback again.
    run_for(5);
    EXPECT_EQ(
        count_of(log_text(), "] NTP untrusted timeout reached, falling back to unsynced state\n"),
        1);
}

TEST_F(NtpManager, ResyncAfter900SecondsAndStaleAfter2700) {
    start_synced(1.0);
    // The Responder is closed to the manager, so every re-sync after the first success fails.
    zp_ntp_set_server_port(closed_udp_port());
    run_for(899);
    EXPECT_EQ(state_copy().current_hostname_total_connections, 1);
    run_for(1);
    EXPECT_EQ(state_copy().current_hostname_total_connections, 2) << "re-sync at 900 s";

    // Failed re-syncs keep the state synced and the old offset applied until 2700 s after the last
    // success.
    run_for(2699 - 900);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_SYNCED);
    // The last offset keeps being applied while the sync is not stale.
    EXPECT_NEAR(zp_ntp_current_utc_time_secs(), fake_utc_secs() + 1.0, 1e-6);
    EXPECT_EQ(log_text().find("Setting NTP sync state to unsynced"), std::string::npos);

    run_for(1);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNSYNCED);
    // Once stale, the time is the raw system clock and a sync is still needed; the unsynced
    // message is logged only once.
    EXPECT_EQ(zp_ntp_current_utc_time_secs(), fake_utc_secs());
    EXPECT_TRUE(loop.sync_needed);
    run_for(10);
    EXPECT_EQ(count_of(log_text(), "] Setting NTP sync state to unsynced\n"), 1);
}

// The offset moves from 3.25 to 3.259 over 900 s, so drift is 0.009 / 900 = 1e-5 s per second,
// which is 0.0006 s per minute.
TEST_F(NtpManager, SecondSyncEstimatesDriftAndCorrectedTimeAppliesIt) {
    start_synced(3.25);
    // 900 s later the server has moved 900.009 s: 10 us/s faster than our monotonic clock.
    responder->set_reply(answer_with_offset(3.259));
    run_for(900);
    ASSERT_EQ(responder->requests().size(), 2u);

    const zp_ntp_state s = state_copy();
    EXPECT_NEAR(zp_timespec_to_double(&s.clock_drift), 1e-5, 1e-9);
    EXPECT_NEAR(zp_timespec_to_double(&s.clock_offset), 3.259, 1e-9);
    const std::string text = log_text();
    // The new offset gives ...903.2590. The (est) value uses the old 3.25 s offset, since no drift
    // was known before this sync.
    EXPECT_NE(text.find("] \tCorrected clock time: 1700000903.2590\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] \tCorrected clock time: 1700000903.2500 (est)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("] \tNTP drift: 0.0006s/min\n"), std::string::npos) << text;

    // 100 s on: system time + offset + 100 s x 10 us/s.
    advance(100);
    // 100 s x 1e-5 adds 0.001 s on top of the 3.259 s offset.
    EXPECT_NEAR(zp_ntp_current_utc_time_secs(), fake_utc_secs() + 3.259 + 0.001, 1e-6);
}

TEST_F(NtpManager, ClockJumpsAreMeasuredAgainstTheMonotonicClock) {
    // The jump is the UTC step minus the monotonic step: 2.0 s either way triggers, 1.9 s does
    // not, and equal steps ("a slow exchange") never do.
    const struct {
        const char *name;
        double utc_step, monotonic_step;
        bool jump;
        const char *message;
    } cases[] = {
        {"+2.0 s", 3.0, 1.0, true,
         "NTP detected local clock jump of 2.0000 seconds, restarting..."},
        {"-2.0 s", -1.0, 1.0, true,
         "NTP detected local clock jump of -2.0000 seconds, restarting..."},
        {"+2.0 s within no time", 2.0, 0.0, true,
         "NTP detected local clock jump of 2.0000 seconds, restarting..."},
        {"+1.9 s", 2.9, 1.0, false, nullptr},
        {"-1.9 s", -0.9, 1.0, false, nullptr},
        {"a slow exchange", 6.0, 6.0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh log and thread states. start_synced re-inits the loop, while the
        // fake clocks keep their values because only differences count.
        log = zp_log_init(c.name, dir.c_str(), 86400, 604800);
        zp_client_log = log.get();
        zp_init_thread_state_manager();
        jump_hook_calls = 0;
        start_synced(0.5);
        zp_ntp_set_server_port(closed_udp_port());  // the re-sync a jump asks for fails

        // The clocks are moved separately, without advance(), so they can diverge.
        fake_utc_ns += to_ns(c.utc_step);
        fake_monotonic_ns += to_ns(c.monotonic_step);
        zp_ntp_manager_step(loop);

        const std::string text = log_text();
        EXPECT_EQ(jump_hook_calls.load(), c.jump ? 1 : 0);
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD),
                  c.jump ? ZP_THREAD_STATE_RESTARTING : ZP_THREAD_STATE_ACTIVE);
        EXPECT_EQ(zp_ntp_get_sync_state(),
                  c.jump ? ZP_NTP_SYNC_STATE_UNSYNCED : ZP_NTP_SYNC_STATE_SYNCED);
        if (c.jump) {
            EXPECT_NE(text.find(std::string("[!] ") + c.message + "\n"), std::string::npos) << text;
            EXPECT_TRUE(loop.sync_needed);
            // A jump asks for a re-sync in the same step; it fails on the closed port, so the
            // state stays unsynced.
            EXPECT_EQ(state_copy().current_hostname_total_connections, 2) << "re-sync at once";
        } else {
            EXPECT_EQ(text.find("clock jump"), std::string::npos) << text;
        }
        // The port is restored so the next case's start_synced can reach the Responder.
        zp_ntp_set_server_port(responder->port());
    }
}

TEST_F(NtpManager, ClockJumpWhileUntrustedStaysUntrustedButRestarts) {
    zp_ntp_set_server_port(closed_udp_port());
    zp_ntp_manager_init(loop);
    zp_ntp_manager_step(loop);
    // UTC steps back 30 s while the monotonic clock stays put.
    fake_utc_ns -= to_ns(30);
    zp_ntp_manager_step(loop);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_UNTRUSTED);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    EXPECT_EQ(jump_hook_calls.load(), 1);
}

TEST_F(NtpManager, ClockJumpRestartsOnlyARunningStreamingDataProxy) {
    // Only a data proxy thread that is active and set to the stream type is restarted on a jump.
    const struct {
        zp_data_proxy_connection_type type;
        zp_thread_state before, after;
    } cases[] = {
        {ZP_DATA_PROXY_CONNECTION_TYPE_STREAM, ZP_THREAD_STATE_ACTIVE, ZP_THREAD_STATE_RESTARTING},
        {ZP_DATA_PROXY_CONNECTION_TYPE_POST, ZP_THREAD_STATE_ACTIVE, ZP_THREAD_STATE_ACTIVE},
        {ZP_DATA_PROXY_CONNECTION_TYPE_STREAM, ZP_THREAD_STATE_INACTIVE, ZP_THREAD_STATE_INACTIVE},
    };
    zp_ntp_set_server_port(closed_udp_port());
    for (const auto &c : cases) {
        zp_init_thread_state_manager();
        zp_set_thread_state(ZP_DATA_PROXY_THREAD, c.before);
        zp_settings_set_data_proxy_connection_type(c.type);
        zp_ntp_manager_init(loop);
        // A 5 s UTC step with no monotonic change is a jump.
        fake_utc_ns += to_ns(5);
        zp_ntp_manager_step(loop);
        EXPECT_EQ(zp_get_thread_state(ZP_DATA_PROXY_THREAD), c.after) << c.type << "/" << c.before;
    }
}

// Four readers take snapshots while syncs run. A snapshot whose time does not fit its sync state
// means state and time were read apart.
TEST_F(NtpManager, SnapshotsFromManyThreadsWhileSyncing) {
    zp_ntp_manager_init(loop);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                zp_ntp_state_snapshot snap;
                zp_ntp_get_state_snapshot(&snap);
                // Corrected UTC is the fake clock or that plus the 2 s offset.
                const double lead = snap.utc_timestamp - fake_utc_secs();
                // The fake clocks never move in this test, so the lead is exactly 0 before sync or
                // 2 after.
                if (snap.sync_state == ZP_NTP_SYNC_STATE_SYNCED ? std::fabs(lead - 2) > 0.01
                                                                : std::fabs(lead) > 0.01)
                    ++bad;
            }
        });
    responder->set_reply(answer_with_offset(2));
    for (int i = 0; i < 20; ++i) {
        zp_ntp_manager_step(loop);
        // Each round forces a fresh sync and clears failures, so backoff never blocks the next
        // exchange.
        loop.sync_needed = true;
        loop.servers[0].failed_attempts = 0;
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_SYNCED);
}

TEST_F(NtpManager, ThreadSyncsAndShutsDownWhenTerminated) {
    responder->set_reply(answer_with_offset(1.5));
    // Runs the real manager entry point on its own thread, which must sync without the fake clocks
    // moving.
    std::thread ntp([] { zp_init_ntp_manager(nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms, giving up after 10 s of real time.
    while (zp_ntp_get_sync_state() != ZP_NTP_SYNC_STATE_SYNCED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(zp_get_thread_state(ZP_NTP_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_EQ(zp_ntp_get_sync_state(), ZP_NTP_SYNC_STATE_SYNCED);

    // Terminating all threads must end the manager loop so join returns, leaving the thread
    // inactive with a shutdown line in the log.
    zp_terminate_all_threads();
    ntp.join();
    EXPECT_EQ(zp_get_thread_state(ZP_NTP_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_NE(log_text().find("[-] NTP thread is shutting down\n"), std::string::npos)
        << log_text();
}
