// Test helper for replaying real recordings through a reader's framing and
// comparing the aircraft table it leaves with the table that decoding the
// same frames directly leaves.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zp_aircraft_manager.h"

struct zp_replay_aircraft {
    std::string callsign;  // empty unless confirmed
    int squawk = -1;       // -1 unless confirmed
    bool has_position = false;
    double lat = 0;
    double lon = 0;
    int messages = 0;
};

using zp_replay_table = std::map<uint32_t, zp_replay_aircraft>;

// The aircraft table as it stands, by address.
inline zp_replay_table zp_replay_snapshot() {
    zp_replay_table table;
    std::lock_guard lock(zp_aircraft_list_mutex);
    for (const zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next) {
        zp_replay_aircraft &entry = table[a->decimal_adshex];
        if (a->callsign_is_valid) entry.callsign = a->callsign;
        if (a->squawk_is_valid) entry.squawk = a->squawk;
        entry.has_position = (a->bFlags & ZP_MODES_FLAG_POSITION_SEEN) != 0;
        entry.lat = a->position.lat;
        entry.lon = a->position.lon;
        entry.messages = a->messages;
    }
    return table;
}

// Same addresses, callsigns, squawks and message counts; positions within 1e-5°.
inline void zp_expect_same_tables(const zp_replay_table &direct, const zp_replay_table &replayed) {
    ASSERT_EQ(direct.size(), replayed.size());
    for (const auto &[address, d] : direct) {
        const auto it = replayed.find(address);
        ASSERT_NE(it, replayed.end()) << std::hex << address;
        const zp_replay_aircraft &r = it->second;
        EXPECT_EQ(d.callsign, r.callsign) << std::hex << address;
        EXPECT_EQ(d.squawk, r.squawk) << std::hex << address;
        EXPECT_EQ(d.messages, r.messages) << std::hex << address;
        EXPECT_EQ(d.has_position, r.has_position) << std::hex << address;
        EXPECT_NEAR(d.lat, r.lat, 1e-5) << std::hex << address;
        EXPECT_NEAR(d.lon, r.lon, 1e-5) << std::hex << address;
    }
}

inline std::string zp_replay_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> zp_replay_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Hex digits into bytes, zero-padded to a 14-byte frame.
inline std::array<uint8_t, 14> zp_replay_frame(const std::string &hex) {
    std::array<uint8_t, 14> frame{};
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < frame.size(); i += 2)
        frame[i / 2] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return frame;
}

// The addresses of the final aircraft table that an independent decoder wrote
// after replaying the main recording (first column of its CSV summary).
inline std::vector<uint32_t> zp_replay_oracle_addresses(const std::string &csv_path) {
    std::vector<uint32_t> addresses;
    const auto lines = zp_replay_lines(zp_replay_read_file(csv_path));
    for (size_t i = 1; i < lines.size(); ++i)
        addresses.push_back(static_cast<uint32_t>(std::stoul(lines[i].substr(1, 6), nullptr, 16)));
    return addresses;
}
