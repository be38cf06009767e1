#include "zp_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

#include "data/zp_data_stats.h"
#include "data/zp_http_data_proxy.h"
#include "formats/zp_30003_format.h"
#include "formats/zp_avr_format.h"
#include "formats/zp_beast_format.h"
#include "formats/zp_kinetic_format.h"
#include "formats/zp_playback_format.h"
#include "formats/zp_zpradar_format.h"
#include "inc/zp_helpers.h"
#include "inc/zp_log_manager.h"
#include "inc/zp_networking_posix.h"
#include "inc/zp_thread_manager.h"
#include "mlat/zp_mlat_manager.h"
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
    zp_zpradar_listen,  // ZP Radar
    zp_30003_listen,    // JAERO
};
zp_playback_fn zp_playback_reader = zp_playback_listen;

namespace {
std::vector<std::string> zp_argv;

std::mutex zp_restart_path_mutex;
std::optional<std::string> zp_restart_executable_path;

std::mutex zp_pid_file_mutex;
std::optional<std::string> zp_pid_file;

// Workers run beside the client thread; each module adds its row here when it
// exists. The order is the start order.
const std::vector<zp_worker> &zp_workers() {
    static const std::vector<zp_worker> workers = {
        {ZP_NTP_THREAD, zp_init_ntp_manager,
         "Failed to create an NTP management thread: %s (errno: %d)", "zp-ntp"},
        {ZP_DATA_PROXY_THREAD, zp_init_data_proxy,
         "Failed to create a data proxy thread: %s (errno: %d)", "zp-upload"},
        {ZP_STAT_PROXY_THREAD, zp_init_stat_proxy,
         "Failed to create a stat proxy thread: %s (errno: %d)", "zp-stats"},
        {ZP_MLAT_THREAD, zp_init_mlat_manager,
         "Failed to create an MLAT thread: %s (errno: %d)", "zp-mlat"},
        {ZP_WEB_SERVER_THREAD, zp_init_web_server,
         "Failed to create a web server thread: %s (errno: %d)", "zp-web"},
        {ZP_ECHO_PORT_THREAD, zp_init_echo_port,
         "Failed to create an echo port thread: %s (errno: %d)", "zp-echo"},
    };
    return workers;
}

// Frames decoded from the receiver so far (they only grow, except at the
// statistics' daily reset, which counts as a change too).
uint64_t zp_frames_received() {
    return zp_data_stats.total_modes_packets.load() + zp_data_stats.total_modeac_packets.load();
}

// The script of a full restart. $1 is its own folder, $2 the executable, the
// rest the original arguments; nothing of them is part of the text.
constexpr std::string_view ZP_RESTART_SCRIPT =
    "#!/bin/sh\n"
    "folder=$1\n"
    "executable=$2\n"
    "shift 2\n"
    "sleep 5\n"
    "rm -rf -- \"$folder\"\n"
    "exec \"$executable\" \"$@\"\n";

// Connection set-up that a receiver needs before its reader runs (login,
// mode commands, serial line settings). False when the receiver refused.
bool zp_configure_receiver(int fd, zp_connection_type connection_type) {
    switch (zp_settings_get_data_format()) {
        case ZP_RECEIVER_FORMAT_KINETIC: return zp_kinetic_configure_connection(fd);
        case ZP_RECEIVER_FORMAT_ZPRADAR: return zp_zpradar_configure_connection(fd);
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

bool zp_write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Writes name into the private folder: the folder is opened without following
// a link and checked again through its descriptor, and the file is created
// new, never through a link, so nothing outside the folder can be written.
bool zp_write_private_file(const std::string &folder, const char *name, std::string_view text) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        zp_log_client(SEVERE, "Failed to open folder '%s': %s (errno: %d)", folder.c_str(),
                      std::strerror(errno), errno);
        return false;
    }
    struct stat st {};
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        zp_log_client(SEVERE, "Folder '%s' is not private to this process", folder.c_str());
        close(dir);
        return false;
    }
    // A script of an earlier request in our own folder is replaced.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
        zp_log_client(SEVERE, "Failed to replace '%s' in '%s': %s (errno: %d)", name,
                      folder.c_str(), std::strerror(errno), errno);
        close(dir);
        return false;
    }
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    const int open_error = errno;
    close(dir);
    if (fd < 0) {
        zp_log_client(SEVERE, "Failed to create '%s' in '%s': %s (errno: %d)", name,
                      folder.c_str(), std::strerror(open_error), open_error);
        return false;
    }
    const bool written = zp_write_all(fd, text);
    const int write_error = errno;
    if (close(fd) != 0 || !written) {
        zp_log_client(SEVERE, "Failed to write '%s' in '%s': %s (errno: %d)", name,
                      folder.c_str(), std::strerror(write_error), write_error);
        return false;
    }
    return true;
}

namespace {

// Closes every descriptor above standard error except keep: a daemon must not
// hold on to what its starter left open (sockets, pipes, terminals).
void zp_close_inherited_descriptors(int keep) {
    std::vector<int> open_fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const struct dirent *ent = readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(ent->d_name, &end, 10);
            if (end == ent->d_name || *end != '\0') continue;
            if (fd > STDERR_FILENO && fd != keep && fd != own) open_fds.push_back(int(fd));
        }
        closedir(dir);
    } else {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = STDERR_FILENO + 1; fd < (max > 0 ? max : 1024); ++fd)
            if (fd != keep) open_fds.push_back(int(fd));
    }
    for (int fd : open_fds) close(fd);
}

// The daemon's word to its starter: one status byte (1 running, 2 failed),
// then for a failure the message to print.
void zp_daemon_report(int fd, bool running, const std::string &message) {
    std::string word(1, running ? '\1' : '\2');
    word += message;
    zp_write_all(fd, word);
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
    return !zp_thread_sleep(ZP_CLIENT_THREAD, seconds, [](zp_thread_state state) {
        return state == ZP_THREAD_STATE_TERMINATING;
    });
}

bool zp_init_client(int argc, char **argv) {
    setenv("TZ", "", 1);
    tzset();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    zp_argv.assign(argv, argv + argc);
    zp_init_thread_state_manager();
    zp_init_networking();
    zp_updater_start();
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
    // No leftovers are cleared here: each instance makes a temporary folder of
    // its own when it needs one (zp_updater), and another's is none of ours.
    // The statistics start before any worker or the receiver can count: a
    // ticker that zeroed them once it ran would lose what came first.
    zp_stats_start(zp_current_monotonic_time_secs());
    return zp_start_workers(zp_workers());
}

namespace {
struct zp_named_entry {
    void *(*entry)(void *);
    const char *name;
};

void *zp_run_named(void *arg) {
    const zp_named_entry named = *static_cast<zp_named_entry *>(arg);
    delete static_cast<zp_named_entry *>(arg);
    if (named.name != nullptr) pthread_setname_np(pthread_self(), named.name);
    return named.entry(nullptr);
}
}  // namespace

int zp_create_named_thread(const pthread_attr_t &attr, void *(*entry)(void *), const char *name) {
    auto *named = new zp_named_entry{entry, name};
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, zp_run_named, named);
    if (rc != 0) delete named;
    return rc;
}

bool zp_start_workers(const std::vector<zp_worker> &workers) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool started = true;
    for (const auto &worker : workers) {
        // Marked before it exists: a shutdown that comes before the thread
        // runs still marks it terminating and waits for it to end.
        zp_set_thread_state(worker.id, ZP_THREAD_STATE_ACTIVE);
        const int rc = zp_create_named_thread(attr, worker.entry, worker.name);
        if (rc != 0) {
            zp_set_thread_state(worker.id, ZP_THREAD_STATE_INACTIVE);
            zp_log_client(SEVERE, worker.failure_message, std::strerror(rc), rc);
            started = false;
            break;
        }
    }
    pthread_attr_destroy(&attr);
    return started;
}

int zp_reconnect_backoff::zp_pause_after(double seconds_open, bool delivered_frames) {
    if (delivered_frames) next_pause_ = ZP_RECONNECT_PAUSE_SECONDS;
    if (seconds_open >= ZP_SHORT_CONNECTION_SECONDS) return 0;
    const int pause = next_pause_;
    if (!delivered_frames) next_pause_ = std::min(next_pause_ * 2, ZP_RECONNECT_MAX_PAUSE_SECONDS);
    return pause;
}

void *zp_init_client_thread(void *) {
    zp_client_loop();
    return nullptr;
}

void zp_client_loop() {
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
    zp_reconnect_backoff backoff;
    for (;;) {
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_TERMINATING) return;
        // A ZP Radar unit keeps receiving while it is being configured.
        if (zp_settings_get_in_configuration_mode() && !zp_settings_get_is_zpradar_unit()) {
            zp_client_pause(1);
            continue;
        }
        // The pause owed by a connection that ended soon after it opened.
        int pause = 0;
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_ACTIVE) {
            const zp_timestamp opened_at = zp_current_monotonic_time_secs();
            const uint64_t frames_before = zp_frames_received();
            bool opened = false;
            switch (zp_settings_get_connection_type()) {
                case ZP_CONNECTION_TYPE_SERIAL: {
                    auto address = zp_settings_get_serial_address_copy();
                    if (!address) {
                        zp_log_client(SEVERE, "No valid serial port specified in config");
                        return;
                    }
                    opened = zp_init_serial_connection(address->c_str());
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
                    opened = zp_init_tcp_connection(address->c_str(), port->c_str());
                    break;
                }
                default: break;
            }
            if (opened && zp_get_thread_state(ZP_CLIENT_THREAD) != ZP_THREAD_STATE_TERMINATING) {
                const double seconds_open = zp_current_monotonic_time_secs() - opened_at;
                pause = backoff.zp_pause_after(seconds_open, zp_frames_received() != frames_before);
                if (pause > 0)
                    zp_log_client(DEFAULT,
                                  "Receiver connection ended %.1f s after opening, next attempt "
                                  "in %d s",
                                  seconds_open, pause);
            }
        }
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_RESTARTING) {
            zp_reset_transient_state();
            zp_log_client(DEFAULT, "Client restarted successfully");
            zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
            if (pause > 0) zp_client_pause(pause);
            continue;
        }
        if (zp_get_thread_state(ZP_CLIENT_THREAD) == ZP_THREAD_STATE_ACTIVE)
            zp_client_pause(pause > 0 ? pause : ZP_RECONNECT_PAUSE_SECONDS);
    }
}

void zp_listen_loop(int fd, zp_connection_type connection_type) {
    const int format = zp_settings_get_data_format();
    if (format < 0 || static_cast<size_t>(format) >= zp_readers.size()) return;
    if (zp_reader_fn reader = zp_readers[static_cast<size_t>(format)]) reader(fd, connection_type);
}

bool zp_init_tcp_connection(const char *address, const char *port) {
    const int fd = zp_init_tcp_stream(address, port);
    if (fd == -1) {
        zp_log_client(DEFAULT, "Failed TCP connection to all provided addresses for: %s:%s", address,
                      port);
        return false;
    }
    zp_log_client(DEFAULT, "TCP connection established: %s:%s", address, port);
    if (zp_configure_receiver(fd, ZP_CONNECTION_TYPE_TCP)) zp_listen_loop(fd, ZP_CONNECTION_TYPE_TCP);
    zp_close(fd);
    zp_log_client(DEFAULT, "Closed TCP connection: %s:%s", address, port);
    return true;
}

bool zp_init_serial_connection(const char *port) {
    zp_log_client(DEFAULT, "Attemping to open serial port '%s'", port);
    const int fd = zp_init_serial_stream(port);
    if (fd == -1) {
        zp_log_client(SEVERE, "Failed to open serial port: %s", port);
        return false;
    }
    if (zp_configure_receiver(fd, ZP_CONNECTION_TYPE_SERIAL)) {
        zp_log_client(DEFAULT, "Successfully opened serial port: %s", port);
        zp_listen_loop(fd, ZP_CONNECTION_TYPE_SERIAL);
    }
    zp_close_serial_stream(fd);
    zp_log_client(DEFAULT, "Closed serial connection");
    return true;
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
    auto folder = zp_tmp_folder_path_copy();
    if (!folder) return false;
    if (!zp_get_executable_path_copy()) return false;
    if (!zp_write_private_file(*folder, "update.sh", ZP_RESTART_SCRIPT)) return false;
    zp_set_restart_executable_path(zp_extend_path_copy(*folder, "update.sh"));
    zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    return true;
}

void zp_run_restart_script(const std::string &script) {
    auto exe = zp_get_executable_path_copy();
    if (!exe) {
        std::fprintf(stderr, "Failed to run the restart script '%s': executable path unknown\n",
                     script.c_str());
        return;
    }
    const size_t slash = script.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : script.substr(0, slash);
    std::vector<std::string> args = {"/bin/sh", script, folder, *exe};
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
    zp_updater_shutdown();
    const auto running = zp_wait_for_threads_to_terminate(ZP_SHUTDOWN_WAIT_SECONDS * 1000, 100);
    if (!running.empty()) {
        std::string names;
        for (zp_thread_id id : running) {
            char item[64];
            std::snprintf(item, sizeof item, "%s%d (%s)", names.empty() ? "" : ", ",
                          static_cast<int>(id), zp_thread_name(id));
            names += item;
        }
        zp_log_client(SEVERE, "Workers still running after %d s, shutting down without them: %s",
                      ZP_SHUTDOWN_WAIT_SECONDS, names.c_str());
    }
    zp_shutdown_aircraft_manager();
    zp_shutdown_satellite_manager();
    zp_shutdown_settings();
    zp_shutdown_networking();
    zp_remove_pid_file();
    zp_log_destroy(zp_client_log);
    zp_log_destroy(zp_raw_data_log);
}

int zp_init_daemon(const char *pid_file) {
    // Until the daemon has detached, failures are told on standard error as
    // well: the log may not exist yet, and the starting command must say why
    // it exits non-zero.
    auto fail_here = [](const char *what) {
        const int error = errno;
        std::fprintf(stderr, "rudozori: failed to start as a daemon: %s: %s\n", what,
                     std::strerror(error));
        zp_log_client(SEVERE, "Failed to start as a daemon: %s (errno: %d)", std::strerror(error),
                      error);
        return -1;
    };
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return fail_here("pipe");
    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0) {
        const int rc = fail_here("fork");
        close(ready[0]);
        close(ready[1]);
        return rc;
    }
    if (first > 0) {
        // The starting process leaves once the daemon has written its pid file,
        // so that a service manager reading the file finds the right process.
        close(ready[1]);
        std::string word;
        char buffer[512];
        for (;;) {
            const ssize_t n = read(ready[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || word.size() > 4096) break;
            word.append(buffer, static_cast<size_t>(n));
        }
        if (!word.empty() && word[0] == '\1') _exit(0);
        if (word.size() > 1)
            std::fprintf(stderr, "rudozori: failed to start as a daemon: %s\n", word.c_str() + 1);
        else
            std::fprintf(stderr, "rudozori: failed to start as a daemon: it ended before it ran\n");
        std::fflush(stderr);
        _exit(1);
    }
    close(ready[0]);
    setsid();
    const pid_t second = fork();
    if (second < 0) {
        zp_daemon_report(ready[1], false, std::string("fork: ") + std::strerror(errno));
        _exit(1);
    }
    if (second > 0) _exit(0);

    if (pid_file != nullptr && *pid_file != '\0') {
        const int fd =
            open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        const std::string text = std::to_string(static_cast<int>(getpid())) + "\n";
        const int open_error = errno;
        if (fd < 0 || !zp_write_all(fd, text) || close(fd) != 0) {
            const int error = fd < 0 ? open_error : errno;
            zp_daemon_report(ready[1], false,
                             "pid file '" + std::string(pid_file) + "': " + std::strerror(error));
            close(ready[1]);
            return -1;
        }
        std::lock_guard lock(zp_pid_file_mutex);
        zp_pid_file = pid_file;
    }
    zp_close_inherited_descriptors(ready[1]);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) close(devnull);
    }
    zp_daemon_report(ready[1], true, "");
    close(ready[1]);
    return 0;
}

void zp_remove_pid_file() {
    std::lock_guard lock(zp_pid_file_mutex);
    if (!zp_pid_file) return;
    // Only our own: a later instance may have written its number there already.
    if (FILE *f = std::fopen(zp_pid_file->c_str(), "re")) {
        int pid = 0;
        const bool ours = std::fscanf(f, "%d", &pid) == 1 && pid == static_cast<int>(getpid());
        std::fclose(f);
        if (ours) unlink(zp_pid_file->c_str());
    }
    zp_pid_file.reset();
}
