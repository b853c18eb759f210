/*
 * Turns pandas columns into flat memory views that kernels can read without the GIL, and builds
 * codes and tallies from them. Opening needs the GIL: readers are tried in turn, each for one kind
 * of storage, and the first to accept leaves pointers, and the holders that keep their memory
 * alive, in a NumericColumn or Factorisation. Text then goes through fixed phases: open() with the
 * GIL, build() without it, and finish() with it again to make Python strings and drop references.
 * The code of a text indexes hashes_, counts_ and either firsts_ or spans_ alike, so these must
 * grow together. Input that cannot be read gives false or nullopt, and callers fall back to other
 * steps.
 */
#include "builder/columns.hpp"
#include "builder/kernels/elements.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace builder {

// PyObject_GetItem gives a new reference, so it is stolen here; borrowing it would leak one
// reference per call.
nb::object get_item(nb::handle container, nb::handle key) {
    return nb::steal(rt::checked(PyObject_GetItem(container.ptr(), key.ptr())));
}
nb::object get_item(nb::handle container, Py_ssize_t index) {
    return get_item(container, nb::int_(index));
}
Py_ssize_t size_of(nb::handle value) {
    const Py_ssize_t size = PyObject_Size(value.ptr());
    // PyObject_Size answers -1 with an error set on failure, so a negative size is never a real
    // one.
    if (size < 0) rt::raise_current();
    return size;
}
bool has_column(nb::handle data, nb::handle name) {
    return rt::contains(data.attr("columns"), name);
}
nb::object as_list(nb::handle iterable) {
    return nb::steal(rt::checked(PySequence_List(iterable.ptr())));
}

// Looks the module up among those already imported and imports nothing. An absent module gives an
// invalid object without an error, so callers must test is_valid() or pass it to has_exact_type,
// which does.
nb::object loaded_module(const char* name) {
    PyObject* module = PyImport_GetModule(nb::str(name).ptr());
    if (!module && PyErr_Occurred()) rt::raise_current();
    return nb::steal(module);
}

// Compares the type by identity, so a subclass does not match: it could override the attributes
// that the readers rely on. An invalid module gives false.
bool has_exact_type(nb::handle value, nb::handle module, const char* type_name) {
    return module.is_valid() &&
           reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == module.attr(type_name).ptr();
}

// `kinds` is a set of one-letter numpy kind codes: "fiub" accepts floats, signed and unsigned
// integers and booleans, "O" accepts objects.
bool is_numpy_dtype_of_kind(nb::handle dtype, nb::handle numpy, const char* kinds) {
    // Tested before `kind` is read, because pandas' extension dtypes have a `kind` too: Float64
    // also answers "f", though its Series is not backed by a plain numpy array.
    if (!rt::is_instance(dtype, numpy.attr("dtype"))) return false;
    nb::object kind = dtype.attr("kind");
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GetLength(kind.ptr()) != 1) return false;
    const Py_UCS4 code = PyUnicode_ReadChar(kind.ptr(), 0);
    for (const char* k = kinds; *k; ++k)
        if (code == static_cast<Py_UCS4>(*k)) return true;
    return false;
}

// Can be called again on the same holder, as the earlier buffer is released first. The exporter
// keeps the memory in place until release(), which needs the GIL.
bool HeldBuffer::open(nb::handle object) {
    release();
    // Strides are requested so that sliced arrays are accepted without a copy, and the format
    // because kind_of chooses the kind from it. Write access is not requested, so read-only arrays
    // pass.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        rt::clear_exception_family(); // no buffer: the pandas steps handle these values
        return false;
    }
    held_ = true;
    return true;
}

void HeldBuffer::release() {
    // The flag makes a second release do nothing; releasing one view twice would upset the
    // exporter's count.
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
}

namespace {

// Maps a buffer's format and item size to a kernel kind, or nullopt for what the kernels do not
// read, such as half floats.
std::optional<kn::Kind> kind_of(const Py_buffer& view) {
    // By the buffer protocol, a missing format means unsigned bytes.
    const char* format = view.format ? view.format : "B";
    // Skips a byte-order mark that agrees with this machine. On a little-endian one "<d" becomes
    // "d" and is read as f64, while ">d" keeps its mark and fails the one-letter test that
    // follows.
    if (*format == '@' || *format == '=' ||
        (*format == '<' && std::endian::native == std::endian::little))
        ++format;
    // Exactly one letter may remain, which turns away complex numbers ("Zd") and structured items.
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    const Py_ssize_t size = view.itemsize;
    // The width comes from the item size and not from the letter, since "l" is 8 bytes on 64-bit
    // Linux but 4 on Windows.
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
    // The column borrows the buffer's memory and is valid while `buffer` is held. The stride is
    // kept as given, so it may be negative or wider than an item, as in a reversed or stepped
    // slice.
    return kn::Column{static_cast<const char*>(view.buf), view.shape[0], view.strides[0], *kind};
}

} // namespace

// ---- numerical readers

// numpy: an exact Series of a numpy float, integer or boolean dtype.
bool read_numpy(nb::handle series, nb::handle, nb::handle numpy, Py_ssize_t rows,
                NumericColumn& out) {
    // The dtype is tested first, so that a column of another type is not converted to numpy merely
    // to be refused.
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
    // Both buffers stay held by `out`, since the piece made from them stores bare pointers into
    // each.
    if (!out.values_.open(array.attr("_data")) || !out.mask_.open(array.attr("_mask"))) return false;
    const std::optional<kn::Column> values = numbers_of(out.values_, rows);
    const std::optional<kn::Column> mask = numbers_of(out.mask_, rows);
    // The nulls are read as one byte per row, so a mask of any other kind is refused.
    if (!values || !mask || mask->kind != kn::Kind::boolean) return false;
    // Writes into the single empty piece that reset() leaves. The mask keeps its own stride, which
    // need not be that of the values.
    out.pieces_.front() = {*values,
                           {kn::Nulls::Form::bytes, reinterpret_cast<const unsigned char*>(mask->data),
                            mask->length, 0, mask->stride}};
    return true;
}

// ---- Arrow

ArrowChunks::~ArrowChunks() {
    // By the interface's rules a null `release` marks a structure already released or moved, which
    // must not be released again.
    for (ArrowArray& chunk : chunks_)
        if (chunk.release) chunk.release(&chunk);
}

// Meant for a fresh object: chunks and rows are added to what is there. After a false return the
// chunks taken so far stay in chunks_, and the destructor releases them.
bool ArrowChunks::open(nb::handle exporter) {
    PyObject* found = nullptr;
    // Zero means that the attribute does not exist, which is no error: the exporter simply offers
    // no stream.
    if (rt::checked(PyObject_GetOptionalAttrString(exporter.ptr(), "__arrow_c_stream__", &found)) ==
        0)
        return false;
    nb::object method = nb::steal(found);
    nb::object capsule = method();
    if (!PyCapsule_IsValid(capsule.ptr(), "arrow_array_stream")) return false;
    auto* exported =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    // A null `release` means that the stream in the capsule has already been consumed.
    if (!exported || !exported->release) return false;
    // Moved out of the capsule: released here, whatever happens.
    ArrowArrayStream stream = *exported;
    // Marks the stream as moved. Otherwise the capsule's destructor would release it a second
    // time.
    exported->release = nullptr;
    // Releases the stream on each way out of open(). The chunks have their own release callbacks
    // and outlive it.
    struct Release {
        ArrowArrayStream& stream;
        ~Release() { stream.release(&stream); }
    } release_stream{stream};
    ArrowSchema schema{};
    if (stream.get_schema(&stream, &schema) != 0 || !schema.release) return false;
    // Copied now, because the string belongs to the schema and goes with its release.
    format_ = schema.format ? schema.format : "";
    // Nested and dictionary-encoded columns are refused. The answer is kept in a variable so that
    // the schema is released before returning either way.
    const bool plain = schema.n_children == 0 && !schema.dictionary;
    schema.release(&schema);
    if (!plain) return false;
    for (;;) {
        ArrowArray chunk{};
        if (stream.get_next(&stream, &chunk) != 0) return false;
        if (!chunk.release) return true; // the end of the stream
        // Stored before it is checked, so that the destructor also releases a chunk that is
        // refused below.
        chunks_.push_back(chunk);
        // Bounding each length by what is left of half the int64 range keeps the running total
        // from overflowing.
        if (chunk.length < 0 || chunk.offset < 0 || chunk.n_children != 0 || chunk.dictionary ||
            chunk.length > std::numeric_limits<std::int64_t>::max() / 2 - rows_)
            return false;
        rows_ += chunk.length;
    }
}

// Compares buffer addresses and layout, not contents, so the cost does not grow with the rows.
// While both sides hold their chunks an address cannot be reused for other data. A copy with equal
// values counts as different.
bool ArrowChunks::same_as(const ArrowChunks& other) const {
    if (format_ != other.format_ || chunks_.size() != other.chunks_.size()) return false;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        const ArrowArray &a = chunks_[i], &b = other.chunks_[i];
        if (a.length != b.length || a.offset != b.offset || a.n_buffers != b.n_buffers) return false;
        for (std::int64_t k = 0; k < a.n_buffers; ++k)
            if (a.buffers[k] != b.buffers[k]) return false;
    }
    return true;
}

namespace {

// The Arrow chunks behind an exact Series of pandas' Arrow-backed arrays
// (ArrowDtype columns, strings with pyarrow storage), of `rows` rows in all.
std::shared_ptr<ArrowChunks> arrow_chunks(nb::handle series, nb::handle pandas, Py_ssize_t rows) {
    nb::object array = series.attr("array");
    nb::object arrays = pandas.attr("arrays");
    // (the strings of pandas' future default, NaN their null, among them)
    if (!has_exact_type(array, arrays, "ArrowExtensionArray") &&
        !has_exact_type(array, arrays, "ArrowStringArray") &&
        !has_exact_type(array, loaded_module("pandas.core.arrays.string_arrow"),
                        "ArrowStringArrayNumpySemantics"))
        return nullptr;
    auto chunks = std::make_shared<ArrowChunks>();
    // A Python error during the export counts as "not read", so that the caller can still try
    // other steps.
    const bool read = rt::guarded([&] { return chunks->open(array.attr("__arrow_array__")()); },
                                  [](nb::python_error&) { return false; });
    // The total must match the frame's rows, since values and targets are later paired by row
    // number.
    if (!read || chunks->rows() != rows) return nullptr;
    return chunks;
}

std::optional<kn::Kind> arrow_kind(const std::string& format) {
    using K = kn::Kind;
    // float32 columns compare with Python floats in doubles there, unlike
    // numpy: not read
    if (format == "g") return K::f64;
    // The letters are the interface's codes for integers, lower case signed and upper case
    // unsigned. Booleans ("b") are left out: Arrow packs them eight to a byte, which a stride in
    // bytes cannot step through.
    if (format == "c") return K::i8;
    if (format == "s") return K::i16;
    if (format == "i") return K::i32;
    if (format == "l") return K::i64;
    if (format == "C") return K::u8;
    if (format == "S") return K::u16;
    if (format == "I") return K::u32;
    if (format == "L") return K::u64;
    return std::nullopt;
}

// Bytes per element, used as the stride of Arrow chunks and to turn an offset in rows into bytes.
// The default covers the 8-byte kinds.
std::int64_t element_size(kn::Kind kind) {
    switch (kind) {
    case kn::Kind::i8:
    case kn::Kind::u8:
    case kn::Kind::boolean: return 1;
    case kn::Kind::i16:
    case kn::Kind::u16: return 2;
    case kn::Kind::i32:
    case kn::Kind::u32:
    case kn::Kind::f32: return 4;
    default: return 8;
    }
}

// A chunk's validity bitmap: none where it has no nulls.
kn::Nulls validity_of(const ArrowArray& chunk) {
    // The bit of row i is at chunk.offset + i. The form stays `bits` even when the pointer is
    // null, so masked() is true for an Arrow column without nulls.
    return {kn::Nulls::Form::bits, static_cast<const unsigned char*>(chunk.buffers[0]),
            chunk.length, chunk.offset, 1};
}

} // namespace

// Arrow: float64 and integer ArrowDtype columns, chunk by chunk.
bool read_arrow(nb::handle series, nb::handle pandas, nb::handle, Py_ssize_t rows,
                NumericColumn& out) {
    std::shared_ptr<ArrowChunks> chunks = arrow_chunks(series, pandas, rows);
    if (!chunks) return false;
    const std::optional<kn::Kind> kind = arrow_kind(chunks->format());
    if (!kind) return false;
    const std::int64_t size = element_size(*kind);
    // Removes the empty piece left by reset(), since one piece per chunk is added below.
    out.pieces_.clear();
    for (const ArrowArray& chunk : chunks->chunks()) {
        // A primitive array has two buffers, validity and values. A null count of -1 means "not
        // counted", so it too requires a bitmap here.
        if (chunk.n_buffers != 2 || (chunk.length > 0 && !chunk.buffers[1]) ||
            (chunk.null_count != 0 && !chunk.buffers[0]))
            return false;
        const auto* values = static_cast<const char*>(chunk.buffers[1]);
        // The offset is applied to the values in bytes: offset 3 in an int32 chunk starts 12 bytes
        // in. The bitmap keeps its offset in bits, because the first row need not fall on a byte
        // boundary.
        out.pieces_.push_back(
            {{values ? values + chunk.offset * size : nullptr, chunk.length, size, *kind},
             validity_of(chunk)});
    }
    // A column without chunks still gets one empty piece, so that front() is valid and the kind is
    // known.
    if (out.pieces_.empty()) out.pieces_.push_back({{nullptr, 0, size, *kind}, {kn::Nulls::Form::bits}});
    // The pieces point into these chunks, so `out` must own them from here on.
    out.arrow_ = std::move(chunks);
    return true;
}

namespace {
using NumericReader = bool (*)(nb::handle, nb::handle, nb::handle, Py_ssize_t, NumericColumn&);
// The readers accept different kinds of storage, so their order does not change the result.
constexpr NumericReader numeric_readers[] = {read_numpy, read_masked, read_arrow};
} // namespace

bool NumericColumn::open(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    if (!has_exact_type(series, pandas, "Series")) return false;
    for (NumericReader reader : numeric_readers) {
        // A reader may refuse after filling in part of the state, for example read_arrow after a
        // few chunks, so each one starts from a clean column.
        reset();
        if (reader(series, pandas, numpy, rows, *this)) return true;
    }
    // A refused column must not go on holding the buffers of the last attempt.
    reset();
    return false;
}

// Refuses Arrow targets, whose rows may be spread over chunks; the other readers give one piece,
// which tally_column and tally_codes require. After a refusal for this reason the column itself
// stays open.
bool NumericColumn::open_target(nb::handle series, nb::handle pandas, nb::handle numpy,
                                Py_ssize_t rows) {
    return open(series, pandas, numpy, rows) && !arrow();
}

void NumericColumn::reset() {
    values_.release();
    mask_.release();
    arrow_.reset();
    // Leaves one empty piece instead of none, because read_masked and open_array write through
    // front().
    pieces_.assign(1, kn::MaskedColumn{});
}

// Reads a bare array with no null mask. It also serves for a Categorical's codes and for the
// percentile points.
bool NumericColumn::open_array(nb::handle array, Py_ssize_t rows) {
    reset();
    if (!values_.open(array)) return false;
    const std::optional<kn::Column> values = numbers_of(values_, rows);
    if (!values) return false;
    pieces_.front().values = *values;
    return true;
}

bool NumericColumn::masked() const {
    return std::any_of(pieces_.begin(), pieces_.end(), [](const kn::MaskedColumn& piece) {
        return piece.nulls.form != kn::Nulls::Form::none;
    });
}

// Tells whether both describe the same memory with the same layout; equal values at another
// address give false.
bool NumericColumn::same_as(const NumericColumn& other) const {
    // One Arrow column and one other can never match. Two Arrow columns are compared chunk by
    // chunk, since the single-piece comparison below would miss the later chunks.
    if (arrow_ || other.arrow_)
        return arrow_ && other.arrow_ && arrow_->same_as(*other.arrow_);
    const kn::Column &a = column(), &b = other.column();
    const kn::Nulls &m = nulls(), &n = other.nulls();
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
    // Both bounds are excluded. With a limit of 2^53, 9007199254740991 passes and 9007199254740992
    // does not: in doubles, 2^53 + 1 rounds to 2^53 and would wrongly compare equal to it.
    if (value <= -limit || value >= limit) return std::nullopt;
    return static_cast<double>(value);
}

// The same for a Python int, float or bool, as tolist() gives a value: such a
// value takes the values' type (a Python int compares with float32 values as
// a float32).
std::optional<double> comparable_scalar(const kn::Scalar& value, kn::Kind kind) {
    // The limit is exclusive, hence the + 1 for float32: 16777216 (2^24) is accepted, and
    // 16777217, the first integer that float32 cannot hold, is refused.
    const long long limit = kind == kn::Kind::f32 ? (1ll << 24) + 1 : 1ll << 53;
    switch (value.type) {
    case kn::Scalar::Type::real:
        if (kind != kn::Kind::f32) return value.real;
        // A finite value beyond FLT_MAX has no float32 counterpart, so it is refused before the
        // cast. Infinities and NaN go through.
        if (std::isfinite(value.real) && std::fabs(value.real) > FLT_MAX) return std::nullopt;
        // Rounds as a comparison in float32 would: 0.1 becomes about 0.100000001490116, the double
        // equal to the float32 values written as 0.1.
        return static_cast<double>(static_cast<float>(value.real));
    case kn::Scalar::Type::signed_integer: return exact_integer(value.signed_integer, limit);
    case kn::Scalar::Type::unsigned_integer:
        // Compared as unsigned, so that values above the int64 range do not turn negative and slip
        // under the limit.
        if (value.unsigned_integer >= static_cast<std::uint64_t>(limit)) return std::nullopt;
        return static_cast<double>(value.unsigned_integer);
    case kn::Scalar::Type::boolean: break;
    }
    return value.boolean ? 1.0 : 0.0;
}

// Sorts the edge by its exact Python or numpy type, because that type decides whether float32
// values are compared in float32 or in float64. Any other type gives nullopt.
std::optional<double> comparable_edge(nb::handle edge, kn::Kind kind, nb::handle numpy) {
    PyObject* e = edge.ptr();
    kn::Scalar python{};
    // bool is a type of its own, which the exact int test below would not match.
    if (PyBool_Check(e)) {
        python.type = kn::Scalar::Type::boolean;
        python.boolean = e == Py_True;
        return comparable_scalar(python, kind);
    }
    if (PyLong_CheckExact(e) ||
        Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("int64").ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(e, &overflow);
        // -1 is also a legal edge, so only a pending error tells a failure from it.
        if (value == -1 && PyErr_Occurred()) rt::raise_current();
        if (overflow) return std::nullopt;
        // a numpy int64 promotes float32 values to float64
        if (!PyLong_CheckExact(e)) return exact_integer(value, 1ll << 53);
        python.type = kn::Scalar::Type::signed_integer;
        python.signed_integer = value;
        return comparable_scalar(python, kind);
    }
    // The exact check matters because numpy.float64 is a subclass of float. Against float32 values
    // a Python 0.1 is rounded to float32, while numpy.float64(0.1) must reach the branch below and
    // keep its full precision.
    if (PyFloat_CheckExact(e)) {
        python.type = kn::Scalar::Type::real;
        python.real = PyFloat_AS_DOUBLE(e);
        return comparable_scalar(python, kind);
    }
    if (Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("float64").ptr()) ||
        Py_TYPE(e) == reinterpret_cast<PyTypeObject*>(numpy.attr("float32").ptr())) {
        const double value = PyFloat_AsDouble(e);
        if (value == -1.0 && PyErr_Occurred()) rt::raise_current();
        // A float32 widens to a double without loss, so both numpy types can be returned as they
        // are.
        return value;
    }
    return std::nullopt;
}


namespace {

// Rows `start` to `start + length` of a column and of its nulls.
kn::Column rows_of(const kn::Column& column, std::int64_t start, std::int64_t length) {
    // An empty Arrow piece has no data pointer, and null is passed on without adding an offset to
    // it.
    return {column.data ? column.data + start * column.stride : nullptr, length, column.stride,
            column.kind};
}
kn::Nulls rows_of(const kn::Nulls& nulls, std::int64_t start, std::int64_t length) {
    kn::Nulls part = nulls;
    part.length = std::min(length, nulls.length - start);
    // A byte mask is advanced by moving its pointer, a bitmap by moving its bit offset, since row
    // `start` may lie inside a byte.
    if (nulls.form == kn::Nulls::Form::bytes) part.data = nulls.data + start * nulls.stride;
    if (nulls.form == kn::Nulls::Form::bits) part.offset = nulls.offset + start;
    return part;
}

} // namespace

// Takes the target from a column of one piece and refuses others, because the target is sliced by
// row number below.
bool tally_column(const NumericColumn& values, const NumericColumn& targets,
                  std::span<const double> edges, kn::Tally& null_bin, std::vector<kn::Tally>& bins) {
    return targets.pieces().size() == 1 &&
           tally_column(values, targets.column(), targets.nulls(), edges, null_bin, bins);
}

bool tally_column(const NumericColumn& values, const kn::Column& target,
                  const kn::Nulls& target_nulls, std::span<const double> edges,
                  kn::Tally& null_bin, std::vector<kn::Tally>& bins) {
    // The single-pass kernel sees no masks, so it is used where the target has no nulls and the
    // values either have none or hold NaN in their null rows.
    if (values.pieces().size() == 1 && target_nulls.form == kn::Nulls::Form::none &&
        (!values.masked() || kn::nulls_hold_nan(values.pieces().front())))
        return kn::tally_bins(values.column(), target, edges, null_bin, bins);
    // Otherwise each piece is tallied against its own stretch of the target and the results are
    // added up. With chunks of 3 and 2 rows, the second is paired with target rows 3 and 4.
    std::int64_t start = 0;
    null_bin = {};
    // n edges bound n - 1 bins: {-inf, 3, inf} gives two. Fewer than two edges give none, and the
    // test keeps the unsigned subtraction from wrapping.
    bins.assign(edges.size() > 1 ? edges.size() - 1 : 0, kn::Tally{});
    for (const kn::MaskedColumn& piece : values.pieces()) {
        const std::int64_t length = piece.values.length;
        // Compared with the rows left, which avoids the possible overflow of start + length and
        // keeps the slices inside the target.
        if (length < 0 || length > target.length - start) return false;
        kn::Tally piece_null;
        std::vector<kn::Tally> piece_bins;
        if (!kn::tally_masked_bins(piece.values, piece.nulls, rows_of(target, start, length),
                                   rows_of(target_nulls, start, length), edges, piece_null,
                                   piece_bins) ||
            piece_bins.size() != bins.size())
            return false;
        null_bin.rows += piece_null.rows;
        null_bin.events += piece_null.events;
        for (std::size_t j = 0; j < bins.size(); ++j) {
            bins[j].rows += piece_bins[j].rows;
            bins[j].events += piece_bins[j].events;
        }
        start += length;
    }
    // Every target row must have been paired; a column shorter than its target is refused.
    return start == target.length;
}

// ---- text readers

namespace {

std::uint64_t bytes_hash(const unsigned char* data, std::size_t bytes, std::uint64_t seed) {
    auto mix = [](std::uint64_t hash, std::uint64_t word) {
        return std::rotl((hash ^ word) * 0xff51afd7ed558ccdull, 29);
    };
    // The length enters the hash because short inputs are padded with zeros: "a" and "a" followed
    // by a zero byte would otherwise load the same word and collide each time.
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ (bytes * 31 + seed);
    if (bytes >= 8) {
        // whole words, the last one overlapping its predecessor
        std::uint64_t word;
        // Stops before the final word, which is read from the end below. For 12 bytes the loop
        // reads bytes 0 to 7 and the last read takes 4 to 11; for 16 the reads do not overlap.
        for (std::size_t at = 0; at + 8 < bytes; at += 8) {
            std::memcpy(&word, data + at, 8);
            hash = mix(hash, word);
        }
        std::memcpy(&word, data + bytes - 8, 8);
        hash = mix(hash, word);
    } else {
        // Fewer than 8 bytes are gathered into one word. With no bytes the data pointer is not
        // touched, so it may be null, as it can be for empty Arrow texts.
        std::uint64_t word = 0;
        for (std::size_t at = 0; at < bytes; ++at)
            word |= static_cast<std::uint64_t>(data[at]) << (8 * at);
        hash = mix(hash, word);
    }
    hash *= 0xc4ceb9fe1a85ec53ull;
    // Folds the high bits into the low ones, because find_with picks a slot from the low bits
    // alone.
    return hash ^ (hash >> 32);
}

// Hash of a str's contents (its kind and code units), computed here so that
// no object's cached hash is read or written off the GIL.
std::uint64_t content_hash(PyObject* text) {
    const std::size_t kind = PyUnicode_KIND(text);
    return bytes_hash(static_cast<const unsigned char*>(PyUnicode_DATA(text)),
                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * kind, kind);
}

// Compares the raw storage. CPython keeps a str in the narrowest width that fits it, so equal
// texts have equal kinds and a difference in kind already proves them different.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

// Where a direct-mapped cache of recent objects keeps a pointer: its bits
// mixed, since objects of one size often lie at one offset of their memory
// pages (which the low bits alone would crowd into one place).
constexpr int recent_bits = 12;
constexpr std::size_t recent_places = std::size_t{1} << recent_bits;
std::size_t recent_slot(const void* item) {
    // The top 12 bits of the product give a place from 0 to 4095, within the recent_places entries
    // of each cache.
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(item) * 0x9E3779B97F4A7C15ull) >> (64 - recent_bits));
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
    // Requires one dimension of exactly `rows` elements, as the readers step through the memory
    // without further checks of its size.
    if (size_of(shape) != 1 || !rt::equals(get_item(shape, 0), nb::int_(rows))) return false;
    // numpy reports no strides for a contiguous array, whose step is then the size of one pointer.
    const Py_ssize_t step = strides.is_none() ? static_cast<Py_ssize_t>(sizeof(PyObject*))
                                              : PyLong_AsSsize_t(get_item(strides, 0).ptr());
    if (step == -1 && PyErr_Occurred()) rt::raise_current();
    // The interface's "data" entry is a pair whose first item is the address.
    const auto* data = static_cast<const char*>(
        PyLong_AsVoidPtr(get_item(get_item(interface, nb::str("data")), 0).ptr()));
    // A null address alone is not taken as a failure; only a pending error is.
    if (!data && PyErr_Occurred()) rt::raise_current();
    // The outputs are set once everything has been accepted. `array` must be kept as long as
    // `base` is used, since it owns that memory.
    array = std::move(values);
    base = data;
    stride = step;
    return true;
}

} // namespace

// Judges by dtype alone and reads no values, so true does not promise a factorisation: an object
// column of numbers passes here and can be opened, but build() refuses it.
bool is_text_column(nb::handle series, nb::handle pandas, nb::handle numpy) {
    if (!has_exact_type(series, pandas, "Series")) return false;
    nb::object dtype = series.attr("dtype");
    if (is_text_dtype(dtype, pandas, numpy) || has_exact_type(dtype, pandas, "CategoricalDtype"))
        return true;
    // Arrow strings
    if (has_exact_type(dtype, pandas, "StringDtype"))
        return rt::equals(dtype.attr("storage"), nb::str("pyarrow"));
    if (!has_exact_type(dtype, pandas, "ArrowDtype")) return false;
    // Comparing the type's printed name needs no access to the pyarrow module.
    nb::object type = nb::steal(rt::checked(PyObject_Str(dtype.attr("pyarrow_dtype").ptr())));
    return rt::equals(type, nb::str("string")) || rt::equals(type, nb::str("large_string"));
}

// object: str objects, None, NaN and pandas.NA, in an object array; every
// object it references owned, for building without the GIL. (The array is
// held: its memory stays; a reference written into it later is one this
// does not own, which build() refuses.)
bool read_objects(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows,
                  Factorisation& out) {
    if (!object_array(series, pandas, numpy, rows, out.array_, out.base_, out.stride_))
        return false;
    out.na_ = pandas.attr("NA");
    std::vector<PyObject*> recent(recent_places, nullptr);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* item;
        std::memcpy(&item, out.base_ + i * out.stride_, sizeof item);
        if (!item) return false;
        // Skips the reference for an object seen recently, so a column that repeats a few strings
        // owns far fewer references than it has rows. Two objects sharing a place may evict each
        // other and be owned more than once; this is harmless, as finish() and let_go() drop one
        // reference per entry.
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
    // Codes are looked up by text, so a single category that is not an exact str refuses the
    // column.
    for (nb::handle category : categories)
        if (!PyUnicode_CheckExact(category.ptr())) return false;
    nb::object codes = array.attr("codes");
    if (!out.category_codes_.open_array(codes, out.rows_)) return false;
    // Adding the categories in order gives category j the code j, the same number that the
    // Categorical's codes use. A repeated category would shift the later numbers, so it is
    // refused.
    for (nb::handle category : categories)
        if (out.find(category.ptr(), content_hash(category.ptr())) >= 0 ||
            out.add(category.ptr(), content_hash(category.ptr())) < 0)
            return false;
    out.codes_ = out.category_codes_.column();
    out.array_ = codes;
    // firsts_ holds borrowed pointers to the categories; this list keeps them alive.
    out.texts_ = nb::borrow<nb::list>(categories);
    out.source_ = Factorisation::Source::categories;
    return true;
}

// Arrow: strings and large strings, chunk by chunk.
bool read_arrow_texts(nb::handle series, nb::handle pandas, nb::handle, Py_ssize_t rows,
                      Factorisation& out) {
    std::shared_ptr<ArrowChunks> chunks = arrow_chunks(series, pandas, rows);
    // "u" has 32-bit offsets and "U" 64-bit ones.
    if (!chunks || (chunks->format() != "u" && chunks->format() != "U")) return false;
    // A string array has three buffers: validity, offsets and text bytes. The bytes may be missing
    // when all texts are empty, which build_arrow checks against the offsets.
    for (const ArrowArray& chunk : chunks->chunks())
        if (chunk.n_buffers != 3 || (chunk.null_count != 0 && !chunk.buffers[0]) ||
            !chunk.buffers[1])
            return false;
    out.arrow_ = std::move(chunks);
    out.source_ = Factorisation::Source::arrow;
    // pandas counts these texts in Arrow integers, but in numpy ones where
    // NaN is the null
    out.arrow_counts_ = !has_exact_type(series.attr("array"),
                                        loaded_module("pandas.core.arrays.string_arrow"),
                                        "ArrowStringArrayNumpySemantics");
    return true;
}

namespace {
using TextReader = bool (*)(nb::handle, nb::handle, nb::handle, Py_ssize_t, Factorisation&);
constexpr TextReader text_readers[] = {read_objects, read_categories, read_arrow_texts};

// Element `at` of an Arrow offsets buffer of 32- or 64-bit offsets.
std::int64_t offset_at(const void* offsets, bool large, std::int64_t at) {
    if (large) {
        std::int64_t value;
        std::memcpy(&value, static_cast<const char*>(offsets) + at * 8, 8);
        return value;
    }
    std::int32_t value;
    std::memcpy(&value, static_cast<const char*>(offsets) + at * 4, 4);
    return value;
}
} // namespace

// An Arrow column's rows, each read once, given to `record` with its code.
template <class Record> bool Factorisation::build_arrow(Record&& record) {
    const auto rows = static_cast<std::size_t>(rows_);
    const bool large = arrow_->format() == "U";
    std::size_t row = 0;
    for (const ArrowArray& chunk : arrow_->chunks()) {
        const kn::Nulls validity = validity_of(chunk);
        const void* offsets = chunk.buffers[1];
        const auto* data = static_cast<const char*>(chunk.buffers[2]);
        // Each offset is read once; every text lies between the chunk's
        // first and last offsets, inside its data buffer.
        std::int64_t previous = offset_at(offsets, large, chunk.offset);
        const std::int64_t last = offset_at(offsets, large, chunk.offset + chunk.length);
        // Missing text bytes are acceptable only where the last offset is 0.
        if (previous < 0 || last < previous || (!data && last > 0)) return false;
        for (std::int64_t i = 0; i < chunk.length; ++i, ++row) {
            if (row >= rows) return false;
            const std::int64_t next = offset_at(offsets, large, chunk.offset + i + 1);
            // Offsets must not decrease or pass the last one. With offsets 0, 2, 2, 3 the texts
            // are bytes 0 to 1, an empty text, and byte 2.
            if (next < previous || next > last) return false;
            std::int32_t code = -1;
            // Validity bits are numbered from the lowest: row 10 is bit 2 of byte 1, and a set bit
            // means valid. Null rows keep the code -1.
            if (!validity.data || ((validity.data[(chunk.offset + i) >> 3] >> ((chunk.offset + i) & 7)) & 1)) {
                // The span points into the chunk's bytes and copies nothing, so it lives only as
                // long as arrow_ holds the chunks.
                const Span text{data ? data + previous : nullptr, next - previous};
                const std::uint64_t hash = bytes_hash(
                    reinterpret_cast<const unsigned char*>(text.first),
                    static_cast<std::size_t>(text.second), 0);
                code = find(text, hash);
                if (code < 0) code = add(text, hash);
                if (code < 0) return false;
            }
            record(row, code);
            // Advanced for null rows too, as these also have an offset, and the next text begins
            // there.
            previous = next;
        }
    }
    return row == rows;
}

// Needs the GIL. Tries each reader on an emptied state, since a refused one may leave references
// or codes behind.
bool Factorisation::open(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    for (TextReader reader : text_readers) {
        let_go();
        rows_ = rows;
        // The number of slots must be a power of two, because probing masks the hash with size -
        // 1; -1 marks an empty slot.
        slots_.assign(16, -1);
        texts_ = nb::list();
        if (reader(series, pandas, numpy, rows, *this)) return true;
    }
    let_go();
    return false;
}

// Runs between open() and finish(), and may run without the GIL: it changes no reference count and
// creates no Python object. After false, finish() is still needed to drop the owned references.
bool Factorisation::build() noexcept {
    try {
        // A category column already has its row codes, so only the rows per code are counted, with
        // no target given.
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
        if (source_ != Source::objects && source_ != Source::arrow) return false;
        // With a target registered, rows are tallied as they are read and no row codes are stored.
        // The visit picks the loop compiled for the target's element type.
        if (tallies_) return kn::elements::visit(tally_target_.kind, [&](auto tag) {
            return build_tallies<decltype(tag)>(tally_target_);
        });
        object_codes_.reset(static_cast<std::size_t>(rows_));
        if (!build_rows([&](std::size_t row, std::int32_t code) {
                object_codes_[row] = code;
                // Adding a text extends counts_ before its row is recorded, so the entry for
                // `code` exists.
                if (code >= 0) ++counts_[static_cast<std::size_t>(code)];
            }))
            return false;
        // A view of object_codes_, which must stay allocated while codes_ is used.
        codes_ = {reinterpret_cast<const char*>(object_codes_.get()), rows_,
                  static_cast<std::int64_t>(sizeof(std::int32_t)), kn::Kind::i32};
        return true;
    } catch (...) {
        return false; // out of memory: the pandas steps
    }
}

template <class Record> bool Factorisation::build_rows(Record&& record) {
    return source_ == Source::arrow ? build_arrow(record) : build_objects(record);
}

// An object column's rows, each read once, given to `record` with its code.
template <class Record> bool Factorisation::build_objects(Record&& record) {
    const auto rows = static_cast<std::size_t>(rows_);
    // The objects owned, to tell each reference read now from one written
    // since: only an owned object is looked at.
    std::vector<PyObject*> owned = owned_;
    // Sorted, with duplicates removed, for the binary search below.
    std::sort(owned.begin(), owned.end());
    owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
    struct Recent {
        PyObject* item = nullptr;
        std::int32_t code = 0;
    };
    std::vector<Recent> recent(recent_places);
    PyObject* const na = na_.ptr();
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject* item;
        std::memcpy(&item, base_ + static_cast<Py_ssize_t>(i) * stride_, sizeof item);
        Recent& cached = recent[recent_slot(item)];
        std::int32_t code = cached.code;
        if (cached.item != item) {
            // An object not owned could be freed by another thread at any moment, so not even its
            // type is read and the whole column is refused.
            if (!std::binary_search(owned.begin(), owned.end(), item)) return false;
            PyTypeObject* type = Py_TYPE(item);
            // These are the null values. None and pandas.NA are recognised by identity, and a NaN
            // must be an exact float.
            if (item == Py_None || item == na ||
                (type == &PyFloat_Type && std::isnan(PyFloat_AS_DOUBLE(item)))) {
                code = -1;
            } else if (type == &PyUnicode_Type) {
                const std::uint64_t hash = content_hash(item);
                code = find(item, hash);
                if (code < 0) code = add(item, hash);
                if (code < 0) return false;
            } else {
                // One value of another type refuses the column, as its texts alone would not
                // describe it.
                return false;
            }
            // The outcome for nulls, -1, is cached like any code.
            cached = {item, code};
        }
        record(i, code);
    }
    return true;
}

// Rows and events per code, counted in lanes (see kernels::elements::Lanes):
// the null rows in slot 0, code c in slot c + 1.
template <class T> bool Factorisation::build_tallies(const kn::Column& targets) {
    const kn::elements::Rows<T> target(targets);
    // The target is indexed by row number below, so the lengths must agree.
    if (target.size() != rows_) return false;
    kn::elements::Lanes lanes(1);
    if (!build_rows([&](std::size_t row, std::int32_t code) {
            // Shifts the codes by one: a null row (-1) goes to slot 0 and code 0 to slot 1.
            const auto slot = static_cast<std::size_t>(code + 1); // code >= -1
            if (slot >= lanes.slots()) lanes.grow(slot + 1);
            const auto at = static_cast<std::int64_t>(row);
            ++lanes.counts()[kn::elements::Lanes::at(at, slot, kn::elements::is_event(target[at]))];
        }))
        return false;
    // Keeps the copying loop below inside code_tallies_, which has one entry per code.
    if (lanes.slots() > counts_.size() + 1) return false;
    null_tally_ = lanes.total(0);
    code_tallies_.assign(counts_.size(), kn::Tally{});
    for (std::size_t code = 0; code + 1 < lanes.slots(); ++code)
        code_tallies_[code] = lanes.total(code + 1);
    // On this route counts_ was left at zero while reading, so the row counts are taken from the
    // tallies.
    for (std::size_t code = 0; code < counts_.size(); ++code)
        counts_[code] = code_tallies_[code].rows;
    tallied_ = true;
    return true;
}

// Registers the target between open() and build(). Only a view is kept, so the target's memory
// must last until build() ends, and no null mask is looked at, so its rows must all be valid.
// Category columns are refused: their codes exist already.
bool Factorisation::tally_while_building(const kn::Column& target) {
    if (source_ != Source::objects && source_ != Source::arrow) return false;
    tally_target_ = target;
    tallies_ = true;
    return true;
}

// Needs the GIL and must run after build() even when that failed, because the references taken in
// open() are dropped here.
bool Factorisation::finish() {
    bool made = true;
    if (source_ == Source::objects) {
        nb::list texts;
        // The list takes its own references, which keep the pointers in firsts_ valid after owned_
        // is emptied below.
        for (PyObject* text : firsts_)
            texts.append(nb::handle(text));
        texts_ = std::move(texts);
    } else if (source_ == Source::arrow) {
        // The texts as str, then found by their contents as an object
        // column's are.
        nb::list texts;
        for (const Span& text : spans_) {
            // Empty texts may have a null pointer, replaced here by an empty string. Bytes that
            // are not valid UTF-8 make the whole factorisation fail.
            PyObject* decoded = PyUnicode_DecodeUTF8(text.first ? text.first : "", text.second, nullptr);
            if (!decoded) {
                rt::clear_exception_family();
                made = false;
                break;
            }
            texts.append(nb::steal(decoded));
        }
        spans_.clear();
        if (made) {
            texts_ = std::move(texts);
            firsts_.clear();
            // add() appends a zero count for each text, so the real counts are set aside and put
            // back afterwards. The texts are added in code order, so each keeps its code.
            std::vector<std::int64_t> counts = std::move(counts_);
            hashes_.clear();
            counts_.clear();
            // The table is rebuilt because the hashes of spans differ from content_hash, which
            // code_of uses for lookups.
            slots_.assign(16, -1);
            for (nb::handle text : texts_)
                add(text.ptr(), content_hash(text.ptr()));
            counts_ = std::move(counts);
            made = counts_.size() == firsts_.size();
        }
    }
    // Comes after texts_ has been filled; dropping these first could free the strings that firsts_
    // points to.
    for (PyObject* item : owned_)
        Py_DECREF(item);
    owned_.clear();
    // With no source, reads() answers false, so a failed factorisation is not matched to a column.
    if (!made) source_ = Source::none;
    return made;
}

// The three phases in a row on one thread, with the GIL released for build() alone.
bool Factorisation::make(nb::handle series, nb::handle pandas, nb::handle numpy,
                         Py_ssize_t rows) {
    if (!open(series, pandas, numpy, rows)) return false;
    bool built;
    {
        nb::gil_scoped_release release;
        built = build();
    }
    // finish() stands first so that it also runs when build() failed; the other order would skip
    // it.
    return finish() && built;
}

// Needs the GIL because it drops references. rows_, slots_ and texts_ are left alone, as open()
// sets them before each reader runs.
void Factorisation::let_go() noexcept {
    for (PyObject* item : owned_)
        Py_DECREF(item);
    owned_.clear();
    object_codes_.release();
    firsts_.clear();
    spans_.clear();
    hashes_.clear();
    counts_.clear();
    arrow_.reset();
    arrow_counts_ = false;
    tally_target_ = {};
    tallies_ = tallied_ = false;
    null_tally_ = {};
    code_tallies_.clear();
    source_ = Source::none;
}

bool Factorisation::reads(nb::handle series, nb::handle pandas, nb::handle numpy) const {
    if (source_ == Source::objects) {
        nb::object array;
        const char* base = nullptr;
        Py_ssize_t stride = 0;
        // array_ is still held, so its address cannot have passed to another array; the same
        // address, stride and length mean the same memory.
        return object_array(series, pandas, numpy, rows_, array, base, stride) &&
               base == base_ && stride == stride_;
    }
    if (source_ == Source::arrow) {
        if (!has_exact_type(series, pandas, "Series")) return false;
        std::shared_ptr<ArrowChunks> now = arrow_chunks(series, pandas, rows_);
        return now && now->same_as(*arrow_);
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
    if (source_ != Source::categories) {
        object_codes_.release();
        // Cleared along with the buffer, so that codes_ does not point into released memory.
        codes_ = {};
    }
}

// Gives -1 for an unknown text. It compares with firsts_, which an Arrow column has only after
// finish().
std::int32_t Factorisation::code_of(PyObject* text) const {
    return find(text, content_hash(text));
}

// Probes slot after slot, wrapping at the end: in 16 slots, a hash ending in 15 tries 15, then 0,
// then 1. add_code keeps at least half of the slots empty, so the loop ends.
template <class Equal>
std::int32_t Factorisation::find_with(std::uint64_t hash, Equal&& equal) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::int32_t code = slots_[i];
        // Codes are not removed singly, so the first empty slot proves that the text is absent.
        if (code < 0) return -1;
        // Comparing the stored hashes first spares most comparisons of the texts themselves.
        if (hashes_[static_cast<std::size_t>(code)] == hash && equal(static_cast<std::size_t>(code)))
            return code;
    }
}

std::int32_t Factorisation::find(PyObject* text, std::uint64_t hash) const {
    return find_with(hash, [&](std::size_t code) { return same_text(firsts_[code], text); });
}

std::int32_t Factorisation::find(Span text, std::uint64_t hash) const {
    return find_with(hash, [&](std::size_t code) {
        const Span& known = spans_[code];
        return known.second == text.second &&
               (text.second == 0 ||
                std::memcmp(known.first, text.first, static_cast<std::size_t>(text.second)) == 0);
    });
}

// Expects hashes_[code] to be set and the code not to be in the table yet; it looks for a free
// slot and not for duplicates.
void Factorisation::place(std::int32_t code) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hashes_[static_cast<std::size_t>(code)]) & mask;
    while (slots_[i] >= 0)
        i = (i + 1) & mask;
    slots_[i] = code;
}

// Callers look the text up first, as adding a known one would give it a second code. The pointer
// is stored without a reference: owned_ or texts_ has to keep the str alive.
std::int32_t Factorisation::add(PyObject* text, std::uint64_t hash) {
    const std::int32_t code = add_code(hash);
    if (code >= 0) firsts_.push_back(text);
    return code;
}

std::int32_t Factorisation::add(Span text, std::uint64_t hash) {
    const std::int32_t code = add_code(hash);
    if (code >= 0) spans_.push_back(text);
    return code;
}

std::int32_t Factorisation::add_code(std::uint64_t hash) {
    // The cap keeps codes well inside int32, so that neither a code nor code + 1 overflows.
    // Callers take -1 as a refusal.
    if (hashes_.size() >= static_cast<std::size_t>(INT32_MAX / 2)) return -1;
    const auto code = static_cast<std::int32_t>(hashes_.size());
    hashes_.push_back(hash);
    counts_.push_back(0);
    // Doubles the table once it would be more than half full: the ninth text gives 18 > 16, so 16
    // slots become 32. All codes are placed again from the stored hashes, without reading the
    // texts.
    if (hashes_.size() * 2 > slots_.size()) {
        slots_.assign(slots_.size() * 2, -1);
        for (std::int32_t known = 0; known <= code; ++known)
            place(known);
    } else {
        place(code);
    }
    return code;
}

// Pairs the row codes with the target, so it must run after build() and before drop_codes().
bool tally_codes(const Factorisation& factorisation, const NumericColumn& targets,
                 kn::Tally& null_bin, std::vector<kn::Tally>& per_code) {
    const kn::Column& codes = factorisation.codes();
    const std::size_t count = factorisation.counts().size();
    if (targets.pieces().size() != 1) return false;
    // Row codes of our own (contiguous int32, written through memcpy into
    // a byte buffer) and a plain target: the binning kernel's tally.
    if (codes.kind == kn::Kind::i32 && codes.stride == 4 && !targets.masked() &&
        codes.length >= 0) {
        per_code.assign(count, kn::Tally{});
        return kn::tally_codes({reinterpret_cast<const std::int32_t*>(codes.data),
                                static_cast<std::size_t>(codes.length)},
                               targets.column(), null_bin, per_code);
    }
    // The general route, for example for a Categorical's int8 codes or a target with a null mask.
    return kn::tally_code_column(codes, targets.column(), targets.nulls(), count, null_bin,
                                 per_code);
}

} // namespace builder
