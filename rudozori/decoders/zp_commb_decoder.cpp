/*
 * Infers which Comm-B register a DF20/21 reply carries by trying BDS 2,0, then 4,0, 5,0 and 6,0 on
 * its seven MB bytes, and decodes the first one that fits into the message. Each register test
 * first requires every field whose status bit is clear to be all zero, and it returns a distinct
 * negative code for each rule that fails. Fields are written and flag bits set only after all of a
 * test's checks have passed, so a failed test leaves the message unchanged. Out-of-range values of
 * most fields are dropped without rejecting the register.
 */
#include "zp_commb_decoder.h"

#include <array>
#include <cmath>

void zp_decode_ais_callsign(std::span<const uint8_t, 6> b, char *callsign) {
    // 48 bits hold eight characters; pack them once and shift out six at a time.
    uint64_t bits = 0;
    // The bytes are packed big-endian, so character 0 comes from bits 47..42 and character 7 from
    // bits 5..0.
    for (uint8_t byte : b) bits = (bits << 8) | byte;
    for (int i = 0; i < 8; ++i) callsign[i] = ais_charset[(bits >> (42 - 6 * i)) & 0x3F];
    callsign[8] = '\0';
}

int zp_decode_bds40(std::span<const uint8_t, 7> b, zp_modes_message &mm) {
    const bool mcp_status = b[0] & 0x80;
    const bool fms_status = b[1] & 0x04;
    const bool pressure_status = b[3] & 0x20;
    const bool mode_status = b[5] & 0x01;
    const bool source_status = b[6] & 0x04;

    // With the MCP status clear, a register with no status bit set at all is rejected, and the MCP
    // altitude bits must be zero; each later rule checks the bits of one field whose status bit is
    // clear.
    if (!mcp_status) {
        if (!fms_status && !pressure_status && !mode_status && !source_status) return -40;
        if (b[0] != 0 || (b[1] & 0xF8)) return -41;
    }
    if (!fms_status && ((b[1] & 0x03) || b[2] || (b[3] & 0xC0))) return -42;
    if (!pressure_status && ((b[3] & 0x1F) || (b[4] & 0xFE))) return -43;
    if (!mode_status && (b[6] & 0xE0)) return -44;
    if (!source_status && (b[6] & 0x03)) return -45;
    // Bits that belong to no field must be zero, whatever the status bits say.
    if ((b[4] & 0x01) || (b[5] & 0xFE) || (b[6] & 0x18)) return -46;

    // Both altitudes are 12-bit counts of 16 ft, reported to the nearest 100 ft;
    // anything outside the plausible range counts as absent.
    auto selected_altitude = [](unsigned v) -> double {
        // v is already in feet (count × 16). For example, count 1001 gives 16016, and
        // round(160.16) × 100 gives 16000; 0 marks the altitude as absent.
        if (v < 101 || v > 49998) return 0;
        return std::round(v / 100.0) * 100.0;
    };
    double mcp = 0, fms = 0;
    // The shift and mask place the 12-bit count at bit 4 and up, which multiplies it by 16.
    if (mcp_status) mcp = selected_altitude(((b[0] << 8 | b[1]) << 1) & 0xFFF0);
    if (fms_status) fms = selected_altitude(((b[1] << 16 | b[2] << 8 | b[3]) >> 2) & 0xFFF0);

    if (pressure_status) {
        // Twelve bits in tenths of a millibar above 800: raw 2132 gives 1013.2. Only values
        // strictly between 950 and 1100 are stored, but the register is accepted either way.
        const double p = (((b[3] & 0x1F) << 7) | (b[4] >> 1)) / 10.0 + 800.0;
        if (p > 950.0 && p < 1100.0) {
            mm.bFlags |= ZP_MODES_FLAG_BDS40_BAROMETER_VALID;
            mm.bds40_barometer = p;
        }
    }
    if (mcp != 0 || fms != 0) {
        mm.bFlags |= ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID;
        // When both altitudes are present, the MCP one is preferred.
        mm.bds40_selected_altitude = mcp != 0 ? mcp : fms;
    }
    return 0;
}

namespace {

// An n-bit two's-complement field as a signed integer.
int zp_signed_field(unsigned value, unsigned sign_bit) {
    // Subtracting twice the sign bit gives the negative value: 0x3FF with sign bit 0x200 gives
    // 1023 − 1024 = −1, while 0x1FF stays 511.
    return (value & sign_bit) ? static_cast<int>(value) - static_cast<int>(sign_bit << 1)
                              : static_cast<int>(value);
}

}  // namespace

int zp_decode_bds50(std::span<const uint8_t, 7> b, zp_modes_message &mm) {
    const bool roll_status = b[0] & 0x80;
    const bool track_status = b[1] & 0x10;
    const bool gs_status = b[2] & 0x01;
    const bool rate_status = b[4] & 0x20;
    const bool tas_status = b[5] & 0x04;

    if (!roll_status) {
        if (!track_status && !gs_status && !rate_status && !tas_status) return -50;
        if (b[0] != 0 || (b[1] & 0xE0)) return -51;
    }
    if (!track_status && ((b[1] & 0x0F) || (b[2] & 0xFE))) return -52;
    if (!gs_status && (b[3] != 0 || (b[4] & 0xC0))) return -53;
    if (!rate_status && ((b[4] & 0x1F) || (b[5] & 0xF8))) return -54;
    if (!tas_status && ((b[5] & 0x03) || b[6] != 0)) return -55;

    // The roll is computed and tested before anything is written, so a −56 rejection still leaves
    // mm untouched.
    double roll = 0;
    if (roll_status) {
        // A 10-bit signed count of 0.17578125° steps: raw 0x3F0 is −16, which gives −2.8125°.
        roll = zp_signed_field(((b[0] << 8 | b[1]) >> 5) & 0x3FF, 0x200) * 0.17578125;
        // Airliners do not bank 30 degrees in cruise: such a value means the
        // bits belong to another register.
        if (std::fabs(roll) >= 30.0) return -56;
    }

    if (roll_status) {
        mm.bFlags |= ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID;
        mm.bds50_roll_angle = roll;
    }
    if (track_status) {
        double track = zp_signed_field(((b[1] << 8 | b[2]) >> 1) & 0x7FF, 0x400) * 0.17578125;
        // Negative tracks wrap into 0..360, and the int keeps only whole degrees: −2.8125 becomes
        // 357.1875, stored as 357.
        if (track < 0) track += 360.0;
        mm.bFlags |= ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID;
        mm.bds50_track_angle = static_cast<int>(track);
    }
    if (gs_status) {
        // Ten bits counting 2 kt each: raw 225 gives 450 kt. Speeds outside 41..598 leave the flag
        // clear without rejecting the register.
        const int gs = ((b[3] << 8 | b[4]) >> 6) * 2;
        if (gs >= 41 && gs <= 598) {
            mm.bFlags |= ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID;
            mm.bds50_ground_speed = gs;
        }
    }
    if (tas_status) {
        const int tas = ((b[5] << 8 | b[6]) & 0x3FF) * 2;
        if (tas >= 41 && tas <= 598) {
            mm.bFlags |= ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID;
            mm.bds50_true_air_speed = tas;
        }
    }
    return 0;
}

int zp_decode_bds60(std::span<const uint8_t, 7> b, zp_modes_message &mm) {
    const bool heading_status = b[0] & 0x80;
    const bool ias_status = b[1] & 0x08;
    const bool mach_status = b[2] & 0x01;
    const bool baro_rate_status = b[4] & 0x20;
    const bool inertial_rate_status = b[5] & 0x04;

    if (!heading_status) {
        if (!ias_status && !mach_status && !baro_rate_status && !inertial_rate_status) return -60;
        if (b[0] != 0 || (b[1] & 0xF0)) return -61;
    }
    if (!ias_status && ((b[1] & 0x07) || (b[2] & 0xFE))) return -62;
    if (!mach_status && (b[3] != 0 || (b[4] & 0xC0))) return -63;
    if (!baro_rate_status && ((b[4] & 0x1F) || (b[5] & 0xF8))) return -64;
    if (!inertial_rate_status && ((b[5] & 0x03) || b[6] != 0)) return -65;

    if (heading_status) {
        double heading =
            zp_signed_field(((b[0] << 8 | b[1]) >> 4) & 0x7FF, 0x400) * 90.0 * 0.001953125;
        if (heading < 0) heading += 360.0;
        mm.bFlags |= ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID;
        mm.bds60_magnetic_heading = static_cast<int>(heading);
    }
    if (ias_status) {
        // Ten bits giving knots directly.
        const int ias = ((b[1] & 0x07) << 7) | (b[2] >> 1);
        if (ias >= 41 && ias <= 599) {
            mm.bFlags |= ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID;
            mm.bds60_indicated_air_speed = ias;
        }
    }
    if (mach_status) {
        // Ten bits counting 4 thousandths of Mach each: raw 200 gives 800, stored as 0.8. Values
        // of 999 or more are dropped.
        const int m = ((b[3] << 8 | b[4]) >> 6) * 4;
        if (m < 999) {
            mm.bFlags |= ZP_MODES_FLAG_BDS60_MACH_VALID;
            mm.bds60_mach = m / 1000.0;
        }
    }
    return 0;
}

void zp_decode_commb(zp_modes_message &mm) {
    std::array<uint8_t, 7> mb;
    // The MB field is bytes 4 to 10 of the frame.
    for (size_t i = 0; i < mb.size(); ++i) mb[i] = mm.msg[4 + i];

    if (mb[0] == 0x20) {
        // BDS 2,0 announces itself in its first byte; an empty one carries nothing.
        const std::span<const uint8_t, 6> chars(mb.data() + 1, 6);
        // The callsign is decoded only if at least one byte is nonzero; either way, a first byte
        // of 0x20 ends the search.
        for (uint8_t c : chars) {
            if (c != 0) {
                zp_decode_ais_callsign(chars, mm.callsign);
                mm.bFlags |= ZP_MODES_FLAG_CALLSIGN_VALID;
                break;
            }
        }
        return;
    }
    // The order decides the register: the first test that returns 0 wins. The 6,0 result is
    // ignored, so a frame that fits no register keeps none of these fields.
    if (zp_decode_bds40(mb, mm) == 0) return;
    if (zp_decode_bds50(mb, mm) == 0) return;
    zp_decode_bds60(mb, mm);
}
