"""`build` for every model kind, as users run it: real fitted models on data sets
that the libraries ship, preprocessing where the kind allows it, monitoring data
and performance; then the zip written and read back."""

import copy
import io
import math

import numpy as np
import pandas as pd
import polars as pl
import pytest
import xgboost
from lifelines import CoxPHFitter
from lifelines.datasets import load_rossi
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

from ulmorex_analytics.predictive_models.extended_predictive_model import (
    read_package_zip,
    to_jsonable,
)

SOURCE_ATTRIBUTES = {"mean_texture", "mean_radius", "mean_smoothness", "size_class"}
FEATURES = ["mean_texture", "radius_log", "smoothness_bin", "size_medium", "size_large"]
SMOOTHNESS_BORDERS = [0.09, 0.1]

TRANSFORMATIONS = [
    {"attribute": "mean_radius", "transformation": "log({mean_radius})",
     "transformed_attribute_name": "radius_log"},
]
BINNING = {
    "mean_smoothness": {
        "dtype": "NUMERICAL", "bins": [-math.inf, *SMOOTHNESS_BORDERS, math.inf],
        "bin_vals": [0.0, 1.0, 2.0], "null_val": 0.0, "binned_attribute_name": "smoothness_bin",
    }
}
DUMMY_ENCODING = {
    "size_class": [
        {"value": "medium", "encoded_feature_name": "size_medium", "use_for_undefined": False},
        {"value": "large", "encoded_feature_name": "size_large", "use_for_undefined": False},
    ]
}

PMML = """<?xml version="1.0" encoding="UTF-8"?>
<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">
  <Header/>
  <DataDictionary numberOfFields="3">
    <DataField name="mean_radius" optype="continuous" dataType="double"/>
    <DataField name="mean_texture" optype="continuous" dataType="double"/>
    <DataField name="target" optype="categorical" dataType="integer"/>
  </DataDictionary>
  <RegressionModel functionName="classification">
    <MiningSchema>
      <MiningField name="mean_radius"/>
      <MiningField name="mean_texture"/>
      <MiningField name="target" usageType="target"/>
    </MiningSchema>
  </RegressionModel>
</PMML>
"""

SCORECARD = pd.DataFrame({
    "attribute": ["intercept", "mean_radius", "mean_radius", "mean_radius", "size_class", "size_class"],
    "bin_from": [None, "-inf", "14", None, None, None],
    "bin_to": [None, "14", "inf", None, None, None],
    "categories": [None, None, None, None, "['small', 'medium']", "'large'"],
    "value": [50.0, 10.0, -10.0, 0.0, 5.0, -5.0],
    "missing": [0, 0, 0, 1, 0, 0],
})


@pytest.fixture(scope="module")
def cancer():
    frame = load_breast_cancer(as_frame=True).frame
    frame.columns = [c.replace(" ", "_") for c in frame.columns]
    frame = frame[["mean_texture", "mean_radius", "mean_smoothness", "worst_area", "target"]].copy()
    frame["size_class"] = pd.cut(frame["worst_area"], [0, 700, 1200, np.inf],
                                 labels=["small", "medium", "large"]).astype(str)
    frame["radius_log"] = np.log(frame["mean_radius"])
    frame["smoothness_bin"] = np.digitize(frame["mean_smoothness"], SMOOTHNESS_BORDERS).astype(float)
    frame["size_medium"] = (frame["size_class"] == "medium").astype(int)
    frame["size_large"] = (frame["size_class"] == "large").astype(int)
    frame["sample"] = np.where(np.arange(len(frame)) % 3 == 0, "test", "train")
    return frame


def fitted(kind, frame):
    train = frame[frame["sample"] == "train"]
    X, y = train[FEATURES], train["target"]
    if kind == "LOGISTIC_REGRESSION":
        model = LogisticRegression(max_iter=5000).fit(X, y)
    elif kind == "RANDOM_FOREST":
        model = RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0).fit(X, y)
    else:
        model = xgboost.XGBClassifier(n_estimators=10, max_depth=2).fit(X, y)
    return model, model.predict_proba(frame[FEATURES])[:, 1]


def check_zip(builder, package, tmp_path):
    """Write the package over an older file, read it back and compare it key by key."""
    path = tmp_path / "package.zip"
    path.write_bytes(b"an older file")
    builder.save_model_to_zip(package, path)
    stored = read_package_zip(path)
    expected = to_jsonable(package)
    document = stored["document"]["package"]
    assert set(document) == set(expected)
    # Images are files of their own; the document names them instead of holding them.
    attached = package.description.attached_images if package.description else []
    stored_entries = (document.get("description") or {}).get("attached_images") or []
    expected_entries = (expected.get("description") or {}).get("attached_images") or []
    assert len(stored_entries) == len(expected_entries) == len(attached)
    for stored_entry, expected_entry, image in zip(stored_entries, expected_entries, attached):
        content = image.image if isinstance(image.image, bytes) else image.image.encode()
        assert stored["images"][stored_entry["image"]] == content
        stored_entry["image"] = expected_entry["image"] = None
    for key in expected:
        assert document[key] == expected[key], key


@pytest.mark.parametrize("kind", ["LOGISTIC_REGRESSION", "RANDOM_FOREST", "XGB"])
def test_estimators_with_preprocessing(builder, cancer, kind, tmp_path):
    frame = cancer.copy()
    model, frame["prediction"] = fitted(kind, frame)
    monitoring = builder.get_monitoring_data(
        frame, attributes=sorted(SOURCE_ATTRIBUTES), label_name="target",
        model_output_name="prediction",
    )
    package = builder.build(
        model, model_name=f"cancer_{kind.lower()}", data=frame, label_name="target",
        target_class="1", attribute_binning=copy.deepcopy(BINNING),
        attribute_transformation=TRANSFORMATIONS, dummy_encoding=DUMMY_ENCODING,
        monitoring_data=monitoring, hyperparameters={"n_features": len(FEATURES)},
        column_name_sample="sample", column_name_prediction="prediction",
        evaluate_performance={"target": ["AUC", "GINI"]},
        learning_curves_data={"train": {"logloss": [0.6, 0.4, 0.3]}} if kind == "XGB" else None,
    )
    assert package.predictive_model_type.value == kind
    assert set(package.attributes) == SOURCE_ATTRIBUTES
    assert (package.target, package.target_class) == ("target", "1")
    preprocessing = package.attribute_preprocessing
    assert [t.attribute for t in preprocessing.transformations] == ["mean_radius"]
    assert [b.attribute for b in preprocessing.binning] == ["mean_smoothness"]
    assert [d.attribute for d in preprocessing.dummy_encoding] == ["size_class"]
    description = package.description
    assert description.predictive_model_name == f"cancer_{kind.lower()}"
    assert [s.sample_type.value for s in description.sample_metadata] == ["TEST", "TRAIN"]
    assert sum(s.number_of_observations for s in description.sample_metadata) == len(frame)
    images = sorted(i.filename for i in description.attached_images)
    assert images == (["learning_curves.svg", "shap_summary.svg"] if kind == "XGB" else ["shap_summary.svg"])
    performance = {(p.sample.value, m.value): v for p in package.performance.sample_performance
                   for m, v in p.performance.items()}
    assert set(performance) == {(s, m) for s in ("TEST", "TRAIN") for m in ("AUC", "GINI")}
    for sample in ("TEST", "TRAIN"):
        assert 0.8 < performance[sample, "AUC"] <= 1.0
        assert performance[sample, "GINI"] == pytest.approx(2 * performance[sample, "AUC"] - 1)
    assert len(package.monitoring.binning) == len(SOURCE_ATTRIBUTES)
    assert package.monitoring.predictive_model_output_binning.attribute == "prediction"
    check_zip(builder, package, tmp_path)


def test_cox_model(builder, tmp_path):
    frame = load_rossi()
    frame["prio_log"] = np.log1p(frame["prio"])
    frame["sample"] = np.where(np.arange(len(frame)) % 4 == 0, "valid", "train")
    covariates = ["fin", "age", "wexp", "prio_log"]
    model = CoxPHFitter().fit(frame[covariates + ["week", "arrest"]], "week", "arrest")
    frame["prediction"] = model.predict_partial_hazard(frame[covariates]).to_numpy()
    monitoring = builder.get_monitoring_data(
        frame, attributes=["fin", "age", "wexp", "prio"], label_name="arrest",
        model_output_name="prediction",
    )
    package = builder.build(
        model, data=frame, label_name="arrest", target_class="1", monitoring_data=monitoring,
        attribute_transformation=[{"attribute": "prio", "transformation": "log1p({prio})",
                                   "transformed_attribute_name": "prio_log"}],
        column_name_sample="sample", column_name_prediction="prediction",
        evaluate_performance={"arrest": "AUC"},
    )
    assert package.predictive_model_type.value == "COX_PH_FITTER"
    assert sorted(package.attributes) == ["age", "fin", "prio", "wexp"]
    assert package.external_model["type"].value == "COX_PH_FITTER"
    assert package.description.attached_images == []
    assert {p.sample.value for p in package.performance.sample_performance} == {"TRAIN", "VALID"}
    assert package.description.predictive_model_name.startswith("cox_ph_fitter_")
    check_zip(builder, package, tmp_path)


def test_pmml_document(builder, tmp_path):
    stream = io.StringIO(PMML)
    package = builder.build(stream, model_name="pmml")
    assert package.predictive_model_type.value == "PMML"
    assert package.attributes == ["mean_radius", "mean_texture"]
    assert package.target == "target"
    assert package.external_model["feature_names"] == ["mean_radius", "mean_texture"]
    assert package.description is None and package.monitoring is None
    assert stream.tell() == len(PMML)
    check_zip(builder, package, tmp_path)


@pytest.mark.parametrize("to_frame", [lambda df: df, pl.from_pandas], ids=["pandas", "polars"])
def test_scorecard(builder, cancer, to_frame, tmp_path):
    package = builder.build(to_frame(SCORECARD.copy()), model_name="card", data=cancer,
                            label_name="target", target_class="1")
    assert package.predictive_model_type.value == "EXPERT_SCORE"
    assert package.attributes == ["mean_radius", "size_class"]
    assert package.external_model.intercept == 50.0
    assert [b.attribute for b in package.attribute_preprocessing.binning] == ["mean_radius", "size_class"]
    assert (package.target, package.target_class) == ("target", "1")
    assert package.description.predictive_model_name == "card"
    check_zip(builder, package, tmp_path)
