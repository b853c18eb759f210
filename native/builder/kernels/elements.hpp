// What the kernels share about reading a column's elements: the dispatch on
// its element type, reads of one element, and how numpy compares an element
// (NaN, against a float64, against 1). Plain C++, no Python API.
#pragma once

#include "builder/kernels/binning.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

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

} // namespace builder::kernels::elements
