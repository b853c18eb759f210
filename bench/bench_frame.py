"""Cost of one call of a cheap method through the C++ method object, against a
pure-Python method with the same signature, both measured in one run."""

import datetime
import timeit

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder


class PythonBuilder:
    def _validate_model_created_value(self, model_created):
        if model_created is None:
            model_created = datetime.date.today()
        return model_created


def per_call_ns(statement, namespace, number=1_000_000, repeat=7):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=repeat)) / number * 1e9


def main():
    today = datetime.date(2026, 12, 31)
    rows = []
    for label, statement in [
        ("positional", "b._validate_model_created_value(d)"),
        ("keyword", "b._validate_model_created_value(model_created=d)"),
    ]:
        native = per_call_ns(statement, {"b": PredictiveModelBuilder(), "d": today})
        python = per_call_ns(statement, {"b": PythonBuilder(), "d": today})
        rows.append((label, native, python))
    print(f"{'call':<12}{'C++ ns':>10}{'Python ns':>12}{'ratio C++/Python':>20}")
    for label, native, python in rows:
        print(f"{label:<12}{native:>10.1f}{python:>12.1f}{native / python:>20.2f}")


if __name__ == "__main__":
    main()
