#include "zp_thread_manager.h"

#include <gtest/gtest.h>

TEST(ThreadManager, StartsWithOnlyTheClientActive) {
    zp_init_thread_state_manager();
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    for (int id = 1; id < ZP_THREAD_COUNT; ++id)
        EXPECT_EQ(zp_get_thread_state(static_cast<zp_thread_id>(id)), ZP_THREAD_STATE_INACTIVE);
    EXPECT_TRUE(zp_all_threads_have_terminated());
}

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
        zp_init_thread_state_manager();
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
        zp_set_thread_state(ZP_CLIENT_THREAD, c.request);
        EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), c.expected) << "request " << c.request;
    }
}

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

    zp_set_thread_state(ZP_NTP_THREAD, ZP_THREAD_STATE_INACTIVE);
    EXPECT_FALSE(zp_all_threads_have_terminated());
    zp_set_thread_state(ZP_WEB_SERVER_THREAD, ZP_THREAD_STATE_INACTIVE);
    // The client thread is still active, and that does not matter here.
    EXPECT_TRUE(zp_all_threads_have_terminated());
}
