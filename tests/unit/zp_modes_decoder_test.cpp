#include "decoders/zp_modes_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "formats/zp_avr_format.h"
#include "zp_aircraft_manager.h"
#include "zp_log_manager.h"
#include "zp_settings_manager.h"

namespace {

using frame14 = std::array<uint8_t, 14>;

// Bit-serial polynomial division, the textbook definition the tables must
// reproduce: the remainder of the data bits times x^24 by 0x1FFF409.
uint32_t reference_parity(const uint8_t *m, int data_bits) {
    uint32_t rem = 0;
    for (int i = 0; i < data_bits; ++i) {
        const uint32_t bit = (m[i / 8] >> (7 - i % 8)) & 1;
        const uint32_t top = ((rem >> 23) & 1) ^ bit;
        rem = (rem << 1) & 0xFFFFFF;
        if (top) rem ^= 0xFFF409;
    }
    return rem;
}

// The residual as the decoder defines it for any length: one table entry
// per set data bit, then the last three bytes.
uint32_t per_bit_residual(const uint8_t *m, int bits) {
    if (bits <= 24) return (m[0] << 16) | (m[1] << 8) | m[2];
    const int offset = bits == 112 ? 0 : 56;
    uint32_t crc = 0;
    for (int j = 0; j < bits - 24; ++j)
        if ((m[j / 8] >> (7 - j % 8)) & 1)
            crc ^= offset + j < 112 ? zp_modes_checksum_table[offset + j] : 0;
    const int last = bits / 8 - 3;
    return (crc ^ ((m[last] << 16) | (m[last + 1] << 8) | m[last + 2])) & 0xFFFFFF;
}

frame14 from_hex(const std::string &hex) {
    frame14 f{};
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < f.size(); i += 2)
        f[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return f;
}

// A frame from its data bytes (4 or 11, given in hex) with a parity field
// that leaves the residual `overlay` (0, an address or an interrogator code).
frame14 make_frame(const std::string &data_hex, uint32_t overlay = 0) {
    frame14 f = from_hex(data_hex);
    const int data_bytes = static_cast<int>(data_hex.size() / 2);
    const uint32_t parity = reference_parity(f.data(), data_bytes * 8) ^ overlay;
    f[data_bytes] = parity >> 16;
    f[data_bytes + 1] = (parity >> 8) & 0xFF;
    f[data_bytes + 2] = parity & 0xFF;
    return f;
}

std::optional<zp_modes_message> decode(const frame14 &f,
                                       zp_receiver_format format = ZP_RECEIVER_FORMAT_BEAST,
                                       uint64_t counter = 0) {
    return zp_decode_modes_message(f, counter, format);
}

bool known(uint32_t address) {
    return zp_find_aircraft(address, nullptr, true) != nullptr;
}

class ModesDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zp_empty_aircraft_list();
        zp_settings_set_log_raw_data(false);
    }
    void TearDown() override { zp_empty_aircraft_list(); }
    static uint64_t bad_crc() { return zp_data_stats.total_modes_crc_bad.load(); }
};

TEST(ModesChecksumTable, MatchesGeneratorAndKnownEntries) {
    EXPECT_EQ(zp_modes_checksum_table[0], 0x3935EAu);
    EXPECT_EQ(zp_modes_checksum_table[1], 0x1C9AF5u);
    EXPECT_EQ(zp_modes_checksum_table[2], 0xF1B77Eu);
    EXPECT_EQ(zp_modes_checksum_table[3], 0x78DBBFu);
    EXPECT_EQ(zp_modes_checksum_table[86], 0x001C1Bu);
    EXPECT_EQ(zp_modes_checksum_table[87], 0xFFF409u);
    for (int i = 0; i < 112; ++i) {
        frame14 f{};
        if (i < 88) f[i / 8] = static_cast<uint8_t>(0x80 >> (i % 8));
        EXPECT_EQ(zp_modes_checksum_table[i], i < 88 ? reference_parity(f.data(), 88) : 0u)
            << "entry " << i;
    }
}

TEST(ModesChecksum, RealFramesGiveTheirOverlay) {
    struct Case {
        const char *hex;
        uint32_t residual;
    };
    const Case cases[] = {
        {"8D406B902015A678D4D220AA4BDA", 0},         // DF17, undamaged
        {"A0001839CA3800315800007448D9", 0x400940},  // DF20: the address
        {"200012B0D96E39", 0xA3ECCE},                // DF4, 56 bits
        {"5DAB3D17D4BA29", 0x000001},                // DF11: interrogator 1
        {"8D4CA251204994B1C36E60A5343D", 0x000010},  // DF17 with a damaged bit
    };
    for (const auto &c : cases) {
        const frame14 f = from_hex(c.hex);
        const int bits = (f[0] & 0x80) ? 112 : 56;
        EXPECT_EQ(zp_modes_checksum(f, bits), c.residual) << c.hex;
    }
}

// The per-byte tables must give exactly the per-bit definition for every
// length, odd ones included, and the textbook CRC for the two real lengths.
TEST(ModesChecksum, ByteTablesEqualPerBitDefinitionForEveryLength) {
    std::mt19937 rng(20240607);
    std::printf("checksum seed 20240607\n");
    for (int round = 0; round < 200; ++round) {
        frame14 f;
        for (auto &b : f) b = static_cast<uint8_t>(rng());
        for (int bits = 0; bits <= 112; ++bits)
            ASSERT_EQ(zp_modes_checksum(f, bits), per_bit_residual(f.data(), bits))
                << "bits " << bits << " round " << round;
        const uint32_t parity112 = (f[11] << 16) | (f[12] << 8) | f[13];
        EXPECT_EQ(zp_modes_checksum(f, 112), reference_parity(f.data(), 88) ^ parity112);
        const uint32_t parity56 = (f[4] << 16) | (f[5] << 8) | f[6];
        EXPECT_EQ(zp_modes_checksum(f, 56), reference_parity(f.data(), 32) ^ parity56);
    }
}

TEST(ModesChecksum, NeverReadsPastAShortBuffer) {
    const frame14 f = from_hex("200012B0D96E39");
    const std::span<const uint8_t> seven(f.data(), 7);
    // Claims longer than the buffer are cut to the buffer (ASan would catch a
    // read past it); a 7-byte buffer is a 56-bit frame.
    EXPECT_EQ(zp_modes_checksum(seven, 112), zp_modes_checksum(seven, 56));
    EXPECT_EQ(zp_modes_checksum(std::span<const uint8_t>(f.data(), 1), 56), 0x200000u);
}

// --- acceptance against the aircraft table ------------------------------

struct AcceptCase {
    const char *name;
    std::string data_hex;
    uint32_t overlay;
    std::vector<uint32_t> known_before;
    bool accepted;
    uint32_t address;    // when accepted
    bool entry_created;  // the address is in the table afterwards
    int iid;             // DF11 only
};

class ModesAcceptanceTest : public ModesDecoderTest,
                            public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(ModesAcceptanceTest, FollowsTheRulesOfItsDownlinkFormat) {
    const AcceptCase &c = GetParam();
    for (uint32_t a : c.known_before) zp_add_aircraft(a);
    const uint64_t bad_before = bad_crc();
    const uint64_t df_before = zp_data_stats.total_modes_packets.load();

    const auto mm = decode(make_frame(c.data_hex, c.overlay));

    ASSERT_EQ(mm.has_value(), c.accepted);
    EXPECT_EQ(bad_crc() - bad_before, c.accepted ? 0u : 1u);
    EXPECT_EQ(zp_data_stats.total_modes_packets.load() - df_before, c.accepted ? 1u : 0u);
    if (c.accepted) {
        EXPECT_EQ(mm->decimal_adshex, c.address);
        EXPECT_EQ(mm->iid, c.iid);
        EXPECT_EQ(mm->bds, 0);
    }
    EXPECT_EQ(known(c.address), c.entry_created);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModesAcceptanceTest,
    ::testing::Values(
        AcceptCase{"df17_new_address_enters_table",
                   "8D4840D6202CC371C32CE0",
                   0,
                   {},
                   true,
                   0x4840D6,
                   true,
                   0},
        AcceptCase{
            "df17_damaged_unknown", "8D4840D6202CC371C32CE0", 0x10, {}, false, 0x4840D6, false, 0},
        // A non-zero residual is believed only when it is itself a known
        // address, never because the AA field is known.
        AcceptCase{"df17_residual_known",
                   "8D4840D6202CC371C32CE0",
                   0x3C6DD0,
                   {0x3C6DD0},
                   true,
                   0x4840D6,
                   true,
                   0},
        AcceptCase{"df17_aa_known_residual_not",
                   "8D4840D6202CC371C32CE0",
                   0x10,
                   {0x4840D6},
                   false,
                   0x4840D6,
                   true,
                   0},
        AcceptCase{"df4_unknown_address", "20001718", 0xA3ECCE, {}, false, 0xA3ECCE, false, 0},
        AcceptCase{"df4_known_address", "20001718", 0xA3ECCE, {0xA3ECCE}, true, 0xA3ECCE, true, 0},
        AcceptCase{"df0_known", "02E19CB0", 0x0D097E, {0x0D097E}, true, 0x0D097E, true, 0},
        AcceptCase{"df5_unknown", "2A00516D", 0x510AF9, {}, false, 0x510AF9, false, 0},
        AcceptCase{
            "df16_known", "80E1969058B5025B985064", 0xAC049E, {0xAC049E}, true, 0xAC049E, true, 0},
        AcceptCase{
            "df20_known", "A0001839CA380031580000", 0x400940, {0x400940}, true, 0x400940, true, 0},
        AcceptCase{
            "df21_unknown", "A800292DFFBBA9383FFCEB", 0x123456, {}, false, 0x123456, false, 0},
        AcceptCase{
            "df24_known", "C0AAAAAA00000000000000", 0x777777, {0x777777}, true, 0x777777, true, 0},
        AcceptCase{"df11_iid0_enters_table", "5D484FDE", 0, {}, true, 0x484FDE, true, 0},
        AcceptCase{"df11_iid3_no_entry", "5D484FDE", 3, {}, true, 0x484FDE, false, 3},
        AcceptCase{"df11_iid_127_no_entry", "5D484FDE", 0x7F, {}, true, 0x484FDE, false, 0x7F},
        AcceptCase{
            "df11_residual_high_bits_unknown", "5D484FDE", 0x80, {}, false, 0x484FDE, false, 0},
        AcceptCase{"df11_residual_is_known_address",
                   "5D484FDE",
                   0x400940,
                   {0x400940},
                   true,
                   0x484FDE,
                   false,
                   0x40},
        AcceptCase{"df11_aa_known_but_residual_not",
                   "5D484FDE",
                   0x180,
                   {0x484FDE},
                   false,
                   0x484FDE,
                   true,
                   0},
        // Formats outside the list are refused even when the residual is a
        // known address.
        AcceptCase{"df1_refused", "08001718", 0xA3ECCE, {0xA3ECCE}, false, 0xA3ECCE, true, 0},
        AcceptCase{"df27_refused",
                   "DACA7F82613C2DB14A49C5",
                   0xA01F73,
                   {0xA01F73},
                   false,
                   0xA01F73,
                   true,
                   0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- DF18 control field and IMF --------------------------------------------

struct Df18Case {
    const char *name;
    int cf;
    std::string me_hex;  // 7 ME bytes
    bool accepted;
};

class ModesDf18Test : public ModesDecoderTest, public ::testing::WithParamInterface<Df18Case> {};

TEST_P(ModesDf18Test, ControlFieldAndImfDecideAcceptance) {
    const Df18Case &c = GetParam();
    char first[3];
    std::snprintf(first, sizeof first, "%02X", 0x90 | c.cf);
    const uint64_t bad_before = bad_crc();
    const auto mm = decode(make_frame(std::string(first) + "ABCDEF" + c.me_hex));
    EXPECT_EQ(mm.has_value(), c.accepted);
    EXPECT_EQ(bad_crc() - bad_before, c.accepted ? 0u : 1u);
    EXPECT_EQ(known(0xABCDEF), c.accepted);
    if (mm) {
        EXPECT_EQ(mm->cf, c.cf);
    }
}

// Airborne position TC 11 with IMF (ME bit 8) clear / set.
const std::string kAirborneImf0 = "58C901375147EF";
const std::string kAirborneImf1 = "59C901375147EF";

INSTANTIATE_TEST_SUITE_P(
    Cases, ModesDf18Test,
    ::testing::Values(
        Df18Case{"cf0", 0, kAirborneImf1, true},  // CF 0 has no IMF: decoded as DF17
        Df18Case{"cf1", 1, kAirborneImf0, false}, Df18Case{"cf3", 3, kAirborneImf0, false},
        Df18Case{"cf4", 4, kAirborneImf0, false}, Df18Case{"cf5", 5, kAirborneImf0, false},
        Df18Case{"cf7", 7, kAirborneImf0, false}, Df18Case{"cf2_imf0", 2, kAirborneImf0, true},
        Df18Case{"cf2_imf1_airborne", 2, kAirborneImf1, false},
        Df18Case{"cf6_imf1_airborne", 6, kAirborneImf1, false},
        // Surface position: IMF is ME bit 21 (byte 6 & 0x08).
        Df18Case{"cf2_surface_imf1", 2, "3A9A1D3237AEF0", false},
        Df18Case{"cf2_surface_imf0", 2, "3A9A153237AEF0", true},
        // Velocity: ME bit 9 (byte 5 & 0x80).
        Df18Case{"cf6_velocity_imf1", 6, "99C41E0E801807", false},
        Df18Case{"cf6_velocity_imf0", 6, "99441E0E801807", true},
        // Aircraft status and operational status: ME bit 56 (byte 10 & 0x01).
        Df18Case{"cf2_tc28_imf1", 2, "E1108500000001", false},
        Df18Case{"cf2_tc31_imf1", 2, "F9002106004931", false},
        Df18Case{"cf2_tc31_imf0", 2, "F9002106004930", true},
        Df18Case{"cf6_tc30", 6, "F0000000000001", true},
        // Identification has no IMF bit: never refused for it.
        Df18Case{"cf6_identification", 6, "213B1CF2113820", true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- flags from the surveillance formats -----------------------------------

struct StatusCase {
    const char *name;
    std::string data_hex;
    int flags;  // exact bFlags
    int fs;
    int ca;
};

class ModesStatusTest : public ModesDecoderTest,
                        public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ModesStatusTest, SetsAirGroundAndFlightStatus) {
    const StatusCase &c = GetParam();
    zp_add_aircraft(0x112233);
    const frame14 f = make_frame(c.data_hex, (c.data_hex[0] == '5') ? 0 : 0x112233);
    const auto mm = decode(f);
    ASSERT_TRUE(mm);
    EXPECT_EQ(mm->bFlags, c.flags);
    EXPECT_EQ(mm->fs, c.fs);
    EXPECT_EQ(mm->ca, c.ca);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModesStatusTest,
                         ::testing::Values(
                             // DF4 with AC13 0: only flight status; FS 1 = on the ground.
                             StatusCase{"df4_fs0_airborne", "20000000", 0x3000, 0, 0},
                             StatusCase{"df4_fs1_ground", "21000000", 0x3200, 1, 0},
                             StatusCase{"df4_fs3_ground", "23000000", 0x3200, 3, 0},
                             StatusCase{"df4_fs4_unknown", "24000000", 0x2000, 4, 0},
                             StatusCase{"df5_fs2", "2A000000", 0x3000, 2, 0},
                             StatusCase{"df0_vs0", "02000000", 0x1000, 0, 0},
                             StatusCase{"df0_vs1_ground", "06000000", 0x1200, 0, 0},
                             StatusCase{"df11_ca4_ground", "5C112233", 0x1200, 0, 4},
                             StatusCase{"df11_ca5_airborne", "5D112233", 0x1000, 0, 5},
                             StatusCase{"df11_ca6_unknown", "5E112233", 0, 0, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModesDecoderTest, SquawkAndAltitudeFromSurveillanceReplies) {
    zp_add_aircraft(0x510AF9);
    // DF5 from the vectors: ID13 of squawk 0356.
    auto mm = decode(from_hex("2A00516D492B80"));
    ASSERT_TRUE(mm);
    EXPECT_EQ(mm->squawk, 0x0356);
    EXPECT_TRUE(mm->bFlags & ZP_MODES_FLAG_SQUAWK_VALID);
    EXPECT_FALSE(mm->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID);  // DF5 has no AC13

    // DF4 with AC13 Q set and n = 1440: 35000 ft.
    zp_add_aircraft(0x112233);
    const int ac13 = ((1440 & 0x7E0) << 2) | ((1440 & 0x10) << 1) | 0x10 | (1440 & 0x0F);
    char data[9];
    std::snprintf(data, sizeof data, "2000%04X", ac13);
    mm = decode(make_frame(data, 0x112233));
    ASSERT_TRUE(mm);
    EXPECT_EQ(mm->altitude, 35000);
    EXPECT_TRUE(mm->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID);

    // AC13 0 is not decoded at all.
    mm = decode(make_frame("20000000", 0x112233));
    ASSERT_TRUE(mm);
    EXPECT_FALSE(mm->bFlags & ZP_MODES_FLAG_ALTITUDE_VALID);
    // ID13 0 gives no squawk.
    mm = decode(make_frame("28000000", 0x112233));
    ASSERT_TRUE(mm);
    EXPECT_FALSE(mm->bFlags & ZP_MODES_FLAG_SQUAWK_VALID);
}

// --- field decoders ----------------------------------------------------------

TEST(ModesFieldDecoders, Id13PlacesEachPulseInItsDigit) {
    // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4, one pulse at a time.
    const int expected[13] = {0x0010, 0x1000, 0x0020, 0x2000, 0x0040, 0x4000, 0,
                              0x0100, 0x0001, 0x0200, 0x0002, 0x0400, 0x0004};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(zp_decode_id13_field(1 << (12 - i)), expected[i]) << "bit " << i;
    // 7700: A=7, B=7, C=0, D=0.
    const int id13_7700 = 0x0800 | 0x0200 | 0x0080 | 0x0020 | 0x0008 | 0x0002;
    EXPECT_EQ(zp_decode_id13_field(id13_7700), 0x7700);
    char text[8];
    std::snprintf(text, sizeof text, "%04X", zp_decode_id13_field(id13_7700));
    EXPECT_STREQ(text, "7700");
}

TEST(ModesFieldDecoders, GillhamRefusesImpossibleCodes) {
    EXPECT_EQ(zp_gillham_to_altitude(0x0000), ZP_INVALID_ALTITUDE);   // no C pulse
    EXPECT_EQ(zp_gillham_to_altitude(0x1200), ZP_INVALID_ALTITUDE);   // still no C pulse
    EXPECT_EQ(zp_gillham_to_altitude(0x0021), ZP_INVALID_ALTITUDE);   // D1 set
    EXPECT_EQ(zp_gillham_to_altitude(0x0028), ZP_INVALID_ALTITUDE);   // unused nibble bit
    EXPECT_EQ(zp_gillham_to_altitude(0x10020), ZP_INVALID_ALTITUDE);  // above 16 bits
    EXPECT_EQ(zp_gillham_to_altitude(0x0050), ZP_INVALID_ALTITUDE);   // C1 C4: hundreds 6
    EXPECT_EQ(zp_gillham_to_altitude(0x0020), -10);                   // C2: -1000 ft
}

TEST(ModesFieldDecoders, Ac13AndAc12) {
    EXPECT_EQ(zp_decode_ac13_field(0x0010), -1000);  // Q, n 0
    EXPECT_EQ(zp_decode_ac13_field(0x1030), 25000);
    // The M bit (0x40) is not part of n.
    EXPECT_EQ(zp_decode_ac13_field(0x1030 | 0x40), 25000);
    EXPECT_EQ(zp_decode_ac13_field(0), ZP_INVALID_ALTITUDE);
    EXPECT_EQ(zp_decode_ac13_field(0x1100), ZP_INVALID_ALTITUDE);  // Gillham, hundreds 6
    // AC12 is AC13 without M: the same altitude with the M bit squeezed out.
    for (int ac12 = 1; ac12 < 4096; ++ac12) {
        const int ac13 = ((ac12 & 0xFC0) << 1) | (ac12 & 0x3F);
        ASSERT_EQ(zp_decode_ac12_field(ac12), zp_decode_ac13_field(ac13)) << ac12;
    }
    EXPECT_EQ(zp_decode_ac12_field(0xC38), 38000);
}

TEST(ModesFieldDecoders, MovementTable) {
    struct {
        int movement, knots;
    } cases[] = {{0, 0},     {1, 0},     {8, 0},     {9, 1},     {12, 2},
                 {13, 3},    {38, 15},   {39, 16},   {93, 70},   {94, 72},
                 {108, 100}, {109, 105}, {123, 175}, {124, 199}, {127, 199}};
    for (const auto &c : cases)
        EXPECT_EQ(zp_decode_movement_field(c.movement), c.knots) << c.movement;
}

TEST(ModesFieldDecoders, MessageLength) {
    EXPECT_EQ(zp_modes_message_length_bytes(11), 7);
    EXPECT_EQ(zp_modes_message_length_bytes(17), 14);
    EXPECT_EQ(zp_modes_message_length_bytes(24), 14);
    EXPECT_EQ(zp_modes_message_length_bytes(15), 7);
}

// --- extended squitter -------------------------------------------------------

zp_modes_message es_message(const std::string &me_hex, int df = 17, int cf = 0) {
    zp_modes_message mm;
    mm.msgtype = df;
    mm.cf = cf;
    const frame14 f = from_hex("8D000000" + me_hex);
    mm.msg = f;
    return mm;
}

// A surface position ME with the given movement and track status/value.
std::string surface_me(int tc, int movement, bool track_valid, int track) {
    const int b4 = (tc << 3) | (movement >> 4);
    const int b5 = ((movement & 0x0F) << 4) | (track_valid ? 0x08 : 0) | ((track >> 4) & 0x07);
    const int b6 = (track & 0x0F) << 4;
    char me[15];
    std::snprintf(me, sizeof me, "%02X%02X%02X00000000", b4, b5, b6);
    return me;
}

TEST(ModesExtendedSquitter, SurfaceMovementSetsSpeedOnlyWhenCoded) {
    struct {
        int movement;
        bool speed;
        int knots;
    } cases[] = {{0, false, 0}, {1, true, 0}, {124, true, 199}, {125, false, 0}, {127, false, 0}};
    for (const auto &c : cases) {
        auto mm = es_message(surface_me(6, c.movement, false, 0));
        ASSERT_TRUE(zp_decode_extended_squitter(mm));
        EXPECT_EQ(bool(mm.bFlags & ZP_MODES_FLAG_SPEED_VALID), c.speed) << c.movement;
        EXPECT_EQ(mm.velocity, c.knots) << c.movement;
        EXPECT_EQ(mm.bFlags & 0x1200, 0x1200);
        EXPECT_EQ(mm.nuc_p, 8u);
        EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_HEADING_VALID);
    }
    // Track 127 of 128: 127 * 45 / 16 = 357.
    auto mm = es_message(surface_me(5, 50, true, 127));
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_HEADING_VALID);
    EXPECT_EQ(mm.heading, 357);
    EXPECT_EQ(mm.nuc_p, 9u);
}

TEST(ModesExtendedSquitter, AirbornePositionFieldsAndEmptyTc15) {
    // Real TC 11 frame: 38000 ft, even, raw 93000/51372.
    auto mm = es_message("58C382D690C8AC");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.altitude, 38000);
    EXPECT_EQ(mm.raw_latitude, 93000);
    EXPECT_EQ(mm.raw_longitude, 51372);
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_CPR_EVEN_VALID |
                             ZP_MODES_FLAG_ALTITUDE_VALID);
    EXPECT_EQ(mm.nuc_p, 7u);

    // TC 15 with AC12 0, longitude 0 and latitude low 12 bits 0: nothing but nuc_p.
    mm = es_message("78000000000000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID);
    EXPECT_EQ(mm.nuc_p, 3u);
    // The same with AC12 0 but another TC still carries its CPR format.
    mm = es_message("70000000000000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_CPR_EVEN_VALID);
    // TC 15, AC12 0 but a latitude bit in the low 12: odd CPR flag, no altitude.
    mm = es_message("78000404000100");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_CPR_ODD_VALID);

    // GNSS height (TC 20) goes to altitude_hae; nuc_p 9.
    mm = es_message("A0C382D690C8AC");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.altitude_hae, 38000);
    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_GNSS_ALTITUDE_VALID);
    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_ALTITUDE_VALID);
    EXPECT_EQ(mm.nuc_p, 9u);

    // TC 0: altitude only, no CPR.
    mm = es_message("00C38000000000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_AIR_GROUND_VALID | ZP_MODES_FLAG_ALTITUDE_VALID);
    EXPECT_EQ(mm.altitude, 38000);
}

TEST(ModesExtendedSquitter, VelocityWithZeroComponents) {
    // Subtype 1, EW raw 1, NS raw 1, no vertical rate, no GNSS difference.
    auto mm = es_message("99000100200000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags & 0x410C, 0x410C);
    EXPECT_EQ(mm.velocity, 0);
    EXPECT_EQ(mm.heading, 0);
    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_VERT_RATE_VALID);
    EXPECT_FALSE(mm.bFlags & ZP_MODES_FLAG_HAE_DELTA_VALID);

    // EW raw 0: no vector, only NS.
    mm = es_message("99000000200000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags & 0x418C, ZP_MODES_FLAG_NS_VELOCITY_VALID);

    // Subtype 2 (supersonic) scales by 4; west and south negate; the heading
    // is truncated toward zero before it is wrapped (-153.4 gives 207).
    mm = es_message("9A040B82A00000");  // EW raw 11 west, NS raw 21 south
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.ew_velocity, -40);
    EXPECT_EQ(mm.ns_velocity, -80);
    EXPECT_EQ(mm.velocity, 89);
    EXPECT_EQ(mm.heading, 207);
}

TEST(ModesExtendedSquitter, TestAndStatusSquawks) {
    // TC 28 subtype 1, squawk 7700.
    const int id13_7700 = 0x0800 | 0x0200 | 0x0080 | 0x0020 | 0x0008 | 0x0002;
    char me[15];
    std::snprintf(me, sizeof me, "E1%04X00000000", id13_7700);
    auto mm = es_message(me);
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.squawk, 0x7700);
    EXPECT_TRUE(mm.bFlags & ZP_MODES_FLAG_SQUAWK_VALID);
    // TC 23 subtype 7 keeps its ID13 three bits higher.
    std::snprintf(me, sizeof me, "BF%04X00000000", id13_7700 << 3);
    mm = es_message(me);
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.squawk, 0x7700);
    // TC 23 of another subtype decodes nothing.
    std::snprintf(me, sizeof me, "BE%04X00000000", id13_7700 << 3);
    mm = es_message(me);
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, 0);
}

TEST(ModesExtendedSquitter, TargetStateSelectedAltitudeWrapsWhenRawZero) {
    // Subtype 1 with every field zero: the raw 0 altitude reads 65504.
    auto mm = es_message("EA000000000000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bds40_selected_altitude, 65504);
    EXPECT_EQ(mm.bds40_barometer, 0);
    EXPECT_EQ(mm.bFlags, 0xC0000);
    // Subtype 0: target heading only with the right source bits.
    mm = es_message("E8000025800000");
    ASSERT_TRUE(zp_decode_extended_squitter(mm));
    EXPECT_EQ(mm.bFlags, ZP_MODES_FLAG_BDS62_TARGET_HEADING_VALID);
    EXPECT_EQ(mm.bds62_target_heading, (5 << 4) | 8);
}

// --- Kinetic counter -----------------------------------------------------------

TEST_F(ModesDecoderTest, KineticCounterExtendsAcrossTheWrap) {
    const frame14 f = make_frame("5D484FDE");  // 56-bit: +1120 on the count
    auto first = decode(f, ZP_RECEIVER_FORMAT_KINETIC, 0xFFFF00 - 1120);
    auto second = decode(f, ZP_RECEIVER_FORMAT_KINETIC, 0x000100 - 1120 + 0x1000000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->counter & 0xFFFFFF, 0xFFFF00u);
    EXPECT_EQ(second->counter - first->counter, 0x200u);
    // A long frame takes its count unchanged and moves on without a wrap.
    const frame14 g = make_frame("8D4840D6202CC371C32CE0");
    auto third = decode(g, ZP_RECEIVER_FORMAT_KINETIC, 0x000300);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->counter - second->counter, 0x200u);
    // Beast counters pass unchanged; other formats carry none.
    EXPECT_EQ(decode(g, ZP_RECEIVER_FORMAT_BEAST, 0xABCDEF123456)->counter, 0xABCDEF123456u);
    EXPECT_EQ(decode(g, ZP_RECEIVER_FORMAT_AVRTCP, 0xABCDEF123456)->counter, 0u);
}

// --- raw data log and diagnostics ---------------------------------------------

class ModesRawLogTest : public ModesDecoderTest {
  protected:
    void SetUp() override {
        ModesDecoderTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("zp_modes_rawlog_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        log_ = zp_log_init("rudozori-raw-data", dir_.c_str(), 86400, 604800);
        ASSERT_TRUE(log_);
        saved_ = zp_raw_data_log;
        zp_raw_data_log = log_.get();
    }
    void TearDown() override {
        zp_raw_data_log = saved_;
        zp_log_destroy(log_.get());
        log_.reset();
        std::filesystem::remove_all(dir_);
        zp_settings_set_log_raw_data(false);
        ModesDecoderTest::TearDown();
    }
    std::string contents() { return zp_log_get_contents_copy(log_.get()).value_or(""); }

    std::filesystem::path dir_;
    std::unique_ptr<zp_log> log_;
    zp_log *saved_ = nullptr;
};

TEST_F(ModesRawLogTest, LogsEveryFrameBeforeTheParityVerdictExceptPlayback) {
    zp_settings_set_log_raw_data(true);
    // Refused (unknown DF4) frames are logged too.
    EXPECT_FALSE(decode(from_hex("200012B0D96E39"), ZP_RECEIVER_FORMAT_AVRTCP));
    EXPECT_TRUE(decode(from_hex("8D4840D6202CC371C32CE0576098"), ZP_RECEIVER_FORMAT_AVRTCP));
    EXPECT_TRUE(decode(from_hex("8D406B902015A678D4D220AA4BDA"), ZP_RECEIVER_FORMAT_PLAYBACK));
    const std::string text = contents();
    EXPECT_NE(text.find("*200012b0d96e39;"), std::string::npos) << text;
    EXPECT_NE(text.find("*8d4840d6202cc371c32ce0576098;"), std::string::npos) << text;
    EXPECT_EQ(text.find("8d406b90"), std::string::npos) << text;

    zp_settings_set_log_raw_data(false);
    EXPECT_TRUE(decode(from_hex("8D406B902015A678D4D220AA4BDA"), ZP_RECEIVER_FORMAT_BEAST));
    EXPECT_EQ(contents().find("8d406b90"), std::string::npos);
}

TEST(ModesAvrText, RawFrameToText) {
    const frame14 f = from_hex("8D4840D6202CC371C32CE0576098");
    EXPECT_EQ(zp_modes_raw_to_avr_copy(f, 112), "*8d4840d6202cc371c32ce0576098;");
    EXPECT_EQ(zp_modes_raw_to_avr_copy(f, 56), "*8d4840d6202cc3;");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zp_modes_raw_to_avr_copy(f, 100), std::nullopt);
    // A buffer shorter than its claimed length is refused, not over-read.
    EXPECT_EQ(zp_modes_raw_to_avr_copy(std::span<const uint8_t>(f.data(), 7), 112), std::nullopt);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid Mode-S raw packet size: 100"), std::string::npos) << out;
}

TEST(ModesAcDiagnostic, PrintsEachPulse) {
    struct {
        std::array<uint8_t, 2> bytes;
        const char *line;
    } cases[] = {
        {{0x00, 0x00}, "A4:0, A2:0, A1:0, B4:0, B2:0, B1:0, C4:0, C2:0, C1:0, D4:0, D2:0, D1:0"},
        {{0x55, 0xA0},  // bits 0 2 4 6 of byte 0, 5 and 7 of byte 1
         "A4:1, A2:1, A1:1, B4:1, B2:1, B1:0, C4:0, C2:0, C1:0, D4:0, D2:0, D1:1"},
        {{0xAA, 0x50},  // bits 1 3 5 7 of byte 0, 4 and 6 of byte 1
         "A4:0, A2:0, A1:0, B4:0, B2:0, B1:1, C4:1, C2:1, C1:1, D4:1, D2:1, D1:0"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        zp_decode_modeac_message(c.bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("[V]"), std::string::npos) << out;
    }
}

}  // namespace
