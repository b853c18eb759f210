// Small pieces of Python semantics that C++ bodies use to follow Python-level
// steps exactly.
#pragma once

#include <nanobind/nanobind.h>

namespace rt {
namespace nb = nanobind;

// `from <module> import <name>`, with the statement's ImportError when the
// module lacks the name.
nb::object import_from(const char* module, const char* name);

// `if value:`
bool truthy(nb::handle value);

// `a <op> b` as a value (a mask or an expression for column operands).
nb::object rich_compare(nb::handle a, nb::handle b, int op);

// `if a <op> b:`: the rich comparison, then the truth value of its result
// (which may be any object, e.g. an array).
bool compare(nb::handle a, nb::handle b, int op);
inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
inline bool differs(nb::handle a, nb::handle b) { return compare(a, b, Py_NE); }

// `isinstance(value, cls)`
bool is_instance(nb::handle value, nb::handle cls);

// `item in container`
bool contains(nb::handle container, nb::handle item);

} // namespace rt
