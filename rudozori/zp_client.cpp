#include "zp_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "data/zp_data_stats.h"
#include "data/zp_http_data_proxy.h"
#include "formats/zp_30003_format.h"
#include "formats/zp_avr_format.h"
#include "formats/zp_beast_format.h"
#include "formats/zp_kinetic_format.h"
#include "formats/zp_playback_format.h"
#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_thread_manager.h"
#include "ntp/zp_ntp_manager.h"
#include "zp_echo_port.h"
#include "zp_aircraft_manager.h"
#include "zp_satellite_manager.h"
#include "zp_updater.h"
#include "zp_web_server.h"

std::array<zp_reader_fn, 10> zp_readers{
    nullptr,            // unknown
    zp_beast_listen,    // Beast
    zp_kinetic_listen,  // Kinetic
    zp_30003_listen,    // SBS 30003
    zp_avrtcp_listen,   // AVR
    nullptr,            // playback (runs through the file connection instead)
    zp_30003_listen,    // RadarBox
    zp_beast_listen,    // Radarcape
    nullptr,            // ZP Radar
    zp_30003_listen,    // JAERO
};
zp_playback_fn zp_playback_reader = zp_playback_listen;

namespace {
std::vector<std::string> zp_argv;

std::mutex zp_restart_path_mutex;
std::optional<std::string> zp_restart_executable_path;

// A worker started by zp_init_client, in start order.
struct zp_worker {
    const char *name;
    void *(*entry)(void *);
    const char *failure_message;
};

// Workers run beside the client thread; each module adds its row here when it
// exists. The order is the start order.
const std::vector<zp_worker> &zp_workers() {
    static const std::vector<zp_worker> workers = {
        {"ntp", zp_init_ntp_manager, "Failed to create an NTP management thread: %s (errno: %d)"},
        {"data proxy", zp_init_data_proxy, "Failed to create a data proxy thread: %s (errno: %d)"},
        {"stat proxy", zp_init_stat_proxy, "Failed to create a stat proxy thread: %s (errno: %d)"},
        {"web server", zp_init_web_server, "Failed to create a web server thread: %s (errno: %d)"},
        {"echo port", zp_init_echo_port, "Failed to create an echo port thread: %s (errno: %d)"},
    };
    return workers;
}

// Connection set-up that a receiver needs before its reader runs (login,
// mode commands, serial line settings). False when the receiver refused.
bool zp_configure_receiver(int fd, zp_connection_type connection_type) {
    switch (zp_settings_get_data_format()) {
        case ZP_RECEIVER_FORMAT_KINETIC: return zp_kinetic_configure_connection(fd);
        case ZP_RECEIVER_FORMAT_BEAST:
            return connection_type != ZP_CONNECTION_TYPE_SERIAL || zp_beast_configure_serial(fd);
        default: return true;
    }
}

void zp_log_client(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_log_client(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

// Ends the process without running static destructors, which would race with
// the detached threads that are still inside a read.
[[noreturn]] void zp_process_exit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string zp_shell_quote(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
}  // namespace

const std::vector<std::string> &zp_client_arguments() { return zp_argv; }

void zp_set_restart_executable_path(std::optional<std::string> path) {
    std::lock_guard lock(zp_restart_path_mutex);
    zp_restart_executable_path = std::move(path);
}

std::optional<std::string> zp_take_restart_executable_path() {
    std::lock_guard lock(zp_restart_path_mutex);
    return std::exchange(zp_restart_executable_path, std::nullopt);
}

bool zp_client_pause(int seconds) {
    const zp_timestamp end = zp_current_monotonic_time_secs() + seconds;
    while (zp_current_monotonic_time_secs() < end) {
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_TERMINATING) return false;
        zp_sleep(100);
    }
    return true;
}

bool zp_init_client(int argc, char **argv) {
    setenv("TZ", "", 1);
    tzset();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    zp_argv.assign(argv, argv + argc);
    zp_init_thread_state_manager();
    zp_init_networking();
    if (!zp_init_settings(argc, argv)) {
        zp_log_client(SEVERE, "Failed to initialise the settings manager, aborting!");
        return false;
    }
    if (!zp_init_aircraft_manager()) {
        zp_log_client(SEVERE, "Failed to initialise the aircraft manager, aborting!");
        return false;
    }
    if (!zp_init_satellite_manager()) {
        zp_log_client(SEVERE, "Failed to initialise the satellite manager, aborting!");
        return false;
    }
    // Whatever an interrupted update left behind is of no use any more.
    if (auto tmp = zp_tmp_folder_path_copy()) zp_delete_directory(tmp->c_str());

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (const auto &worker : zp_workers()) {
        pthread_t handle;
        const int rc = pthread_create(&handle, &attr, worker.entry, nullptr);
        if (rc != 0) {
            zp_log_client(SEVERE, worker.failure_message, std::strerror(rc), rc);
            pthread_attr_destroy(&attr);
            return false;
        }
    }
    pthread_attr_destroy(&attr);
    return true;
}

void *zp_init_client_thread(void *) {
    zp_client_loop();
    return nullptr;
}

void zp_client_loop() {
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    for (;;) {
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_TERMINATING) return;
        // A ZP Radar unit keeps receiving while it is being configured.
        if (zp_settings_get_in_configuration_mode() && !zp_settings_get_is_zpradar_unit()) {
            zp_client_pause(1);
            continue;
        }
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_ACTIVE) {
            switch (zp_settings_get_connection_type()) {
                case ZP_CONNECTION_TYPE_SERIAL: {
                    auto address = zp_settings_get_serial_address_copy();
                    if (!address) {
                        zp_log_client(SEVERE, "No valid serial port specified in config");
                        return;
                    }
                    zp_init_serial_connection(address->c_str());
                    break;
                }
                case ZP_CONNECTION_TYPE_FILE: {
                    if (auto path = zp_settings_get_playback_path_copy())
                        zp_init_playback(path->c_str());
                    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
                    break;
                }
                case ZP_CONNECTION_TYPE_TCP: {
                    auto address = zp_settings_get_tcp_address_copy();
                    auto port = zp_settings_get_tcp_port_copy();
                    if (!address || !port) {
                        zp_log_client(SEVERE, "No valid TCP address and port specified in config");
                        return;
                    }
                    zp_init_tcp_connection(address->c_str(), port->c_str());
                    break;
                }
                default: break;
            }
        }
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_RESTARTING) {
            zp_reset_transient_state();
            zp_log_client(DEFAULT, "Client restarted successfully");
            zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
            continue;
        }
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_ACTIVE)
            zp_client_pause(ZP_RECONNECT_PAUSE_SECONDS);
    }
}

void zp_listen_loop(int fd, zp_connection_type connection_type) {
    const int format = zp_settings_get_data_format();
    if (format < 0 || static_cast<size_t>(format) >= zp_readers.size()) return;
    if (zp_reader_fn reader = zp_readers[static_cast<size_t>(format)]) reader(fd, connection_type);
}

void zp_init_tcp_connection(const char *address, const char *port) {
    const int fd = zp_init_tcp_stream(address, port);
    if (fd == -1) {
        zp_log_client(DEFAULT, "Failed TCP connection to all provided addresses for: %s:%s", address,
                      port);
        return;
    }
    zp_log_client(DEFAULT, "TCP connection established: %s:%s", address, port);
    if (zp_configure_receiver(fd, ZP_CONNECTION_TYPE_TCP)) zp_listen_loop(fd, ZP_CONNECTION_TYPE_TCP);
    zp_close(fd);
    zp_log_client(DEFAULT, "Closed TCP connection: %s:%s", address, port);
}

void zp_init_serial_connection(const char *port) {
    zp_log_client(DEFAULT, "Attemping to open serial port '%s'", port);
    const int fd = zp_init_serial_stream(port);
    if (fd == -1) {
        zp_log_client(SEVERE, "Failed to open serial port: %s", port);
        return;
    }
    if (zp_configure_receiver(fd, ZP_CONNECTION_TYPE_SERIAL)) {
        zp_log_client(DEFAULT, "Successfully opened serial port: %s", port);
        zp_listen_loop(fd, ZP_CONNECTION_TYPE_SERIAL);
    }
    zp_close_serial_stream(fd);
    zp_log_client(DEFAULT, "Closed serial connection");
}

void zp_init_playback(const char *playback_path) {
    FILE *file = std::fopen(playback_path, "rbe");
    if (file == nullptr) {
        zp_log_client(DEFAULT, "Unable to open playback file: '%s'", playback_path);
        zp_process_exit(0);
    }
    zp_log_client(DEFAULT, "Beginning read of playback file: '%s'", playback_path);
    if (zp_playback_reader != nullptr) zp_playback_reader(file, ZP_CONNECTION_TYPE_FILE);
    // The reader ends the process itself; without one there is nothing to replay.
    zp_log_client(SEVERE, "This build cannot replay playback files");
    std::fclose(file);
    zp_process_exit(0);
}

bool zp_client_restart() {
    auto tmp = zp_tmp_folder_path_copy();
    if (!tmp) return false;
    auto exe = zp_get_executable_path_copy();
    if (!exe) return false;
    // The folder is removed at every start, so it usually has to be made first.
    if (zp_mkdir(tmp->c_str(), 0700) != 0 && errno != EEXIST) {
        zp_log_client(SEVERE, "Failed to create folder '%s': %s (errno: %d)", tmp->c_str(),
                      std::strerror(errno), errno);
        return false;
    }
    const std::string script = zp_extend_path_copy(*tmp, "update.sh");
    FILE *file = std::fopen(script.c_str(), "wbe");
    if (file == nullptr) return false;
    // Wait about five seconds, then start the executable again with the
    // arguments that the shell receives.
    const std::string text = "#!/bin/sh\nsleep 5\nexec " + zp_shell_quote(*exe) + " \"$@\"\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) return false;
    zp_set_restart_executable_path(script);
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    return true;
}

void zp_run_restart_script(const std::string &script) {
    std::vector<std::string> args = {"/bin/sh", script};
    for (size_t i = 1; i < zp_argv.size(); ++i) args.push_back(zp_argv[i]);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new image must not inherit the entry's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::fflush(nullptr);
    execv("/bin/sh", argv.data());
    std::fprintf(stderr, "Failed to run the restart script '%s': %s (errno: %d)\n", script.c_str(),
                 std::strerror(errno), errno);
}

void zp_client_shutdown() {
    zp_log_client(DEFAULT, "Shutting down workers...");
    zp_terminate_all_threads();
    while (!zp_all_threads_have_terminated()) zp_sleep(1000);
    zp_shutdown_aircraft_manager();
    zp_shutdown_satellite_manager();
    zp_shutdown_settings();
    zp_shutdown_networking();
    zp_log_destroy(zp_client_log);
    zp_log_destroy(zp_raw_data_log);
}

int zp_init_daemon(const char *pid_file) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        zp_log_client(SEVERE, "Failed to start as a daemon: %s (errno: %d)", std::strerror(errno),
                      errno);
        return -1;
    }
    const pid_t first = fork();
    if (first < 0) {
        zp_log_client(SEVERE, "Failed to start as a daemon: %s (errno: %d)", std::strerror(errno),
                      errno);
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (first > 0) {
        // The starting process leaves once the daemon has written its pid file,
        // so that a service manager reading the file finds the right process.
        close(ready[1]);
        char byte = 0;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(byte == 1 ? 0 : 1);
    }
    close(ready[0]);
    setsid();
    const pid_t second = fork();
    if (second < 0) _exit(1);
    if (second > 0) _exit(0);

    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
    }
    char byte = 1;
    if (pid_file != nullptr && *pid_file != '\0') {
        FILE *f = std::fopen(pid_file, "we");
        if (f == nullptr || std::fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 ||
            std::fclose(f) != 0)
            byte = 2;  // the starter reports the failure by its exit status
    }
    if (write(ready[1], &byte, 1) < 0) {
    }
    close(ready[1]);
    return byte == 1 ? 0 : -1;
}
