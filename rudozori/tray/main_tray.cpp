// rudozori-tray: the client behind a desktop tray icon. It runs the client in
// this process, as the console entry does, and shows its state: a status
// notifier icon (AppIndicator; the library falls back to the classic system
// tray where no status notifier host runs), a menu to open the local pages,
// restart or exit, and a second picture while the client needs attention.
//
// All GTK work runs on the main thread; the client's threads influence the
// icon only through the client thread state and the configuration-mode
// setting, read once a second.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "zp_client.h"
#include "zp_entry.h"
#include "zp_tray.h"
#include "zp_tray_icons.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"

namespace {

struct zp_tray_front_end {
    AppIndicator *indicator = nullptr;
    GtkWidget *menu = nullptr;
    std::string icon_folder;
    int current_icon = 0;
    bool menu_configuration_mode = false;
    bool has_menu = false;
};

zp_tray_front_end g_tray;

// Opens a page of the local web interface in the user's browser.
void zp_tray_open_url(const std::string &url) {
    gchar *argv[] = {const_cast<gchar *>("xdg-open"), const_cast<gchar *>(url.c_str()), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &error)) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Could not open %s in the browser: %s", url.c_str(),
                          error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

void zp_tray_menu_activated(GtkMenuItem *, gpointer id) {
    zp_tray_handle_command(GPOINTER_TO_INT(id), zp_tray_open_url);
}

GtkWidget *zp_tray_build_menu(const zp_tray_state &state) {
    GtkWidget *menu = gtk_menu_new();
    for (const zp_tray_menu_item &item : zp_tray_menu(state)) {
        GtkWidget *widget = item.separator ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.enabled)
                g_signal_connect(widget, "activate", G_CALLBACK(zp_tray_menu_activated),
                                 GINT_TO_POINTER(item.id));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

std::string zp_tray_icon_path(int icon) {
    return g_tray.icon_folder + (icon == ZP_TRAY_ICON_NORMAL ? "/rudozori-normal.svg"
                                                             : "/rudozori-attention.svg");
}

// The icon and the menu follow the client; the menu is rebuilt only when what
// it shows changes, so that an open menu is not pulled away every second.
void zp_tray_update() {
    const zp_tray_state state = zp_tray_read_state();
    const int icon = zp_tray_icon_for(state);
    if (icon != g_tray.current_icon) {
        g_tray.current_icon = icon;
        app_indicator_set_icon_full(g_tray.indicator, zp_tray_icon_path(icon).c_str(),
                                    icon == ZP_TRAY_ICON_NORMAL ? "rudozori running"
                                                                : "rudozori needs attention");
    }
    if (!g_tray.has_menu || state.configuration_mode != g_tray.menu_configuration_mode) {
        g_tray.menu = zp_tray_build_menu(state);
        g_tray.menu_configuration_mode = state.configuration_mode;
        g_tray.has_menu = true;
        app_indicator_set_menu(g_tray.indicator, GTK_MENU(g_tray.menu));
    }
}

gboolean zp_tray_tick(gpointer) {
    if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_TERMINATING) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    zp_tray_update();
    return G_SOURCE_CONTINUE;
}

// The icon pictures travel inside the program and are written to a private
// folder for the icon host to read.
bool zp_tray_write_icons() {
    std::string folder = std::string(g_get_user_runtime_dir()) + "/rudozori-tray-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return false;
    g_tray.icon_folder = folder;
    const std::pair<int, std::string_view> icons[] = {
        {ZP_TRAY_ICON_NORMAL, zp_tray_icon_normal_svg},
        {ZP_TRAY_ICON_ATTENTION, zp_tray_icon_attention_svg},
    };
    for (const auto &[icon, svg] : icons) {
        GError *error = nullptr;
        if (!g_file_set_contents(zp_tray_icon_path(icon).c_str(), svg.data(),
                                 static_cast<gssize>(svg.size()), &error)) {
            g_clear_error(&error);
            return false;
        }
    }
    return true;
}

void zp_tray_remove_icons() {
    if (g_tray.icon_folder.empty()) return;
    for (int icon : {ZP_TRAY_ICON_NORMAL, ZP_TRAY_ICON_ATTENTION})
        unlink(zp_tray_icon_path(icon).c_str());
    rmdir(g_tray.icon_folder.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    zp_entry_block_signals();
    // GTK takes its own options (--display and the like) out of argv; the
    // rest are the client's.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "rudozori-tray needs a graphical session (no display could be opened); "
                     "run rudozori for a headless feeder\n");
        return 1;
    }
    if (!zp_init_client(argc, argv)) {
        zp_client_shutdown();
        zp_entry_exit(0);
    }
    if (zp_settings_get_in_configuration_mode()) zp_tray_open_url(zp_tray_page_address("setup"));
    zp_entry_start_signal_thread();
    zp_entry_start_client_thread();

    if (!zp_tray_write_icons())
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Could not write the tray icons under %s; the icon may show blank",
                          g_get_user_runtime_dir());
    g_tray.indicator = app_indicator_new("rudozori", zp_tray_icon_path(ZP_TRAY_ICON_NORMAL).c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(g_tray.indicator, ZP_TRAY_TIP);
    app_indicator_set_status(g_tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    zp_tray_update();
    g_timeout_add_seconds(1, zp_tray_tick, nullptr);
    gtk_main();

    app_indicator_set_status(g_tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(g_tray.indicator);
    zp_tray_remove_icons();
    zp_entry_finish();
}
