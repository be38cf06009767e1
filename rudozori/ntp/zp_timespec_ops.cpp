/*
 * Timespec arithmetic and conversions for the NTP code. Each add, subtract, negate, halve and
 * nanosecond shift forms its sum in 64-bit integers and passes it through zp_normalize_timespec.
 * From normalized inputs, results keep tv_nsec in [0, 1e9), with the sign carried by tv_sec. Other
 * functions convert between timespec, double seconds and NTP 32.32 timestamps.
 */
#include "zp_timespec_ops.h"

#include <cmath>
#include <limits>

namespace {

constexpr int64_t NS = ZP_NANOSECONDS_PER_SECOND;

struct timespec zp_make_timespec(int64_t sec, int64_t nsec) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = static_cast<long>(nsec);
    return t;
}

}  // namespace

void zp_normalize_timespec(struct timespec *r) {
    if (r == nullptr) return;
    int64_t sec = r->tv_sec;
    int64_t nsec = r->tv_nsec;
    if (nsec < 0) {
        // Borrowing one second at a time until tv_nsec is not negative, done in one step
        // so that a large negative count cannot keep the caller looping.
        const int64_t borrow = (-nsec + NS - 1) / NS;
        // Example: tv_nsec -1500000000 gives borrow 2, so tv_nsec becomes 500000000 and tv_sec
        // drops by 2.
        nsec += borrow * NS;
        sec -= borrow;
    }
    // Two passes cover the sum of two normalized values, whose tv_nsec stays below 2e9.
    for (int i = 0; i < 2 && nsec >= NS; ++i) {
        nsec -= NS;
        sec += 1;
    }
    *r = zp_make_timespec(sec, nsec);
}

void zp_double_to_timespec(double d, struct timespec *r) {
    if (r == nullptr) return;
    if (std::isnan(d)) {
        *r = zp_make_timespec(0, 0);
        return;
    }
    // Converting a double outside the range of time_t is undefined behaviour, so
    // the far ends are pinned to the limits of time_t.
    const double limit = std::ldexp(1.0, std::numeric_limits<time_t>::digits);
    if (d >= limit || d < -limit) {
        r->tv_sec = d > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
        r->tv_nsec = 0;
        return;
    }
    // floor rounds toward minus infinity, so the fraction is never negative: -1.25 gives tv_sec -2
    // and tv_nsec 750000000; the +0.5 rounds to the nearest nanosecond.
    const double whole = std::floor(d);
    r->tv_sec = static_cast<time_t>(whole);
    r->tv_nsec = static_cast<long>((d - whole) * 1e9 + 0.5);
}

double zp_timespec_to_double(const struct timespec *a) {
    if (a == nullptr) return 0.0;
    return static_cast<double>(a->tv_sec) + static_cast<double>(a->tv_nsec) * 1e-9;
}

void zp_add_timespec(const struct timespec *a, const struct timespec *b, struct timespec *r) {
    struct timespec t = zp_make_timespec(static_cast<int64_t>(a->tv_sec) + b->tv_sec,
                                         static_cast<int64_t>(a->tv_nsec) + b->tv_nsec);
    zp_normalize_timespec(&t);
    *r = t;
}

void zp_sub_timespec(const struct timespec *a, const struct timespec *b, struct timespec *r) {
    struct timespec t = zp_make_timespec(static_cast<int64_t>(a->tv_sec) - b->tv_sec,
                                         static_cast<int64_t>(a->tv_nsec) - b->tv_nsec);
    zp_normalize_timespec(&t);
    *r = t;
}

void zp_add_nanosecs_to_timespec(const struct timespec *a, int64_t n, struct timespec *r) {
    // Whole seconds of n go straight to tv_sec so that the nanosecond sum cannot overflow.
    struct timespec t =
        zp_make_timespec(static_cast<int64_t>(a->tv_sec) + n / NS, a->tv_nsec + n % NS);
    // n / NS and n % NS truncate toward zero, so a negative n leaves a negative remainder for
    // normalize to borrow against: n = -1500000000 on {10, 200000000} gives {9, -300000000}, then
    // {8, 700000000}.
    zp_normalize_timespec(&t);
    *r = t;
}

void zp_sub_nanoseconds_from_timespec(const struct timespec *a, int64_t n, struct timespec *r) {
    struct timespec t =
        zp_make_timespec(static_cast<int64_t>(a->tv_sec) - n / NS, a->tv_nsec - n % NS);
    zp_normalize_timespec(&t);
    *r = t;
}

void zp_negate_timespec(const struct timespec *a, struct timespec *r) {
    struct timespec t =
        zp_make_timespec(-static_cast<int64_t>(a->tv_sec), -static_cast<int64_t>(a->tv_nsec));
    zp_normalize_timespec(&t);
    *r = t;
}

// In normalized form a negative value such as {-2, 250000000} means -1.75, so its absolute value
// is {1, 750000000}, not {2, 250000000}.
void zp_abs_timespec(const struct timespec *a, struct timespec *r) {
    struct timespec t = *a;
    zp_normalize_timespec(&t);
    if (t.tv_sec < 0) {
        if (t.tv_nsec != 0)
            t = zp_make_timespec(-static_cast<int64_t>(t.tv_sec) - 1, NS - t.tv_nsec);
        else
            t = zp_make_timespec(-static_cast<int64_t>(t.tv_sec), 0);
    }
    *r = t;
}

void zp_half_timespec(const struct timespec *a, struct timespec *r) {
    int64_t sec = a->tv_sec;
    int64_t nsec = a->tv_nsec;
    // An odd second is lent to tv_nsec so that integer halving keeps it: {3, 0} becomes {2, 1e9},
    // then {1, 500000000}; {-3, 500000000} (-2.5) becomes {-4, 1500000000}, then {-2, 750000000}
    // (-1.25).
    if (sec % 2 != 0) {
        sec -= 1;
        nsec += NS;
    }
    struct timespec t = zp_make_timespec(sec / 2, nsec / 2);
    zp_normalize_timespec(&t);
    *r = t;
}

// Ordering by tv_sec first holds only when both inputs are normalized.
int zp_compare_timespec(const struct timespec *a, const struct timespec *b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec) return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

void zp_ntp_to_timespec(const ntp_timestamp *ntp, struct timespec *r) {
    // Unsigned arithmetic gives the modulo-2^32 seconds; read as unsigned they stay
    // right until 2106, where a signed 32-bit count would turn negative in 2038.
    const uint32_t sec = ntp->sec - ZP_NTP_UNIX_EPOCH_OFFSET;
    // frac counts 2^-32 seconds; scaling by 1e9, adding 2^31 and shifting by 32 rounds to the
    // nearest nanosecond, so 0x80000000 gives 500000000. A frac close to 2^32 rounds up to 1e9,
    // which normalize carries into tv_sec.
    const uint64_t nsec = (static_cast<uint64_t>(ntp->frac) * NS + (1ull << 31)) >> 32;
    struct timespec t = zp_make_timespec(static_cast<int64_t>(sec), static_cast<int64_t>(nsec));
    zp_normalize_timespec(&t);
    *r = t;
}

void zp_timespec_to_ntp(const struct timespec *a, ntp_timestamp *r) {
    r->sec = static_cast<uint32_t>(static_cast<int64_t>(a->tv_sec) + ZP_NTP_UNIX_EPOCH_OFFSET);
    const uint64_t nsec = static_cast<uint64_t>(a->tv_nsec < 0 ? 0 : a->tv_nsec);
    // Adding half of 1e9 before dividing rounds to the nearest 2^-32 second: 500000000 ns gives
    // 2^31. tv_nsec is below 2^30, so the shift fits in 64 bits.
    r->frac = static_cast<uint32_t>(((nsec << 32) + 500000000ull) / static_cast<uint64_t>(NS));
}
