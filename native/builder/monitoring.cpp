// Monitoring binnings and their bin statistics.
//
// The statistics are those of the pandas steps in numerical_statistics and
// categorical_statistics, which the two statistics methods run. A binner asks
// for the statistics of every bin of one column in turn; where the instance's
// statistics method is this module's own and the kernels reproduce the pandas
// steps exactly, it answers all of them from one pass over the column's numpy
// buffer (kernels/binning.hpp), with the same values, types and messages in
// the same order. That holds for an exact pandas.DataFrame with numpy-backed
// numeric columns and targets, edges that compare as strictly ascending
// doubles (numerical), and object columns of exact str, None and NaN
// (categorical). Anything else takes the pandas steps.
#include "builder/builder.hpp"
#include "builder/kernels/binning.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace builder {
namespace {

namespace kn = kernels;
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

nb::object get_item(nb::handle container, nb::handle key) {
    return nb::steal(rt::checked(PyObject_GetItem(container.ptr(), key.ptr())));
}
nb::object get_item(nb::handle container, Py_ssize_t index) {
    return get_item(container, nb::int_(index));
}
bool has_column(nb::handle data, nb::handle name) {
    return rt::contains(data.attr("columns"), name);
}

nb::object bitwise_and(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_And(a.ptr(), b.ptr())));
}
nb::object true_divide(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_TrueDivide(a.ptr(), b.ptr())));
}
Py_ssize_t size_of(nb::handle value) {
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) rt::raise_current();
    return size;
}
nb::object slice(nb::handle sequence, Py_ssize_t from, Py_ssize_t to) {
    return nb::steal(rt::checked(PySequence_GetSlice(sequence.ptr(), from, to)));
}
nb::object as_list(nb::handle iterable) {
    return nb::steal(rt::checked(PySequence_List(iterable.ptr())));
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

// A module the host has already imported, or an invalid handle. (Data frames
// exist only once pandas is loaded; the fast paths import nothing.)
nb::object loaded_module(const char* name) {
    PyObject* module = PyImport_GetModule(nb::str(name).ptr());
    if (!module && PyErr_Occurred()) rt::raise_current();
    return nb::steal(module);
}

bool has_exact_type(nb::handle value, nb::handle module, const char* type_name) {
    return module.is_valid() &&
           reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == module.attr(type_name).ptr();
}

// A step fetched from the instance, with the body it runs when it is this
// module's own method and fetching it ran no Python code. Only then may a
// binner answer the step from one pass: a replaced step, or a property that
// hands out the module's own method, could change the frame in between.
rt::MethodLookup own_step(const Call& c, const char* name) {
    return rt::look_up_method(c.self(), nb::str(name), c.module());
}

std::optional<kn::Kind> kind_of(const Py_buffer& view) {
    const char* format = view.format ? view.format : "B";
    if (*format == '@' || *format == '=' ||
        (*format == '<' && std::endian::native == std::endian::little))
        ++format;
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    const Py_ssize_t size = view.itemsize;
    auto integer = [size](kn::Kind k8, kn::Kind k16, kn::Kind k32,
                          kn::Kind k64) -> std::optional<kn::Kind> {
        switch (size) {
        case 1: return k8;
        case 2: return k16;
        case 4: return k32;
        case 8: return k64;
        default: return std::nullopt;
        }
    };
    using K = kn::Kind;
    switch (format[0]) {
    case 'd': return size == 8 ? std::optional(K::f64) : std::nullopt;
    case 'f': return size == 4 ? std::optional(K::f32) : std::nullopt;
    case '?': return size == 1 ? std::optional(K::boolean) : std::nullopt;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q': return integer(K::i8, K::i16, K::i32, K::i64);
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q': return integer(K::u8, K::u16, K::u32, K::u64);
    default: return std::nullopt;
    }
}

bool is_numpy_dtype_of_kind(nb::handle dtype, nb::handle numpy, const char* kinds) {
    if (!rt::is_instance(dtype, numpy.attr("dtype"))) return false;
    nb::object kind = dtype.attr("kind");
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return false;
    const Py_UCS4 code = PyUnicode_ReadChar(kind.ptr(), 0);
    for (const char* k = kinds; *k; ++k)
        if (code == static_cast<Py_UCS4>(*k)) return true;
    return false;
}

// The numpy buffer behind a pandas.Series of numbers, held open.
class NumericBuffer {
  public:
    NumericBuffer() = default;
    NumericBuffer(const NumericBuffer&) = delete;
    NumericBuffer& operator=(const NumericBuffer&) = delete;
    ~NumericBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // True when `series` is an exact pandas.Series of `rows` values whose numpy
    // dtype the kernels read (float64/32, integers, booleans).
    bool open_series(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows) {
        return has_exact_type(series, pandas, "Series") &&
               is_numpy_dtype_of_kind(series.attr("dtype"), numpy, "fiub") &&
               open_array(series.attr("to_numpy")(), rows);
    }
    bool open_array(nb::handle array, Py_ssize_t rows) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            rt::clear_exception_family(); // no buffer: the pandas steps handle these values
            return false;
        }
        held_ = true;
        const std::optional<kn::Kind> kind = kind_of(view_);
        if (!kind || view_.ndim != 1 || view_.shape[0] != rows) return false;
        column_ = {static_cast<const char*>(view_.buf), view_.shape[0], view_.strides[0], *kind};
        return true;
    }
    const kn::Column& column() const { return column_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
    kn::Column column_;
};

// The double that numpy's comparison of values of `kind` with `edge` amounts
// to, where it amounts to one in doubles: a float64 (or float32) edge against
// the values converted to float64, a Python float against float32 values
// rounded to float32, an integer exactly representable (and within 2^53, so
// that comparing in doubles equals comparing the integers). Anything else:
// nullopt.
std::optional<double> exact_integer(long long value, long long limit) {
    if (value <= -limit || value >= limit) return std::nullopt;
    return static_cast<double>(value);
}

// The same for a Python int, float or bool, as tolist() gives a value: such a
// value takes the values' type (a Python int compares with float32 values as
// a float32).
std::optional<double> comparable_scalar(const kn::Scalar& value, kn::Kind kind) {
    const long long limit = kind == kn::Kind::f32 ? (1ll << 24) + 1 : 1ll << 53;
    switch (value.type) {
    case kn::Scalar::Type::real:
        if (kind != kn::Kind::f32) return value.real;
        if (std::isfinite(value.real) && std::fabs(value.real) > FLT_MAX) return std::nullopt;
        return static_cast<double>(static_cast<float>(value.real));
    case kn::Scalar::Type::signed_integer: return exact_integer(value.signed_integer, limit);
    case kn::Scalar::Type::unsigned_integer:
        if (value.unsigned_integer >= static_cast<std::uint64_t>(limit)) return std::nullopt;
        return static_cast<double>(value.unsigned_integer);
    case kn::Scalar::Type::boolean: break;
    }
    return value.boolean ? 1.0 : 0.0;
}

std::optional<double> comparable_edge(nb::handle edge, kn::Kind kind, nb::handle numpy) {
    PyObject* e = edge.ptr();
    kn::Scalar python{};
    if (PyBool_Check(e)) {
        python.type = kn::Scalar::Type::boolean;
        python.boolean = e == Py_True;
        return comparable_scalar(python, kind);
    }
    if (PyLong_CheckExact(e) ||
        Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("int64").ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(e, &overflow);
        if (value == -1 && PyErr_Occurred()) rt::raise_current();
        if (overflow) return std::nullopt;
        // a numpy int64 promotes float32 values to float64
        if (!PyLong_CheckExact(e)) return exact_integer(value, 1ll << 53);
        python.type = kn::Scalar::Type::signed_integer;
        python.signed_integer = value;
        return comparable_scalar(python, kind);
    }
    if (PyFloat_CheckExact(e)) {
        python.type = kn::Scalar::Type::real;
        python.real = PyFloat_AS_DOUBLE(e);
        return comparable_scalar(python, kind);
    }
    if (Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("float64").ptr()) ||
        Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("float32").ptr())) {
        const double value = PyFloat_AsDouble(e);
        if (value == -1.0 && PyErr_Occurred()) rt::raise_current();
        return value;
    }
    return std::nullopt;
}

// A count argument within what the kernels are built for.
std::optional<std::int64_t> small_count(nb::handle value) {
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) rt::raise_current();
    if (overflow || count < 1 || count > (1ll << 24)) return std::nullopt;
    return count;
}

// A kernel's counts turned into the statistics pandas would give: numpy
// float64 quotients, the target rate 0.0 and `message()` logged without events.
template <class Message>
Pair tally_quotients(const Call& c, nb::handle float64, const kn::Tally& tally, Py_ssize_t total,
                     Message&& message) {
    const auto rows = static_cast<double>(tally.rows);
    if (tally.events == 0) {
        c.info(message());
        return {float64(rows / static_cast<double>(total)), nb::float_(0.0)};
    }
    nb::object frequency = float64(rows / static_cast<double>(total));
    return {frequency, float64(static_cast<double>(tally.events) / rows)};
}

// The object array behind a pandas.Series of dtype object, held alive so that
// no other array can take its place at the same address.
struct ObjectColumn {
    nb::object array;
    const char* base = nullptr;
    Py_ssize_t stride = 0, rows = 0;

    bool open(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t length) {
        if (!has_exact_type(series, pandas, "Series") ||
            !is_numpy_dtype_of_kind(series.attr("dtype"), numpy, "O"))
            return false;
        nb::object values = series.attr("to_numpy")();
        nb::object interface = values.attr("__array_interface__");
        nb::object shape = get_item(interface, nb::str("shape")),
                   strides = get_item(interface, nb::str("strides"));
        if (size_of(shape) != 1 || !rt::equals(get_item(shape, 0), nb::int_(length)))
            return false;
        const Py_ssize_t step = strides.is_none() ? static_cast<Py_ssize_t>(sizeof(PyObject*))
                                                  : PyLong_AsSsize_t(get_item(strides, 0).ptr());
        if (step == -1 && PyErr_Occurred()) rt::raise_current();
        const auto* data = static_cast<const char*>(
            PyLong_AsVoidPtr(get_item(get_item(interface, nb::str("data")), 0).ptr()));
        if (!data && PyErr_Occurred()) rt::raise_current();
        array = std::move(values);
        base = data;
        stride = step;
        rows = length;
        return true;
    }
};

// One factorisation of an object column of exact str, None and NaN: a code per
// row (-1 for None and NaN), the texts in order of first occurrence, and the
// rows holding each.
class Factorisation {
  public:
    bool build(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows) {
        if (!column_.open(series, pandas, numpy, rows)) return false;
        const char* base = column_.base;
        const Py_ssize_t stride = column_.stride;

        slots_.assign(16, -1);
        codes_.reset(new std::int32_t[static_cast<std::size_t>(rows)]);
        rows_ = static_cast<std::size_t>(rows);
        // Columns hold few distinct objects: a direct-mapped cache of recent
        // objects and their codes saves hashing and lookups.
        struct Recent {
            PyObject* item = nullptr;
            std::int32_t code = 0;
        };
        std::vector<Recent> recent(256);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            PyObject* item;
            std::memcpy(&item, base + i * stride, sizeof item);
            Recent& cached = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) & 255];
            std::int32_t code = cached.code;
            if (cached.item != item) {
                if (item == Py_None ||
                    (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
                    code = -1;
                } else if (PyUnicode_CheckExact(item)) {
                    const Py_hash_t hash = PyObject_Hash(item);
                    if (hash == -1) rt::raise_current();
                    code = find(item, hash);
                    if (code < 0) code = add(item, hash);
                } else {
                    return false;
                }
                cached = {item, code};
            }
            codes_[static_cast<std::size_t>(i)] = code;
            if (code >= 0) ++counts_[static_cast<std::size_t>(code)];
        }
        return true;
    }

    // Whether `series` now reads the object array this was built from.
    bool reads(nb::handle series, nb::handle pandas, nb::handle numpy) const {
        ObjectColumn now;
        return column_.array.is_valid() && now.open(series, pandas, numpy, column_.rows) &&
               now.base == column_.base && now.stride == column_.stride;
    }
    Py_ssize_t rows() const { return column_.rows; }
    // The row codes are needed only until the rows are tallied.
    void drop_codes() {
        codes_.reset();
        rows_ = 0;
    }

    // The code of an exact str, -1 when no row holds it.
    std::int32_t code_of(PyObject* text) const {
        const Py_hash_t hash = PyObject_Hash(text);
        if (hash == -1) rt::raise_current();
        return find(text, hash);
    }
    const nb::list& texts() const { return texts_; }
    std::span<const std::int32_t> codes() const { return {codes_.get(), rows_}; }
    std::span<const std::int64_t> counts() const { return counts_; }

  private:
    std::int32_t find(PyObject* text, Py_hash_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            const std::int32_t code = slots_[i];
            if (code < 0) return -1;
            if (hashes_[static_cast<std::size_t>(code)] != hash) continue;
            PyObject* known = PyList_GET_ITEM(texts_.ptr(), code);
            if (known == text || PyUnicode_Compare(known, text) == 0) return code;
        }
    }
    void place(std::int32_t code) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(hashes_[static_cast<std::size_t>(code)]) & mask;
        while (slots_[i] >= 0)
            i = (i + 1) & mask;
        slots_[i] = code;
    }
    std::int32_t add(PyObject* text, Py_hash_t hash) {
        const auto code = static_cast<std::int32_t>(hashes_.size());
        texts_.append(nb::handle(text));
        hashes_.push_back(hash);
        counts_.push_back(0);
        if (hashes_.size() * 2 > slots_.size()) {
            slots_.assign(slots_.size() * 2, -1);
            for (std::int32_t known = 0; known <= code; ++known)
                place(known);
        } else {
            place(code);
        }
        return code;
    }

    ObjectColumn column_;
    nb::list texts_;
    std::vector<Py_hash_t> hashes_;
    std::vector<std::int64_t> counts_;
    std::unique_ptr<std::int32_t[]> codes_;
    std::size_t rows_ = 0;
    std::vector<std::int32_t> slots_;
};

// What was found ahead for one object column (see "statistics computed
// ahead" below): its factorisation, without the row codes once its rows are
// tallied.
struct CategoricalAhead {
    PyObject* data = nullptr; // identity only
    nb::object col_attribute, col_target;
    Py_ssize_t rows = 0;
    Factorisation factorisation;
    NumericBuffer targets;
    bool tallied = false;
    kn::Tally null_bin;
    std::vector<kn::Tally> per_code;
};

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
            return tally_quotients(
                c_, float64_, bin < 0 ? null_ : bins_[static_cast<std::size_t>(bin)], total_,
                [&] { return numerical_zero_rate(col_attribute_, lower, upper); });
        return numerical_statistics(c_, data_, col_attribute_, col_target_, lower, upper);
    }

    // Takes the tallies of `edges` computed ahead for values of `kind`, when
    // they are the edges this binner was made with, item for item, as its
    // own tally would compare them; false otherwise.
    bool adopt(const kn::Tally& null_bin, const std::vector<kn::Tally>& bins,
               std::span<const double> edges, kn::Kind kind, Py_ssize_t total) {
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
        NumericBuffer values, targets;
        if (!values.open_series(column, pandas, numpy_, rows) ||
            !targets.open_series(target, pandas, numpy_, rows))
            return false;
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
            tallied = kn::tally_bins(values.column(), targets.column(), edges, null_, bins_);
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
            nb::object counted = pandas.attr("Series")(
                numpy.attr("array")(counts, nb::arg("dtype") = numpy.attr("int64")),
                nb::arg("index") = pandas.attr("Index")(keys));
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
                return tally_quotients(c_, float64_, null_, total_, [&] {
                    return categorical_zero_rate(col_attribute_, nb::str("null"));
                });
            // A group of exact texts: the selection cannot fail and the join
            // cannot either. Any other group takes the pandas steps.
            if (const std::optional<kn::Tally> tally = group_tally(group)) {
                nb::str categories_str = joined(group);
                return tally_quotients(c_, float64_, *tally, total_, [&] {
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
                               factorisation_.build(column, pandas, numpy, size_of(data_));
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
        NumericBuffer targets;
        if (!factorised(column) || !targets.open_series(target, pandas, numpy, size_of(data_)) ||
            static_cast<std::size_t>(targets.column().length) != factorisation_.codes().size())
            return false;
        per_code_.resize(static_cast<std::size_t>(size_of(factorisation_.texts())));
        bool tallied;
        {
            nb::gil_scoped_release release;
            tallied = kn::tally_codes(factorisation_.codes(), targets.column(), null_, per_code_);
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

nb::object percentile_points(nb::handle numpy, nb::handle n_bins) {
    return numpy.attr("linspace")(
        0, 100, nb::steal(rt::checked(PyNumber_Add(n_bins.ptr(), nb::int_(1).ptr()))));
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

// numpy.linspace(0, 100, n_bins + 1) as doubles; empty where numpy does not
// give a float64 array of that length.
std::vector<double> percentile_point_values(nb::handle numpy, std::int64_t n_bins) {
    std::vector<double> points;
    NumericBuffer view;
    if (!view.open_array(percentile_points(numpy, nb::int_(n_bins)), n_bins + 1) ||
        view.column().kind != kn::Kind::f64)
        return points;
    for (std::int64_t i = 0; i <= n_bins; ++i)
        points.push_back(kn::scalar_at(view.column(), i).real);
    return points;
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

// The edges from the kernels (the distinct count, the distinct values or the
// percentiles), or an invalid handle where the pandas steps must run.
nb::object kernel_edges(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                        nb::handle n_bins) {
    nb::object pandas = loaded_module("pandas");
    const std::optional<std::int64_t> bins = small_count(n_bins);
    if (!bins || !has_exact_type(data, pandas, "DataFrame")) return {};
    NumericBuffer values;
    nb::object column = get_item(data, col_attribute);
    if (!values.open_series(column, pandas, numpy, size_of(data))) return {};
    kn::Distinct distinct;
    {
        nb::gil_scoped_release release;
        distinct = kn::distinct_values(values.column(), *bins);
    }
    if (distinct.count <= *bins) return distinct_value_edges(numpy, distinct.first_values);
    const std::vector<double> points = percentile_point_values(numpy, *bins);
    if (points.empty()) return {};
    kn::Percentiles percentiles;
    bool exact;
    {
        nb::gil_scoped_release release;
        exact = kn::percentiles(values.column(), points, percentiles);
    }
    if (!exact) return column_percentile_edges(numpy, column, n_bins);
    return edges_from_percentiles(numpy, values.column().kind, percentiles, column, n_bins);
}

// ---- statistics computed ahead, on several threads
//
// get_monitoring_data knows every column it will bin before the first binner
// runs. Where the binners and their statistics are this module's own, it has
// the kernels find each numerical column's edges and tallies at once, one
// column per task on a bounded pool of threads, and then makes its calls, in
// attribute order, as ever: each binner, finding its column computed ahead,
// turns those results into the same edges, records and log lines that it
// would compute itself. An entry answers only the call it was made for: the
// same frame, column, target and number of bins, with the same buffers still
// behind the columns; anything else is computed as usual.

// What the kernels found for one column, computed without the GIL.
struct NumericalAhead {
    // the call it answers
    PyObject* data = nullptr; // identity only
    nb::object col_attribute, col_target;
    std::int64_t n_bins = 0;
    Py_ssize_t rows = 0;
    NumericBuffer values, targets;
    std::vector<double> points; // of the percentile case
    // found
    bool done = false; // the kernels ran to the end
    bool distinct_case = false;
    std::vector<kn::Scalar> distinct; // the distinct values, in order of first occurrence
    bool exact = false;               // percentiles the kernel vouches for
    kn::Percentiles percentiles;
    bool tallied = false; // tallies of `edges`
    std::vector<double> edges;
    kn::Tally null_bin;
    std::vector<kn::Tally> bins;
};

bool strictly_ascending(std::span<const double> edges) {
    for (std::size_t i = 1; i < edges.size(); ++i)
        if (!(edges[i - 1] < edges[i])) return false;
    return true;
}

// The kernels' part of one column: edges as numerical_edges finds them, then
// the tallies as NumericalBins::tally makes them. Runs without the GIL.
void compute_ahead(NumericalAhead& a) noexcept {
    try {
        const kn::Column& column = a.values.column();
        constexpr double inf = std::numeric_limits<double>::infinity();
        kn::Distinct distinct = kn::distinct_values(column, a.n_bins);
        if (distinct.count <= a.n_bins) {
            a.distinct_case = true;
            a.distinct = std::move(distinct.first_values);
            std::vector<double> inner;
            bool comparable = true;
            for (const kn::Scalar& found : a.distinct) {
                const std::optional<double> value = comparable_scalar(found, column.kind);
                comparable = comparable && value.has_value();
                if (value) inner.push_back(*value);
            }
            if (comparable) {
                std::sort(inner.begin(), inner.end());
                a.edges.push_back(-inf);
                a.edges.insert(a.edges.end(), inner.begin(), inner.end());
                a.edges.push_back(inf);
            }
        } else {
            a.exact = kn::percentiles(column, a.points, a.percentiles);
            // The edges the binner will build from these values (after numpy's
            // own interpolation step where that may warn: the same values).
            std::vector<double> unique = a.percentiles.values;
            if (a.exact && kn::unique_sorted(unique) && !unique.empty()) {
                a.edges = std::move(unique);
                a.edges.front() = -inf;
                a.edges.back() = inf;
            }
        }
        if (!a.edges.empty() && strictly_ascending(a.edges))
            a.tallied = kn::tally_bins(column, a.targets.column(), a.edges, a.null_bin, a.bins);
        a.done = true;
    } catch (...) {
        a.done = false; // out of memory: computed as usual
    }
}

// Threads the kernels may use: the cores this process may run on.
std::size_t available_cores() {
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = std::min<std::size_t>(cores, static_cast<std::size_t>(std::max(1, CPU_COUNT(&set))));
#endif
    return cores;
}

// The entries of the get_monitoring_data call running on this thread.
struct Ahead {
    std::vector<std::unique_ptr<NumericalAhead>> numerical;
    std::vector<std::unique_ptr<CategoricalAhead>> categorical;
};

// Factorises an object column (with the GIL) and tallies its rows (without),
// keeping one column's row codes at a time.
void factorise_ahead(CategoricalAhead& a, nb::handle column, nb::handle pandas, nb::handle numpy) {
    // An Exception leaves the column to be computed as usual, where the same
    // error is raised in turn; anything else reaches the caller now.
    if (!rt::guarded([&] { return a.factorisation.build(column, pandas, numpy, a.rows); },
                     [](nb::python_error&) { return false; }))
        return;
    a.per_code.resize(static_cast<std::size_t>(size_of(a.factorisation.texts())));
    nb::gil_scoped_release release;
    a.tallied = static_cast<std::size_t>(a.targets.column().length) ==
                    a.factorisation.codes().size() &&
                kn::tally_codes(a.factorisation.codes(), a.targets.column(), a.null_bin, a.per_code);
    a.factorisation.drop_codes();
}

// Runs the numerical tasks on at most as many threads as there are cores and
// tasks, while this thread factorises the object columns.
void run_ahead(Ahead& ahead, std::span<const nb::object> object_columns, nb::handle pandas,
               nb::handle numpy) {
    std::vector<std::unique_ptr<NumericalAhead>>& tasks = ahead.numerical;
    std::atomic<std::size_t> next{0};
    auto work = [&]() noexcept {
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();)
            compute_ahead(*tasks[i]);
    };
    std::vector<std::thread> pool;
    // This thread counts too: it takes numerical tasks once the object
    // columns are done.
    const std::size_t threads =
        std::min(available_cores(), tasks.size() + (ahead.categorical.empty() ? 0 : 1));
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break; // no more threads: the others and this one do the rest
        }
    }
    // The pool is joined whatever happens here.
    std::exception_ptr failed;
    try {
        for (std::size_t i = 0; i < ahead.categorical.size(); ++i)
            factorise_ahead(*ahead.categorical[i], object_columns[i], pandas, numpy);
    } catch (...) {
        failed = std::current_exception();
    }
    {
        nb::gil_scoped_release release;
        work();
        for (std::thread& thread : pool)
            thread.join();
    }
    if (failed) std::rethrow_exception(failed);
}
thread_local Ahead* current_ahead = nullptr;

class AheadScope {
  public:
    explicit AheadScope(Ahead* ahead) : previous_(current_ahead) { current_ahead = ahead; }
    ~AheadScope() { current_ahead = previous_; }
    AheadScope(const AheadScope&) = delete;
    AheadScope& operator=(const AheadScope&) = delete;

  private:
    Ahead* previous_;
};

// Whether the buffer behind `series` now is the one `held` was read from.
bool same_buffer(nb::handle series, const NumericBuffer& held, nb::handle pandas, nb::handle numpy,
                 Py_ssize_t rows) {
    NumericBuffer now;
    if (!now.open_series(series, pandas, numpy, rows)) return false;
    const kn::Column &a = now.column(), &b = held.column();
    return a.data == b.data && a.length == b.length && a.stride == b.stride && a.kind == b.kind;
}

// The entry computed ahead for this binner's call, when one answers it.
const NumericalAhead* find_ahead(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                                 nb::handle col_target, nb::handle n_bins) {
    if (!current_ahead) return nullptr;
    const std::optional<std::int64_t> bins = small_count(n_bins);
    if (!bins) return nullptr;
    for (const auto& entry : current_ahead->numerical) {
        const NumericalAhead& a = *entry;
        if (a.data != data.ptr() || a.n_bins != *bins || !a.done ||
            PyUnicode_Compare(a.col_attribute.ptr(), col_attribute.ptr()) != 0 ||
            PyUnicode_Compare(a.col_target.ptr(), col_target.ptr()) != 0)
            continue;
        nb::object pandas = loaded_module("pandas");
        if (size_of(data) != a.rows ||
            !same_buffer(get_item(data, col_attribute), a.values, pandas, numpy, a.rows) ||
            !same_buffer(get_item(data, col_target), a.targets, pandas, numpy, a.rows))
            return nullptr;
        return &a;
    }
    return nullptr;
}

// The object column found ahead for this binner's call, when one answers it.
const CategoricalAhead* find_categorical_ahead(nb::handle data, nb::handle col_attribute,
                                               nb::handle col_target) {
    if (!current_ahead) return nullptr;
    for (const auto& entry : current_ahead->categorical) {
        const CategoricalAhead& a = *entry;
        if (a.data != data.ptr() || !a.tallied ||
            PyUnicode_Compare(a.col_attribute.ptr(), col_attribute.ptr()) != 0 ||
            PyUnicode_Compare(a.col_target.ptr(), col_target.ptr()) != 0)
            continue;
        nb::object pandas = loaded_module("pandas"), numpy = loaded_module("numpy");
        if (size_of(data) != a.rows ||
            !a.factorisation.reads(get_item(data, col_attribute), pandas, numpy) ||
            !same_buffer(get_item(data, col_target), a.targets, pandas, numpy, a.rows))
            return nullptr;
        return &a;
    }
    return nullptr;
}

// The edge list a binner builds from what was computed ahead, as
// kernel_edges builds it from the same kernel results.
nb::object ahead_edges(nb::handle numpy, const NumericalAhead& a, nb::handle data,
                       nb::handle col_attribute, nb::handle n_bins) {
    if (a.distinct_case) return distinct_value_edges(numpy, a.distinct);
    nb::object column = get_item(data, col_attribute);
    if (a.exact) return edges_from_percentiles(numpy, a.values.column().kind, a.percentiles, column, n_bins);
    return column_percentile_edges(numpy, column, n_bins);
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
                         ahead->rows);
}

// Frames smaller than this are binned on the calling thread: starting
// threads would cost more than it saves.
constexpr Py_ssize_t ahead_min_rows = 50'000;

// Whether `binning.get(attr, {}).get("bins", None)` is None, found without
// running Python code (exact dicts with exact str keys); false when unsure.
bool surely_no_bins(nb::handle binning, nb::handle attr) {
    if (binning.is_none()) return true;
    if (!PyDict_CheckExact(binning.ptr())) return false;
    auto exact_str_keys = [](PyObject* dict) {
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(dict, &at, &key, &value))
            if (!PyUnicode_CheckExact(key)) return false;
        return true;
    };
    if (!exact_str_keys(binning.ptr())) return false;
    PyObject* definition = PyDict_GetItemWithError(binning.ptr(), attr.ptr()); // borrowed
    if (!definition) {
        if (PyErr_Occurred()) rt::raise_current();
        return true;
    }
    if (!PyDict_CheckExact(definition) || !exact_str_keys(definition)) return false;
    PyObject* bins = PyDict_GetItemString(definition, "bins");
    return !bins || bins == Py_None;
}

// Computes ahead the columns that a get_monitoring_data call (its arguments
// in `c`, binning `binning`) will bin through `binner` (numerical) and
// `categorical_binner`, where that changes nothing but the time: an exact
// DataFrame, text names, numpy-backed numeric columns without given edges or
// object columns, and binner and statistics this module's own. Runs no Python
// code of the caller's and raises nothing of its own.
void find_ahead_for(Call& c, nb::handle binning, const char* binner, rt::Body binner_body,
                    const char* categorical_binner, rt::Body categorical_body, bool with_output,
                    Ahead& ahead) {
    nb::handle data = c[1], attributes = c[2], label_name = c[3];
    nb::object pandas = loaded_module("pandas"), numpy = loaded_module("numpy");
    if (!pandas.is_valid() || !numpy.is_valid() || !has_exact_type(data, pandas, "DataFrame"))
        return;
    const Py_ssize_t rows = size_of(data);
    if (rows < ahead_min_rows || !has_column(data, label_name)) return;
    auto own = [&](const char* name, rt::Body body) {
        return rt::peek_method(c.self(), nb::str(name), c.module()) == body;
    };
    const bool numerical = own(binner, binner_body) &&
                           own("_get_numerical_bin_frequency_and_target_rate",
                               _get_numerical_bin_frequency_and_target_rate);
    const bool categorical = own(categorical_binner, categorical_body) &&
                             own("_get_categorical_bin_frequency_and_target_rate",
                                 _get_categorical_bin_frequency_and_target_rate);
    if (!numerical && !categorical) return;

    nb::object target = get_item(data, label_name);
    std::vector<double> points[2]; // for 7 and 10 bins
    std::vector<nb::object> object_columns;
    auto add_object_column = [&](nb::handle name) {
        for (const auto& known : ahead.categorical)
            if (PyUnicode_Compare(known->col_attribute.ptr(), name.ptr()) == 0) return;
        nb::object column = get_item(data, name);
        auto task = std::make_unique<CategoricalAhead>();
        if (!has_exact_type(column, pandas, "Series") ||
            !is_numpy_dtype_of_kind(column.attr("dtype"), numpy, "O") ||
            !task->targets.open_series(target, pandas, numpy, rows))
            return;
        task->data = data.ptr();
        task->col_attribute = nb::borrow(name);
        task->col_target = nb::borrow(label_name);
        task->rows = rows;
        ahead.categorical.push_back(std::move(task));
        object_columns.push_back(std::move(column));
    };
    auto add = [&](nb::handle name, std::int64_t n_bins) {
        if (!PyUnicode_CheckExact(name.ptr()) || !has_column(data, name)) return;
        if (categorical && n_bins == 7) add_object_column(name);
        if (!numerical || !surely_no_bins(binning, name)) return;
        for (const auto& known : ahead.numerical)
            if (known->n_bins == n_bins && PyUnicode_Compare(known->col_attribute.ptr(), name.ptr()) == 0)
                return;
        auto task = std::make_unique<NumericalAhead>();
        if (!task->values.open_series(get_item(data, name), pandas, numpy, rows) ||
            !task->targets.open_series(target, pandas, numpy, rows))
            return;
        std::vector<double>& at = points[n_bins == 7 ? 0 : 1];
        if (at.empty()) at = percentile_point_values(numpy, n_bins);
        if (at.empty()) return;
        task->data = data.ptr();
        task->col_attribute = nb::borrow(name);
        task->col_target = nb::borrow(label_name);
        task->n_bins = n_bins;
        task->rows = rows;
        task->points = at;
        ahead.numerical.push_back(std::move(task));
    };
    for (nb::handle attr : attributes)
        add(attr, 7);
    if (with_output && !c[4].is_none()) add(c[4], 10);
    if (ahead.numerical.size() + ahead.categorical.size() > 1)
        run_ahead(ahead, object_columns, pandas, numpy);
    else
        ahead = Ahead{};
}

// The same; an error on the way (none is expected of an exact DataFrame, but
// memory may run out) leaves everything to be computed in the calls, which
// then meet it in their turn.
void compute_ahead_for(Call& c, nb::handle binning, const char* binner, rt::Body binner_body,
                       const char* categorical_binner, rt::Body categorical_body,
                       bool with_output, Ahead& ahead) {
    rt::guarded(
        [&] {
            find_ahead_for(c, binning, binner, binner_body, categorical_binner, categorical_body,
                           with_output, ahead);
        },
        [&](nb::python_error&) { ahead = Ahead{}; });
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
