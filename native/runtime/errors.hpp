// Raising and catching Python exceptions from C++ bodies.
//
// Every Python failure travels through C++ as nb::python_error; the method
// object restores it at the boundary (see method.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace rt {
namespace nb = nanobind;

// Throw the Python error that is currently set.
[[noreturn]] void raise_current();

// Set `type(message)` and throw it.
[[noreturn]] void raise(PyObject* type, nb::handle message);
[[noreturn]] void raise(PyObject* type, const char* message);

// Raise `type(message)` while `handled` is being handled: the new exception's
// __context__ is the handled one and it has no __cause__, as a `raise` inside
// an `except` block does.
[[noreturn]] void raise_during(PyObject* type, nb::handle message, const nb::python_error& handled);

// A C-API result check: a null pointer means the call set an error.
inline PyObject* checked(PyObject* result) {
    if (!result) raise_current();
    return result;
}
inline int checked(int status) {
    if (status < 0) raise_current();
    return status;
}

// True for exceptions of the `Exception` family; KeyboardInterrupt, SystemExit
// and other BaseExceptions are never caught by guarded blocks.
bool is_exception_family(const nb::python_error& error) noexcept;

// Clear the error currently set when it is an `Exception` (the caller then
// takes its generic path); raise it unchanged otherwise.
void clear_exception_family();

// Run `body`; when it raises an `Exception`, return `handler(error)` instead.
// Anything else propagates unchanged.
template <class Body, class Handler>
auto guarded(Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error& error) {
        if (!is_exception_family(error)) throw;
        return handler(error);
    }
}

// The result check applied to an intermediate value: raise TypeError
// "Expected <type>, got <type>" unless `value` is None or exactly `expected`.
void expect_type(nb::handle value, PyTypeObject* expected);

// Turn whatever a body threw into a set Python error. Call only from a catch
// block; always returns nullptr.
PyObject* set_error_from_current_exception() noexcept;

} // namespace rt
