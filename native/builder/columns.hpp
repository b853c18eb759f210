// Column readers of the monitoring statistics: what the kernels read of a
// pandas.Series, by column kind. Each kind has one reader: numpy (a numpy
// buffer), masked (pandas' nullable numbers and booleans: values and a mask),
// Arrow (numbers and strings, through the Arrow C data interface: chunks
// with validity bitmaps), category (codes and categories) and object (str
// objects with None, NaN or pandas.NA; also pandas' python-backed strings).
// A numerical column opens as a NumericColumn, a text column as a
// Factorisation, whatever its reader.
#pragma once

#include "builder/arrow.hpp"
#include "builder/builder.hpp"
#include "builder/kernels/masked.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace builder {
namespace kn = kernels;

// ---- Python operations the readers and binners share

nb::object get_item(nb::handle container, nb::handle key);
nb::object get_item(nb::handle container, Py_ssize_t index);
Py_ssize_t size_of(nb::handle value);
bool has_column(nb::handle data, nb::handle name);
nb::object as_list(nb::handle iterable);

// A module the host has already imported, or an invalid handle. (Data frames
// exist only once pandas is loaded; the fast paths import nothing.)
nb::object loaded_module(const char* name);
bool has_exact_type(nb::handle value, nb::handle module, const char* type_name);
bool is_numpy_dtype_of_kind(nb::handle dtype, nb::handle numpy, const char* kinds);

// A buffer of an object, held open until released or destroyed.
class HeldBuffer {
  public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { release(); }
    // False (an Exception cleared) when `object` exports no strided buffer.
    bool open(nb::handle object);
    void release();
    const Py_buffer& view() const { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---- numerical columns

// A numerical column as the kernels read it: its values and its null rows
// besides NaN values, in consecutive pieces (several for a chunked Arrow
// column, else one).
class NumericColumn {
  public:
    // True when a reader reads `series`, an exact pandas.Series of `rows`
    // values: numpy float, integer and boolean dtypes, their masked kinds,
    // or Arrow float64 and integer columns.
    bool open(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows);
    // The same for a target column, but not an Arrow one (pandas' counts of
    // Arrow masks are Python ints, not numpy ones).
    bool open_target(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows);
    // A one-dimensional numpy array of `rows` numbers.
    bool open_array(nb::handle array, Py_ssize_t rows);

    // The first piece (all have its kind).
    const kn::Column& column() const { return pieces_.front().values; }
    const kn::Nulls& nulls() const { return pieces_.front().nulls; }
    std::span<const kn::MaskedColumn> pieces() const { return pieces_; }
    bool masked() const;
    bool arrow() const { return arrow_ != nullptr; }
    // Whether both read the same memory the same way.
    bool same_as(const NumericColumn& other) const;
    void reset();

  private:
    friend bool read_numpy(nb::handle, nb::handle, nb::handle, Py_ssize_t, NumericColumn&);
    friend bool read_masked(nb::handle, nb::handle, nb::handle, Py_ssize_t, NumericColumn&);
    friend bool read_arrow(nb::handle, nb::handle, nb::handle, Py_ssize_t, NumericColumn&);

    HeldBuffer values_, mask_;
    std::shared_ptr<ArrowChunks> arrow_;
    std::vector<kn::MaskedColumn> pieces_ = std::vector<kn::MaskedColumn>(1);
};

// The value numpy's comparison of values of `kind` with a Python int,
// float or bool amounts to in doubles (see monitoring.cpp), or nullopt.
std::optional<double> comparable_scalar(const kn::Scalar& value, kn::Kind kind);
std::optional<double> comparable_edge(nb::handle edge, kn::Kind kind, nb::handle numpy);

// tally_bins over the column's values, its nulls and the target's.
bool tally_column(const NumericColumn& values, const NumericColumn& targets,
                  std::span<const double> edges, kn::Tally& null_bin, std::vector<kn::Tally>& bins);
bool tally_column(const NumericColumn& values, const kn::Column& target,
                  const kn::Nulls& target_nulls, std::span<const double> edges,
                  kn::Tally& null_bin, std::vector<kn::Tally>& bins);

// ---- text columns

// Whether `series` is an exact Series of a kind a text reader reads.
bool is_text_column(nb::handle series, nb::handle pandas, nb::handle numpy);

// One factorisation of a text column: a code per row (negative: a null row),
// its texts (exact str) and the rows holding each, in the order pandas'
// value_counts counts them before sorting (objects: first occurrence;
// categories: the categories' order).
//
// Made in three steps so that the middle one runs without the GIL: open
// (with the GIL: every object an object column references owned, a category
// column's codes held), build (without: each row's reference read once and
// accepted only when owned, the objects' texts compared and hashed by their
// contents, touching no reference count and no cached hash), finish (with:
// the texts listed and the references let go).
class Factorisation {
  public:
    Factorisation() = default;
    Factorisation(const Factorisation&) = delete;
    Factorisation& operator=(const Factorisation&) = delete;
    ~Factorisation() { let_go(); }

    bool open(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows);
    // Where build() is to tally the rows and events of each code against
    // `target` (without nulls, held while building) as it reads the rows,
    // instead of keeping a code per row (object and Arrow columns): then
    // true, and the tallies are in tallied() once built.
    bool tally_while_building(const kn::Column& target);
    bool build() noexcept;
    // False (an Exception cleared) where the texts cannot be made.
    bool finish();
    // All three on this thread, the middle one without the GIL.
    bool make(nb::handle series, nb::handle pandas, nb::handle numpy, Py_ssize_t rows);

    // Whether `series` now reads the memory this was made from.
    bool reads(nb::handle series, nb::handle pandas, nb::handle numpy) const;
    Py_ssize_t rows() const { return rows_; }
    const kn::Column& codes() const { return codes_; }
    // What build() tallied as it read the rows (see tally_while_building).
    bool tallied() const { return tallied_; }
    const kn::Tally& null_tally() const { return null_tally_; }
    const std::vector<kn::Tally>& code_tallies() const { return code_tallies_; }
    // The row codes are needed only until the rows are tallied.
    void drop_codes();

    // The code of an exact str, -1 when no row holds it.
    std::int32_t code_of(PyObject* text) const;
    const nb::list& texts() const { return texts_; }
    std::span<const std::int64_t> counts() const { return counts_; }
    // Whether pandas counts these texts in Arrow integers (sorted as Arrow
    // sorts) rather than numpy ones.
    bool arrow_counts() const { return arrow_counts_; }

  private:
    friend bool read_objects(nb::handle, nb::handle, nb::handle, Py_ssize_t, Factorisation&);
    friend bool read_categories(nb::handle, nb::handle, nb::handle, Py_ssize_t, Factorisation&);
    friend bool read_arrow_texts(nb::handle, nb::handle, nb::handle, Py_ssize_t, Factorisation&);
    enum class Source : std::uint8_t { none, objects, categories, arrow };

    using Span = std::pair<const char*, std::int64_t>;
    template <class Equal> std::int32_t find_with(std::uint64_t hash, Equal&& equal) const;
    std::int32_t find(PyObject* text, std::uint64_t hash) const;
    std::int32_t find(Span text, std::uint64_t hash) const;
    std::int32_t add(PyObject* text, std::uint64_t hash);
    std::int32_t add(Span text, std::uint64_t hash);
    std::int32_t add_code(std::uint64_t hash);
    void place(std::int32_t code);
    template <class Record> bool build_rows(Record&& record);
    template <class Record> bool build_arrow(Record&& record);
    template <class Record> bool build_objects(Record&& record);
    template <class T> bool build_tallies(const kn::Column& targets);
    void let_go() noexcept;

    Source source_ = Source::none;
    Py_ssize_t rows_ = 0;
    nb::object array_; // the object array or the codes' owner
    const char* base_ = nullptr;
    Py_ssize_t stride_ = 0;
    nb::object na_; // pandas.NA
    // objects: every object the array referenced, owned (at least once)
    std::vector<PyObject*> owned_;
    // categories: the codes
    NumericColumn category_codes_;
    // Arrow: the chunks, and each text's UTF-8 bytes until finished
    std::shared_ptr<ArrowChunks> arrow_;
    std::vector<Span> spans_;
    bool arrow_counts_ = false;
    kn::Pages<std::int32_t> object_codes_;
    // the target tallied while building, and its tallies
    kn::Column tally_target_;
    bool tallies_ = false, tallied_ = false;
    kn::Tally null_tally_;
    std::vector<kn::Tally> code_tallies_;
    kn::Column codes_;
    // the texts, first occurrences (owned through owned_ or texts_)
    std::vector<PyObject*> firsts_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::int64_t> counts_;
    std::vector<std::int32_t> slots_;
    nb::list texts_;
};

// Rows and events of each code of `factorisation`, into per_code.
bool tally_codes(const Factorisation& factorisation, const NumericColumn& targets,
                 kn::Tally& null_bin, std::vector<kn::Tally>& per_code);

} // namespace builder
