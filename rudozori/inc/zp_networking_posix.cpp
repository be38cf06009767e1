/*
 * Opens the descriptors the stream layer reads and writes on POSIX: IPv4 TCP and UDP sockets
 * connected to a resolved host, either with plain blocking connects or under one overall deadline,
 * and serial ports set to raw 8N1 at the configured baud rate. It also switches hardware flow
 * control and blocking mode on an open descriptor, and finds a local IPv4 address. Sockets and
 * ports are opened close-on-exec, failures go to the client log at SEVERE, and a connected socket
 * gets the read timeout from the settings before it is returned.
 */
#include "zp_networking_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zp_log_manager.h"
#include "zp_networking.h"
#include "zp_settings_manager.h"

namespace {

// Lets a unique_ptr hand the getaddrinfo list back to freeaddrinfo on every return path.
struct zp_addrinfo_deleter {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using zp_addrinfo_ptr = std::unique_ptr<addrinfo, zp_addrinfo_deleter>;

// Same for the getifaddrs list, which zp_get_local_ip_copy holds in a unique_ptr.
struct zp_ifaddrs_deleter {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

// IPv4 addresses of host, in resolver order; when it cannot be resolved, the
// resolver's own message (gai_strerror, or strerror for a system error).
zp_addrinfo_ptr zp_resolve_ipv4(const char *host, int sock_type, int protocol,
                                std::string *error) {
    // AF_INET limits results to IPv4. The service is passed as null, so the port is not resolved
    // here and each caller fills sin_port itself.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = sock_type;
    hints.ai_protocol = protocol;
    addrinfo *list = nullptr;
    // A null host is reported with the EAI_NONAME message without calling the resolver.
    if (host == nullptr) {
        *error = gai_strerror(EAI_NONAME);
        return nullptr;
    }
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        // gai_strerror(EAI_SYSTEM) only says "System error"; errno says which.
        *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return nullptr;
    }
    return zp_addrinfo_ptr(list);
}

int zp_open_socket(int sock_type, int protocol) {
    // On failure only the errno number is logged; the negative descriptor is returned as is.
    const int fd = socket(AF_INET, sock_type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Failed to create socket: %d", errno);
    return fd;
}

// Opens a connected IPv4 socket, trying every address of host in turn. A socket
// whose connect failed is left in an undefined state on Linux, so each address
// gets a fresh socket.
int zp_init_network_stream_internal(const char *host, const char *port, int sock_type,
                                    int protocol) {
    int fd = zp_open_socket(sock_type, protocol);
    if (fd < 0) return -1;

    // Decimal text; a null or non-numeric port gives 0, and the value is cut to 16 bits, so
    // "70000" becomes 70000 & 0xFFFF = 4464.
    const uint16_t port_number =
        static_cast<uint16_t>(std::strtol(port != nullptr ? port : "0", nullptr, 10) & 0xFFFF);

    std::string resolve_error;
    zp_addrinfo_ptr addresses = zp_resolve_ipv4(host, sock_type, protocol, &resolve_error);
    // The first socket exists before resolution, so this path must close it.
    if (!addresses) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Failed to resolve '%s': %s",
                          host != nullptr ? host : "(null)", resolve_error.c_str());
        close(fd);
        return -1;
    }

    // True while the socket opened at the top has not been used for a connect; the first usable
    // address reuses it instead of opening another.
    bool fresh = true;
    for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        // Skipped entries keep the current socket. The length check keeps the cast to sockaddr_in
        // within the entry's address buffer.
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        if (!fresh) {
            fd = zp_open_socket(sock_type, protocol);
            if (fd < 0) return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr;
        address.sin_port = htons(port_number);
        // Only the address comes from the entry; the port comes from the caller's string.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            zp_set_file_descriptor_read_timeout(fd, zp_settings_get_tcp_read_timeout());
            return fd;
        }
        close(fd);
        // Reset so the cleanup after the loop does not close the same descriptor a second time.
        fd = -1;
        fresh = false;
    }

    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "Failed to connect to all known addresses for host: '%s'", host);
    // Still open only when no entry was usable, so the first socket was never tried.
    if (fd >= 0) close(fd);
    return -1;
}

struct zp_baud_rate {
    int rate;
    speed_t speed;
};

// Lookup table from a numeric rate to its termios speed constant. A rate not listed here is
// refused.
constexpr std::array<zp_baud_rate, 30> zp_baud_rates = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

// speed is written only when true is returned; zero and negative rates fail at once.
bool zp_baud_rate_to_speed(int rate, speed_t *speed) {
    if (rate <= 0) return false;
    for (const auto &entry : zp_baud_rates) {
        if (entry.rate == rate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

void zp_log_serial_failure(const char *call, const char *port) {
    // errno is read first because the logging call that follows may change it.
    const int error = errno;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "%s failed for serial port '%s': %s (errno: %d)", call, port, strerror(error),
                      error);
}

void zp_log_flow_control_failure(const char *call) {
    const int error = errno;
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "%s failed while setting serial flow control: %s (errno: %d)", call,
                      strerror(error), error);
}

}  // namespace

bool zp_init_networking() {
    return true;
}

void zp_shutdown_networking() {}

int zp_close(int fd) {
    return close(fd);
}

int zp_init_tcp_stream(const char *host, const char *port) {
    return zp_init_network_stream_internal(host, port, SOCK_STREAM, IPPROTO_TCP);
}

int zp_init_udp_stream(const char *host, const char *port) {
    return zp_init_network_stream_internal(host, port, SOCK_DGRAM, IPPROTO_UDP);
}

int zp_init_serial_stream(const char *port) {
    // The rate is checked before the port is opened, so an unsupported rate never touches the
    // device.
    const int baudrate = zp_settings_get_serial_baudrate();
    speed_t speed = B0;
    if (!zp_baud_rate_to_speed(baudrate, &speed)) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Unsupported serial baud rate: %d",
                          baudrate);
        return -1;
    }
    if (port == nullptr) {
        errno = EINVAL;
        zp_log_serial_failure("open", "(none)");
        return -1;
    }

    // Opened non-blocking so that a line without carrier cannot hold the open
    // forever; CLOCAL below makes the carrier irrelevant, then reads block again.
    const int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        zp_log_serial_failure("open", port);
        return -1;
    }

    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        zp_log_serial_failure("tcgetattr", port);
        close(fd);
        return -1;
    }
    // cfmakeraw turns off line editing, echo and signal characters. CLOCAL then ignores the modem
    // control lines and CREAD enables the receiver.
    cfmakeraw(&tty);
    tty.c_cflag |= CLOCAL | CREAD;
    // Clears hardware flow control, two stop bits, parity and the size bits, then sets CS8, giving
    // 8 data bits, no parity, one stop bit; the next line turns software flow control off.
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB | CSIZE);
    tty.c_cflag |= CS8;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 with VTIME 0: a blocking read waits until at least one byte has arrived.
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    if (cfsetispeed(&tty, speed) != 0 || cfsetospeed(&tty, speed) != 0) {
        zp_log_serial_failure("cfsetspeed", port);
        close(fd);
        return -1;
    }
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        zp_log_serial_failure("tcsetattr", port);
        close(fd);
        return -1;
    }
    // Throws away bytes queued in either direction before the new settings took effect.
    tcflush(fd, TCIOFLUSH);
    // Blocking is restored last, after the attributes are set, so reads wait as VMIN says.
    if (zp_set_file_descriptor_blocking_state(fd, true) != 0) {
        zp_log_serial_failure("fcntl", port);
        close(fd);
        return -1;
    }
    return fd;
}

void zp_close_serial_stream(int fd) {
    if (fd >= 0) close(fd);
}

// Reads the current attributes and changes only CRTSCTS, so the raw settings made at open are
// kept.
bool zp_set_serial_flow_control(int fd, bool rts_cts) {
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        zp_log_flow_control_failure("tcgetattr");
        return false;
    }
    if (rts_cts)
        tty.c_cflag |= CRTSCTS;
    else
        tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        zp_log_flow_control_failure("tcsetattr");
        return false;
    }
    return true;
}

// Returns 0 without calling F_SETFL when the flag already has the wanted state, and -1 (errno from
// fcntl) when either call fails.
int zp_set_file_descriptor_blocking_state(int fd, bool block) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return -1;
    return 0;
}

std::optional<std::string> zp_get_local_ip_copy() {
    char text[INET_ADDRSTRLEN] = {};

    ifaddrs *raw_list = nullptr;
    if (getifaddrs(&raw_list) == 0) {
        std::unique_ptr<ifaddrs, zp_ifaddrs_deleter> list(raw_list);
        // The first interface in getifaddrs order that is up, not loopback and IPv4 wins.
        for (const ifaddrs *entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
                continue;
            const in_addr address =
                reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
            if ((ntohl(address.s_addr) >> 24) == 127) continue;
            if (inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr)
                return std::string(text);
        }
    }

    // No usable interface: the host name's own address (on Debian usually 127.0.1.1).
    std::array<char, 256> hostname{};
    // One byte is held back and the array starts zeroed, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(hostname.data(), hostname.size() - 1) != 0) return std::nullopt;
    std::string error;
    zp_addrinfo_ptr addresses = zp_resolve_ipv4(hostname.data(), SOCK_STREAM, IPPROTO_TCP, &error);
    if (!addresses) return std::nullopt;
    for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr;
        if (inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr) return std::string(text);
    }
    return std::nullopt;
}

// timeout_secs bounds the whole attempt over every address, not each connect. A monotonic clock
// keeps wall-clock jumps out of the deadline.
int zp_init_tcp_stream_timeout(const char *host, const char *port, int timeout_secs) {
    std::string resolve_error;
    zp_addrinfo_ptr addresses = zp_resolve_ipv4(host, SOCK_STREAM, IPPROTO_TCP, &resolve_error);
    if (!addresses) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Failed to resolve '%s': %s",
                          host != nullptr ? host : "(null)", resolve_error.c_str());
        return -1;
    }
    const long port_number = std::strtol(port != nullptr ? port : "0", nullptr, 10);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsed_ms = [&start] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since start, e.g. from 10.900 s to 12.100 s: 2 * 1000 + (100000000 -
        // 900000000) / 1000000 = 2000 - 800 = 1200.
        return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    };
    for (const addrinfo *entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        // Checked before each new socket; once the deadline has passed the loop ends and the
        // failure is logged.
        const long left_ms = timeout_secs * 1000L - elapsed_ms();
        if (left_ms <= 0) break;
        // Non-blocking, so connect returns EINPROGRESS at once instead of waiting for the
        // handshake.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE, "Failed to create socket: %d",
                              errno);
            return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr;
        address.sin_port = htons(static_cast<uint16_t>(port_number & 0xFFFF));
        int rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        // An immediate success skips the wait; any other immediate error falls through to close
        // and the next address.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int ready;
            do {
                // The remaining time is recomputed on each retry after EINTR and clamped at zero.
                ready = poll(&wait, 1, static_cast<int>(std::max(0L, timeout_secs * 1000L -
                                                                         elapsed_ms())));
            } while (ready < 0 && errno == EINTR);
            int error = 0;
            socklen_t length = sizeof(error);
            // Being writable does not mean connected: SO_ERROR holds the connect's outcome. A poll
            // result of 0 means the time ran out.
            rc = (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                  error == 0)
                     ? 0
                     : -1;
        }
        // The socket is made blocking again before it is returned; if that fails it is closed and
        // the next address is tried.
        if (rc == 0 && zp_set_file_descriptor_blocking_state(fd, true) == 0) {
            zp_set_file_descriptor_read_timeout(fd, zp_settings_get_tcp_read_timeout());
            return fd;
        }
        close(fd);
    }
    // Also reached when the deadline ran out before all addresses were tried.
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                      "Failed to connect to all known addresses for host: '%s'", host);
    return -1;
}
