#include "runtime/errors.hpp"

#include <new>

namespace rt {

void raise_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject* type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise_during(PyObject* type, nb::handle message, const nb::python_error& handled) {
    PyErr_SetObject(type, message.ptr());
    PyObject* raised = PyErr_GetRaisedException();
    // SetContext steals the reference it is given.
    PyException_SetContext(raised, Py_NewRef(handled.value().ptr()));
    PyErr_SetRaisedException(raised);
    throw nb::python_error();
}

bool is_exception_family(const nb::python_error& error) noexcept {
    return error.matches(PyExc_Exception);
}

void clear_exception_family() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    PyErr_Clear();
}

PyObject* set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

} // namespace rt
