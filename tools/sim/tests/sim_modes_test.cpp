// The simulator's encoders against real frames: encoding the values that independent decoders
// found in a real frame must give that frame's bits back. Fields that the vectors do not state
// (for example the NACv of a velocity message) are taken from the frame itself.
#include "sim_modes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim_vectors.h"

using namespace zp_sim;
using namespace zp_sim_test;
using nlohmann::json;

namespace {

// Wraps hex so that every encoded frame is compared as the same kind of hex string as the cases'
// "frame" values, which the tests compare as whole strings.
std::string frame_hex(const uint8_t *p, size_t n) {
    return hex(p, n);
}

// Rebuilds a DF17/18 frame around an ME field, with the frame's own header and address.
std::string rebuild_es(const std::vector<uint8_t> &f, uint64_t me) {
    // The 14-byte buffer holds a 112-bit extended squitter. The type and its 3 low bits (f[0] >> 3
    // and f[0] & 7) and the 24 address bits starting at bit 9 are taken from the real frame. Only
    // the ME field differs between the frame and the rebuilt one, so any mismatch is the
    // encoder's.
    uint8_t out[14];
    frame_extended_squitter(out, f[0] >> 3, f[0] & 7, static_cast<uint32_t>(bits(f, 9, 24)), me);
    return frame_hex(out, 14);
}

// A decoded position given to 5 decimals or more pins a single CPR cell; coarser ones do not.
bool precise(const json &v) {
    // An integer dump such as "52" has no dot, and only 0 or a magnitude of at least 90 counts as
    // exact. Otherwise the digits after the dot are counted: "52.25749" has 5 and passes, while
    // "52.257" has 3 and is rejected.
    std::string text = v.dump();
    auto dot = text.find('.');
    return dot == std::string::npos ? v.get<double>() == 0.0 || std::fabs(v.get<double>()) >= 90
                                    : text.size() - dot - 1 >= 5;
}

}  // namespace

// The residual is the CRC remainder of the whole frame. Cases may state it as a number or as the
// address recovered from an address/parity frame, and either is checked.
TEST(SimParity, ResidualMatchesRealFrames) {
    int checked = 0;
    for (const auto &c : vectors()) {
        if (!c["frame"].is_string()) continue;
        auto f = unhex(c["frame"]);
        // Only 56-bit and 112-bit frames have a defined parity; cases of any other length are
        // passed over.
        if (f.size() != 7 && f.size() != 14) continue;
        const json &e = c["expected"];
        uint32_t residual = frame_residual(f.data(), f.size());
        if (e.contains("crc_remainder")) {
            EXPECT_EQ(residual, e["crc_remainder"].get<uint32_t>()) << "case " << c["id"];
            ++checked;
        }
        if (e.contains("icao_from_crc")) {
            EXPECT_EQ(residual, hex_number(e["icao_from_crc"])) << "case " << c["id"];
            ++checked;
        }
        // A sound DF17 gets its own parity bytes back.
        if ((f[0] >> 3) == 17 && residual == 0) {
            // Zeroing the last three bytes and setting parity with a zero overlay must recompute
            // exactly the bytes that were cleared, since the real frame's remainder was 0.
            auto copy = f;
            copy[11] = copy[12] = copy[13] = 0;
            set_parity(copy.data(), copy.size(), 0);
            EXPECT_EQ(copy, f) << "case " << c["id"];
        }
    }
    // The minimum count keeps the test from passing when the vectors lack the keys and every case
    // is skipped.
    EXPECT_GE(checked, 20);
}

TEST(SimParity, AllCallRepliesCarryTheInterrogatorCode) {
    int checked = 0;
    for (const auto &c : cases("df11_allcall")) {
        auto f = unhex(c["frame"]);
        const json &e = c["expected"];
        uint32_t residual = frame_residual(f.data(), f.size());
        // An all-call reply may only have its parity overlaid with an interrogator code in the low
        // 7 bits; any higher bit set means the case is not such a reply.
        ASSERT_EQ(residual & ~0x7Fu, 0u) << "case " << c["id"];
        if (e.contains("iid")) {
            EXPECT_EQ(residual, e["iid"].get<uint32_t>());
        }
        uint8_t out[7];
        // The residual is passed back in as the code, so the rebuilt reply must carry the same
        // overlay and match the real frame byte for byte.
        frame_all_call(out, e["capability"], hex_number(e["icao"]), static_cast<int>(residual));
        EXPECT_EQ(frame_hex(out, 7), c["frame"].get<std::string>()) << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

TEST(SimEncode, IdentificationReproducesRealFrames) {
    int checked = 0;
    for (const auto &c : cases("identification")) {
        auto f = unhex(c["frame"]);
        const json &e = c["expected"];
        // The category is either a string such as "A3" (set 'A', category 3) or a numeric category
        // with a type code. In the second case the set is 'E' minus the type code, so type code 4
        // gives 'A' and type code 1 gives 'D'.
        char set = 'A';
        int cat = 0;
        if (e["category"].is_string()) {
            std::string s = e["category"];
            set = s[0];
            cat = s[1] - '0';
        } else {
            set = static_cast<char>('E' - e["typecode"].get<int>());
            cat = e["category"];
        }
        EXPECT_EQ(rebuild_es(f, me_identification(set, cat, e["callsign"].get<std::string>())),
                  c["frame"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

TEST(SimEncode, AltitudeCodesMatchRealValues) {
    int checked = 0;
    // Gillham (gray) bits as D2 D4 A1 A2 A4 B1 B2 B4 C1 C2 C4.
    for (const auto &c : cases("gillham_gray_to_altitude")) {
        uint16_t g = gillham_code(c["expected"]["altitude"]);
        // Each mask is the place in the value returned by gillham_code of the letter at the same
        // position in the order above. The string is built in that order to match the case's bit
        // text.
        static const uint16_t order[] = {0x0002, 0x0004, 0x1000, 0x2000, 0x4000, 0x0100,
                                         0x0200, 0x0400, 0x0010, 0x0020, 0x0040};
        std::string text;
        for (uint16_t bit : order) text += (g & bit) ? '1' : '0';
        EXPECT_EQ(text, c["inputs"]["gray_bits_D2D4A1A2A4B1B2B4C1C2C4"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    for (const auto &c : cases("ac13_to_altitude")) {
        if (c["expected"]["altitude"].is_null()) continue;
        uint32_t ac13 = hex_number(c["inputs"]["ac13"]);
        // The 0x10 bit of the real AC13 field is handed to the encoder, so that it uses the same
        // 25-ft or Gillham form as the frame did.
        EXPECT_EQ(ac13_encode(c["expected"]["altitude"], ac13 & 0x10), ac13) << "case " << c["id"];
        ++checked;
    }
    for (const auto &c : cases("airborne_altitude_ac12")) {
        auto f = unhex(c["frame"]);
        // The 12 altitude bits of an airborne position start at frame bit 41.
        EXPECT_EQ(ac12_encode(c["expected"]["altitude"], true), bits(f, 41, 12))
            << "case " << c["id"];
        ++checked;
    }
    for (const char *kind : {"df4_altitude", "df0_altitude", "df16_altitude", "ac13_altitude"}) {
        for (const auto &c : cases(kind)) {
            if (c["expected"]["altitude"].is_null()) continue;
            auto f = unhex(c["frame"]);
            // In these replies the 13-bit altitude field starts at frame bit 20. Cases with a null
            // altitude cannot be encoded and are skipped.
            uint16_t ac13 = static_cast<uint16_t>(bits(f, 20, 13));
            EXPECT_EQ(ac13_encode(c["expected"]["altitude"], ac13 & 0x10), ac13)
                << "case " << c["id"];
            ++checked;
        }
    }
    // At least 30 altitude values must be checked across all the case kinds together.
    EXPECT_GE(checked, 30);
}

TEST(SimEncode, AltitudeAsEncodedFollowsTheCode) {
    // With 25-ft steps, 35012 rounds down to 35000 and 35013 rounds up to 35025. In Gillham form
    // with 100-ft steps, 35049 still gives 35000. INT_MIN is the result for -1300 ft in Gillham
    // form, an altitude the code cannot carry.
    EXPECT_EQ(altitude_as_encoded(35012, true), 35000);
    EXPECT_EQ(altitude_as_encoded(35013, true), 35025);
    EXPECT_EQ(altitude_as_encoded(35049, false), 35000);
    EXPECT_EQ(altitude_as_encoded(51000, true), 51000);  // beyond 25-ft range: Gillham
    EXPECT_EQ(altitude_as_encoded(-1300, false), INT_MIN);
    // A Mode C reply of FL350 in hex-digit form, as receivers show it.
    EXPECT_EQ(gillham_code(35000), 0x5124);
}

TEST(SimEncode, SurveillanceRepliesReproduceRealFrames) {
    int checked = 0;
    for (const char *kind : {"df4_altitude", "df5_squawk", "id13_squawk"}) {
        for (const auto &c : cases(kind)) {
            auto f = unhex(c["frame"]);
            const json &e = c["expected"];
            int df = f[0] >> 3;
            uint16_t field;
            // Squawk cases are rebuilt from the stated code, and altitude cases from the stated
            // altitude with the frame's own 0x10 choice of form.
            if (e.contains("squawk")) {
                // The spare X bit is not part of the code; some transponders set it.
                field = id13_from_squawk(hex_number(e["squawk"])) | (bits(f, 20, 13) & 0x40);
            } else {
                field = ac13_encode(e["altitude"], bits(f, 20, 13) & 0x10);
            }
            // In these replies the parity is overlaid with the address, so the residual of the
            // real frame is the address. Encoding with it as the overlay must give the real parity
            // back.
            uint32_t address = frame_residual(f.data(), f.size());
            std::vector<uint8_t> out(f.size());
            // Every header field except the type comes from the real frame. The 56-bit field is
            // taken from 112-bit frames only.
            frame_surveillance(out.data(), df, f[0] & 7, static_cast<int>(bits(f, 9, 5)),
                               static_cast<int>(bits(f, 14, 6)), field,
                               f.size() == 14 ? field56(f) : 0, address);
            EXPECT_EQ(out, f) << "case " << c["id"];
            ++checked;
        }
    }
    for (const auto &c : cases("id13_to_squawk")) {
        EXPECT_EQ(id13_from_squawk(hex_number(c["expected"]["squawk"])),
                  hex_number(c["inputs"]["id13"]))
            << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

TEST(SimEncode, AirbornePositionReproducesRealFrames) {
    int checked = 0;
    for (const auto &c : cases("airborne_position")) {
        const json &e = c["expected"];
        if (!e.contains("cpr_lat") || !e.contains("altitude")) continue;
        auto f = unhex(c["frame"]);
        // Flags the cases do not state (status, single-antenna bit, time sync) are read from the
        // frame. Altitude and CPR fields come from the decoded values.
        AirbornePosition p;
        p.type_code = static_cast<int>(bits(f, 33, 5));
        p.surveillance_status = static_cast<int>(bits(f, 38, 2));
        p.saf_or_imf = bits(f, 40, 1);
        p.ac12 = ac12_encode(e["altitude"], bits(f, 48, 1));  // Q bit: 25-ft or Gillham
        p.utc_sync = bits(f, 53, 1);
        // cpr_format 1 is the odd frame; the format decides which CPR grid the stated fields
        // belong to.
        p.odd = e["cpr_format"] == 1;
        p.cpr_lat = e["cpr_lat"];
        p.cpr_lon = e["cpr_lon"];
        EXPECT_EQ(rebuild_es(f, me_airborne_position(p)), c["frame"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 4);
}

TEST(SimEncode, SurfaceMovementAndPositionReproduceRealFrames) {
    int checked = 0;
    for (const auto &c : cases("surface_movement")) {
        if (c["expected"]["groundspeed"].is_null()) continue;
        auto f = unhex(c["frame"]);
        double gs = c["expected"]["groundspeed"];
        // Vector groundspeeds are decoded quantized values, so decoding the encoded value must
        // give exactly the same speed, not just a close one.
        EXPECT_EQ(movement_encode(gs), bits(f, 38, 7)) << "case " << c["id"];
        EXPECT_DOUBLE_EQ(movement_decode(movement_encode(gs)), gs) << "case " << c["id"];
        ++checked;
    }
    for (const auto &c : cases("surface_position")) {
        const json &e = c["expected"];
        if (!e.contains("cpr_lat")) continue;
        auto f = unhex(c["frame"]);
        SurfacePosition p;
        p.type_code = static_cast<int>(bits(f, 33, 5));
        p.movement = movement_encode(e["groundspeed"]);
        // The case states a track, so the track is marked valid and encoded from it.
        p.track_valid = true;
        p.track_code = surface_track_code(e["track"]);
        p.utc_sync = bits(f, 53, 1);
        p.odd = e["cpr_format"] == 1;
        p.cpr_lat = e["cpr_lat"];
        p.cpr_lon = e["cpr_lon"];
        EXPECT_EQ(rebuild_es(f, me_surface_position(p)), c["frame"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 8);
}

// CPR: encoding a decoded position with the format of the frame it came from must give that
// frame's CPR fields, for airborne and surface positions, at every latitude band in the cases.
TEST(SimCpr, EncodingDecodedPositionsGivesTheRealFields) {
    int checked = 0;
    for (const auto &c : vectors()) {
        std::string kind = c.value("kind", "");
        // rfind with position 0 is a prefix test: only kinds starting with "cpr_" are taken.
        if (kind.rfind("cpr_", 0) != 0) continue;
        const json &e = c["expected"];
        // Cases with a loose tolerance, or positions too coarse to pin a single cell, are skipped.
        if (!e.contains("lat") || e.value("tol_deg", 1.0) > 0.001 || !precise(e["lat"]) ||
            !precise(e["lon"]))
            continue;
        const json &in = c.contains("inputs") ? c["inputs"] : json::object();
        bool surface = kind.find("surface") != std::string::npos;
        bool odd;
        uint32_t lat, lon;
        // Reads the frame's format flag and its two 17-bit CPR fields, starting at frame bits 54,
        // 55 and 72.
        auto from_frame = [&](const std::string &hexframe) {
            auto f = unhex(hexframe);
            odd = bits(f, 54, 1);
            lat = static_cast<uint32_t>(bits(f, 55, 17));
            lon = static_cast<uint32_t>(bits(f, 72, 17));
        };
        // For an even/odd pair, the decoded position belongs to the newer frame, so its format and
        // fields are the ones to match. The fields come from its frame if one is given, else from
        // raw numbers.
        if (kind.find("pair") != std::string::npos) {
            odd = in["newer"] == "odd";
            std::string key = odd ? "odd_frame" : "even_frame";
            if (in.contains(key) && in[key].is_string()) {
                from_frame(in[key]);
            } else {
                const json &raw = in[odd ? "odd_cpr" : "even_cpr"];
                lat = raw[0];
                lon = raw[1];
            }
        } else if (c["frame"].is_string()) {
            from_frame(c["frame"]);
        } else {
            odd = in["cpr_format"] == 1;
            lat = in["cpr"][0];
            lon = in["cpr"][1];
        }
        CprEncoded enc = cpr_encode(e["lat"], e["lon"], odd, surface);
        EXPECT_EQ(enc.lat, lat) << "case " << c["id"];
        EXPECT_EQ(enc.lon, lon) << "case " << c["id"];
        // The tolerance never drops below 1e-6 degrees, even when a case states a tighter one.
        double tol = std::max(e.value("tol_deg", 1e-6), 1e-6);
        EXPECT_NEAR(enc.ideal_lat, e["lat"].get<double>(), tol) << "case " << c["id"];
        EXPECT_NEAR(enc.ideal_lon, e["lon"].get<double>(), tol) << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 80);
}

TEST(SimCpr, ZoneCountsAtTheTableEdges) {
    const struct {
        double lat;
        int nl;
    } table[] = {{0.0, 59}, {10.47047129, 59}, {10.47047131, 58}, {-10.0, 59}, {51.47, 37},
                 {86.9, 2}, {87.0, 2},         {87.0001, 1},      {-89.9, 1}};
    for (const auto &t : table) EXPECT_EQ(cpr_nl(t.lat), t.nl) << t.lat;
}

TEST(SimCpr, IdealPositionIsWithinHalfACellOfTheTruePosition) {
    // Round trip over a grid that crosses zone edges; the cell is about 5 m (airborne) and
    // 1.3 m (surface) in latitude.
    for (double lat = -80.0; lat <= 80.0; lat += 7.31) {
        for (double lon = -179.9; lon < 180.0; lon += 13.7) {
            for (int odd = 0; odd < 2; ++odd) {
                for (int surface = 0; surface < 2; ++surface) {
                    CprEncoded enc = cpr_encode(lat, lon, odd, surface);
                    double span = surface ? 90.0 : 360.0;
                    // There are 60 even or 59 odd latitude zones, each split into 2^17 steps. For
                    // an even airborne position this gives 360/60/131072 ≈ 4.6e-5 degrees. The
                    // 1e-12 allows for floating-point error.
                    double cell_lat = span / (60 - odd) / 131072.0;
                    EXPECT_NEAR(enc.ideal_lat, lat, cell_lat / 2 + 1e-12);
                    // remainder wraps the difference into ±180, so an encoding at 179.9 for a true
                    // -179.9 counts as 0.2 degrees apart, not 359.8.
                    double dlon = std::remainder(enc.ideal_lon - lon, 360.0);
                    // span/131072 is the longitude cell of a single-zone band, the widest cell
                    // there is, so it bounds every band.
                    EXPECT_LT(std::fabs(dlon), span / 131072.0) << lat << "," << lon;
                }
            }
        }
    }
}

TEST(SimEncode, VelocityReproducesRealFrames) {
    int checked = 0;
    for (const char *kind : {"airborne_velocity_ground", "airborne_velocity_air"}) {
        for (const auto &c : cases(kind)) {
            const json &e = c["expected"];
            // Phantom cases and cases with bad parity cannot be reproduced and are left out.
            if (e.value("phantom", false) || !e.value("crc_valid", true)) continue;
            auto f = unhex(c["frame"]);
            if (!e.contains("vertical_rate")) continue;
            Velocity v;
            v.subtype = static_cast<int>(bits(f, 38, 3));
            v.intent_change = bits(f, 41, 1);
            v.ifr_capable = bits(f, 42, 1);
            v.nac_v = static_cast<int>(bits(f, 43, 3));
            if (v.subtype == 1) {
                // Whole-knot/whole-degree values cannot pin the two components; skip them.
                if (!e.contains("track") || !e["track"].is_number_float() ||
                    e["track"].get<double>() == std::floor(e["track"].get<double>()))
                    continue;
                double gs = e.value("groundspeed_exact", e["groundspeed"].get<double>());
                double trk = e["track"].get<double>() * M_PI / 180.0;
                // Track is measured clockwise from north, so east is the sine and north the
                // cosine. For example, 100 kt at 90° gives east 100 and north 0.
                v.ew_kt = static_cast<int>(std::lround(gs * std::sin(trk)));
                v.ns_kt = static_cast<int>(std::lround(gs * std::cos(trk)));
            } else {
                if (!e.contains("heading")) continue;
                v.heading_valid = true;
                v.heading_deg = e["heading"];
                v.airspeed_is_tas = e["airspeed_type"] == "TAS";
                v.airspeed_kt = e["airspeed"];
            }
            v.vert_rate_fpm = e["vertical_rate"];
            // The sources disagree on how to name the vertical-rate source bit, and a rate of 0
            // has no sign: both come from the frame.
            v.vr_from_baro = bits(f, 68, 1);
            // A stated rate of 0 with the sign bit set in the frame is passed as -1 fpm, so that
            // the encoder sets the sign. The comparison expects it to give the same rate bits as
            // 0.
            if (v.vert_rate_fpm == 0 && bits(f, 69, 1)) v.vert_rate_fpm = -1;
            if (e.contains("geo_minus_baro")) {
                v.gnss_minus_baro_ft = e["geo_minus_baro"];
            } else {  // not stated: the frame's own value
                // A 7-bit value of 0 means no difference is given. Otherwise it stands for
                // (n-1)×25 ft, with bit 81 as the sign, so n=5 with the sign set gives -100 ft.
                v.gnss_minus_baro_valid = bits(f, 82, 7) != 0;
                int d = (static_cast<int>(bits(f, 82, 7)) - 1) * 25;
                v.gnss_minus_baro_ft = bits(f, 81, 1) ? -d : d;
            }
            EXPECT_EQ(rebuild_es(f, me_velocity(v)), c["frame"].get<std::string>())
                << "case " << c["id"];
            ++checked;
        }
    }
    // Vertical rate alone: compare the sign and rate bits.
    for (const auto &c : cases("airborne_velocity_vertical_rate")) {
        auto f = unhex(c["frame"]);
        Velocity v;
        v.vert_rate_fpm = c["expected"]["vertical_rate"];
        uint64_t me = me_velocity(v);
        // ME is 56 bits, so ME bit 46 sits 10 places above the bottom. The 10 bits kept match
        // frame bits 69 to 78.
        uint64_t mine = (me >> (56 - 46)) & 0x3FF;  // ME bits 37-46: sign and rate
        EXPECT_EQ(mine, bits(f, 69, 10)) << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 6);
}

TEST(SimEncode, StatusAndTargetStateReproduceRealFrames) {
    int checked = 0;
    for (const auto &c : cases("adsb_emergency_status")) {
        auto f = unhex(c["frame"]);
        const json &e = c["expected"];
        // hex_number reads squawk "7700" as 0x7700, one digit per nibble, which is the form the
        // encoder takes.
        EXPECT_EQ(rebuild_es(f, me_aircraft_status(static_cast<uint16_t>(hex_number(e["squawk"])),
                                                   e["emergency_state"])),
                  c["frame"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    for (const auto &c : cases("adsb_target_state")) {
        const json &e = c["expected"];
        if (!e.contains("selected_altitude") || !e.value("crc_valid", true)) continue;
        auto f = unhex(c["frame"]);
        // Stated values where the case states them, the frame's own bits otherwise.
        auto flag = [&](std::initializer_list<const char *> keys, int bit) {
            for (const char *k : keys)
                if (e.contains(k) && (e[k].is_boolean() || e[k].is_number())) return e[k] != false;
            return bits(f, bit, 1) != 0;
        };
        auto number = [&](const char *key, int bit, int width) {
            return e.contains(key) ? e[key].get<int>() : static_cast<int>(bits(f, bit, width));
        };
        TargetState t;
        // A stated source beginning with "MCP" means the selected altitude is not from the FMS.
        // Any other text means it is.
        t.fms_source = e.contains("selected_altitude_source")
                           ? e["selected_altitude_source"].get<std::string>().rfind("MCP", 0) != 0
                           : flag({"fms"}, 41);
        t.selected_altitude_ft = e["selected_altitude"];
        t.baro_hpa = e["baro_pressure_setting"].get<double>();
        t.heading_valid = e.contains("selected_heading");
        if (t.heading_valid) t.heading_deg = e["selected_heading"].get<double>();
        t.nac_p = number("nac_p", 72, 4);
        t.nic_baro = number("nic_baro", 76, 1);
        t.sil = number("sil", 77, 2);
        // The SIL supplement is never stated by the cases and always comes from bit 40.
        t.sil_supplement = bits(f, 40, 1);
        t.mode_valid = flag({"mode_validity"}, 79);
        t.autopilot = flag({"autopilot"}, 80);
        t.vnav = flag({"vnav_mode"}, 81);
        t.alt_hold = flag({"altitude_hold_mode"}, 82);
        t.approach = flag({"approach_mode"}, 84);
        t.tcas_operational = flag({"tcas_operational", "acas_operational"}, 85);
        t.lnav = flag({"lnav_mode"}, 86);
        EXPECT_EQ(rebuild_es(f, me_target_state(t)), c["frame"].get<std::string>())
            << "case " << c["id"];
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

TEST(SimCommB, RegistersReproduceRealFrames) {
    int checked = 0;
    // Rebuilds a 112-bit reply from the frame's header, its 13-bit field and address residual,
    // with only the MB field computed from the stated values.
    auto check = [&](const json &c, uint64_t mb) {
        auto f = unhex(c["frame"]);
        uint32_t address = frame_residual(f.data(), f.size());
        std::vector<uint8_t> out(14);
        frame_surveillance(out.data(), f[0] >> 3, f[0] & 7, static_cast<int>(bits(f, 9, 5)),
                           static_cast<int>(bits(f, 14, 6)), static_cast<uint16_t>(bits(f, 20, 13)),
                           mb, address);
        EXPECT_EQ(hex(out.data(), 14), c["frame"].get<std::string>()) << "case " << c["id"];
        ++checked;
    };
    for (const auto &c : cases("commb_bds20"))
        check(c, mb_bds20(c["expected"]["callsign"].get<std::string>()));
    for (const auto &c : cases("commb_bds40")) {
        const json &e = c["expected"];
        // Cases lacking an MCP selected altitude cannot supply the whole register and are skipped.
        if (!e.contains("selected_altitude_mcp")) continue;
        Bds40 r;
        r.mcp_altitude_ft = e["selected_altitude_mcp"];
        r.fms_altitude_ft = e["selected_altitude_fms"];
        r.baro_hpa = e["baro_pressure_setting"];
        check(c, mb_bds40(r));
    }
    for (const auto &c : cases("commb_bds50")) {
        const json &e = c["expected"];
        if (e.value("phantom", false) || !e.contains("true_airspeed")) continue;
        Bds50 r;
        r.roll_deg = e["roll"];
        r.true_track_deg = e["true_track"];
        r.ground_speed_kt = e["groundspeed"];
        r.track_rate_dps = e["track_rate"];
        r.tas_kt = e["true_airspeed"];
        check(c, mb_bds50(r));
    }
    for (const auto &c : cases("commb_bds60")) {
        const json &e = c["expected"];
        if (e.value("phantom", false)) continue;
        Bds60 r;
        r.magnetic_heading_deg = e["magnetic_heading"];
        r.ias_kt = e["indicated_airspeed"];
        r.mach = e["mach"];
        r.baro_rate_fpm = e["baro_vertical_rate"];
        r.inertial_rate_fpm = e["inertial_vertical_rate"];
        check(c, mb_bds60(r));
    }
    EXPECT_GE(checked, 8);
}
