"""Sample description and performance metrics on a large frame: the extension against a literal
pure-Python version of the same steps, run on the same frame in one process.

The frame has 1 000 000 rows, three samples (train, valid, test), two 0/1 labels, a prediction and a
date column. Both sides must give equal results and the same log lines; the script prints the best
of a few runs of each and the ratio extension / literal (below 1 means the extension is faster).

    PYTHONPATH=src .venv/bin/python bench/bench_description.py
"""

import time

import numpy as np
import pandas as pd
import structlog

import ulmorex_analytics.predictive_models.builder as module
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

ROWS = 1_000_000
REPEATS = 3

SD = "Preparing sample descriptions: "
PE = "Evaluating model performance: "


class Literal:
    """The steps written the plain way, one pandas operation per step as the steps read."""

    def _get_data_sample_description(self, data, column_name_label=None, column_name_sample=None, column_name_date=None):
        logger = module.logger
        if data is None:
            logger.warning(SD + "No dataset was provided. Cannot evaluate sample description data.")
            return None
        if len(data) == 0:
            logger.warning(SD + "Provided dataset has 0 observations. Cannot evaluate sample description data.")
            return None
        column_name_sample = self._sample_type_fallback(data, column_name_sample, SD)
        use_dates = False
        if column_name_date is None:
            logger.warning(
                SD + "Date column name (parameter 'column_name_date') was not provided. "
                "Time related metadata will not be evaluated."
            )
        elif column_name_date not in data.columns:
            logger.warning(
                f"{SD}Provided date column name '{column_name_date}' does not exist in data. "
                "Time related metadata will not be evaluated."
            )
        else:
            dtype = data[column_name_date].dtype
            if dtype != "<M8[ns]" and dtype != "datetime64[us]":
                logger.warning(
                    f"{SD}Provided date column name '{column_name_date}' is of type "
                    f"{data[column_name_date].dtype.__str__()}. Required type is '<M8[ns]' or "
                    "'datetime64[us]'. Time related metadata will not be evaluated."
                )
            else:
                use_dates = True
        use_label = False
        if column_name_label is None:
            logger.warning(SD + "Label column name was not provided. Label related metadata will not be evaluated.")
        elif column_name_label not in data.columns:
            logger.warning(
                f"{SD}Provided label column name '{column_name_label}' does not exist in data. "
                "Label related metadata will not be evaluated."
            )
        else:
            use_label = data[column_name_label].nunique() == 2

        result = []
        for sample in data[column_name_sample].unique():
            description = {"sample_type": sample.upper()}
            mask = data[column_name_sample] == sample
            description["number_of_observations"] = int(mask.sum())
            if use_dates:
                description["first_date"] = data[mask][column_name_date].min().strftime(format="%Y-%m-%d")
                description["last_date"] = data[mask][column_name_date].max().strftime(format="%Y-%m-%d")
            if use_label:
                description["label_class_frequency"] = []
                for label_class in data[column_name_label].unique().tolist():
                    count = int((mask & (data[column_name_label] == label_class)).sum())
                    description["label_class_frequency"].append(
                        {"label_class": label_class, "number_of_observations": count}
                    )
            result.append(description)
        return result

    def _sample_type_fallback(self, data, column_name_sample, prefix):
        if column_name_sample is not None and column_name_sample in data.columns:
            return column_name_sample
        if column_name_sample is None:
            module.logger.warning(
                prefix + "Column name with sample type was not provided. "
                "All observations will be treated as training data."
            )
        else:
            module.logger.warning(
                f"{prefix}Provided column name with sample type '{column_name_sample}' does not exist in "
                "data. All observations will be treated as training data."
            )
        column_name_sample = self._generate_sample_type_column_name(data=data)
        data[column_name_sample] = "train"
        return column_name_sample

    def _generate_sample_type_column_name(self, data):
        if "sample" not in data.columns:
            return "sample"
        for i in range(1, 10000):
            if f"sample_{i}" not in data.columns:
                return f"sample_{i}"
        return "column_with_sample_type"

    def _get_predictive_model_performance(self, data, column_name_sample, column_name_prediction, evaluate_performance):
        logger = module.logger
        if data is None:
            logger.warning("Preparing model performance data: No dataset was provided. Cannot evaluate model performance.")
            return module.PredictiveModelPerformance()
        if len(data) == 0:
            logger.warning(
                "Preparing model performance data: Provided dataset has 0 observations. "
                "Cannot evaluate model performance."
            )
            return module.PredictiveModelPerformance()
        if column_name_prediction is None or column_name_prediction not in data.columns:
            logger.warning(
                PE + "To evaluate model performance, provided dataset should contain a column with generated "
                "model predictions. Name of prediction column should be provided through "
                "'column_name_prediction' parameter of 'prepare_predictive_model_data' method. Provided name "
                f"of the column that holds predictions ('{column_name_prediction}') is not in provided dataset. "
                "Cannot evaluate model performance."
            )
            return module.PredictiveModelPerformance()
        column_name_sample = self._sample_type_fallback(data, column_name_sample, PE)
        metrics_table = {
            module.PerformanceMetrics.AUC: self._evaluate_auc,
            module.PerformanceMetrics.GINI: self._evaluate_gini,
        }
        performance = []
        included_sample_types = data[column_name_sample].unique()
        for label, metrics in (evaluate_performance or {}).items():
            if isinstance(metrics, str):
                metrics = [metrics]
            for sample in included_sample_types:
                mask = data[column_name_sample] == sample
                performance_by_metric = {}
                for name in metrics:
                    member = module.PerformanceMetrics(name.upper())
                    if member in metrics_table:
                        if label in data.columns:
                            value = metrics_table[member](data[mask][label], data[mask][column_name_prediction])
                            if value is not None:
                                performance_by_metric[member] = value
                        else:
                            logger.warning(
                                f"{PE}Label '{label}' was not found in provided dataset. "
                                f"Cannot evaluate '{member}' for '{sample}' data sample."
                            )
                    else:
                        logger.warning(
                            f"{PE}Requested metric '{name}' is not supported. Cannot evaluate '{member}' for "
                            f"'{sample}' data sample. Supported performance metrices are: "
                            + ", ".join(metrics_table.keys())
                        )
                if performance_by_metric:
                    performance.append(
                        module.SamplePerformance(
                            target=label, sample=module.SampleType(sample.upper()), performance=performance_by_metric
                        )
                    )
        return module.PredictiveModelPerformance(
            sample_performance=performance, performance_metrics=sorted(list(metrics_table.keys()))
        )

    def _evaluate_auc(self, label, prediction):
        count = len(set(label))
        if count == 1:
            module.logger.warning(
                "Evaluating model AUC: Only one class present in y_true. ROC AUC score is not defined in that case"
            )
            return None
        if count > 2:
            module.logger.warning(
                "Evaluating model AUC: AUC evaluation supports only binary labels. "
                f"Provided label contains {count} unique values."
            )
            return None
        from sklearn.metrics import roc_auc_score

        try:
            return float(roc_auc_score(y_true=label, y_score=prediction))
        except Exception as error:
            module.logger.warning(
                f"Evaluating model AUC: Failed to evaluate 'roc_auc_score' function with error: {error}."
            )
            return None

    def _evaluate_gini(self, label, prediction):
        auc = self._evaluate_auc(label, prediction)
        return None if auc is None else 2 * auc - 1


def make_frame():
    rng = np.random.default_rng(20240501)
    samples = np.array(["train", "valid", "test"], dtype=object)[rng.choice(3, size=ROWS, p=[0.6, 0.2, 0.2])]
    prediction = rng.random(ROWS)
    return pd.DataFrame(
        {
            "sample_type": samples,
            "default_3m": (rng.random(ROWS) < prediction * 0.3).astype(np.int64),
            "default_12m": (rng.random(ROWS) < prediction * 0.5).astype(np.int64),
            "prediction": prediction,
            "snapshot_date": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 1096, ROWS), unit="D"),
            "income": rng.normal(3000, 800, ROWS),
        }
    )


def best_of(call):
    times, result, lines = [], None, None
    for _ in range(REPEATS):
        with structlog.testing.capture_logs() as captured:
            start = time.perf_counter()
            result = call()
            times.append(time.perf_counter() - start)
        lines = [(e["log_level"], e["event"]) for e in captured]
    return min(times), result, lines


def compare(title, extension_call, literal_call):
    ext_time, ext_result, ext_lines = best_of(extension_call)
    lit_time, lit_result, lit_lines = best_of(literal_call)
    assert ext_result == lit_result, f"{title}: results differ"
    assert ext_lines == lit_lines, f"{title}: log lines differ\n{ext_lines}\n{lit_lines}"
    print(f"{title:34s} extension {ext_time * 1e3:8.1f} ms   literal {lit_time * 1e3:8.1f} ms   "
          f"ratio {ext_time / lit_time:5.2f}")


def main():
    data = make_frame()
    builder, literal = PredictiveModelBuilder(), Literal()
    print(f"{ROWS} rows, samples {data['sample_type'].unique().tolist()}, labels default_3m and default_12m; "
          f"best of {REPEATS}")

    description = dict(column_name_label="default_3m", column_name_sample="sample_type", column_name_date="snapshot_date")
    compare(
        "_get_data_sample_description",
        lambda: builder._get_data_sample_description(data=data, **description),
        lambda: literal._get_data_sample_description(data=data, **description),
    )

    performance = dict(
        column_name_sample="sample_type",
        column_name_prediction="prediction",
        evaluate_performance={"default_3m": "AUC", "default_12m": ["AUC", "GINI"]},
    )
    compare(
        "_get_predictive_model_performance",
        lambda: builder._get_predictive_model_performance(data=data, **performance),
        lambda: literal._get_predictive_model_performance(data=data, **performance),
    )


if __name__ == "__main__":
    main()
