/*
 * Simulates the sky around a receiver: spherical-earth geometry helpers, a standard-atmosphere
 * model that links CAS, Mach and true airspeed, and a World that creates and moves aircraft. The
 * constructor draws the weather, lays out a ten-point taxi circuit near the receiver and creates
 * the aircraft, the first few on the ground and the rest airborne on legs. advance moves an
 * aircraft forward in slices of at most one simulated second. About once a simulated second it
 * first calls navigate, which refreshes range, leg, target airspeed and wind, then hands the slice
 * to advance_ground or advance_airborne. All randomness comes from the single rng_, so the same
 * seed and the same order of calls give the same sky.
 */
#include "sim_world.h"

#include <algorithm>
#include <cmath>

namespace zp_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Mean earth radius in nautical miles.
constexpr double kEarthNm = 3440.065;  // mean earth radius, nautical miles
constexpr double kKtToMs = 1852.0 / 3600.0;
constexpr double kGravity = 9.80665;
// Speed of sound at 288.15 K, in knots.
constexpr double kSeaLevelSoundKt = 661.4786;
constexpr double kSeaLevelPa = 101325.0;

double clampd(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Great-circle destination on a sphere. From (0, 0), bearing 90 and 60 nm: d = 60 / 3440.065 rad,
// so p2 = 0 and l2 = d, which puts the point at longitude 0.9993 degrees. Longitude is wrapped
// into [-180, 180).
void destination(double lat, double lon, double bearing, double dist_nm, double &out_lat,
                 double &out_lon) {
    double d = dist_nm / kEarthNm, th = bearing * kDeg, p1 = lat * kDeg, l1 = lon * kDeg;
    double p2 = std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th));
    double l2 = l1 + std::atan2(std::sin(th) * std::sin(d) * std::cos(p1),
                                std::cos(d) - std::sin(p1) * std::sin(p2));
    out_lat = p2 / kDeg;
    out_lon = wrap180(l2 / kDeg);
}

// Inclusive address range drawn from with relative chance `weight`.
struct AddressBlock {
    uint32_t first, last;
    int weight;
};
// The weights add up to 100, so each is the percent chance of picking its block, before duplicate
// addresses are drawn again.
constexpr AddressBlock kBlocks[] = {
    {0x400000, 0x43FFFF, 35}, {0x3C0000, 0x3FFFFF, 14}, {0x380000, 0x3BFFFF, 10},
    {0x480000, 0x487FFF, 6},  {0x4CA000, 0x4CAFFF, 6},  {0x340000, 0x37FFFF, 6},
    {0xA00000, 0xADF7C7, 8},  {0x896000, 0x896FFF, 4},  {0x06A000, 0x06AFFF, 3},
    {0x4B0000, 0x4B7FFF, 4},  {0x440000, 0x447FFF, 4},
};

constexpr const char *kAirlines[] = {"BAW", "EZY", "VIR", "RYR", "DLH", "AFR", "KLM", "EIN",
                                     "IBE", "UAE", "QTR", "AAL", "UAL", "DAL", "SHT", "TOM",
                                     "EXS", "WZZ", "SAS", "SWR", "AUA", "TAP", "THY", "ACA"};

}  // namespace

const char *transport_name(Transport t) {
    switch (t) {
        case Transport::kAdsb:
            return "adsb";
        case Transport::kAdsr:
            return "adsr";
        case Transport::kTisb:
            return "tisb";
        case Transport::kModeS:
            return "modes";
        case Transport::kVehicle:
            return "vehicle";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

double wrap360(double deg) {
    // fmod keeps the sign of `deg`, so -30 stays -30 and is lifted to 330; results lie in [0,
    // 360).
    double r = std::fmod(deg, 360.0);
    return r < 0 ? r + 360.0 : r;
}
double wrap180(double deg) {
    // 190 becomes wrap360(370) - 180 = 10 - 180 = -170, so results lie in [-180, 180).
    return wrap360(deg + 180.0) - 180.0;
}

double radio_horizon_nm(double altitude_ft, double antenna_ft) {
    return 1.23 * (std::sqrt(std::max(altitude_ft, 0.0)) + std::sqrt(std::max(antenna_ft, 0.0)));
}

// Haversine formula. Rounding can push h just past 1, which would make asin NaN, so h is clamped
// first.
double distance_nm(double lat0, double lon0, double lat1, double lon1) {
    double p0 = lat0 * kDeg, p1 = lat1 * kDeg, dl = (lon1 - lon0) * kDeg;
    double a = std::sin((p1 - p0) / 2);
    double b = std::sin(dl / 2);
    double h = a * a + std::cos(p0) * std::cos(p1) * b * b;
    return 2 * kEarthNm * std::asin(std::sqrt(clampd(h, 0.0, 1.0)));
}

// Initial great-circle bearing, clockwise from true north; identical points give atan2(0, 0) = 0.
double bearing_deg(double lat0, double lon0, double lat1, double lon1) {
    double p0 = lat0 * kDeg, p1 = lat1 * kDeg, dl = (lon1 - lon0) * kDeg;
    double y = std::sin(dl) * std::cos(p1);
    double x = std::cos(p0) * std::sin(p1) - std::sin(p0) * std::cos(p1) * std::cos(dl);
    return wrap360(std::atan2(y, x) / kDeg);
}

// ---- atmosphere ------------------------------------------------------------------------------

void Weather::wind_at(double alt_ft, double &north_kt, double &east_kt) const {
    // f runs from 0 at the surface to 1 at 35000 ft and above. Speed is interpolated linearly and
    // the direction veers up to 30 degrees. Adding 180 turns "from" into "towards". Example: from
    // 250 at 8 kt, jet 90 kt, at 17500 ft: f = 0.5, speed 49 kt, from 265, so it blows towards 85.
    double f = clampd(alt_ft / 35000.0, 0.0, 1.0);
    double speed = wind_surface_kt + (wind_jet_kt - wind_surface_kt) * f;
    double towards = (wind_from_deg + 30.0 * f + 180.0) * kDeg;
    north_kt = speed * std::cos(towards);
    east_kt = speed * std::sin(towards);
}

double Weather::temperature_k(double alt_ft) const {
    // ISA lapse rate of 6.5 K/km up to 11000 m (about 36089 ft), constant 216.65 K above, then
    // shifted by the day's deviation.
    double h = alt_ft * 0.3048;
    double isa = h < 11000.0 ? 288.15 - 0.0065 * h : 216.65;
    return isa + isa_deviation_k;
}

double Weather::pressure_pa(double alt_ft) {
    // Static and independent of QNH and temperature, so `alt_ft` acts as pressure altitude. The
    // upper branch continues from 22632 Pa at 11000 m.
    double h = alt_ft * 0.3048;
    if (h < 11000.0) return kSeaLevelPa * std::pow(1.0 - 2.25577e-5 * h, 5.25588);
    return 22632.06 * std::exp(-(h - 11000.0) / 6341.62);
}

double Weather::speed_of_sound_kt(double alt_ft) const {
    // 38.967854 x sqrt(288.15) = 661.48, matching kSeaLevelSoundKt.
    return 38.967854 * std::sqrt(temperature_k(alt_ft));
}

double Weather::mach_from_cas(double cas_kt, double alt_ft) const {
    // Compressible flow: CAS gives impact pressure qc by sea-level relations, and Mach follows
    // from qc over the static pressure at altitude. At sea level a CAS of 661.4786 kt gives r = 1
    // and Mach exactly 1.
    double r = cas_kt / kSeaLevelSoundKt;
    double qc = kSeaLevelPa * (std::pow(1.0 + 0.2 * r * r, 3.5) - 1.0);
    return std::sqrt(5.0 * (std::pow(qc / pressure_pa(alt_ft) + 1.0, 2.0 / 7.0) - 1.0));
}

double Weather::cas_from_mach(double mach, double alt_ft) const {
    // Inverse of mach_from_cas: qc from Mach at the altitude's pressure, then the CAS that gives
    // that qc at sea level.
    double qc = pressure_pa(alt_ft) * (std::pow(1.0 + 0.2 * mach * mach, 3.5) - 1.0);
    return kSeaLevelSoundKt * std::sqrt(5.0 * (std::pow(qc / kSeaLevelPa + 1.0, 2.0 / 7.0) - 1.0));
}

// ---- world -----------------------------------------------------------------------------------

World::World(const WorldConfig &config) : config_(config), rng_(config.seed ^ 0x5157A11CEull) {
    // The weather is drawn first, so it depends only on the seed.
    weather_.wind_from_deg = rng_.range(200.0, 300.0);
    weather_.wind_surface_kt = rng_.range(3.0, 15.0);
    weather_.wind_jet_kt = rng_.range(40.0, 130.0);
    weather_.isa_deviation_k = rng_.range(-8.0, 12.0);
    weather_.qnh_hpa = std::round(rng_.range(995.0, 1032.0));

    // The airport sits a little north-east of the receiver.
    airport_lat_ = config_.receiver_lat + 0.006;
    // The airport sits a fixed offset from the receiver.
    airport_lon_ = config_.receiver_lon + 0.012;
    // The circuit is an ellipse with half-axes of 1500 m east-west and 700 m north-south, each
    // point jittered. Metres become degrees at 1852 m per nm and 60 nm per degree, with longitude
    // divided by cos(latitude). Points 1, 4 and 7 are holding points.
    const int points = 10;
    for (int i = 0; i < points; ++i) {
        double ang = 2 * kPi * i / points;
        double north_m = 700.0 * std::sin(ang) + rng_.range(-80.0, 80.0);
        double east_m = 1500.0 * std::cos(ang) + rng_.range(-120.0, 120.0);
        double lat = airport_lat_ + north_m / 1852.0 / 60.0;
        double lon = airport_lon_ + east_m / 1852.0 / 60.0 / std::cos(airport_lat_ * kDeg);
        circuit_.emplace_back(lat, lon);
        holding_point_.push_back(i % 3 == 1);
    }

    // A negative aircraft count is treated as zero.
    int n = std::max(0, config_.aircraft);
    // n = 150 gives 150 / 30 = 5 on the ground, n = 400 gives 13 clamped to 12, 4 to 9 aircraft
    // give 1, and fewer give none.
    int ground = n >= 10 ? std::clamp(n / 30, 2, 12) : (n >= 4 ? 1 : 0);
    aircraft_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Aircraft &a = aircraft_[static_cast<size_t>(i)];
        a.address = make_address();
        if (i < ground) {
            // Slot 0 becomes a vehicle only when at least three slots are on the ground.
            make_ground(a, ground >= 3 && i == 0, static_cast<size_t>(i),
                        static_cast<size_t>(ground));
            ground_.push_back(static_cast<size_t>(i));
        } else {
            make_airborne(a);
        }
    }
}

// Weighted walk: pick = 40 skips the first block (40 >= 35, leaving 5) and lands in the second (5
// < 14). The address is uniform within the inclusive range, and duplicates are drawn again until
// an unused one appears.
uint32_t World::make_address() {
    int total = 0;
    for (const auto &b : kBlocks) total += b.weight;
    for (;;) {
        int pick = static_cast<int>(rng_.below(static_cast<uint32_t>(total)));
        const AddressBlock *block = &kBlocks[0];
        for (const auto &b : kBlocks) {
            if (pick < b.weight) {
                block = &b;
                break;
            }
            pick -= b.weight;
        }
        uint32_t a = block->first + rng_.below(block->last - block->first + 1);
        if (std::find(used_addresses_.begin(), used_addresses_.end(), a) == used_addresses_.end()) {
            used_addresses_.push_back(a);
            return a;
        }
    }
}

uint16_t World::make_squawk(bool vfr) {
    // Half of VFR aircraft get 0x7000. Otherwise each of the four nibbles is an octal digit 0 to
    // 7, and the listed codes are drawn again, so 0x7000 can only come from the VFR branch.
    if (vfr && rng_.chance(0.5)) return 0x7000;
    for (;;) {
        uint16_t s = 0;
        for (int d = 0; d < 4; ++d) s = static_cast<uint16_t>((s << 4) | rng_.below(8));
        if (s == 0x7500 || s == 0x7600 || s == 0x7700 || s == 0x0000 || s == 0x7777 ||
            s == 0x7000 || s == 0x2000 || s == 0x1200)
            continue;
        return s;
    }
}

// Results are at most eight characters: "FOLLOW29" or an airline prefix with four digits and a
// letter is exactly eight, and substr cuts anything longer.
std::string World::make_callsign(char set, int category) {
    std::string cs;
    if (set == 'C') {
        static constexpr const char *kVehicles[] = {"OPS", "FIRE", "TUG", "FOLLOW"};
        cs = kVehicles[rng_.below(4)];
        cs += std::to_string(1 + rng_.below(29));
    } else if (category == 1 || category == 7) {
        cs = "G";  // a UK registration
        for (int i = 0; i < 4; ++i) cs += static_cast<char>('A' + rng_.below(26));
    } else {
        cs = kAirlines[rng_.below(sizeof kAirlines / sizeof kAirlines[0])];
        int digits = 1 + static_cast<int>(rng_.below(4));
        // The first digit is 1 to 9, so flight numbers never start with 0; the letter suffix is
        // added only below seven characters.
        cs += static_cast<char>('1' + rng_.below(9));
        for (int i = 1; i < digits; ++i) cs += static_cast<char>('0' + rng_.below(10));
        if (cs.size() < 7 && rng_.chance(0.3)) cs += static_cast<char>('A' + rng_.below(26));
    }
    return cs.substr(0, 8);
}

void World::make_airborne(Aircraft &a) {
    double u = rng_.uniform();
    a.category_set = 'A';
    // Shares: category 3 55%, 5 15%, 4 3%, 2 10%, 1 12%, 7 5%.
    a.category = u < 0.55 ? 3 : u < 0.70 ? 5 : u < 0.73 ? 4 : u < 0.83 ? 2 : u < 0.95 ? 1 : 7;
    bool light = a.category == 1 || a.category == 7;
    a.callsign = make_callsign('A', a.category);
    a.squawk = make_squawk(light);

    double t = rng_.uniform();
    if (light) {
        a.transport = t < 0.6   ? Transport::kAdsb
                      : t < 0.8 ? Transport::kModeS
                      : t < 0.9 ? Transport::kAdsr
                                : Transport::kTisb;
    } else {
        a.transport = t < 0.93   ? Transport::kAdsb
                      : t < 0.95 ? Transport::kAdsr
                      : t < 0.97 ? Transport::kTisb
                                 : Transport::kModeS;
    }
    a.q25 = light ? rng_.chance(0.6) : rng_.chance(0.97);
    a.ehs = !light && rng_.chance(a.category == 2 ? 0.5 : 0.95);
    a.airspeed_velocity = rng_.chance(0.04);
    a.target_state = !light && rng_.chance(0.7);
    // Half of the slots are 11, so 11 is drawn with probability one half.
    static constexpr int kTc[] = {9, 10, 11, 11, 11, 11, 12, 13};
    a.position_tc = kTc[rng_.below(8)];

    switch (a.category) {
        case 1:
            a.cruise_cas_kt = a.slow_cas_kt = rng_.range(100.0, 140.0);
            // A cap of Mach 1.0 never binds at these speeds, so light aircraft fly their CAS.
            a.cruise_mach = 1.0;
            break;
        case 7:
            a.cruise_cas_kt = a.slow_cas_kt = rng_.range(90.0, 130.0);
            a.cruise_mach = 1.0;
            break;
        case 2:
            a.cruise_cas_kt = rng_.range(230.0, 270.0);
            a.slow_cas_kt = 210.0;
            a.cruise_mach = rng_.range(0.55, 0.70);
            break;
        default:
            a.cruise_cas_kt = rng_.range(280.0, 310.0);
            a.slow_cas_kt = 250.0;
            a.cruise_mach = a.category == 5 ? rng_.range(0.82, 0.86) : rng_.range(0.76, 0.80);
            break;
    }

    // sqrt of a uniform draw spreads aircraft evenly over the disk's area rather than bunching
    // them at the centre.
    double r = config_.radius_nm * std::sqrt(rng_.uniform());
    destination(config_.receiver_lat, config_.receiver_lon, rng_.range(0.0, 360.0), r, a.lat,
                a.lon);
    // target_alt_ft is still 0 here, so new_leg always draws a level.
    new_leg(a);
    // Start somewhere between the ground and the leg's level, flying it or getting there.
    a.alt_ft = rng_.chance(0.6) ? a.target_alt_ft
                                : std::round(rng_.range(2000.0, a.target_alt_ft + 4000.0));
    // Pointing straight at the target means no initial turn.
    a.track_deg = bearing_deg(a.lat, a.lon, a.target_lat, a.target_lon);
    a.desired_track_deg = a.track_deg;
    // True airspeed is set directly from the schedule, skipping the 1.5 kt/s ramp in
    // advance_airborne.
    double m = std::min(
        weather_.mach_from_cas(a.alt_ft < 10000 ? a.slow_cas_kt : a.cruise_cas_kt, a.alt_ft),
        a.cruise_mach);
    a.tas_kt = m * weather_.speed_of_sound_kt(a.alt_ft);
    navigate(a);
    // With dt = 0 nothing moves, but heading, ground speed and roll are derived from the wind just
    // sampled by navigate.
    advance_airborne(a, 0.0);
}

void World::make_ground(Aircraft &a, bool vehicle, size_t index, size_t count) {
    a.on_ground = true;
    a.category_set = vehicle ? 'C' : 'A';
    a.category = vehicle ? 3 : (rng_.chance(0.7) ? 3 : 5);
    a.callsign = make_callsign(a.category_set, a.category);
    a.squawk = vehicle ? 0 : make_squawk(false);
    a.transport = vehicle ? Transport::kVehicle : Transport::kAdsb;
    a.ehs = !vehicle;
    a.target_state = false;
    a.position_tc = 7;
    // Spreads the ground traffic evenly round the circuit: with count 5 and 10 points they start
    // at 0, 2, 4, 6 and 8.
    size_t start = index * circuit_.size() / std::max<size_t>(count, 1);
    a.lat = circuit_[start].first;
    a.lon = circuit_[start].second;
    a.taxi_leg = (start + 1) % circuit_.size();
    a.taxi_speed_kt = vehicle ? rng_.range(20.0, 28.0) : rng_.range(12.0, 20.0);
    a.alt_ft = airport_elevation_ft_;
    a.track_deg =
        bearing_deg(a.lat, a.lon, circuit_[a.taxi_leg].first, circuit_[a.taxi_leg].second);
    a.heading_deg = a.track_deg;
    if (holding_point_[start]) a.stop_until = rng_.range(5.0, 40.0);
    // On the ground navigate only stamps nav_time and range.
    navigate(a);
}

void World::new_leg(Aircraft &a) {
    // Next waypoint: a point of the coverage disk far enough away to make a real leg.
    double min_leg = std::min(40.0, config_.radius_nm);
    // Up to eight draws for a target at least min(40, radius) nm away; if none qualifies, the last
    // draw stands.
    for (int attempt = 0; attempt < 8; ++attempt) {
        double r = config_.radius_nm * std::sqrt(rng_.uniform());
        destination(config_.receiver_lat, config_.receiver_lon, rng_.range(0.0, 360.0), r,
                    a.target_lat, a.target_lon);
        if (distance_nm(a.lat, a.lon, a.target_lat, a.target_lon) >= min_leg) break;
    }
    if (a.target_alt_ft > 0.0 && rng_.chance(0.6)) return;  // keep the level
    double lo, hi, step;
    switch (a.category) {
        case 1:
            lo = 2000;
            hi = 8000;
            step = 500;
            break;
        case 7:
            lo = 1000;
            hi = 3000;
            step = 500;
            break;
        case 2:
            lo = 12000;
            hi = 26000;
            step = 1000;
            break;
        case 5:
            lo = 31000;
            hi = 41000;
            step = 1000;
            break;
        default:
            lo = 27000;
            hi = 39000;
            step = 1000;
            break;
    }
    if (a.category != 1 && a.category != 7 && rng_.chance(0.3)) {
        lo = 5000;  // arrivals and departures working lower levels
        hi = 18000;
    }
    // Picks a whole number of steps above `lo`. For category 3 that is one of 27000, 28000, and so
    // on up to 39000 ft.
    a.target_alt_ft = lo + step * std::floor(rng_.range(0.0, (hi - lo) / step + 1.0));
}

bool World::heard(const Aircraft &a) const {
    if (!config_.radio_horizon) return true;
    const double horizon = radio_horizon_nm(a.alt_ft, config_.antenna_height_ft);
    // range_nm is refreshed once a simulated second, so it is off by less than a mile: only
    // near the horizon is the distance worth computing afresh.
    constexpr double kStaleRangeNm = 2.0;
    // At 35000 ft with a 30 ft antenna the horizon is 1.23 x (187.08 + 5.48) = 236.9 nm. A stale
    // range under 234.9 is heard and one over 238.9 is not; only in between is the distance
    // computed afresh.
    if (a.range_nm < horizon - kStaleRangeNm) return true;
    if (a.range_nm > horizon + kStaleRangeNm) return false;
    return distance_nm(config_.receiver_lat, config_.receiver_lon, a.lat, a.lon) <= horizon;
}

double World::mach(const Aircraft &a) const {
    return a.tas_kt / weather_.speed_of_sound_kt(a.alt_ft);
}

double World::ias_kt(const Aircraft &a) const {
    // Calibrated airspeed is reported as indicated.
    return weather_.cas_from_mach(mach(a), a.alt_ft);
}

void World::advance(Aircraft &a, double t) {
    double dt = t - a.updated;
    // A target time at or before the last update leaves the aircraft unchanged.
    if (dt <= 0.0) return;
    while (dt > 0.0) {
        // navigate runs before the first slice (nav_time < 0) and whenever a full simulated second
        // has passed since the last one.
        if (a.updated - a.nav_time >= 1.0 || a.nav_time < 0.0) navigate(a);
        // A gap of 2.5 s runs as slices of 1, 1 and 0.5.
        double step = std::min(dt, 1.0);
        if (a.on_ground) {
            // updated is moved on before the ground step, so stop timers compare against the end
            // of the slice.
            a.updated += step;
            advance_ground(a, step);
        } else {
            a.updated += step;
            advance_airborne(a, step);
        }
        dt -= step;
    }
    // Setting t exactly removes drift from the summed steps.
    a.updated = t;
}

void World::navigate(Aircraft &a) {
    a.nav_time = a.updated;
    a.range_nm = distance_nm(config_.receiver_lat, config_.receiver_lon, a.lat, a.lon);
    if (a.on_ground) return;
    // Within 5 nm of the waypoint a new leg is chosen.
    if (distance_nm(a.lat, a.lon, a.target_lat, a.target_lon) < 5.0) new_leg(a);
    a.desired_track_deg = bearing_deg(a.lat, a.lon, a.target_lat, a.target_lon);
    double cas = a.alt_ft < 10000.0 ? a.slow_cas_kt : a.cruise_cas_kt;
    // Below 10000 ft the slow CAS applies; the cruise Mach caps the speed at height.
    double m = std::min(weather_.mach_from_cas(cas, a.alt_ft), a.cruise_mach);
    a.tas_target_kt = m * weather_.speed_of_sound_kt(a.alt_ft);
    // The wind is sampled at the current altitude and held until the next navigate.
    weather_.wind_at(a.alt_ft, a.wind_north_kt, a.wind_east_kt);
}

void World::advance_airborne(Aircraft &a, double dt) {
    // The 60 kt floor keeps the bank-limit formula finite for slow or stopped aircraft.
    double tas_ms = std::max(a.tas_kt, 60.0) * kKtToMs;
    // Standard-rate turns at most, and no more than 25 degrees of bank.
    double max_rate = std::min(3.0, kGravity * std::tan(25.0 * kDeg) / tas_ms / kDeg);
    double diff = wrap180(a.desired_track_deg - a.track_deg);
    double want = clampd(diff * 0.4, -max_rate, max_rate);
    // The turn rate wants 0.4 deg/s per degree of track error and changes by at most 1 deg/s each
    // second.
    a.track_rate_dps += clampd(want - a.track_rate_dps, -1.0 * dt, 1.0 * dt);
    a.track_deg = wrap360(a.track_deg + a.track_rate_dps * dt);
    // Coordinated turn: tan(bank) = V x rate / g.
    a.roll_deg = std::atan(tas_ms * a.track_rate_dps * kDeg / kGravity) / kDeg;

    bool light = a.category == 1 || a.category == 7;
    // Climb performance falls with height: 2800 - 30000 / 15 = 800 fpm at 30000 ft, with a floor
    // of 500 fpm from 34500 ft.
    double climb = light ? 700.0 : std::max(500.0, 2800.0 - a.alt_ft / 15.0);
    double descent = light ? 600.0 : 2000.0;
    double dalt = a.target_alt_ft - a.alt_ft;
    // A gain of 2 fpm per foot of error eases the level-off within the last thousand feet or so;
    // vertical rate changes by at most 400 fpm each second.
    double vr_want = std::fabs(dalt) < 5.0 ? 0.0 : clampd(dalt * 2.0, -descent, climb);
    a.vrate_fpm += clampd(vr_want - a.vrate_fpm, -400.0 * dt, 400.0 * dt);
    a.alt_ft += a.vrate_fpm * dt / 60.0;
    if (std::fabs(a.target_alt_ft - a.alt_ft) < 5.0 && std::fabs(a.vrate_fpm) < 100.0) {
        a.alt_ft = a.target_alt_ft;
        a.vrate_fpm = 0.0;
    }

    // True airspeed moves towards its target by at most 1.5 kt each second.
    a.tas_kt += clampd(a.tas_target_kt - a.tas_kt, -1.5 * dt, 1.5 * dt);

    // Crab into the wind so the ground track is the one flown.
    double wn = a.wind_north_kt, we = a.wind_east_kt;
    double trk = a.track_deg * kDeg;
    double cross = we * std::cos(trk) - wn * std::sin(trk);  // wind to the right of track
    double along = we * std::sin(trk) + wn * std::cos(trk);
    // Track north at 200 kt with a 20 kt wind blowing east gives cross = 20 and along = 0. So wca
    // = asin(-0.1) = -5.7 degrees, heading 354.3 and ground speed 199.0 kt. The clamp keeps the
    // crab within asin(0.5), 30 degrees.
    double wca = std::asin(clampd(-cross / std::max(a.tas_kt, 1.0), -0.5, 0.5));
    a.heading_deg = wrap360(a.track_deg + wca / kDeg);
    a.gs_kt = std::max(0.0, a.tas_kt * std::cos(wca) + along);

    double dist = a.gs_kt * dt / 3600.0;  // nm
    // A flat-earth step along the track, accurate enough for one second of flight; longitude uses
    // the already updated latitude.
    a.lat += dist * std::cos(trk) / 60.0;
    a.lon = wrap180(a.lon + dist * std::sin(trk) / (60.0 * std::cos(a.lat * kDeg)));
}

void World::advance_ground(Aircraft &a, double dt) {
    // Ground movement clears all airborne motion.
    a.alt_ft = airport_elevation_ft_;
    a.vrate_fpm = 0.0;
    a.roll_deg = 0.0;
    a.track_rate_dps = 0.0;
    if (a.updated < a.stop_until) {
        a.gs_kt = 0.0;
        a.tas_kt = 0.0;
        return;
    }
    const auto &pt = circuit_[a.taxi_leg];
    double dist_m = distance_nm(a.lat, a.lon, pt.first, pt.second) * 1852.0;
    // Full taxi speed beyond 150 m from the point, then a linear slowdown with a 6 kt floor: 15 kt
    // at 75 m gives 7.5 kt.
    double want =
        dist_m > 150.0 ? a.taxi_speed_kt : std::max(6.0, a.taxi_speed_kt * dist_m / 150.0);
    // Keep clear of whoever taxis ahead on the same stretch.
    for (size_t i : ground_) {
        const Aircraft &o = aircraft_[i];
        if (&o == &a || o.taxi_leg != a.taxi_leg) continue;
        double ahead_m = distance_nm(o.lat, o.lon, pt.first, pt.second) * 1852.0;
        // Any other ground mover on the same stretch that is nearer the point and less than 120 m
        // ahead stops this one.
        if (ahead_m < dist_m && dist_m - ahead_m < 120.0) want = 0.0;
    }
    // Acceleration is at most 2 kt/s and braking at most 3 kt/s.
    a.gs_kt += clampd(want - a.gs_kt, -3.0 * dt, 2.0 * dt);
    a.tas_kt = a.gs_kt;
    double step_m = a.gs_kt * kKtToMs * dt;
    // On arrival the mover snaps to the point and drops the rest of the step, may hold for 15 to
    // 60 s, then turns towards the next point, wrapping round the loop.
    if (step_m >= dist_m) {
        a.lat = pt.first;
        a.lon = pt.second;
        if (holding_point_[a.taxi_leg]) {
            a.stop_until = a.updated + rng_.range(15.0, 60.0);
            a.gs_kt = 0.0;
        }
        a.taxi_leg = (a.taxi_leg + 1) % circuit_.size();
        a.track_deg =
            bearing_deg(a.lat, a.lon, circuit_[a.taxi_leg].first, circuit_[a.taxi_leg].second);
    } else {
        // Before each step the bearing to the point is taken afresh, so the mover homes on it
        // instead of drifting.
        a.track_deg = bearing_deg(a.lat, a.lon, pt.first, pt.second);
        double trk = a.track_deg * kDeg;
        a.lat += step_m * std::cos(trk) / 1852.0 / 60.0;
        a.lon += step_m * std::sin(trk) / 1852.0 / 60.0 / std::cos(a.lat * kDeg);
    }
    a.heading_deg = a.track_deg;
}

}  // namespace zp_sim
