#include "zp_thread_manager.h"

#include <array>
#include <mutex>

#include "zp_helpers.h"

namespace {
std::mutex zp_thread_status_mutex;
std::array<zp_thread_state, ZP_THREAD_COUNT> zp_thread_states{};
}  // namespace

void zp_init_thread_state_manager() {
    std::lock_guard lock(zp_thread_status_mutex);
    zp_thread_states.fill(ZP_THREAD_STATE_INACTIVE);
    zp_thread_states[ZP_CLIENT_THREAD] = ZP_THREAD_STATE_ACTIVE;
}

void zp_set_thread_state(zp_thread_id thread_id, zp_thread_state new_state) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return;
    std::lock_guard lock(zp_thread_status_mutex);
    zp_thread_state &current = zp_thread_states[thread_id];
    if (current == ZP_THREAD_STATE_TERMINATING && new_state != ZP_THREAD_STATE_INACTIVE) return;
    current = new_state;
}

zp_thread_state zp_get_thread_state(zp_thread_id thread_id) {
    if (thread_id < 0 || thread_id >= ZP_THREAD_COUNT) return ZP_THREAD_STATE_INACTIVE;
    std::lock_guard lock(zp_thread_status_mutex);
    return zp_thread_states[thread_id];
}

void zp_terminate_all_threads() {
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
    const zp_timestamp end = zp_current_monotonic_time_secs() + timeout_ms / 1000.0;
    while (!zp_all_threads_have_terminated() && zp_current_monotonic_time_secs() < end)
        zp_sleep(poll_ms);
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
    return "unknown";
}
