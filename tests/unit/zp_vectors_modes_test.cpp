// Real frames and the values independent decoders' test suites assert for
// them (tests/data/vectors.json), plus the pyModeS corpora and every
// recording that holds raw frames (third-party data, see tests/data/PROVENANCE.md).
//
// Table entries: the Comm-B/overlay formats are only believed for known
// addresses, so before each such frame the test adds the address the vector
// (or the corpus row) names; where a vector names none, it adds the address
// recovered from the parity and says so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decoders/zp_commb_decoder.h"
#include "decoders/zp_modes_decoder.h"
#include "zp_aircraft_manager.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using frame14 = std::array<uint8_t, 14>;

// Every data file these tests open is resolved under this directory, which comes from the build's
// ZP_REALDATA_DIR definition.
const fs::path kRealdata = ZP_REALDATA_DIR;

// Accepts only 14 or 28 hex digits, a 56-bit or 112-bit frame. A short frame fills the first 7
// bytes and leaves the other 7 zero. A pair that sscanf cannot read as hex gives nullopt, and so
// does any other length, such as the 4-digit Mode A/C replies of the AVR recordings.
std::optional<frame14> parse_hex(std::string_view hex) {
    if (hex.size() != 14 && hex.size() != 28) return std::nullopt;
    frame14 f{};
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
        f[i / 2] = static_cast<uint8_t>(v);
    }
    return f;
}

// The top bit of the first byte is set for DF 16 and above, which are the long formats. For
// example, 0x8D (DF17) gives 112 and 0x20 (DF4) gives 56.
int bits_of(const frame14 &f) {
    return (f[0] & 0x80) ? 112 : 56;
}
// The parity residual over the frame's own length. The tests expect it to be 0 for a clean DF17
// and to equal the address for the address/parity formats, which is why it can stand in for the
// address before decoding.
uint32_t residual_of(const frame14 &f) {
    return zp_modes_checksum(f, bits_of(f));
}
// Base-16 parse of a text such as an address or a squawk; std::stoul throws on text with no hex
// digit.
uint32_t hex_number(const std::string &s) {
    return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

// Padding at the end of the decoded callsign may be spaces or underscores; both are dropped so
// that it compares with the sources' trimmed text.
std::string trimmed_callsign(const zp_modes_message &mm) {
    std::string s(mm.callsign);
    while (!s.empty() && (s.back() == ' ' || s.back() == '_')) s.pop_back();
    return s;
}

// The frame the decoder never accepts, decoded field by field as the decoder
// would after acceptance: used for the vectors whose parity is synthetic.
zp_modes_message decode_payload_only(const frame14 &f) {
    // Default-constructed; only the fields set below carry meaning, and the decoders fill the rest
    // from msg.
    zp_modes_message mm;
    mm.msg = f;
    // The downlink format is the top five bits of the first byte.
    mm.msgtype = f[0] >> 3;
    mm.msgbits = bits_of(f);
    // For DF18 the low three bits of the first byte are the CF field, which the extended squitter
    // decoder reads.
    if (mm.msgtype == 18) mm.cf = f[0] & 7;
    if (mm.msgtype == 17 || mm.msgtype == 18) {
        // The address is read straight from bytes 1-3, because with a synthetic parity it cannot
        // be recovered from the residual.
        mm.decimal_adshex = (f[1] << 16) | (f[2] << 8) | f[3];
        // Decodes the ME field of an extended squitter.
        zp_decode_extended_squitter(mm);
    } else if (mm.msgtype == 20 || mm.msgtype == 21) {
        // Tries the Comm-B registers on the MB field. Other formats are left with only the header
        // fields set above.
        zp_decode_commb(mm);
    }
    return mm;
}

// --- where the rules give another value than the cited source ----------------

// Frames this client refuses although the source decodes them.
const std::map<int, const char *> kRefused = {
    {19, "DF18 CF 5 (TIS-B, non-ICAO address) is dropped: only CF 0/2/6 are tracked"},
    {20, "DF18 CF 6 with IMF = 1 (non-ICAO address) is dropped"},
    {73, "DF17 residual 0x000010 is no known address: counted as bad CRC, no correction"},
    {257, "DF18 CF 5 is dropped: only CF 0/2/6 are tracked"},
    {258, "DF17 residual 0x000010 is no known address: counted as bad CRC, no correction"},
    {260, "DF18 CF 2 with IMF = 1 (non-ICAO address) is dropped"},
    {262, "DF18 CF 7 is dropped"},
    {263, "DF18 CF 7 is dropped"},
    {264, "DF18 CF 1 (non-ICAO ADS-B) is dropped"},
    {265, "DF18 CF 1 (non-ICAO ADS-B) is dropped"},
    {267, "DF18 CF 1 (non-ICAO ADS-B) is dropped"},
    {266, "DF18 CF 2 operational status with IMF = 1 (non-ICAO address) is dropped"},
    {268, "the DF field reads 27, which this client does not accept (only DF24 of the ELM class)"},
    {69, "the DF field reads 25, which this client does not accept (only DF24 of the ELM class)"},
    {74, "DF22 is not a format this client accepts"},
};

// Vectors whose parity is synthetic without saying so.
const std::map<int, const char *> kSyntheticParity = {
    {254, "the same zero-parity frame as case 107"},
};

// Comm-B payloads that fit more than one register: the registers are tried
// in a fixed order, so the rules take the first. The values the source read
// from the other register are checked with that register's own decoder.
struct RegisterTaken {
    // Register the rules take for the case, written the way the vectors write "bds".
    const char *bds;
    // Reason added to the printed deviation list.
    const char *why;
};
// For these cases the "bds" key is checked against the rules' register, and the BDS 6,0 keys
// against a separate BDS 6,0 decode of the same payload.
const std::map<int, RegisterTaken> kRegisterTaken = {
    {240, {"5,0", "fits BDS 5,0 (roll 21.3 deg) and 6,0; 5,0 is tried first"}},
    {252, {"5,0", "fits BDS 5,0 (roll 21.3 deg) and 6,0; 5,0 is tried first"}},
};
// Keys that check() reads from the BDS 6,0 decode instead of from the decoder's message, for the
// cases in kRegisterTaken.
const std::set<std::string> kBds60Keys = {"magnetic_heading", "indicated_airspeed", "mach"};

// A value the rules give in place of the cited one, with the reason that is printed.
struct Deviation {
    // Compared in place of the source value, either exactly or after truncation, depending on the
    // key.
    double rule_value;
    const char *why;
};
// (case id, expected key) -> the rule's value.
const std::map<std::pair<int, std::string>, Deviation> kDeviations = {
    // The movement table maps each code to whole knots at the top of its
    // speed band, where the sources give the band's lower edge.
    {{99, "groundspeed"}, {8, "movement 24: whole-knot table gives the band's top"}},
    {{100, "groundspeed"}, {9, "movement 25: whole-knot table gives the band's top"}},
    {{101, "groundspeed"}, {16, "movement 39: whole-knot table gives the band's top"}},
    {{102, "groundspeed"}, {72, "movement 94: whole-knot table gives the band's top"}},
    {{103, "groundspeed"}, {105, "movement 109: whole-knot table gives the band's top"}},
    {{104, "groundspeed"}, {199, "movement 124 (175 kt or more) is shown as 199 kt"}},
    {{106, "groundspeed"}, {18, "movement 41: whole-knot table gives the band's top"}},
    {{107, "groundspeed"}, {20, "movement 43: whole-knot table gives the band's top"}},
    // Headings are whole degrees, truncated toward zero before a negative
    // angle is wrapped (so -177.1 becomes 183); printed sources round.
    {{78, "track"}, {183, "atan2 -177.12 deg truncated to -177, then +360"}},
    {{85, "track"}, {323, "atan2 -37.80 deg truncated to -37, then +360"}},
    {{87, "track"}, {7, "7.91 deg truncated; the source prints it rounded"}},
    {{88, "track"}, {148, "148.37 deg truncated; the source prints it rounded"}},
    {{92, "track"}, {273, "atan2 -87.94 deg truncated to -87, then +360"}},
    {{94, "track"}, {341, "atan2 -19.12 deg truncated to -19, then +360"}},
    {{235, "selected_altitude_mcp"}, {3000, "BDS 4,0 selected altitude is rounded to 100 ft"}},
};

// Keys of the vectors that this client's rules do not decode (no field for
// them); counted and printed so none is dropped silently.
// clang-format off
const std::set<std::string> kNotDecoded = {
    "vr_source", "me_bit36_vrsrc_raw", "vr_source_agrees_with_reference", "airspeed_type", "nac_v",
    "track_rate", "baro_vertical_rate", "inertial_vertical_rate", "selected_altitude_fms",
    "selected_altitude_source", "autopilot", "vnav_mode", "altitude_hold_mode", "approach_mode",
    "tcas_operational", "acas_operational", "lnav_mode", "fms", "mode_validity", "nac_p",
    "nic_baro", "sil", "version", "nic_a", "nic_c", "gva", "modes", "heading_ref", "surface",
    "emergency_state", "downlink_request", "um_iis", "um_ids", "vs", "cc", "sl", "ri", "cf_text",
    "cf", "meaning", "phantom", "mode_s_subnetwork_version", "dte_status", "supported_bds",
    "wind_speed", "wind_direction", "static_air_temperature", "figure_of_merit",
    "parity_field_hex", "crc_remainder_hex", "crc_valid"};
// clang-format on
// Keys that only qualify another key.
const std::set<std::string> kQualifiers = {"track_tol", "heading_tol", "roll_tol",
                                           "selected_heading_tol", "groundspeed_exact"};

// run and skipped are counted per case kind and not_decoded per expected key. deviations collects
// one printed line for each value that differs from its source.
struct Tally {
    std::map<std::string, int> run, skipped, not_decoded;
    std::vector<std::string> deviations;
};

// Emptying the aircraft table before and after each test keeps the addresses added for overlay
// frames in one test from making frames acceptable in another.
class VectorsModesTest : public ::testing::Test {
  protected:
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

// Whole degrees truncated: the rule's value lies within the truncations of
// the source's value +- its tolerance.
void expect_truncated_degrees(double rule, double source, double tol, const std::string &what) {
    // For example, source 148.37 with tolerance 0.1 gives floor(148.27) = 148 and floor(148.47) =
    // 148, so only 148 passes. A tolerance that spans a whole degree allows both truncations.
    EXPECT_GE(rule, std::floor(source - tol)) << what;
    EXPECT_LE(rule, std::floor(source + tol)) << what;
}

// Checks one vector's expected object against a decoded message. It holds references to the case
// json and to the tally, so both must outlive the checker.
class VectorChecker {
  public:
    // e_ binds to the case's "expected" object, the map that check() walks key by key.
    VectorChecker(const json &c, Tally &tally) : c_(c), e_(c["expected"]), tally_(tally) {
        id_ = c["id"].get<int>();
    }

    // Returns the source value unless (case id, key) is listed in kDeviations. In that case it
    // records a printed line and returns the rule's value, so each call on a listed key adds one
    // deviation line.
    double value_for(const std::string &key, double source) {
        auto it = kDeviations.find({id_, key});
        if (it == kDeviations.end()) return source;
        // 256 bytes hold the printed line; snprintf cuts a longer text to fit.
        char line[256];
        std::snprintf(line, sizeof line, "case %d %s: source %g, rule %g (%s)", id_, key.c_str(),
                      source, it->second.rule_value, it->second.why);
        tally_.deviations.push_back(line);
        return it->second.rule_value;
    }

    // A tolerance read from the vector, such as track_tol; the fallback applies when the vector
    // gives none.
    double tol(const char *key, double fallback = 0.0) const {
        return e_.contains(key) ? e_[key].get<double>() : fallback;
    }

    // Checks every expected key against the decoded message.
    void check(const zp_modes_message &decoded) {
        // The DF of the message checked, which may be the payload-only decode.
        const int df = decoded.msgtype;
        const auto taken = kRegisterTaken.find(id_);
        // Filled only for the cases in kRegisterTaken; otherwise it is never read, because
        // other_register stays false.
        zp_modes_message as_bds60;
        if (taken != kRegisterTaken.end()) {
            tally_.deviations.push_back("case " + std::to_string(id_) + " bds: source " +
                                        e_["bds"].get<std::string>() + ", rule " +
                                        taken->second.bds + " (" + taken->second.why + ")");
            // These payloads must also pass the BDS 6,0 decoder on their own, which returns 0 on
            // acceptance, so that the source's 6,0 values can be checked against it.
            EXPECT_EQ(zp_decode_bds60(mb_of(decoded), as_bds60), 0) << id_;
        }
        // On DF20/21, "groundspeed" means the BDS 5,0 ground speed, not the extended squitter
        // velocity.
        const bool commb = df == 20 || df == 21;
        const std::string where =
            "case " + std::to_string(id_) + " " + c_["kind"].get<std::string>();
        for (auto it = e_.begin(); it != e_.end(); ++it) {
            const std::string &k = it.key();
            const json &v = it.value();
            const std::string what = where + " key " + k;
            // Qualifiers are read through tol() or groundspeed_exact when their own key is
            // checked.
            if (kQualifiers.count(k)) continue;
            const bool other_register = taken != kRegisterTaken.end() && kBds60Keys.count(k);
            // BDS 6,0 keys of a register-taken case come from the separate decode; every other key
            // comes from the decoded message.
            const zp_modes_message &mm = other_register ? as_bds60 : decoded;
            // A capability given as text is a description with no field to compare, so it is
            // tallied like the keys that are not decoded.
            if (kNotDecoded.count(k) || (k == "capability" && v.is_string())) {
                ++tally_.not_decoded[k];
                continue;
            }
            if (k == "df") {
                EXPECT_EQ(df, v.get<int>()) << what;
            } else if (k == "icao") {
                EXPECT_EQ(mm.decimal_adshex, hex_number(v)) << what;
            } else if (k == "icao_from_crc") {
                // The residual and the decoded address must both equal the address the source
                // recovered from the parity.
                EXPECT_EQ(mm.crc, hex_number(v)) << what;
                EXPECT_EQ(mm.decimal_adshex, hex_number(v)) << what;
            } else if (k == "crc_remainder") {
                EXPECT_EQ(mm.crc, v.get<uint32_t>()) << what;
            } else if (k == "typecode") {
                EXPECT_EQ(mm.metype, v.get<int>()) << what;
            } else if (k == "subtype") {
                EXPECT_EQ(mm.mesub, v.get<int>()) << what;
            } else if (k == "callsign") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_CALLSIGN_VALID) << what;
                EXPECT_EQ(trimmed_callsign(mm), v.get<std::string>()) << what;
            } else if (k == "category") {
                // The flag must be set before the value is compared.
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_CATEGORY_VALID) << what;
                // A number is the 3-bit code alone; text is set letter + code.
                if (v.is_number())
                    EXPECT_EQ(mm.category & 7, v.get<unsigned>()) << what;
                else
                    EXPECT_EQ(mm.category, hex_number(v)) << what;
            } else if (k == "altitude") {
                if (v.is_null()) {
                    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) << what;
                } else {
                    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) << what;
                    EXPECT_EQ(mm.altitude, v.get<int>()) << what;
                }
            } else if (k == "cpr_format") {
                // cpr_format 1 is an odd frame and 0 an even one.
                const int expected =
                    v.get<int>() ? ZP_MODES_FLAG_CPR_ODD_VALID : ZP_MODES_FLAG_CPR_EVEN_VALID;
                // The 0xC00 mask must hold exactly the one flag that matches the format; the wrong
                // parity, or both flags, fails.
                EXPECT_EQ(mm.bFlags & 0xC00, expected) << what;
            } else if (k == "cpr_lat") {
                EXPECT_EQ(mm.raw_latitude, v.get<int>()) << what;
            } else if (k == "cpr_lon") {
                EXPECT_EQ(mm.raw_longitude, v.get<int>()) << what;
            } else if (k == "nuc_p") {
                EXPECT_EQ(mm.nuc_p, v.get<unsigned>()) << what;
            } else if (k == "airborne") {
                // Airborne and ground share the 0x1200 mask: the test expects 0x1000 for airborne
                // and 0x1200 for ground, so any other combination fails both keys.
                EXPECT_EQ(mm.bFlags & 0x1200, v.get<bool>() ? 0x1000 : 0x1200) << what;
            } else if (k == "ground") {
                EXPECT_EQ(mm.bFlags & 0x1200, v.get<bool>() ? 0x1200 : 0x1000) << what;
            } else if (k == "squawk") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_SQUAWK_VALID) << what;
                // The squawk digits are read as hex, so "7700" becomes 0x7700, with one digit per
                // nibble as the decoder stores it.
                EXPECT_EQ(mm.squawk, static_cast<int>(hex_number(v))) << what;
            } else if (k == "flight_status") {
                EXPECT_EQ(mm.fs, v.get<int>()) << what;
            } else if (k == "capability" || k == "capability_field") {
                EXPECT_EQ(mm.ca, v.get<int>()) << what;
            } else if (k == "iid" || k == "interrogator") {
                // IIn sits in the low 4 bits; SIn (n < 16) has code label 1.
                int iid = 0;
                // A vector may give the interrogator as a plain number.
                if (v.is_number()) {
                    iid = v.get<int>();
                } else {
                    const std::string text = v.get<std::string>();
                    // "II3" gives 3 and "SI5" gives 5 | 0x10 = 21. The digits start after the
                    // two-letter prefix.
                    iid = std::stoi(text.substr(2)) | (text.rfind("SI", 0) == 0 ? 0x10 : 0);
                }
                // The decoder's iid field must hold the same code.
                EXPECT_EQ(mm.iid, iid) << what;
                // Only interrogator 0 may bring a new aircraft into the table.
                EXPECT_EQ(zp_find_aircraft(mm.decimal_adshex, nullptr, true) != nullptr, iid == 0)
                    << what;
            } else if (k == "vertical_rate") {
                // The flag must be set before the rate is compared.
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID) << what;
                EXPECT_EQ(mm.vert_rate, v.get<int>()) << what;
            } else if (k == "geo_minus_baro") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_HAE_DELTA_VALID) << what;
                EXPECT_EQ(mm.hae_delta, v.get<int>()) << what;
            } else if (k == "groundspeed" && commb) {
                // The Comm-B ground speed is compared exactly, as a double.
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID) << what;
                EXPECT_EQ(mm.bds50_ground_speed, v.get<double>()) << what;
            } else if (k == "groundspeed" || k == "airspeed") {
                // A null speed means the decoder must not set the speed flag.
                if (v.is_null()) {
                    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_SPEED_VALID) << what;
                } else {
                    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_SPEED_VALID) << what;
                    // Whole knots, truncated; the exact value where the source
                    // gives it rounded.
                    const double source = e_.contains("groundspeed_exact")
                                              ? e_["groundspeed_exact"].get<double>()
                                              : v.get<double>();
                    // The decoder keeps whole knots, so the value, or its deviation, is floored
                    // before comparing. Case 104, for example, compares with 199.
                    EXPECT_EQ(mm.velocity, static_cast<int>(std::floor(value_for(k, source))))
                        << what;
                }
            } else if (k == "track" || k == "heading") {
                // A null track or heading means the heading flag must stay clear.
                if (v.is_null()) {
                    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_HEADING_VALID) << what;
                } else {
                    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_HEADING_VALID) << what;
                    // A listed deviation is compared exactly; case 78, for example, must give 183.
                    if (kDeviations.count({id_, k})) {
                        EXPECT_EQ(mm.heading, value_for(k, v.get<double>())) << what;
                    } else {
                        // Otherwise the heading must lie in the truncation window of the source
                        // value, with track_tol or heading_tol as the window and 0 when the vector
                        // gives neither.
                        expect_truncated_degrees(mm.heading, v.get<double>(),
                                                 tol(k == "track" ? "track_tol" : "heading_tol"),
                                                 what);
                    }
                }
            } else if (k == "heading_available") {
                // Only whether a heading was set is asserted here, not its value.
                EXPECT_EQ(bool(mm.bFlags & ZP_MODES_FLAG_HEADING_VALID), v.get<bool>()) << what;
            } else if (k == "selected_altitude" || k == "selected_altitude_mcp") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID) << what;
                // Case 235 compares with 3000 through kDeviations; other cases compare exactly
                // with the source.
                EXPECT_EQ(mm.bds40_selected_altitude, value_for(k, v.get<double>())) << what;
            } else if (k == "baro_pressure_setting") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS40_BAROMETER_VALID) << what;
                // The barometer setting is a fractional value, so it is compared within 1e-6.
                EXPECT_NEAR(mm.bds40_barometer, v.get<double>(), 1e-6) << what;
            } else if (k == "selected_heading") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID) << what;
                expect_truncated_degrees(mm.bds62_target_heading, v.get<double>(),
                                         tol("selected_heading_tol"), what);
            } else if (k == "heading_valid") {
                EXPECT_EQ(bool(mm.bFlags & ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID), v.get<bool>())
                    << what;
            } else if (k == "roll") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID) << what;
                // When the vector gives no roll_tol, 0.1 degree is used.
                EXPECT_NEAR(mm.bds50_roll_angle, v.get<double>(), tol("roll_tol", 0.1)) << what;
            } else if (k == "true_track") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID) << what;
                // BDS 5,0 track angles are truncated to whole degrees like headings, with a fixed
                // 0.1 window.
                expect_truncated_degrees(mm.bds50_track_angle, v.get<double>(), 0.1, what);
            } else if (k == "true_airspeed") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID) << what;
                EXPECT_EQ(mm.bds50_true_air_speed, v.get<double>()) << what;
            } else if (k == "magnetic_heading") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID) << what;
                expect_truncated_degrees(mm.bds60_magnetic_heading, v.get<double>(),
                                         tol("heading_tol", 0.1), what);
            } else if (k == "indicated_airspeed") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID) << what;
                EXPECT_EQ(mm.bds60_indicated_air_speed, v.get<double>()) << what;
            } else if (k == "mach") {
                EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_BDS60_MACH_VALID) << what;
                // Mach is compared to 1e-9.
                EXPECT_NEAR(mm.bds60_mach, v.get<double>(), 1e-9) << what;
            } else if (k == "bds") {
                // For register-taken cases the rules' register replaces the source's "bds" value.
                check_register(mm, taken != kRegisterTaken.end() ? json(taken->second.bds) : v,
                               what);
            } else if (k == "parity_field") {
                // The parity field is the last three bytes of a long frame.
                const auto &m = mm.msg;
                EXPECT_EQ(uint32_t((m[11] << 16) | (m[12] << 8) | m[13]), v.get<uint32_t>())
                    << what;
            } else if (k == "bds50_valid") {
                // Only acceptance by the BDS 5,0 decoder is asserted; its output goes to scratch_
                // and is not read.
                EXPECT_EQ(zp_decode_bds50(mb_of(mm), scratch_) == 0, v.get<bool>()) << what;
            } else if (k == "bds60_valid") {
                // The same check against the BDS 6,0 decoder.
                EXPECT_EQ(zp_decode_bds60(mb_of(mm), scratch_) == 0, v.get<bool>()) << what;
            } else if (k == "bds_given_gs320_tas250_alt14000") {
                // No reference values here: the registers are tried in order,
                // so a payload that fits both is taken as BDS 5,0.
                check_register(mm, v, what);
            } else {
                // A key this test does not know fails the case, so a key added to vectors.json
                // cannot pass unchecked.
                ADD_FAILURE() << what << ": key unknown to this test";
            }
        }
    }

  private:
    // The MB field is bytes 4-10 of a long frame, 56 bits.
    static std::array<uint8_t, 7> mb_of(const zp_modes_message &mm) {
        std::array<uint8_t, 7> mb;
        for (int i = 0; i < 7; ++i) mb[i] = mm.msg[4 + i];
        return mb;
    }

    void check_register(const zp_modes_message &mm, const json &v, const std::string &what) {
        // Flag masks of the decoded fields of each register. found also keeps the callsign flag,
        // so a BDS 2,0 decode counts against every other register.
        constexpr int kBds40 = 0x000C0000, kBds50 = 0x05600000, kBds60 = 0x02900000;
        const int found = mm.bFlags & (kBds40 | kBds50 | kBds60 | ZP_MODES_FLAG_CALLSIGN_VALID);
        const std::string bds = v.is_null() ? "" : v.get<std::string>();
        // The extended squitter registers are judged by type code, not by flags.
        if (bds == "0,5") {  // ES airborne position
            EXPECT_TRUE(mm.metype >= 9 && mm.metype <= 18) << what;
        } else if (bds == "0,6") {  // ES surface position
            EXPECT_TRUE(mm.metype >= 5 && mm.metype <= 8) << what;
            EXPECT_EQ(mm.bFlags & 0x1200, 0x1200) << what;
        } else if (bds == "0,8") {  // ES identification
            EXPECT_TRUE(mm.metype >= 1 && mm.metype <= 4) << what;
            EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_CALLSIGN_VALID) << what;
        } else if (bds == "0,9") {  // ES airborne velocity
            EXPECT_EQ(mm.metype, 19) << what;
        } else if (bds == "2,0") {
            // BDS 2,0 must set the callsign flag and no register flag.
            EXPECT_EQ(found, ZP_MODES_FLAG_CALLSIGN_VALID) << what;
        } else if (bds == "4,0") {
            // The 4,0 group must set at least one flag, and nothing outside the group.
            EXPECT_TRUE(found & kBds40) << what;
            EXPECT_EQ(found & ~kBds40, 0) << what;
        } else if (bds == "5,0") {
            EXPECT_TRUE(found & kBds50) << what;
            EXPECT_EQ(found & ~kBds50, 0) << what;
        } else if (bds == "6,0") {
            EXPECT_TRUE(found & kBds60) << what;
            EXPECT_EQ(found & ~kBds60, 0) << what;
        } else {
            // Registers the rules do not decode (1,0, 1,7, 4,4, 4,5, empty,
            // unknown) must not be mistaken for one they do.
            EXPECT_EQ(found, 0) << what << " (register " << (bds.empty() ? "none" : bds) << ")";
        }
    }

    // Bound to the case passed to the constructor.
    const json &c_;
    const json &e_;
    Tally &tally_;
    int id_ = 0;
    // Output of the acceptance-only decodes; its values are never compared.
    zp_modes_message scratch_;
};

// Gray-coded bits named D2 D4 A1 A2 A4 B1 B2 B4 C1 C2 C4 into the hex-digit form.
unsigned gillham_from_bits(const std::string &bits) {
    // Places each bit in the hex-digit form: the A bits in 0x1000-0x4000, B in 0x100-0x400, C in
    // 0x10-0x40, D2 and D4 in 0x2 and 0x4. For example, "00100000000" sets A1 and gives 0x1000.
    static const unsigned weights[11] = {0x0002, 0x0004, 0x1000, 0x2000, 0x4000, 0x0100,
                                         0x0200, 0x0400, 0x0010, 0x0020, 0x0040};
    unsigned code = 0;
    // A shorter string leaves its missing bits 0; characters past the eleventh are ignored, and
    // any character other than '1' counts as 0.
    for (size_t i = 0; i < 11 && i < bits.size(); ++i)
        if (bits[i] == '1') code |= weights[i];
    return code;
}

// Decodes one frame vector and checks it. Overlay frames get their address into the table first;
// the vector then decides whether the decoder must refuse the frame or accept it and match every
// expected key.
void run_frame_case(const json &c, Tally &tally) {
    const int id = c["id"].get<int>();
    const json &e = c["expected"];
    // Each case is a single frame in hex.
    const auto f = parse_hex(c["frame"].get<std::string>());
    ASSERT_TRUE(f) << "case " << id;
    // The DF, read from the raw frame before decoding.
    const int df = (*f)[0] >> 3;
    // Each case starts from an empty table, so only the address added below can make an overlay
    // frame acceptable.
    zp_empty_aircraft_list();

    // Overlay formats need their address in the table first.
    const bool overlay =
        df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21 || df == 24;
    if (overlay) {
        if (e.contains("icao_from_crc"))
            zp_add_aircraft(hex_number(e["icao_from_crc"]));
        else
            zp_add_aircraft(residual_of(*f));  // the vector names none: use the recovered one
    }
    const auto mm = zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP);

    // The residual is checked whether or not the decoder accepts the frame.
    if (e.contains("crc_remainder")) {
        EXPECT_EQ(residual_of(*f), e["crc_remainder"].get<uint32_t>()) << "case " << id;
    }

    VectorChecker checker(c, tally);
    // A listed refusal must give no message, and it is printed among the deviations.
    if (auto r = kRefused.find(id); r != kRefused.end()) {
        EXPECT_FALSE(mm) << "case " << id << ": " << r->second;
        tally.deviations.push_back("case " + std::to_string(id) + ": refused (" + r->second + ")");
        return;
    }
    // A frame whose parity is known to be made by hand must be refused; its fields are then
    // checked from the payload-only decode.
    if ((e.contains("crc_valid") && !e["crc_valid"].get<bool>()) || kSyntheticParity.count(id)) {
        // Zero parity made by hand: the decoder refuses it; its payload is
        // checked on its own.
        EXPECT_FALSE(mm) << "case " << id;
        checker.check(decode_payload_only(*f));
        return;
    }
    // ASSERT returns only from this function, so a refused case fails and the loop goes on with
    // the next case.
    ASSERT_TRUE(mm) << "case " << id << " refused";
    checker.check(*mm);
}

// Walks all 274 vectors. CPR kinds are skipped, altitude and squawk conversions are called
// directly, IQ cases feed their frames, and every other kind goes through run_frame_case. A
// summary is printed at the end.
TEST_F(VectorsModesTest, EveryCaseOfTheDecoderKinds) {
    std::ifstream in(kRealdata / "vectors.json");
    ASSERT_TRUE(in) << kRealdata / "vectors.json";
    const json cases = json::parse(in);
    ASSERT_EQ(cases.size(), 274u);

    const std::set<std::string> cpr_kinds = {"cpr_global_airborne_pair", "cpr_global_surface_pair",
                                             "cpr_relative_airborne", "cpr_relative_surface"};
    Tally tally;
    for (const json &c : cases) {
        const std::string kind = c["kind"].get<std::string>();
        const int id = c["id"].get<int>();
        const json &e = c["expected"];
        SCOPED_TRACE("case " + std::to_string(id) + " " + kind);
        // CPR kinds are only counted here.
        if (cpr_kinds.count(kind)) {
            ++tally.skipped[kind];
            continue;
        }
        ++tally.run[kind];
        if (kind == "gillham_gray_to_altitude") {
            // The Gillham conversion returns hundreds of feet, which is why the result is
            // multiplied by 100 before comparing.
            const int hundreds = zp_gillham_to_altitude(
                gillham_from_bits(c["inputs"]["gray_bits_D2D4A1A2A4B1B2B4C1C2C4"]));
            EXPECT_EQ(hundreds * 100, e["altitude"].get<int>()) << id;
        } else if (kind == "ac13_to_altitude") {
            // A null expected altitude must come back as ZP_INVALID_ALTITUDE.
            const int altitude = zp_decode_ac13_field(hex_number(c["inputs"]["ac13"]));
            EXPECT_EQ(altitude,
                      e["altitude"].is_null() ? ZP_INVALID_ALTITUDE : e["altitude"].get<int>())
                << id;
        } else if (kind == "id13_to_squawk") {
            // Four hex digits and a terminator, one squawk digit per nibble: 0x7700 prints as
            // "7700".
            char text[8];
            std::snprintf(text, sizeof text, "%04X",
                          zp_decode_id13_field(hex_number(c["inputs"]["id13"])));
            EXPECT_EQ(std::string(text), e["squawk"].get<std::string>()) << id;
        } else if (kind == "iq_demodulation") {
            // Demodulation is the receiver's job; the frames a reference
            // demodulator found are fed to the decoder: the extended squitters
            // must pass parity and enter the table.
            zp_empty_aircraft_list();
            for (const auto &hex : e["frames_in_order"]) {
                auto f = parse_hex(hex.get<std::string>());
                ASSERT_TRUE(f) << hex;
                const auto mm = zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
                // Only DF17 frames are asserted; other formats among them may be refused.
                if (((*f)[0] >> 3) == 17) {
                    ASSERT_TRUE(mm) << hex;
                    EXPECT_EQ(mm->crc, 0u) << hex;
                    // Acceptance must also have entered the address into the table.
                    EXPECT_NE(zp_find_aircraft(mm->decimal_adshex, nullptr, true), nullptr);
                }
            }
        } else {
            run_frame_case(c, tally);
        }
    }

    std::printf("vectors.json, decoder kinds:\n");
    // The totals of run and skipped feed the final count check.
    int run = 0, skipped = 0;
    for (const auto &[kind, n] : tally.run)
        std::printf("  run %3d  %s\n", n, kind.c_str()), run += n;
    for (const auto &[kind, n] : tally.skipped)
        std::printf("  skipped %3d  %s (owned by the CPR test)\n", n, kind.c_str()), skipped += n;
    std::printf("  %d run, %d skipped\n", run, skipped);
    std::printf("values the rules differ on:\n");
    // Every refusal, register choice and deviated value recorded above is printed here.
    for (const auto &d : tally.deviations) std::printf("  %s\n", d.c_str());
    std::printf("expected keys not decoded by this client:");
    for (const auto &[k, n] : tally.not_decoded) std::printf(" %s(%d)", k.c_str(), n);
    std::printf("\n");
    // A case that fits neither path would make this sum fall short of 274.
    EXPECT_EQ(run + skipped, 274);
}

// --- pyModeS corpora ------------------------------------------------------------

struct CsvRow {
    // One CSV line's cells, with any surrounding quotes removed.
    std::vector<std::string> cells;
};

// Comma-separated rows; the files start with a UTF-8 byte-order mark and may
// quote cells and end lines with CR LF.
std::vector<CsvRow> read_csv(const fs::path &path) {
    // A file that cannot be opened yields no rows; the callers then fail on their row-count
    // asserts.
    std::ifstream in(path);
    std::vector<CsvRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        // The byte-order mark is stripped only from the line read while no row has been stored
        // yet.
        if (rows.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        // Removing the CR of a CR LF ending keeps it out of the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        CsvRow row;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) {
            // Quotes are removed only when a cell both starts and ends with one.
            if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"')
                cell = cell.substr(1, cell.size() - 2);
            row.cells.push_back(cell);
        }
        rows.push_back(row);
    }
    return rows;
}

// The register layouts by MB bit number (1 = top bit of the first byte):
// each field's status bit and the value bits that must be 0 without it,
// and the reserved bits. Written apart from the decoder's byte masks so that
// a wrong mask shows up here.
struct Field {
    // MB bit numbers, where status is the field's status bit and first..last are its value bits,
    // inclusive.
    int status, first, last;
};
struct Layout {
    std::vector<Field> fields;
    std::vector<std::pair<int, int>> reserved;
};
// BDS 4,0 has five status-guarded fields and reserved bits 40-47 and 52-53.
const Layout kLayout40 = {{{1, 2, 13}, {14, 15, 26}, {27, 28, 39}, {48, 49, 51}, {54, 55, 56}},
                          {{40, 47}, {52, 53}}};
// BDS 5,0 and 6,0 have no reserved bits; their five fields split the 56 bits differently.
const Layout kLayout50 = {{{1, 2, 11}, {12, 13, 23}, {24, 25, 34}, {35, 36, 45}, {46, 47, 56}}, {}};
const Layout kLayout60 = {{{1, 2, 12}, {13, 14, 23}, {24, 25, 34}, {35, 36, 45}, {46, 47, 56}}, {}};

// Bit n of the MB field, counted from 1. For example, n = 9 gives byte f[5] shifted by 7, the top
// bit of the second MB byte.
int mb_bit(const frame14 &f, int n) {
    return (f[4 + (n - 1) / 8] >> (7 - (n - 1) % 8)) & 1;
}

// A field whose status bit is clear must have all its value bits 0, and reserved bits must be 0.
// At least one status bit must be set, so an all-zero payload fits no layout.
bool layout_fits(const frame14 &f, const Layout &layout) {
    bool any_status = false;
    for (const Field &field : layout.fields) {
        if (mb_bit(f, field.status)) {
            any_status = true;
            continue;
        }
        for (int n = field.first; n <= field.last; ++n)
            if (mb_bit(f, n)) return false;
    }
    for (const auto &[first, last] : layout.reserved)
        for (int n = first; n <= last; ++n)
            if (mb_bit(f, n)) return false;
    return any_status;
}

// The register the rules must take: BDS 2,0 by its first byte, otherwise the
// first layout that fits (BDS 5,0 also needs a roll under 30 degrees).
std::string register_by_layout(const frame14 &f) {
    // The MB field's first byte 0x20 marks BDS 2,0 before any layout is tried.
    if (f[4] == 0x20) return "2,0";
    // The layouts are tried in the same order as the decoder's registers: 4,0, then 5,0, then 6,0.
    if (layout_fits(f, kLayout40)) return "4,0";
    if (layout_fits(f, kLayout50)) {
        int roll = 0;
        // The roll is the ten bits 2-11.
        for (int n = 2; n <= 11; ++n) roll = (roll << 1) | mb_bit(f, n);
        // Bit 0x200 is the sign, in two's complement: a raw 960 gives 960 - 1024 = -64.
        if (roll & 0x200) roll -= 0x400;
        // Each unit is 45/256 degree: raw 121 gives 21.27 degrees, under 30, so the payload is
        // 5,0, while -64 gives 11.25. A clear roll status bit passes, and a larger roll falls
        // through to the 6,0 test.
        if (!mb_bit(f, 1) || std::abs(roll) * 45.0 / 256.0 < 30.0) return "5,0";
    }
    if (layout_fits(f, kLayout60)) return "6,0";
    // An empty string means no layout fits.
    return "";
}

// Checked in the same order as the layouts, so a message with flags from several groups reports
// the first.
std::string register_found(const zp_modes_message &mm) {
    if (mm.bFlags & 0x000C0000) return "4,0";
    if (mm.bFlags & 0x05600000) return "5,0";
    if (mm.bFlags & 0x02900000) return "6,0";
    if (mm.bFlags & ZP_MODES_FLAG_CALLSIGN_VALID) return "2,0";
    return "";
}

// The golden file is one object keyed by the frame's hex in lower case, looked up through lower().
json load_golden() {
    std::ifstream in(kRealdata / "testdata" / "pymodes_golden_v2.json");
    return json::parse(in);
}

std::string lower(std::string s) {
    // Converting through unsigned char keeps std::tolower defined for any byte.
    for (auto &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Values the rules decode for the register pyModeS also chose.
void compare_with_golden(const zp_modes_message &mm, const json &g, const std::string &reg,
                         std::map<std::string, int> &compared) {
    // The whole golden entry is printed with each failure.
    const std::string what = "golden " + g.dump();
    // A key counts only when it is present and not null.
    auto has = [&](const char *k) { return g.contains(k) && !g[k].is_null(); };
    if (has("altitude")) {
        EXPECT_EQ(mm.altitude, g["altitude"].get<int>()) << what;
        ++compared["altitude"];
    }
    if (has("squawk")) {
        EXPECT_EQ(mm.squawk, static_cast<int>(hex_number(g["squawk"]))) << what;
        ++compared["squawk"];
    }
    // A callsign is compared only when both sides took BDS 2,0.
    if (reg == "2,0" && has("callsign")) {
        std::string expected = g["callsign"].get<std::string>();
        while (!expected.empty() && expected.back() == '_') expected.pop_back();
        EXPECT_EQ(trimmed_callsign(mm), expected) << what;
        ++compared["callsign"];
    }
    if (reg == "4,0") {
        // A value is compared only when the decoder also set its flag; values the decoder did not
        // set are left uncounted.
        if (has("selected_altitude_mcp") &&
            (mm.bFlags & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID)) {
            // Rounded to 100 ft by the rules.
            EXPECT_EQ(mm.bds40_selected_altitude,
                      std::round(g["selected_altitude_mcp"].get<double>() / 100.0) * 100.0)
                << what;
            ++compared["selected_altitude"];
        }
        if (has("baro_pressure_setting") && (mm.bFlags & ZP_MODES_FLAG_BDS40_BAROMETER_VALID)) {
            // The barometer setting is compared within 0.05.
            EXPECT_NEAR(mm.bds40_barometer, g["baro_pressure_setting"].get<double>(), 0.05) << what;
            ++compared["baro_pressure_setting"];
        }
    }
    if (reg == "5,0") {
        if (has("roll") && (mm.bFlags & ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID)) {
            EXPECT_NEAR(mm.bds50_roll_angle, g["roll"].get<double>(), 0.1) << what;
            ++compared["roll"];
        }
        if (has("true_track") && (mm.bFlags & ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID)) {
            // The track is truncated to whole degrees, with a 0.01 window around the golden value.
            expect_truncated_degrees(mm.bds50_track_angle, g["true_track"].get<double>(), 0.01,
                                     what);
            ++compared["true_track"];
        }
        if (has("groundspeed") && (mm.bFlags & ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID)) {
            EXPECT_EQ(mm.bds50_ground_speed, g["groundspeed"].get<double>()) << what;
            ++compared["groundspeed"];
        }
        if (has("true_airspeed") && (mm.bFlags & ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID)) {
            EXPECT_EQ(mm.bds50_true_air_speed, g["true_airspeed"].get<double>()) << what;
            ++compared["true_airspeed"];
        }
    }
    if (reg == "6,0") {
        if (has("magnetic_heading") && (mm.bFlags & ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID)) {
            expect_truncated_degrees(mm.bds60_magnetic_heading, g["magnetic_heading"].get<double>(),
                                     0.01, what);
            ++compared["magnetic_heading"];
        }
        if (has("indicated_airspeed") &&
            (mm.bFlags & ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID)) {
            EXPECT_EQ(mm.bds60_indicated_air_speed, g["indicated_airspeed"].get<double>()) << what;
            ++compared["indicated_airspeed"];
        }
        if (has("mach") && (mm.bFlags & ZP_MODES_FLAG_BDS60_MACH_VALID)) {
            // Mach is compared within 0.0005.
            EXPECT_NEAR(mm.bds60_mach, g["mach"].get<double>(), 0.0005) << what;
            ++compared["mach"];
        }
    }
}

// For the 10,000 DF20/DF21 replies: the address recovered from the parity is
// the file's ICAO column (but for three damaged rows), the decoder accepts
// each reply once that ICAO is in the table (added from the file before each
// row, table emptied between rows), and it never takes a register whose
// layout refuses the payload.
TEST_F(VectorsModesTest, CommbCorporaRecoverAddressesAndRespectRegisterLayouts) {
    // Rows whose residual is not the ICAO of their row; the decoder must refuse them.
    const std::set<std::string> damaged = {"A03F40002EC423613A3527BE77D1",
                                           "A000009CC6500030AA0000E16CC9",
                                           "A6FAA2A000161DB2C80030A40000"};
    // Golden decodes for a sample of the corpus frames.
    const json golden = load_golden();
    std::map<std::string, int> registers, compared, agreement;
    std::set<std::string> golden_frames;
    int rows = 0, damaged_seen = 0, golden_seen = 0;
    for (const char *name :
         {"pymodes_sample_data_commb_df20.csv", "pymodes_sample_data_commb_df21.csv"}) {
        const auto csv = read_csv(kRealdata / "testdata" / name);
        // Each of the two files holds 5000 rows.
        ASSERT_EQ(csv.size(), 5000u) << name;
        for (const CsvRow &row : csv) {
            // cells[1] is the ICAO and cells[2] the frame.
            ASSERT_EQ(row.cells.size(), 3u);
            const std::string &hex = row.cells[2];
            const uint32_t icao = hex_number(row.cells[1]);
            const auto f = parse_hex(hex);
            ASSERT_TRUE(f) << hex;
            ++rows;
            zp_empty_aircraft_list();
            // The table holds only this row's address, so acceptance proves that the residual
            // matched it.
            zp_add_aircraft(icao);
            const auto mm = zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
            if (damaged.count(hex)) {
                ++damaged_seen;
                // For a damaged row both must fail: the residual differs from the address and the
                // decoder refuses the frame.
                EXPECT_NE(residual_of(*f), icao) << hex;
                EXPECT_FALSE(mm) << hex;
                continue;
            }
            // Every other row's residual is its ICAO.
            EXPECT_EQ(residual_of(*f), icao) << hex;
            ASSERT_TRUE(mm) << hex;
            EXPECT_EQ(mm->decimal_adshex, icao) << hex;

            // The register the payload's bits allow, worked out independently of the decoder.
            const std::string expected = register_by_layout(*f);
            const std::string found = register_found(*mm);
            ++registers[expected.empty() ? "none" : expected];
            // A register that fits may still set nothing (every value out of
            // range); one that does not fit must never be taken.
            if (!found.empty()) {
                EXPECT_EQ(found, expected) << hex;
            }
            if (expected == "2,0") {
                // MB bytes 5-10 hold the callsign characters. The callsign flag must be set
                // exactly when any of them is nonzero.
                const bool any_char = (*f)[5] | (*f)[6] | (*f)[7] | (*f)[8] | (*f)[9] | (*f)[10];
                EXPECT_EQ(bool(mm->bFlags & ZP_MODES_FLAG_CALLSIGN_VALID), any_char) << hex;
            }

            const auto g = golden.find(lower(hex));
            if (g == golden.end()) continue;
            // A frame that repeats in the corpus is compared with the golden file only once.
            if (!golden_frames.insert(hex).second) continue;
            ++golden_seen;
            const std::string golden_bds = (*g).value("bds", "");
            // "4,0" becomes "BDS40" to match the golden file's naming; no register becomes "none".
            const std::string ours =
                expected.empty() ? "none" : "BDS" + expected.substr(0, 1) + expected.substr(2, 1);
            ++agreement[golden_bds + " -> " + ours];
            // Register values are compared only when both sides chose the same register. Otherwise
            // only altitude and squawk are compared.
            compare_with_golden(*mm, *g, golden_bds == ours ? expected : "", compared);
        }
    }
    EXPECT_EQ(rows, 10000);
    EXPECT_EQ(damaged_seen, 3);
    // Each golden frame must have been met exactly once.
    EXPECT_EQ(golden_seen, 400);  // 399 with a register, one without
    std::printf("Comm-B corpus: %d replies, %d damaged refused; register by layout:", rows,
                damaged_seen);
    for (const auto &[r, n] : registers) std::printf(" %s=%d", r.c_str(), n);
    std::printf("\npyModeS golden register -> this client's rules (%d frames):\n", golden_seen);
    for (const auto &[pair, n] : agreement) std::printf("  %4d  %s\n", n, pair.c_str());
    std::printf("values compared with the golden file:");
    for (const auto &[k, n] : compared) std::printf(" %s=%d", k.c_str(), n);
    std::printf("\n");
}

// The 2,000 DF17 frames of one flight: all pass parity with residual 0 and
// carry the address and type code of their row; the golden decodes agree.
TEST_F(VectorsModesTest, AdsbCorpusDecodes) {
    const json golden = load_golden();
    const auto csv = read_csv(kRealdata / "testdata" / "pymodes_sample_data_adsb.csv");
    ASSERT_EQ(csv.size(), 2000u);
    int golden_seen = 0;
    for (const CsvRow &row : csv) {
        // cells[1] is the frame, cells[2] the ICAO and cells[3] the type code.
        ASSERT_EQ(row.cells.size(), 4u);
        const auto f = parse_hex(row.cells[1]);
        ASSERT_TRUE(f) << row.cells[1];
        const auto mm = zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
        ASSERT_TRUE(mm) << row.cells[1];
        // A DF17 frame that passes parity leaves residual 0.
        EXPECT_EQ(mm->crc, 0u);
        EXPECT_EQ(mm->decimal_adshex, hex_number(row.cells[2]));
        EXPECT_EQ(mm->metype, std::stoi(row.cells[3]));
        const auto g = golden.find(lower(row.cells[1]));
        if (g == golden.end()) continue;
        ++golden_seen;
        const std::string what = row.cells[1];
        if (g->contains("altitude")) {
            EXPECT_EQ(mm->altitude, (*g)["altitude"].get<int>()) << what;
        }
        if (g->contains("cpr_format")) {
            EXPECT_EQ(bool(mm->bFlags & ZP_MODES_FLAG_CPR_ODD_VALID),
                      (*g)["cpr_format"].get<int>() == 1)
                << what;
        }
        if (g->contains("callsign")) {
            std::string expected = (*g)["callsign"].get<std::string>();
            while (!expected.empty() && expected.back() == '_') expected.pop_back();
            EXPECT_EQ(trimmed_callsign(*mm), expected) << what;
        }
        if (g->contains("groundspeed")) {
            // The decoder keeps whole knots, so the ground speed is compared within 1 kt of the
            // golden value.
            EXPECT_NEAR(mm->velocity, (*g)["groundspeed"].get<double>(), 1.0) << what;
        }
        if (g->contains("vertical_rate")) {
            EXPECT_EQ(mm->vert_rate, (*g)["vertical_rate"].get<int>()) << what;
        }
    }
    std::printf("ADS-B corpus: 2000 frames, %d compared with the golden file\n", golden_seen);
    // Enough golden matches must be found for the comparison to mean something.
    EXPECT_GT(golden_seen, 150);
}

// --- recordings -------------------------------------------------------------------

struct RawFrame {
    // Frame bytes; a short frame fills only the first 7.
    frame14 bytes{};
    // The 48-bit receiver counter of the record.
    uint64_t counter = 0;
};

// Beast binary: 0x1A, a type ('1' Mode A/C, '2' short, '3' long), a 6-byte
// counter, a signal byte and the frame, with every 0x1A in the body doubled.
std::vector<RawFrame> read_beast(const fs::path &path, int &modeac) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    std::vector<RawFrame> frames;
    size_t i = 0;
    while (i < data.size()) {
        // Bytes up to the next 0x1A that has a following byte are skipped.
        if (data[i] != 0x1A || i + 1 >= data.size()) {
            ++i;
            continue;
        }
        const uint8_t type = data[i + 1];
        // An unknown type after a 0x1A is skipped after its two bytes, and the scan goes on from
        // there.
        const size_t frame_len = type == '1' ? 2 : type == '2' ? 7 : type == '3' ? 14 : 0;
        i += 2;
        if (frame_len == 0) continue;
        std::vector<uint8_t> body;
        // The body is 6 counter bytes and 1 signal byte, followed by the frame.
        while (i < data.size() && body.size() < 7 + frame_len) {
            if (data[i] == 0x1A) {
                // A doubled 0x1A in the body stands for one 0x1A byte.
                if (i + 1 < data.size() && data[i + 1] == 0x1A) {
                    ++i;
                } else {
                    break;  // an unescaped 0x1A starts the next record
                }
            }
            body.push_back(data[i++]);
        }
        // A record cut short by the end of the data or by a new record is dropped.
        if (body.size() != 7 + frame_len) continue;
        // Mode A/C records are counted only, never decoded.
        if (type == '1') {
            ++modeac;
            continue;
        }
        RawFrame rf;
        // The counter is big-endian: the first byte is the most significant.
        for (int k = 0; k < 6; ++k) rf.counter = (rf.counter << 8) | body[k];
        // The frame starts after the counter and signal bytes.
        std::copy(body.begin() + 7, body.end(), rf.bytes.begin());
        frames.push_back(rf);
    }
    return frames;
}

// AVR text: "*HEX;" or "@" + 12-digit counter + "HEX;" per line; 4 digits are
// a Mode A/C reply. In the verbose decodes every frame line is "*hex;".
std::vector<std::string> read_avr_lines(const fs::path &path) {
    std::ifstream in(path);
    std::vector<std::string> hex;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || (line[0] != '*' && line[0] != '@')) continue;
        const size_t end = line.find(';');
        if (end == std::string::npos) continue;
        // In the '@' form the hex starts after the 12 counter digits, at index 13.
        const size_t start = line[0] == '@' ? 13 : 1;
        // A line with no digits before the ';' is dropped.
        if (end > start) hex.push_back(line.substr(start, end - start));
    }
    return hex;
}

// Every frame of every raw recording is decoded. Only counts are asserted, plus the exact counts
// of one Beast recording.
TEST_F(VectorsModesTest, EveryRecordedFrameGoesThroughTheDecoder) {
    // Frames the source names as unverifiable: they arrive before any frame
    // that announces their address (six times in the long recording).
    const std::set<std::string> unverifiable = {"02E1941026BC90", "02E61690EC2EDA",
                                                "A0001690200414B5D32820A11DB7"};
    int total = 0;
    for (const auto &entry : fs::directory_iterator(kRealdata / "beast")) {
        zp_empty_aircraft_list();
        int modeac = 0, accepted = 0, refused = 0, unverifiable_refused = 0;
        const auto frames = read_beast(entry.path(), modeac);
        for (const RawFrame &rf : frames) {
            // The record's counter is passed in, and an accepted message must carry it back.
            const auto mm = zp_decode_modes_message(rf.bytes, rf.counter, ZP_RECEIVER_FORMAT_BEAST);
            if (mm) {
                ++accepted;
                EXPECT_EQ(mm->counter, rf.counter);
            }
            // 28 hex digits and a terminator, enough for a long frame.
            char hex[29] = {};
            // The frame length comes from the DF; each snprintf writes two uppercase digits and a
            // terminator, matching the text of the unverifiable set.
            const int len = zp_modes_message_length_bytes(rf.bytes[0] >> 3);
            for (int k = 0; k < len; ++k) std::snprintf(hex + 2 * k, 3, "%02X", rf.bytes[k]);
            if (!mm) {
                ++refused;
                if (unverifiable.count(hex)) ++unverifiable_refused;
            }
        }
        total += static_cast<int>(frames.size());
        std::printf(
            "beast %s: %zu Mode S frames (%d accepted, %d refused), %d Mode A/C not "
            "decoded\n",
            entry.path().filename().c_str(), frames.size(), accepted, refused, modeac);
        EXPECT_GT(frames.size(), 0u);
        if (entry.path().filename() == "ulss7_2018-04-03_61s_beast.bin") {
            // 4942 + 3986 = 8928 frames in this file.
            EXPECT_EQ(frames.size(), 4942u + 3986u);
            EXPECT_EQ(modeac, 5026);
            // The same 8,922 frames the reference decoders keep.
            EXPECT_EQ(refused, 6);
            EXPECT_EQ(unverifiable_refused, 6);
        }
    }
    for (const char *dir : {"avr", "decoded"}) {
        for (const auto &entry : fs::directory_iterator(kRealdata / dir)) {
            zp_empty_aircraft_list();
            int frames = 0, accepted = 0, modeac = 0;
            for (const std::string &hex : read_avr_lines(entry.path())) {
                const auto f = parse_hex(hex);
                if (!f) {
                    // Only a 4-digit Mode A/C reply may fail to parse.
                    EXPECT_EQ(hex.size(), 4u) << entry.path() << " " << hex;
                    ++modeac;
                    continue;
                }
                ++frames;
                if (zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP)) ++accepted;
            }
            total += frames;
            std::printf("%s/%s: %d frames (%d accepted), %d Mode A/C not decoded\n", dir,
                        entry.path().filename().c_str(), frames, accepted, modeac);
            EXPECT_GT(frames, 0) << entry.path();
        }
    }
    std::printf(
        "recordings: %d frames decoded without a crash; sbs/ holds decoded CSV and iq/ "
        "samples, no raw frames; oracle/ holds aircraft tables\n",
        total);
}

// The verbose decodes of independent decoders print each frame's parity
// residual, barometric altitude and squawk: the rules agree frame by frame.
TEST_F(VectorsModesTest, VerboseOracleAgreesFrameByFrame) {
    // Counts per value kind, printed at the end.
    std::map<std::string, int> compared;
    for (const auto &entry : fs::directory_iterator(kRealdata / "decoded")) {
        zp_empty_aircraft_list();
        std::ifstream in(entry.path());
        std::string line;
        std::optional<zp_modes_message> mm;
        std::string hex;
        int residuals = 0;
        while (std::getline(in, line)) {
            // A frame line is "*hex;".
            if (!line.empty() && line[0] == '*' && line.back() == ';') {
                hex = line.substr(1, line.size() - 2);
                const auto f = parse_hex(hex);
                // Resetting here keeps detail lines after an unparsable or refused frame from
                // being checked against the previous frame.
                mm.reset();
                if (f) mm = zp_decode_modes_message(*f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
                if (f && line.size() > 1) {
                    // The next line holds the residual.
                    std::string crc_line;
                    if (std::getline(in, crc_line) && crc_line.rfind("CRC: ", 0) == 0) {
                        // Six hex digits follow "CRC: ".
                        EXPECT_EQ(residual_of(*f), hex_number(crc_line.substr(5, 6)))
                            << entry.path().filename() << " " << hex;
                        ++residuals;
                    }
                }
                continue;
            }
            // Detail lines are compared only for a frame the decoder accepted.
            if (!mm) continue;
            int value = 0;
            // A space in a scanf format matches any amount of whitespace, the leading spaces
            // included.
            if (std::sscanf(line.c_str(), "  Altitude: %d ft barometric", &value) == 1) {
                EXPECT_TRUE(mm->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID) << hex;
                EXPECT_EQ(mm->altitude, value) << hex;
                ++compared["altitude"];
            } else if (std::sscanf(line.c_str(), "  Squawk: %d", &value) == 1) {
                EXPECT_TRUE(mm->bFlags & ZP_MODES_FLAG_SQUAWK_VALID) << hex;
                // The printed squawk is read as decimal and re-read as hex: "0400" scans as 400
                // and gives 0x400, the decoder's nibble form.
                EXPECT_EQ(mm->squawk,
                          static_cast<int>(std::stoul(std::to_string(value), nullptr, 16)))
                    << hex;
                ++compared["squawk"];
            }
        }
        compared["residual"] += residuals;
        // Each verbose decode must yield at least one residual.
        EXPECT_GT(residuals, 0) << entry.path();
    }
    std::printf("verbose oracles:");
    for (const auto &[k, n] : compared) std::printf(" %s=%d", k.c_str(), n);
    std::printf("\n");
}

}  // namespace
