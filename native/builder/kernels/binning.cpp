#include "builder/kernels/binning.hpp"

// Entry points inline the whole typed loop they dispatch to. A sanitizer build
// does without: instrumented, the flattened bodies take minutes to compile.
#if defined(ULMOREX_SANITIZE)
#define HOT_LOOP
#else
#define HOT_LOOP [[gnu::flatten]]
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace builder::kernels {
namespace {

// Calls f with a value of the element type of `kind` (bool for booleans).
template <class F> decltype(auto) visit(Kind kind, F&& f) {
    switch (kind) {
    case Kind::f64: return f(double{});
    case Kind::f32: return f(float{});
    case Kind::i8: return f(std::int8_t{});
    case Kind::i16: return f(std::int16_t{});
    case Kind::i32: return f(std::int32_t{});
    case Kind::i64: return f(std::int64_t{});
    case Kind::u8: return f(std::uint8_t{});
    case Kind::u16: return f(std::uint16_t{});
    case Kind::u32: return f(std::uint32_t{});
    case Kind::u64: return f(std::uint64_t{});
    case Kind::boolean: break;
    }
    return f(bool{});
}

// A column's elements as T. Its fields are copied into the accessor so that
// stores into counters of the same integer type do not make the compiler
// reload them on every row.
template <class T> class Rows {
  public:
    explicit Rows(const Column& column)
        : data_(column.data), stride_(column.stride), length_(column.length) {}
    std::int64_t size() const { return length_; }
    [[gnu::always_inline]] T operator[](std::int64_t row) const {
        const char* at = data_ + row * stride_;
        if constexpr (std::is_same_v<T, bool>) {
            unsigned char byte;
            std::memcpy(&byte, at, 1);
            return byte != 0;
        } else {
            T value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
    }

  private:
    const char* data_;
    std::int64_t stride_, length_;
};

template <class T> constexpr bool floating = std::is_floating_point_v<T>;

template <class T> bool is_nan(T value) {
    if constexpr (floating<T>)
        return value != value;
    else
        return false;
}

// The double numpy compares an element as when the other operand is a
// float64: integers through the C conversion (round to nearest).
template <class T> double as_double(T value) {
    if constexpr (std::is_same_v<T, bool>)
        return value ? 1.0 : 0.0;
    else
        return static_cast<double>(value);
}

// `target == 1` element-wise, as numpy compares each element type with 1.
template <class T> bool is_event(T value) {
    if constexpr (std::is_same_v<T, bool>)
        return value;
    else
        return value == static_cast<T>(1);
}

// ---- distinct values

// Keys equal exactly when pandas' hash tables hold two values equal
// (NaNs are handled before).
template <class T> std::uint64_t distinct_key(T value) {
    if constexpr (floating<T>) {
        const double d = value;
        if (d == 0) return 0; // -0.0 and 0.0 are one value
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// Set of 64-bit keys: a linear search while it is small, open addressing
// after that.
class KeySet {
  public:
    // True when `key` was not in the set before.
    bool insert(std::uint64_t key) {
        if (size_ < small) {
            bool found = false;
            for (std::size_t j = 0; j < size_; ++j)
                found |= few_[j] == key;
            if (found) return false;
            few_[size_++] = key;
            if (size_ == small) rehash(64);
            return true;
        }
        if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
        return place(key);
    }

  private:
    static constexpr std::size_t small = 16;

    bool place(std::uint64_t key) {
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
            if (!used_[i]) {
                used_[i] = 1;
                keys_[i] = key;
                ++size_;
                return true;
            }
            if (keys_[i] == key) return false;
        }
    }
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> old_keys = std::move(keys_);
        std::vector<unsigned char> old_used = std::move(used_);
        keys_.assign(capacity, 0);
        used_.assign(capacity, 0);
        shift_ = 64 - std::countr_zero(capacity);
        const std::size_t count = size_;
        size_ = 0;
        if (old_keys.empty()) {
            for (std::size_t j = 0; j < count; ++j)
                place(few_[j]);
        } else {
            for (std::size_t i = 0; i < old_keys.size(); ++i)
                if (old_used[i]) place(old_keys[i]);
        }
    }

    std::uint64_t few_[small];
    std::size_t size_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> used_;
    int shift_ = 58;
};

// ---- order statistics

// Unsigned keys in the order of the values (no NaN).
template <class T> std::uint64_t order_key(T value) {
    if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        const std::uint64_t negative =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
        return bits ^ (negative | (1ull << 63));
    } else if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        const std::uint32_t negative =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
        return bits ^ (negative | (1u << 31));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ (1ull << 63);
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

template <class T> T from_order_key(std::uint64_t key) {
    if constexpr (std::is_same_v<T, double>) {
        const std::uint64_t bits = (key >> 63) ? (key & ~(1ull << 63)) : ~key;
        T value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else if constexpr (std::is_same_v<T, float>) {
        const auto narrow = static_cast<std::uint32_t>(key);
        const std::uint32_t bits = (narrow >> 31) ? (narrow & ~(1u << 31)) : ~narrow;
        T value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<std::int64_t>(key ^ (1ull << 63)));
    } else {
        return static_cast<T>(key);
    }
}

constexpr int bucket_bits = 16;

// Buckets (key - low) >> shift. Loops take a copy: counters' stores could
// otherwise alias `low` and force reloading it on every row.
struct Bucketing {
    std::uint64_t low = 0;
    int shift = 0;
    std::size_t operator()(std::uint64_t key) const {
        return static_cast<std::size_t>((key - low) >> shift);
    }
};

// Histogram of the non-NaN values' keys.
struct KeyHistogram {
    Bucketing bucket;
    std::int64_t count = 0; // non-NaN values
    std::vector<std::int64_t> buckets;
};

// Floats: one pass over the whole key range, whose top bits (sign, exponent,
// leading mantissa bits) spread any data over the buckets. False on a value
// whose order numpy's partition could leave differently (-0.0 beside 0.0) or
// that makes the interpolation non-finite (infinities).
template <class T> bool float_histogram(const Rows<T>& rows, KeyHistogram& histogram) {
    const Bucketing bucket{0, (sizeof(T) == 4 ? 32 : 64) - bucket_bits};
    histogram.bucket = bucket;
    const std::size_t nan_bucket = std::size_t{1} << bucket_bits; // dropped below
    histogram.buckets.assign(nan_bucket + 1, 0);
    std::int64_t* counts = histogram.buckets.data();
    const T infinity = std::numeric_limits<T>::infinity();
    const std::uint64_t minus_infinity_key = order_key(-infinity),
                        infinity_key = order_key(infinity), minus_zero_key = order_key(T(-0.0));
    bool inexact = false;
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const T value = rows[i];
        const std::uint64_t key = order_key(value);
        inexact |= (key == minus_infinity_key) | (key == infinity_key) | (key == minus_zero_key);
        ++counts[value != value ? nan_bucket : bucket(key)];
    }
    histogram.buckets.pop_back();
    for (std::int64_t n : histogram.buckets)
        histogram.count += n;
    return !inexact;
}

// Integers: the range the values span first, then buckets over it.
template <class T> bool integer_histogram(const Rows<T>& rows, KeyHistogram& histogram) {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t key = order_key(rows[i]);
        low = std::min(low, key);
        high = std::max(high, key);
    }
    histogram.count = rows.size();
    if (histogram.count == 0) return true;
    Bucketing bucket{low, 0};
    while (((high - low) >> bucket.shift) >> bucket_bits)
        ++bucket.shift;
    histogram.bucket = bucket;
    histogram.buckets.assign(bucket(high) + 1, 0);
    std::int64_t* counts = histogram.buckets.data();
    for (std::int64_t i = 0; i < rows.size(); ++i)
        ++counts[bucket(order_key(rows[i]))];
    return true;
}

// The values at `ranks` (ascending, distinct, below histogram.count) of the
// sorted non-NaN values: the histogram gives each rank's bucket, and only
// those buckets' values are selected from.
template <class T>
std::vector<T> order_statistics(const Rows<T>& rows, std::span<const std::int64_t> ranks,
                                const KeyHistogram& histogram) {
    const std::vector<std::int64_t>& counts = histogram.buckets;
    std::vector<std::size_t> rank_bucket(ranks.size());
    std::vector<std::int64_t> rank_offset(ranks.size());
    std::int64_t before = 0;
    std::size_t at = 0;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        while (before + counts[at] <= ranks[r])
            before += counts[at++];
        rank_bucket[r] = at;
        rank_offset[r] = ranks[r] - before;
    }

    std::vector<T> result(ranks.size());
    const Bucketing bucket = histogram.bucket;
    if (bucket.shift == 0) { // every bucket holds one key
        for (std::size_t r = 0; r < ranks.size(); ++r)
            result[r] = from_order_key<T>(bucket.low + rank_bucket[r]);
        return result;
    }

    // The rank buckets' values are gathered, except in a bucket holding more
    // than `large` values: there every key is first compared with one key of
    // the bucket, and when they all agree (one value repeated, as heavy ties
    // give) nothing needs gathering.
    const auto large = std::max<std::int64_t>(histogram.count / 16, 1 << 16);
    std::vector<std::int32_t> slot(counts.size(), -1);
    struct Held {
        std::vector<T> values;
        bool sparse;
        std::uint64_t sample = 0;
        bool sampled = false;
    };
    std::vector<Held> held;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        const std::size_t b = rank_bucket[r];
        if (slot[b] >= 0) continue;
        slot[b] = static_cast<std::int32_t>(held.size());
        held.push_back(Held{{}, counts[b] <= large});
        if (held.back().sparse) held.back().values.reserve(static_cast<std::size_t>(counts[b]));
    }
    const std::int32_t* slots = slot.data();
    auto slot_of = [&](T value) { return is_nan(value) ? -1 : slots[bucket(order_key(value))]; };
    std::size_t unsampled = 0;
    for (const Held& h : held)
        unsampled += !h.sparse;
    for (std::int64_t i = 0; i < rows.size() && unsampled > 0; ++i) {
        const std::int32_t s = slot_of(rows[i]);
        if (s < 0) continue;
        Held& h = held[static_cast<std::size_t>(s)];
        if (h.sparse || h.sampled) continue;
        h.sample = order_key(rows[i]);
        h.sampled = true;
        --unsampled;
    }
    std::uint64_t differ = 0; // any bit set: some large bucket holds two keys
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const T value = rows[i];
        const std::int32_t s = slot_of(value);
        if (s < 0) continue;
        Held& h = held[static_cast<std::size_t>(s)];
        if (h.sparse)
            h.values.push_back(value);
        else
            differ |= order_key(value) ^ h.sample;
    }
    if (differ != 0) { // rare: a large bucket of several values, gathered as well
        for (Held& h : held)
            if (!h.sparse) h.values.reserve(static_cast<std::size_t>(histogram.count));
        for (std::int64_t i = 0; i < rows.size(); ++i) {
            const T value = rows[i];
            const std::int32_t s = slot_of(value);
            if (s >= 0 && !held[static_cast<std::size_t>(s)].sparse)
                held[static_cast<std::size_t>(s)].values.push_back(value);
        }
    }

    // Ranks of one bucket come in ascending order: each selection leaves the
    // next rank's value to the right of the previous one.
    std::vector<std::int64_t> done(held.size(), 0);
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        Held& h = held[static_cast<std::size_t>(slot[rank_bucket[r]])];
        const std::size_t s = static_cast<std::size_t>(slot[rank_bucket[r]]);
        if (!h.sparse && differ == 0) { // one repeated value
            result[r] = from_order_key<T>(h.sample);
            continue;
        }
        auto nth = h.values.begin() + rank_offset[r];
        std::nth_element(h.values.begin() + done[s], nth, h.values.end());
        result[r] = *nth;
        done[s] = rank_offset[r];
    }
    return result;
}

// numpy's _lerp for two elements of the array's type and a float64 weight:
// the difference in the element type (wrapping for integers), the rest in
// float64, the second form where t >= 0.5.
template <class T> double interpolate(T a, T b, double t) {
    double diff;
    if constexpr (floating<T>) {
        const T d = b - a;
        diff = d;
    } else {
        using U = std::make_unsigned_t<T>;
        diff = static_cast<double>(
            static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a))));
    }
    if (t >= 0.5) return static_cast<double>(b) - diff * (1.0 - t);
    return static_cast<double>(a) + diff * t;
}

template <class T>
bool percentiles_of(const Column& column, std::span<const double> points,
                    std::vector<double>& out) {
    const Rows<T> rows(column);
    KeyHistogram histogram;
    const bool exact =
        floating<T> ? float_histogram(rows, histogram) : integer_histogram(rows, histogram);
    if (!exact || histogram.count == 0) return false;
    const std::int64_t count = histogram.count;

    // numpy's linear method: virtual index (n - 1) * q, its floor and the next
    // index, both clipped to the last index from n - 1 on; gamma the
    // fractional part of the virtual index.
    struct Point {
        std::int64_t previous, next;
        double gamma;
    };
    std::vector<Point> at;
    std::vector<std::int64_t> ranks;
    const double last = static_cast<double>(count - 1);
    for (double p : points) {
        const double virtual_index = last * (p / 100.0);
        if (!(virtual_index == virtual_index)) return false;
        const double floor = std::floor(virtual_index);
        Point point{0, 0, virtual_index - floor};
        if (virtual_index >= last)
            point.previous = point.next = count - 1;
        else if (virtual_index < 0)
            point.previous = point.next = 0;
        else
            point.previous = static_cast<std::int64_t>(floor), point.next = point.previous + 1;
        at.push_back(point);
        ranks.push_back(point.previous);
        ranks.push_back(point.next);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<T> values = order_statistics<T>(rows, ranks, histogram);
    auto value_at = [&](std::int64_t rank) {
        return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) -
                                               ranks.begin())];
    };

    out.clear();
    for (const Point& point : at) {
        const double result =
            interpolate<T>(value_at(point.previous), value_at(point.next), point.gamma);
        if (!std::isfinite(result)) return false;
        out.push_back(result);
    }
    return true;
}

// ---- tallies

// Row counts per slot and target event, in four interleaved copies so that
// consecutive rows of one slot do not wait on each other's increments.
class Lanes {
  public:
    explicit Lanes(std::size_t slots) : slots_(slots), counts_(lanes * slots * 2, 0) {}
    std::size_t slots() const { return slots_; }
    std::int64_t* counts() { return counts_.data(); }
    // Index of the counter of `row` in `slot`, an event or not.
    static std::size_t at(std::int64_t row, std::size_t slots, std::size_t slot, bool event) {
        return ((static_cast<std::size_t>(row) & (lanes - 1)) * slots + slot) * 2 + event;
    }
    std::vector<Tally> totals() const {
        std::vector<Tally> total(slots_);
        for (std::size_t lane = 0; lane < lanes; ++lane)
            for (std::size_t slot = 0; slot < slots_; ++slot) {
                const std::int64_t* pair = &counts_[(lane * slots_ + slot) * 2];
                total[slot].rows += pair[0] + pair[1];
                total[slot].events += pair[1];
            }
        return total;
    }

  private:
    static constexpr std::size_t lanes = 4;
    std::size_t slots_;
    std::vector<std::int64_t> counts_;
};

// Number of edges below a value (edges non-decreasing, the value not NaN).
// Up to Width edges are compared all at once, the list padded with NaN,
// which no value exceeds; longer lists are searched.
template <std::size_t Width> class FewEdges {
  public:
    explicit FewEdges(std::span<const double> edges) {
        for (std::size_t j = 0; j < Width; ++j)
            edge_[j] = j < edges.size() ? edges[j] : std::numeric_limits<double>::quiet_NaN();
    }
    [[gnu::always_inline]] std::size_t operator()(double value) const {
#if defined(__SSE2__)
        const __m128d broadcast = _mm_set1_pd(value);
        __m128i above = _mm_setzero_si128(); // minus the count per lane (true is all ones)
        for (std::size_t j = 0; j < Width; j += 2)
            above = _mm_add_epi64(
                above, _mm_castpd_si128(_mm_cmpgt_pd(broadcast, _mm_load_pd(edge_ + j))));
        above = _mm_add_epi64(above, _mm_unpackhi_epi64(above, above));
        return static_cast<std::size_t>(-_mm_cvtsi128_si64(above));
#else
        std::size_t rank = 0;
        for (std::size_t j = 0; j < Width; ++j)
            rank += value > edge_[j];
        return rank;
#endif
    }

  private:
    alignas(16) double edge_[Width];
};

class ManyEdges {
  public:
    explicit ManyEdges(std::span<const double> edges) : edges_(edges) {}
    std::size_t operator()(double value) const {
        return static_cast<std::size_t>(std::lower_bound(edges_.begin(), edges_.end(), value) -
                                        edges_.begin());
    }

  private:
    std::span<const double> edges_;
};

template <class F> decltype(auto) with_ranks(std::span<const double> edges, F&& f) {
    if (edges.size() <= 4) return f(FewEdges<4>(edges));
    if (edges.size() <= 8) return f(FewEdges<8>(edges));
    if (edges.size() <= 16) return f(FewEdges<16>(edges));
    return f(ManyEdges(edges));
}

template <class X, class Y, class Rank>
void tally_rows(const Rows<X>& values, const Rows<Y>& targets, const Rank& rank,
                std::size_t null_slot, Lanes& lanes) {
    const std::size_t slots = lanes.slots();
    std::int64_t* counts = lanes.counts();
    for (std::int64_t i = 0; i < values.size(); ++i) {
        const X value = values[i];
        // NaN exceeds no edge: its rank is 0, and the null slot is added
        const std::size_t slot = rank(as_double(value)) + (is_nan(value) ? null_slot : 0);
        ++counts[Lanes::at(i, slots, slot, is_event(targets[i]))];
    }
}

template <class Y>
void tally_code_rows(std::span<const std::int32_t> codes, const Rows<Y>& targets,
                     std::size_t null_slot, Lanes& lanes) {
    const std::size_t slots = lanes.slots();
    std::int64_t* counts = lanes.counts();
    const std::int32_t* code = codes.data();
    const auto length = static_cast<std::int64_t>(codes.size());
    for (std::int64_t i = 0; i < length; ++i) {
        const std::size_t slot = code[i] < 0 ? null_slot : static_cast<std::size_t>(code[i]);
        ++counts[Lanes::at(i, slots, slot, is_event(targets[i]))];
    }
}

} // namespace

Scalar scalar_at(const Column& column, std::int64_t row) {
    return visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        const T value = Rows<T>(column)[row];
        Scalar scalar{};
        if constexpr (std::is_same_v<T, bool>) {
            scalar.type = Scalar::Type::boolean;
            scalar.boolean = value;
        } else if constexpr (floating<T>) {
            scalar.type = Scalar::Type::real;
            scalar.real = value;
        } else if constexpr (std::is_signed_v<T>) {
            scalar.type = Scalar::Type::signed_integer;
            scalar.signed_integer = value;
        } else {
            scalar.type = Scalar::Type::unsigned_integer;
            scalar.unsigned_integer = value;
        }
        return scalar;
    });
}

HOT_LOOP Distinct distinct_values(const Column& column, std::int64_t limit) {
    Distinct out;
    visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        const Rows<T> rows(column);
        KeySet seen;
        bool nan_seen = false;
        // A boolean column holds at most two values: no need to look further.
        std::int64_t keys = 0;
        const std::int64_t most =
            std::is_same_v<T, bool> ? 2 : std::numeric_limits<std::int64_t>::max();
        for (std::int64_t i = 0; i < rows.size() && out.count <= limit && keys < most; ++i) {
            const T value = rows[i];
            if (is_nan(value)) {
                if (!nan_seen) nan_seen = true, ++out.count;
            } else if (seen.insert(distinct_key(value))) {
                ++keys;
                ++out.count;
                out.first_rows.push_back(i);
            }
        }
    });
    if (out.count > limit) {
        out.count = limit + 1;
        out.first_rows.clear();
    }
    return out;
}

HOT_LOOP bool percentiles(const Column& column, std::span<const double> points,
                          std::vector<double>& out) {
    return visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>)
            return false; // numpy cannot subtract booleans
        else
            return percentiles_of<T>(column, points, out);
    });
}

HOT_LOOP void tally_bins(const Column& column, const Column& target, std::span<const double> edges,
                         Tally& null_bin, std::vector<Tally>& bins) {
    // Slots by the number of edges a value exceeds (bin j holds the values
    // above exactly j + 1 edges; none or all edges are outside every bin),
    // the NaN rows in the last slot.
    const std::size_t null_slot = edges.size() + 1;
    Lanes lanes(null_slot + 1);
    with_ranks(edges, [&](const auto& rank) {
        visit(column.kind, [&](auto column_tag) {
            visit(target.kind, [&](auto target_tag) {
                tally_rows(Rows<decltype(column_tag)>(column), Rows<decltype(target_tag)>(target),
                           rank, null_slot, lanes);
            });
        });
    });
    const std::vector<Tally> by_slot = lanes.totals();
    null_bin = by_slot[null_slot];
    bins.assign(edges.size() > 1 ? edges.size() - 1 : 0, Tally{});
    for (std::size_t j = 0; j < bins.size(); ++j)
        bins[j] = by_slot[j + 1];
}

HOT_LOOP void tally_codes(std::span<const std::int32_t> codes, const Column& target,
                          Tally& null_bin, std::vector<Tally>& per_code) {
    const std::size_t null_slot = per_code.size();
    Lanes lanes(null_slot + 1);
    visit(target.kind, [&](auto target_tag) {
        tally_code_rows(codes, Rows<decltype(target_tag)>(target), null_slot, lanes);
    });
    const std::vector<Tally> by_slot = lanes.totals();
    null_bin = by_slot[null_slot];
    for (std::size_t code = 0; code < null_slot; ++code)
        per_code[code] = by_slot[code];
}

} // namespace builder::kernels
