// Differential fuzzer of the monitoring kernels: percentiles, distinct
// values and tallies (plain, with masks and over category codes) against a
// plain oracle (sort a copy, count), on columns
// aimed at the kernels' own structure, and with a thread writing into the
// column while a kernel runs (then only a crash or a hang is a fault).
//
//   kernels_fuzz [seconds] [seed]     seconds 0: until stopped
//
// Every case is made from its own seed; a failing case prints the seed that
// makes it again (`kernels_fuzz 0 <seed> once`).

#include "builder/kernels/binning.hpp"
#include "builder/kernels/elements.hpp"
#include "builder/kernels/masked.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kn = builder::kernels;

namespace {

using Random = std::mt19937_64;

// The case now running, set by run_case and printed by fail, so a check deep in a template need
// not be handed the seed.
std::uint64_t current_seed = 0;
// Points at string literals only: the column makers set it through a reference, one_case directly
// before a race. A shape built at run time would need storage that outlives the case.
const char* current_shape = "";
// Zero means that no case is running. It is atomic because the watch thread started in main reads
// it while run_case writes it.
std::atomic<std::int64_t> case_started_ms{0};

// The steady clock, so that setting the system time during a run can neither fake a hang nor hide
// one.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seventeen significant digits are enough to tell any two different doubles apart, so a difference
// of one ulp shows in the message. The longest such text, about 24 characters, fits the buffer.
std::string text(double value) {
    char out[40];
    std::snprintf(out, sizeof out, "%.17g", value);
    return out;
}

// Never returns, so the checks can go on after a call to it as if the condition held. The message
// goes to stderr before the abort, which ends the process even while another thread is stuck in a
// kernel.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "FAULT (%s, seed %llu): %s\n  again: kernels_fuzz 0 %llu once\n",
                 current_shape, static_cast<unsigned long long>(current_seed), what.c_str(),
                 static_cast<unsigned long long>(current_seed));
    std::abort();
}

// Has a branch for each element type that run_case draws. A type without one would run off the end
// with no value returned, so a new type needs its line here as well as its case there.
template <class T> kn::Kind kind_of() {
    if constexpr (std::is_same_v<T, double>) return kn::Kind::f64;
    if constexpr (std::is_same_v<T, float>) return kn::Kind::f32;
    if constexpr (std::is_same_v<T, std::int8_t>) return kn::Kind::i8;
    if constexpr (std::is_same_v<T, std::int16_t>) return kn::Kind::i16;
    if constexpr (std::is_same_v<T, std::int32_t>) return kn::Kind::i32;
    if constexpr (std::is_same_v<T, std::int64_t>) return kn::Kind::i64;
    if constexpr (std::is_same_v<T, std::uint8_t>) return kn::Kind::u8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return kn::Kind::u16;
    if constexpr (std::is_same_v<T, std::uint32_t>) return kn::Kind::u32;
    if constexpr (std::is_same_v<T, std::uint64_t>) return kn::Kind::u64;
}

using builder::kernels::elements::floating;
using builder::kernels::elements::is_nan;

// Tells -0.0 from 0.0 and one NaN payload from another, which == cannot do.
template <class T> bool same_bits(T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Any NaN matches any other NaN, since interpolating between infinities may give one whose sign
// and payload do not matter. Signed zeros still differ.
bool same_double(double a, double b) { return same_bits(a, b) || (a != a && b != b); }

// ---- lengths: small ones, and around the sizes the kernels treat apart
// (lanes of four, the small distinct-value set, the histogram widths that
// grow from 2^20 rows on, gathers of 2^18 keys)

std::int64_t pick_length(Random& random, bool large_ok) {
    // Each of these is moved by -3 to +3 below, so both sides of a size are reached: 131072 gives
    // 131069 to 131075.
    static const std::int64_t edges[] = {1, 2, 3, 4, 5, 8, 16, 17, 64, 1000, 4096, 65536,
                                         131071, 131072, 262144, 262145, 400000};
    static const std::int64_t large[] = {1 << 20, (1 << 21) - 1, 1 << 21, (1 << 21) + 3};
    switch (random() % 4) {
    // Includes length 0, so whatever takes a column from here must cope with an empty one.
    case 0: return static_cast<std::int64_t>(random() % 40);
    case 1: return static_cast<std::int64_t>(random() % 5000);
    default: break;
    }
    // Reached by half of the draws, and then taken once in eight, so about one case in sixteen is
    // this long where large_ok permits it.
    if (large_ok && random() % 8 == 0) return large[random() % std::size(large)];
    const std::int64_t at = edges[random() % std::size(edges)];
    // The clamp is for the smallest edges: 1 - 3 would be a negative length.
    return std::max<std::int64_t>(0, at + static_cast<std::int64_t>(random() % 7) - 3);
}

// ---- columns

// The inner percentile ranks numpy takes for `n` values and `bins` bins.
std::vector<std::int64_t> rank_points(std::int64_t n, int bins) {
    // Holds bins + 1 ranks, both ends included: 101 values and 4 bins give 0, 25, 50, 75 and 100.
    // With n = 0 the ranks come out as 0 or negative, which packed_floats clamps.
    std::vector<std::int64_t> ranks;
    for (int i = 0; i <= bins; ++i) {
        const double at = static_cast<double>(n - 1) * (100.0 * i / bins / 100.0);
        ranks.push_back(static_cast<std::int64_t>(std::floor(at)));
    }
    return ranks;
}

// Doubles or floats packed close together (one bucket of any first pass),
// with heavy runs at and between the percentile ranks and ulp neighbours
// around them, as sorted runs then shuffled; and the odd values numpy holds
// apart: signed zeros, infinities, NaN, subnormals.
template <class T> std::vector<T> packed_floats(Random& random, std::int64_t n, int bins) {
    std::vector<T> sorted;
    sorted.reserve(static_cast<std::size_t>(n));
    // A positive normal number between 2^-20 and 2^20, far from both ends of float's range, so the
    // ulp steps below neither overflow nor reach subnormals.
    const T base = static_cast<T>(std::ldexp(1.0 + static_cast<double>(random() % 1000) / 1000,
                                             static_cast<int>(random() % 40) - 20));
    const T pivot = base;
    const std::vector<std::int64_t> ranks = rank_points(n, bins);
    // An inner rank, 1 to bins - 1. With a single bin there is none, and the run starts from rank
    // 0 instead.
    const std::int64_t k = ranks.size() > 2 ? static_cast<std::int64_t>(1 + random() % (ranks.size() - 2)) : 0;
    // Widens the run by up to a quarter of the column on both sides, so that its borders do not
    // always fall exactly on a rank.
    const std::int64_t margin = n > 0 ? static_cast<std::int64_t>(random() % (n / 4 + 1)) : 0;
    // The run covers the sorted places low to high - 1. With n = 101, bins = 4, k = 2 and no
    // margin, low is 50 and high is 76, so both rank 50 and rank 75 fall inside it.
    const std::int64_t low = std::max<std::int64_t>(0, ranks[static_cast<std::size_t>(k)] - margin);
    const std::int64_t high =
        std::min<std::int64_t>(n, ranks[std::min<std::size_t>(ranks.size() - 1, k + 1)] + margin + 1);
    const int ulps = static_cast<int>(random() % 4);
    T below = pivot, above = pivot;
    // Only how many values lie under, in and over the run matters here, as the shuffle at the end
    // removes the order in which they were made.
    for (std::int64_t i = 0; i < n; ++i) {
        T value;
        if (i < low) {
            value = std::nextafter(pivot, -std::numeric_limits<T>::infinity());
            // The bound is drawn anew at each test, but never falls under ulps. With ulps = 3 the
            // value ends four to six steps under the pivot.
            for (int u = 0; u < ulps + static_cast<int>(random() % 3); ++u)
                value = std::nextafter(value, -std::numeric_limits<T>::infinity());
            // A third of the low values lie a whole percent lower, so the column is not made of
            // ulp neighbours alone.
            if (random() % 3 == 0) value = static_cast<T>(base * T(0.99));
        } else if (i < high) {
            // Three quarters of the run are the pivot itself. The rest are below and above, which
            // start equal to it and drift outwards one ulp at a time, about once in fifty rows.
            value = random() % 4 == 0 ? (random() % 2 ? below : above) : pivot;
            if (random() % 50 == 0) below = std::nextafter(below, -std::numeric_limits<T>::infinity());
            if (random() % 50 == 0) above = std::nextafter(above, std::numeric_limits<T>::infinity());
        } else {
            value = std::nextafter(pivot, std::numeric_limits<T>::infinity());
            for (int u = 0; u < ulps + static_cast<int>(random() % 3); ++u)
                value = std::nextafter(value, std::numeric_limits<T>::infinity());
        }
        sorted.push_back(value);
    }
    std::shuffle(sorted.begin(), sorted.end(), random);
    return sorted;
}

// Every value here is one that ordering, equality or subtraction treats in its own way: zeros that
// are equal but differ in their bits, infinities whose difference is NaN, and extremes whose
// difference overflows.
template <class T> T odd_float(Random& random) {
    switch (random() % 9) {
    case 0: return T(-0.0);
    case 1: return T(0.0);
    case 2: return std::numeric_limits<T>::infinity();
    case 3: return -std::numeric_limits<T>::infinity();
    case 4: return std::numeric_limits<T>::quiet_NaN();
    case 5: return std::numeric_limits<T>::denorm_min() * static_cast<T>(random() % 5 + 1);
    case 6: return -std::numeric_limits<T>::denorm_min();
    case 7: return std::numeric_limits<T>::max();
    default: return std::numeric_limits<T>::lowest();
    }
}

template <class T> std::vector<T> float_column(Random& random, std::int64_t n, int bins, const char*& shape) {
    std::vector<T> values;
    switch (random() % 4) {
    case 0:
        // Set before the values are made, so that a fault or a hang from here on is reported under
        // the right shape.
        shape = "packed floats";
        values = packed_floats<T>(random, n, bins);
        break;
    case 1: {
        shape = "few float values";
        // An upper bound only: the pool may hold a value twice, and its NaNs count as one. Up to
        // 20 values against a limit of 1 to 40 lets check_distinct meet columns on both sides of
        // its limit.
        const int distinct = 1 + static_cast<int>(random() % 20);
        std::vector<T> pool;
        for (int i = 0; i < distinct; ++i)
            pool.push_back(random() % 3 == 0 ? odd_float<T>(random)
                                             : static_cast<T>(static_cast<double>(random() % 7) - 3));
        for (std::int64_t i = 0; i < n; ++i)
            values.push_back(pool[random() % pool.size()]);
        break;
    }
    case 2: {
        shape = "spread floats";
        // The deviation runs from 2^-30 to 2^29. The standard leaves the algorithm of this
        // distribution open, as it does for std::shuffle, so another standard library may make
        // another column from the same seed.
        std::normal_distribution<double> normal(0, std::ldexp(1.0, static_cast<int>(random() % 60) - 30));
        for (std::int64_t i = 0; i < n; ++i)
            values.push_back(static_cast<T>(normal(random)));
        break;
    }
    default: {
        shape = "random bit patterns";
        for (std::int64_t i = 0; i < n; ++i) {
            T value;
            // A float takes four of these eight bytes. All exponents turn up, and so do NaNs of
            // many payloads.
            std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
            values.push_back(value);
        }
    }
    }
    // odd values sprinkled in
    const std::int64_t odd = n > 0 && random() % 2 ? static_cast<std::int64_t>(random() % (n / 10 + 2)) : 0;
    // Cells are drawn with repeats, so fewer than `odd` of them may change. In half of the cases
    // nothing is sprinkled, which keeps columns of the pure shape in play.
    for (std::int64_t i = 0; i < odd && n > 0; ++i)
        values[random() % static_cast<std::uint64_t>(n)] = odd_float<T>(random);
    return values;
}

template <class T> std::vector<T> integer_column(Random& random, std::int64_t n, const char*& shape) {
    using L = std::numeric_limits<T>;
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(n));
    switch (random() % 3) {
    case 0: {
        shape = "integers near the extremes";
        for (std::int64_t i = 0; i < n; ++i) {
            const T edge = random() % 2 ? L::max() : L::min();
            const std::uint64_t step = random() % 4;
            // The step is done in 64-bit unsigned arithmetic, where wrapping is defined, then cut
            // to T. For int8 the minimum -128 becomes 2^64 - 128, and with 3 added the cast gives
            // -125.
            const auto from = static_cast<std::uint64_t>(edge);
            values.push_back(static_cast<T>(edge == L::max() ? from - step : from + step));
        }
        break;
    }
    case 1: {
        shape = "an integer run with unit neighbours, outliers stretching the range";
        const T centre = static_cast<T>(random());
        for (std::int64_t i = 0; i < n; ++i) {
            // The draw 0, 1 or 2 stands for a neighbour at -1, 0 or +1. At the end of the type's
            // range it wraps, so a uint8 centre of 0 may have the neighbour 255.
            const std::uint64_t near = random() % 3;
            values.push_back(random() % 3 ? centre
                                          : static_cast<T>(static_cast<std::uint64_t>(centre) + near - 1));
        }
        // The minimum goes in first, then the maximum. Both may hit the same cell, where the
        // maximum stays, as it must in a column of one row.
        for (int i = 0; i < 2 && n > 0; ++i)
            values[random() % static_cast<std::uint64_t>(n)] = i ? L::max() : L::min();
        break;
    }
    default: {
        shape = "integers in a random range";
        // From 1, which makes a constant column, up to 2^63. The sum below wraps in T, so a wide
        // span over a narrow type simply reaches all of its values.
        const std::uint64_t span = std::uint64_t{1} << (random() % 64);
        const T low = static_cast<T>(random());
        for (std::int64_t i = 0; i < n; ++i)
            values.push_back(static_cast<T>(static_cast<std::uint64_t>(low) + random() % span));
    }
    }
    return values;
}

// ---- the oracle

template <class T> std::vector<T> sorted_values(const std::vector<T>& column) {
    // NaN has to go before the sort: it breaks the ordering std::sort relies on. The percentiles
    // are therefore those of the remaining values, and the result is empty when the column holds
    // nothing but NaN.
    std::vector<T> values;
    for (T v : column)
        if (!is_nan(v)) values.push_back(v);
    std::sort(values.begin(), values.end());
    return values;
}

// numpy's linear percentile: the virtual index (n - 1) * q, the two values
// around it, and its interpolation (the difference in the element type).
template <class T> double interpolate(T a, T b, double t) {
    double diff;
    if constexpr (floating<T>) {
        diff = static_cast<T>(b - a);
    } else {
        using U = std::make_unsigned_t<T>;
        // The subtraction wraps in the element type, without signed overflow. For int8 with a =
        // -100 and b = 100 the difference 200 becomes -56, so t = 0.25 gives -100 - 14 = -114. The
        // inner cast back to U undoes the promotion of narrow types to int.
        diff = static_cast<double>(static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a))));
    }
    // From the middle on it counts back from b, so t near 1 lands on b without the rounding of a +
    // diff. The two forms can differ in their last bit, and check_percentiles compares bits, so
    // the switch at 0.5 must stay.
    return t >= 0.5 ? static_cast<double>(b) - diff * (1.0 - t) : static_cast<double>(a) + diff * t;
}

struct Expected {
    std::vector<double> values, previous, next;
};

// Needs at least one value: with n = 0 the indices would fall outside the vector. Both callers
// test for that first. Five values and the point 30 give at = 1.2, so places 1 and 2 and a weight
// of about 0.2.
template <class T> Expected oracle_percentiles(const std::vector<T>& sorted, const std::vector<double>& points) {
    Expected out;
    const auto n = static_cast<std::int64_t>(sorted.size());
    for (double p : points) {
        const double at = static_cast<double>(n - 1) * (p / 100.0);
        std::int64_t previous, next;
        const double floor = std::floor(at);
        // The last value has no successor, so both neighbours are that value. This is also the
        // branch for a column of one value, whatever the point.
        if (at >= static_cast<double>(n - 1))
            previous = next = n - 1;
        else if (at < 0)
            previous = next = 0;
        else
            previous = static_cast<std::int64_t>(floor), next = previous + 1;
        const T a = sorted[static_cast<std::size_t>(previous)], b = sorted[static_cast<std::size_t>(next)];
        out.values.push_back(interpolate<T>(a, b, at - floor));
        out.previous.push_back(static_cast<double>(a));
        out.next.push_back(static_cast<double>(b));
    }
    return out;
}

// ---- one case

template <class T> kn::Column view(const std::vector<T>& values) {
    // Borrows the vector's memory, so the vector must outlive the view and must not be resized
    // while the view is in use.
    return {reinterpret_cast<const char*>(values.data()), static_cast<std::int64_t>(values.size()),
            static_cast<std::int64_t>(sizeof(T)), kind_of<T>()};
}

std::vector<double> percentile_points(int bins) {
    std::vector<double> points;
    // The last point is written as 100 itself, because 100.0 / bins * bins can miss it by a
    // rounding error and would then ask for a place just beside the maximum.
    for (int i = 0; i <= bins; ++i)
        points.push_back(i == bins ? 100.0 : 100.0 / bins * i);
    return points;
}

template <class T> void check_percentiles(const std::vector<T>& column, const std::vector<double>& points) {
    kn::Percentiles got;
    // A refusal passes without a check, so a kernel that always refused would show no fault here.
    if (!kn::percentiles(view(column), points, got)) return; // cannot vouch: numpy runs
    const std::vector<T> sorted = sorted_values(column);
    if (sorted.empty()) fail("percentiles vouched for a column without values");
    const Expected want = oracle_percentiles(sorted, points);
    // Sizes come first, since the loop below indexes all three vectors by point.
    if (got.values.size() != points.size() || got.previous.size() != points.size() ||
        got.next.size() != points.size())
        fail("percentiles: wrong number of values");
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Written as a negated ==, so that a NaN among the order statistics is a fault. Zeros of
        // either sign pass as equal, because sorting leaves their order open.
        if (!(got.previous[i] == want.previous[i]) || !(got.next[i] == want.next[i]))
            fail("order statistics at point " + text(points[i]) + " of " +
                 std::to_string(sorted.size()) + " values: got " + text(got.previous[i]) + ", " +
                 text(got.next[i]) + " want " + text(want.previous[i]) + ", " + text(want.next[i]));
        if (!same_double(got.values[i], want.values[i]))
            fail("percentile " + text(points[i]) + ": got " + text(got.values[i]) + " want " +
                 text(want.values[i]));
    }
}

// Two values are the same distinct value exactly when their keys are equal. Both zeros share one
// key, and float to double loses nothing. The caller takes NaN out beforehand, as its payloads
// would give different keys.
template <class T> std::uint64_t distinct_key(T v) {
    if constexpr (floating<T>) {
        const double d = v == 0 ? 0.0 : static_cast<double>(v);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

template <class T> void check_distinct(const std::vector<T>& column, std::int64_t limit) {
    const kn::Distinct got = kn::distinct_values(view(column), limit);
    if (!got.vouched) return;
    // first occurrences, NaN one value, -0.0 equal to 0.0
    std::vector<T> first;
    bool nan = false;
    std::int64_t count = 0;
    for (T v : column) {
        // Stops at limit + 1, which already proves that there are too many. With limit 3 and the
        // column 1, 2, 3, 4, 5 the count ends at 4. It also keeps the search through `first`
        // short.
        if (count > limit) break;
        if (is_nan(v)) {
            // Adds one for the first NaN only. NaN is counted but never put into `first`: the
            // column 1, NaN, 1, 2 has count 3 and two first values.
            count += !nan;
            nan = true;
            continue;
        }
        bool seen = false;
        for (T f : first)
            seen |= distinct_key(f) == distinct_key(v);
        if (!seen) first.push_back(v), ++count;
    }
    if (got.count != std::min(count, limit + 1))
        fail("distinct count " + std::to_string(got.count) + " want " + std::to_string(count));
    // Past the limit only the count is compared, not the values that came with it.
    if (count > limit) return;
    if (got.first_values.size() != first.size()) fail("distinct values: wrong number");
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Order matters as well as content: value i must be the i-th to appear. Reals are compared
        // by their bits, so a column with -0.0 ahead of 0.0 must report -0.0.
        const kn::Scalar& s = got.first_values[i];
        bool same;
        if constexpr (floating<T>)
            same = s.type == kn::Scalar::Type::real && same_bits(s.real, static_cast<double>(first[i]));
        else if constexpr (std::is_signed_v<T>)
            same = s.type == kn::Scalar::Type::signed_integer && s.signed_integer == first[i];
        else
            same = s.type == kn::Scalar::Type::unsigned_integer && s.unsigned_integer == first[i];
        if (!same) fail("distinct value " + std::to_string(i) + " differs");
    }
}

template <class T>
void check_tally(Random& random, const std::vector<T>& column, const std::vector<double>& points) {
    // edges as the binner makes them: the oracle's percentiles, unique,
    // infinite ends; or random ones
    std::vector<double> edges;
    const std::vector<T> sorted = sorted_values(column);
    if (!sorted.empty() && random() % 2) {
        edges = oracle_percentiles(sorted, points).values;
    } else {
        // The bound is drawn again on each pass, so short lists are the usual ones, though there
        // is always at least one edge.
        for (int i = 0; i < 1 + static_cast<int>(random() % 20); ++i)
            edges.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 200) - 100) / 7);
    }
    // Interpolating between infinities can give NaN, which has to be removed before the sort and
    // the search for duplicates.
    std::erase_if(edges, [](double e) { return e != e; });
    std::sort(edges.begin(), edges.end());
    // Leaves the edges strictly rising, so no bin is empty by construction. Both zeros count as
    // one edge.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    if (edges.size() >= 2) edges.front() = -INFINITY, edges.back() = INFINITY;
    std::vector<std::uint8_t> target(column.size());
    for (auto& t : target)
        t = random() % 3 == 0;
    const kn::Column targets{reinterpret_cast<const char*>(target.data()),
                             static_cast<std::int64_t>(target.size()), 1, kn::Kind::u8};
    kn::Tally null_bin;
    std::vector<kn::Tally> bins;
    // The target is made with the column's length, so here, unlike with the percentiles, a refusal
    // is a fault.
    if (!kn::tally_bins(view(column), targets, edges, null_bin, bins)) fail("tally refused equal lengths");
    // Fewer than two edges make no bin. Only the null tally has content then.
    std::vector<kn::Tally> want(edges.size() > 1 ? edges.size() - 1 : 0);
    kn::Tally want_null;
    for (std::size_t i = 0; i < column.size(); ++i) {
        // Bins are compared as doubles, so 64-bit integers beyond 2^53 are rounded before they
        // meet an edge, and the kernel has to agree with that.
        const double x = static_cast<double>(column[i]);
        if (x != x) {
            ++want_null.rows, want_null.events += target[i];
            continue;
        }
        // A bin excludes its lower edge and includes its upper one. With edges -inf, 2 and inf, 2
        // falls in bin 0 and 2.5 in bin 1. A row of -inf lies above no edge, so it is counted in
        // no bin, nor among the nulls.
        for (std::size_t j = 0; j + 1 < edges.size(); ++j)
            if (x > edges[j] && x <= edges[j + 1]) ++want[j].rows, want[j].events += target[i];
    }
    if (null_bin.rows != want_null.rows || null_bin.events != want_null.events) fail("null bin tally");
    if (bins.size() != want.size()) fail("tally: wrong number of bins");
    for (std::size_t j = 0; j < want.size(); ++j)
        if (bins[j].rows != want[j].rows || bins[j].events != want[j].events)
            fail("tally of bin " + std::to_string(j));
    // category codes: -1 the null rows
    const std::size_t categories = 1 + random() % 40;
    std::vector<std::int32_t> codes(column.size());
    // Codes run from -1 to categories - 1, so each of them is either null or a valid index into
    // per_code, which is sized before the call.
    for (auto& c : codes)
        c = static_cast<std::int32_t>(random() % (categories + 1)) - 1;
    std::vector<kn::Tally> per_code(categories), want_code(categories);
    kn::Tally code_null, want_code_null;
    if (!kn::tally_codes(codes, targets, code_null, per_code)) fail("code tally refused");
    for (std::size_t i = 0; i < codes.size(); ++i) {
        kn::Tally& t = codes[i] < 0 ? want_code_null : want_code[static_cast<std::size_t>(codes[i])];
        ++t.rows, t.events += target[i];
    }
    if (code_null.rows != want_code_null.rows || code_null.events != want_code_null.events)
        fail("null code tally");
    for (std::size_t c = 0; c < categories; ++c)
        if (per_code[c].rows != want_code[c].rows || per_code[c].events != want_code[c].events)
            fail("code tally");
}

// Nulls beside the values: a byte per row (pandas' masks) or a bit per row
// from an offset (Arrow's validity bitmaps, set: valid), in one of two
// pieces of the column.
struct Mask {
    // The buffer that nulls.data points into. Moving a Mask keeps that buffer and so the pointer,
    // but a copied Mask would still point into the bytes of the first one.
    std::vector<unsigned char> bytes;
    // The plain answer for each row, true for null, which the oracles read whatever form the
    // kernels are given.
    std::vector<bool> null;
    kn::Nulls nulls;
};

Mask random_mask(Random& random, std::size_t rows) {
    Mask mask;
    // Zero is among the draws, so some masks have no null at all. At most three rows in eight are
    // null on average.
    const unsigned share = static_cast<unsigned>(random() % 4); // of 8 rows null
    for (std::size_t i = 0; i < rows; ++i)
        mask.null.push_back(random() % 8 < share);
    if (random() % 2) {
        for (bool n : mask.null)
            mask.bytes.push_back(n);
        mask.nulls = {kn::Nulls::Form::bytes, mask.bytes.data(), static_cast<std::int64_t>(rows), 0, 1};
    } else {
        // Up to 12, so the first row may lie inside a byte or beyond the first one.
        const std::int64_t offset = static_cast<std::int64_t>(random() % 13);
        // The extra byte covers a part-filled last one and keeps the buffer from being empty. All
        // bits start clear, that is null, and the loop sets those of the valid rows.
        mask.bytes.assign((rows + static_cast<std::size_t>(offset)) / 8 + 1, 0);
        for (std::size_t i = 0; i < rows; ++i)
            if (!mask.null[i]) {
                // Bits count from the low end of each byte: row 4 at offset 5 is bit 9, so byte 1
                // with the bit value 2.
                const std::size_t bit = i + static_cast<std::size_t>(offset);
                mask.bytes[bit / 8] = static_cast<unsigned char>(mask.bytes[bit / 8] | (1u << (bit % 8)));
            }
        mask.nulls = {kn::Nulls::Form::bits, mask.bytes.data(), static_cast<std::int64_t>(rows), offset, 1};
    }
    return mask;
}

template <class T> void check_masked(Random& random, const std::vector<T>& column) {
    const std::size_t rows = column.size();
    Mask mask = random_mask(random, rows), target_mask = random_mask(random, rows);
    std::vector<std::uint8_t> target(rows);
    for (auto& t : target)
        t = random() % 3 == 0;
    const kn::Column targets{reinterpret_cast<const char*>(target.data()), static_cast<std::int64_t>(rows), 1,
                             kn::Kind::u8};
    // Decides below whether the kernels must answer or must refuse. A NaN under the mask is simply
    // a null and does not count.
    bool nan_valid = false; // a NaN in a valid row: the kernels cannot vouch
    for (std::size_t i = 0; i < rows; ++i)
        nan_valid |= !mask.null[i] && is_nan(column[i]);

    // the valid values, in two pieces
    const std::size_t split = rows ? random() % (rows + 1) : 0;
    const kn::Column whole = view(column);
    kn::MaskedColumn pieces[2] = {
        {{whole.data, static_cast<std::int64_t>(split), whole.stride, whole.kind}, mask.nulls},
        {{whole.data + split * sizeof(T), static_cast<std::int64_t>(rows - split), whole.stride, whole.kind},
         mask.nulls}};
    // Both pieces start out with the whole mask, so each needs its own length, and the second its
    // own start. A byte mask moves its pointer. A bitmap can only move its offset, as the split
    // may fall within a byte: offset 5 and split 10 give offset 15.
    pieces[0].nulls.length = static_cast<std::int64_t>(split);
    if (mask.nulls.form == kn::Nulls::Form::bytes)
        pieces[1].nulls.data = mask.bytes.data() + split;
    else
        pieces[1].nulls.offset = mask.nulls.offset + static_cast<std::int64_t>(split);
    pieces[1].nulls.length = static_cast<std::int64_t>(rows - split);
    kn::Pages<std::byte> copy;
    kn::Column valid;
    // No count can be negative, so a kernel that left this unset would fail the comparison with
    // want_nulls.
    std::int64_t null_rows = -1;
    const bool copied = rows > 0 && kn::valid_values(pieces, copy, valid, null_rows);
    // Checks both directions at once: refusing without such a NaN is as much a fault as answering
    // in spite of one.
    if (rows > 0 && copied == nan_valid) fail("valid values: vouched for a NaN in a valid row, or refused none");
    if (copied) {
        // `kept` walks the packed result while i walks the column, so the valid values must come
        // out in their old order, with no gap where the pieces meet.
        std::int64_t want_nulls = 0, kept = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            if (mask.null[i]) {
                ++want_nulls;
                continue;
            }
            T got;
            std::memcpy(&got, valid.data + kept * valid.stride, sizeof got);
            if (kept >= valid.length || !same_bits(got, column[i])) fail("valid values differ");
            ++kept;
        }
        if (kept != valid.length || null_rows != want_nulls) fail("valid values: wrong count");
    }

    // tallies with both masks
    std::vector<double> edges = {-INFINITY};
    for (int i = 0; i < static_cast<int>(random() % 9); ++i)
        edges.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 200) - 100) / 3);
    edges.push_back(INFINITY);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    kn::Tally null_bin;
    std::vector<kn::Tally> bins;
    const bool tallied = kn::tally_masked_bins(whole, mask.nulls, targets, target_mask.nulls, edges, null_bin, bins);
    // (an empty column may be refused: its mask may hold no buffer)
    if (rows > 0 && tallied == nan_valid) fail("masked tally: vouched for a NaN in a valid row, or refused none");
    if (tallied && nan_valid) fail("masked tally: vouched for a NaN in a valid row");
    if (tallied) {
        std::vector<kn::Tally> want(edges.size() - 1);
        kn::Tally want_null;
        for (std::size_t i = 0; i < rows; ++i) {
            // A null target makes the row no event, but the row itself still counts in its bin.
            const bool event = !target_mask.null[i] && target[i] == 1;
            if (mask.null[i] || is_nan(column[i])) {
                ++want_null.rows, want_null.events += event;
                continue;
            }
            const double x = static_cast<double>(column[i]);
            for (std::size_t j = 0; j + 1 < edges.size(); ++j)
                if (x > edges[j] && x <= edges[j + 1]) ++want[j].rows, want[j].events += event;
        }
        if (null_bin.rows != want_null.rows || null_bin.events != want_null.events) fail("masked null bin");
        if (bins.size() != want.size()) fail("masked tally: wrong number of bins");
        for (std::size_t j = 0; j < want.size(); ++j)
            if (bins[j].rows != want[j].rows || bins[j].events != want[j].events) fail("masked tally of a bin");
    }

    // the column as a target with this mask: its events, a byte per row
    {
        kn::Pages<std::uint8_t> buffer;
        kn::Column events;
        if (!kn::event_bytes(whole, mask.nulls, buffer, events)) {
            if (rows > 0) fail("event bytes refused a mask that covers the column");
        } else {
            if (events.length != static_cast<std::int64_t>(rows) || events.kind != kn::Kind::boolean)
                fail("event bytes: wrong shape");
            // The bytes must be exactly 0 or 1. Only a valid row equal to 1 is an event, so other
            // numbers and NaN give 0.
            for (std::size_t i = 0; i < rows; ++i)
                if (buffer.get()[i] != (!mask.null[i] && column[i] == static_cast<T>(1)))
                    fail("event bytes differ");
        }
    }

    // category codes of this column's integer kind (negative: null), with a
    // masked target or none
    if constexpr (!floating<T>) {
        // At most 40, so the largest code, 39, fits even int8.
        const std::size_t count = 1 + random() % 40;
        std::vector<T> codes(rows);
        for (auto& c : codes) {
            c = static_cast<T>(random() % count);
            // Only signed types can hold a null code, and for unsigned ones the null tally must
            // stay at zero.
            if constexpr (std::is_signed_v<T>)
                if (random() % 5 == 0) c = static_cast<T>(-1);
        }
        const bool with_target = random() % 2;
        // A column without data stands for no target: the rows are counted as usual, and every
        // event count must then be zero.
        const kn::Column none{};
        std::vector<kn::Tally> per_code(count);
        kn::Tally code_null;
        if (!kn::tally_code_column(view(codes), with_target ? targets : none, target_mask.nulls, count, code_null,
                                   per_code)) {
            // Only an empty column may be refused. There is nothing to compare in that case, and
            // this is the last check of the function.
            if (rows > 0) fail("code column tally refused codes below its count");
            return;
        }
        std::vector<kn::Tally> want(count);
        kn::Tally want_null;
        for (std::size_t i = 0; i < rows; ++i) {
            const bool event = with_target && !target_mask.null[i] && target[i] == 1;
            bool negative = false;
            // An unsigned code is never negative, so the comparison is compiled for signed types
            // only.
            if constexpr (std::is_signed_v<T>) negative = codes[i] < 0;
            kn::Tally& t = negative ? want_null : want[static_cast<std::size_t>(codes[i])];
            ++t.rows, t.events += event;
        }
        if (code_null.rows != want_null.rows || code_null.events != want_null.events) fail("code column null tally");
        for (std::size_t c = 0; c < count; ++c)
            if (per_code[c].rows != want[c].rows || per_code[c].events != want[c].events) fail("code column tally");
    }
}

// A thread writes values of the column's own shapes into random cells while
// the kernels run: any answer may come, or none, but no crash and no hang.
template <class T> void race(Random& random, std::vector<T>& column, const std::vector<double>& points, int bins) {
    if (column.empty()) return;
    std::atomic<bool> stop{false};
    // The writer draws from this copy, so the values it stores stay those of the column's own
    // shape however much has been overwritten.
    const std::vector<T> source = column;
    // Drawn before the thread starts, so that the case's generator is used by one thread only.
    const std::uint64_t writer_seed = random();
    std::thread writer([&] {
        Random scribble(writer_seed);
        T* cells = column.data();
        const std::uint64_t n = column.size();
        while (!stop.load(std::memory_order_relaxed)) {
            // Stays below the size taken at the start. The vector must not be resized while the
            // writer runs, as `cells` points into it.
            const std::uint64_t at = scribble() % n;
            T value = source[scribble() % n];
            if constexpr (floating<T>)
                if (scribble() % 4 == 0) value = odd_float<T>(scribble);
            // a byte-wise store, as another thread's writes may land
            volatile unsigned char* out = reinterpret_cast<volatile unsigned char*>(cells + at);
            const unsigned char* in = reinterpret_cast<const unsigned char*>(&value);
            for (std::size_t b = 0; b < sizeof(T); ++b)
                out[b] = in[b];
        }
    });
    // The answers are dropped on purpose, since there is no fixed column to compare them with. If
    // a kernel never returns, the watch thread in main ends the process.
    kn::Percentiles got;
    kn::percentiles(view(column), points, got);
    kn::distinct_values(view(column), bins);
    // The join has to come before the return, because the writer holds references to locals of
    // this function and to the column.
    stop = true;
    writer.join();
}

template <class T> void one_case(Random& random, bool large_ok) {
    // Also the limit for the distinct values, so one draw sets both the number of points and that
    // limit, 1 to 40.
    const int bins = 1 + static_cast<int>(random() % 40);
    const std::int64_t n = pick_length(random, large_ok);
    std::vector<T> column;
    if constexpr (floating<T>)
        column = float_column<T>(random, n, bins, current_shape);
    else
        column = integer_column<T>(random, n, current_shape);
    const std::vector<double> points = percentile_points(bins);
    check_percentiles(column, points);
    check_distinct(column, bins);
    // The tally oracles test every row against every bin, up to 40 of them, so the longer columns
    // get only the percentile and distinct checks.
    if (column.size() <= 300000) {
        check_tally(random, column, points);
        check_masked(random, column);
    }
    // Must stay last: the writer leaves the column overwritten, while the checks above need it
    // unchanged between the kernel and the oracle.
    if (random() % 6 == 0) {
        current_shape = "racing writer";
        race(random, column, points, bins);
    }
}

void run_case(std::uint64_t seed, bool large_ok) {
    current_seed = seed;
    // Starts the clock for the watch thread. Making the column and running the oracle count
    // towards the minute too, not just the kernels.
    case_started_ms = now_ms();
    // The choices of the case follow from this generator in turn, so adding, removing or moving a
    // draw changes the case that a seed stands for.
    Random random(seed);
    // Weighted towards floating point: four draws in fourteen are double, two are float, and each
    // of the eight integer types gets one.
    switch (random() % 14) {
    case 0: case 1: case 2: case 3: one_case<double>(random, large_ok); break;
    case 4: case 5: one_case<float>(random, large_ok); break;
    case 6: one_case<std::int64_t>(random, large_ok); break;
    case 7: one_case<std::uint64_t>(random, large_ok); break;
    case 8: one_case<std::int32_t>(random, large_ok); break;
    case 9: one_case<std::uint32_t>(random, large_ok); break;
    case 10: one_case<std::int16_t>(random, large_ok); break;
    case 11: one_case<std::uint16_t>(random, large_ok); break;
    case 12: one_case<std::int8_t>(random, large_ok); break;
    default: one_case<std::uint8_t>(random, large_ok); break;
    }
    // Back to idle, so that the time between two cases is not taken for a hang.
    case_started_ms = 0;
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0, which means running until stopped.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    // Without a seed the clock provides one, so separate runs cover different cases.
    const std::uint64_t first_seed =
        argc > 2 ? std::strtoull(argv[2], nullptr, 10)
                 : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const bool once = argc > 3 && std::string(argv[3]) == "once";
    // A case that runs for more than a minute hangs.
    std::thread([] {
        // Looks once a second, so a hang is reported about a second late at most. The loop has no
        // end, which is why the thread is detached: it goes when the process does.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::int64_t started = case_started_ms.load();
            if (started != 0 && now_ms() - started > 60000) fail("no answer after 60 s: a hang");
        }
    }).detach();
    if (once) {
        run_case(first_seed, true);
        std::printf("case %llu passed\n", static_cast<unsigned long long>(first_seed));
        return 0;
    }
    std::printf("kernels_fuzz: seeds from %llu, %s\n", static_cast<unsigned long long>(first_seed),
                seconds > 0 ? (std::to_string(seconds) + " s").c_str() : "until stopped");
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t cases = 0;
    for (std::uint64_t seed = first_seed;; ++seed) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Looked at between cases only, so a run goes over its time by whatever the last case
        // takes. With 0 seconds the loop ends only through a fault or from outside.
        if (seconds > 0 && elapsed >= seconds) break;
        // the longest columns only now and then: they take seconds each
        run_case(seed, seed % 16 == 0);
        ++cases;
    }
    std::printf("kernels_fuzz: %llu cases, no fault\n", static_cast<unsigned long long>(cases));
    return 0;
}
