// Kernels over columns whose null rows are kept beside the values (pandas'
// masked arrays, Arrow validity bitmaps) and over category codes. Plain C++
// like binning.hpp: callers release the GIL around them.
#pragma once

#include "builder/kernels/binning.hpp"
#include "builder/kernels/pages.hpp"

#include <cstddef>

namespace builder::kernels {

// Which rows of a column are null besides what its values say: none (NaN
// values are the null rows, as in numpy-backed columns), a byte per row
// (nonzero: null; pandas' masks) or a bit per row from bit `offset` on
// (set: valid; Arrow's validity bitmaps; no bitmap: all rows valid). With a
// mask, a NaN in a valid row is a value of its own, which these kernels
// cannot vouch for.
struct Nulls {
    enum class Form : std::uint8_t { none, bytes, bits } form = Form::none;
    const unsigned char* data = nullptr;
    std::int64_t length = 0; // rows covered
    std::int64_t offset = 0; // bits: the first row's bit
    std::int64_t stride = 1; // bytes: between rows
};

// A column's values and its nulls.
struct MaskedColumn {
    Column values;
    Nulls nulls;
};

// The values of the valid rows of `pieces` (one column in consecutive
// pieces of one kind), in row order, copied into `buffer` and described by
// `valid`; `null_rows` counts the others. False where a valid row holds NaN,
// a mask covers fewer rows than its piece, or the kinds differ.
bool valid_values(std::span<const MaskedColumn> pieces, Pages<std::byte>& buffer, Column& valid,
                  std::int64_t& null_rows);

// Whether the null rows of a column are exactly those holding NaN (as
// pandas' nullable floats keep them when made from numbers with NaN; for
// other kinds: no null rows): then its values alone read as a numpy-backed
// column's do.
bool nulls_hold_nan(const MaskedColumn& column);

// tally_bins for a column with nulls, and a target with nulls (a null
// target is never an event). Without nulls NaN values are the null rows, as
// in tally_bins. False where the lengths differ or a valid row holds NaN.
bool tally_masked_bins(const Column& column, const Nulls& nulls, const Column& target,
                       const Nulls& target_nulls, std::span<const double> edges, Tally& null_bin,
                       std::vector<Tally>& bins);

// Rows and events per code of `codes` (any integer kind; a negative code
// marks a null row), for codes 0 to count - 1. Without a target
// (target.data null) the rows only. False where the lengths differ or a code
// is count or more.
bool tally_code_column(const Column& codes, const Column& target, const Nulls& target_nulls,
                       std::size_t count, Tally& null_bin, std::vector<Tally>& per_code);

// One byte per row of `target`: 1 where the row is an event (valid and equal
// to 1), else 0, into `buffer`, described by `events` (booleans). Tallies
// against it count what they count against the target, reading an eighth of
// an int64 target's bytes. False where the nulls cover fewer rows.
bool event_bytes(const Column& target, const Nulls& nulls, Pages<std::uint8_t>& buffer,
                 Column& events);

} // namespace builder::kernels
