// zp_timespec_ops: arithmetic on timespec values (whole seconds plus
// nanoseconds) and the conversions between NTP timestamps and timespecs, as the
// NTP manager needs them for offsets, delays and drift.
//
// Pure functions: no state, no lock, no clock. Every result may alias an
// argument. Unless a function says otherwise its result is normalised, that
// is 0 <= tv_nsec < 10^9 with the sign carried by tv_sec.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr long ZP_NANOSECONDS_PER_SECOND = 1000000000L;
// Seconds from 1900-01-01 (the NTP era origin) to 1970-01-01.
inline constexpr uint32_t ZP_NTP_UNIX_EPOCH_OFFSET = 2208988800u;

// An NTP timestamp in host byte order: seconds since 1900 and a fraction in
// units of 2^-32 s.
struct ntp_timestamp {
    uint32_t sec = 0;
    uint32_t frac = 0;
};

// Moves whole seconds out of tv_nsec: a negative tv_nsec borrows from tv_sec
// until it is not negative; a tv_nsec of 10^9 or more gives up one second at a
// time, at most twice (enough for the sum of two normalised values).
void zp_normalize_timespec(struct timespec *r);
// tv_sec = floor(d), tv_nsec = the rest in nanoseconds rounded half up, NOT
// normalised (a rest that rounds up to a whole second stays 10^9). A value
// that is not a number gives zero; one beyond the range of time_t is clamped.
void zp_double_to_timespec(double d, struct timespec *r);
double zp_timespec_to_double(const struct timespec *a);
void zp_add_timespec(const struct timespec *a, const struct timespec *b, struct timespec *r);
void zp_sub_timespec(const struct timespec *a, const struct timespec *b, struct timespec *r);
void zp_add_nanosecs_to_timespec(const struct timespec *a, int64_t n, struct timespec *r);
void zp_sub_nanoseconds_from_timespec(const struct timespec *a, int64_t n, struct timespec *r);
void zp_negate_timespec(const struct timespec *a, struct timespec *r);
// |a|; for example (-2 s, 500000000 ns), i.e. -1.5 s, gives (1 s, 500000000 ns).
void zp_abs_timespec(const struct timespec *a, struct timespec *r);
// a / 2; an odd tv_sec first lends one second to tv_nsec, then both halves are
// taken toward zero: (-3 s, 0) gives (-2 s, 500000000 ns).
void zp_half_timespec(const struct timespec *a, struct timespec *r);
// -1, 0 or 1 as a is before, equal to or after b (both normalised).
int zp_compare_timespec(const struct timespec *a, const struct timespec *b);

// tv_sec = sec - 2208988800 taken modulo 2^32, tv_nsec = frac * 10^9 / 2^32
// rounded half up; normalised.
void zp_ntp_to_timespec(const ntp_timestamp *ntp, struct timespec *r);
// The reverse: sec = tv_sec + 2208988800 modulo 2^32 and
// frac = (tv_nsec * 2^32 + 500000000) / 10^9. a must be normalised.
void zp_timespec_to_ntp(const struct timespec *a, ntp_timestamp *r);
