"""An XGBoost classifier with a dummy-encoded attribute and learning curves.

Trained on the breast-cancer data set that scikit-learn ships; the size class
of a tumour (derived from its mean radius) enters the model as two dummies, and
the evaluation history of the training becomes the learning-curves image.

    python examples/xgboost_model.py [output-folder]
"""

import numpy as np
import pandas as pd
import xgboost
from sklearn.datasets import load_breast_cancer

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

NUMERIC = ["mean_texture", "mean_smoothness", "worst_concavity"]


def main():
    frame = load_breast_cancer(as_frame=True).frame
    frame.columns = [c.replace(" ", "_") for c in frame.columns]
    frame = frame[NUMERIC + ["mean_radius", "target"]].copy()
    frame["size_class"] = pd.cut(frame["mean_radius"], [0, 12, 16, np.inf],
                                 labels=["small", "medium", "large"]).astype(str)
    frame["size_medium"] = (frame["size_class"] == "medium").astype(int)
    frame["size_large"] = (frame["size_class"] == "large").astype(int)
    features = NUMERIC + ["size_medium", "size_large"]
    rng = np.random.default_rng(11)
    frame["sample"] = np.where(rng.random(len(frame)) < 0.7, "train", "test")

    train, test = frame[frame["sample"] == "train"], frame[frame["sample"] == "test"]
    model = xgboost.XGBClassifier(n_estimators=40, max_depth=3, learning_rate=0.2,
                                  eval_metric=["logloss", "auc"])
    model.fit(train[features], train["target"],
              eval_set=[(train[features], train["target"]), (test[features], test["target"])],
              verbose=False)
    frame["prediction"] = model.predict_proba(frame[features])[:, 1]

    # The evaluation history per round: {"validation_0": {"logloss": [...], "auc": [...]}, ...}
    history = model.evals_result()
    learning_curves = {"train": history["validation_0"], "test": history["validation_1"]}

    dummy_encoding = {
        "size_class": [
            {"value": "medium", "encoded_feature_name": "size_medium", "use_for_undefined": False},
            {"value": "large", "encoded_feature_name": "size_large", "use_for_undefined": False},
        ]
    }
    builder = PredictiveModelBuilder()
    monitoring = builder.get_monitoring_data(
        frame, attributes=NUMERIC + ["size_class"], label_name="target",
        model_output_name="prediction",
    )
    package = builder.build(
        model,
        model_name="breast_cancer_xgb",
        data=frame,
        label_name="target",
        target_class="1",
        dummy_encoding=dummy_encoding,
        hyperparameters=model.get_params(),
        column_name_sample="sample",
        column_name_prediction="prediction",
        evaluate_performance={"target": ["AUC", "GINI"]},
        monitoring_data=monitoring,
        learning_curves_data=learning_curves,
    )
    path = output_path("xgboost_model")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
