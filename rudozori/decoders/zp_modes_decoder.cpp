#include "zp_modes_decoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../data/zp_data_stats.h"
#include "../formats/zp_avr_format.h"
#include "../inc/zp_log_manager.h"
#include "../zp_aircraft_manager.h"
#include "zp_commb_decoder.h"

const char ais_charset[65] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?";

namespace {

// Parity of a 112-bit frame whose only set data bit is bit i (bit 0 = MSB of
// byte 0): x^(111-i) mod the Mode S generator 0x1FFF409. Bits 88-111 are the
// parity field itself and contribute nothing.
constexpr std::array<uint32_t, 112> zp_make_checksum_table() {
    std::array<uint32_t, 112> table{};
    uint32_t c = 0xFFF409;  // x^24 mod G, the last data bit
    for (int i = 87; i >= 0; --i) {
        table[i] = c;
        c <<= 1;
        if (c & 0x1000000) c ^= 0x1FFF409;
    }
    return table;
}

// Eleven byte positions cover the 88 data bits; positions past them only meet
// zero entries.
constexpr int ZP_CHECKSUM_BYTE_POSITIONS = 11;
using zp_checksum_byte_table = std::array<std::array<uint32_t, 256>, ZP_CHECKSUM_BYTE_POSITIONS>;

}  // namespace

constinit const std::array<uint32_t, 112> zp_modes_checksum_table = zp_make_checksum_table();

static_assert(zp_make_checksum_table()[0] == 0x3935EA && zp_make_checksum_table()[1] == 0x1C9AF5 &&
              zp_make_checksum_table()[2] == 0xF1B77E && zp_make_checksum_table()[3] == 0x78DBBF &&
              zp_make_checksum_table()[86] == 0x001C1B &&
              zp_make_checksum_table()[87] == 0xFFF409 && zp_make_checksum_table()[88] == 0);

namespace {

// The XOR of the single-bit entries for every value of every data byte, so
// that the residual costs one look-up per byte instead of one per set bit.
constexpr zp_checksum_byte_table zp_make_checksum_byte_table() {
    constexpr auto bits = zp_make_checksum_table();
    zp_checksum_byte_table table{};
    for (int pos = 0; pos < ZP_CHECKSUM_BYTE_POSITIONS; ++pos)
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b)
                if (v & (0x80 >> b)) table[pos][v] ^= bits[pos * 8 + b];
    return table;
}

constinit const zp_checksum_byte_table zp_checksum_bytes = zp_make_checksum_byte_table();

// The last extended Kinetic timestamp; client thread only, kept for the life
// of the process.
uint64_t last_counter = 0;

bool zp_address_known(uint32_t address) {
    return zp_find_aircraft(address, nullptr, true) != nullptr;
}

// Parity is overlaid with the address (DF0/4/5/16/20/21/24), with the
// interrogator code (DF11) or with nothing (DF17/18). No error correction: a
// residual that fits none of these is noise.
bool zp_modes_accepted(zp_modes_message &mm) {
    const uint32_t residual = mm.crc;
    if (zp_modes_address_in_parity(mm.msgtype)) {
        if (!zp_address_known(residual)) return false;
        mm.decimal_adshex = residual;
        return true;
    }
    switch (mm.msgtype) {
        case 11:
            mm.iid = static_cast<int>(residual & 0x7F);
            return (residual & 0xFFFF80) == 0 || zp_address_known(residual);
        case 17:
        case 18:
            return residual == 0 || zp_address_known(residual);
        default:
            return false;
    }
}

uint64_t zp_extend_kinetic_counter(uint64_t count, int msgbits) {
    // Short frames are stamped at a later point of the frame than long ones.
    const uint64_t c24 = (count + (msgbits == 56 ? 1120 : 0)) & 0xFFFFFF;
    uint64_t extended = (last_counter & ~uint64_t{0xFFFFFF}) | c24;
    if (c24 < (last_counter & 0xFFFFFF)) extended += uint64_t{1} << 24;
    last_counter = extended;
    return extended;
}

void zp_set_altitude(int &field, int flag, int value, int &flags) {
    if (value == ZP_INVALID_ALTITUDE) return;
    field = value;
    flags |= flag;
}

void zp_set_squawk(zp_modes_message &mm, int id13) {
    if (id13 == 0) return;
    mm.bFlags |= ZP_MODES_FLAG_SQUAWK_VALID;
    mm.squawk = zp_decode_id13_field(id13);
}

// The IMF bit of a DF18 CF 2/6 message: 1 means the address is not an ICAO
// address, which this client does not track.
bool zp_es_imf_set(const zp_modes_message &mm) {
    const auto &m = mm.msg;
    const int tc = mm.metype;
    if (tc == 0 || (tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22)) return m[4] & 0x01;
    if (tc >= 5 && tc <= 8) return m[6] & 0x08;
    if (tc == 19) return m[5] & 0x80;
    if (tc == 28 || tc == 31) return m[10] & 0x01;
    return false;
}

void zp_es_identification(zp_modes_message &mm) {
    const auto &m = mm.msg;
    const std::span<const uint8_t, 6> chars(m.data() + 5, 6);
    if (m[5] | m[6] | m[7] | m[8] | m[9] | m[10]) {
        zp_decode_ais_callsign(chars, mm.callsign);
        mm.bFlags |= ZP_MODES_FLAG_CALLSIGN_VALID;
    }
    mm.category = static_cast<unsigned>(((14 - mm.metype) << 4) | mm.mesub);
    mm.bFlags |= ZP_MODES_FLAG_CATEGORY_VALID;
}

void zp_es_cpr_fields(zp_modes_message &mm) {
    const auto &m = mm.msg;
    mm.raw_latitude = ((m[6] & 3) << 15) | (m[7] << 7) | (m[8] >> 1);
    mm.raw_longitude = ((m[8] & 1) << 16) | (m[9] << 8) | m[10];
}

void zp_es_cpr_format_flag(zp_modes_message &mm) {
    mm.bFlags |= (mm.msg[6] & 0x04) ? ZP_MODES_FLAG_CPR_ODD_VALID : ZP_MODES_FLAG_CPR_EVEN_VALID;
}

void zp_es_surface_position(zp_modes_message &mm) {
    const auto &m = mm.msg;
    mm.bFlags |= ZP_MODES_FLAG_ON_GROUND | ZP_MODES_FLAG_AIR_GROUND_VALID;
    zp_es_cpr_fields(mm);
    zp_es_cpr_format_flag(mm);
    const int movement = ((m[4] << 4) | (m[5] >> 4)) & 0x7F;
    if (movement >= 1 && movement <= 124) {
        mm.bFlags |= ZP_MODES_FLAG_SPEED_VALID;
        mm.velocity = zp_decode_movement_field(movement);
    }
    if (m[5] & 0x08) {
        mm.bFlags |= ZP_MODES_FLAG_HEADING_VALID;
        mm.heading = (((((m[5] << 4) | (m[6] >> 4)) & 0x7F) * 45) >> 4);
    }
    mm.nuc_p = static_cast<unsigned>(14 - mm.metype);
}

void zp_es_airborne_position(zp_modes_message &mm) {
    const auto &m = mm.msg;
    const int tc = mm.metype;
    mm.bFlags |= ZP_MODES_FLAG_AIR_GROUND_VALID;
    const int ac12 = (m[5] << 4) | (m[6] >> 4);

    if (tc == 0 || tc == 18 || tc == 22)
        mm.nuc_p = 0;
    else if (tc == 20 || tc == 21)
        mm.nuc_p = static_cast<unsigned>(29 - tc);
    else
        mm.nuc_p = static_cast<unsigned>(18 - tc);

    if (tc == 0) {
        if (ac12 != 0)
            zp_set_altitude(mm.altitude, ZP_MODES_FLAG_ALTITUDE_VALID, zp_decode_ac12_field(ac12),
                            mm.bFlags);
        return;
    }
    zp_es_cpr_fields(mm);
    // The empty TC 15 message some transponders send carries no position.
    if (ac12 == 0 && mm.raw_longitude == 0 && (mm.raw_latitude & 0xFFF) == 0 && tc == 15) return;
    zp_es_cpr_format_flag(mm);
    if (ac12 == 0) return;
    if (tc >= 20)
        zp_set_altitude(mm.altitude_hae, ZP_MODES_FLAG_GNSS_ALTITUDE_VALID,
                        zp_decode_ac12_field(ac12), mm.bFlags);
    else
        zp_set_altitude(mm.altitude, ZP_MODES_FLAG_ALTITUDE_VALID, zp_decode_ac12_field(ac12),
                        mm.bFlags);
}

void zp_es_velocity(zp_modes_message &mm) {
    const auto &m = mm.msg;
    const int sub = mm.mesub;
    mm.bFlags |= ZP_MODES_FLAG_AIR_GROUND_VALID;

    if (sub >= 1 && sub <= 4) {
        const int vr_raw = ((m[8] & 7) << 6) | (m[9] >> 2);
        if (vr_raw != 0) {
            mm.vert_rate = (vr_raw - 1) * 64 * ((m[8] & 0x08) ? -1 : 1);
            mm.bFlags |= ZP_MODES_FLAG_VERT_RATE_VALID;
        }
    }
    if (sub == 1 || sub == 2) {
        const int scale = sub == 2 ? 4 : 1;
        const int ew_raw = ((m[5] & 3) << 8) | m[6];
        const int ns_raw = ((m[7] & 0x7F) << 3) | (m[8] >> 5);
        if (ew_raw != 0) {
            mm.bFlags |= ZP_MODES_FLAG_EW_VELOCITY_VALID;
            mm.ew_velocity = (ew_raw - 1) * scale * ((m[5] & 0x04) ? -1 : 1);
        }
        if (ns_raw != 0) {
            mm.bFlags |= ZP_MODES_FLAG_NS_VELOCITY_VALID;
            mm.ns_velocity = (ns_raw - 1) * scale * ((m[7] & 0x80) ? -1 : 1);
            if (ew_raw != 0) {
                mm.bFlags |= ZP_MODES_FLAG_VELOCITY_VECTOR_VALID | ZP_MODES_FLAG_SPEED_VALID |
                             ZP_MODES_FLAG_HEADING_VALID;
                const double ew = mm.ew_velocity, ns = mm.ns_velocity;
                mm.velocity = static_cast<int>(std::sqrt(ew * ew + ns * ns));
                if (mm.velocity != 0) {
                    int heading = static_cast<int>(std::atan2(ew, ns) * 180.0 / std::numbers::pi);
                    if (heading < 0) heading += 360;
                    mm.heading = heading;
                }
            }
        }
    } else if (sub == 3 || sub == 4) {
        const int raw = ((m[7] & 0x7F) << 3) | (m[8] >> 5);
        if (raw != 0) {
            mm.bFlags |= ZP_MODES_FLAG_SPEED_VALID;
            mm.velocity = (raw - 1) * (sub == 4 ? 4 : 1);
        }
        if (m[5] & 0x04) {
            mm.bFlags |= ZP_MODES_FLAG_HEADING_VALID;
            mm.heading = ((((m[5] & 3) << 8) | m[6]) * 45) >> 7;
        }
    }
    if (m[10] != 0) {
        mm.bFlags |= ZP_MODES_FLAG_HAE_DELTA_VALID;
        mm.hae_delta = ((m[10] & 0x7F) - 1) * 25 * ((m[10] & 0x80) ? -1 : 1);
    }
}

void zp_es_target_state(zp_modes_message &mm) {
    const auto &m = mm.msg;
    if (mm.mesub == 0) {
        if ((m[7] & 0x60) == 0x20) {
            mm.bFlags |= ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID;
            mm.bds62_target_heading = ((m[7] & 0x1F) << 4) | (m[8] >> 4);
        }
        return;
    }
    if (mm.mesub != 1) return;
    const int heading_raw = ((m[7] & 1) << 7) | (m[8] >> 1);
    int heading = static_cast<int>(heading_raw * 0.703125);
    if (m[7] & 0x02) heading += 180;
    if (m[7] & 0x04) {
        mm.bFlags |= ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID;
        mm.bds62_target_heading = heading;
    }
    const int altitude_raw = ((m[5] & 0x7F) << 4) | (m[6] >> 4);
    mm.bds40_selected_altitude = static_cast<uint16_t>((altitude_raw - 1) * 32);
    const int pressure_raw = ((m[6] & 0x0F) << 5) | (m[7] >> 3);
    mm.bds40_barometer = pressure_raw == 0 ? 0.0 : (pressure_raw - 1) * 0.8 + 800.0;
    mm.bFlags |= ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID | ZP_MODES_FLAG_BDS40_BAROMETER_VALID;
}

}  // namespace

uint32_t zp_modes_checksum(std::span<const uint8_t> msg, int bits) {
    const auto &t = zp_checksum_bytes;
    // The two real frame lengths, unrolled: this runs for every frame received.
    if (bits == 112 && msg.size() >= 14) {
        const uint32_t crc = t[0][msg[0]] ^ t[1][msg[1]] ^ t[2][msg[2]] ^ t[3][msg[3]] ^
                             t[4][msg[4]] ^ t[5][msg[5]] ^ t[6][msg[6]] ^ t[7][msg[7]] ^
                             t[8][msg[8]] ^ t[9][msg[9]] ^ t[10][msg[10]];
        return (crc ^ (uint32_t{msg[11]} << 16) ^ (uint32_t{msg[12]} << 8) ^ msg[13]) & 0xFFFFFF;
    }
    if (bits == 56 && msg.size() >= 7) {
        const uint32_t crc = t[7][msg[0]] ^ t[8][msg[1]] ^ t[9][msg[2]] ^ t[10][msg[3]];
        return (crc ^ (uint32_t{msg[4]} << 16) ^ (uint32_t{msg[5]} << 8) ^ msg[6]) & 0xFFFFFF;
    }
    // Never read past the buffer, whatever length is claimed.
    if (bits > 0 && static_cast<size_t>(bits) > msg.size() * 8)
        bits = static_cast<int>(msg.size() * 8);
    if (bits <= 24) {
        uint32_t first = 0;
        for (size_t i = 0; i < 3; ++i) first = (first << 8) | (i < msg.size() ? msg[i] : 0);
        return first;
    }
    // A long frame's data bits use entries 0-87; any other length lines its
    // data bits up with entries 56 on (a short frame's 32 bits end at 87).
    const int first_position = bits == 112 ? 0 : 7;
    const int data_bits = bits - 24;
    const int whole_bytes = data_bits / 8;
    uint32_t crc = 0;
    for (int k = 0; k < whole_bytes; ++k) {
        const int pos = first_position + k;
        if (pos < ZP_CHECKSUM_BYTE_POSITIONS) crc ^= zp_checksum_bytes[pos][msg[k]];
    }
    if (const int rest = data_bits % 8; rest != 0) {
        const int pos = first_position + whole_bytes;
        const uint8_t top_bits = msg[whole_bytes] & static_cast<uint8_t>(0xFF << (8 - rest));
        if (pos < ZP_CHECKSUM_BYTE_POSITIONS) crc ^= zp_checksum_bytes[pos][top_bits];
    }
    const int last = bits / 8 - 3;
    crc ^= (uint32_t{msg[last]} << 16) | (uint32_t{msg[last + 1]} << 8) | msg[last + 2];
    return crc & 0xFFFFFF;
}

bool zp_decode_extended_squitter(zp_modes_message &mm) {
    const auto &m = mm.msg;
    mm.metype = m[4] >> 3;
    mm.mesub = mm.metype == 29 ? (m[4] & 6) >> 1 : m[4] & 7;

    if (mm.msgtype == 18) {
        // CF 0 is ADS-B from a non-transponder device; 2 and 6 are TIS-B and
        // ADS-R, kept only for ICAO addresses. Everything else is dropped.
        if (mm.cf == 2 || mm.cf == 6) {
            if (zp_es_imf_set(mm)) return false;
        } else if (mm.cf != 0) {
            return false;
        }
    }

    const int tc = mm.metype;
    if (tc >= 1 && tc <= 4) {
        zp_es_identification(mm);
    } else if (tc >= 5 && tc <= 8) {
        zp_es_surface_position(mm);
    } else if (tc == 0 || (tc >= 9 && tc <= 18) || (tc >= 20 && tc <= 22)) {
        zp_es_airborne_position(mm);
    } else if (tc == 19) {
        zp_es_velocity(mm);
    } else if (tc == 23) {
        if (mm.mesub == 7) zp_set_squawk(mm, (((m[5] << 8) | m[6]) >> 3) & 0x1FFF);
    } else if (tc == 28) {
        if (mm.mesub == 1) zp_set_squawk(mm, ((m[5] << 8) | m[6]) & 0x1FFF);
    } else if (tc == 29) {
        zp_es_target_state(mm);
    }
    return true;
}

std::optional<zp_modes_message> zp_decode_modes_message(std::span<const uint8_t, 14> msg,
                                                        uint64_t receiver_counter,
                                                        zp_receiver_format receiver_format) {
    // Every path returns result itself, so that it is built in the caller's
    // place: a copy of the whole message per frame costs as much as parts of
    // its decoding.
    std::optional<zp_modes_message> result(std::in_place);
    zp_modes_message &mm = *result;
    std::copy(msg.begin(), msg.end(), mm.msg.begin());
    const auto &m = mm.msg;

    mm.msgtype = m[0] >> 3;
    mm.msgbits = (mm.msgtype & 0x10) ? 112 : 56;
    mm.crc = zp_modes_checksum(m, mm.msgbits);

    if (receiver_format == ZP_RECEIVER_FORMAT_BEAST)
        mm.counter = receiver_counter;
    else if (receiver_format == ZP_RECEIVER_FORMAT_KINETIC)
        mm.counter = zp_extend_kinetic_counter(receiver_counter, mm.msgbits);

    // Logged before the parity verdict, so the raw log also shows the noise.
    if (receiver_format != ZP_RECEIVER_FORMAT_PLAYBACK && zp_settings_get_log_raw_data())
        zp_log_raw_modes_data(m, mm.msgbits);

    if (!zp_modes_accepted(mm)) {
        zp_stats_inc_bad_crc();
        result.reset();
        return result;
    }

    const int df = mm.msgtype;
    if (df == 11 || df == 17 || df == 18)
        mm.decimal_adshex = (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];

    if (df == 0 || df == 4 || df == 16 || df == 20) {
        const int ac13 = ((m[2] << 8) | m[3]) & 0x1FFF;
        if (ac13 != 0)
            zp_set_altitude(mm.altitude, ZP_MODES_FLAG_ALTITUDE_VALID, zp_decode_ac13_field(ac13),
                            mm.bFlags);
    }
    if (df == 11 || df == 17) {
        mm.ca = m[0] & 7;
        if (mm.ca == 4)
            mm.bFlags |= ZP_MODES_FLAG_ON_GROUND | ZP_MODES_FLAG_AIR_GROUND_VALID;
        else if (mm.ca == 5)
            mm.bFlags |= ZP_MODES_FLAG_AIR_GROUND_VALID;
    }
    if (df == 18) mm.cf = m[0] & 7;
    if (df == 4 || df == 5 || df == 20 || df == 21) {
        mm.bFlags |= ZP_MODES_FLAG_FLIGHT_STATUS_VALID;
        mm.fs = m[0] & 7;
        if (mm.fs <= 3) {
            mm.bFlags |= ZP_MODES_FLAG_AIR_GROUND_VALID;
            if (mm.fs == 1 || mm.fs == 3) mm.bFlags |= ZP_MODES_FLAG_ON_GROUND;
        }
    }
    if (df == 5 || df == 21) zp_set_squawk(mm, ((m[2] << 8) | m[3]) & 0x1FFF);
    if (df == 20 || df == 21) zp_decode_commb(mm);
    if ((df == 17 || df == 18) && !zp_decode_extended_squitter(mm)) {
        zp_stats_inc_bad_crc();
        result.reset();
        return result;
    }
    if (df == 0 || df == 16) {
        mm.bFlags |= ZP_MODES_FLAG_AIR_GROUND_VALID;
        if (m[0] & 4) mm.bFlags |= ZP_MODES_FLAG_ON_GROUND;
    }
    // New aircraft enter the table only from frames whose address is
    // transmitted in the clear and checked by parity alone.
    if (!(df == 11 && mm.iid != 0)) zp_add_aircraft(mm.decimal_adshex);

    zp_stats_inc_modes_packets(df);
    return result;
}

int zp_decode_id13_field(int id13) {
    int code = 0;
    if (id13 & 0x1000) code |= 0x0010;  // C1
    if (id13 & 0x0800) code |= 0x1000;  // A1
    if (id13 & 0x0400) code |= 0x0020;  // C2
    if (id13 & 0x0200) code |= 0x2000;  // A2
    if (id13 & 0x0100) code |= 0x0040;  // C4
    if (id13 & 0x0080) code |= 0x4000;  // A4
    if (id13 & 0x0020) code |= 0x0100;  // B1
    if (id13 & 0x0010) code |= 0x0001;  // D1
    if (id13 & 0x0008) code |= 0x0200;  // B2
    if (id13 & 0x0004) code |= 0x0002;  // D2
    if (id13 & 0x0002) code |= 0x0400;  // B4
    if (id13 & 0x0001) code |= 0x0004;  // D4
    return code;
}

int zp_gillham_to_altitude(unsigned mode_a) {
    if (mode_a & 0xFFFF8889u) return ZP_INVALID_ALTITUDE;
    if ((mode_a & 0x70) == 0) return ZP_INVALID_ALTITUDE;

    // The C pulses count 100 ft steps in a reflected Gray code ...
    int hundreds =
        ((mode_a & 0x0010) ? 7 : 0) ^ ((mode_a & 0x0020) ? 3 : 0) ^ ((mode_a & 0x0040) ? 1 : 0);
    if ((hundreds & 5) == 5) hundreds ^= 2;
    if (hundreds > 5) return ZP_INVALID_ALTITUDE;

    // ... and D2 D4 A1 A2 A4 B1 B2 B4 count 500 ft steps in another.
    int five_hundreds = 0;
    if (mode_a & 0x0002) five_hundreds ^= 0xFF;  // D2
    if (mode_a & 0x0004) five_hundreds ^= 0x7F;  // D4
    if (mode_a & 0x1000) five_hundreds ^= 0x3F;  // A1
    if (mode_a & 0x2000) five_hundreds ^= 0x1F;  // A2
    if (mode_a & 0x4000) five_hundreds ^= 0x0F;  // A4
    if (mode_a & 0x0100) five_hundreds ^= 0x07;  // B1
    if (mode_a & 0x0200) five_hundreds ^= 0x03;  // B2
    if (mode_a & 0x0400) five_hundreds ^= 0x01;  // B4

    // The 100 ft code runs backwards in odd 500 ft steps.
    if (five_hundreds & 1) hundreds = 6 - hundreds;
    return five_hundreds * 5 + hundreds - 13;
}

int zp_decode_ac13_field(int ac13) {
    if (ac13 & 0x10) {  // Q bit: 25 ft steps
        const int n = ((ac13 & 0x1F80) >> 2) | ((ac13 & 0x20) >> 1) | (ac13 & 0x0F);
        return n * 25 - 1000;
    }
    const int hundreds = zp_gillham_to_altitude(static_cast<unsigned>(zp_decode_id13_field(ac13)));
    return hundreds < -12 ? ZP_INVALID_ALTITUDE : hundreds * 100;
}

int zp_decode_ac12_field(int ac12) {
    if (ac12 & 0x10) {
        const int n = ((ac12 & 0x0FE0) >> 1) | (ac12 & 0x0F);
        return n * 25 - 1000;
    }
    // Without the M bit of the 13-bit field; put a zero one back.
    return zp_decode_ac13_field(((ac12 & 0x0FC0) << 1) | (ac12 & 0x3F));
}

int zp_decode_movement_field(int movement) {
    if (movement > 123) return 199;
    if (movement > 108) return movement * 5 - 440;
    if (movement > 93) return movement * 2 - 116;
    if (movement > 38) return movement - 23;
    if (movement > 12) return ((movement - 11) >> 1) + 2;
    if (movement > 8) return ((movement - 6) >> 2) + 1;
    return 0;
}

int zp_modes_message_length_bytes(int downlink_format) {
    return (downlink_format & 0x10) ? 14 : 7;
}

void zp_log_raw_modes_data(std::span<const uint8_t> data, int bits) {
    if (auto text = zp_modes_raw_to_avr_copy(data, bits))
        zp_log_write_args(zp_raw_data_log, LOG, DEFAULT, "%s", text->c_str());
}

void zp_decode_modeac_message(std::span<const uint8_t, 2> msg) {
    auto bit = [&](int byte, int n) { return (msg[byte] >> n) & 1; };
    zp_log_write_args(
        zp_client_log, TERMINAL, VERBOSE,
        "A4:%d, A2:%d, A1:%d, B4:%d, B2:%d, B1:%d, C4:%d, C2:%d, C1:%d, D4:%d, D2:%d, "
        "D1:%d\n",
        bit(0, 2), bit(0, 4), bit(0, 6), bit(1, 5), bit(1, 7), bit(0, 1), bit(0, 3), bit(0, 5),
        bit(0, 7), bit(1, 6), bit(1, 4), bit(0, 0));
}
