/*
 * Renders the client's statistics as text in the Prometheus exposition format, a HELP and a TYPE
 * line per family followed by its samples. The no-argument zp_metrics_text takes one statistics
 * snapshot and counts aircraft under the table lock, using that snapshot's monotonic time. It
 * passes both to the two-argument overload, which writes every family through zp_exposition into
 * one string. Inside zp_exposition, family() must come before that family's sample() calls,
 * because each sample line starts with the name family() stored.
 */
#include "zp_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "../inc/zp_helpers.h"
#include "../ntp/zp_ntp_manager.h"
#include "../zp_aircraft_manager.h"

namespace {

// Converts the stored farthest distance to metres; 100 nm becomes 185200 m.
constexpr double ZP_METRES_PER_NAUTICAL_MILE = 1852.0;

// Writes the families one after another: a family's HELP and TYPE lines, then
// its samples.
class zp_exposition {
  public:
    // Keeps a reference to out and only appends to it, so the string must outlive the writer.
    explicit zp_exposition(std::string &out) : out_(out) {}

    // name_ is only a view of the given name, so that text must stay alive until the next family()
    // call; every sample until then is written under this name.
    void family(std::string_view name, const char *type, std::string_view help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        escaped(help, false);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // An empty label makes sample_start write only the name and a space, giving a line such as
    // "rudozori_aircraft 12".
    void sample(uint64_t value) { sample({}, {}, value); }
    void sample(double value) { sample({}, {}, value); }
    // The value's type picks the overload: callers wrap counts in uint64_t{...} to get integer
    // text, while a double goes through number().
    void sample(std::string_view label, std::string_view label_value, uint64_t value) {
        sample_start(label, label_value);
        integer(value);
        out_ += '\n';
    }
    void sample(std::string_view label, std::string_view label_value, double value) {
        sample_start(label, label_value);
        number(value);
        out_ += '\n';
    }

    // A family with one sample.
    void counter(std::string_view name, std::string_view help, uint64_t value) {
        family(name, "counter", help);
        sample(value);
    }
    void gauge(std::string_view name, std::string_view help, double value) {
        family(name, "gauge", help);
        sample(value);
    }
    void gauge(std::string_view name, std::string_view help, uint64_t value) {
        family(name, "gauge", help);
        sample(value);
    }

  private:
    // With label "channel" and value "mlat", this writes the family name followed by
    // {channel="mlat"} and a space, escaping the value's backslashes, line feeds and quotes.
    void sample_start(std::string_view label, std::string_view label_value) {
        out_ += name_;
        if (label.empty()) {
            out_ += ' ';
            return;
        }
        out_ += '{';
        out_ += label;
        out_ += "=\"";
        escaped(label_value, true);
        out_ += "\"} ";
    }
    // Help texts escape backslash and line feed; label values the double quote too.
    void escaped(std::string_view text, bool quote) {
        for (char c : text) {
            if (c == '\\')
                out_ += "\\\\";
            else if (c == '\n')
                out_ += "\\n";
            else if (quote && c == '"')
                out_ += "\\\"";
            else
                out_ += c;
        }
    }
    // 24 bytes are enough, because the largest uint64_t has 20 decimal digits.
    void integer(uint64_t value) {
        char text[24];
        out_.append(text,
                    static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
    }
    // NaN and the infinities are written as NaN, +Inf and -Inf, the exposition format's spellings,
    // rather than left to to_chars.
    void number(double value) {
        if (std::isnan(value)) {
            out_ += "NaN";
        } else if (std::isinf(value)) {
            out_ += value > 0 ? "+Inf" : "-Inf";
        } else {
            // The shortest text that reads back as the same double.
            char text[32];
            out_.append(text, static_cast<size_t>(
                                  std::to_chars(text, text + sizeof text, value).ptr - text));
        }
    }
    std::string &out_;
    std::string_view name_;
};

// Pairs a channel label with pointers to members of zp_stats_snapshot, so one loop can read a
// different pair of byte counters for each row through s.*c.bytes_in.
struct zp_channel {
    const char *name;
    uint64_t zp_stats_snapshot::*bytes_in;
    uint64_t zp_stats_snapshot::*bytes_out;
};

// The order of the rows sets the order of the samples, and the "service" label reads the
// master_server counters.
constexpr zp_channel ZP_CHANNELS[] = {
    {"receiver", &zp_stats_snapshot::receiver_bytes_in, &zp_stats_snapshot::receiver_bytes_out},
    {"service", &zp_stats_snapshot::master_server_bytes_in,
     &zp_stats_snapshot::master_server_bytes_out},
    {"mlat", &zp_stats_snapshot::mlat_bytes_in, &zp_stats_snapshot::mlat_bytes_out},
    {"web", &zp_stats_snapshot::local_server_bytes_in, &zp_stats_snapshot::local_server_bytes_out},
};

}  // namespace

// Counts every aircraft in the list. An aircraft counts as having a position when its position
// flag is set, or otherwise when its mlat_seen_time is non-zero and newer than mono_now minus
// ZP_MLAT_MAX_AGE. Only the second case adds to mlat, so an aircraft with a valid flagged position
// is never counted as mlat.
zp_metrics_aircraft zp_metrics_count_aircraft(zp_timestamp mono_now) {
    zp_metrics_aircraft counts;
    // The lock is held for the whole walk along the next pointers and released when guard leaves
    // scope.
    zp_aircraft_table_lock guard;
    for (const zp_aircraft *a = zp_aircraft_list_ptr(); a; a = a->next) {
        ++counts.aircraft;
        if (a->bFlags & ZP_MODES_FLAG_POSITION_VALID) {
            ++counts.with_position;
        } else if (a->mlat_seen_time != 0 && a->mlat_seen_time > mono_now - ZP_MLAT_MAX_AGE) {
            ++counts.with_position;
            ++counts.mlat;
        }
    }
    return counts;
}

// Reads only its arguments and build constants, so any snapshot and any aircraft counts can be
// rendered.
std::string zp_metrics_text(const zp_stats_snapshot &s, const zp_metrics_aircraft &aircraft) {
    std::string out;
    out.reserve(8192);
    zp_exposition m(out);

    // The major version is printed with one decimal, so a major of 5.0 with build 41 gives
    // "5.0.41" followed by the architecture.
    char version[64];
    std::snprintf(version, sizeof version, "%0.1f.%i %s", ZP_CLIENT_VERSION_MAJOR,
                  ZP_CLIENT_BUILD_NUMBER, ZP_CLIENT_ARCHITECTURE);
    m.family("rudozori_info", "gauge", "Always 1; the label names the client version.");
    m.sample("version", version, uint64_t{1});
    m.gauge("rudozori_start_time_seconds", "When the client started, Unix seconds.",
            s.executable_start_time);
    m.gauge("rudozori_uptime_seconds", "Seconds since the client started.",
            s.utc_now - s.executable_start_time);
    m.gauge("rudozori_statistics_day_seconds",
            "Seconds since the daily roll-over of the statistics; the counters start again "
            "from 0 then.",
            uint64_t{s.stat_collection_age});

    m.counter("rudozori_modes_messages_total", "Mode S messages received since the roll-over.",
              s.total_modes_packets);
    m.family("rudozori_modes_messages_by_type_total", "counter",
             "Mode S messages received since the roll-over, by downlink format.");
    // Writes one sample per element of total_modes_types, labelled df0, df1 and so on by index.
    for (size_t df = 0; df < s.total_modes_types.size(); ++df) {
        const std::string type = "df" + std::to_string(df);
        m.sample("type", type, s.total_modes_types[df]);
    }
    m.gauge("rudozori_modes_messages_per_second", "Mode S messages received in the last second.",
            s.total_modes_packets_ps);
    m.gauge("rudozori_modes_messages_previous_day",
            "Mode S messages received on the day before the roll-over.",
            s.prev_total_modes_packets);
    m.counter("rudozori_modeac_messages_total", "Mode A/C replies received since the roll-over.",
              s.total_modeac_packets);
    m.gauge("rudozori_modeac_messages_per_second", "Mode A/C replies received in the last second.",
            s.total_modeac_packets_ps);
    m.gauge("rudozori_modeac_messages_previous_day",
            "Mode A/C replies received on the day before the roll-over.",
            s.prev_total_modeac_packets);
    m.counter("rudozori_modes_crc_bad_total",
              "Mode S frames refused (bad parity, bad length) since the roll-over.",
              s.total_modes_crc_bad);
    m.counter("rudozori_modes_crc_corrected_total",
              "Mode S frames whose parity error was corrected, since the roll-over.",
              s.total_modes_crc_corrected);

    // Both byte families take their samples from the same ZP_CHANNELS rows, so the two carry the
    // same labels in the same order.
    m.family("rudozori_received_bytes_total", "counter",
             "Bytes read since the roll-over, by channel (receiver, service, mlat, web).");
    for (const zp_channel &c : ZP_CHANNELS) m.sample("channel", c.name, s.*c.bytes_in);
    m.family("rudozori_sent_bytes_total", "counter",
             "Bytes written since the roll-over, by channel (receiver, service, mlat, web).");
    for (const zp_channel &c : ZP_CHANNELS) m.sample("channel", c.name, s.*c.bytes_out);
    m.gauge("rudozori_receiver_received_bytes_per_second",
            "Bytes read from the receiver in the last second.", s.receiver_bytes_in_ps);
    m.gauge("rudozori_receiver_sent_bytes_per_second",
            "Bytes written to the receiver in the last second.", s.receiver_bytes_out_ps);
    m.gauge("rudozori_service_sent_bytes_previous_day",
            "Bytes written to the service on the day before the roll-over.",
            s.prev_master_server_bytes_out);

    m.gauge("rudozori_aircraft", "Aircraft in the table.", uint64_t{aircraft.aircraft});
    m.gauge("rudozori_aircraft_with_position", "Aircraft shown with a position.",
            uint64_t{aircraft.with_position});
    m.gauge("rudozori_aircraft_mlat", "Aircraft shown with a position from multilateration.",
            uint64_t{aircraft.mlat});
    m.gauge("rudozori_farthest_range_meters",
            "Farthest distance at which a position was received since the roll-over.",
            s.farthest_distance_nm * ZP_METRES_PER_NAUTICAL_MILE);

    m.gauge("rudozori_upload_streaming",
            "1 while aircraft are uploaded over the TLS stream, 0 while by HTTP posts.",
            uint64_t{s.upload_streaming ? 1u : 0u});
    // The failure count is converted to double, so it is written by number() rather than as
    // integer text.
    m.gauge("rudozori_upload_consecutive_failures",
            "Uploads that failed in a row on the current upload channel.",
            static_cast<double>(s.total_send_failures));
    // A negative count is clamped to 0 before the unsigned conversion; otherwise it would wrap to
    // a huge uint64_t.
    m.counter("rudozori_http_uploads_total", "HTTP uploads sent since the start.",
              static_cast<uint64_t>(std::max<int32_t>(s.total_overview_packets_sent, 0)));
    m.counter("rudozori_http_upload_bytes_total", "Bytes of the HTTP uploads sent since the start.",
              s.total_overview_bytes_sent);
    m.counter("rudozori_http_upload_aircraft_total",
              "Aircraft records in the HTTP uploads sent since the start.",
              s.total_overview_positions_sent);

    // Writes one sample per state: the one matching the snapshot's ntp_sync_state is 1 and the
    // others are 0.
    m.family("rudozori_ntp_sync_state", "gauge",
             "1 for the state of the NTP-corrected clock: untrusted (no answer yet), unsynced "
             "(the system clock is used) or synced.");
    m.sample("state", "untrusted",
             uint64_t{s.ntp_sync_state == ZP_NTP_SYNC_STATE_UNTRUSTED ? 1u : 0u});
    m.sample("state", "unsynced",
             uint64_t{s.ntp_sync_state == ZP_NTP_SYNC_STATE_UNSYNCED ? 1u : 0u});
    m.sample("state", "synced", uint64_t{s.ntp_sync_state == ZP_NTP_SYNC_STATE_SYNCED ? 1u : 0u});
    m.gauge("rudozori_ntp_offset_seconds",
            "Seconds added to the system clock to get NTP time, at the last good answer.",
            s.ntp_offset_secs);
    m.gauge("rudozori_ntp_round_trip_seconds", "Round-trip delay of the last good NTP exchange.",
            s.ntp_round_trip_secs);
    return out;
}

// The snapshot is taken before the aircraft lock, and its mono_now is reused, so the mlat age test
// measures from the moment the statistics describe.
std::string zp_metrics_text() {
    const zp_stats_snapshot stats = zp_stats_take_snapshot();
    return zp_metrics_text(stats, zp_metrics_count_aircraft(stats.mono_now));
}
