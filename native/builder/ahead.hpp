// Statistics computed ahead, on several threads.
//
// get_monitoring_data knows every column it will bin before the first binner
// runs. Where the binners and their statistics are this module's own, it has
// the kernels find each numerical column's edges and tallies, and each text
// column's factorisation and tallies, at once, one column per task on a
// bounded pool of threads, and then makes its calls, in attribute order, as
// ever: each binner, finding its column computed ahead, turns those results
// into the same edges, records and log lines that it would compute itself.
// An entry answers only the call it was made for: the same frame, column,
// target and number of bins, with the same buffers still behind the
// columns; anything else is computed as usual.
#pragma once

#include "builder/columns.hpp"

#include <semaphore>

namespace builder {

// A count argument within what the kernels are built for.
std::optional<std::int64_t> small_count(nb::handle value);

// numpy.linspace(0, 100, n_bins + 1), and the same as doubles (empty where
// numpy does not give a float64 array of that length).
nb::object percentile_points(nb::handle numpy, nb::handle n_bins);
std::vector<double> percentile_point_values(nb::handle numpy, std::int64_t n_bins);

// What the kernels say of a numerical column's edges: its distinct values
// when there are at most n_bins (null rows counting as one value, as
// pandas' unique() does), else its percentiles at `points`.
struct EdgeValues {
    bool distinct_case = false;
    std::vector<kn::Scalar> distinct; // in order of first occurrence
    bool exact = false;               // percentiles the kernel vouches for
    kn::Percentiles percentiles;
};
// Without the GIL. False where the kernels cannot read the column (a masked
// column holding NaN, no memory); `copies` bounds the private copies of the
// valid values of masked or chunked columns made at once.
bool edge_values(const NumericColumn& values, std::int64_t n_bins, std::span<const double> points,
                 std::counting_semaphore<>* copies, EdgeValues& out) noexcept;

// What the kernels found for one numerical column, computed without the GIL.
struct NumericalAhead {
    // the call it answers
    PyObject* data = nullptr; // identity only
    nb::object col_attribute, col_target;
    std::int64_t n_bins = 0;
    Py_ssize_t rows = 0;
    NumericColumn values, targets;
    std::vector<double> points; // of the percentile case
    // found
    bool done = false; // the kernels ran to the end
    EdgeValues found;
    bool tallied = false; // tallies of `edges`
    std::vector<double> edges;
    kn::Tally null_bin;
    std::vector<kn::Tally> bins;
};

// What was found for one text column: its factorisation (without the row
// codes once its rows are tallied) and its tallies.
struct CategoricalAhead {
    PyObject* data = nullptr; // identity only
    nb::object col_attribute, col_target;
    Py_ssize_t rows = 0;
    Factorisation factorisation;
    NumericColumn targets;
    bool holds_slot = false; // of the texts whose row codes are held at once
    bool tallied = false;
    kn::Tally null_bin;
    std::vector<kn::Tally> per_code;
};

// The entries of the get_monitoring_data call running on this thread.
struct Ahead {
    std::vector<std::unique_ptr<NumericalAhead>> numerical;
    std::vector<std::unique_ptr<CategoricalAhead>> categorical;
};

// Computes ahead the columns that a get_monitoring_data call (its arguments
// in `c`, binning `binning`) will bin through `binner` (numerical) and
// `categorical_binner`, where that changes nothing but the time. An
// Exception on the way leaves everything to be computed in the calls, which
// then meet it in their turn; anything else propagates, the pool joined.
void compute_ahead_for(Call& c, nb::handle binning, const char* binner, rt::Body binner_body,
                       const char* categorical_binner, rt::Body categorical_body,
                       bool with_output, Ahead& ahead);

// Makes `ahead` the entries of this thread's call while it lives.
class AheadScope {
  public:
    explicit AheadScope(Ahead* ahead);
    ~AheadScope();
    AheadScope(const AheadScope&) = delete;
    AheadScope& operator=(const AheadScope&) = delete;

  private:
    Ahead* previous_;
};

// The entry computed ahead for a binner's call, when one answers it.
const NumericalAhead* find_ahead(nb::handle numpy, nb::handle data, nb::handle col_attribute,
                                 nb::handle col_target, nb::handle n_bins);
const CategoricalAhead* find_categorical_ahead(nb::handle data, nb::handle col_attribute,
                                               nb::handle col_target);

} // namespace builder
