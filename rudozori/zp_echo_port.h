// zp_echo_port: a local TCP listener that re-broadcasts, unchanged and in
// order, every chunk the receiver readers read, to up to 64 listeners.
//
// The client thread only appends to a shared queue (zp_write_to_echo_port);
// the echo port thread accepts listeners, delivers, culls and frees. Each chunk
// is held once and records which listener slots have received it. When the
// queue passes the byte limit, the listener that lacks the most chunks is
// disconnected.
//
// Locking: one mutex guards the queue's container. It is held only for
// container operations (append, look-up, removal), never across a socket
// write, so the client thread never waits for a listener. The slot table and
// every chunk's delivery record are touched only by the echo port thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int ZP_ECHO_MAX_CLIENTS = 64;
inline constexpr size_t ZP_ECHO_MESSAGE_SIZE = 255;
// The queue is judged by node count times this node size (message padded to
// 256, a size, a set of 64 descriptors with its count, a link): at 9,542 nodes
// it exceeds the limit.
inline constexpr size_t ZP_ECHO_NODE_BYTES = 524;
inline constexpr size_t ZP_ECHO_QUEUE_BYTE_LIMIT = 4999999;

// Thread entry (ZP_ECHO_PORT_THREAD): listens on the echo_port setting until
// the thread is terminating, then shuts down. Returns nullptr.
void *zp_init_echo_port(void *ptr);

// Queues a copy of data for every connected listener; dropped when none is
// connected. Called by the readers on the client thread; never blocks on a
// socket. Data longer than one chunk is queued as several chunks.
void zp_write_to_echo_port(const uint8_t *data, size_t size);

// Echo port thread side, also driven directly by tests.
// Starts from scratch: no listener, empty queue.
void zp_echo_port_reset();
// Takes an accepted descriptor as a listener (non-blocking, 5 s send
// timeout). False, with the descriptor closed, when all slots are taken.
bool zp_echo_port_add_listener(int fd);
// Writes to one listener every queued chunk it has not received, in order,
// until a write would block.
void zp_echo_port_broadcast_messages(int fd);
// Drops one listener (closes fd) and culls the queue.
void zp_disconnect_echo_port_client(int fd);
// Frees fully delivered chunks; past the byte limit disconnects the slowest
// listeners until the queue fits.
void zp_echo_master_cull_messages();
// Closes the listening socket and every listener, frees the queue and marks
// the thread inactive.
void zp_shutdown_echo_port();

size_t zp_echo_port_message_queue_count();
int zp_echo_port_num_clients();
