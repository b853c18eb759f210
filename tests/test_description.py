"""Sample description, sample-type fallback column, performance metrics and model images."""

import io
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import roc_auc_score

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import PredictiveModelType
from ulmorex_analytics_utils.predictive_models.model_description.model_description import (
    AttachedImage,
)
from ulmorex_analytics_utils.predictive_models.model_description.sample_decription import (
    ClassFrequency,
    SampleDescription,
)
from ulmorex_analytics_utils.predictive_models.model_performance.model_performance import (
    PredictiveModelPerformance,
)
from ulmorex_analytics_utils.predictive_models.model_performance.sample_performance import (
    PerformanceMetrics,
    SamplePerformance,
    SampleType,
)

T = PredictiveModelType
AUC, GINI = PerformanceMetrics.AUC, PerformanceMetrics.GINI

SD = "Preparing sample descriptions: "
SD1 = SD + "No dataset was provided. Cannot evaluate sample description data."
SD2 = SD + "Provided dataset has 0 observations. Cannot evaluate sample description data."
SD3 = SD + (
    "Column name with sample type was not provided. All observations will be treated as training data."
)
SD4 = SD + (
    "Provided column name with sample type '{}' does not exist in data. "
    "All observations will be treated as training data."
)
SD5 = SD + (
    "Date column name (parameter 'column_name_date') was not provided. "
    "Time related metadata will not be evaluated."
)
SD6 = SD + "Provided date column name '{}' does not exist in data. Time related metadata will not be evaluated."
SD7 = SD + (
    "Provided date column name '{}' is of type {}. Required type is '<M8[ns]' or 'datetime64[us]'. "
    "Time related metadata will not be evaluated."
)
SD8 = SD + "Label column name was not provided. Label related metadata will not be evaluated."
SD9 = SD + "Provided label column name '{}' does not exist in data. Label related metadata will not be evaluated."

PE1 = "Preparing model performance data: No dataset was provided. Cannot evaluate model performance."
PE2 = (
    "Preparing model performance data: Provided dataset has 0 observations. "
    "Cannot evaluate model performance."
)
PE3 = (
    "Evaluating model performance: To evaluate model performance, provided dataset should contain a "
    "column with generated model predictions. Name of prediction column should be provided through "
    "'column_name_prediction' parameter of 'prepare_predictive_model_data' method. Provided name of "
    "the column that holds predictions ('{}') is not in provided dataset. Cannot evaluate model performance."
)
PE4 = (
    "Evaluating model performance: Column name with sample type was not provided. "
    "All observations will be treated as training data."
)
PE5 = (
    "Evaluating model performance: Provided column name with sample type '{}' does not exist in data. "
    "All observations will be treated as training data."
)
PE6 = (
    "Evaluating model performance: Label '{}' was not found in provided dataset. "
    "Cannot evaluate '{}' for '{}' data sample."
)
PE7 = (
    "Evaluating model performance: Requested metric '{}' is not supported. Cannot evaluate '{}' for "
    "'{}' data sample. Supported performance metrices are: AUC, GINI"
)
PE8 = "Evaluating model AUC: Only one class present in y_true. ROC AUC score is not defined in that case"
PE9 = "Evaluating model AUC: AUC evaluation supports only binary labels. Provided label contains {} unique values."
PE10 = "Evaluating model AUC: Failed to evaluate 'roc_auc_score' function with error: {}."

SKIP_CURVES = "Skipping learning curves plot - no data provided."


def warnings(lines):
    assert all(level == "warning" for level, _ in lines), lines
    return [message for _, message in lines]


@pytest.fixture
def frame():
    """Samples train, Valid, TEST (first appearance in that order) with a 0/1 label and dates."""
    return pd.DataFrame(
        {
            "split": ["train", "Valid", "train", "TEST", "train", "Valid"],
            "label": [0, 1, 1, 0, 0, 0],
            "when": pd.to_datetime(
                ["2023-01-31", "2023-03-02", "2023-01-05", "2023-04-01", "2023-02-10", "2023-03-01"]
            ),
        }
    )


# --- free column name and fallback column --------------------------------------------------


class CountingColumns:
    """A stand-in frame whose `columns` reads are counted."""

    def __init__(self, columns):
        self._columns = columns
        self.reads = 0

    @property
    def columns(self):
        self.reads += 1
        return self._columns


@pytest.mark.parametrize(
    "taken, expected, reads",
    [
        ([], "sample", 1),
        (["sample"], "sample_1", 2),
        (["sample", "sample_1", "sample_2"], "sample_3", 4),
        (["sample", "sample_2"], "sample_1", 2),
        (["sample"] + [f"sample_{i}" for i in range(1, 10000)], "column_with_sample_type", 10000),
    ],
)
def test_free_column_name(builder, taken, expected, reads):
    data = CountingColumns(set(taken))
    assert builder._generate_sample_type_column_name(data=data) == expected
    assert data.reads == reads


@pytest.mark.parametrize(
    "existing, column_name_sample, message, added",
    [
        ([], None, SD3, "sample"),
        (["sample"], None, SD3, "sample_1"),
        (["sample", "sample_1"], "split", SD4.format("split"), "sample_2"),
    ],
)
def test_fallback_column_is_added_to_the_callers_frame(builder, logs, existing, column_name_sample, message, added):
    data = pd.DataFrame({"x": [1, 2, 3], **{name: ["other"] * 3 for name in existing}})

    result = builder._get_data_sample_description(data, column_name_sample=column_name_sample)

    assert list(data.columns) == ["x", *existing, added]
    assert data[added].tolist() == ["train"] * 3
    assert result == [{"sample_type": "TRAIN", "number_of_observations": 3}]
    assert warnings(logs.lines) == [message, SD5, SD8]


def test_one_build_adds_two_fallback_columns(builder, logs):
    # the order in which a request runs the two steps, on the same frame and arguments
    data = pd.DataFrame({"label": [0, 1, 0, 1], "score": [0.1, 0.8, 0.3, 0.6]})
    builder._get_data_sample_description(data=data, column_name_label="label", column_name_sample=None)
    performance = builder._get_predictive_model_performance(
        data=data, column_name_sample=None, column_name_prediction="score", evaluate_performance={"label": "AUC"}
    )
    assert list(data.columns) == ["label", "score", "sample", "sample_1"]
    assert data["sample_1"].tolist() == ["train"] * 4
    assert performance.sample_performance == [
        SamplePerformance(target="label", sample=SampleType.TRAIN, performance={AUC: 1.0})
    ]
    assert warnings(logs.lines) == [SD3, SD5, PE4]


class Name(str):
    pass


FALLBACK_CALLERS = {
    "_get_data_sample_description": lambda b, d: b._get_data_sample_description(d, "y", None, None),
    "_get_sample_metadata": lambda b, d: b._get_sample_metadata(d, "y", None, None),
    "_get_predictive_model_performance": lambda b, d: b._get_predictive_model_performance(
        d, None, "p", {"y": "AUC"}
    ),
}


@pytest.mark.parametrize("caller", list(FALLBACK_CALLERS))
@pytest.mark.parametrize("name, type_name", [(5, "int"), (2.5, "float"), (Name("s"), "Name"), (["s"], "list")])
def test_generated_column_name_must_be_text(caller, name, type_name):
    class Sub(PredictiveModelBuilder):
        def _generate_sample_type_column_name(self, data):
            return name

    data = pd.DataFrame({"y": [0, 1], "p": [0.2, 0.8]})
    with pytest.raises(TypeError, match=rf"^Expected str, got {type_name}$"):
        FALLBACK_CALLERS[caller](Sub(), data)
    assert list(data.columns) == ["y", "p"]


# --- sample description ----------------------------------------------------------------------


def test_samples_labels_and_dates(builder, logs, frame):
    before = list(frame.columns)
    result = builder._get_data_sample_description(
        data=frame, column_name_label="label", column_name_sample="split", column_name_date="when"
    )
    assert result == [
        {
            "sample_type": "TRAIN",
            "number_of_observations": 3,
            "first_date": "2023-01-05",
            "last_date": "2023-02-10",
            "label_class_frequency": [
                {"label_class": 0, "number_of_observations": 2},
                {"label_class": 1, "number_of_observations": 1},
            ],
        },
        {
            "sample_type": "VALID",
            "number_of_observations": 2,
            "first_date": "2023-03-01",
            "last_date": "2023-03-02",
            "label_class_frequency": [
                {"label_class": 0, "number_of_observations": 1},
                {"label_class": 1, "number_of_observations": 1},
            ],
        },
        {
            "sample_type": "TEST",
            "number_of_observations": 1,
            "first_date": "2023-04-01",
            "last_date": "2023-04-01",
            # classes of the whole frame, absent ones counted 0
            "label_class_frequency": [
                {"label_class": 0, "number_of_observations": 1},
                {"label_class": 1, "number_of_observations": 0},
            ],
        },
    ]
    counts = [result[0]["number_of_observations"], result[0]["label_class_frequency"][0]["number_of_observations"]]
    assert [type(c) for c in counts] == [int, int]
    assert logs.lines == []
    assert list(frame.columns) == before


@pytest.mark.parametrize(
    "dates, message",
    [
        (lambda d: d, None),
        (lambda d: d.astype("datetime64[us]"), None),
        (lambda d: d.astype("datetime64[ms]"), "datetime64[ms]"),
        (lambda d: d.astype("datetime64[s]"), "datetime64[s]"),
        (lambda d: d.dt.strftime("%Y-%m-%d"), "object"),
        (lambda d: d.dt.tz_localize("UTC"), "datetime64[ns, UTC]"),
    ],
    ids=["ns", "us", "ms", "s", "text", "tz"],
)
def test_date_dtypes(builder, logs, frame, dates, message):
    frame["when"] = dates(frame["when"])
    result = builder._get_data_sample_description(frame, None, "split", "when")
    if message is None:
        assert [(r["first_date"], r["last_date"]) for r in result] == [
            ("2023-01-05", "2023-02-10"),
            ("2023-03-01", "2023-03-02"),
            ("2023-04-01", "2023-04-01"),
        ]
        assert warnings(logs.lines) == [SD8]
    else:
        assert all("first_date" not in r and "last_date" not in r for r in result)
        assert warnings(logs.lines) == [SD7.format("when", message), SD8]


@pytest.mark.parametrize(
    "label, classes",
    [
        ([1, 1, 1, 1, 1, 1], None),
        ([0, 1, 2, 0, 1, 2], None),
        (["bad", "good", "good", "bad", "bad", "good"], [("bad", 2, 0, 1), ("good", 1, 2, 0)]),
        # a missing value is listed but never equals itself
        ([0.0, np.nan, 1.0, 0.0, 1.0, 1.0], [(0.0, 1, 0, 1), ("nan", 0, 0, 0), (1.0, 2, 1, 0)]),
    ],
    ids=["one-class", "three-classes", "text", "two-plus-missing"],
)
def test_label_classes(builder, logs, frame, label, classes):
    frame["label"] = label
    result = builder._get_data_sample_description(frame, "label", "split")
    if classes is None:
        assert all("label_class_frequency" not in r for r in result)
    else:
        per_sample = [
            [(e["label_class"], e["number_of_observations"]) for e in r["label_class_frequency"]] for r in result
        ]
        for position, (label_class, *counts) in enumerate(classes):
            for sample, count in enumerate(counts):
                got_class, got_count = per_sample[sample][position]
                assert got_count == count
                if label_class == "nan":
                    assert np.isnan(got_class)
                else:
                    assert got_class == label_class and type(got_class) is type(label_class)
    assert warnings(logs.lines) == [SD5]


@pytest.mark.parametrize(
    "data, message",
    [(None, SD1), (pd.DataFrame({"split": [], "label": []}), SD2)],
    ids=["none", "empty"],
)
@pytest.mark.parametrize("method", ["_get_data_sample_description", "_get_sample_metadata"])
def test_no_data(builder, logs, data, message, method):
    assert getattr(builder, method)(data, "label", None, "missing") is None
    assert warnings(logs.lines) == [message]
    if data is not None:
        assert list(data.columns) == ["split", "label"]


def test_missing_date_and_label_columns(builder, logs, frame):
    result = builder._get_data_sample_description(frame, "target", "split", "day")
    assert [sorted(r) for r in result] == [["number_of_observations", "sample_type"]] * 3
    assert warnings(logs.lines) == [SD6.format("day"), SD9.format("target")]


def test_record_form_matches_dict_form(builder, logs, frame):
    records = builder._get_sample_metadata(frame, "label", "split", "when")
    assert all(type(r) is SampleDescription for r in records)
    assert [r.sample_type for r in records] == [SampleType.TRAIN, SampleType.VALID, SampleType.TEST]
    assert all(type(c) is ClassFrequency for r in records for c in r.label_class_frequency)
    assert [r.model_dump() for r in records] == builder._get_data_sample_description(frame, "label", "split", "when")


def test_record_form_keeps_record_defaults_and_rejects_unknown_sample_types(builder, frame):
    [record] = builder._get_sample_metadata(frame[frame["split"] == "train"], None, "split", None)
    assert (record.first_date, record.last_date, record.label_class_frequency) == (None, None, None)
    frame["split"] = "calibration"
    with pytest.raises(ValueError, match="CALIBRATION"):
        builder._get_sample_metadata(frame, None, "split", None)
    # the dictionary form does not look sample types up
    assert builder._get_data_sample_description(frame, None, "split", None)[0]["sample_type"] == "CALIBRATION"


def test_frame_errors_reach_the_caller(builder, frame):
    frame["split"] = [1, 2, 1, 2, 1, 2]
    with pytest.raises(AttributeError, match="upper"):
        builder._get_data_sample_description(frame, None, "split", None)


# --- performance -------------------------------------------------------------------------------


@pytest.fixture
def scored():
    """Samples train and test; label_3M and label_12M with known AUCs per sample."""
    return pd.DataFrame(
        {
            "split": ["train", "train", "test", "train", "test", "train", "test", "test"],
            "label_3M": [0, 0, 0, 1, 1, 1, 0, 1],
            "label_12M": [0, 1, 1, 0, 1, 1, 0, 0],
            "score": [0.1, 0.4, 0.2, 0.35, 0.9, 0.8, 0.5, 0.3],
        }
    )


def expected_auc(data, label, sample):
    rows = data[data["split"] == sample]
    return float(roc_auc_score(rows[label], rows["score"]))


@pytest.mark.parametrize(
    "data, prediction, message",
    [
        (None, "score", PE1),
        (pd.DataFrame({"score": []}), "score", PE2),
        (pd.DataFrame({"score": [0.5]}), None, PE3.format("None")),
        (pd.DataFrame({"score": [0.5]}), "prediction", PE3.format("prediction")),
    ],
    ids=["none", "empty", "no-name", "absent"],
)
def test_early_exits_leave_the_frame_unchanged(builder, logs, data, prediction, message):
    result = builder._get_predictive_model_performance(data, None, prediction, {"label": "AUC"})
    assert result == PredictiveModelPerformance()
    assert result.performance_metrics == []
    assert warnings(logs.lines) == [message]
    if data is not None:
        assert list(data.columns) == ["score"]


@pytest.mark.parametrize("request_", [None, {}])
def test_nothing_requested(builder, logs, scored, request_):
    result = builder._get_predictive_model_performance(scored, None, "score", request_)
    assert result == PredictiveModelPerformance(sample_performance=[], performance_metrics=[AUC, GINI])
    assert scored["sample"].tolist() == ["train"] * len(scored)
    assert warnings(logs.lines) == [PE4]


def test_two_labels_two_samples(builder, logs, scored):
    result = builder._get_predictive_model_performance(
        data=scored,
        column_name_sample="split",
        column_name_prediction="score",
        evaluate_performance={"label_3M": "AUC", "label_12M": ["auc", "Gini"]},
    )
    entries = [(p.target, p.sample, p.performance) for p in result.sample_performance]
    auc_12 = {s: expected_auc(scored, "label_12M", s) for s in ("train", "test")}
    assert entries == [
        ("label_3M", SampleType.TRAIN, {AUC: expected_auc(scored, "label_3M", "train")}),
        ("label_3M", SampleType.TEST, {AUC: expected_auc(scored, "label_3M", "test")}),
        ("label_12M", SampleType.TRAIN, {AUC: auc_12["train"], GINI: 2 * auc_12["train"] - 1}),
        ("label_12M", SampleType.TEST, {AUC: auc_12["test"], GINI: 2 * auc_12["test"] - 1}),
    ]
    assert [list(p.performance) for p in result.sample_performance][2] == [AUC, GINI]
    assert result.performance_metrics == [AUC, GINI]
    assert logs.lines == []


@pytest.mark.parametrize("metrics", ["auc", "Auc", "AUC", ["auc"], ("AUC",)])
def test_metric_names_in_any_case(builder, scored, metrics):
    result = builder._get_predictive_model_performance(scored, "split", "score", {"label_3M": metrics})
    assert [list(p.performance) for p in result.sample_performance] == [[AUC], [AUC]]


def test_unknown_metric_name_fails_in_the_lookup(builder, scored):
    with pytest.raises(ValueError, match="'KS' is not a valid PerformanceMetrics"):
        builder._get_predictive_model_performance(scored, "split", "score", {"label_3M": ["AUC", "ks"]})


def test_missing_label_per_metric_per_sample(builder, logs, scored):
    result = builder._get_predictive_model_performance(
        scored, "split", "score", {"label_6M": ["AUC", "GINI"], "label_3M": "AUC"}
    )
    assert [p.target for p in result.sample_performance] == ["label_3M", "label_3M"]
    assert warnings(logs.lines) == [
        PE6.format("label_6M", "AUC", "train"),
        PE6.format("label_6M", "GINI", "train"),
        PE6.format("label_6M", "AUC", "test"),
        PE6.format("label_6M", "GINI", "test"),
    ]


def test_member_outside_the_metric_table(builder_module, builder, logs, scored, monkeypatch):
    from enum import StrEnum

    class Metrics(StrEnum):
        AUC = "AUC"
        GINI = "GINI"
        KS = "KS"

    monkeypatch.setattr(builder_module, "PerformanceMetrics", Metrics)
    result = builder._get_predictive_model_performance(scored, "split", "score", {"label_3M": ["ks", "AUC"]})
    assert [list(p.performance) for p in result.sample_performance] == [[Metrics.AUC], [Metrics.AUC]]
    assert result.performance_metrics == [Metrics.AUC, Metrics.GINI]
    assert warnings(logs.lines) == [PE7.format("ks", "KS", "train"), PE7.format("ks", "KS", "test")]


def test_one_class_sample_is_left_out(builder, logs, scored):
    scored.loc[scored["split"] == "test", "label_3M"] = 1
    result = builder._get_predictive_model_performance(scored, "split", "score", {"label_3M": ["AUC", "GINI"]})
    assert [p.sample for p in result.sample_performance] == [SampleType.TRAIN]
    assert warnings(logs.lines) == [PE8, PE8]


def test_evaluators_are_reached_through_the_instance(builder_module, scored):
    calls = []

    class Recording(PredictiveModelBuilder):
        def _evaluate_auc(self, label, prediction):
            calls.append((list(label), list(prediction)))
            return 0.75

    result = Recording()._get_predictive_model_performance(scored, "split", "score", {"label_3M": ["GINI"]})
    train = scored[scored["split"] == "train"]
    assert calls[0] == (train["label_3M"].tolist(), train["score"].tolist())
    assert [p.performance for p in result.sample_performance] == [{GINI: 0.5}, {GINI: 0.5}]


def test_sample_description_reads_the_columns_as_each_sample_is_described(builder_module, builder, monkeypatch):
    # record constructors reached through the module may change the frame between samples
    data = pd.DataFrame({"s": ["train", "test"] * 2, "y": [0, 1, 0, 1]})
    record, frequency = builder_module.SampleDescription, builder_module.ClassFrequency

    def description(**fields):
        data["s"] = "test"
        return record(**fields)

    def class_frequency(**fields):
        data["y"] = 0
        return frequency(**fields)

    monkeypatch.setattr(builder_module, "SampleDescription", description)
    monkeypatch.setattr(builder_module, "ClassFrequency", class_frequency)
    result = builder._get_sample_metadata(data, "y", "s", None)
    assert [(r.sample_type, r.number_of_observations) for r in result] == [(SampleType.TRAIN, 0), (SampleType.TEST, 4)]
    assert [[(f.label_class, f.number_of_observations) for f in r.label_class_frequency] for r in result] == [
        [(0, 0), (1, 0)],
        [(0, 4)],
    ]


# --- AUC and Gini ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "label, prediction, auc, messages",
    [
        ([0, 0, 1, 1], [0.1, 0.4, 0.35, 0.8], 0.75, []),
        ([0, 1, 0, 1], [0.1, 0.2, 0.3, 0.4], 0.75, []),
        ([1, 1, 1], [0.1, 0.2, 0.3], None, [PE8]),
        ([0, 1, 2, 1], [0.1, 0.2, 0.3, 0.4], None, [PE9.format(3)]),
    ],
)
def test_auc_and_gini(builder, logs, label, prediction, auc, messages):
    label, prediction = pd.Series(label), pd.Series(prediction)
    result = builder._evaluate_auc(label, prediction)
    assert result == auc and (auc is None or type(result) is float)
    assert warnings(logs.lines) == messages
    logs.clear()
    assert builder._evaluate_gini(label=label, prediction=prediction) == (None if auc is None else 2 * auc - 1)
    assert warnings(logs.lines) == messages


@pytest.mark.parametrize("auc, gini", [(0.75, 0.5), (0.5, 0.0), (None, None)])
def test_gini_from_the_instances_auc(auc, gini):
    class Fixed(PredictiveModelBuilder):
        def _evaluate_auc(self, *args, **kwargs):
            assert not kwargs and len(args) == 2
            return auc

    assert Fixed()._evaluate_gini("y", "p") == gini


def test_auc_computation_failure_is_logged(builder, logs):
    label, prediction = pd.Series([0, 1, 0, 1]), pd.Series([0.1, np.nan, 0.3, 0.2])
    with pytest.raises(ValueError) as raised:
        roc_auc_score(y_true=label, y_score=prediction)
    assert builder._evaluate_auc(label, prediction) is None
    assert warnings(logs.lines) == [PE10.format(raised.value)]


def test_auc_import_error_is_not_caught(builder, monkeypatch):
    monkeypatch.setitem(sys.modules, "sklearn.metrics", None)
    with pytest.raises(ImportError):
        builder._evaluate_auc(pd.Series([0, 1]), pd.Series([0.2, 0.7]))


def test_auc_function_missing_from_the_metrics_module(builder, monkeypatch):
    import sklearn.metrics

    monkeypatch.delattr(sklearn.metrics, "roc_auc_score")
    with pytest.raises(ImportError, match="cannot import name 'roc_auc_score' from 'sklearn.metrics'"):
        builder._evaluate_auc(pd.Series([0, 1]), pd.Series([0.2, 0.7]))


# --- one-pass paths against the pandas operations -------------------------------------------------
#
# A sample-type column of plain texts is split into its samples in one pass, and a numeric label's
# classes are counted in one pass. A frame subclass (whose columns are a Series subclass) takes the
# pandas operations; both must give the same results and log lines.


class SubSeries(pd.Series):
    @property
    def _constructor(self):
        return SubSeries

    @property
    def _constructor_expanddim(self):
        return SubFrame


class SubFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return SubFrame

    @property
    def _constructor_sliced(self):
        return SubSeries


class Text(str):
    pass


def copies(*texts):
    """Texts as separate objects of equal content (not the interned literals)."""
    return ["".join(list(t)) for t in texts]


SPLITS = {
    "shared": ["train", "test", "train", "test", "train", "test", "train", "train"],
    "copies": copies("train", "test", "train", "test", "train", "test", "train", "train"),
    "kinds": ["", "Tést", "テスト", "train", "", "Tést", "テスト", "train"],
    "subclass-late": ["train", "test", "train", "test", "train", "test", "train", Text("train")],
    "numpy-text": ["train", "test", np.str_("train"), "test", "train", "test", "train", "train"],
    "many": [f"s{i}" for i in range(8)],
}
FALLBACK = {"subclass-late", "numpy-text"}


def split_frame(split, dtype=object):
    return pd.DataFrame(
        {
            "split": pd.Series(split, dtype=dtype),
            "label": [0, 1, 1, 0, 1, 0, 0, 1],
            "score": [0.2, 0.7, 0.6, 0.4, 0.9, 0.3, 0.5, 0.8],
            "when": pd.date_range("2023-01-01", periods=8, freq="7D"),
        }
    )


@pytest.fixture
def unique_calls(monkeypatch):
    calls = []
    original = pd.Series.unique

    def unique(self):
        calls.append(self.name)
        return original(self)

    monkeypatch.setattr(pd.Series, "unique", unique)
    return calls


def run_both(call, frame, logs):
    outcomes = []
    for data in (frame.copy(), SubFrame(frame.copy())):
        logs.clear()
        outcomes.append((call(data), logs.lines))
    return outcomes


@pytest.mark.parametrize("name", list(SPLITS))
def test_one_pass_samples_match_pandas(builder, logs, unique_calls, name):
    frame = split_frame(SPLITS[name])
    fast, general = run_both(lambda d: builder._get_data_sample_description(d, "label", "split", "when"), frame, logs)
    assert fast == general
    assert [r["sample_type"] for r in fast[0]] == [v.upper() for v in pd.unique(frame["split"])]
    # the one pass replaces the column's unique() only where it applies
    assert unique_calls.count("split") == (2 if name in FALLBACK else 1)


@pytest.mark.parametrize(
    "split, dtype",
    [
        ([f"s{i}" for i in range(70)], object),  # more distinct values than the one pass codes
        (["train", "test"] * 35, "string"),
        (["train", "test"] * 35, "category"),
        (["train", None] * 35, object),
    ],
    ids=["70-values", "string-dtype", "category", "missing"],
)
def test_other_sample_columns_take_the_pandas_operations(builder, unique_calls, split, dtype):
    frame = pd.DataFrame({"split": pd.Series(split, dtype=dtype)})
    if dtype is object and None in split:
        with pytest.raises(AttributeError, match="upper"):
            builder._get_data_sample_description(frame, None, "split", None)
    else:
        result = builder._get_data_sample_description(frame, None, "split", None)
        assert [r["number_of_observations"] for r in result] == frame["split"].value_counts(sort=False).tolist()
    assert unique_calls.count("split") == 1


@pytest.mark.parametrize("name", ["shared", "copies", "subclass-late"])
def test_one_pass_samples_match_pandas_in_performance(builder, logs, name):
    frame = split_frame(SPLITS[name])
    request = {"label": ["AUC", "GINI"], "absent": "AUC"}
    fast, general = run_both(
        lambda d: builder._get_predictive_model_performance(d, "split", "score", request), frame, logs
    )
    assert fast == general
    assert [p.sample for p in fast[0].sample_performance] == [SampleType.TRAIN, SampleType.TEST]


@pytest.mark.parametrize(
    "split, dtype",
    [(["train", "test"] * 2, object), (copies("train", "test") * 2, object), (["train", "test"] * 2, "string")],
    ids=["shared", "copies", "string-dtype"],
)
def test_sample_rows_are_selected_anew_for_every_label(split, dtype):
    # an evaluator that rewrites the sample-type column changes the rows of every later selection
    seen = []
    data = pd.DataFrame({"s": pd.Series(split, dtype=dtype), "a": [0, 1, 1, 0], "b": [1, 0, 1, 0], "p": [0.1, 0.2, 0.3, 0.4]})

    class Rewriting(PredictiveModelBuilder):
        def _evaluate_auc(self, label, prediction):
            seen.append(list(label.index))
            data["s"] = "test"
            return 0.5

    Rewriting()._get_predictive_model_performance(data, "s", "p", {"a": "AUC", "b": "AUC"})
    assert seen == [[0, 2], [0, 1, 2, 3], [], [0, 1, 2, 3]]


NAN = float("nan")


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize(
    "values, dtype",
    [
        ([0, 1, 1, 0], "bool"),
        ([1, 1, 1], "bool"),
        ([0, 1, 2, 1], "uint8"),
        ([0, 1, 2, 1], "int8"),
        ([5, 9, 9, 5], "int64"),
        ([0, 1, 0, 1], "uint64"),
        ([0.0, -0.0, 1.0, 1.0], "float64"),
        ([0.0, 1.0, NAN, 1.0], "float64"),
        ([NAN, NAN, NAN], "float32"),
        ([NAN, NAN], "float64"),
        ([0, 1, None, 1], "Int64"),
        (["a", "b", "a", "b"], object),
    ],
)
def test_label_class_count_matches_a_set(builder, logs, values, dtype):
    label = pd.Series(values, dtype=dtype)
    prediction = pd.Series(np.linspace(0.1, 0.9, len(values)))
    count = len(set(label))
    fast, general = run_both(lambda d: builder._evaluate_auc(d["label"], d["prediction"]),
                             pd.DataFrame({"label": label, "prediction": prediction}), logs)
    assert fast == general
    result, lines = fast
    if count == 1:
        assert (result, warnings(lines)) == (None, [PE8])
    elif count > 2:
        assert (result, warnings(lines)) == (None, [PE9.format(count)])


# --- images ----------------------------------------------------------------------------------------


class Plots:
    """Fake plot functions: record their calls, return a buffer left at its end."""

    NAMES = (
        "shap_summary_plot_logistic_regression",
        "shap_summary_plot_xgboost",
        "shap_summary_plot_random_forest",
        "learning_curves_plot",
    )

    def __init__(self, monkeypatch, module):
        self.calls = []
        self.results = {}
        for name in self.NAMES:
            monkeypatch.setattr(module, name, self._fake(name))

    def _fake(self, name):
        def plot(**kwargs):
            self.calls.append((name, kwargs))
            result = self.results.get(name, f"<svg>{name}</svg>".encode())
            if isinstance(result, BaseException):
                raise result
            if result is None:
                return None
            buffer = io.BytesIO(result)
            buffer.seek(0, io.SEEK_END)
            return buffer

        return plot


@pytest.fixture
def plots(monkeypatch, builder_module):
    return Plots(monkeypatch, builder_module)


CURVES = {"train": {"logloss": [0.6, 0.5, 0.45]}}


@pytest.mark.parametrize(
    "kind, target_class, expected_call",
    [
        (T.LOGISTIC_REGRESSION, "1", ("shap_summary_plot_logistic_regression", ["model", "data"])),
        (T.RANDOM_FOREST, "1", ("shap_summary_plot_random_forest", ["model", "data", "target_class"])),
        (T.RANDOM_FOREST, None, ("shap_summary_plot_random_forest", ["model", "data", "target_class"])),
        ("RANDOM_FOREST", None, ("shap_summary_plot_random_forest", ["model", "data", "target_class"])),
    ],
)
def test_shap_image_by_kind(builder, logs, plots, kind, target_class, expected_call):
    model, data = object(), pd.DataFrame({"a": [1]})
    images = builder._generate_images(data, model, kind, target_class, CURVES)
    name, keywords = expected_call
    assert [(n, list(k)) for n, k in plots.calls] == [(name, keywords)]
    assert plots.calls[0][1]["model"] is model and plots.calls[0][1]["data"] is data
    assert plots.calls[0][1].get("target_class", target_class) == target_class
    assert images == [AttachedImage(filename="shap_summary.svg", type="shap_summary", image=f"<svg>{name}</svg>".encode())]
    assert logs.lines == []


def test_xgboost_images(builder, logs, plots):
    model = object()
    images = builder._generate_images(data=None, model=model, model_type=T.XGB, learning_curves_data=CURVES)
    assert [(i.filename, i.type, i.image) for i in images] == [
        ("shap_summary.svg", "shap_summary", b"<svg>shap_summary_plot_xgboost</svg>"),
        ("learning_curves.svg", "learning_curves", b"<svg>learning_curves_plot</svg>"),
    ]
    assert plots.calls[1] == ("learning_curves_plot", {"model": model, "evaluations_result": CURVES, "metric": None})
    assert plots.calls[1][1]["evaluations_result"] is CURVES
    assert logs.lines == []


@pytest.mark.parametrize("curves", [None, {}])
def test_xgboost_without_curves_data(builder, logs, plots, curves):
    images = builder._generate_images(None, object(), T.XGB, None, curves)
    assert [i.filename for i in images] == ["shap_summary.svg"]
    assert [n for n, _ in plots.calls] == ["shap_summary_plot_xgboost"]
    assert warnings(logs.lines) == [SKIP_CURVES]


@pytest.mark.parametrize("kind", [T.PMML, T.COX_PH_FITTER, T.EXPERT_SCORE])
def test_kinds_without_images(builder, logs, plots, kind):
    assert builder._generate_images(None, object(), kind, "1", CURVES) == []
    assert plots.calls == [] and logs.lines == []


@pytest.mark.parametrize("kind", [T.LOGISTIC_REGRESSION, T.RANDOM_FOREST])
def test_shap_function_returning_none(builder, logs, plots, kind):
    plots.results = dict.fromkeys(Plots.NAMES)
    assert builder._generate_images(None, object(), kind) == []
    assert logs.lines == []


def test_failing_plots_are_logged_and_left_out(builder, logs, plots):
    plots.results["shap_summary_plot_xgboost"] = RuntimeError("no SHAP values")
    images = builder._generate_images(None, object(), T.XGB, None, CURVES)
    assert [i.filename for i in images] == ["learning_curves.svg"]
    assert warnings(logs.lines) == ["Failed to generate Shap summary plot: no SHAP values"]

    logs.clear()
    plots.results = {"learning_curves_plot": None}
    images = builder._generate_images(None, object(), T.XGB, None, CURVES)
    assert [i.filename for i in images] == ["shap_summary.svg"]
    assert warnings(logs.lines) == [
        "Failed to generate learning curves plot: 'NoneType' object has no attribute 'seek'"
    ]


def test_interrupt_passes_through(builder, plots):
    plots.results["shap_summary_plot_logistic_regression"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        builder._generate_images(None, object(), T.LOGISTIC_REGRESSION)


def test_real_figures_for_an_xgboost_model(builder, logs):
    xgboost = pytest.importorskip("xgboost")
    rng = np.random.default_rng(3)
    data = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80)})
    target = (data["a"] + rng.normal(scale=0.3, size=80) > 0).astype(int)
    evals = {}
    booster = xgboost.train(
        {"objective": "binary:logistic", "eval_metric": "logloss"},
        xgboost.DMatrix(data, label=target),
        num_boost_round=5,
        evals=[(xgboost.DMatrix(data, label=target), "train")],
        evals_result=evals,
        verbose_eval=False,
    )
    images = builder._generate_images(data, booster, T.XGB, None, evals)
    assert [i.filename for i in images] == ["shap_summary.svg", "learning_curves.svg"]
    assert all(b"<svg" in i.image for i in images)
    assert logs.lines == []
