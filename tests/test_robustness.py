"""Any call of any method, with arguments of any type, ends in a value or a
Python exception: never a crash."""

import datetime
import functools
import inspect
import io
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


class Hostile:
    """An object whose protocol methods fail."""

    def __bool__(self):
        raise RuntimeError("no truth value")

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__

    def __float__(self):
        raise RuntimeError("no float")

    def __getattr__(self, name):
        raise RuntimeError(f"no attribute {name}")


@functools.cache
def real_objects():
    """Small fitted models and frames of the kinds the methods expect."""
    import numpy as np
    import pandas as pd
    import polars as pl
    import xgboost
    from lifelines import CoxPHFitter
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression

    import ulmorex_analytics.predictive_models.builder as module

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.integers(0, 3, 40).astype(float),
                          "c": rng.choice(["x", "y", None], 40), "y": rng.integers(0, 2, 40),
                          "sample": rng.choice(["train", "test"], 40)})
    X, y = frame[["a", "b"]], frame["y"]
    card = pl.DataFrame({"attribute": ["a", "a", "c"], "bin_from": ["-inf", "0", None],
                         "bin_to": ["0", "inf", None], "categories": [None, None, "['x']"],
                         "value": [1.0, 2.0, 3.0]})
    survival = pd.DataFrame({"t": rng.integers(1, 20, 40), "e": rng.integers(0, 2, 40),
                             "a": rng.normal(size=40)})
    return {
        "models": [
            LogisticRegression().fit(X, y),
            RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0).fit(X, y),
            xgboost.XGBClassifier(n_estimators=2, max_depth=2).fit(X, y),
            CoxPHFitter().fit(survival, "t", "e"),
            LogisticRegression(),
        ],
        "frames": [frame, frame.iloc[:0], card, card.to_pandas()],
        "kinds": list(module.PredictiveModelType),
    }


def real_values():
    objects = real_objects()
    return st.one_of(
        st.sampled_from(objects["models"]),
        st.sampled_from(objects["frames"]).map(lambda f: f.clone() if hasattr(f, "clone") else f.copy()),
        st.sampled_from(objects["kinds"]),
        st.just(io.StringIO).map(lambda make: make('<PMML><MiningSchema><MiningField name="a"/>'
                                                   '</MiningSchema></PMML>')),
        st.sampled_from(["a", "b", "c", "y", "sample", "AUC", "PMML"]),
        st.just(datetime.date(2024, 1, 31)),
    )


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=8),
    st.binary(max_size=8),
    st.just(math.inf),
    st.builds(object),
    st.builds(Hostile),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=6), inner, max_size=4),
    ),
    max_leaves=10,
)


def method_names():
    import ulmorex_analytics.predictive_models.builder as module

    return [n for n in vars(module.PredictiveModelBuilder) if not n.startswith("__")]


@pytest.mark.parametrize("name", method_names())
@settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments_give_a_python_outcome(builder, name, data, tmp_path_factory, monkeypatch):
    # Nothing a method might write lands in the source tree.
    monkeypatch.chdir(tmp_path_factory.mktemp("calls"))
    method = getattr(builder, name)
    signature = inspect.signature(method).parameters
    parameters = list(signature)
    required = sum(p.default is p.empty for p in signature.values())
    # Real models and frames half of the time, anything at all otherwise.
    argument = st.one_of(st.deferred(real_values), values)
    # Mostly a count the method accepts, so that the calls reach its body.
    count = data.draw(
        st.one_of(st.integers(required, len(parameters)), st.integers(0, len(parameters) + 1)),
        label="count",
    )
    positional = [data.draw(argument, label=f"arg{i}") for i in range(count)]
    keywords = data.draw(
        st.dictionaries(st.sampled_from(parameters + ["unknown"]), argument, max_size=3),
        label="kwargs",
    )
    try:
        method(*positional, **keywords)
    except Exception:
        pass
