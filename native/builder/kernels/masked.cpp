/*
 * Reads columns whose null rows may be marked apart from their values, and produces packed valid
 * values, event bytes and row and event tallies. A kernel first checks lengths and kinds, then
 * visit fixes the element types once so that the row loops run on known types, asking is_null and
 * event_at about single rows. The two tallies count into Lanes with one extra last slot for the
 * null rows, and write the caller's results only after the whole column has passed. valid_values
 * instead fills its buffer while it still checks.
 */
#include "builder/kernels/masked.hpp"
#include "builder/kernels/elements.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

namespace builder::kernels {
namespace {

using namespace elements;

// One element, read once.
template <class T> T element(const Column& column, std::int64_t row) {
    return Rows<T>(column)[row];
}

// Must hold before is_null is called for rows 0 to length - 1. A bits mask without data passes
// when its length suffices, since is_null then takes each row as valid; a bytes mask without data
// is refused.
bool covers(const Nulls& nulls, std::int64_t length) {
    return nulls.form == Nulls::Form::none ||
           ((nulls.data || nulls.form == Nulls::Form::bits) && nulls.length >= length);
}

// Does no bounds check of its own and relies on covers having accepted the mask.
bool is_null(const Nulls& nulls, std::int64_t row) {
    switch (nulls.form) {
    case Nulls::Form::none: return false;
    case Nulls::Form::bytes: {
        unsigned char byte;
        std::memcpy(&byte, nulls.data + row * nulls.stride, 1);
        return byte != 0;
    }
    case Nulls::Form::bits: {
        if (!nulls.data) return false;
        // Bits are numbered from the least significant one: offset 3 and row 6 give bit 9, which
        // is bit 1 of byte 1.
        const std::int64_t bit = nulls.offset + row;
        unsigned char byte;
        std::memcpy(&byte, nulls.data + (bit >> 3), 1);
        // A cleared bit means null here, the opposite sense of the byte masks above.
        return ((byte >> (bit & 7)) & 1) == 0;
    }
    }
    return false;
}

// Whether row `row` of `target` is an event: valid and equal to 1.
template <class Y> bool event_at(const Column& target, const Nulls& nulls, std::int64_t row) {
    // The null test comes first, so a null row whose stored value happens to be 1 is not an event.
    return !is_null(nulls, row) && is_event(element<Y>(target, row));
}

// The loop for targets without a mask, free of the null test on each row.
template <class Y> void events_of(const Rows<Y> target, std::uint8_t* out) {
    for (std::int64_t i = 0; i < target.size(); ++i)
        out[i] = is_event(target[i]);
}

template <class Y>
void events_of(const Column& target, const Nulls& nulls, std::uint8_t* out) {
    for (std::int64_t i = 0; i < target.length; ++i)
        out[i] = event_at<Y>(target, nulls, i);
}

} // namespace

bool event_bytes(const Column& target, const Nulls& nulls, Pages<std::uint8_t>& buffer,
                 Column& events) {
    if (target.length < 0 || !covers(nulls, target.length)) return false;
    // reset frees the previous pages, so a Column made from this buffer earlier dangles from here
    // on. Length 0 still allocates one element.
    buffer.reset(static_cast<std::size_t>(target.length));
    std::uint8_t* out = buffer.get();
    visit(target.kind, [&](auto tag) {
        using Y = decltype(tag);
        if (nulls.form == Nulls::Form::none)
            events_of(Rows<Y>(target), out);
        else
            events_of<Y>(target, nulls, out);
    });
    // The column only points into buffer and is valid until that is reset or destroyed.
    events = {reinterpret_cast<const char*>(out), target.length, 1, Kind::boolean};
    return true;
}

bool valid_values(std::span<const MaskedColumn> pieces, Pages<std::byte>& buffer, Column& valid,
                  std::int64_t& null_rows) {
    if (pieces.empty()) return false;
    const Kind kind = pieces.front().values.kind;
    std::int64_t rows = 0;
    for (const MaskedColumn& piece : pieces) {
        // The widest element has 8 bytes, so a total of at most max / 8 rows keeps rows * size
        // from overflowing. Subtracting rows on the right side keeps the sum itself in range.
        if (piece.values.kind != kind || piece.values.length < 0 ||
            !covers(piece.nulls, piece.values.length) ||
            piece.values.length > std::numeric_limits<std::int64_t>::max() / 8 - rows)
            return false;
        rows += piece.values.length;
    }
    return visit(kind, [&](auto tag) {
        using T = decltype(tag);
        constexpr std::int64_t size = std::is_same_v<T, bool> ? 1 : sizeof(T);
        // Sized for all rows, nulls included, because the number kept is known only after the
        // loop.
        buffer.reset(static_cast<std::size_t>(std::max<std::int64_t>(rows, 1) * size));
        std::int64_t kept = 0, nulls_seen = 0;
        for (const MaskedColumn& piece : pieces) {
            const Column& column = piece.values;
            const bool masked = piece.nulls.form != Nulls::Form::none;
            for (std::int64_t i = 0; i < column.length; ++i) {
                if (is_null(piece.nulls, i)) {
                    ++nulls_seen;
                    continue;
                }
                const T value = element<T>(column, i);
                if (is_nan(value)) {
                    // At this point buffer is already partly filled, but valid and null_rows are
                    // still unset.
                    if (masked) return false;
                    ++nulls_seen;
                    continue;
                }
                if constexpr (std::is_same_v<T, bool>) {
                    // Writes exactly 0 or 1, whatever nonzero byte the source held for true.
                    const unsigned char byte = value;
                    std::memcpy(buffer.get() + kept, &byte, 1);
                } else {
                    std::memcpy(buffer.get() + kept * size, &value, sizeof value);
                }
                ++kept;
            }
        }
        valid = {reinterpret_cast<const char*>(buffer.get()), kept, size, kind};
        null_rows = nulls_seen;
        return true;
    });
}

bool nulls_hold_nan(const MaskedColumn& column) {
    const Column& values = column.values;
    if (values.length < 0 || !covers(column.nulls, values.length)) return false;
    return visit(values.kind, [&](auto tag) {
        using T = decltype(tag);
        // Integer and boolean values are never NaN, so there a single null row gives false. With
        // form none a single NaN does.
        bool same = true;
        for (std::int64_t i = 0; i < values.length; ++i)
            same &= is_null(column.nulls, i) == is_nan(element<T>(values, i));
        return same;
    });
}

bool tally_masked_bins(const Column& column, const Nulls& nulls, const Column& target,
                       const Nulls& target_nulls, std::span<const double> edges, Tally& null_bin,
                       std::vector<Tally>& bins) {
    if (column.length != target.length || !covers(nulls, column.length) ||
        !covers(target_nulls, target.length))
        return false;
    // Slot j counts the values above exactly j edges; regular bin j is slot
    // j + 1, the null rows the last slot.
    const std::size_t null_slot = edges.size() + 1;
    // Three edges 0, 10, 20 give null_slot 4 and five slots: 0 below, 1 and 2 regular, 3 above, 4
    // null.
    Lanes slots(null_slot + 1);
    const bool masked = nulls.form != Nulls::Form::none;
    const bool ok = visit(column.kind, [&](auto column_tag) {
        using X = decltype(column_tag);
        return visit(target.kind, [&](auto target_tag) {
            using Y = decltype(target_tag);
            for (std::int64_t i = 0; i < column.length; ++i) {
                std::size_t slot = null_slot;
                if (!is_null(nulls, i)) {
                    const X value = element<X>(column, i);
                    if (is_nan(value)) {
                        if (masked) return false;
                    } else {
                        const double v = as_double(value);
                        slot = 0;
                        // The comparison is strict, so an upper edge belongs to its bin. With
                        // edges 0, 10, 20 the value 10 exceeds one edge and lands in slot 1, bin
                        // 0; 15 exceeds two and lands in bin 1.
                        for (double edge : edges)
                            slot += v > edge;
                    }
                }
                ++slots.counts()[Lanes::at(i, slot, event_at<Y>(target, target_nulls, i))];
            }
            return true;
        });
    });
    if (!ok) return false;
    null_bin = slots.total(null_slot);
    // Values at or below the first edge and above the last one are counted in slots that no bin
    // reports. Fewer than two edges give no bins.
    bins.assign(edges.size() > 1 ? edges.size() - 1 : 0, Tally{});
    for (std::size_t j = 0; j < bins.size(); ++j)
        bins[j] = slots.total(j + 1);
    return true;
}

bool tally_code_column(const Column& codes, const Column& target, const Nulls& target_nulls,
                       std::size_t count, Tally& null_bin, std::vector<Tally>& per_code) {
    const bool with_target = target.data != nullptr;
    if (is_float(codes.kind) || codes.kind == Kind::boolean ||
        (with_target && (codes.length != target.length || !covers(target_nulls, target.length))))
        return false;
    Lanes slots(count + 1); // the null rows last
    const bool ok = visit(codes.kind, [&](auto code_tag) {
        using C = decltype(code_tag);
        // The row loop is shared by both target cases; its is_event parameter takes a row number
        // and hides the element function of that name.
        auto each_row = [&](auto&& is_event) {
            for (std::int64_t i = 0; i < codes.length; ++i) {
                const C code = element<C>(codes, i);
                bool negative = false;
                if constexpr (std::is_signed_v<C>) negative = code < 0;
                std::size_t slot = count;
                if (!negative) {
                    // Compared at 64 bits before narrowing, so a large code cannot wrap into
                    // range. With count 5, code 4 is the last one accepted.
                    if (static_cast<std::uint64_t>(code) >= count) return false;
                    slot = static_cast<std::size_t>(code);
                }
                ++slots.counts()[Lanes::at(i, slot, is_event(i))];
            }
            return true;
        };
        // Without target data neither target.kind nor target_nulls is looked at, and the event
        // counts stay 0.
        if (!with_target) return each_row([](std::int64_t) { return false; });
        return visit(target.kind, [&](auto target_tag) {
            using Y = decltype(target_tag);
            return each_row(
                [&](std::int64_t row) { return event_at<Y>(target, target_nulls, row); });
        });
    });
    if (!ok) return false;
    null_bin = slots.total(count);
    per_code.resize(count);
    for (std::size_t code = 0; code < count; ++code)
        per_code[code] = slots.total(code);
    return true;
}

} // namespace builder::kernels
