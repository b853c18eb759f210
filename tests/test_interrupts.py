"""KeyboardInterrupt and SystemExit raised while a monitoring call runs reach
its caller, whether the call bins on the calling thread or on the pool. Each
case runs in a subprocess of its own, with a timeout."""

import os
import subprocess
import sys
import textwrap

import pytest

from test_concurrency import POOLED_ROWS

SETUP = textwrap.dedent(r"""
    import os, signal, sys, threading, time
    import numpy as np, pandas as pd
    import structlog
    from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())

    n, method = int(sys.argv[1]), sys.argv[2]
    rng = np.random.default_rng(0)
    columns = {f"t{k}": rng.choice(["a", "b", "c", None], n).astype(object) for k in range(5)}
    columns.update(f=rng.normal(size=n), i=np.arange(n) % 100, y=np.arange(n) % 2)
    data = pd.DataFrame(columns)
    builder = PredictiveModelBuilder()
    call = lambda: getattr(builder, method)(data, list(columns)[:-1], "y")
""")

# A profile hook raises KeyboardInterrupt as the first text column is read.
INTERRUPTED_READ = SETUP + textwrap.dedent(r"""
    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "to_numpy":
            series = frame.f_locals.get("self")
            if isinstance(series, pd.Series) and series.dtype == object:
                raise KeyboardInterrupt
    sys.setprofile(hook)
    try:
        call()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
""")

# A SIGTERM handler exits at some moment of a call; calls go on until then.
TERMINATED = SETUP + textwrap.dedent(r"""
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
    start = time.monotonic(); call(); took = time.monotonic() - start
    delays = np.random.default_rng(1).random(10) * took
    reached = 0
    for delay in delays:
        timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGTERM))
        start = time.monotonic()
        timer.start()
        try:
            while time.monotonic() - start < delay + 20 * took + 1:
                call()
        except SystemExit:
            reached += 1
        timer.join()
    print("reached", reached)
""")


def run(script, tmp_path, *args):
    path = tmp_path / "script.py"
    path.write_text(script)
    try:
        done = subprocess.run([sys.executable, str(path), *map(str, args)], capture_output=True,
                              text=True, timeout=300, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the call hung")
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-4000:]}"
    return done.stdout.strip()


@pytest.mark.parametrize("method", ["get_monitoring_data", "get_monitoring_data_old"])
@pytest.mark.parametrize("rows", [1_000, POOLED_ROWS])
def test_keyboard_interrupt_in_a_read_reaches_the_caller(tmp_path, method, rows):
    assert run(INTERRUPTED_READ, tmp_path, rows, method) == "interrupted"


@pytest.mark.parametrize("rows", [1_000, 4 * POOLED_ROWS])
def test_system_exit_from_a_signal_handler_reaches_the_caller(tmp_path, rows):
    assert run(TERMINATED, tmp_path, rows, "get_monitoring_data") == "reached 10"
