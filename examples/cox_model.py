"""A Cox proportional-hazards model from lifelines.

Fitted on the Rossi recidivism data set that lifelines ships; the partial
hazard serves as the prediction whose AUC against the arrest flag is reported.

    python examples/cox_model.py [output-folder]
"""

import numpy as np
from lifelines import CoxPHFitter
from lifelines.datasets import load_rossi

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

COVARIATES = ["fin", "age", "race", "wexp", "mar", "paro", "prio"]


def main():
    frame = load_rossi()
    rng = np.random.default_rng(5)
    frame["sample"] = np.where(rng.random(len(frame)) < 0.7, "train", "test")
    train = frame[frame["sample"] == "train"]
    model = CoxPHFitter().fit(train[COVARIATES + ["week", "arrest"]],
                              duration_col="week", event_col="arrest")
    frame["prediction"] = model.predict_partial_hazard(frame[COVARIATES]).to_numpy()

    builder = PredictiveModelBuilder()
    monitoring = builder.get_monitoring_data(
        frame, attributes=COVARIATES, label_name="arrest", model_output_name="prediction"
    )
    package = builder.build(
        model,
        model_name="rossi_cox",
        data=frame,
        label_name="arrest",
        target_class="1",
        column_name_sample="sample",
        column_name_prediction="prediction",
        evaluate_performance={"arrest": "AUC"},
        monitoring_data=monitoring,
    )
    path = output_path("cox_model")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
