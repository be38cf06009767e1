// Test helper for the receiver framings: feeds one input in different chunk
// patterns and collects the frames each pattern yields. A framing must give
// the same frames whatever the chunk boundaries are (a frame whose first byte
// is the last byte of a read is the classic fault).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using zp_test_bytes = std::vector<uint8_t>;

// Frames cut by a Framing whose handler takes a span or a string_view.
template <class Framing>
class zp_frame_recorder {
  public:
    std::vector<zp_test_bytes> frames;
    Framing framing{[this](auto frame) { frames.emplace_back(frame.begin(), frame.end()); }};

    void feed(std::span<const uint8_t> input, size_t from, size_t to) {
        if (to > from) framing.zp_feed(input.subspan(from, to - from));
    }
};

// All frames of input fed whole, split in two at every offset, and one byte at
// a time; every pattern must give expected.
template <class Framing>
void zp_expect_frames_at_every_split(const zp_test_bytes &input,
                                     const std::vector<zp_test_bytes> &expected) {
    const std::span<const uint8_t> bytes(input);
    for (size_t split = 0; split <= input.size(); ++split) {
        zp_frame_recorder<Framing> recorder;
        recorder.feed(bytes, 0, split);
        recorder.feed(bytes, split, input.size());
        EXPECT_EQ(recorder.frames, expected) << "split at offset " << split;
    }
    zp_frame_recorder<Framing> recorder;
    for (size_t i = 0; i < input.size(); ++i) recorder.feed(bytes, i, i + 1);
    EXPECT_EQ(recorder.frames, expected) << "one byte at a time";
}

inline zp_test_bytes zp_test_concat(std::initializer_list<zp_test_bytes> parts) {
    zp_test_bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline zp_test_bytes zp_test_text(const std::string &text) {
    return zp_test_bytes(text.begin(), text.end());
}

inline zp_test_bytes zp_test_hex(const std::string &hex) {
    zp_test_bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}
