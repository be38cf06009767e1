// Mode S / ADS-B encoding for the traffic simulator: parity, altitude and identity codes, CPR,
// extended-squitter ME fields, Comm-B MB registers and whole downlink frames.
//
// Written on purpose without any code of the client's decoder, so that the two check each other.
// Pure functions of their arguments: no state, no lock, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zp_sim {

// ---- parity ----------------------------------------------------------------------------------

// Mode S parity (CRC-24, generator 0x1FFF409) of `n` data bytes.
uint32_t crc24(const uint8_t *data, size_t n);
// Residual of a whole frame of `len` bytes (7 or 14): parity of the data XOR the last 24 bits.
// 0 for a sound DF17, the address for DF0/4/5/16/20/21, the interrogator code for DF11.
uint32_t frame_residual(const uint8_t *frame, size_t len);
// Fills the last three bytes with parity XOR `overlay` (address or interrogator code).
void set_parity(uint8_t *frame, size_t len, uint32_t overlay);

// ---- altitude and identity codes -------------------------------------------------------------

// Squawk given as four octal digits in hex-digit form (7700 -> 0x7700) into the 13-bit ID field
// (C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4).
uint16_t id13_from_squawk(uint16_t squawk);
// Gillham (gray) code of an altitude in feet, rounded to the nearest 100 ft, in hex-digit
// form (A, B, C, D nibbles; the same form a Mode C reply carries). 0 when out of range
// (below -1200 ft or above 126700 ft).
uint16_t gillham_code(int altitude_ft);
// 13-bit AC field. `q25`: 25-ft steps (Q bit set, -1000..50175 ft); otherwise Gillham code.
// Altitudes outside the 25-ft range fall back to Gillham. 0 when not encodable.
uint16_t ac13_encode(int altitude_ft, bool q25);
// 12-bit altitude field of an airborne position (the AC13 layout without the M bit).
uint16_t ac12_encode(int altitude_ft, bool q25);
// Altitude that the receiver will decode from what ac13/ac12_encode produce.
int altitude_as_encoded(int altitude_ft, bool q25);

// Surface movement code of a ground speed in knots (1 = stopped, 124 = 175 kt or more).
uint8_t movement_encode(double knots);
// Lower bound of the speed band of a movement code, knots (what a decoder should show).
double movement_decode(uint8_t code);

// Eight 6-bit characters (A-Z, 0-9, space; anything else becomes a space), padded with spaces.
uint64_t callsign_bits(std::string_view callsign);

// ---- CPR -------------------------------------------------------------------------------------

// Number of longitude zones at a latitude (1..59), from the closed-form definition.
int cpr_nl(double lat);

struct CprEncoded {
    uint32_t lat = 0;        // 17-bit field
    uint32_t lon = 0;        // 17-bit field
    double ideal_lat = 0.0;  // what an exact decoder recovers from these fields
    double ideal_lon = 0.0;  // in [-180, 180)
};
CprEncoded cpr_encode(double lat, double lon, bool odd, bool surface);

// ---- extended squitter ME fields (56 bits, right-aligned) -------------------------------------

// TC 1-4; `category_set` 'A'..'D', `category` 0..7.
uint64_t me_identification(char category_set, int category, std::string_view callsign);

struct AirbornePosition {
    int type_code = 11;  // 9..18
    int surveillance_status = 0;
    bool saf_or_imf = false;  // single-antenna flag (DF17) / IMF (DF18 CF 2, 6)
    uint16_t ac12 = 0;
    bool utc_sync = false;
    bool odd = false;
    uint32_t cpr_lat = 0, cpr_lon = 0;
};
uint64_t me_airborne_position(const AirbornePosition &p);

struct SurfacePosition {
    int type_code = 7;  // 5..8
    uint8_t movement = 0;
    bool track_valid = false;
    uint8_t track_code = 0;  // 7 bits, 360/128 degrees
    bool utc_sync = false;
    bool odd = false;
    uint32_t cpr_lat = 0, cpr_lon = 0;
};
uint64_t me_surface_position(const SurfacePosition &p);
// Track in degrees to the 7-bit surface track code.
uint8_t surface_track_code(double track_deg);

struct Velocity {
    int subtype = 1;  // 1 ground speed, 3 airspeed
    bool intent_change = false;
    bool ifr_capable = false;
    int nac_v = 0;
    int ew_kt = 0, ns_kt = 0;    // subtype 1: east and north components, whole knots
    bool heading_valid = false;  // subtype 3
    double heading_deg = 0.0;    // subtype 3: magnetic heading
    bool airspeed_is_tas = false;
    int airspeed_kt = 0;       // subtype 3
    bool vr_from_baro = true;  // vertical-rate source: true = barometric, false = GNSS
    int vert_rate_fpm = 0;     // rounded to 64 ft/min
    bool vert_rate_valid = true;
    int gnss_minus_baro_ft = 0;  // rounded to 25 ft
    bool gnss_minus_baro_valid = true;
};
uint64_t me_velocity(const Velocity &v);

// TC 28 subtype 1 (emergency/priority status with the Mode A code).
uint64_t me_aircraft_status(uint16_t squawk, int emergency_state);

struct TargetState {
    bool fms_source = false;
    int selected_altitude_ft = 0;  // 32-ft steps; <= 0 means not available
    double baro_hpa = 0.0;         // 0 means not available
    bool heading_valid = false;
    double heading_deg = 0.0;
    int nac_p = 9;
    bool nic_baro = true;
    int sil = 3;
    bool sil_supplement = false;
    bool mode_valid = true;
    bool autopilot = true, vnav = false, alt_hold = false, approach = false, lnav = false;
    bool tcas_operational = true;
};
// TC 29 subtype 1.
uint64_t me_target_state(const TargetState &t);
// TC 31 airborne (subtype 0) or surface (subtype 1) operational status, version 2.
uint64_t me_operational_status(bool surface, int nac_p);

// ---- Comm-B MB fields (56 bits, right-aligned) ------------------------------------------------

uint64_t mb_bds20(std::string_view callsign);

struct Bds40 {
    int mcp_altitude_ft = -1;  // < 0: not available; 16-ft steps
    int fms_altitude_ft = -1;
    double baro_hpa = 0.0;  // 0: not available; 0.1 hPa steps above 800
    bool mode_valid = false;
    bool vnav = false, alt_hold = false, approach = false;
    bool target_source_valid = false;
    int target_source = 0;
};
uint64_t mb_bds40(const Bds40 &r);

struct Bds50 {
    bool roll_valid = true;
    double roll_deg = 0.0;
    bool track_valid = true;
    double true_track_deg = 0.0;
    bool gs_valid = true;
    double ground_speed_kt = 0.0;
    bool track_rate_valid = true;
    double track_rate_dps = 0.0;
    bool tas_valid = true;
    double tas_kt = 0.0;
};
uint64_t mb_bds50(const Bds50 &r);

struct Bds60 {
    bool heading_valid = true;
    double magnetic_heading_deg = 0.0;
    bool ias_valid = true;
    double ias_kt = 0.0;
    bool mach_valid = true;
    double mach = 0.0;
    bool baro_rate_valid = true;
    int baro_rate_fpm = 0;
    bool inertial_rate_valid = true;
    int inertial_rate_fpm = 0;
};
uint64_t mb_bds60(const Bds60 &r);

// ---- frames ----------------------------------------------------------------------------------

// DF17 (ca) or DF18 (cf as `ca`), 14 bytes, parity appended.
void frame_extended_squitter(uint8_t out[14], int df, int ca_or_cf, uint32_t address, uint64_t me);
// DF11 all-call reply / acquisition squitter, 7 bytes; `interrogator` 0 for the squitter.
void frame_all_call(uint8_t out[7], int ca, uint32_t address, int interrogator);
// DF4/DF20 (altitude) or DF5/DF21 (identity), 7 or 14 bytes with the address overlaid on the
// parity. `field13` is the AC13 or ID13 field, `mb` used only for DF20/21.
void frame_surveillance(uint8_t *out, int df, int fs, int dr, int um, uint16_t field13, uint64_t mb,
                        uint32_t address);
// DF0 short air-air surveillance, 7 bytes.
void frame_short_acas(uint8_t out[7], bool on_ground, int ri, uint16_t ac13, uint32_t address);

}  // namespace zp_sim
