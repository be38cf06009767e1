/*
 * Builds the two JSON texts for community map pages: the aircraft list and the receiver
 * description. The aircraft text is made in two phases. Under the aircraft table lock, each
 * record's Comm-B data is aged and copied into a flat row. Then, with the lock released,
 * zp_write_aircraft writes each row through zp_members, which appends keys, commas and braces
 * straight into one string. Freshness is judged against the monotonic time, while "now" is the UTC
 * time, both from one clock snapshot. An allocation failure yields no text instead of an
 * exception.
 */
#include "zp_community_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "data/zp_data_stats.h"
#include "inc/zp_settings_manager.h"
#include "ntp/zp_ntp_manager.h"
#include "zp_aircraft_manager.h"

namespace {

// What a target-state report without a selected altitude decodes to.
constexpr double kNoSelectedAltitude = 65504;

// What the file shows of one record, copied under the lock after ageing.
struct zp_community_row {
    uint32_t address;
    int flags;
    int calc_flags;
    int altitude, hae_delta, heading, vert_rate, speed;
    int mlat_altitude, mlat_heading, mlat_vert_rate, mlat_speed;
    bool on_ground;
    double lat, lon;
    zp_timestamp position_time, mlat_seen_time, last_seen_time;
    zp_timestamp bds40_seen_time, bds50_seen_time, bds60_seen_time, bds62_seen_time;
    double selected_altitude, barometer;
    double roll, track_angle, ground_speed, tas;
    double magnetic_heading, ias, mach;
    double target_heading;
    double oat, wind_speed, wind_direction;
    int messages;
    // Each text buffer is one byte longer than the record's field, so a field filled to its full
    // size without a terminator still fits with one added.
    char callsign[sizeof(zp_aircraft::callsign) + 1];
    char squawk[sizeof(zp_aircraft::squawk_string) + 1];
    char category[sizeof(zp_aircraft::category_string) + 1];
};

// Copies up to the first NUL, at most from_size bytes and never more than to_size - 1, so to is
// always terminated. For example, an 8-byte callsign with no NUL copies 8 bytes and puts the
// terminator at index 8; to_size must be at least 1.
void zp_copy_text(char *to, size_t to_size, const char *from, size_t from_size) {
    const size_t n = strnlen(from, std::min(from_size, to_size - 1));
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Runs under zp_aircraft_table_lock and copies only plain values, so the slower text writing can
// happen after the lock is released; r{} zeroes anything left unset.
zp_community_row zp_copy_row(const zp_aircraft *a) {
    zp_community_row r{};
    r.address = a->decimal_adshex;
    r.flags = a->bFlags;
    r.calc_flags = a->calcFlags;
    r.altitude = a->altitude;
    r.hae_delta = a->hae_delta;
    r.heading = a->heading;
    r.vert_rate = a->vert_rate;
    r.speed = a->speed;
    r.mlat_altitude = a->mlat_altitude;
    r.mlat_heading = a->mlat_heading;
    r.mlat_vert_rate = a->mlat_vert_rate;
    r.mlat_speed = a->mlat_speed;
    r.on_ground = a->is_on_ground;
    r.lat = a->position.lat;
    r.lon = a->position.lon;
    r.position_time = a->position.timestamp;
    r.mlat_seen_time = a->mlat_seen_time;
    r.last_seen_time = a->last_seen_time;
    r.bds40_seen_time = a->bds40_seen_time;
    r.bds50_seen_time = a->bds50_seen_time;
    r.bds60_seen_time = a->bds60_seen_time;
    r.bds62_seen_time = a->bds62_seen_time;
    r.selected_altitude = a->bds40_selected_altitude;
    r.barometer = a->bds40_barometer;
    r.roll = a->bds50_roll_angle;
    r.track_angle = a->bds50_track_angle;
    r.ground_speed = a->bds50_ground_speed;
    r.tas = a->bds50_true_air_speed;
    r.magnetic_heading = a->bds60_magnetic_heading;
    r.ias = a->bds60_indicated_air_speed;
    r.mach = a->bds60_mach;
    r.target_heading = a->bds62_target_heading;
    r.oat = a->oat;
    r.wind_speed = a->wind_speed;
    r.wind_direction = a->wind_direction;
    r.messages = a->messages;
    zp_copy_text(r.callsign, sizeof r.callsign, a->callsign, sizeof a->callsign);
    zp_copy_text(r.squawk, sizeof r.squawk, a->squawk_string, sizeof a->squawk_string);
    zp_copy_text(r.category, sizeof r.category, a->category_string, sizeof a->category_string);
    return r;
}

// Members of one JSON object, written straight into the text.
class zp_members {
  public:
    // The constructor opens the object and the destructor closes it, so the object must go out of
    // scope before the text is used; the inner blocks in the callers ensure this before they
    // return out.
    explicit zp_members(std::string &out) : out_(out) { out_ += '{'; }
    ~zp_members() { out_ += '}'; }
    zp_members(const zp_members &) = delete;
    zp_members &operator=(const zp_members &) = delete;

    // 24 bytes always suffice, since the longest int64 text is 20 characters.
    void integer(const char *key, int64_t v) {
        name(key);
        char text[24];
        out_.append(text,
                    static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
    }
    // The shortest text that reads back as the same double; null when not finite.
    void number(const char *key, double v) {
        name(key);
        if (!std::isfinite(v)) {
            out_ += "null";
            return;
        }
        // Whole values are printed through int64 so they never take exponent form: 1e15 gives
        // "1000000000000000" rather than "1e+15", and -0.0 gives "0". The 9.0e15 bound keeps the
        // value below 2^53, where every whole double converts to int64 exactly.
        if (v == std::floor(v) && std::fabs(v) < 9.0e15) {
            char text[24];
            out_.append(
                text,
                static_cast<size_t>(
                    std::to_chars(text, text + sizeof text, static_cast<int64_t>(v)).ptr - text));
            return;
        }
        // The shortest round-trip form may use an exponent for very small values, for example
        // 1e-07, which is still valid JSON.
        char text[32];
        out_.append(text,
                    static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
    }
    // Seconds with one decimal, as the map pages expect them.
    void tenths(const char *key, double v) { number(key, std::round(v * 10.0) / 10.0); }
    void text(const char *key, std::string_view v) {
        name(key);
        quoted(v);
    }
    // Writes a JSON array of strings; an empty vector gives [].
    void names(const char *key, const std::vector<const char *> &values) {
        name(key);
        out_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ',';
            quoted(values[i]);
        }
        out_ += ']';
    }
    // A member whose value the caller writes next (an array or an object).
    void name(const char *key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }

  private:
    // Texts from the air or the receiver may hold anything: control characters
    // are escaped and bytes outside ASCII become '?', so the file is always
    // valid JSON and valid UTF-8.
    void quoted(std::string_view v) {
        out_ += '"';
        for (char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += ch;
            } else if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out_ += escape;
            } else if (c >= 0x7F) {
                // DEL (0x7F) also becomes '?', and each byte of a multi-byte sequence becomes its
                // own '?'.
                out_ += '?';
            } else {
                out_ += ch;
            }
        }
        out_ += '"';
    }

    std::string &out_;
    bool first_ = true;
};

// A time of 0 means never seen. Otherwise the data counts as fresh only when it is strictly newer
// than ZP_COMMB_MAX_AGE before mono_now.
bool zp_fresh(zp_timestamp seen, zp_timestamp mono_now) {
    return seen != 0 && seen > mono_now - ZP_COMMB_MAX_AGE;
}

// A multilateration position is used only when the record has no valid position of its own and its
// mlat time is within ZP_MLAT_MAX_AGE. In that case gs, track, baro_rate and lat/lon come from the
// mlat fields, and their keys are listed in "mlat".
void zp_write_aircraft(std::string &out, const zp_community_row &r, zp_timestamp mono_now) {
    const int f = r.flags;
    const bool own_position = f & ZP_MODES_FLAG_POSITION_VALID;
    const bool mlat_position =
        !own_position && r.mlat_seen_time != 0 && r.mlat_seen_time > mono_now - ZP_MLAT_MAX_AGE;
    const bool altitude = f & ZP_MODES_FLAG_ALTITUDE_VALID;
    const bool bds40 = zp_fresh(r.bds40_seen_time, mono_now);
    const bool bds50 = zp_fresh(r.bds50_seen_time, mono_now);
    const bool bds60 = zp_fresh(r.bds60_seen_time, mono_now);
    const bool bds62 = zp_fresh(r.bds62_seen_time, mono_now);

    zp_members o(out);
    char hex[8];
    // Only the low 24 bits are shown, as six zero-padded hex digits; for example, 0x4CA1F2 gives
    // "4ca1f2". Eight bytes hold the six digits and the terminator.
    std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(r.address & 0xFFFFFF));
    o.text("hex", hex);
    // The record does not tell DF17 from DF18 (TIS-B, ADS-R): anything with
    // extended-squitter data counts as ADS-B.
    const int es_flags = ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_CATEGORY_VALID |
                         ZP_MODES_FLAG_VELOCITY_VECTOR_VALID | ZP_MODES_FLAG_CPR_EVEN_VALID |
                         ZP_MODES_FLAG_CPR_ODD_VALID;
    // The order of precedence is mlat, then adsb_icao, then mode_s.
    o.text("type", mlat_position ? "mlat" : (f & es_flags) ? "adsb_icao" : "mode_s");
    if (f & ZP_MODES_FLAG_CALLSIGN_VALID) {
        std::string flight(r.callsign);
        // Short callsigns are padded with spaces to 8 characters, so "ABC12" becomes "ABC12   ";
        // longer ones are kept as they are.
        if (flight.size() < 8) flight.resize(8, ' ');
        o.text("flight", flight);
    }

    std::vector<const char *> from_mlat;
    // On the ground wins over any altitude. With an mlat position, alt_baro falls back to
    // mlat_altitude only when the record's own altitude is not valid.
    if (r.on_ground) {
        o.text("alt_baro", "ground");
    } else if (mlat_position) {
        o.integer("alt_baro", altitude ? r.altitude : r.mlat_altitude);
        if (!altitude) from_mlat.push_back("alt_baro");
    } else if (altitude) {
        o.integer("alt_baro", r.altitude);
    }
    // The sum is taken in int64 so it cannot overflow int; for example, 35000 + 150 gives 35150.
    if (!r.on_ground && altitude && (f & ZP_MODES_FLAG_HAE_DELTA_VALID))
        o.integer("alt_geom", int64_t{r.altitude} + r.hae_delta);

    // Ground speed comes from the first source that applies: mlat, then the record's own speed,
    // then a fresh BDS 5,0 ground speed.
    if (mlat_position) {
        o.integer("gs", r.mlat_speed);
        from_mlat.push_back("gs");
    } else if (f & ZP_MODES_FLAG_SPEED_VALID) {
        o.integer("gs", r.speed);
    } else if (bds50 && (f & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID)) {
        o.number("gs", r.ground_speed);
    }
    if (bds60 && (f & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID)) o.number("ias", r.ias);
    if (bds50 && (f & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID)) o.number("tas", r.tas);
    if (bds60 && (f & ZP_MODES_FLAG_BDS60_MACH_VALID)) o.number("mach", r.mach);
    if (mlat_position) {
        o.integer("track", r.mlat_heading);
        from_mlat.push_back("track");
    } else if (f & ZP_MODES_FLAG_HEADING_VALID) {
        o.integer("track", r.heading);
    } else if (bds50 && (f & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID)) {
        o.number("track", r.track_angle);
    }
    if (bds50 && (f & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID)) o.number("roll", r.roll);
    if (bds60 && (f & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID))
        o.number("mag_heading", r.magnetic_heading);
    if (mlat_position) {
        o.integer("baro_rate", r.mlat_vert_rate);
        from_mlat.push_back("baro_rate");
    } else if (f & ZP_MODES_FLAG_VERT_RATE_VALID) {
        o.integer("baro_rate", r.vert_rate);
    }
    if (f & ZP_MODES_FLAG_SQUAWK_VALID) o.text("squawk", r.squawk);
    if ((f & ZP_MODES_FLAG_CATEGORY_VALID) && r.category[0] != '\0') o.text("category", r.category);
    // A pressure of 0 is the message's "no value".
    if (bds40 && (f & ZP_MODES_FLAG_BDS40_BAROMETER_VALID) && r.barometer > 0)
        o.number("nav_qnh", r.barometer);
    // A target-state report without a selected altitude (raw 0) decodes to
    // 65504 ft, above the highest value the field can carry: no value.
    if (bds40 && (f & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID) &&
        r.selected_altitude != kNoSelectedAltitude)
        o.number("nav_altitude_mcp", r.selected_altitude);
    if (bds62 && (f & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID))
        o.number("nav_heading", r.target_heading);
    // seen_pos is clamped at 0, so a position time after mono_now shows 0.0 rather than a negative
    // age. It is rounded to tenths, so 3.26 s shows as 3.3.
    if (own_position || mlat_position) {
        o.number("lat", r.lat);
        o.number("lon", r.lon);
        o.tenths("seen_pos", std::max(0.0, mono_now - r.position_time));
        if (mlat_position) {
            from_mlat.push_back("lat");
            from_mlat.push_back("lon");
        }
    }
    // "mlat" is always written, as an empty array when no value came from multilateration.
    o.names("mlat", from_mlat);
    o.integer("messages", r.messages);
    o.tenths("seen", std::max(0.0, mono_now - r.last_seen_time));
    // OAT and wind appear only when their calculated-data flags are set on the record.
    if (r.calc_flags & ZP_AIRCRAFT_CALC_OAT) o.number("oat", r.oat);
    if (r.calc_flags & ZP_AIRCRAFT_CALC_WIND) {
        o.number("wd", r.wind_direction);
        o.number("ws", r.wind_speed);
    }
}

}  // namespace

// The lock is held only while rows are aged and copied; the records are changed in place by
// zp_aircraft_age_commb before each copy. The JSON text is written afterwards from the copies.
std::optional<std::string> zp_community_aircraft_json_at(zp_timestamp utc_now,
                                                         zp_timestamp mono_now, uint64_t messages) {
    try {
        std::vector<zp_community_row> rows;
        {
            zp_aircraft_table_lock guard;
            rows.reserve(zp_aircraft_count());
            // Walks the table's linked list through next until it reaches null.
            for (zp_aircraft *a = zp_aircraft_list_ptr(); a; a = a->next) {
                zp_aircraft_age_commb(a, mono_now);
                rows.push_back(zp_copy_row(a));
            }
        }
        std::string out;
        // The reservation is only an estimate of about 400 bytes per aircraft; the string still
        // grows as needed.
        out.reserve(64 + rows.size() * 400);
        {
            // The root object's closing brace is added when this block ends, before out is
            // returned.
            zp_members root(out);
            root.tenths("now", utc_now);
            root.integer("messages", static_cast<int64_t>(messages));
            root.name("aircraft");
            out += '[';
            for (size_t i = 0; i < rows.size(); ++i) {
                if (i) out += ',';
                zp_write_aircraft(out, rows[i], mono_now);
            }
            out += ']';
        }
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> zp_community_aircraft_json() {
    // The clock is read before the table is locked, as for /ajax/aircraft.
    zp_ntp_state_snapshot snapshot;
    zp_ntp_get_state_snapshot(&snapshot);
    // The message count is the sum of the packets counted before a rollover and the current total.
    const uint64_t messages = zp_data_stats.modes_packets_before_rollover.load() +
                              zp_data_stats.total_modes_packets.load();
    return zp_community_aircraft_json_at(snapshot.utc_timestamp, snapshot.monotonic_timestamp,
                                         messages);
}

// Lat and lon are written only when the user location is valid; history is always 0.
std::string zp_community_receiver_json() {
    std::string out;
    {
        zp_members o(out);
        char version[64];
        std::snprintf(version, sizeof version, "rudozori %0.1f.%i %s", ZP_CLIENT_VERSION_MAJOR,
                      ZP_CLIENT_BUILD_NUMBER, ZP_CLIENT_ARCHITECTURE);
        o.text("version", version);
        o.integer("refresh", ZP_COMMUNITY_REFRESH_MS);
        o.integer("history", 0);
        if (zp_user_location_is_valid()) {
            o.number("lat", zp_settings_get_user_latitude());
            o.number("lon", zp_settings_get_user_longitude());
        }
    }
    return out;
}
