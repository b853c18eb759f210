#include "runtime/method.hpp"

#include "runtime/arguments.hpp"
#include "runtime/errors.hpp"

#include <cstddef>

namespace rt {
namespace {

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
    auto* method = reinterpret_cast<MethodObject*>(callable);
    Call call;
    if (!bind_arguments(method, args, PyVectorcall_NARGS(nargsf), kwnames, call)) return nullptr;
    PyObject* result = nullptr;
    try {
        nb::object value = method->spec->body(call);
        if (!value.is_valid()) value = nb::none();
        if (check_result(method, value)) result = value.release().ptr();
    } catch (...) {
        result = set_error_from_current_exception();
    }
    return result;
}

PyObject* method_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* method_repr(PyObject* self) noexcept {
    auto* method = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", method->qualname, self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->module);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module_name);
    Py_VISIT(m->doc);
    Py_VISIT(m->defaults);
    Py_VISIT(m->names);
    Py_VISIT(m->annotations);
    Py_VISIT(m->dict);
    return 0;
}

int method_clear(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_CLEAR(m->module);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module_name);
    Py_CLEAR(m->doc);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->names);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <std::size_t Offset> PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(value ? value : Py_None);
}

PyObject* get_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// inspect.Signature of the parameters, so that inspect.signature and help()
// show them; built on demand.
PyObject* get_signature(PyObject* self, void*) noexcept {
    auto* m = reinterpret_cast<MethodObject*>(self);
    try {
        nb::object inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::object empty = parameter.attr("empty");
        const std::size_t count = m->spec->params.size() + 1;
        nb::list parameters;
        for (std::size_t i = 0; i < count; ++i) {
            nb::handle name = PyTuple_GET_ITEM(m->names, static_cast<Py_ssize_t>(i));
            nb::object annotation = empty;
            nb::object default_ = empty;
            if (i > 0) {
                const Param& p = m->spec->params[i - 1];
                if (p.annotation) annotation = nb::str(p.annotation);
                if (static_cast<Py_ssize_t>(i) >= m->first_default)
                    default_ = nb::borrow(PyTuple_GET_ITEM(m->defaults, static_cast<Py_ssize_t>(i) -
                                                                            m->first_default));
            }
            parameters.append(parameter(name, kind, nb::arg("default") = default_,
                                        nb::arg("annotation") = annotation));
        }
        nb::object result = empty;
        if (m->spec->result_annotation) result = nb::str(m->spec->result_annotation);
        return inspect.attr("Signature")(parameters, nb::arg("return_annotation") = result)
            .release()
            .ptr();
    } catch (...) {
        return set_error_from_current_exception();
    }
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MethodObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__name__", get_field<offsetof(MethodObject, name)>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(MethodObject, qualname)>, nullptr, nullptr, nullptr},
    {"__module__", get_field<offsetof(MethodObject, module_name)>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<offsetof(MethodObject, doc)>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<offsetof(MethodObject, defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<offsetof(MethodObject, annotations)>, nullptr, nullptr, nullptr},
    {"__globals__",
     [](PyObject* self, void*) noexcept -> PyObject* {
         auto* m = reinterpret_cast<MethodObject*>(self);
         return Py_NewRef(PyModule_GetDict(m->module));
     },
     nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "ulmorex_analytics.predictive_models.builder.builder_function",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

nb::object default_value(Default d) {
    switch (d) {
    case Default::int_7: return nb::int_(7);
    case Default::float_0: return nb::float_(0.0);
    case Default::comma: return nb::str(",");
    default: return nb::none();
    }
}

} // namespace

nb::object make_method_type(nb::handle module) {
    return nb::steal(checked(PyType_FromModuleAndSpec(module.ptr(), &method_spec, nullptr)));
}

nb::object make_method(nb::handle method_type, const MethodSpec& spec, nb::handle module,
                       const char* owner) {
    const std::size_t count = spec.params.size() + 1;
    if (count > Call::capacity) raise(PyExc_SystemError, "too many parameters for a method");

    auto* type = reinterpret_cast<PyTypeObject*>(method_type.ptr());
    nb::object object = nb::steal(checked(type->tp_alloc(type, 0)));
    auto* m = reinterpret_cast<MethodObject*>(object.ptr());
    m->vectorcall = method_vectorcall;
    m->spec = &spec;
    m->module = Py_NewRef(module.ptr());
    m->name = checked(PyUnicode_InternFromString(spec.name));
    m->qualname = checked(PyUnicode_FromFormat("%s.%s", owner, spec.name));
    m->module_name = checked(PyModule_GetNameObject(module.ptr()));
    m->doc = spec.doc ? checked(PyUnicode_FromString(spec.doc)) : Py_NewRef(Py_None);

    m->names = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    PyTuple_SET_ITEM(m->names, 0, checked(PyUnicode_InternFromString("self")));
    m->first_default = static_cast<Py_ssize_t>(count);
    for (std::size_t i = 1; i < count; ++i) {
        const Param& p = spec.params[i - 1];
        PyTuple_SET_ITEM(m->names, static_cast<Py_ssize_t>(i),
                         checked(PyUnicode_InternFromString(p.name)));
        if (p.default_ != Default::required && m->first_default == static_cast<Py_ssize_t>(count))
            m->first_default = static_cast<Py_ssize_t>(i);
    }
    if (m->first_default < static_cast<Py_ssize_t>(count)) {
        nb::list defaults;
        for (std::size_t i = static_cast<std::size_t>(m->first_default); i < count; ++i)
            defaults.append(default_value(spec.params[i - 1].default_));
        m->defaults = checked(PyList_AsTuple(defaults.ptr()));
    } else {
        m->defaults = Py_NewRef(Py_None);
    }

    nb::dict annotations;
    for (const Param& p : spec.params)
        if (p.annotation) annotations[p.name] = nb::str(p.annotation);
    if (spec.result_annotation) annotations["return"] = nb::str(spec.result_annotation);
    m->annotations = annotations.release().ptr();
    return object; // tp_alloc has already put it under the collector's watch
}

Body bound_body(nb::handle bound, nb::handle self, nb::handle module) noexcept {
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr())
        return nullptr;
    PyObject* function = PyMethod_GET_FUNCTION(bound.ptr());
    PyTypeObject* type = Py_TYPE(function);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        PyType_GetSlot(type, Py_tp_descr_get) != reinterpret_cast<void*>(method_descr_get))
        return nullptr;
    auto* method = reinterpret_cast<MethodObject*>(function);
    return method->module == module.ptr() ? method->spec->body : nullptr;
}

namespace {
// Whether fetching `name` from `self` runs no Python code: the generic lookup
// finds this runtime's method object in the type (a non-data descriptor, so
// the instance's own dict may still hold the name: bound_body tells).
bool fetched_plainly(nb::handle self, nb::handle name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found = _PyType_Lookup(type, name.ptr()); // borrowed, runs no code
    return found && Py_TYPE(found)->tp_descr_get == method_descr_get;
}
} // namespace

MethodLookup look_up_method(nb::handle self, nb::handle name, nb::handle module) {
    const bool plain = fetched_plainly(self, name);
    MethodLookup lookup{nb::steal(checked(PyObject_GetAttr(self.ptr(), name.ptr()))), nullptr};
    if (plain) lookup.body = bound_body(lookup.bound, self, module);
    return lookup;
}

Body peek_method(nb::handle self, nb::handle name, nb::handle module) {
    if (!fetched_plainly(self, name)) return nullptr;
    nb::object bound = nb::steal(PyObject_GetAttr(self.ptr(), name.ptr()));
    if (!bound.is_valid()) {
        clear_exception_family();
        return nullptr;
    }
    return bound_body(bound, self, module);
}

nb::object Call::global(const char* name) const {
    PyObject* key = checked(PyUnicode_FromString(name));
    nb::object key_ref = nb::steal(key);
    PyObject* value = nullptr;
    if (checked(PyDict_GetItemRef(PyModule_GetDict(module_), key, &value)) == 0) {
        if (checked(PyDict_GetItemRef(PyEval_GetBuiltins(), key, &value)) == 0) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            raise_current();
        }
    }
    return nb::steal(value);
}

void Call::info(nb::handle message) const { global("logger").attr("info")(message); }
void Call::warning(nb::handle message) const { global("logger").attr("warning")(message); }

} // namespace rt
