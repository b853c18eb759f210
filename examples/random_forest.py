"""A random forest with a transformed and a binned attribute.

The forest is trained on the wine data set that scikit-learn ships (class 0
against the rest); one attribute enters the model log-transformed, another one
binned.

    python examples/random_forest.py [output-folder]
"""

import numpy as np
from sklearn.datasets import load_wine
from sklearn.ensemble import RandomForestClassifier

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

ALCOHOL_BORDERS = [12.0, 13.0, 14.0]


def main():
    wine = load_wine(as_frame=True).frame
    frame = wine[["alcohol", "malic_acid", "color_intensity", "proline"]].copy()
    frame["target"] = (wine["target"] == 0).astype(int)
    rng = np.random.default_rng(3)
    frame["sample"] = np.where(rng.random(len(frame)) < 0.7, "train", "valid")

    # The model sees log(proline) and the bin number of alcohol.
    frame["proline_log"] = np.log(frame["proline"])
    frame["alcohol_bin"] = np.digitize(frame["alcohol"], ALCOHOL_BORDERS).astype(float)
    features = ["malic_acid", "color_intensity", "proline_log", "alcohol_bin"]

    train = frame[frame["sample"] == "train"]
    model = RandomForestClassifier(n_estimators=25, max_depth=4, random_state=0)
    model.fit(train[features], train["target"])
    frame["prediction"] = model.predict_proba(frame[features])[:, 1]

    builder = PredictiveModelBuilder()
    monitoring = builder.get_monitoring_data(
        frame, attributes=["alcohol", "malic_acid", "color_intensity", "proline"],
        label_name="target", model_output_name="prediction",
    )
    # How the model's inputs proline_log and alcohol_bin come from the source attributes.
    binning = {
        "alcohol": {
            "dtype": "NUMERICAL",
            "bins": [-np.inf, *ALCOHOL_BORDERS, np.inf],
            "bin_vals": [0.0, 1.0, 2.0, 3.0],
            "null_val": 0.0,
            "binned_attribute_name": "alcohol_bin",
        }
    }
    transformations = [
        {"attribute": "proline", "transformation": "log({proline})",
         "transformed_attribute_name": "proline_log"}
    ]
    package = builder.build(
        model,
        model_name="wine_forest",
        data=frame,
        label_name="target",
        attribute_binning=binning,
        attribute_transformation=transformations,
        hyperparameters=model.get_params(),
        column_name_sample="sample",
        column_name_prediction="prediction",
        evaluate_performance={"target": "AUC"},
        monitoring_data=monitoring,
    )
    path = output_path("random_forest")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
