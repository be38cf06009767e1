// Frame generator: turns the simulated sky into the time-ordered stream of Mode S, ADS-B and
// Mode A/C replies that a receiver would hear, with the real per-aircraft transmission pattern
// (extended squitters at their nominal intervals, acquisition squitters, and interrogation
// replies filling the requested frame rate), plus bit errors on a share of the frames.
//
// Deterministic: the same configuration and seed give the same frames, whatever the wall clock.
// One generator per thread; no locks.
#pragma once

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim_rng.h"
#include "sim_world.h"

namespace zp_sim {

// Decoded content of a frame, as an SBS-style receiver would report it.
struct SbsInfo {
    int msg_type = 0;  // 1..8; 0 = nothing to report
    uint32_t address = 0;
    std::array<char, 9> callsign{};  // space-padded, empty when absent
    int altitude = INT_MIN;
    double ground_speed = NAN, track = NAN, lat = NAN, lon = NAN;
    int vertical_rate = INT_MIN;
    int squawk = -1;  // hex-digit form
    bool on_ground = false;
};

struct Frame {
    enum Kind : uint8_t { kModeAC, kShort, kLong };
    double time = 0.0;  // simulated seconds
    Kind kind = kShort;
    uint8_t len = 0;  // payload bytes: 2, 7 or 14
    uint8_t data[14] = {};
    uint8_t signal = 0;
    bool damaged = false;
    SbsInfo sbs;  // filled when the generator was asked for it
};

struct GeneratorConfig {
    WorldConfig world;
    double rate = 2000.0;   // wanted frames per simulated second; 0 = nominal reply load
    double damage = 0.01;   // share of frames with 1-2 flipped bits
    bool mode_ac = true;    // produce Mode A/C replies (only Beast can carry them)
    bool sbs_info = false;  // fill Frame::sbs
};

class Generator {
  public:
    explicit Generator(const GeneratorConfig &config);

    // The next frame in time order. The stream never ends.
    void next(Frame &out);

    double now() const { return now_; }
    uint64_t frames() const { return frames_; }
    const World &world() const { return world_; }
    const GeneratorConfig &config() const { return config_; }
    // Replies per second per airborne aircraft that the rate left for interrogations.
    double reply_rate() const { return reply_rate_; }

  private:
    enum Stream : uint8_t {
        kPosition,
        kVelocity,
        kIdent,
        kStatus,
        kTargetState,
        kOpStatus,
        kAcquisition,
        kReply,
        kStreamCount
    };
    struct Event {
        double time;
        uint32_t aircraft;
        uint8_t stream;
    };

    void update_reply_rate();
    void schedule(uint32_t index, Stream s, double after);
    double interval(const Aircraft &a, Stream s) const;
    bool applies(const Aircraft &a, Stream s) const;
    bool build(Aircraft &a, Stream s, Frame &f, LastPosition &pos);
    void build_extended(Aircraft &a, uint64_t me, Frame &f) const;
    bool build_reply(Aircraft &a, Frame &f);
    uint64_t comm_b(const Aircraft &a);
    void damage(Frame &f);
    uint8_t signal_for(const Aircraft &a);
    int encoded_altitude(Aircraft &a);

    GeneratorConfig config_;
    World world_;
    Rng rng_;         // transmission timing and content choices
    Rng damage_rng_;  // bit errors only, so damage does not change the traffic
    std::vector<Event> heap_;
    double now_ = 0.0;
    uint64_t frames_ = 0;
    double reply_rate_ = 0.0;
    double reply_rate_due_ = 0.0;  // simulated time of the next update_reply_rate
    int radar_codes_[3] = {1, 2, 3};
    int pending_altitude_ = INT_MIN;  // altitude encoded into the frame being built
};

}  // namespace zp_sim
