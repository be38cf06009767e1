// zp_networking_posix: the platform level of the stream layer on Linux —
// connected TCP and UDP sockets by host name and port, serial ports through
// termios, the blocking state of a descriptor and the machine's local address.
//
// Keeps no state of its own. Every descriptor is opened close-on-exec, so a
// restart that replaces the process image leaks none of them.
#pragma once

#include <optional>
#include <string>

bool zp_init_networking();
void zp_shutdown_networking();
int zp_close(int fd);
// A connected IPv4 socket, or -1 after one log line. Each address of the host
// is tried in order; the receive time-out is the tcp_read_timeout setting.
int zp_init_tcp_stream(const char *host, const char *port);
int zp_init_udp_stream(const char *host, const char *port);
// Opens a serial port raw 8N1 at the serial_baudrate setting; -1 after one log line.
int zp_init_serial_stream(const char *port);
void zp_close_serial_stream(int fd);
// Hardware flow control (RTS/CTS) on or off for an open serial port; false on failure.
bool zp_set_serial_flow_control(int fd, bool rts_cts);
// 0 on success, -1 on failure.
int zp_set_file_descriptor_blocking_state(int fd, bool block);
// The first non-loopback IPv4 address of an interface that is up; failing
// that, the first IPv4 address of the host name. nullopt when neither exists.
std::optional<std::string> zp_get_local_ip_copy();
// The same with every connect bounded: all addresses together get at most
// timeout_secs. Name resolution is the system resolver's and has its own limits.
int zp_init_tcp_stream_timeout(const char *host, const char *port, int timeout_secs);
