// Command line of rudozori-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_format.h"

namespace zp_sim {

struct Options {
    int aircraft = 150;
    double lat = 51.4700, lon = -0.4543;
    double radius_nm = 250.0;
    bool horizon = true;  // aircraft beyond the radio horizon send nothing
    double antenna_height_ft = 30.0;
    double rate = 2000.0;  // frames/s; 0 = as fast as the consumer takes it
    Format format = Format::kBeast;
    int port = 30005;
    std::string bind = "127.0.0.1";
    uint64_t seed = 1;
    double duration = 0.0;  // seconds, 0 = forever
    uint64_t frames = 0;    // stop after this many frames, 0 = no limit
    double damage = 0.01;
    double garbage = 0.0005;
    std::string truth;  // ground-truth JSON path
    double truth_interval = 1.0;
    std::string output;                 // write to this file ("-" = stdout) instead of serving TCP
    std::optional<int64_t> start_time;  // UNIX seconds of simulated time 0 (SBS clock)
    bool quiet = false;
    bool help = false;
};

// Parses argv; on error returns nullopt and sets `error`.
std::optional<Options> parse_options(const std::vector<std::string> &args, std::string &error);
std::string usage_text();

}  // namespace zp_sim
