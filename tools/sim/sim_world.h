// The simulated sky around a receiver: aircraft on great-circle legs that climb, descend and
// turn; aircraft and vehicles taxiing on a circuit at an airport near the receiver; and the
// atmosphere (wind, temperature, pressure) that ties true airspeed, indicated airspeed, Mach
// and ground speed together so that derived wind and temperature come out plausible.
//
// Owned by one generator on one thread; no locks. Time is simulated seconds, never the clock.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_rng.h"

namespace zp_sim {

// How an aircraft shows itself to a receiver.
enum class Transport : uint8_t {
    kAdsb,     // DF17 extended squitter and a Mode S transponder
    kAdsr,     // DF18 CF 6 rebroadcast by a ground station, plus a Mode S transponder
    kTisb,     // DF18 CF 2 traffic information from radar, plus a Mode S transponder
    kModeS,    // Mode S transponder only (no extended squitter)
    kVehicle,  // DF18 CF 0 squitter of an airport vehicle, nothing else
};
const char *transport_name(Transport t);

struct Weather {
    double wind_from_deg = 250.0;  // at the surface; veers with height
    double wind_surface_kt = 8.0;
    double wind_jet_kt = 90.0;  // at 35000 ft and above
    double isa_deviation_k = 5.0;
    double qnh_hpa = 1013.0;
    double declination_deg = 1.0;  // east positive; magnetic = true - declination

    // Wind blowing towards (north, east) components in knots.
    void wind_at(double alt_ft, double &north_kt, double &east_kt) const;
    double temperature_k(double alt_ft) const;
    // Static pressure at a pressure altitude, Pa.
    static double pressure_pa(double alt_ft);
    double speed_of_sound_kt(double alt_ft) const;
    double mach_from_cas(double cas_kt, double alt_ft) const;
    double cas_from_mach(double mach, double alt_ft) const;
};

// The last position an aircraft transmitted undamaged, as a receiver decodes it.
struct LastPosition {
    bool valid = false;
    double time = 0.0;
    bool odd = false;
    bool surface = false;
    uint32_t cpr_lat = 0, cpr_lon = 0;
    double lat = 0.0, lon = 0.0;  // exact decode of the CPR fields
};

struct Aircraft {
    // identity
    uint32_t address = 0;
    std::string callsign;
    uint16_t squawk = 0;  // octal digits in hex-digit form; 0 = none (vehicles)
    char category_set = 'A';
    int category = 3;
    Transport transport = Transport::kAdsb;
    bool q25 = true;                 // 25-ft altitude coding (else Gillham, 100 ft)
    bool ehs = true;                 // answers BDS 4,0 / 5,0 / 6,0
    bool airspeed_velocity = false;  // velocity subtype 3 instead of 1
    bool target_state = true;        // sends TC 29
    int position_tc = 11;

    // state
    bool on_ground = false;
    double lat = 0.0, lon = 0.0;
    double alt_ft = 0.0;  // barometric
    double vrate_fpm = 0.0;
    double track_deg = 0.0;  // ground track, true
    double gs_kt = 0.0;
    double heading_deg = 0.0;  // true heading
    double tas_kt = 0.0;
    double roll_deg = 0.0;
    double track_rate_dps = 0.0;
    double updated = 0.0;   // simulated time of the state above
    double range_nm = 0.0;  // from the receiver, refreshed about once a second

    // airborne navigation
    double target_lat = 0.0, target_lon = 0.0;
    double target_alt_ft = 0.0;
    double desired_track_deg = 0.0;
    double nav_time = -1.0;
    // Refreshed with the navigation once a second: they change slowly and cost the most.
    double tas_target_kt = 0.0;
    double wind_north_kt = 0.0, wind_east_kt = 0.0;
    double cruise_mach = 0.78;
    double cruise_cas_kt = 290.0;
    double slow_cas_kt = 250.0;  // below 10000 ft

    // taxiing
    size_t taxi_leg = 0;  // heading for circuit point taxi_leg
    double taxi_speed_kt = 15.0;
    double stop_until = 0.0;

    // what was sent
    bool next_odd = false;
    LastPosition last_position;
    int last_altitude_ft = INT_MIN;  // as last encoded; INT_MIN: never
};

struct WorldConfig {
    int aircraft = 150;
    double receiver_lat = 51.4700, receiver_lon = -0.4543;
    double radius_nm = 250.0;
    uint64_t seed = 1;
    // Only aircraft within the radio horizon of the receiver's antenna are heard.
    bool radio_horizon = true;
    double antenna_height_ft = 30.0;  // above the ground
};

class World {
  public:
    explicit World(const WorldConfig &config);

    // Brings one aircraft's state forward to simulated time `t` (never backwards).
    void advance(Aircraft &a, double t);

    std::vector<Aircraft> &aircraft() { return aircraft_; }
    const std::vector<Aircraft> &aircraft() const { return aircraft_; }
    const Weather &weather() const { return weather_; }
    const WorldConfig &config() const { return config_; }
    double airport_lat() const { return airport_lat_; }
    double airport_lon() const { return airport_lon_; }
    double airport_elevation_ft() const { return airport_elevation_ft_; }

    // Whether the receiver hears the aircraft at its current state: within line of sight of
    // the antenna (always, without the radio horizon).
    bool heard(const Aircraft &a) const;

    // Indicated airspeed and Mach of an airborne aircraft at its current state.
    double ias_kt(const Aircraft &a) const;
    double mach(const Aircraft &a) const;

  private:
    void make_airborne(Aircraft &a);
    void make_ground(Aircraft &a, bool vehicle, size_t index, size_t count);
    void new_leg(Aircraft &a);
    void advance_airborne(Aircraft &a, double dt);
    void advance_ground(Aircraft &a, double dt);
    void navigate(Aircraft &a);
    std::string make_callsign(char set, int category);
    uint32_t make_address();
    uint16_t make_squawk(bool vfr);

    WorldConfig config_;
    Rng rng_;
    Weather weather_;
    std::vector<Aircraft> aircraft_;
    double airport_lat_ = 0.0, airport_lon_ = 0.0, airport_elevation_ft_ = 80.0;
    std::vector<std::pair<double, double>> circuit_;  // taxi circuit, closed loop
    std::vector<bool> holding_point_;                 // stop at this circuit point
    std::vector<uint32_t> used_addresses_;
    std::vector<size_t> ground_;  // indices of the taxiing aircraft and vehicles
};

// Line of sight over a smooth earth with the usual radio refraction: the distance in nautical
// miles at which an aircraft at `altitude_ft` sinks below the horizon of an antenna
// `antenna_ft` above the ground, 1.23 x (sqrt(altitude) + sqrt(antenna)). Negative heights
// count as 0.
double radio_horizon_nm(double altitude_ft, double antenna_ft);

// Geodesy helpers (spherical earth, nautical miles and degrees).
double distance_nm(double lat0, double lon0, double lat1, double lon1);
double bearing_deg(double lat0, double lon0, double lat1, double lon1);
double wrap180(double deg);
double wrap360(double deg);

}  // namespace zp_sim
