#include "builder/kernels/binning.hpp"
#include "builder/kernels/elements.hpp"
#include "builder/kernels/pages.hpp"

// Each typed loop is a function of its own with everything it calls inlined:
// small enough for the compiler to keep its state in registers (flattening
// whole entry points, every element type at once, halved the speed of some
// loops). A sanitizer build does without: instrumented, flattened bodies take
// long to compile.
#if defined(ULMOREX_SANITIZE)
#define HOT_LOOP
#else
#define HOT_LOOP [[gnu::flatten, gnu::noinline]]
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace builder::kernels {
namespace {

using namespace elements;

// ---- distinct values

// Keys equal exactly when pandas' hash tables hold two values equal
// (NaNs are handled before).
template <class T> std::uint64_t distinct_key(T value) {
    if constexpr (floating<T>) {
        const double d = value;
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // -0.0 and 0.0 are one value (a select, not a branch: zeros come
        // anywhere)
        return bits & (std::uint64_t{0} - static_cast<std::uint64_t>(d != 0));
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

// Selection: one pass counts the keys per bucket of their top bits (or of
// the range the integers span); a second pass gathers the keys of the
// buckets holding a wanted rank into a private buffer, where nth_element
// finds each rank. That is all: a column whose keys crowd into one bucket
// gathers most of itself, which costs memory, not a wrong answer.
//
// Nothing read in one pass is trusted in the next (another thread may write
// into the column meanwhile): the second pass must find in each bucket as
// many keys as the first counted there, and every answer is certified by
// counting, from the second pass's reading alone (see order_statistics).
// A column of fewer rows than small_rows takes fewer buckets: any gather of
// its keys is small, and a histogram of 2^16 counts would cost more than
// reading it.
constexpr int fewest_bits = 16, most_bits = 20, fewest_small_bits = 8;
constexpr std::int64_t small_rows = std::int64_t{1} << 16;
int first_bits(std::int64_t rows) {
    const int width = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(rows)));
    if (rows < small_rows) return std::max(fewest_small_bits, width - 4);
    return std::clamp(width - 5, fewest_bits, most_bits);
}

// Memory for gathered keys, shared by all calls running at once: small
// gathers draw on a common budget, and a larger one (a column whose keys
// crowd into few buckets: a private copy of much of it) waits for one of a
// few places, so that such copies cost a column or two at a time, not one
// per thread. Neither kind waits on the other.
class GatherBudget {
  public:
    static constexpr std::size_t small_keys = std::size_t{1} << 18; // a small gather: 2 MiB at most
    static constexpr std::size_t small_budget = std::size_t{1} << 21; // 16 MiB in all
    static constexpr int large_places = 2;
    static GatherBudget& shared() {
        static GatherBudget budget;
        return budget;
    }
    void acquire(std::size_t keys) {
        std::unique_lock lock(mutex_);
        if (keys <= small_keys) {
            free_.wait(lock, [&] { return small_used_ + keys <= small_budget; });
            small_used_ += keys;
        } else {
            free_.wait(lock, [&] { return large_running_ < large_places; });
            ++large_running_;
        }
    }
    void release(std::size_t keys) {
        {
            std::lock_guard lock(mutex_);
            if (keys <= small_keys)
                small_used_ -= keys;
            else
                --large_running_;
        }
        free_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::size_t small_used_ = 0;
    int large_running_ = 0;
};

class Gathered {
  public:
    // Room for `size` keys, once the budget has room for them.
    explicit Gathered(std::size_t size) : size_(size) {
        GatherBudget::shared().acquire(size_);
        try {
            keys_.resize(size_);
        } catch (...) {
            GatherBudget::shared().release(size_);
            throw;
        }
    }
    ~Gathered() { GatherBudget::shared().release(size_); }
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    PageVector<std::uint64_t>& keys() { return keys_; }

  private:
    std::size_t size_;
    PageVector<std::uint64_t> keys_;
};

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

// Keys that may be heavy ties: those of at least 1/64 of a sample spread
// over the column, the most frequent first. The first pass counts them, so
// that a bucket holding one needs no copy of its rows (only sizes the
// gathers: the second pass counts them again).
constexpr std::size_t heavy_most = 4;
struct Heavy {
    std::size_t count = 0;
    std::uint64_t keys[heavy_most] = {};
    std::int64_t rows[heavy_most] = {};
};

template <class T> Heavy heavy_candidates(const Rows<T> rows) {
    Heavy heavy;
    constexpr std::int64_t sample = 4096;
    // a shorter column crowds no bucket beyond a small gather
    if (rows.size() <= static_cast<std::int64_t>(GatherBudget::small_keys)) return heavy;
    std::vector<std::uint64_t> keys;
    keys.reserve(sample);
    const std::int64_t step = rows.size() / sample;
    for (std::int64_t j = 0; j < sample; ++j) {
        const T value = rows[j * step];
        if (!is_nan(value)) keys.push_back(order_key(value));
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::size_t, std::uint64_t>> runs;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i])
            ++j;
        if (j - i >= static_cast<std::size_t>(sample / 64)) runs.emplace_back(j - i, keys[i]);
        i = j;
    }
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& run : runs)
        if (heavy.count < heavy_most) heavy.keys[heavy.count++] = run.second;
    // unused places repeat a key (their counts are not read)
    for (std::size_t h = heavy.count; h < heavy_most && heavy.count > 0; ++h)
        heavy.keys[h] = heavy.keys[0];
    return heavy;
}

// The rows of each candidate, counted in registers rather than memory, so
// that no row waits on another's increment.
struct HeavyCounts {
    std::uint64_t key[heavy_most];
    std::int64_t rows[heavy_most] = {};
    explicit HeavyCounts(const Heavy& heavy) { std::copy(heavy.keys, heavy.keys + heavy_most, key); }
    [[gnu::always_inline]] void add(std::uint64_t k) {
        for (std::size_t h = 0; h < heavy_most; ++h)
            rows[h] += k == key[h];
    }
    void into(Heavy& heavy) const {
        for (std::size_t h = 0; h < heavy.count; ++h)
            heavy.rows[h] = rows[h];
    }
};

// The first pass: keys per bucket, the heavy candidates' rows, and what
// numpy's arithmetic needs to know of the zeros.
struct FirstPass {
    Bucketing bucket;
    PageVector<std::uint32_t> counts; // one per bucket
    std::int64_t count = 0;            // non-NaN values
    bool negative_zero = false, positive_zero = false;
    Heavy heavy;
};

// Floats: buckets by the top bits of the key (sign, exponent, leading
// mantissa bits), which spread any data; NaN is counted apart.
template <bool CountsHeavy, class T> HOT_LOOP void float_pass(const Rows<T> rows, FirstPass& first) {
    constexpr int key_bits = 8 * sizeof(T);
    const int bits = first_bits(rows.size());
    const std::size_t nan_bucket = std::size_t{1} << bits;
    first.bucket = {0, key_bits - bits, nan_bucket};
    first.counts.assign(nan_bucket + 1, 0);
    std::uint32_t* counts = first.counts.data();
    const int shift = first.bucket.shift;
    const std::uint64_t negative_zero = order_key(T(-0.0)), positive_zero = order_key(T(0.0));
    bool negative = false, positive = false;
    HeavyCounts heavy(first.heavy);
    // (key >> shift < nan_bucket already, the key having key_bits bits; the
    // mask makes it plain)
    auto bucket_of = [&](std::uint64_t key) {
        return static_cast<std::size_t>(key >> shift) & (nan_bucket - 1);
    };
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const T value = rows[i];
        const std::uint64_t key = order_key(value);
        negative |= key == negative_zero;
        positive |= key == positive_zero;
        ++counts[value != value ? nan_bucket : bucket_of(key)];
        // (a NaN's key is no candidate's: those are keys of numbers)
        if constexpr (CountsHeavy) heavy.add(key);
    }
    heavy.into(first.heavy);
    first.counts.pop_back();
    first.negative_zero = negative;
    first.positive_zero = positive;
    for (std::uint32_t n : first.counts)
        first.count += n;
}

// Integers: the range the values span, then buckets over it (at most 2^16:
// counts that stay in a fast cache, where a uniform column's rows land at
// random). False when a value left that range in between.
constexpr int most_integer_bits = 16;
template <bool CountsHeavy, class T> HOT_LOOP bool integer_pass(const Rows<T> rows, FirstPass& first) {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t key = order_key(rows[i]);
        low = std::min(low, key);
        high = std::max(high, key);
    }
    if (rows.size() == 0) return true;
    const int bits = std::min(first_bits(rows.size()), most_integer_bits);
    const int shift = std::max(0, static_cast<int>(std::bit_width(high - low)) - bits);
    const Bucketing bucket{low, shift, static_cast<std::size_t>((high - low) >> shift) + 1};
    first.bucket = bucket;
    first.counts.assign(bucket.size + 1, 0); // the last: outside the range
    std::uint32_t* counts = first.counts.data();
    HeavyCounts heavy(first.heavy);
    for (std::int64_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t key = order_key(rows[i]);
        ++counts[bucket(key)];
        if constexpr (CountsHeavy) heavy.add(key);
    }
    heavy.into(first.heavy);
    if (first.counts.back() != 0) return false;
    first.counts.pop_back();
    first.count = rows.size();
    return true;
}

template <class T> bool first_pass(const Rows<T> rows, FirstPass& first) {
    first.heavy = heavy_candidates(rows);
    const bool heavy = first.heavy.count > 0;
    if constexpr (floating<T>) {
        heavy ? float_pass<true>(rows, first) : float_pass<false>(rows, first);
        return true;
    } else {
        return heavy ? integer_pass<true>(rows, first) : integer_pass<false>(rows, first);
    }
}

// A bucket holding a wanted rank. Its keys are gathered in the second pass
// into [start, start + count) of a shared buffer, but for its pivot, where it
// has one: the bucket's only key (a bucket one key wide) or a heavy
// candidate's, counted, not gathered.
struct Group {
    std::size_t bucket = 0;
    std::int64_t start = 0, count = 0;
    bool has_pivot = false;
    std::uint64_t pivot = 0;
    std::int64_t pivots = 0; // rows holding the pivot, as the second pass read them
};

// Where the second pass puts the keys it reads, one entry per group and one
// for the rows of no group: the next place to fill, and the group's spare
// place just after its keys, where any key beyond `count` goes.
struct Cursors {
    std::vector<std::int64_t> next, spare;
    std::vector<std::uint64_t> pivot, has_pivot; // has_pivot: 1 or 0
};

// The second pass: each row's slot, 2g + 1 in the bucket of group g, 2g
// between the buckets of groups g - 1 and g, looked up by its bucket in
// `slot_of` (one entry per bucket, and one after them for keys outside the
// bucketing: `outside`, even); NaN rows in slot `nan_slot`, even. The
// narrowest entries that hold every slot keep the map in a fast cache. Rows
// are counted per slot in four lanes (consecutive rows in different lanes),
// so that runs of one slot do not wait on their own increments. A group's
// keys but its pivot's are gathered (the pivot's rows, however many, are
// counted in their slot), after a branch on the slot only where groups'
// rows are rare (`Rare`), where it is well predicted.
template <bool Rare, class Slot, class T>
HOT_LOOP void file_rows(const Rows<T> rows, const Bucketing bucket, const PageVector<Slot>& slot_of,
                        Cursors& cursors, std::uint64_t* gathered, std::int64_t* lanes,
                        std::size_t slots, std::size_t nan_slot) {
    const Slot* map = slot_of.data();
    const std::size_t last = slot_of.size() - 1; // bucket() gives at most bucket.size
    std::int64_t* const next = cursors.next.data();
    const std::int64_t* const spare = cursors.spare.data();
    const std::uint64_t* const pivot = cursors.pivot.data();
    const std::uint64_t* const has_pivot = cursors.has_pivot.data();
    const std::size_t no_group = cursors.next.size() - 1;
    auto file = [&](std::int64_t row, std::int64_t* per_slot) {
        const T value = rows[row];
        if (is_nan(value)) {
            ++per_slot[nan_slot];
            return;
        }
        const std::uint64_t key = order_key(value);
        const std::size_t slot = map[std::min(bucket(key), last)];
        ++per_slot[slot];
        if constexpr (Rare)
            if (!(slot & 1)) return;
        const std::size_t g = std::min(slot >> 1, no_group);
        const std::uint64_t take = (slot & 1) & ~(has_pivot[g] & (key == pivot[g]));
        if (take) gathered[std::min(next[g]++, spare[g])] = key;
    };
    std::int64_t* lane[4];
    for (std::size_t j = 0; j < 4; ++j)
        lane[j] = lanes + j * slots;
    const std::int64_t length = rows.size();
    std::int64_t i = 0;
    for (; i + 4 <= length; i += 4) {
        file(i, lane[0]);
        file(i + 1, lane[1]);
        file(i + 2, lane[2]);
        file(i + 3, lane[3]);
    }
    for (; i < length; ++i)
        file(i, lane[0]);
}

// The keys at `ranks` (ascending, distinct) of the sorted non-NaN values, or
// false when they cannot be vouched for.
//
// The second pass reads each row once and files it by its bucket: into the
// buffer of a bucket holding a wanted rank (counted, where it is the
// bucket's pivot), or as counted among the rows between two such buckets.
// From that one reading alone, each answer is certified before it is
// returned: for the key v claimed at rank k, count(< v) <= k < count(<= v),
// where count(< v) is the rows of lower buckets plus the keys below v in its
// own bucket (buckets are ascending ranges of keys). The first pass only
// chooses the buckets, their pivots and the room for their keys; a fault in
// that choice, or a column changed meanwhile, costs the answer, never its
// truth.
template <class T>
bool order_statistics(const Rows<T> rows, FirstPass& first, std::span<const std::int64_t> ranks,
                      std::vector<std::uint64_t>& keys) {
    PageVector<std::uint32_t>& counts = first.counts;
    const std::size_t buckets = counts.size();
    std::vector<Group> groups;
    std::vector<std::size_t> group_of(ranks.size());
    std::int64_t before = 0, gathering = 0, group_rows = 0;
    std::size_t b = 0;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        while (b < buckets && before + counts[b] <= ranks[r])
            before += counts[b++];
        if (b == buckets) return false;
        if (groups.empty() || groups.back().bucket != b) {
            Group g{b};
            std::int64_t pivots = 0;
            if (first.bucket.shift == 0) {
                g.has_pivot = true; // one key wide
                g.pivot = first.bucket.low + b;
                pivots = counts[b];
            } else {
                for (std::size_t h = 0; h < first.heavy.count; ++h)
                    if (first.bucket(first.heavy.keys[h]) == b && first.heavy.rows[h] > pivots) {
                        g.has_pivot = true;
                        g.pivot = first.heavy.keys[h];
                        pivots = first.heavy.rows[h];
                    }
            }
            g.start = gathering;
            g.count = counts[b] - std::min<std::int64_t>(pivots, counts[b]);
            gathering += g.count + 1; // and its spare place
            group_rows += counts[b];
            groups.push_back(g);
        }
        group_of[r] = groups.size() - 1;
    }
    // The slots of the second pass (see file_rows).
    const std::size_t outside = 2 * groups.size() + 2, nan_slot = outside + 2, slots = nan_slot + 1;
    auto slot_map = [&](auto narrowest) {
        using Slot = decltype(narrowest);
        PageVector<Slot> slot_of(buckets + 1);
        std::size_t g = 0;
        for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
            const bool wanted = g < groups.size() && groups[g].bucket == bucket;
            slot_of[bucket] = static_cast<Slot>(2 * g + wanted);
            g += wanted;
        }
        slot_of[buckets] = static_cast<Slot>(outside);
        return slot_of;
    };
    counts = {};
    Cursors cursors;
    for (const Group& g : groups) {
        cursors.next.push_back(g.start);
        cursors.spare.push_back(g.start + g.count);
        cursors.pivot.push_back(g.pivot);
        cursors.has_pivot.push_back(g.has_pivot);
    }
    // the rows of no group: a spare place of their own
    cursors.next.push_back(gathering);
    cursors.spare.push_back(gathering);
    cursors.pivot.push_back(0);
    cursors.has_pivot.push_back(0);
    Gathered buffer(static_cast<std::size_t>(gathering) + 1);
    std::vector<std::int64_t> lanes(4 * slots, 0);
    const bool rare = group_rows < first.count / 8;
    auto second_pass = [&](const auto& slot_of) {
        std::uint64_t* into = buffer.keys().data();
        if (rare)
            file_rows<true>(rows, first.bucket, slot_of, cursors, into, lanes.data(), slots, nan_slot);
        else
            file_rows<false>(rows, first.bucket, slot_of, cursors, into, lanes.data(), slots, nan_slot);
    };
    if (slots <= 0xFF)
        second_pass(slot_map(std::uint8_t{}));
    else if (slots <= 0xFFFF)
        second_pass(slot_map(std::uint16_t{}));
    else
        second_pass(slot_map(std::uint32_t{}));
    PageVector<std::uint64_t>& gathered = buffer.keys();
    std::vector<std::int64_t> in_slot(slots, 0);
    std::int64_t seen = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        for (std::size_t lane = 0; lane < 4; ++lane)
            in_slot[s] += lanes[lane * slots + s];
        if (s != nan_slot) seen += in_slot[s];
    }
    // As many values as the ranks were taken of, none outside, and every
    // wanted bucket's keys gathered whole: the rest of its rows are its
    // pivot's.
    if (seen != first.count || in_slot[outside] != 0) return false;
    std::vector<std::int64_t> below(groups.size()); // rows in lower slots
    {
        std::int64_t lower = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            Group& group = groups[g];
            lower += in_slot[2 * g];
            below[g] = lower;
            lower += in_slot[2 * g + 1];
            if (cursors.next[g] != group.start + group.count) return false;
            group.pivots = in_slot[2 * g + 1] - group.count;
            if (group.pivots < 0 || (!group.has_pivot && group.pivots != 0)) return false;
        }
    }

    // Ranks of one group come in ascending order: each selection leaves the
    // next rank's key to the right of the previous one.
    keys.assign(ranks.size(), 0);
    // The pivot's rows lie among a group's keys after those below the pivot
    // (a count no selection changes).
    std::vector<std::int64_t> done(groups.size()), below_pivot(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        done[g] = groups[g].start;
        if (groups[g].pivots > 0)
            for (std::int64_t j = groups[g].start; j < groups[g].start + groups[g].count; ++j)
                below_pivot[g] += gathered[static_cast<std::size_t>(j)] < groups[g].pivot;
    }
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        const std::size_t gi = group_of[r];
        const Group& g = groups[gi];
        const std::int64_t begin = g.start, end = begin + g.count;
        // The rank among the bucket's keys.
        std::int64_t local = ranks[r] - below[gi];
        const bool at_pivot = g.pivots > 0 && local >= below_pivot[gi] && local < below_pivot[gi] + g.pivots;
        if (g.pivots > 0 && local >= below_pivot[gi] + g.pivots) local -= g.pivots;
        const std::int64_t at = begin + local;
        if (!at_pivot && (at < done[gi] || at >= end)) return false;
        // the key, and its certificate, counted in the bucket's keys as read
        std::uint64_t v = g.pivot;
        if (!at_pivot) {
            const auto base = gathered.begin();
            std::nth_element(base + done[gi], base + at, base + end);
            v = gathered[static_cast<std::size_t>(at)];
            done[gi] = at;
        }
        std::int64_t less = 0, equal = 0;
        for (std::int64_t j = begin; j < end; ++j) {
            const std::uint64_t key = gathered[static_cast<std::size_t>(j)];
            less += key < v;
            equal += key == v;
        }
        if (g.pivots > 0) {
            less += g.pivot < v ? g.pivots : 0;
            equal += g.pivot == v ? g.pivots : 0;
        }
        const std::int64_t lower = below[gi];
        if (!(lower + less <= ranks[r] && ranks[r] < lower + less + equal)) return false;
        keys[r] = v;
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
    if (!first_pass(rows, first)) return false;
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
    std::vector<T> found;
    for (std::uint64_t key : keys)
        found.push_back(from_order_key<T>(key));
    auto value_at = [&](std::int64_t rank) {
        const auto r = std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin();
        return found[static_cast<std::size_t>(r)];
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
HOT_LOOP void tally_rows(const Rows<X> values, const Rows<Y> targets, const Rank rank,
                std::size_t null_slot, Lanes& lanes) {
    std::int64_t* counts = lanes.counts();
    for (std::int64_t i = 0; i < values.size(); ++i) {
        const X value = values[i];
        // NaN exceeds no edge: its rank is 0, and the null slot is added
        const std::size_t slot =
            std::min(rank(as_double(value)) + (is_nan(value) ? null_slot : 0), null_slot);
        ++counts[Lanes::at(i, slot, is_event(targets[i]))];
    }
}

template <class Y>
HOT_LOOP void tally_code_rows(std::span<const std::int32_t> codes, const Rows<Y> targets,
                     std::size_t null_slot, Lanes& lanes) {
    std::int64_t* counts = lanes.counts();
    const std::int32_t* code = codes.data();
    const auto length = static_cast<std::int64_t>(codes.size());
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int32_t at = code[i];
        const std::size_t slot =
            at < 0 ? null_slot : std::min(static_cast<std::size_t>(at), null_slot + 1);
        ++counts[Lanes::at(i, slot, is_event(targets[i]))];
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

// Checks of the distinct values, each from a reading of its own.

// The values at `first_rows` are pairwise distinct, as the kernel found them.
template <class T> bool all_distinct(const Rows<T> rows, std::span<const std::int64_t> first_rows) {
    std::vector<std::uint64_t> keys;
    std::size_t nans = 0;
    for (std::int64_t row : first_rows) {
        if (row < 0 || row >= rows.size()) return false;
        const T value = rows[row];
        if (is_nan(value))
            ++nans;
        else
            keys.push_back(distinct_key(value));
    }
    std::sort(keys.begin(), keys.end());
    return nans <= 1 && std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Every row holds one of `keys` (or NaN, exactly when `nan` says so), and
// each key first occurs after the keys before it. `sorted` holds the keys
// ascending, padded to `padded` (a power of two above their number; `Fixed`
// when known at compile time) with the greatest key, for a search of fixed
// length without branches; `first` their places in order of first occurrence.
// Once every key has been seen in order, the rows left need only hold one of
// them: the same test without the order's count, which each row would
// otherwise wait on.
template <std::size_t Fixed, class T>
HOT_LOOP bool only_these(const Rows<T> rows, const std::uint64_t* sorted, const std::size_t* first,
                         std::size_t m, std::size_t padded, bool nan) {
    const std::size_t width = Fixed ? Fixed : padded;
    auto place_of = [&](std::uint64_t key) {
        std::size_t at = 0;
        for (std::size_t half = width / 2; half > 0; half /= 2)
            at += half & (std::size_t{0} - static_cast<std::size_t>(sorted[at + half - 1] < key));
        // at < padded, the last key being the greatest
        return sorted[at] == key ? first[at] : m;
    };
    std::size_t next = 0; // keys seen so far
    bool nan_seen = false, stray = false;
    std::int64_t i = 0;
    for (; i < rows.size() && next < m; ++i) {
        const T value = rows[i];
        if (is_nan(value)) {
            nan_seen = true;
            continue;
        }
        // a key not found, or found before the keys ahead of it, is stray
        const std::size_t place = place_of(distinct_key(value));
        stray |= place > next || place == m;
        next += place == next;
    }
    for (; i < rows.size(); ++i) {
        const T value = rows[i];
        const bool is_nan_value = is_nan(value);
        nan_seen |= is_nan_value;
        stray |= !is_nan_value && place_of(distinct_key(value)) == m;
    }
    return !stray && next == m && nan_seen == nan;
}

template <class T> bool only_these(const Rows<T> rows, std::span<const std::uint64_t> keys, bool nan) {
    const std::size_t m = keys.size();
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    for (std::size_t j = 0; j < m; ++j)
        order.emplace_back(keys[j], j);
    std::sort(order.begin(), order.end());
    const std::size_t padded = std::max<std::size_t>(4, std::bit_ceil(m + 1));
    std::vector<std::uint64_t> sorted(padded, ~std::uint64_t{0});
    std::vector<std::size_t> first(padded, m);
    for (std::size_t j = 0; j < m; ++j)
        sorted[j] = order[j].first, first[j] = order[j].second;
    switch (padded) {
    case 4: return only_these<4>(rows, sorted.data(), first.data(), m, padded, nan);
    case 8: return only_these<8>(rows, sorted.data(), first.data(), m, padded, nan);
    case 16: return only_these<16>(rows, sorted.data(), first.data(), m, padded, nan);
    default: return only_these<0>(rows, sorted.data(), first.data(), m, padded, nan);
    }
}

template <class T> HOT_LOOP void distinct_of(const Rows<T> rows, std::int64_t limit, Distinct& out) {
    KeySet seen;
    bool nan_seen = false;
    // The first row of each distinct value, and the keys found, in order
    // of first occurrence.
    std::vector<std::int64_t> first_rows;
    std::vector<std::uint64_t> keys;
    // A boolean column holds at most two values: no need to look further.
    const std::size_t most = std::is_same_v<T, bool> ? 2 : std::numeric_limits<std::size_t>::max();
    for (std::int64_t i = 0; i < rows.size() && out.count <= limit && keys.size() < most; ++i) {
        const T value = rows[i];
        if (is_nan(value)) {
            if (nan_seen) continue;
            nan_seen = true;
        } else if (seen.insert(distinct_key(value))) {
            keys.push_back(distinct_key(value));
            out.first_values.push_back(scalar_of(value));
        } else {
            continue;
        }
        ++out.count;
        first_rows.push_back(i);
    }
    out.vouched = out.count > limit ? all_distinct(rows, first_rows) : only_these(rows, keys, nan_seen);
}

} // namespace

Scalar scalar_at(const Column& column, std::int64_t row) {
    return visit(column.kind,
                 [&](auto tag) { return scalar_of(Rows<decltype(tag)>(column)[row]); });
}

Distinct distinct_values(const Column& column, std::int64_t limit) {
    Distinct out;
    visit(column.kind, [&](auto tag) { distinct_of(Rows<decltype(tag)>(column), limit, out); });
    if (out.count > limit) {
        out.count = limit + 1;
        out.first_values.clear();
    }
    return out;
}

bool percentiles(const Column& column, std::span<const double> points, Percentiles& out) {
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

bool tally_bins(const Column& column, const Column& target, std::span<const double> edges,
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
    null_bin = lanes.total(null_slot);
    bins.assign(edges.size() > 1 ? edges.size() - 1 : 0, Tally{});
    for (std::size_t j = 0; j < bins.size(); ++j)
        bins[j] = lanes.total(j + 1);
    return true;
}

bool tally_codes(std::span<const std::int32_t> codes, const Column& target,
                          Tally& null_bin, std::vector<Tally>& per_code) {
    if (static_cast<std::int64_t>(codes.size()) != target.length) return false;
    // A code beyond per_code lands in the slot after the null one.
    const std::size_t null_slot = per_code.size();
    Lanes lanes(null_slot + 2);
    visit(target.kind, [&](auto target_tag) {
        tally_code_rows(codes, Rows<decltype(target_tag)>(target), null_slot, lanes);
    });
    if (lanes.total(null_slot + 1).rows != 0) return false;
    null_bin = lanes.total(null_slot);
    for (std::size_t code = 0; code < null_slot; ++code)
        per_code[code] = lanes.total(code);
    return true;
}

} // namespace builder::kernels
