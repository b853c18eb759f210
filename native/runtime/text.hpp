// Message texts and logging.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace rt {
namespace nb = nanobind;

// The text of a value inserted into a message: text unchanged, anything else
// through format(value, "") (None gives "None").
nb::str text_of(nb::handle value);

namespace detail {
inline nb::object piece(const char* literal) { return nb::str(literal); }
inline nb::object piece(std::string_view literal) {
    return nb::str(literal.data(), literal.size());
}
inline nb::object piece(nb::handle value) { return text_of(value); }
nb::str concat(PyObject* const* pieces, std::size_t count);
} // namespace detail

// Concatenate literal pieces (UTF-8) and values (through text_of) into one str.
template <class... Pieces> nb::str join(const Pieces&... pieces) {
    nb::object parts[] = {detail::piece(pieces)...};
    PyObject* raw[sizeof...(Pieces)];
    for (std::size_t i = 0; i < sizeof...(Pieces); ++i)
        raw[i] = parts[i].ptr();
    return detail::concat(raw, sizeof...(Pieces));
}

// The name of a value's type, as the host prints it in type errors.
nb::str type_name(nb::handle value);

} // namespace rt
