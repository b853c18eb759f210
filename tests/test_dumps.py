"""Model dumps of every kind and the random-forest state encoding.

Each dump is checked key by key against its layout, and every library model is
rebuilt from its dump alone to show that the dump keeps everything needed to
score: the rebuilt model's predictions on held-out rows equal the original's.
"""

import ast
import io
import json
import math
import sys
import types

import lifelines
import numpy as np
import polars as pl
import pytest
import sklearn
import sklearn_pmml_model
import xgboost
from lifelines import CoxPHFitter
from lifelines.datasets import load_rossi
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier
from sklearn.tree._tree import Tree

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)

PMML_TEXT = (
    '<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">'
    '<DataDictionary><DataField name="x" optype="continuous" dataType="double"/></DataDictionary>'
    "</PMML>"
)


class ScoreBuilder(PredictiveModelBuilder):
    """The distinct values of a column in order of first appearance, None once."""

    def _get_unique_values_from_df_col(self, dt, extract_values_from):
        values = []
        for value in dt[extract_values_from].to_list():
            if value not in values:
                values.append(value)
        return values


# --- fitted models on data the libraries ship -----------------------------------


@pytest.fixture(scope="session")
def cancer():
    data = load_breast_cancer(as_frame=True)
    X = data.data.iloc[:, :6]
    X = (X - X.mean()) / X.std()
    return train_test_split(X, data.target, test_size=0.25, random_state=0)


@pytest.fixture(scope="session")
def forest(cancer):
    X_train, _, y_train, _ = cancer
    return RandomForestClassifier(n_estimators=5, random_state=0).fit(X_train, y_train)


@pytest.fixture(scope="session")
def booster(cancer):
    X_train, _, y_train, _ = cancer
    params = {"objective": "binary:logistic", "max_depth": 3, "seed": 0}
    return xgboost.train(params, xgboost.DMatrix(X_train, label=y_train), num_boost_round=8)


@pytest.fixture(scope="session")
def rossi():
    data = load_rossi()
    return data.iloc[:350], data.iloc[350:]


@pytest.fixture(scope="session")
def cox(rossi):
    return CoxPHFitter().fit(rossi[0], "week", "arrest")


def fit_logreg(cancer, labels):
    X_train, _, y_train, _ = cancer
    return LogisticRegression(max_iter=1000).fit(X_train, np.asarray(labels)[y_train])


def assert_library_dump(dump, keys, kind, library, model_class, feature_names):
    """The shared entries of a library dump, and its keys in layout order."""
    assert list(dump) == keys
    assert dump["type"] is kind
    assert dump["package_version"] == library.__version__
    assert dump["package"] == str(model_class)
    assert dump["feature_names"] == feature_names


# --- absent models and the dispatch ---------------------------------------------

LIBRARY_DUMPS = [
    ("random_forest_model_dump", PredictiveModelType.RANDOM_FOREST, sklearn),
    ("xgb_model_dump", PredictiveModelType.XGB, xgboost),
    ("logreg_model_dump", PredictiveModelType.LOGISTIC_REGRESSION, sklearn),
    ("cox_ph_fitter_model_dump", PredictiveModelType.COX_PH_FITTER, lifelines),
    ("pmml_model_dump", PredictiveModelType.PMML, sklearn_pmml_model),
]


@pytest.mark.parametrize("method, kind, library", LIBRARY_DUMPS)
def test_dump_of_an_absent_model_holds_kind_and_version(builder, method, kind, library):
    dump = getattr(builder, method)(None)
    assert dump == {"type": kind, "package_version": library.__version__}
    assert list(dump) == ["type", "package_version"] and dump["type"] is kind


@pytest.mark.parametrize("method, kind, library", LIBRARY_DUMPS)
def test_dumps_import_their_library_at_each_call(builder, monkeypatch, method, kind, library):
    monkeypatch.setitem(sys.modules, library.__name__, types.SimpleNamespace(__version__="9.9-stand-in"))
    assert getattr(builder, method)(None)["package_version"] == "9.9-stand-in"
    monkeypatch.setitem(sys.modules, library.__name__, None)
    with pytest.raises(ImportError):
        getattr(builder, method)(None)


def test_expert_score_dump_of_an_absent_model_fails_on_the_column():
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        ScoreBuilder().expert_score_model_dump(None)


class RecordingBuilder(PredictiveModelBuilder):
    """Every dump replaced: it names itself and hands the model back."""


for _name in [
    "logreg_model_dump", "xgb_model_dump", "cox_ph_fitter_model_dump",
    "expert_score_model_dump", "random_forest_model_dump",
]:
    setattr(RecordingBuilder, _name, lambda self, model, _name=_name: {"dump": _name, "model": model})


@pytest.mark.parametrize(
    "model_type, dump",
    [
        (PredictiveModelType.LOGISTIC_REGRESSION, "logreg_model_dump"),
        (PredictiveModelType.XGB, "xgb_model_dump"),
        (PredictiveModelType.EXPERT_SCORE, "expert_score_model_dump"),
        (PredictiveModelType.RANDOM_FOREST, "random_forest_model_dump"),
        (PredictiveModelType.COX_PH_FITTER, "cox_ph_fitter_model_dump"),
        ("COX_PH_FITTER", "cox_ph_fitter_model_dump"),  # a text equal to the member's value
    ],
)
def test_dispatch_calls_the_kinds_dump_through_the_instance(model_type, dump):
    model = object()
    result = RecordingBuilder()._get_dumped_model(model=model, model_type=model_type)
    assert result["dump"] == dump and result["model"] is model


def test_dispatch_compares_in_order_and_stops_at_the_first_match():
    compared = []

    class Probe:
        def __eq__(self, other):
            compared.append(other)
            return other is PredictiveModelType.XGB

    RecordingBuilder()._get_dumped_model(model=None, model_type=Probe())
    assert compared == [PredictiveModelType.PMML, PredictiveModelType.LOGISTIC_REGRESSION, PredictiveModelType.XGB]


@pytest.mark.parametrize("model_type", [None, "SVM", object(), 3])
def test_dispatch_without_a_matching_kind_gives_a_new_empty_dict(builder, model_type):
    first = builder._get_dumped_model(model=object(), model_type=model_type)
    second = builder._get_dumped_model(model=object(), model_type=model_type)
    assert first == {} and second == {} and first is not second


def test_dispatch_refuses_a_dump_override_that_returns_no_dict():
    class ListBuilder(PredictiveModelBuilder):
        def xgb_model_dump(self, model):
            return ["not", "a", "dict"]

    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        ListBuilder()._get_dumped_model(model=None, model_type=PredictiveModelType.XGB)


@pytest.mark.parametrize("attributes", [None, ["x", "y"]])
def test_pmml_dispatch_stores_the_given_attributes(builder, attributes):
    stream = io.StringIO(PMML_TEXT)
    dump = builder._get_dumped_model(stream, PredictiveModelType.PMML, attributes)
    assert list(dump) == ["type", "package_version", "pmml_model", "feature_names"]
    assert dump["feature_names"] is attributes and dump["pmml_model"] == PMML_TEXT

    absent = builder._get_dumped_model(None, PredictiveModelType.PMML, attributes)
    assert list(absent) == ["type", "package_version", "feature_names"]


def test_pmml_dispatch_keeps_feature_names_of_an_overriding_dump():
    class NamedPMML(PredictiveModelBuilder):
        def pmml_model_dump(self, model):
            return {"feature_names": ["own"]}

    assert NamedPMML()._get_dumped_model(None, PredictiveModelType.PMML, ["x"]) == {"feature_names": ["own"]}


def test_pmml_dump_of_a_stream_read_to_its_end(builder):
    stream = io.StringIO(PMML_TEXT)
    stream.read()
    position = stream.tell()
    dump = builder.pmml_model_dump(stream)
    assert dump == {
        "type": PredictiveModelType.PMML,
        "package_version": sklearn_pmml_model.__version__,
        "pmml_model": PMML_TEXT,
    }
    assert stream.tell() == position


# --- logistic regression ---------------------------------------------------------


@pytest.mark.parametrize("labels", [[0, 1], ["benign", "malignant"]])
def test_logreg_dump_rebuilds_the_model(builder, cancer, labels):
    model = fit_logreg(cancer, labels)
    dump = builder.logreg_model_dump(model)

    keys = ["type", "package_version", "package", "feature_names", "init_params", "logreg_model_params"]
    assert_library_dump(dump, keys, PredictiveModelType.LOGISTIC_REGRESSION, sklearn, LogisticRegression,
                        list(cancer[0].columns))
    assert dump["init_params"] == model.get_params()
    params = dump["logreg_model_params"]
    assert list(params) == ["coef_", "intercept_", "classes_", "n_iter_"]
    assert params["classes_"] == labels and [type(c) for c in params["classes_"]] == [type(c) for c in labels]

    rebuilt = LogisticRegression()
    rebuilt.coef_ = np.array(params["coef_"])
    rebuilt.intercept_ = np.array(params["intercept_"])
    rebuilt.classes_ = np.array(params["classes_"])
    X_test = cancer[1].to_numpy()
    assert np.array_equal(rebuilt.predict_proba(X_test), model.predict_proba(cancer[1]))
    assert list(rebuilt.predict(X_test)) == list(model.predict(cancer[1]))


# --- XGBoost -----------------------------------------------------------------------


def test_xgb_dump_rebuilds_the_booster(builder, booster, cancer):
    dump = builder.xgb_model_dump(booster)
    keys = ["type", "package_version", "feature_names", "package", "xgb_model"]
    assert_library_dump(dump, keys, PredictiveModelType.XGB, xgboost, xgboost.Booster, list(cancer[0].columns))
    assert dump["xgb_model"] == json.loads(booster.save_raw(raw_format="json").decode("utf-8"))

    rebuilt = xgboost.Booster()
    rebuilt.load_model(bytearray(json.dumps(dump["xgb_model"]).encode("utf-8")))
    test = xgboost.DMatrix(cancer[1])
    assert np.array_equal(rebuilt.predict(test), booster.predict(test))


def test_xgb_dump_of_a_booster_without_feature_names(builder, cancer):
    X_train, _, y_train, _ = cancer
    unnamed = xgboost.train({"max_depth": 2}, xgboost.DMatrix(X_train.to_numpy(), label=y_train), 2)
    assert unnamed.feature_names is None
    assert builder.xgb_model_dump(unnamed)["feature_names"] == []


# --- Cox proportional hazards ------------------------------------------------------


def test_cox_dump_rebuilds_hazards(builder, cox, rossi):
    dump = builder.cox_ph_fitter_model_dump(cox)
    keys = ["type", "package_version", "package", "feature_names", "init_params", "cox_ph_fitter_model_params"]
    covariates = ["fin", "age", "race", "wexp", "mar", "paro", "prio"]
    assert_library_dump(dump, keys, PredictiveModelType.COX_PH_FITTER, lifelines, CoxPHFitter, covariates)
    assert dump["init_params"] == {"alpha": 0.05, "baseline_estimation_method": "breslow", "penalizer": 0.0, "l1_ratio": 0.0}
    params = dump["cox_ph_fitter_model_params"]
    assert list(params) == [
        "baseline_cumulative_hazard_time", "baseline_cumulative_hazard_value",
        "params_name", "params_value", "norm_mean_name", "norm_mean_value",
    ]
    assert all(type(value) is list for value in params.values())
    assert params["params_name"] == params["norm_mean_name"] == covariates

    X_test = rossi[1][params["params_name"]].to_numpy(dtype=float)
    log_hazard = (X_test - np.array(params["norm_mean_value"])) @ np.array(params["params_value"])
    partial = np.exp(log_hazard)
    assert np.array_equal(partial, cox.predict_partial_hazard(rossi[1]).to_numpy())
    cumulative = np.outer(np.array(params["baseline_cumulative_hazard_value"]), partial)
    expected = cox.predict_cumulative_hazard(rossi[1])
    assert list(expected.index) == params["baseline_cumulative_hazard_time"]
    assert np.array_equal(cumulative, expected.to_numpy())


@pytest.mark.parametrize(
    "options, strata, message",
    [
        ({"baseline_estimation_method": "spline", "n_baseline_knots": 3}, None, "Only Breslow method is supported for now."),
        ({"baseline_estimation_method": "spline", "n_baseline_knots": 3}, ["race"], "Only Breslow method is supported for now."),
        ({}, ["race"], "Strata are not supported for now."),
    ],
)
def test_cox_dump_refuses_other_methods_and_strata(builder, rossi, options, strata, message):
    model = CoxPHFitter(**options).fit(rossi[0], "week", "arrest", strata=strata)
    with pytest.raises(NotImplementedError) as raised:
        builder.cox_ph_fitter_model_dump(model)
    assert str(raised.value) == message


OTHER_BASELINES = [
    {"baseline_estimation_method": "spline", "n_baseline_knots": 3},
    {"baseline_estimation_method": "piecewise", "breakpoints": [20, 40]},
]


@pytest.mark.parametrize("options", OTHER_BASELINES, ids=["spline", "piecewise"])
def test_build_refuses_other_baselines_before_reading_the_model(builder, rossi, options, logs):
    model = CoxPHFitter(**options).fit(rossi[0], "week", "arrest")
    with pytest.raises(NotImplementedError) as raised:
        builder.build(model, model_name="m")
    assert str(raised.value) == "Only Breslow method is supported for now."
    assert logs.lines == [("info", "Automatically added model type COX_PH_FITTER.")]


def test_a_replaced_cox_dump_serves_other_baselines(builder_module, rossi):
    class OwnCoxDump(builder_module.PredictiveModelBuilder):
        def cox_ph_fitter_model_dump(self, model):
            return {"type": PredictiveModelType.COX_PH_FITTER, "baseline": model.baseline_estimation_method}

        def _get_feature_names_in(self, model):
            return [name for kind, name in model.params_.index if kind == "beta_"]

    model = CoxPHFitter(**OTHER_BASELINES[1]).fit(rossi[0], "week", "arrest")
    package = OwnCoxDump().build(model, model_name="m")
    assert package.external_model == {"type": PredictiveModelType.COX_PH_FITTER, "baseline": "piecewise"}
    assert package.attributes == ["fin", "age", "race", "wexp", "mar", "paro", "prio", "Intercept"]


# --- expert scorecard --------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, feature_names, intercept, intercept_name",
    [
        ([("age", 1.0, 0), ("income", 2.0, 0), ("age", 3.0, 0)], ["age", "income"], None, None),
        (  # an intercept row with a name of its own
            [("age", 1.0, 0), ("base", 50.0, 1), ("income", 2.0, 0)], ["age", "income"], 50.0, "base",
        ),
        (  # two attributes hold an intercept row: the later one in the table wins
            [("first", 10.0, 1), ("age", 1.0, 0), ("second", 20.0, 1)], ["age"], 20.0, "second",
        ),
        (  # an intercept row sharing its name: the attribute's first row gives the value
            [("age", 1.0, 0), ("age", 7.0, 1)], ["age"], 1.0, "age",
        ),
        (  # a row whose marker is null is no feature
            [("age", 1.0, 0), ("odd", 2.0, None)], ["age"], None, None,
        ),
    ],
)
def test_expert_score_dump(rows, feature_names, intercept, intercept_name):
    table = pl.DataFrame(rows, schema=["attribute", "value", "is_intercept"], orient="row")
    dump = ScoreBuilder().expert_score_model_dump(table)
    assert list(dump) == ["type", "feature_names", "intercept", "intercept_name"]
    assert dump == {
        "type": PredictiveModelType.EXPERT_SCORE,
        "feature_names": feature_names,
        "intercept": intercept,
        "intercept_name": intercept_name,
    }


# --- random forest -----------------------------------------------------------------


def parse_format(text):
    # A sub-array field's type is written as the tuple numpy prints, e.g. "('<u4', (8,))".
    return ast.literal_eval(text) if text.startswith("(") else text


def rebuild_tree_estimator(encoded, version):
    tree_state = dict(encoded["tree_"])
    layout = tree_state.pop("nodes_types")
    dtype = np.dtype({
        "names": layout["names"],
        "formats": [parse_format(f) for f in layout["formats"]],
        "offsets": layout["offsets"],
        "itemsize": layout["itemsize"],
    })
    tree_state["nodes"] = np.array(tree_state.pop("nodes_values"), dtype=dtype)
    tree_state["values"] = np.array(tree_state["values"])
    n_categories = np.full(encoded["n_features_in_"], -1, dtype=np.intp)
    if encoded["is_categorical_"] is not None:
        n_categories[encoded["is_categorical_"]] = encoded["_categorical_counts"][encoded["is_categorical_"]]
    tree = Tree(encoded["n_features_in_"], np.array([encoded["n_classes_"]], dtype=np.intp),
                encoded["n_outputs_"], n_categories)
    tree.__setstate__(tree_state)
    estimator = DecisionTreeClassifier.__new__(DecisionTreeClassifier)
    # The trees' states carry no version of their own; the forest's is theirs.
    estimator.__setstate__({**encoded, "tree_": tree, "classes_": np.array(encoded["classes_"]), "_sklearn_version": version})
    return estimator


def rebuild_forest(encoded):
    state = dict(encoded)
    state["estimators_"] = [rebuild_tree_estimator(t, state["_sklearn_version"]) for t in state["estimators_"]]
    state["classes_"] = np.array(state["classes_"])
    state["feature_names_in_"] = np.array(state["feature_names_in_"], dtype=object)
    # The tree template is fixed by the forest class itself, not fitted.
    state["estimator"] = DecisionTreeClassifier()
    forest = RandomForestClassifier.__new__(RandomForestClassifier)
    forest.__setstate__(state)
    return forest


def test_forest_dump_layout(builder, forest, cancer):
    dump = builder.random_forest_model_dump(forest)
    keys = ["type", "package_version", "feature_names", "package", "random_forest_model"]
    assert_library_dump(dump, keys, PredictiveModelType.RANDOM_FOREST, sklearn, RandomForestClassifier,
                        list(cancer[0].columns))

    encoded = dump["random_forest_model"]
    state = forest.__getstate__()
    removed = {"estimator", "_estimator", "estimator_"}
    assert list(encoded) == [key for key in state if key not in removed]
    assert encoded["classes_"] == ["0", "1"]
    assert encoded["estimator_params"] == list(state["estimator_params"])
    assert encoded["feature_names_in_"] == list(state["feature_names_in_"])
    assert encoded["_sklearn_version"] == sklearn.__version__

    for tree, estimator in zip(encoded["estimators_"], forest.estimators_, strict=True):
        tree_state = estimator.__getstate__()
        assert list(tree) == [key for key in tree_state if key != "_sklearn_version"]
        assert tree["classes_"] == ["0.0", "1.0"] and type(tree["n_classes_"]) is int
        low_level = estimator.tree_.__getstate__()
        assert list(tree["tree_"]) == [k for k in low_level if k != "nodes"] + ["nodes_types", "nodes_values"]
        assert tree["tree_"]["values"] == low_level["values"].tolist()
        assert_same(tree["tree_"]["nodes_values"], low_level["nodes"].tolist(), same_base=False)
        fields = low_level["nodes"].dtype.fields
        assert tree["tree_"]["nodes_types"] == {
            "names": list(fields),
            "formats": [str(f[0]) for f in fields.values()],
            "offsets": [f[1] for f in fields.values()],
            "itemsize": low_level["nodes"].dtype.itemsize,
        }
    # The model itself is left as it was.
    assert forest.__getstate__().keys() == state.keys()


def test_forest_dump_rebuilds_the_forest(builder, forest, cancer):
    rebuilt = rebuild_forest(builder.random_forest_model_dump(forest)["random_forest_model"])
    X_test = cancer[1]
    assert np.array_equal(rebuilt.predict_proba(X_test), forest.predict_proba(X_test))


def test_forest_with_text_labels(builder, cancer):
    X_train, _, y_train, _ = cancer
    labels = np.array(["good", "bad"])[y_train]
    model = RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0).fit(X_train, labels)
    assert builder._random_forest_to_dict(model)["classes_"] == ["bad", "good"]


def test_forest_without_feature_names(builder, cancer):
    X_train, _, y_train, _ = cancer
    model = RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0).fit(X_train.to_numpy(), y_train)
    assert "feature_names_in_" not in builder._random_forest_to_dict(model)
    with pytest.raises(AttributeError, match="feature_names_in_"):
        builder.random_forest_model_dump(model)


class StateOnly:
    """An object that hands out a fixed state and, for a tree estimator, a tree."""

    def __init__(self, state, tree_=None):
        self._state = state
        if tree_ is not None:
            self.tree_ = tree_

    def __getstate__(self):
        return dict(self._state)


def test_encodings_without_optional_keys(builder):
    forest_state = {"classes_": np.array([1, 2]), "estimators_": [], "estimator_params": ("max_depth",)}
    assert builder._random_forest_to_dict(StateOnly(forest_state)) == {
        "classes_": ["1", "2"], "estimators_": [], "estimator_params": ["max_depth"],
    }
    tree = StateOnly({"nodes": np.zeros(1, dtype=[("a", "i8")]), "values": np.zeros((1, 1, 1))})
    estimator = StateOnly({"classes_": np.array([0, 1]), "n_classes_": np.int64(2)}, tree_=tree)
    encoded = builder._decision_tree_to_dict(estimator)
    assert list(encoded) == ["classes_", "n_classes_", "tree_"]
    assert encoded["classes_"] == ["0", "1"] and type(encoded["n_classes_"]) is int


def test_encoding_calls_go_through_the_instance(forest):
    calls = []

    class Counting(PredictiveModelBuilder):
        def _tree_to_dict(self, tree):
            calls.append(tree)
            return "tree"

    encoded = Counting().random_forest_model_dump(forest)["random_forest_model"]
    assert [t["tree_"] for t in encoded["estimators_"]] == ["tree"] * 5
    assert calls == [e.tree_ for e in forest.estimators_]


class MappingLike(dict):
    pass


def test_a_state_that_is_no_dict_is_refused(builder):
    class OddTree:
        def __getstate__(self):
            return MappingLike({"nodes": np.zeros(1, dtype=[("a", "i8")]), "values": np.zeros(1)})

    with pytest.raises(TypeError, match="^Expected dict, got MappingLike$"):
        builder._tree_to_dict(OddTree())


# --- scikit-learn versions below 1.4.0 ---------------------------------------------

OLD_DTYPE = np.dtype({
    "names": ["left_child", "right_child", "feature", "threshold", "impurity", "n_node_samples", "weighted_n_node_samples"],
    "formats": ["<i8", "<i8", "<i8", "<f8", "<f8", "<i8", "<f8"],
    "offsets": [0, 8, 16, 24, 32, 40, 48],
    "itemsize": 56,
})


@pytest.fixture
def old_tree():
    nodes = np.array([(1, 2, 0, 0.5, 0.4, 10, 10.0), (-1, -1, -2, -2.0, 0.0, 4, 4.0), (-1, -1, -2, -2.0, 0.0, 6, 6.0)], dtype=OLD_DTYPE)
    return StateOnly({"max_depth": 1, "node_count": 3, "nodes": nodes, "values": np.ones((3, 1, 2))})


WITH_FIELD_DTYPE = np.dtype({
    "names": [*OLD_DTYPE.names, "missing_go_to_left"],
    "formats": [*(OLD_DTYPE.fields[n][0] for n in OLD_DTYPE.names), "u1"],
    "offsets": [0, 8, 16, 24, 32, 40, 48, 56],
    "itemsize": 64,
})


@pytest.mark.parametrize("old_version", ["1.3.2", "1.4.0rc1", "0.24.2"])
@pytest.mark.parametrize("which", ["stand-in", "installed"])
def test_old_versions_set_the_last_field_to_zero(builder, forest, monkeypatch, old_version, which):
    if which == "installed":
        tree = forest.estimators_[0].tree_
    else:
        nodes = np.array([(1, 2, 0, 0.5, 0.4, 10, 10.0, 1), (-1, -1, -2, -2.0, 0.0, 4, 4.0, 1),
                          (-1, -1, -2, -2.0, 0.0, 6, 6.0, 0)], dtype=WITH_FIELD_DTYPE)
        tree = StateOnly({"max_depth": 1, "node_count": 3, "nodes": nodes, "values": np.ones((3, 1, 2))})
    original = tree.__getstate__()["nodes"]
    monkeypatch.setattr(sklearn, "__version__", old_version)
    encoded = builder._tree_to_dict(tree)
    assert encoded["nodes_types"] == builder._get_structured_nparray_types(original)
    rows = original.tolist()
    assert len(encoded["nodes_values"]) == len(rows)
    for node, row in zip(encoded["nodes_values"], rows):
        assert type(node) is tuple and node[-1] == 0
        assert_same(node[:-1], row[:-1], same_base=False)


@pytest.mark.parametrize("old_version", ["1.3.2", "1.4.0.dev0"])
def test_old_versions_add_the_missing_field(builder, old_tree, monkeypatch, old_version):
    monkeypatch.setattr(sklearn, "__version__", old_version)
    encoded = builder._tree_to_dict(old_tree)
    assert list(encoded) == ["max_depth", "node_count", "values", "nodes_types", "nodes_values"]
    assert encoded["nodes_types"] == {
        "names": [*OLD_DTYPE.names, "missing_go_to_left"],
        "formats": ["int64", "int64", "int64", "float64", "float64", "int64", "float64", "uint8"],
        "offsets": [0, 8, 16, 24, 32, 40, 48, 56],
        "itemsize": 64,
    }
    assert encoded["nodes_values"] == [node + (0,) for node in old_tree._state["nodes"].tolist()]


@pytest.mark.parametrize("version", ["1.4.0", "1.4.1", "2.0"])
def test_versions_from_1_4_0_keep_the_nodes(builder, old_tree, monkeypatch, version):
    monkeypatch.setattr(sklearn, "__version__", version)
    encoded = builder._tree_to_dict(old_tree)
    assert encoded["nodes_types"]["names"] == list(OLD_DTYPE.names) and encoded["nodes_types"]["itemsize"] == 56
    assert encoded["nodes_values"] == old_tree._state["nodes"].tolist()


# --- record types and node rows -------------------------------------------------


def test_record_types_of_an_array_without_fields(builder):
    assert builder._get_structured_nparray_types(np.zeros(3, dtype=np.int16)) == {
        "names": [], "formats": [], "offsets": [], "itemsize": 2,
    }


def assert_same(actual, expected, same_base=True):
    """Equal values of identical types, arrays as views of the same memory
    (and, with `same_base`, of the same array object)."""
    assert type(actual) is type(expected)
    if isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same(a, e, same_base)
    elif isinstance(expected, np.ndarray):
        assert actual.dtype == expected.dtype and actual.shape == expected.shape
        assert actual.strides == expected.strides and actual.flags == expected.flags
        assert actual.base is expected.base or not same_base
        assert actual.__array_interface__ == expected.__array_interface__
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(actual)
    else:
        assert actual == expected


I64 = np.iinfo(np.int64)
U64 = np.iinfo(np.uint64)
NODE_TABLES = {
    "integers": np.array(
        [(-128, -32768, -(2**31), I64.min, 255, 65535, 2**32 - 1, U64.max), (0, 1, -1, I64.max, 0, 1, 2, 3)],
        dtype=[("i1", "i1"), ("i2", "i2"), ("i4", "i4"), ("i8", "i8"), ("u1", "u1"), ("u2", "u2"), ("u4", "u4"), ("u8", "u8")],
    ),
    "floats and booleans": np.array(
        [(0.1, 0.1, True), (np.nan, -np.inf, False), (np.float32(3.4e38), 5e-324, True)],
        dtype=[("f4", "f4"), ("f8", "f8"), ("flag", "?")],
    ),
    "padded with sub-arrays": np.array(
        [(1, [1, 2, 3, 4], np.arange(6).reshape(2, 3), 7), (2, [5, 6, 7, 8], np.ones((2, 3)), 0)],
        dtype={"names": ["a", "bits", "m", "x"], "formats": ["<i8", ("<u4", (4,)), ("<f8", (2, 3)), "u1"],
               "offsets": [0, 12, 32, 90], "itemsize": 96},
    ),
    "empty": np.array([], dtype=[("a", "i8"), ("b", "f8")]),
    "big-endian": np.array([(1, 2.5), (-3, 4.5)], dtype=[("a", ">i8"), ("b", ">f8")]),
    "nested record": np.array([(1, (2.0, 3))], dtype=[("a", "i8"), ("inner", [("b", "f8"), ("c", "i2")])]),
    "text and object": np.array([("abc", [1])], dtype=[("a", "U3"), ("b", "O")]),
    "half and complex": np.array([(1.5, 1 + 2j)], dtype=[("h", "f2"), ("z", "c16")]),
}
_base = np.array([(i, i / 3, i % 2) for i in range(10)], dtype=[("a", "i8"), ("b", "f4"), ("c", "u1")])
NODE_TABLES["strided view"] = _base[::3]
NODE_TABLES["read-only with sub-arrays"] = NODE_TABLES["padded with sub-arrays"].copy()
NODE_TABLES["read-only with sub-arrays"].flags.writeable = False
NODE_TABLES["two-dimensional"] = _base.reshape(2, 5)
NODE_TABLES["record array"] = _base.view(np.recarray)
NODE_TABLES["plain numbers"] = np.arange(4.0)


@pytest.mark.parametrize("name", list(NODE_TABLES))
def test_node_rows_are_exactly_what_tolist_gives(builder, name):
    nodes = NODE_TABLES[name]
    encoded = builder._tree_to_dict(StateOnly({"nodes": nodes, "values": np.zeros(1)}))
    assert_same(encoded["nodes_values"], nodes.tolist())
