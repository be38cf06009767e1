/*
 * Keeps one state per long-lived thread in a table behind a single mutex, and lets threads sleep
 * on that table instead of polling. Every state change and every zp_thread_wake notifies one
 * condition variable, so all sleepers re-check their own predicate, and also signals the thread's
 * eventfd when one has been made, for threads that wait in select or poll. The wake counter gives
 * a thread a way to notice a wake that arrives before it starts sleeping. Shutdown marks every
 * non-inactive worker as terminating and then polls until each has set itself inactive.
 */
#include "zp_thread_manager.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zp_helpers.h"

namespace {
// One mutex guards the states, the wake counts and the descriptor table alike.
std::mutex zp_thread_status_mutex;
// Value-initialised to 0, which is ZP_THREAD_STATE_INACTIVE, before zp_init_thread_state_manager
// runs.
std::array<zp_thread_state, ZP_THREAD_COUNT> zp_thread_states{};
// Counts of zp_thread_wake per thread: a sleeper that takes wakes ends when its
// count moves.
std::array<uint64_t, ZP_THREAD_COUNT> zp_thread_wakes{};
// Signalled at every state change, for the threads that sleep on a state.
std::condition_variable zp_thread_state_changed;
// Made on first request; they live as long as the process.
std::array<int, ZP_THREAD_COUNT> zp_thread_state_fds = [] {
    std::array<int, ZP_THREAD_COUNT> fds{};
    // -1 marks a thread whose descriptor has not been made yet.
    fds.fill(-1);
    return fds;
}();

// A negative or zero wait becomes a deadline of now, so a sleep only checks its predicate once;
// 1.5 gives now plus 1.5 seconds.
std::chrono::steady_clock::time_point zp_deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

void zp_signal_state_fd(int fd) {
    // No descriptor has been requested for this thread, so nothing is signalled.
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter is signalled already; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}
}  // namespace

int zp_thread_state_fd(zp_thread_id thread_id) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return -1;
    std::lock_guard lock(zp_thread_status_mutex);
    int &fd = zp_thread_state_fds[thread_id];
    // Made lazily under the lock, so two first callers get the same descriptor. If eventfd fails
    // the slot stays -1 and the next call tries again. Non-blocking, so draining an already
    // cleared counter does not block the reader.
    if (fd < 0) fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void zp_init_thread_state_manager() {
    std::lock_guard lock(zp_thread_status_mutex);
    zp_thread_states.fill(ZP_THREAD_STATE_INACTIVE);
    zp_thread_states[ZP_CLIENT_THREAD] = ZP_THREAD_STATE_ACTIVE;
    // Sleepers wake and test their predicates against the new table.
    zp_thread_state_changed.notify_all();
}

void zp_set_thread_state(zp_thread_id thread_id, zp_thread_state new_state) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return;
    std::lock_guard lock(zp_thread_status_mutex);
    zp_thread_state &current = zp_thread_states[thread_id];
    // TERMINATING only ever gives way to INACTIVE, so a worker's own request for ACTIVE or
    // RESTARTING cannot cancel a shutdown.
    if (current == ZP_THREAD_STATE_TERMINATING && new_state != ZP_THREAD_STATE_INACTIVE) return;
    // No change means no notification and no eventfd signal.
    if (current == new_state) return;
    current = new_state;
    zp_thread_state_changed.notify_all();
    zp_signal_state_fd(zp_thread_state_fds[thread_id]);
}

bool zp_thread_sleep(zp_thread_id thread_id, double seconds, bool (*stop)(zp_thread_state)) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return false;
    const auto until = zp_deadline_after(seconds);
    std::unique_lock lock(zp_thread_status_mutex);
    // The predicate is tested before any wait and after each wakeup, spurious ones included. The
    // call returns its last value, so true means stop held and false means the deadline passed.
    return zp_thread_state_changed.wait_until(
        lock, until, [&] { return stop(zp_thread_states[thread_id]); });
}

void zp_thread_wake(zp_thread_id thread_id) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return;
    std::lock_guard lock(zp_thread_status_mutex);
    ++zp_thread_wakes[thread_id];
    zp_thread_state_changed.notify_all();
    zp_signal_state_fd(zp_thread_state_fds[thread_id]);
}

uint64_t zp_thread_wake_count(zp_thread_id thread_id) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return 0;
    std::lock_guard lock(zp_thread_status_mutex);
    return zp_thread_wakes[thread_id];
}

bool zp_thread_sleep_until_woken(zp_thread_id thread_id, double seconds,
                                 bool (*stop)(zp_thread_state), uint64_t seen) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return false;
    const auto until = zp_deadline_after(seconds);
    std::unique_lock lock(zp_thread_status_mutex);
    // Ends on stop or on any wake since seen: with seen 3, one zp_thread_wake makes the count 4
    // and ends the wait.
    zp_thread_state_changed.wait_until(lock, until, [&] {
        return stop(zp_thread_states[thread_id]) || zp_thread_wakes[thread_id] != seen;
    });
    // Only the stop predicate decides the result, so a wake or a timeout both return false unless
    // the state also meets stop.
    return stop(zp_thread_states[thread_id]);
}

void zp_wait_for_thread_state(zp_thread_id thread_id, zp_thread_state state) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return;
    std::unique_lock lock(zp_thread_status_mutex);
    // No deadline: blocks until that exact state is set.
    zp_thread_state_changed.wait(lock, [&] { return zp_thread_states[thread_id] == state; });
}

zp_thread_state zp_get_thread_state(zp_thread_id thread_id) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return ZP_THREAD_STATE_INACTIVE;
    std::lock_guard lock(zp_thread_status_mutex);
    return zp_thread_states[thread_id];
}

void zp_terminate_all_threads() {
    // Starts at 1, so the client thread (id 0) is never marked. Each get and set takes the lock on
    // its own.
    for (int id = 1; id < ZP_THREAD_COUNT; ++id) {
        auto tid = static_cast<zp_thread_id>(id);
        if (zp_get_thread_state(tid) != ZP_THREAD_STATE_INACTIVE)
            zp_set_thread_state(tid, ZP_THREAD_STATE_TERMINATING);
    }
}

bool zp_all_threads_have_terminated() {
    for (int id = 1; id < ZP_THREAD_COUNT; ++id)
        if (zp_get_thread_state(static_cast<zp_thread_id>(id)) != ZP_THREAD_STATE_INACTIVE)
            return false;
    return true;
}

std::vector<zp_thread_id> zp_wait_for_threads_to_terminate(int timeout_ms, int poll_ms) {
    // Converts milliseconds to seconds: 2500 ms gives a deadline 2.5 s ahead.
    const zp_timestamp end = zp_current_monotonic_time_secs() + timeout_ms / 1000.0;
    while (!zp_all_threads_have_terminated() && zp_current_monotonic_time_secs() < end)
        zp_sleep(poll_ms);
    // The states are read again after the loop, so a worker that ended during the last sleep is
    // left out.
    std::vector<zp_thread_id> running;
    for (int id = 1; id < ZP_THREAD_COUNT; ++id) {
        const auto tid = static_cast<zp_thread_id>(id);
        if (zp_get_thread_state(tid) != ZP_THREAD_STATE_INACTIVE) running.push_back(tid);
    }
    return running;
}

const char *zp_thread_name(zp_thread_id thread_id) {
    switch (thread_id) {
        case ZP_CLIENT_THREAD: return "client";
        case ZP_MLAT_THREAD: return "MLAT";
        case ZP_TRIMBLE_THREAD: return "GPS decoder";
        case ZP_WEB_SERVER_THREAD: return "web server";
        case ZP_DATA_PROXY_THREAD: return "data proxy";
        case ZP_STAT_PROXY_THREAD: return "stat proxy";
        case ZP_ECHO_PORT_THREAD: return "echo port";
        case ZP_NTP_THREAD: return "NTP";
    }
    // Reached for any value that is not one of the eight ids.
    return "unknown";
}
