"""From a fitted logistic regression to a model-import package in one go.

Trains on the breast-cancer data set that scikit-learn ships, derives the
monitoring binnings, builds the package with its description, performance and
monitoring data, writes the zip and prints what it holds.

    python examples/quickstart.py [output-folder]
"""

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

FEATURES = ["mean_radius", "mean_texture", "mean_smoothness", "worst_concavity", "worst_symmetry"]


def main():
    frame = load_breast_cancer(as_frame=True).frame
    frame.columns = [c.replace(" ", "_") for c in frame.columns]
    frame = frame[FEATURES + ["target"]].copy()
    rng = np.random.default_rng(7)
    frame["sample"] = np.where(rng.random(len(frame)) < 0.7, "train", "test")  # sample type per row

    train = frame[frame["sample"] == "train"]
    model = LogisticRegression(max_iter=5000).fit(train[FEATURES], train["target"])
    frame["prediction"] = model.predict_proba(frame[FEATURES])[:, 1]  # the model's score per row

    builder = PredictiveModelBuilder()
    monitoring = builder.get_monitoring_data(
        frame, attributes=FEATURES, label_name="target", model_output_name="prediction"
    )
    package = builder.build(
        model,                                # a fitted LogisticRegression
        model_name="breast_cancer_logreg",
        data=frame,                           # development data (pandas)
        label_name="target",
        target_class="1",
        hyperparameters=model.get_params(),
        column_name_sample="sample",          # "train" or "test" per row
        column_name_prediction="prediction",  # the model's score per row
        evaluate_performance={"target": ["AUC", "GINI"]},
        monitoring_data=monitoring,
        general_notes={"purpose": "quick start example"},
    )
    path = output_path("quickstart")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
