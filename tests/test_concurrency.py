"""Monitoring statistics when the frame changes under them: a replaced step
that drops rows, the columns binned on several threads, and other threads
writing into the frame meanwhile. Any Python result or exception is fine
under a racing writer; a crash, a hang or a sanitizer report is not."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest

from test_monitoring import NUMERICAL, TEXTS, Frame, outcome, random_frame, same

# Frames at least this long have their numerical columns binned ahead on a
# pool of threads by get_monitoring_data.
POOLED_ROWS = 60_000


def _dropping_frame():
    head = pd.DataFrame({
        "c": [None, None, "x", "x", "x", "y", "y", "y", "z", "z"],
        "v": [np.nan, np.nan, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 3.0, 3.0],
        "t": [1, 1, 0, 0, 0, 1, 1, 1, 0, 0],
    })
    rest = pd.DataFrame({"c": ["x", "y", "z", None] * 600, "v": [1.0, 2.0, 3.0, np.nan] * 600, "t": [1, 0] * 1200})
    return pd.concat([head, rest], ignore_index=True)


def _dropping_builder(builder_module, data, step):
    """A builder whose statistics step, a property, first drops all rows but
    ten and then hands out the module's own method."""
    own = getattr(builder_module.PredictiveModelBuilder, step)

    def fetch(self):
        if len(data) > 10:
            data.drop(index=data.index[10:], inplace=True)
        return own.__get__(self)

    return type("Dropping", (builder_module.PredictiveModelBuilder,), {step: property(fetch)})()


@pytest.mark.parametrize("binner, step, column, expected", [
    ("create_categorical_attribute_binning", "_get_categorical_bin_frequency_and_target_rate", "c",
     [(0, 0), (0.2, 1.0), (0.3, 0.0), (0.3, 1.0), (0.2, 0.0)]),
    ("create_numerical_attribute_binning", "_get_numerical_bin_frequency_and_target_rate", "v",
     [(0.0, 0.0), (0.2, 1.0), (0.3, 0.0), (0.3, 1.0), (0.2, 0.0), (0.0, 0.0)]),
])
def test_rows_dropped_by_a_replaced_step_are_seen_by_the_statistics(builder_module, binner, step, column, expected):
    data = _dropping_frame()
    binning = getattr(_dropping_builder(builder_module, data, step), binner)(data, column, "t")
    assert [(b.frequency, b.target_rate) for b in binning.attribute_binning] == expected


@pytest.fixture(scope="module")
def pooled_frame():
    return random_frame(np.random.default_rng(7), n=POOLED_ROWS)


@pytest.mark.parametrize("target", ["y", "y_float", "y_bool", "y_object", "y_Int64"])
def test_pooled_columns_agree_with_the_pandas_steps(builder, logs, pooled_frame, target):
    attributes = NUMERICAL + TEXTS + ["missing", "normal"]
    for call in (
        lambda frame: builder.get_monitoring_data(frame, attributes, target, "lognormal"),
        lambda frame: builder.get_monitoring_data_old(frame, attributes, target),
    ):
        fast, *fast_messages = outcome(lambda: call(pooled_frame), logs)
        slow, *slow_messages = outcome(lambda: call(Frame(pooled_frame)), logs)
        same(fast, slow)
        assert fast_messages == slow_messages


def test_a_replaced_binner_gets_its_calls_in_order_and_the_pooled_results(builder_module, pooled_frame):
    seen = []

    class Recording(builder_module.PredictiveModelBuilder):
        def create_numerical_attribute_binning(self, **kwargs):
            seen.append((kwargs["col_attribute"], kwargs.get("n_bins")))
            return super().create_numerical_attribute_binning(**kwargs)

    result = Recording().get_monitoring_data(pooled_frame, ["normal", "few", "i64"], "y", "lognormal")
    assert seen == [("normal", None), ("few", None), ("i64", None), ("lognormal", 10)]
    plain = builder_module.PredictiveModelBuilder().get_monitoring_data(pooled_frame, ["normal", "few", "i64"], "y", "lognormal")
    same(result, plain)


@pytest.mark.parametrize("replaced", ["binner", "module name"])
def test_a_frame_changed_between_columns_is_seen(builder_module, monkeypatch, replaced):
    """Binning one column replaces the next one: what was computed ahead for
    it must not hide that."""
    n = POOLED_ROWS
    data = pd.DataFrame({"a": np.arange(n) % 13 + 0.5, "b": np.arange(n) % 17 + 0.5, "y": np.arange(n) % 2})
    rewritten = []

    def rewrite_once():
        if not rewritten:
            rewritten.append(True)
            data["b"] = data["b"] * 2

    builder = builder_module.PredictiveModelBuilder()
    if replaced == "binner":
        class Rewriting(builder_module.PredictiveModelBuilder):
            def create_numerical_attribute_binning(self, **kwargs):
                result = super().create_numerical_attribute_binning(**kwargs)
                rewrite_once()
                return result
        builder = Rewriting()
    else:
        formatting = builder_module.get_number_formatting

        def formatting_that_rewrites(value):
            rewrite_once()
            return formatting(value)
        monkeypatch.setattr(builder_module, "get_number_formatting", formatting_that_rewrites)
    result = builder.get_monitoring_data(data, ["a", "b"], "y")
    same(result["binning"][1], builder_module.PredictiveModelBuilder().create_numerical_attribute_binning(data, "b", "y"))


def test_threads_binning_their_own_frames_get_what_one_thread_gets(builder_module):
    frames = [random_frame(np.random.default_rng(seed), n=POOLED_ROWS) for seed in (1, 2, 3)]
    attributes = NUMERICAL + ["text"]
    builder = builder_module.PredictiveModelBuilder()
    expected = [builder.get_monitoring_data(frame, attributes, "y", "lognormal") for frame in frames]
    results = [None] * len(frames)

    def bin_frame(i):
        for _ in range(3):
            results[i] = builder.get_monitoring_data(frames[i], attributes, "y", "lognormal")

    threads = [threading.Thread(target=bin_frame, args=(i,)) for i in range(len(frames))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result, want in zip(results, expected):
        same(result, want)


STRESS = textwrap.dedent(r"""
    import sys, threading, time
    import numpy as np, pandas as pd
    from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
    import structlog
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())

    n = int(sys.argv[1]); seconds = float(sys.argv[2])
    rng = np.random.default_rng(0)
    data = pd.DataFrame({
        "i": np.arange(n) % 1000, "f": rng.normal(size=n), "z": rng.choice([0.0, -0.0, 1.0, np.inf], n),
        "b": rng.random(n) < 0.5, "t": rng.choice(["a", "b", None], n).astype(object),
        "y": np.arange(n) % 2,
    })
    # nullable, category and Arrow columns
    data["m"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.normal(size=n)), dtype="Float64")
    data["c"] = data["t"].astype("category")
    data["s"] = data["t"].astype("string[pyarrow]")
    stop = time.monotonic() + seconds
    # pandas itself does not survive two threads writing one frame at once:
    # the writers take turns, and race only with the builder's reads
    turn = threading.Lock()

    def write(r):
        row = int(r.integers(0, n))
        what = int(r.integers(0, 9))
        if what == 0:
            data.loc[n - 1, "i"] = int(r.choice([10**9, -10**9, 999]))
        elif what == 1:
            data.loc[row, "f"] = float(r.choice([np.nan, np.inf, -np.inf, -0.0, 1e300]))
        elif what == 2:
            data.loc[row, "y"] = int(r.integers(0, 3))
        elif what == 3:
            data.loc[row, "t"] = r.choice(["a", "c", None])
        elif what == 4:
            data.drop(index=data.index[-1:], inplace=True)
            data.loc[n - 1] = [1, 0.5, 0.0, True, "a", 1, 0.5, "a", "a"]
        elif what == 5:
            data["z"] = data["z"].to_numpy()[::-1].copy()
        elif what == 6:
            data.loc[row, "m"] = r.choice([None, np.nan, 2.5])
        elif what == 7:
            data.loc[row, "c"] = r.choice(["a", "b", None])
        else:
            data.loc[row, "s"] = r.choice(["a", "c", None])

    def writer(k):
        r = np.random.default_rng(k)
        while time.monotonic() < stop:
            try:
                with turn:
                    write(r)
            except Exception:
                pass

    def reader():
        other = PredictiveModelBuilder()
        while time.monotonic() < stop:
            try:
                other.get_monitoring_data(data, ["f", "t", "i", "m", "s"], "y")
            except Exception:
                pass

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(3)]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    builder = PredictiveModelBuilder()
    calls = [
        lambda: builder.get_monitoring_data(data, ["i", "f", "z", "b", "t", "m", "c", "s"], "y", "f"),
        lambda: builder.get_monitoring_data_old(data, ["i", "f", "z", "b", "t", "m", "c", "s"], "y"),
        lambda: builder.create_numerical_attribute_binning(data, "i", "y"),
        lambda: builder.create_numerical_attribute_binning(data, "f", "y"),
        lambda: builder.create_numerical_attribute_binning_uxupto5_5_2(data, "z", "y"),
        lambda: builder.create_categorical_attribute_binning(data, "t", "y"),
        lambda: builder.create_categorical_attribute_binning_uxupto5_5_2(data, "t", "y"),
    ]
    done = 0
    while time.monotonic() < stop:
        try:
            calls[done % len(calls)]()
        except Exception:
            pass
        done += 1
    for t in threads:
        t.join()
    print("calls", done)
""")


def test_concurrent_writers_neither_crash_nor_hang(tmp_path):
    script = tmp_path / "stress.py"
    script.write_text(STRESS)
    seconds = 4.0
    try:
        run = subprocess.run([sys.executable, str(script), str(POOLED_ROWS * 2), str(seconds)],
                             capture_output=True, text=True, timeout=seconds * 30 + 60, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the stress run hung")
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stderr[-4000:]}"
    assert run.stdout.startswith("calls")
