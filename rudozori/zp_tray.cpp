/*
 * Turns the client's current state into what a tray front end shows and does. zp_tray_read_state
 * takes a snapshot of the configuration mode, the client thread's state and the version.
 * zp_tray_icon_for and zp_tray_menu build the icon and the menu from that snapshot alone. A chosen
 * id goes through zp_tray_action_for, and page addresses are built from the local IP and the web
 * server port.
 */
#include "zp_tray.h"

#include "inc/zp_helpers.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_settings_manager.h"

// An empty version string is left as nullopt, so the menu then shows no version line.
zp_tray_state zp_tray_read_state() {
    zp_tray_state state;
    state.configuration_mode = zp_settings_get_in_configuration_mode();
    state.client_state = zp_get_thread_state(ZP_CLIENT_THREAD);
    std::string version = zp_get_client_version_copy();
    if (!version.empty()) state.version = std::move(version);
    return state;
}

// Only configuration mode, restarting or terminating give the attention icon; for example,
// inactive and not in configuration mode gives the normal one.
int zp_tray_icon_for(const zp_tray_state &state) {
    if (state.configuration_mode || state.client_state == ZP_THREAD_STATE_RESTARTING ||
        state.client_state == ZP_THREAD_STATE_TERMINATING)
        return ZP_TRAY_ICON_ATTENTION;
    return ZP_TRAY_ICON_NORMAL;
}

std::vector<zp_tray_menu_item> zp_tray_menu(const zp_tray_state &state) {
    // Every command entry is enabled and is not a separator.
    const auto item = [](int id, const char *label) {
        return zp_tray_menu_item{id, label, true, false};
    };
    const zp_tray_menu_item separator{0, "", false, true};

    std::vector<zp_tray_menu_item> menu;
    menu.push_back({ZP_TRAY_INFORMATION,
                    state.configuration_mode ? "In Configuration Mode" : "Running", false, false});
    if (state.version) menu.push_back({ZP_TRAY_INFORMATION, *state.version, false, false});
    menu.push_back(separator);
    // In configuration mode the menu is status, optional version, separator, "Configure Client",
    // separator, Exit: six entries with a version, five without.
    if (!state.configuration_mode) {
        menu.push_back(item(ZP_TRAY_RESTART, "Restart Client"));
        menu.push_back(separator);
        menu.push_back(item(ZP_TRAY_OPEN_MAP, "Open Map View"));
        menu.push_back(item(ZP_TRAY_OPEN_DATA, "Open Data View"));
        menu.push_back(item(ZP_TRAY_OPEN_LOGS, "Open Log View"));
    }
    menu.push_back(item(ZP_TRAY_OPEN_SETTINGS,
                        state.configuration_mode ? "Configure Client" : "Open Settings"));
    menu.push_back(separator);
    menu.push_back(item(ZP_TRAY_EXIT, "Exit"));
    return menu;
}

// Any other id, including ZP_TRAY_INFORMATION and a separator's 0, gives kind none with an empty
// page, so it does nothing.
zp_tray_action zp_tray_action_for(int id) {
    switch (id) {
    case ZP_TRAY_OPEN_SETTINGS: return {zp_tray_action::open_page, "setup"};
    case ZP_TRAY_OPEN_MAP: return {zp_tray_action::open_page, "map"};
    case ZP_TRAY_OPEN_DATA: return {zp_tray_action::open_page, "data"};
    case ZP_TRAY_OPEN_LOGS: return {zp_tray_action::open_page, "logs"};
    case ZP_TRAY_RESTART: return {zp_tray_action::restart, {}};
    case ZP_TRAY_EXIT: return {zp_tray_action::exit, {}};
    default: return {};
    }
}

std::string zp_tray_page_address(std::string_view page, const std::optional<std::string> &local_ip,
                                 int port) {
    // The address always fits: an IPv4 text, a port and one of four page names.
    return "http://" + local_ip.value_or("localhost") + ":" + std::to_string(port) + "/" +
           std::string(page);
}

std::string zp_tray_page_address(std::string_view page) {
    return zp_tray_page_address(page, zp_get_local_ip_copy(), zp_settings_get_web_server_port());
}
