/*
 * Tests the echo port, which queues written chunks and relays them to each connected TCP listener.
 * The EchoQueue fixture drives the queue functions directly over socket pairs, step by step: add a
 * listener, write chunks, broadcast to one descriptor, cull. The EchoPortThread fixture runs the
 * real echo port thread on a free loopback port and connects to it. The helpers build chunks whose
 * bytes depend on their index, so a lost, doubled or reordered chunk shows up, and they poll
 * against deadlines so a hang becomes a failure. Both fixtures reset the shared queue and thread
 * state, since all tests use them.
 */
#include "zp_echo_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inc/zp_thread_manager.h"
#include "zp_settings_manager.h"

namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until the condition holds or the limit passes, then checks once more, so a
// condition that turns true right at the deadline still counts.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Binding to port 0 on loopback lets the kernel pick an unused port, which is read back with
// getsockname before the socket is closed.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A connected loopback socket; receive_buffer > 0 shrinks its receive buffer
// (before connecting, so that the window stays small).
int connect_to(int port, int receive_buffer = 0) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect returns -1. listen_once retries on it, and the shutdown test expects it
    // once the listening socket is closed.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Chunk number i: a size from 1 to 255 and bytes that name the chunk, so a
// lost, doubled or reordered chunk changes the stream.
std::string chunk(size_t i) {
    // The size is 1 + (i * 37) mod 255: chunk 0 is 1 byte, chunk 1 is 38 bytes, and chunk 7 is 1 +
    // 259 mod 255 = 5 bytes.
    std::string c(1 + (i * 37) % 255, '\0');
    for (size_t j = 0; j < c.size(); ++j) c[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
    return c;
}

void write_chunk(const std::string &c) {
    zp_write_to_echo_port(reinterpret_cast<const uint8_t *>(c.data()), c.size());
}

// Reads from fd until it holds `size` bytes, the peer closes, or the limit passes.
std::string read_bytes(int fd, size_t size, std::chrono::milliseconds limit = 10s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // poll waits at most 50 ms so the deadline is checked again. A zero read (peer closed) or
        // an error ends the loop early and returns what arrived.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// True when the peer has closed fd (after whatever data was still queued).
bool closed_by_peer(int fd, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Queued data is read and thrown away; only an orderly close (0) or a reset counts as
        // closed by the peer.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t count = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// --- the queue, driven directly over socket pairs --------------------------------

class EchoQueue : public ::testing::Test {
protected:
    void SetUp() override { zp_echo_port_reset(); }
    void TearDown() override {
        // Disconnect messages are captured so they stay out of the test output. Listeners are
        // disconnected only while clients remain, then the peer ends are closed and the queue is
        // reset.
        testing::internal::CaptureStdout();
        for (int fd : ours_)
            if (zp_echo_port_num_clients() > 0) zp_disconnect_echo_port_client(fd);
        for (int fd : peers_) close(fd);
        zp_echo_port_reset();
        testing::internal::GetCapturedStdout();
    }
    // A listener over a socket pair; returns the listener's own end.
    int listener(int send_buffer = 0) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (send_buffer > 0)
            setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
        // The add-listener message is captured and discarded; the listener's end goes into ours_
        // for broadcast calls, and the peer end is returned for reading.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(zp_echo_port_add_listener(pair[0]));
        testing::internal::GetCapturedStdout();
        ours_.push_back(pair[0]);
        peers_.push_back(pair[1]);
        return pair[1];
    }
    std::vector<int> ours_, peers_;
};

TEST_F(EchoQueue, WithoutListenersChunksAreDropped) {
    // With no listener registered, a write is not queued at all.
    write_chunk("abc");
    EXPECT_EQ(zp_echo_port_message_queue_count(), 0u);
}

TEST_F(EchoQueue, SlowListenerIsDisconnectedAtThe9542ndChunk) {
    const int idle = listener();
    const int active = listener();
    const int active_fd = ours_[1];
    std::string sent, received;
    // idle never receives a broadcast. The active listener is broadcast to and fully drained every
    // 50 chunks and after the last, so only idle falls behind.
    for (size_t i = 0; i < 9541; ++i) {
        const std::string c(255, static_cast<char>('a' + i % 26));
        write_chunk(c);
        sent += c;
        if (i % 50 == 49 || i == 9540) {
            zp_echo_port_broadcast_messages(active_fd);
            received += read_bytes(active, sent.size() - received.size(), 1s);
        }
    }
    testing::internal::CaptureStdout();
    zp_echo_master_cull_messages();
    // 9,541 chunks of 524 bytes are within the limit: nobody is dropped.
    EXPECT_EQ(zp_echo_port_message_queue_count(), 9541u);
    EXPECT_EQ(zp_echo_port_num_clients(), 2);

    // This chunk makes 9542 unread by idle. The cull prints the warning once and disconnects idle,
    // then drops each chunk the active listener has already received.
    write_chunk("z");
    sent += "z";
    zp_echo_master_cull_messages();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(zp_echo_port_num_clients(), 1);
    EXPECT_EQ(count_of(out, "Echo port message queue exceeded threshold! Will attempt to "
                            "disconnect slow listeners"),
              1u)
        << out;
    EXPECT_NE(out.find("TCP echo port listener disconnected (1 remaining)"), std::string::npos);
    // Only the chunk that the active listener has yet to receive is left.
    EXPECT_EQ(zp_echo_port_message_queue_count(), 1u);
    // The idle peer sees its connection closed.
    EXPECT_TRUE(closed_by_peer(idle));

    // The one remaining chunk still reaches the active listener, after which a cull empties the
    // queue.
    zp_echo_port_broadcast_messages(active_fd);
    received += read_bytes(active, sent.size() - received.size(), 1s);
    EXPECT_EQ(received, sent);
    zp_echo_master_cull_messages();
    EXPECT_EQ(zp_echo_port_message_queue_count(), 0u);
}

TEST_F(EchoQueue, LateListenerAndReusedSlotGetThePendingChunks) {
    const int first = listener();
    write_chunk("one");
    zp_echo_port_broadcast_messages(ours_[0]);
    EXPECT_EQ(read_bytes(first, 3, 1s), "one");
    // A second listener joins; "one" stays queued for it, "two" is for both.
    const int second = listener();
    write_chunk("two");
    // "one" is kept because second has not received it, and "two" because neither listener has, so
    // two entries remain.
    zp_echo_master_cull_messages();
    EXPECT_EQ(zp_echo_port_message_queue_count(), 2u);
    zp_echo_port_broadcast_messages(ours_[1]);
    EXPECT_EQ(read_bytes(second, 6, 1s), "onetwo");

    // The first leaves before "two"; a newcomer takes its slot and must not
    // inherit the departed listener's deliveries.
    testing::internal::CaptureStdout();
    zp_disconnect_echo_port_client(ours_[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TCP echo port listener disconnected (1 remaining)"), std::string::npos);
    // The disconnected descriptor is removed so TearDown does not disconnect it a second time.
    ours_.erase(ours_.begin());
    const int third = listener();
    write_chunk("three");
    // The newcomer's listener end is ours_.back(); it receives only "three", which shows the
    // reused slot starts with no pending deliveries.
    zp_echo_port_broadcast_messages(ours_.back());
    EXPECT_EQ(read_bytes(third, 5, 1s), "three");
    // After the erase, ours_[0] is the second listener's end.
    zp_echo_port_broadcast_messages(ours_[0]);
    EXPECT_EQ(read_bytes(second, 5, 1s), "three");
    zp_echo_master_cull_messages();
    EXPECT_EQ(zp_echo_port_message_queue_count(), 0u);
}

TEST_F(EchoQueue, ShortWritesAreResumedNotRepeated) {
    // A TCP connection with small buffers makes writes stop part-way through chunks.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(server, reinterpret_cast<sockaddr *>(&a), &len);
    // The peer's receive buffer is set to 1024 bytes before connecting and our send buffer to 1024
    // bytes, so broadcasts can fill the socket part-way through a chunk.
    const int peer = connect_to(ntohs(a.sin_port), 1024);
    const int ours = accept(server, nullptr, nullptr);
    close(server);
    ASSERT_GE(peer, 0);
    ASSERT_GE(ours, 0);
    const int send_buffer = 1024;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(zp_echo_port_add_listener(ours));
    testing::internal::GetCapturedStdout();
    ours_.push_back(ours);
    peers_.push_back(peer);

    std::string sent;
    for (size_t i = 0; i < 2000; ++i) {
        sent += chunk(i);
        write_chunk(chunk(i));
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each pass broadcasts, then reads at most 100 bytes without blocking, so writes keep meeting
    // a full buffer and must resume mid-chunk.
    while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        zp_echo_port_broadcast_messages(ours);
        char buffer[100];
        const ssize_t n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(20ms);
    received += read_bytes(peer, 1, 50ms);  // anything sent twice would show here
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    zp_echo_master_cull_messages();
    EXPECT_EQ(zp_echo_port_message_queue_count(), 0u);
}

TEST_F(EchoQueue, OversizedDataIsQueuedAsWholeChunks) {
    const int peer = listener();
    std::string data;
    // The bytes run 0 to 255 and then wrap, since each is cast to char.
    for (size_t i = 0; i < 600; ++i) data += static_cast<char>(i);
    write_chunk(data);
    // The 600 bytes become three queue entries, yet a broadcast delivers them as one stream in
    // their first order.
    EXPECT_EQ(zp_echo_port_message_queue_count(), 3u);
    zp_echo_port_broadcast_messages(ours_[0]);
    EXPECT_EQ(read_bytes(peer, data.size(), 1s), data);
}

// --- the echo port thread over loopback -------------------------------------------

class EchoPortThread : public ::testing::Test {
protected:
    // Points the echo port setting at a free port with a 1-second read timeout, starts capturing
    // stdout and starts the thread. It waits up to 5 s for the thread to report active, so
    // connects do not race the bind.
    void SetUp() override {
        zp_init_thread_state_manager();
        port_ = free_port();
        zp_settings_set_echo_port(port_);
        zp_settings_set_tcp_read_timeout(1);
        testing::internal::CaptureStdout();
        capturing_ = true;
        thread_ = std::thread([] { zp_init_echo_port(nullptr); });
        ASSERT_TRUE(wait_until([] {
            return zp_get_thread_state(ZP_ECHO_PORT_THREAD) == ZP_THREAD_STATE_ACTIVE;
        }));
    }
    void TearDown() override {
        // The thread is stopped before the sockets are closed, and the settings return to port
        // 30054 and a read timeout of 5.
        stop();
        for (int fd : sockets_) close(fd);
        zp_settings_set_echo_port(30054);
        zp_settings_set_tcp_read_timeout(5);
        zp_init_thread_state_manager();
    }
    std::string stop() {
        // Once joined the thread is no longer joinable, so a second call only returns the saved
        // output.
        if (thread_.joinable()) {
            zp_set_thread_state(ZP_ECHO_PORT_THREAD, ZP_THREAD_STATE_TERMINATING);
            thread_.join();
        }
        return output();
    }
    std::string output() {
        // gtest hands back captured stdout only once, so it is kept in captured_ for later calls.
        if (capturing_) {
            captured_ = testing::internal::GetCapturedStdout();
            capturing_ = false;
        }
        return captured_;
    }
    int listen_once(int receive_buffer = 0) {
        int fd = -1;
        // Retries the connect until one succeeds or wait_until's 5 s pass; the assignment inside
        // the lambda keeps the latest descriptor.
        wait_until([&] { return (fd = connect_to(port_, receive_buffer)) >= 0; });
        if (fd >= 0) sockets_.push_back(fd);
        return fd;
    }
    int port_ = 0;
    std::thread thread_;
    std::vector<int> sockets_;
    bool capturing_ = false;
    std::string captured_;
};

TEST_F(EchoPortThread, EveryChunkReachesThreeListenersUnchangedAndInOrder) {
    std::vector<int> listeners;
    for (int i = 0; i < 3; ++i) listeners.push_back(listen_once());
    ASSERT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 3; }));

    std::string sent;
    for (size_t i = 0; i < 3000; ++i) sent += chunk(i);
    std::vector<std::string> received(3);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] { received[i] = read_bytes(listeners[i], sent.size(), 20s); });
    for (size_t i = 0; i < 3000; ++i) {
        write_chunk(chunk(i));
        // A 1 ms pause every 100 chunks lets the thread send between bursts.
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    }
    for (auto &r : readers) r.join();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(received[i] == sent) << "listener " << i;
}

TEST_F(EchoPortThread, IdleListenerIsDroppedWhileOthersKeepReceiving) {
    // This listener gets a 2048-byte receive buffer and is never read, so it falls behind first.
    const int idle = listen_once(2048);
    std::vector<int> active = {listen_once(), listen_once()};
    ASSERT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 3; }));

    std::string sent;
    std::vector<std::string> received(2);
    std::array<std::atomic<size_t>, 2> received_bytes{};
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            char buffer[65536];
            // A reader returns when its peer closes, or on a 200 ms poll timeout once writing is
            // false.
            while (true) {
                pollfd p{active[i], POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) {
                    if (!writing) return;
                    continue;
                }
                const ssize_t n = recv(active[i], buffer, sizeof(buffer), 0);
                if (n <= 0) return;
                received[i].append(buffer, static_cast<size_t>(n));
                received_bytes[i] = received[i].size();
            }
        });
    // The writer plays the client thread: none of its calls may wait on a listener.
    auto longest_write = std::chrono::nanoseconds(0);
    size_t i = 0;
    // Writes go on until the idle listener is dropped, up to 200000 chunks; timing each call
    // checks that no write waits on a full listener.
    for (; i < 200000 && zp_echo_port_num_clients() == 3; ++i) {
        const std::string c = chunk(i);
        const auto start = std::chrono::steady_clock::now();
        write_chunk(c);
        longest_write = std::max(longest_write, std::chrono::steady_clock::now() - start);
        sent += c;
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(zp_echo_port_num_clients(), 2) << "after " << i << " chunks";
    // The drop cannot come before 9542 chunks, matching the queue threshold shown in the queue
    // tests.
    EXPECT_GE(i, 9542u);
    EXPECT_LT(longest_write, 100ms);
    // Keep going: the remaining listeners go on receiving.
    for (size_t more = 0; more < 500; ++more, ++i) {
        write_chunk(chunk(i));
        sent += chunk(i);
    }
    EXPECT_TRUE(wait_until([&] {
        return received_bytes[0] >= sent.size() && received_bytes[1] >= sent.size();
    }, 20s));
    writing = false;
    for (auto &r : readers) r.join();
    EXPECT_TRUE(received[0] == sent);
    EXPECT_TRUE(received[1] == sent);
    // The idle listener got an unchanged beginning of the stream, then the end.
    const std::string idle_got = read_bytes(idle, sent.size(), 5s);
    EXPECT_LT(idle_got.size(), sent.size());
    EXPECT_TRUE(sent.compare(0, idle_got.size(), idle_got) == 0);
    // Once idle is dropped, culling brings the queue back under 9542 entries.
    EXPECT_TRUE(wait_until([] { return zp_echo_port_message_queue_count() < 9542; }));

    const std::string out = stop();
    EXPECT_NE(out.find("Echo port message queue exceeded threshold!"), std::string::npos);
    EXPECT_NE(out.find("TCP echo port listener disconnected (2 remaining)"), std::string::npos);
}

TEST_F(EchoPortThread, SixtyFifthConnectionIsClosedAndNotCounted) {
    std::vector<int> listeners;
    for (int i = 0; i < 64; ++i) listeners.push_back(listen_once());
    ASSERT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 64; }));
    // With 64 clients registered, TCP still completes this connect, but the thread closes it
    // without counting it, and the 64 still get the next chunk.
    const int extra = listen_once();
    EXPECT_TRUE(closed_by_peer(extra));
    EXPECT_EQ(zp_echo_port_num_clients(), 64);
    write_chunk("all of us");
    for (int fd : listeners) EXPECT_EQ(read_bytes(fd, 9, 5s), "all of us");
}

TEST_F(EchoPortThread, TalkingListenerIsIgnoredAndItsCloseCounted) {
    const int talker = listen_once();
    const int other = listen_once();
    ASSERT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 2; }));
    // What a listener sends is ignored: it still receives data like the other listener, and its
    // later close is noticed and counted.
    ASSERT_EQ(send(talker, "hello", 5, 0), 5);
    write_chunk("data");
    EXPECT_EQ(read_bytes(talker, 4, 5s), "data");
    EXPECT_EQ(read_bytes(other, 4, 5s), "data");
    close(talker);
    sockets_.erase(sockets_.begin());
    EXPECT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 1; }));
    const std::string out = stop();
    EXPECT_NE(out.find("Echo port accepted a new listener (2 in total)"), std::string::npos);
    EXPECT_NE(out.find("TCP echo port listener disconnected (1 remaining)"), std::string::npos);
}

TEST_F(EchoPortThread, ShutdownClosesListenersAndLeavesTheThreadInactive) {
    const int fd = listen_once();
    ASSERT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 1; }));
    write_chunk("pending");
    // Stopping with a chunk still queued prints the shutdown line and closes the listener. The
    // queue and client count are emptied, and the thread is left inactive.
    const std::string out = stop();
    EXPECT_EQ(zp_get_thread_state(ZP_ECHO_PORT_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_NE(out.find("Echo port is shutting down"), std::string::npos) << out;
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_EQ(zp_echo_port_message_queue_count(), 0u);
    EXPECT_EQ(zp_echo_port_num_clients(), 0);
    // The listening socket is closed.
    EXPECT_LT(connect_to(port_), 0);
}

TEST_F(EchoPortThread, AcceptFailureIsLoggedOnceUntilDescriptorsReturn) {
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // Use up the descriptors, keeping one for the test's own connection.
    std::vector<int> fillers;
    rlimit low = old_limit;
    // The soft limit is capped at 4096 so that filling it with dup(0) stays quick.
    low.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // dup is repeated until it fails, leaving no descriptor free.
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    if (fillers.empty()) {
        setrlimit(RLIMIT_NOFILE, &old_limit);
        FAIL() << "no descriptor could be taken";
    }
    // One descriptor is freed for the test's own connect, so the thread's accept finds none and
    // fails.
    close(fillers.back());
    fillers.pop_back();
    const int fd = connect_to(port_);
    // The thread keeps failing to accept for 400 ms, yet the log must show the message once for
    // all those failures.
    std::this_thread::sleep_for(400ms);
    const int counted_while_full = zp_echo_port_num_clients();
    // Freeing the descriptors and restoring the old limit lets the waiting connection be accepted.
    for (int f : fillers) close(f);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_GE(fd, 0);
    sockets_.push_back(fd);
    EXPECT_EQ(counted_while_full, 0);
    // Once descriptors are free again the waiting connection is taken.
    EXPECT_TRUE(wait_until([] { return zp_echo_port_num_clients() == 1; }));
    const std::string out = stop();
    EXPECT_EQ(count_of(out, "Failed to accept incoming echo port connection"), 1u) << out;
}

TEST(EchoPortStart, PortInUseEndsTheThreadWithItsMessage) {
    zp_init_thread_state_manager();
    const int port = free_port();
    // A socket bound on all addresses holds the port, so zp_init_echo_port, run on this thread,
    // fails to bind. It prints the strerror text with errno and returns with the thread state
    // inactive.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    zp_settings_set_echo_port(port);
    testing::internal::CaptureStdout();
    zp_init_echo_port(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    close(holder);
    zp_settings_set_echo_port(30054);
    EXPECT_NE(out.find("Echo port failed to start with error: Address already in use (errno: " +
                       std::to_string(EADDRINUSE) + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(zp_get_thread_state(ZP_ECHO_PORT_THREAD), ZP_THREAD_STATE_INACTIVE);
}

}  // namespace
