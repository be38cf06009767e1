// The radio horizon: an aircraft is heard only within line of sight of the receiver's antenna
// for its altitude. Nothing is sent from beyond it, aircraft that fly into view are heard from
// then on, and the wanted frame rate holds with fewer aircraft heard.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sim_generator.h"
#include "sim_modes.h"
#include "sim_world.h"

using namespace zp_sim;

namespace {

GeneratorConfig wide_sky(bool horizon) {
    GeneratorConfig c;
    c.world.aircraft = 200;
    c.world.radius_nm = 400.0;  // far beyond the horizon of the lower levels
    c.world.seed = 17;
    c.world.radio_horizon = horizon;
    c.world.antenna_height_ft = 30.0;
    c.rate = 2000.0;
    c.damage = 0.0;
    return c;
}

// The aircraft a frame comes from: its address, or the one overlaid on its parity.
class Senders {
  public:
    explicit Senders(const World &w) {
        for (const Aircraft &a : w.aircraft()) by_address_[a.address] = &a;
    }
    const Aircraft *of(const Frame &f) const {
        if (f.kind == Frame::kModeAC) return nullptr;
        const int df = f.data[0] >> 3;
        const uint32_t address =
            (df == 11 || df == 17 || df == 18)
                ? static_cast<uint32_t>(f.data[1] << 16 | f.data[2] << 8 | f.data[3])
                : frame_residual(f.data, f.len);
        auto it = by_address_.find(address);
        return it == by_address_.end() ? nullptr : it->second;
    }

  private:
    std::map<uint32_t, const Aircraft *> by_address_;
};

}  // namespace

TEST(SimHorizon, LineOfSightGrowsWithTheRootOfBothHeights) {
    const struct {
        double altitude_ft, antenna_ft, nm;
    } table[] = {
        {0.0, 30.0, 6.737},       // on the ground: the antenna's share alone
        {10000.0, 0.0, 123.0},    // antenna on the ground
        {35000.0, 30.0, 236.85},  // a cruising airliner
        {-500.0, 30.0, 6.737},    // below sea level counts as the ground
    };
    for (const auto &t : table)
        EXPECT_NEAR(radio_horizon_nm(t.altitude_ft, t.antenna_ft), t.nm, 0.01)
            << t.altitude_ft << " ft, antenna " << t.antenna_ft << " ft";
}

TEST(SimHorizon, NothingIsHeardFromBeyondItAndAircraftComeIntoView) {
    GeneratorConfig config = wide_sky(true);
    config.rate = 1.0;  // squitters alone: no interrogation replies to wade through
    Generator g(config);
    const World &w = g.world();
    const Senders senders(w);
    std::set<uint32_t> in_view_at_start, heard;
    for (const Aircraft &a : w.aircraft())
        if (w.heard(a)) in_view_at_start.insert(a.address);
    std::map<uint32_t, double> first_heard;
    Frame f;
    while (g.now() < 900.0) {
        g.next(f);
        const Aircraft *a = senders.of(f);
        ASSERT_TRUE(f.kind == Frame::kModeAC || a != nullptr);
        if (a == nullptr) continue;
        // The aircraft's state is the one it sent the frame at.
        const double range =
            distance_nm(w.config().receiver_lat, w.config().receiver_lon, a->lat, a->lon);
        const double horizon = radio_horizon_nm(a->alt_ft, 30.0);
        ASSERT_LE(range, horizon) << std::hex << a->address << std::dec << " at " << a->alt_ft
                                  << " ft sent a frame from " << range << " NM";
        heard.insert(a->address);
        first_heard.emplace(a->address, f.time);
    }
    // Part of the sky is out of view, the rest is heard.
    EXPECT_LT(in_view_at_start.size(), w.aircraft().size() * 9 / 10);
    EXPECT_GT(in_view_at_start.size(), w.aircraft().size() / 5);
    int came_into_view = 0;
    for (const auto &[address, time] : first_heard)
        if (!in_view_at_start.count(address) && time > 10.0) ++came_into_view;
    EXPECT_GT(came_into_view, 0) << "no aircraft flew into view in 15 minutes";
    EXPECT_LT(heard.size(), w.aircraft().size());
}

TEST(SimHorizon, TheRateHoldsAndWithoutItEveryAircraftIsHeard) {
    for (bool horizon : {true, false}) {
        Generator g(wide_sky(horizon));
        const Senders senders(g.world());
        std::set<uint32_t> heard;
        Frame f;
        uint64_t frames = 0;
        while (g.now() < 60.0) {
            g.next(f);
            ++frames;
            if (const Aircraft *a = senders.of(f)) heard.insert(a->address);
        }
        // Interrogation replies of the aircraft in view make up for those out of it.
        EXPECT_NEAR(static_cast<double>(frames) / 60.0, 2000.0, 200.0) << "horizon " << horizon;
        if (horizon) {
            EXPECT_LT(heard.size(), g.world().aircraft().size());
        } else {
            EXPECT_EQ(heard.size(), g.world().aircraft().size());
        }
    }
}
