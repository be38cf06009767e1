/*
 * Tests for the shared per-thread state table and the sleep and wake calls built on it.
 * zp_init_thread_state_manager resets the table to the client active and every other thread
 * inactive. Because the table is global, each test starts with it and tests that change the MLAT
 * thread call it again at the end. The sleep tests run a sleeper on a separate thread and wake it
 * either through the wake count or through a state change, then time the result.
 */
#include "zp_thread_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

TEST(ThreadManager, StartsWithOnlyTheClientActive) {
    zp_init_thread_state_manager();
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    for (int id = 1; id < ZP_THREAD_COUNT; ++id)
        EXPECT_EQ(zp_get_thread_state(static_cast<zp_thread_id>(id)), ZP_THREAD_STATE_INACTIVE);
    EXPECT_TRUE(zp_all_threads_have_terminated());
}

// Once a thread is terminating, only a request for inactive takes effect, and other requests leave
// it terminating.
TEST(ThreadManager, TerminatingThreadCanOnlyBecomeInactive) {
    const struct {
        zp_thread_state request;
        zp_thread_state expected;
    } cases[] = {
        {ZP_THREAD_STATE_ACTIVE, ZP_THREAD_STATE_TERMINATING},
        {ZP_THREAD_STATE_RESTARTING, ZP_THREAD_STATE_TERMINATING},
        {ZP_THREAD_STATE_TERMINATING, ZP_THREAD_STATE_TERMINATING},
        {ZP_THREAD_STATE_INACTIVE, ZP_THREAD_STATE_INACTIVE},
    };
    for (const auto &c : cases) {
        // Each case needs a fresh table, since the previous case may have left the client
        // inactive.
        zp_init_thread_state_manager();
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
        zp_set_thread_state(ZP_CLIENT_THREAD, c.request);
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), c.expected) << "request " << c.request;
    }
}

// zp_terminate_all_threads moves active and restarting workers to terminating, while the client
// and inactive workers keep their states.
TEST(ThreadManager, TerminateAllLeavesClientAndInactiveWorkersAlone) {
    zp_init_thread_state_manager();
    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_RESTARTING);
    zp_terminate_all_threads();
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_EQ(zp_get_thread_state(ZP_NTP_THREAD), ZP_THREAD_STATE_TERMINATING);
    EXPECT_EQ(zp_get_thread_state(ZP_WEB_SERVER_THREAD), ZP_THREAD_STATE_TERMINATING);
    EXPECT_EQ(zp_get_thread_state(ZP_MLAT_THREAD), ZP_THREAD_STATE_INACTIVE);
    EXPECT_FALSE(zp_all_threads_have_terminated());

    // Every worker must be inactive before all threads count as terminated; the client's state is
    // not part of that check.
    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_INACTIVE);
    EXPECT_FALSE(zp_all_threads_have_terminated());
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_INACTIVE);
    // The client thread is still active, and that does not matter here.
    EXPECT_TRUE(zp_all_threads_have_terminated());
}

namespace {
bool terminating(zp_thread_state state) {
    return state == ZP_THREAD_STATE_TERMINATING;
}

// Runs sleeper(10 s) on its own thread, wakes it with poke, and gives how long
// it slept and what it returned.
template <typename Sleep, typename Poke>
std::pair<std::chrono::steady_clock::duration, bool> timed_sleep(Sleep sleeper, Poke poke) {
    const auto start = std::chrono::steady_clock::now();
    auto slept = std::async(std::launch::async, sleeper);
    // The 50 ms pause lets the sleeper start waiting before poke runs, so the poke tests the wake
    // itself and not a call made too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poke();
    const bool for_state = slept.get();
    return {std::chrono::steady_clock::now() - start, for_state};
}
// The wake count is read just before sleeping, so only a wake after this call ends the sleep.
bool sleep_taking_wakes(double seconds) {
    return zp_thread_sleep_until_woken(ZP_MLAT_THREAD, seconds, terminating,
                                       zp_thread_wake_count(ZP_MLAT_THREAD));
}
}  // namespace

// A wake ends zp_thread_sleep_until_woken long before its 10 s and returns false, whereas a state
// change that matches terminating returns true.
TEST(ThreadManager, AWakeEndsOnlyTheSleepThatTakesWakes) {
    zp_init_thread_state_manager();
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    const auto [woken_after, woken_for_state] =
        timed_sleep([] { return sleep_taking_wakes(10); },
                    [] { zp_thread_wake(ZP_MLAT_THREAD); });
    EXPECT_LT(woken_after, std::chrono::seconds(5));
    EXPECT_FALSE(woken_for_state);

    // The plain sleep is not cut short by a wake, only by its state.
    const auto [plain_after, plain_for_state] =
        timed_sleep([] { return zp_thread_sleep(ZP_MLAT_THREAD, 0.4, terminating); },
                    [] { zp_thread_wake(ZP_MLAT_THREAD); });
    // zp_thread_sleep ignores the wake and runs its whole 0.4 s.
    EXPECT_GE(plain_after, std::chrono::milliseconds(400));
    EXPECT_FALSE(plain_for_state);

    const auto [stopped_after, stopped_for_state] =
        timed_sleep([] { return sleep_taking_wakes(10); },
                    [] { zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_TERMINATING); });
    EXPECT_LT(stopped_after, std::chrono::seconds(5));
    EXPECT_TRUE(stopped_for_state);
    // Resets the table so MLAT does not stay terminating for later tests.
    zp_init_thread_state_manager();
}

TEST(ThreadManager, AWakeBetweenLookingAndSleepingIsNotLost) {
    zp_init_thread_state_manager();
    zp_set_thread_state(ZP_MLAT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The sleeper reads the count, looks at the settings and finds nothing to
    // do; the setting changes and the wake comes before the sleep begins.
    const uint64_t seen = zp_thread_wake_count(ZP_MLAT_THREAD);
    zp_thread_wake(ZP_MLAT_THREAD);
    const auto start = std::chrono::steady_clock::now();
    // The count passed in is older than the current one, so the sleep returns at once instead of
    // missing the wake for 10 s.
    EXPECT_FALSE(zp_thread_sleep_until_woken(ZP_MLAT_THREAD, 10, terminating, seen));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    zp_init_thread_state_manager();
}
