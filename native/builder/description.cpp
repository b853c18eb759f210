// Sample description, performance metrics and model images.
//
// The description and performance steps run on the caller's pandas frame
// through the frame's own operations, each read at the point its step reads
// it: a replaced step, a patched record class or an evaluator may change the
// frame between two samples or labels, and later selections see the change.
// Two one-pass paths stand in for pandas where they give exactly its results:
// a sample-type column of plain texts is split into its samples and each
// sample's rows are selected in one pass (Samples), and a numeric label's
// classes are counted for the AUC (few_distinct_labels).
#include "builder/builder.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace builder {
namespace {

nb::object int_of(nb::handle value) { return nb::steal(rt::checked(PyNumber_Long(value.ptr()))); }

nb::object text(nb::handle value) { return nb::steal(rt::checked(PyObject_Str(value.ptr()))); }

// `a == b` as Python evaluates it (a mask for a pandas column).
nb::object mask_equal(nb::handle a, nb::handle b) { return rt::rich_compare(a, b, Py_EQ); }

// `name in data.columns`, the columns read afresh.
bool has_column(nb::handle data, nb::handle name) {
    nb::object columns = data.attr("columns");
    return rt::checked(PySequence_Contains(columns.ptr(), name.ptr())) == 1;
}

// A module the process has already imported, or None: a fast path never
// imports a library that the steps it replaces would not have needed.
nb::object loaded_module(const char* name) {
    PyObject* module = PyImport_GetModule(nb::str(name).ptr());
    if (!module && PyErr_Occurred()) rt::raise_current();
    return module ? nb::steal(module) : nb::none();
}

// `type(value) is pandas.Series`.
bool is_exact_series(nb::handle value, nb::handle pandas) {
    return !pandas.is_none() && value.type().is(pandas.attr("Series"));
}

// A numpy dtype (not a pandas extension dtype).
bool is_numpy_dtype(nb::handle dtype, nb::handle numpy) {
    return !numpy.is_none() &&
           rt::checked(PyObject_IsInstance(dtype.ptr(), numpy.attr("dtype").ptr())) == 1;
}

bool has_rows(nb::handle data) {
    const Py_ssize_t rows = PyObject_Length(data.ptr());
    if (rows < 0) rt::raise_current();
    return rows != 0;
}

// The rows of one column under a boolean mask (`data.loc[mask, name]`: the
// same series as `data[mask][name]` without selecting every other column).
nb::object masked_column(nb::handle data, nb::handle mask, nb::handle name) {
    return data.attr("loc")[nb::make_tuple(mask, name)];
}

// The sample-type fallback: the named column when the frame holds it,
// otherwise a new column of "train" added to the caller's frame in place.
constexpr const char* k_sample_name_missing =
    "Column name with sample type was not provided. All observations will be treated as "
    "training data.";
constexpr const char* k_sample_column_absent_1 = "Provided column name with sample type '";
constexpr const char* k_sample_column_absent_2 =
    "' does not exist in data. All observations will be treated as training data.";

nb::object sample_type_column(Call& c, nb::handle data, nb::handle name, const char* prefix) {
    if (name.is_none())
        c.warning(rt::join(prefix, k_sample_name_missing));
    else if (!has_column(data, name))
        c.warning(rt::join(prefix, k_sample_column_absent_1, name, k_sample_column_absent_2));
    else
        return nb::borrow(name);
    nb::object generated =
        c.self().attr("_generate_sample_type_column_name")(nb::arg("data") = data);
    // The name is a text result: a replaced step's other value never reaches the frame.
    rt::expect_type(generated, &PyUnicode_Type);
    data[generated] = nb::str("train");
    return generated;
}

// ---------------------------------------------------------------------------
// Samples of the sample-type column

// A buffer of a one-dimensional array, released with the view.
class ArrayView {
  public:
    ArrayView(nb::handle array, int flags) {
        held_ = PyObject_GetBuffer(array.ptr(), &view_, flags) == 0;
        if (!held_) rt::clear_exception_family();
    }
    ~ArrayView() {
        if (held_) PyBuffer_Release(&view_);
    }
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;

    // Held, one-dimensional, and of `format` with items of `size` bytes.
    bool holds(const char* format, Py_ssize_t size) const {
        return held_ && view_.ndim == 1 && view_.itemsize == size && view_.format &&
               std::strcmp(view_.format, format) == 0;
    }
    Py_ssize_t size() const { return view_.shape[0]; }
    template <class T> T get(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, static_cast<const char*>(view_.buf) + i * view_.strides[0],
                    sizeof value);
        return value;
    }
    template <class T> void set(Py_ssize_t i, T value) {
        std::memcpy(static_cast<char*>(view_.buf) + i * view_.strides[0], &value, sizeof value);
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * kind) == 0;
}

// What one pass over an object column has already learnt about its item
// objects: most columns hold few distinct objects, so a small direct-mapped
// table keyed by the object's address answers almost every row with one
// predictable test instead of a text comparison.
class ItemMemo {
  public:
    // The answer remembered for `item` (never null), or -1.
    int find(PyObject* item) const {
        const Slot& slot = slots_[index(item)];
        return slot.key == item ? slot.answer : -1;
    }
    void remember(PyObject* item, int answer) { slots_[index(item)] = {item, answer}; }

  private:
    static constexpr unsigned k_bits = 6;
    struct Slot {
        PyObject* key = nullptr;
        int answer = -1;
    };
    static std::size_t index(PyObject* item) {
        const auto address = reinterpret_cast<std::uintptr_t>(item) >> 4;
        return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - k_bits));
    }
    Slot slots_[std::size_t{1} << k_bits];
};

// Beyond this many distinct values a column is not a sample-type column in
// any useful sense, and its values come from `unique()`.
constexpr std::size_t k_most_coded_samples = 64;

// The items of `column` when it is an exact pandas Series of numpy object
// dtype: then `==` with an exact str compares each exact str item as plain
// text, and `unique()` keeps the first object of each text. An unset object
// otherwise. Each pass over the items checks every item again, since the
// column may have changed since the last one.
nb::object object_items(nb::handle column, nb::handle pandas, nb::handle numpy) {
    if (!is_exact_series(column, pandas)) return {};
    nb::object dtype = column.attr("dtype");
    if (!is_numpy_dtype(dtype, numpy) || !equals(dtype.attr("kind"), nb::str("O"))) return {};
    return column.attr("to_numpy")();
}

// `column == value` for a column of exact texts and an exact text, in one
// pass: the boolean Series pandas gives (on the column's index, named like
// it). An unset object when the column or the value is anything else.
nb::object plain_text_mask(nb::handle column, nb::handle value) {
    if (!PyUnicode_CheckExact(value.ptr())) return {};
    nb::object pandas = loaded_module("pandas");
    nb::object numpy = loaded_module("numpy");
    nb::object array = object_items(column, pandas, numpy);
    if (!array.is_valid()) return {};
    ArrayView items(array, PyBUF_RECORDS_RO);
    if (!items.holds("O", sizeof(PyObject*))) return {};
    const Py_ssize_t n = items.size();
    nb::object rows = numpy.attr("empty")(n, nb::arg("dtype") = "bool");
    ArrayView out(rows, PyBUF_RECORDS);
    if (!out.holds("?", 1) || out.size() != n) return {};
    // No Python code runs in this loop: the items stay what they were.
    ItemMemo memo;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items.get<PyObject*>(i);
        if (!item || !PyUnicode_CheckExact(item)) return {};
        int equal = memo.find(item);
        if (equal < 0) {
            equal = same_text(item, value.ptr()) ? 1 : 0;
            memo.remember(item, equal);
        }
        out.set<bool>(i, equal == 1);
    }
    return pandas.attr("Series")(rows, nb::arg("index") = column.attr("index"),
                                 nb::arg("name") = column.attr("name"), nb::arg("copy") = false);
}

// The samples of the sample-type column: its distinct values in order of
// first appearance (`column.unique()`, taken once), and each one's row mask
// (`data[name] == value`), built from the column as it is when asked, so a
// step that changed the column in between sees its change.
//
// A column of plain texts is split in one pass instead of `unique()`, and its
// masks are one pass each instead of pandas' object comparison.
class Samples {
  public:
    Samples(nb::handle data, nb::handle column_name) : data_(data), name_(column_name) {
        nb::object column = data[column_name];
        if (!plain_text_values(column)) {
            values_.clear();
            for (nb::handle value : column.attr("unique")())
                values_.push_back(nb::borrow(value));
        }
    }

    std::size_t size() const { return values_.size(); }
    nb::handle value(std::size_t i) const { return values_[i]; }

    nb::object mask(std::size_t i) const {
        nb::object column = data_[name_];
        nb::object rows = plain_text_mask(column, values_[i]);
        return rows.is_valid() ? rows : mask_equal(column, values_[i]);
    }

  private:
    bool plain_text_values(nb::handle column) {
        nb::object array = object_items(column, loaded_module("pandas"), loaded_module("numpy"));
        if (!array.is_valid()) return false;
        ArrayView items(array, PyBUF_RECORDS_RO);
        if (!items.holds("O", sizeof(PyObject*))) return false;
        ItemMemo memo; // item -> position of its text among the values
        for (Py_ssize_t i = 0; i < items.size(); ++i) {
            PyObject* item = items.get<PyObject*>(i);
            if (!item || !PyUnicode_CheckExact(item)) return false;
            if (memo.find(item) >= 0) continue;
            std::size_t k = 0;
            while (k < values_.size() && !same_text(values_[k].ptr(), item))
                ++k;
            if (k == values_.size()) {
                if (k == k_most_coded_samples) return false;
                values_.push_back(nb::borrow(item));
            }
            memo.remember(item, static_cast<int>(k));
        }
        return true;
    }

    nb::handle data_;
    nb::handle name_;
    std::vector<nb::object> values_;
};

// ---------------------------------------------------------------------------
// Sample description

constexpr const char* k_sd = "Preparing sample descriptions: ";
constexpr const char* k_sd_no_data =
    "Preparing sample descriptions: No dataset was provided. Cannot evaluate sample description "
    "data.";
constexpr const char* k_sd_no_rows =
    "Preparing sample descriptions: Provided dataset has 0 observations. Cannot evaluate sample "
    "description data.";
constexpr const char* k_sd_no_date_name =
    "Preparing sample descriptions: Date column name (parameter 'column_name_date') was not "
    "provided. Time related metadata will not be evaluated.";
constexpr const char* k_sd_date_absent_1 =
    "Preparing sample descriptions: Provided date column name '";
constexpr const char* k_sd_date_absent_2 =
    "' does not exist in data. Time related metadata will not be evaluated.";
constexpr const char* k_sd_date_type_2 = "' is of type ";
constexpr const char* k_sd_date_type_3 =
    ". Required type is '<M8[ns]' or 'datetime64[us]'. Time related metadata will not be "
    "evaluated.";
constexpr const char* k_sd_no_label_name =
    "Preparing sample descriptions: Label column name was not provided. Label related metadata "
    "will not be evaluated.";
constexpr const char* k_sd_label_absent_1 =
    "Preparing sample descriptions: Provided label column name '";
constexpr const char* k_sd_label_absent_2 =
    "' does not exist in data. Label related metadata will not be evaluated.";

// What steps 1 to 5 settle: the columns to read.
struct SamplePlan {
    nb::handle data;
    nb::object sample_column;
    nb::object date_column;  // None when the dates are left out
    nb::object label_column; // None when the label is left out
};

bool usable_date_column(Call& c, nb::handle data, nb::handle name) {
    if (name.is_none()) {
        c.warning(nb::str(k_sd_no_date_name));
        return false;
    }
    if (!has_column(data, name)) {
        c.warning(rt::join(k_sd_date_absent_1, name, k_sd_date_absent_2));
        return false;
    }
    nb::object dtype = nb::object(data[name]).attr("dtype");
    if (!differs(dtype, nb::str("<M8[ns]"))) return true;
    if (!differs(dtype, nb::str("datetime64[us]"))) return true;
    nb::object shown = text(nb::object(data[name]).attr("dtype"));
    c.warning(rt::join(k_sd_date_absent_1, name, k_sd_date_type_2, shown, k_sd_date_type_3));
    return false;
}

bool usable_label_column(Call& c, nb::handle data, nb::handle name) {
    if (name.is_none()) {
        c.warning(nb::str(k_sd_no_label_name));
        return false;
    }
    if (!has_column(data, name)) {
        c.warning(rt::join(k_sd_label_absent_1, name, k_sd_label_absent_2));
        return false;
    }
    nb::object distinct = nb::object(data[name]).attr("nunique")();
    return rt::checked(PyObject_RichCompareBool(distinct.ptr(), nb::int_(2).ptr(), Py_EQ)) == 1;
}

// Steps 1 to 5, shared by both forms; nothing on the two early exits.
std::optional<SamplePlan> plan_samples(Call& c) {
    nb::handle data = c[1];
    nb::handle label_name = c[2];
    nb::handle sample_name = c[3];
    nb::handle date_name = c[4];

    if (data.is_none()) {
        c.warning(nb::str(k_sd_no_data));
        return std::nullopt;
    }
    if (!has_rows(data)) {
        c.warning(nb::str(k_sd_no_rows));
        return std::nullopt;
    }
    SamplePlan plan{data, sample_type_column(c, data, sample_name, k_sd), nb::none(), nb::none()};
    if (usable_date_column(c, data, date_name)) plan.date_column = nb::borrow(date_name);
    if (usable_label_column(c, data, label_name)) plan.label_column = nb::borrow(label_name);
    return plan;
}

// The per-sample figures of step 7, each from the columns as they are now.
class SampleFigures {
  public:
    explicit SampleFigures(const SamplePlan& plan) : plan_(plan) {}

    static nb::object rows(nb::handle mask) { return int_of(mask.attr("sum")()); }

    // The earliest and latest date under the mask, as text.
    std::pair<nb::object, nb::object> dates(nb::handle mask) const {
        nb::object dates = masked_column(plan_.data, mask, plan_.date_column);
        nb::object first = dates.attr("min")().attr("strftime")(nb::arg("format") = "%Y-%m-%d");
        nb::object last = dates.attr("max")().attr("strftime")(nb::arg("format") = "%Y-%m-%d");
        return {first, last};
    }

    // The label classes of the whole frame, in order of first appearance.
    nb::object label_classes() const {
        return nb::object(plan_.data[plan_.label_column]).attr("unique")().attr("tolist")();
    }

    // Rows under the mask whose label is `label_class`.
    nb::object class_rows(nb::handle mask, nb::handle label_class) const {
        return rows(mask & mask_equal(plan_.data[plan_.label_column], label_class));
    }

  private:
    const SamplePlan& plan_;
};

// Step 7 for every sample, building each description through `form`.
template <class Form> nb::object describe_samples(Call& c, Form& form) {
    std::optional<SamplePlan> plan = plan_samples(c);
    if (!plan) return nb::none();
    SampleFigures figures(*plan);
    Samples samples(plan->data, plan->sample_column);
    nb::list result;
    for (std::size_t s = 0; s < samples.size(); ++s) {
        form.begin(c, samples.value(s));
        nb::object mask = samples.mask(s);
        form.set("number_of_observations", figures.rows(mask));
        if (!plan->date_column.is_none()) {
            auto [first, last] = figures.dates(mask);
            form.set("first_date", first);
            form.set("last_date", last);
        }
        if (!plan->label_column.is_none()) {
            form.begin_classes();
            for (nb::handle label_class : figures.label_classes())
                form.add_class(c, label_class, figures.class_rows(mask, label_class));
        }
        result.append(form.entry);
    }
    return result;
}

// Descriptions as plain dictionaries.
struct DictForm {
    nb::object entry;
    nb::list classes;

    void begin(Call&, nb::handle value) {
        nb::dict d;
        d["sample_type"] = value.attr("upper")();
        entry = d;
    }
    void set(const char* key, nb::handle value) { entry[key] = value; }
    void begin_classes() {
        classes = nb::list();
        entry["label_class_frequency"] = classes;
    }
    void add_class(Call&, nb::handle label_class, nb::handle count) {
        nb::dict d;
        d["label_class"] = label_class;
        d["number_of_observations"] = count;
        classes.append(d);
    }
};

// Descriptions as SampleDescription records with ClassFrequency entries.
struct RecordForm {
    nb::object entry;

    void begin(Call& c, nb::handle value) {
        nb::object record_type = c.global("SampleDescription");
        nb::object sample_type = c.global("SampleType");
        nb::object upper = value.attr("upper")();
        entry = record_type(nb::arg("sample_type") = sample_type(upper));
    }
    void set(const char* key, nb::handle value) { entry.attr(key) = value; }
    void begin_classes() { entry.attr("label_class_frequency") = nb::list(); }
    void add_class(Call& c, nb::handle label_class, nb::handle count) {
        nb::object frequency = c.global("ClassFrequency")(
            nb::arg("label_class") = label_class, nb::arg("number_of_observations") = count);
        entry.attr("label_class_frequency").attr("append")(frequency);
    }
};

// ---------------------------------------------------------------------------
// Performance

constexpr const char* k_pe = "Evaluating model performance: ";
constexpr const char* k_pe_no_data =
    "Preparing model performance data: No dataset was provided. Cannot evaluate model performance.";
constexpr const char* k_pe_no_rows =
    "Preparing model performance data: Provided dataset has 0 observations. Cannot evaluate model "
    "performance.";
constexpr const char* k_pe_common =
    "Evaluating model performance: To evaluate model performance, provided dataset should contain "
    "a column with generated model predictions. Name of prediction column should be provided "
    "through 'column_name_prediction' parameter of 'prepare_predictive_model_data' method.";
constexpr const char* k_pe_no_prediction_1 =
    " Provided name of the column that holds predictions ('";
constexpr const char* k_pe_no_prediction_2 =
    "') is not in provided dataset. Cannot evaluate model performance.";
constexpr const char* k_pe_no_label_1 = "Evaluating model performance: Label '";
constexpr const char* k_pe_no_label_2 = "' was not found in provided dataset. Cannot evaluate '";
constexpr const char* k_pe_for = "' for '";
constexpr const char* k_pe_data_sample = "' data sample.";
constexpr const char* k_pe_unsupported_1 = "Evaluating model performance: Requested metric '";
constexpr const char* k_pe_unsupported_2 = "' is not supported. Cannot evaluate '";
constexpr const char* k_pe_unsupported_3 = "' data sample. Supported performance metrices are: ";

constexpr const char* k_auc_one_class =
    "Evaluating model AUC: Only one class present in y_true. ROC AUC score is not defined in that "
    "case";
constexpr const char* k_auc_many_1 =
    "Evaluating model AUC: AUC evaluation supports only binary labels. Provided label contains ";
constexpr const char* k_auc_many_2 = " unique values.";
constexpr const char* k_auc_failed_1 =
    "Evaluating model AUC: Failed to evaluate 'roc_auc_score' function with error: ";

// The metrics of one request entry: text is one metric, anything else is
// iterated as it comes (afresh for every sample).
nb::object metric_names(nb::handle metrics) {
    if (PyUnicode_Check(metrics.ptr())) {
        nb::list one;
        one.append(metrics);
        return one;
    }
    return nb::borrow(metrics);
}

// The number of distinct values of a label, as `len(set(label))` counts
// them, when it is at most two; nullopt when it is more, or when the label is
// not an exact pandas Series over a plain numeric numpy buffer. The values'
// Python scalars compare as the numbers do: 0.0 equals -0.0 and a NaN equals
// nothing, so every NaN counts on its own as distinct NaN objects do in a set.
template <class T, bool boolean = false>
std::optional<Py_ssize_t> few_distinct(const ArrayView& values) {
    T seen[2]{};
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < values.size(); ++i) {
        T x = values.get<T>(i);
        if constexpr (boolean) x = x != 0; // any nonzero byte is True
        if ((count > 0 && x == seen[0]) || (count > 1 && x == seen[1])) continue;
        if (count == 2) return std::nullopt;
        seen[count++] = x;
    }
    return count;
}

std::optional<Py_ssize_t> few_distinct_labels(nb::handle label) {
    nb::object pandas = loaded_module("pandas");
    nb::object numpy = loaded_module("numpy");
    if (!is_exact_series(label, pandas) || !is_numpy_dtype(label.attr("dtype"), numpy))
        return std::nullopt;
    nb::object array = label.attr("to_numpy")();
    ArrayView values(array, PyBUF_RECORDS_RO);
    if (values.holds("?", 1)) return few_distinct<std::uint8_t, true>(values);
#define ULMOREX_DISTINCT(format, type)                                                             \
    if (values.holds(format, sizeof(type))) return few_distinct<type>(values);
    ULMOREX_DISTINCT("b", std::int8_t)
    ULMOREX_DISTINCT("h", std::int16_t)
    ULMOREX_DISTINCT("i", std::int32_t)
    ULMOREX_DISTINCT("l", std::int64_t)
    ULMOREX_DISTINCT("q", std::int64_t)
    ULMOREX_DISTINCT("B", std::uint8_t)
    ULMOREX_DISTINCT("H", std::uint16_t)
    ULMOREX_DISTINCT("I", std::uint32_t)
    ULMOREX_DISTINCT("L", std::uint64_t)
    ULMOREX_DISTINCT("Q", std::uint64_t)
    ULMOREX_DISTINCT("f", float)
    ULMOREX_DISTINCT("d", double)
#undef ULMOREX_DISTINCT
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Images

constexpr const char* k_shap_failed = "Failed to generate Shap summary plot: ";
constexpr const char* k_curves_failed = "Failed to generate learning curves plot: ";
constexpr const char* k_curves_skipped = "Skipping learning curves plot - no data provided.";

// Rewind an image buffer, read it whole and wrap it as an AttachedImage.
nb::object attached_image(Call& c, nb::handle buffer, const char* filename, const char* type) {
    buffer.attr("seek")(0);
    nb::object record_type = c.global("AttachedImage");
    nb::object content = buffer.attr("read")();
    return record_type(nb::arg("filename") = filename, nb::arg("type") = type,
                       nb::arg("image") = content);
}

bool is_kind(Call& c, nb::handle model_type, const char* member) {
    return equals(model_type, c.global("PredictiveModelType").attr(member));
}

} // namespace

nb::object _generate_sample_type_column_name(Call& c) {
    nb::handle data = c[1];
    nb::str name("sample");
    if (!has_column(data, name)) return name;
    for (int i = 1; i < 10000; ++i) {
        nb::object numbered = nb::steal(rt::checked(PyUnicode_FromFormat("sample_%d", i)));
        if (!has_column(data, numbered)) return numbered;
    }
    return nb::str("column_with_sample_type");
}

nb::object _get_data_sample_description(Call& c) {
    DictForm form;
    return describe_samples(c, form);
}

nb::object _get_sample_metadata(Call& c) {
    RecordForm form;
    return describe_samples(c, form);
}

nb::object _get_predictive_model_performance(Call& c) {
    nb::handle data = c[1];
    nb::handle sample_name = c[2];
    nb::handle prediction_name = c[3];
    nb::handle evaluate_performance = c[4];

    // 1-3. Early exits, before the frame is touched.
    if (data.is_none()) {
        c.warning(nb::str(k_pe_no_data));
        return c.global("PredictiveModelPerformance")();
    }
    if (!has_rows(data)) {
        c.warning(nb::str(k_pe_no_rows));
        return c.global("PredictiveModelPerformance")();
    }
    if (prediction_name.is_none() || !has_column(data, prediction_name)) {
        c.warning(
            rt::join(k_pe_common, k_pe_no_prediction_1, prediction_name, k_pe_no_prediction_2));
        return c.global("PredictiveModelPerformance")();
    }

    // 4. Sample-type column.
    nb::object sample_column = sample_type_column(c, data, sample_name, k_pe);

    // 5. Metric table, result list, samples.
    nb::dict metric_table;
    metric_table[c.global("PerformanceMetrics").attr("AUC")] = c.self().attr("_evaluate_auc");
    metric_table[c.global("PerformanceMetrics").attr("GINI")] = c.self().attr("_evaluate_gini");
    nb::list performance;
    Samples samples(data, sample_column);

    // 6.
    nb::object request =
        evaluate_performance.is_none() ? nb::dict() : nb::borrow(evaluate_performance);

    // 7. Each sample's row mask is built anew for every label: an evaluator
    // may change the sample-type column in between.
    for (nb::handle item : request.attr("items")()) {
        nb::object label = item[0];
        nb::object metrics = metric_names(item[1]);
        for (std::size_t s = 0; s < samples.size(); ++s) {
            nb::handle value = samples.value(s);
            nb::object mask = samples.mask(s);
            nb::dict performance_by_metric;
            for (nb::handle name : metrics) {
                nb::object member = c.global("PerformanceMetrics")(name.attr("upper")());
                if (rt::checked(PyDict_Contains(metric_table.ptr(), member.ptr())) == 1) {
                    if (has_column(data, label)) {
                        nb::object labels = masked_column(data, mask, label);
                        nb::object predictions = masked_column(data, mask, prediction_name);
                        nb::object result = metric_table[member](labels, predictions);
                        if (!result.is_none()) performance_by_metric[member] = result;
                    } else {
                        c.warning(rt::join(k_pe_no_label_1, label, k_pe_no_label_2, member,
                                           k_pe_for, value, k_pe_data_sample));
                    }
                } else {
                    nb::object supported = nb::steal(
                        rt::checked(PyUnicode_Join(nb::str(", ").ptr(), metric_table.ptr())));
                    c.warning(rt::join(k_pe_unsupported_1, name, k_pe_unsupported_2, member,
                                       k_pe_for, value, k_pe_unsupported_3, supported));
                }
            }
            if (nb::len(performance_by_metric) != 0) {
                nb::object sample_type = c.global("SampleType")(value.attr("upper")());
                performance.append(c.global("SamplePerformance")(
                    nb::arg("target") = label, nb::arg("sample") = sample_type,
                    nb::arg("performance") = performance_by_metric));
            }
        }
    }

    // 8.
    nb::object metrics_list = nb::steal(rt::checked(PySequence_List(metric_table.ptr())));
    rt::checked(PyList_Sort(metrics_list.ptr()));
    return c.global("PredictiveModelPerformance")(nb::arg("sample_performance") = performance,
                                                  nb::arg("performance_metrics") = metrics_list);
}

nb::object _evaluate_auc(Call& c) {
    nb::handle label = c[1];
    nb::handle prediction = c[2];

    // 1. The class count: a numeric label with at most two values is counted
    // in one pass; any other is made into a set.
    Py_ssize_t count;
    if (std::optional<Py_ssize_t> few = few_distinct_labels(label)) {
        count = *few;
    } else {
        nb::object distinct = nb::steal(rt::checked(PySet_New(label.ptr())));
        count = PySet_GET_SIZE(distinct.ptr());
    }
    if (count == 1) {
        c.warning(nb::str(k_auc_one_class));
        return nb::none();
    }
    if (count > 2) {
        c.warning(rt::join(k_auc_many_1, nb::int_(count), k_auc_many_2));
        return nb::none();
    }
    nb::object roc_auc_score = rt::import_from("sklearn.metrics", "roc_auc_score");
    return rt::guarded(
        [&]() -> nb::object {
            nb::object score =
                roc_auc_score(nb::arg("y_true") = label, nb::arg("y_score") = prediction);
            return nb::steal(rt::checked(PyNumber_Float(score.ptr())));
        },
        [&](const nb::python_error& error) -> nb::object {
            c.warning(rt::join(k_auc_failed_1, text(error.value()), "."));
            return nb::none();
        });
}

nb::object _evaluate_gini(Call& c) {
    nb::handle label = c[1];
    nb::handle prediction = c[2];

    nb::object auc = c.self().attr("_evaluate_auc")(label, prediction);
    if (auc.is_none()) return nb::none();
    nb::object doubled = nb::steal(rt::checked(PyNumber_Multiply(nb::int_(2).ptr(), auc.ptr())));
    return nb::steal(rt::checked(PyNumber_Subtract(doubled.ptr(), nb::int_(1).ptr())));
}

nb::object _generate_images(Call& c) {
    nb::handle data = c[1];
    nb::handle model = c[2];
    nb::handle model_type = c[3];
    nb::handle target_class = c[4];
    nb::handle learning_curves_data = c[5];

    // 1.
    nb::list images;

    // 2. SHAP summary, by model kind.
    rt::guarded(
        [&] {
            nb::object buffer = nb::none();
            if (is_kind(c, model_type, "LOGISTIC_REGRESSION"))
                buffer = c.global("shap_summary_plot_logistic_regression")(nb::arg("model") = model,
                                                                           nb::arg("data") = data);
            else if (is_kind(c, model_type, "XGB"))
                buffer = c.global("shap_summary_plot_xgboost")(nb::arg("model") = model,
                                                               nb::arg("data") = data);
            else if (is_kind(c, model_type, "RANDOM_FOREST"))
                buffer = c.global("shap_summary_plot_random_forest")(
                    nb::arg("model") = model, nb::arg("data") = data,
                    nb::arg("target_class") = target_class);
            if (!buffer.is_none())
                images.append(attached_image(c, buffer, "shap_summary.svg", "shap_summary"));
        },
        [&](const nb::python_error& error) {
            c.warning(rt::join(k_shap_failed, text(error.value())));
        });

    // 3. Learning curves, XGBoost only.
    if (is_kind(c, model_type, "XGB")) {
        if (learning_curves_data.is_none() || PyDict_GET_SIZE(learning_curves_data.ptr()) == 0) {
            c.warning(nb::str(k_curves_skipped));
        } else {
            rt::guarded(
                [&] {
                    nb::object buffer = c.global("learning_curves_plot")(
                        nb::arg("model") = model,
                        nb::arg("evaluations_result") = learning_curves_data,
                        nb::arg("metric") = nb::none());
                    images.append(
                        attached_image(c, buffer, "learning_curves.svg", "learning_curves"));
                },
                [&](const nb::python_error& error) {
                    c.warning(rt::join(k_curves_failed, text(error.value())));
                });
        }
    }

    // 4.
    return images;
}

} // namespace builder
