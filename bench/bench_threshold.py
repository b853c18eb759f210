"""Where the monitoring thread pool starts to pay: get_monitoring_data on
the monitoring bench's frame at lengths around the pool's threshold, on
every core this process may use and pinned to one core (where no thread is
started), in one run; best of several runs.

The columns are computed ahead whatever the length (that alone beats
binning column after column, even on one core); frames shorter than the
threshold are computed on the calling thread alone, so below it both columns
agree. The threshold in native/builder/ahead.cpp (THRESHOLD here) was set
from this sweep made with the threshold at one row: the pool broke even
between 1 000 and 2 000 rows (0.92x at 500, 0.97x at 1 000, 1.05x at 2 000,
1.23x at 5 000 on 15 cores), so it starts at 2 000. At the threshold the
time must not jump up: one row less takes about the time of the threshold's
length. Frames shorter than 1 000 rows are the first rows of a longer one.

    PYTHONPATH=src .venv/bin/python bench/bench_threshold.py [rows ...]
"""

import os
import sys
import time
import warnings

import structlog

sys.path.insert(0, os.path.dirname(__file__))
from bench_monitoring import ATTRIBUTES_OF, PredictiveModelBuilder, make_frame  # noqa: E402

THRESHOLD = 2_000
LENGTHS = sorted({int(n) for n in sys.argv[1:]} or
                 {500, 1_000, THRESHOLD - 1, THRESHOLD, 3_000, 5_000, 10_000, 20_000, 50_000, 100_000})
RUNS = 15


def best_seconds(function, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
    warnings.simplefilter("ignore")  # the frame's infinite values make numpy warn, as meant
    cores = os.sched_getaffinity(0)
    builder = PredictiveModelBuilder()
    print(f"threads available: {len(cores)}; pool threshold: {THRESHOLD:,} rows")
    print(f"{'rows':>9} {'all cores':>11} {'one core':>10} {'one / all':>10}")
    times = {}
    for rows in LENGTHS:
        # (short frames: the first rows of a longer one, which holds every
        # shape the bench's frame promises)
        frame = make_frame(max(rows, 1_000)).iloc[:rows].copy()
        attributes = ATTRIBUTES_OF(frame)
        call = lambda: builder.get_monitoring_data(frame, attributes, "label", "score")  # noqa: E731
        call()
        every = best_seconds(call)
        os.sched_setaffinity(0, {min(cores)})
        try:
            one = best_seconds(call)
        finally:
            os.sched_setaffinity(0, cores)
        times[rows] = every
        print(f"{rows:9,} {every * 1e3:8.2f} ms {one * 1e3:7.2f} ms {one / every:9.2f}x")
    if THRESHOLD - 1 in times and THRESHOLD in times:
        print(f"at the threshold: {THRESHOLD - 1:,} rows take {times[THRESHOLD - 1] / times[THRESHOLD]:.2f}x "
              f"the time of {THRESHOLD:,} rows on every core")


if __name__ == "__main__":
    main()
