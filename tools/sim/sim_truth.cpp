/*
 * Builds a JSON snapshot of a generator's world (time, frame count, seed, receiver, airport,
 * weather and one entry per aircraft keyed by its address) and saves it through a temporary file
 * and a rename. truth_json reaches the generator only through a const reference; write_truth
 * serialises its result.
 */
#include "sim_truth.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "sim_modes.h"

namespace zp_sim {
namespace {

// Rounded to `step` (a power of ten), printed without binary noise.
double round_to(double v, double step) {
    // Dividing by a whole-number inverse rather than multiplying by `step` gives the nearest
    // double to the decimal: 12.34567 at 0.001 becomes round(12345.67) = 12346, then 12346 / 1000
    // = 12.346.
    double inv = std::round(1.0 / step);
    return std::round(v * inv) / inv;
}

// Only the low 24 bits are printed, as six zero-padded lowercase hex digits; the buffer holds
// those six plus the terminator.
std::string hex6(uint32_t address) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06x", address & 0xFFFFFF);
    return buf;
}

}  // namespace

nlohmann::ordered_json truth_json(const Generator &g) {
    using nlohmann::ordered_json;
    const World &w = g.world();
    const WorldConfig &c = w.config();
    ordered_json j;
    j["sim_time"] = round_to(g.now(), 0.001);
    // Counts the generator's frames so far.
    j["frames"] = g.frames();
    j["seed"] = c.seed;
    j["receiver"] = {{"lat", c.receiver_lat}, {"lon", c.receiver_lon}};
    if (c.radio_horizon) {
        j["antenna_height_ft"] = c.antenna_height_ft;
    } else {
        j["antenna_height_ft"] = nullptr;  // no radio horizon: every aircraft is heard
    }
    j["airport"] = {{"lat", round_to(w.airport_lat(), 1e-6)},
                    {"lon", round_to(w.airport_lon(), 1e-6)},
                    {"elevation_ft", w.airport_elevation_ft()}};
    const Weather &wx = w.weather();
    j["weather"] = {{"wind_from_deg_surface", round_to(wx.wind_from_deg, 0.1)},
                    {"wind_surface_kt", round_to(wx.wind_surface_kt, 0.1)},
                    {"wind_jet_kt", round_to(wx.wind_jet_kt, 0.1)},
                    {"isa_deviation_k", round_to(wx.isa_deviation_k, 0.1)},
                    {"qnh_hpa", wx.qnh_hpa},
                    {"declination_deg", wx.declination_deg}};

    // Keys are the hex addresses, and ordered_json keeps insertion order, so aircraft appear in
    // world order.
    ordered_json list = ordered_json::object();
    for (const Aircraft &a : w.aircraft()) {
        ordered_json e;
        e["callsign"] = a.callsign;
        // Squawks hold octal digits as hex nibbles, so printing in hex reproduces the code: 0x7000
        // prints as "7000". Zero means no squawk and becomes null.
        if (a.squawk) {
            char sq[8];
            std::snprintf(sq, sizeof sq, "%04X", a.squawk);
            e["squawk"] = sq;
        } else {
            e["squawk"] = nullptr;
        }
        // Altitude as the aircraft's coding (25 ft or Gillham) would carry it; INT_MIN from the
        // encoder means it cannot be encoded and becomes null.
        int alt = altitude_as_encoded(static_cast<int>(std::lround(a.alt_ft)), a.q25);
        if (alt == INT_MIN)
            e["altitude"] = nullptr;
        else
            e["altitude"] = alt;
        if (a.last_altitude_ft == INT_MIN)
            e["altitude_transmitted"] = nullptr;
        else
            e["altitude_transmitted"] = a.last_altitude_ft;
        e["lat"] = round_to(a.lat, 1e-6);
        e["lon"] = round_to(a.lon, 1e-6);
        e["on_ground"] = a.on_ground;
        e["ground_speed"] = round_to(a.gs_kt, 0.1);
        e["track"] = round_to(a.track_deg, 0.1);
        e["vertical_rate"] = std::lround(a.vrate_fpm);
        e["category"] = std::string(1, a.category_set) + std::to_string(a.category);
        e["transport"] = transport_name(a.transport);
        // Within the radio horizon now: what it sends is heard.
        e["in_view"] = w.heard(a);
        // These keys are left out entirely for aircraft on the ground, not set to null.
        if (!a.on_ground) {
            e["true_airspeed"] = round_to(a.tas_kt, 0.1);
            e["indicated_airspeed"] = round_to(w.ias_kt(a), 0.1);
            e["mach"] = round_to(w.mach(a), 0.001);
            e["heading"] = round_to(a.heading_deg, 0.1);
        }
        const LastPosition &p = a.last_position;
        if (p.valid) {
            e["last_position"] = {{"time", round_to(p.time, 0.001)},
                                  {"format", p.odd ? "odd" : "even"},
                                  {"surface", p.surface},
                                  {"cpr_lat", p.cpr_lat},
                                  {"cpr_lon", p.cpr_lon},
                                  {"lat", p.lat},
                                  {"lon", p.lon}};
        } else {
            e["last_position"] = nullptr;
        }
        // Addresses are unique within a world, so no entry overwrites another.
        list[hex6(a.address)] = std::move(e);
    }
    j["aircraft"] = std::move(list);
    return j;
}

bool write_truth(const Generator &g, const std::string &path) {
    // The file is written next to the destination, so the rename stays within one directory.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return false;
        f << truth_json(g).dump(1) << '\n';
        // Flushing before the check surfaces write errors that would otherwise appear only when
        // the stream closes.
        f.flush();
        if (!f) return false;
    }
    // The inner block has already closed the stream, so the temporary file is complete before it
    // replaces `path`.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace zp_sim
