/*
 * Builds Mode S downlink frames bit by bit: a table-driven 24-bit parity, Gillham and 25-ft
 * altitude codes, identity, 6-bit callsign characters, CPR positions, ADS-B ME fields and Comm-B
 * registers. Field builders pack their subfields with the Bits accumulator into a right-aligned
 * value of at most 56 bits. The frame functions store those values big-endian after the header
 * bytes. Each frame function calls set_parity as its last step, because the parity covers every
 * byte written before it.
 */
#include "sim_modes.h"

#include <array>
#include <climits>
#include <cmath>

namespace zp_sim {
namespace {

constexpr uint32_t kGenerator = 0xFFF409;  // x^24 term implied

// Each entry is the 24-bit remainder of byte i placed in bits 23..16 after eight shift-and-reduce
// steps, so crc24 handles a whole byte with one lookup.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 16;
        // When bit 23 is set, the shift carries out the implied x^24 term, and the xor with the
        // generator reduces it; bits that pile up above bit 23 are dropped by the mask on the next
        // line.
        for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ kGenerator) : (c << 1);
        t[i] = c & 0xFFFFFF;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

// Appends `width` low bits of `value` to a big-endian bit accumulator.
struct Bits {
    // The newest bits stay at the low end, so every builder here keeps its total at 56 bits or
    // fewer and the result stays right-aligned.
    uint64_t v = 0;
    int n = 0;
    Bits &put(uint64_t value, int width) {
        v = (v << width) | (value & ((uint64_t{1} << width) - 1));
        n += width;
        return *this;
    }
};

// Writes the low `bytes` bytes, most significant first, and discards higher bits; 0xABCDEF with 3
// bytes gives AB CD EF.
void store_be(uint8_t *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Remainder in [0, m) even for negative x: pmod(-90, 360) is 270.
double pmod(double x, double m) {
    double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// The top register byte xored with the next data byte selects the table entry; empty input gives
// 0.
uint32_t crc24(const uint8_t *data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = ((crc << 8) ^ kCrcTable[((crc >> 16) ^ data[i]) & 0xFF]) & 0xFFFFFF;
    return crc;
}

// Zero for a clean frame with a plain parity; for an overlaid parity it yields the overlay, such
// as the address or the interrogator code. The frame must be at least 3 bytes long.
uint32_t frame_residual(const uint8_t *frame, size_t len) {
    uint32_t tail =
        (uint32_t{frame[len - 3]} << 16) | (uint32_t{frame[len - 2]} << 8) | frame[len - 1];
    return crc24(frame, len - 3) ^ tail;
}

// The overlay is 0 for extended squitters, the interrogator code for all-call replies, and the
// aircraft address for the surveillance and ACAS replies below.
void set_parity(uint8_t *frame, size_t len, uint32_t overlay) {
    store_be(frame + len - 3, (crc24(frame, len - 3) ^ overlay) & 0xFFFFFF, 3);
}

// ---- altitude and identity -------------------------------------------------------------------

uint16_t id13_from_squawk(uint16_t s) {
    // Hex-digit bit -> ID13 bit.
    static constexpr struct {
        uint16_t from, to;
    } kMap[] = {{0x1000, 0x0800}, {0x2000, 0x0200}, {0x4000, 0x0080},   // A1 A2 A4
                {0x0100, 0x0020}, {0x0200, 0x0008}, {0x0400, 0x0002},   // B1 B2 B4
                {0x0010, 0x1000}, {0x0020, 0x0400}, {0x0040, 0x0100},   // C1 C2 C4
                {0x0001, 0x0010}, {0x0002, 0x0004}, {0x0004, 0x0001}};  // D1 D2 D4
    // Moves each of the twelve squawk bits to its interleaved place; squawk 0x7700 sets A1 A2 A4
    // B1 B2 B4 and gives 0x0AAA.
    uint16_t out = 0;
    for (const auto &m : kMap)
        if (s & m.from) out |= m.to;
    return out;
}

uint16_t gillham_code(int altitude_ft) {
    // Hundreds of feet counted from -1200 ft: a gray-coded 500-ft step (D2..B4) and a
    // reflected 1-2-4 code for the 100-ft step inside it (C1 C2 C4).
    long h100 = std::lround(altitude_ft / 100.0);
    long n = h100 + 12;
    // Outside -1200..126,700 ft it returns 0, which callers treat as "cannot encode".
    if (n < 0 || n > 1279) return 0;
    unsigned five = static_cast<unsigned>(n / 5);
    unsigned hundreds = static_cast<unsigned>(n % 5) + 1;
    // On odd 500-ft steps the 100-ft count runs backwards, so crossing a 500-ft boundary changes
    // only the gray bits: n=24 and n=25 both give hundreds 5.
    if (five & 1) hundreds = 6 - hundreds;
    // Example 1000 ft: n=22, five=4, hundreds=3, gray=6 sets B2 and B1 (0x0300), and kHundreds[3]
    // adds C2 for 0x0320.
    unsigned gray = five ^ (five >> 1);
    static constexpr uint16_t kGrayBits[8] = {0x0400, 0x0200, 0x0100, 0x4000,   // B4 B2 B1 A4
                                              0x2000, 0x1000, 0x0004, 0x0002};  // A2 A1 D4 D2
    uint16_t code = 0;
    for (int b = 0; b < 8; ++b)
        if (gray & (1u << b)) code |= kGrayBits[b];
    static constexpr uint16_t kHundreds[6] = {0, 0x40, 0x60, 0x20, 0x30, 0x10};  // C4, C2C4, ...
    return static_cast<uint16_t>(code | kHundreds[hundreds]);
}

namespace {
bool in_q25_range(long n) {
    return n >= 0 && n <= 2047;
}
long q25_steps(int altitude_ft) {
    return std::lround((altitude_ft + 1000) / 25.0);
}
}  // namespace

uint16_t ac13_encode(int altitude_ft, bool q25) {
    long n = q25_steps(altitude_ft);
    if (q25 && in_q25_range(n)) {
        auto u = static_cast<uint16_t>(n);
        // The 11-bit count is split around the M bit (bit 6, left 0), and the Q bit (0x10) is set.
        // For 35000 ft, n=1440 (0x5A0) gives 0x1690. The count covers -1000..50,175 ft, and higher
        // or lower altitudes fall back to Gillham.
        return static_cast<uint16_t>(((u & 0x7E0) << 2) | ((u & 0x10) << 1) | 0x10 | (u & 0x0F));
    }
    uint16_t g = gillham_code(altitude_ft);
    return g ? id13_from_squawk(g) : 0;  // Q and M stay 0
}

uint16_t ac12_encode(int altitude_ft, bool q25) {
    long n = q25_steps(altitude_ft);
    if (q25 && in_q25_range(n)) {
        auto u = static_cast<uint16_t>(n);
        // The 12-bit form has no M bit; 35000 ft gives 0xB50. The Gillham branch below removes bit
        // 6 of AC13 by shifting bits 7..12 down one place.
        return static_cast<uint16_t>(((u & 0x7F0) << 1) | 0x10 | (u & 0x0F));
    }
    uint16_t ac13 = ac13_encode(altitude_ft, false);
    return static_cast<uint16_t>(((ac13 & 0x1F80) >> 1) | (ac13 & 0x3F));
}

// Returns the altitude a decoder would read back. With q25, 35010 ft rounds to step 1440 and reads
// back as 35000. INT_MIN is returned when neither code can carry the altitude.
int altitude_as_encoded(int altitude_ft, bool q25) {
    long n = q25_steps(altitude_ft);
    if (q25 && in_q25_range(n)) return static_cast<int>(n * 25 - 1000);
    if (!gillham_code(altitude_ft)) return INT_MIN;
    return static_cast<int>(std::lround(altitude_ft / 100.0) * 100);
}

// Quantizes speed with coarser steps as it rises; 10 gives 13+16=29, which movement_decode turns
// back into 10. Code 0 is never produced, and speeds of 175 and above saturate at 124.
uint8_t movement_encode(double v) {
    if (v < 0.125) return 1;
    if (v < 1.0) return static_cast<uint8_t>(2 + static_cast<int>((v - 0.125) / 0.125));
    if (v < 2.0) return static_cast<uint8_t>(9 + static_cast<int>((v - 1.0) / 0.25));
    if (v < 15.0) return static_cast<uint8_t>(13 + static_cast<int>((v - 2.0) / 0.5));
    if (v < 70.0) return static_cast<uint8_t>(39 + static_cast<int>(v - 15.0));
    if (v < 100.0) return static_cast<uint8_t>(94 + static_cast<int>((v - 70.0) / 2.0));
    if (v < 175.0) return static_cast<uint8_t>(109 + static_cast<int>((v - 100.0) / 5.0));
    return 124;
}

double movement_decode(uint8_t c) {
    if (c <= 1) return 0.0;
    if (c <= 8) return 0.125 * (c - 1);
    if (c <= 12) return 1.0 + 0.25 * (c - 9);
    if (c <= 38) return 2.0 + 0.5 * (c - 13);
    if (c <= 93) return 15.0 + (c - 39);
    if (c <= 108) return 70.0 + 2.0 * (c - 94);
    if (c <= 123) return 100.0 + 5.0 * (c - 109);
    return 175.0;
}

uint64_t callsign_bits(std::string_view cs) {
    Bits b;
    for (size_t i = 0; i < 8; ++i) {
        char c = i < cs.size() ? cs[i] : ' ';
        // Letters of either case become 1..26, digits keep their ASCII codes 48..57, and every
        // other character, including padding, becomes 32. Characters beyond the eighth are
        // dropped.
        unsigned code = 32;
        if (c >= 'A' && c <= 'Z')
            code = static_cast<unsigned>(c - 64);
        else if (c >= 'a' && c <= 'z')
            code = static_cast<unsigned>(c - 96);
        else if (c >= '0' && c <= '9')
            code = static_cast<unsigned>(c);
        b.put(code, 6);
    }
    return b.v;
}

// ---- CPR -------------------------------------------------------------------------------------

int cpr_nl(double lat) {
    // Longitude zone count for a latitude, from the closed form with 15 latitude zones per
    // quadrant. The equator gives 59, exactly 87° gives 2 and anything above gives 1.
    double a = std::fabs(lat);
    if (a == 0.0) return 59;
    if (a == 87.0) return 2;
    if (a > 87.0) return 1;
    constexpr double kPi = 3.14159265358979323846;
    const double nz = 15.0;
    double c = std::cos(kPi / 180.0 * a);
    double x = 1.0 - (1.0 - std::cos(kPi / (2.0 * nz))) / (c * c);
    // Near the poles x reaches -1 or less, where the acos step would give a single zone or fail,
    // so 1 is returned directly.
    if (x <= -1.0) return 1;
    return static_cast<int>(std::floor(2.0 * kPi / std::acos(x)));
}

CprEncoded cpr_encode(double lat, double lon, bool odd, bool surface) {
    constexpr double kScale = 131072.0;  // 2^17
    const double span = surface ? 90.0 : 360.0;
    const int i = odd ? 1 : 0;
    // Zone index and offset from the same division, so that a position on a zone edge gives
    // either (zone, 0) or (zone - 1, a full zone): both encode and decode to the same point.
    const double dlat = span / (60 - i);
    double zlat = std::floor(lat / dlat);
    double yz = std::floor(kScale * (lat - zlat * dlat) / dlat + 0.5);
    double rlat = dlat * (zlat + yz / kScale);
    // NL is taken from the reconstructed latitude rather than the input, because that is the only
    // latitude a decoder has; odd frames use one zone fewer.
    int nl = cpr_nl(rlat) - i;
    const double dlon = span / (nl > 0 ? nl : 1);
    double zlon = std::floor(lon / dlon);
    double xz = std::floor(kScale * (lon - zlon * dlon) / dlon + 0.5);
    double rlon = dlon * (zlon + xz / kScale);
    rlon = pmod(rlon + 180.0, 360.0) - 180.0;
    CprEncoded e;
    // The 17-bit mask makes an offset that rounded up to a full zone (131072) wrap to 0.
    e.lat = static_cast<uint32_t>(static_cast<int64_t>(yz)) & 0x1FFFF;
    e.lon = static_cast<uint32_t>(static_cast<int64_t>(xz)) & 0x1FFFF;
    e.ideal_lat = rlat;
    e.ideal_lon = rlon;
    return e;
}

// ---- ME fields -------------------------------------------------------------------------------

uint64_t me_identification(char set, int category, std::string_view cs) {
    // The set letter picks the type code: 'A' gives 4 and 'D' gives 1, and letters outside that
    // range are clamped into 1..4.
    int tc = clampi('E' - set, 1, 4);
    return Bits{}
        .put(static_cast<unsigned>(tc), 5)
        .put(static_cast<unsigned>(category), 3)
        .put(callsign_bits(cs), 48)
        .v;
}

uint64_t me_airborne_position(const AirbornePosition &p) {
    // The subfield widths sum to 5+2+1+12+1+1+17+17 = 56 bits.
    return Bits{}
        .put(static_cast<unsigned>(p.type_code), 5)
        .put(static_cast<unsigned>(p.surveillance_status), 2)
        .put(p.saf_or_imf, 1)
        .put(p.ac12, 12)
        .put(p.utc_sync, 1)
        .put(p.odd, 1)
        .put(p.cpr_lat, 17)
        .put(p.cpr_lon, 17)
        .v;
}

uint8_t surface_track_code(double track_deg) {
    // 7-bit track in 360/128° steps; 359° rounds to 128 and the mask wraps it to 0.
    return static_cast<uint8_t>(std::lround(pmod(track_deg, 360.0) * 128.0 / 360.0) & 0x7F);
}

uint64_t me_surface_position(const SurfacePosition &p) {
    return Bits{}
        .put(static_cast<unsigned>(p.type_code), 5)
        .put(p.movement, 7)
        .put(p.track_valid, 1)
        .put(p.track_code, 7)
        .put(p.utc_sync, 1)
        .put(p.odd, 1)
        .put(p.cpr_lat, 17)
        .put(p.cpr_lon, 17)
        .v;
}

namespace {
// Sign-magnitude speed component with the +1 offset (0 = no information).
void put_component(Bits &b, int kt) {
    // -250 kt gives a sign of 1 and a magnitude of 251; 0 is left to mean no information, and the
    // magnitude is capped at 1023.
    b.put(kt < 0, 1).put(static_cast<unsigned>(clampi(std::abs(kt) + 1, 1, 1023)), 10);
}
}  // namespace

uint64_t me_velocity(const Velocity &v) {
    Bits b;
    b.put(19, 5)
        .put(static_cast<unsigned>(v.subtype), 3)
        .put(v.intent_change, 1)
        .put(v.ifr_capable, 1)
        .put(static_cast<unsigned>(v.nac_v), 3);
    // Subtypes 3 and 4 carry heading and airspeed, and the others carry east-west and north-south
    // ground components. Both branches use 22 bits, so the later fields stay aligned.
    if (v.subtype == 3 || v.subtype == 4) {
        b.put(v.heading_valid, 1);
        b.put(v.heading_valid ? static_cast<unsigned>(
                                    std::lround(pmod(v.heading_deg, 360.0) * 1024.0 / 360.0)) &
                                    0x3FF
                              : 0,
              10);
        b.put(v.airspeed_is_tas, 1);
        b.put(static_cast<unsigned>(clampi(v.airspeed_kt + 1, 1, 1023)), 10);
    } else {
        put_component(b, v.ew_kt);
        put_component(b, v.ns_kt);
    }
    b.put(v.vr_from_baro, 1).put(v.vert_rate_valid && v.vert_rate_fpm < 0, 1);
    // Vertical rate is sent in 64 fpm steps plus 1: -1500 fpm gives a sign of 1 and lround(23.4)+1
    // = 24, while 0 means no rate.
    unsigned vr =
        v.vert_rate_valid
            ? static_cast<unsigned>(clampi(
                  static_cast<int>(std::lround(std::abs(v.vert_rate_fpm) / 64.0)) + 1, 1, 511))
            : 0;
    b.put(vr, 9).put(0, 2);
    b.put(v.gnss_minus_baro_valid && v.gnss_minus_baro_ft < 0, 1);
    // The GNSS-minus-baro difference is sent in 25-ft steps plus 1 and capped at 127, which brings
    // the total to 56 bits.
    unsigned d =
        v.gnss_minus_baro_valid
            ? static_cast<unsigned>(clampi(
                  static_cast<int>(std::lround(std::abs(v.gnss_minus_baro_ft) / 25.0)) + 1, 1, 127))
            : 0;
    b.put(d, 7);
    return b.v;
}

uint64_t me_aircraft_status(uint16_t squawk, int emergency_state) {
    // Type 28 subtype 1; the 32 zero bits pad the field out to 56.
    return Bits{}
        .put(28, 5)
        .put(1, 3)
        .put(static_cast<unsigned>(emergency_state), 3)
        .put(id13_from_squawk(squawk), 13)
        .put(0, 32)
        .v;
}

uint64_t me_target_state(const TargetState &t) {
    Bits b;
    b.put(29, 5).put(1, 2).put(t.sil_supplement, 1).put(t.fms_source, 1);
    // Selected altitude is sent in 32-ft steps plus 1, and 0 or below gives 0 (none). Pressure is
    // sent in 0.8 hPa steps above 800 plus 1, so 1013.25 hPa gives 268.
    unsigned alt =
        t.selected_altitude_ft > 0
            ? static_cast<unsigned>(
                  clampi(static_cast<int>(std::lround(t.selected_altitude_ft / 32.0)) + 1, 1, 2047))
            : 0;
    b.put(alt, 11);
    unsigned baro =
        t.baro_hpa > 0.0
            ? static_cast<unsigned>(
                  clampi(static_cast<int>(std::lround((t.baro_hpa - 800.0) / 0.8)) + 1, 1, 511))
            : 0;
    b.put(baro, 9);
    unsigned hdg =
        t.heading_valid
            ? static_cast<unsigned>(std::lround(pmod(t.heading_deg, 360.0) * 512.0 / 360.0)) & 0x1FF
            : 0;
    b.put(t.heading_valid, 1).put(hdg, 9);
    b.put(static_cast<unsigned>(t.nac_p), 4)
        .put(t.nic_baro, 1)
        .put(static_cast<unsigned>(t.sil), 2);
    b.put(t.mode_valid, 1)
        .put(t.autopilot, 1)
        .put(t.vnav, 1)
        .put(t.alt_hold, 1)
        .put(0, 1)
        .put(t.approach, 1)
        .put(t.tcas_operational, 1)
        .put(t.lnav, 1)
        .put(0, 2);
    return b.v;
}

uint64_t me_operational_status(bool surface, int nac_p) {
    Bits b;
    // Subtype 1 is used for surface and 0 for airborne. Both branches spend 16 bits here, so the
    // fields that follow sit at the same offsets.
    b.put(31, 5).put(surface ? 1 : 0, 3);
    if (surface)
        b.put(0, 12).put(0x5, 4);  // capability classes, length/width code
    else
        b.put(0x2000, 16);  // ACAS operational
    b.put(0, 16);           // operational modes
    b.put(2, 3).put(0, 1).put(static_cast<unsigned>(nac_p), 4);
    if (surface)
        b.put(0, 2);
    else
        b.put(2, 2);  // GVA
    b.put(3, 2).put(surface ? 0 : 1, 1).put(0, 1).put(0, 1).put(0, 1);
    return b.v;
}

// ---- Comm-B ----------------------------------------------------------------------------------

uint64_t mb_bds20(std::string_view cs) {
    // The register number 0x20 fills the top 8 bits, followed by the 48-bit callsign.
    return Bits{}.put(0x20, 8).put(callsign_bits(cs), 48).v;
}

uint64_t mb_bds40(const Bds40 &r) {
    Bits b;
    // Each altitude gets a status bit and 16-ft steps capped at 4095, and a negative altitude is
    // sent as unavailable.
    auto alt = [&b](int ft) {
        bool ok = ft >= 0;
        b.put(ok, 1).put(
            ok ? static_cast<unsigned>(clampi(static_cast<int>(std::lround(ft / 16.0)), 0, 4095))
               : 0,
            12);
    };
    alt(r.mcp_altitude_ft);
    alt(r.fms_altitude_ft);
    bool baro_ok = r.baro_hpa > 0.0;
    // Pressure is sent in 0.1 hPa steps above 800, so 1013.2 gives 2132.
    b.put(baro_ok, 1)
        .put(baro_ok ? static_cast<unsigned>(clampi(
                           static_cast<int>(std::lround((r.baro_hpa - 800.0) * 10.0)), 0, 4095))
                     : 0,
             12);
    b.put(0, 8);
    b.put(r.mode_valid, 1);
    b.put(r.mode_valid && r.vnav, 1)
        .put(r.mode_valid && r.alt_hold, 1)
        .put(r.mode_valid && r.approach, 1);
    b.put(0, 2);
    b.put(r.target_source_valid, 1)
        .put(r.target_source_valid ? static_cast<unsigned>(r.target_source) : 0, 2);
    return b.v;
}

namespace {
// Two's-complement field of `width` bits (sign included) with status bit in front.
void put_signed(Bits &b, bool valid, double value, double lsb, int width) {
    b.put(valid, 1);
    // Negative values wrap into the field: a roll of -10° at 45/256° per step gives -57, which is
    // stored as 967 in 10 bits.
    long raw = valid ? std::lround(value / lsb) : 0;
    b.put(static_cast<uint64_t>(raw) & ((uint64_t{1} << width) - 1), width);
}
void put_unsigned(Bits &b, bool valid, double value, double lsb, int width) {
    b.put(valid, 1);
    // Out-of-range values are clamped to 0..2^width-1 instead of wrapping.
    long raw = valid ? std::lround(value / lsb) : 0;
    long max = (1L << width) - 1;
    b.put(static_cast<uint64_t>(raw < 0 ? 0 : (raw > max ? max : raw)), width);
}
double signed_angle(double deg) {  // [0, 360) -> [-180, 180)
    // Maps onto [-180, 180), so 270 becomes -90 before it is stored as a signed field.
    double a = pmod(deg, 360.0);
    return a >= 180.0 ? a - 360.0 : a;
}
}  // namespace

uint64_t mb_bds50(const Bds50 &r) {
    // Widths are 11+12+11+11+11 = 56 bits.
    Bits b;
    put_signed(b, r.roll_valid, r.roll_deg, 45.0 / 256.0, 10);
    put_signed(b, r.track_valid, signed_angle(r.true_track_deg), 90.0 / 512.0, 11);
    put_unsigned(b, r.gs_valid, r.ground_speed_kt, 2.0, 10);
    put_signed(b, r.track_rate_valid, r.track_rate_dps, 8.0 / 256.0, 10);
    put_unsigned(b, r.tas_valid, r.tas_kt, 2.0, 10);
    return b.v;
}

uint64_t mb_bds60(const Bds60 &r) {
    // Widths are 12+11+11+11+11 = 56 bits.
    Bits b;
    put_signed(b, r.heading_valid, signed_angle(r.magnetic_heading_deg), 90.0 / 512.0, 11);
    put_unsigned(b, r.ias_valid, r.ias_kt, 1.0, 10);
    put_unsigned(b, r.mach_valid, r.mach, 0.004, 10);
    put_signed(b, r.baro_rate_valid, r.baro_rate_fpm, 32.0, 10);
    put_signed(b, r.inertial_rate_valid, r.inertial_rate_fpm, 32.0, 10);
    return b.v;
}

// ---- frames ----------------------------------------------------------------------------------

void frame_extended_squitter(uint8_t out[14], int df, int ca_or_cf, uint32_t address, uint64_t me) {
    // The downlink format fills the top 5 bits and CA or CF fills the low 3. The address and the
    // low 56 bits of ME follow, and the parity has no overlay.
    out[0] = static_cast<uint8_t>((df << 3) | (ca_or_cf & 7));
    store_be(out + 1, address, 3);
    store_be(out + 4, me, 7);
    set_parity(out, 14, 0);
}

void frame_all_call(uint8_t out[7], int ca, uint32_t address, int interrogator) {
    out[0] = static_cast<uint8_t>((11 << 3) | (ca & 7));
    store_be(out + 1, address, 3);
    // Only the low 7 bits of the interrogator code are overlaid on the parity.
    set_parity(out, 7, static_cast<uint32_t>(interrogator) & 0x7F);
}

void frame_surveillance(uint8_t *out, int df, int fs, int dr, int um, uint16_t field13, uint64_t mb,
                        uint32_t address) {
    out[0] = static_cast<uint8_t>((df << 3) | (fs & 7));
    out[1] = static_cast<uint8_t>(((dr & 0x1F) << 3) | ((um >> 3) & 7));
    out[2] = static_cast<uint8_t>(((um & 7) << 5) | ((field13 >> 8) & 0x1F));
    out[3] = static_cast<uint8_t>(field13 & 0xFF);
    // Formats with bit 0x10 set, such as 20 and 21, are 14 bytes long and carry MB. Formats 4 and
    // 5 are 7 bytes long, and their mb value is ignored.
    size_t len = (df & 0x10) ? 14 : 7;
    if (len == 14) store_be(out + 4, mb, 7);
    set_parity(out, len, address);
}

void frame_short_acas(uint8_t out[7], bool on_ground, int ri, uint16_t ac13, uint32_t address) {
    const int sl = 6, cc = 1;
    // Format 0 leaves the top five bits zero. Value 4 is the on-ground bit and value 2 is CC,
    // while SL is fixed at 6 and RI is split across bytes 1 and 2.
    out[0] = static_cast<uint8_t>((on_ground ? 4 : 0) | (cc << 1));
    out[1] = static_cast<uint8_t>((sl << 5) | ((ri >> 1) & 7));
    out[2] = static_cast<uint8_t>(((ri & 1) << 7) | ((ac13 >> 8) & 0x1F));
    out[3] = static_cast<uint8_t>(ac13 & 0xFF);
    set_parity(out, 7, address);
}

}  // namespace zp_sim
