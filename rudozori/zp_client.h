// zp_client: the spine of the client — start-up, the receive loop on the
// client thread (connect, hand the descriptor to the reader of the configured
// format, reconnect), the full restart through a restart script, shutdown.
//
// Shared state: the thread registry (zp_thread_manager) coordinates every
// thread; zp_restart_executable_path is guarded by its own mutex (two writers:
// the full restart here and the updater; one reader: the entry after shutdown).
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "inc/zp_settings_manager.h"

// A reader takes over an open receiver descriptor and returns when the
// connection is given up (after setting the client thread to restarting) or
// the client thread is no longer active.
using zp_reader_fn = void (*)(int fd, zp_connection_type connection_type);

// Reader by data format (index = zp_receiver_format); null entries make
// zp_listen_loop return at once. Each reader module registers itself here.
extern std::array<zp_reader_fn, 10> zp_readers;

// The playback reader replays a recorded file and ends the process itself.
using zp_playback_fn = void (*)(FILE *file, zp_connection_type connection_type);
extern zp_playback_fn zp_playback_reader;

inline constexpr int ZP_RECONNECT_PAUSE_SECONDS = 5;

bool zp_init_client(int argc, char **argv);
void *zp_init_client_thread(void *ptr);
void zp_client_loop();
void zp_listen_loop(int fd, zp_connection_type connection_type);
void zp_init_tcp_connection(const char *address, const char *port);
void zp_init_serial_connection(const char *port);
[[noreturn]] void zp_init_playback(const char *playback_path);
bool zp_client_restart();
void zp_client_shutdown();
// The daemon start of --daemon: fork, setsid, standard streams to /dev/null,
// pid file. Returns 0 in the daemon; the parent exits. -1 if it cannot start.
int zp_init_daemon(const char *pid_file);

// The argument vector given to zp_init_client, kept for a restart.
const std::vector<std::string> &zp_client_arguments();

// The restart script that the entry must run after shutdown, if any.
void zp_set_restart_executable_path(std::optional<std::string> path);
std::optional<std::string> zp_take_restart_executable_path();
// Replaces the process with the restart script (sh <script> <original
// arguments>), so that the process id stays. Returns only on failure.
void zp_run_restart_script(const std::string &script);

// Sleeps for up to seconds, in short steps, returning early once the client
// thread is terminating. True when the whole pause elapsed.
bool zp_client_pause(int seconds);
