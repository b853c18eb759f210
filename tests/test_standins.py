"""Behaviour of the pure-Python companion and sibling modules."""

import base64
import datetime
import enum
import io
import json
import math
import struct
import subprocess
import tracemalloc
import sys
import types
import typing
import xml.etree.ElementTree as ET
import zipfile

import numpy as np
import pytest

from ulmorex_analytics.predictive_models.expert_score import ModelExpertScore
from ulmorex_analytics.predictive_models.extended_predictive_model import (
    ExtendedPredictiveModel,
    read_package_zip,
)
from ulmorex_analytics.predictive_models.pmml_model import ModelPMML
from ulmorex_analytics.utils.formatting import get_number_formatting
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinCategorical,
    AttributeBinning,
    AttributeBinNumerical,
    AttributeDataType,
    PredictiveModelBinName,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_preprocessing import (
    AttributePreprocessing,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)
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
from ulmorex_analytics_utils.predictive_models.model_performance.sample_performance import (
    PerformanceMetrics,
    SamplePerformance,
    SampleType,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel

# --- package zip -------------------------------------------------------------


class _Opaque:
    def __str__(self):
        return "opaque-object"


def _pandas_values():
    pd = pytest.importorskip("pandas")
    return {
        "series": pd.Series([1.5, np.nan]),
        "frame": pd.DataFrame({"t": [1, 2]}),
        "when": pd.Timestamp("2024-03-05 14:07:09"),
    }


def _package_with_images():
    binning = AttributeBinning(
        attribute="age",
        attribute_data_type=AttributeDataType.NUMERICAL,
        attribute_binning=[
            AttributeBinNumerical(
                id=2,
                name="2_(-inf;30)",
                lower_bound=-np.inf,
                upper_bound=np.float64(30.0),
                frequency=np.float64(0.25),
                target_rate=0.0,
            ),
            AttributeBinNumerical(id=1, name="1_null", frequency=np.float64(np.nan)),
        ],
    )
    description = PredictiveModelDescription.model_validate(
        {
            "predictive_model_name": "xgb_20240305140709",
            "sample_metadata": [
                {
                    "sample_type": "TRAIN",
                    "number_of_observations": np.int64(12),
                    "label_class_frequency": [
                        {"label_class": 1, "number_of_observations": np.int64(5)}
                    ],
                }
            ],
            "attribute_description": None,
            "hyperparameters": {"eta": np.float64(0.3), "depths": np.array([3, 4])},
            "number_of_trainable_parameters": None,
            "general_notes": None,
            "predictive_model_created": datetime.date(2024, 3, 5),
            "attached_images": [
                AttachedImage(filename="shap_summary.svg", type="shap_summary", image=b"<svg>1</svg>"),
                AttachedImage(filename="../shap_summary.svg", type="shap_summary", image="<svg>2</svg>"),
                AttachedImage(filename="..", type="learning_curves", image=b"3"),
            ],
        }
    )
    performance = PredictiveModelPerformance(
        sample_performance=[
            SamplePerformance(
                target="label", sample=SampleType.TRAIN, performance={PerformanceMetrics.AUC: 0.75}
            )
        ],
        performance_metrics=[PerformanceMetrics.AUC, PerformanceMetrics.GINI],
    )
    dump = {
        "type": PredictiveModelType.XGB,
        "feature_names": ["age"],
        "matrix": np.array([[1.5, np.inf], [-np.inf, 2.0]]),
        "raw": b"\x00\x01",
        "other": _Opaque(),
        "pandas": _pandas_values(),
    }
    return ExtendedPredictiveModel.model_validate(
        {
            "external_model": dump,
            "predictive_model_type": PredictiveModelType.XGB,
            "attributes": ["age"],
            "target": "label",
            "target_class": None,
            "attribute_preprocessing": AttributePreprocessing(binning=[binning]),
            "description": description,
            "performance": performance,
            "monitoring": PredictiveModelMonitoring.model_validate({"binning": [binning]}),
        }
    )


def test_package_zip_round_trip_converts_values_and_stores_images(tmp_path):
    package = _package_with_images()
    buffer = package.get_content().save_to_zip()
    zip_bytes = buffer.getvalue()
    assert zipfile.is_zipfile(io.BytesIO(zip_bytes))
    target = tmp_path / "model.zip"
    target.write_bytes(zip_bytes)

    read_back = read_package_zip(target)
    assert read_back == read_package_zip(zip_bytes)
    doc = read_back["document"]["package"]

    dump = doc["external_model"]
    assert dump["type"] == "XGB"
    assert dump["matrix"] == [[1.5, "inf"], ["-inf", 2.0]]
    assert base64.b64decode(dump["raw"]) == b"\x00\x01"
    assert dump["other"] == "opaque-object"
    assert dump["pandas"] == {"series": [1.5, "nan"], "frame": {"t": [1, 2]}, "when": "2024-03-05T14:07:09"}
    assert doc["predictive_model_type"] == "XGB"

    bins = doc["monitoring"]["binning"][0]["attribute_binning"]
    assert bins[0]["lower_bound"] == "-inf" and bins[0]["frequency"] == 0.25
    assert bins[1]["frequency"] == "nan"

    description = doc["description"]
    assert description["predictive_model_created"] == "2024-03-05"
    assert description["hyperparameters"] == {"eta": 0.3, "depths": [3, 4]}
    sample = description["sample_metadata"][0]
    assert sample["sample_type"] == "TRAIN"
    assert sample["label_class_frequency"] == [{"label_class": 1, "number_of_observations": 5}]
    assert doc["performance"]["sample_performance"][0]["performance"] == {"AUC": 0.75}

    # each image is its own file, the document names it; a clashing or
    # path-like file name stays inside images/
    paths = [image["image"] for image in description["attached_images"]]
    assert len(set(paths)) == 3 and all(p.startswith("images/") and ".." not in p for p in paths)
    assert [read_back["images"][p] for p in paths] == [b"<svg>1</svg>", b"<svg>2</svg>", b"3"]


def _zip_round_trip(hyperparameters=None, images=()):
    description = PredictiveModelDescription.model_validate(
        {
            "predictive_model_name": "m",
            "hyperparameters": hyperparameters,
            "attached_images": list(images),
        }
    )
    package = ExtendedPredictiveModel.model_validate({"external_model": {}, "description": description})
    return read_package_zip(package.get_content().save_to_zip().getvalue())


COLLIDING_KEYS = [(1, "1"), (None, "null"), (2.5, "2.5"), (True, "true")]


@pytest.mark.parametrize("other, text", COLLIDING_KEYS)
def test_keys_that_collide_as_text_are_kept_apart_in_the_zip(other, text):
    grid = {other: "other key", text: "text key", "nested": {other: [1, {text: other}]}}
    read_back = _zip_round_trip({"grid": grid})["document"]["package"]["description"]["hyperparameters"]
    assert read_back == {"grid": grid}
    keys = list(read_back["grid"])
    assert [type(k) for k in keys] == [type(other), str, str]


@pytest.mark.parametrize(
    "mapping",
    [
        {1: "a"},
        {None: "a"},
        {0.5: "a", False: "b"},
        {"__key_value_pairs__": [["x", 1]]},
        {(1, "a"): "tuple key"},
        {"plain": "text keys stay a JSON object"},
        {"__float__": "inf"},
    ],
    ids=["int", "none", "float-bool", "marker-key", "tuple", "text", "float-marker-text"],
)
def test_lone_keys_read_back_as_they_went_in(mapping):
    read_back = _zip_round_trip({"m": mapping})["document"]["package"]["description"]["hyperparameters"]
    assert read_back == {"m": mapping}
    assert [type(k) for k in read_back["m"]] == [type(k) for k in mapping]


def test_text_keyed_mappings_stay_json_objects():
    package = ExtendedPredictiveModel.model_validate({"external_model": {"grid": {"a": 1}, "weights": {0: 1.0}}})
    raw = zipfile.ZipFile(package.get_content().save_to_zip()).read("package.json").decode("utf-8")
    dump = json.loads(raw)["package"]["external_model"]
    assert dump == {"grid": {"a": 1}, "weights": {"__key_value_pairs__": [[0, 1.0]]}}


class _Colour(enum.Enum):
    RED = "red"


@pytest.mark.parametrize(
    "mapping, shown",
    [
        ({_Colour.RED: 1, "red": 2}, "'red'"),
        ({b"ab": 1, "YWI=": 2}, "'YWI='"),
        ({datetime.date(2024, 1, 2): 1, "2024-01-02": 2}, "'2024-01-02'"),
        ({float("nan"): 1, float("nan"): 2}, "{'__float__': 'nan'}"),
    ],
    ids=["enum-and-value", "bytes-and-base64", "date-and-text", "two-nans"],
)
def test_keys_the_zip_cannot_tell_apart_are_refused(mapping, shown):
    with pytest.raises(ValueError) as raised:
        _zip_round_trip({"grid": {"inner": mapping}})
    message = str(raised.value)
    assert "package.description.hyperparameters['grid']['inner']" in message
    assert f"both become {shown}" in message


@pytest.mark.parametrize(
    "key", [float("inf"), float("-inf"), float("nan"), np.float64("-inf"), np.float32("nan")],
    ids=["inf", "-inf", "nan", "numpy-inf", "numpy-float32-nan"],
)
def test_non_finite_float_keys_read_back_as_floats(key):
    text = repr(float(key))
    mapping = {key: "float key", text: "text key", (1.0, key): "tuple key"}
    read_back = _zip_round_trip({"m": mapping})["document"]["package"]["description"]["hyperparameters"]["m"]
    float_key, text_key, tuple_key = read_back
    assert type(float_key) is float and repr(float_key) == text
    assert text_key == text
    assert tuple_key[0] == 1.0 and type(tuple_key[1]) is float and repr(tuple_key[1]) == text
    assert list(read_back.values()) == ["float key", "text key", "tuple key"]


def test_build_and_save_keep_colliding_hyperparameter_keys(builder, tmp_path):
    pd = pytest.importorskip("pandas")
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression().fit(pd.DataFrame({"a": [0.0, 1, 2, 3]}), [0, 1, 0, 1])
    grid = {1: "int key", "1": "text key"}
    package = builder.build(model, model_name="m", hyperparameters={"grid": grid})
    path = tmp_path / "m.zip"
    builder.save_model_to_zip(package, path)
    stored = read_package_zip(path)["document"]["package"]["description"]["hyperparameters"]
    assert stored == {"grid": grid}


def test_image_names_with_nul_characters_do_not_collide():
    images = [
        AttachedImage(filename="plot\x00one.svg", type="shap_summary", image=b"<svg>1</svg>"),
        AttachedImage(filename="plot\x00two.svg", type="shap_summary", image=b"<svg>2</svg>"),
        AttachedImage(filename="plot", type="shap_summary", image=b"<svg>3</svg>"),
    ]
    read_back = _zip_round_trip(images=images)
    paths = [entry["image"] for entry in read_back["document"]["package"]["description"]["attached_images"]]
    assert paths == ["images/plot_one.svg", "images/plot_two.svg", "images/plot"]
    assert [read_back["images"][p] for p in paths] == [b"<svg>1</svg>", b"<svg>2</svg>", b"<svg>3</svg>"]


@pytest.mark.parametrize(
    "content",
    [
        memoryview(b"<svg/>"),
        bytearray(b"<svg/>"),
        np.frombuffer(b"<svg/>", dtype=np.uint8),
        memoryview(b"<xsxvxgx/x>")[::2],  # not contiguous
    ],
    ids=["memoryview", "bytearray", "numpy", "strided-memoryview"],
)
def test_bytes_like_image_content_is_written_as_its_bytes(content):
    image = AttachedImage(filename="plot.svg", type="shap_summary", image=content)
    assert _zip_round_trip(images=[image])["images"] == {"images/plot.svg": b"<svg/>"}


def _zip_of(members, claimed_size=None):
    """A deflated zip of ``members``; ``claimed_size`` overwrites the one member's stated size."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    data = bytearray(buffer.getvalue())
    if claimed_size is not None:
        assert len(members) == 1
        for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
            at = data.index(signature) + offset
            data[at : at + 4] = struct.pack("<I", claimed_size)
    return bytes(data)


MB = 1024**2
SPACES = b" " * (3 * MB)  # inflates to 3 MB, deflated to a few KB


@pytest.mark.parametrize(
    "members, limits, named, limit",
    [
        ({"package.json": SPACES + b"{}"}, {"max_member_size": 2 * MB}, "package.json", "max_member_size"),
        ({"package.json": b"{}", "images/a.svg": SPACES}, {"max_member_size": 2 * MB}, "images/a.svg", "max_member_size"),
        (
            {"package.json": SPACES[: 2 * MB] + b"{}", "images/a.svg": SPACES[: 2 * MB]},
            {"max_member_size": 3 * MB, "max_total_size": 3 * MB},
            "images/a.svg",
            "max_total_size",
        ),
    ],
    ids=["document", "image", "total"],
)
def test_members_past_the_read_limits_are_refused_by_name(members, limits, named, limit):
    zip_bytes = _zip_of(members)
    with pytest.raises(ValueError, match=f"'{named}'.*{limit}"):
        read_package_zip(zip_bytes, **limits)
    raised = {key: 8 * MB for key in limits}
    assert read_package_zip(zip_bytes, **raised)["document"] == {}
    assert read_package_zip(zip_bytes)["document"] == {}


@pytest.mark.parametrize("claimed_size", [None, 100], ids=["true-size", "understated"])
def test_reading_holds_the_limit_whatever_the_header_claims(claimed_size):
    zip_bytes = _zip_of({"package.json": b" " * (64 * MB) + b"{}"}, claimed_size)
    tracemalloc.start()
    try:
        with pytest.raises((ValueError, zipfile.BadZipFile)):
            read_package_zip(zip_bytes, max_member_size=MB)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * MB


def test_package_assembly_keeps_records_and_fresh_preprocessing():
    description = PredictiveModelDescription(predictive_model_name="m")
    pmml = ExtendedPredictiveModel.model_validate(
        {
            "external_model": {"type": PredictiveModelType.PMML, "pmml_model": "<PMML/>"},
            "attributes": ["a"],
            "predictive_model_type": PredictiveModelType.PMML,
            "target": "y",
        }
    )
    assert pmml.description is None and pmml.attribute_preprocessing.binning == []
    pmml_zip = read_package_zip(pmml.get_content().save_to_zip().getvalue())
    assert pmml_zip["document"]["package"]["external_model"]["pmml_model"] == "<PMML/>"
    assert pmml_zip["images"] == {}

    # the scorecard path: keyword construction, then assignments
    first = ExtendedPredictiveModel(
        external_model=ModelExpertScore(
            type=PredictiveModelType.EXPERT_SCORE, feature_names=["a"], intercept=1.5, intercept_name="icpt"
        ),
        attributes=["a"],
    )
    second = ExtendedPredictiveModel(external_model=None, attributes=[])
    binning = [AttributeBinning(attribute="a", attribute_data_type=AttributeDataType.CATEGORICAL)]
    first.attribute_preprocessing.binning = binning
    first.predictive_model_type = PredictiveModelType.EXPERT_SCORE
    first.description = description
    first.target, first.target_class = "y", "1"
    assert second.attribute_preprocessing.binning == []
    assert first.description is description

    doc = read_package_zip(first.get_content().save_to_zip().getvalue())["document"]["package"]
    assert doc["external_model"] == {
        "type": "EXPERT_SCORE",
        "feature_names": ["a"],
        "intercept": 1.5,
        "intercept_name": "icpt",
    }
    assert doc["attribute_preprocessing"]["binning"][0]["attribute"] == "a"


# --- records -----------------------------------------------------------------


def test_records_keep_numpy_values_and_reject_unknown_keywords():
    frequency = np.float64(0.125)
    bin_ = AttributeBinNumerical(
        lower_bound=-np.inf, upper_bound=np.inf, frequency=frequency, target_rate=0.0, id=2, name="2_(-inf;inf)"
    )
    assert type(bin_.frequency) is np.float64
    null_bin = AttributeBinCategorical(name=PredictiveModelBinName.NULL, id=1, value=0.0)
    assert null_bin.name is PredictiveModelBinName.NULL
    assert PredictiveModelPerformance().sample_performance == []
    assert AttributePreprocessing().model_dump() == {"transformations": [], "binning": [], "dummy_encoding": []}
    with pytest.raises(ValueError, match="Extra inputs are not permitted"):
        AttributeBinning(attribute="a", dtype=AttributeDataType.NUMERICAL, attribute_data_type="NUMERICAL")


def test_record_class_built_from_a_namespace_resolves_text_annotations():
    # Record classes may be created from a namespace whose annotations are
    # texts naming the module's globals, before that module is registered.
    module = types.ModuleType("standins_namespace_module")
    module.__dict__.update(
        Optional=typing.Optional,
        List=typing.List,
        PredictiveModelType=PredictiveModelType,
        PredictiveModelPerformance=PredictiveModelPerformance,
    )
    namespace = {
        "__module__": module.__name__,
        "__qualname__": "RequestData",
        "__annotations__": {
            "model_type": "PredictiveModelType",
            "target_class": "Optional[str]",
            "predictors": "List[str]",
            "model_performance": "PredictiveModelPerformance",
        },
        "target_class": None,
    }
    record_class = type(BaseModel)("RequestData", (BaseModel,), namespace)
    sys.modules[module.__name__] = module
    try:
        record = record_class(
            model_type=PredictiveModelType.PMML, predictors=[], model_performance=PredictiveModelPerformance()
        )
    finally:
        del sys.modules[module.__name__]
    record.target_class = "1"
    record.predictors = ["a"]
    assert (record.model_type, record.target_class, record.predictors) == (PredictiveModelType.PMML, "1", ["a"])


# --- enums -------------------------------------------------------------------


@pytest.mark.parametrize(
    "enum_class, value",
    [
        (PredictiveModelType, "XGB"),
        (PredictiveModelType, "COX_PH_FITTER"),
        (AttributeDataType, "CATEGORICAL"),
        (PredictiveModelBinName, "DEFINED_DEFAULT"),
        (PerformanceMetrics, "GINI"),
        *[(SampleType, name) for name in ("TRAIN", "VALID", "VALIDATION", "TEST", "OOT", "HOLDOUT")],
    ],
)
def test_enum_lookup_by_value_and_member(enum_class, value):
    member = enum_class(value)
    assert enum_class(member) is member
    assert member.value == value == member.name


@pytest.mark.parametrize(
    "enum_class, value",
    [(PredictiveModelType, "xgb"), (PerformanceMetrics, "auc"), (SampleType, "train"), (SampleType, "DEV")],
)
def test_enum_lookup_of_unknown_value_raises_value_error(enum_class, value):
    with pytest.raises(ValueError):
        enum_class(value)


def test_enum_values_serve_names_and_metric_ordering():
    assert PredictiveModelType.XGB.value.lower() == "xgb"
    assert sorted([PerformanceMetrics.GINI, PerformanceMetrics.AUC]) == [PerformanceMetrics.AUC, PerformanceMetrics.GINI]
    assert {PerformanceMetrics.AUC: 1}[PerformanceMetrics("AUC")] == 1


def test_infinity_representation_is_two_disjoint_upper_case_lists():
    minus, plus = ModelExpertScore.get_allowed_infinity_representation()
    assert isinstance(minus, list) and isinstance(plus, list)
    assert minus and plus and not set(minus) & set(plus)
    assert all(text == text.upper() for text in minus + plus)
    minus.clear()
    assert ModelExpertScore.get_allowed_infinity_representation()[0]


# --- attribute binning conversion ----------------------------------------------


def test_add_attribute_binning_converts_numerical_and_categorical_definitions():
    mapping = {
        "age": {
            "dtype": "NUMERICAL",
            "bins": [-np.inf, 30, np.float64(50.5), float("inf")],
            "bin_vals": [1, 2, 3],
            "null_val": 0,
            "binned_attribute_name": "age_bin",
        },
        "city": {"dtype": AttributeDataType.CATEGORICAL, "bins": [["A", "B"], ["C"]], "bin_vals": [10, 20]},
    }
    age, city = AttributePreprocessing.add_attribute_binning(mapping)
    assert AttributePreprocessing.add_attribute_binning(attributes_binning=mapping) == [age, city]
    assert AttributePreprocessing.add_attribute_binning({}) == []

    assert (age.attribute, age.attribute_data_type, age.binned_attribute_name) == (
        "age",
        AttributeDataType.NUMERICAL,
        "age_bin",
    )
    assert [(b.id, b.lower_bound, b.upper_bound, b.value) for b in age.attribute_binning] == [
        (2, -np.inf, 30.0, 1),
        (3, 30.0, 50.5, 2),
        (4, 50.5, np.inf, 3),
        (1, None, None, 0),
    ]
    assert age.attribute_binning[-1].name == PredictiveModelBinName.NULL

    assert (city.attribute_data_type, city.binned_attribute_name) == (AttributeDataType.CATEGORICAL, None)
    assert [(b.id, b.categories, b.value) for b in city.attribute_binning] == [
        (2, ["A", "B"], 10),
        (3, ["C"], 20),
        (1, None, None),
    ]


@pytest.mark.parametrize(
    "definition, message",
    [
        ({"dtype": "ORDINAL", "bins": [0, 1], "bin_vals": [1]}, "unknown dtype"),
        ({"bins": [0, 1], "bin_vals": [1]}, "lacks the key 'dtype'"),
        ({"dtype": "NUMERICAL", "bins": [0, 1, 2], "bin_vals": [1]}, "3 borders"),
        ({"dtype": "NUMERICAL", "bins": [0], "bin_vals": []}, "at least two borders"),
        ({"dtype": "NUMERICAL", "bins": [0, 2, 1], "bin_vals": [1, 2]}, "strictly ascending"),
        ({"dtype": "NUMERICAL", "bins": [0, "ten"], "bin_vals": [1]}, "not a number"),
        ({"dtype": "CATEGORICAL", "bins": [["a"], ["b"]], "bin_vals": [1]}, "2 groups"),
        ({"dtype": "CATEGORICAL", "bins": ["a", "b"], "bin_vals": [1, 2]}, "list of categories"),
        ({"dtype": "CATEGORICAL", "bins": "ab", "bin_vals": [1, 2]}, "'bins' must be a list"),
        ("NUMERICAL", "must be a mapping"),
    ],
)
def test_add_attribute_binning_refuses_definitions_it_cannot_convert(definition, message):
    with pytest.raises(ValueError, match=message):
        AttributePreprocessing.add_attribute_binning({"x": definition})


# --- number formatting --------------------------------------------------------


@pytest.mark.parametrize(
    "edge, text",
    [
        (float("-inf"), "-inf"),
        (np.inf, "inf"),
        (3, "3"),
        (3.0, "3"),
        (np.int64(-10), "-10"),
        (-0.0, "0"),
        (np.float64(2.34567), "2.346"),
        (2.5, "2.5"),
        (12345.67, "12346"),
        (0.000123456, "0.0001235"),
        (0.99996, "1"),
    ],
)
def test_number_formatting(edge, text):
    assert get_number_formatting(edge) == text


# --- PMML ----------------------------------------------------------------------


def _pmml(mining_fields, namespace=' xmlns="http://www.dmg.org/PMML-4_4"'):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<PMML{namespace} version="4.4"><Header/><DataDictionary/>'
        f"<RegressionModel functionName=\"classification\"><MiningSchema>{mining_fields}"
        "</MiningSchema></RegressionModel></PMML>"
    )


@pytest.mark.parametrize(
    "fields, namespace, features, target",
    [
        (
            '<MiningField name="age"/><MiningField name="y" usageType="target"/>'
            '<MiningField name="income" usageType="active"/><MiningField name="id" usageType="supplementary"/>',
            ' xmlns="http://www.dmg.org/PMML-4_4"',
            ["age", "income"],
            "y",
        ),
        ('<MiningField name="y" usageType="predicted"/><MiningField name="a"/>', "", ["a"], "y"),
        ('<MiningField name="a"/>', ' xmlns="http://www.dmg.org/PMML-4_3"', ["a"], None),
        ('<MiningField name="y" usageType="target"/>', ' xmlns="http://www.dmg.org/PMML-4_4"', None, "y"),
    ],
)
def test_pmml_feature_and_target_names(fields, namespace, features, target):
    model = ModelPMML(pmml_model=_pmml(fields, namespace), type=PredictiveModelType.PMML)
    assert model.feature_names == features
    assert model._get_target_name() == target


@pytest.mark.parametrize(
    "document, message",
    [
        (
            '<?xml version="1.0"?><!DOCTYPE PMML [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
            '<PMML><MiningSchema><MiningField name="&x;"/></MiningSchema></PMML>',
            "DOCTYPE or ENTITY",
        ),
        ('<!DOCTYPE PMML SYSTEM "http://example.invalid/pmml.dtd"><PMML/>', "DOCTYPE or ENTITY"),
        ("<PMML><MiningSchema></PMML>", "not well-formed"),
    ],
)
def test_pmml_refuses_declarations_and_malformed_documents(document, message):
    with pytest.raises(ValueError, match=message):
        ModelPMML(pmml_model=document, type=PredictiveModelType.PMML)


# --- import weight -------------------------------------------------------------


def test_modules_imported_at_load_bring_no_heavy_libraries():
    code = (
        "import sys\n"
        "import ulmorex_analytics.utils.formatting\n"
        "import ulmorex_analytics.export_predictive_model.model_visualization\n"
        "import ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_preprocessing\n"
        "import ulmorex_analytics_utils.predictive_models.model_description.model_description\n"
        "import ulmorex_analytics_utils.predictive_models.model_monitoring.model_monitoring\n"
        "import ulmorex_analytics_utils.predictive_models.model_performance.model_performance\n"
        "heavy = {'numpy', 'pandas', 'polars', 'sklearn', 'xgboost', 'lifelines', 'matplotlib', 'shap'}\n"
        "print(sorted(heavy & {name.split('.')[0] for name in sys.modules}))\n"
    )
    import os
    from pathlib import Path

    import ulmorex_analytics

    env = dict(os.environ, PYTHONPATH=str(Path(ulmorex_analytics.__file__).parents[1]))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert result.stdout.strip() == "[]"


# --- images --------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted():
    pd = pytest.importorskip("pandas")
    pytest.importorskip("shap")
    linear_model = pytest.importorskip("sklearn.linear_model")
    ensemble = pytest.importorskip("sklearn.ensemble")
    xgb = pytest.importorskip("xgboost")
    rng = np.random.default_rng(0)
    features = pd.DataFrame({"age": rng.normal(40, 10, 300), "income": rng.normal(3, 1, 300)})
    label = ((features.age - 40) / 10 + features.income - 3 > 0).astype(int)
    data = features.assign(label=label, sample="train")
    booster = xgb.train(
        {"objective": "binary:logistic"}, xgb.DMatrix(features, label=label), num_boost_round=5
    )
    return types.SimpleNamespace(
        data=data,
        logistic=linear_model.LogisticRegression().fit(features, label),
        forest=ensemble.RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0).fit(
            features, label.map({0: "bad", 1: "good"})
        ),
        booster=booster,
    )


def _assert_svg(buffer):
    assert isinstance(buffer, io.BytesIO) and buffer.tell() == 0
    root = ET.fromstring(buffer.getvalue())
    assert root.tag == "{http://www.w3.org/2000/svg}svg"


def test_plots_draw_svg_and_return_none_without_data(fitted):
    from ulmorex_analytics.export_predictive_model import model_visualization as mv

    plots = [
        lambda data: mv.shap_summary_plot_logistic_regression(model=fitted.logistic, data=data),
        lambda data: mv.shap_summary_plot_xgboost(model=fitted.booster, data=data),
        lambda data: mv.shap_summary_plot_random_forest(model=fitted.forest, data=data, target_class="bad"),
        lambda data: mv.shap_summary_plot_random_forest(model=fitted.forest, data=data, target_class=None),
    ]
    for plot in plots:
        _assert_svg(plot(fitted.data))
        assert plot(None) is None
        assert plot(fitted.data.iloc[:0]) is None
    curves = {"train": {"auc": [0.6, 0.7, 0.8], "logloss": [0.6, 0.5, 0.4]}, "valid": {"auc": [0.55, 0.6, 0.62]}}
    _assert_svg(mv.learning_curves_plot(model=fitted.booster, evaluations_result=curves, metric=None))
    _assert_svg(mv.learning_curves_plot(model=fitted.booster, evaluations_result=curves, metric="auc"))

    import matplotlib.pyplot as plt

    assert plt.get_fignums() == []


def test_plots_refuse_what_they_cannot_draw(fitted):
    from ulmorex_analytics.export_predictive_model import model_visualization as mv

    with pytest.raises(ValueError, match="not among the model's classes"):
        mv.shap_summary_plot_random_forest(model=fitted.forest, data=fitted.data, target_class="1")
    with pytest.raises(ValueError, match="lacks model features"):
        mv.shap_summary_plot_logistic_regression(model=fitted.logistic, data=fitted.data.drop(columns="age"))
    with pytest.raises(ValueError, match="No learning-curve values"):
        mv.learning_curves_plot(model=None, evaluations_result={"train": {"auc": []}}, metric=None)
