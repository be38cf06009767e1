// zp_client: the spine of the client — start-up, the receive loop on the
// client thread (connect, hand the descriptor to the reader of the configured
// format, reconnect), the full restart through a restart script, shutdown.
//
// Shared state: the thread registry (zp_thread_manager) coordinates every
// thread; zp_restart_executable_path is guarded by its own mutex (two writers:
// the full restart here and the updater; one reader: the entry after shutdown),
// as is the pid file path of a daemon. The reconnect back-off belongs to the
// client thread alone.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inc/zp_settings_manager.h"
#include "inc/zp_thread_manager.h"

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
// A receiver connection that ends sooner than this after opening is followed
// by a pause, whatever ended it: a receiver that accepts and closes at once
// must not be reconnected in a tight loop.
inline constexpr double ZP_SHORT_CONNECTION_SECONDS = 10.0;
inline constexpr int ZP_RECONNECT_MAX_PAUSE_SECONDS = 60;
// How long shutdown waits for the workers before it goes on without them.
inline constexpr int ZP_SHUTDOWN_WAIT_SECONDS = 30;

// The pause before the next attempt after a connection that was opened: none
// after a long connection; after a short one the normal pause, doubled for
// each short one in a row that delivered no frames, up to the maximum. A
// connection that delivered frames brings the pause back to the normal one.
class zp_reconnect_backoff {
public:
    int zp_pause_after(double seconds_open, bool delivered_frames);

private:
    int next_pause_ = ZP_RECONNECT_PAUSE_SECONDS;
};

// A worker started by zp_init_client. Its state is set active before the
// thread is created, so that a shutdown during start-up waits for it too.
struct zp_worker {
    zp_thread_id id;
    void *(*entry)(void *);
    const char *failure_message;  // "...: %s (errno: %d)"
    const char *name;             // shown by top -H and ps -L (at most 15 characters)
};
// Starts each worker detached, in order; false at the first that cannot be
// created (its state back to inactive, one log line).
bool zp_start_workers(const std::vector<zp_worker> &workers);
// pthread_create of entry(nullptr) under the thread name given (none when
// nullptr); the error number, 0 when started.
int zp_create_named_thread(const pthread_attr_t &attr, void *(*entry)(void *), const char *name);

bool zp_init_client(int argc, char **argv);
void *zp_init_client_thread(void *ptr);
void zp_client_loop();
void zp_listen_loop(int fd, zp_connection_type connection_type);
// One connection attempt each; true when a connection was opened (however
// short its life).
bool zp_init_tcp_connection(const char *address, const char *port);
bool zp_init_serial_connection(const char *port);
[[noreturn]] void zp_init_playback(const char *playback_path);
bool zp_client_restart();
void zp_client_shutdown();
// The daemon start of --daemon: fork, setsid, fork, pid file, inherited
// descriptors above 2 closed, standard streams to /dev/null. Returns 0 in the
// daemon. The starting process waits for the daemon's word and exits: 0 once
// it runs, else non-zero after printing the reason on standard error. -1 in a
// daemon that could not start (it then ends).
int zp_init_daemon(const char *pid_file);
// Removes the pid file written by zp_init_daemon if it still names this process.
void zp_remove_pid_file();

// The argument vector given to zp_init_client, kept for a restart.
const std::vector<std::string> &zp_client_arguments();

// The restart script that the entry must run after shutdown, if any.
void zp_set_restart_executable_path(std::optional<std::string> path);
std::optional<std::string> zp_take_restart_executable_path();
// Replaces the process with the restart script, so that the process id stays:
// /bin/sh <script> <script's folder> <executable> <original arguments>. Paths
// travel as arguments only, never inside the script's text. Returns only on
// failure.
void zp_run_restart_script(const std::string &script);

// Writes a new file name (0700) in folder, a private folder of this process:
// the folder is checked through its descriptor and the file is created new,
// never through a link. An old file of that name is replaced.
bool zp_write_private_file(const std::string &folder, const char *name, std::string_view text);

// Sleeps for up to seconds, in short steps, returning early once the client
// thread is terminating. True when the whole pause elapsed.
bool zp_client_pause(int seconds);
