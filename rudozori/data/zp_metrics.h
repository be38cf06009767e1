// zp_metrics: the statistics for Prometheus, in its text exposition format
// (version 0.0.4), served on /metrics. Every value of the statistics document
// is here, written from the same snapshot (zp_stats_snapshot), plus what a
// monitoring system wants beside it: aircraft in view and with a position,
// the NTP offset and state, the upload channel and its failures, the uptime.
//
// The counters are the statistics record's, so they start again from 0 at the
// daily roll-over as they do in the statistics document; Prometheus's rate()
// and increase() take that for a counter reset.
//
// Locking: none of its own. Counting the aircraft takes the aircraft table
// mutex for one pass over the table; the text is written without it.
#pragma once

#include <cstddef>
#include <string>

#include "zp_data_stats.h"

inline constexpr const char *ZP_METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// What the aircraft table holds at one moment, counted as the web views show it.
struct zp_metrics_aircraft {
    size_t aircraft = 0;       // records in the table
    size_t with_position = 0;  // shown with a position (own or a recent MLAT one)
    size_t mlat = 0;           // of those, positioned by MLAT
};

// One pass over the table at mono_now (takes the aircraft mutex).
zp_metrics_aircraft zp_metrics_count_aircraft(zp_timestamp mono_now);

// The exposition text of a statistics snapshot and the aircraft counts.
std::string zp_metrics_text(const zp_stats_snapshot &stats, const zp_metrics_aircraft &aircraft);
// The same for this moment.
std::string zp_metrics_text();
