/*
 * Wraps CPython calls for imports, comparisons and membership, passing their status or new
 * reference through checked before using it. compare chains rich_compare and truthy, so either
 * step may run Python code.
 */
#include "runtime/python.hpp"

#include "runtime/errors.hpp"
#include "runtime/text.hpp"

namespace rt {

nb::object import_from(const char* module, const char* name) {
    // With a non-empty fromlist, importing "a.b" yields a.b itself instead of the top package a.
    nb::object fromlist = nb::make_tuple(nb::str(name));
    nb::object mod =
        nb::steal(checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0)));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute becomes an ImportError; other errors, such as one from a module's
    // __getattr__, stay as they are.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    nb::object path = nb::steal(PyModule_GetFilenameObject(mod.ptr()));
    if (!path.is_valid()) {
        PyErr_Clear();
        path = nb::str("unknown location");
    }
    nb::str message =
        join("cannot import name '", name, "' from '", module, "' (", nb::handle(path), ")");
    PyErr_SetImportError(message.ptr(), nb::str(module).ptr(), path.ptr());
    raise_current();
}

// The call gives 1, 0 or -1 on error; without checked, the != 0 test would read -1 as true.
bool truthy(nb::handle value) { return checked(PyObject_IsTrue(value.ptr())) != 0; }

nb::object rich_compare(nb::handle a, nb::handle b, int op) {
    return nb::steal(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool compare(nb::handle a, nb::handle b, int op) { return truthy(rich_compare(a, b, op)); }

bool is_instance(nb::handle value, nb::handle cls) {
    return checked(PyObject_IsInstance(value.ptr(), cls.ptr())) != 0;
}

bool contains(nb::handle container, nb::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

} // namespace rt
