// zp_cpr_decoder: Compact Position Reporting — turns the 17-bit even/odd CPR
// fractions of ADS-B position messages into latitude and longitude, by a
// global decode of a recent even/odd pair or a relative decode against a
// reference, filtered by range and speed plausibility. Also decides when the
// receiver's configured location has been proven by enough decoded positions
// to serve as a reference.
//
// Runs on the client thread inside zp_update_aircraft: zp_update_cpr_position,
// zp_global_cpr, zp_relative_cpr and zp_speed_check expect the caller to hold
// zp_aircraft_list_mutex. The pure decoders below take no lock.
#pragma once

#include <cstdint>

#include "decoders/zp_modes_decoder.h"
#include "zp_helpers.h"

struct zp_aircraft;

// Number of successful global decodes counted while the receiver location was
// valid (stops at 250), and whether that location is now trusted as a
// reference. Process-wide, never reset.
extern int globalDecoded;
extern bool allowUserLocation;

inline constexpr int ZP_CPR_VERIFY_DECODES = 250;
inline constexpr double ZP_CPR_MAX_RANGE_M = 555600.0;  // 300 NM

void zp_update_cpr_position(zp_aircraft *a, zp_modes_message &m, zp_timestamp current_ts);
// 0 success, -1 not decodable now, -2 bad data.
int zp_global_cpr(zp_aircraft *a, const zp_modes_message &m, zp_timestamp current_ts, double *lat,
                  double *lon, unsigned *nuc);
// 0 success, -1 failure.
int zp_relative_cpr(zp_aircraft *a, const zp_modes_message &m, zp_timestamp current_ts, double *lat,
                    double *lon, unsigned *nuc);

// Pure decoders. fflag: the newest message of the pair is odd.
int zp_cpr_air_decode(int even_cprlat, int even_cprlon, int odd_cprlat, int odd_cprlon, int fflag,
                      double *out_lat, double *out_lon);
int zp_cpr_surface_decode(double reflat, double reflon, int even_cprlat, int even_cprlon,
                          int odd_cprlat, int odd_cprlon, int fflag, double *out_lat,
                          double *out_lon);
int zp_cpr_relative_decode(double reflat, double reflon, int cprlat, int cprlon, int fflag,
                           int surface, double *out_lat, double *out_lon);
// Longitude zones at a latitude, 1-59.
int zp_cpr_nl_function(double lat);
// Great-circle distance in metres (0 for two nearly equal points, never NaN).
double zp_greatcircle_check(double lat0, double lon0, double lat1, double lon1);
bool zp_speed_check(zp_aircraft *a, const zp_modes_message &m, double lat, double lon,
                    zp_timestamp current_ts, int surface);
