// CPR cases of tests/data/vectors.json (frames and asserted values from
// independent decoders' test suites): every global airborne and surface pair,
// every relative decode, and the pairs that must give no position. The rules
// here agree with every cited value, so each case asserts its reference.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "decoders/zp_cpr_decoder.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

using json = nlohmann::json;

struct cpr_values {
    int lat = 0;
    int lon = 0;
    bool odd = false;
};

// The CPR fields of an extended squitter position frame (ME bytes 4-10).
cpr_values cpr_from_frame(const std::string &hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    cpr_values v;
    v.lat = (b[6] & 3) << 15 | b[7] << 7 | b[8] >> 1;
    v.lon = (b[8] & 1) << 16 | b[9] << 8 | b[10];
    v.odd = b[6] & 4;
    return v;
}

cpr_values cpr_from_inputs(const json &inputs, const char *frame_key, const char *raw_key) {
    if (inputs.contains(raw_key)) {
        return {inputs[raw_key][0].get<int>(), inputs[raw_key][1].get<int>(), false};
    }
    return cpr_from_frame(inputs[frame_key].get<std::string>());
}

std::vector<json> load_cases() {
    std::ifstream in(std::string(ZP_REALDATA_DIR) + "/vectors.json");
    if (!in) return {};
    return json::parse(in).get<std::vector<json>>();
}

struct outcome {
    int result = -9;
    double lat = 0;
    double lon = 0;
};

outcome decode_case(const json &c) {
    const std::string kind = c["kind"];
    const json &in = c["inputs"];
    outcome o;
    if (kind == "cpr_global_airborne_pair" || kind == "cpr_global_surface_pair") {
        const cpr_values even = cpr_from_inputs(in, "even_frame", "even_cpr");
        const cpr_values odd = cpr_from_inputs(in, "odd_frame", "odd_cpr");
        const int fflag = in["newer"] == "odd" ? 1 : 0;
        if (kind == "cpr_global_airborne_pair") {
            o.result =
                zp_cpr_air_decode(even.lat, even.lon, odd.lat, odd.lon, fflag, &o.lat, &o.lon);
        } else {
            o.result = zp_cpr_surface_decode(in["ref_lat"], in["ref_lon"], even.lat, even.lon,
                                             odd.lat, odd.lon, fflag, &o.lat, &o.lon);
        }
    } else {
        cpr_values v;
        if (in.contains("cpr")) {
            v = {in["cpr"][0].get<int>(), in["cpr"][1].get<int>(), in["cpr_format"] == 1};
        } else {
            v = cpr_from_frame(c["frame"].get<std::string>());
        }
        const int surface = kind == "cpr_relative_surface" ? 1 : 0;
        o.result = zp_cpr_relative_decode(in["ref_lat"], in["ref_lon"], v.lat, v.lon, v.odd ? 1 : 0,
                                          surface, &o.lat, &o.lon);
    }
    return o;
}

TEST(CprVectors, EveryCprCaseDecodesToItsReference) {
    const std::vector<json> cases = load_cases();
    ASSERT_FALSE(cases.empty()) << "vectors.json not readable under " << ZP_REALDATA_DIR;

    std::map<std::string, int> seen;
    int refused = 0;
    for (const json &c : cases) {
        const std::string kind = c["kind"];
        if (kind.rfind("cpr_", 0) != 0) continue;
        seen[kind] += 1;
        const int id = c["id"];
        SCOPED_TRACE("vector id " + std::to_string(id) + " (" + kind + ")");
        const outcome o = decode_case(c);
        const json &expected = c["expected"];
        if (expected.contains("position") && expected["position"].is_null()) {
            EXPECT_NE(o.result, 0) << "decoded to " << o.lat << ", " << o.lon;
            refused += 1;
            continue;
        }
        ASSERT_EQ(o.result, 0);
        const double tol = expected["tol_deg"];
        EXPECT_NEAR(o.lat, expected["lat"].get<double>(), tol);
        EXPECT_NEAR(o.lon, expected["lon"].get<double>(), tol);
    }
    // No case is left out: the kinds and their counts are those of the file.
    const std::map<std::string, int> expected_kinds = {{"cpr_global_airborne_pair", 12},
                                                       {"cpr_global_surface_pair", 54},
                                                       {"cpr_relative_airborne", 23},
                                                       {"cpr_relative_surface", 13}};
    EXPECT_EQ(seen, expected_kinds);
    EXPECT_EQ(refused, 3);
}

// pyModeS' 12-minute DF17 track of 406B90, through the real decoder and the
// aircraft update: a continuous path, no jump over 1 NM between positions.
TEST(CprVectors, PyModesTrackDecodesToAContinuousPath) {
    std::ifstream in(std::string(ZP_REALDATA_DIR) + "/testdata/pymodes_sample_data_adsb.csv");
    ASSERT_TRUE(in) << "track not readable under " << ZP_REALDATA_DIR;
    zp_empty_aircraft_list();
    zp_settings_set_user_latitude(0);
    zp_settings_set_user_longitude(0);

    struct fix {
        double t, lat, lon;
    };
    std::vector<fix> path;
    std::string line;
    int frames = 0, accepted = 0, position_frames = 0;
    double first_ts = -1;
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::string ts_text, hex;
        std::getline(row, ts_text, ',');
        std::getline(row, hex, ',');
        if (hex.size() != 30) continue;  // "..." quoted, 28 hex digits
        hex = hex.substr(1, 28);
        std::array<uint8_t, 14> frame{};
        for (size_t i = 0; i < 14; ++i) {
            frame[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        ++frames;
        const double ts = std::stod(ts_text);
        if (first_ts < 0) first_ts = ts;
        auto m = zp_decode_modes_message(frame, 0, ZP_RECEIVER_FORMAT_AVRTCP);
        if (!m) continue;
        ++accepted;
        if (m->bFlags & (ZP_MODES_FLAG_CPR_EVEN_VALID | ZP_MODES_FLAG_CPR_ODD_VALID)) {
            ++position_frames;
        }
        // Several frames share a second; spread them so that pairs keep their order.
        zp_update_aircraft(*m, 1000.0 + (ts - first_ts) + frames * 1e-4);
        if (m->bFlags & ZP_MODES_FLAG_POSITION_VALID) path.push_back({ts, m->fLat, m->fLon});
    }
    EXPECT_EQ(frames, 2000);
    EXPECT_EQ(accepted, 2000);
    EXPECT_EQ(position_frames, 937);
    // All but ten position frames give a position: the first four arrive before
    // any even frame, and six come more than 10 s after the last frame of the
    // other parity (at 1457996426 after a reception gap, and 1457996496-98),
    // where neither a pair nor a relative decode is allowed.
    EXPECT_EQ(path.size(), 927u);
    for (size_t i = 1; i < path.size(); ++i) {
        const double nm =
            zp_greatcircle_check(path[i - 1].lat, path[i - 1].lon, path[i].lat, path[i].lon) /
            1852.0;
        const double seconds = path[i].t - path[i - 1].t;
        if (seconds <= 5) {
            EXPECT_LE(nm, 1.0) << "jump at " << path[i].t;
        } else {
            // Reception gaps (the longest is 10 s at 1457997117): no faster than 600 kt.
            EXPECT_LE(nm, seconds * 600 / 3600) << "jump at " << path[i].t;
        }
    }
    zp_empty_aircraft_list();
}

}  // namespace
