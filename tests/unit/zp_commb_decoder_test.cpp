/*
 * Checks the Comm-B decoders for BDS 4,0, 5,0 and 6,0, and the dispatcher that picks a register
 * from a DF20 message. Mb writes fields into a 56-bit MB by bit number, so each case reads like
 * the register layouts. A parameterised suite gives each decoder registers that break one rule at
 * a time. It expects that rule's negative code and a message left untouched. Value tests check
 * scaling, range limits and which validity flags are set. Dispatch tests wrap an MB in a DF20
 * message and check whose flags win.
 */
#include "decoders/zp_commb_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using mb7 = std::array<uint8_t, 7>;

// An MB field set field by field; bits are numbered 1-56 from the top of the
// first byte, as the register layouts are written.
struct Mb {
    mb7 b{};
    // Writes value most significant bit first, and clears its zero bits so a later set can
    // overwrite. For example, set(2, 3, 5) on an empty MB sets bits 2 and 4 and clears bit 3, so
    // the first byte becomes 0x40 | 0x10 = 0x50.
    Mb &set(int first_bit, int length, unsigned value) {
        for (int k = 0; k < length; ++k) {
            // Zero-based index: bit / 8 picks the byte and bit % 8 counts from its top bit.
            const int bit = first_bit + k - 1;
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
            if ((value >> (length - 1 - k)) & 1)
                b[bit / 8] |= mask;
            else
                b[bit / 8] &= static_cast<uint8_t>(~mask);
        }
        return *this;
    }
    // Sets a single bit; the cases use it mostly for status bits.
    Mb &on(int bit) { return set(bit, 1, 1); }
};

// Two's complement of v in n bits.
unsigned twos(int v, int n) {
    // Keeps the low n bits, so twos(-12, 10) is 1024 - 12 = 1012.
    return static_cast<unsigned>(v) & ((1u << n) - 1);
}

using register_fn = int (*)(std::span<const uint8_t, 7>, zp_modes_message &);

// One rule case: a decoder, a register and the code it must return, where 0 means the register
// fits.
struct RuleCase {
    const char *name;
    register_fn fn;
    Mb mb;
    int code;
};

// True when a refused register left every flag and decoded value at zero. It relies on a freshly
// made message holding zero in all of these fields.
bool untouched(const zp_modes_message &mm) {
    return mm.bFlags == 0 && mm.bds40_selected_altitude == 0 && mm.bds40_barometer == 0 &&
           mm.bds50_roll_angle == 0 && mm.bds50_track_angle == 0 && mm.bds50_ground_speed == 0 &&
           mm.bds50_true_air_speed == 0 && mm.bds60_magnetic_heading == 0 &&
           mm.bds60_indicated_air_speed == 0 && mm.bds60_mach == 0 && mm.bds == 0;
}

class CommbRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CommbRuleTest, ReturnsTheCodeOfTheFirstFailingRule) {
    const RuleCase &c = GetParam();
    zp_modes_message mm;
    // The decoder returns the code of the first rule the register breaks. A case aimed at a later
    // rule must therefore keep all earlier rules satisfied, which is why the base registers exist.
    EXPECT_EQ(c.fn(c.mb.b, mm), c.code);
    if (c.code != 0) {
        // A refused register must leave no partial result behind.
        EXPECT_TRUE(untouched(mm));
    }
}

// Registers with a valid MCP altitude / roll / heading as the base, so that
// each case breaks exactly one rule.
Mb bds40_base() {
    // MCP status bit 1 with 188 x 16 = 3008 ft in bits 2-13.
    return Mb{}.on(1).set(2, 12, 188);
}
Mb bds50_base() {
    // Roll status with 12 steps of 0.17578125 deg, about 2.1 deg, well inside the roll limit.
    return Mb{}.on(1).set(2, 10, 12);
}
Mb bds60_base() {
    // Heading status bit 1 with raw 243 in bits 2-12.
    return Mb{}.on(1).set(2, 11, 243);
}

// Status bits 1, 14, 27, 48 and 54 guard the MCP altitude (2-13), FMS altitude (15-26), pressure
// (28-39), mode (49-51) and source (55-56) fields, and bits 40, 47 and 52 must stay zero. In
// mcp_bits_without_status, bit 14 keeps the register from being empty while bit 5 lacks its
// status. The reserved-bit rule is checked after the source rule.
INSTANTIATE_TEST_SUITE_P(
    Bds40, CommbRuleTest,
    ::testing::Values(
        RuleCase{"all_zero", zp_decode_bds40, Mb{}, -40},
        RuleCase{"mcp_bits_without_status", zp_decode_bds40, Mb{}.on(14).on(5), -41},
        RuleCase{"fms_bits_without_status", zp_decode_bds40, bds40_base().on(20), -42},
        RuleCase{"fms_bit26_without_status", zp_decode_bds40, bds40_base().on(26), -42},
        RuleCase{"pressure_bits_without_status", zp_decode_bds40, bds40_base().on(39), -43},
        RuleCase{"mode_bits_without_status", zp_decode_bds40, bds40_base().on(50), -44},
        RuleCase{"source_bits_without_status", zp_decode_bds40, bds40_base().on(56), -45},
        RuleCase{"reserved_40", zp_decode_bds40, bds40_base().on(40), -46},
        RuleCase{"reserved_47", zp_decode_bds40, bds40_base().on(47), -46},
        RuleCase{"reserved_52", zp_decode_bds40, bds40_base().on(52), -46},
        RuleCase{"valid", zp_decode_bds40, bds40_base().on(48).set(49, 3, 5).on(54).set(55, 2, 2),
                 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Status bits 1, 12, 24, 35 and 46 guard roll (2-11), track (13-23), ground speed (25-34), rate
// (36-45) and TAS (47-56). Roll of 171 steps is 30.06 deg and is refused in either sign, with
// twos(-171, 10) = 853. Roll of 170 steps is 29.88 deg and fits.
INSTANTIATE_TEST_SUITE_P(
    Bds50, CommbRuleTest,
    ::testing::Values(
        RuleCase{"all_zero", zp_decode_bds50, Mb{}, -50},
        RuleCase{"roll_bits_without_status", zp_decode_bds50, Mb{}.on(12).on(3), -51},
        RuleCase{"track_bits_without_status", zp_decode_bds50, bds50_base().on(23), -52},
        RuleCase{"gs_bits_without_status", zp_decode_bds50, bds50_base().on(34), -53},
        RuleCase{"rate_bits_without_status", zp_decode_bds50, bds50_base().on(45), -54},
        RuleCase{"tas_bits_without_status", zp_decode_bds50, bds50_base().on(47), -55},
        RuleCase{"roll_30_0", zp_decode_bds50, Mb{}.on(1).set(2, 10, 171), -56},
        RuleCase{"roll_minus_30_0", zp_decode_bds50, Mb{}.on(1).set(2, 10, twos(-171, 10)), -56},
        RuleCase{"roll_29_9", zp_decode_bds50, Mb{}.on(1).set(2, 10, 170), 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Status bits 1, 13, 24 and 35 guard heading (2-12), IAS (14-23), Mach (25-34) and baro rate
// (36-45). Bit 56 is an inertial rate bit. The valid case fills the whole baro rate field under
// its status.
INSTANTIATE_TEST_SUITE_P(
    Bds60, CommbRuleTest,
    ::testing::Values(
        RuleCase{"all_zero", zp_decode_bds60, Mb{}, -60},
        RuleCase{"heading_bits_without_status", zp_decode_bds60, Mb{}.on(13).on(12), -61},
        RuleCase{"ias_bits_without_status", zp_decode_bds60, bds60_base().on(14), -62},
        RuleCase{"mach_bits_without_status", zp_decode_bds60, bds60_base().on(34), -63},
        RuleCase{"baro_rate_bits_without_status", zp_decode_bds60, bds60_base().on(36), -64},
        RuleCase{"inertial_rate_bits_without_status", zp_decode_bds60, bds60_base().on(56), -65},
        RuleCase{"valid", zp_decode_bds60, bds60_base().on(35).set(36, 10, 0x3FF), 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CommbBds40, SelectedAltitudeAndPressure) {
    struct Case {
        const char *name;
        Mb mb;
        bool altitude_valid;
        double altitude;
        bool pressure_valid;
        double pressure;
    };
    // The altitude range check applies to raw x 16 before rounding. So 96 ft and 50000 ft are
    // refused, while 112 ft and 49984 ft are kept and shown as 100 and 50000. Pressure is raw x
    // 0.1 + 800 mb: 950.1 is kept, but 950.0 and 1100.0 are refused.
    const Case cases[] = {
        // 188 x 16 = 3008 ft is reported to the nearest 100 ft.
        {"mcp_3008", Mb{}.on(1).set(2, 12, 188), true, 3000, false, 0},
        {"mcp_96_absent", Mb{}.on(1).set(2, 12, 6), false, 0, false, 0},
        {"mcp_112", Mb{}.on(1).set(2, 12, 7), true, 100, false, 0},
        {"mcp_49984", Mb{}.on(1).set(2, 12, 3124), true, 50000, false, 0},
        {"mcp_50000_absent", Mb{}.on(1).set(2, 12, 3125), false, 0, false, 0},
        {"fms_only", Mb{}.on(14).set(15, 12, 2250), true, 36000, false, 0},
        {"mcp_wins_over_fms", Mb{}.on(1).set(2, 12, 2250).on(14).set(15, 12, 1000), true, 36000,
         false, 0},
        {"fms_when_mcp_absent", Mb{}.on(1).set(2, 12, 3125).on(14).set(15, 12, 1000), true, 16000,
         false, 0},
        {"pressure_1013_2", Mb{}.on(27).set(28, 12, 2132), false, 0, true, 1013.2},
        {"pressure_950_absent", Mb{}.on(27).set(28, 12, 1500), false, 0, false, 0},
        {"pressure_950_1", Mb{}.on(27).set(28, 12, 1501), false, 0, true, 950.1},
        {"pressure_1100_absent", Mb{}.on(27).set(28, 12, 3000), false, 0, false, 0},
    };
    for (const auto &c : cases) {
        zp_modes_message mm;
        // A value dropped for range never makes the register fail, so every case still decodes
        // with 0.
        ASSERT_EQ(zp_decode_bds40(c.mb.b, mm), 0) << c.name;
        EXPECT_EQ(bool(mm.bFlags & ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID), c.altitude_valid)
            << c.name;
        EXPECT_EQ(mm.bds40_selected_altitude, c.altitude) << c.name;
        EXPECT_EQ(bool(mm.bFlags & ZP_MODES_FLAG_BDS40_BAROMETER_VALID), c.pressure_valid)
            << c.name;
        // Tolerance is used because 0.1 mb steps are not exact in binary.
        EXPECT_NEAR(mm.bds40_barometer, c.pressure, 1e-9) << c.name;
    }
}

TEST(CommbBds50, Values) {
    zp_modes_message mm;
    // Roll -12 steps, track -56 steps (-9.84 deg, stored as 350), GS 438, TAS 598.
    const Mb mb = Mb{}.on(1)
                      .set(2, 10, twos(-12, 10))
                      .on(12)
                      .set(13, 11, twos(-56, 11))
                      .on(24)
                      .set(25, 10, 219)
                      .on(46)
                      .set(47, 10, 299);
    ASSERT_EQ(zp_decode_bds50(mb.b, mm), 0);
    EXPECT_DOUBLE_EQ(mm.bds50_roll_angle, -12 * 0.17578125);
    EXPECT_EQ(mm.bds50_track_angle, 350);
    EXPECT_EQ(mm.bds50_ground_speed, 438);
    EXPECT_EQ(mm.bds50_true_air_speed, 598);
    // No flag is set for the rate field because its status bit is clear here.
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID |
                             ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
                             ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID |
                             ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID);

    // Speeds outside 41-598 kt are left out; the register still fits.
    zp_modes_message slow;
    // Ground speed raw 20 is 40 kt and TAS raw 300 is 600 kt, both outside the range. Their status
    // bits are set, so the register still fits.
    ASSERT_EQ(zp_decode_bds50(Mb{}.on(24).set(25, 10, 20).on(46).set(47, 10, 300).b, slow), 0);
    EXPECT_EQ(slow.bFlags, 0);
}

TEST(CommbBds60, Values) {
    zp_modes_message mm;
    // Heading -1 step (359.8 deg, stored 359), IAS 41, Mach raw 249 (0.996).
    const Mb mb =
        Mb{}.on(1).set(2, 11, twos(-1, 11)).on(13).set(14, 10, 41).on(24).set(25, 10, 249);
    ASSERT_EQ(zp_decode_bds60(mb.b, mm), 0);
    EXPECT_EQ(mm.bds60_magnetic_heading, 359);
    EXPECT_EQ(mm.bds60_indicated_air_speed, 41);
    EXPECT_DOUBLE_EQ(mm.bds60_mach, 0.996);
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID |
                             ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID |
                             ZP_MODES_FLAG_BDS60_MACH_VALID);

    zp_modes_message out_of_range;
    // IAS 600 kt and Mach 250 x 0.004 = 1.0 are both out of range, so no flag is set.
    ASSERT_EQ(zp_decode_bds60(Mb{}.on(13).set(14, 10, 600).on(24).set(25, 10, 250).b, out_of_range),
              0);
    EXPECT_EQ(out_of_range.bFlags, 0);
    zp_modes_message low;
    // An IAS of 40 kt is one knot under the 41 kt the earlier case keeps.
    ASSERT_EQ(zp_decode_bds60(Mb{}.on(13).set(14, 10, 40).b, low), 0);
    EXPECT_EQ(low.bFlags, 0);
}

// --- dispatch -------------------------------------------------------------------

zp_modes_message with_mb(const mb7 &mb) {
    zp_modes_message mm;
    // DF 20 fills the top five bits: 20 << 3 = 0xA0.
    mm.msg[0] = 0xA0;  // DF20
    // The MB follows the 32 header bits, at bytes 4-10.
    for (int i = 0; i < 7; ++i) mm.msg[4 + i] = mb[i];
    return mm;
}

TEST(CommbDispatch, IdentificationIsRecognisedByItsFirstByte) {
    auto mm = with_mb({0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x1D, 0xE0});
    // First byte 0x20 selects identification. The callsign comes back space-padded, and no
    // category is written.
    zp_decode_commb(mm);
    EXPECT_STREQ(mm.callsign, "KLM1017 ");
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_CALLSIGN_VALID);
    EXPECT_EQ(mm.category, 0u);

    auto empty = with_mb({0x20, 0, 0, 0, 0, 0, 0});
    // An identification with all-zero characters sets no flag and leaves the callsign empty.
    zp_decode_commb(empty);
    EXPECT_EQ(empty.bFlags, 0);
    EXPECT_STREQ(empty.callsign, "");
}

TEST(CommbDispatch, FirstFittingRegisterWins) {
    struct Case {
        const char *name;
        Mb mb;
        int flags;
    };
    // Roll status + roll raw in bits 2-11 and the shared rate status (35): fits
    // BDS 5,0 (roll permitting) and BDS 6,0 (heading = roll bits), never 4,0
    // (bit 35 is a pressure bit without its status).
    const auto roll_mb = [](int raw) { return Mb{}.on(1).set(2, 10, raw).on(35).on(42); };
    const Case cases[] = {
        {"all_zero_none", Mb{}, 0},
        {"bds40_first", bds40_base(), ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID},
        {"bds50_small_roll", roll_mb(20), ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID},
        {"bds50_refused_roll_then_bds60", roll_mb(228), ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID},
    };
    for (const auto &c : cases) {
        // Dispatch stops at the first register whose rules all pass, so only that register's flag
        // appears.
        auto mm = with_mb(c.mb.b);
        zp_decode_commb(mm);
        EXPECT_EQ(mm.bFlags, c.flags) << c.name;
        // The dispatcher leaves mm.bds at 0 in every case.
        EXPECT_EQ(mm.bds, 0) << c.name;
    }
}

}  // namespace
