/*
 * Checks the ZP Radar firmware path end to end. Intel HEX images, either built here record by
 * record or read from tests/data/zpradar, are parsed into blocks 0x80 apart and summarised, and
 * bad images are refused with a reason. It also checks how board and image versions are compared.
 * The update exchange is played from the board's side over a socket pair: report() feeds a boot
 * status packet to zp_decode_zpradar_packet, and sent() drains and unframes what the reader wrote
 * back, which is either one block or kBoot. Settings and zp_zpradar_status are global, so TearDown
 * resets the firmware file, data format and GPS flag for later tests.
 */
#include "formats/zp_zpradar_firmware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "formats/zp_tsip.h"
#include "formats/zp_zpradar_format.h"
#include "zp_framing_split.h"
#include "zp_reader_replay.h"

namespace {

std::string data_file(const char *name) {
    // ZP_SOURCE_DIR roots the path in the source tree, so the fixture files are found whatever
    // directory the tests run from.
    return std::string(ZP_SOURCE_DIR) + "/tests/data/zpradar/" + name;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Builds one Intel HEX line: a colon, then the count, the big-endian 16-bit address, the type, the
// data and the checksum as upper-case hex pairs, ended by CRLF. An end-of-file record (type 1, no
// data) comes out as :00000001FF.
std::string hex_record(int type, uint16_t address, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> raw = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
    raw.insert(raw.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : raw) sum = static_cast<uint8_t>(sum + b);
    // The checksum is the two's complement of the byte sum, so all bytes of the record add to zero
    // mod 256; for the end-of-file record the sum is 1 and the checksum 0xFF.
    raw.push_back(static_cast<uint8_t>(-sum));
    std::string line = ":";
    char digits[3];
    for (uint8_t b : raw) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\r\n";
}

// An image whose version block holds major.minor.build, with records of record_size bytes.
std::string image_with_version(int major, int minor, int build, size_t record_size = 32) {
    // A type 4 record sets the upper 16 address bits to 0x1A03, so data at offset 0x0380 lands at
    // 0x1A030380, the address the version block has in the first test.
    std::string text = hex_record(4, 0, {0x1A, 0x03});
    // Filler 0xAA everywhere but bytes 96 to 99, so only the version fields carry meaning.
    std::vector<uint8_t> block(128, 0xAA);
    block[96] = static_cast<uint8_t>(major), block[97] = static_cast<uint8_t>(minor);
    block[98] = static_cast<uint8_t>(build >> 8), block[99] = static_cast<uint8_t>(build);
    // record_size must divide 128: 32 gives four records at 0x0380, 0x03A0, 0x03C0 and 0x03E0, and
    // 16 gives eight.
    for (size_t at = 0; at < 128; at += record_size)
        text += hex_record(0, static_cast<uint16_t>(0x0380 + at),
                           std::vector<uint8_t>(block.begin() + at, block.begin() + at + record_size));
    return text + hex_record(1, 0, {});
}

TEST(ZpRadarHexImage, TheTestImageReadsBlockByBlock) {
    const std::string image = zp_replay_read_file(data_file("firmware_1_6_0.hex"));
    zp_zpradar_hex_reader reader(image);
    std::vector<uint32_t> addresses;
    uint32_t address = 0;
    std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> data{};
    std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> version_block{};
    // zp_next_block yields BLOCK while blocks remain; the loop stops at the first other result.
    while (reader.zp_next_block(address, data) == zp_zpradar_hex_reader::zp_result::BLOCK) {
        addresses.push_back(address);
        if (address == ZP_ZPRADAR_VERSION_BLOCK) version_block = data;
    }
    // The first four blocks are contiguous and 0x80 apart. The version block follows after the gap
    // and comes last, so end_address equals its address.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x1A000000, 0x1A000080, 0x1A000100, 0x1A000180,
                                                0x1A030380}));
    EXPECT_EQ(version_block[96], 1);
    EXPECT_EQ(version_block[97], 6);
    const auto info = zp_zpradar_read_image_info(image, nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->major, 1);
    EXPECT_EQ(info->minor, 6);
    EXPECT_EQ(info->build, 0);
    EXPECT_EQ(info->end_address, 0x1A030380u);
    EXPECT_EQ(info->blocks, 5u);
    // Records of 16 bytes fill a block as well as records of 32.
    const auto small = zp_zpradar_read_image_info(image_with_version(2, 3, 300, 16), nullptr);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->blocks, 1u);
    EXPECT_EQ(small->build, 300);
}

TEST(ZpRadarHexImage, BadImagesAreRefusedWithTheReason) {
    const std::string good = image_with_version(1, 6, 0);
    std::string wrong_length = good;
    // The first :20 is the first 32-byte data record, because the type 4 record starts :02.
    // Declaring 0x1F bytes leaves the line one data byte longer than its count.
    wrong_length.replace(wrong_length.find(":20"), 3, ":1F");
    std::string bad_digit = good;
    // Offset 12 from the colon lies inside the data digits, which begin at offset 9, so only the
    // hexadecimal check can catch it.
    bad_digit[good.find(":20") + 12] = 'G';
    // Each case pairs an image with a fragment of the error it must produce. The truncated image
    // keeps only the type 4 and end records, so it has no data. A lone data record at address 0
    // lacks the version block. An empty string also has no data.
    const struct {
        std::string image;
        const char *error;
    } cases[] = {
        {zp_replay_read_file(data_file("firmware_bad_checksum.hex")), "checksum mismatch"},
        {wrong_length, "record length does not match its line"},
        {bad_digit, "not a hexadecimal digit"},
        {"hello\n", "not a record"},
        {hex_record(2, 0, {0x10, 0x00}) + good, "unsupported record type 2"},
        {":" + std::string(2000, '0') + "\n", "line too long"},
        {image_with_version(1, 6, 0).substr(0, good.find(":20")) + hex_record(1, 0, {}),
         "no data"},
        {hex_record(0, 0, std::vector<uint8_t>(32, 1)) + hex_record(1, 0, {}),
         "no version block"},
        {"", "no data"},
    };
    for (const auto &c : cases) {
        std::string error;
        // The reason goes into the error string alongside the false result.
        EXPECT_FALSE(zp_zpradar_read_image_info(c.image, &error)) << c.error;
        EXPECT_TRUE(contains(error, c.error)) << c.error << ": " << error;
    }
    // The text ends at a NUL or an erased byte: what follows is never read.
    std::string tail = good + std::string(1, '\0') + "garbage";
    EXPECT_TRUE(zp_zpradar_read_image_info(tail, nullptr));
}

TEST(ZpRadarHexImage, VersionsAreComparedInOrder) {
    zp_zpradar_image_info image;
    // The image stays 1.6.0 for the whole table; each row gives the board's version, whether an
    // update is expected and a fragment of the stdout log.
    image.major = 1, image.minor = 6, image.build = 0;
    // Rows follow major, then minor, then build. The exceptions are board versions 255.255.65535,
    // 3.255.0 and 3.0.65535: they are above 1.6.0 yet are still expected to update.
    const struct {
        int major, minor, build;
        bool update;
        const char *log;
    } cases[] = {
        {1, 6, 0, false, "No update required for ZP Radar receiver (1.6.0 is latest)"},
        {1, 5, 2, true, "ZP Radar will attempt update from 1.5.2 to 1.6.0"},
        {1, 5, 9, true, "ZP Radar will attempt update from 1.5.9 to 1.6.0"},
        {0, 9, 99, true, "attempt update from 0.9.99"},
        {1, 6, 1, false, "ZP Radar will not downgrade from 1.6.1 to 1.6.0"},
        {1, 7, 0, false, "will not downgrade"},
        {2, 0, 0, false, "will not downgrade"},
        {1, 4, 31, true, "attempt update from 1.4.31"},
        {255, 255, 65535, true, "attempt update from 255.255.65535"},
        {3, 255, 0, true, "attempt update"},
        {3, 0, 65535, true, "attempt update"},
    };
    for (const auto &c : cases) {
        bool update = false;
        testing::internal::CaptureStdout();
        update = zp_zpradar_does_need_update(image, c.major, c.minor, c.build);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(update, c.update) << c.major << "." << c.minor << "." << c.build;
        EXPECT_TRUE(contains(log, c.log)) << log;
    }
    // A 1.4.31 board takes even an image that is older by minor and build.
    image.major = 1, image.minor = 4, image.build = 9;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zp_zpradar_does_need_update(image, 1, 4, 31));
    // Ends the capture begun above; the log itself is not checked.
    testing::internal::GetCapturedStdout();
}

// The board's side of an update: boot status reports in, blocks and the boot command out.
class ZpRadarUpdate : public ::testing::Test {
  protected:
    // fds[0] is the reader's end of the connection, and fds[1] is the board's end that sent()
    // reads.
    int fds[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Non-blocking, so sent() reads until the socket is empty instead of waiting for more.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_ZPRADAR);
        // Each test starts from a fresh connection state, with its log swallowed.
        run([&] { zp_zpradar_configure_connection(fds[0]); });
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
        zp_settings_set_zpradar_firmware_file(std::nullopt);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_BEAST);
        zp_settings_set_has_gps_unit(false);
    }
    static std::string run(const std::function<void()> &f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    // The board reports its boot status: firmware 1.5.2 and the last block it took.
    std::string report(uint32_t last_address, int major = 1, int minor = 5, int build = 2) {
        // Bytes 8 to 11 carry major, minor and a big-endian build, and the last four carry the
        // address, giving a 16-byte packet.
        zp_test_bytes p = {0xF0, 0, 2, 1, 1, 2, 0, 7, static_cast<uint8_t>(major),
                           static_cast<uint8_t>(minor), static_cast<uint8_t>(build >> 8),
                           static_cast<uint8_t>(build)};
        // Big-endian, so 0x1A000080 is appended as 1A 00 00 80.
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(last_address >> (24 - 8 * i)));
        // A boot status report must always be accepted here.
        return run([&] { EXPECT_TRUE(zp_decode_zpradar_packet(p, fds[0])); });
    }
    std::vector<zp_test_bytes> sent() {
        zp_test_bytes all;
        uint8_t buffer[8192];
        // read() returns -1 once the non-blocking socket is empty, which ends the loop.
        for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;)
            all.insert(all.end(), buffer, buffer + n);
        std::vector<zp_test_bytes> bodies;
        zp_tsip_framing framing(
            [&](std::span<const uint8_t> b) { bodies.emplace_back(b.begin(), b.end()); });
        // The framing only takes packets after a packet end, so a DLE ETX is fed ahead of the real
        // bytes.
        framing.zp_feed(zp_test_bytes{0x10, 0x03});
        framing.zp_feed(all);
        return bodies;
    }
    static uint32_t block_address(const zp_test_bytes &body) {
        // Bytes 4 to 7 of a block body hold its address big-endian, after the four header bytes.
        return static_cast<uint32_t>(body[4] << 24 | body[5] << 16 | body[6] << 8 | body[7]);
    }
};

// The bare boot command body, which the reader sends instead of a block when no update is made or
// the update has ended.
const zp_test_bytes kBoot = {0xF0};

TEST_F(ZpRadarUpdate, WithoutAnImageTheBoardIsBooted) {
    // No firmware file is set, so the report can only end in a boot.
    report(0);
    EXPECT_EQ(sent(), std::vector<zp_test_bytes>{kBoot});
    EXPECT_FALSE(zp_zpradar_status.performing_update);
    EXPECT_TRUE(zp_zpradar_status.safe_to_boot);
    // An image that cannot be read or does not read cleanly is never sent.
    for (const char *name : {"missing.hex", "firmware_bad_checksum.hex"}) {
        // One file does not exist and the other fails its checksum. Both must log a line about the
        // image and still boot the board.
        zp_settings_set_zpradar_firmware_file(data_file(name));
        const std::string log = report(0);
        EXPECT_EQ(sent(), std::vector<zp_test_bytes>{kBoot}) << name;
        EXPECT_TRUE(contains(log, "ZP Radar firmware image")) << log;
    }
}

TEST_F(ZpRadarUpdate, OlderOrSameImageIsNotApplied) {
    zp_settings_set_zpradar_firmware_file(data_file("firmware_1_4_9.hex"));
    // report() gives the board 1.5.2, so a 1.4.9 image is a downgrade and a 1.5.2 image is the
    // same version; both end in a boot.
    EXPECT_TRUE(contains(report(0), "ZP Radar will not downgrade from 1.5.2 to 1.4.9"));
    EXPECT_EQ(sent(), std::vector<zp_test_bytes>{kBoot});
    zp_settings_set_zpradar_firmware_file(data_file("firmware_1_5_2.hex"));
    EXPECT_TRUE(contains(report(0), "No update required for ZP Radar receiver (1.5.2 is latest)"));
    EXPECT_EQ(sent(), std::vector<zp_test_bytes>{kBoot});
}

TEST_F(ZpRadarUpdate, NewerImageGoesBlockByBlockAndSurvivesADroppedBlock) {
    zp_settings_set_zpradar_firmware_file(data_file("firmware_1_6_0.hex"));
    EXPECT_TRUE(contains(report(0), "ZP Radar will attempt update from 1.5.2 to 1.6.0"));
    EXPECT_TRUE(sent().empty());  // the board reports again
    EXPECT_TRUE(zp_zpradar_status.performing_update);

    std::vector<uint32_t> addresses;
    uint32_t confirmed = 0;
    bool dropped = false;
    std::string log;
    // Each exchange is one report and one reply. Trace: report 0 brings 0x1A000000, and confirming
    // it brings 0x1A000080. That block is lost, so the board reports 0x1A000000 again and
    // 0x1A000080 comes a second time. Then 0x1A000100, 0x1A000180 and 0x1A030380 follow, and
    // confirming the last brings kBoot. The limit of 20 only bounds the loop.
    for (int exchange = 0; exchange < 20; ++exchange) {
        log += report(confirmed);
        const auto bodies = sent();
        ASSERT_EQ(bodies.size(), 1u);
        if (bodies[0] == kBoot) break;
        const zp_test_bytes &block = bodies[0];
        // 140 bytes: a four-byte header, the block address, the end address 0x1A030380 and 128
        // bytes of data.
        ASSERT_EQ(block.size(), 140u);
        EXPECT_EQ(zp_test_bytes(block.begin(), block.begin() + 4), zp_test_hex("F1000000"));
        EXPECT_EQ(zp_test_bytes(block.begin() + 8, block.begin() + 12), zp_test_hex("1A030380"));
        addresses.push_back(block_address(block));
        // The second block is lost once: the board reports the first again.
        if (addresses.size() == 2 && !dropped) {
            dropped = true;
            continue;
        }
        confirmed = block_address(block);
    }
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x1A000000, 0x1A000080, 0x1A000080, 0x1A000100,
                                                0x1A000180, 0x1A030380}));
    EXPECT_TRUE(contains(log, "ZP Radar receiver has been updated successfully")) << log;
    EXPECT_FALSE(zp_zpradar_status.performing_update);
    EXPECT_TRUE(zp_zpradar_status.safe_to_boot);
    // The board comes back from its boot loader at the new version: nothing more to do.
    EXPECT_TRUE(contains(report(0x1A030380, 1, 6, 0), "No update required"));
    EXPECT_EQ(sent(), std::vector<zp_test_bytes>{kBoot});
}

TEST_F(ZpRadarUpdate, ABlockNeverConfirmedEndsTheUpdateAfterTenTries) {
    zp_settings_set_zpradar_firmware_file(data_file("firmware_1_6_0.hex"));
    report(0);
    std::string log;
    int blocks = 0;
    // The limit of 30 only guards the loop; the check is on how many times the first block is
    // sent.
    for (int exchange = 0; exchange < 30; ++exchange) {
        log += report(0x12345678);  // never the address sent
        const auto bodies = sent();
        ASSERT_EQ(bodies.size(), 1u);
        if (bodies[0] == kBoot) break;
        EXPECT_EQ(block_address(bodies[0]), 0x1A000000u);
        ++blocks;
    }
    // Each unconfirmed send counts as a try, so the first block goes out exactly the maximum
    // number of times before kBoot.
    EXPECT_EQ(blocks, ZP_ZPRADAR_MAX_BLOCK_TRIES);
    EXPECT_TRUE(contains(log, "ZP Radar receiver failed to update!")) << log;
    EXPECT_FALSE(zp_zpradar_status.performing_update);
}

TEST_F(ZpRadarUpdate, ANewConnectionStartsTheUpdateFromTheFirstBlock) {
    zp_settings_set_zpradar_firmware_file(data_file("firmware_1_6_0.hex"));
    // The first report only announces the update, the second brings block 0x1A000000, and the
    // confirming third brings 0x1A000080.
    report(0);
    report(0);
    report(0x1A000000);
    ASSERT_EQ(block_address(sent().back()), 0x1A000080u);
    // Reconfiguring the connection drops the update in progress.
    run([&] { zp_zpradar_configure_connection(fds[0]); });
    EXPECT_FALSE(zp_zpradar_status.performing_update);
    // After reconnection the update begins again: one report announces it with nothing sent, and
    // the next brings the first block.
    report(0);
    report(0);
    const auto bodies = sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(block_address(bodies[0]), 0x1A000000u);
}

}  // namespace
