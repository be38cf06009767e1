// The whole decode path of one frame: zp_decode_modes_message plus
// zp_update_aircraft, on a mix like a busy receiver's — DF11 all-calls, DF17
// positions, velocities and identifications, DF4/5 surveillance replies, DF20/21
// Comm-B replies (BDS 4,0, 5,0, 6,0) and a few damaged frames — for 300 and
// 3000 aircraft. The frames are encoded here (parity and CPR) before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "decoders/zp_cpr_decoder.h"
#include "decoders/zp_modes_decoder.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"

namespace {

using frame = std::array<uint8_t, 14>;

// Mode S parity of the first bits - 24 bits, bit by bit (setup only).
uint32_t parity(const frame &f, int bits) {
    uint32_t crc = 0;
    for (int i = 0; i < bits - 24; ++i) {
        const uint32_t bit = (f[i / 8] >> (7 - i % 8)) & 1;
        const uint32_t top = ((crc >> 23) & 1) ^ bit;
        crc = (crc << 1) & 0xFFFFFF;
        if (top) crc ^= 0xFFF409;
    }
    return crc;
}

void seal(frame &f, int bits, uint32_t overlay) {
    const uint32_t p = parity(f, bits) ^ overlay;
    const int at = bits / 8 - 3;
    f[at] = static_cast<uint8_t>(p >> 16);
    f[at + 1] = static_cast<uint8_t>(p >> 8);
    f[at + 2] = static_cast<uint8_t>(p);
}

// Writes value into bits [first, first + count) of the frame, bit 1 being the
// top bit of byte 0.
void put(frame &f, int first, int count, uint32_t value) {
    for (int i = 0; i < count; ++i) {
        const int bit = first - 1 + i;
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((value >> (count - 1 - i)) & 1) {
            f[bit / 8] |= mask;
        } else {
            f[bit / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}
// The same within the 56-bit ME/MB field (bytes 4-10).
void put_me(frame &f, int first, int count, uint32_t value) {
    put(f, 32 + first, count, value);
}

double pmod(double x, double n) {
    return x - n * std::floor(x / n);
}

uint32_t cpr_encode(double value, double zone) {
    return static_cast<uint32_t>(std::floor(131072 * pmod(value, zone) / zone + 0.5)) & 0x1FFFF;
}

// AC12/AC13 with the Q bit: 25-ft steps from -1000 ft.
uint32_t ac12(int altitude) {
    const uint32_t n = static_cast<uint32_t>((altitude + 1000) / 25);
    return ((n & 0x7F0) << 1) | 0x10 | (n & 0x0F);
}
uint32_t ac13(int altitude) {
    const uint32_t n = static_cast<uint32_t>((altitude + 1000) / 25);
    return ((n & 0x7E0) << 2) | ((n & 0x10) << 1) | 0x10 | (n & 0x0F);
}
uint32_t id13(int squawk_octal) {
    const int a = squawk_octal / 1000 % 10, b = squawk_octal / 100 % 10;
    const int c = squawk_octal / 10 % 10, d = squawk_octal % 10;
    auto bit = [](int digit, int weight) { return (digit & weight) ? 1u : 0u; };
    // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4
    const uint32_t bits[13] = {bit(c, 1), bit(a, 1), bit(c, 2), bit(a, 2), bit(c, 4), bit(a, 4), 0,
                               bit(b, 1), bit(d, 1), bit(b, 2), bit(d, 2), bit(b, 4), bit(d, 4)};
    uint32_t v = 0;
    for (uint32_t x : bits) v = (v << 1) | x;
    return v;
}

struct plane {
    uint32_t address;
    double lat, lon;
    int altitude, speed, track, squawk;
};

frame df17_position(const plane &p, bool odd) {
    frame f{};
    put(f, 1, 5, 17);
    put(f, 6, 3, 5);
    put(f, 9, 24, p.address);
    put_me(f, 1, 5, 11);
    put_me(f, 9, 12, ac12(p.altitude));
    put_me(f, 22, 1, odd);
    const double dlat = 360.0 / (odd ? 59 : 60);
    const uint32_t yz = cpr_encode(p.lat, dlat);
    const double rlat = dlat * (yz / 131072.0 + std::floor(p.lat / dlat));
    const double dlon = 360.0 / std::max(zp_cpr_nl_function(rlat) - (odd ? 1 : 0), 1);
    put_me(f, 23, 17, yz);
    put_me(f, 40, 17, cpr_encode(p.lon, dlon));
    seal(f, 112, 0);
    return f;
}

frame df17_velocity(const plane &p, int vert_rate) {
    frame f{};
    put(f, 1, 5, 17);
    put(f, 6, 3, 5);
    put(f, 9, 24, p.address);
    put_me(f, 1, 5, 19);
    put_me(f, 6, 3, 1);
    const double rad = p.track * M_PI / 180;
    const int ew = static_cast<int>(std::lround(p.speed * std::sin(rad)));
    const int ns = static_cast<int>(std::lround(p.speed * std::cos(rad)));
    put_me(f, 14, 1, ew < 0);
    put_me(f, 15, 10, static_cast<uint32_t>(std::abs(ew) + 1));
    put_me(f, 25, 1, ns < 0);
    put_me(f, 26, 10, static_cast<uint32_t>(std::abs(ns) + 1));
    put_me(f, 37, 1, vert_rate < 0);
    put_me(f, 38, 9, static_cast<uint32_t>(std::abs(vert_rate) / 64 + 1));
    put_me(f, 49, 1, 0);
    put_me(f, 50, 7, 5);
    seal(f, 112, 0);
    return f;
}

frame df17_identification(const plane &p, const char *callsign) {
    static const char charset[] =
        "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?";
    frame f{};
    put(f, 1, 5, 17);
    put(f, 6, 3, 5);
    put(f, 9, 24, p.address);
    put_me(f, 1, 5, 4);
    put_me(f, 6, 3, 3);
    for (int i = 0; i < 8; ++i) {
        const char *at = std::find(charset, charset + 64, callsign[i]);
        put_me(f, 9 + 6 * i, 6, static_cast<uint32_t>(at - charset));
    }
    seal(f, 112, 0);
    return f;
}

frame df11(const plane &p) {
    frame f{};
    put(f, 1, 5, 11);
    put(f, 6, 3, 5);
    put(f, 9, 24, p.address);
    seal(f, 56, 0);
    return f;
}

// DF4/5 (56 bits) and DF20/21 (112 bits with an MB field): parity overlaid
// with the address.
frame surveillance(const plane &p, int df, const frame *mb) {
    frame f{};
    put(f, 1, 5, static_cast<uint32_t>(df));
    const bool identity = df == 5 || df == 21;
    put(f, 20, 13, identity ? id13(p.squawk) : ac13(p.altitude));
    if (mb) std::copy(mb->begin() + 4, mb->begin() + 11, f.begin() + 4);
    seal(f, df >= 16 ? 112 : 56, p.address);
    return f;
}

frame bds50(const plane &p) {
    frame mb{};
    put_me(mb, 1, 1, 1);
    put_me(mb, 2, 10, static_cast<uint32_t>(std::lround(2.0 / 0.17578125)));  // 2 deg roll
    put_me(mb, 12, 1, 1);
    put_me(mb, 13, 11, static_cast<uint32_t>(std::lround(p.track / 0.17578125)) & 0x7FF);
    put_me(mb, 24, 1, 1);
    put_me(mb, 25, 10, static_cast<uint32_t>(p.speed / 2));
    put_me(mb, 35, 1, 1);
    put_me(mb, 36, 10, 0);
    put_me(mb, 46, 1, 1);
    put_me(mb, 47, 10, static_cast<uint32_t>((p.speed + 20) / 2));
    return mb;
}

frame bds60(const plane &p) {
    frame mb{};
    put_me(mb, 1, 1, 1);
    put_me(mb, 2, 11,
           static_cast<uint32_t>(std::lround((p.track + 3) / (90 * 0.001953125))) & 0x7FF);
    put_me(mb, 13, 1, 1);
    put_me(mb, 14, 10, static_cast<uint32_t>(p.speed * 0.6));
    put_me(mb, 24, 1, 1);
    put_me(mb, 25, 10, 195);  // Mach 0.78
    put_me(mb, 35, 1, 1);
    put_me(mb, 36, 10, 0);
    put_me(mb, 46, 1, 1);
    put_me(mb, 47, 10, 0);
    return mb;
}

frame bds40(const plane &p) {
    frame mb{};
    put_me(mb, 1, 1, 1);
    put_me(mb, 2, 12, static_cast<uint32_t>(p.altitude / 16));
    put_me(mb, 14, 1, 1);
    put_me(mb, 15, 12, static_cast<uint32_t>(p.altitude / 16));
    put_me(mb, 27, 1, 1);
    put_me(mb, 28, 12, 2132);  // 1013.2 hPa
    put_me(mb, 48, 1, 1);
    put_me(mb, 49, 3, 4);
    put_me(mb, 54, 1, 1);
    put_me(mb, 55, 2, 3);
    return mb;
}

// One round of every aircraft's frames, interleaved as they arrive on the air.
std::vector<frame> build_frames(int aircraft) {
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> offset(-2.5, 2.5);
    std::uniform_int_distribution<int> level(50, 400);
    std::vector<plane> planes;
    for (int i = 0; i < aircraft; ++i) {
        planes.push_back({0x400000u + static_cast<uint32_t>(i) * 97u, 50.0 + offset(random),
                          8.0 + 1.5 * offset(random), level(random) * 100, 250 + level(random),
                          level(random) % 360, 1000 + i % 7000});
    }
    std::vector<std::vector<frame>> slots(13);
    for (size_t i = 0; i < planes.size(); ++i) {
        const plane &p = planes[i];
        const frame b40 = bds40(p), b50 = bds50(p), b60 = bds60(p);
        char callsign[9];
        std::snprintf(callsign, sizeof(callsign), "ZP%04d  ", static_cast<int>(i % 10000));
        slots[0].push_back(df11(p));
        slots[1].push_back(df17_position(p, false));
        slots[2].push_back(df17_velocity(p, -640));
        slots[3].push_back(surveillance(p, 4, nullptr));
        slots[4].push_back(df17_position(p, true));
        slots[5].push_back(surveillance(p, 20, &b50));
        slots[6].push_back(df11(p));
        slots[7].push_back(df17_velocity(p, 0));
        slots[8].push_back(surveillance(p, 5, nullptr));
        slots[9].push_back(surveillance(p, 21, &b60));
        slots[10].push_back(df17_identification(p, callsign));
        slots[11].push_back(surveillance(p, 20, &b40));
        // About one frame in 40 arrives damaged (a flipped bit): refused as bad CRC.
        if (i % 3 == 0) {
            frame damaged = slots[i % 2 ? 4 : 3].back();
            damaged[5] ^= 0x10;
            slots[12].push_back(damaged);
        }
    }
    std::vector<frame> frames;
    for (const auto &slot : slots) frames.insert(frames.end(), slot.begin(), slot.end());
    return frames;
}

// The path under test, on a simulated receiver clock of 20,000 frames a second.
struct decode_path {
    double now = 1000.0;
    std::optional<zp_modes_message> take(const frame &f) {
        auto m = zp_decode_modes_message(f, 0, ZP_RECEIVER_FORMAT_AVRTCP);
        if (m) zp_update_aircraft(*m, now);
        now += 1.0 / 20000;
        return m;
    }
};

// An empty table, the receiver at 50 N 8 E, and one round of frames.
std::vector<frame> start_table(int aircraft) {
    zp_empty_aircraft_list();
    zp_settings_set_user_latitude(50.0);
    zp_settings_set_user_longitude(8.0);
    return build_frames(aircraft);
}

void BM_DecodePath(benchmark::State &state) {
    const int aircraft = static_cast<int>(state.range(0));
    const std::vector<frame> frames = start_table(aircraft);
    decode_path path;
    int positions = 0, commb = 0;
    auto run = [&](const frame &f) {
        const auto m = path.take(f);
        if (m) {
            positions += (m->bFlags & ZP_MODES_FLAG_POSITION_VALID) != 0;
            commb += (m->bFlags & (ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID |
                                   ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
                                   ZP_MODES_FLAG_BDS60_MACH_VALID)) != 0;
        }
        return m.has_value();
    };
    // Warm up: every aircraft known, paths at their bound. The last round
    // tells what the mix decodes to.
    for (int round = 0; round < 3; ++round) {
        positions = commb = 0;
        for (const frame &f : frames) run(f);
    }
    state.counters["positions"] = static_cast<double>(positions) / frames.size();
    state.counters["commb"] = static_cast<double>(commb) / frames.size();
    {
        std::lock_guard guard(zp_aircraft_list_mutex);
        if (zp_aircraft_count() != static_cast<size_t>(aircraft)) {
            state.SkipWithError("not every aircraft entered the table");
            return;
        }
    }

    size_t next = 0;
    int64_t accepted = 0;
    for (auto _ : state) {
        accepted += run(frames[next]);
        if (++next == frames.size()) next = 0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["ns/frame"] =
        benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["accepted"] = static_cast<double>(accepted) / n;
    state.counters["frames_per_aircraft"] = static_cast<double>(frames.size()) / aircraft;
    zp_empty_aircraft_list();
}

// The same frames as a live receiver's reader takes them: in bursts of 200
// (a tenth of a second of a busy sky, in random order), and between bursts
// other work has taken the caches. The sweep between bursts is not timed;
// range(1) is its size in KiB (4096: beyond this machine's L2; 65536: beyond
// its L3 as well). Against the warm figure above, what a frame costs here is
// what the reader's code and data footprint costs.
void BM_DecodePathCold(benchmark::State &state) {
    const int aircraft = static_cast<int>(state.range(0));
    const size_t sweep_bytes = static_cast<size_t>(state.range(1)) * 1024;
    constexpr size_t burst = 200;
    std::vector<frame> frames = start_table(aircraft);
    decode_path path;
    for (int round = 0; round < 3; ++round)
        for (const frame &f : frames) path.take(f);
    std::shuffle(frames.begin(), frames.end(), std::mt19937(7));
    std::vector<uint8_t> sweep(sweep_bytes, 1);
    uint64_t sink = 0;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < sweep.size(); i += 64) sink += ++sweep[i];
        state.ResumeTiming();
        for (size_t i = 0; i < burst; ++i) {
            path.take(frames[next]);
            if (++next == frames.size()) next = 0;
        }
    }
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(state.iterations()) * burst;
    state.counters["ns/frame"] =
        benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    zp_empty_aircraft_list();
}

BENCHMARK(BM_DecodePath)->Arg(300)->Arg(3000)->MinTime(2.0);
// A fixed number of bursts: the untimed sweeps take far longer than the bursts.
BENCHMARK(BM_DecodePathCold)
    ->Args({300, 4096})
    ->Args({300, 65536})
    ->Args({3000, 65536})
    ->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
