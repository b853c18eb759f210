"""get_monitoring_data on a frame of 1 000 000 rows, against a literal pandas
version of the same steps (one whole-column pandas operation after another,
bin by bin), both in one run: medians over several runs, their ratio, the
peak memory each needs beyond the frame, and a check that both give identical
results (values, Python types) and identical log lines.

    PYTHONPATH=src .venv/bin/python bench/bench_monitoring.py [rows]
"""

import ctypes
import gc
import math
import os
import pickle
import statistics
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
LITERAL_RUNS = 3
MODULE_RUNS = 5

logger = structlog.get_logger("bench_monitoring")


# ---- the frame


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)

    def holes(values):
        values[rng.random(rows) < 0.05] = np.nan
        return values

    columns = {}
    for i in range(3):
        columns[f"normal_{i}"] = holes(rng.normal(loc=i, size=rows))
        columns[f"lognormal_{i}"] = holes(rng.lognormal(sigma=0.5 + i / 2, size=rows))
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
    return pd.DataFrame(columns)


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


def peak_extra_mib(function):
    """Peak resident memory of a second call beyond what is resident before it,
    in a forked child (the frame shared): the first call warms up what stays
    allocated for good (caches, lazily built tables), and free heap memory is
    then handed back to the system, so that reused free memory hides no
    allocation."""
    read, write = os.pipe()
    with warnings.catch_warnings():  # the child runs no thread of its own
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        os.close(read)
        function()
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # reset the high-water mark to the current size
        before = status_kib("VmRSS")
        function()
        extra = (status_kib("VmHWM") - before) / 1024
        os.write(write, pickle.dumps(extra))
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        extra = pickle.loads(pipe.read())
    os.waitpid(pid, 0)
    return extra


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    frame = make_frame(rows)
    attributes = [c for c in frame.columns if c not in ("label", "score")]
    builder = PredictiveModelBuilder()

    def module():
        return builder.get_monitoring_data(frame, attributes, "label", "score")

    def literal():
        return literal_monitoring_data(frame, attributes, "label", "score")

    print(f"frame: {rows:,} rows, {len(attributes)} attributes and a model output; "
          f"{frame.memory_usage(deep=False).sum() / 2**20:.0f} MiB, one float column {rows * 8 / 2**20:.1f} MiB")

    # identical results and log lines
    with structlog.testing.capture_logs() as module_logs:
        module_result = module()
    with structlog.testing.capture_logs() as literal_logs:
        literal_result = literal()
    same(module_result, literal_result)
    lines = [(e["log_level"], e["event"]) for e in module_logs]
    assert lines == [(e["log_level"], e["event"]) for e in literal_logs], "log lines differ"
    print(f"output: identical ({len(module_result['binning'])} binnings, {len(lines)} log lines)")

    # the messages are not what is measured
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
    literal_time = median_seconds(literal, LITERAL_RUNS)
    module_time = median_seconds(module, MODULE_RUNS)
    print(f"literal pandas steps: {literal_time * 1e3:9.1f} ms (median of {LITERAL_RUNS})")
    print(f"get_monitoring_data:  {module_time * 1e3:9.1f} ms (median of {MODULE_RUNS})")
    print(f"ratio: {literal_time / module_time:.1f}x faster")

    print(f"peak memory beyond the frame: literal {peak_extra_mib(literal):.1f} MiB, "
          f"get_monitoring_data {peak_extra_mib(module):.1f} MiB")


if __name__ == "__main__":
    main()
