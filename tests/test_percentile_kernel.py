"""Numerical edges from percentiles: the compiled path against the literal
numpy steps, on columns with infinities, signed zeros and heavy ties, and
under threads that write into the column meanwhile."""

import math
import os
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

INF = math.inf


class Frame(pd.DataFrame):
    """A DataFrame subclass: its binnings take the general pandas steps."""

    @property
    def _constructor(self):
        return Frame


def literal_edges(data, n_bins):
    """The edge computation as written: percentiles of the non-null values,
    numpy.unique, infinite ends."""
    values = data[data.x.notnull()].x
    edges = list(np.unique(np.percentile(values, np.linspace(0, 100, n_bins + 1))))
    edges[0] = -np.inf
    edges[-1] = np.inf
    return edges


def bits(value):
    return struct.pack("<d", float(value))


def assert_same_edges(got, want):
    assert [type(e) for e in got] == [type(e) for e in want]
    assert [bits(e) for e in got] == [bits(e) for e in want], f"{got} != {want}"


def recorded(call):
    """Result and the warnings of one call, with where they were issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


def edges_of(binning):
    bins = binning.attribute_binning[2:]
    return [bins[0].lower_bound] + [b.upper_bound for b in bins] if bins else []


def statistics(binning):
    return [(b.lower_bound, b.upper_bound, b.frequency, b.target_rate, b.name) for b in binning.attribute_binning]


def same_statistics(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x[4] == y[4]
        for u, v in zip(x[:4], y[:4]):
            assert type(u) is type(v)
            if isinstance(u, float):
                assert bits(u) == bits(v) or (u != u and v != v)
            else:
                assert u == v


def with_target(x):
    x = np.asarray(x)
    return pd.DataFrame({"x": x, "y": np.arange(len(x)) % 3 == 0})


rng = np.random.default_rng(7)
BIG = 200_000
spread = rng.normal(size=BIG)

COLUMNS = {
    "minus zero only": [-0.0, -0.0, 1.0, 2.0, -0.0, 3.0, np.nan, 4.0],
    "minus zero result": [-0.0] * 6 + [1.0, 2.0],
    "both zeros apart from the ranks": [-0.0, 0.0] + list(range(1, 40)),
    "both zeros at the ranks": [-0.0, 0.0, 0.0, -0.0, 0.0, -0.0, 1.0, -1.0],
    "one plus inf": [1.0, 2.0, 3.0, 4.0, 5.0, INF, np.nan],
    "many plus inf": [1.0, 2.0, 3.0] + [INF] * 10,
    "one minus inf": [-INF, 1.0, 2.0, 3.0, 4.0, 5.0],
    "many minus inf": [-INF] * 10 + [1.0, 2.0, 3.0],
    "both infinities": [-INF, -INF, 0.5, 1.5, 2.5, INF, INF, np.nan],
    "all infinite": [-INF, INF, INF, -INF, INF],
    "huge values": [-1e308, 1e308, 0.0, 1.0, 2.0, -1e308, 1e308],
    "subnormal": [5e-324, 1e-320, 0.0, 1e-310, 2.0],
    "float32 with inf and minus zero": np.array([-0.0, 1.5, INF, 2.5, -INF, 3.0, np.nan], dtype=np.float32),
    "int64": np.arange(50) % 17,
    "int64 extremes": np.array([-(2**63), 2**63 - 1, 0, 5, -5, 2**62], dtype=np.int64),
    "int8": np.array([-128, 127, 0, 1, 2, 3, -7], dtype=np.int8),
    "uint64": np.array([0, 2**64 - 1, 2**63, 1, 2, 3], dtype=np.uint64),
    "tiny": [1.0, 2.0, 3.0],
    "large spread": spread,
    "large with infinities and minus zeros": np.where(rng.random(BIG) < 0.05, rng.choice([-INF, INF, -0.0], BIG), spread),
    "large heavy tie": np.where(rng.random(BIG) < 0.9, 2.5, spread),
    "large narrow range": 1000 + rng.random(BIG) * 1e-9,
    "large integers, wide range": rng.integers(-(2**62), 2**62, BIG),
    "large integers, few values": rng.integers(0, 1000, BIG),
}
# rank cases where the kernel gives no answer of its own: numpy's sort or
# partition picks among equal zeros
UNDETERMINED = {"both zeros at the ranks"}


def percentile_cases(names, bin_counts):
    """(column, n_bins) where the edges come from percentiles: more distinct
    values than bins."""
    return [(name, n) for name in names for n in bin_counts if len(pd.unique(np.asarray(COLUMNS[name]))) > n]


@pytest.mark.parametrize("name, n_bins", percentile_cases(COLUMNS, [1, 3, 7, 40]))
def test_edges_and_statistics_match_the_literal_steps(builder, name, n_bins):
    data = with_target(COLUMNS[name])
    got, got_warnings = recorded(lambda: builder.create_numerical_attribute_binning(data, "x", "y", n_bins))
    want, want_warnings = recorded(lambda: literal_edges(data, n_bins))
    assert got_warnings == want_warnings
    assert_same_edges(edges_of(got), want if len(want) > 1 else [])
    general, general_warnings = recorded(lambda: builder.create_numerical_attribute_binning(Frame(data), "x", "y", n_bins))
    assert general_warnings == want_warnings
    same_statistics(statistics(got), statistics(general))
    old, _ = recorded(lambda: builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", n_bins))
    assert_same_edges(old["bins"], [-np.inf] + want[1:-1] + [np.inf])


@pytest.mark.parametrize("name, n_bins", percentile_cases(sorted(set(COLUMNS) - UNDETERMINED), [2, 7]))
def test_the_kernel_answers_without_numpy_percentile(builder, monkeypatch, name, n_bins):
    data = with_target(COLUMNS[name])

    def refuse(*args, **kwargs):
        raise AssertionError("numpy.percentile called")

    monkeypatch.setattr(np, "percentile", refuse)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        builder.create_numerical_attribute_binning(data, "x", "y", n_bins)


@pytest.mark.parametrize(
    "values, q, expected",
    [
        # previous == next == inf: inf - inf is nan, and nan stays
        ([1.0, 2.0, INF], 100, math.nan),
        ([-INF, 1.0, 2.0], 0, math.nan),
        # one infinite neighbour: the weighted difference is infinite
        ([1.0, 2.0, INF, INF], 40, INF),
        # ... unless the second form subtracts it from inf
        ([1.0, 2.0, INF, INF], 50, math.nan),
        # the second form, b - diff * (1 - t), keeps -0.0
        ([-0.0, -0.0, 1.0], 25, -0.0),
        ([-0.0, -0.0, 1.0], 0, 0.0),
    ],
)
def test_numpy_facts_the_kernel_relies_on(values, q, expected):
    with np.errstate(invalid="ignore"):
        result = float(np.percentile(np.array(values), q))
    assert bits(result) == bits(expected) or (result != result and expected != expected)


def test_warnings_of_the_interpolation_come_from_numpy(builder):
    data = with_target([1.0, 2.0, 3.0, INF, INF, INF, -INF, -1e308, 1e308])
    _, caught = recorded(lambda: builder.create_numerical_attribute_binning(data, "x", "y", 3))
    assert caught and all(w[0] is RuntimeWarning and "numpy" in w[2] for w in caught)
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError):
            builder.create_numerical_attribute_binning(data, "x", "y", 3)


# several crowded buckets at once: gathers too large for the shared budget
# of small ones, and many ranks in one bucket
def clustered(n, bases):
    base = rng.choice(bases, n)
    return base * (1 + rng.random(n) * 1e-3)


@pytest.mark.parametrize(
    "x, n_bins",
    [
        (clustered(450_000, [1.0, 2.0, 4.0, 8.0, 16.0, 32.0]), 12),
        (clustered(300_000, [1.0, -3.0]), 500),
        (np.where(rng.random(300_000) < 0.5, 7.0, clustered(300_000, [7.0])), 9),
        (rng.normal(size=300_000), 300),
    ],
    ids=["six heavy buckets", "many ranks in two buckets", "tie inside a heavy bucket", "many ranks"],
)
def test_large_buckets(builder, x, n_bins):
    data = with_target(x)
    assert len(data.x.unique()) > n_bins  # the percentile case
    got = builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", n_bins)["bins"]
    want = literal_edges(data, n_bins)
    assert_same_edges(got, [-np.inf] + want[1:-1] + [np.inf])


SPECIAL = [-INF, -1e308, -2.5, -1.0, -0.0, 0.0, 5e-324, 1.0, 2.5, 1e308, INF, math.nan]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    values=st.lists(st.sampled_from(SPECIAL) | st.floats(allow_nan=False), min_size=1, max_size=40),
    n_bins=st.integers(1, 9),
    float32=st.booleans(),
)
def test_any_small_column(builder, values, n_bins, float32):
    with np.errstate(over="ignore"):  # huge values become infinite in float32
        x = np.array(values, dtype=np.float32 if float32 else np.float64)
    data = with_target(x)
    if len(data.x.unique()) <= n_bins:
        return
    got, got_warnings = recorded(lambda: builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", n_bins))
    want, want_warnings = recorded(lambda: literal_edges(data, n_bins))
    assert got_warnings == want_warnings
    assert_same_edges(got["bins"], [-np.inf] + want[1:-1] + [np.inf])


def runs_apart(code, timeout):
    """Runs `code` in an interpreter of its own, which must print "done"."""
    done = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "done"


# ---- columns built against the kernel's bucketing: all keys in one bucket
# of the first pass, a run of one value between two inner percentile ranks
# and neighbours a few ulps (or units) away on both sides. Run apart: a fault
# here used to end the process.

CROWDED = """
import numpy as np, pandas as pd, structlog, logging
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(logging.ERROR))

def column(n, k=3, margin=1000, seed=1):
    q = np.linspace(0, 100, 8) / 100
    prev = np.floor((n - 1) * q).astype(np.int64); nxt = prev + 1
    pivot = 1.0 + (int(0.02 * 2**20) + 0.5) * 2.0**-20
    rng = np.random.default_rng(seed)
    a, b = int(prev[k]) - margin, int(nxt[k + 1]) + margin
    s = np.empty(n)
    s[:a] = np.sort(1.0 + rng.random(a) * 0.01)
    low_end = int(nxt[k]) + 1
    s[a:low_end] = pivot - np.arange(low_end - a, 0, -1) * 2.0**-40
    s[low_end:int(prev[k + 1]) + 1] = pivot
    s[int(prev[k + 1]) + 1:b] = pivot + np.arange(1, b - int(prev[k + 1])) * 2.0**-40
    s[b:] = np.sort(1.025 + rng.random(n - b) * 0.005)
    v = s[rng.permutation(n)]
    at = int(np.flatnonzero(v == pivot)[0]); v[[0, at]] = v[[at, 0]]
    return v

x = column({n}, margin={margin})
if {integers}:
    x = np.round((x - 1) * 2**40).astype(np.int64)
    if {outliers}:
        x[1], x[2] = -2**41, 2**41
data = pd.DataFrame({{"x": x, "t": np.arange(len(x)) % 2}})
binning = PredictiveModelBuilder().create_numerical_attribute_binning(data, "x", "t")
got = [b.upper_bound for b in binning.attribute_binning[2:]][:-1]
want = list(np.unique(np.percentile(x, np.linspace(0, 100, 8))))[1:-1]
assert [float(e).hex() for e in got] == [float(e).hex() for e in want], (got, want)
print("done")
"""


@pytest.mark.parametrize(
    "n, margin, integers, outliers",
    [
        (131_071, 1000, False, False),
        (400_000, 1000, False, False),
        (70_000, 20_000, False, False),
        (70_000, 20_000, True, False),
        (400_000, 1000, True, True),
    ],
    ids=["floats", "longer floats", "wider margin", "integers", "integers with outliers"],
)
def test_columns_crowded_into_one_bucket(n, margin, integers, outliers):
    runs_apart(CROWDED.format(n=n, margin=margin, integers=integers, outliers=outliers), timeout=120)


# ---- threads writing into the column while the binner reads it

STRESS = """
import sys, threading, time
import numpy as np, pandas as pd
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
import structlog, logging
structlog.configure(wrapper_class=structlog.make_filtering_bound_logger(logging.ERROR))
sys.setswitchinterval(1e-4)  # hand the interpreter over often: more interleavings

n = {n}
values = {values}
data = pd.DataFrame({{"x": values, "y": np.arange(n) % 2}}, copy=False)
cells = {cells}
stop = False

def by_loc():
    while not stop:
        for cell in cells:
            data.loc[n - 1, "x"] = cell

def in_place():
    # straight into the buffer the binner reads, in bursts
    rng = np.random.default_rng(0)
    while not stop:
        for cell in cells:
            values[int(rng.integers(0, n))] = cell
            values[n // 2] = cell
        time.sleep(float(rng.choice([0, 0.001, 0.003])))

threads = [threading.Thread(target=by_loc), threading.Thread(target=in_place)]
for thread in threads:
    thread.start()
builder = PredictiveModelBuilder()
try:
    for i in range({rounds}):
        for call in (builder.create_numerical_attribute_binning, builder.create_numerical_attribute_binning_uxupto5_5_2):
            try:
                call(data, "x", "y", [3, 7, 40][i % 3])
            except Exception:
                pass  # any Python outcome is fine
finally:
    stop = True
    for thread in threads:
        thread.join()
print("done")
"""


@pytest.mark.parametrize(
    "values, cells",
    [
        ("np.arange(n) % 1000", "[10**9, 999, -(2**62), 0]"),
        ("np.random.default_rng(1).normal(size=n)", "[np.nan, np.inf, -np.inf, -0.0, 0.0, 1e308, -1e308, 5e-324, 0.5]"),
        ("np.where(np.arange(n) % 10 == 0, np.random.default_rng(2).normal(size=n), 2.5)", "[np.nan, np.inf, 2.5, -0.0, 1e300]"),
        ("np.random.default_rng(3).normal(size=n).astype(np.float32)", "[np.nan, np.inf, -np.inf, -0.0, 3e38]"),
    ],
    ids=["integers", "floats", "heavy tie", "float32"],
)
def test_racing_writers_neither_crash_nor_hang(values, cells):
    runs_apart(textwrap.dedent(STRESS.format(n=200_000, values=values, cells=cells, rounds=30)), timeout=300)


@pytest.mark.parametrize("index", [
    None,
    [3, 1, 2, 0, 3, 1, 2, 0, 5, 5, 4, 4],  # repeated labels, in any order
    list("lkjihgfedcba"),
    pd.MultiIndex.from_arrays([[1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6], list("abababababab")]),
])
def test_numpy_on_the_column_alone_selects_what_the_frame_selection_does(builder, monkeypatch, index):
    """Where the kernel cannot vouch (the median among zeros of both signs),
    the non-null values are taken from the column alone; whatever the index,
    they are those of the frame's rows, and the frame is not copied."""
    x = np.array([-0.0, 0.0, 0.0, np.nan, -0.0, 0.0, -0.0, 1.0, 2.0, 3.0, -1.0, -0.0])
    data = pd.DataFrame({"x": x, "w": np.arange(12.0), "y": [1, 0] * 6})
    if index is not None:
        data.index = index
    want, want_warnings = recorded(lambda: literal_edges(data, 3))
    frame_rows = pd.DataFrame.__getitem__

    def no_frame_selection(frame, key):
        assert not isinstance(key, pd.Series), "the frame's rows were selected"
        return frame_rows(frame, key)

    percentile, calls = np.percentile, []

    def counted_percentile(*args, **kwargs):
        calls.append(len(args[0]))
        return percentile(*args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "__getitem__", no_frame_selection)
    monkeypatch.setattr(np, "percentile", counted_percentile)
    got, got_warnings = recorded(lambda: builder.create_numerical_attribute_binning(data, "x", "y", 3))
    assert calls == [11]  # numpy on the eleven non-null values
    assert got_warnings == want_warnings
    assert_same_edges(edges_of(got), want)
