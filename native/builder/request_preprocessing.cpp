// Feature-name lineage, attribute detection and preprocessing input conversion.
#include "builder/builder.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace builder {
namespace {

// `list(value)`.
nb::object new_list(nb::handle value) {
    return nb::steal(rt::checked(PySequence_List(value.ptr())));
}

// `set(value)`; `set()` for a null handle.
nb::object new_set(nb::handle value) { return nb::steal(rt::checked(PySet_New(value.ptr()))); }

// The attribute `name` of `value`, or an invalid object when it has none
// (what hasattr() reports as missing: an AttributeError only).
nb::object optional_attr(nb::handle value, const char* name) {
    // The call leaves `result` null without an error when the attribute is missing, so the steal
    // gives the invalid object. An exception other than AttributeError comes back as a failure
    // code, which rt::checked has to catch before `result` is used.
    PyObject* result = nullptr;
    rt::checked(PyObject_GetOptionalAttrString(value.ptr(), name, &result));
    return nb::steal(result);
}

// `key, value = item`, with the host's messages when the item does not split.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    PyObject* raw = item.ptr();
    // Shortcut for the usual item of a dict's items(): an exact tuple of two. Borrowing takes new
    // references, so the pair stays valid after the item is released.
    if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(raw, 0)), nb::borrow(PyTuple_GET_ITEM(raw, 1))};
    PyObject* iterator = PyObject_GetIter(raw);
    if (!iterator) {
        // Only a type with neither an iterator slot nor the sequence protocol gets the unpacking
        // message. A TypeError raised inside the object's own `__iter__` fails this test and goes
        // out unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(raw)->tp_iter &&
            !PySequence_Check(raw)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(raw)->tp_name);
        }
        rt::raise_current();
    }
    nb::object it = nb::steal(iterator);
    nb::object parts[2];
    for (int got = 0; got < 2; ++got) {
        parts[got] = nb::steal(PyIter_Next(iterator));
        // PyIter_Next returns null both at the end and on an error, so the pending exception
        // decides which it was. An item with one element ends here with got == 1 and the message
        // "expected 2, got 1".
        if (!parts[got].is_valid()) {
            if (PyErr_Occurred()) rt::raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            rt::raise_current();
        }
    }
    // One more element is requested just to prove that the iterator is exhausted. A null result
    // needs the error check again, since the iterator may fail at this point too.
    nb::object extra = nb::steal(PyIter_Next(iterator));
    if (extra.is_valid()) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) rt::raise_current();
    return {std::move(parts[0]), std::move(parts[1])};
}

// A list of feature names with the operations the lineage and the detection
// need. While it is an exact list and every name involved is an exact str,
// the names live in a vector with a hash index of the live positions of each
// name: membership and deletion then cost no list scan, and give the answers
// a scan would (str equality is value equality). Any other value, or another
// kind of sequence, switches to the object's own protocol (`in`, `append`,
// `remove`, `copy`), so every answer and every error is the host's own.
class Names {
  public:
    // Works on `names` itself; the caller passes a copy where it will change.
    explicit Names(nb::object names) : object_(std::move(names)) {
        PyObject* raw = object_.ptr();
        // The early returns leave indexed_ false, so the object keeps its own protocol. The whole
        // list is checked before anything is indexed, because one str subclass with its own
        // `__eq__` would make hash lookups differ from a scan.
        if (!PyList_CheckExact(raw)) return;
        Py_ssize_t size = PyList_GET_SIZE(raw);
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(raw, i))) return;
        indexed_ = true;
        items_.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            add(PyList_GET_ITEM(raw, i));
    }

    // `name in names`.
    bool contains(nb::handle name) {
        // Calling indexed() first matters: a name that is not an exact str switches this object
        // over, and the next line then asks object_, which by then holds the current names.
        if (indexed(name)) return live_slot(name) != nullptr;
        return rt::checked(PySequence_Contains(object_.ptr(), name.ptr())) != 0;
    }

    // `names.append(name)`.
    void append(nb::handle name) {
        if (indexed(name)) return add(name.ptr());
        // Without the index this changes the wrapped object itself, so whoever shares it sees the
        // new name. While indexed, only the vectors change and the original list is left alone.
        object_.attr("append")(name);
    }

    // `names.remove(name)`: the first occurrence; the list's own ValueError
    // when there is none.
    void remove_first(nb::handle name) {
        if (indexed(name)) {
            if (Slots* slots = live_slot(name)) {
                // Positions ascend, so the one at `head` is the first occurrence. With [a, b, a]
                // the slots of a are {0, 2}; removing a clears position 0 and moves head to 1,
                // which leaves [b, a].
                live_[slots->at[slots->head++]] = false;
                return;
            }
            // No live occurrence: the current names go back into a real list, so that its `remove`
            // below raises the host's error with the host's text. The index is not rebuilt
            // afterwards.
            unindex();
        }
        object_.attr("remove")(name);
    }

    // `names = [n for n in names if n != name]`: every occurrence, the rest in order.
    void remove_all(nb::handle name) {
        if (indexed(name)) {
            if (Slots* slots = live_slot(name)) {
                // Starts at `head` because earlier positions are already dead. Setting head to the
                // end then marks the name as absent, and a later append makes it live again at a
                // new position.
                for (std::size_t i = slots->head; i < slots->at.size(); ++i)
                    live_[slots->at[i]] = false;
                slots->head = slots->at.size();
            }
            return;
        }
        // The kept names go into a new list that replaces object_, so unlike append and
        // remove_first this does not edit the wrapped object in place.
        nb::list kept;
        for (nb::handle n : object_)
            if (differs(n, name)) kept.append(n);
        object_ = std::move(kept);
    }

    // `names.copy()`.
    Names copy() const {
        // list() builds a fresh list without the deleted names, and the constructor indexes it
        // again, so the copy starts with compact positions and shares no state with this object.
        if (indexed_) return Names(list());
        return Names(object_.attr("copy")());
    }

    // The names as they stand: a new list while indexed, else the object itself.
    nb::object list() const {
        // Without the index the caller gets the wrapped object, not a copy, so later edits through
        // this class show in it.
        if (!indexed_) return object_;
        nb::list result;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (live_[i]) result.append(items_[i]);
        return result;
    }

  private:
    struct Hash {
        std::size_t operator()(PyObject* s) const noexcept {
            return static_cast<std::size_t>(PyObject_Hash(s)); // cached, cannot fail for str
        }
    };
    struct Equal {
        bool operator()(PyObject* a, PyObject* b) const noexcept {
            // Equal text must compare equal even when it comes from different str objects, such as
            // a model's feature name and the same name in a record. The pointer test is only a
            // shortcut.
            return a == b || PyUnicode_Compare(a, b) == 0;
        }
    };
    // Positions of one name in items_, ascending; those before `head` are deleted.
    struct Slots {
        std::vector<std::size_t> at;
        std::size_t head = 0;
    };

    // This is more than a query: a name that is not an exact str ends the indexed state for good.
    // That is why even contains() is not const.
    bool indexed(nb::handle name) {
        if (!indexed_) return false;
        if (PyUnicode_CheckExact(name.ptr())) return true;
        unindex();
        return false;
    }

    Slots* live_slot(nb::handle name) {
        // An entry stays in the map after its last occurrence is deleted, so finding it is not
        // enough; head at the end of `at` also means absent.
        auto found = index_.find(name.ptr());
        if (found == index_.end() || found->second.head == found->second.at.size()) return nullptr;
        return &found->second;
    }

    void add(PyObject* name) {
        items_.push_back(nb::borrow(name));
        live_.push_back(true);
        // The key is a raw pointer that the map does not own. It is taken from items_, which holds
        // the reference and keeps deleted names too, so the key stays valid while the index
        // exists. For a repeated name the first object remains the key and only a position is
        // added.
        index_[items_.back().ptr()].at.push_back(items_.size() - 1);
    }

    void unindex() {
        // This must run first: list() reads items_ and live_, and only while indexed_ is still
        // true. With the flag cleared earlier it would return the old object_ and lose the edits
        // made so far.
        object_ = list();
        indexed_ = false;
        index_.clear();
        live_.clear();
        items_.clear();
    }

    // While indexed_ is true this is the list as first given and does not follow edits; read the
    // names through list(). It becomes current again in unindex().
    nb::object object_;
    // Set only by the constructor and cleared only by unindex(), so an object goes from indexed to
    // not indexed at most once.
    bool indexed_ = false;
    std::vector<nb::object> items_;
    // Runs parallel to items_: live_[i] tells whether items_[i] is still in the list. Deleted
    // names are flagged rather than erased, because erasing would shift the positions stored in
    // index_.
    std::vector<bool> live_;
    std::unordered_map<PyObject*, Slots, Hash, Equal> index_;
};

// ---------------------------------------------------------------------------
// Help texts of the two format methods: one row a line, the number of blanks
// that begin it and the rest; joined by line feeds, none after the last.

struct HelpLine {
    int blanks;
    const char* rest;
};

// The empty first row makes the text begin with a line feed, and the last row makes it end with a
// line of 12 blanks. A row {12, ""} is therefore not the same as {0, ""}.
constexpr HelpLine transformation_help[] = {
    {0, ""},
    {12, "Transformations were provided in incorrect format. We support two formats:"},
    {12, "example_transformation_format_1 = ["},
    {16, "{"},
    {20, R"("attribute": "age",)"},
    {20, R"("transformation": "{age} * {age}")"},
    {20, R"("transformed_attribute_name": "age_squared")"},
    {16, "}"},
    {12, "]"},
    {0, ""},
    {12, "example_transformation_format_2 = {"},
    {16, R"("age": "{age} * {age}" # age squared values will rewrite values in age attribute)"},
    {12, "}"},
    {12, ""},
};

constexpr HelpLine dummy_encoding_help[] = {
    {0, ""},
    {12, "Dummy encoding was provided in incorrect format. We support two formats:"},
    {12, "example_encoding_format_1 = ["},
    {16, "{"},
    {20, R"("attribute": "education",)"},
    {20, R"("encoding": [)"},
    {24, "{"},
    {28, R"("value": "UNIVERSITY",)"},
    {28, R"("encoded_feature_name": "education_university",)"},
    {28, R"("use_for_undefined": False)"},
    {24, "},"},
    {24, "{"},
    {28, R"("value': 'HIGH_SCHOOL",)"},
    {28, R"("encoded_feature_name": "education_high_school",)"},
    {28, R"("use_for_undefined": True)"},
    {24, "},"},
    {20, "]"},
    {16, "}"},
    {12, "]"},
    {0, ""},
    {12, "example_encoding_format_2 = {"},
    {16, R"("education": [)"},
    {20, "{"},
    {24, R"("value": "UNIVERSITY",)"},
    {24, R"("encoded_feature_name": "education_university",)"},
    {24, R"("use_for_undefined": False)"},
    {20, "},"},
    {20, "{"},
    {24, R"("value': 'HIGH_SCHOOL",)"},
    {24, R"("encoded_feature_name": "education_high_school",)"},
    {24, R"("use_for_undefined": True)"},
    {20, "},"},
    {16, "]"},
    {12, "}"},
    {12, ""},
};

// The row count comes from the array type, so rows can be added without changing a length
// elsewhere. The rows {0, ""} and {12, "]"} give a line feed, 12 blanks and a bracket.
template <std::size_t N> nb::str help_text(const HelpLine (&lines)[N]) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) text += '\n';
        text.append(static_cast<std::size_t>(lines[i].blanks), ' ');
        text += lines[i].rest;
    }
    return nb::str(text.data(), text.size());
}

// The two format methods: None stays None; a mapping (dict or subclass) gives
// one record per item, a list (or subclass) one per element, anything else
// None. Every Exception on the way becomes ValueError(help), raised while it
// is being handled.
template <class FromEntry, class FromItem>
nb::object format_records(nb::handle value, nb::handle help, FromEntry from_entry,
                          FromItem from_item) {
    // Tested outside the guarded part, so None needs no conversion. The help string is an argument
    // and has been built by then in any case.
    if (value.is_none()) return nb::none();
    return rt::guarded(
        [&]() -> nb::object {
            if (PyDict_Check(value.ptr())) {
                nb::list records;
                // Goes through the `items` attribute rather than the dict's storage, so a subclass
                // that overrides it is respected. What it yields may be any iterable, hence
                // unpack_pair for each item.
                nb::object items = value.attr("items")();
                for (nb::handle item : items) {
                    auto [key, entry] = unpack_pair(item);
                    records.append(from_entry(key, entry));
                }
                return records;
            }
            // A tuple or a generator is not a list and ends in the None below, without an error.
            if (PyList_Check(value.ptr())) {
                nb::list records;
                for (nb::handle item : value)
                    records.append(from_item(item));
                return records;
            }
            return nb::none();
        },
        [&](const nb::python_error& error) -> nb::object {
            rt::raise_during(PyExc_ValueError, help, error);
        });
}

// The binning filter: the records of `binning` whose attribute is among
// `names`, in their order; one warning lists the attributes that are not.
nb::object keep_known_binnings(const Call& c, nb::handle binning, nb::handle names) {
    // `binning` is walked twice, here and in the filter below, so it must be iterable more than
    // once; a generator would be empty the second time. The attributes also have to be hashable.
    nb::object attributes = new_set(nb::handle());
    for (nb::handle record : binning)
        rt::checked(PySet_Add(attributes.ptr(), record.attr("attribute").ptr()));
    nb::object known = new_set(names);
    // With binnings for age and city and the names [age], the difference is {city}: the warning
    // names city and only the records for age are kept. Repeated records for a known attribute all
    // stay.
    nb::object unknown = nb::steal(rt::checked(PyNumber_Subtract(attributes.ptr(), known.ptr())));
    if (truthy(unknown))
        c.warning(rt::join("Encountered binning for following attributes that are not available "
                           "after transformations: ",
                           unknown, ". Binning of not those attributes will be ignored."));
    nb::list kept;
    for (nb::handle record : binning) {
        nb::object attribute = record.attr("attribute");
        if (!rt::checked(PySet_Contains(unknown.ptr(), attribute.ptr()))) kept.append(record);
    }
    return kept;
}

constexpr const char* not_detected =
    "Model attribute names were not provided and could not be detected automatically.";

// Detection steps 4 and 5: every record whose `output_field` names a feature
// of its own replaces all occurrences of that feature by its source attribute.
void undo_outputs(Names& names, nb::handle records, const char* output_field) {
    if (records.is_none()) return;
    for (nb::handle record : records) {
        nb::object output = record.attr(output_field);
        // A record without an output name, or with its own attribute as the output, writes in
        // place, so there is no feature name to undo.
        if (output.is_none() || !differs(output, record.attr("attribute"))) continue;
        // An output that is not among the names stops the detection with an error, where
        // _validate_feature_names only warns and goes on.
        if (!names.contains(output)) rt::raise(PyExc_ValueError, not_detected);
        names.remove_all(output);
        nb::object source = record.attr("attribute");
        // The source goes to the end and only once. Names [age_bin, x] and a record age to age_bin
        // give [x, age]. Records are applied in order to the same list, so a later one can replace
        // a source added by an earlier one.
        if (!names.contains(source)) names.append(source);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Feature-name lineage

nb::object _get_feature_names_in(Call& c) {
    nb::handle model = c[1];
    constexpr const char* undetectable =
        "Unable to detect feature names that enters the model. Please add property "
        "'feature_names_in_' to your model object. 'feature_names_in_' will contain names of "
        "features as they enter the model, i.e. after applying transformations, encodings and "
        "dummy encodings.";

    // 1. Imports, at every call.
    nb::object booster = import_from("xgboost", "Booster");
    nb::object cox_ph_fitter = import_from("lifelines", "CoxPHFitter");
    nb::object polars = nb::module_::import_("polars");
    nb::object model_pmml =
        import_from("ulmorex_analytics.predictive_models.pmml_model", "ModelPMML");

    // 2. The first row that matches.
    if (is_instance(model, booster)) {
        nb::object names = model.attr("feature_names");
        // A booster without names gives an empty list here, not the error at the end of this
        // function.
        return names.is_none() ? nb::list() : new_list(names);
    }
    if (is_instance(model, polars.attr("DataFrame"))) return nb::list();
    if (is_instance(model, cox_ph_fitter)) return new_list(model.attr("params_").attr("index"));
    if (is_instance(model, c.global("io").attr("StringIO"))) {
        // Rewinds first, so the whole document is read even if the stream was read before. The
        // read leaves the stream at its end.
        model.attr("seek")(0);
        nb::object document = model.attr("read")();
        nb::object kind = c.global("PredictiveModelType").attr("PMML");
        nb::object pmml = model_pmml(nb::arg("pmml_model") = document, nb::arg("type") = kind);
        // Returned as the PMML model gives it, without the list copy made for the other kinds of
        // model.
        return pmml.attr("feature_names");
    }
    // Last resort, by attribute and not by type: any object that offers `feature_names_in_` is
    // accepted. An exception other than AttributeError while reading it is passed on.
    if (nb::object names = optional_attr(model, "feature_names_in_"); names.is_valid())
        return new_list(names);
    rt::raise(PyExc_ValueError, undetectable);
}

nb::object _validate_feature_names(Call& c) {
    nb::handle attributes = c[1];
    nb::handle transformations = c[2];
    nb::handle attribute_binning = c[3];
    nb::handle dummy_encoding = c[4];
    nb::handle model = c[5];

    // 1. The model's names; each step below edits only its own copy and tests
    // membership against the lists of earlier steps.
    nb::object model_names = c.self().attr("_get_feature_names_in")(nb::arg("model") = model);
    // The copy is needed because this list gets edited, while model_attrs below wraps the original
    // and is only asked for membership. Without it, edits in the unindexed state would show up in
    // both.
    Names before_dummy_encoding(model_names.attr("copy")());
    Names model_attrs(model_names);

    // 2. Dummy encoding.
    if (truthy(dummy_encoding)) {
        for (nb::handle record : dummy_encoding) {
            nb::object attribute = record.attr("attribute");
            nb::object encoding = record.attr("encoding");
            for (nb::handle value : encoding) {
                nb::object feature = value.attr("encoded_feature_name");
                // Tests the untouched model names, not the list being edited, so the answer does
                // not depend on what earlier values have removed.
                if (!model_attrs.contains(feature)) {
                    c.warning(rt::join("Dummy encoding for attribute ", attribute,
                                       " defines feature ", feature,
                                       ". This feature is not used in model. Please check dummy "
                                       "encoding for typos."));
                    continue;
                }
                // The attribute is added once, however many features it has. Names [age, edu_a,
                // edu_b] with education encoded as edu_a and edu_b become [age, edu_b, education]
                // and then [age, education].
                if (!before_dummy_encoding.contains(attribute))
                    before_dummy_encoding.append(attribute);
                before_dummy_encoding.remove_first(feature);
            }
        }
    }

    // 3. Binning.
    Names before_binning = before_dummy_encoding.copy();
    if (truthy(attribute_binning)) {
        nb::object items = attribute_binning.attr("items")();
        for (nb::handle item : items) {
            auto [attribute, definition] = unpack_pair(item);
            nb::object binned = definition.attr("get")("binned_attribute_name", nb::none());
            // `get` supplies None when the definition has no output name. In that case, or when
            // the name equals the attribute, the binning overwrites the attribute and the names do
            // not change.
            if (binned.is_none() || !differs(binned, attribute)) continue;
            if (!before_dummy_encoding.contains(binned)) {
                c.warning(rt::join("Binning defines attribute '", binned,
                                   "'. This feature is not used in model. Please check binning "
                                   "for typos."));
                continue;
            }
            if (!before_binning.contains(attribute)) before_binning.append(attribute);
            before_binning.remove_first(binned);
        }
    }

    // 4. Transformations.
    Names orig_attrs = before_binning.copy();
    if (truthy(transformations)) {
        for (nb::handle record : transformations) {
            nb::object transformed = record.attr("transformed_attribute_name");
            nb::object source = record.attr("attribute");
            if (transformed.is_none() || !differs(transformed, source)) continue;
            // A transformed attribute may be used by binning, by dummy encoding or by the model
            // directly, so the lists of all three stages are searched. Only a name missing from
            // all of them gets the warning.
            if (!before_binning.contains(transformed) &&
                !before_dummy_encoding.contains(transformed) &&
                !model_attrs.contains(transformed)) {
                c.warning(rt::join("Transformations defines attribute '", transformed,
                                   "'. This feature is not used in model or later phases "
                                   "attribute preprocessing (binning and dummy encoding). Please "
                                   "check transformations for typos."));
                continue;
            }
            if (!orig_attrs.contains(source)) orig_attrs.append(source);
            orig_attrs.remove_first(transformed);
        }
    }
    // Names that no step replaced keep their model order; the sources follow in the order in which
    // they were added.
    nb::object result = orig_attrs.list();

    // 5. The caller's list is only compared with the result.
    constexpr const char* expected = "Expected original features (features before transformation "
                                     "and encodings) are";
    if (attributes.is_none()) {
        c.info(rt::join(expected, ": ", result, "."));
    } else {
        nb::object provided = new_set(attributes);
        // Compared as sets, so order and duplicates do not count: [a, b] against [b, a] gives no
        // warning. A difference changes nothing in the result, it is only reported.
        if (differs(provided, new_set(result)))
            c.warning(rt::join(expected,
                               " different from attributes provided in 'attributes' parameter. "
                               "Expected: ",
                               result, ";   Provided: ", attributes,
                               ". Expected original features will be used in exported model. "
                               "Please check that this is a correct behavior."));
    }
    return result;
}

nb::object automated_attribute_detection(Call& c) {
    nb::handle model = c[1];
    nb::handle transformations = c[2];
    nb::handle binnings = c[3];
    nb::handle dummy_encoding = c[4];
    constexpr const char* estimator_without_names =
        "Model attribute names were not provided and could not be detected automatically. Model "
        "was recognized as scikit-learn estimator. Tried to collect model attribute names from "
        "property 'feature_names_in_'. This property is available in scikit-learn since version "
        "0.24.";

    // 1. Imports, at every call.
    nb::object base_estimator = import_from("sklearn.base", "BaseEstimator");
    nb::object booster = import_from("xgboost", "Booster");

    // 2. The model's own names.
    nb::object names;
    // The booster test comes first, so the estimator branch sees only models that are not
    // boosters. Any other kind of model is an error here, PMML streams and data frames included.
    if (is_instance(model, booster)) {
        nb::object feature_names = model.attr("feature_names");
        // None and an empty sequence both give an empty list. Any record that renames its
        // attribute then fails in undo_outputs, as its output cannot be found.
        names = truthy(feature_names) ? new_list(feature_names) : nb::list();
    } else if (is_instance(model, base_estimator)) {
        nb::object feature_names = optional_attr(model, "feature_names_in_");
        if (!feature_names.is_valid()) rt::raise(PyExc_ValueError, estimator_without_names);
        names = new_list(feature_names);
    } else {
        rt::raise(PyExc_ValueError, not_detected);
    }

    // 3. Dummy features back to their attributes, through a set.
    if (!dummy_encoding.is_none()) {
        nb::dict names_encoded_to_orig;
        for (nb::handle record : dummy_encoding) {
            nb::object encoding = record.attr("encoding");
            for (nb::handle value : encoding) {
                nb::object attribute = record.attr("attribute");
                // If two records define the same encoded name, the later one wins.
                names_encoded_to_orig[value.attr("encoded_feature_name")] = attribute;
            }
        }
        // The set merges the features of one attribute: [edu_a, edu_b, age] becomes education and
        // age. The order after this step is that of the set, not that of the model.
        nb::object mapped = new_set(nb::handle());
        for (nb::handle name : names) {
            PyObject* source = nullptr;
            // Gives a new reference when the key exists, hence the steal, and leaves `source` null
            // when it does not. A name that is not an encoded feature is then kept as it is.
            rt::checked(PyDict_GetItemRef(names_encoded_to_orig.ptr(), name.ptr(), &source));
            nb::object kept = source ? nb::steal(source) : nb::borrow(name);
            rt::checked(PySet_Add(mapped.ptr(), kept.ptr()));
        }
        names = new_list(mapped);
    }

    // 4-5. Binned, then transformed features back to their attributes.
    Names detected(names);
    // The steps are undone from last to first. If income is transformed to income_log and that is
    // binned to income_bin, the first call turns income_bin into income_log and the second turns
    // that into income. In the other order income_log would not be found.
    undo_outputs(detected, binnings, "binned_attribute_name");
    undo_outputs(detected, transformations, "transformed_attribute_name");

    // 6.
    c.info(nb::str("Model attributes were detected automatically."));
    return detected.list();
}

// ---------------------------------------------------------------------------
// Preprocessing input conversion

nb::object _format_transformations(Call& c) {
    return format_records(
        c[1], help_text(transformation_help),
        [&](nb::handle key, nb::handle formula) {
            // The key becomes the attribute and the value its formula, with no transformed name
            // passed. The entry "age": "{age} * {age}" thus gives a record for age.
            return c.global("AttributeTransformation")(nb::arg("attribute") = key,
                                                       nb::arg("transformation") = formula);
        },
        [&](nb::handle item) {
            return c.global("AttributeTransformation").attr("model_validate")(item);
        });
}

nb::object _format_dummy_encoding(Call& c) {
    return format_records(
        c[1], help_text(dummy_encoding_help),
        [&](nb::handle key, nb::handle dummies) {
            nb::object record_type = c.global("PredictiveModelDummyEncoding");
            nb::list encoding;
            // The value of each entry must be iterable, with one element per encoded value. An
            // element that fails validation raises inside the guarded part of format_records and
            // so ends in the help text.
            for (nb::handle dummy : dummies) {
                nb::object value_type = c.global("PredictiveModelDummyEncodingSingleValue");
                encoding.append(value_type.attr("model_validate")(dummy));
            }
            return record_type(nb::arg("attribute") = key, nb::arg("encoding") = encoding);
        },
        [&](nb::handle item) {
            return c.global("PredictiveModelDummyEncoding").attr("model_validate")(item);
        });
}

nb::object _prepare_attribute_binning(Call& c) {
    nb::handle attribute_binning = c[1];
    if (attribute_binning.is_none()) return nb::list();
    return c.global("AttributePreprocessing").attr("add_attribute_binning")(attribute_binning);
}

nb::object _validate_binning_defined_for_valid_attributes(Call& c) {
    nb::handle attributes = c[1];
    nb::handle attribute_binning = c[2];
    // The records are filtered as given, without conversion, so each needs an `attribute`.
    // _prepare_binning applies the same filter after converting its input.
    return keep_known_binnings(c, attribute_binning, attributes);
}

nb::object _prepare_binning(Call& c) {
    nb::handle feature_names = c[1];
    nb::handle attribute_binning = c[2];
    nb::object convert = c.global("AttributePreprocessing").attr("add_attribute_binning");
    // None is not handled here; _prepare_attribute_preprocessing replaces it with an empty dict
    // before it calls this method.
    nb::object binning = convert(nb::arg("attributes_binning") = attribute_binning);
    return keep_known_binnings(c, binning, feature_names);
}

nb::object _prepare_attribute_preprocessing(Call& c) {
    nb::handle self = c.self();
    nb::handle model = c[1];
    nb::handle predictive_model_type = c[2];
    // Owned objects rather than handles, because the code below may replace these four with new
    // empty containers that nothing else would keep alive.
    nb::object feature_names = nb::borrow(c[3]);
    nb::object attribute_binning = nb::borrow(c[4]);
    nb::object transformations = nb::borrow(c[5]);
    nb::object dummy_encoding = nb::borrow(c[6]);

    // 1-2. Missing inputs become empty ones.
    if (feature_names.is_none()) {
        c.warning(nb::str("No feature names provided. Will use empty list."));
        feature_names = nb::list();
    }
    if (attribute_binning.is_none()) {
        c.warning(nb::str("No attribute binning provided. Will use empty list."));
        attribute_binning = nb::dict();
    }

    // 3.
    nb::object binning = self.attr("_prepare_binning")(
        nb::arg("feature_names") = feature_names, nb::arg("attribute_binning") = attribute_binning);

    // 4. A scorecard keeps its preprocessing elsewhere.
    nb::object expert_score = c.global("PredictiveModelType").attr("EXPERT_SCORE");
    if (!differs(predictive_model_type, expert_score)) return c.global("AttributePreprocessing")();

    // 5. No feature names: detect them (the result is checked, not used further).
    if (!truthy(feature_names)) {
        // The call still matters although its result is dropped: it raises when the model's names
        // cannot be read or traced back through the records.
        nb::object detected = self.attr("automated_attribute_detection")(
            nb::arg("model") = model, nb::arg("transformations") = transformations,
            nb::arg("binnings") = binning, nb::arg("dummy_encoding") = dummy_encoding);
        rt::expect_type(detected, &PyList_Type);
    }

    // 6-7.
    if (transformations.is_none()) transformations = nb::list();
    if (dummy_encoding.is_none()) dummy_encoding = nb::list();
    return c.global("AttributePreprocessing")(nb::arg("transformations") = transformations,
                                              nb::arg("binning") = binning,
                                              nb::arg("dummy_encoding") = dummy_encoding);
}

} // namespace builder
