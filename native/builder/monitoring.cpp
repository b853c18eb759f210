// Monitoring binnings and their bin statistics.
//
// The statistics are those of the pandas steps in numerical_statistics and
// categorical_statistics, which the two statistics methods run. A binner asks
// for the statistics of every bin of one column in turn; where the instance's
// statistics method is this module's own and the kernels reproduce the pandas
// steps exactly, it answers all of them from one pass over the column as its
// reader gives it (columns.hpp: numpy, masked, Arrow, category and object
// columns), with the same values, types and messages in the same order. That
// holds for an exact pandas.DataFrame with columns a reader reads, targets
// that are not Arrow-backed, edges that compare as strictly ascending doubles
// (numerical), and texts that are exact str (categorical). Anything else
// takes the pandas steps. What get_monitoring_data computes ahead on several
// threads is in ahead.hpp.
#include "builder/ahead.hpp"
#include "builder/columns.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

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
    " was not found in provided dataset. Skipping preparation of monitoring data for this "
    "attribute.";
constexpr const char* msg_output_column = "Model output column ";
constexpr const char* msg_output_missing_end =
    " was not found in provided dataset. Skipping preparation of monitoring data for model output.";
constexpr const char* msg_output_type = " is expected to be numerical. Non-numerical type";
constexpr const char* msg_output_type_end = " was provided.";

// A group text longer than this is cut in the zero-rate message.
constexpr Py_ssize_t group_text_limit = 30;
constexpr Py_ssize_t group_text_kept = 27;

// ---- Python operations as the steps write them

nb::object bitwise_and(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_And(a.ptr(), b.ptr())));
}
nb::object true_divide(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())));
}
nb::object slice(nb::handle sequence, Py_ssize_t from, Py_ssize_t to) {
    return nb::steal(rt::checked(PySequence_GetSlice(sequence.ptr(), from, to)));
}
nb::str joined(nb::handle group) {
    nb::str comma(",");
    return nb::steal<nb::str>(rt::checked(PyUnicode_Join(comma.ptr(), group.ptr())));
}
nb::object minus(nb::handle value) {
    return nb::steal(rt::checked(PyNumber_Negative(value.ptr())));
}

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
    if (lower.is_none() && upper.is_none())
        return rt::join(msg_rate_column, col_attribute, msg_rate_null_bin);
    return rt::join(msg_rate_column, col_attribute, msg_rate_interval, lower, ";", upper,
                    msg_rate_interval_end);
}

nb::str categorical_zero_rate(nb::handle col_attribute, nb::handle categories_str) {
    nb::object text = nb::borrow(categories_str);
    if (size_of(text) > group_text_limit)
        text = nb::steal(rt::checked(
            PyUnicode_Concat(slice(text, 0, group_text_kept).ptr(), nb::str("...").ptr())));
    return rt::join(msg_rate_attribute, col_attribute, msg_rate_group, text, msg_rate_group_end);
}

// The quotients of the statistics from the counts pandas gave: a zero event
// count logs `message()` and gives the target rate 0.0.
template <class Message>
Pair quotients(const Call& c, nb::handle rows, nb::handle events, Py_ssize_t total,
               Message&& message) {
    nb::int_ total_count(total);
    if (rt::equals(events, nb::int_(0))) {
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
    nb::object is_event = rt::rich_compare(get_item(data, col_target), nb::int_(1), Py_EQ);
    nb::object events = bitwise_and(mask, is_event).attr("sum")();
    return {rows, events};
}

Pair numerical_statistics(const Call& c, nb::handle data, nb::handle col_attribute,
                          nb::handle col_target, nb::handle lower, nb::handle upper) {
    const Py_ssize_t total = size_of(data);
    if (total == 0) return no_observations(c, col_attribute);
    nb::object mask;
    if (lower.is_none() && upper.is_none()) {
        mask = get_item(data, col_attribute).attr("isnull")();
    } else {
        nb::object above = rt::rich_compare(get_item(data, col_attribute), lower, Py_GT);
        nb::object within = rt::rich_compare(get_item(data, col_attribute), upper, Py_LE);
        mask = bitwise_and(above, within);
    }
    auto [rows, events] = counts(data, col_target, mask);
    return quotients(c, rows, events, total,
                     [&] { return numerical_zero_rate(col_attribute, lower, upper); });
}

Pair categorical_statistics(const Call& c, nb::handle data, nb::handle col_attribute,
                            nb::handle col_target, nb::handle group) {
    const Py_ssize_t total = size_of(data);
    if (total == 0) return no_observations(c, col_attribute);
    nb::object mask;
    nb::str categories_str("null");
    if (group.is_none()) {
        mask = get_item(data, col_attribute).attr("isnull")();
    } else {
        mask = get_item(data, col_attribute).attr("isin")(group);
        categories_str = joined(group);
    }
    auto [rows, events] = counts(data, col_target, mask);
    return quotients(c, rows, events, total,
                     [&] { return categorical_zero_rate(col_attribute, categories_str); });
}

// ---- what the kernels can answer

// A step fetched from the instance, with the body it runs when it is this
// module's own method and fetching it ran no Python code. Only then may a
// binner answer the step from one pass: a replaced step, or a property that
// hands out the module's own method, could change the frame in between.
rt::MethodLookup own_step(const Call& c, const char* name) {
    return rt::look_up_method(c.self(), nb::str(name), c.module());
}

// A kernel's counts turned into the statistics pandas would give: float64
// quotients (Python floats where pandas counts an Arrow mask, whose sums are
// Python ints), the target rate 0.0 and `message()` logged without events.
template <class Message>
Pair tally_quotients(const Call& c, nb::handle float64, const kn::Tally& tally, Py_ssize_t total,
                     bool python_counts, Message&& message) {
    auto quotient = [&](double value) -> nb::object {
        return python_counts ? nb::float_(value) : float64(value);
    };
    const auto rows = static_cast<double>(tally.rows);
    if (tally.events == 0) {
        c.info(message());
        return {quotient(rows / static_cast<double>(total)), nb::float_(0.0)};
    }
    nb::object frequency = quotient(rows / static_cast<double>(total));
    return {frequency, quotient(static_cast<double>(tally.events) / rows)};
}

// ---- the statistics a binner asks for, through the instance

enum class Tallying { untried, tallied, literal };

class NumericalBins {
  public:
    NumericalBins(Call& c, nb::handle numpy, nb::handle data, nb::handle col_attribute,
                  nb::handle col_target, nb::handle edges)
        : c_(c), numpy_(numpy), data_(data), col_attribute_(col_attribute), col_target_(col_target),
          edges_(edges) {}

    // Statistics of the null bin (bin -1, both bounds None) or of regular bin
    // `bin`, (lower, upper].
    Pair operator()(Py_ssize_t bin, nb::handle lower, nb::handle upper) {
        auto [method, body] = own_step(c_, "_get_numerical_bin_frequency_and_target_rate");
        if (body != _get_numerical_bin_frequency_and_target_rate)
            return unpack_pair(
                method(nb::arg("data") = data_, nb::arg("col_attribute") = col_attribute_,
                       nb::arg("col_target") = col_target_, nb::arg("lower_bound") = lower,
                       nb::arg("upper_bound") = upper));
        if (state_ == Tallying::untried && size_of(data_) > 0)
            state_ = tally() ? Tallying::tallied : Tallying::literal;
        if (state_ == Tallying::tallied && answers(bin, lower, upper))
            // pandas' null mask is a numpy one whatever the column
            return tally_quotients(
                c_, float64_, bin < 0 ? null_ : bins_[static_cast<std::size_t>(bin)], total_,
                bin >= 0 && arrow_, [&] { return numerical_zero_rate(col_attribute_, lower, upper); });
        return numerical_statistics(c_, data_, col_attribute_, col_target_, lower, upper);
    }

    // Takes the tallies of `edges` computed ahead for values of `kind`, when
    // they are the edges this binner was made with, item for item, as its
    // own tally would compare them; false otherwise.
    bool adopt(const kn::Tally& null_bin, const std::vector<kn::Tally>& bins,
               std::span<const double> edges, kn::Kind kind, bool arrow, Py_ssize_t total) {
        if (size_of(edges_) != static_cast<Py_ssize_t>(edges.size()) ||
            bins.size() != (edges.size() > 1 ? edges.size() - 1 : 0))
            return false;
        std::vector<nb::object> objects;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            objects.push_back(get_item(edges_, static_cast<Py_ssize_t>(i)));
            const std::optional<double> value = comparable_edge(objects.back(), kind, numpy_);
            if (!value || std::bit_cast<std::uint64_t>(*value) != std::bit_cast<std::uint64_t>(edges[i]))
                return false;
        }
        tallied_edges_ = std::move(objects);
        arrow_ = arrow;
        null_ = null_bin;
        bins_ = bins;
        total_ = total;
        float64_ = numpy_.attr("float64");
        state_ = Tallying::tallied;
        return true;
    }

  private:
    bool answers(Py_ssize_t bin, nb::handle lower, nb::handle upper) const {
        if (bin < 0) return lower.is_none() && upper.is_none();
        const auto at = static_cast<std::size_t>(bin);
        return at < bins_.size() && lower.ptr() == tallied_edges_[at].ptr() &&
               upper.ptr() == tallied_edges_[at + 1].ptr();
    }

    // One pass for all bins; false where the pandas steps must run. Reads the
    // columns in the order the first statistics would (lookup errors alike).
    bool tally() {
        nb::object pandas = loaded_module("pandas");
        if (!has_exact_type(data_, pandas, "DataFrame")) return false;
        nb::object column = get_item(data_, col_attribute_);
        nb::object target = get_item(data_, col_target_);
        const Py_ssize_t rows = size_of(data_);
        NumericColumn values, targets;
        if (!values.open(column, pandas, numpy_, rows) ||
            !targets.open_target(target, pandas, numpy_, rows))
            return false;
        arrow_ = values.arrow();
        std::vector<double> edges;
        const Py_ssize_t count = size_of(edges_);
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object edge = get_item(edges_, i);
            const std::optional<double> value = comparable_edge(edge, values.column().kind, numpy_);
            if (!value || (!edges.empty() && !(edges.back() < *value))) return false;
            edges.push_back(*value);
            tallied_edges_.push_back(edge);
        }
        bool tallied;
        {
            nb::gil_scoped_release release;
            tallied = tally_column(values, targets, edges, null_, bins_);
        }
        if (!tallied) return false;
        total_ = rows;
        float64_ = numpy_.attr("float64");
        return true;
    }

    Call& c_;
    nb::handle numpy_, data_, col_attribute_, col_target_, edges_;
    Tallying state_ = Tallying::untried;
    std::vector<nb::object> tallied_edges_;
    bool arrow_ = false;
    kn::Tally null_;
    std::vector<kn::Tally> bins_;
    Py_ssize_t total_ = 0;
    nb::object float64_;
};

class CategoricalBins {
  public:
    CategoricalBins(Call& c, nb::handle data, nb::handle col_attribute, nb::handle col_target)
        : c_(c), data_(data), col_attribute_(col_attribute), col_target_(col_target) {}

    // The column's distinct non-missing values, most frequent first, as
    // value_counts(sort=True, ascending=False, dropna=True).index gives them.
    nb::object categories() {
        nb::object column = get_item(data_, col_attribute_);
        if (factorised(column)) {
            // value_counts' own last step (its counts in order of first
            // occurrence, sorted descending by pandas), on the same counts.
            nb::object pandas = loaded_module("pandas"), numpy = loaded_module("numpy");
            nb::list counts;
            for (std::int64_t count : fac().counts())
                counts.append(nb::int_(count));
            nb::object keys = numpy.attr("array")(
                fac().texts(),
                nb::arg("dtype") = nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
            // counts of Arrow texts are Arrow integers, sorted as Arrow sorts
            nb::object values =
                fac().arrow_counts() ? pandas.attr("array")(counts, nb::arg("dtype") = "int64[pyarrow]")
                              : numpy.attr("array")(counts, nb::arg("dtype") = numpy.attr("int64"));
            nb::object counted =
                pandas.attr("Series")(values, nb::arg("index") = pandas.attr("Index")(keys));
            return as_list(counted.attr("sort_values")(nb::arg("ascending") = false).attr("index"));
        }
        nb::object counted = column.attr("value_counts")(
            nb::arg("sort") = true, nb::arg("ascending") = false, nb::arg("dropna") = true);
        return as_list(counted.attr("index"));
    }

    // Statistics of the null bin (None) or of one group of categories.
    Pair operator()(nb::handle group) {
        auto [method, body] = own_step(c_, "_get_categorical_bin_frequency_and_target_rate");
        if (body != _get_categorical_bin_frequency_and_target_rate ||
            !(group.is_none() || PyList_CheckExact(group.ptr())))
            return unpack_pair(
                method(nb::arg("data") = data_, nb::arg("col_attribute") = col_attribute_,
                       nb::arg("col_target") = col_target_, nb::arg("bin_categories") = group));
        if (state_ == Tallying::untried && size_of(data_) > 0)
            state_ = tally() ? Tallying::tallied : Tallying::literal;
        if (state_ == Tallying::tallied) {
            if (group.is_none())
                return tally_quotients(c_, float64_, null_, total_, false, [&] {
                    return categorical_zero_rate(col_attribute_, nb::str("null"));
                });
            // A group of exact texts: the selection cannot fail and the join
            // cannot either. Any other group takes the pandas steps.
            if (const std::optional<kn::Tally> tally = group_tally(group)) {
                nb::str categories_str = joined(group);
                return tally_quotients(c_, float64_, *tally, total_, false, [&] {
                    return categorical_zero_rate(col_attribute_, categories_str);
                });
            }
        }
        return categorical_statistics(c_, data_, col_attribute_, col_target_, group);
    }

    // Takes the factorisation and tallies found ahead for this call.
    void adopt(const CategoricalAhead& ahead) {
        adopted_ = &ahead.factorisation;
        factorised_ = State::built;
        null_ = ahead.null_bin;
        per_code_ = ahead.per_code;
        total_ = ahead.rows;
        float64_ = loaded_module("numpy").attr("float64");
        state_ = Tallying::tallied;
    }

  private:
    enum class State { untried, built, unusable };

    const Factorisation& fac() const { return adopted_ ? *adopted_ : factorisation_; }

    // Whether `column` is factorised: it reads the object array the
    // categories were counted on, and the frame has as many rows as then.
    bool factorised(nb::handle column) {
        nb::object pandas = loaded_module("pandas"), numpy = loaded_module("numpy");
        if (factorised_ == State::untried) {
            const bool built = numpy.is_valid() && has_exact_type(data_, pandas, "DataFrame") &&
                               factorisation_.make(column, pandas, numpy, size_of(data_));
            factorised_ = built ? State::built : State::unusable;
            return built;
        }
        return factorised_ == State::built && fac().rows() == size_of(data_) &&
               fac().reads(column, pandas, numpy);
    }

    bool tally() {
        nb::object pandas = loaded_module("pandas");
        if (!has_exact_type(data_, pandas, "DataFrame")) return false;
        nb::object column = get_item(data_, col_attribute_);
        nb::object target = get_item(data_, col_target_);
        nb::object numpy = loaded_module("numpy");
        NumericColumn targets;
        if (!factorised(column) || !targets.open_target(target, pandas, numpy, size_of(data_)))
            return false;
        bool tallied;
        {
            nb::gil_scoped_release release;
            tallied = tally_codes(factorisation_, targets, null_, per_code_);
        }
        if (!tallied) return false;
        total_ = size_of(data_);
        float64_ = numpy.attr("float64");
        return true;
    }

    // Rows holding any of the group's texts (each counted once, as isin
    // does); nullopt for a member that is not an exact str.
    std::optional<kn::Tally> group_tally(nb::handle group) const {
        std::vector<std::int32_t> codes;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group.ptr()); ++i) {
            PyObject* member = PyList_GET_ITEM(group.ptr(), i);
            if (!PyUnicode_CheckExact(member)) return std::nullopt;
            if (const std::int32_t code = fac().code_of(member); code >= 0)
                codes.push_back(code);
        }
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        kn::Tally tally;
        for (std::int32_t code : codes) {
            tally.rows += per_code_[static_cast<std::size_t>(code)].rows;
            tally.events += per_code_[static_cast<std::size_t>(code)].events;
        }
        return tally;
    }

    Call& c_;
    nb::handle data_, col_attribute_, col_target_;
    State factorised_ = State::untried;
    Factorisation factorisation_;
    const Factorisation* adopted_ = nullptr; // outlives this binner
    Tallying state_ = Tallying::untried;
    kn::Tally null_;
    std::vector<kn::Tally> per_code_;
    Py_ssize_t total_ = 0;
    nb::object float64_;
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
    nb::object percentiles = numpy.attr("percentile")(values, percentile_points(numpy, n_bins));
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

// A value as numpy's tolist() gives it.
nb::object python_value(const kn::Scalar& value) {
    switch (value.type) {
    case kn::Scalar::Type::real: return nb::float_(value.real);
    case kn::Scalar::Type::signed_integer:
        return nb::steal(rt::checked(PyLong_FromLongLong(value.signed_integer)));
    case kn::Scalar::Type::unsigned_integer:
        return nb::steal(rt::checked(PyLong_FromUnsignedLongLong(value.unsigned_integer)));
    case kn::Scalar::Type::boolean: break;
    }
    return nb::bool_(value.boolean);
}

// The edge list of the distinct-value case, from the values the kernel found.
nb::object distinct_value_edges(nb::handle numpy, std::span<const kn::Scalar> values) {
    nb::list found;
    for (const kn::Scalar& value : values)
        found.append(python_value(value));
    return distinct_edges(numpy, found);
}

// Percentile edges by numpy, where the kernel cannot vouch for its own (zeros
// of both signs where numpy's partition picks one, or values that changed
// under it). For an exact DataFrame and its numpy-backed Series `column`,
// column[column.notnull()] is value for value the selection data[mask][col]
// makes, without copying the whole frame.
nb::object column_percentile_edges(nb::handle numpy, nb::handle column, nb::handle n_bins) {
    nb::object not_null = column.attr("notnull")();
    return percentile_edges(numpy, get_item(column, not_null), n_bins);
}

// The edge list from the kernel's percentiles of `column` (values of `kind`),
// as numpy.percentile, numpy.unique and the infinite ends make it.
nb::object edges_from_percentiles(nb::handle numpy, kn::Kind kind,
                                  const kn::Percentiles& percentiles, nb::handle column,
                                  nb::handle n_bins) {
    nb::object float64 = numpy.attr("float64");
    auto float64_list = [&](const std::vector<double>& from) {
        nb::list to;
        for (double value : from)
            to.append(float64(value));
        return to;
    };
    if (percentiles.signals) {
        // numpy reports floating-point exceptions of its interpolation step
        // (warnings, by default): that step itself, on the same values,
        // reports them alike and from the same place.
        nb::object impl = loaded_module("numpy.lib._function_base_impl");
        PyObject* found = nullptr;
        if (impl.is_valid())
            rt::checked(PyObject_GetOptionalAttrString(impl.ptr(), "_lerp", &found));
        nb::object lerp = nb::steal(found);
        if (!lerp.is_valid()) return column_percentile_edges(numpy, column, n_bins);
        nb::object type = numpy.attr(kind == kn::Kind::f32 ? "float32" : "float64");
        auto array = [&](const std::vector<double>& from, nb::handle dtype) {
            return numpy.attr("array")(float64_list(from), nb::arg("dtype") = dtype);
        };
        nb::object interpolated =
            lerp(array(percentiles.previous, type), array(percentiles.next, type),
                 array(percentiles.gamma, float64));
        return with_infinite_ends(numpy, as_list(numpy.attr("unique")(interpolated)));
    }
    // numpy.unique: sorted, repeats dropped; numpy's own where its sort
    // decides which of equal values stays
    std::vector<double> unique = percentiles.values;
    if (kn::unique_sorted(unique)) return with_infinite_ends(numpy, float64_list(unique));
    return with_infinite_ends(numpy, as_list(numpy.attr("unique")(
                                         numpy.attr("array")(float64_list(percentiles.values)))));
}

// The edge list from what the kernels said of the edges of `column`
// (values of `kind`).
nb::object edges_of(nb::handle numpy, const EdgeValues& found, kn::Kind kind, nb::handle column,
                    nb::handle n_bins) {
    if (found.distinct_case) return distinct_value_edges(numpy, found.distinct);
    if (found.exact) return edges_from_percentiles(numpy, kind, found.percentiles, column, n_bins);
    return column_percentile_edges(numpy, column, n_bins);
}

// The edges from the kernels, or an invalid handle where the pandas steps
// must run.
nb::object kernel_edges(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                        nb::handle n_bins) {
    nb::object pandas = loaded_module("pandas");
    const std::optional<std::int64_t> bins = small_count(n_bins);
    if (!bins || !has_exact_type(data, pandas, "DataFrame")) return {};
    NumericColumn values;
    nb::object column = get_item(data, col_attribute);
    if (!values.open(column, pandas, numpy, size_of(data))) return {};
    const std::vector<double> points = percentile_point_values(numpy, *bins);
    EdgeValues found;
    bool read;
    {
        nb::gil_scoped_release release;
        read = edge_values(values, *bins, points, nullptr, found);
    }
    if (!read) return {};
    return edges_of(numpy, found, values.column().kind, column, n_bins);
}

// The edge list a binner builds from what was computed ahead, as
// kernel_edges builds it from the same kernel results.
nb::object ahead_edges(nb::handle numpy, const NumericalAhead& a, nb::handle data,
                       nb::handle col_attribute, nb::handle n_bins) {
    return edges_of(numpy, a.found, a.values.column().kind, get_item(data, col_attribute), n_bins);
}

nb::object numerical_edges(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                           nb::handle n_bins) {
    if (nb::object edges = kernel_edges(numpy, data, col_attribute, n_bins); edges.is_valid())
        return edges;
    const Py_ssize_t distinct = size_of(get_item(data, col_attribute).attr("unique")());
    if (rt::compare(nb::int_(distinct), n_bins, Py_GT))
        return percentile_edges(numpy, non_null_values(data, col_attribute), n_bins);
    return distinct_edges(numpy,
                          non_null_values(data, col_attribute).attr("unique")().attr("tolist")());
}

// A numerical binner's edges: the given ones, those computed ahead for this
// call (then `ahead` is set), or computed now.
nb::object binner_edges(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                        nb::handle col_target, nb::handle n_bins, nb::handle bins,
                        const NumericalAhead*& ahead) {
    ahead = nullptr;
    if (!bins.is_none()) return nb::borrow(bins);
    ahead = find_ahead(numpy, data, col_attribute, col_target, n_bins);
    if (ahead) return ahead_edges(numpy, *ahead, data, col_attribute, n_bins);
    return numerical_edges(numpy, data, col_attribute, n_bins);
}

void adopt_ahead(NumericalBins& statistics, const NumericalAhead* ahead) {
    if (ahead && ahead->tallied)
        statistics.adopt(ahead->null_bin, ahead->bins, ahead->edges, ahead->values.column().kind,
                         ahead->values.arrow(), ahead->rows);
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
    if (count >= bins)
        groups.append(slice(categories_raw, static_cast<Py_ssize_t>(bins - 1), PY_SSIZE_T_MAX));
    return groups;
}

// The record form's groups show the text "nan" as "null".
nb::object nan_as_null(nb::handle categories_raw) {
    nb::list replaced;
    nb::str nan("nan");
    for (nb::handle value : categories_raw) {
        nb::object text = PyUnicode_Check(value.ptr())
                              ? nb::borrow(value)
                              : nb::steal(rt::checked(PyObject_Str(value.ptr())));
        if (rt::equals(text, nan))
            replaced.append(nb::str("null"));
        else
            replaced.append(value);
    }
    return replaced;
}

// The old forms' "bin_frequencies" and "bin_target_rates": `for_each_bin(add)`
// calls add with the statistics of each regular bin in order.
template <class ForEachBin>
nb::dict with_bin_statistics(nb::dict attribute_binning, ForEachBin&& for_each_bin) {
    nb::list frequencies, target_rates;
    for_each_bin([&](const Pair& statistics) {
        frequencies.append(statistics.first);
        target_rates.append(statistics.second);
    });
    attribute_binning["bin_frequencies"] = frequencies;
    attribute_binning["bin_target_rates"] = target_rates;
    return attribute_binning;
}

nb::object binning_record(const Call& c, nb::handle col_attribute, const char* data_type,
                          nb::handle bins) {
    return c.global("AttributeBinning")(nb::arg("attribute") = col_attribute,
                                        nb::arg("attribute_data_type") =
                                            c.global("AttributeDataType").attr(data_type),
                                        nb::arg("attribute_binning") = bins);
}

// ---- monitoring data

// binning.get(attr, {}).get(key, None)
nb::object definition_entry(nb::handle binning, nb::handle attr, const char* key) {
    nb::object definition = binning.attr("get")(attr, nb::dict());
    return definition.attr("get")(key, nb::none());
}

bool is_numeric_column(nb::handle pandas, nb::handle data, nb::handle name) {
    nb::object dtype = get_item(data, name).attr("dtype");
    return rt::truthy(pandas.attr("api").attr("types").attr("is_numeric_dtype")(dtype));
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
    const NumericalAhead* ahead;
    nb::object edges = binner_edges(numpy, data, col_attribute, col_target, n_bins, bins, ahead);
    NumericalBins statistics(c, numpy, data, col_attribute, col_target, edges);
    adopt_ahead(statistics, ahead);

    auto [frequency_null, target_rate_null] = statistics(-1, nb::none(), nb::none());
    nb::list attribute_bins;
    attribute_bins.append(c.global("AttributeBinNumerical")(
        nb::arg("lower_bound") = nb::none(), nb::arg("upper_bound") = nb::none(),
        nb::arg("frequency") = 0.0, nb::arg("target_rate") = 0.0, nb::arg("id") = 0,
        nb::arg("name") = "0_default"));
    attribute_bins.append(c.global("AttributeBinNumerical")(
        nb::arg("lower_bound") = nb::none(), nb::arg("upper_bound") = nb::none(),
        nb::arg("frequency") = frequency_null, nb::arg("target_rate") = target_rate_null,
        nb::arg("id") = 1, nb::arg("name") = "1_null"));

    const Py_ssize_t count = size_of(edges) - 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object lower = get_item(edges, i), upper = get_item(edges, i + 1);
        auto [frequency, target_rate] = statistics(i, lower, upper);
        nb::object lower_text = c.global("get_number_formatting")(lower);
        nb::object upper_text = c.global("get_number_formatting")(upper);
        nb::int_ id(i + 2);
        attribute_bins.append(c.global("AttributeBinNumerical")(
            nb::arg("lower_bound") = lower, nb::arg("upper_bound") = upper,
            nb::arg("frequency") = frequency, nb::arg("target_rate") = target_rate,
            nb::arg("id") = id,
            nb::arg("name") = rt::join(id, "_(", lower_text, ";", upper_text, ")")));
    }
    return binning_record(c, col_attribute, "NUMERICAL", attribute_bins);
}

nb::object create_numerical_attribute_binning_uxupto5_5_2(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4], bins = c[5];
    nb::dict attribute_binning;
    attribute_binning["dtype"] = "NUMERICAL";
    nb::object numpy = nb::module_::import_("numpy");
    const NumericalAhead* ahead;
    nb::object edges = binner_edges(numpy, data, col_attribute, col_target, n_bins, bins, ahead);

    nb::object inf = numpy.attr("inf");
    nb::list stored;
    stored.append(minus(inf));
    stored.extend(slice(edges, 1, -1));
    stored.append(inf);
    attribute_binning["bins"] = stored;

    NumericalBins statistics(c, numpy, data, col_attribute, col_target, edges);
    adopt_ahead(statistics, ahead);
    auto [frequency_null, target_rate_null] = statistics(-1, nb::none(), nb::none());
    attribute_binning["null_frequency"] = frequency_null;
    attribute_binning["null_target_rate"] = target_rate_null;

    return with_bin_statistics(attribute_binning, [&](auto&& add) {
        const Py_ssize_t count = size_of(edges) - 1;
        for (Py_ssize_t i = 0; i < count; ++i)
            add(statistics(i, get_item(edges, i), get_item(edges, i + 1)));
    });
}

nb::object create_categorical_attribute_binning(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4],
               categories = c[5];
    CategoricalBins statistics(c, data, col_attribute, col_target);
    if (const CategoricalAhead* ahead = find_categorical_ahead(data, col_attribute, col_target))
        statistics.adopt(*ahead);
    nb::object groups = categories.is_none()
                            ? category_groups(nan_as_null(statistics.categories()), n_bins)
                            : nb::borrow(categories);

    auto [frequency_null, target_rate_null] = statistics(nb::none());
    nb::list attribute_bins;
    attribute_bins.append(c.global("AttributeBinCategorical")(
        nb::arg("categories") = nb::none(), nb::arg("frequency") = 0, nb::arg("target_rate") = 0,
        nb::arg("id") = 0, nb::arg("name") = "0_default"));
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
            nb::arg("categories") = group, nb::arg("frequency") = frequency,
            nb::arg("target_rate") = target_rate, nb::arg("id") = id,
            nb::arg("name") = rt::join(id, "_{", categories_str, "}")));
        ++i;
    }
    return binning_record(c, col_attribute, "CATEGORICAL", attribute_bins);
}

nb::object create_categorical_attribute_binning_uxupto5_5_2(Call& c) {
    nb::handle data = c[1], col_attribute = c[2], col_target = c[3], n_bins = c[4],
               categories = c[5];
    nb::dict attribute_binning;
    attribute_binning["dtype"] = "CATEGORICAL";
    CategoricalBins statistics(c, data, col_attribute, col_target);
    if (const CategoricalAhead* ahead = find_categorical_ahead(data, col_attribute, col_target))
        statistics.adopt(*ahead);
    nb::object groups = categories.is_none() ? category_groups(statistics.categories(), n_bins)
                                             : nb::borrow(categories);
    attribute_binning["bins"] = groups;

    auto [frequency_null, target_rate_null] = statistics(nb::none());
    attribute_binning["null_target_rate"] = target_rate_null;
    attribute_binning["null_frequency"] = frequency_null;

    return with_bin_statistics(attribute_binning, [&](auto&& add) {
        for (nb::handle group : groups)
            add(statistics(group));
    });
}

nb::object get_monitoring_data(Call& c) {
    nb::handle data = c[1], label_name = c[3], model_output_name = c[4];
    nb::object binning = c[5].is_none() ? nb::dict() : nb::borrow(c[5]);
    nb::object pandas = nb::module_::import_("pandas");
    Ahead ahead;
    compute_ahead_for(c, c[5], "create_numerical_attribute_binning",
                      create_numerical_attribute_binning, "create_categorical_attribute_binning",
                      create_categorical_attribute_binning, true, ahead);
    AheadScope scope(&ahead);

    nb::list monitoring_data;
    for_each_attribute(c, pandas, [&](nb::handle attr, bool numeric) {
        if (numeric) {
            nb::object bins = definition_entry(binning, attr, "bins");
            monitoring_data.append(c.self().attr("create_numerical_attribute_binning")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr,
                nb::arg("col_target") = label_name, nb::arg("bins") = bins));
        } else {
            nb::object categories = definition_entry(binning, attr, "categories");
            monitoring_data.append(c.self().attr("create_categorical_attribute_binning")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr,
                nb::arg("col_target") = label_name, nb::arg("categories") = categories));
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
            c.warning(rt::join(msg_output_column, model_output_name, msg_output_type, dtype,
                               msg_output_type_end));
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
    Ahead ahead;
    compute_ahead_for(c, c[4], "create_numerical_attribute_binning_uxupto5_5_2",
                      create_numerical_attribute_binning_uxupto5_5_2,
                      "create_categorical_attribute_binning_uxupto5_5_2",
                      create_categorical_attribute_binning_uxupto5_5_2, false, ahead);
    AheadScope scope(&ahead);

    nb::dict monitoring_data;
    for_each_attribute(c, pandas, [&](nb::handle attr, bool numeric) {
        if (numeric) {
            nb::object bins = definition_entry(binning, attr, "bins");
            monitoring_data[attr] = c.self().attr("create_numerical_attribute_binning_uxupto5_5_2")(
                nb::arg("data") = data, nb::arg("col_attribute") = attr,
                nb::arg("col_target") = label_name, nb::arg("bins") = bins);
        } else {
            nb::object categories = definition_entry(binning, attr, "categories");
            monitoring_data[attr] =
                c.self().attr("create_categorical_attribute_binning_uxupto5_5_2")(
                    nb::arg("data") = data, nb::arg("col_attribute") = attr,
                    nb::arg("col_target") = label_name, nb::arg("categories") = categories);
        }
    });
    return monitoring_data;
}

} // namespace builder
