#include "runtime/arguments.hpp"

#include "runtime/errors.hpp"

namespace rt {

struct Binder {
    static PyObject** slots(Call& call) { return call.slots_; }
    static nb::object* converted(Call& call) { return call.converted_; }
    static void set_module(Call& call, PyObject* module) { call.module_ = module; }
};

namespace {

const char* method_name(MethodObject* m) { return m->spec->name; }

// The name the host prints for a type in these messages.
const char* name_of_type(PyTypeObject* type) { return type->tp_name; }

Py_ssize_t find_parameter(MethodObject* m, PyObject* key) {
    const Py_ssize_t count = PyTuple_GET_SIZE(m->names);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyTuple_GET_ITEM(m->names, i) == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(m->names, i);
        if (PyUnicode_Check(key) && PyUnicode_Compare(name, key) == 0) return i;
    }
    PyErr_Clear();
    return -1;
}

bool count_error(MethodObject* m, const char* kind, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 method_name(m), kind, expected, expected == 1 ? "" : "s", given);
    return false;
}

struct TypeTest {
    PyTypeObject* type;
    bool none_ok;
};

bool type_test(Check check, TypeTest& out) {
    switch (check) {
    case Check::str: out = {&PyUnicode_Type, false}; return true;
    case Check::str_or_none: out = {&PyUnicode_Type, true}; return true;
    case Check::list: out = {&PyList_Type, false}; return true;
    case Check::list_or_none: out = {&PyList_Type, true}; return true;
    case Check::dict: out = {&PyDict_Type, false}; return true;
    case Check::dict_or_none: out = {&PyDict_Type, true}; return true;
    case Check::int_: out = {&PyLong_Type, false}; return true;
    default: return false;
    }
}

bool argument_type_error(const char* name, PyTypeObject* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, name_of_type(Py_TYPE(value)));
    if (PyObject_TypeCheck(value, expected)) {
        PyObject* error = PyErr_GetRaisedException();
        PyObject* note = PyUnicode_FromFormat(
            "Subclasses of built-in types are not accepted here: pass a plain %s, for example "
            "%s(value).",
            expected->tp_name, expected->tp_name);
        if (note) {
            PyObject* done = PyObject_CallMethod(error, "add_note", "O", note);
            Py_XDECREF(done);
            Py_DECREF(note);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(error);
            return false;
        }
        PyErr_SetRaisedException(error);
    }
    return false;
}

} // namespace

bool bind_arguments(MethodObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Call& call) noexcept {
    PyObject** slots = Binder::slots(call);
    Binder::set_module(call, m->module);
    const Py_ssize_t count = PyTuple_GET_SIZE(m->names);
    const bool has_defaults = m->first_default < count;

    // 1. Too many positional arguments.
    if (nargs > count) return count_error(m, has_defaults ? "at most" : "exactly", count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        slots[i] = args[i];
    for (Py_ssize_t i = nargs; i < count; ++i)
        slots[i] = nullptr;

    // Keywords to parameter indexes (-1: no such parameter).
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t stray = 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        Py_ssize_t index = find_parameter(m, PyTuple_GET_ITEM(kwnames, j));
        if (index < 0 || index < nargs) {
            ++stray;
            continue;
        }
        slots[index] = args[nargs + j];
    }

    // 2. The first required parameter given neither way.
    for (Py_ssize_t i = nargs; i < m->first_default; ++i)
        if (!slots[i])
            return count_error(m, has_defaults ? "at least" : "exactly", m->first_default, i);

    // 3. Keywords naming no parameter, or one already given by position.
    if (stray) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t index = find_parameter(m, key);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             method_name(m), key);
                return false;
            }
            if (index < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             method_name(m), key);
                return false;
            }
        }
    }

    for (Py_ssize_t i = m->first_default; i < count; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(m->defaults, i - m->first_default);

    // 4. Float conversions, in parameter order.
    nb::object* converted_slots = Binder::converted(call);
    std::size_t converted_count = 0;
    for (Py_ssize_t i = 1; i < count; ++i) {
        if (m->spec->params[static_cast<std::size_t>(i - 1)].check != Check::to_float) continue;
        if (PyFloat_CheckExact(slots[i])) continue;
        double value = PyFloat_AsDouble(slots[i]);
        if (value == -1.0 && PyErr_Occurred()) return false;
        if (converted_count == Call::max_converted) {
            PyErr_SetString(PyExc_SystemError, "too many float parameters");
            return false;
        }
        PyObject* converted = PyFloat_FromDouble(value);
        if (!converted) return false;
        converted_slots[converted_count++] = nb::steal(converted);
        slots[i] = converted;
    }

    // 5. Exact built-in types, in parameter order.
    for (Py_ssize_t i = 1; i < count; ++i) {
        const Param& p = m->spec->params[static_cast<std::size_t>(i - 1)];
        TypeTest test;
        if (!type_test(p.check, test)) continue;
        PyObject* value = slots[i];
        if (Py_TYPE(value) == test.type || (test.none_ok && value == Py_None)) continue;
        return argument_type_error(p.name, test.type, value);
    }
    return true;
}

namespace {
PyTypeObject* result_type(Result result) {
    switch (result) {
    case Result::str: return &PyUnicode_Type;
    case Result::list: return &PyList_Type;
    case Result::dict: return &PyDict_Type;
    case Result::tuple: return &PyTuple_Type;
    case Result::float_: return &PyFloat_Type;
    default: return nullptr;
    }
}

bool result_error(PyTypeObject* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected->tp_name,
                 name_of_type(Py_TYPE(value)));
    return false;
}
} // namespace

bool check_result(MethodObject* m, nb::handle value) noexcept {
    PyTypeObject* expected = result_type(m->spec->result);
    if (!expected || value.is_none() || Py_TYPE(value.ptr()) == expected) return true;
    return result_error(expected, value.ptr());
}

void expect_type(nb::handle value, PyTypeObject* expected) {
    if (value.is_none() || Py_TYPE(value.ptr()) == expected) return;
    result_error(expected, value.ptr());
    raise_current();
}

} // namespace rt
