// zp_zpradar_firmware: bringing the ZP Radar board's firmware up to date over
// the receiver connection. While the board waits in its boot loader it
// reports its boot status (0xF0); each report is answered with the next
// 128-byte block of the firmware image or with the boot command.
//
// The image is an Intel HEX file named by the zpradar_firmware_file setting;
// none is built into the program, and without one every report is answered
// with the boot command. The image is read again at the first report of a
// connection; an image that does not read cleanly (bad record, checksum,
// length) or has no version block is never sent.
//
// Runs on the client thread only (called by the ZP Radar reader); the update
// state the web interface shows is in zp_zpradar_status.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t ZP_ZPRADAR_BLOCK_SIZE = 128;
// The block that holds the image's version, at block bytes 96 (major), 97
// (minor) and 98-99 (build, big-endian).
inline constexpr uint32_t ZP_ZPRADAR_VERSION_BLOCK = 0x1A030380;
// An image file larger than this is not read.
inline constexpr size_t ZP_ZPRADAR_MAX_IMAGE_BYTES = 4 * 1024 * 1024;
// Re-sends of one block the board does not confirm before the update is given up.
inline constexpr int ZP_ZPRADAR_MAX_BLOCK_TRIES = 10;

// Reads an Intel HEX image block by block. Records are checked (start code,
// hexadecimal digits, length byte against the line, checksum); data records
// fill a block while they follow each other, a gap or a new upper address
// (type 4) ends the block early and its rest is 0xFF. Reading stops at the
// end of the text, at an end-of-file record, or at the first bad record.
class zp_zpradar_hex_reader {
  public:
    enum class zp_result { BLOCK, END, ERROR };

    explicit zp_zpradar_hex_reader(std::string_view image) : image_(image) {}
    zp_result zp_next_block(uint32_t &address, std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> &data);
    // What was wrong when zp_next_block gave ERROR.
    const std::string &zp_error() const { return error_; }

  private:
    struct zp_record {
        uint8_t type = 0;
        uint16_t address = 0;
        std::array<uint8_t, 255> data{};
        size_t length = 0;
        size_t consumed = 0;  // characters of the line and its end
    };
    // The record at offset_ (blank lines skipped); nullopt at the end or on
    // error (error_ set then).
    std::optional<zp_record> zp_peek();

    std::string_view image_;
    size_t offset_ = 0;
    uint32_t base_ = 0;
    bool ended_ = false;
    std::string error_;
};

// The image's version, when the image reads cleanly and has its version block.
struct zp_zpradar_image_info {
    int major = 0, minor = 0, build = 0;
    uint32_t end_address = 0;  // address of the image's last block
    size_t blocks = 0;
};
std::optional<zp_zpradar_image_info> zp_zpradar_read_image_info(std::string_view image,
                                                                std::string *error);

// Whether a board at board_version takes the image: a newer image by
// (major, minor, build) in that order, a board at 1.4.31, or an unprogrammed
// board (major 255, minor 255 or build 65535). Logs the decision.
bool zp_zpradar_does_need_update(const zp_zpradar_image_info &image, int board_major,
                                 int board_minor, int board_build);

// The answer to one boot status report; the board's last address and version
// are in zp_zpradar_status. May write a block or the boot command to fd.
void zp_zpradar_did_receive_boot_status_message(int fd);
// Forgets an update under way (a new connection starts from the first block).
void zp_zpradar_firmware_reset();
