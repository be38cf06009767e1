// The web server's request path without a socket: bytes from the network go
// through the HTTP parser, the URL and query parsing and the routes, in pieces
// of a size the input chooses. Responses are written to /dev/null.
//
// Input: byte 0 = client state (bit 0 configuration mode, bit 1 configuration
// locked, bit 2 ZP Radar unit), byte 1 = piece size (0 means all at once),
// the rest = what the client sends. The same bytes are also given, as header
// values, to the Accept-Encoding and If-None-Match readers.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "zp_settings_manager.h"
#include "zp_web_server.h"

namespace {

int zp_fuzz_sink() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// A configuration file for the configure route to save to, removed at exit.
const char *zp_fuzz_config_path() {
    static char path[] = "/tmp/zp_fuzz_http_request_XXXXXX";
    static const bool made = [] {
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        std::atexit([] { unlink(path); });
        return true;
    }();
    (void)made;
    return path;
}

void zp_fuzz_settings(uint8_t state) {
    zp_settings_set_defaults();
    zp_settings_set_config_path(zp_fuzz_config_path());
    zp_settings_set_user_sharecode("fuzzcode");
    zp_settings_set_in_configuration_mode(state & 1);
    zp_settings_set_lock_config(state & 2);
    zp_settings_set_is_zpradar_unit(state & 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    zp_fuzz_settings(data[0]);
    const size_t piece = data[1] == 0 ? size : data[1];
    std::span<const char> bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    zp_web_server_connection connection(zp_fuzz_sink());
    bool reading = true;
    while (reading && !bytes.empty()) {
        const size_t n = std::min(piece, bytes.size());
        reading = connection.feed(bytes.first(n));
        bytes = bytes.subspan(n);
    }
    if (reading) connection.feed({});  // the client closes
    const std::string_view value(reinterpret_cast<const char *>(data) + 2, size - 2);
    (void)zp_web_server_accepts_gzip(value);
    (void)zp_web_server_etag_matches(value, "W/\"1a2b3c4d\"");
    return 0;
}
