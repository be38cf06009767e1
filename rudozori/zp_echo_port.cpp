#include "zp_echo_port.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_networking.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"

namespace {

// One queued chunk. fds records, by slot, the listeners that have received
// the chunk in full (a slot's bit is cleared when a new listener takes it).
struct zp_echo_message_queue {
    std::array<uint8_t, ZP_ECHO_MESSAGE_SIZE> message{};
    size_t message_size = 0;
    uint64_t fds = 0;
};

// A listener slot. partial counts the bytes of the listener's first pending
// chunk that a short write already sent, so that the rest follows and the
// listener's stream stays intact.
struct zp_echo_client {
    int fd = -1;
    size_t partial = 0;
    // The last write would have blocked: wait until the listener can take more.
    bool blocked = false;
};

// Pause after an accept that failed (the connection stays pending).
constexpr int ZP_ECHO_POLL_MS = 50;
// Chunks given to one sendmsg() call.
constexpr size_t ZP_ECHO_WRITE_CHUNKS = 64;
constexpr int ZP_ECHO_SEND_TIMEOUT_SECS = 5;
constexpr int ZP_ECHO_LISTEN_BACKLOG = 64;
constexpr size_t ZP_ECHO_QUEUE_MAX_NODES = ZP_ECHO_QUEUE_BYTE_LIMIT / ZP_ECHO_NODE_BYTES;

std::array<zp_echo_client, ZP_ECHO_MAX_CLIENTS> zp_echo_clients;
std::atomic<int> zp_num_echo_clients{0};
// Chunks, oldest first. std::deque keeps references valid across push_back,
// so the echo port thread may write from a chunk after releasing the mutex.
std::deque<zp_echo_message_queue> zp_echo_message_queue_nodes;
std::mutex zp_echo_port_client_list_mutex;
int zp_echo_port_socket_fd = -1;

uint64_t zp_echo_slot_bit(int slot) { return uint64_t{1} << slot; }

// Signalled when chunks are queued, so that the echo port thread sleeps until
// there is something to send instead of polling. Lives as long as the process.
int zp_echo_wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void zp_echo_clear_eventfd(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
}

int zp_echo_find_slot(int fd) {
    for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot)
        if (zp_echo_clients[slot].fd == fd) return slot;
    return -1;
}

uint64_t zp_echo_active_slots() {
    uint64_t mask = 0;
    for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot)
        if (zp_echo_clients[slot].fd >= 0) mask |= zp_echo_slot_bit(slot);
    return mask;
}

bool zp_echo_error_is_transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Frees the slot and closes the descriptor, without culling.
void zp_echo_drop_listener(int slot) {
    const int fd = zp_echo_clients[slot].fd;
    const int remaining = zp_num_echo_clients.fetch_sub(1) - 1;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                      "TCP echo port listener disconnected (%d remaining)", remaining);
    zp_echo_clients[slot] = zp_echo_client{};
    zp_close(fd);
}

// Removes every chunk that each connected listener has received.
size_t zp_echo_remove_delivered() {
    const uint64_t active = zp_echo_active_slots();
    std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
    std::erase_if(zp_echo_message_queue_nodes, [active](const zp_echo_message_queue &node) {
        return (node.fds & active) == active;
    });
    return zp_echo_message_queue_nodes.size();
}

// The slot lacking the most chunks (lowest slot on a tie), or -1 if none lacks any.
int zp_echo_slowest_slot() {
    std::array<size_t, ZP_ECHO_MAX_CLIENTS> lacking{};
    {
        std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
        for (const auto &node : zp_echo_message_queue_nodes)
            for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot)
                if (zp_echo_clients[slot].fd >= 0 && (node.fds & zp_echo_slot_bit(slot)) == 0)
                    ++lacking[slot];
    }
    int chosen = -1;
    for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot)
        if (lacking[slot] > 0 && (chosen < 0 || lacking[slot] > lacking[chosen])) chosen = slot;
    return chosen;
}

// Takes a read-ready listener's bytes and throws them away. False when the
// listener has gone (end of stream or a hard error).
bool zp_echo_drain_listener(int fd) {
    std::array<uint8_t, ZP_ECHO_MESSAGE_SIZE> discard{};
    const ssize_t count = zp_read(fd, discard.data(), discard.size(), ZP_IO_UNKNOWN);
    if (count > 0) return true;
    if (count < 0 && zp_echo_error_is_transient(errno)) return true;
    return false;
}

// A connection that cannot be accepted (out of descriptors) stays pending and
// keeps the socket ready: the failure is logged once per run of failures and
// the turn paces itself, so the log and the processor are not flooded.
bool zp_echo_accept_failing = false;

void zp_echo_accept() {
    const int fd = accept4(zp_echo_port_socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!zp_echo_accept_failing)
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "Failed to accept incoming echo port connection");
        zp_echo_accept_failing = true;
        zp_sleep(ZP_ECHO_POLL_MS);
        return;
    }
    zp_echo_accept_failing = false;
    zp_echo_port_add_listener(fd);
}

// One turn of the service loop: sleeps until something happens (a listener
// arrives, leaves or can take more, chunks are queued, the thread's state
// changes), then accepts, drains, sends and culls. False when the loop must end.
bool zp_echo_service_turn() {
    const int wake_fd = zp_echo_wake_fd();
    const int state_fd = zp_thread_state_fd(ZP_ECHO_PORT_THREAD);
    std::vector<pollfd> set;
    std::vector<int> slots;
    set.push_back({zp_echo_port_socket_fd, POLLIN, 0});
    set.push_back({wake_fd, POLLIN, 0});
    set.push_back({state_fd, POLLIN, 0});
    constexpr size_t first_listener = 3;
    for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot) {
        const zp_echo_client &client = zp_echo_clients[slot];
        if (client.fd < 0) continue;
        set.push_back({client.fd, static_cast<short>(POLLIN | (client.blocked ? POLLOUT : 0)), 0});
        slots.push_back(slot);
    }
    // Without the two event descriptors, look again now and then.
    const int timeout_ms = wake_fd < 0 || state_fd < 0 ? ZP_ECHO_POLL_MS : -1;
    const int ready = poll(set.data(), set.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) return true;

    if ((set[1].revents & POLLIN) != 0) zp_echo_clear_eventfd(wake_fd);
    if ((set[2].revents & POLLIN) != 0) zp_echo_clear_eventfd(state_fd);
    if ((set[0].revents & (POLLIN | POLLERR)) != 0) zp_echo_accept();
    for (size_t i = first_listener; i < set.size(); ++i) {
        const int slot = slots[i - first_listener];
        zp_echo_client &client = zp_echo_clients[slot];
        if (client.fd != set[i].fd) continue;
        if ((set[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            !zp_echo_drain_listener(set[i].fd)) {
            zp_disconnect_echo_port_client(set[i].fd);
            continue;
        }
        if ((set[i].revents & POLLOUT) != 0) client.blocked = false;
    }

    for (const auto &client : zp_echo_clients)
        if (client.fd >= 0 && !client.blocked) zp_echo_port_broadcast_messages(client.fd);
    zp_echo_master_cull_messages();
    return true;
}

bool zp_echo_open_listening_socket(int port) {
    zp_echo_port_socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (zp_echo_port_socket_fd < 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "socket with error: %s (errno: %d)",
                          std::strerror(errno), errno);
        return false;
    }
    const int reuse = 1;
    if (setsockopt(zp_echo_port_socket_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "setsockopt failed for SO_REUSEADDR with error: %s (errno: %d)",
                          std::strerror(errno), errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 ||
        bind(zp_echo_port_socket_fd, reinterpret_cast<const sockaddr *>(&address),
             sizeof(address)) != 0) {
        const int error = port < 0 || port > 65535 ? EINVAL : errno;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Echo port failed to start with error: %s (errno: %d)",
                          std::strerror(error), error);
        return false;
    }
    if (listen(zp_echo_port_socket_fd, ZP_ECHO_LISTEN_BACKLOG) != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "listen failed with error: %s (errno: %d)", std::strerror(errno), errno);
        return false;
    }
    if (auto local_ip = zp_get_local_ip_copy())
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                          "Echo port is now listening on: %s:%d", local_ip->c_str(), port);
    return true;
}

}  // namespace

void *zp_init_echo_port(void *ptr) {
    (void)ptr;
    // Made before the state is first looked at, so that no change of state
    // can come between that look and the first wait unseen.
    zp_thread_state_fd(ZP_ECHO_PORT_THREAD);
    zp_echo_wake_fd();
    zp_set_thread_state(ZP_ECHO_PORT_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_echo_port_reset();
    if (!zp_echo_open_listening_socket(zp_settings_get_echo_port())) {
        zp_shutdown_echo_port();
        return nullptr;
    }
    while (zp_get_thread_state(ZP_ECHO_PORT_THREAD) != ZP_THREAD_STATE_TERMINATING)
        if (!zp_echo_service_turn()) break;
    zp_shutdown_echo_port();
    return nullptr;
}

void zp_write_to_echo_port(const uint8_t *data, size_t size) {
    if (zp_num_echo_clients.load() <= 0 || data == nullptr || size == 0) return;
    {
        std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
        while (size > 0) {
            zp_echo_message_queue &node = zp_echo_message_queue_nodes.emplace_back();
            node.message_size = std::min(size, ZP_ECHO_MESSAGE_SIZE);
            std::memcpy(node.message.data(), data, node.message_size);
            data += node.message_size;
            size -= node.message_size;
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(zp_echo_wake_fd(), &one, sizeof one);
}

void zp_echo_port_reset() {
    zp_echo_accept_failing = false;
    zp_echo_clients.fill(zp_echo_client{});
    zp_num_echo_clients.store(0);
    std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
    zp_echo_message_queue_nodes.clear();
}

bool zp_echo_port_add_listener(int fd) {
    const int slot = zp_echo_find_slot(-1);
    if (slot < 0) {
        // Not counted as a listener: it would never be served.
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Echo port refused a listener: all %d slots are taken",
                          ZP_ECHO_MAX_CLIENTS);
        zp_close(fd);
        return false;
    }
    zp_set_file_descriptor_blocking_state(fd, false);
    zp_set_file_descriptor_send_timeout(fd, ZP_ECHO_SEND_TIMEOUT_SECS);
    {
        // A former listener of this slot may have marked chunks that the new
        // one has yet to receive.
        std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
        for (auto &node : zp_echo_message_queue_nodes) node.fds &= ~zp_echo_slot_bit(slot);
    }
    zp_echo_clients[slot] = zp_echo_client{fd, 0};
    const int total = zp_num_echo_clients.fetch_add(1) + 1;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                      "Echo port accepted a new listener (%d in total)", total);
    return true;
}

void zp_echo_port_broadcast_messages(int fd) {
    const int slot = zp_echo_find_slot(fd);
    if (slot < 0) return;
    zp_echo_client &client = zp_echo_clients[slot];
    const uint64_t bit = zp_echo_slot_bit(slot);
    size_t index = 0;
    for (;;) {
        // The next chunks this listener lacks, in order. Only this thread marks
        // or removes chunks, so they stay put while written outside the mutex.
        std::array<zp_echo_message_queue *, ZP_ECHO_WRITE_CHUNKS> nodes{};
        size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
            for (; index < zp_echo_message_queue_nodes.size() && count < nodes.size(); ++index)
                if ((zp_echo_message_queue_nodes[index].fds & bit) == 0)
                    nodes[count++] = &zp_echo_message_queue_nodes[index];
        }
        if (count == 0) return;
        std::array<iovec, ZP_ECHO_WRITE_CHUNKS> parts{};
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t offset = i == 0 ? std::min(client.partial, nodes[i]->message_size) : 0;
            parts[i] = {nodes[i]->message.data() + offset, nodes[i]->message_size - offset};
            total += parts[i].iov_len;
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR) {
                index = 0;  // look the same chunks up again
                continue;
            }
            if (zp_echo_error_is_transient(errno))
                client.blocked = true;
            else
                zp_disconnect_echo_port_client(fd);
            return;
        }
        // Mark what went out in full; a chunk cut short keeps its sent bytes.
        size_t left = static_cast<size_t>(written);
        for (size_t i = 0; i < count; ++i) {
            if (left < parts[i].iov_len) {
                client.partial = (i == 0 ? client.partial : 0) + left;
                client.blocked = true;
                return;
            }
            left -= parts[i].iov_len;
            client.partial = 0;
            nodes[i]->fds |= bit;
        }
        if (static_cast<size_t>(written) < total) return;
    }
}

void zp_disconnect_echo_port_client(int fd) {
    const int slot = zp_echo_find_slot(fd);
    if (slot < 0 || fd < 0) return;
    zp_echo_drop_listener(slot);
    zp_echo_master_cull_messages();
}

void zp_echo_master_cull_messages() {
    for (;;) {
        const size_t count = zp_echo_remove_delivered();
        if (count <= ZP_ECHO_QUEUE_MAX_NODES) return;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Echo port message queue exceeded threshold! Will attempt to disconnect "
                          "slow listeners");
        const int slot = zp_echo_slowest_slot();
        if (slot < 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                              "Failed to determine a viable candidate for echo port termination");
            return;
        }
        zp_echo_drop_listener(slot);
    }
}

void zp_shutdown_echo_port() {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Echo port is shutting down");
    if (zp_echo_port_socket_fd >= 0) {
        zp_close(zp_echo_port_socket_fd);
        zp_echo_port_socket_fd = -1;
    }
    for (int slot = 0; slot < ZP_ECHO_MAX_CLIENTS; ++slot)
        if (zp_echo_clients[slot].fd >= 0) zp_echo_drop_listener(slot);
    {
        std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
        zp_echo_message_queue_nodes.clear();
    }
    zp_set_thread_state(ZP_ECHO_PORT_THREAD, ZP_THREAD_STATE_INACTIVE);
}

size_t zp_echo_port_message_queue_count() {
    std::lock_guard<std::mutex> lock(zp_echo_port_client_list_mutex);
    return zp_echo_message_queue_nodes.size();
}

int zp_echo_port_num_clients() { return zp_num_echo_clients.load(); }
