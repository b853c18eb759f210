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
#include <numeric>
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

// Unsigned keys in the order of the values (no NaN). -0.0 comes just before
// 0.0: one valid order of values numpy holds equal.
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

// Radix select over the keys: a first pass counts the keys per bucket of
// their top bits (or of the range the integers span), and each later pass
// looks only at the buckets holding a wanted rank: it gathers a small
// bucket's keys to select from, or counts a large one's keys by their next
// bits. Memory per call stays below a few MiB whatever the column, and a
// column whose values are spread needs two passes.
//
// Nothing read in one pass is trusted in the next: another thread may write
// into the column meanwhile. Every pass checks that each bucket still holds
// as many keys as the previous pass counted there, and gives up (false)
// otherwise.
constexpr int radix_bits = 16;
// The first pass counts by up to four more bits on long columns, so that
// the buckets of a spread column stay small enough to gather.
constexpr int first_bits_most = radix_bits + 4;
int first_bits(std::int64_t rows) {
    const int bits = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(rows))) - 5;
    return std::clamp(bits, radix_bits, first_bits_most);
}
// A bucket of at most this many keys is gathered; a larger one is counted
// by its next bits.
constexpr std::int64_t gather_limit = std::int64_t{1} << 16;
// Keys gathered, and buckets counted, in one pass at most.
constexpr std::int64_t gather_budget = std::int64_t{1} << 17;
constexpr int refine_budget = 4;

// Buckets (key - low) >> shift, `size` of them; keys outside land in
// bucket `size`.
struct Bucketing {
    std::uint64_t low = 0;
    int shift = 0;
    std::size_t size = 0;
    std::size_t operator()(std::uint64_t key) const {
        const std::uint64_t bucket = (key - low) >> shift;
        return key < low || bucket >= size ? size : static_cast<std::size_t>(bucket);
    }
};

// The first pass: keys per bucket, and what numpy's arithmetic needs to know
// of the zeros.
struct FirstPass {
    Bucketing bucket;
    int route_shift = 0;    // later passes route keys by bucket >> route_shift
    std::uint64_t high = 0; // the highest key of the last bucket
    std::vector<std::uint32_t> counts;
    std::int64_t count = 0; // non-NaN values
    bool negative_zero = false, positive_zero = false;
};

// Floats: buckets by the top bits of the key (sign, exponent, leading
// mantissa bits), which spread any data; NaN is counted apart.
template <class T> void float_pass(const Rows<T>& rows, FirstPass& first) {
    constexpr int key_bits = 8 * sizeof(T);
    const int bits = first_bits(rows.size());
    const std::size_t nan_bucket = std::size_t{1} << bits;
    first.bucket = {0, key_bits - bits, nan_bucket};
    first.route_shift = bits - radix_bits;
    first.high = key_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << key_bits) - 1;
    first.counts.assign(nan_bucket + 1, 0);
    std::uint32_t* counts = first.counts.data();
    const int shift = first.bucket.shift;
    const std::uint64_t negative_zero = order_key(T(-0.0)), positive_zero = order_key(T(0.0));
    bool negative = false, positive = false;
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const T value = rows[i];
        const std::uint64_t key = order_key(value);
        negative |= key == negative_zero;
        positive |= key == positive_zero;
        ++counts[value != value ? nan_bucket : static_cast<std::size_t>(key >> shift)];
    }
    first.counts.pop_back();
    first.negative_zero = negative;
    first.positive_zero = positive;
    for (std::uint32_t n : first.counts)
        first.count += n;
}

// Integers: the range the values span, then buckets over it. False when a
// value left that range in between.
template <class T> bool integer_pass(const Rows<T>& rows, FirstPass& first) {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t key = order_key(rows[i]);
        low = std::min(low, key);
        high = std::max(high, key);
    }
    if (rows.size() == 0) return true;
    const int bits = first_bits(rows.size());
    const int shift = std::max(0, static_cast<int>(std::bit_width(high - low)) - bits);
    const Bucketing bucket{low, shift, static_cast<std::size_t>((high - low) >> shift) + 1};
    first.bucket = bucket;
    first.route_shift = bits - radix_bits;
    first.high = high;
    first.counts.assign(bucket.size + 1, 0); // the last: outside the range
    std::uint32_t* counts = first.counts.data();
    for (std::int64_t i = 0; i < rows.size(); ++i)
        ++counts[bucket(order_key(rows[i]))];
    if (first.counts.back() != 0) return false;
    first.counts.pop_back();
    first.count = rows.size();
    return true;
}

// Keys [low, high] holding the ranks [first_rank, end_rank) of the wanted
// ones, `count` keys as the last pass found.
struct Cell {
    std::uint64_t low, high;
    std::int64_t count;
    std::size_t first_rank, end_rank;
    std::size_t bucket; // of the first pass, which routes keys to cells
    // This pass: gathered from `at` in the gathered keys, or counted from
    // `at` in the counts, by (key - low) >> shift.
    bool gathered = false;
    int shift = 0;
    std::size_t at = 0;
    std::int64_t seen = 0;
    std::uint64_t min = ~std::uint64_t{0}, max = 0;
    // A counted cell also counts the keys equal to one of its keys, and
    // those below it in its sub-bucket: a value most rows repeat is found
    // in one pass, whatever lies close to it.
    std::uint64_t pivot = 0;
    std::size_t pivot_sub = ~std::size_t{0}; // none
    std::int64_t equal = 0, below = 0;
};

// A key in [low, high] from the first rows, if one is there.
template <class T>
bool sample_key(const Rows<T>& rows, std::uint64_t low, std::uint64_t high, std::uint64_t& key) {
    const std::int64_t most = std::min<std::int64_t>(rows.size(), gather_limit);
    for (std::int64_t i = 0; i < most; ++i) {
        const T value = rows[i];
        if (is_nan(value)) continue;
        key = order_key(value);
        if (key >= low && key <= high) return true;
    }
    return false;
}

// One pass over the column for the cells `active` (in key order): gathers
// or counts their keys. `route[b >> route_shift]` is the first active cell
// routed from bucket b of the first pass (or -1), `run_end[c]` the end of
// the cells routed alike, `lows[c]` the lowest key of cell c.
template <class T>
void cell_pass(const Rows<T>& rows, const Bucketing bucket, int route_shift,
               const std::int32_t* route, const std::uint32_t* run_end, const std::uint64_t* lows,
               std::span<Cell> active, std::uint64_t* gathered, std::uint32_t* counted) {
    Cell* cells = active.data();
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const T value = rows[i];
        if (is_nan(value)) continue;
        const std::uint64_t key = order_key(value);
        const std::size_t b = bucket(key);
        if (b == bucket.size || route[b >> route_shift] < 0) continue;
        // The last cell of the run starting at or below the key (a search
        // without branches: keys fall anywhere among the cells).
        std::size_t at = static_cast<std::size_t>(route[b >> route_shift]);
        for (std::size_t length = run_end[at] - at; length > 1;) {
            const std::size_t half = length / 2;
            at = lows[at + half] <= key ? at + half : at;
            length -= half;
        }
        Cell* const cell = cells + at;
        if (key < cell->low || key > cell->high) continue;
        if (cell->gathered) {
            if (cell->seen < cell->count)
                gathered[cell->at + static_cast<std::size_t>(cell->seen)] = key;
            ++cell->seen;
        } else {
            // (the counts give the keys seen; the bounds change rarely, so
            // testing before storing keeps a heavy tie's keys independent)
            const auto sub = static_cast<std::size_t>((key - cell->low) >> cell->shift);
            ++counted[cell->at + sub];
            if (sub == cell->pivot_sub) {
                if (key == cell->pivot)
                    ++cell->equal;
                else if (key < cell->pivot)
                    ++cell->below;
            }
            if (key < cell->min) cell->min = key;
            if (key > cell->max) cell->max = key;
        }
    }
}

// The keys at `ranks` (ascending, distinct, below first.count) of the sorted
// non-NaN values, or false when the column changed under the passes.
template <class T>
bool order_statistics(const Rows<T>& rows, FirstPass& first, std::span<const std::int64_t> ranks,
                      std::vector<std::uint64_t>& keys) {
    keys.assign(ranks.size(), 0);
    std::vector<std::int64_t> offset(ranks.size()); // within the rank's cell
    std::vector<Cell> cells;
    {
        const Bucketing bucket = first.bucket;
        const std::vector<std::uint32_t>& counts = first.counts;
        std::int64_t before = 0;
        std::size_t b = 0;
        for (std::size_t r = 0; r < ranks.size(); ++r) {
            while (before + counts[b] <= ranks[r])
                before += counts[b++];
            offset[r] = ranks[r] - before;
            if (!cells.empty() && cells.back().bucket == b) {
                cells.back().end_rank = r + 1;
                continue;
            }
            const std::uint64_t low = bucket.low + (std::uint64_t{b} << bucket.shift);
            const std::uint64_t span = (std::uint64_t{1} << bucket.shift) - 1;
            cells.push_back({low, low + std::min(span, first.high - low), counts[b], r, r + 1, b});
        }
        first.counts = {};
    }

    std::vector<std::int32_t> route;
    std::vector<std::uint32_t> run_end, counted;
    std::vector<std::uint64_t> gathered, lows;
    std::vector<Cell> active, next;
    while (!cells.empty()) {
        // One key left in a cell: its ranks are found. Of the rest, as many
        // as the budgets allow take this pass; the others wait for the next.
        std::int64_t gathering = 0, counting = 0;
        int refining = 0;
        active.clear();
        next.clear();
        for (const Cell& cell : cells) {
            if (cell.low == cell.high) {
                for (std::size_t r = cell.first_rank; r < cell.end_rank; ++r)
                    keys[r] = cell.low;
            } else if (cell.count <= gather_limit && gathering + cell.count <= gather_budget) {
                active.push_back(cell);
                active.back().gathered = true;
                active.back().at = static_cast<std::size_t>(gathering);
                gathering += cell.count;
            } else if (cell.count > gather_limit && refining < refine_budget) {
                active.push_back(cell);
                Cell& refined = active.back();
                refined.shift = std::max(0, static_cast<int>(std::bit_width(cell.high - cell.low)) -
                                                radix_bits);
                refined.at = static_cast<std::size_t>(counting);
                if (sample_key(rows, cell.low, cell.high, refined.pivot))
                    refined.pivot_sub =
                        static_cast<std::size_t>((refined.pivot - cell.low) >> refined.shift);
                counting += static_cast<std::int64_t>((cell.high - cell.low) >> refined.shift) + 1;
                ++refining;
            } else {
                next.push_back(cell);
            }
        }
        if (active.empty()) break;

        const int route_shift = first.route_shift;
        if (route.empty()) route.assign(((first.bucket.size - 1) >> route_shift) + 1, -1);
        run_end.assign(active.size(), 0);
        for (std::size_t c = active.size(); c-- > 0;) {
            const bool last_of_bucket =
                c + 1 == active.size() ||
                active[c + 1].bucket >> route_shift != active[c].bucket >> route_shift;
            run_end[c] = last_of_bucket ? static_cast<std::uint32_t>(c + 1) : run_end[c + 1];
            route[active[c].bucket >> route_shift] = static_cast<std::int32_t>(c);
        }
        gathered.assign(static_cast<std::size_t>(gathering), 0);
        counted.assign(static_cast<std::size_t>(counting), 0);
        lows.clear();
        for (const Cell& cell : active)
            lows.push_back(cell.low);
        cell_pass<T>(rows, first.bucket, route_shift, route.data(), run_end.data(), lows.data(),
                     active, gathered.data(), counted.data());
        for (const Cell& cell : active)
            route[cell.bucket >> route_shift] = -1;

        for (Cell& cell : active) {
            if (!cell.gathered) {
                const auto sub = counted.begin() + static_cast<std::ptrdiff_t>(cell.at);
                const std::uint64_t subs = ((cell.high - cell.low) >> cell.shift) + 1;
                cell.seen =
                    std::accumulate(sub, sub + static_cast<std::ptrdiff_t>(subs), std::int64_t{0});
            }
            if (cell.seen != cell.count) return false;
            if (cell.gathered) {
                // Ranks of one cell come in ascending order: each selection
                // leaves the next rank's key to the right of the previous one.
                const auto begin = gathered.begin() + static_cast<std::ptrdiff_t>(cell.at);
                const auto end = begin + static_cast<std::ptrdiff_t>(cell.count);
                auto done = begin;
                for (std::size_t r = cell.first_rank; r < cell.end_rank; ++r) {
                    const auto nth = begin + static_cast<std::ptrdiff_t>(offset[r]);
                    std::nth_element(done, nth, end);
                    keys[r] = *nth;
                    done = nth;
                }
                continue;
            }
            if (cell.min == cell.max) { // one value repeated, as heavy ties give
                for (std::size_t r = cell.first_rank; r < cell.end_rank; ++r)
                    keys[r] = cell.min;
                continue;
            }
            // A rank among the keys equal to the pivot is found; each other
            // rank's sub-bucket becomes a cell, narrowed to the keys seen.
            const std::uint32_t* sub = counted.data() + cell.at;
            std::int64_t pivots_from = -1;
            if (cell.pivot_sub != ~std::size_t{0})
                pivots_from =
                    std::accumulate(sub, sub + cell.pivot_sub, std::int64_t{0}) + cell.below;
            const std::uint64_t span = (std::uint64_t{1} << cell.shift) - 1;
            std::int64_t before = 0;
            std::size_t j = 0, made = 0;
            bool any = false;
            for (std::size_t r = cell.first_rank; r < cell.end_rank; ++r) {
                if (offset[r] >= pivots_from && offset[r] < pivots_from + cell.equal) {
                    keys[r] = cell.pivot;
                    continue;
                }
                while (before + sub[j] <= offset[r])
                    before += sub[j++];
                offset[r] -= before;
                if (any && made == j) {
                    next.back().end_rank = r + 1;
                    continue;
                }
                const std::uint64_t low = cell.low + (std::uint64_t{j} << cell.shift);
                const std::uint64_t high = low + std::min(span, cell.high - low);
                next.push_back({std::max(low, cell.min), std::min(high, cell.max), sub[j], r, r + 1,
                                cell.bucket});
                made = j;
                any = true;
            }
        }
        // The cells in key order again (each refined cell's parts lie where
        // it lay).
        std::sort(next.begin(), next.end(),
                  [](const Cell& a, const Cell& b) { return a.first_rank < b.first_rank; });
        std::swap(cells, next);
    }
    return true;
}

// numpy's _lerp for two elements of the array's type and a float64 weight:
// the difference in the element type (wrapping for integers), the rest in
// float64, the second form where t >= 0.5.
struct Lerp {
    double diff, low_product, high_product, result;
};
template <class T> Lerp lerp(T a, T b, double t) {
    Lerp step;
    if constexpr (floating<T>) {
        const T d = b - a;
        step.diff = d;
    } else {
        using U = std::make_unsigned_t<T>;
        step.diff = static_cast<double>(
            static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a))));
    }
    step.low_product = step.diff * t;
    step.high_product = step.diff * (1.0 - t);
    step.result = t >= 0.5 ? static_cast<double>(b) - step.high_product
                           : static_cast<double>(a) + step.low_product;
    return step;
}

// Whether a step of numpy's _lerp on these values raises a floating-point
// exception that numpy reports: an invalid operation or an overflow (a
// non-finite operand or result) or an underflow of a product. Conservative:
// it may say so where numpy stays silent.
template <class T> bool signals(T a, T b, double t, const Lerp& step) {
    auto underflows = [](double x, double y, double product) {
        return x != 0 && y != 0 && std::fabs(product) < std::numeric_limits<double>::min();
    };
    const double sum = static_cast<double>(a) + step.low_product,
                 difference = static_cast<double>(b) - step.high_product;
    return !std::isfinite(static_cast<double>(a)) || !std::isfinite(static_cast<double>(b)) ||
           !std::isfinite(step.diff) || !std::isfinite(sum) || !std::isfinite(difference) ||
           underflows(step.diff, t, step.low_product) ||
           underflows(step.diff, 1.0 - t, step.high_product);
}

template <class T> bool bit_equal(T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
bool percentiles_of(const Column& column, std::span<const double> points, Percentiles& out) {
    const Rows<T> rows(column);
    // Counters are 32 bits wide.
    if (rows.size() >= (std::int64_t{1} << 32)) return false;
    FirstPass first;
    if constexpr (floating<T>)
        float_pass(rows, first);
    else if (!integer_pass(rows, first))
        return false;
    const std::int64_t count = first.count;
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
    std::vector<std::uint64_t> keys;
    if (!order_statistics<T>(rows, first, ranks, keys)) return false;
    auto value_at = [&](std::int64_t rank) {
        const auto r = std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin();
        return from_order_key<T>(keys[static_cast<std::size_t>(r)]);
    };

    // Where the column holds both zeros, numpy's partition may leave either
    // at a rank of the zeros: the result must come out alike for each.
    const bool either_zero = first.negative_zero && first.positive_zero;
    out = Percentiles{};
    for (const Point& point : at) {
        const T a = value_at(point.previous), b = value_at(point.next);
        const Lerp step = lerp<T>(a, b, point.gamma);
        if (either_zero && (a == 0 || b == 0)) {
            for (const T a_zero : {T(-0.0), T(0.0)})
                for (const T b_zero : {T(-0.0), T(0.0)}) {
                    const T a_as = a == 0 ? a_zero : a;
                    const T b_as = point.previous == point.next ? a_as : b == 0 ? b_zero : b;
                    if (!bit_equal(lerp<T>(a_as, b_as, point.gamma).result, step.result))
                        return false;
                }
        }
        out.values.push_back(step.result);
        out.signals |= signals<T>(a, b, point.gamma, step);
        out.previous.push_back(static_cast<double>(a));
        out.next.push_back(static_cast<double>(b));
        out.gamma.push_back(point.gamma);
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
        const std::size_t slot =
            code[i] < 0 ? null_slot : std::min(static_cast<std::size_t>(code[i]), null_slot + 1);
        ++counts[Lanes::at(i, slots, slot, is_event(targets[i]))];
    }
}

// One element as a Scalar, as tolist() would give it.
template <class T> Scalar scalar_of(T value) {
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
}

} // namespace

Scalar scalar_at(const Column& column, std::int64_t row) {
    return visit(column.kind,
                 [&](auto tag) { return scalar_of(Rows<decltype(tag)>(column)[row]); });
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
                out.first_values.push_back(scalar_of(value));
            }
        }
    });
    if (out.count > limit) {
        out.count = limit + 1;
        out.first_values.clear();
    }
    return out;
}

HOT_LOOP bool percentiles(const Column& column, std::span<const double> points, Percentiles& out) {
    return visit(column.kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>)
            return false; // numpy cannot subtract booleans
        else
            return percentiles_of<T>(column, points, out);
    });
}

bool unique_sorted(std::vector<double>& values) {
    bool nan = false, negative_zero = false, positive_zero = false;
    double first_nan = 0;
    for (double value : values) {
        if (value != value) {
            if (nan && !bit_equal(value, first_nan)) return false;
            nan = true;
            first_nan = value;
        } else if (value == 0) {
            (std::signbit(value) ? negative_zero : positive_zero) = true;
        }
    }
    if (negative_zero && positive_zero) return false;
    std::erase_if(values, [](double value) { return value != value; });
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (nan) values.push_back(first_nan);
    return true;
}

HOT_LOOP bool tally_bins(const Column& column, const Column& target, std::span<const double> edges,
                         Tally& null_bin, std::vector<Tally>& bins) {
    if (column.length != target.length) return false;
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
    return true;
}

HOT_LOOP bool tally_codes(std::span<const std::int32_t> codes, const Column& target,
                          Tally& null_bin, std::vector<Tally>& per_code) {
    if (static_cast<std::int64_t>(codes.size()) != target.length) return false;
    // A code beyond per_code lands in the slot after the null one.
    const std::size_t null_slot = per_code.size();
    Lanes lanes(null_slot + 2);
    visit(target.kind, [&](auto target_tag) {
        tally_code_rows(codes, Rows<decltype(target_tag)>(target), null_slot, lanes);
    });
    const std::vector<Tally> by_slot = lanes.totals();
    if (by_slot[null_slot + 1].rows != 0) return false;
    null_bin = by_slot[null_slot];
    for (std::size_t code = 0; code < null_slot; ++code)
        per_code[code] = by_slot[code];
    return true;
}

} // namespace builder::kernels
