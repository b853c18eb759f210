"""build, the request record, the package and its zip; model kind, name, creation date and PMML label.

The steps these methods call (feature names, preprocessing, dumps, scorecard import, description
data) are replaced in a recording subclass: the builder reaches every step through the instance.
"""

import datetime
import io
import types

import numpy as np
import pandas as pd
import polars as pl
import pytest

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics.predictive_models.extended_predictive_model import (
    ExtendedPredictiveModel,
    read_package_zip,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_preprocessing import (
    PredictiveModelDummyEncoding,
    PredictiveModelDummyEncodingSingleValue,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_transformation import (
    AttributeTransformation,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import PredictiveModelType
from ulmorex_analytics_utils.predictive_models.model_description.model_description import (
    AttachedImage,
    PredictiveModelDescription,
)
from ulmorex_analytics_utils.predictive_models.model_monitoring.model_monitoring import (
    PredictiveModelMonitoring,
)
from ulmorex_analytics_utils.predictive_models.model_performance.model_performance import (
    PredictiveModelPerformance,
)

T = PredictiveModelType

PMML_DOCUMENT = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4"><Header/><DataDictionary/>'
    '<RegressionModel functionName="classification"><MiningSchema>'
    '<MiningField name="a"/><MiningField name="default_flag" usageType="target"/>'
    "</MiningSchema></RegressionModel></PMML>"
)

FOREST_WARNING = (
    "Parameter 'target_class' was not provided for RandomForest model. "
    "Value was automatically set to '{}'"
)
FOREST_FAILURE = (
    "Parameter 'target_class' was not provided for random forest model and could not be "
    "auto-detected (Error in auto-detection: {})."
)


# --- fitted models ------------------------------------------------------------


@pytest.fixture(scope="session")
def training():
    rng = np.random.default_rng(7)
    x = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    y = (x["a"] + rng.normal(scale=0.5, size=60) > 0).astype(int)
    return x, y


@pytest.fixture(scope="session")
def logistic_regression(training):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression().fit(*training)


@pytest.fixture(scope="session")
def random_forest(training):
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0).fit(*training)


@pytest.fixture(scope="session")
def xgb_classifier(training):
    from xgboost import XGBClassifier

    return XGBClassifier(n_estimators=2, max_depth=2).fit(*training)


@pytest.fixture(scope="session")
def cox_ph_fitter():
    from lifelines import CoxPHFitter

    frame = pd.DataFrame(
        {"t": [5, 6, 6, 2, 4, 4, 7, 9, 3, 8], "e": [1, 0, 1, 1, 1, 0, 0, 1, 1, 0],
         "x": [0.5, 1.2, 0.1, 2.0, 1.1, 0.4, 0.2, 0.9, 1.7, 0.3]}
    )
    return CoxPHFitter().fit(frame, duration_col="t", event_col="e")


# --- the recording subclass ---------------------------------------------------


class Computed:
    """A recorded step's result worked out from its arguments."""

    def __init__(self, function):
        self.function = function


# Steps built elsewhere: replaced, each answering with its entry in `returns`.
REPLACED = (
    "_format_dummy_encoding",
    "_format_transformations",
    "_validate_feature_names",
    "_get_data_sample_description",
    "_get_predictive_model_performance",
    "_generate_images",
    "_get_dumped_model",
    "_prepare_attribute_binning",
    "automated_attribute_detection",
    "_validate_binning_defined_for_valid_attributes",
    "create_model_from_data_frame",
)
# Steps built here: recorded, then run.
OBSERVED = (
    "_validate_model_type",
    "_validate_xgboost_model",
    "prepare_predictive_model_data",
    "_validate_model_name",
    "_validate_label_name",
    "_validate_model_created_value",
    "_build_predictive_model",
)


def default_returns():
    return {
        "_format_dummy_encoding": [
            PredictiveModelDummyEncoding(
                attribute="c",
                encoding=[PredictiveModelDummyEncodingSingleValue(value="x", encoded_feature_name="c_x")],
            )
        ],
        "_format_transformations": [AttributeTransformation(attribute="a", transformation="{a}")],
        "_validate_feature_names": ["a", "b"],
        "_get_data_sample_description": None,
        "_get_predictive_model_performance": PredictiveModelPerformance(),
        "_generate_images": [AttachedImage(filename="i.svg", type="svg", image="<svg/>")],
        "_get_dumped_model": Computed(lambda model, model_type, attributes: {"type": model_type}),
        "_prepare_attribute_binning": [],
        "automated_attribute_detection": ["detected"],
        "_validate_binning_defined_for_valid_attributes": Computed(
            lambda attributes, attribute_binning: attribute_binning
        ),
        "create_model_from_data_frame": Computed(lambda df: ExtendedPredictiveModel()),
    }


class Recorder(PredictiveModelBuilder):
    """Records every step it is asked for; `returns` overrides the replaced steps' answers."""

    def __init__(self, **returns):
        self.calls, self.results = [], {}
        self.returns = {**default_returns(), **returns}

    def names(self):
        return [name for name, _, _ in self.calls]

    def call(self, name):
        return next(c for c in self.calls if c[0] == name)


def _replaced(name):
    def step(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        result = self.returns[name]
        return result.function(*args, **kwargs) if isinstance(result, Computed) else result

    return step


def _observed(name):
    def step(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        result = getattr(super(Recorder, self), name)(*args, **kwargs)
        self.results[name] = result
        return result

    return step


for _name in REPLACED:
    setattr(Recorder, _name, _replaced(_name))
for _name in OBSERVED:
    setattr(Recorder, _name, _observed(_name))

ANY = object()


def assert_call(recorded, name, args=(), kwargs=()):
    """The call `name` with these positional arguments and keywords (in order), values by identity."""
    got_name, got_args, got_kwargs = recorded
    assert got_name == name
    assert len(got_args) == len(args), name
    for got, want in zip(got_args, args):
        assert got is want, name
    assert list(got_kwargs) == [k for k, _ in kwargs], name
    for key, want in kwargs:
        assert want is ANY or got_kwargs[key] is want, f"{name}({key}=)"


class Spy:
    """Stands in for a module-level record class, recording what its constructor or
    `model_validate` receives and handing it on to the real class."""

    def __init__(self, real):
        self.real, self.seen = real, []

    def __call__(self, **kwargs):
        self.seen.append(kwargs)
        return self.real(**kwargs)

    def model_validate(self, value):
        self.seen.append(value)
        return self.real.model_validate(value)


@pytest.fixture
def spies(builder_module, monkeypatch):
    result = {}
    for name in ("RequestData", "PredictiveModelMonitoring", "PredictiveModelDescription"):
        result[name] = Spy(getattr(builder_module, name))
        monkeypatch.setattr(builder_module, name, result[name])
    return types.SimpleNamespace(**result)


# --- build and prepare_predictive_model_data ---------------------------------

REQUEST_KEYWORDS = [
    "model", "attributes", "model_name", "model_type", "data", "label_name", "target_class",
    "attribute_binning", "attribute_transformation", "dummy_encoding", "monitoring_data",
    "hyperparameters", "general_notes", "attribute_description", "column_name_sample",
    "column_name_date", "column_name_prediction", "evaluate_performance", "learning_curves_data",
    "created_date",
]


def test_build_calls_its_steps_in_order_with_their_arguments(logistic_regression, spies, logs):
    given = dict(
        model=logistic_regression, attributes=["a", "z"], model_name="scorecard 7", model_type=None,
        data=object(), label_name="default_flag", target_class="1",
        attribute_binning={"a": {"dtype": "NUMERICAL"}}, attribute_transformation={"a": "{a}"},
        dummy_encoding={"c": []}, monitoring_data={"binning": []}, hyperparameters={"C": 1.0},
        general_notes={"n": "x"}, attribute_description={"a": "first"}, column_name_sample="s",
        column_name_date="d", column_name_prediction="p", evaluate_performance={"default_flag": "AUC"},
        learning_curves_data={"train": {"auc": [0.5]}}, created_date=datetime.date(2023, 1, 2),
    )
    builder = Recorder()
    result = builder.build(**given)

    r, kind, g = builder.returns, T.LOGISTIC_REGRESSION, given
    request = builder.results["prepare_predictive_model_data"]
    prepare_keywords = [(k, kind if k == "model_type" else g[k]) for k in REQUEST_KEYWORDS]
    dump = builder.results["_build_predictive_model"].external_model
    expected = [
        ("_validate_model_type", (), [("model_type", None), ("model", g["model"])]),
        ("prepare_predictive_model_data", (), prepare_keywords),
        ("_format_dummy_encoding", (g["dummy_encoding"],), []),
        ("_format_transformations", (g["attribute_transformation"],), []),
        ("_validate_model_type", (), [("model_type", kind), ("model", g["model"])]),
        ("_validate_model_name", (), [("model_name", g["model_name"]), ("model_type_final", kind)]),
        ("_validate_feature_names", (), [
            ("attributes", g["attributes"]), ("transformations", r["_format_transformations"]),
            ("attribute_binning", g["attribute_binning"]),
            ("dummy_encoding", r["_format_dummy_encoding"]), ("model", g["model"])]),
        ("_get_data_sample_description", (), [
            ("data", g["data"]), ("column_name_label", g["label_name"]),
            ("column_name_sample", g["column_name_sample"]), ("column_name_date", g["column_name_date"])]),
        ("_get_predictive_model_performance", (), [
            ("data", g["data"]), ("column_name_sample", g["column_name_sample"]),
            ("column_name_prediction", g["column_name_prediction"]),
            ("evaluate_performance", g["evaluate_performance"])]),
        ("_generate_images", (), [
            ("data", g["data"]), ("model", g["model"]), ("model_type", kind),
            ("target_class", g["target_class"]), ("learning_curves_data", g["learning_curves_data"])]),
        ("_validate_model_created_value", (g["created_date"],), []),
        ("_build_predictive_model", (), [("predictive_model", g["model"]), ("request_data", request)]),
        ("_get_dumped_model", (), [
            ("model", g["model"]), ("model_type", kind), ("attributes", request.predictors)]),
        ("_prepare_attribute_binning", (), [("attribute_binning", request.attribute_binning)]),
        ("_validate_binning_defined_for_valid_attributes", (), [
            ("attributes", ANY),
            ("attribute_binning", r["_prepare_attribute_binning"])]),
    ]
    assert builder.names() == [name for name, _, _ in expected]
    assert builder.call("_validate_binning_defined_for_valid_attributes")[2]["attributes"] == ["a", "b"]
    for recorded, (name, args, kwargs) in zip(builder.calls, expected):
        assert_call(recorded, name, args, kwargs)

    # The record: ten keywords in order, values from the steps and the caller.
    (record_kwargs,) = spies.RequestData.seen
    assert list(record_kwargs) == [
        "model_type", "target_class", "label_name", "predictors", "attribute_binning",
        "monitoring_data", "description", "model_performance", "attribute_transformation",
        "dummy_encoding",
    ]
    assert request.model_type is kind and request.label_name == "default_flag"
    assert record_kwargs["predictors"] is r["_validate_feature_names"]
    assert record_kwargs["attribute_binning"] is g["attribute_binning"]
    assert record_kwargs["model_performance"] is r["_get_predictive_model_performance"]
    assert record_kwargs["attribute_transformation"] is r["_format_transformations"]
    assert record_kwargs["dummy_encoding"] is r["_format_dummy_encoding"]
    assert spies.PredictiveModelMonitoring.seen == [g["monitoring_data"]]
    assert spies.PredictiveModelMonitoring.seen[0] is g["monitoring_data"]

    # The description dictionary: eight keys in order.
    (description,) = spies.PredictiveModelDescription.seen
    assert list(description.items()) == [
        ("predictive_model_name", "scorecard 7"),
        ("sample_metadata", None),
        ("attribute_description", g["attribute_description"]),
        ("hyperparameters", g["hyperparameters"]),
        ("number_of_trainable_parameters", None),
        ("general_notes", g["general_notes"]),
        ("predictive_model_created", g["created_date"]),
        ("attached_images", r["_generate_images"]),
    ]
    assert description["attached_images"] is r["_generate_images"]

    # The package: nine keys read from the record; `attributes` never reaches it.
    assert isinstance(result, ExtendedPredictiveModel)
    assert dump == {"type": kind}
    assert (result.predictive_model_type, result.attributes, result.target, result.target_class) == (
        kind, ["a", "b"], "default_flag", "1")
    assert result.description is request.description
    assert result.monitoring is request.monitoring_data
    assert result.attribute_preprocessing.transformations == r["_format_transformations"]
    assert result.attribute_preprocessing.dummy_encoding == r["_format_dummy_encoding"]
    assert logs.lines == [("info", "Automatically assigned model type LOGISTIC_REGRESSION.")]


@pytest.mark.parametrize("empty", [None, "container"])
def test_prepare_replaces_empty_results_by_new_containers(logistic_regression, spies, empty):
    def nothing(container):
        return None if empty is None else container

    monitoring = nothing({})
    builder = Recorder(
        _validate_feature_names=nothing([]),
        _format_transformations=nothing([]),
        _format_dummy_encoding=nothing([]),
    )
    record = builder.prepare_predictive_model_data(
        model=logistic_regression, model_name="m", monitoring_data=monitoring, created_date="today"
    )
    (kwargs,) = spies.RequestData.seen
    for key, step in [("predictors", "_validate_feature_names"),
                      ("attribute_transformation", "_format_transformations"),
                      ("dummy_encoding", "_format_dummy_encoding")]:
        assert kwargs[key] == [] and kwargs[key] is not builder.returns[step], key
    (seen_monitoring,) = spies.PredictiveModelMonitoring.seen
    assert seen_monitoring == {} and seen_monitoring is not monitoring
    assert record.monitoring_data == PredictiveModelMonitoring()
    assert record.description.predictive_model_created == "today"


def test_creation_date_is_worked_out_after_the_images(logistic_regression, logs):
    builder = Recorder()
    record = builder.prepare_predictive_model_data(model=logistic_regression, model_name="m")
    assert builder.names()[-2:] == ["_generate_images", "_validate_model_created_value"]
    assert record.description.predictive_model_created == datetime.date.today()
    assert logs.lines[-1] == ("info", (
        "Request data 'model_created_date' was not provided. Current date will be used as a date "
        "when the model was created."))


def test_build_converts_a_pandas_frame_to_a_polars_scorecard(spies):
    frame = pd.DataFrame({"attribute": ["a"], "bin_from": [0.0], "bin_to": [1.0], "value": [2.0]})
    original = frame.copy()
    builder = Recorder()
    package = builder.build(model=frame, label_name="y", target_class="1", model_name="m",
                            created_date="d")

    (_, _, kwargs) = builder.call("create_model_from_data_frame")
    polars_frame = kwargs["df"]
    assert isinstance(polars_frame, pl.DataFrame) and polars_frame.equals(pl.from_pandas(original))
    pd.testing.assert_frame_equal(frame, original)
    assert builder.call("prepare_predictive_model_data")[2]["model"] is polars_frame
    assert builder.call("_build_predictive_model")[2]["predictive_model"] is polars_frame
    # The scorecard path applies only label, target class, description and performance.
    record = builder.results["prepare_predictive_model_data"]
    assert record.model_type is T.EXPERT_SCORE
    assert (package.target, package.target_class) == ("y", "1")
    assert package.description is record.description
    assert package.performance is record.model_performance
    assert "_get_dumped_model" not in builder.names()


SCORECARD_MONITORING_WARNING = (
    "warning", "Monitoring data is not part of an expert-score package and is left out.")


@pytest.mark.parametrize("given, warned", [("binnings", True), ("none", False), ("empty", False)])
def test_scorecard_build_says_that_it_leaves_monitoring_data_out(builder, logs, given, warned):
    data = pd.DataFrame({"a": [0.5, 1.5, 0.2, 0.9], "y": [0, 1, 1, 0]})
    monitoring = {
        "binnings": builder.get_monitoring_data(data, attributes=["a"], label_name="y"),
        "none": None,
        "empty": {},
    }[given]
    scorecard = pd.DataFrame({"attribute": ["a", "a"], "bin_from": ["-inf", "1"], "bin_to": ["1", "inf"],
                              "categories": [None, None], "value": [1.0, 2.0]})
    logs.clear()
    package = builder.build(scorecard, model_name="m", label_name="y", monitoring_data=monitoring)
    assert package.monitoring is None
    assert (SCORECARD_MONITORING_WARNING in logs.lines) is warned


def test_build_rejects_a_pandas_frame_given_the_xgb_kind():
    builder = Recorder()
    with pytest.raises(TypeError) as raised:
        builder.build(model=pd.DataFrame({"a": [1]}), model_type=T.XGB)
    assert str(raised.value) == (
        "Error in converting classifier to booster. Available model for XGBoost are:"
        "(<class 'xgboost.sklearn.XGBClassifier'>, <class 'xgboost.core.Booster'>)"
    )
    assert builder.names() == ["_validate_model_type", "_validate_xgboost_model"]


def test_build_carries_an_xgboost_classifier_as_its_booster(xgb_classifier):
    from xgboost import Booster

    builder = Recorder()
    builder.build(model=xgb_classifier, model_name="m", created_date="d")
    booster = builder.results["_validate_xgboost_model"]
    assert isinstance(booster, Booster)
    for step, key in [("prepare_predictive_model_data", "model"), ("_generate_images", "model"),
                      ("_build_predictive_model", "predictive_model"), ("_get_dumped_model", "model")]:
        assert builder.call(step)[2][key] is booster, step

    # Called directly, prepare_predictive_model_data converts nothing.
    direct = Recorder()
    direct.prepare_predictive_model_data(model=xgb_classifier, model_name="m", created_date="d")
    assert direct.call("_generate_images")[2]["model"] is xgb_classifier


def test_a_step_failure_ends_build(logistic_regression):
    builder = Recorder(_format_transformations=Computed(lambda t: 1 / 0))
    with pytest.raises(ZeroDivisionError):
        builder.build(model=logistic_regression)
    assert "_build_predictive_model" not in builder.names()


def test_pmml_label_is_read_from_the_document():
    stream = io.StringIO(PMML_DOCUMENT)
    stream.seek(0, io.SEEK_END)
    builder = Recorder()
    record = builder.prepare_predictive_model_data(model=stream, model_name="m", created_date="d")
    assert record.model_type is T.PMML
    assert record.label_name == "default_flag"
    assert builder.call("_validate_label_name")[2] == {"label_name": None, "model": stream}
    assert builder.call("_get_data_sample_description")[2]["column_name_label"] is None
    assert stream.tell() == len(PMML_DOCUMENT)

    # A given label is kept, an empty one too.
    for label in ("", "y"):
        assert Recorder().prepare_predictive_model_data(
            model=io.StringIO(PMML_DOCUMENT), label_name=label, model_name="m", created_date="d"
        ).label_name == label


# --- _build_predictive_model --------------------------------------------------


def request_for(builder_module, kind, **fields):
    values = dict(
        model_type=kind, target_class=None, label_name="y", predictors=["a"], attribute_binning=None,
        monitoring_data=PredictiveModelMonitoring(), description=PredictiveModelDescription(),
        model_performance=PredictiveModelPerformance(), attribute_transformation=[], dummy_encoding=[],
    )
    values.update(fields)
    return builder_module.RequestData(**values)


def forest_dump(classes):
    return Computed(lambda model, model_type, attributes: {
        "type": model_type, "random_forest_model": {"classes_": classes}})


def test_random_forest_takes_its_last_class(builder_module, logs):
    builder = Recorder(_get_dumped_model=forest_dump(["0", "1"]))
    request = request_for(builder_module, T.RANDOM_FOREST)
    package = builder._build_predictive_model(predictive_model=None, request_data=request)
    assert request.target_class == "1" and package.target_class == "1"
    assert logs.lines == [("warning", FOREST_WARNING.format("1"))]


def test_a_given_forest_target_class_is_never_looked_up(builder_module, logs):
    builder = Recorder(_get_dumped_model=Computed(lambda **kw: {"type": kw["model_type"]}))
    request = request_for(builder_module, T.RANDOM_FOREST, target_class="not a class")
    package = builder._build_predictive_model(predictive_model=None, request_data=request)
    assert package.target_class == "not a class"
    assert logs.lines == []


class Raising(dict):
    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error


@pytest.mark.parametrize(
    "dump, detail",
    [
        ({"type": T.RANDOM_FOREST}, "'random_forest_model'"),
        ({"random_forest_model": {"classes_": []}}, "list index out of range"),
        (Raising(RuntimeError("broken dump")), "broken dump"),
    ],
    ids=["no forest", "no classes", "any Exception"],
)
def test_forest_target_class_failure_is_a_value_error(builder_module, dump, detail):
    builder = Recorder(_get_dumped_model=dump)
    with pytest.raises(ValueError) as raised:
        builder._build_predictive_model(
            predictive_model=None, request_data=request_for(builder_module, T.RANDOM_FOREST))
    error = raised.value
    assert str(error) == FOREST_FAILURE.format(detail)
    assert error.__cause__ is None and not error.__suppress_context__
    assert isinstance(error.__context__, (KeyError, IndexError, RuntimeError))
    assert "_prepare_attribute_binning" not in builder.names()


def test_forest_target_class_lets_base_exceptions_through(builder_module):
    builder = Recorder(_get_dumped_model=Raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        builder._build_predictive_model(
            predictive_model=None, request_data=request_for(builder_module, T.RANDOM_FOREST))


@pytest.mark.parametrize("has_feature_names", [False, True])
def test_pmml_package_has_four_keys(builder_module, monkeypatch, has_feature_names):
    seen = []
    real = ExtendedPredictiveModel.model_validate.__func__
    monkeypatch.setattr(ExtendedPredictiveModel, "model_validate",
                        classmethod(lambda cls, d: seen.append(d) or real(cls, d)))
    dump = {"type": T.PMML, **({"feature_names": ["kept"]} if has_feature_names else {})}
    builder = Recorder(_get_dumped_model=dump, _prepare_attribute_binning=["binning"],
                       _validate_binning_defined_for_valid_attributes=[])
    request = request_for(builder_module, T.PMML, predictors=[], attribute_binning={"a": {}})
    package = builder._build_predictive_model(predictive_model="document", request_data=request)

    (package_dict,) = seen
    assert list(package_dict) == ["external_model", "attributes", "predictive_model_type", "target"]
    assert package_dict["external_model"] is dump
    if has_feature_names:
        assert dump["feature_names"] == ["kept"]
    else:
        assert dump["feature_names"] is request.predictors
    # Binning still converted and filtered; no attribute detection for PMML.
    assert builder.names() == ["_build_predictive_model", "_get_dumped_model", "_prepare_attribute_binning",
                               "_validate_binning_defined_for_valid_attributes"]
    assert builder.call("_prepare_attribute_binning")[2] == {"attribute_binning": {"a": {}}}
    assert (package.attributes, package.target, package.description) == ([], "y", None)


def test_package_dictionary_of_other_kinds(builder_module, monkeypatch, cox_ph_fitter):
    seen = []
    real = ExtendedPredictiveModel.model_validate.__func__
    monkeypatch.setattr(ExtendedPredictiveModel, "model_validate",
                        classmethod(lambda cls, d: seen.append(d) or real(cls, d)))
    builder = Recorder()
    request = request_for(builder_module, T.COX_PH_FITTER, predictors=[], target_class="1")
    builder._build_predictive_model(predictive_model=cox_ph_fitter, request_data=request)

    (package_dict,) = seen
    assert list(package_dict) == [
        "external_model", "predictive_model_type", "attributes", "target", "target_class",
        "attribute_preprocessing", "description", "performance", "monitoring",
    ]
    # No predictors derived: detected ones reach both the record and the package.
    assert_call(builder.call("automated_attribute_detection"), "automated_attribute_detection", (), [
        ("model", cox_ph_fitter), ("transformations", request.attribute_transformation),
        ("binnings", builder.returns["_prepare_attribute_binning"]),
        ("dummy_encoding", request.dummy_encoding)])
    assert request.predictors == ["detected"] and package_dict["attributes"] == ["detected"]
    assert package_dict["monitoring"] is request.monitoring_data


def test_binning_filter_sees_predictors_and_new_transformation_names(builder_module):
    transformations = [
        AttributeTransformation(attribute="a", transformation="{a}", transformed_attribute_name="a"),
        AttributeTransformation(attribute="a", transformation="{a}"),
        AttributeTransformation(attribute="a", transformation="{a}*2", transformed_attribute_name="a2"),
        AttributeTransformation(attribute="b", transformation="{b}*2", transformed_attribute_name="a2"),
    ]
    builder = Recorder(_prepare_attribute_binning=[])
    request = request_for(builder_module, T.LOGISTIC_REGRESSION, predictors=["a", "b"],
                          attribute_transformation=transformations, target_class="1")
    builder._build_predictive_model(predictive_model=None, request_data=request)
    (_, _, kwargs) = builder.call("_validate_binning_defined_for_valid_attributes")
    assert kwargs["attributes"] == ["a", "b", "a2", "a2"]
    assert kwargs["attribute_binning"] is builder.returns["_prepare_attribute_binning"]
    assert request.predictors == ["a", "b"]


class ReadLogged:
    """A request record that notes each field read in the builder's call log."""

    def __init__(self, record, log):
        object.__setattr__(self, "_record", record)
        object.__setattr__(self, "_log", log)

    def __getattr__(self, name):
        self._log.append(("read " + name, (), {}))
        return getattr(self._record, name)

    def __setattr__(self, name, value):
        setattr(self._record, name, value)


def test_record_fields_are_read_in_keyword_order(builder_module):
    builder = Recorder()
    record = request_for(builder_module, T.LOGISTIC_REGRESSION, predictors=[], target_class="1")
    builder._build_predictive_model(predictive_model=None,
                                    request_data=ReadLogged(record, builder.calls))
    names = builder.names()

    def reads_before(step):
        at = names.index(step)
        return names[at - 2:at]

    assert reads_before("_get_dumped_model") == ["read model_type", "read predictors"]
    assert reads_before("automated_attribute_detection") == [
        "read attribute_transformation", "read dummy_encoding"]
    assert record.predictors == ["detected"]


# --- save_model_to_zip --------------------------------------------------------


def test_save_model_to_zip_replaces_a_file(builder, tmp_path):
    target = tmp_path / "model.zip"
    target.write_bytes(b"old content")
    package = ExtendedPredictiveModel(attributes=["a"], target="y")
    assert builder.save_model_to_zip(package, target) is None
    assert read_package_zip(target)["document"]["package"]["attributes"] == ["a"]


def test_save_model_to_zip_with_a_text_path_writes_nothing(builder, tmp_path):
    target = tmp_path / "model.zip"
    with pytest.raises(AttributeError, match="'str' object has no attribute 'write_bytes'"):
        builder.save_model_to_zip(ExtendedPredictiveModel(), str(target))
    assert list(tmp_path.iterdir()) == []


# --- model kind ---------------------------------------------------------------


class PmmlStream(io.StringIO):
    pass


@pytest.mark.parametrize(
    "model_fixture, kind",
    [
        ("pmml_subclass", T.PMML),
        ("logistic_regression", T.LOGISTIC_REGRESSION),
        ("random_forest", T.RANDOM_FOREST),
        ("booster", T.XGB),
        ("xgb_classifier", T.XGB),
        ("polars_frame", T.EXPERT_SCORE),
        ("cox_ph_fitter", T.COX_PH_FITTER),
    ],
)
def test_model_kind_is_detected(builder, request, logs, model_fixture, kind):
    models = {
        "pmml_subclass": lambda: PmmlStream(PMML_DOCUMENT),
        "booster": lambda: request.getfixturevalue("xgb_classifier").get_booster(),
        "polars_frame": lambda: pl.DataFrame({"attribute": ["a"]}),
    }
    model = models[model_fixture]() if model_fixture in models else request.getfixturevalue(model_fixture)
    assert builder._validate_model_type(model_type=None, model=model) is kind
    verb = "assigned" if kind is T.LOGISTIC_REGRESSION else "added"
    assert logs.lines == [("info", f"Automatically {verb} model type {kind.name}.")]


@pytest.mark.parametrize("model", [io.BytesIO(b"<PMML/>"), pd.DataFrame({"a": [1]}), None])
def test_undetectable_model_raises_type_error(builder, logs, model):
    with pytest.raises(TypeError) as raised:
        builder._get_model_type(model=model)
    assert str(raised.value) == (
        "Model type was not provided and neither could not be detected detected automatically. "
        "Available model types are: " + str(PredictiveModelType.__members__.keys())
    )
    assert logs.lines == []


def test_given_kind_is_looked_up_and_not_checked(builder, random_forest, logs):
    assert builder._validate_model_type(model_type="LOGISTIC_REGRESSION", model=random_forest) is (
        T.LOGISTIC_REGRESSION)
    assert builder._validate_model_type(model_type=T.XGB, model=None) is T.XGB
    with pytest.raises(ValueError, match="'NOT_A_KIND' is not a valid PredictiveModelType"):
        builder._validate_model_type(model_type="NOT_A_KIND", model=random_forest)
    assert logs.lines == []


def test_xgboost_model_becomes_a_booster(builder, xgb_classifier):
    booster = builder._validate_xgboost_model(model=xgb_classifier)
    assert booster.save_raw("json") == xgb_classifier.get_booster().save_raw("json")
    assert builder._validate_xgboost_model(model=booster) is booster


# --- model name and creation date ---------------------------------------------


def test_generated_model_name_at_a_fixed_clock(builder, builder_module, monkeypatch, logs):
    zones = []

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            zones.append(tz)
            return datetime.datetime(2024, 3, 5, 14, 7, 9, tzinfo=datetime.timezone.utc)

    monkeypatch.setattr(builder_module, "datetime", types.SimpleNamespace(
        datetime=Clock, timezone=datetime.timezone, date=datetime.date))
    assert builder._validate_model_name(model_name=None, model_type_final=T.XGB) == "xgb_20240305140709"
    assert zones == [datetime.timezone.utc]
    assert logs.lines == [
        ("warning", "Model name was not provided. Generated model name: 'xgb_20240305140709'.")]


@pytest.mark.parametrize("name", ["", "my model"])
def test_given_model_name_is_kept(builder, logs, name):
    assert builder._validate_model_name(model_name=name, model_type_final=T.XGB) == name
    assert logs.lines == []


@pytest.mark.parametrize("created", ["2020-01-01", 20200101, datetime.datetime(2020, 1, 1, 5)])
def test_given_creation_date_passes_unchanged(builder, logs, created):
    assert builder._validate_model_created_value(created) is created
    assert logs.lines == []


# --- PMML target name ---------------------------------------------------------


def test_target_name_needs_a_text_stream(builder):
    with pytest.raises(ValueError) as raised:
        builder._validate_label_name(label_name=None, model=io.BytesIO(b"<PMML/>"))
    assert str(raised.value) == (
        "Unable to detect target name for model of type <class '_io.BytesIO'>. "
        "Only PMML models are supported."
    )


def test_target_name_of_a_document_without_one_is_none(builder):
    stream = io.StringIO("<PMML><MiningSchema><MiningField name='a'/></MiningSchema></PMML>")
    assert builder._detect_target_name(model=stream) is None
