"""Expert scorecard import: create_model_from_data_frame on a large table
(2000 attributes x 12 rows) against a literal pure-Python version of the same
steps, measured in one run, once with each attribute's rows together and once
with the rows shuffled.

    PYTHONPATH=src .venv/bin/python bench/bench_scorecard.py

The literal version is also the reference that tests/test_scorecard.py compares
the module with.
"""

import ast
import math
import random
import time

import polars as pl

from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinCategorical,
    AttributeBinNumerical,
    AttributeBinning,
    AttributeDataType,
    PredictiveModelBinName,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)

ATTRIBUTES = 2000
ROWS_PER_ATTRIBUTE = 12
REPEATS = 3


def read_number(value):
    """A value read as a number: copysign converts its arguments the way the C API
    reads a double (numbers and objects with a float form; text refused with the
    same TypeError), and copying a value's own sign keeps the value."""
    return math.copysign(value, value)


class LiteralBuilder:
    """The import written step by step in Python, one filter per attribute."""

    def create_model_from_data_frame(self, df):
        from ulmorex_analytics.predictive_models.expert_score import ModelExpertScore
        from ulmorex_analytics.predictive_models.extended_predictive_model import (
            ExtendedPredictiveModel,
        )

        mandatory_columns = ["attribute", "bin_from", "bin_to", "categories", "value"]
        if any(column not in df.columns for column in mandatory_columns):
            raise TypeError(
                f"Expert score csv missing one of the following columns: {mandatory_columns}."
            )
        for name in ("missing", "default"):
            if name not in df.columns:
                df = df.with_columns(pl.lit(0).alias(name))
            else:
                df = (
                    df.with_columns(pl.col(name).fill_null(0).alias(f"{name}_filled"))
                    .drop(name)
                    .rename({f"{name}_filled": name})
                )
        df = self._add_intercept_indicator_column(df)
        unique_attributes = self.get_unique_values_from_df_col(df, "attribute")
        unique_attributes_no_intercept = self.get_unique_values_from_df_col(
            df.filter(pl.col("is_intercept") == 0), "attribute"
        )
        if df["value"].is_null().sum() > 0:
            raise ValueError("Column 'value' must be always filled. Found missing values in 'value'.")
        regular = (pl.col("is_intercept") == 0) & (pl.col("missing") == 0) & (pl.col("default") == 0)
        checks = [
            (regular & pl.col("bin_from").is_not_null() & pl.col("bin_to").is_not_null()
             & pl.col("categories").is_not_null(),
             "DataFrame contains attributes that have both interval borders and categories "
             "defined. Cannot determine if the attribute is NUMERICAL or CATEGORICAL."),
            (regular & pl.col("bin_from").is_null() & pl.col("bin_to").is_null()
             & pl.col("categories").is_null(),
             "Some rows do not define neither interval borders nor categories and value in "
             "'missing' is 0. Bin is insufficiently defined."),
            (regular & pl.col("categories").is_null()
             & (pl.col("bin_from").is_null() | pl.col("bin_to").is_null()),
             "Numerical attributes must have defined both 'bin_from' and 'bin_to' columns."),
        ]
        for condition, message in checks:
            marked = df.with_columns(pl.when(condition).then(1).otherwise(0).alias("invalid_line"))
            if marked["invalid_line"].sum() > 0:
                raise ValueError(message)
        if not df["value"].dtype.is_numeric():
            raise ValueError(
                "Column 'value' must contain numeric values. Provided column value is of type "
                f"{df['value'].dtype}."
            )
        intercept = intercept_name = None
        attr_binnings = []
        for attr in unique_attributes:
            expert_score_attr = df.filter(pl.col("attribute") == attr)
            intercept_rows = expert_score_attr.filter(pl.col("is_intercept") == 1)
            if len(intercept_rows) > 0:
                intercept = intercept_rows["value"].to_list()[0]
                intercept_name = attr
                continue
            nulls = expert_score_attr.filter((pl.col("missing") == 0) & (pl.col("default") == 0))[
                "categories"
            ].is_null().sum()
            if nulls == 0:
                attr_dtype = AttributeDataType.CATEGORICAL
                binning_definition = self.prepare_binning_categorical(
                    expert_score_attr=expert_score_attr, default_score=0.0, null_score=0.0
                )
            else:
                attr_dtype = AttributeDataType.NUMERICAL
                neg_inf_repr, pos_inf_repr = ModelExpertScore.get_allowed_infinity_representation()
                binning_definition = self.prepare_binning_numerical(
                    expert_score_attr=expert_score_attr,
                    negative_infinity_representation=neg_inf_repr,
                    positive_infinity_representation=pos_inf_repr,
                    default_score=0.0,
                    null_score=0.0,
                )
            attr_binnings.append(
                AttributeBinning(
                    attribute=attr, attribute_data_type=attr_dtype, attribute_binning=binning_definition
                )
            )
        record = ModelExpertScore(
            type=PredictiveModelType.EXPERT_SCORE,
            feature_names=unique_attributes_no_intercept,
            intercept=intercept,
            intercept_name=intercept_name,
        )
        model = ExtendedPredictiveModel(external_model=record, attributes=unique_attributes_no_intercept)
        model.attribute_preprocessing.binning = attr_binnings
        model.attributes = unique_attributes_no_intercept
        model.predictive_model_type = PredictiveModelType.EXPERT_SCORE
        return model

    def _add_intercept_indicator_column(self, dt):
        if "is_intercept" not in dt.columns:
            dt = dt.with_columns(
                pl.when(
                    pl.col("bin_from").is_null() & pl.col("bin_to").is_null()
                    & pl.col("categories").is_null() & (pl.col("missing") == 0)
                    & (pl.col("default") == 0)
                ).then(1).otherwise(0).alias("is_intercept")
            )
        if dt["is_intercept"].sum() > 1:
            raise ValueError(
                "Found multiple rows defined as intercept. Only one row can be defined as "
                "intercept."
            )
        return dt

    def get_unique_values_from_df_col(self, dt, extract_values_from):
        seen_attr, unique_attributes = set(), []
        for value in dt[extract_values_from].to_list():
            if value not in seen_attr:
                unique_attributes.append(value)
                seen_attr.add(value)
        return unique_attributes

    def _bins(self, df, default_score, null_score, record, regular_bin, default_conversion):
        binning = []
        default_bin_name = PredictiveModelBinName.SYSTEM_DEFAULT
        for i in range(len(df)):
            if df["missing"][i] == 1:
                null_score = read_number(df["value"][i])
                continue
            if df["default"][i] == 1:
                default_score = default_conversion(df["value"][i])
                default_bin_name = PredictiveModelBinName.DEFINED_DEFAULT
                continue
            binning.append(regular_bin(df, i))
        binning.append(record(name=default_bin_name, id=0, value=float(default_score)))
        binning.append(record(name=PredictiveModelBinName.NULL, id=1, value=float(null_score)))
        return binning

    def prepare_binning_categorical(self, expert_score_attr, default_score=0.0, null_score=0.0):
        def regular_bin(df, i):
            categories = ast.literal_eval(df["categories"][i])
            if not isinstance(categories, list):
                categories = [categories]
            return AttributeBinCategorical(categories=categories, id=i + 2, value=df["value"][i])

        return self._bins(expert_score_attr, default_score, null_score, AttributeBinCategorical,
                          regular_bin, float)

    def prepare_binning_numerical(self, expert_score_attr, negative_infinity_representation,
                                  positive_infinity_representation, default_score=0.0,
                                  null_score=0.0):
        def border(cell, texts, infinity):
            if isinstance(cell, str) and cell.upper() in texts:
                return infinity
            return float(cell)

        def regular_bin(df, i):
            return AttributeBinNumerical(
                lower_bound=border(df["bin_from"][i], negative_infinity_representation, float("-inf")),
                upper_bound=border(df["bin_to"][i], positive_infinity_representation, float("inf")),
                id=i + 2,
                value=df["value"][i],
            )

        return self._bins(expert_score_attr, default_score, null_score, AttributeBinNumerical,
                          regular_bin, read_number)


def scorecard(shuffled):
    """The bench table; `shuffled` spreads every attribute's rows over the table."""
    rows = []
    for a in range(ATTRIBUTES):
        name = f"attribute_{a:05d}"
        numerical = a % 2 == 0
        regular = ROWS_PER_ATTRIBUTE - 2
        for r in range(regular):
            if numerical:
                low = "-inf" if r == 0 else str(r * 10)
                high = "inf" if r == regular - 1 else str((r + 1) * 10)
                rows.append((name, low, high, None, float(r), 0, 0))
            else:
                rows.append((name, None, None, f"['c{r}', 'd{r}']", float(r), 0, 0))
        rows.append((name, None, None, None, -1.0, 1, 0))
        rows.append((name, None, None, None, -2.0, 0, 1))
    rows.append(("intercept", None, None, None, 100.0, 0, 0))
    if shuffled:
        random.Random(1).shuffle(rows)
    schema = {
        "attribute": pl.String, "bin_from": pl.String, "bin_to": pl.String,
        "categories": pl.String, "value": pl.Float64, "missing": pl.Int64, "default": pl.Int64,
    }
    return pl.DataFrame(rows, schema=schema, orient="row")


def best_of(function, df):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = function(df)
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    print(f"create_model_from_data_frame, {ATTRIBUTES} attributes x {ROWS_PER_ATTRIBUTE} rows, "
          f"best of {REPEATS}")
    for order, shuffled in (("grouped", False), ("shuffled", True)):
        df = scorecard(shuffled)
        native_time, native = best_of(PredictiveModelBuilder().create_model_from_data_frame, df)
        literal_time, literal = best_of(LiteralBuilder().create_model_from_data_frame, df)
        assert native.model_dump() == literal.model_dump(), f"the two versions disagree ({order})"
        print(f"  {order} rows ({len(df)} rows)")
        print(f"    extension module:       {native_time * 1000:9.1f} ms")
        print(f"    literal Python version: {literal_time * 1000:9.1f} ms")
        print(f"    ratio module / literal: {native_time / literal_time:9.3f}   (target <= 0.2)")
        print(f"    ratio literal / module: {literal_time / native_time:9.2f}x")


if __name__ == "__main__":
    main()
