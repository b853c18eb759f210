"""Feature-name lineage, attribute detection and the conversion of the caller's
preprocessing definitions (transformations, dummy encoding, binning)."""

import ast
import io

import numpy as np
import pandas as pd
import polars as pl
import pytest
from sklearn.base import BaseEstimator

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinning,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_preprocessing import (
    AttributePreprocessing,
    PredictiveModelDummyEncoding,
    PredictiveModelDummyEncodingSingleValue,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_transformation import (
    AttributeTransformation,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import PredictiveModelType

NO_FEATURE_NAMES = (
    "Unable to detect feature names that enters the model. Please add property "
    "'feature_names_in_' to your model object. 'feature_names_in_' will contain names of features "
    "as they enter the model, i.e. after applying transformations, encodings and dummy encodings."
)
NOT_DETECTED = "Model attribute names were not provided and could not be detected automatically."
ESTIMATOR_NOT_DETECTED = (
    NOT_DETECTED + " Model was recognized as scikit-learn estimator. Tried to collect model "
    "attribute names from property 'feature_names_in_'. This property is available in "
    "scikit-learn since version 0.24."
)
DETECTED = "Model attributes were detected automatically."
EXPECTED = "Expected original features (features before transformation and encodings) are: {}."
MISMATCH = (
    "Expected original features (features before transformation and encodings) are different "
    "from attributes provided in 'attributes' parameter. Expected: {};   Provided: {}. Expected "
    "original features will be used in exported model. Please check that this is a correct "
    "behavior."
)
DUMMY_UNUSED = (
    "Dummy encoding for attribute {} defines feature {}. This feature is not used in model. "
    "Please check dummy encoding for typos."
)
BINNING_UNUSED = (
    "Binning defines attribute '{}'. This feature is not used in model. Please check binning for "
    "typos."
)
TRANSFORMATION_UNUSED = (
    "Transformations defines attribute '{}'. This feature is not used in model or later phases "
    "attribute preprocessing (binning and dummy encoding). Please check transformations for typos."
)
BINNING_IGNORED = (
    "Encountered binning for following attributes that are not available after transformations: "
)
BINNING_IGNORED_END = ". Binning of not those attributes will be ignored."

PMML_DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4"><Header/><DataDictionary/>'
    '<RegressionModel functionName="classification"><MiningSchema>'
    '<MiningField name="a"/><MiningField name="b" usageType="active"/>'
    '<MiningField name="y" usageType="target"/>'
    "</MiningSchema></RegressionModel></PMML>"
)
PMML_WITHOUT_INPUTS = PMML_DOCUMENT.replace('<MiningField name="a"/>', "").replace(
    '<MiningField name="b" usageType="active"/>', ""
)


# --- records ------------------------------------------------------------------


def dummy(attribute, *features):
    return PredictiveModelDummyEncoding(
        attribute=attribute,
        encoding=[
            PredictiveModelDummyEncodingSingleValue(value=f, encoded_feature_name=f)
            for f in features
        ],
    )


def transformation(attribute, new_name):
    return AttributeTransformation(
        attribute=attribute, transformation="f({%s})" % attribute, transformed_attribute_name=new_name
    )


def binning(attribute, binned_name=None):
    return AttributeBinning(
        attribute=attribute, attribute_data_type="NUMERICAL", binned_attribute_name=binned_name
    )


class Named(BaseEstimator):
    """A scikit-learn estimator that knows its input names without fitting."""

    def __init__(self, names=None):
        self.names = names
        if names is not None:
            self.feature_names_in_ = np.array(names, dtype=object)


def booster(names):
    import xgboost

    model = xgboost.Booster()
    model.feature_names = names
    return model


class WithFeatures(PredictiveModelBuilder):
    """The model's feature names are the model itself (a list); asked for by keyword."""

    def _get_feature_names_in(self, *, model):
        return model


@pytest.fixture
def lineage():
    return WithFeatures()


# --- feature names as the model sees them ----------------------------------------


@pytest.fixture(scope="session")
def fitted_models():
    import xgboost
    from lifelines import CoxPHFitter
    from sklearn.linear_model import LogisticRegression

    x = pd.DataFrame({"a": [0.1, 0.9, 0.4, 0.7, 0.2, 0.8], "b": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0]})
    y = [0, 1, 0, 1, 0, 1]
    cox_frame = pd.DataFrame(
        {"t": [5, 6, 6, 2, 4, 4, 7, 9], "e": [1, 0, 1, 1, 1, 0, 0, 1],
         "x": [0.5, 1.2, 0.1, 2.0, 1.1, 0.4, 0.2, 0.9]}
    )
    return {
        "booster": xgboost.train({}, xgboost.DMatrix(x, label=y), num_boost_round=1),
        "unnamed booster": xgboost.train({}, xgboost.DMatrix(x.to_numpy(), label=y), 1),
        "logistic regression": LogisticRegression().fit(x, y),
        "array-fitted regression": LogisticRegression().fit(x.to_numpy(), y),
        "cox": CoxPHFitter().fit(cox_frame, duration_col="t", event_col="e"),
    }


class Stream(io.StringIO):
    pass


@pytest.mark.parametrize(
    "model, expected",
    [
        ("booster", ["a", "b"]),
        ("unnamed booster", []),
        ("logistic regression", ["a", "b"]),
        ("cox", ["x"]),
        (pl.DataFrame({"feature_names_in_": [1]}), []),
        (Named(["p", "q"]), ["p", "q"]),
    ],
)
def test_feature_names_of_each_model_kind(builder, fitted_models, model, expected):
    model = fitted_models.get(model, model) if isinstance(model, str) else model
    names = builder._get_feature_names_in(model=model)
    assert type(names) is list and names == expected


@pytest.mark.parametrize("stream_type", [io.StringIO, Stream])
def test_pmml_stream_is_read_from_its_start_and_left_at_its_end(builder, stream_type):
    stream = stream_type(PMML_DOCUMENT)
    stream.seek(25)
    assert builder._get_feature_names_in(model=stream) == ["a", "b"]
    assert stream.tell() == len(PMML_DOCUMENT)


@pytest.mark.parametrize("model", ["array-fitted regression", object(), PMML_DOCUMENT])
def test_model_without_feature_names_raises(builder, fitted_models, model):
    model = fitted_models.get(model, model) if isinstance(model, str) else model
    with pytest.raises(ValueError) as raised:
        builder._get_feature_names_in(model=model)
    assert str(raised.value) == NO_FEATURE_NAMES


def test_pmml_without_inputs_gives_none_and_stops_the_lineage(builder):
    assert builder._get_feature_names_in(model=io.StringIO(PMML_WITHOUT_INPUTS)) is None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'copy'"):
        builder._validate_feature_names(
            attributes=None, transformations=None, attribute_binning=None,
            dummy_encoding=None, model=io.StringIO(PMML_WITHOUT_INPUTS),
        )


# --- lineage --------------------------------------------------------------------


def test_lineage_undoes_dummies_then_binning_then_transformations(lineage, logs):
    result = lineage._validate_feature_names(
        attributes=None,
        transformations=[transformation("INCOME", "INCOME_LOG")],
        attribute_binning={"AGE": {"binned_attribute_name": "AGE_BIN"}},
        dummy_encoding=[dummy("EDU", "EDU_HS", "EDU_UNI")],
        model=["INCOME_LOG", "EDU_HS", "EDU_UNI", "AGE_BIN"],
    )
    assert result == ["EDU", "AGE", "INCOME"]
    assert logs.lines == [("info", EXPECTED.format("['EDU', 'AGE', 'INCOME']"))]


@pytest.mark.parametrize(
    "features, dummies, bins, transformations, expected, warnings",
    [
        pytest.param(
            ["A_BIN", "B", "A_BIN"], [], {"A": {"binned_attribute_name": "A_BIN"}}, [],
            ["B", "A_BIN", "A"], [], id="feature twice loses its first occurrence",
        ),
        pytest.param(
            ["EDU", "X", "EDU_HS"], [dummy("EDU", "EDU_HS")], {}, [],
            ["EDU", "X"], [], id="dummy source that is itself a feature",
        ),
        pytest.param(
            ["A", "B", "C"], [],
            {"A": {}, "B": {"binned_attribute_name": "B"}, "C": {"binned_attribute_name": None}},
            [transformation("A", None), transformation("B", "B")],
            ["A", "B", "C"], [], id="entries without a name of their own are skipped",
        ),
        pytest.param(
            ["A", "B"], [dummy("D", "D_1")], {"E": {"binned_attribute_name": "E_BIN"}},
            [transformation("F", "F_LOG")],
            ["A", "B"],
            [DUMMY_UNUSED.format("D", "D_1"), BINNING_UNUSED.format("E_BIN"),
             TRANSFORMATION_UNUSED.format("F_LOG")],
            id="names the model lacks are warned about",
        ),
        pytest.param(
            ["D_1", "A"], [dummy("D", "D_1")], {"D_BIN": {"binned_attribute_name": "D_1"}}, [],
            ["A", "D"], [BINNING_UNUSED.format("D_1")],
            id="binning looks behind the dummy step only",
        ),
        pytest.param(
            ["A_LOG_BIN", "X"], [], {"A_LOG": {"binned_attribute_name": "A_LOG_BIN"}},
            [transformation("A", "A_LOG")],
            ["X", "A"], [], id="transformation of a binned feature",
        ),
        pytest.param(
            ["E_1", "E_2", "A"], [dummy("E", "E_1"), dummy("F", "E_2")], {}, [],
            ["A", "E", "F"], [], id="each source moves to the end when first found",
        ),
    ],
)
def test_lineage_steps(lineage, logs, features, dummies, bins, transformations, expected, warnings):
    given = list(features)
    result = lineage._validate_feature_names(
        attributes=expected, transformations=transformations, attribute_binning=bins,
        dummy_encoding=dummies, model=given,
    )
    assert result == expected
    assert given == features
    assert logs.lines == [("warning", w) for w in warnings]


@pytest.mark.parametrize(
    "features, dummies, bins, transformations",
    [
        pytest.param(["E_1"], [dummy("E", "E_1"), dummy("F", "E_1")], {}, [], id="two dummy records"),
        pytest.param(["E_1"], [dummy("E", "E_1", "E_1")], {}, [], id="one record twice"),
        pytest.param(
            ["B"], [],
            {"A": {"binned_attribute_name": "B"}, "C": {"binned_attribute_name": "B"}}, [],
            id="two binnings",
        ),
        pytest.param(["T"], [dummy("D", "T")], {}, [transformation("S", "T")],
                     id="transformed name replaced by a dummy step"),
    ],
)
def test_output_claimed_twice_ends_the_lineage_with_the_list_error(
    lineage, features, dummies, bins, transformations
):
    with pytest.raises(ValueError, match=r"^list\.remove\(x\): x not in list$"):
        lineage._validate_feature_names(
            attributes=None, transformations=transformations, attribute_binning=bins,
            dummy_encoding=dummies, model=features,
        )


@pytest.mark.parametrize(
    "features, attributes, message",
    [
        (["A", "B"], None, ("info", EXPECTED.format("['A', 'B']"))),
        (["A", "B"], ["B", "A", "B"], None),
        (["A", "B"], ["A", "C"], ("warning", MISMATCH.format("['A', 'B']", "['A', 'C']"))),
        ([], ["A"], ("warning", MISMATCH.format("[]", "['A']"))),
    ],
)
def test_caller_attributes_are_only_compared(lineage, logs, features, attributes, message):
    assert lineage._validate_feature_names(
        attributes=attributes, transformations=None, attribute_binning=None,
        dummy_encoding=None, model=features,
    ) == features
    assert logs.lines == ([message] if message else [])


def test_scorecard_table_has_no_features(builder, logs):
    result = builder._validate_feature_names(
        attributes=None, transformations=None, attribute_binning=None, dummy_encoding=None,
        model=pl.DataFrame({"attribute": ["a"]}),
    )
    assert result == [] and logs.lines == [("info", EXPECTED.format("[]"))]


class Text(str):
    """A text that equals every other text: only a scan can answer for it."""

    def __eq__(self, other):
        return isinstance(other, str)

    __hash__ = str.__hash__


def test_lineage_with_names_that_are_not_plain_texts(lineage):
    # A non-text feature and a text subclass fall back to the list's own lookups.
    result = lineage._validate_feature_names(
        attributes=None, transformations=None, attribute_binning=None,
        dummy_encoding=[dummy("E", "E_1")], model=[7, "E_1", "X"],
    )
    assert result == [7, "X", "E"]
    record = PredictiveModelDummyEncoding.model_construct(
        attribute="E",
        encoding=[PredictiveModelDummyEncodingSingleValue.model_construct(
            value=1, encoded_feature_name=Text("?"))],
    )
    result = lineage._validate_feature_names(
        attributes=None, transformations=None, attribute_binning=None,
        dummy_encoding=[record], model=["A", "B"],
    )
    assert result == ["B", "E"]


# --- attribute detection -----------------------------------------------------------


@pytest.mark.parametrize(
    "model, transformations, binnings, dummies, expected",
    [
        (Named(["A", "B"]), None, None, None, ["A", "B"]),
        (booster(["A", "B"]), [], [], None, ["A", "B"]),
        (booster(None), None, None, [], []),
        (booster([]), [transformation("A", None)], [binning("B", "B")], None, []),
        (Named(["E_1", "E_2", "X"]), None, None, [dummy("E", "E_1", "E_2")], ["E", "X"]),
        (Named(["E_1", "X"]), None, None, [dummy("E", "E_1"), dummy("F", "E_1")], ["F", "X"]),
        (Named(["A_BIN", "B", "A_BIN"]), None, [binning("A", "A_BIN")], None, ["B", "A"]),
        (Named(["B", "A_BIN", "A"]), None, [binning("A", "A_BIN")], None, ["B", "A"]),
        (
            Named(["A_LOG_BIN", "X", "A_LOG_BIN"]),
            [transformation("A", "A_LOG"), transformation("X", None)],
            [binning("A_LOG", "A_LOG_BIN"), binning("X")],
            None,
            ["X", "A"],
        ),
    ],
)
def test_detection(builder, logs, model, transformations, binnings, dummies, expected):
    result = builder.automated_attribute_detection(
        model=model, transformations=transformations, binnings=binnings, dummy_encoding=dummies
    )
    if dummies is not None:  # names pass through a set: their order is not defined
        assert sorted(result) == sorted(expected) and len(result) == len(expected)
    else:
        assert result == expected
    assert logs.lines == [("info", DETECTED)]


@pytest.mark.parametrize(
    "model, transformations, binnings, message",
    [
        (Named(), None, None, ESTIMATOR_NOT_DETECTED),
        (object(), None, None, NOT_DETECTED),
        (pl.DataFrame({"a": [1]}), None, None, NOT_DETECTED),
        (io.StringIO(PMML_DOCUMENT), None, None, NOT_DETECTED),
        (booster(None), None, [binning("A", "A_BIN")], NOT_DETECTED),
        (Named(["A"]), [transformation("B", "B_LOG")], None, NOT_DETECTED),
    ],
)
def test_detection_failures(builder, logs, model, transformations, binnings, message):
    with pytest.raises(ValueError) as raised:
        builder.automated_attribute_detection(
            model=model, transformations=transformations, binnings=binnings, dummy_encoding=None
        )
    assert str(raised.value) == message
    assert logs.lines == []


# --- transformation and dummy-encoding input ---------------------------------------


def help_lines(method):
    with pytest.raises(ValueError) as raised:
        method([1])
    return str(raised.value)


@pytest.mark.parametrize(
    "method, length, first, mixed_quotes",
    [
        ("_format_transformations", 516,
         "Transformations were provided in incorrect format. We support two formats:", []),
        ("_format_dummy_encoding", 1300,
         "Dummy encoding was provided in incorrect format. We support two formats:",
         [12, 28]),
    ],
)
def test_help_texts(builder, method, length, first, mixed_quotes):
    text = help_lines(getattr(builder, method))
    lines = text.split("\n")
    assert len(text) == length
    assert lines[0] == "" and lines[1] == " " * 12 + first
    assert lines[-1] == " " * 12 and not text.endswith("\n")
    assert [i for i, line in enumerate(lines) if "'" in line and "HIGH" in line] == mixed_quotes
    for i in mixed_quotes:
        assert lines[i].strip() == "\"value': 'HIGH_SCHOOL\","


def test_transformation_help_lines(builder):
    lines = help_lines(builder._format_transformations).split("\n")
    assert len(lines) == 14 and lines[9] == ""
    assert lines[5] == " " * 20 + '"transformation": "{age} * {age}"'
    assert lines[11] == (
        " " * 16 + '"age": "{age} * {age}" # age squared values will rewrite values in age attribute'
    )


class Mapping(dict):
    pass


class Items(list):
    pass


@pytest.mark.parametrize("value", [None, ("a", "b"), "text", 3])
@pytest.mark.parametrize("method", ["_format_transformations", "_format_dummy_encoding"])
def test_format_ignores_other_inputs(builder, logs, method, value):
    assert getattr(builder, method)(value) is None
    assert logs.lines == []


@pytest.mark.parametrize("value", [{}, [], Mapping(), Items()])
@pytest.mark.parametrize("method", ["_format_transformations", "_format_dummy_encoding"])
def test_format_of_empty_inputs(builder, method, value):
    result = getattr(builder, method)(value)
    assert type(result) is list and result == []


@pytest.mark.parametrize("kind", [dict, Mapping])
def test_transformation_mapping_form(builder, kind):
    result = builder._format_transformations(kind(age="{age} * {age}", income="log({income})"))
    assert result == [
        AttributeTransformation(attribute="age", transformation="{age} * {age}"),
        AttributeTransformation(attribute="income", transformation="log({income})"),
    ]
    assert "transformed_attribute_name" not in result[0].model_fields_set


@pytest.mark.parametrize("kind", [list, Items])
def test_transformation_list_form(builder, kind):
    items = kind([
        {"attribute": "age", "transformation": "{age} * {age}", "transformed_attribute_name": "age2"},
        {"attribute": "income", "transformation": "log({income})"},
    ])
    assert builder._format_transformations(items) == [
        AttributeTransformation(attribute="age", transformation="{age} * {age}",
                                transformed_attribute_name="age2"),
        AttributeTransformation(attribute="income", transformation="log({income})"),
    ]


EDU_DUMMIES = [
    {"value": "UNIVERSITY", "encoded_feature_name": "edu_uni", "use_for_undefined": False},
    {"value": "HIGH_SCHOOL", "encoded_feature_name": "edu_hs", "use_for_undefined": True},
]
EDU_RECORD = PredictiveModelDummyEncoding(
    attribute="edu",
    encoding=[PredictiveModelDummyEncodingSingleValue.model_validate(d) for d in EDU_DUMMIES],
)


@pytest.mark.parametrize(
    "value",
    [
        {"edu": EDU_DUMMIES},
        Mapping(edu=tuple(EDU_DUMMIES)),
        [{"attribute": "edu", "encoding": EDU_DUMMIES}],
        Items([{"attribute": "edu", "encoding": EDU_DUMMIES}]),
    ],
)
def test_dummy_encoding_forms(builder, value):
    assert builder._format_dummy_encoding(value) == [EDU_RECORD]


class BadPairs(dict):
    def items(self):
        return [("a", "x", "extra")]


@pytest.mark.parametrize(
    "method, value, context_type, context_text",
    [
        ("_format_transformations", [{"attribute": "a"}], "ValidationError", None),
        ("_format_transformations", ["not a mapping"], "ValidationError", None),
        ("_format_transformations", {"a": 1}, "ValidationError", None),
        ("_format_transformations", BadPairs(a="x"), "ValueError",
         "too many values to unpack (expected 2)"),
        ("_format_dummy_encoding", {"edu": [EDU_DUMMIES[0], "no dummy"]}, "ValidationError", None),
        ("_format_dummy_encoding", {"edu": 5}, "TypeError", "'int' object is not iterable"),
        ("_format_dummy_encoding", [{"encoding": []}], "ValidationError", None),
    ],
)
def test_conversion_errors_become_the_help_text(builder, method, value, context_type, context_text):
    with pytest.raises(ValueError) as raised:
        getattr(builder, method)(value)
    error = raised.value
    assert str(error) == help_lines(getattr(builder, method))
    assert type(error.__context__).__name__ == context_type
    if context_text:
        assert str(error.__context__) == context_text
    assert error.__cause__ is None and not error.__suppress_context__


class Interrupting(dict):
    def items(self):
        raise KeyboardInterrupt


def test_conversion_lets_base_exceptions_through(builder):
    with pytest.raises(KeyboardInterrupt):
        builder._format_transformations(Interrupting(a="x"))


# --- binning ----------------------------------------------------------------------


NUMERICAL = {"dtype": "NUMERICAL", "bins": [-np.inf, 0, np.inf], "bin_vals": [1, 2], "null_val": 0}


@pytest.fixture
def companion_calls(builder_module, monkeypatch):
    """Calls of add_attribute_binning, as (args, kwargs)."""
    calls = []

    class Recording(AttributePreprocessing):
        @classmethod
        def add_attribute_binning(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return AttributePreprocessing.add_attribute_binning(*args, **kwargs)

    monkeypatch.setattr(builder_module, "AttributePreprocessing", Recording)
    return calls


def test_attribute_binning_conversion(builder, companion_calls):
    assert builder._prepare_attribute_binning(None) == []
    assert companion_calls == []
    empty = {}
    assert builder._prepare_attribute_binning(attribute_binning=empty) == []
    assert companion_calls == [((empty,), {})] and companion_calls[0][0][0] is empty
    records = builder._prepare_attribute_binning({"age": dict(NUMERICAL, binned_attribute_name="ab")})
    assert [(r.attribute, r.binned_attribute_name) for r in records] == [("age", "ab")]


def set_in_warning(message):
    assert message.startswith(BINNING_IGNORED) and message.endswith(BINNING_IGNORED_END)
    return ast.literal_eval(message[len(BINNING_IGNORED):-len(BINNING_IGNORED_END)])


@pytest.mark.parametrize(
    "attributes, binned, kept, unknown",
    [
        (["a", "b"], ["b", "a"], ["b", "a"], None),
        (["x"], ["a", "b"], [], {"a", "b"}),
        (["a"], [], [], None),
        (["a", "c"], ["b", "a", "b", "c"], ["a", "c"], {"b"}),
    ],
)
def test_binning_filter(builder, logs, attributes, binned, kept, unknown):
    records = [binning(name) for name in binned]
    given = list(records)
    result = builder._validate_binning_defined_for_valid_attributes(
        attributes=attributes, attribute_binning=records
    )
    assert [r.attribute for r in result] == kept and result is not records
    assert all(any(r is g for g in given) for r in result) and records == given
    if unknown is None:
        assert logs.lines == []
    else:
        [(level, message)] = logs.lines
        assert level == "warning" and set_in_warning(message) == unknown


def test_binning_filter_warning_text(builder, logs):
    builder._validate_binning_defined_for_valid_attributes(["a"], [binning("b")])
    assert logs.lines == [("warning", BINNING_IGNORED + "{'b'}" + BINNING_IGNORED_END)]


def test_prepare_binning_converts_by_keyword_and_filters(builder, logs, companion_calls):
    definitions = {"age": NUMERICAL, "income": NUMERICAL}
    result = builder._prepare_binning(feature_names=["age"], attribute_binning=definitions)
    assert [r.attribute for r in result] == ["age"]
    assert companion_calls == [((), {"attributes_binning": definitions})]
    assert logs.lines == [("warning", BINNING_IGNORED + "{'income'}" + BINNING_IGNORED_END)]


# --- assembled preprocessing ---------------------------------------------------------


class Detecting(PredictiveModelBuilder):
    """Records the detection's arguments and answers with `detected`."""

    detected = ["A"]

    def automated_attribute_detection(self, **kwargs):
        self.detection = kwargs
        if isinstance(self.detected, Exception):
            raise self.detected
        return self.detected


NO_FEATURES = ("warning", "No feature names provided. Will use empty list.")
NO_BINNING = ("warning", "No attribute binning provided. Will use empty list.")


def test_preprocessing_without_inputs_detects_the_attributes(logs):
    builder = Detecting()
    model = object()
    result = builder._prepare_attribute_preprocessing(
        model=model, predictive_model_type=PredictiveModelType.LOGISTIC_REGRESSION,
        feature_names=None, attribute_binning=None, transformations=None, dummy_encoding=None,
    )
    assert result == AttributePreprocessing(transformations=[], binning=[], dummy_encoding=[])
    assert builder.detection == {
        "model": model, "transformations": None, "binnings": [], "dummy_encoding": None
    }
    assert logs.lines == [NO_FEATURES, NO_BINNING]


def test_preprocessing_with_feature_names(logs):
    builder = Detecting()
    transformations = [transformation("A", "A_LOG")]
    dummies = [dummy("E", "E_1")]
    result = builder._prepare_attribute_preprocessing(
        model=None, predictive_model_type=PredictiveModelType.XGB, feature_names=["A"],
        attribute_binning={"A": NUMERICAL, "B": NUMERICAL}, transformations=transformations,
        dummy_encoding=dummies,
    )
    assert not hasattr(builder, "detection")
    assert result.transformations == transformations and result.dummy_encoding == dummies
    assert [b.attribute for b in result.binning] == ["A"]
    assert logs.lines == [("warning", BINNING_IGNORED + "{'B'}" + BINNING_IGNORED_END)]


def test_scorecard_preprocessing_is_empty_once_binning_ran(logs):
    builder = Detecting()
    result = builder._prepare_attribute_preprocessing(
        model=None, predictive_model_type=PredictiveModelType.EXPERT_SCORE, feature_names=None,
        attribute_binning={"A": NUMERICAL}, transformations=[transformation("A", "B")],
        dummy_encoding=None,
    )
    assert result == AttributePreprocessing()
    assert not hasattr(builder, "detection")
    assert logs.lines == [NO_FEATURES, ("warning", BINNING_IGNORED + "{'A'}" + BINNING_IGNORED_END)]


@pytest.mark.parametrize(
    "detected, error, message",
    [
        (("A",), TypeError, "Expected list, got tuple"),
        (ValueError(NOT_DETECTED), ValueError, NOT_DETECTED),
    ],
)
def test_preprocessing_detection_result_and_failure(detected, error, message):
    builder = Detecting()
    builder.detected = detected
    with pytest.raises(error) as raised:
        builder._prepare_attribute_preprocessing(
            model=None, predictive_model_type=PredictiveModelType.RANDOM_FOREST,
            feature_names=[], attribute_binning={}, transformations=None, dummy_encoding=None,
        )
    assert str(raised.value) == message
