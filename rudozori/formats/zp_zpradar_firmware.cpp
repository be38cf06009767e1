/*
 * Answers the ZP Radar boot loader's status reports during a firmware update: the configured Intel
 * HEX file is read into memory, checked once in full by a throwaway reader for its version and
 * last block address, and then walked block by block by a second reader that lives in the
 * connection's update state. Each report either confirms the block last sent, which moves on to
 * the next one, or does not, which re-sends it. The board is sent the boot command when no update
 * is wanted, when the blocks run out, when the image turns out bad, or when a block has been tried
 * too often.
 */
#include "zp_zpradar_firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "../inc/zp_log_manager.h"
#include "../inc/zp_settings_manager.h"
#include "zp_zpradar_format.h"

namespace {

// Longest line of a record (255 data bytes) with some room for its end.
constexpr size_t ZP_HEX_MAX_LINE = 1 + 2 * (1 + 2 + 1 + 255 + 1) + 2;

// Gives -1 for any other character so that one bad digit spoils the whole byte in zp_hex_byte.
int zp_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte at position i of a record line (two digits); -1 when not hexadecimal.
int zp_hex_byte(std::string_view line, size_t i) {
    const int high = zp_hex_digit(line[i]);
    const int low = zp_hex_digit(line[i + 1]);
    // The caller keeps i + 1 inside the line. For example, the digits '3' and 'F' give 3 << 4 | 15
    // = 63.
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// The update under way on this connection (client thread only).
struct zp_zpradar_update {
    std::string image;
    // Views the text held in image above, so image has to be moved into place before the reader is
    // made, and the two are only ever replaced together, as a whole zp_zpradar_update.
    std::optional<zp_zpradar_hex_reader> reader;
    zp_zpradar_image_info info;
    uint32_t cur_addr = 0;  // address of the block last sent
    bool sent = false;      // a block was sent
    // Kept between reports so that a re-send carries exactly the bytes of the block that was not
    // confirmed.
    std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> cur_block{};
    // Counts the first send as well, so ZP_ZPRADAR_MAX_BLOCK_TRIES bounds all sends of one block.
    int tries = 0;  // sends of the current block
};
// One update at a time; it is reset at each new connection and each time an update ends.
zp_zpradar_update zp_update;

void zp_firmware_log(zp_log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void zp_firmware_log(zp_log_level level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zp_log_write_vargs(zp_client_log, ZP_LOG_BOTH, level, fmt, args);
    va_end(args);
}

// The image the setting names; nullopt (with a line when the file is
// named but cannot be read) otherwise.
std::optional<std::string> zp_zpradar_load_image() {
    const auto path = zp_settings_get_zpradar_firmware_file_copy();
    // An unset or empty setting is not an error and logs nothing here.
    if (!path || path->empty()) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        const int error = errno;
        zp_firmware_log(SEVERE, "Cannot read the ZP Radar firmware image '%s': %s (errno: %d)",
                        path->c_str(), std::strerror(error), error);
        return std::nullopt;
    }
    std::string image;
    char buffer[65536];
    // read() fails on the last, partial chunk, so gcount() > 0 lets that chunk be appended before
    // the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        image.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is given up after at most one chunk past
        // the limit.
        if (image.size() > ZP_ZPRADAR_MAX_IMAGE_BYTES) {
            zp_firmware_log(SEVERE, "The ZP Radar firmware image '%s' is larger than %zu bytes",
                            path->c_str(), ZP_ZPRADAR_MAX_IMAGE_BYTES);
            return std::nullopt;
        }
    }
    return image;
}

void zp_zpradar_send_boot(int fd) {
    static constexpr uint8_t boot[] = {0xF0};
    // The framed boot command is DLE, 0xF0, DLE, ETX: four bytes.
    const ssize_t written = zp_zpradar_write(fd, boot);
    if (written != 4)
        zp_firmware_log(SEVERE, "Failed to send boot command to the ZP Radar receiver");
}

void zp_zpradar_send_block(int fd) {
    // Body layout: 0xF1, three zero bytes, the block address (bytes 4-7), the image's last block
    // address (bytes 8-11) and the 128 block bytes from byte 12.
    std::array<uint8_t, 12 + ZP_ZPRADAR_BLOCK_SIZE> body{};
    body[0] = 0xF1;
    const uint32_t addresses[2] = {zp_update.cur_addr, zp_update.info.end_address};
    // Big-endian, most significant byte first: for example, 0x00012340 is written as 00 01 23 40.
    for (int a = 0; a < 2; ++a)
        for (int i = 0; i < 4; ++i)
            body[4 + 4 * a + i] = static_cast<uint8_t>(addresses[a] >> (24 - 8 * i));
    std::copy(zp_update.cur_block.begin(), zp_update.cur_block.end(), body.begin() + 12);
    // Counted before the write, so a failed write still uses up one try.
    ++zp_update.tries;
    const ssize_t written = zp_zpradar_write(fd, body);
    // Compared with the framed size, since doubled DLE bytes can make the frame longer than body
    // plus four.
    if (written != static_cast<ssize_t>(zp_tsip_frame(body).size()))
        zp_firmware_log(VERBOSE, "Failed to send firmware block 0x%08X to the ZP Radar receiver",
                        zp_update.cur_addr);
}

void zp_zpradar_finish(int fd, bool success) {
    auto &s = zp_zpradar_status;
    // Logs before the reset below, which clears the addresses this message prints.
    if (success)
        zp_firmware_log(DEFAULT, "ZP Radar receiver has been updated successfully");
    else
        zp_firmware_log(VERBOSE, "ZP Radar receiver failed to update! cur: %u, last: %u, end: %u",
                        zp_update.cur_addr, s.last_address.load(), zp_update.info.end_address);
    s.performing_update = false;
    s.safe_to_boot = true;
    // Drops the image and the reader together, so no view into a freed string is left behind.
    zp_update = zp_zpradar_update{};
    zp_zpradar_send_boot(fd);
}

}  // namespace

std::optional<zp_zpradar_hex_reader::zp_record> zp_zpradar_hex_reader::zp_peek() {
    // Does not advance offset_; zp_next_block does that only for a record it takes, so a record
    // that belongs to the next block is read again on the next call.
    while (offset_ < image_.size()) {
        size_t end = offset_;
        // A line ends at a line feed, a NUL or a 0xFF byte (erased memory).
        while (end < image_.size() && image_[end] != '\n' && image_[end] != '\0' &&
               static_cast<uint8_t>(image_[end]) != 0xFF && end - offset_ <= ZP_HEX_MAX_LINE)
            ++end;
        if (end - offset_ > ZP_HEX_MAX_LINE) {
            error_ = "line too long at offset " + std::to_string(offset_);
            return std::nullopt;
        }
        if (end < image_.size() && image_[end] != '\n') {
            // NUL or 0xFF: the text ends here.
            image_ = image_.substr(0, end);
        }
        std::string_view line = image_.substr(offset_, end - offset_);
        // Includes the line feed when there is one. After a cut at NUL or 0xFF, end equals the
        // size, so nothing extra is counted.
        const size_t consumed = end - offset_ + (end < image_.size() ? 1 : 0);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            offset_ += consumed;
            continue;
        }
        const std::string where = " at offset " + std::to_string(offset_);
        // The shortest record, with no data, is ':' and ten digits (length, address, type,
        // checksum). An odd number of digits would leave half a byte.
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) {
            error_ = "not a record" + where;
            return std::nullopt;
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            const int b = zp_hex_byte(line, i);
            if (b < 0) {
                error_ = "not a hexadecimal digit" + where;
                return std::nullopt;
            }
            bytes.push_back(static_cast<uint8_t>(b));
        }
        // Length byte, two address bytes, type and checksum come on top of the data. For example,
        // a length of 0x10 needs 21 bytes, that is 43 characters with the ':'.
        if (bytes.size() != static_cast<size_t>(bytes[0]) + 5) {
            error_ = "record length does not match its line" + where;
            return std::nullopt;
        }
        uint8_t sum = 0;
        // All bytes, the checksum included, add up to zero modulo 256 in a good record.
        for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0) {
            error_ = "checksum mismatch" + where;
            return std::nullopt;
        }
        zp_record record;
        record.length = bytes[0];
        record.address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        record.type = bytes[3];
        // length is at most 255, which fits record.data.
        std::copy_n(bytes.begin() + 4, record.length, record.data.begin());
        record.consumed = consumed;
        return record;
    }
    return std::nullopt;
}

zp_zpradar_hex_reader::zp_result zp_zpradar_hex_reader::zp_next_block(
    uint32_t &address, std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> &data) {
    // An error sticks; every later call gives ERROR again.
    if (!error_.empty()) return zp_result::ERROR;
    // Bytes that no record fills are sent as 0xFF.
    data.fill(0xFF);
    size_t filled = 0;
    while (!ended_ && filled < data.size()) {
        const auto record = zp_peek();
        if (!record) {
            if (!error_.empty()) return zp_result::ERROR;
            ended_ = true;  // the text ended without an end-of-file record
            break;
        }
        switch (record->type) {
            case 0: {
                // base_ holds the upper 16 address bits from the last type 4 record; the record
                // gives the lower 16.
                const uint32_t at = base_ | record->address;
                // A gap, or a record that would not fit into what is left, ends the block. The
                // record is not consumed and opens the next block. For example, at filled 112 a
                // 32-byte record leaves 16 bytes of 0xFF.
                if (filled > 0 && (at != address + filled || filled + record->length > data.size()))
                    return zp_result::BLOCK;  // this record starts the next block
                // The block's address is that of its first record and need not be a multiple of
                // the block size.
                if (filled == 0) address = at;
                if (record->length > data.size()) {
                    error_ = "data record longer than a block at offset " + std::to_string(offset_);
                    return zp_result::ERROR;
                }
                std::copy_n(record->data.begin(), record->length, data.begin() + filled);
                filled += record->length;
                offset_ += record->consumed;
                break;
            }
            case 1:
                // Data after an end-of-file record is never read.
                ended_ = true;
                offset_ += record->consumed;
                break;
            case 4:
                if (record->length != 2) {
                    error_ = "bad extended address record at offset " + std::to_string(offset_);
                    return zp_result::ERROR;
                }
                // Handing on the block first keeps its address under the old upper half. The
                // record is read again at the next call, with filled 0.
                if (filled > 0) return zp_result::BLOCK;  // the upper address changes
                base_ = static_cast<uint32_t>(record->data[0] << 8 | record->data[1]) << 16;
                offset_ += record->consumed;
                break;
            case 5:  // start address: nothing for the board
                offset_ += record->consumed;
                break;
            default:
                error_ = "unsupported record type " + std::to_string(record->type) +
                         " at offset " + std::to_string(offset_);
                return zp_result::ERROR;
        }
    }
    // END only when nothing was filled, so a last, partial block is still given as BLOCK and END
    // follows on the next call.
    return filled > 0 ? zp_result::BLOCK : zp_result::END;
}

std::optional<zp_zpradar_image_info> zp_zpradar_read_image_info(std::string_view image,
                                                                std::string *error) {
    // A reader of its own: reading the image through once here leaves the reader used for sending
    // at its start.
    zp_zpradar_hex_reader reader(image);
    zp_zpradar_image_info info;
    bool has_version = false;
    uint32_t address = 0;
    std::array<uint8_t, ZP_ZPRADAR_BLOCK_SIZE> data{};
    for (;;) {
        const auto result = reader.zp_next_block(address, data);
        if (result == zp_zpradar_hex_reader::zp_result::ERROR) {
            if (error) *error = reader.zp_error();
            return std::nullopt;
        }
        if (result == zp_zpradar_hex_reader::zp_result::END) break;
        ++info.blocks;
        // Ends at the address of the last block read, which the board must report back for the
        // update to count as done.
        info.end_address = address;
        // Matches only a block that starts exactly at this address.
        if (address == ZP_ZPRADAR_VERSION_BLOCK) {
            info.major = data[96];
            info.minor = data[97];
            // Big-endian; for example, bytes 0x01 and 0x2C give build 300.
            info.build = data[98] << 8 | data[99];
            has_version = true;
        }
    }
    if (!has_version) {
        // Any bad record has already ended the loop with ERROR, so only these two cases are left.
        if (error) *error = info.blocks == 0 ? "no data" : "no version block";
        return std::nullopt;
    }
    return info;
}

bool zp_zpradar_does_need_update(const zp_zpradar_image_info &image, int board_major,
                                 int board_minor, int board_build) {
    const auto board = std::make_tuple(board_major, board_minor, board_build);
    const auto ours = std::make_tuple(image.major, image.minor, image.build);
    // Checked first, so a board already at the image's version is left alone, even at 1.4.31 or
    // with a 255 field.
    if (board == ours) {
        zp_firmware_log(DEFAULT, "No update required for ZP Radar receiver (%d.%d.%d is latest)",
                        board_major, board_minor, board_build);
        return false;
    }
    const bool unprogrammed = board_major == 255 || board_minor == 255 || board_build == 65535;
    // Tuples compare field by field: board 1.4.40 against image 1.5.0 updates, while board 1.5.0
    // against image 1.4.40 is a downgrade and does not.
    if (ours > board || board == std::make_tuple(1, 4, 31) || unprogrammed) {
        zp_firmware_log(DEFAULT, "ZP Radar will attempt update from %d.%d.%d to %d.%d.%d",
                        board_major, board_minor, board_build, image.major, image.minor,
                        image.build);
        return true;
    }
    zp_firmware_log(DEFAULT, "ZP Radar will not downgrade from %d.%d.%d to %d.%d.%d", board_major,
                    board_minor, board_build, image.major, image.minor, image.build);
    return false;
}

void zp_zpradar_firmware_reset() {
    zp_update = zp_zpradar_update{};
}

void zp_zpradar_did_receive_boot_status_message(int fd) {
    auto &s = zp_zpradar_status;
    // The first report of an update: nothing is sent yet except, when no update is wanted, the
    // boot command.
    if (!s.performing_update) {
        zp_update = zp_zpradar_update{};
        bool update = false;
        auto image = zp_zpradar_load_image();
        // Only an unset setting logs this. A file that cannot be read has already logged, and an
        // empty setting logs nothing.
        if (!image && !zp_settings_get_zpradar_firmware_file_copy())
            zp_firmware_log(DEFAULT, "ZP Radar boot loader reported version %d.%d.%d; no "
                            "firmware image is configured, booting the board",
                            s.app_major.load(), s.app_minor.load(), s.app_build.load());
        if (image) {
            std::string error;
            if (auto info = zp_zpradar_read_image_info(*image, &error)) {
                update = zp_zpradar_does_need_update(*info, s.app_major, s.app_minor, s.app_build);
                if (update) {
                    // The image is moved before the reader is made, so the reader views the string
                    // that zp_update keeps.
                    zp_update.image = std::move(*image);
                    zp_update.info = *info;
                    zp_update.reader.emplace(zp_update.image);
                }
            } else {
                zp_firmware_log(SEVERE, "The ZP Radar firmware image is not usable: %s",
                                error.c_str());
            }
        }
        if (update) {
            // The board reports again; the first block answers that report.
            s.performing_update = true;
            s.safe_to_boot = false;
            return;
        }
        s.safe_to_boot = true;
        zp_zpradar_send_boot(fd);
        return;
    }

    // Read once, so the retry test and the final check below see the same value.
    const uint32_t last = s.last_address;
    // The board confirms a block by reporting its address as its last address.
    if (zp_update.sent && last != zp_update.cur_addr) {
        // The board did not confirm the block: it is sent again, a few times.
        if (zp_update.tries >= ZP_ZPRADAR_MAX_BLOCK_TRIES) {
            zp_zpradar_finish(fd, false);
            return;
        }
        zp_zpradar_send_block(fd);
        return;
    }
    // A block was confirmed, or none has been sent yet: the next block follows.
    uint32_t address = 0;
    const auto result = zp_update.reader->zp_next_block(address, zp_update.cur_block);
    if (result == zp_zpradar_hex_reader::zp_result::BLOCK) {
        zp_update.cur_addr = address;
        zp_update.sent = true;
        zp_update.tries = 0;
        zp_zpradar_send_block(fd);
        return;
    }
    // An update counts as done only when the blocks ran out cleanly and the board has confirmed
    // the image's last block. An ERROR from the reader ends it as a failure.
    zp_zpradar_finish(fd, result == zp_zpradar_hex_reader::zp_result::END &&
                              last == zp_update.info.end_address);
}
