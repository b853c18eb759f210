"""A PMML document, exported from a scikit-learn pipeline with nyoka.

The document travels as text in an io.StringIO; its feature names and its
target come from the document itself.

    python examples/pmml_model.py [output-folder]
"""

import io
import tempfile
from pathlib import Path

from nyoka import skl_to_pmml
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

FEATURES = ["mean_radius", "mean_texture", "worst_concavity"]


def export_pmml() -> str:
    frame = load_breast_cancer(as_frame=True).frame
    frame.columns = [c.replace(" ", "_") for c in frame.columns]
    pipeline = Pipeline([("model", LogisticRegression(max_iter=5000))])
    pipeline.fit(frame[FEATURES], frame["target"])
    with tempfile.TemporaryDirectory() as folder:
        target = Path(folder) / "model.pmml"
        skl_to_pmml(pipeline, FEATURES, "target", str(target))
        return target.read_text()


def main():
    document = io.StringIO(export_pmml())
    builder = PredictiveModelBuilder()
    package = builder.build(document, model_name="breast_cancer_pmml")
    path = output_path("pmml_model")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
