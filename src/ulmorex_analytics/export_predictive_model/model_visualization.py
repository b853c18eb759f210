"""Images attached to a model description, drawn as SVG.

Each function returns an ``io.BytesIO`` rewound to its start that holds an SVG
document.  Figures are made with matplotlib's object API
(``matplotlib.figure.Figure``), never through pyplot, so no interactive
backend is chosen, no global figure state is touched and nothing needs
closing.  matplotlib, numpy and shap are imported inside the functions only.

SHAP summaries: the mean absolute SHAP value of each model feature over the
rows of ``data`` (at most ``MAX_EXPLAINED_ROWS`` evenly spaced rows), drawn as
horizontal bars, most important at the top, at most ``MAX_FEATURES`` bars.
``data`` must hold the model's features as named columns; other columns are
ignored.  With ``data`` None or without rows there is nothing to draw and the
function returns None.
"""

import io
import math
from typing import Any, Mapping, Optional, Sequence

MAX_EXPLAINED_ROWS = 500
MAX_FEATURES = 20


def _has_rows(data: Any) -> bool:
    return data is not None and len(data) > 0


def _features(data: Any, names: Optional[Sequence[str]]) -> Any:
    if not names:
        raise ValueError("The model has no feature names; cannot pick its features from data.")
    names = [str(n) for n in names]
    missing = [n for n in names if n not in data.columns]
    if missing:
        raise ValueError(f"Data lacks model features: {missing}")
    features = data[names]
    if len(features) > MAX_EXPLAINED_ROWS:
        features = features.iloc[:: math.ceil(len(features) / MAX_EXPLAINED_ROWS)]
    return features


def _mean_abs(values: Any, class_index: int = -1) -> Any:
    """Mean |SHAP| per feature; multi-output values are reduced to one class."""
    import numpy as np

    if isinstance(values, list):
        values = values[class_index]
    values = np.asarray(values)
    if values.ndim == 3:
        values = values[:, :, class_index]
    return np.abs(values).mean(axis=0)


def _svg(figure: Any) -> io.BytesIO:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="svg", bbox_inches="tight", metadata={"Date": None})
    buffer.seek(0)
    return buffer


def _importance_chart(names: Sequence[str], importance: Any, title: str) -> io.BytesIO:
    from matplotlib.figure import Figure

    ranked = sorted(zip(names, (float(v) for v in importance)), key=lambda p: p[1], reverse=True)
    shown = ranked[:MAX_FEATURES][::-1]  # barh draws bottom-up: most important last
    if len(ranked) > len(shown):
        title = f"{title} (top {len(shown)} of {len(ranked)} features)"
    figure = Figure(figsize=(7.0, 1.5 + 0.35 * len(shown)))
    axes = figure.add_subplot()
    axes.barh([n for n, _ in shown], [v for _, v in shown], color="#1f77b4")
    axes.set_xlabel("mean |SHAP value| (impact on model output)")
    axes.set_ylabel("feature")
    axes.set_title(title)
    axes.grid(axis="x", alpha=0.3)
    return _svg(figure)


def shap_summary_plot_logistic_regression(model: Any, data: Any) -> Optional[io.BytesIO]:
    """SHAP summary of a scikit-learn logistic regression (shap's LinearExplainer).

    Features are ``model.feature_names_in_``; for more than two classes the
    last class is explained.
    """
    if not _has_rows(data):
        return None
    import shap

    features = _features(data, list(getattr(model, "feature_names_in_", [])))
    # The whole (already thinned) sample is the background, so shap need not subsample it.
    background = shap.maskers.Independent(features, max_samples=len(features))
    values = shap.LinearExplainer(model, background).shap_values(features)
    return _importance_chart(
        list(features.columns), _mean_abs(values), "SHAP summary: logistic regression"
    )


def shap_summary_plot_xgboost(model: Any, data: Any) -> Optional[io.BytesIO]:
    """SHAP summary of an XGBoost booster (or classifier) with shap's TreeExplainer.

    Features are the booster's ``feature_names``; for a multi-class model the
    last class is explained.
    """
    if not _has_rows(data):
        return None
    import shap

    booster = model.get_booster() if hasattr(model, "get_booster") else model
    features = _features(data, booster.feature_names)
    values = shap.TreeExplainer(booster).shap_values(features)
    return _importance_chart(list(features.columns), _mean_abs(values), "SHAP summary: XGBoost")


def shap_summary_plot_random_forest(
    model: Any, data: Any, target_class: Optional[str] = None
) -> Optional[io.BytesIO]:
    """SHAP summary of a scikit-learn random forest with shap's TreeExplainer.

    Explains ``target_class`` (matched against ``model.classes_`` by its
    text), or the last class when it is None; an unknown class raises
    ``ValueError``.
    """
    if not _has_rows(data):
        return None
    import shap

    classes = [str(c) for c in model.classes_]
    if target_class is None:
        class_index = len(classes) - 1
    elif str(target_class) in classes:
        class_index = classes.index(str(target_class))
    else:
        raise ValueError(f"Target class {target_class!r} is not among the model's classes {classes}.")
    features = _features(data, list(getattr(model, "feature_names_in_", [])))
    values = shap.TreeExplainer(model).shap_values(features)
    return _importance_chart(
        list(features.columns),
        _mean_abs(values, class_index),
        f"SHAP summary: random forest, class {classes[class_index]}",
    )


def learning_curves_plot(
    model: Any = None,
    evaluations_result: Optional[Mapping[str, Mapping[str, Sequence[float]]]] = None,
    metric: Optional[str] = None,
) -> io.BytesIO:
    """Learning curves: one line per sample and metric over boosting iterations.

    ``evaluations_result`` maps sample -> metric -> values per iteration (the
    layout of XGBoost's ``evals_result()``).  With ``metric`` only that metric
    is drawn.  ``model`` is accepted for the caller's convenience and not
    read.  Raises ``ValueError`` when there is no value to draw.
    """
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    figure = Figure(figsize=(7.0, 4.5))
    axes = figure.add_subplot()
    lines = 0
    for sample, metrics in (evaluations_result or {}).items():
        for name, values in metrics.items():
            if metric is not None and name != metric:
                continue
            values = [float(v) for v in values]
            if values:
                axes.plot(range(1, len(values) + 1), values, label=f"{sample}: {name}")
                lines += 1
    if not lines:
        raise ValueError("No learning-curve values to draw.")
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.set_xlabel("boosting iteration")
    axes.set_ylabel(metric if metric is not None else "metric value")
    axes.set_title("Learning curves")
    axes.grid(alpha=0.3)
    axes.legend()
    return _svg(figure)
