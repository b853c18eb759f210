"""Each example runs as a user would start it and writes a package that reads back."""

import subprocess
import sys
from pathlib import Path

import pytest

from ulmorex_analytics.predictive_models.extended_predictive_model import read_package_zip

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

CASES = [
    ("quickstart", "LOGISTIC_REGRESSION", ["shap_summary.svg"]),
    ("random_forest", "RANDOM_FOREST", ["shap_summary.svg"]),
    ("xgboost_model", "XGB", ["shap_summary.svg", "learning_curves.svg"]),
    ("cox_model", "COX_PH_FITTER", []),
    ("pmml_model", "PMML", []),
    ("scorecard", "EXPERT_SCORE", []),
]


@pytest.mark.parametrize("script, kind, images", CASES)
def test_example_writes_a_readable_package(tmp_path, script, kind, images):
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / f"{script}.py"), str(tmp_path)],
        capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stderr
    assert f"kind:        {kind}" in run.stdout
    package = read_package_zip(tmp_path / f"{script}.zip")
    document = package["document"]["package"]
    assert document["predictive_model_type"] == kind
    assert document["attributes"]
    assert sorted(Path(name).name for name in package["images"]) == sorted(images)
    for content in package["images"].values():
        assert content.lstrip().startswith(b"<?xml") or b"<svg" in content[:500]
