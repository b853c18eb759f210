// Numeric kernels of the monitoring statistics: plain C++ over borrowed,
// strided one-dimensional buffers. No Python API: callers release the GIL
// around them.
//
// Each kernel reproduces one group of pandas/numpy operations exactly (see the
// comments); a kernel that cannot vouch for its result says so and the caller
// runs the library operations instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace builder::kernels {

// Element types of numpy buffers the kernels read.
enum class Kind : std::uint8_t { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64, boolean };

constexpr bool is_float(Kind kind) { return kind == Kind::f64 || kind == Kind::f32; }

struct Column {
    const char* data = nullptr;
    std::int64_t length = 0;
    std::int64_t stride = 0; // in bytes
    Kind kind = Kind::f64;
};

// One element, as numpy's tolist() would give it: a double for float kinds,
// a signed or unsigned integer, or a truth value.
struct Scalar {
    enum class Type : std::uint8_t { real, signed_integer, unsigned_integer, boolean } type;
    double real = 0;
    std::int64_t signed_integer = 0;
    std::uint64_t unsigned_integer = 0;
    bool boolean = false;
};
Scalar scalar_at(const Column& column, std::int64_t row);

// The distinct values of `column` as pandas' unique() sees them (all NaNs one
// value, -0.0 equal to 0.0), counted until more than `limit` are seen.
struct Distinct {
    std::int64_t count = 0; // exact up to `limit`, else limit + 1
    // Each non-NaN distinct value as its first occurrence held it (read once,
    // in the same pass), in order of first occurrence; filled when
    // count <= limit.
    std::vector<Scalar> first_values;
    // The answer agrees with a second, independent reading of the column;
    // where it does not, the caller runs the library operations.
    bool vouched = false;
};
Distinct distinct_values(const Column& column, std::int64_t limit);

// numpy.percentile of the non-NaN values of `column` at `points` (percent,
// default linear method), bit for bit: the order statistics numpy's partition
// finds and numpy's interpolation arithmetic in the element type, infinities
// and NaN results included. Reads the column a few times without trusting
// one read in the next, and needs a few MiB at most, whatever the column.
struct Percentiles {
    std::vector<double> values; // one per point
    // Where numpy's interpolation raises a floating-point exception (an
    // invalid operation or an overflow on infinite or huge values, an
    // underflow), numpy reports it as its error state says (a warning by
    // default). `signals` says it might; the values each point interpolates
    // between and its weight, as numpy's interpolation step receives them,
    // let the caller run that step itself (float columns: integer arithmetic
    // never signals).
    bool signals = false;
    std::vector<double> previous, next, gamma;
};
// False (out unspecified) where the result could differ from numpy's:
// boolean columns, no non-NaN value, a rank falling among zeros of both
// signs where the sign numpy's partition leaves there would show in the
// result, or values that changed while the kernel read them.
bool percentiles(const Column& column, std::span<const double> points, Percentiles& out);

// numpy.unique of a few doubles: sorted ascending, NaN last, repeated values
// and all NaNs but one dropped. False (values unchanged) where numpy's sort
// decides the result: both -0.0 and 0.0 present (equal, but only the one
// the sort leaves first is kept), or NaNs of different bits.
bool unique_sorted(std::vector<double>& values);

struct Tally {
    std::int64_t rows = 0;
    std::int64_t events = 0; // rows whose target equals 1
};

// One pass over `column` and `target`: the NaN rows (the null bin) and the rows
// of each regular bin (edges[j], edges[j + 1]], compared in doubles (integers
// converted as numpy converts them). `edges` must be non-decreasing; bins has
// one entry per edge pair. A target value is an event when it equals 1.
// False when the columns differ in length.
bool tally_bins(const Column& column, const Column& target, std::span<const double> edges,
                Tally& null_bin, std::vector<Tally>& bins);

// Rows and events per category code (a negative code: the null rows). False
// when the codes and the target differ in length or a code has no entry.
bool tally_codes(std::span<const std::int32_t> codes, const Column& target, Tally& null_bin,
                 std::vector<Tally>& per_code);

} // namespace builder::kernels
