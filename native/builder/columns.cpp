#include "builder/columns.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace builder {

nb::object get_item(nb::handle container, nb::handle key) {
    return nb::steal(rt::checked(PyObject_GetItem(container.ptr(), key.ptr())));
}
nb::object get_item(nb::handle container, Py_ssize_t index) {
    return get_item(container, nb::int_(index));
}
Py_ssize_t size_of(nb::handle value) {
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size < 0) rt::raise_current();
    return size;
}
bool has_column(nb::handle data, nb::handle name) {
    return rt::contains(data.attr("columns"), name);
}
nb::object as_list(nb::handle iterable) {
    return nb::steal(rt::checked(PySequence_List(iterable.ptr())));
}

nb::object loaded_module(const char* name) {
    PyObject* module = PyImport_GetModule(nb::str(name).ptr());
    if (!module && PyErr_Occurred()) rt::raise_current();
    return nb::steal(module);
}

bool has_exact_type(nb::handle value, nb::handle module, const char* type_name) {
    return module.is_valid() &&
           reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == module.attr(type_name).ptr();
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

bool HeldBuffer::open(nb::handle object) {
    release();
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        rt::clear_exception_family(); // no buffer: the pandas steps handle these values
        return false;
    }
    held_ = true;
    return true;
}

void HeldBuffer::release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

namespace {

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


// The column a held one-dimensional buffer of `rows` numbers describes.
std::optional<kn::Column> numbers_of(const HeldBuffer& buffer, Py_ssize_t rows) {
    const Py_buffer& view = buffer.view();
    const std::optional<kn::Kind> kind = kind_of(view);
    if (!kind || view.ndim != 1 || view.shape[0] != rows) return std::nullopt;
    return kn::Column{static_cast<const char*>(view.buf), view.shape[0], view.strides[0], *kind};
}

} // namespace

// ---- numerical readers

// numpy: an exact Series of a numpy float, integer or boolean dtype.
bool read_numpy(nb::handle series, nb::handle, nb::handle numpy, Py_ssize_t rows,
                NumericColumn& out) {
    return is_numpy_dtype_of_kind(series.attr("dtype"), numpy, "fiub") &&
           out.open_array(series.attr("to_numpy")(), rows);
}

// masked: Float64, Float32, the nullable integers and boolean, read as their
// values and their mask (true: null) in pandas' own arrays.
bool read_masked(nb::handle series, nb::handle pandas, nb::handle, Py_ssize_t rows,
                 NumericColumn& out) {
    nb::object array = series.attr("array");
    nb::object arrays = pandas.attr("arrays");
    if (!has_exact_type(array, arrays, "FloatingArray") &&
        !has_exact_type(array, arrays, "IntegerArray") &&
        !has_exact_type(array, arrays, "BooleanArray"))
        return false;
    if (!out.values_.open(array.attr("_data")) || !out.mask_.open(array.attr("_mask"))) return false;
    const std::optional<kn::Column> values = numbers_of(out.values_, rows);
    const std::optional<kn::Column> mask = numbers_of(out.mask_, rows);
    if (!values || !mask || mask->kind != kn::Kind::boolean) return false;
    out.column_ = *values;
    out.nulls_ = {kn::Nulls::Form::bytes, reinterpret_cast<const unsigned char*>(mask->data),
                  mask->length, 0, mask->stride};
    return true;
}

namespace {
using NumericReader = bool (*)(nb::handle, nb::handle, nb::handle, Py_ssize_t, NumericColumn&);
constexpr NumericReader numeric_readers[] = {read_numpy, read_masked};
} // namespace

bool NumericColumn::open(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    if (!has_exact_type(series, pandas, "Series")) return false;
    for (NumericReader reader : numeric_readers) {
        reset();
        if (reader(series, pandas, numpy, rows, *this)) return true;
    }
    return false;
}

void NumericColumn::reset() {
    values_.release();
    mask_.release();
    column_ = {};
    nulls_ = {};
}

bool NumericColumn::open_array(nb::handle array, Py_ssize_t rows) {
    reset();
    if (!values_.open(array)) return false;
    const std::optional<kn::Column> values = numbers_of(values_, rows);
    if (!values) return false;
    column_ = *values;
    return true;
}

bool NumericColumn::same_as(const NumericColumn& other) const {
    const kn::Column &a = column_, &b = other.column_;
    const kn::Nulls &m = nulls_, &n = other.nulls_;
    return a.data == b.data && a.length == b.length && a.stride == b.stride && a.kind == b.kind &&
           m.form == n.form && m.data == n.data && m.length == n.length && m.offset == n.offset &&
           m.stride == n.stride;
}

// The double that numpy's comparison of values of `kind` with `edge` amounts
// to, where it amounts to one in doubles: a float64 (or float32) edge against
// the values converted to float64, a Python float against float32 values
// rounded to float32, an integer exactly representable (and within 2^53, so
// that comparing in doubles equals comparing the integers). Anything else:
// nullopt.
static std::optional<double> exact_integer(long long value, long long limit) {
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


bool tally_column(const NumericColumn& values, const NumericColumn& targets,
                  std::span<const double> edges, kn::Tally& null_bin, std::vector<kn::Tally>& bins) {
    if (!values.masked() && !targets.masked())
        return kn::tally_bins(values.column(), targets.column(), edges, null_bin, bins);
    return kn::tally_masked_bins(values.column(), values.nulls(), targets.column(), targets.nulls(),
                                 edges, null_bin, bins);
}

// ---- text readers

namespace {

// Hash of a str's contents (its kind and code units), computed here so that
// no object's cached hash is read or written off the GIL.
std::uint64_t content_hash(PyObject* text) {
    const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const std::size_t bytes =
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * PyUnicode_KIND(text);
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ (bytes * 31 + PyUnicode_KIND(text));
    std::size_t at = 0;
    for (; at + 8 <= bytes; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        hash = std::rotl((hash ^ word) * 0xff51afd7ed558ccdull, 29);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, data + at, bytes - at);
    hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return hash ^ (hash >> 32);
}

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Where a held direct-mapped cache keeps a pointer.
std::size_t recent_slot(const void* item) {
    return (reinterpret_cast<std::uintptr_t>(item) >> 4) & 255;
}

// The dtypes the object reader reads: object and pandas' python-backed
// strings.
bool is_text_dtype(nb::handle dtype, nb::handle pandas, nb::handle numpy) {
    return is_numpy_dtype_of_kind(dtype, numpy, "O") ||
           (has_exact_type(dtype, pandas, "StringDtype") &&
            rt::equals(dtype.attr("storage"), nb::str("python")));
}

// The object array behind an exact Series of dtype object or of pandas'
// python-backed strings, its first element and stride.
bool object_array(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows,
                  nb::object& array, const char*& base, Py_ssize_t& stride) {
    if (!has_exact_type(series, pandas, "Series")) return false;
    nb::object dtype = series.attr("dtype");
    if (!is_text_dtype(dtype, pandas, numpy)) return false;
    // pandas' strings: the array's own object array (to_numpy would look
    // for the nulls first)
    nb::object values = is_numpy_dtype_of_kind(dtype, numpy, "O")
                            ? series.attr("to_numpy")()
                            : numpy.attr("asarray")(series.attr("array"));
    if (!has_exact_type(values, numpy, "ndarray") ||
        !is_numpy_dtype_of_kind(values.attr("dtype"), numpy, "O"))
        return false;
    nb::object interface = values.attr("__array_interface__");
    nb::object shape = get_item(interface, nb::str("shape")),
               strides = get_item(interface, nb::str("strides"));
    if (size_of(shape) != 1 || !rt::equals(get_item(shape, 0), nb::int_(rows))) return false;
    const Py_ssize_t step = strides.is_none() ? static_cast<Py_ssize_t>(sizeof(PyObject*))
                                              : PyLong_AsSsize_t(get_item(strides, 0).ptr());
    if (step == -1 && PyErr_Occurred()) rt::raise_current();
    const auto* data = static_cast<const char*>(
        PyLong_AsVoidPtr(get_item(get_item(interface, nb::str("data")), 0).ptr()));
    if (!data && PyErr_Occurred()) rt::raise_current();
    array = std::move(values);
    base = data;
    stride = step;
    return true;
}

} // namespace

bool is_text_column(nb::handle series, nb::handle pandas, nb::handle numpy) {
    if (!has_exact_type(series, pandas, "Series")) return false;
    nb::object dtype = series.attr("dtype");
    return is_text_dtype(dtype, pandas, numpy) || has_exact_type(dtype, pandas, "CategoricalDtype");
}

// object: str objects, None, NaN and pandas.NA, in an object array; their
// references copied and each object owned, for building without the GIL.
bool read_objects(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows,
                  Factorisation& out) {
    if (!object_array(series, pandas, numpy, rows, out.array_, out.base_, out.stride_))
        return false;
    out.na_ = pandas.attr("NA");
    out.snapshot_.reset(new PyObject*[static_cast<std::size_t>(std::max<Py_ssize_t>(rows, 1))]);
    PyObject* recent[256] = {};
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* item;
        std::memcpy(&item, out.base_ + i * out.stride_, sizeof item);
        if (!item) return false;
        out.snapshot_[static_cast<std::size_t>(i)] = item;
        PyObject*& cached = recent[recent_slot(item)];
        if (cached != item) {
            out.owned_.push_back(Py_NewRef(item));
            cached = item;
        }
    }
    out.source_ = Factorisation::Source::objects;
    return true;
}

// category: the codes and the categories (exact str) of a Categorical.
bool read_categories(nb::handle series, nb::handle pandas, nb::handle, Py_ssize_t,
                     Factorisation& out) {
    if (!has_exact_type(series, pandas, "Series") ||
        !has_exact_type(series.attr("dtype"), pandas, "CategoricalDtype"))
        return false;
    nb::object array = series.attr("array");
    if (!has_exact_type(array, pandas, "Categorical")) return false;
    nb::object categories = as_list(array.attr("categories"));
    for (nb::handle category : categories)
        if (!PyUnicode_CheckExact(category.ptr())) return false;
    nb::object codes = array.attr("codes");
    if (!out.category_codes_.open_array(codes, out.rows_)) return false;
    for (nb::handle category : categories)
        if (out.find(category.ptr(), content_hash(category.ptr())) >= 0 ||
            out.add(category.ptr(), content_hash(category.ptr())) < 0)
            return false;
    out.codes_ = out.category_codes_.column();
    out.array_ = codes;
    out.texts_ = nb::borrow<nb::list>(categories);
    out.source_ = Factorisation::Source::categories;
    return true;
}

namespace {
using TextReader = bool (*)(nb::handle, nb::handle, nb::handle, Py_ssize_t, Factorisation&);
constexpr TextReader text_readers[] = {read_objects, read_categories};
} // namespace

bool Factorisation::open(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    for (TextReader reader : text_readers) {
        let_go();
        rows_ = rows;
        slots_.assign(16, -1);
        texts_ = nb::list();
        if (reader(series, pandas, numpy, rows, *this)) return true;
    }
    let_go();
    return false;
}

bool Factorisation::build() noexcept {
    try {
        if (source_ == Source::categories) {
            std::vector<kn::Tally> per_code;
            kn::Tally null_rows;
            if (!kn::tally_code_column(codes_, {}, {}, firsts_.size(), null_rows, per_code))
                return false;
            counts_.clear();
            for (const kn::Tally& tally : per_code)
                counts_.push_back(tally.rows);
            return true;
        }
        if (source_ != Source::objects) return false;
        const auto rows = static_cast<std::size_t>(rows_);
        object_codes_.reset(new std::int32_t[std::max<std::size_t>(rows, 1)]);
        struct Recent {
            PyObject* item = nullptr;
            std::int32_t code = 0;
        };
        std::vector<Recent> recent(256);
        PyObject* const na = na_.ptr();
        for (std::size_t i = 0; i < rows; ++i) {
            PyObject* item = snapshot_[i];
            Recent& cached = recent[recent_slot(item)];
            std::int32_t code = cached.code;
            if (cached.item != item) {
                PyTypeObject* type = Py_TYPE(item);
                if (item == Py_None || item == na ||
                    (type == &PyFloat_Type && std::isnan(PyFloat_AS_DOUBLE(item)))) {
                    code = -1;
                } else if (type == &PyUnicode_Type) {
                    const std::uint64_t hash = content_hash(item);
                    code = find(item, hash);
                    if (code < 0) code = add(item, hash);
                    if (code < 0) return false;
                } else {
                    return false;
                }
                cached = {item, code};
            }
            object_codes_[i] = code;
            if (code >= 0) ++counts_[static_cast<std::size_t>(code)];
        }
        codes_ = {reinterpret_cast<const char*>(object_codes_.get()), rows_,
                  static_cast<std::int64_t>(sizeof(std::int32_t)), kn::Kind::i32};
        snapshot_.reset(); // the codes say all that is needed now
        return true;
    } catch (...) {
        return false; // out of memory: the pandas steps
    }
}

void Factorisation::finish() {
    if (source_ == Source::objects) {
        nb::list texts;
        for (PyObject* text : firsts_)
            texts.append(nb::handle(text));
        texts_ = std::move(texts);
    }
    for (PyObject* item : owned_)
        Py_DECREF(item);
    owned_.clear();
    snapshot_.reset();
}

bool Factorisation::make(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    if (!open(series, pandas, numpy, rows)) return false;
    bool built;
    {
        nb::gil_scoped_release release;
        built = build();
    }
    finish();
    return built;
}

void Factorisation::let_go() noexcept {
    for (PyObject* item : owned_)
        Py_DECREF(item);
    owned_.clear();
    snapshot_.reset();
    object_codes_.reset();
    firsts_.clear();
    hashes_.clear();
    counts_.clear();
    source_ = Source::none;
}

bool Factorisation::reads(nb::handle series, nb::handle pandas, nb::handle numpy) const {
    if (source_ == Source::objects) {
        nb::object array;
        const char* base = nullptr;
        Py_ssize_t stride = 0;
        return object_array(series, pandas, numpy, rows_, array, base, stride) &&
               base == base_ && stride == stride_;
    }
    if (source_ != Source::categories || !has_exact_type(series, pandas, "Series") ||
        !has_exact_type(series.attr("dtype"), pandas, "CategoricalDtype"))
        return false;
    nb::object array = series.attr("array");
    NumericColumn codes;
    return has_exact_type(array, pandas, "Categorical") &&
           codes.open_array(array.attr("codes"), rows_) && codes.same_as(category_codes_);
}

void Factorisation::drop_codes() {
    // a category column's codes are the column's own: still held, so that
    // reads() can tell they are the same
    if (source_ == Source::objects) {
        object_codes_.reset();
        codes_ = {};
    }
}

std::int32_t Factorisation::code_of(PyObject* text) const {
    return find(text, content_hash(text));
}

std::int32_t Factorisation::find(PyObject* text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::int32_t code = slots_[i];
        if (code < 0) return -1;
        if (hashes_[static_cast<std::size_t>(code)] == hash &&
            same_text(firsts_[static_cast<std::size_t>(code)], text))
            return code;
    }
}

void Factorisation::place(std::int32_t code) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hashes_[static_cast<std::size_t>(code)]) & mask;
    while (slots_[i] >= 0)
        i = (i + 1) & mask;
    slots_[i] = code;
}

std::int32_t Factorisation::add(PyObject* text, std::uint64_t hash) {
    if (firsts_.size() >= static_cast<std::size_t>(INT32_MAX / 2)) return -1;
    const auto code = static_cast<std::int32_t>(firsts_.size());
    firsts_.push_back(text);
    hashes_.push_back(hash);
    counts_.push_back(0);
    if (firsts_.size() * 2 > slots_.size()) {
        slots_.assign(slots_.size() * 2, -1);
        for (std::int32_t known = 0; known <= code; ++known)
            place(known);
    } else {
        place(code);
    }
    return code;
}

bool tally_codes(const Factorisation& factorisation, const NumericColumn& targets,
                 kn::Tally& null_bin, std::vector<kn::Tally>& per_code) {
    return kn::tally_code_column(factorisation.codes(), targets.column(), targets.nulls(),
                                 factorisation.counts().size(), null_bin, per_code);
}

} // namespace builder
