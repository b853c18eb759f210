// What the kernels share about reading a column's elements: the dispatch on
// its element type, reads of one element, and how numpy compares an element
// (NaN, against a float64, against 1). Plain C++, no Python API.
#pragma once

#include "builder/kernels/binning.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace builder::kernels::elements {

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

// Rows and target events per slot, in four interleaved copies (consecutive
// rows in different ones), so that a run of rows in one slot does not wait
// on one counter's increments.
class Lanes {
  public:
    explicit Lanes(std::size_t slots = 0) : counts_(slots * per_slot, 0) {}
    std::size_t slots() const { return counts_.size() / per_slot; }
    // Room for at least `slots` slots (the new ones empty).
    void grow(std::size_t slots) {
        if (slots * per_slot > counts_.size()) counts_.resize(slots * per_slot, 0);
    }
    std::int64_t* counts() { return counts_.data(); }
    // Index into counts() of the counter of `row` in `slot`, an event or not.
    [[gnu::always_inline]] static std::size_t at(std::int64_t row, std::size_t slot, bool event) {
        return (slot * lanes + (static_cast<std::size_t>(row) & (lanes - 1))) * 2 + event;
    }
    Tally total(std::size_t slot) const {
        Tally sum;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const std::int64_t* pair = &counts_[(slot * lanes + lane) * 2];
            sum.rows += pair[0] + pair[1];
            sum.events += pair[1];
        }
        return sum;
    }

  private:
    static constexpr std::size_t lanes = 4, per_slot = lanes * 2;
    std::vector<std::int64_t> counts_;
};

} // namespace builder::kernels::elements
