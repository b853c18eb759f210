// Argument binding, entry checks and result checks of method objects.
#pragma once

#include "runtime/method.hpp"

namespace rt {

struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* module;
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;    // tuple of the trailing defaults, or None
    PyObject* names;       // interned parameter names, "self" first
    PyObject* annotations; // declared types as texts
    PyObject* dict;
    Py_ssize_t first_default; // index of the first parameter with a default
};

// Bind `args`/`kwnames` to the parameters and run the entry checks, in the
// order positional count, missing arguments, stray keywords, float
// conversions, exact-type tests. On failure a TypeError is set and false is
// returned; nothing has been called.
bool bind_arguments(MethodObject* method, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Call& call) noexcept;

// The result check: false with a TypeError set when `value` has the wrong type.
bool check_result(MethodObject* method, nb::handle value) noexcept;

} // namespace rt
