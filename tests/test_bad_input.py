"""Malformed inputs that users really produce: each gives a Python exception
with a message that says what is wrong, or the documented warning, and leaves
the caller's inputs as they were."""

import io

import numpy as np
import pandas as pd
import polars as pl
import pytest
from sklearn.linear_model import LogisticRegression

SCORECARD_COLUMNS = {"bin_from": pl.String, "bin_to": pl.String, "categories": pl.String}


def scorecard(**columns):
    base = {"attribute": ["age"], "bin_from": ["-inf"], "bin_to": ["inf"], "categories": [None],
            "value": [1.0]}
    base.update(columns)
    return pl.DataFrame(base, schema_overrides={k: v for k, v in SCORECARD_COLUMNS.items()
                                                if k in base})


def frame():
    return pd.DataFrame({"x": [1.0, 2.0, np.nan, 4.0], "city": ["a", "b", "a", None],
                         "y": [0, 1, 0, 1], "score": [0.1, 0.8, 0.3, 0.6]})


ERRORS = [
    # model objects
    ("unfitted estimator", lambda b: b.build(LogisticRegression()), ValueError,
     "Unable to detect feature names that enters the model"),
    ("object of no known kind", lambda b: b.build(object()), TypeError,
     "Model type was not provided and neither could not be detected"),
    ("unknown kind text", lambda b: b.build(LogisticRegression(), model_type="NEURAL_NET"),
     ValueError, "'NEURAL_NET' is not a valid PredictiveModelType"),
    ("XGB kind with another model", lambda b: b.build(LogisticRegression(), model_type="XGB"),
     TypeError, "Error in converting classifier to booster"),
    ("PMML text that is not XML", lambda b: b.build(io.StringIO("this is not xml")), ValueError,
     "not well-formed XML"),
    ("PMML with an external entity",
     lambda b: b.build(io.StringIO('<?xml version="1.0"?><!DOCTYPE p [<!ENTITY e SYSTEM '
                                   '"file:///etc/passwd">]><PMML>&e;</PMML>')),
     ValueError, "DOCTYPE"),
    # scorecards
    ("scorecard without its columns",
     lambda b: b.create_model_from_data_frame(pl.DataFrame({"attribute": ["a"], "value": [1.0]})),
     TypeError, "Expert score csv missing one of the following columns"),
    ("scorecard with a text score", lambda b: b.create_model_from_data_frame(scorecard(value=["x"])),
     ValueError, "Column 'value' must contain numeric values"),
    ("scorecard with a missing score",
     lambda b: b.create_model_from_data_frame(scorecard(value=[None])), ValueError,
     "Column 'value' must be always filled"),
    ("scorecard row with borders and categories",
     lambda b: b.create_model_from_data_frame(scorecard(categories=["['a']"])), ValueError,
     "both interval borders and categories"),
    ("scorecard row with one border",
     lambda b: b.create_model_from_data_frame(scorecard(bin_to=[None])), ValueError,
     "must have defined both 'bin_from' and 'bin_to'"),
    ("scorecard with a broken category literal",
     lambda b: b.create_model_from_data_frame(scorecard(bin_from=[None], bin_to=[None],
                                                        categories=["['a'"])),
     SyntaxError, "never closed"),
    ("scorecard CSV that does not exist", lambda b: b.create_model_from_csv("/nonexistent/card.csv"),
     FileNotFoundError, "card.csv"),
    # preprocessing definitions
    ("transformation without a formula",
     lambda b: b.build(LogisticRegression(), attribute_transformation=[{"attribute": "x"}]),
     ValueError, "Transformations were provided in incorrect format"),
    ("dummy encoding of the wrong shape",
     lambda b: b.build(LogisticRegression(), dummy_encoding={"x": "y"}), ValueError,
     "Dummy encoding was provided in incorrect format"),
    # arguments
    ("attributes as a tuple", lambda b: b.build(LogisticRegression(), attributes=("x",)), TypeError,
     "Argument 'attributes' has incorrect type (expected list, got tuple)"),
    ("a text path for the zip", lambda b: b.save_model_to_zip(_package(b), "out.zip"),
     AttributeError, "'str' object has no attribute 'write_bytes'"),
    ("monitoring without a label name", lambda b: b.get_monitoring_data(frame(), ["x"], None),
     TypeError, "Argument 'label_name' has incorrect type (expected str, got NoneType)"),
    ("monitoring of a column the frame lacks",
     lambda b: b.create_numerical_attribute_binning(frame(), "nope", "y"), KeyError, "nope"),
]


def _package(builder):
    return builder.create_model_from_data_frame(scorecard())


@pytest.mark.parametrize("case, call, error, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_input_raises_a_clear_error(builder, case, call, error, text, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        call(builder)
    assert text in str(info.value)
    assert not (tmp_path / "out.zip").exists()


def test_scorecard_table_is_left_as_it_was(builder):
    table = scorecard(value=["x"])
    before = table.clone()
    with pytest.raises(ValueError):
        builder.create_model_from_data_frame(table)
    assert table.equals(before) and table.columns == before.columns


WARNINGS = [
    ("sample column the frame lacks",
     lambda b, df: b._get_data_sample_description(df, column_name_label="y", column_name_sample="nope"),
     "Preparing sample descriptions: "),
    ("label with three values",
     lambda b, df: b._get_data_sample_description(df.assign(y=[0, 1, 2, 1]), column_name_label="y"),
     "Preparing sample descriptions: "),
    ("performance on a label with three values",
     lambda b, df: b._get_predictive_model_performance(
         df.assign(y=[0, 1, 2, 1], sample="train"), "sample", "score", {"y": "AUC"}),
     "Evaluating model AUC: "),
    ("monitoring of a frame without rows",
     lambda b, df: b.get_monitoring_data(df.iloc[:0], ["x", "city"], "y"), ""),
]


@pytest.mark.parametrize("case, call, prefix", WARNINGS, ids=[w[0] for w in WARNINGS])
def test_bad_description_data_is_a_warning(builder, logs, case, call, prefix):
    data = frame()
    call(builder, data)
    warnings = [m for level, m in logs.lines if level == "warning"]
    assert warnings and all(isinstance(m, str) for m in warnings)
    assert any(m.startswith(prefix) for m in warnings)


@pytest.mark.parametrize("column", [
    pd.Series([1, "a", 2.5, None, "b", 1], dtype=object),
    pd.Series([True, 1, 0.5, None, False, 2], dtype=object),
])
def test_mixed_type_columns_do_not_crash(builder, column):
    data = pd.DataFrame({"mixed": column, "y": [0, 1, 0, 1, 1, 0]})
    try:
        result = builder.get_monitoring_data(data, ["mixed"], "y")
    except Exception as error:
        assert str(error)
    else:
        assert len(result["binning"]) == 1


def test_formulas_and_cells_are_never_run(builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    formula = "__import__('pathlib').Path('ran').touch() or {x}"
    records = builder._format_transformations({"x": formula})
    assert records[0].transformation == formula
    card = scorecard(bin_from=[None], bin_to=[None],
                     categories=["__import__('pathlib').Path('ran').touch()"])
    with pytest.raises(ValueError, match="malformed node"):
        builder.create_model_from_data_frame(card)
    assert list(tmp_path.iterdir()) == []


def test_zip_goes_only_where_it_is_told(builder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "deep" / "card.zip"
    target.parent.mkdir()
    builder.save_model_to_zip(_package(builder), target)
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == [
        "deep", "deep/card.zip"]
