#include "builder/ahead.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <latch>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace builder {

std::optional<std::int64_t> small_count(nb::handle value) {
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) rt::raise_current();
    if (overflow || count < 1 || count > (1ll << 24)) return std::nullopt;
    return count;
}

nb::object percentile_points(nb::handle numpy, nb::handle n_bins) {
    return numpy.attr("linspace")(
        0, 100, nb::steal(rt::checked(PyNumber_Add(n_bins.ptr(), nb::int_(1).ptr()))));
}

std::vector<double> percentile_point_values(nb::handle numpy, std::int64_t n_bins) {
    std::vector<double> points;
    NumericColumn view;
    if (!view.open_array(percentile_points(numpy, nb::int_(n_bins)), n_bins + 1) ||
        view.column().kind != kn::Kind::f64)
        return points;
    for (std::int64_t i = 0; i <= n_bins; ++i)
        points.push_back(kn::scalar_at(view.column(), i).real);
    return points;
}

namespace {

// A slot of a counting semaphore, held while it lives (none without one).
class Slot {
  public:
    explicit Slot(std::counting_semaphore<>* semaphore) : semaphore_(semaphore) {
        if (semaphore_) semaphore_->acquire();
    }
    ~Slot() {
        if (semaphore_) semaphore_->release();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::counting_semaphore<>* semaphore_;
};

} // namespace

bool edge_values(const NumericColumn& values, std::int64_t n_bins, std::span<const double> points,
                 std::counting_semaphore<>* copies, EdgeValues& out) noexcept {
    try {
        // A masked column's valid values, copied: NaN in the copy means
        // nothing, and the null rows count as one more distinct value.
        // (Nullable floats whose null rows hold NaN read as they are.)
        std::optional<Slot> slot;
        kn::Pages<std::byte> copy;
        kn::Column column = values.column();
        std::int64_t null_rows = 0;
        if (values.pieces().size() != 1 ||
            (values.masked() && !kn::nulls_hold_nan(values.pieces().front()))) {
            slot.emplace(copies);
            if (!kn::valid_values(values.pieces(), copy, column, null_rows)) return false;
        }
        kn::Distinct distinct = kn::distinct_values(column, n_bins);
        if (!distinct.vouched) return false;
        if (distinct.count + (null_rows > 0 ? 1 : 0) <= n_bins) {
            out.distinct_case = true;
            out.distinct = std::move(distinct.first_values);
            return true;
        }
        if (points.empty()) return false;
        out.exact = kn::percentiles(column, points, out.percentiles);
        return true;
    } catch (...) {
        return false; // out of memory: computed as usual
    }
}

namespace {

bool strictly_ascending(std::span<const double> edges) {
    for (std::size_t i = 1; i < edges.size(); ++i)
        if (!(edges[i - 1] < edges[i])) return false;
    return true;
}

// The target's events, a byte per row, made once for all of a call's
// tallies (each then reads an eighth of an int64 target's bytes). Tasks wait
// for them before tallying; none: each tallies the target itself.
class Events {
  public:
    // Made by one thread (without the GIL) while the pool starts its tasks.
    void make(const NumericColumn& target) noexcept {
        try {
            if (target.pieces().size() == 1)
                made_ = kn::event_bytes(target.column(), target.nulls(), buffer_, events_);
        } catch (...) {
            made_ = false; // out of memory: each task tallies the target
        }
        done_.count_down();
    }
    void skip() noexcept { done_.count_down(); }
    const kn::Column* wait() const {
        done_.wait();
        return made_ ? &events_ : nullptr;
    }

  private:
    mutable std::latch done_{1};
    bool made_ = false;
    kn::Pages<std::uint8_t> buffer_;
    kn::Column events_;
};

// The kernels' part of one column: edges as numerical_edges finds them, then
// the tallies as NumericalBins::tally makes them. Runs without the GIL.
void compute_ahead(NumericalAhead& a, std::counting_semaphore<>* copies,
                   const Events& events) noexcept {
    try {
        const kn::Kind kind = a.values.column().kind;
        constexpr double inf = std::numeric_limits<double>::infinity();
        if (!edge_values(a.values, a.n_bins, a.points, copies, a.found)) return;
        if (a.found.distinct_case) {
            std::vector<double> inner;
            bool comparable = true;
            for (const kn::Scalar& found : a.found.distinct) {
                const std::optional<double> value = comparable_scalar(found, kind);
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
            // The edges the binner will build from these values (after numpy's
            // own interpolation step where that may warn: the same values).
            std::vector<double> unique = a.found.percentiles.values;
            if (a.found.exact && kn::unique_sorted(unique) && !unique.empty()) {
                a.edges = std::move(unique);
                a.edges.front() = -inf;
                a.edges.back() = inf;
            }
        }
        if (!a.edges.empty() && strictly_ascending(a.edges)) {
            if (const kn::Column* made = events.wait())
                a.tallied = tally_column(a.values, *made, {}, a.edges, a.null_bin, a.bins);
            else
                a.tallied = tally_column(a.values, a.targets, a.edges, a.null_bin, a.bins);
        }
        a.done = true;
    } catch (...) {
        a.done = false; // out of memory: computed as usual
    }
}

// A text column's factorisation, made from what was read of it, and its
// tallies. Runs without the GIL.
void factorise_ahead(CategoricalAhead& a) noexcept {
    if (!a.factorisation.build()) return;
    try {
        if (a.factorisation.tallied()) {
            a.null_bin = a.factorisation.null_tally();
            a.per_code = a.factorisation.code_tallies();
            a.tallied = true;
        } else {
            a.tallied = tally_codes(a.factorisation, a.targets, a.null_bin, a.per_code);
        }
    } catch (...) {
        a.tallied = false;
    }
    a.factorisation.drop_codes();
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

// Frames shorter than this are computed ahead on the calling thread alone:
// below it starting threads costs what they save (bench/bench_threshold.py).
constexpr Py_ssize_t pool_min_rows = 2'000;

// Private copies of a masked or chunked column's valid values that one call
// makes at once, whatever the number of threads.
constexpr std::ptrdiff_t copies_at_once = 2;
// Text columns factorised at once that hold their row codes (half a float
// column each) until they are tallied; an object column tallied as it is
// read holds none and needs no place.
constexpr std::ptrdiff_t texts_at_once = 4;

// Runs the numerical tasks and the text columns' factorisations on at most
// as many threads as there are cores and tasks. This thread reads each text
// column with the GIL (every object it references owned) and hands it to
// the pool, then takes tasks itself; the texts are listed with the GIL once
// all are done.
void run_ahead(Ahead& ahead, std::span<const nb::object> text_columns, Py_ssize_t rows,
               nb::handle pandas, nb::handle numpy) {
    std::vector<std::unique_ptr<NumericalAhead>>& tasks = ahead.numerical;
    std::counting_semaphore<> copies(copies_at_once), texts(texts_at_once);
    std::mutex lock;
    std::condition_variable wake;
    std::deque<CategoricalAhead*> ready; // read, some holding a slot of `texts`
    bool all_read = false;
    std::atomic<std::size_t> next{0};
    Events events; // of the target all tasks share

    auto factorise_one = [&]() noexcept {
        CategoricalAhead* task;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (ready.empty()) return false;
            task = ready.front();
            ready.pop_front();
        }
        factorise_ahead(*task);
        if (task->holds_slot) texts.release();
        return true;
    };
    auto work = [&]() noexcept {
        for (;;) {
            if (factorise_one()) continue;
            if (const std::size_t i = next.fetch_add(1); i < tasks.size()) {
                compute_ahead(*tasks[i], &copies, events);
                continue;
            }
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return !ready.empty() || all_read; });
            if (ready.empty()) return;
        }
    };
    std::vector<std::thread> pool;
    const std::size_t threads =
        rows < pool_min_rows ? 1 : std::min(available_cores(), tasks.size() + text_columns.size());
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break; // no more threads: the others and this one do the rest
        }
    }
    // All tasks' target is the label column.
    const NumericColumn* target = !tasks.empty()                ? &tasks.front()->targets
                                  : !ahead.categorical.empty() ? &ahead.categorical.front()->targets
                                                               : nullptr;
    if (target) {
        nb::gil_scoped_release release;
        events.make(*target);
    } else {
        events.skip();
    }
    const kn::Column* plain_target = events.wait();
    // The pool is joined whatever happens here.
    std::exception_ptr failed;
    try {
        for (std::size_t i = 0; i < ahead.categorical.size(); ++i) {
            CategoricalAhead& task = *ahead.categorical[i];
            // An Exception leaves the column to be computed as usual, where
            // the same error is raised in turn; anything else reaches the
            // caller now.
            const bool read = rt::guarded(
                [&] { return task.factorisation.open(text_columns[i], pandas, numpy, task.rows); },
                [](nb::python_error&) { return false; });
            if (!read) continue;
            const bool tallies =
                plain_target ? task.factorisation.tally_while_building(*plain_target)
                : task.targets.pieces().size() == 1 && !task.targets.masked() &&
                    task.factorisation.tally_while_building(task.targets.column());
            if (!tallies) {
                // a slot for this column's codes; while none is free, this
                // thread factorises a column read before
                nb::gil_scoped_release release;
                while (!texts.try_acquire())
                    if (!factorise_one()) {
                        texts.acquire();
                        break;
                    }
                task.holds_slot = true;
            }
            std::lock_guard<std::mutex> guard(lock);
            ready.push_back(&task);
            wake.notify_one();
        }
    } catch (...) {
        failed = std::current_exception();
    }
    {
        nb::gil_scoped_release release;
        {
            std::lock_guard<std::mutex> guard(lock);
            all_read = true;
        }
        wake.notify_all();
        work();
        for (std::thread& thread : pool)
            thread.join();
    }
    if (failed) std::rethrow_exception(failed);
    for (const auto& task : ahead.categorical)
        task->tallied = task->factorisation.finish() && task->tallied;
}

thread_local Ahead* current_ahead = nullptr;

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

} // namespace

AheadScope::AheadScope(Ahead* ahead) : previous_(current_ahead) { current_ahead = ahead; }
AheadScope::~AheadScope() { current_ahead = previous_; }

namespace {

// Whether the buffers behind `series` now are the ones `held` was read from.
bool same_buffer(nb::handle series, const NumericColumn& held, nb::handle pandas, nb::handle numpy,
                 Py_ssize_t rows) {
    NumericColumn now;
    return now.open(series, pandas, numpy, rows) && now.same_as(held);
}

void find_ahead_for(Call& c, nb::handle binning, const char* binner, rt::Body binner_body,
                    const char* categorical_binner, rt::Body categorical_body, bool with_output,
                    Ahead& ahead) {
    nb::handle data = c[1], attributes = c[2], label_name = c[3];
    nb::object pandas = loaded_module("pandas"), numpy = loaded_module("numpy");
    if (!pandas.is_valid() || !numpy.is_valid() || !has_exact_type(data, pandas, "DataFrame"))
        return;
    const Py_ssize_t rows = size_of(data);
    if (rows == 0 || !has_column(data, label_name)) return;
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
    std::vector<nb::object> text_columns;
    auto add_text_column = [&](nb::handle name) {
        for (const auto& known : ahead.categorical)
            if (PyUnicode_Compare(known->col_attribute.ptr(), name.ptr()) == 0) return;
        nb::object column = get_item(data, name);
        auto task = std::make_unique<CategoricalAhead>();
        if (!is_text_column(column, pandas, numpy) ||
            !task->targets.open_target(target, pandas, numpy, rows))
            return;
        task->data = data.ptr();
        task->col_attribute = nb::borrow(name);
        task->col_target = nb::borrow(label_name);
        task->rows = rows;
        ahead.categorical.push_back(std::move(task));
        text_columns.push_back(std::move(column));
    };
    auto add = [&](nb::handle name, std::int64_t n_bins) {
        if (!PyUnicode_CheckExact(name.ptr()) || !has_column(data, name)) return;
        if (categorical && n_bins == 7) add_text_column(name);
        if (!numerical || !surely_no_bins(binning, name)) return;
        for (const auto& known : ahead.numerical)
            if (known->n_bins == n_bins && PyUnicode_Compare(known->col_attribute.ptr(), name.ptr()) == 0)
                return;
        auto task = std::make_unique<NumericalAhead>();
        if (!task->values.open(get_item(data, name), pandas, numpy, rows) ||
            !task->targets.open_target(target, pandas, numpy, rows))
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
        run_ahead(ahead, text_columns, rows, pandas, numpy);
    else
        ahead = Ahead{};
}

} // namespace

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

} // namespace builder
