"""Memory soak: `build` for every model kind and `get_monitoring_data`, many
times over; the process's resident memory must stay flat after warm-up.

    python bench/bench_soak.py [iterations]
"""

import gc
import io
import sys

import polars as pl
import structlog
import xgboost
from lifelines import CoxPHFitter
from lifelines.datasets import load_rossi
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

FEATURES = ["mean_radius", "mean_texture", "worst_concavity"]
PMML = """<?xml version="1.0" encoding="UTF-8"?>
<PMML xmlns="http://www.dmg.org/PMML-4_4" version="4.4">
  <DataDictionary numberOfFields="3">
    <DataField name="x1" optype="continuous" dataType="double"/>
    <DataField name="x2" optype="continuous" dataType="double"/>
    <DataField name="y" optype="categorical" dataType="integer"/>
  </DataDictionary>
  <RegressionModel functionName="classification">
    <MiningSchema>
      <MiningField name="x1"/><MiningField name="x2"/>
      <MiningField name="y" usageType="target"/>
    </MiningSchema>
  </RegressionModel>
</PMML>
"""
SCORECARD = pl.DataFrame({
    "attribute": ["age", "age", "age", "city", "city"],
    "bin_from": ["-inf", "30", None, None, None],
    "bin_to": ["30", "inf", None, None, None],
    "categories": [None, None, None, "['a', 'b']", "'c'"],
    "value": [1.0, 2.0, 0.5, 3.0, 4.0],
    "missing": [0, 0, 1, 0, 0],
})


def resident_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * 4


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    # The builder's messages are not what this measures.
    structlog.configure(logger_factory=structlog.ReturnLoggerFactory())
    frame = load_breast_cancer(as_frame=True).frame
    frame.columns = [c.replace(" ", "_") for c in frame.columns]
    X, y = frame[FEATURES], frame["target"]
    rossi = load_rossi()
    models = {
        "logistic regression": LogisticRegression(max_iter=5000).fit(X, y),
        "random forest": RandomForestClassifier(n_estimators=5, max_depth=3, random_state=0).fit(X, y),
        "xgboost": xgboost.XGBClassifier(n_estimators=5, max_depth=2).fit(X, y),
        "cox": CoxPHFitter().fit(rossi[["week", "arrest", "age", "prio"]], "week", "arrest"),
    }
    data = frame[FEATURES + ["target"]].copy()
    data["prediction"] = models["logistic regression"].predict_proba(X)[:, 1]
    builder = PredictiveModelBuilder()

    def one_round():
        monitoring = builder.get_monitoring_data(
            data, attributes=FEATURES, label_name="target", model_output_name="prediction"
        )
        for model in models.values():
            builder.build(model, monitoring_data=monitoring, label_name="target")
        builder.build(io.StringIO(PMML))
        builder.build(SCORECARD)
        builder.build(SCORECARD.to_pandas())

    warm_up = max(iterations // 10, 20)
    for _ in range(warm_up):
        one_round()
    gc.collect()
    start = resident_kib()
    checkpoints = []
    for i in range(1, iterations + 1):
        one_round()
        if i % max(iterations // 5, 1) == 0:
            gc.collect()
            checkpoints.append((i, resident_kib()))
    print(f"warm-up rounds: {warm_up}; resident after warm-up: {start} KiB")
    for i, kib in checkpoints:
        print(f"after {i:>6} rounds: {kib} KiB ({kib - start:+d} KiB)")
    growth = checkpoints[-1][1] - start
    per_round = growth * 1024 / iterations
    print(f"growth: {growth:+d} KiB over {iterations} rounds ({per_round:+.1f} bytes per round)")


if __name__ == "__main__":
    main()
