// Model dumps and the random-forest state encoding.
//
// A dump is the plain dictionary form of a trained model. Values are converted
// only where a layout asks for it (tolist, to_list, list, str); everything else
// is the object the library holds. Libraries are imported when a dump runs.
#include "builder/builder.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace builder {
namespace {

// --- Small pieces of Python semantics -------------------------------------

nb::object item(nb::handle container, const char* key) {
    nb::str name(key);
    return nb::steal(rt::checked(PyObject_GetItem(container.ptr(), name.ptr())));
}

void set_item(nb::handle container, const char* key, nb::handle value) {
    nb::str name(key);
    rt::checked(PyObject_SetItem(container.ptr(), name.ptr(), value.ptr()));
}

void del_item(nb::handle container, const char* key) {
    nb::str name(key);
    rt::checked(PyObject_DelItem(container.ptr(), name.ptr()));
}

// `key in container`
bool contains(nb::handle container, const char* key) {
    nb::str name(key);
    return rt::checked(PySequence_Contains(container.ptr(), name.ptr())) == 1;
}

// `str(value)`
nb::object to_str(nb::handle value) { return nb::steal(rt::checked(PyObject_Str(value.ptr()))); }

// `list(value)`
nb::object to_list(nb::handle value) {
    return nb::steal(rt::checked(PySequence_List(value.ptr())));
}

nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object kind(Call& c, const char* member) {
    return c.global("PredictiveModelType").attr(member);
}

// A library dump starts with the kind and the version of the library module
// that serves it.
nb::dict dump_head(Call& c, const char* member, nb::handle library) {
    nb::dict dump;
    dump["type"] = kind(c, member);
    dump["package_version"] = library.attr("__version__");
    return dump;
}

// `str(model.__class__)`
nb::object package_of(nb::handle model) { return to_str(model.attr("__class__")); }

// --- Node tables ------------------------------------------------------------

// One field of a structured record, read straight from the record's bytes.
struct FieldReader {
    Py_ssize_t offset;
    char kind;        // 'b', 'i', 'u', 'f'; 'a' for a sub-array field
    Py_ssize_t size;  // bytes of a scalar field
    nb::object views; // sub-array field: one view per record, as numpy gives them
};

PyObject* read_scalar(const FieldReader& field, const char* at) {
    switch (field.kind) {
    case 'b': return PyBool_FromLong(*at != 0);
    case 'i': {
        switch (field.size) {
        case 1: {
            std::int8_t v;
            std::memcpy(&v, at, 1);
            return PyLong_FromLong(v);
        }
        case 2: {
            std::int16_t v;
            std::memcpy(&v, at, 2);
            return PyLong_FromLong(v);
        }
        case 4: {
            std::int32_t v;
            std::memcpy(&v, at, 4);
            return PyLong_FromLong(v);
        }
        default: {
            std::int64_t v;
            std::memcpy(&v, at, 8);
            return PyLong_FromLongLong(v);
        }
        }
    }
    case 'u': {
        switch (field.size) {
        case 1: {
            std::uint8_t v;
            std::memcpy(&v, at, 1);
            return PyLong_FromUnsignedLong(v);
        }
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, at, 2);
            return PyLong_FromUnsignedLong(v);
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, at, 4);
            return PyLong_FromUnsignedLong(v);
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, at, 8);
            return PyLong_FromUnsignedLongLong(v);
        }
        }
    }
    default: {
        if (field.size == 4) {
            float v;
            std::memcpy(&v, at, 4);
            return PyFloat_FromDouble(static_cast<double>(v));
        }
        double v;
        std::memcpy(&v, at, 8);
        return PyFloat_FromDouble(v);
    }
    }
}

// An exact int that fits a Py_ssize_t.
bool size_of(nb::handle value, Py_ssize_t& size) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    size = PyLong_AsSsize_t(value.ptr());
    if (size == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) rt::raise_current();
        PyErr_Clear();
        return false;
    }
    return true;
}

bool plain_scalar(char kind, Py_ssize_t size) {
    switch (kind) {
    case 'b': return size == 1;
    case 'i':
    case 'u': return size == 1 || size == 2 || size == 4 || size == 8;
    case 'f': return size == 4 || size == 8;
    default: return false;
    }
}

// Readers for the fields of `array`, in field order, or an empty vector when
// the array is not a one-dimensional numpy record array whose fields are all
// native-order booleans, integers, single or double floats, or sub-arrays.
std::vector<FieldReader> field_readers(nb::handle array, Py_ssize_t& length) {
    std::vector<FieldReader> readers;
    nb::object numpy = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
    if (!numpy.is_valid()) {
        if (PyErr_Occurred()) rt::raise_current();
        return readers; // numpy never loaded: not an ndarray
    }
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()))
        return readers;
    if (!compare(array.attr("ndim"), nb::int_(1), Py_EQ)) return readers;
    nb::object dtype = array.attr("dtype");
    nb::object names = dtype.attr("names");
    if (names.is_none()) return readers;
    length = PyObject_Length(array.ptr());
    if (length < 0) rt::raise_current();

    nb::object fields = dtype.attr("fields");
    for (nb::handle name : names) {
        nb::object description = fields[name];
        nb::object type = description[0];
        FieldReader reader{0, 0, 0, nb::object()};
        if (!size_of(description[1], reader.offset)) return {};
        if (!type.attr("subdtype").is_none()) {
            // numpy gives a sub-array field as a view of the record's bytes;
            // the field's own column yields the very same views.
            reader.kind = 'a';
            reader.views = to_list(array[name]);
            if (PyList_GET_SIZE(reader.views.ptr()) != length) return {};
        } else {
            if (!type.attr("fields").is_none() || !truthy(type.attr("isnative"))) return {};
            nb::object kind_text = type.attr("kind");
            if (!PyUnicode_Check(kind_text.ptr()) || PyUnicode_GetLength(kind_text.ptr()) != 1)
                return {};
            reader.kind = static_cast<char>(PyUnicode_READ_CHAR(kind_text.ptr(), 0));
            if (!size_of(type.attr("itemsize"), reader.size) ||
                !plain_scalar(reader.kind, reader.size))
                return {};
        }
        readers.push_back(std::move(reader));
    }
    return readers;
}

// The record buffer of an array, released when done.
struct RecordBuffer {
    Py_buffer view{};
    bool held = false;
    ~RecordBuffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// `array.tolist()`, one tuple of field values per record. Plain record arrays
// are read straight from their buffer; the objects made are those numpy's
// `tolist` makes (Python int, float and bool; sub-array views). Anything else
// goes through `tolist` itself.
nb::object records_to_list(nb::handle array) {
    Py_ssize_t length = 0;
    std::vector<FieldReader> readers = field_readers(array, length);
    RecordBuffer buffer;
    if (!readers.empty()) {
        if (PyObject_GetBuffer(array.ptr(), &buffer.view, PyBUF_STRIDES | PyBUF_FORMAT) == 0) {
            buffer.held = true;
            bool fits = buffer.view.ndim == 1 && buffer.view.shape[0] == length;
            // Each scalar field must lie inside one record; written so that
            // no sum can overflow, whatever offset the record type declares.
            for (const FieldReader& field : readers)
                if (field.kind != 'a' && (field.offset < 0 || field.size > buffer.view.itemsize ||
                                          field.offset > buffer.view.itemsize - field.size))
                    fits = false;
            if (!fits) readers.clear(); // not the layout the readers expect: numpy's own path
        } else {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::raise_current();
            PyErr_Clear(); // no buffer for this record type: numpy's own path
            readers.clear();
        }
    }
    if (readers.empty()) return array.attr("tolist")();

    // A row holding only numbers and numpy's array views (which the cycle
    // collector does not track) cannot be part of a cycle: it is untracked
    // at once, as the collector itself would do on its next pass. Views of
    // any other kind keep their rows tracked.
    bool untrack = true;
    for (const FieldReader& field : readers)
        if (field.kind == 'a')
            for (nb::handle view : nb::borrow<nb::list>(field.views))
                if (PyObject_GC_IsTracked(view.ptr())) untrack = false;

    const auto width = static_cast<Py_ssize_t>(readers.size());
    const char* base = static_cast<const char*>(buffer.view.buf);
    const Py_ssize_t stride = buffer.view.strides[0];
    nb::object rows = nb::steal(rt::checked(PyList_New(length)));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject* row = rt::checked(PyTuple_New(width));
        PyList_SET_ITEM(rows.ptr(), i, row);
        const char* record = base + i * stride;
        for (Py_ssize_t f = 0; f < width; ++f) {
            const FieldReader& field = readers[static_cast<std::size_t>(f)];
            PyObject* value = field.kind == 'a'
                                  ? Py_NewRef(PyList_GET_ITEM(field.views.ptr(), i))
                                  : rt::checked(read_scalar(field, record + field.offset));
            PyTuple_SET_ITEM(row, f, value);
        }
        if (untrack) PyObject_GC_UnTrack(row);
    }
    return rows;
}

// Every node tuple replaced by its first `keep_all ? n : n - 1` fields followed by 0.
nb::object nodes_ending_in_zero(nb::handle nodes, bool keep_all) {
    nb::object adjusted = nb::steal(rt::checked(PyList_New(0)));
    nb::object zero = nb::int_(0);
    for (nb::handle node : nodes) {
        nb::object fields = nb::steal(rt::checked(PySequence_Tuple(node.ptr())));
        Py_ssize_t size = PyTuple_GET_SIZE(fields.ptr());
        Py_ssize_t kept = keep_all ? size : (size > 0 ? size - 1 : 0);
        PyObject* row = rt::checked(PyTuple_New(kept + 1));
        nb::object owned = nb::steal(row);
        for (Py_ssize_t i = 0; i < kept; ++i)
            PyTuple_SET_ITEM(row, i, Py_NewRef(PyTuple_GET_ITEM(fields.ptr(), i)));
        PyTuple_SET_ITEM(row, kept, Py_NewRef(zero.ptr()));
        rt::checked(PyList_Append(adjusted.ptr(), row));
    }
    return adjusted;
}

} // namespace

// --- Dispatch -------------------------------------------------------------

nb::object _get_dumped_model(Call& c) {
    nb::handle model = c[1];
    nb::handle model_type = c[2];
    nb::handle attributes = c[3];
    nb::handle self = c.self();

    if (compare(model_type, kind(c, "PMML"), Py_EQ)) {
        nb::object dump = self.attr("pmml_model_dump")(model);
        // The request's predictors stand in for the names a PMML document does
        // not hand over.
        if (!contains(dump, "feature_names")) set_item(dump, "feature_names", attributes);
        return dump;
    }
    static constexpr struct {
        const char* member;
        const char* dump;
    } kinds[] = {
        {"LOGISTIC_REGRESSION", "logreg_model_dump"},
        {"XGB", "xgb_model_dump"},
        {"EXPERT_SCORE", "expert_score_model_dump"},
        {"RANDOM_FOREST", "random_forest_model_dump"},
        {"COX_PH_FITTER", "cox_ph_fitter_model_dump"},
    };
    for (const auto& k : kinds)
        if (compare(model_type, kind(c, k.member), Py_EQ)) return self.attr(k.dump)(model);
    return nb::dict();
}

// --- Per-kind dumps -------------------------------------------------------

nb::object random_forest_model_dump(Call& c) {
    nb::handle model = c[1];
    nb::object sklearn = import("sklearn");
    nb::dict dump = dump_head(c, "RANDOM_FOREST", sklearn);
    if (model.is_none()) return dump;

    dump["feature_names"] = to_list(model.attr("feature_names_in_"));
    dump["package"] = package_of(model);
    dump["random_forest_model"] = c.self().attr("_random_forest_to_dict")(model);
    return dump;
}

nb::object xgb_model_dump(Call& c) {
    nb::handle model = c[1];
    nb::object xgboost = import("xgboost");
    nb::object json = import("json");
    nb::dict dump = dump_head(c, "XGB", xgboost);
    if (model.is_none()) return dump;

    if (model.attr("feature_names").is_none())
        dump["feature_names"] = nb::list();
    else
        dump["feature_names"] = to_list(model.attr("feature_names"));
    dump["package"] = package_of(model);
    nb::object raw = model.attr("save_raw")(nb::arg("raw_format") = "json");
    dump["xgb_model"] = json.attr("loads")(raw.attr("decode")("utf-8"));
    return dump;
}

nb::object logreg_model_dump(Call& c) {
    nb::handle model = c[1];
    nb::object sklearn = import("sklearn");
    nb::dict dump = dump_head(c, "LOGISTIC_REGRESSION", sklearn);
    if (model.is_none()) return dump;

    dump["package"] = package_of(model);
    dump["feature_names"] = to_list(model.attr("feature_names_in_"));
    dump["init_params"] = model.attr("get_params")();
    nb::dict params;
    dump["logreg_model_params"] = params;
    for (const char* name : {"coef_", "intercept_", "classes_", "n_iter_"})
        params[name] = model.attr(name).attr("tolist")();
    return dump;
}

void require_breslow_baseline(nb::handle method) {
    static constexpr const char* only_breslow = "Only Breslow method is supported for now.";
    if (compare(method, nb::str("breslow"), Py_NE))
        rt::raise(PyExc_NotImplementedError, only_breslow);
}

nb::object cox_ph_fitter_model_dump(Call& c) {
    static constexpr const char* no_strata = "Strata are not supported for now.";
    nb::handle model = c[1];
    nb::object lifelines = import("lifelines");
    nb::dict dump = dump_head(c, "COX_PH_FITTER", lifelines);
    if (model.is_none()) return dump;

    dump["package"] = package_of(model);
    dump["feature_names"] = to_list(model.attr("params_").attr("index"));
    nb::dict init_params;
    dump["init_params"] = init_params;
    require_breslow_baseline(model.attr("baseline_estimation_method"));
    if (!model.attr("strata").is_none()) rt::raise(PyExc_NotImplementedError, no_strata);
    for (const char* name : {"alpha", "baseline_estimation_method", "penalizer", "l1_ratio"})
        init_params[name] = model.attr(name);

    nb::dict params;
    dump["cox_ph_fitter_model_params"] = params;
    params["baseline_cumulative_hazard_time"] =
        model.attr("baseline_cumulative_hazard_").attr("index").attr("tolist")();
    nb::object first_column =
        nb::make_tuple(nb::steal(rt::checked(PySlice_New(nullptr, nullptr, nullptr))), 0);
    params["baseline_cumulative_hazard_value"] =
        model.attr("baseline_cumulative_hazard_").attr("values")[first_column].attr("tolist")();
    params["params_name"] = model.attr("params_").attr("index").attr("to_list")();
    params["params_value"] = model.attr("params_").attr("to_list")();
    params["norm_mean_name"] = model.attr("_norm_mean").attr("index").attr("to_list")();
    params["norm_mean_value"] = model.attr("_norm_mean").attr("to_list")();
    return dump;
}

nb::object pmml_model_dump(Call& c) {
    nb::handle model = c[1];
    nb::object sklearn_pmml_model = import("sklearn_pmml_model");
    nb::dict dump = dump_head(c, "PMML", sklearn_pmml_model);
    if (model.is_none()) return dump;

    dump["pmml_model"] = model.attr("getvalue")();
    return dump;
}

nb::object expert_score_model_dump(Call& c) {
    nb::handle model = c[1];
    nb::handle self = c.self();
    nb::object polars = import("polars");
    nb::object col = polars.attr("col");
    nb::str attribute("attribute");

    // 1. Every attribute, then those that are not the intercept.
    nb::object attributes = self.attr("_get_unique_values_from_df_col")(model, attribute);
    nb::object not_intercept = nb::steal(
        rt::checked(PyObject_RichCompare(col("is_intercept").ptr(), nb::int_(0).ptr(), Py_EQ)));
    nb::object feature_names =
        self.attr("_get_unique_values_from_df_col")(model.attr("filter")(not_intercept), attribute);

    // 2. The intercept: the last attribute in table order that holds an intercept row.
    nb::object intercept = nb::none();
    nb::object intercept_name = nb::none();
    for (nb::handle name : attributes) {
        nb::object same_name =
            nb::steal(rt::checked(PyObject_RichCompare(col(attribute).ptr(), name.ptr(), Py_EQ)));
        nb::object rows = model.attr("filter")(same_name);
        nb::object marked = nb::steal(rt::checked(
            PyObject_RichCompare(rows[nb::str("is_intercept")].ptr(), nb::int_(1).ptr(), Py_EQ)));
        if (compare(marked.attr("sum")(), nb::int_(0), Py_GT)) {
            intercept = rows[nb::str("value")].attr("to_list")()[0];
            intercept_name = rows[attribute].attr("to_list")()[0];
        }
    }

    nb::dict dump;
    dump["type"] = kind(c, "EXPERT_SCORE");
    dump["feature_names"] = feature_names;
    dump["intercept"] = intercept;
    dump["intercept_name"] = intercept_name;
    return dump;
}

// --- Random-forest state encoding -----------------------------------------

nb::object _random_forest_to_dict(Call& c) {
    nb::handle random_forest = c[1];
    nb::handle self = c.self();
    nb::object state = random_forest.attr("__getstate__")();

    nb::object classes = nb::steal(rt::checked(PyList_New(0)));
    for (nb::handle label : item(state, "classes_"))
        rt::checked(PyList_Append(classes.ptr(), to_str(label).ptr()));
    set_item(state, "classes_", classes);

    nb::object trees = nb::steal(rt::checked(PyList_New(0)));
    for (nb::handle tree : item(state, "estimators_")) {
        nb::object encoded = self.attr("_decision_tree_to_dict")(tree);
        rt::checked(PyList_Append(trees.ptr(), encoded.ptr()));
    }
    set_item(state, "estimators_", trees);

    set_item(state, "estimator_params", to_list(item(state, "estimator_params")));
    if (contains(state, "feature_names_in_"))
        set_item(state, "feature_names_in_", to_list(item(state, "feature_names_in_")));
    for (const char* key : {"estimator", "_estimator", "estimator_"})
        if (contains(state, key)) del_item(state, key);
    return state;
}

nb::object _decision_tree_to_dict(Call& c) {
    nb::handle decision_tree = c[1];
    nb::object state = decision_tree.attr("__getstate__")();

    set_item(state, "tree_", c.self().attr("_tree_to_dict")(decision_tree.attr("tree_")));
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    set_item(state, "classes_", item(state, "classes_").attr("astype")(str_type).attr("tolist")());
    set_item(state, "n_classes_",
             nb::steal(rt::checked(PyNumber_Long(item(state, "n_classes_").ptr()))));
    if (contains(state.attr("keys")(), "_sklearn_version")) del_item(state, "_sklearn_version");
    return state;
}

nb::object _tree_to_dict(Call& c) {
    nb::handle tree = c[1];
    nb::object state = tree.attr("__getstate__")();

    set_item(state, "nodes_types",
             c.self().attr("_get_structured_nparray_types")(item(state, "nodes")));
    set_item(state, "nodes_values", records_to_list(item(state, "nodes")));
    set_item(state, "values", item(state, "values").attr("tolist")());

    // Node records before scikit-learn 1.4.0 lack "missing_go_to_left" or
    // leave it unset; every node gets the field, and the value 0, so that all
    // dumps share one record layout.
    nb::object version = import_from("packaging", "version");
    nb::object sklearn = import("sklearn");
    nb::object installed = version.attr("parse")(sklearn.attr("__version__"));
    if (compare(installed, version.attr("parse")("1.4.0"), Py_LT)) {
        nb::object types = item(state, "nodes_types");
        bool has_field = contains(item(types, "names"), "missing_go_to_left");
        if (!has_field) {
            item(types, "names").attr("append")("missing_go_to_left");
            item(types, "formats").attr("append")("uint8");
            item(types, "offsets").attr("append")(56);
            set_item(types, "itemsize", nb::int_(64));
        }
        set_item(state, "nodes_values",
                 nodes_ending_in_zero(item(state, "nodes_values"), !has_field));
    }
    del_item(state, "nodes");
    return state;
}

nb::object _get_structured_nparray_types(Call& c) {
    nb::handle array = c[1];
    nb::list names, formats, offsets;
    nb::dict types;
    types["names"] = names;
    types["formats"] = formats;
    types["offsets"] = offsets;
    types["itemsize"] = array.attr("dtype").attr("itemsize");

    nb::object fields = array.attr("dtype").attr("fields");
    if (!fields.is_none()) {
        for (nb::handle entry : fields.attr("items")()) {
            nb::object name = entry[0];
            nb::object description = entry[1];
            names.append(name);
            formats.append(description[0].attr("__str__")());
            offsets.append(description[1]);
        }
    }
    return types;
}

} // namespace builder
