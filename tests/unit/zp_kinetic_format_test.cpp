/*
 * Unit tests for the Kinetic receiver format: the login and mode command bytes, the DLE-based
 * framing, packet validation and decoding, and the path from fed bytes through decoding into the
 * counters and the aircraft table. Small helpers build packets the way they travel: body() lays
 * out type, a zero byte, a 24-bit counter and the message; wire() wraps and stuffs a body;
 * handed_on() gives what the framing should emit for it. The zp_data_stats counters are global and
 * shared by every test, so each test reads a counter first and checks only the change.
 */
#include "formats/zp_kinetic_format.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_aircraft_manager.h"
#include "zp_framing_split.h"

namespace {

const zp_test_bytes kLongFrame =
    zp_test_hex("8D4840D6202CC371C32CE0576098");  // DF17, parity 576098
// Equals bytes 1 to 3 of kLongFrame; the last test looks the aircraft up by it.
constexpr uint32_t kAddress = 0x4840D6;

// Mode S CRC-24 by polynomial division, bit by bit: independent of the
// decoder's table.
uint32_t crc24_bitwise(const zp_test_bytes &data) {
    uint32_t reg = 0;
    for (uint8_t byte : data) {
        reg ^= static_cast<uint32_t>(byte) << 16;
        for (int bit = 0; bit < 8; ++bit) {
            // Shifting first and then testing bit 24 folds in each bit that leaves the 24-bit
            // register. Worked example for 00 00 00 01: reg stays 0 for three bytes, then the last
            // byte makes it 0x10000; eight shifts give 0x1000000, and the XOR leaves 0xFFF409.
            reg <<= 1;
            if (reg & 0x1000000) reg ^= 0x1FFF409;
        }
    }
    return reg & 0xFFFFFF;
}

// A body as it travels: DLE STX, body with every DLE doubled, DLE ETX, check.
zp_test_bytes wire(const zp_test_bytes &body, zp_test_bytes check = {0xAB, 0xCD}) {
    // The two check bytes follow DLE ETX unstuffed and default to AB CD, which handed_on()
    // expects.
    zp_test_bytes out{0x10, 0x02};
    for (uint8_t b : body) {
        out.push_back(b);
        if (b == 0x10) out.push_back(b);
    }
    out.insert(out.end(), {0x10, 0x03});
    out.insert(out.end(), check.begin(), check.end());
    return out;
}

// What the framing hands on for a body: un-stuffed, with its trailer.
zp_test_bytes handed_on(const zp_test_bytes &body) {
    return zp_test_concat({body, {0x10, 0x03, 0xAB, 0xCD}});
}

zp_test_bytes body(uint8_t type, uint32_t counter, const zp_test_bytes &message) {
    // The counter is stored low byte first in three bytes, so 0x100010 becomes 10 00 10, and bits
    // above 23 are dropped.
    zp_test_bytes b{type, 0x00, static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                    static_cast<uint8_t>(counter >> 16)};
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

TEST(KineticCommands, LoginAndModeCommandBytes) {
    EXPECT_EQ(zp_kinetic_crc16(zp_test_hex("1D1307000000")), 0xEF62);
    // The mode command ends with DLE ETX and then the two bytes of zp_kinetic_crc16 over its body,
    // high byte first.
    EXPECT_EQ(zp_test_bytes(ZP_KINETIC_MODE_COMMAND.begin(), ZP_KINETIC_MODE_COMMAND.end()),
              zp_test_hex("10021D13070000001003EF62"));

    const auto login = zp_kinetic_login_packet();
    const zp_test_bytes bytes(login.begin(), login.end());
    EXPECT_EQ(zp_test_bytes(bytes.begin(), bytes.begin() + 3), zp_test_hex("100217"));
    EXPECT_EQ(zp_test_bytes(bytes.end() - 4, bytes.end()), zp_test_hex("10030000"));
    // No DLE inside the body, so nothing needs stuffing, and the check value of
    // the body is the 00 00 that follows it.
    const zp_test_bytes login_body(bytes.begin() + 2, bytes.begin() + 12);
    EXPECT_EQ(std::count(login_body.begin(), login_body.end(), 0x10), 0);
    EXPECT_EQ(zp_kinetic_crc16(login_body), 0);
}

TEST(KineticCommands, ConfigureConnectionSendsLoginThenMode) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    zp_settings_set_has_gps_unit(true);
    zp_settings_set_is_gps_valid(true);
    // Configuring the connection clears both GPS flags, even though they were set just before.
    EXPECT_TRUE(zp_kinetic_configure_connection(fds[0]));
    EXPECT_FALSE(zp_settings_get_has_gps_unit());
    EXPECT_FALSE(zp_settings_get_is_gps_valid());
    uint8_t buffer[64];
    const ssize_t n = recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT);
    const auto login = zp_kinetic_login_packet();
    zp_test_bytes expected(login.begin(), login.end());
    expected.insert(expected.end(), ZP_KINETIC_MODE_COMMAND.begin(), ZP_KINETIC_MODE_COMMAND.end());
    // 28 bytes is the 16-byte login packet plus the 12-byte mode command, sent in that order.
    ASSERT_EQ(n, 28);
    EXPECT_EQ(zp_test_bytes(buffer, buffer + n), expected);

    // Closing the peer makes the next send fail, and the failure must show up as a message on
    // stdout.
    close(fds[1]);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zp_kinetic_configure_connection(fds[0]));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[!] Failed to login to Kinetic Receiver"), std::string::npos) << out;
    close(fds[0]);
}

TEST(KineticFraming, EndNeedsAnOddRunOfDleBeforeAnOddRunOfEtx) {
    const struct {
        const char *hex;
        bool end;
    } cases[] = {
        {"", false},        {"03", false},      {"0103", false},   {"1003", true},
        {"011003", true},   {"10101003", true}, {"101003", false}, {"01101003", false},
        {"10030303", true}, {"100303", false},  {"100305", false}, {"1010101003", false},
    };
    // The cases show the end is judged at the tail: the trailing run of ETX must be odd and
    // directly preceded by an odd run of DLE. So 10 10 03 (a stuffed data DLE) and 10 03 03 are
    // not ends, 10 03 03 03 is, and 10 03 05 is not, because the buffer does not end in ETX.
    for (const auto &c : cases)
        EXPECT_EQ(zp_kinetic_packet_contains_end(zp_test_hex(c.hex), 0x10, 0x03), c.end) << c.hex;
}

TEST(KineticFraming, SameBodiesWhateverTheReadBoundaries) {
    // Data DLEs: alone, before ETX (10 10 03 is no end) and before STX
    // (10 10 02 is no start); a counter byte of 0x10.
    const auto a = body(ZP_KINETIC_TYPE_SHORT, 0x100010, zp_test_hex("5D4840D6E1CB3C"));
    const auto b =
        body(ZP_KINETIC_TYPE_LONG, 0x030201, zp_test_hex("8D10034010022CC371C32CE0100310"));
    const auto c = body(ZP_KINETIC_TYPE_MODEAC, 7, zp_test_hex("1003"));
    const zp_test_bytes garbage = zp_test_hex("0010031010FF02");
    // Leading garbage must be skipped, and the trailing DLE STX is needed because a packet is
    // handed on only once the next start arrives, as the following test shows.
    const auto input = zp_test_concat({garbage, wire(a), wire(b), wire(c), {0x10, 0x02}});
    zp_expect_frames_at_every_split<zp_kinetic_framing>(input,
                                                        {handed_on(a), handed_on(b), handed_on(c)});
}

TEST(KineticFraming, PacketWaitsForTheNextStartAndOverflowResynchronises) {
    zp_frame_recorder<zp_kinetic_framing> recorder;
    const auto a = body(ZP_KINETIC_TYPE_LONG, 1, kLongFrame);
    recorder.framing.zp_feed(wire(a));
    EXPECT_TRUE(recorder.frames.empty());

    zp_test_bytes flood(300, 0x55);
    const auto b = body(ZP_KINETIC_TYPE_LONG, 2, kLongFrame);
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    testing::internal::CaptureStdout();
    // The 300-byte flood contains no start and is more than the buffer holds, so the pending
    // packet a is dropped and the overflow counts once as a bad frame.
    recorder.framing.zp_feed(zp_test_concat({flood, wire(b), {0x10, 0x02}}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "an overflow is counted, not logged";
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load(), bad_before + 1);
    // No packet start followed a: the flood overflows the buffer, a is lost
    // with it, and the framing picks up again at b.
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0], handed_on(b));
}

TEST(KineticDecode, ParityIsRestoredFromTheCrc) {
    const zp_test_bytes short_data = zp_test_hex("5D4840D6");
    const auto s = zp_decode_kinetic_packet(
        handed_on(body(ZP_KINETIC_TYPE_SHORT, 0x123456, zp_test_concat({short_data, {0, 0, 0}}))));
    ASSERT_TRUE(s);
    const uint32_t crc = crc24_bitwise(short_data);
    EXPECT_EQ(s->modes[4], crc >> 16);
    EXPECT_EQ(s->modes[5], (crc >> 8) & 0xFF);
    EXPECT_EQ(s->modes[6], crc & 0xFF);
    // The counter comes back as written, read low byte first.
    EXPECT_EQ(s->mlat_counter, 0x123456);

    // Parity received as anything is XORed with the CRC (types 1 and 5 alike).
    for (uint8_t type : {ZP_KINETIC_TYPE_LONG, ZP_KINETIC_TYPE_LONG_ALT}) {
        zp_test_bytes message = kLongFrame;
        // The received parity 00 00 01 is XORed with the CRC 57 60 98, giving 57 60 99, which is
        // why only byte 13 of the expected frame differs, by 0x01.
        message[11] = 0x00;
        message[12] = 0x00;
        message[13] = 0x01;
        const auto l = zp_decode_kinetic_packet(handed_on(body(type, 0, message)));
        ASSERT_TRUE(l);
        zp_test_bytes expected = kLongFrame;
        expected[13] ^= 0x01;
        EXPECT_EQ(zp_test_bytes(l->modes.begin(), l->modes.end()), expected);
    }
}

TEST(KineticDecode, CrcOfTheMessageBytesBeforeTheParity) {
    EXPECT_EQ(zp_kinetic_crc_data(zp_test_hex("00000001")), 0xFFF409u);
    // For 00 00 00 02, seven shifts reach 0x1000000 and the XOR leaves 0xFFF409; one more shift
    // gives 0x1FFE812, which is folded again to 0x001C1B.
    EXPECT_EQ(zp_kinetic_crc_data(zp_test_hex("00000002")), 0x001C1Bu);
    const zp_test_bytes eleven(kLongFrame.begin(), kLongFrame.begin() + 11);
    // The CRC of the first eleven bytes equals the parity carried in kLongFrame, so crc_data
    // covers only the bytes before the parity.
    EXPECT_EQ(zp_kinetic_crc_data(eleven), 0x576098u);
    EXPECT_EQ(zp_kinetic_crc_data(zp_test_hex("5D4840D6E1")), 0u);
}

TEST(KineticDecode, ValidationAndInformationPackets) {
    const struct {
        uint8_t type;
        size_t size;
        bool valid;
        bool bad;  // a known type cut short counts as a bad frame
    } cases[] = {
        {38, 39, false, true}, {7, 11, false, true},  {1, 18, false, true}, {15, 24, false, true},
        {9, 1, true, false},   {2, 50, false, false}, {5, 19, true, false},
    };
    for (const auto &c : cases) {
        // Validity is decided by type and length alone: type 9 at one byte passes, while type 2 at
        // 50 bytes is refused without being counted as bad.
        EXPECT_EQ(zp_valid_kinetic_packet(c.type, static_cast<int>(c.size)), c.valid)
            << int(c.type);
        zp_test_bytes packet(c.size, 0);
        packet[0] = c.type;
        const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
        testing::internal::CaptureStdout();
        // Every packet here is all zeros apart from its type, so the outcome rests on type and
        // length only.
        const auto record = zp_decode_kinetic_packet(packet);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(static_cast<bool>(record), c.valid) << int(c.type);
        EXPECT_EQ(out, "") << "one line per bad frame would flood the log";
        EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load() - bad_before, c.bad ? 1u : 0u)
            << int(c.type);
    }

    zp_test_bytes info(40, 0);
    info[0] = ZP_KINETIC_TYPE_INFO;
    // The escape byte in the product name must print as '?', so control bytes from the receiver
    // never reach the terminal as they are.
    const std::string serial = "SN123456", product = "SBS-1e\x1b[2J";
    std::copy(serial.begin(), serial.end(), info.begin() + 2);
    std::copy(product.begin(), product.end(), info.begin() + 10);
    info[26] = 200;
    testing::internal::CaptureStdout();
    // An info packet yields no record; its fields are only printed: serial from offset 2, product
    // from offset 10, firmware build from byte 26.
    EXPECT_EQ(zp_decode_kinetic_packet(info), std::nullopt);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[-] Received Kinetic Info:"), std::string::npos) << out;
    EXPECT_NE(out.find("\tSerial Number: SN123456\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tProduct: SBS-1e?[2J\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tFirmware Build: 200\n"), std::string::npos) << out;
}

TEST(KineticDecode, ModeACIsCountedAndShortBodiesAreNotOverread) {
    const uint64_t before = zp_data_stats.total_modeac_packets.load();
    const auto record = zp_decode_kinetic_packet(zp_test_hex("09001003"));
    ASSERT_TRUE(record);
    // Only bytes 2 and 3 were present, read low byte first, and the missing third byte counts as
    // zero.
    EXPECT_EQ(record->mlat_counter, 0x0310);  // the third counter byte never came
    EXPECT_EQ(zp_data_stats.total_modeac_packets.load(), before + 1);
}

class KineticProcessing : public ::testing::Test {
  protected:
    // Emptying the list before and after each test keeps aircraft from one test out of the others.
    void SetUp() override { zp_empty_aircraft_list(); }
    void TearDown() override { zp_empty_aircraft_list(); }
};

TEST_F(KineticProcessing, ModeACAndUndecodedPacketsReachNoModeSDecoder) {
    const uint64_t modeac_before = zp_data_stats.total_modeac_packets.load();
    const uint64_t bad_before = zp_data_stats.total_modes_crc_bad.load();
    const uint64_t modes_before = zp_data_stats.total_modes_packets.load();
    zp_kinetic_framing framing;
    // The first Mode A/C body holds a data DLE, which wire() doubles, so stuffing inside these
    // short bodies is covered too.
    framing.zp_feed(zp_test_concat({wire(body(ZP_KINETIC_TYPE_MODEAC, 1, {0x10, 0x24})),
                                    wire(body(ZP_KINETIC_TYPE_UNDECODED, 2, zp_test_bytes(20, 7))),
                                    wire(body(ZP_KINETIC_TYPE_MODEAC, 3, {0x77, 0x00})),
                                    {0x10, 0x02}}));
    // All three packets are framed, but only the two Mode A/C packets bump their counter, and none
    // reaches the Mode S counters.
    EXPECT_EQ(framing.zp_valid_frames(), 3u);
    EXPECT_EQ(zp_data_stats.total_modeac_packets.load(), modeac_before + 2);
    // Fed to the decoder, each would have been a fake all-zero frame refused by it.
    EXPECT_EQ(zp_data_stats.total_modes_crc_bad.load(), bad_before);
    EXPECT_EQ(zp_data_stats.total_modes_packets.load(), modes_before);
}

TEST_F(KineticProcessing, PacketsWithZeroParityReachTheAircraftTable) {
    zp_test_bytes message = kLongFrame;
    // With all parity bytes zero, the restored parity is the CRC itself, so the frame decodes as
    // if received intact.
    message[11] = message[12] = message[13] = 0;
    zp_kinetic_framing framing;
    framing.zp_feed(zp_test_concat({wire(body(ZP_KINETIC_TYPE_LONG, 5, message)), {0x10, 0x02}}));
    zp_aircraft_list_lock();
    // The lookup and every use of the returned pointer happen while the list lock is held.
    const zp_aircraft *aircraft = zp_find_aircraft(kAddress, nullptr, false);
    ASSERT_NE(aircraft, nullptr);
    EXPECT_EQ(aircraft->messages, 1);
    zp_aircraft_list_unlock();
}

}  // namespace
