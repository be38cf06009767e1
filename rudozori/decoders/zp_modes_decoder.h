// zp_modes_decoder: one raw Mode S frame into a decoded zp_modes_message —
// parity, the acceptance rules against the aircraft table, the downlink
// formats, the ADS-B extended squitter by type code, the Comm-B registers of
// DF20/21 (zp_commb_decoder) and the small field decoders other modules share.
//
// Runs on the client thread. The only state is the extended Kinetic counter,
// used from that thread alone. Must not be called while holding the aircraft
// list lock: the acceptance test and the new-aircraft entry take it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../inc/zp_settings_manager.h"

inline constexpr int ZP_INVALID_ALTITUDE = -9999;

// Validity bits of the decoded fields, shared with the aircraft record.
enum : int {
    ZP_MODES_FLAG_POSITION_VALID = 0x00000001,
    ZP_MODES_FLAG_ALTITUDE_VALID = 0x00000002,
    ZP_MODES_FLAG_HEADING_VALID = 0x00000004,
    ZP_MODES_FLAG_SPEED_VALID = 0x00000008,
    ZP_MODES_FLAG_VERT_RATE_VALID = 0x00000010,
    ZP_MODES_FLAG_SQUAWK_VALID = 0x00000020,
    ZP_MODES_FLAG_CALLSIGN_VALID = 0x00000040,
    ZP_MODES_FLAG_EW_VELOCITY_VALID = 0x00000080,
    ZP_MODES_FLAG_NS_VELOCITY_VALID = 0x00000100,
    ZP_MODES_FLAG_ON_GROUND = 0x00000200,
    ZP_MODES_FLAG_CPR_EVEN_VALID = 0x00000400,
    ZP_MODES_FLAG_CPR_ODD_VALID = 0x00000800,
    ZP_MODES_FLAG_AIR_GROUND_VALID = 0x00001000,
    ZP_MODES_FLAG_FLIGHT_STATUS_VALID = 0x00002000,
    ZP_MODES_FLAG_VELOCITY_VECTOR_VALID = 0x00004000,
    ZP_MODES_FLAG_POSITION_SEEN = 0x00008000,
    ZP_MODES_FLAG_RELATIVE_POSITION = 0x00010000,
    ZP_MODES_FLAG_CATEGORY_VALID = 0x00020000,
    ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID = 0x00040000,
    ZP_MODES_FLAG_BDS40_BAROMETER_VALID = 0x00080000,
    ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID = 0x00100000,
    ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID = 0x00200000,
    ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID = 0x00400000,
    ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID = 0x00800000,
    ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID = 0x01000000,
    ZP_MODES_FLAG_BDS60_MACH_VALID = 0x02000000,
    ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID = 0x04000000,
    ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID = 0x08000000,
    ZP_MODES_FLAG_MLAT = 0x10000000,
    ZP_MODES_FLAG_GNSS_ALTITUDE_VALID = 0x20000000,
    ZP_MODES_FLAG_HAE_DELTA_VALID = 0x40000000,
};

// One decoded frame. Value-initialised (all zero) before decoding.
struct zp_modes_message {
    std::array<uint8_t, 14> msg{};  // a 56-bit frame uses bytes 0-6
    int msgbits = 0;
    int msgtype = 0;
    uint32_t crc = 0;
    bool crc_ok = false;
    uint32_t decimal_adshex = 0;
    uint64_t counter = 0;
    int signal_strength = 0;
    int ca = 0;
    int iid = 0;
    int metype = 0;
    int mesub = 0;
    int heading = 0;
    int raw_latitude = 0;
    int raw_longitude = 0;
    unsigned nuc_p = 0;
    double fLat = 0;
    double fLon = 0;
    char callsign[16] = {};
    int ew_velocity = 0;
    int ns_velocity = 0;
    int vert_rate = 0;
    int velocity = 0;
    unsigned category = 0;
    int altitude_hae = 0;
    int hae_delta = 0;
    int bds = 0;
    int altitude = 0;
    int bFlags = 0;
    int calcFlags = 0;
    int fs = 0;
    int squawk = 0;
    int cf = 0;
    double bds40_selected_altitude = 0;
    double bds40_barometer = 0;
    double bds50_roll_angle = 0;
    double bds50_true_air_speed = 0;
    double bds50_track_angle = 0;
    double bds50_ground_speed = 0;
    double bds60_indicated_air_speed = 0;
    double bds60_magnetic_heading = 0;
    double bds60_mach = 0;
    double bds62_target_heading = 0;
};

// Whether a downlink format overlays the sender's address on its parity, so
// that the parity residual of a good frame is the address.
constexpr bool zp_modes_address_in_parity(int df) {
    return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21 || df == 24;
}

// Decodes one frame (14 bytes; a 56-bit frame uses the first 7). receiver_counter
// is the receiver's timestamp: the Beast 48-bit counter as is, the Kinetic
// 24-bit count (extended here across its wraps); other formats pass 0.
// nullopt when the frame is refused (counted as a bad CRC).
std::optional<zp_modes_message> zp_decode_modes_message(std::span<const uint8_t, 14> msg,
                                                        uint64_t receiver_counter,
                                                        zp_receiver_format receiver_format);
uint32_t zp_modes_checksum(std::span<const uint8_t> msg, int bits);
bool zp_decode_extended_squitter(zp_modes_message &mm);
int zp_decode_id13_field(int id13);
int zp_gillham_to_altitude(unsigned mode_a);
int zp_decode_ac13_field(int ac13);
int zp_decode_ac12_field(int ac12);
int zp_decode_movement_field(int movement);
int zp_modes_message_length_bytes(int downlink_format);
void zp_log_raw_modes_data(std::span<const uint8_t> data, int bits);
void zp_decode_modeac_message(std::span<const uint8_t, 2> msg);
// Parity of each single data bit of a 112-bit frame (entries 88-111 are 0);
// a 56-bit frame uses entries 56-87.
extern const std::array<uint32_t, 112> zp_modes_checksum_table;
// The 6-bit character table of identification messages.
extern const char ais_charset[65];
