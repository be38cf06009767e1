// zp_thread_manager: the thread state registry. One state per long-lived
// thread, through which every thread is told to run, restart or stop, and
// through which shutdown waits for the workers to finish.
//
// Locking: zp_thread_status_mutex guards every read and write of the table;
// each call takes it for one access only.
#pragma once

#include <cstdint>
#include <vector>

enum zp_thread_id : int {
    ZP_CLIENT_THREAD = 0,
    ZP_MLAT_THREAD = 1,
    ZP_TRIMBLE_THREAD = 2,
    ZP_WEB_SERVER_THREAD = 3,
    ZP_DATA_PROXY_THREAD = 4,
    ZP_STAT_PROXY_THREAD = 5,
    ZP_ECHO_PORT_THREAD = 6,
    ZP_NTP_THREAD = 7,
};
inline constexpr int ZP_THREAD_COUNT = 8;

enum zp_thread_state : int {
    ZP_THREAD_STATE_INACTIVE = 0,
    ZP_THREAD_STATE_ACTIVE = 1,
    ZP_THREAD_STATE_RESTARTING = 2,
    ZP_THREAD_STATE_TERMINATING = 3,
};

// All states inactive, then the client thread active.
void zp_init_thread_state_manager();
// A terminating thread can only become inactive; any other request is dropped.
void zp_set_thread_state(zp_thread_id thread_id, zp_thread_state new_state);
zp_thread_state zp_get_thread_state(zp_thread_id thread_id);
// Marks every worker (ids 1 to 7) that is not inactive as terminating.
void zp_terminate_all_threads();
// True when ids 1 to 7 are inactive; the client thread is not looked at.
bool zp_all_threads_have_terminated();
// Polls zp_all_threads_have_terminated every poll_ms for at most timeout_ms.
// Returns the worker ids (1 to 7) still not inactive; empty when all ended.
std::vector<zp_thread_id> zp_wait_for_threads_to_terminate(int timeout_ms, int poll_ms);

// Sleeps up to `seconds`, or until stop(state of thread_id) holds; true when
// it stopped for the state. Woken by every state change (never polls), so an
// idle thread costs nothing and a state change is seen at once.
bool zp_thread_sleep(zp_thread_id thread_id, double seconds, bool (*stop)(zp_thread_state));
// For a thread that waits for settings other threads change: the count of
// zp_thread_wake(thread_id) calls so far. Read it before looking at the
// settings, and pass it to zp_thread_sleep_until_woken: a wake that comes in
// between then ends the sleep at once instead of being lost.
uint64_t zp_thread_wake_count(zp_thread_id thread_id);
// Like zp_thread_sleep, and also ends as soon as the wake count differs from
// seen.
bool zp_thread_sleep_until_woken(zp_thread_id thread_id, double seconds,
                                 bool (*stop)(zp_thread_state), uint64_t seen);
// Ends a zp_thread_sleep_until_woken of thread_id (and makes its state
// descriptor readable) without changing its state.
void zp_thread_wake(zp_thread_id thread_id);
// A descriptor that turns readable when the state of thread_id changes (an
// eventfd; read its 8 bytes to clear it), for a thread that waits in poll().
// -1 when none can be made.
int zp_thread_state_fd(zp_thread_id thread_id);
// Waits until the thread is in that state.
void zp_wait_for_thread_state(zp_thread_id thread_id, zp_thread_state state);
// A short name for log lines ("web server"); "unknown" outside the table.
const char *zp_thread_name(zp_thread_id thread_id);
