"""Any call of any method, with arguments of any type, ends in a value or a
Python exception: never a crash."""

import inspect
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
@settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments_give_a_python_outcome(builder, name, data, tmp_path_factory, monkeypatch):
    # Nothing a method might write lands in the source tree.
    monkeypatch.chdir(tmp_path_factory.mktemp("calls"))
    method = getattr(builder, name)
    parameters = list(inspect.signature(method).parameters)
    positional = data.draw(st.lists(values, max_size=len(parameters) + 1), label="args")
    keywords = data.draw(
        st.dictionaries(st.sampled_from(parameters + ["unknown"]), values, max_size=3),
        label="kwargs",
    )
    try:
        method(*positional, **keywords)
    except Exception:
        pass
