"""get_monitoring_data on a frame of credit-like columns (floats with NaN, a
rounded column holding -0.0, a ratio with +inf and -inf from divisions by
zero, few-level floats, ints, bools, texts), against, in one run:

- a literal pandas version of the same steps (one whole-column pandas
  operation after another, bin by bin), at 1 M rows only, with a check that
  both give identical results (values, Python types) and log lines;
- an idiomatic polars computation of the same statistics (lazy queries
  gathered with the multi-threaded collect_all; the conversion from pandas
  timed on its own);
- one numpy pass that reads every column once (a floor for any method);

at 1 M and 10 M rows: medians over several runs, their ratios, and the peak
memory each needs beyond the frame (measured in a fresh process). At 1 M rows
the same frame is measured again with the column types pandas users often
hold (texts as category, string[python] or string[pyarrow]; floats as Float64
or float64[pyarrow]; integers as Int64), each beside the plain frame and
beside polars on that frame, with a check that its results are those of the
literal steps on it.

    PYTHONPATH=src .venv/bin/python bench/bench_monitoring.py [rows [large_rows]]
"""

import ctypes
import gc
import math
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd
import structlog

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics.utils.formatting import get_number_formatting
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinCategorical,
    AttributeBinNumerical,
    AttributeBinning,
    AttributeDataType,
)

ROWS = 1_000_000
LARGE_ROWS = 10_000_000
LITERAL_RUNS = 3
RUNS = 5

logger = structlog.get_logger("bench_monitoring")


# ---- the frame


def make_frame(rows, seed=0):
    """24 attributes, the label and the model output."""
    rng = np.random.default_rng(seed)

    def holes(values, share=0.05):
        values[rng.random(rows) < share] = np.nan
        return values

    columns = {}
    for i in range(3):
        columns[f"normal_{i}"] = holes(rng.normal(loc=i, size=rows))
    for i in range(2):
        columns[f"lognormal_{i}"] = holes(rng.lognormal(sigma=0.5 + i / 2, size=rows))
    # rounded amounts: small negatives round to -0.0
    columns["rounded"] = holes(np.round(rng.normal(scale=3.0, size=rows), 1))
    # debt to income: an income of zero gives +inf or -inf
    income = rng.integers(0, 40, rows).astype(float)
    income[rng.random(rows) < 0.9] += 1
    with np.errstate(divide="ignore"):
        columns["debt_to_income"] = holes(rng.normal(loc=2.0, scale=3.0, size=rows) / income)
    for i in range(3):
        columns[f"tied_{i}"] = holes(np.where(rng.random(rows) < 0.6 + i / 10, 0.0, rng.exponential(size=rows).round(1)))
        columns[f"few_{i}"] = holes(rng.integers(0, 3 + i, rows).astype(float))
    for i, high in enumerate([100, 1_000_000, 5, 10**12]):
        columns[f"int_{i}"] = rng.integers(0, high, rows)
    for i in range(2):
        columns[f"flag_{i}"] = rng.random(rows) < 0.2 + i / 5
    for i, count in enumerate([3, 7, 12, 25, 40]):
        names = np.array([f"category_{i}_{j}" for j in range(count)], dtype=object)
        texts = names[rng.choice(count, rows, p=rng.dirichlet(np.ones(count)))]
        texts[rng.random(rows) < 0.05] = None
        columns[f"text_{i}"] = texts
    columns["label"] = (rng.random(rows) < 0.2).astype(int)
    columns["score"] = rng.random(rows)
    frame = pd.DataFrame(columns)
    assert (np.signbit(frame["rounded"]) & (frame["rounded"] == 0)).any()
    assert np.isposinf(frame["debt_to_income"]).any() and np.isneginf(frame["debt_to_income"]).any()
    return frame


ATTRIBUTES_OF = lambda frame: [c for c in frame.columns if c not in ("label", "score")]  # noqa: E731


# The same frame with other column types: (name, columns changed, new dtype).
VARIANTS = {
    "texts as category": ("text_", "category"),
    "texts as string[python]": ("text_", "string[python]"),
    "texts as string[pyarrow]": ("text_", "string[pyarrow]"),
    "floats as Float64": ("float", "Float64"),
    "floats as float64[pyarrow]": ("float", "float64[pyarrow]"),
    "integers as Int64": ("int_", "Int64"),
}


def variant_frame(frame, variant):
    if variant is None:
        return frame
    prefix, dtype = VARIANTS[variant]
    if prefix == "float":
        names = [c for c in frame.columns if frame[c].dtype == np.float64]
    else:
        names = [c for c in frame.columns if c.startswith(prefix)]
    return frame.astype({name: dtype for name in names})


# ---- the literal pandas version of the same steps


def literal_numerical_statistics(data, col_attribute, col_target, lower_bound, upper_bound):
    total_count = len(data)
    if total_count == 0:
        logger.warning(
            f"Cannot calculate bin frequency and target rate for {col_attribute}. Provided data contains no observations."
        )
        return None, None
    if lower_bound is None and upper_bound is None:
        mask_bin = data[col_attribute].isnull()
    else:
        mask_bin = (data[col_attribute] > lower_bound) & (data[col_attribute] <= upper_bound)
    bin_frequency = mask_bin.sum()
    bin_target_frequency = (mask_bin & (data[col_target] == 1)).sum()
    if bin_target_frequency == 0:
        if lower_bound is None and upper_bound is None:
            logger.info(f"Target rate for column {col_attribute} and bin 'null' is zero.")
        else:
            logger.info(f"Target rate for column {col_attribute} and bin ({lower_bound};{upper_bound}] is zero.")
        return bin_frequency / total_count, 0.0
    return bin_frequency / total_count, bin_target_frequency / bin_frequency


def literal_numerical_binning(data, col_attribute, col_target, n_bins=7, bins=None):
    if bins is None:
        if len(data[col_attribute].unique()) > n_bins:
            values = data[data[col_attribute].notnull()][col_attribute]
            bins = list(np.unique(np.percentile(values, np.linspace(0, 100, n_bins + 1))))
            bins[0] = -np.inf
            bins[-1] = np.inf
        else:
            values = data[data[col_attribute].notnull()][col_attribute].unique().tolist()
            bins = [-np.inf] + sorted(values) + [np.inf]
    frequency_null, target_rate_null = literal_numerical_statistics(data, col_attribute, col_target, None, None)
    attribute_bins = [
        AttributeBinNumerical(lower_bound=None, upper_bound=None, frequency=0.0, target_rate=0.0, id=0, name="0_default"),
        AttributeBinNumerical(
            lower_bound=None, upper_bound=None, frequency=frequency_null, target_rate=target_rate_null, id=1, name="1_null"
        ),
    ]
    for i in range(len(bins) - 1):
        lower_bound, upper_bound = bins[i], bins[i + 1]
        frequency, target_rate = literal_numerical_statistics(data, col_attribute, col_target, lower_bound, upper_bound)
        name = f"{i + 2}_({get_number_formatting(lower_bound)};{get_number_formatting(upper_bound)})"
        attribute_bins.append(
            AttributeBinNumerical(
                lower_bound=lower_bound, upper_bound=upper_bound, frequency=frequency, target_rate=target_rate, id=i + 2, name=name
            )
        )
    return AttributeBinning(attribute=col_attribute, attribute_data_type=AttributeDataType.NUMERICAL, attribute_binning=attribute_bins)


def literal_categorical_statistics(data, col_attribute, col_target, bin_categories):
    total_count = len(data)
    if total_count == 0:
        logger.warning(
            f"Cannot calculate bin frequency and target rate for {col_attribute}. Provided data contains no observations."
        )
        return None, None
    if bin_categories is None:
        mask_bin = data[col_attribute].isnull()
        categories_str = "null"
    else:
        categories_str = ",".join(bin_categories)
        mask_bin = data[col_attribute].isin(bin_categories)
    bin_frequency = mask_bin.sum()
    bin_target_frequency = (mask_bin & (data[col_target] == 1)).sum()
    if bin_target_frequency == 0:
        if len(categories_str) > 30:
            categories_str = categories_str[:27] + "..."
        logger.info(f"Target rate for attribute {col_attribute} and group of categories {{{categories_str}}} is zero.")
        return bin_frequency / total_count, 0.0
    return bin_frequency / total_count, bin_target_frequency / bin_frequency


def literal_categorical_binning(data, col_attribute, col_target, n_bins=7, categories=None):
    if categories is None:
        categories_raw = data[col_attribute].value_counts(sort=True, ascending=False, dropna=True).index
        categories_raw = ["null" if (v if isinstance(v, str) else str(v)) == "nan" else v for v in categories_raw]
        categories = [[categories_raw[i]] for i in range(min(n_bins - 1, len(categories_raw)))]
        if len(categories_raw) >= n_bins:
            categories.append(categories_raw[n_bins - 1 :])
    frequency_null, target_rate_null = literal_categorical_statistics(data, col_attribute, col_target, None)
    attribute_bins = [
        AttributeBinCategorical(categories=None, frequency=0, target_rate=0, id=0, name="0_default"),
        AttributeBinCategorical(categories=["null"], frequency=frequency_null, target_rate=target_rate_null, id=1, name="1_null"),
    ]
    for i, group in enumerate(categories):
        frequency, target_rate = literal_categorical_statistics(data, col_attribute, col_target, group)
        categories_str = ",".join(group)
        attribute_bins.append(
            AttributeBinCategorical(
                categories=group, frequency=frequency, target_rate=target_rate, id=i + 2, name=f"{i + 2}_{{{categories_str}}}"
            )
        )
    return AttributeBinning(attribute=col_attribute, attribute_data_type=AttributeDataType.CATEGORICAL, attribute_binning=attribute_bins)


def literal_monitoring_data(data, attributes, label_name, model_output_name=None, binning=None):
    binning = {} if binning is None else binning
    monitoring_data = []
    for attr in attributes:
        if attr not in data.columns:
            logger.warning(f"Attribute {attr} was not found in provided dataset. Skipping preparation of monitoring data for this attribute.")
            continue
        if pd.api.types.is_numeric_dtype(data[attr].dtype):
            bins = binning.get(attr, {}).get("bins", None)
            monitoring_data.append(literal_numerical_binning(data, attr, label_name, bins=bins))
        else:
            categories = binning.get(attr, {}).get("categories", None)
            monitoring_data.append(literal_categorical_binning(data, attr, label_name, categories=categories))
    model_output = None
    if model_output_name is not None:
        bins = binning.get(model_output_name, {}).get("bins", None)
        model_output = literal_numerical_binning(data, model_output_name, label_name, bins=bins, n_bins=10)
    return {"binning": monitoring_data, "predictive_model_output_binning": model_output}


# ---- the same statistics in idiomatic polars


def polars_monitoring_data(frame, attributes, label_name, model_output_name, n_bins=7):
    """Numerical columns cut at their quantiles and counted per bin, and the
    texts' most frequent values, in one collect_all; then the texts' groups
    counted in another."""
    import polars as pl

    schema = frame.schema
    numeric = [a for a in attributes if schema[a].is_numeric() or schema[a] == pl.Boolean]
    texts = [a for a in attributes if a not in numeric]
    lazy = frame.lazy()
    events = (pl.col(label_name) == 1).sum().alias("events")

    def binned(name, bins):
        values = pl.col(name).cast(pl.Float64)
        bin_of = pl.when(values.is_null()).then(None).otherwise(values.bin_quantiles(bins, labels=False, right_closed=True))
        return lazy.group_by(bin_of.alias("bin")).agg(pl.len(), events)

    first = [binned(a, n_bins) for a in numeric] + [binned(model_output_name, 10)]
    first += [lazy.select(pl.col(a)).drop_nulls().group_by(a).len().sort("len", descending=True) for a in texts]
    found = pl.collect_all(first)
    counted = dict(zip(numeric + [model_output_name], found))
    second = []
    for name, values in zip(texts, found[len(numeric) + 1:]):
        top = values[name].head(n_bins - 1).to_list()
        col = pl.col(name)
        group = pl.when(col.is_null()).then(pl.lit("null")).when(col.is_in(top)).then(col).otherwise(pl.lit("rest"))
        second.append(lazy.group_by(group.alias("bin")).agg(pl.len(), events))
    counted.update(zip(texts, pl.collect_all(second)))
    total = frame.height
    return {name: {b: (n / total, e / n if e else 0.0) for b, n, e in table.iter_rows()} for name, table in counted.items()}


# ---- one numpy pass over every column


def numpy_pass(frame):
    """Sums every column; an object column's references are summed as
    integers (reading each element once, touching no object)."""
    checksum = 0.0
    for name in frame.columns:
        values = frame[name].to_numpy()
        if values.dtype == object:
            address, _ = values.__array_interface__["data"]
            pointers = ctypes.cast(address, ctypes.POINTER(ctypes.c_size_t))
            references = np.lib.stride_tricks.as_strided(
                np.ctypeslib.as_array(pointers, shape=(len(values),)), strides=values.strides)
            checksum += float(references.sum() & 1)
        else:
            with np.errstate(all="ignore"):
                checksum += float(values.sum())
    return checksum


# ---- measuring


def same(a, b, where="result"):
    if type(a) is not type(b):
        raise AssertionError(f"{where}: {type(a).__name__} != {type(b).__name__}")
    if isinstance(a, float):
        if not ((a == b and math.copysign(1, a) == math.copysign(1, b)) or (a != a and b != b)):
            raise AssertionError(f"{where}: {a!r} != {b!r}")
    elif isinstance(a, (list, tuple)):
        if len(a) != len(b):
            raise AssertionError(f"{where}: lengths differ")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, dict):
        if list(a) != list(b):
            raise AssertionError(f"{where}: keys differ")
        for key in a:
            same(a[key], b[key], f"{where}[{key!r}]")
    elif hasattr(type(a), "model_fields"):
        for field in type(a).model_fields:
            same(getattr(a, field), getattr(b, field), f"{where}.{field}")
    elif a != b:
        raise AssertionError(f"{where}: {a!r} != {b!r}")


def median_seconds(function, runs):
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def methods(frame):
    """The compared computations on `frame`, and a converter for polars."""
    attributes = ATTRIBUTES_OF(frame)
    builder = PredictiveModelBuilder()
    return {
        "module": lambda: builder.get_monitoring_data(frame, attributes, "label", "score"),
        "literal": lambda: literal_monitoring_data(frame, attributes, "label", "score"),
        "numpy": lambda: numpy_pass(frame),
    }, attributes


def measure_memory(method, rows, variant=None, call_number=2):
    """In a fresh process: the peak resident memory of the first or the
    second call beyond what is resident before it (the first call also warms
    up what stays allocated for good; free heap memory is handed back to the
    system before the measured call, so that reused free memory hides no
    allocation)."""
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
    frame = variant_frame(make_frame(rows), variant)
    calls, attributes = methods(frame)
    if method == "polars":
        import polars as pl

        converted = pl.from_pandas(frame)
        calls["polars"] = lambda: polars_monitoring_data(converted, attributes, "label", "score")
    call = calls[method]
    if call_number == 2:
        call()
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # reset the high-water mark to the current size
    before = status_kib("VmRSS")
    call()
    print((status_kib("VmHWM") - before) / 1024)


def peak_extra_mib(method, rows, variant=None, call_number=2):
    run = subprocess.run([sys.executable, __file__, "--memory", method, str(rows), variant or "", str(call_number)],
                         capture_output=True, text=True, check=True)
    return float(run.stdout.split()[-1])


def timings(rows, with_literal):
    frame = make_frame(rows)
    calls, attributes = methods(frame)
    column_mib = rows * 8 / 2**20
    print(f"\n== {rows:,} rows: {len(attributes)} attributes and a model output; "
          f"{frame.memory_usage(deep=False).sum() / 2**20:.0f} MiB, one float column {column_mib:.1f} MiB")

    if with_literal:  # identical results and log lines
        with structlog.testing.capture_logs() as module_logs:
            module_result = calls["module"]()
        with structlog.testing.capture_logs() as literal_logs:
            literal_result = calls["literal"]()
        same(module_result, literal_result)
        lines = [(e["log_level"], e["event"]) for e in module_logs]
        assert lines == [(e["log_level"], e["event"]) for e in literal_logs], "log lines differ"
        print(f"output: identical to the literal steps ({len(module_result['binning'])} binnings, {len(lines)} log lines)")

    import polars as pl

    start = time.perf_counter()
    converted = pl.from_pandas(frame)
    conversion = time.perf_counter() - start
    calls["polars"] = lambda: polars_monitoring_data(converted, attributes, "label", "score")

    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())  # messages are not measured
    measured = {}
    for method in ["module", "polars", "numpy"] + (["literal"] if with_literal else []):
        measured[method] = median_seconds(calls[method], LITERAL_RUNS if method == "literal" else RUNS)
    del frame, converted, calls
    gc.collect()
    memory = {method: peak_extra_mib(method, rows) for method in measured}

    names = {"module": "get_monitoring_data", "literal": "literal pandas steps",
             "polars": "polars (collect_all)", "numpy": "one numpy pass"}
    for method, seconds in measured.items():
        print(f"{names[method]:22} {seconds * 1e3:9.1f} ms   peak beyond the frame {memory[method]:7.1f} MiB"
              f" ({memory[method] / column_mib:.1f} float columns)")
    print(f"{'polars conversion':22} {conversion * 1e3:9.1f} ms (not counted above)")
    module = measured["module"]
    if with_literal:
        print(f"module vs literal steps: {measured['literal'] / module:.1f}x faster (target: at least 40x)")
    print(f"module vs polars: {measured['polars'] / module:.2f}x faster (target: faster than polars)")
    print(f"module vs one numpy pass: {module / measured['numpy']:.1f}x its time")
    first = peak_extra_mib("module", rows, None, 1)
    print(f"module peak beyond the frame: {memory['module'] / column_mib:.1f} float columns, "
          f"first call {first / column_mib:.1f} (target: at most 4)")
    return module


def column_types(rows):
    """Each variant of the frame beside the plain one and beside polars on
    the same frame (medians of three runs)."""
    import polars as pl

    plain = make_frame(rows)
    column_mib = rows * 8 / 2**20
    attributes = ATTRIBUTES_OF(plain)
    builder = PredictiveModelBuilder()
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
    plain_seconds = median_seconds(lambda: builder.get_monitoring_data(plain, attributes, "label", "score"), 3)
    print(f"\n== column types at {rows:,} rows (plain frame: {plain_seconds * 1e3:.1f} ms)")
    print(f"{'the same frame, with':28} {'module':>9} {'x plain':>8} {'polars':>9} {'x polars':>9}"
          f" {'memory, 1st/2nd call':>22}")
    for variant in VARIANTS:
        frame = variant_frame(plain, variant)
        # identical to the literal steps on the same frame, log lines too
        with structlog.testing.capture_logs() as module_logs:
            module_result = builder.get_monitoring_data(frame, attributes, "label", "score")
        with structlog.testing.capture_logs() as literal_logs:
            literal_result = literal_monitoring_data(frame, attributes, "label", "score")
        same(module_result, literal_result, variant)
        assert [(e["log_level"], e["event"]) for e in module_logs] == \
            [(e["log_level"], e["event"]) for e in literal_logs], f"{variant}: log lines differ"
        structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
        module = median_seconds(lambda: builder.get_monitoring_data(frame, attributes, "label", "score"), 3)
        converted = pl.from_pandas(frame)
        polars = median_seconds(lambda: polars_monitoring_data(converted, attributes, "label", "score"), 3)
        del converted
        memory = [peak_extra_mib("module", rows, variant, n) / column_mib for n in (1, 2)]
        print(f"{variant:28} {module * 1e3:7.1f} ms {module / plain_seconds:8.2f} {polars * 1e3:7.1f} ms"
              f" {polars / module:8.2f}x {memory[0]:8.1f} / {memory[1]:.1f} float columns")
    print("targets: each type within 1.5x of the plain frame, faster than polars, memory at most 4 float columns")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    large_rows = int(sys.argv[2]) if len(sys.argv) > 2 else LARGE_ROWS
    print(f"threads available: {len(os.sched_getaffinity(0))}")
    small = timings(rows, with_literal=True)
    column_types(rows)
    if large_rows:
        large = timings(large_rows, with_literal=False)
        print(f"\nmodule at {large_rows:,} rows vs {rows:,} rows: {large / small:.1f}x the time "
              f"(target: at most {1.1 * large_rows / rows:.0f}x)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        measure_memory(sys.argv[2], int(sys.argv[3]), sys.argv[4] or None if len(sys.argv) > 4 else None,
                       int(sys.argv[5]) if len(sys.argv) > 5 else 2)
    else:
        main()
