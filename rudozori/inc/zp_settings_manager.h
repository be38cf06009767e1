// zp_settings_manager: the one settings record of the process — defaults, the
// two command-line passes, the JSON configuration file, the configuration-mode
// decision, the dump and JSON view of the settings, the generic key setter and
// the validation of the share code and the receiver location.
//
// Locking: integer, boolean and double fields are std::atomic and need no lock.
// String fields are read (copied) and replaced under zp_settings_string_mutex,
// so a reader never sees a string that another thread is freeing. Saving the
// configuration file is serialised by its own mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zp_helpers.h"

enum zp_receiver_format : int {
    ZP_RECEIVER_FORMAT_UNKNOWN = 0,
    ZP_RECEIVER_FORMAT_BEAST = 1,
    ZP_RECEIVER_FORMAT_KINETIC = 2,
    ZP_RECEIVER_FORMAT_30003 = 3,
    ZP_RECEIVER_FORMAT_AVRTCP = 4,
    ZP_RECEIVER_FORMAT_PLAYBACK = 5,
    ZP_RECEIVER_FORMAT_RADARBOX = 6,
    ZP_RECEIVER_FORMAT_RADARCAPE = 7,
    ZP_RECEIVER_FORMAT_ZPRADAR = 8,
    ZP_RECEIVER_FORMAT_JAERO = 9,
};

enum zp_connection_type : int {
    ZP_CONNECTION_TYPE_UNKNOWN = 0,
    ZP_CONNECTION_TYPE_TCP = 1,
    ZP_CONNECTION_TYPE_SERIAL = 2,
    ZP_CONNECTION_TYPE_FILE = 3,
    ZP_CONNECTION_TYPE_TCP_TLS = 4,
    ZP_CONNECTION_TYPE_UDP = 5,
};

enum zp_data_proxy_connection_type : int {
    ZP_DATA_PROXY_CONNECTION_TYPE_POST = 0,
    ZP_DATA_PROXY_CONNECTION_TYPE_STREAM = 1,
};

inline constexpr const char *ZP_DEFAULT_CONFIG_FILE = "rudozori-config.json";
inline constexpr const char *ZP_ZPRADAR_MARKER_FILE = "/opt/zpscripts/checkin.js";
// A configuration file larger than this is refused rather than read into memory.
inline constexpr size_t ZP_CONFIG_FILE_MAX_BYTES = 1024 * 1024;

// Numeric fields: X(type, name, default). Order follows the record.
#define ZP_SETTINGS_BOOL_FIELDS(X)                 \
    X(bool, in_configuration_mode, false)          \
    X(bool, is_updating_binary, false)             \
    X(bool, is_update_allowed, true)               \
    X(bool, allow_http_updates, false)             \
    X(bool, requested_zpradar_gps_self_survey, false) \
    X(bool, requested_zpradar_restart, false)      \
    X(bool, requested_zpradar_gps_restart, false)  \
    X(bool, is_zpradar_unit, false)                \
    X(bool, has_gps_unit, false)                   \
    X(bool, is_gps_valid, false)                   \
    X(bool, is_mlat_enabled, false)                \
    X(bool, ignore_range_30003, false)             \
    X(bool, log_raw_data, false)                   \
    X(bool, lock_config, false)

#define ZP_SETTINGS_INT_FIELDS(X)                  \
    X(int, update_attempts, 0)                     \
    X(int, aircraft_upload_rate, 10)               \
    X(int, select_timeout, 10)                     \
    X(int, web_server_port, 30053)                 \
    X(int, echo_port, 30054)                       \
    X(int, data_proxy_sleep_time, 10)              \
    X(int, mlat_max_buffer_age, 3)                 \
    X(int, mlat_port, 8888)                        \
    X(int, watchdog_timeout, 5)                    \
    X(int, tcp_read_timeout, 5)                    \
    X(int, serial_baudrate, 3000000)               \
    X(int, data_format, ZP_RECEIVER_FORMAT_BEAST)  \
    X(int, connection_type, ZP_CONNECTION_TYPE_TCP) \
    X(int, data_proxy_connection_type, ZP_DATA_PROXY_CONNECTION_TYPE_POST) \
    X(int, aircraft_timeout, 30)                   \
    X(int, mode_ac_mode, 0)

#define ZP_SETTINGS_DOUBLE_FIELDS(X)               \
    X(double, last_update_ts, 0.0)                 \
    X(double, user_latitude, 0.0)                  \
    X(double, user_longitude, 0.0)                 \
    X(double, user_altitude, 0.0)

// String fields: X(name). All default to unset.
// tls_ca_file is an extra trust anchor (PEM) for the TLS connections.
// ntp_servers is a comma-separated list of NTP host names (1 to 8), tried in turn.
// upload_host is where HTTP uploads go, "host" or "host:port".
// service_domains is a comma-separated list of the domains within which the
// upload host may name other endpoints (stream, MLAT, updates).
// zpradar_firmware_file is the Intel HEX firmware image for the ZP Radar
// board (none by default: the board is then always told to boot).
#define ZP_SETTINGS_STRING_FIELDS(X) \
    X(log_path)                      \
    X(config_path)                   \
    X(raw_data_path)                 \
    X(playback_path)                 \
    X(tcp_address)                   \
    X(tcp_port)                      \
    X(serial_address)                \
    X(data_proxy_stream_endpoint)    \
    X(data_proxy_stream_port)        \
    X(user_sharecode)                \
    X(mlat_endpoint)                 \
    X(tls_ca_file)                   \
    X(ntp_servers)                   \
    X(upload_host)                   \
    X(service_domains)               \
    X(zpradar_firmware_file)

struct zp_settings_struct {
#define ZP_SETTINGS_DECLARE_NUMERIC(type, name, def) std::atomic<type> name{def};
    ZP_SETTINGS_BOOL_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC)
    ZP_SETTINGS_INT_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC)
    ZP_SETTINGS_DOUBLE_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC)
#undef ZP_SETTINGS_DECLARE_NUMERIC
#define ZP_SETTINGS_DECLARE_STRING(name) std::optional<std::string> name;
    ZP_SETTINGS_STRING_FIELDS(ZP_SETTINGS_DECLARE_STRING)
#undef ZP_SETTINGS_DECLARE_STRING
};

extern zp_settings_struct zp_settings;
extern std::mutex zp_settings_string_mutex;

// Accessors: zp_settings_get_<field>() / zp_settings_set_<field>(value) for every
// numeric field; zp_settings_get_<field>_copy() / zp_settings_set_<field>(value)
// for every string field (nullopt clears it).
#define ZP_SETTINGS_DECLARE_NUMERIC_ACCESSORS(type, name, def) \
    type zp_settings_get_##name();                             \
    void zp_settings_set_##name(type value);
ZP_SETTINGS_BOOL_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC_ACCESSORS)
ZP_SETTINGS_INT_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC_ACCESSORS)
ZP_SETTINGS_DOUBLE_FIELDS(ZP_SETTINGS_DECLARE_NUMERIC_ACCESSORS)
#undef ZP_SETTINGS_DECLARE_NUMERIC_ACCESSORS

#define ZP_SETTINGS_DECLARE_STRING_ACCESSORS(name)          \
    std::optional<std::string> zp_settings_get_##name##_copy(); \
    void zp_settings_set_##name(std::optional<std::string> value);
ZP_SETTINGS_STRING_FIELDS(ZP_SETTINGS_DECLARE_STRING_ACCESSORS)
#undef ZP_SETTINGS_DECLARE_STRING_ACCESSORS

// Names the rest of the program uses for the fields above. The getters of
// web_server_port, serial_address, serial_baudrate, data_format and
// connection_type return the fixed ZP Radar values on a ZP Radar unit, and
// config_path falls back to "rudozori-config.json".
inline std::optional<std::string> zp_settings_get_raw_data_log_path_copy() {
    return zp_settings_get_raw_data_path_copy();
}
inline void zp_settings_set_raw_data_log_path(std::optional<std::string> value) {
    zp_settings_set_raw_data_path(std::move(value));
}

// Clears the record to its defaults (all strings unset).
void zp_settings_set_defaults();
// Start-up: defaults, option pass 1, configuration file, option pass 2, the
// two logs, the ZP Radar marker, configuration mode and the start-up messages.
bool zp_init_settings(int argc, char **argv);
// One pass over the command line. --help, --version and unknown options end
// the process in pass 2; --daemon daemonises in pass 2.
void zp_handle_setting_arguments(int argc, char **argv, bool has_parsed_config_file);
// Applies a configuration file; false when it cannot be read or parsed.
bool zp_load_config(const char *filename);
// Applies configuration text (the file's contents); false when it is not a JSON object.
bool zp_load_config_text(std::string_view text);
// Writes the configuration file by replacing it atomically, with the owner and
// mode of the file it replaces. The members of that file are kept in their
// order: the client's keys get their current values (a key at its default is
// written only when the file had it, or when it describes the receiver), keys
// the client does not read stay as they were. False (with a VERBOSE message)
// on failure, leaving the previous file untouched.
bool zp_save_config(const char *filename, bool override_config_lock);
std::string zp_settings_get_json_copy(bool remove_sensitive_information, bool remove_transient);
void zp_settings_set(const char *key, const char *val);
// Whether val is in range for the setting that key stands for (ports 1-65535,
// time-outs positive, known formats and connection types, coordinates, numeric
// flags). Keys that are no setting, and free-text settings, accept anything.
bool zp_settings_value_is_acceptable(const char *key, const char *val);
void zp_settings_dump();
bool zp_client_needs_configuration();
bool zp_validate_user_sharecode(const char *sharecode, bool override_config_lock);
bool zp_user_location_is_valid();
void zp_reset_transient_state();
void zp_shutdown_settings();

// The usage text printed by --help and for an unknown option.
extern const char *const ZP_USAGE_TEXT;
