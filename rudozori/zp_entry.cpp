#include "zp_entry.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zp_client.h"
#include "zp_updater.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_thread_manager.h"

namespace {
sigset_t zp_handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// Signals are never handled inside a handler: they stay blocked in every
// thread and this one takes them with sigwait().
void *zp_signal_thread(void *) {
    const sigset_t set = zp_handled_signals();
    bool shutdown_requested = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Processing restart request...");
            if (!zp_client_restart())
                zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                                  "Failed to prepare the restart script");
            continue;
        }
        // A Ctrl-C reaches every process of the terminal's group, so a wrapper
        // script that passes it on as SIGTERM asks a second time: said once.
        if (shutdown_requested) continue;
        shutdown_requested = true;
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT, "Processing shutdown request...");
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    }
    return nullptr;
}
}  // namespace

void zp_entry_block_signals() {
    const sigset_t handled = zp_handled_signals();
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool zp_entry_start_detached(void *(*entry)(void *), const char *name, int *error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    *error = zp_create_named_thread(attr, entry, name);
    pthread_attr_destroy(&attr);
    return *error == 0;
}

void zp_entry_start_signal_thread() {
    int error = 0;
    if (!zp_entry_start_detached(zp_signal_thread, "zp-signals", &error))
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Failed to create a signal thread: %s (errno: %d)", std::strerror(error),
                          error);
}

void zp_entry_start_client_thread() {
    int error = 0;
    if (zp_entry_start_detached(zp_init_client_thread, "zp-receiver", &error)) return;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "Failed to create a client thread: %s (errno: %d)", std::strerror(error),
                      error);
    zp_client_shutdown();
    zp_entry_exit(0);
}

void zp_entry_finish() {
    zp_client_shutdown();
    if (auto script = zp_take_restart_executable_path()) zp_run_restart_script(*script);
    // No restart (or it could not run): the private temporary folder goes too.
    zp_remove_tmp_folder();
    zp_entry_exit(0);
}

void zp_entry_exit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}
