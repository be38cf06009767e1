/*
 * Tests the tray's logic without a display: which icon a client state gets, which menu lines are
 * shown, which action each command id means, how a command changes the client thread's state or
 * asks for a page, and how page addresses are built. zp_tray_state carries the configuration-mode
 * flag, the client thread's state and an optional version string. Tests that go through
 * zp_tray_read_state or zp_tray_handle_command change process-wide settings and thread state, so
 * they put both back before returning.
 */
#include "zp_tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"

namespace {

// A menu as "label/id" strings ("-" for a separator, "(…)" for a disabled line),
// so that a wrong order, label, id or state shows in one comparison.
std::vector<std::string> shown(const std::vector<zp_tray_menu_item> &menu) {
    std::vector<std::string> lines;
    for (const auto &item : menu) {
        if (item.separator) {
            lines.push_back("-");
            continue;
        }
        std::string line = item.label + "/" + std::to_string(item.id);
        // Disabled lines are wrapped in parentheses, so a mismatch between enabled and disabled
        // changes the string and fails the vector comparison.
        lines.push_back(item.enabled ? line : "(" + line + ")");
    }
    return lines;
}

struct icon_case {
    bool configuration_mode;
    zp_thread_state client_state;
    int icon;
};

TEST(TrayIcon, FollowsTheClientState) {
    const icon_case cases[] = {
        {false, ZP_THREAD_STATE_INACTIVE, ZP_TRAY_ICON_NORMAL},
        {false, ZP_THREAD_STATE_ACTIVE, ZP_TRAY_ICON_NORMAL},
        {false, ZP_THREAD_STATE_RESTARTING, ZP_TRAY_ICON_ATTENTION},
        {false, ZP_THREAD_STATE_TERMINATING, ZP_TRAY_ICON_ATTENTION},
        {true, ZP_THREAD_STATE_INACTIVE, ZP_TRAY_ICON_ATTENTION},
        {true, ZP_THREAD_STATE_ACTIVE, ZP_TRAY_ICON_ATTENTION},
        {true, ZP_THREAD_STATE_RESTARTING, ZP_TRAY_ICON_ATTENTION},
    };
    // In these cases, configuration mode always shows the attention icon. Outside it, a restarting
    // or terminating client also shows it, while inactive and active clients show the normal icon.
    for (const auto &c : cases) {
        zp_tray_state state{c.configuration_mode, c.client_state, "5.0.161"};
        EXPECT_EQ(zp_tray_icon_for(state), c.icon)
            << "configuration mode " << c.configuration_mode << ", state " << c.client_state;
    }
}

TEST(TrayMenu, RunningClient) {
    // A restarting client gets the same menu as an active one, and only the icon tells them apart.
    // Both information lines carry id 3006 and are disabled.
    for (zp_thread_state s : {ZP_THREAD_STATE_ACTIVE, ZP_THREAD_STATE_RESTARTING}) {
        const std::vector<std::string> expected = {
            "(Running/3006)", "(5.0.161/3006)", "-", "Restart Client/3004", "-",
            "Open Map View/3001", "Open Data View/3002", "Open Log View/3003",
            "Open Settings/3000", "-", "Exit/3005"};
        EXPECT_EQ(shown(zp_tray_menu({false, s, "5.0.161"})), expected);
    }
}

TEST(TrayMenu, ConfigurationModeOffersOnlyConfigureAndExit) {
    // Configuration mode gives "Configure Client" id 3000, the same id as "Open Settings" in the
    // running menu, so both map to the setup page.
    const std::vector<std::string> expected = {"(In Configuration Mode/3006)", "(5.0.161/3006)",
                                               "-", "Configure Client/3000", "-", "Exit/3005"};
    EXPECT_EQ(shown(zp_tray_menu({true, ZP_THREAD_STATE_ACTIVE, "5.0.161"})), expected);
}

TEST(TrayMenu, NoVersionLineWhenTheVersionIsUnknown) {
    const std::vector<std::string> expected = {"(In Configuration Mode/3006)", "-",
                                               "Configure Client/3000", "-", "Exit/3005"};
    // Without a version, the second information line is dropped rather than shown empty.
    EXPECT_EQ(shown(zp_tray_menu({true, ZP_THREAD_STATE_ACTIVE, std::nullopt})), expected);
}

TEST(TrayMenu, InformationLinesNeverActAsExit) {
    // A front end that ignores "disabled" must not end the client from them.
    for (bool configuration_mode : {false, true}) {
        for (const auto &item :
             zp_tray_menu({configuration_mode, ZP_THREAD_STATE_ACTIVE, "5.0.161"})) {
            // Only disabled, non-separator lines are checked, and each of their ids must map to no
            // action.
            if (item.enabled || item.separator) continue;
            EXPECT_EQ(zp_tray_action_for(item.id).kind, zp_tray_action::none) << item.label;
        }
    }
}

TEST(TrayCommands, EachIdHasItsAction) {
    struct command_case {
        int id;
        zp_tray_action::kind_t kind;
        const char *page;
    };
    // Ids 3000 to 3005 map to pages or thread actions. 3006, the information lines' id, and any
    // unknown id such as 0, 2999 or -1 give none with an empty page.
    const command_case cases[] = {
        {3000, zp_tray_action::open_page, "setup"}, {3001, zp_tray_action::open_page, "map"},
        {3002, zp_tray_action::open_page, "data"},  {3003, zp_tray_action::open_page, "logs"},
        {3004, zp_tray_action::restart, ""},        {3005, zp_tray_action::exit, ""},
        {3006, zp_tray_action::none, ""},           {0, zp_tray_action::none, ""},
        {2999, zp_tray_action::none, ""},           {-1, zp_tray_action::none, ""},
    };
    for (const auto &c : cases) {
        const zp_tray_action action = zp_tray_action_for(c.id);
        EXPECT_EQ(action.kind, c.kind) << c.id;
        EXPECT_EQ(action.page, c.page) << c.id;
    }
}

TEST(TrayCommands, RestartAndExitMoveTheClientThreadPagesOpenTheirAddress) {
    zp_settings_set_defaults();
    zp_settings_set_web_server_port(30099);
    std::vector<std::string> opened;
    // Records every address the handler passes to it, so the test can check what was asked to be
    // opened.
    const auto open = [&](const std::string &url) { opened.push_back(url); };

    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The information command leaves the client thread as it was and asks for no page.
    zp_tray_handle_command(ZP_TRAY_INFORMATION, open);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_ACTIVE);
    EXPECT_TRUE(opened.empty());

    zp_tray_handle_command(ZP_TRAY_RESTART, open);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_RESTARTING);
    // The icon follows the new state, because zp_tray_read_state sees the restarting thread.
    EXPECT_EQ(zp_tray_icon_for(zp_tray_read_state()), ZP_TRAY_ICON_ATTENTION);

    zp_tray_handle_command(ZP_TRAY_OPEN_LOGS, open);
    ASSERT_EQ(opened.size(), 1u);
    // The page address must use the web server port set above, 30099.
    EXPECT_EQ(opened[0], zp_tray_page_address("logs"));
    EXPECT_TRUE(opened[0].starts_with("http://")) << opened[0];
    EXPECT_TRUE(opened[0].ends_with(":30099/logs")) << opened[0];

    zp_tray_handle_command(ZP_TRAY_EXIT, open);
    EXPECT_EQ(zp_get_thread_state(ZP_CLIENT_THREAD), ZP_THREAD_STATE_TERMINATING);
    // Thread state and settings are process-wide, so they are reset for later tests.
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_settings_set_defaults();
}

TEST(TrayPages, AddressFromTheMachineOrLoopback) {
    EXPECT_EQ(zp_tray_page_address("map", std::string("192.168.1.10"), 30053),
              "http://192.168.1.10:30053/map");
    // Without a machine address, the loopback name localhost is used, and the port is written out
    // even when it is 80.
    EXPECT_EQ(zp_tray_page_address("setup", std::nullopt, 80), "http://localhost:80/setup");
}

TEST(TrayState, ReadsTheClient) {
    zp_settings_set_defaults();
    zp_settings_set_in_configuration_mode(true);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    // The state combines the settings' configuration-mode flag with the client thread's state, and
    // the version must read back as 5.0.161.
    const zp_tray_state state = zp_tray_read_state();
    EXPECT_TRUE(state.configuration_mode);
    EXPECT_EQ(state.client_state, ZP_THREAD_STATE_ACTIVE);
    EXPECT_EQ(state.version, "5.0.161");
    EXPECT_EQ(shown(zp_tray_menu(state))[0], "(In Configuration Mode/3006)");
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
    zp_settings_set_defaults();
}

}  // namespace
