#include "zp_networking.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "../data/zp_data_stats.h"
#include "zp_log_manager.h"

namespace {

// write() on a pipe or FIFO whose reader is gone raises SIGPIPE, which would end
// the whole process. Block it for this thread around the call and swallow the
// one our write produced, leaving any SIGPIPE that was already pending alone.
ssize_t zp_write_without_sigpipe(int fd, const void *val, size_t len) {
    sigset_t sigpipe_set, old_mask, pending;
    sigemptyset(&sigpipe_set);
    sigaddset(&sigpipe_set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &sigpipe_set, &old_mask) != 0) return write(fd, val, len);

    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t result = write(fd, val, len);
    const int saved_errno = errno;
    if (result < 0 && saved_errno == EPIPE && !was_pending) {
        const struct timespec no_wait = {0, 0};
        while (sigtimedwait(&sigpipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return result;
}

}  // namespace

void zp_select(zp_select_result *result, int max_fd, fd_set *read_fds, fd_set *write_fds,
               fd_set *except_fds, struct timeval *timeout) {
    if (result == nullptr) return;
    const int native = select(max_fd, read_fds, write_fds, except_fds, timeout);
    const int error = errno;
    result->native_result = native;
    result->native_error = 0;
    if (native == 0) {
        result->state = ZP_SELECT_TIMEOUT;
    } else if (native > 0) {
        result->state = ZP_SELECT_DATA_WAITING;
    } else {
        result->state = ZP_SELECT_ERROR;
        if (native == -1) result->native_error = error;
    }
}

ssize_t zp_write(int fd, const void *val, size_t len, zp_io_type type) {
    // Sockets never raise SIGPIPE here (MSG_NOSIGNAL); serial ports and other
    // descriptors that are not sockets take the plain write path.
    ssize_t result = send(fd, val, len, MSG_NOSIGNAL);
    if (result < 0 && errno == ENOTSOCK) result = zp_write_without_sigpipe(fd, val, len);
    if (result > 0) zp_stats_inc_outbound_bytes(type, static_cast<size_t>(result));
    return result;
}

ssize_t zp_read(int fd, void *val, size_t len, zp_io_type type) {
    ssize_t result = recv(fd, val, len, 0);
    if (result < 0 && errno == ENOTSOCK) result = read(fd, val, len);
    if (result > 0) zp_stats_inc_inbound_bytes(type, static_cast<size_t>(result));
    return result;
}

void zp_set_file_descriptor_send_timeout(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to set SO_SNDTIMEO value for file descriptor");
}

void zp_set_file_descriptor_read_timeout(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to set SO_RCVTIMEO value for file descriptor");
}
