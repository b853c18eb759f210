// Monitoring binnings and their bin statistics.
#include "builder/builder.hpp"

#include <algorithm>
#include <utility>

namespace builder {
namespace {

using Pair = std::pair<nb::object, nb::object>;

constexpr const char* msg_no_rows = "Cannot calculate bin frequency and target rate for ";
constexpr const char* msg_no_rows_end = ". Provided data contains no observations.";
constexpr const char* msg_rate_column = "Target rate for column ";
constexpr const char* msg_rate_null_bin = " and bin 'null' is zero.";
constexpr const char* msg_rate_interval = " and bin (";
constexpr const char* msg_rate_interval_end = "] is zero.";
constexpr const char* msg_rate_attribute = "Target rate for attribute ";
constexpr const char* msg_rate_group = " and group of categories {";
constexpr const char* msg_rate_group_end = "} is zero.";
constexpr const char* msg_attribute_missing = "Attribute ";
constexpr const char* msg_attribute_missing_end =
    " was not found in provided dataset. Skipping preparation of monitoring data for this attribute.";
constexpr const char* msg_output_column = "Model output column ";
constexpr const char* msg_output_missing_end =
    " was not found in provided dataset. Skipping preparation of monitoring data for model output.";
constexpr const char* msg_output_type = " is expected to be numerical. Non-numerical type";
constexpr const char* msg_output_type_end = " was provided.";

// A group text longer than this is cut in the zero-rate message.
constexpr Py_ssize_t group_text_limit = 30;
constexpr Py_ssize_t group_text_kept = 27;

// ---- Python operations as the steps write them

nb::object get_item(nb::handle container, nb::handle key) {
    return nb::steal(rt::checked(PyObject_GetItem(container.ptr(), key.ptr())));
}
nb::object get_item(nb::handle container, Py_ssize_t index) {
    return get_item(container, nb::int_(index));
}
nb::object rich_compare(nb::handle a, nb::handle b, int op) {
    return nb::steal(rt::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
nb::object bitwise_and(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_And(a.ptr(), b.ptr())));
}
nb::object true_divide(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())));
}
bool truth(nb::handle value) { return rt::checked(PyObject_IsTrue(value.ptr())) != 0; }
Py_ssize_t size_of(nb::handle value) {
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) rt::raise_current();
    return size;
}
nb::object slice(nb::handle sequence, Py_ssize_t from, Py_ssize_t to) {
    return nb::steal(rt::checked(PySequence_GetSlice(sequence.ptr(), from, to)));
}
nb::object as_list(nb::handle iterable) { return nb::steal(rt::checked(PySequence_List(iterable.ptr()))); }
nb::str joined(nb::handle group) {
    nb::str comma(",");
    return nb::steal<nb::str>(rt::checked(PyUnicode_Join(comma.ptr(), group.ptr())));
}
nb::object minus(nb::handle value) { return nb::steal(rt::checked(PyNumber_Negative(value.ptr()))); }

// `a, b = value`, with the interpreter's messages.
Pair unpack_pair(nb::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (!type->tp_iter && !PySequence_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        rt::raise_current();
    }
    nb::object iterator = nb::steal(rt::checked(PyObject_GetIter(value.ptr())));
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!items[i].is_valid()) {
            if (PyErr_Occurred()) rt::raise_current();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            rt::raise_current();
        }
    }
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid()) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) rt::raise_current();
    return {std::move(items[0]), std::move(items[1])};
}

nb::tuple as_tuple(const Pair& pair) { return nb::make_tuple(pair.first, pair.second); }

// ---- bin statistics, as pandas computes them

Pair no_observations(const Call& c, nb::handle col_attribute) {
    c.warning(rt::join(msg_no_rows, col_attribute, msg_no_rows_end));
    return {nb::none(), nb::none()};
}

nb::str numerical_zero_rate(nb::handle col_attribute, nb::handle lower, nb::handle upper) {
    if (lower.is_none() && upper.is_none()) return rt::join(msg_rate_column, col_attribute, msg_rate_null_bin);
    return rt::join(msg_rate_column, col_attribute, msg_rate_interval, lower, ";", upper,
                    msg_rate_interval_end);
}

nb::str categorical_zero_rate(nb::handle col_attribute, nb::handle categories_str) {
    nb::object text = nb::borrow(categories_str);
    if (size_of(text) > group_text_limit)
        text = nb::steal(rt::checked(PyUnicode_Concat(slice(text, 0, group_text_kept).ptr(),
                                                      nb::str("...").ptr())));
    return rt::join(msg_rate_attribute, col_attribute, msg_rate_group, text, msg_rate_group_end);
}

// The quotients of the statistics from the counts pandas gave: a zero event
// count logs `message()` and gives the target rate 0.0.
template <class Message>
Pair quotients(const Call& c, nb::handle rows, nb::handle events, Py_ssize_t total, Message&& message) {
    nb::int_ total_count(total);
    if (truth(rich_compare(events, nb::int_(0), Py_EQ))) {
        c.info(message());
        nb::object frequency = true_divide(rows, total_count);
        return {frequency, nb::float_(0.0)};
    }
    nb::object frequency = true_divide(rows, total_count);
    nb::object target_rate = true_divide(events, rows);
    return {frequency, target_rate};
}

// Rows of `mask`, and those of them whose target equals 1.
std::pair<nb::object, nb::object> counts(nb::handle data, nb::handle col_target, nb::handle mask) {
    nb::object rows = mask.attr("sum")();
    nb::object is_event = rich_compare(get_item(data, col_target), nb::int_(1), Py_EQ);
    nb::object events = bitwise_and(mask, is_event).attr("sum")();
    return {rows, events};
}

Pair numerical_statistics(const Call& c, nb::handle data, nb::handle col_attribute, nb::handle col_target,
                          nb::handle lower, nb::handle upper) {
    const Py_ssize_t total = size_of(data);
    if (total == 0) return no_observations(c, col_attribute);
    nb::object mask;
    if (lower.is_none() && upper.is_none()) {
        mask = get_item(data, col_attribute).attr("isnull")();
    } else {
        nb::object above = rich_compare(get_item(data, col_attribute), lower, Py_GT);
        nb::object within = rich_compare(get_item(data, col_attribute), upper, Py_LE);
        mask = bitwise_and(above, within);
    }
    auto [rows, events] = counts(data, col_target, mask);
    return quotients(c, rows, events, total, [&] { return numerical_zero_rate(col_attribute, lower, upper); });
}

Pair categorical_statistics(const Call& c, nb::handle data, nb::handle col_attribute, nb::handle col_target,
                            nb::handle group) {
    const Py_ssize_t total = size_of(data);
    if (total == 0) return no_observations(c, col_attribute);
    nb::object mask;
    nb::str categories_str("null");
    if (group.is_none()) {
        mask = get_item(data, col_attribute).attr("isnull")();
    } else {
        categories_str = joined(group);
        mask = get_item(data, col_attribute).attr("isin")(group);
    }
    auto [rows, events] = counts(data, col_target, mask);
    return quotients(c, rows, events, total, [&] { return categorical_zero_rate(col_attribute, categories_str); });
}

// ---- the statistics a binner asks for, through the instance

class NumericalBins {
  public:
    NumericalBins(Call& c, nb::handle data, nb::handle col_attribute, nb::handle col_target)
        : c_(c), data_(data), col_attribute_(col_attribute), col_target_(col_target) {}

    // Statistics of the null bin (both bounds None) or of (lower, upper].
    Pair operator()(nb::handle lower, nb::handle upper) {
        nb::object method = c_.self().attr("_get_numerical_bin_frequency_and_target_rate");
        return unpack_pair(method(nb::arg("data") = data_, nb::arg("col_attribute") = col_attribute_,
                                  nb::arg("col_target") = col_target_, nb::arg("lower_bound") = lower,
                                  nb::arg("upper_bound") = upper));
    }

  private:
    Call& c_;
    nb::handle data_, col_attribute_, col_target_;
};

class CategoricalBins {
  public:
    CategoricalBins(Call& c, nb::handle data, nb::handle col_attribute, nb::handle col_target)
        : c_(c), data_(data), col_attribute_(col_attribute), col_target_(col_target) {}

    // The column's distinct non-missing values, most frequent first.
    nb::object categories() {
        nb::object counted = get_item(data_, col_attribute_)
                                 .attr("value_counts")(nb::arg("sort") = true, nb::arg("ascending") = false,
                                                       nb::arg("dropna") = true);
        return as_list(counted.attr("index"));
    }

    // Statistics of the null bin (None) or of one group of categories.
    Pair operator()(nb::handle group) {
        nb::object method = c_.self().attr("_get_categorical_bin_frequency_and_target_rate");
        return unpack_pair(method(nb::arg("data") = data_, nb::arg("col_attribute") = col_attribute_,
                                  nb::arg("col_target") = col_target_, nb::arg("bin_categories") = group));
    }

  private:
    Call& c_;
    nb::handle data_, col_attribute_, col_target_;
};

// ---- numerical edges

nb::object with_infinite_ends(nb::handle numpy, nb::object edges) {
    nb::object inf = numpy.attr("inf");
    rt::checked(PyObject_SetItem(edges.ptr(), nb::int_(0).ptr(), minus(inf).ptr()));
    rt::checked(PyObject_SetItem(edges.ptr(), nb::int_(-1).ptr(), inf.ptr()));
    return edges;
}

nb::object non_null_values(nb::handle data, nb::handle col_attribute) {
    nb::object not_null = get_item(data, col_attribute).attr("notnull")();
    return get_item(get_item(data, not_null), col_attribute);
}

nb::object percentile_edges(nb::handle numpy, nb::handle values, nb::handle n_bins) {
    nb::object points = numpy.attr("linspace")(0, 100, nb::steal(rt::checked(PyNumber_Add(n_bins.ptr(), nb::int_(1).ptr()))));
    nb::object percentiles = numpy.attr("percentile")(values, points);
    return with_infinite_ends(numpy, as_list(numpy.attr("unique")(percentiles)));
}

// Minus infinity, the sorted distinct values, plus infinity.
nb::object distinct_edges(nb::handle numpy, nb::handle values) {
    nb::object sorted = as_list(values);
    rt::checked(PyList_Sort(sorted.ptr()));
    nb::object inf = numpy.attr("inf");
    nb::list edges;
    edges.append(minus(inf));
    edges.extend(sorted);
    edges.append(inf);
    return edges;
}

nb::object numerical_edges(nb::handle numpy, nb::handle data, nb::handle col_attribute, nb::handle n_bins) {
    const Py_ssize_t distinct = size_of(get_item(data, col_attribute).attr("unique")());
    if (truth(rich_compare(nb::int_(distinct), n_bins, Py_GT)))
        return percentile_edges(numpy, non_null_values(data, col_attribute), n_bins);
    return distinct_edges(numpy, non_null_values(data, col_attribute).attr("unique")().attr("tolist")());
}

// ---- categorical groups

// min(n_bins - 1, count) groups of one value, then the rest together when
// there are at least n_bins values.
nb::list category_groups(nb::handle categories_raw, nb::handle n_bins) {
    int overflow = 0;
    long long bins = PyLong_AsLongLongAndOverflow(n_bins.ptr(), &overflow);
    if (bins == -1 && PyErr_Occurred()) rt::raise_current();
    // Beyond the size of any list the comparisons below keep their outcome.
    constexpr long long bound = 1ll << 40;
    bins = overflow > 0 ? bound : overflow < 0 ? -bound : std::clamp(bins, -bound, bound);
    const auto count = static_cast<long long>(size_of(categories_raw));
    nb::list groups;
    for (long long i = 0; i < std::min(bins - 1, count); ++i) {
        nb::list group;
        group.append(get_item(categories_raw, static_cast<Py_ssize_t>(i)));
        groups.append(group);
    }
    if (count >= bins) groups.append(slice(categories_raw, static_cast<Py_ssize_t>(bins - 1), PY_SSIZE_T_MAX));
    return groups;
}

// The record form's groups show the text "nan" as "null".
nb::object nan_as_null(nb::handle categories_raw) {
    nb::list replaced;
    nb::str nan("nan");
    for (nb::handle value : categories_raw) {
        nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value)
                                                        : nb::steal(rt::checked(PyObject_Str(value.ptr())));
        if (truth(rich_compare(text, nan, Py_EQ))) replaced.append(nb::str("null"));
        else replaced.append(value);
    }
    return replaced;
}

// The old forms' "bin_frequencies" and "bin_target_rates": `for_each_bin(add)`
// calls add with the statistics of each regular bin in order.
template <class ForEachBin> nb::dict with_bin_statistics(nb::dict attribute_binning, ForEachBin&& for_each_bin) {
    nb::list frequencies, target_rates;
    for_each_bin([&](const Pair& statistics) {
        frequencies.append(statistics.first);
        target_rates.append(statistics.second);
    });
    attribute_binning["bin_frequencies"] = frequencies;
    attribute_binning["bin_target_rates"] = target_rates;
    return attribute_binning;
}

nb::object binning_record(const Call& c, nb::handle col_attribute, const char* data_type, nb::handle bins) {
    return c.global("AttributeBinning")(nb::arg("attribute") = col_attribute,
                                        nb::arg("attribute_data_type") = c.global("AttributeDataType").attr(data_type),
                                        nb::arg("attribute_binning") = bins);
}

// ---- monitoring data

// binning.get(attr, {}).get(key, None)
nb::object definition_entry(nb::handle binning, nb::handle attr, const char* key) {
    nb::object definition = binning.attr("get")(attr, nb::dict());
    return definition.attr("get")(key, nb::none());
}

bool has_column(nb::handle data, nb::handle name) {
    return rt::checked(PySequence_Contains(data.attr("columns").ptr(), name.ptr())) != 0;
}

bool is_numeric_column(nb::handle pandas, nb::handle data, nb::handle name) {
    nb::object dtype = get_item(data, name).attr("dtype");
    return truth(pandas.attr("api").attr("types").attr("is_numeric_dtype")(dtype));
}

// Runs `bin_attribute(attr, numeric)` for each attribute the frame holds,
// warning about the others.
template <class Bin> void for_each_attribute(Call& c, nb::handle pandas, Bin&& bin_attribute) {
    nb::handle data = c[1];
    for (nb::handle attr : c[2]) {
        if (!has_column(data, attr)) {
            c.warning(rt::join(msg_attribute_missing, attr, msg_attribute_missing_end));
            continue;
        }
        bin_attribute(attr, is_numeric_column(pandas, data, attr));
    }
}

} // namespace

nb::object _get_numerical_bin_frequency_and_target_rate(Call& c) {
    return as_tuple(numerical_statistics(c, c[1], c[2], c[3], c[4], c[5]));
}

nb::object _get_categorical_bin_frequency_and_target_rate(Call& c) {
    return as_tuple(categorical_statistics(c, c[1], c[2], c[3], c[4]));
}

nb::object create_numerical_attribute_binning(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4], bins = c[5];
    nb::object numpy = nb::module_::import_("numpy");
    nb::object edges = bins.is_none() ? numerical_edges(numpy, data, col_attribute, n_bins) : nb::borrow(bins);
    NumericalBins statistics(c, data, col_attribute, col_target);

    auto [frequency_null, target_rate_null] = statistics(nb::none(), nb::none());
    nb::list attribute_bins;
    attribute_bins.append(c.global("AttributeBinNumerical")(
        nb::arg("lower_bound") = nb::none(), nb::arg("upper_bound") = nb::none(), nb::arg("frequency") = 0.0,
        nb::arg("target_rate") = 0.0, nb::arg("id") = 0, nb::arg("name") = "0_default"));
    attribute_bins.append(c.global("AttributeBinNumerical")(
        nb::arg("lower_bound") = nb::none(), nb::arg("upper_bound") = nb::none(),
        nb::arg("frequency") = frequency_null, nb::arg("target_rate") = target_rate_null, nb::arg("id") = 1,
        nb::arg("name") = "1_null"));

    const Py_ssize_t count = size_of(edges) - 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object lower = get_item(edges, i), upper = get_item(edges, i + 1);
        auto [frequency, target_rate] = statistics(lower, upper);
        nb::object lower_text = c.global("get_number_formatting")(lower);
        nb::object upper_text = c.global("get_number_formatting")(upper);
        nb::int_ id(i + 2);
        attribute_bins.append(c.global("AttributeBinNumerical")(
            nb::arg("lower_bound") = lower, nb::arg("upper_bound") = upper, nb::arg("frequency") = frequency,
            nb::arg("target_rate") = target_rate, nb::arg("id") = id,
            nb::arg("name") = rt::join(id, "_(", lower_text, ";", upper_text, ")")));
    }
    return binning_record(c, col_attribute, "NUMERICAL", attribute_bins);
}

nb::object create_numerical_attribute_binning_uxupto5_5_2(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4], bins = c[5];
    nb::dict attribute_binning;
    attribute_binning["dtype"] = "NUMERICAL";
    nb::object numpy = nb::module_::import_("numpy");
    nb::object edges = bins.is_none() ? numerical_edges(numpy, data, col_attribute, n_bins) : nb::borrow(bins);

    nb::object inf = numpy.attr("inf");
    nb::list stored;
    stored.append(minus(inf));
    stored.extend(slice(edges, 1, -1));
    stored.append(inf);
    attribute_binning["bins"] = stored;

    NumericalBins statistics(c, data, col_attribute, col_target);
    auto [frequency_null, target_rate_null] = statistics(nb::none(), nb::none());
    attribute_binning["null_frequency"] = frequency_null;
    attribute_binning["null_target_rate"] = target_rate_null;

    return with_bin_statistics(attribute_binning, [&](auto&& add) {
        const Py_ssize_t count = size_of(edges) - 1;
        for (Py_ssize_t i = 0; i < count; ++i) add(statistics(get_item(edges, i), get_item(edges, i + 1)));
    });
}

nb::object create_categorical_attribute_binning(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4], categories = c[5];
    CategoricalBins statistics(c, data, col_attribute, col_target);
    nb::object groups = categories.is_none() ? category_groups(nan_as_null(statistics.categories()), n_bins)
                                             : nb::borrow(categories);

    auto [frequency_null, target_rate_null] = statistics(nb::none());
    nb::list attribute_bins;
    attribute_bins.append(c.global("AttributeBinCategorical")(
        nb::arg("categories") = nb::none(), nb::arg("frequency") = 0, nb::arg("target_rate") = 0, nb::arg("id") = 0,
        nb::arg("name") = "0_default"));
    nb::list null_categories;
    null_categories.append("null");
    attribute_bins.append(c.global("AttributeBinCategorical")(
        nb::arg("categories") = null_categories, nb::arg("frequency") = frequency_null,
        nb::arg("target_rate") = target_rate_null, nb::arg("id") = 1, nb::arg("name") = "1_null"));

    Py_ssize_t i = 0;
    for (nb::handle group : groups) {
        auto [frequency, target_rate] = statistics(group);
        nb::str categories_str = joined(group);
        nb::int_ id(i + 2);
        attribute_bins.append(c.global("AttributeBinCategorical")(
            nb::arg("categories") = group, nb::arg("frequency") = frequency, nb::arg("target_rate") = target_rate,
            nb::arg("id") = id, nb::arg("name") = rt::join(id, "_{", categories_str, "}")));
        ++i;
    }
    return binning_record(c, col_attribute, "CATEGORICAL", attribute_bins);
}

nb::object create_categorical_attribute_binning_uxupto5_5_2(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4], categories = c[5];
    nb::dict attribute_binning;
    attribute_binning["dtype"] = "CATEGORICAL";
    CategoricalBins statistics(c, data, col_attribute, col_target);
    nb::object groups = categories.is_none() ? category_groups(statistics.categories(), n_bins)
                                             : nb::borrow(categories);
    attribute_binning["bins"] = groups;

    auto [frequency_null, target_rate_null] = statistics(nb::none());
    attribute_binning["null_target_rate"] = target_rate_null;
    attribute_binning["null_frequency"] = frequency_null;

    return with_bin_statistics(attribute_binning, [&](auto&& add) {
        for (nb::handle group : groups) add(statistics(group));
    });
}

nb::object get_monitoring_data(Call& c) {
    nb::handle data = c[1], label_name = c[3], model_output_name = c[4];
    nb::object binning = c[5].is_none() ? nb::dict() : nb::borrow(c[5]);
    nb::object pandas = nb::module_::import_("pandas");

    nb::list monitoring_data;
    for_each_attribute(c, pandas, [&](nb::handle attr, bool numeric) {
        if (numeric) {
            nb::object bins = definition_entry(binning, attr, "bins");
            monitoring_data.append(c.self().attr("create_numerical_attribute_binning")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr, nb::arg("col_target") = label_name,
                nb::arg("bins") = bins));
        } else {
            nb::object categories = definition_entry(binning, attr, "categories");
            monitoring_data.append(c.self().attr("create_categorical_attribute_binning")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr, nb::arg("col_target") = label_name,
                nb::arg("categories") = categories));
        }
    });

    nb::object model_output_monitoring_data = nb::none();
    if (!model_output_name.is_none()) {
        if (!has_column(data, model_output_name)) {
            c.warning(rt::join(msg_output_column, model_output_name, msg_output_missing_end));
        } else if (is_numeric_column(pandas, data, model_output_name)) {
            nb::object bins = definition_entry(binning, model_output_name, "bins");
            model_output_monitoring_data = c.self().attr("create_numerical_attribute_binning")(
                nb::arg("data") = data, nb::arg("col_attribute") = model_output_name,
                nb::arg("col_target") = label_name, nb::arg("bins") = bins, nb::arg("n_bins") = 10);
        } else {
            nb::object dtype = get_item(data, model_output_name).attr("dtype");
            c.warning(rt::join(msg_output_column, model_output_name, msg_output_type, dtype, msg_output_type_end));
        }
    }

    nb::dict result;
    result["binning"] = monitoring_data;
    result["predictive_model_output_binning"] = model_output_monitoring_data;
    return result;
}

nb::object get_monitoring_data_old(Call& c) {
    nb::handle data = c[1], label_name = c[3];
    nb::object binning = c[4].is_none() ? nb::dict() : nb::borrow(c[4]);
    nb::object pandas = nb::module_::import_("pandas");

    nb::dict monitoring_data;
    for_each_attribute(c, pandas, [&](nb::handle attr, bool numeric) {
        if (numeric) {
            nb::object bins = definition_entry(binning, attr, "bins");
            monitoring_data[attr] = c.self().attr("create_numerical_attribute_binning_uxupto5_5_2")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr, nb::arg("col_target") = label_name,
                nb::arg("bins") = bins);
        } else {
            nb::object categories = definition_entry(binning, attr, "categories");
            monitoring_data[attr] = c.self().attr("create_categorical_attribute_binning_uxupto5_5_2")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr, nb::arg("col_target") = label_name,
                nb::arg("categories") = categories);
        }
    });
    return monitoring_data;
}

} // namespace builder
