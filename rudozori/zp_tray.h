// What a desktop front end shows for the client: the icon, the menu and what
// its commands do. Free of any toolkit, so that every front end (and the unit
// tests) share one logic; the front end only draws what this module says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inc/zp_thread_manager.h"

// Icon groups: the client runs normally, or it needs attention (configuration
// mode, restarting, terminating).
inline constexpr int ZP_TRAY_ICON_NORMAL = 5000;
inline constexpr int ZP_TRAY_ICON_ATTENTION = 5001;

// Menu command ids.
enum zp_tray_command : int {
    ZP_TRAY_OPEN_SETTINGS = 3000,
    ZP_TRAY_OPEN_MAP = 3001,
    ZP_TRAY_OPEN_DATA = 3002,
    ZP_TRAY_OPEN_LOGS = 3003,
    ZP_TRAY_RESTART = 3004,
    ZP_TRAY_EXIT = 3005,
    // The status and version lines. They carry an id of their own that does
    // nothing, so that a front end which ignores "disabled" cannot end the
    // client from an information line.
    ZP_TRAY_INFORMATION = 3006,
};

inline constexpr const char *ZP_TRAY_TIP = "RUDozori";

// What the icon and the menu depend on.
struct zp_tray_state {
    bool configuration_mode = false;
    zp_thread_state client_state = ZP_THREAD_STATE_INACTIVE;
    std::optional<std::string> version;  // nullopt when it cannot be obtained
};

// The client's state now.
zp_tray_state zp_tray_read_state();

int zp_tray_icon_for(const zp_tray_state &state);

struct zp_tray_menu_item {
    int id = 0;  // 0 for a separator
    std::string label;
    bool enabled = false;
    bool separator = false;
};

std::vector<zp_tray_menu_item> zp_tray_menu(const zp_tray_state &state);

// What a command asks the front end to do.
struct zp_tray_action {
    enum kind_t { none, open_page, restart, exit } kind = none;
    std::string page;  // for open_page: "setup", "map", "data" or "logs"
};

zp_tray_action zp_tray_action_for(int id);

// "http://host:port/page": the machine's own IPv4 address, or the loopback
// host name when none is known.
std::string zp_tray_page_address(std::string_view page, const std::optional<std::string> &local_ip,
                                 int port);
// The same from the client's settings and the machine's address.
std::string zp_tray_page_address(std::string_view page);

// Carries out a command: restart and exit move the client thread, pages go to
// open_url (the front end's way to start the user's browser).
template <typename OpenUrl>
void zp_tray_handle_command(int id, OpenUrl &&open_url) {
    const zp_tray_action action = zp_tray_action_for(id);
    switch (action.kind) {
    case zp_tray_action::open_page: open_url(zp_tray_page_address(action.page)); break;
    case zp_tray_action::restart:
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_RESTARTING);
        break;
    case zp_tray_action::exit:
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
        break;
    case zp_tray_action::none: break;
    }
}
