// Real frames with known decoded values, read at test time from the shared real-data set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zp_sim_test {

inline const nlohmann::json &vectors() {
    static const nlohmann::json v = [] {
        std::ifstream f(std::string(ZP_REALDATA_DIR) + "/vectors.json");
        if (!f) return nlohmann::json::array();
        return nlohmann::json::parse(f, nullptr, false);
    }();
    return v;
}

// Cases of one kind.
inline std::vector<nlohmann::json> cases(const std::string &kind) {
    std::vector<nlohmann::json> out;
    for (const auto &c : vectors())
        if (c.value("kind", "") == kind) out.push_back(c);
    return out;
}

inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline uint32_t hex_number(const std::string &s) {
    return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

// Bits [first, first+width) of a frame, bit 1 being the top bit of byte 0.
inline uint64_t bits(const std::vector<uint8_t> &f, int first, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        int b = first - 1 + i;
        v = (v << 1) | ((f[static_cast<size_t>(b / 8)] >> (7 - b % 8)) & 1);
    }
    return v;
}

// The 56-bit ME/MB field (bytes 4-10) of a long frame.
inline uint64_t field56(const std::vector<uint8_t> &f) {
    return bits(f, 33, 56);
}

}  // namespace zp_sim_test
