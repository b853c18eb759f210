/*
 * Builds message text: join turns its pieces into str objects and lends their pointers to concat,
 * which makes one string from them.
 */
#include "runtime/text.hpp"

#include "runtime/errors.hpp"

namespace rt {

nb::str text_of(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        // A str subclass falls through to formatting, so its own __format__ is honoured.
        if (PyUnicode_CheckExact(value.ptr())) return nb::borrow<nb::str>(value);
    }
    nb::object empty = nb::steal(checked(PyUnicode_FromStringAndSize("", 0)));
    return nb::steal<nb::str>(checked(PyObject_Format(value.ptr(), empty.ptr())));
}

namespace detail {
nb::str concat(PyObject* const* pieces, std::size_t count) {
    nb::object list = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(count))));
    // PyList_SET_ITEM steals a reference, and the pieces are only borrowed, so each needs a new
    // one.
    for (std::size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(pieces[i]));
    nb::object empty = nb::steal(checked(PyUnicode_FromStringAndSize("", 0)));
    return nb::steal<nb::str>(checked(PyUnicode_Join(empty.ptr(), list.ptr())));
}
} // namespace detail

nb::str type_name(nb::handle value) {
    return nb::steal<nb::str>(checked(PyType_GetName(Py_TYPE(value.ptr()))));
}

} // namespace rt
