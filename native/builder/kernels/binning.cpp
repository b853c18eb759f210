#include "builder/kernels/binning.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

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

template <class T> T load(const Column& column, std::int64_t row) {
    const char* at = column.data + row * column.stride;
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

template <class T> constexpr bool floating = std::is_floating_point_v<T>;

template <class T> bool is_nan(T value) {
    if constexpr (floating<T>) return value != value;
    else return false;
}

// The double numpy compares an element as when the other operand is a
// float64: integers through the C conversion (round to nearest).
template <class T> double as_double(T value) {
    if constexpr (std::is_same_v<T, bool>) return value ? 1.0 : 0.0;
    else return static_cast<double>(value);
}

// `target == 1` element-wise, as numpy compares each element type with 1.
template <class T> bool is_event(T value) {
    if constexpr (std::is_same_v<T, bool>) return value;
    else return value == static_cast<T>(1);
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

// Open-addressing set of 64-bit keys.
class KeySet {
  public:
    KeySet() { resize(16); }
    // True when `key` was not in the set before.
    bool insert(std::uint64_t key) {
        if ((size_ + 1) * 2 > keys_.size()) resize(keys_.size() * 2);
        return place(key);
    }

  private:
    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    bool place(std::uint64_t key) {
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t i = slot(key);; i = (i + 1) & mask) {
            if (!used_[i]) {
                used_[i] = 1;
                keys_[i] = key;
                ++size_;
                return true;
            }
            if (keys_[i] == key) return false;
        }
    }
    void resize(std::size_t capacity) {
        std::vector<std::uint64_t> old_keys = std::move(keys_);
        std::vector<unsigned char> old_used = std::move(used_);
        keys_.assign(capacity, 0);
        used_.assign(capacity, 0);
        shift_ = 64 - std::countr_zero(capacity);
        size_ = 0;
        for (std::size_t i = 0; i < old_keys.size(); ++i)
            if (old_used[i]) place(old_keys[i]);
    }

    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> used_;
    std::size_t size_ = 0;
    int shift_ = 60;
};

// ---- order statistics

// Unsigned keys in the order of the values (no NaN).
template <class T> std::uint64_t order_key(T value) {
    if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits >> 63) ? ~bits : (bits | (1ull << 63));
    } else if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits >> 31) ? ~bits : (bits | (1u << 31));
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

// The values at `ranks` (ascending, distinct, each below the number of
// non-NaN values) of the sorted non-NaN values, keys in [low, high]: a
// histogram of the keys finds the bucket of each rank, and only those buckets'
// values are selected from.
template <class T>
std::vector<T> order_statistics(const Column& column, std::span<const std::int64_t> ranks,
                                std::uint64_t low, std::uint64_t high) {
    constexpr std::uint64_t max_buckets = 1u << 16;
    int shift = 0;
    while (((high - low) >> shift) >= max_buckets) ++shift;
    const std::size_t buckets = static_cast<std::size_t>((high - low) >> shift) + 1;
    auto bucket_of = [&](T value) {
        return static_cast<std::size_t>((order_key(value) - low) >> shift);
    };

    std::vector<std::int64_t> histogram(buckets, 0);
    for (std::int64_t i = 0; i < column.length; ++i) {
        const T value = load<T>(column, i);
        if (!is_nan(value)) ++histogram[bucket_of(value)];
    }

    std::vector<std::size_t> rank_bucket(ranks.size());
    std::vector<std::int64_t> rank_offset(ranks.size());
    std::int64_t before = 0;
    std::size_t bucket = 0;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        while (before + histogram[bucket] <= ranks[r]) before += histogram[bucket++];
        rank_bucket[r] = bucket;
        rank_offset[r] = ranks[r] - before;
    }

    std::vector<T> result(ranks.size());
    if (shift == 0) { // every bucket holds one key
        for (std::size_t r = 0; r < ranks.size(); ++r)
            result[r] = from_order_key<T>(low + rank_bucket[r]);
        return result;
    }

    std::vector<std::int32_t> slot(buckets, -1);
    std::vector<std::vector<T>> held;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        if (slot[rank_bucket[r]] >= 0) continue;
        slot[rank_bucket[r]] = static_cast<std::int32_t>(held.size());
        held.emplace_back().reserve(static_cast<std::size_t>(histogram[rank_bucket[r]]));
    }
    for (std::int64_t i = 0; i < column.length; ++i) {
        const T value = load<T>(column, i);
        if (is_nan(value)) continue;
        const std::int32_t s = slot[bucket_of(value)];
        if (s >= 0) held[static_cast<std::size_t>(s)].push_back(value);
    }
    // Ranks of one bucket come in ascending order: each selection leaves the
    // next rank's value to the right of the previous one.
    std::vector<std::int64_t> done(held.size(), 0);
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        const auto s = static_cast<std::size_t>(slot[rank_bucket[r]]);
        std::vector<T>& values = held[s];
        auto nth = values.begin() + rank_offset[r];
        std::nth_element(values.begin() + done[s], nth, values.end());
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
        diff = static_cast<double>(static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a))));
    }
    if (t >= 0.5) return static_cast<double>(b) - diff * (1.0 - t);
    return static_cast<double>(a) + diff * t;
}

template <class T>
bool percentiles_of(const Column& column, std::span<const double> points, std::vector<double>& out) {
    std::int64_t count = 0;
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    for (std::int64_t i = 0; i < column.length; ++i) {
        const T value = load<T>(column, i);
        if constexpr (floating<T>) {
            if (value != value) continue;
            if (std::isinf(value) || (value == 0 && std::signbit(value))) return false;
        }
        ++count;
        const std::uint64_t key = order_key(value);
        low = std::min(low, key);
        high = std::max(high, key);
    }
    if (count == 0) return false;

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
        if (virtual_index >= last) point.previous = point.next = count - 1;
        else if (virtual_index < 0) point.previous = point.next = 0;
        else point.previous = static_cast<std::int64_t>(floor), point.next = point.previous + 1;
        at.push_back(point);
        ranks.push_back(point.previous);
        ranks.push_back(point.next);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<T> values = order_statistics<T>(column, ranks, low, high);
    auto value_at = [&](std::int64_t rank) {
        return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };

    out.clear();
    for (const Point& point : at) {
        const double result = interpolate<T>(value_at(point.previous), value_at(point.next), point.gamma);
        if (!std::isfinite(result)) return false;
        out.push_back(result);
    }
    return true;
}

// Number of edges below `value` (edges non-decreasing, value not NaN).
inline std::size_t rank_of(double value, std::span<const double> edges) {
    if (edges.size() <= 32) {
        std::size_t rank = 0;
        for (double edge : edges) rank += value > edge;
        return rank;
    }
    return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), value) - edges.begin());
}

} // namespace

Scalar scalar_at(const Column& column, std::int64_t row) {
    return visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        const T value = load<T>(column, row);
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

Distinct distinct_values(const Column& column, std::int64_t limit) {
    Distinct out;
    visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        KeySet seen;
        bool nan_seen = false;
        for (std::int64_t i = 0; i < column.length && out.count <= limit; ++i) {
            const T value = load<T>(column, i);
            if (is_nan(value)) {
                if (!nan_seen) nan_seen = true, ++out.count;
            } else if (seen.insert(distinct_key(value))) {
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

bool percentiles(const Column& column, std::span<const double> points, std::vector<double>& out) {
    if (column.kind == Kind::boolean) return false;
    return visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>) return false;
        else return percentiles_of<T>(column, points, out);
    });
}

void tally_bins(const Column& column, const Column& target, std::span<const double> edges,
                Tally& null_bin, std::vector<Tally>& bins) {
    // Row counts by the number of edges a value exceeds: bin j holds the
    // values above exactly j + 1 edges; 0 and all edges are outside every bin.
    std::vector<Tally> by_rank(edges.size() + 1);
    null_bin = {};
    visit(column.kind, [&](auto column_tag) {
        using X = decltype(column_tag);
        visit(target.kind, [&](auto target_tag) {
            using Y = decltype(target_tag);
            for (std::int64_t i = 0; i < column.length; ++i) {
                const std::int64_t event = is_event(load<Y>(target, i));
                const X value = load<X>(column, i);
                Tally& tally = is_nan(value) ? null_bin : by_rank[rank_of(as_double(value), edges)];
                ++tally.rows;
                tally.events += event;
            }
        });
    });
    bins.assign(edges.size() > 1 ? edges.size() - 1 : 0, Tally{});
    for (std::size_t j = 0; j < bins.size(); ++j) bins[j] = by_rank[j + 1];
}

void tally_codes(std::span<const std::int32_t> codes, const Column& target, Tally& null_bin,
                 std::vector<Tally>& per_code) {
    null_bin = {};
    for (Tally& tally : per_code) tally = {};
    visit(target.kind, [&](auto target_tag) {
        using Y = decltype(target_tag);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const std::int64_t event = is_event(load<Y>(target, static_cast<std::int64_t>(i)));
            Tally& tally = codes[i] < 0 ? null_bin : per_code[static_cast<std::size_t>(codes[i])];
            ++tally.rows;
            tally.events += event;
        }
    });
}

} // namespace builder::kernels
