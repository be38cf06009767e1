/*
 * Tests the timespec helpers: normalising a seconds/nanoseconds pair, converting to and from
 * double seconds and 32.32 NTP timestamps, and adding, subtracting, negating, taking the absolute
 * value, halving and comparing. Every case builds its input with ts and checks the result with
 * same, so a failure prints both the seconds and nanoseconds it got and wanted. Most tests are
 * tables run in a loop. The last test also round-trips random values and prints its seed so that a
 * failing run can be repeated.
 */
#include "ntp/zp_timespec_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace {

// Builds a timespec from wide integers without checking their range, so cases can feed
// unnormalised nanoseconds such as -2500000000 or 3500000000.
struct timespec ts(int64_t sec, int64_t nsec) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = static_cast<long>(nsec);
    return t;
}

::testing::AssertionResult same(const struct timespec &got, int64_t sec, int64_t nsec) {
    // Both fields must match exactly, so (0 s, 1000000000 ns) does not count as equal to (1 s, 0
    // ns).
    if (got.tv_sec == sec && got.tv_nsec == nsec) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.tv_sec << " s, " << got.tv_nsec
                                         << " ns), want (" << sec << " s, " << nsec << " ns)";
}

struct unary_case {
    const char *name;
    // The operation reads its input through the first pointer and writes its result through the
    // second.
    void (*op)(const struct timespec *, struct timespec *);
    int64_t in_sec, in_nsec, out_sec, out_nsec;
};

}  // namespace

TEST(TimespecOps, NormaliseBorrowsAndCarries) {
    const struct {
        int64_t in_sec, in_nsec, out_sec, out_nsec;
    } cases[] = {
        {1, -1, 0, 999999999},
        {0, -2500000000, -3, 500000000},
        {5, -1000000000, 4, 0},
        {0, 1000000000, 1, 0},
        {0, 2999999999, 2, 999999999},
        // Carrying stops after two seconds: enough for any sum of two normalised values.
        {0, 3500000000, 2, 1500000000},
        {-1, 999999999, -1, 999999999},
    };
    // A borrowing example: (0 s, -2500000000 ns) takes three seconds, which gives -3 s and
    // -2500000000 + 3000000000 = 500000000 ns.
    for (const auto &c : cases) {
        struct timespec t = ts(c.in_sec, c.in_nsec);
        zp_normalize_timespec(&t);
        EXPECT_TRUE(same(t, c.out_sec, c.out_nsec)) << c.in_sec << " s, " << c.in_nsec << " ns";
    }
}

TEST(TimespecOps, NormaliseOfHugeNegativeNanosecondsIsImmediate) {
    // This is about -4.6e18 ns with a 64-bit long. The result must land in [0, 1e9) however many
    // seconds have to be borrowed, unlike the carry, which stops after two.
    struct timespec t = ts(0, std::numeric_limits<long>::min() / 2);
    zp_normalize_timespec(&t);
    EXPECT_GE(t.tv_nsec, 0);
    EXPECT_LT(t.tv_nsec, ZP_NANOSECONDS_PER_SECOND);
}

TEST(TimespecOps, DoubleConversions) {
    const struct {
        double d;
        int64_t sec, nsec;
    } cases[] = {
        {1.5, 1, 500000000},
        {-1.5, -2, 500000000},
        {0.0, 0, 0},
        {-0.25, -1, 750000000},
        {1700000000.125, 1700000000, 125000000},
        // Rounded half up and deliberately not normalised.
        {0.9999999999, 0, 1000000000},
    };
    // Whole seconds are taken by flooring, so -0.25 becomes -1 s plus 750000000 ns rather than 0 s
    // minus 250000000 ns.
    for (const auto &c : cases) {
        struct timespec t {};
        zp_double_to_timespec(c.d, &t);
        EXPECT_TRUE(same(t, c.sec, c.nsec)) << c.d;
    }
    const struct timespec back = ts(-2, 500000000);
    EXPECT_DOUBLE_EQ(zp_timespec_to_double(&back), -1.5);

    // Starting from (7 s, 7 ns) shows that a NaN overwrites both fields with zero. Values beyond
    // the time_t range saturate at its maximum or minimum, with zero nanoseconds.
    struct timespec t = ts(7, 7);
    zp_double_to_timespec(std::nan(""), &t);
    EXPECT_TRUE(same(t, 0, 0));
    zp_double_to_timespec(1e300, &t);
    EXPECT_TRUE(same(t, std::numeric_limits<time_t>::max(), 0));
    zp_double_to_timespec(-std::numeric_limits<double>::infinity(), &t);
    EXPECT_TRUE(same(t, std::numeric_limits<time_t>::min(), 0));
}

TEST(TimespecOps, AddSubtractAndNanoseconds) {
    struct timespec r {};
    // a is 1.6 s and b is 2.7 s. Their sum, 4.3 s, carries one second. a - b = -1.1 s is stored as
    // -2 s plus 0.9 s, so the nanoseconds stay non-negative.
    const struct timespec a = ts(1, 600000000), b = ts(2, 700000000);
    zp_add_timespec(&a, &b, &r);
    EXPECT_TRUE(same(r, 4, 300000000));
    zp_sub_timespec(&a, &b, &r);
    EXPECT_TRUE(same(r, -2, 900000000));  // -1.1 s
    zp_sub_timespec(&b, &a, &r);
    EXPECT_TRUE(same(r, 1, 100000000));

    const struct timespec c = ts(1, 900000000);
    // 1.9 s + 2.5 s = 4.4 s. Adding -2 s gives -0.1 s, stored as (-1 s, 900000000 ns). Subtracting
    // 1.95 s gives -0.05 s, and subtracting -0.1 s gives exactly 2 s.
    zp_add_nanosecs_to_timespec(&c, 2500000000, &r);
    EXPECT_TRUE(same(r, 4, 400000000));
    zp_add_nanosecs_to_timespec(&c, -2000000000, &r);
    EXPECT_TRUE(same(r, -1, 900000000));
    zp_sub_nanoseconds_from_timespec(&c, 1950000000, &r);
    EXPECT_TRUE(same(r, -1, 950000000));
    zp_sub_nanoseconds_from_timespec(&c, -100000000, &r);
    EXPECT_TRUE(same(r, 2, 0));

    // The result may be one of the arguments.
    struct timespec x = ts(3, 500000000);
    // The same object serves as both operands and the output, and the result must still be 3.5 s +
    // 3.5 s = 7 s, so the helper must read both operands before it writes x.
    zp_add_timespec(&x, &x, &x);
    EXPECT_TRUE(same(x, 7, 0));
}

TEST(TimespecOps, NegateAbsAndHalf) {
    // A negative value is read as seconds plus a non-negative fraction: (-2 s, 500000000 ns) is
    // -1.5 s. Halving drops a half nanosecond toward minus infinity, so 1.999999999 s halves to
    // 0.999999999 s and 1 ns halves to 0. abs also accepts the unnormalised (0 s, -500000000 ns)
    // and returns 0.5 s.
    const unary_case cases[] = {
        {"negate", zp_negate_timespec, 1, 500000000, -2, 500000000},
        {"negate", zp_negate_timespec, -2, 500000000, 1, 500000000},
        {"negate", zp_negate_timespec, 0, 0, 0, 0},
        {"abs", zp_abs_timespec, -2, 500000000, 1, 500000000},
        {"abs", zp_abs_timespec, -2, 0, 2, 0},
        {"abs", zp_abs_timespec, 3, 1, 3, 1},
        {"abs", zp_abs_timespec, 0, -500000000, 0, 500000000},
        {"half", zp_half_timespec, -3, 0, -2, 500000000},
        {"half", zp_half_timespec, 3, 0, 1, 500000000},
        {"half", zp_half_timespec, -1, 0, -1, 500000000},
        {"half", zp_half_timespec, 4, 600000000, 2, 300000000},
        {"half", zp_half_timespec, 1, 999999999, 0, 999999999},
        {"half", zp_half_timespec, -2, 500000000, -1, 250000000},
        {"half", zp_half_timespec, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        struct timespec r {};
        const struct timespec in = ts(c.in_sec, c.in_nsec);
        c.op(&in, &r);
        EXPECT_TRUE(same(r, c.out_sec, c.out_nsec))
            << c.name << " of (" << c.in_sec << " s, " << c.in_nsec << " ns)";
    }
}

TEST(TimespecOps, Compare) {
    const struct timespec a = ts(1, 5), b = ts(1, 6), c = ts(2, 0);
    // Seconds are compared first and nanoseconds only break a tie. The result is exactly -1, 0 or
    // 1.
    EXPECT_EQ(zp_compare_timespec(&a, &b), -1);
    EXPECT_EQ(zp_compare_timespec(&b, &a), 1);
    EXPECT_EQ(zp_compare_timespec(&c, &b), 1);
    EXPECT_EQ(zp_compare_timespec(&a, &a), 0);
}

TEST(TimespecOps, NtpTimestampsToTimespec) {
    const struct {
        uint32_t sec, frac;
        int64_t out_sec, out_nsec;
    } cases[] = {
        {2208988800u, 0x80000000u, 0, 500000000},
        {2208988800u + 1700000000u, 0, 1700000000, 0},
        {2208988800u, 0x40000000u, 0, 250000000},
        {2208988800u, 1, 0, 0},            // 0.23 ns
        {2208988800u, 5, 0, 1},            // 1.16 ns
        {2208988800u, 0xFFFFFFFFu, 1, 0},  // rounds up to a whole second
        // Seconds are taken modulo 2^32 and read as unsigned: the 1900 era's
        // origin maps to 2036, and the count stays valid after 2038.
        {0, 0, 2085978496, 0},
        {2208988800u + 2200000000u, 0, 2200000000, 0},
    };
    // The fraction counts units of 1/2^32 s. 0x80000000 is 2^31 units, or 0.5 s. 5 units are 1.16
    // ns, which round to 1 ns. The all-ones fraction is 999999999.77 ns, which rounds to a full
    // second that is carried into the seconds, unlike the unnormalised result of
    // zp_double_to_timespec. NTP seconds of 0 give 2^32 - 2208988800 = 2085978496.
    for (const auto &c : cases) {
        const ntp_timestamp in{c.sec, c.frac};
        struct timespec r {};
        zp_ntp_to_timespec(&in, &r);
        EXPECT_TRUE(same(r, c.out_sec, c.out_nsec)) << c.sec << "." << c.frac;
    }
}

TEST(TimespecOps, TimespecToNtpRoundTripsEveryNanosecond) {
    ntp_timestamp n{};
    const struct timespec half = ts(0, 500000000);
    // With rounding to nearest, 0.5 s maps to exactly 2^31, and the largest nanosecond count stays
    // just under 2^32 instead of overflowing the fraction.
    zp_timespec_to_ntp(&half, &n);
    EXPECT_EQ(n.sec, 2208988800u);
    EXPECT_EQ(n.frac, 0x80000000u);
    const struct timespec last = ts(1700000000, 999999999);
    zp_timespec_to_ntp(&last, &n);
    EXPECT_EQ(n.sec, 2208988800u + 1700000000u);
    EXPECT_EQ(n.frac, 4294967292u);  // (999999999 * 2^32 + 5e8) / 1e9 = 4294967292.2

    const unsigned seed = std::random_device{}();
    std::printf("timespec round trip seed: %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> nsec(0, ZP_NANOSECONDS_PER_SECOND - 1);
    std::uniform_int_distribution<int64_t> sec(0, 4000000000LL);
    // Each fraction unit is about 0.23 ns, finer than a nanosecond, so rounding in both directions
    // must give back every nanosecond count. Every drawn second is below 2^32, so the modulo
    // changes nothing. Seconds above 2085978496, however, overflow the 32-bit NTP field and must
    // come back through the unsigned reading. ASSERT stops at the first mismatch and names the
    // seed.
    for (int i = 0; i < 100000; ++i) {
        const struct timespec in = ts(sec(rng), nsec(rng));
        struct timespec out {};
        zp_timespec_to_ntp(&in, &n);
        zp_ntp_to_timespec(&n, &out);
        ASSERT_TRUE(same(out, in.tv_sec % 4294967296LL, in.tv_nsec)) << "seed " << seed;
    }
}
