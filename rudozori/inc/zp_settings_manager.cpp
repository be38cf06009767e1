#include "zp_settings_manager.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "zp_client.h"
#include "zp_log_manager.h"
#include "zp_networking_posix.h"

zp_settings_struct zp_settings;
std::mutex zp_settings_string_mutex;

const char *const ZP_USAGE_TEXT =
    "usage: zpclient [options]\n\n"
    "\tconnectivity flags:\n"
    "\t\t--connection_type=<number>\t\tset connection type\n"
    "\t\t--address=<text>\t\t\tset receiver address to connect to (Serial/TCP)\n"
    "\t\t--port=<number>\t\t\t\tset TCP port to connect to\n"
    "\t\t--baudrate=<number>\t\t\tset baudrate for serial connections\n"
    "\treceiver settings:\n"
    "\t\t--data_format=<number>\t\t\tset receiver data format\n"
    "\tuser settings:\n"
    "\t\t--sharecode=<text>\t\t\tset sharecode\n"
    "\t\t--lat=<text>\t\t\t\tset receiver latitude\n"
    "\t\t--lon=<text>\t\t\t\tset receiver longitude\n"
    "\tclient settings:\n"
    "\t\t--daemon\t\t\t\tlaunch as a daemon\n"
    "\t\t--pid_file=<text>\t\t\tset pid file\n"
    "\t\t--log_path=<text>\t\t\tset basepath for log files\n"
    "\t\t--config_path=<text>\t\t\tset path for config file\n"
    "\t\t--web_port=<text>\t\t\tset port for web server\n"
    "\t\t--echo_port=<text>\t\t\tset port for raw echo\n";

namespace {

using ordered_json = nlohmann::ordered_json;

// Saves are serialised among themselves; readers of the settings never wait for a save.
std::mutex zp_save_config_mutex;

// --- accessors ----------------------------------------------------------------
// Reads go through zp_read<field>; the explicit versions below are the settings that
// a ZP Radar unit's hardware fixes, whatever the configuration says.

template <auto Field>
auto zp_read() {
    return (zp_settings.*Field).load();
}

bool zp_on_zpradar() {
    return zp_settings.is_zpradar_unit.load();
}

template <>
auto zp_read<&zp_settings_struct::web_server_port>() {
    return zp_on_zpradar() ? 80 : zp_settings.web_server_port.load();
}
template <>
auto zp_read<&zp_settings_struct::serial_baudrate>() {
    return zp_on_zpradar() ? 3000000 : zp_settings.serial_baudrate.load();
}
template <>
auto zp_read<&zp_settings_struct::data_format>() {
    return zp_on_zpradar() ? static_cast<int>(ZP_RECEIVER_FORMAT_ZPRADAR)
                           : zp_settings.data_format.load();
}
template <>
auto zp_read<&zp_settings_struct::connection_type>() {
    return zp_on_zpradar() ? static_cast<int>(ZP_CONNECTION_TYPE_SERIAL)
                           : zp_settings.connection_type.load();
}

// String fields are copied out and replaced under the one string mutex, so a reader
// never copies a string that another thread is freeing.
template <auto Field>
std::optional<std::string> zp_read_string() {
    std::lock_guard lock(zp_settings_string_mutex);
    return zp_settings.*Field;
}

template <>
std::optional<std::string> zp_read_string<&zp_settings_struct::serial_address>() {
    if (zp_on_zpradar()) return std::string("/dev/ttyO2");
    std::lock_guard lock(zp_settings_string_mutex);
    return zp_settings.serial_address;
}
template <>
std::optional<std::string> zp_read_string<&zp_settings_struct::config_path>() {
    std::lock_guard lock(zp_settings_string_mutex);
    return zp_settings.config_path ? zp_settings.config_path
                                   : std::optional<std::string>(ZP_DEFAULT_CONFIG_FILE);
}

template <auto Field>
void zp_write_string(std::optional<std::string> value) {
    std::lock_guard lock(zp_settings_string_mutex);
    zp_settings.*Field = std::move(value);
}

// A playback file is always read as a file in the playback format.
template <>
void zp_write_string<&zp_settings_struct::playback_path>(std::optional<std::string> value) {
    bool has_path = value.has_value();
    {
        std::lock_guard lock(zp_settings_string_mutex);
        zp_settings.playback_path = std::move(value);
    }
    if (has_path) {
        zp_settings.data_format.store(ZP_RECEIVER_FORMAT_PLAYBACK);
        zp_settings.connection_type.store(ZP_CONNECTION_TYPE_FILE);
    }
}

// A string that is unset or empty configures nothing.
bool zp_has_text(const std::optional<std::string> &value) {
    return value && !value->empty();
}

// --- conversions ----------------------------------------------------------------

// strtol with base 0, clamped to the range of an int (the fields are ints).
int zp_to_int(const char *text) {
    long value = std::strtol(text, nullptr, 0);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double zp_to_double(const char *text) {
    return std::strtod(text, nullptr);
}

// Flags in the file are "1" for on; anything else (including "true") is off.
bool zp_to_flag(const char *text) {
    return std::strtod(text, nullptr) == 1.0;
}

std::optional<std::string> zp_text(const char *value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// --- generic setter -------------------------------------------------------------
// One table of the configuration keys serves the loader, the web form and the
// save, so that a key added here is read, range-checked and written back alike.

// The text of a whole number, as strtol with base 0 reads it; nullopt when the
// text is not entirely one number or does not fit.
std::optional<long> zp_parse_whole_number(const char *text) {
    if (!text || *text == '\0') return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0') return std::nullopt;
    return value;
}

template <long Min, long Max>
bool zp_number_within(const char *text) {
    auto value = zp_parse_whole_number(text);
    return value && *value >= Min && *value <= Max;
}

template <int Limit>
bool zp_coordinate_within(const char *text) {
    if (!text || *text == '\0') return false;
    char *end = nullptr;
    double value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value >= -Limit && value <= Limit;
}

// Settings that only the configuration file may set: a file that is sent to
// hardware is never named from a web page.
bool zp_only_from_file(const char *) {
    return false;
}

bool zp_is_flag_text(const char *text) {
    if (!text || *text == '\0') return false;
    char *end = nullptr;
    std::strtod(text, &end);
    return end != text && *end == '\0';
}

// A day: longer than any wait or age the client has use for, and small enough
// that doubling it (aircraft on the ground) cannot overflow.
constexpr long ZP_SETTINGS_MAX_TIMEOUT = 86400;

// The defaults, for telling a setting that was changed from one that never was.
const zp_settings_struct &zp_settings_defaults() {
    static const zp_settings_struct defaults;
    return defaults;
}

template <auto Field>
void zp_apply_string(const char *value) {
    zp_write_string<Field>(zp_text(value));
}
template <auto Field>
void zp_apply_int(const char *value) {
    (zp_settings.*Field).store(zp_to_int(value));
}
template <auto Field>
void zp_apply_double(const char *value) {
    (zp_settings.*Field).store(zp_to_double(value));
}
template <auto Field>
void zp_apply_flag(const char *value) {
    (zp_settings.*Field).store(zp_to_flag(value));
}

// What a save writes: the stored value itself, not what a ZP Radar unit's
// hardware makes the getters say.
template <auto Field>
std::optional<std::string> zp_save_string() {
    std::lock_guard lock(zp_settings_string_mutex);
    return zp_settings.*Field;
}
template <auto Field>
std::optional<std::string> zp_save_int() {
    return std::to_string((zp_settings.*Field).load());
}
template <auto Field>
std::optional<std::string> zp_save_double() {
    return std::to_string((zp_settings.*Field).load());  // prints like "%f"
}
template <auto Field>
std::optional<std::string> zp_save_flag() {
    return std::string((zp_settings.*Field).load() ? "1" : "0");
}

template <auto Field>
bool zp_string_at_default() {
    std::lock_guard lock(zp_settings_string_mutex);
    return !(zp_settings.*Field);
}
template <auto Field>
bool zp_numeric_at_default() {
    return (zp_settings.*Field).load() == (zp_settings_defaults().*Field).load();
}

// A wait of 0 would make every reader give up its connection at once, over
// and over, and a negative one makes the wait fail: both are refused.
void zp_apply_select_timeout(const char *value) {
    const int seconds = zp_to_int(value);
    if (seconds < 1) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "select_timeout must be at least 1 second; ignoring \"%.32s\" and keeping "
                          "%d",
                          value, zp_settings_get_select_timeout());
        return;
    }
    zp_settings_set_select_timeout(seconds);
}

struct zp_settings_key {
    const char *name;
    void (*apply)(const char *value);
    // The value a save writes (nullopt: unset, not written); null for a key
    // the client does not write back, whose text in the file is then kept.
    std::optional<std::string> (*save)();
    // True while the setting has its default: it is then written only when
    // the file already has the key, or when `always` is set.
    bool (*at_default)();
    // Whether a value from the web form is acceptable; null accepts any.
    bool (*acceptable)(const char *value);
    // Written by every save, default or not, so that the file shows the
    // receiver it describes.
    bool always;
};

// clang-format off
#define ZP_KEY_STRING(key, field, acceptable, always)                                       \
    {key, zp_apply_string<&zp_settings_struct::field>,                                       \
     zp_save_string<&zp_settings_struct::field>, zp_string_at_default<&zp_settings_struct::field>, \
     acceptable, always}
#define ZP_KEY_INT(key, field, acceptable, always)                                          \
    {key, zp_apply_int<&zp_settings_struct::field>, zp_save_int<&zp_settings_struct::field>, \
     zp_numeric_at_default<&zp_settings_struct::field>, acceptable, always}
#define ZP_KEY_DOUBLE(key, field, acceptable, always)                                          \
    {key, zp_apply_double<&zp_settings_struct::field>, zp_save_double<&zp_settings_struct::field>, \
     zp_numeric_at_default<&zp_settings_struct::field>, acceptable, always}
#define ZP_KEY_FLAG(key, field)                                                                \
    {key, zp_apply_flag<&zp_settings_struct::field>, zp_save_flag<&zp_settings_struct::field>, \
     zp_numeric_at_default<&zp_settings_struct::field>, zp_is_flag_text, false}
// clang-format on

// Tried in order; a key matches when it begins with the name.
constexpr zp_settings_key zp_settings_keys[] = {
    ZP_KEY_STRING("tcp_address", tcp_address, nullptr, true),
    ZP_KEY_STRING("tcp_port", tcp_port, (zp_number_within<1, 65535>), true),
    ZP_KEY_STRING("serial_address", serial_address, nullptr, false),
    ZP_KEY_INT("serial_baudrate", serial_baudrate, (zp_number_within<1, INT_MAX>), false),
    // A file's value below 1 is refused with a line rather than taken.
    {"select_timeout", zp_apply_select_timeout, zp_save_int<&zp_settings_struct::select_timeout>,
     zp_numeric_at_default<&zp_settings_struct::select_timeout>,
     (zp_number_within<1, ZP_SETTINGS_MAX_TIMEOUT>), true},
    ZP_KEY_INT("web_server_port", web_server_port, (zp_number_within<1, 65535>), false),
    ZP_KEY_INT("watchdog_timeout", watchdog_timeout, (zp_number_within<1, ZP_SETTINGS_MAX_TIMEOUT>),
               false),
    ZP_KEY_INT("data_format", data_format,
               (zp_number_within<ZP_RECEIVER_FORMAT_BEAST, ZP_RECEIVER_FORMAT_JAERO>), true),
    ZP_KEY_INT("connection_type", connection_type,
               (zp_number_within<ZP_CONNECTION_TYPE_TCP, ZP_CONNECTION_TYPE_FILE>), true),
    ZP_KEY_INT("aircraft_timeout", aircraft_timeout, (zp_number_within<1, ZP_SETTINGS_MAX_TIMEOUT>),
               true),
    ZP_KEY_DOUBLE("latitude", user_latitude, zp_coordinate_within<90>, true),
    ZP_KEY_DOUBLE("longitude", user_longitude, zp_coordinate_within<180>, true),
    ZP_KEY_STRING("sharecode", user_sharecode, nullptr, true),
    ZP_KEY_FLAG("ignore_range_30003", ignore_range_30003),
    ZP_KEY_FLAG("log_raw_data", log_raw_data),
    ZP_KEY_FLAG("lock_config", lock_config),
    ZP_KEY_FLAG("update_allowed", is_update_allowed),
    ZP_KEY_FLAG("allow_http_updates", allow_http_updates),
    ZP_KEY_STRING("tls_ca_file", tls_ca_file, nullptr, false),
    ZP_KEY_STRING("ntp_servers", ntp_servers, nullptr, false),
    ZP_KEY_STRING("upload_host", upload_host, nullptr, false),
    ZP_KEY_STRING("service_domains", service_domains, nullptr, false),
    ZP_KEY_INT("mlat_port", mlat_port, (zp_number_within<1, 65535>), false),
    ZP_KEY_STRING("zpradar_firmware_file", zpradar_firmware_file, zp_only_from_file, false),
};

#undef ZP_KEY_STRING
#undef ZP_KEY_INT
#undef ZP_KEY_DOUBLE
#undef ZP_KEY_FLAG

// What each key's value was made of by the command line at start-up. An
// option is meant for this run: a save from the web form must not carry it
// into the file in place of what the user had written there (or, for a key
// the file lacks, write it there at all). Only a key whose value is still the
// command line's is affected; one changed since then is saved as it is now.
struct zp_command_line_value {
    std::optional<std::string> value;    // the value the command line gave
    std::optional<std::string> beneath;  // the value without it: the file's, or the default
};
constexpr size_t zp_settings_key_count = std::size(zp_settings_keys);
std::mutex zp_command_line_mutex;
std::optional<zp_command_line_value> zp_command_line_values[zp_settings_key_count];

using zp_saved_values = std::array<std::optional<std::string>, zp_settings_key_count>;

zp_saved_values zp_current_saved_values() {
    zp_saved_values values;
    for (size_t i = 0; i < zp_settings_key_count; ++i)
        if (zp_settings_keys[i].save) values[i] = zp_settings_keys[i].save();
    return values;
}

// Start-up took these snapshots: the defaults, after the options read before
// the file, after the file, and after the options read after it.
void zp_note_command_line_values(const zp_saved_values &defaults, const zp_saved_values &first,
                                 const zp_saved_values &file, const zp_saved_values &final) {
    std::lock_guard lock(zp_command_line_mutex);
    for (size_t i = 0; i < zp_settings_key_count; ++i) {
        if (final[i] != file[i])
            zp_command_line_values[i] = zp_command_line_value{final[i], file[i]};
        else if (first[i] != defaults[i] && file[i] == first[i])
            // Set before the file, and the file left it alone.
            zp_command_line_values[i] = zp_command_line_value{final[i], defaults[i]};
    }
}

void zp_forget_command_line_values() {
    std::lock_guard lock(zp_command_line_mutex);
    for (auto &entry : zp_command_line_values) entry.reset();
}

bool zp_key_begins_with(const char *key, const char *name) {
    return std::strncmp(key, name, std::strlen(name)) == 0;
}

// The entry a key of the file or of the web form stands for, or null.
const zp_settings_key *zp_settings_key_for(const char *key) {
    for (const auto &entry : zp_settings_keys)
        if (zp_key_begins_with(key, entry.name)) return &entry;
    return nullptr;
}

// --- configuration reader ---------------------------------------------------------
// Collects the members of the top-level object in file order, with their values
// when these are strings. Nested values are parsed but never built: the JSON
// library copies a document tree recursively, so a file of nested brackets would
// exhaust the stack.

class zp_config_reader {
  public:
    using json = nlohmann::json;
    using member = std::pair<std::string, std::optional<std::string>>;

    const std::vector<member> &members() const { return members_; }

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(json::number_integer_t) { return scalar(std::nullopt); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(std::nullopt); }
    bool number_float(json::number_float_t, const json::string_t &) { return scalar(std::nullopt); }
    bool string(json::string_t &value) { return scalar(std::move(value)); }
    bool binary(json::binary_t &) { return scalar(std::nullopt); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return depth_ > 0 && open(); }  // the top must be an object
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t &name) {
        if (depth_ == 1) members_.emplace_back(std::move(name), std::nullopt);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const json::exception &) { return false; }

  private:
    bool scalar(std::optional<std::string> value) {
        if (depth_ == 0) return false;  // the top must be an object
        if (depth_ == 1) members_.back().second = std::move(value);
        return true;
    }
    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::vector<member> members_;
    size_t depth_ = 0;
};

// --- command line -----------------------------------------------------------------

enum : int {
    ZP_OPTION_SHARECODE = 256,
    ZP_OPTION_LAT,
    ZP_OPTION_LON,
    ZP_OPTION_HELP,
    ZP_OPTION_VERSION,
};

constexpr const char *ZP_SHORT_OPTIONS = "w:y:z:i:dc:a:p:b:e:f:r:u:k";

const struct option zp_command_line_arguments[] = {
    {"connection_type", required_argument, nullptr, 'c'},
    {"address", required_argument, nullptr, 'a'},
    {"port", required_argument, nullptr, 'p'},
    {"baudrate", required_argument, nullptr, 'b'},
    {"data_format", required_argument, nullptr, 'f'},
    {"sharecode", required_argument, nullptr, ZP_OPTION_SHARECODE},
    {"lat", required_argument, nullptr, ZP_OPTION_LAT},
    {"lon", required_argument, nullptr, ZP_OPTION_LON},
    {"raw_logging", required_argument, nullptr, 'r'},
    {"playback", required_argument, nullptr, 'u'},
    {"daemon", no_argument, nullptr, 'd'},
    {"pid_file", required_argument, nullptr, 'i'},
    {"log_path", required_argument, nullptr, 'y'},
    {"config_path", required_argument, nullptr, 'z'},
    {"web_port", required_argument, nullptr, 'w'},
    {"echo_port", required_argument, nullptr, 'e'},
    {"lock_config", no_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, ZP_OPTION_HELP},
    {"version", no_argument, nullptr, ZP_OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Options that must be known before the configuration file is read: where the
// file and the logs are, and the ports.
void zp_apply_first_pass_option(int option, const char *arg) {
    switch (option) {
        case 'r':
            zp_settings_set_raw_data_path(zp_text(arg));
            zp_settings_set_log_raw_data(true);
            break;
        case 'y':
            zp_settings_set_log_path(zp_text(arg));
            break;
        case 'z':
            zp_settings_set_config_path(zp_text(arg));
            break;
        case 'w':
            zp_settings_set_web_server_port(zp_to_int(arg));
            break;
        case 'e':
            zp_settings_set_echo_port(zp_to_int(arg));
            break;
        default:
            break;  // the second pass deals with everything else
    }
}

struct zp_second_pass_state {
    bool daemon_requested = false;
    std::optional<std::string> pid_file;
};

[[noreturn]] void zp_print_usage_and_exit() {
    std::puts(ZP_USAGE_TEXT);
    std::exit(0);
}

// Options that override the configuration file.
void zp_apply_second_pass_option(int option, const char *arg, zp_second_pass_state &state) {
    switch (option) {
        case 'c':
            zp_settings_set_connection_type(zp_to_int(arg));
            break;
        case 'a': {
            // The address goes to whichever connection is configured at this point.
            int type = zp_settings_get_connection_type();
            if (type == ZP_CONNECTION_TYPE_TCP) zp_settings_set_tcp_address(zp_text(arg));
            if (type == ZP_CONNECTION_TYPE_SERIAL) zp_settings_set_serial_address(zp_text(arg));
            break;
        }
        case 'p':
            zp_settings_set_tcp_port(zp_text(arg));
            break;
        case 'b':
            zp_settings_set_serial_baudrate(zp_to_int(arg));
            break;
        case 'f':
            zp_settings_set_data_format(zp_to_int(arg));
            break;
        case ZP_OPTION_SHARECODE:
            zp_settings_set_user_sharecode(zp_text(arg));
            break;
        case ZP_OPTION_LAT:
            zp_settings_set_user_latitude(std::atof(arg));
            break;
        case ZP_OPTION_LON:
            zp_settings_set_user_longitude(std::atof(arg));
            break;
        case 'u':
            zp_settings_set_playback_path(zp_text(arg));
            break;
        case 'd':
            state.daemon_requested = true;
            break;
        case 'i':
            state.pid_file = zp_text(arg);
            break;
        case 'k':
            zp_settings_set_lock_config(true);
            break;
        case ZP_OPTION_VERSION:
            // The client log does not exist yet at this point: terminal only.
            zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "ZP Client version: %0.1f.%i\n",
                              ZP_CLIENT_VERSION_MAJOR, ZP_CLIENT_BUILD_NUMBER);
            std::exit(0);
        case ZP_OPTION_HELP:
        case '?':
            zp_print_usage_and_exit();
        default:
            break;  // first-pass options
    }
}

// --- JSON view ----------------------------------------------------------------------

ordered_json zp_settings_build_json(bool remove_sensitive_information, bool remove_transient) {
    ordered_json view = ordered_json::object();
    int connection_type = zp_settings_get_connection_type();
    if (connection_type == ZP_CONNECTION_TYPE_TCP) {
        if (auto address = zp_settings_get_tcp_address_copy()) view["tcp_address"] = *address;
        if (auto port = zp_settings_get_tcp_port_copy()) view["tcp_port"] = *port;
    } else if (connection_type == ZP_CONNECTION_TYPE_SERIAL) {
        if (auto address = zp_settings_get_serial_address_copy()) view["serial_address"] = *address;
        view["serial_baudrate"] = std::to_string(zp_settings_get_serial_baudrate());
    }
    view["select_timeout"] = std::to_string(zp_settings_get_select_timeout());
    view["data_upload_interval"] = std::to_string(zp_settings_get_data_proxy_sleep_time());
    view["connection_type"] = std::to_string(connection_type);
    view["aircraft_timeout"] = std::to_string(zp_settings_get_aircraft_timeout());
    view["data_format"] = std::to_string(zp_settings_get_data_format());
    // std::to_string of a double prints exactly like "%f".
    view["latitude"] = std::to_string(zp_settings_get_user_latitude());
    view["longitude"] = std::to_string(zp_settings_get_user_longitude());
    if (auto ca_file = zp_settings_get_tls_ca_file_copy()) view["tls_ca_file"] = *ca_file;
    if (auto servers = zp_settings_get_ntp_servers_copy()) view["ntp_servers"] = *servers;
    if (auto host = zp_settings_get_upload_host_copy()) view["upload_host"] = *host;
    if (auto domains = zp_settings_get_service_domains_copy()) view["service_domains"] = *domains;
    if (!remove_sensitive_information) {
        if (auto sharecode = zp_settings_get_user_sharecode_copy()) view["sharecode"] = *sharecode;
    }
    if (zp_settings_get_ignore_range_30003()) view["ignore_range_30003"] = "1";
    if (zp_settings_get_lock_config()) view["lock_config"] = "1";
    if (zp_settings_get_log_raw_data()) view["log_raw_data"] = "1";
    double altitude = zp_settings_get_user_altitude();
    if (altitude != 0) view["user_altitude"] = std::to_string(altitude);
    if (!remove_transient && zp_settings_get_has_gps_unit()) {
        view["gps_valid"] = zp_settings_get_is_gps_valid() ? "1" : "0";
        view["mlat_enabled"] = zp_settings_get_is_mlat_enabled() ? "1" : "0";
    }
    if (zp_settings_get_is_zpradar_unit()) view["is_zp_radar"] = true;
    return view;
}

// --- saving ---------------------------------------------------------------------------

// Closes a descriptor when it goes out of scope.
class zp_unique_fd {
  public:
    explicit zp_unique_fd(int fd) : fd_(fd) {}
    zp_unique_fd(const zp_unique_fd &) = delete;
    zp_unique_fd &operator=(const zp_unique_fd &) = delete;
    ~zp_unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a failed close can mean lost data).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Removes the temporary file unless it has been renamed into place.
class zp_temp_file_guard {
  public:
    explicit zp_temp_file_guard(std::string path) : path_(std::move(path)) {}
    zp_temp_file_guard(const zp_temp_file_guard &) = delete;
    zp_temp_file_guard &operator=(const zp_temp_file_guard &) = delete;
    ~zp_temp_file_guard() {
        if (!committed_) ::unlink(path_.c_str());
    }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool committed_ = false;
};

bool zp_write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A symbolic link to the configuration stays a link: the file it points to is replaced.
std::string zp_resolve_save_target(const char *filename) {
    struct stat st {};
    if (::lstat(filename, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *resolved = ::realpath(filename, nullptr)) {
            std::string target(resolved);
            std::free(resolved);  // allocated by the C library
            return target;
        }
    }
    return filename;
}

void zp_sync_directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    zp_unique_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename itself has happened
}

void zp_save_failed(const char *message) {
    zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE, "%s", message);
}

// Writes text into a temporary file beside the target and renames it over the target,
// so that a crash or a full disk mid-save never leaves a truncated configuration. The
// new file gets the owner and the mode of the one it replaces.
bool zp_replace_file(const std::string &target, const std::string &text) {
    struct stat previous {};
    bool keep_mode = ::stat(target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode);
    std::string temp_path = target + ".tmp." + std::to_string(::getpid());

    zp_unique_fd fd(
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        zp_save_failed("Failed to open config file for writing");
        return false;
    }
    zp_temp_file_guard guard(temp_path);
    // A file that belongs to someone else (say, created by root for a service
    // user) must not change hands on a save; when the owner cannot be kept,
    // the previous file stays as it is.
    bool same_owner =
        !keep_mode || (previous.st_uid == ::geteuid() && previous.st_gid == ::getegid());
    if (!same_owner && ::fchown(fd.get(), previous.st_uid, previous.st_gid) != 0) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "Failed to keep the owner of the configuration file: %s (errno: %d)",
                          std::strerror(errno), errno);
        return false;
    }
    bool written = (!keep_mode || ::fchmod(fd.get(), previous.st_mode & 07777) == 0) &&
                   zp_write_all(fd.get(), text) && ::fsync(fd.get()) == 0 && fd.close() &&
                   ::rename(temp_path.c_str(), target.c_str()) == 0;
    if (!written) {
        zp_save_failed("Failed to write configuration file");
        return false;
    }
    guard.commit();
    zp_sync_directory_of(target);
    return true;
}

// --- the file's own members ------------------------------------------------------------

using zp_config_member = std::pair<std::string, std::string>;  // name, JSON text of the value

size_t zp_skip_json_space(std::string_view text, size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// The end of the string token that starts at `at` (just past its closing quote).
size_t zp_skip_json_string(std::string_view text, size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// The members of the configuration file at `path`, each with the exact text of
// its value, so that a save can keep the keys it does not write as they were.
// Nullopt when there is no file or it is not a JSON object (it is then replaced
// whole). The text is checked as JSON first, so the scan below can trust it;
// it walks the nesting with a counter, never by recursion.
std::optional<std::vector<zp_config_member>> zp_config_file_members(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    std::string text(ZP_CONFIG_FILE_MAX_BYTES + 1, '\0');
    size_t size = std::fread(text.data(), 1, text.size(), file);
    bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error || size > ZP_CONFIG_FILE_MAX_BYTES) return std::nullopt;
    text.resize(size);

    zp_config_reader reader;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
    std::vector<zp_config_member> members;
    std::string_view view(text);
    size_t at = zp_skip_json_space(view, 0) + 1;  // past '{'
    for (const auto &[name, unused] : reader.members()) {
        at = zp_skip_json_space(view, at);
        at = zp_skip_json_string(view, at);     // the name
        at = zp_skip_json_space(view, at) + 1;  // past ':'
        at = zp_skip_json_space(view, at);
        const size_t start = at;
        int depth = 0;
        for (; at < view.size(); ++at) {
            const char c = view[at];
            if (c == '"') {
                at = zp_skip_json_string(view, at) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        size_t end = at;
        while (end > start && (view[end - 1] == ' ' || view[end - 1] == '\t' ||
                               view[end - 1] == '\n' || view[end - 1] == '\r'))
            --end;
        members.emplace_back(name, std::string(view.substr(start, end - start)));
        if (at < view.size() && view[at] == ',') ++at;
    }
    return members;
}

// Keys that describe the client rather than configure it; written for the
// reader of the file, never read back.
std::optional<std::string> zp_informative_value(std::string_view name) {
    if (name == "data_upload_interval")
        return std::to_string(zp_settings_get_data_proxy_sleep_time());
    if (name == "user_altitude") {
        double altitude = zp_settings_get_user_altitude();
        if (altitude != 0) return std::to_string(altitude);
    }
    return std::nullopt;
}
constexpr const char *zp_informative_keys[] = {"data_upload_interval", "user_altitude"};

bool zp_is_informative_key(std::string_view name) {
    for (const char *key : zp_informative_keys)
        if (name == key) return true;
    return false;
}

// The text of the configuration file: the members of the existing file in
// their order, with the client's values in place of its own keys, then the
// client's keys that the file did not have yet. Members the client does not
// read are kept as they were. Throws the JSON library's exception for text
// that is not UTF-8.
std::string zp_settings_file_text(const std::optional<std::vector<zp_config_member>> &existing) {
    constexpr size_t count = std::size(zp_settings_keys);
    bool in_file[count] = {};
    if (existing) {
        for (const auto &member : *existing) {
            const zp_settings_key *entry = zp_settings_key_for(member.first.c_str());
            if (entry && entry->save) in_file[entry - zp_settings_keys] = true;
        }
    }
    std::optional<std::string> values[count];
    std::lock_guard command_line_lock(zp_command_line_mutex);
    for (size_t i = 0; i < count; ++i) {
        const zp_settings_key &entry = zp_settings_keys[i];
        if (!entry.save) continue;
        const auto &command_line = zp_command_line_values[i];
        if (command_line && entry.save() == command_line->value) {
            if (entry.always || in_file[i]) values[i] = command_line->beneath;
        } else if (entry.always || in_file[i] || !entry.at_default()) {
            values[i] = entry.save();
        }
    }

    std::string text = "{";
    auto emit = [&text](std::string_view name, std::string_view value_json) {
        if (text.size() > 1) text += ',';
        text += nlohmann::json(name).dump();
        text += ':';
        text += value_json;
    };
    auto emit_string = [&emit](std::string_view name, const std::string &value) {
        emit(name, nlohmann::json(value).dump());
    };
    bool written[count] = {};
    bool informative_written[std::size(zp_informative_keys)] = {};
    if (existing) {
        for (const auto &[name, value_json] : *existing) {
            const zp_settings_key *entry = zp_settings_key_for(name.c_str());
            if (entry && entry->save) {
                // The canonical name carries the value; other spellings that
                // the loader takes for this key, and repeats, are folded into it.
                const size_t i = entry - zp_settings_keys;
                if (name == entry->name && values[i] && !written[i]) {
                    emit_string(name, *values[i]);
                    written[i] = true;
                }
            } else if (zp_is_informative_key(name)) {
                for (size_t k = 0; k < std::size(zp_informative_keys); ++k) {
                    if (name != zp_informative_keys[k] || informative_written[k]) continue;
                    if (auto value = zp_informative_value(name)) emit_string(name, *value);
                    informative_written[k] = true;
                }
            } else {
                emit(name, value_json);
            }
        }
    }
    for (size_t i = 0; i < count; ++i)
        if (values[i] && !written[i]) emit_string(zp_settings_keys[i].name, *values[i]);
    for (size_t k = 0; k < std::size(zp_informative_keys); ++k) {
        if (informative_written[k]) continue;
        if (auto value = zp_informative_value(zp_informative_keys[k]))
            emit_string(zp_informative_keys[k], *value);
    }
    text += '}';
    return text;
}

void zp_clear_strings() {
    std::lock_guard lock(zp_settings_string_mutex);
#define ZP_SETTINGS_CLEAR_STRING(name) zp_settings.name.reset();
    ZP_SETTINGS_STRING_FIELDS(ZP_SETTINGS_CLEAR_STRING)
#undef ZP_SETTINGS_CLEAR_STRING
}

}  // namespace

// --- public accessors -------------------------------------------------------------------

#define ZP_SETTINGS_DEFINE_NUMERIC_ACCESSORS(type, name, def) \
    type zp_settings_get_##name() {                           \
        return zp_read<&zp_settings_struct::name>();          \
    }                                                         \
    void zp_settings_set_##name(type value) {                 \
        zp_settings.name.store(value);                        \
    }
ZP_SETTINGS_BOOL_FIELDS(ZP_SETTINGS_DEFINE_NUMERIC_ACCESSORS)
ZP_SETTINGS_INT_FIELDS(ZP_SETTINGS_DEFINE_NUMERIC_ACCESSORS)
ZP_SETTINGS_DOUBLE_FIELDS(ZP_SETTINGS_DEFINE_NUMERIC_ACCESSORS)
#undef ZP_SETTINGS_DEFINE_NUMERIC_ACCESSORS

#define ZP_SETTINGS_DEFINE_STRING_ACCESSORS(name)                     \
    std::optional<std::string> zp_settings_get_##name##_copy() {      \
        return zp_read_string<&zp_settings_struct::name>();           \
    }                                                                 \
    void zp_settings_set_##name(std::optional<std::string> value) {   \
        zp_write_string<&zp_settings_struct::name>(std::move(value)); \
    }
ZP_SETTINGS_STRING_FIELDS(ZP_SETTINGS_DEFINE_STRING_ACCESSORS)
#undef ZP_SETTINGS_DEFINE_STRING_ACCESSORS

void zp_settings_set_defaults() {
#define ZP_SETTINGS_RESET_NUMERIC(type, name, def) zp_settings.name.store(def);
    ZP_SETTINGS_BOOL_FIELDS(ZP_SETTINGS_RESET_NUMERIC)
    ZP_SETTINGS_INT_FIELDS(ZP_SETTINGS_RESET_NUMERIC)
    ZP_SETTINGS_DOUBLE_FIELDS(ZP_SETTINGS_RESET_NUMERIC)
#undef ZP_SETTINGS_RESET_NUMERIC
    zp_clear_strings();
    zp_forget_command_line_values();
}

// --- start-up ------------------------------------------------------------------------------

bool zp_init_settings(int argc, char **argv) {
    zp_settings_set_defaults();
    const zp_saved_values defaults = zp_current_saved_values();
    zp_handle_setting_arguments(argc, argv, false);
    const zp_saved_values first = zp_current_saved_values();
    // A missing file is the normal first start: the client then asks for configuration.
    if (auto config_path = zp_settings_get_config_path_copy()) zp_load_config(config_path->c_str());
    const zp_saved_values file = zp_current_saved_values();
    zp_handle_setting_arguments(argc, argv, true);
    zp_note_command_line_values(defaults, first, file, zp_current_saved_values());

    auto log_path = zp_settings_get_log_path_copy();
    zp_client_log =
        zp_log_init("rudozori-log", log_path ? log_path->c_str() : nullptr, 86400, 604800)
            .release();
    auto raw_data_path = zp_settings_get_raw_data_path_copy();
    auto raw_data_log = zp_log_init("rudozori-raw-data",
                                    raw_data_path ? raw_data_path->c_str() : nullptr, 3600, 21600);
    if (raw_data_log) {
        raw_data_log->new_file_on_open = true;
        // A record of frames: identical frames in a row are all kept.
        raw_data_log->collapse_repeats = false;
    }
    zp_raw_data_log = raw_data_log.release();

    if (zp_file_exists(ZP_ZPRADAR_MARKER_FILE)) {
        zp_log_write_args(zp_client_log, TERMINAL, DEFAULT, "Running on a ZP Radar unit");
        zp_settings_set_is_zpradar_unit(true);
    } else {
        zp_settings_set_is_zpradar_unit(false);
    }

    if (zp_client_needs_configuration()) {
        zp_settings_set_in_configuration_mode(true);
        if (auto local_ip = zp_get_local_ip_copy()) {
            zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                              "We were unable to locate a configuration file and have entered "
                              "configuration mode by default. Please visit: http://%s:%d to "
                              "complete configuration.",
                              local_ip->c_str(), zp_settings_get_web_server_port());
        }
    } else {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, DEFAULT,
                          "rudozori (%0.1f.%i %s) started with the following options:",
                          ZP_CLIENT_VERSION_MAJOR, ZP_CLIENT_BUILD_NUMBER, ZP_CLIENT_ARCHITECTURE);
        zp_settings_dump();
    }

    if (!zp_settings_get_is_update_allowed()) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "Automatic updates of the client are disabled, you may not get future "
                          "critical updates & could be blocked from uploading as a result.");
    }
    int data_format = zp_settings_get_data_format();
    if (data_format == ZP_RECEIVER_FORMAT_30003 || data_format == ZP_RECEIVER_FORMAT_RADARBOX) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, SEVERE,
                          "The data format you are currently using will soon be retired, please "
                          "reconfigure and change to a raw data format.");
    }
    return true;
}

void zp_handle_setting_arguments(int argc, char **argv, bool has_parsed_config_file) {
    zp_second_pass_state state;
    opterr = 0;
    optind = 0;  // 0 makes glibc re-initialise the parser completely
    int option;
    while ((option = getopt_long_only(argc, argv, ZP_SHORT_OPTIONS, zp_command_line_arguments,
                                      nullptr)) != -1) {
        if (has_parsed_config_file) {
            zp_apply_second_pass_option(option, optarg, state);
        } else {
            zp_apply_first_pass_option(option, optarg);
        }
    }
    if (state.daemon_requested &&
        zp_init_daemon(state.pid_file ? state.pid_file->c_str() : nullptr) == -1) {
        std::exit(1);
    }
    // The next pass starts from the first argument again.
    optind = 0;
}

// --- configuration file ------------------------------------------------------------------

bool zp_load_config(const char *filename) {
    if (!filename) return false;
    FILE *file = std::fopen(filename, "rb");
    if (!file) return false;
    // Read one byte past the limit to tell a file at the limit from a larger one.
    std::string text(ZP_CONFIG_FILE_MAX_BYTES + 1, '\0');
    size_t size = std::fread(text.data(), 1, text.size(), file);
    bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) return false;
    if (size > ZP_CONFIG_FILE_MAX_BYTES) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "The configuration file %s is larger than %zu bytes and will be ignored",
                          filename, ZP_CONFIG_FILE_MAX_BYTES);
        return false;
    }
    text.resize(size);
    if (!zp_load_config_text(text)) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "The configuration file %s is not a valid JSON object and will be "
                          "ignored",
                          filename);
        return false;
    }
    return true;
}

bool zp_load_config_text(std::string_view text) {
    if (text.size() > ZP_CONFIG_FILE_MAX_BYTES) return false;
    zp_config_reader reader;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return false;

    bool has_location = false;
    for (const auto &[name, value] : reader.members()) {
        if (zp_key_begins_with(name.c_str(), "latitude") ||
            zp_key_begins_with(name.c_str(), "longitude")) {
            has_location = true;
        }
        // Every value in the file is written as a string; other types are not applied.
        if (value) zp_settings_set(name.c_str(), value->c_str());
    }
    if (has_location && !zp_user_location_is_valid()) {
        zp_log_write_args(zp_client_log, ZP_LOG_BOTH, VERBOSE,
                          "An invalid user location is set in %s and will be ignored",
                          ZP_DEFAULT_CONFIG_FILE);
        zp_settings_set_user_latitude(0);
        zp_settings_set_user_longitude(0);
    }
    return true;
}

bool zp_save_config(const char *filename, bool override_config_lock) {
    if (zp_settings_get_lock_config() && !override_config_lock) return false;
    if (!filename) {
        zp_save_failed("Failed to open config file for writing");
        return false;
    }
    std::lock_guard lock(zp_save_config_mutex);
    const std::string target = zp_resolve_save_target(filename);
    std::string text;
    try {
        // Strict: text that is not UTF-8 is refused rather than altered on disk.
        text = zp_settings_file_text(zp_config_file_members(target));
    } catch (const nlohmann::json::exception &) {
        zp_save_failed("Failed to serialize configuration JSON");
        return false;
    }
    return zp_replace_file(target, text);
}

std::string zp_settings_get_json_copy(bool remove_sensitive_information, bool remove_transient) {
    // Bytes that are not UTF-8 (a value typed into the web form) are shown replaced.
    return zp_settings_build_json(remove_sensitive_information, remove_transient)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void zp_settings_set(const char *key, const char *val) {
    if (!key || !val) return;
    if (const zp_settings_key *entry = zp_settings_key_for(key)) entry->apply(val);
}

bool zp_settings_value_is_acceptable(const char *key, const char *val) {
    if (!key) return true;
    const zp_settings_key *entry = zp_settings_key_for(key);
    if (!entry || !entry->acceptable) return true;
    return val && entry->acceptable(val);
}

void zp_settings_dump() {
    if (zp_settings_get_is_zpradar_unit()) return;
    zp_log *log = zp_client_log;
    int connection_type = zp_settings_get_connection_type();
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tconnection_type = %d", connection_type);
    if (connection_type == ZP_CONNECTION_TYPE_TCP) {
        if (auto address = zp_settings_get_tcp_address_copy())
            zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\ttcp_address = %s", address->c_str());
        if (auto port = zp_settings_get_tcp_port_copy())
            zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\ttcp_port = %s", port->c_str());
    } else if (connection_type == ZP_CONNECTION_TYPE_SERIAL) {
        if (auto address = zp_settings_get_serial_address_copy())
            zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tserial_address = %s", address->c_str());
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tserial_baudrate = %d",
                          zp_settings_get_serial_baudrate());
    }
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tdata_format = %d",
                      zp_settings_get_data_format());
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\taircraft_timeout = %d",
                      zp_settings_get_aircraft_timeout());
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tselect_timeout = %d",
                      zp_settings_get_select_timeout());
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tweb_server_port = %d",
                      zp_settings_get_web_server_port());
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tuser_latitude = %f",
                      zp_settings_get_user_latitude());
    zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tuser_longitude = %f",
                      zp_settings_get_user_longitude());
    if (auto ca_file = zp_settings_get_tls_ca_file_copy())
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\ttls_ca_file = %s", ca_file->c_str());
    if (auto firmware = zp_settings_get_zpradar_firmware_file_copy())
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tzpradar_firmware_file = %s",
                          firmware->c_str());
    if (zp_settings_get_ignore_range_30003())
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tignore_range_30003 = %d", 1);
    if (zp_settings_get_log_raw_data())
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tlog_raw_data = %d", 1);
    if (zp_settings_get_lock_config())
        zp_log_write_args(log, ZP_LOG_BOTH, DEFAULT, "\tlock_config = %d", 1);
}

bool zp_client_needs_configuration() {
    bool needs = false;
    if (!zp_user_location_is_valid()) needs = !zp_settings_get_is_zpradar_unit();
    switch (zp_settings_get_connection_type()) {
        case ZP_CONNECTION_TYPE_SERIAL:
            if (!zp_has_text(zp_settings_get_serial_address_copy())) needs = true;
            break;
        case ZP_CONNECTION_TYPE_FILE:
            break;
        case ZP_CONNECTION_TYPE_TCP:
            if (!zp_has_text(zp_settings_get_tcp_address_copy()) ||
                !zp_has_text(zp_settings_get_tcp_port_copy())) {
                needs = true;
            }
            break;
        default:
            needs = true;
            break;
    }
    // Without a share code the service cannot tell whose feeder this is.
    if (!zp_has_text(zp_settings_get_user_sharecode_copy())) return true;
    return needs;
}

bool zp_validate_user_sharecode(const char *sharecode, bool override_config_lock) {
    if (zp_settings_get_lock_config() && !override_config_lock) return false;
    if (!sharecode || sharecode[0] == '\0') return false;
    auto stored = zp_settings_get_user_sharecode_copy();
    if (!stored) return false;
    // The whole code, compared in a time that does not tell how much of a
    // guess was right.
    const std::string_view given(sharecode);
    unsigned char difference = given.size() == stored->size() ? 0 : 1;
    for (size_t i = 0; i < stored->size(); ++i)
        difference |= static_cast<unsigned char>((*stored)[i] ^ given[i < given.size() ? i : 0]);
    return difference == 0;
}

bool zp_user_location_is_valid() {
    double latitude = zp_settings_get_user_latitude();
    double longitude = zp_settings_get_user_longitude();
    return latitude > -90 && latitude < 90 && longitude > -180 && longitude < 180 &&
           latitude != 0 && longitude != 0;
}

void zp_reset_transient_state() {
    zp_settings_set_is_gps_valid(false);
    zp_settings_set_has_gps_unit(false);
    zp_settings_set_is_mlat_enabled(false);
}

void zp_shutdown_settings() {
    zp_clear_strings();
}
