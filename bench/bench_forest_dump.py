"""Cost of the random-forest dump of a large forest: `random_forest_model_dump`
of the C++ builder, against a literal pure-Python version of the same encoding
and against `pickle.dumps` of the forest, all measured in one run.

The forest has BENCH_TREES trees (default 300) fitted on BENCH_ROWS rows
(default 100 000, 20 features). Fitting 300 full-depth trees takes over a
minute on two cores, so only BENCH_FITTED of them (default 30) are fitted; the
forest is filled up to BENCH_TREES with independent deep copies of those (a
dump's cost depends only on the trees' sizes, which the copies share). Set
BENCH_FITTED=300 to fit every tree. Each side runs BENCH_REPEAT times (default
3); the best run counts.
"""

import copy
import gc
import os
import pickle
import time

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)


class PythonEncoding:
    """The forest dump written plainly in Python, step by step."""

    def random_forest_model_dump(self, model):
        import sklearn

        dump = {"type": PredictiveModelType.RANDOM_FOREST, "package_version": sklearn.__version__}
        if model is None:
            return dump
        dump["feature_names"] = list(model.feature_names_in_)
        dump["package"] = str(model.__class__)
        dump["random_forest_model"] = self._random_forest_to_dict(model)
        return dump

    def _random_forest_to_dict(self, random_forest):
        state = random_forest.__getstate__()
        state["classes_"] = [str(label) for label in state["classes_"]]
        state["estimators_"] = [self._decision_tree_to_dict(tree) for tree in state["estimators_"]]
        state["estimator_params"] = list(state["estimator_params"])
        if "feature_names_in_" in state:
            state["feature_names_in_"] = list(state["feature_names_in_"])
        for key in ("estimator", "_estimator", "estimator_"):
            if key in state:
                del state[key]
        return state

    def _decision_tree_to_dict(self, decision_tree):
        state = decision_tree.__getstate__()
        state["tree_"] = self._tree_to_dict(decision_tree.tree_)
        state["classes_"] = state["classes_"].astype(str).tolist()
        state["n_classes_"] = int(state["n_classes_"])
        if "_sklearn_version" in state.keys():
            del state["_sklearn_version"]
        return state

    def _tree_to_dict(self, tree):
        state = tree.__getstate__()
        state["nodes_types"] = self._get_structured_nparray_types(state["nodes"])
        state["nodes_values"] = state["nodes"].tolist()
        state["values"] = state["values"].tolist()
        from packaging import version
        import sklearn

        if version.parse(sklearn.__version__) < version.parse("1.4.0"):
            if "missing_go_to_left" in state["nodes_types"]["names"]:
                nodes = [node[:-1] + (0,) for node in state["nodes_values"]]
            else:
                state["nodes_types"]["names"].append("missing_go_to_left")
                state["nodes_types"]["formats"].append("uint8")
                state["nodes_types"]["offsets"].append(56)
                state["nodes_types"]["itemsize"] = 64
                nodes = [node + (0,) for node in state["nodes_values"]]
            state["nodes_values"] = nodes
        del state["nodes"]
        return state

    def _get_structured_nparray_types(self, array):
        types = {"names": [], "formats": [], "offsets": [], "itemsize": array.dtype.itemsize}
        if array.dtype.fields is not None:
            for name, description in array.dtype.fields.items():
                types["names"].append(name)
                types["formats"].append(description[0].__str__())
                types["offsets"].append(description[1])
        return types


def make_forest(rows, trees, fitted):
    X, y = make_classification(n_samples=rows, n_features=20, n_informative=8, random_state=0)
    X = pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])])
    forest = RandomForestClassifier(n_estimators=fitted, n_jobs=2, random_state=0).fit(X, y)
    forest.estimators_ = [
        forest.estimators_[i] if i < fitted else copy.deepcopy(forest.estimators_[i % fitted])
        for i in range(trees)
    ]
    forest.n_estimators = trees
    return forest


def best_seconds(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def same_tree(native, python):
    """The first tree of both dumps holds equal values (arrays compared by content)."""
    a = native["random_forest_model"]["estimators_"][0]["tree_"]
    b = python["random_forest_model"]["estimators_"][0]["tree_"]
    if list(a) != list(b) or a["nodes_types"] != b["nodes_types"] or a["values"] != b["values"]:
        return False
    return all(
        type(x) is type(y) and (np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y)
        for row_a, row_b in zip(a["nodes_values"], b["nodes_values"], strict=True)
        for x, y in zip(row_a, row_b, strict=True)
    )


def main():
    rows = int(os.environ.get("BENCH_ROWS", 100_000))
    trees = int(os.environ.get("BENCH_TREES", 300))
    fitted = min(int(os.environ.get("BENCH_FITTED", 30)), trees)
    repeat = int(os.environ.get("BENCH_REPEAT", 3))

    start = time.perf_counter()
    forest = make_forest(rows, trees, fitted)
    nodes = sum(tree.tree_.node_count for tree in forest.estimators_)
    print(f"forest: {trees} trees ({fitted} fitted, the rest copies) on {rows} rows, "
          f"{nodes} nodes in all; built in {time.perf_counter() - start:.1f} s")

    native, python = PredictiveModelBuilder(), PythonEncoding()
    assert same_tree(native.random_forest_model_dump(forest), python.random_forest_model_dump(forest))

    sides = [
        ("C++ random_forest_model_dump", lambda: native.random_forest_model_dump(forest)),
        ("pure-Python dump", lambda: python.random_forest_model_dump(forest)),
        ("pickle.dumps(forest)", lambda: pickle.dumps(forest, protocol=pickle.HIGHEST_PROTOCOL)),
    ]
    times = {label: best_seconds(run, repeat) for label, run in sides}
    cpp = times["C++ random_forest_model_dump"]
    print(f"{'side':<32}{'seconds':>10}{'C++ / side':>14}")
    for label, seconds in times.items():
        print(f"{label:<32}{seconds:>10.3f}{cpp / seconds:>14.2f}")


if __name__ == "__main__":
    main()
