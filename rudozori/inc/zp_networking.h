// zp_networking: the descriptor level of the stream layer — wait, read and
// write on a plain descriptor (socket or serial port), with every byte counted
// in the statistics record under the purpose of the call.
//
// Keeps no state of its own; a descriptor is used by one thread at a time.
#pragma once

#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

// Purpose of a read or write; picks the byte counters in the statistics.
enum zp_io_type : int {
    ZP_IO_UNKNOWN = 0,
    ZP_IO_RECEIVER = 1,
    ZP_IO_LOCAL_SERVER = 2,
    ZP_IO_MASTER_SERVER = 3,
    ZP_IO_MLAT = 4,
    ZP_IO_NTP = 5,
};

enum zp_select_state : int {
    ZP_SELECT_ERROR = 0,
    ZP_SELECT_TIMEOUT = 1,
    ZP_SELECT_DATA_WAITING = 2,
};

struct zp_select_result {
    int native_result = 0;
    int native_error = 0;
    zp_select_state state = ZP_SELECT_ERROR;
};

// Waits with select(); a null timeout waits without limit.
void zp_select(zp_select_result *result, int max_fd, fd_set *read_fds, fd_set *write_fds,
               fd_set *except_fds, struct timeval *timeout);
// One send()/write() (no retry); a positive count is added to the outbound
// bytes of type. Returns what the system call returned. Never raises SIGPIPE.
ssize_t zp_write(int fd, const void *val, size_t len, zp_io_type type);
// One recv()/read(); a positive count is added to the inbound bytes of type.
// Returns what the system call returned (0 when the peer closed).
ssize_t zp_read(int fd, void *val, size_t len, zp_io_type type);
void zp_set_file_descriptor_send_timeout(int fd, int seconds);
void zp_set_file_descriptor_read_timeout(int fd, int seconds);
