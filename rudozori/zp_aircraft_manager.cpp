#include "zp_aircraft_manager.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "data/zp_data_stats.h"
#include "ntp/zp_ntp_manager.h"
#include "zp_settings_manager.h"

std::mutex zp_aircraft_list_mutex;

// Arrival order: head (oldest) and tail (newest), null together.
static zp_aircraft *zp_aircraft_list = nullptr;
static zp_aircraft *zp_last_aircraft = nullptr;
// Owns the records; keyed by address.
namespace {
// The index of the table by address, owning the records: open addressing with
// linear probing in a power-of-two array kept at most half full. A look-up is
// usually one memory access, where a node-based map needs a bucket and a node:
// with frames taken a few times a second, those accesses miss the caches and
// dominate the cost of a frame.
class zp_address_index {
public:
    zp_aircraft *find(uint32_t key) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            const slot &s = slots_[i];
            if (!s.record) return nullptr;
            if (s.key == key) return s.record.get();
        }
    }

    // Takes record for key; nullptr (record dropped) when key is present.
    // Throws std::bad_alloc, with the index unchanged, when it cannot grow.
    zp_aircraft *insert(uint32_t key, std::unique_ptr<zp_aircraft> record) {
        if (find(key) != nullptr) return nullptr;
        if ((size_ + 1) * 2 > slots_.size()) grow();
        size_t i = home(key);
        while (slots_[i].record) i = (i + 1) & mask();
        slots_[i].key = key;
        slots_[i].record = std::move(record);
        ++size_;
        return slots_[i].record.get();
    }

    // Frees the record of key; false when there is none.
    bool erase(uint32_t key) {
        if (slots_.empty()) return false;
        size_t i = home(key);
        while (slots_[i].record && slots_[i].key != key) i = (i + 1) & mask();
        if (!slots_[i].record) return false;
        slots_[i].record.reset();
        --size_;
        // Pull later entries of the probe run back over the hole, so that no
        // look-up stops short of its key.
        for (size_t j = (i + 1) & mask(); slots_[j].record; j = (j + 1) & mask()) {
            const size_t k = home(slots_[j].key);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = std::move(slots_[j]);
            i = j;
        }
        return true;
    }

    void clear() {
        slots_.clear();
        size_ = 0;
        bits_ = 0;
    }

    size_t size() const { return size_; }

    void prefetch_slot(uint32_t key) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
    }

private:
    struct slot {
        uint32_t key = 0;
        std::unique_ptr<zp_aircraft> record;  // empty slot when null
    };

    size_t mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: the high bits of the product spread neighbouring
    // addresses over the array.
    size_t home(uint32_t key) const {
        return static_cast<size_t>(static_cast<uint32_t>(key * 2654435769u) >> (32 - bits_));
    }

    void grow() {
        const int bits = bits_ == 0 ? 6 : bits_ + 1;
        std::vector<slot> larger(size_t{1} << bits);
        std::swap(slots_, larger);
        bits_ = bits;
        for (slot &s : larger) {
            if (!s.record) continue;
            size_t i = home(s.key);
            while (slots_[i].record) i = (i + 1) & mask();
            slots_[i] = std::move(s);
        }
    }

    std::vector<slot> slots_;
    size_t size_ = 0;
    int bits_ = 0;
};
}  // namespace

static zp_address_index zp_aircraft_index;
// The last record found: one frame looks its aircraft up two or three times
// (known address, update, MLAT). Guarded by the mutex like the index; cleared
// whenever a record goes.
static zp_aircraft *zp_aircraft_last_found = nullptr;

void zp_aircraft_list_lock() {
    zp_aircraft_list_mutex.lock();
}
void zp_aircraft_list_unlock() {
    zp_aircraft_list_mutex.unlock();
}

bool zp_init_aircraft_manager() {
    // A clock jump makes every stored time meaningless: the NTP manager empties
    // the table through this hook.
    zp_ntp_on_clock_jump = zp_empty_aircraft_list;
    return true;
}

void zp_shutdown_aircraft_manager() {
    zp_ntp_on_clock_jump = nullptr;
}

namespace {
// The batch of this thread, if one is open: its clock reading.
thread_local bool zp_aircraft_batch_open = false;
thread_local zp_timestamp zp_aircraft_batch_time = 0;
}  // namespace

zp_aircraft_batch::zp_aircraft_batch() : lock_(zp_aircraft_list_mutex) {
    zp_aircraft_batch_time = zp_current_monotonic_time_secs();
    zp_aircraft_batch_open = true;
}

zp_aircraft_batch::~zp_aircraft_batch() { zp_aircraft_batch_open = false; }

zp_aircraft_table_lock::zp_aircraft_table_lock() : owns_(!zp_aircraft_batch_open) {
    if (owns_) zp_aircraft_list_mutex.lock();
}

zp_aircraft_table_lock::~zp_aircraft_table_lock() {
    if (owns_) zp_aircraft_list_mutex.unlock();
}

zp_timestamp zp_aircraft_frame_time() {
    return zp_aircraft_batch_open ? zp_aircraft_batch_time : zp_current_monotonic_time_secs();
}

static zp_aircraft *zp_find_aircraft_unlocked(uint32_t decimal_adshex, zp_aircraft **prev) {
    zp_aircraft *aircraft = zp_aircraft_last_found;
    if (aircraft == nullptr || aircraft->decimal_adshex != decimal_adshex) {
        aircraft = zp_aircraft_index.find(decimal_adshex);
        if (aircraft != nullptr) zp_aircraft_last_found = aircraft;
    }
    if (prev) *prev = aircraft ? aircraft->prev : nullptr;
    return aircraft;
}

zp_aircraft *zp_find_aircraft(uint32_t decimal_adshex, zp_aircraft **prev, bool lock) {
    if (!lock) return zp_find_aircraft_unlocked(decimal_adshex, prev);
    zp_aircraft_table_lock guard;
    return zp_find_aircraft_unlocked(decimal_adshex, prev);
}

// Asks for the cache lines that a frame reads and writes in a record.
static void zp_prefetch_record(const zp_aircraft *aircraft) {
    const char *record = reinterpret_cast<const char *>(aircraft);
    __builtin_prefetch(record, 1);
    __builtin_prefetch(record + 64, 1);
    __builtin_prefetch(record + 128, 1);
}

void zp_prefetch_aircraft(std::span<const zp_frame_hint> frames) {
    // Each pass reads what the one before asked for, by which time most of it
    // has arrived.
    for (const zp_frame_hint &frame : frames) zp_aircraft_index.prefetch_slot(frame.address);
    // The known records of the position frames, for the last pass.
    std::array<const zp_aircraft *, 512> positions;
    size_t position_count = 0;
    for (const zp_frame_hint &frame : frames) {
        const zp_aircraft *known = zp_aircraft_index.find(frame.address);
        if (known == nullptr) continue;
        zp_prefetch_record(known);
        if (!frame.position || position_count == positions.size()) continue;
        // The polar figures a position writes.
        __builtin_prefetch(&known->polar_bearing, 1);
        positions[position_count++] = known;
    }
    for (const zp_aircraft *known : std::span(positions.data(), position_count)) {
        // The list's ends, which the new point's append reads (the point's own
        // line is asked for when the frame is taken).
        if (const zp_lat_lon_list *list = known->position_list.get()) {
            const char *bytes = reinterpret_cast<const char *>(list);
            __builtin_prefetch(bytes, 1);
            __builtin_prefetch(bytes + sizeof(zp_lat_lon_list) - 1, 1);
        }
        // An aircraft stays in its polar cell from one position to the next,
        // nearly always.
        zp_stats_prefetch_polar_cell(zp_polar_bearing_index(known->polar_bearing),
                                     known->altitude / 1000);
    }
}

bool zp_add_aircraft(uint32_t decimal_adshex) {
    zp_aircraft_table_lock guard;
    if (zp_aircraft_last_found != nullptr && zp_aircraft_last_found->decimal_adshex == decimal_adshex)
        return false;
    if (zp_aircraft *known = zp_aircraft_index.find(decimal_adshex)) {
        // The frame's update looks it up again next, and reads the record's
        // first cache lines: asked for together now, they arrive in the time
        // of one miss rather than one after the other.
        zp_aircraft_last_found = known;
        zp_prefetch_record(known);
        return false;
    }
    zp_aircraft *aircraft = nullptr;
    try {
        aircraft = zp_aircraft_index.insert(decimal_adshex, std::make_unique<zp_aircraft>());
    } catch (const std::bad_alloc &) {
        return false;  // a later frame creates it
    }
    if (aircraft == nullptr) return false;
    aircraft->decimal_adshex = decimal_adshex;
    std::snprintf(aircraft->adshex, sizeof(aircraft->adshex), "%06X", decimal_adshex & 0xFFFFFFu);
    aircraft->prev = zp_last_aircraft;
    if (zp_last_aircraft) {
        zp_last_aircraft->next = aircraft;
    } else {
        zp_aircraft_list = aircraft;
    }
    zp_last_aircraft = aircraft;
    return true;
}

bool zp_remove_aircraft(uint32_t decimal_adshex) {
    zp_aircraft *aircraft = zp_aircraft_index.find(decimal_adshex);
    if (aircraft == nullptr) return false;
    if (aircraft->prev) {
        aircraft->prev->next = aircraft->next;
    } else {
        zp_aircraft_list = aircraft->next;
    }
    if (aircraft->next) {
        aircraft->next->prev = aircraft->prev;
    } else {
        zp_last_aircraft = aircraft->prev;
    }
    if (zp_aircraft_last_found == aircraft) zp_aircraft_last_found = nullptr;
    zp_aircraft_index.erase(decimal_adshex);  // frees the record and its flight path
    return true;
}

void zp_prune_aircraft_list_at(zp_timestamp now_monotonic, int timeout_secs) {
    const double timeout = timeout_secs;
    zp_aircraft *aircraft = zp_aircraft_list;
    while (aircraft) {
        zp_aircraft *next = aircraft->next;
        const double limit = now_monotonic - (aircraft->is_on_ground ? 2 * timeout : timeout);
        // Truncated toward zero: an aircraft 0.5 s inside the limit already goes.
        const double left = aircraft->last_seen_time - limit;
        if (static_cast<long long>(left) <= 0) zp_remove_aircraft(aircraft->decimal_adshex);
        aircraft = next;
    }
}

void zp_prune_aircraft_list() {
    zp_aircraft_table_lock guard;
    zp_prune_aircraft_list_at(zp_current_monotonic_time_secs(), zp_settings_get_aircraft_timeout());
}

void zp_empty_aircraft_list() {
    zp_aircraft_table_lock guard;
    zp_aircraft_list = nullptr;
    zp_last_aircraft = nullptr;
    zp_aircraft_last_found = nullptr;
    zp_aircraft_index.clear();
}

zp_aircraft *zp_aircraft_list_ptr() {
    return zp_aircraft_list;
}

size_t zp_aircraft_count() {
    return zp_aircraft_index.size();
}

// The values come from the MLAT server: a NaN or a number beyond int must not
// reach the conversion (undefined behaviour); they become 0 or the nearest int.
static int zp_truncate_to_int(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::clamp(value, -2147483648.0, 2147483647.0));
}

void zp_aircraft_update_mlat_results(uint32_t decimal_adshex, double lat, double lon,
                                     double altitude, double heading, double speed,
                                     double vert_rate, zp_timestamp timestamp) {
    zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr);
    if (!aircraft) return;
    if ((aircraft->bFlags & ZP_MODES_FLAG_POSITION_VALID) &&
        !(aircraft->bFlags & ZP_MODES_FLAG_MLAT)) {
        return;  // its own ADS-B position is better
    }
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
        return;  // no position at all
    }
    aircraft->mlat_altitude = zp_truncate_to_int(altitude);
    aircraft->mlat_heading = zp_truncate_to_int(heading);
    aircraft->mlat_speed = zp_truncate_to_int(speed);
    aircraft->mlat_vert_rate = zp_truncate_to_int(vert_rate);
    aircraft->mlat_seen_time = timestamp;
    zp_update_aircraft_position(aircraft, lat, lon, timestamp);
}

void zp_aircraft_set_mlat_tracking_state(uint32_t decimal_adshex, bool state) {
    if (zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr)) {
        aircraft->tracking_for_mlat = state;
    }
}

void zp_aircraft_set_mlat_clock_sync_tracking_state(uint32_t decimal_adshex, bool state) {
    if (zp_aircraft *aircraft = zp_find_aircraft_unlocked(decimal_adshex, nullptr)) {
        aircraft->tracking_for_mlat_clock_sync = state;
    }
}

void zp_aircraft_reset_all_mlat_tracking_states() {
    for (zp_aircraft *aircraft = zp_aircraft_list; aircraft; aircraft = aircraft->next) {
        aircraft->tracking_for_mlat = false;
        aircraft->tracking_for_mlat_clock_sync = false;
    }
}

// --- JSON views ----------------------------------------------------------------
//
// The web view is the busiest request of the local web server and the table is
// locked while it is read, which stalls the receive path. So the records are
// only copied under the lock (a compact snapshot: the shown fields, the texts
// in one buffer, the flight paths in one array) and the text is written after
// the lock is released, straight into one string. The member order and
// presence rules are written once (zp_web_members) and feed both that writer
// and the nlohmann value other documents embed.

namespace {

using ordered_json = nlohmann::ordered_json;

// Whole numbers are written without a fraction, as the service and the pages
// have always received them.
bool zp_is_whole(double value) {
    return std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15;
}

ordered_json zp_json_number(double value) {
    if (zp_is_whole(value)) return static_cast<int64_t>(value);
    return value;
}

// A monotonic time as whole UTC seconds.
struct zp_utc_clock {
    zp_timestamp utc_now;
    zp_timestamp mono_now;
    double exact(zp_timestamp t) const { return zp_monotonic_time_to_utc(t, mono_now, utc_now); }
    int64_t operator()(zp_timestamp t) const { return static_cast<int64_t>(std::floor(exact(t))); }
};

bool zp_fresh(zp_timestamp seen, zp_timestamp mono_now) {
    return seen != 0 && seen > mono_now - ZP_COMMB_MAX_AGE;
}

// Registers that have gone stale lose their flags in the record (and OAT and
// wind with 5,0 or 6,0). Caller holds the mutex.
void zp_age_commb(zp_aircraft *a, zp_timestamp mono_now) {
    if (!zp_fresh(a->bds40_seen_time, mono_now)) {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID | ZP_MODES_FLAG_BDS40_BAROMETER_VALID);
    }
    if (!zp_fresh(a->bds50_seen_time, mono_now)) {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
              ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID);
        a->calcFlags &= ~(ZP_AIRCRAFT_CALC_WIND | ZP_AIRCRAFT_CALC_OAT);
    }
    if (!zp_fresh(a->bds60_seen_time, mono_now)) {
        a->bFlags &=
            ~(ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID |
              ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MACH_VALID);
        a->calcFlags &= ~(ZP_AIRCRAFT_CALC_WIND | ZP_AIRCRAFT_CALC_OAT);
    }
    if (!zp_fresh(a->bds62_seen_time, mono_now)) {
        a->bFlags &= ~ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID;
    }
}

// The fields of one record both views show, copied after ageing.
struct zp_shown_fields {
    int bFlags;
    int calcFlags;
    int altitude, heading, vert_rate, speed;
    int mlat_altitude, mlat_heading, mlat_vert_rate, mlat_speed;
    bool is_on_ground;
    double lat, lon, polar_distance, polar_bearing;
    zp_timestamp position_time, mlat_seen_time, last_seen_time;
    zp_timestamp bds40_seen_time, bds50_seen_time, bds60_seen_time, bds62_seen_time;
    double bds40_selected_altitude, bds40_barometer;
    double bds50_roll_angle, bds50_track_angle, bds50_ground_speed, bds50_true_air_speed;
    double bds60_magnetic_heading, bds60_indicated_air_speed, bds60_mach;
    double bds62_target_heading;
    double oat, wind_speed, wind_direction;
};

zp_shown_fields zp_copy_shown_fields(const zp_aircraft *a) {
    return zp_shown_fields{
        a->bFlags,
        a->calcFlags,
        a->altitude,
        a->heading,
        a->vert_rate,
        a->speed,
        a->mlat_altitude,
        a->mlat_heading,
        a->mlat_vert_rate,
        a->mlat_speed,
        a->is_on_ground,
        a->position.lat,
        a->position.lon,
        a->polar_distance,
        a->polar_bearing,
        a->position.timestamp,
        a->mlat_seen_time,
        a->last_seen_time,
        a->bds40_seen_time,
        a->bds50_seen_time,
        a->bds60_seen_time,
        a->bds62_seen_time,
        a->bds40_selected_altitude,
        a->bds40_barometer,
        a->bds50_roll_angle,
        a->bds50_track_angle,
        a->bds50_ground_speed,
        a->bds50_true_air_speed,
        a->bds60_magnetic_heading,
        a->bds60_indicated_air_speed,
        a->bds60_mach,
        a->bds62_target_heading,
        a->oat,
        a->wind_speed,
        a->wind_direction,
    };
}

// The Comm-B members of both views, then OAT and wind.
template <class Sink>
void zp_commb_members(Sink &out, const zp_shown_fields &c, const zp_utc_clock &utc) {
    const int f = c.bFlags;
    if (zp_fresh(c.bds40_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID) {
            out.number("selected_altitude", c.bds40_selected_altitude);
        }
        if (f & ZP_MODES_FLAG_BDS40_BAROMETER_VALID) out.number("barometer", c.bds40_barometer);
        out.integer("bds40_seen_time", utc(c.bds40_seen_time));
    }
    if (zp_fresh(c.bds50_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID) out.number("roll_angle", c.bds50_roll_angle);
        if (f & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID) {
            out.number("track_angle", c.bds50_track_angle);
        }
        if (f & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID) {
            out.number("ground_speed", c.bds50_ground_speed);
        }
        if (f & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID) {
            out.number("true_air_speed", c.bds50_true_air_speed);
        }
        out.integer("bds50_seen_time", utc(c.bds50_seen_time));
    }
    if (zp_fresh(c.bds60_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID) {
            out.number("magnetic_heading", c.bds60_magnetic_heading);
        }
        if (f & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID) {
            out.number("indicated_air_speed", c.bds60_indicated_air_speed);
        }
        if (f & ZP_MODES_FLAG_BDS60_MACH_VALID) out.number("mach", c.bds60_mach);
        out.integer("bds60_seen_time", utc(c.bds60_seen_time));
    }
    if (zp_fresh(c.bds62_seen_time, utc.mono_now)) {
        if (f & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID) {
            out.number("target_heading", c.bds62_target_heading);
        }
        out.integer("bds62_seen_time", utc(c.bds62_seen_time));
    }
    if (c.calcFlags & ZP_AIRCRAFT_CALC_OAT) out.number("oat", c.oat);
    if (c.calcFlags & ZP_AIRCRAFT_CALC_WIND) {
        out.number("wind_speed", c.wind_speed);
        out.number("wind_direction", c.wind_direction);
    }
}

// Altitude, heading, vertical rate and speed, each when its flag is set.
template <class Sink>
void zp_kinematics_members(Sink &out, const zp_shown_fields &c) {
    if (c.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) out.integer("altitude", c.altitude);
    if (c.bFlags & ZP_MODES_FLAG_HEADING_VALID) out.integer("heading", c.heading);
    if (c.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) out.integer("vert_rate", c.vert_rate);
    if (c.bFlags & ZP_MODES_FLAG_SPEED_VALID) out.integer("speed", c.speed);
}

// --- snapshot of the web view ---

enum zp_web_text { ZP_CALLSIGN, ZP_SQUAWK, ZP_REG, ZP_FLIGHTNO, ZP_ROUTE, ZP_TYPE, ZP_CATEGORY };
constexpr int ZP_WEB_TEXTS = 7;

struct zp_web_row {
    char adshex[7];
    zp_shown_fields fields;
    size_t text_begin;  // in zp_web_snapshot::texts, the texts one after another
    uint16_t text_len[ZP_WEB_TEXTS];
    bool has_path;
    size_t path_begin;  // in zp_web_snapshot::points
    size_t path_len;
};

struct zp_web_snapshot {
    zp_utc_clock utc;
    bool include_flightpaths;
    std::vector<zp_web_row> rows;
    std::string texts;
    std::vector<zp_lat_lon> points;

    std::string_view text(const zp_web_row &r, zp_web_text which) const {
        size_t at = r.text_begin;
        for (int i = 0; i < which; ++i) at += r.text_len[i];
        return std::string_view(texts).substr(at, r.text_len[which]);
    }
};

void zp_append_text(zp_web_snapshot &s, zp_web_row &r, zp_web_text which, const char *field,
                    size_t width) {
    const size_t n = strnlen(field, width);
    s.texts.append(field, n);
    r.text_len[which] = static_cast<uint16_t>(n);
}

// The room the snapshot needs. Caller holds the mutex.
void zp_count_web_snapshot(bool include_flightpaths, size_t &rows, size_t &points) {
    rows = 0;
    points = 0;
    for (const zp_aircraft *a = zp_aircraft_list; a; a = a->next) {
        ++rows;
        if (include_flightpaths && a->position_list) points += a->position_list->points.size();
    }
}

// Makes room for that many records and points, the memory touched already.
void zp_prepare_web_snapshot(zp_web_snapshot &s, size_t rows, size_t points) {
    s.rows.resize(rows);
    s.rows.clear();  // keeps the capacity
    s.points.resize(points);
    s.points.clear();
    s.texts.resize(rows * 32);
    s.texts.clear();
}

// Ages the records and copies what the view shows. Caller holds the mutex.
void zp_capture_web_snapshot(zp_web_snapshot &s) {
    size_t rows = 0;
    size_t points = 0;
    zp_count_web_snapshot(s.include_flightpaths, rows, points);
    s.rows.reserve(rows);
    s.points.reserve(points);
    s.texts.reserve(rows * 32);
    for (zp_aircraft *a = zp_aircraft_list; a; a = a->next) {
        zp_age_commb(a, s.utc.mono_now);
        zp_web_row &r = s.rows.emplace_back();
        std::memcpy(r.adshex, a->adshex, sizeof(r.adshex) - 1);
        r.adshex[sizeof(r.adshex) - 1] = '\0';
        r.fields = zp_copy_shown_fields(a);
        r.text_begin = s.texts.size();
        zp_append_text(s, r, ZP_CALLSIGN, a->callsign, sizeof(a->callsign));
        zp_append_text(s, r, ZP_SQUAWK, a->squawk_string, sizeof(a->squawk_string));
        zp_append_text(s, r, ZP_REG, a->reg, sizeof(a->reg));
        zp_append_text(s, r, ZP_FLIGHTNO, a->flightno, sizeof(a->flightno));
        zp_append_text(s, r, ZP_ROUTE, a->route, sizeof(a->route));
        zp_append_text(s, r, ZP_TYPE, a->type, sizeof(a->type));
        zp_append_text(s, r, ZP_CATEGORY, a->category_string, sizeof(a->category_string));
        r.has_path = s.include_flightpaths && a->position_list;
        r.path_begin = s.points.size();
        r.path_len = 0;
        if (r.has_path) {
            const auto &path = a->position_list->points;
            s.points.insert(s.points.end(), path.begin(), path.end());
            r.path_len = path.size();
        }
    }
}

// The members of one aircraft in the web view, in their order.
template <class Sink>
void zp_web_members(Sink &out, const zp_web_snapshot &s, const zp_web_row &r) {
    const zp_utc_clock &utc = s.utc;
    const zp_shown_fields &c = r.fields;
    const int f = c.bFlags;
    if (f & ZP_MODES_FLAG_CALLSIGN_VALID) out.text("callsign", s.text(r, ZP_CALLSIGN));
    if (f & ZP_MODES_FLAG_POSITION_VALID) {
        out.boolean("is_mlat", false);
        zp_kinematics_members(out, c);
        out.number("lat", c.lat);
        out.number("lon", c.lon);
        if (c.polar_distance != 0) {
            out.number("polar_distance", c.polar_distance);
            out.number("polar_bearing", c.polar_bearing);
        }
    } else if (c.mlat_seen_time != 0 && c.mlat_seen_time > utc.mono_now - ZP_MLAT_MAX_AGE) {
        out.boolean("is_mlat", true);
        out.number("lat", c.lat);
        out.number("lon", c.lon);
        out.integer("altitude", (f & ZP_MODES_FLAG_ALTITUDE_VALID) ? c.altitude : c.mlat_altitude);
        out.integer("heading", c.mlat_heading);
        out.integer("vert_rate", c.mlat_vert_rate);
        out.integer("speed", c.mlat_speed);
    } else {
        out.boolean("is_mlat", false);
        zp_kinematics_members(out, c);
    }
    if (f & ZP_MODES_FLAG_SQUAWK_VALID) out.text("squawk", s.text(r, ZP_SQUAWK));
    out.text("reg", s.text(r, ZP_REG));
    out.text("flightno", s.text(r, ZP_FLIGHTNO));
    out.text("route", s.text(r, ZP_ROUTE));
    out.text("type", s.text(r, ZP_TYPE));
    out.text("category", s.text(r, ZP_CATEGORY));
    out.boolean("is_on_ground", c.is_on_ground);
    out.integer("last_seen_time", utc(c.last_seen_time));
    out.integer("age", static_cast<int64_t>(std::floor(utc.utc_now - utc.exact(c.last_seen_time))));
    if (c.position_time != 0) out.integer("pos_update_time", utc(c.position_time));
    zp_commb_members(out, c, utc);
    if (r.has_path) out.path("flightpath", s.points.data() + r.path_begin, r.path_len, utc);
}

// --- nlohmann values ---

ordered_json zp_flightpath_json(const zp_lat_lon *points, size_t count, const zp_utc_clock &utc) {
    ordered_json array = ordered_json::array();
    array.get_ref<ordered_json::array_t &>().reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const zp_lat_lon &p = points[i];
        array.push_back(ordered_json::array(
            {zp_json_number(p.lat), zp_json_number(p.lon), p.altitude, p.speed, utc(p.timestamp)}));
    }
    return array;
}

// Appends a member whose name the object does not have yet. The ordered map
// would search its members for the name first, one by one; the views know
// their names are unique (addresses, fixed member lists), so they skip that.
void zp_append_member(ordered_json &o, std::string key, ordered_json value) {
    auto &members =
        static_cast<ordered_json::object_t::Container &>(o.get_ref<ordered_json::object_t &>());
    members.emplace_back(std::move(key), std::move(value));
}

// Members added to an ordered_json object: appended when every name is
// written once (the web view), else set by name (a later value replaces an
// earlier one in its place).
struct zp_json_sink {
    ordered_json &o;
    bool unique_names;
    void set(const char *key, ordered_json v) {
        if (unique_names) {
            zp_append_member(o, key, std::move(v));
        } else {
            o[key] = std::move(v);
        }
    }
    void number(const char *key, double v) { set(key, zp_json_number(v)); }
    void integer(const char *key, int64_t v) { set(key, v); }
    void boolean(const char *key, bool v) { set(key, v); }
    void text(const char *key, std::string_view v) { set(key, std::string(v)); }
    void path(const char *key, const zp_lat_lon *p, size_t n, const zp_utc_clock &utc) {
        set(key, zp_flightpath_json(p, n, utc));
    }
};

std::string zp_serialize(const ordered_json &value) {
    // Texts from the air or cut to their field width may not be valid UTF-8.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string zp_fixed_text(const char *field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// --- the text writer ---
// Numbers and texts come out exactly as the nlohmann dump above writes them.

// Into a buffer of at least 64 free bytes; returns the end.
char *zp_format_int(char *at, int64_t v) {
    return std::to_chars(at, at + 24, v).ptr;
}

char *zp_format_number(char *at, double v) {
    if (zp_is_whole(v)) return zp_format_int(at, static_cast<int64_t>(v));
    if (!std::isfinite(v)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    // The library's own shortest round-trip conversion, so that the digits
    // match its dump.
    return nlohmann::detail::to_chars(at, at + 64, v);
}

void zp_put_int(std::string &out, int64_t v) {
    char buffer[64];
    out.append(buffer, static_cast<size_t>(zp_format_int(buffer, v) - buffer));
}

void zp_put_number(std::string &out, double v) {
    char buffer[64];
    out.append(buffer, static_cast<size_t>(zp_format_number(buffer, v) - buffer));
}

void zp_put_text(std::string &out, std::string_view v) {
    const bool plain = std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out.append(v);
        out += '"';
        return;
    }
    // Escapes and bytes that are not UTF-8 are rare: the library handles them.
    out += zp_serialize(ordered_json(std::string(v)));
}

void zp_put_path(std::string &out, const zp_lat_lon *points, size_t count,
                 const zp_utc_clock &utc) {
    out += '[';
    // A point is at most 2 * 24 + 3 * 20 characters: formatted in a buffer and
    // appended at once (the path is most of the document).
    char buffer[5 * 64];
    for (size_t i = 0; i < count; ++i) {
        const zp_lat_lon &p = points[i];
        char *at = buffer;
        if (i) *at++ = ',';
        *at++ = '[';
        at = zp_format_number(at, p.lat);
        *at++ = ',';
        at = zp_format_number(at, p.lon);
        *at++ = ',';
        at = zp_format_int(at, p.altitude);
        *at++ = ',';
        at = zp_format_int(at, p.speed);
        *at++ = ',';
        at = zp_format_int(at, utc(p.timestamp));
        *at++ = ']';
        out.append(buffer, static_cast<size_t>(at - buffer));
    }
    out += ']';
}

// Members written into an object already opened in the text.
struct zp_text_sink {
    std::string &out;
    bool first = true;
    void key(const char *k) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += k;
        out += "\":";
    }
    void number(const char *k, double v) {
        key(k);
        zp_put_number(out, v);
    }
    void integer(const char *k, int64_t v) {
        key(k);
        zp_put_int(out, v);
    }
    void boolean(const char *k, bool v) {
        key(k);
        out += v ? "true" : "false";
    }
    void text(const char *k, std::string_view v) {
        key(k);
        zp_put_text(out, v);
    }
    void path(const char *k, const zp_lat_lon *p, size_t n, const zp_utc_clock &utc) {
        key(k);
        zp_put_path(out, p, n, utc);
    }
};

std::string zp_receiver_coordinate(double degrees) {
    char text[64];
    std::snprintf(text, sizeof(text), "%0.5f", degrees);
    return text;
}

std::string zp_write_web_view(const zp_web_snapshot &s) {
    std::string out;
    out.reserve(128 + s.rows.size() * 640 + s.points.size() * 48);
    out += "{\"user\":";
    {
        out += '{';
        zp_text_sink user{out};
        user.text("user_lat", zp_receiver_coordinate(zp_settings_get_user_latitude()));
        user.text("user_lon", zp_receiver_coordinate(zp_settings_get_user_longitude()));
        user.number("user_time", s.utc.utc_now);
        out += '}';
    }
    out += ",\"aircraft\":{";
    bool first = true;
    for (const zp_web_row &r : s.rows) {
        if (!first) out += ',';
        first = false;
        zp_put_text(out, r.adshex);
        out += ":{";
        zp_text_sink members{out};
        zp_web_members(members, s, r);
        out += '}';
    }
    out += "}}";
    return out;
}

ordered_json zp_aircraft_server_json(zp_aircraft *a, const zp_utc_clock &utc) {
    ordered_json o = ordered_json::object();
    const int f = a->bFlags;
    const bool mlat = f & ZP_MODES_FLAG_MLAT;
    zp_json_sink sink{o, false};
    if (mlat) {
        o["vis_flag"] = 13;
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
        o["altitude"] = a->mlat_altitude;
        o["heading"] = a->mlat_heading;
        o["vert_rate"] = a->mlat_vert_rate;
        o["speed"] = a->mlat_speed;
    } else {
        zp_kinematics_members(sink, zp_copy_shown_fields(a));
    }
    if (f & ZP_MODES_FLAG_CALLSIGN_VALID)
        o["callsign"] = zp_fixed_text(a->callsign, sizeof(a->callsign));
    if (f & ZP_MODES_FLAG_SQUAWK_VALID)
        o["squawk"] = zp_fixed_text(a->squawk_string, sizeof(a->squawk_string));
    if (f & ZP_MODES_FLAG_CATEGORY_VALID)
        o["category"] = zp_fixed_text(a->category_string, sizeof(a->category_string));
    if (f & ZP_MODES_FLAG_AIR_GROUND_VALID) o["is_on_ground"] = a->is_on_ground;
    if (f & ZP_MODES_FLAG_POSITION_VALID) {
        o["lat"] = zp_json_number(a->position.lat);
        o["lon"] = zp_json_number(a->position.lon);
    }
    o["has_server_metadata"] = a->has_server_metadata;
    zp_age_commb(a, utc.mono_now);
    zp_commb_members(sink, zp_copy_shown_fields(a), utc);
    o["last_seen_time"] = utc(a->last_seen_time);
    if (mlat) {
        o["pos_update_time"] = utc(a->mlat_seen_time);
    } else if (a->position.timestamp != 0) {
        o["pos_update_time"] = utc(a->position.timestamp);
    }
    o["messages"] = a->messages;
    return o;
}

zp_aircraft *zp_find_by_adshex(const char *adshex) {
    if (!adshex || strnlen(adshex, 6) < 6) return nullptr;
    uint32_t address = 0;
    auto [end, ec] = std::from_chars(adshex, adshex + 6, address, 16);
    if (ec != std::errc() || end != adshex + 6) return nullptr;
    zp_aircraft *a = zp_find_aircraft_unlocked(address, nullptr);
    return a && std::strncmp(a->adshex, adshex, 6) == 0 ? a : nullptr;
}

}  // namespace

void zp_aircraft_age_commb(zp_aircraft *aircraft, zp_timestamp mono_now) {
    zp_age_commb(aircraft, mono_now);
}

nlohmann::ordered_json zp_aircraft_json_at(bool include_flightpaths, zp_timestamp utc_now,
                                           zp_timestamp mono_now) {
    zp_web_snapshot s{{utc_now, mono_now}, include_flightpaths, {}, {}, {}};
    zp_capture_web_snapshot(s);
    ordered_json root = ordered_json::object();
    ordered_json user = ordered_json::object();
    user["user_lat"] = zp_receiver_coordinate(zp_settings_get_user_latitude());
    user["user_lon"] = zp_receiver_coordinate(zp_settings_get_user_longitude());
    user["user_time"] = zp_json_number(utc_now);
    root["user"] = std::move(user);
    ordered_json aircraft = ordered_json::object();
    aircraft.get_ref<ordered_json::object_t &>().reserve(s.rows.size());
    for (const zp_web_row &r : s.rows) {
        ordered_json o = ordered_json::object();
        zp_json_sink members{o, true};
        zp_web_members(members, s, r);
        zp_append_member(aircraft, r.adshex, std::move(o));
    }
    root["aircraft"] = std::move(aircraft);
    return root;
}

nlohmann::ordered_json zp_aircraft_json(bool include_flightpaths) {
    zp_ntp_state_snapshot snapshot;
    zp_ntp_get_state_snapshot(&snapshot);
    return zp_aircraft_json_at(include_flightpaths, snapshot.utc_timestamp,
                               snapshot.monotonic_timestamp);
}

std::optional<std::string> zp_aircraft_json_string_at(bool include_flightpaths,
                                                      zp_timestamp utc_now, zp_timestamp mono_now) {
    try {
        zp_web_snapshot s{{utc_now, mono_now}, include_flightpaths, {}, {}, {}};
        // The memory is taken and touched before the copy, with the table
        // unlocked: with long flight paths its page faults would otherwise
        // make most of the time the table is held.
        size_t rows = 0;
        size_t points = 0;
        {
            zp_aircraft_table_lock guard;
            zp_count_web_snapshot(include_flightpaths, rows, points);
        }
        zp_prepare_web_snapshot(s, rows + rows / 8, points + points / 8);
        {
            zp_aircraft_table_lock guard;
            zp_capture_web_snapshot(s);
        }
        return zp_write_web_view(s);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> zp_aircraft_json_string(bool include_flightpaths) {
    // The NTP state is read before the table is locked: the lock is held only
    // for copying the records.
    zp_ntp_state_snapshot snapshot;
    zp_ntp_get_state_snapshot(&snapshot);
    return zp_aircraft_json_string_at(include_flightpaths, snapshot.utc_timestamp,
                                      snapshot.monotonic_timestamp);
}

nlohmann::ordered_json zp_aircraft_json_server(zp_timestamp since_ts, zp_timestamp current_ts,
                                               zp_timestamp current_monotonic_ts) {
    const zp_utc_clock utc{current_ts, current_monotonic_ts};
    ordered_json root = ordered_json::object();
    for (zp_aircraft *a = zp_aircraft_list; a; a = a->next) {
        // A handful of messages may be noise that happened to pass the parity check.
        if (a->last_seen_time < since_ts || a->messages <= 5) continue;
        zp_append_member(root, a->adshex, zp_aircraft_server_json(a, utc));
    }
    return root;
}

std::optional<std::string> zp_aircraft_flightpath_json_string_at(const char *adshex,
                                                                 zp_timestamp utc_now,
                                                                 zp_timestamp mono_now) {
    try {
        std::vector<zp_lat_lon> points;
        {
            zp_aircraft_table_lock guard;
            zp_aircraft *a = zp_find_by_adshex(adshex);
            if (!a || !a->position_list) return std::nullopt;
            points.assign(a->position_list->points.begin(), a->position_list->points.end());
        }
        std::string out;
        out.reserve(2 + points.size() * 48);
        zp_put_path(out, points.data(), points.size(), zp_utc_clock{utc_now, mono_now});
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> zp_aircraft_flightpath_json_string(const char *adshex) {
    // Both clocks read outside the aircraft lock: the NTP lock may follow it, but
    // there is no need to hold it that long.
    const zp_timestamp mono_now = zp_current_monotonic_time_secs();
    const zp_timestamp utc_now = zp_ntp_current_utc_time_secs();
    return zp_aircraft_flightpath_json_string_at(adshex, utc_now, mono_now);
}
