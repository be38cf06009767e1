/*
 * Produces a time-ordered stream of Mode S and Mode A/C frames from a simulated world. Each
 * aircraft holds one pending event in a min-heap for every stream that applies to it. next() pops
 * the earliest event, advances that aircraft to its time and reschedules the same stream. If the
 * aircraft is heard, next() builds the frame through build() and its helpers, then adds a signal
 * level and, sometimes, bit damage. Interrogation replies share a rate worked out from the heard
 * aircraft so that total traffic follows the configured rate. Position and altitude memory on the
 * aircraft changes only for frames that go out undamaged.
 */
#include "sim_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_modes.h"

namespace zp_sim {
namespace {

constexpr double kNominalReplies = 8.0;  // per airborne aircraft and second when rate is 0
// Aircraft on the ground get this fraction of the airborne reply rate, both in the weighting and
// in the intervals.
constexpr double kGroundReplyShare = 0.3;

// std::push_heap and pop_heap keep the greatest element on top. With "later" as the ordering, the
// earliest event is on top. Ties fall to aircraft index, then stream, so the order is
// deterministic.
bool later(const auto &a, const auto &b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.aircraft != b.aircraft) return a.aircraft > b.aircraft;
    return a.stream > b.stream;
}

bool has_transponder(const Aircraft &a) {
    return a.transport != Transport::kVehicle;
}
bool squitters_es(const Aircraft &a) {
    return a.transport != Transport::kModeS;  // every other kind sends DF17 or DF18
}

// The callsign is padded with spaces or cut to eight characters, and index 8 is always the
// terminator.
void copy_callsign(const std::string &cs, std::array<char, 9> &out) {
    for (size_t i = 0; i < 8; ++i) out[i] = i < cs.size() ? cs[i] : ' ';
    out[8] = '\0';
}

}  // namespace

// Damage decisions draw only from damage_rng_. Schedules, reply mix and fading from rng_ therefore
// come out the same whatever the damage setting.
Generator::Generator(const GeneratorConfig &config)
    : config_(config),
      world_(config.world),
      rng_(config.world.seed ^ 0x7A11F0CAull),
      damage_rng_(config.world.seed ^ 0xBADB17ull) {
    // Each radar gets an interrogator code of 1..15. build_reply picks among the first three.
    for (auto &code : radar_codes_) code = 1 + static_cast<int>(rng_.below(15));

    auto &all = world_.aircraft();
    // This must run before scheduling, because applies() and interval() for kReply read
    // reply_rate_.
    update_reply_rate();

    for (uint32_t i = 0; i < all.size(); ++i) {
        for (int s = 0; s < kStreamCount; ++s) {
            auto st = static_cast<Stream>(s);
            if (!applies(all[i], st)) continue;
            // Replies start at exponential times, like a Poisson process. Squitters start at a
            // uniform phase within one interval, so aircraft do not all transmit at time 0.
            double first = st == kReply ? rng_.exponential(interval(all[i], st))
                                        : rng_.uniform() * interval(all[i], st);
            schedule(i, st, first);
        }
    }
}

void Generator::update_reply_rate() {
    // Squitter load of the aircraft heard first, then whatever the wanted rate leaves goes to
    // their interrogation replies: the rate holds while aircraft come into view and leave it.
    double squitters = 0.0, reply_weight = 0.0;
    for (const auto &a : world_.aircraft()) {
        if (!world_.heard(a)) continue;
        // Every stream ordered before kReply, acquisition squitters included, counts as squitter
        // load.
        for (int s = 0; s < kReply; ++s) {
            auto st = static_cast<Stream>(s);
            if (applies(a, st)) squitters += 1.0 / interval(a, st);
        }
        if (has_transponder(a)) reply_weight += a.on_ground ? kGroundReplyShare : 1.0;
    }
    if (reply_weight > 0.0) {
        // For example, rate 400, squitter load 150 and reply weight 10 give 25 replies per second
        // to each airborne aircraft and 7.5 on the ground. A load above the rate gives 0, which
        // switches kReply off in applies(). With no heard transponder, the old rate stays.
        reply_rate_ = config_.rate > 0.0 ? std::max(0.0, config_.rate - squitters) / reply_weight
                                         : kNominalReplies;
    }
    // The next recomputation is due one simulated second later.
    reply_rate_due_ = now_ + 1.0;
}

bool Generator::applies(const Aircraft &a, Stream s) const {
    switch (s) {
        case kPosition:
            return squitters_es(a);
        case kVelocity:
            return !a.on_ground && squitters_es(a);
        case kIdent:
            return squitters_es(a) && a.transport != Transport::kTisb;
        case kStatus:
        case kOpStatus:
            return a.transport == Transport::kAdsb;
        case kTargetState:
            return a.transport == Transport::kAdsb && a.target_state && !a.on_ground;
        case kAcquisition:
            return has_transponder(a);
        case kReply:
            return has_transponder(a) && reply_rate_ > 0.0;
        default:
            return false;
    }
}

double Generator::interval(const Aircraft &a, Stream s) const {
    // A nearly stationary surface aircraft sends position and identity less often.
    bool still = a.on_ground && a.gs_kt < 1.0;
    // ADS-R and TIS-B relays stretch position, velocity and identity intervals by 2 and 4.
    double relay = a.transport == Transport::kAdsr   ? 2.0
                   : a.transport == Transport::kTisb ? 4.0
                                                     : 1.0;
    switch (s) {
        case kPosition:
            return (still ? 5.0 : 0.5) * relay;
        case kVelocity:
            return 0.5 * relay;
        case kIdent:
            return (still ? 10.0 : 5.0) * relay;
        case kStatus:
            return 5.0;
        case kTargetState:
            return 1.25;
        case kOpStatus:
            return a.on_ground ? 5.0 : 2.5;
        case kAcquisition:
            return 1.0;
        case kReply: {
            double r = reply_rate_ * (a.on_ground ? kGroundReplyShare : 1.0);
            // A zero rate gives an interval so long that the event practically never fires.
            return r > 0.0 ? 1.0 / r : 1e9;
        }
        default:
            return 1.0;
    }
}

void Generator::schedule(uint32_t index, Stream s, double after) {
    // Event times are absolute: the delay is added to now_.
    heap_.push_back(Event{now_ + after, index, static_cast<uint8_t>(s)});
    std::push_heap(heap_.begin(), heap_.end(),
                   [](const Event &x, const Event &y) { return later(x, y); });
}

void Generator::next(Frame &out) {
    auto cmp = [](const Event &x, const Event &y) { return later(x, y); };
    for (;;) {
        // The returned frame has len 0, which Writer::write drops.
        if (heap_.empty()) {  // no aircraft at all: time still passes
            now_ += 1.0;
            out = Frame{};
            out.time = now_;
            out.kind = Frame::kShort;
            out.len = 0;
            return;
        }
        std::pop_heap(heap_.begin(), heap_.end(), cmp);
        Event e = heap_.back();
        heap_.pop_back();
        // Taking the max keeps now_ from ever going backwards.
        now_ = std::max(now_, e.time);
        Aircraft &a = world_.aircraft()[e.aircraft];
        world_.advance(a, now_);
        auto stream = static_cast<Stream>(e.stream);

        // The stream is rescheduled before the heard check, so aircraft out of range keep their
        // events and reappear once heard.
        double gap = stream == kReply ? rng_.exponential(interval(a, stream))
                                      : interval(a, stream) * rng_.range(0.85, 1.15);
        schedule(e.aircraft, stream, gap);

        // Beyond the radio horizon the aircraft flies on but nothing of it is heard.
        if (!world_.heard(a)) continue;
        if (config_.world.radio_horizon && now_ >= reply_rate_due_) update_reply_rate();

        out = Frame{};
        out.time = now_;
        LastPosition pos;
        // The pending altitude is reset per attempt, so a value from a frame that was not built is
        // never stored.
        pending_altitude_ = INT_MIN;
        // When build() refuses (velocity on the ground, Mode C with no Gillham code), the loop
        // moves on to the next event.
        if (!build(a, stream, out, pos)) continue;
        out.signal = signal_for(a);
        if (config_.damage > 0.0 && damage_rng_.chance(config_.damage)) damage(out);
        if (!out.damaged) {
            // The last transmitted position and altitude are remembered only for undamaged frames.
            if (pos.valid) a.last_position = pos;
            if (pending_altitude_ != INT_MIN) a.last_altitude_ft = pending_altitude_;
        }
        ++frames_;
        return;
    }
}

int Generator::encoded_altitude(Aircraft &a) {
    // Remembered as transmitted only once the frame is known to go out undamaged.
    pending_altitude_ = altitude_as_encoded(static_cast<int>(std::lround(a.alt_ft)), a.q25);
    return pending_altitude_;
}

void Generator::build_extended(Aircraft &a, uint64_t me, Frame &f) const {
    // Own transponders send DF17 with CA 4 on the ground and 5 airborne. Relays and vehicles send
    // DF18 with a CA by kind.
    int df = 17, ca = a.on_ground ? 4 : 5;
    switch (a.transport) {
        case Transport::kAdsr:
            df = 18;
            ca = 6;
            break;
        case Transport::kTisb:
            df = 18;
            ca = 2;
            break;
        case Transport::kVehicle:
            df = 18;
            ca = 0;
            break;
        default:
            break;
    }
    f.kind = Frame::kLong;
    f.len = 14;
    frame_extended_squitter(f.data, df, ca, a.address, me);
}

bool Generator::build(Aircraft &a, Stream s, Frame &f, LastPosition &pos) {
    SbsInfo &sbs = f.sbs;
    sbs.address = a.address;
    sbs.on_ground = a.on_ground;
    const Weather &wx = world_.weather();
    switch (s) {
        case kPosition: {
            bool odd = a.next_odd;
            // Each position frame alternates between even and odd CPR encoding.
            a.next_odd = !a.next_odd;
            CprEncoded enc = cpr_encode(a.lat, a.lon, odd, a.on_ground);
            uint64_t me;
            if (a.on_ground) {
                SurfacePosition p;
                p.type_code = a.position_tc;
                p.movement = movement_encode(a.gs_kt);
                // Below 1 kt the surface track is flagged invalid, and SBS leaves the track empty.
                p.track_valid = a.gs_kt >= 1.0;
                p.track_code = surface_track_code(a.track_deg);
                p.odd = odd;
                p.cpr_lat = enc.lat;
                p.cpr_lon = enc.lon;
                me = me_surface_position(p);
                sbs.msg_type = 2;
                sbs.ground_speed = movement_decode(p.movement);
                // The track is quantized to 128 steps. For example, code 32 is 90°.
                if (p.track_valid) sbs.track = p.track_code * 360.0 / 128.0;
            } else {
                AirbornePosition p;
                p.type_code = a.position_tc;
                // The SBS altitude is the value as encoded, not the true altitude.
                int alt = encoded_altitude(a);
                p.ac12 = ac12_encode(static_cast<int>(std::lround(a.alt_ft)), a.q25);
                p.odd = odd;
                p.cpr_lat = enc.lat;
                p.cpr_lon = enc.lon;
                me = me_airborne_position(p);
                sbs.msg_type = 3;
                if (alt != INT_MIN) sbs.altitude = alt;
            }
            build_extended(a, me, f);
            sbs.lat = enc.ideal_lat;
            sbs.lon = enc.ideal_lon;
            pos.valid = true;
            pos.time = now_;
            pos.odd = odd;
            pos.surface = a.on_ground;
            pos.cpr_lat = enc.lat;
            pos.cpr_lon = enc.lon;
            pos.lat = enc.ideal_lat;
            pos.lon = enc.ideal_lon;
            return true;
        }
        case kVelocity: {
            if (a.on_ground) return false;
            Velocity v;
            v.nac_v = 1;
            v.vert_rate_fpm = static_cast<int>(std::lround(a.vrate_fpm));
            v.gnss_minus_baro_ft = static_cast<int>(
                std::lround(a.alt_ft * wx.isa_deviation_k / 260.0 + (wx.qnh_hpa - 1013.25) * 27.0));
            if (a.airspeed_velocity) {
                v.subtype = 3;
                v.heading_valid = true;
                // The heading is sent magnetic, so declination is subtracted from the true
                // heading.
                v.heading_deg = wrap360(a.heading_deg - wx.declination_deg);
                v.airspeed_is_tas = true;
                v.airspeed_kt = static_cast<int>(std::lround(a.tas_kt));
                sbs.ground_speed = v.airspeed_kt;
                // The SBS track is quantized to 1024 steps, as a decoder would see it.
                sbs.track = std::round(v.heading_deg * 1024.0 / 360.0) * 360.0 / 1024.0;
            } else {
                double trk = a.track_deg * 3.14159265358979323846 / 180.0;
                v.ew_kt = static_cast<int>(std::lround(a.gs_kt * std::sin(trk)));
                v.ns_kt = static_cast<int>(std::lround(a.gs_kt * std::cos(trk)));
                // Speed and track come from the rounded components, as a receiver would decode
                // them.
                sbs.ground_speed = std::sqrt(double(v.ew_kt) * v.ew_kt + double(v.ns_kt) * v.ns_kt);
                sbs.track = wrap360(std::atan2(v.ew_kt, v.ns_kt) * 180.0 / 3.14159265358979323846);
            }
            build_extended(a, me_velocity(v), f);
            sbs.msg_type = 4;
            // The rate goes in 64 fpm steps. For example, 1000 fpm becomes 1024.
            sbs.vertical_rate = static_cast<int>(std::lround(v.vert_rate_fpm / 64.0) * 64);
            return true;
        }
        case kIdent:
            build_extended(a, me_identification(a.category_set, a.category, a.callsign), f);
            sbs.msg_type = 1;
            copy_callsign(a.callsign, sbs.callsign);
            return true;
        case kStatus:
            build_extended(a, me_aircraft_status(a.squawk, 0), f);
            return true;
        case kTargetState: {
            TargetState t;
            t.selected_altitude_ft = static_cast<int>(a.target_alt_ft);
            // Above 6000 ft the standard setting is reported instead of QNH.
            t.baro_hpa = a.alt_ft >= 6000.0 ? 1013.25 : wx.qnh_hpa;
            t.heading_valid = true;
            t.heading_deg = wrap360(a.heading_deg - wx.declination_deg);
            t.vnav = std::fabs(a.vrate_fpm) > 100.0;
            t.alt_hold = !t.vnav;
            t.lnav = true;
            build_extended(a, me_target_state(t), f);
            return true;
        }
        case kOpStatus:
            build_extended(a, me_operational_status(a.on_ground, 9), f);
            return true;
        case kAcquisition:
            f.kind = Frame::kShort;
            f.len = 7;
            frame_all_call(f.data, a.on_ground ? 4 : 5, a.address, 0);
            sbs.msg_type = 8;
            return true;
        case kReply:
            return build_reply(a, f);
        default:
            return false;
    }
}

uint64_t Generator::comm_b(const Aircraft &a) {
    const Weather &wx = world_.weather();
    double u = rng_.uniform();
    // One draw chooses the register. Without EHS, the answer is always BDS 2,0. On the ground it
    // is 70% BDS 2,0, else 4,0. Airborne it is below 0.10 BDS 2,0, below 0.35 BDS 4,0, below 0.65
    // BDS 5,0, and BDS 6,0 otherwise.
    if (!a.ehs || (a.on_ground && u < 0.7) || (!a.on_ground && u < 0.10))
        return mb_bds20(a.callsign);
    if (a.on_ground || u < 0.35) {
        Bds40 r;
        r.mcp_altitude_ft = a.on_ground ? 6000 : static_cast<int>(a.target_alt_ft);
        r.fms_altitude_ft = r.mcp_altitude_ft;
        r.baro_hpa = a.alt_ft >= 6000.0 ? 1013.2 : wx.qnh_hpa;
        r.mode_valid = !a.on_ground;
        r.vnav = std::fabs(a.vrate_fpm) > 100.0;
        r.alt_hold = !r.vnav;
        r.target_source_valid = true;
        r.target_source = 2;
        return mb_bds40(r);
    }
    if (u < 0.65) {
        Bds50 r;
        r.roll_deg = a.roll_deg;
        r.true_track_deg = a.track_deg;
        r.ground_speed_kt = a.gs_kt;
        r.track_rate_dps = a.track_rate_dps;
        r.tas_kt = a.tas_kt;
        return mb_bds50(r);
    }
    Bds60 r;
    r.magnetic_heading_deg = wrap360(a.heading_deg - wx.declination_deg);
    r.ias_kt = world_.ias_kt(a);
    r.mach = world_.mach(a);
    r.baro_rate_fpm = static_cast<int>(std::lround(a.vrate_fpm));
    r.inertial_rate_fpm = static_cast<int>(std::lround(a.vrate_fpm * 0.97));
    return mb_bds60(r);
}

bool Generator::build_reply(Aircraft &a, Frame &f) {
    SbsInfo &sbs = f.sbs;
    // The UM field carries the chosen code shifted left by two.
    int radar = radar_codes_[rng_.below(3)];
    int um = (radar & 0xF) << 2;
    int fs = a.on_ground ? 1 : 0;
    int alt_ft = static_cast<int>(std::lround(a.alt_ft));
    double u = rng_.uniform();
    // Mix of a busy terminal area: altitude and identity surveillance, Comm-B, all-call
    // replies to rotating radars, ACAS, and Mode A/C where Mode S is not interrogated.
    if (!config_.mode_ac) u *= 0.8;
    // With Mode A/C on, the shares are DF4 22%, DF5 10%, DF20 22%, DF21 8%, DF0 5%, DF11 13%, Mode
    // A 10% and Mode C 10%. On the ground, DF0's share goes to DF4.
    if (u < 0.22 || (a.on_ground && u >= 0.62 && u < 0.67)) {  // DF4 (DF0 is airborne only)
        f.kind = Frame::kShort;
        f.len = 7;
        frame_surveillance(f.data, 4, fs, 0, um, ac13_encode(alt_ft, a.q25), 0, a.address);
        sbs.msg_type = 5;
        sbs.altitude = encoded_altitude(a);
        return true;
    }
    if (u < 0.32) {  // DF5
        f.kind = Frame::kShort;
        f.len = 7;
        frame_surveillance(f.data, 5, fs, 0, um, id13_from_squawk(a.squawk), 0, a.address);
        sbs.msg_type = 6;
        sbs.squawk = a.squawk;
        return true;
    }
    if (u < 0.54) {  // DF20
        f.kind = Frame::kLong;
        f.len = 14;
        frame_surveillance(f.data, 20, fs, 0, um, ac13_encode(alt_ft, a.q25), comm_b(a), a.address);
        sbs.msg_type = 5;
        sbs.altitude = encoded_altitude(a);
        return true;
    }
    if (u < 0.62) {  // DF21
        f.kind = Frame::kLong;
        f.len = 14;
        frame_surveillance(f.data, 21, fs, 0, um, id13_from_squawk(a.squawk), comm_b(a), a.address);
        sbs.msg_type = 6;
        sbs.squawk = a.squawk;
        return true;
    }
    if (u < 0.67) {  // DF0, airborne (ground aircraft took the DF4 branch above)
        f.kind = Frame::kShort;
        f.len = 7;
        frame_short_acas(f.data, false, 3, ac13_encode(alt_ft, a.q25), a.address);
        sbs.msg_type = 7;
        sbs.altitude = encoded_altitude(a);
        return true;
    }
    if (u < 0.80) {  // DF11 answering a radar's all-call
        f.kind = Frame::kShort;
        f.len = 7;
        frame_all_call(f.data, a.on_ground ? 4 : 5, a.address, radar);
        sbs.msg_type = 8;
        return true;
    }
    // Mode A or Mode C reply (Beast carries them as the code in hex-digit form).
    uint16_t code = a.squawk;
    // From 0.90 up the reply is Mode C. An altitude with no Gillham code yields no frame.
    if (u >= 0.90) {
        code = gillham_code(alt_ft);
        if (!code) return false;
    }
    f.kind = Frame::kModeAC;
    f.len = 2;
    // The 16-bit code is stored big-endian in two bytes.
    f.data[0] = static_cast<uint8_t>(code >> 8);
    f.data[1] = static_cast<uint8_t>(code & 0xFF);
    return true;
}

void Generator::damage(Frame &f) {
    if (f.len == 0) return;
    int bits = f.len * 8;
    // Damage flips one bit in 70% of cases and two bits otherwise.
    int flips = damage_rng_.chance(0.7) ? 1 : 2;
    for (int i = 0; i < flips; ++i) {
        int b = static_cast<int>(damage_rng_.below(static_cast<uint32_t>(bits)));
        // Bits count from the most significant bit of byte 0. For example, b = 10 flips mask 0x20
        // of byte 1.
        f.data[b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    f.damaged = true;
}

uint8_t Generator::signal_for(const Aircraft &a) {
    // Amplitude falls with range (-6 dBFS at 10 NM, 20 dB per decade), +-2 dB of fading.
    double amplitude = 0.5 * 10.0 / std::max(a.range_nm, 0.5) * rng_.range(0.8, 1.25);
    long level = std::lround(255.0 * std::min(amplitude, 0.9));
    return static_cast<uint8_t>(std::clamp(level, 1L, 255L));
}

}  // namespace zp_sim
