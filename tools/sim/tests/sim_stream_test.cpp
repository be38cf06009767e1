// The simulator's output streams: every format parses as it claims, the Beast framing survives
// an independent un-escaper, the same seed gives the same bytes, and the frames agree with the
// ground truth (parity overlays, addresses, last transmitted positions).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_format.h"
#include "sim_modes.h"
#include "sim_run.h"
#include "sim_truth.h"

using namespace zp_sim;

namespace {

// Builds the small setup every test starts from: 40 aircraft, a fixed seed and a fixed start time,
// so runs repeat byte for byte and the SBS date check has a known first day.
Options small_options(Format format, uint64_t seed = 7) {
    Options o;
    o.aircraft = 40;
    o.seed = seed;
    o.format = format;
    o.start_time = 1700000000;
    // These tests check every aircraft against what it sent: all of them must be heard.
    o.horizon = false;
    return o;
}

std::string produce(const Options &o, double seconds) {
    // The optional start time is dereferenced without a check, so any Options passed here must
    // have it set, as small_options does; it is scaled by 1000 before it reaches the stream, while
    // the other streams in these tests get 0.
    ByteStream s(o, *o.start_time * 1000);
    std::string out;
    s.fill(out, seconds, SIZE_MAX, 0);
    return out;
}

// One decoded Beast record: type is the byte after the opening 0x1A, timestamp the next six bytes
// read big-endian, signal the eighth byte, and payload everything after it.
struct BeastFrame {
    char type;
    uint64_t timestamp;
    uint8_t signal;
    std::vector<uint8_t> payload;
};

// A reader written for the test: 0x1A starts a frame unless doubled; a doubled 0x1A is one data
// byte. Bytes before the first frame start are skipped. `bad` counts frames of wrong length.
std::vector<BeastFrame> parse_beast(const std::string &bytes, int &bad) {
    std::vector<BeastFrame> frames;
    std::vector<uint8_t> cur;
    bool in_frame = false;
    bad = 0;
    // Judges a collected frame by its total length: type byte, six timestamp bytes and one signal
    // byte, plus 2, 7 or 14 payload bytes, giving 10, 15 or 22. An unknown type wants 0, which a
    // non-empty frame never has, so it always counts as bad.
    auto finish = [&] {
        // An empty frame comes from a 0x1A followed at once by another frame start or by the end
        // of input; it is dropped without counting as bad.
        if (!in_frame || cur.empty()) return;
        char type = static_cast<char>(cur[0]);
        size_t want = type == '1' ? 10 : type == '2' ? 15 : type == '3' ? 22 : 0;
        if (cur.size() != want) {
            ++bad;
            return;
        }
        BeastFrame f{type, 0, cur[7], {cur.begin() + 8, cur.end()}};
        // Shifts six bytes in one by one, so bytes 00 00 00 00 01 00 give 256.
        for (int i = 1; i <= 6; ++i) f.timestamp = (f.timestamp << 8) | cur[static_cast<size_t>(i)];
        frames.push_back(std::move(f));
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<uint8_t>(bytes[i]);
        if (c == 0x1A) {
            // A doubled 0x1A is data only inside a frame. Outside one, the first 0x1A opens a
            // frame and the second then closes it empty and opens a fresh one. Any lone 0x1A, even
            // in garbage, ends the current frame; this is how the reader finds its footing again.
            if (i + 1 < bytes.size() && static_cast<uint8_t>(bytes[i + 1]) == 0x1A && in_frame) {
                cur.push_back(0x1A);
                ++i;
                continue;
            }
            finish();
            cur.clear();
            in_frame = true;
            continue;
        }
        // Bytes seen before the first frame start are discarded.
        if (in_frame) cur.push_back(c);
    }
    // The last frame has no 0x1A after it, so it must be closed here or it would be lost.
    finish();
    return frames;
}

// Splits on a delimiter string. Consecutive delimiters give empty pieces, but a trailing delimiter
// adds no empty last piece, so "a,b," yields two pieces and empty text yields none.
std::vector<std::string> lines(const std::string &text, const std::string &end) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find(end, pos);
        if (e == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, e - pos));
        pos = e + end.size();
    }
    return out;
}

// Every character of `s` is one of `chars`.
bool all_of(const std::string &s, const char *chars) {
    // The empty string fails, so a field that must hold digits cannot pass by being blank.
    return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

// "*HEX;" or "@TTTTTTTTTTTTHEX;" with 14 or 28 upper-case hex digits of frame.
bool avr_line_ok(const std::string &l, bool stamped) {
    // The head is the leading '*', or '@' followed by 12 timestamp digits.
    size_t head = stamped ? 13 : 1;
    // Requiring at least head+1 characters keeps the subtraction below from wrapping.
    if (l.size() < head + 1 || l[0] != (stamped ? '@' : '*') || l.back() != ';') return false;
    std::string digits = l.substr(1, l.size() - 2);
    // Timestamp digits are taken off the count: "@" + 12 + 28 + ";" is 42 characters, 40 digits,
    // 28 of them frame.
    size_t frame = digits.size() - (head - 1);
    return all_of(digits, "0123456789ABCDEF") && (frame == 14 || frame == 28);
}

bool sbs_date_ok(const std::string &d) {
    // Checks only the YYYY/MM/DD shape and that the rest is digits; month and day ranges are not
    // checked.
    return d.size() == 10 && d[4] == '/' && d[7] == '/' &&
           all_of(d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2), "0123456789");
}

std::set<uint32_t> truth_addresses(const Options &o, double seconds) {
    // Runs a second, identical simulation to read its aircraft list; this relies on the same
    // options giving the same traffic.
    ByteStream s(o, 0);
    std::string sink;
    s.fill(sink, seconds, SIZE_MAX, 0);
    std::set<uint32_t> out;
    for (const auto &a : s.generator().world().aircraft()) out.insert(a.address);
    return out;
}

}  // namespace

// This reader is stricter than parse_beast: every 0x1A must be doubled, and a lone one, even the
// last byte, fails the test. The empty payload must stay empty.
TEST(SimBeast, EscapingRoundTripsThroughAnIndependentReader) {
    const std::vector<uint8_t> payloads[] = {
        {0x1A}, {0x1A, 0x1A}, {0x00, 0x1A, 0xFF, 0x1A, 0x1A, 0x33}, {0x33, 0x32, 0x31}, {}};
    for (const auto &p : payloads) {
        std::string escaped;
        beast_escape(p.data(), p.size(), escaped);
        std::vector<uint8_t> back;
        for (size_t i = 0; i < escaped.size(); ++i) {
            auto c = static_cast<uint8_t>(escaped[i]);
            if (c == 0x1A) {
                ASSERT_LT(i + 1, escaped.size()) << "lone 0x1A at the end";
                ASSERT_EQ(static_cast<uint8_t>(escaped[i + 1]), 0x1A) << "undoubled 0x1A";
                ++i;
            }
            back.push_back(c);
        }
        EXPECT_EQ(back, p);
    }
}

TEST(SimBeast, StreamIsWellFormedAndCarriesTheGeneratorsFrames) {
    Options o = small_options(Format::kBeast);
    // With no garbage, every byte belongs to a frame, so any bad length is a framing fault.
    o.garbage = 0.0;
    std::string bytes = produce(o, 20.0);
    int bad = 0;
    auto frames = parse_beast(bytes, bad);
    EXPECT_EQ(bad, 0);
    ASSERT_GT(frames.size(), 2000u);

    // The same generator, run again, must have produced exactly these payloads and times.
    Generator g(generator_config(o));
    Writer w(writer_config(o, 0));
    std::map<char, int> types;
    for (size_t i = 0; i < frames.size(); ++i) {
        Frame f;
        g.next(f);
        ASSERT_EQ(frames[i].payload, std::vector<uint8_t>(f.data, f.data + f.len)) << i;
        ASSERT_EQ(frames[i].timestamp, w.counter(f.time)) << i;
        if (i > 0) {
            ASSERT_GE(frames[i].timestamp, frames[i - 1].timestamp);
        }
        EXPECT_GT(frames[i].signal, 0);
        ++types[frames[i].type];
    }
    EXPECT_GT(types['1'], 0);  // Mode A/C
    EXPECT_GT(types['2'], 0);
    EXPECT_GT(types['3'], 0);
    // 12 MHz counter: 20 simulated seconds span 240 million ticks.
    double span = static_cast<double>(frames.back().timestamp - frames.front().timestamp) / 12e6;
    EXPECT_NEAR(span, 20.0, 0.5);
}

TEST(SimBeast, ReaderResynchronisesThroughGarbage) {
    Options o = small_options(Format::kBeast);
    o.garbage = 0.02;
    o.damage = 0.0;
    // The immediately called lambda copies the options with garbage switched off, so the two
    // streams differ only in the noise.
    std::string clean_opts = produce(
        [&] {
            Options c = o;
            c.garbage = 0.0;
            return c;
        }(),
        20.0);
    std::string noisy = produce(o, 20.0);
    // More than 1% growth shows garbage was actually inserted at the 2% setting.
    EXPECT_GT(noisy.size(), clean_opts.size() * 1.01);
    int bad_clean = 0, bad_noisy = 0;
    auto clean = parse_beast(clean_opts, bad_clean);
    auto got = parse_beast(noisy, bad_noisy);
    // Garbage only ever costs the frames it runs into.
    std::set<std::vector<uint8_t>> sent;
    for (const auto &f : clean) sent.insert(f.payload);
    size_t found = 0;
    for (const auto &f : got) found += sent.count(f.payload);
    // Each received frame whose payload occurs anywhere in the clean stream counts, repeats
    // included; with 3000 clean frames, more than 2700 must be found.
    EXPECT_GT(found, clean.size() * 9 / 10);
}

TEST(SimAvr, EveryLineIsAFrameWithTheRightSyntax) {
    for (Format f : {Format::kAvr, Format::kAvrTimestamp}) {
        Options o = small_options(f);
        o.garbage = 0.0;
        std::string text = produce(o, 10.0);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        // The final newline is stripped before splitting; lines() would give no trailing empty
        // piece either way.
        auto ls = lines(text.substr(0, text.size() - 1), "\n");
        EXPECT_GT(ls.size(), 800u);
        uint64_t last_ts = 0;
        for (const auto &l : ls) {
            ASSERT_TRUE(avr_line_ok(l, f == Format::kAvrTimestamp)) << l;
            if (f == Format::kAvrTimestamp) {
                // The 12 hex digits after '@' are the timestamp, which must never go backwards
                // from line to line.
                uint64_t ts = std::stoull(l.substr(1, 12), nullptr, 16);
                EXPECT_GE(ts, last_ts);
                last_ts = ts;
            }
        }
    }
}

TEST(SimSbs, EveryLineHas22FieldsAndKnownAircraft) {
    Options o = small_options(Format::kSbs);
    o.garbage = 0.0;
    std::string text = produce(o, 20.0);
    auto known = truth_addresses(o, 20.0);
    ASSERT_GE(text.size(), 2u);
    // SBS lines end in CRLF; the last one must too.
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    auto ls = lines(text.substr(0, text.size() - 2), "\r\n");
    ASSERT_GT(ls.size(), 1000u);
    std::map<int, int> types;
    for (const auto &l : ls) {
        auto fields = lines(l, ",");
        ASSERT_EQ(fields.size(), 22u) << l;
        ASSERT_EQ(fields[0], "MSG") << l;
        int type = std::stoi(fields[1]);
        ASSERT_GE(type, 1);
        ASSERT_LE(type, 8);
        ++types[type];
        // Field 4 holds the hex address, which must belong to an aircraft the simulator created.
        EXPECT_TRUE(known.count(static_cast<uint32_t>(std::stoul(fields[4], nullptr, 16)))) << l;
        EXPECT_TRUE(sbs_date_ok(fields[6])) << l;
        // The generated date and time must equal the logged date and time.
        EXPECT_EQ(fields[6] + fields[7], fields[8] + fields[9]) << l;
        if (type == 3) {  // airborne position: altitude and a position
            EXPECT_FALSE(fields[11].empty()) << l;
            EXPECT_FALSE(fields[14].empty()) << l;
            EXPECT_FALSE(fields[15].empty()) << l;
        }
        if (type == 1) {
            // Field 10 must be exactly eight characters in type 1 lines.
            EXPECT_EQ(fields[10].size(), 8u) << l;
        }
        if (type == 6) {
            // Field 17 must be exactly four characters in type 6 lines.
            EXPECT_EQ(fields[17].size(), 4u) << l;
        }
    }
    for (int t : {1, 2, 3, 4, 5, 6, 7, 8}) EXPECT_GT(types[t], 0) << "MSG," << t;
    // The SBS clock starts at the given start time (2023-11-14 22:13:20 UTC).
    EXPECT_EQ(lines(ls.front(), ",")[6], "2023/11/14");
}

TEST(SimDeterminism, SameSeedSameBytesOtherSeedOtherBytes) {
    for (Format f : {Format::kBeast, Format::kAvrTimestamp, Format::kSbs}) {
        Options o = small_options(f, 11);
        // Two separate streams with the same seed must produce identical bytes in each format.
        std::string a = produce(o, 15.0), b = produce(o, 15.0);
        EXPECT_EQ(a, b) << format_name(f);
        Options other = small_options(f, 12);
        EXPECT_NE(a, produce(other, 15.0)) << format_name(f);
    }
    // The wanted rate changes the reply load, not the air traffic.
    Options o = small_options(Format::kBeast, 11);
    o.rate = 5000;
    ByteStream fast(o, 0), slow(small_options(Format::kBeast, 11), 0);
    std::string x, y;
    fast.fill(x, 30.0, SIZE_MAX, 0);
    slow.fill(y, 30.0, SIZE_MAX, 0);
    // Doubling or more of the frame count shows the higher rate took effect, while the checks
    // below show the aircraft list is unchanged.
    EXPECT_GT(fast.frames(), slow.frames() * 2);
    const auto &fa = fast.generator().world().aircraft();
    const auto &sa = slow.generator().world().aircraft();
    ASSERT_EQ(fa.size(), sa.size());
    for (size_t i = 0; i < fa.size(); ++i) {
        EXPECT_EQ(fa[i].address, sa[i].address);
        EXPECT_EQ(fa[i].callsign, sa[i].callsign);
    }
}

TEST(SimFrames, ParityOverlaysAndContentsMatchTheTruth) {
    Options o = small_options(Format::kBeast, 3);
    // Without damage, every parity field must match its rule exactly.
    o.damage = 0.0;
    Generator g(generator_config(o));
    std::set<uint32_t> addresses;
    std::map<uint32_t, const Aircraft *> by_address;
    for (const auto &a : g.world().aircraft()) {
        addresses.insert(a.address);
        by_address[a.address] = &a;
    }
    std::map<int, int> dfs;
    for (int i = 0; i < 50000; ++i) {
        Frame f;
        g.next(f);
        if (f.kind == Frame::kModeAC) {
            // A Mode A/C reply is a two-byte code; the mask requires each of its four nibbles to
            // be 0-7, so 0x1200 passes and 0x1800 fails.
            uint16_t code = static_cast<uint16_t>(f.data[0] << 8 | f.data[1]);
            EXPECT_EQ(code & 0x8888, 0) << "not a hex-digit Mode A/C code";
            continue;
        }
        int df = f.data[0] >> 3;
        ++dfs[df];
        // Extended squitters must leave a zero remainder. DF0/4/5/20/21 must leave the aircraft
        // address, which is the overlay on those replies.
        uint32_t residual = frame_residual(f.data, f.len);
        uint32_t aa = static_cast<uint32_t>(f.data[1] << 16 | f.data[2] << 8 | f.data[3]);
        switch (df) {
            case 17:
            case 18:
                EXPECT_EQ(residual, 0u);
                EXPECT_TRUE(addresses.count(aa));
                break;
            case 11:
                EXPECT_LT(residual, 16u);  // interrogator code only
                EXPECT_TRUE(addresses.count(aa));
                break;
            case 0:
            case 4:
            case 5:
            case 20:
            case 21:
                EXPECT_TRUE(addresses.count(residual)) << "DF" << df;
                break;
            default:
                ADD_FAILURE() << "unexpected DF" << df;
        }
        if (df == 5 || df == 21) {  // identity replies carry the aircraft's squawk
            // The identity is the low 13 bits of bytes 2-3, compared with the squawk of the
            // aircraft whose address the parity gave.
            uint16_t id13 = static_cast<uint16_t>((f.data[2] << 8 | f.data[3]) & 0x1FFF);
            EXPECT_EQ(id13, id13_from_squawk(by_address[residual]->squawk));
        }
    }
    for (int df : {0, 4, 5, 11, 17, 18, 20, 21}) EXPECT_GT(dfs[df], 0) << "DF" << df;
}

TEST(SimFrames, DamageHitsTheRequestedShareAndNeverTheTruth) {
    Options o = small_options(Format::kBeast, 4);
    // About one extended squitter in ten should arrive damaged.
    o.damage = 0.1;
    Generator g(generator_config(o));
    int es = 0, broken = 0;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> last_sound;  // address -> CPR lat, lon
    for (int i = 0; i < 40000; ++i) {
        Frame f;
        g.next(f);
        // Only DF17 long frames are counted, so other replies cannot shift the measured share.
        if (f.kind != Frame::kLong || (f.data[0] >> 3) != 17) continue;
        ++es;
        bool bad = frame_residual(f.data, f.len) != 0;
        EXPECT_EQ(bad, f.damaged);  // 1-2 bit errors are always caught by the parity
        broken += bad;
        int tc = f.data[4] >> 3;
        // Type codes 5-18 carry a CPR position; only frames that pass parity update the map, and
        // each later one overwrites the earlier.
        if (!bad && tc >= 5 && tc <= 18) {
            uint32_t aa = static_cast<uint32_t>(f.data[1] << 16 | f.data[2] << 8 | f.data[3]);
            // The 17-bit latitude is the low two bits of byte 6, all of byte 7 and the top seven
            // bits of byte 8; the longitude is the last bit of byte 8 and bytes 9-10.
            uint32_t lat =
                static_cast<uint32_t>((f.data[6] & 3) << 15 | f.data[7] << 7 | f.data[8] >> 1);
            uint32_t lon =
                static_cast<uint32_t>((f.data[8] & 1) << 16 | f.data[9] << 8 | f.data[10]);
            last_sound[aa] = {lat, lon};
        }
    }
    // The damaged share must fall between 8% and 12%.
    EXPECT_NEAR(static_cast<double>(broken) / es, 0.1, 0.02);
    int compared = 0;
    for (const auto &a : g.world().aircraft()) {
        if (a.transport != Transport::kAdsb) continue;
        // The truth's last position must be the last undamaged one sent, so damaged frames never
        // changed it; every ADS-B aircraft must have sent one within 40000 frames.
        ASSERT_TRUE(a.last_position.valid);
        auto it = last_sound.find(a.address);
        ASSERT_NE(it, last_sound.end());
        EXPECT_EQ(it->second.first, a.last_position.cpr_lat);
        EXPECT_EQ(it->second.second, a.last_position.cpr_lon);
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

TEST(SimTruth, LastPositionsAreWhereTheAircraftWere) {
    Options o = small_options(Format::kBeast, 5);
    o.aircraft = 60;
    ByteStream s(o, 0);
    std::string sink;
    s.fill(sink, 90.0, SIZE_MAX, 0);
    auto j = truth_json(s.generator());
    ASSERT_EQ(j["aircraft"].size(), 60u);
    int with_position = 0, on_ground = 0;
    for (const auto &[hex, a] : j["aircraft"].items()) {
        ASSERT_EQ(hex.size(), 6u);
        if (a["squawk"].is_string()) {
            std::string sq = a["squawk"];
            // A squawk, when given, is four digits 0-7.
            EXPECT_TRUE(sq.size() == 4 && all_of(sq, "01234567")) << sq;
        }
        if (a["last_position"].is_null()) continue;
        ++with_position;
        on_ground += a["on_ground"].get<bool>();
        const auto &p = a["last_position"];
        double age = j["sim_time"].get<double>() - p["time"].get<double>();
        // Speed times hours gives distance: at 450 units per hour and 2 seconds of age, 0.25 nm,
        // so the bound is 0.2725 nm.
        double moved_nm = a["ground_speed"].get<double>() * age / 3600.0;
        double err_nm = distance_nm(a["lat"], a["lon"], p["lat"], p["lon"]);
        // Within the distance flown since, plus one CPR cell (5 m) and rounding.
        EXPECT_LT(err_nm, moved_nm * 1.05 + 0.01) << hex;
        // The fields really are the CPR encoding of that decoded position.
        CprEncoded enc = cpr_encode(p["lat"], p["lon"], p["format"] == "odd", p["surface"]);
        EXPECT_EQ(enc.lat, p["cpr_lat"].get<uint32_t>()) << hex;
        EXPECT_EQ(enc.lon, p["cpr_lon"].get<uint32_t>()) << hex;
    }
    EXPECT_GT(with_position, 50);  // all but the Mode-S-only aircraft
    EXPECT_GT(on_ground, 0);
}

// Each row gives arguments and whether parsing must succeed. An output file is rejected without
// --frames, and options missing their value are rejected.
TEST(SimOptions, RejectsBadValuesAndNeedsALimitForFiles) {
    const struct {
        std::vector<std::string> args;
        bool ok;
    } table[] = {
        {{}, true},
        {{"--aircraft", "300", "--format=avr-ts", "--port", "0"}, true},
        {{"--aircraft", "0"}, false},
        {{"--format", "kinetic"}, false},
        {{"--rate", "-1"}, false},
        {{"--lat", "91"}, false},
        {{"--damage", "1.5"}, false},
        {{"--port", "70000"}, false},
        {{"--seed"}, false},
        {{"--bogus", "1"}, false},
        {{"--output", "x.bin"}, false},
        {{"--output", "x.bin", "--frames", "10"}, true},
        {{"--no-horizon", "--antenna-height", "100"}, true},
        {{"--antenna-height", "-1"}, false},
        {{"--antenna-height"}, false},
    };
    for (const auto &t : table) {
        std::string error;
        auto o = parse_options(t.args, error);
        EXPECT_EQ(o.has_value(), t.ok) << (t.args.empty() ? "" : t.args[0]) << " " << error;
        if (!t.ok) {
            // A rejected argument list must also report why.
            EXPECT_FALSE(error.empty());
        }
    }
}
