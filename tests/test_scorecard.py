"""Expert scorecard import: table checks, the scorecard record, the package and
the bins of each attribute."""

import importlib.util
import io
import math
import random
import sys
from pathlib import Path

import polars as pl
import pytest

from ulmorex_analytics.predictive_models import expert_score, extended_predictive_model
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinCategorical,
    AttributeBinNumerical,
    AttributeDataType,
    PredictiveModelBinName,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)

NUMERICAL = AttributeDataType.NUMERICAL
CATEGORICAL = AttributeDataType.CATEGORICAL
SYSTEM_DEFAULT = PredictiveModelBinName.SYSTEM_DEFAULT
DEFINED_DEFAULT = PredictiveModelBinName.DEFINED_DEFAULT
NULL = PredictiveModelBinName.NULL

MISSING_COLUMNS = (
    "Expert score csv missing one of the following columns: "
    "['attribute', 'bin_from', 'bin_to', 'categories', 'value']."
)
MULTIPLE_INTERCEPTS = (
    "Found multiple rows defined as intercept. Only one row can be defined as intercept."
)
NULL_VALUE = "Column 'value' must be always filled. Found missing values in 'value'."
BOTH_DEFINITIONS = (
    "DataFrame contains attributes that have both interval borders and categories defined. "
    "Cannot determine if the attribute is NUMERICAL or CATEGORICAL."
)
UNDEFINED_BIN = (
    "Some rows do not define neither interval borders nor categories and value in 'missing' "
    "is 0. Bin is insufficiently defined."
)
INCOMPLETE_BORDERS = "Numerical attributes must have defined both 'bin_from' and 'bin_to' columns."

COLUMNS = ["attribute", "bin_from", "bin_to", "categories", "value", "missing", "default"]
SCHEMA = {
    "attribute": pl.String, "bin_from": pl.String, "bin_to": pl.String,
    "categories": pl.String, "value": pl.Float64, "missing": pl.Int64, "default": pl.Int64,
    "is_intercept": pl.Int64,
}


def table(rows, columns=COLUMNS, **schema):
    """A scorecard frame from row tuples laid out as `columns`."""
    types = {name: schema.get(name, SCHEMA.get(name)) for name in columns}
    return pl.DataFrame(rows, schema=types, orient="row")


def bins(binning):
    """A bin list as comparable tuples."""
    out = []
    for b in binning:
        if isinstance(b, AttributeBinNumerical):
            out.append((b.id, b.name, b.lower_bound, b.upper_bound, b.value))
        else:
            out.append((b.id, b.name, b.categories, b.value))
    return out


def binnings(model):
    return [
        (b.attribute, b.attribute_data_type, bins(b.attribute_binning))
        for b in model.attribute_preprocessing.binning
    ]


# Rows of `age` are not adjacent; `city` has a default row; `intercept` is the
# intercept row (no borders, no categories, missing and default 0).
SCORECARD = [
    ("age", "-inf", "30", None, 1.5, 0, 0),
    ("city", None, None, "['a', 'b']", 3.0, 0, 0),
    ("age", None, None, None, 9.0, 1, 0),
    ("intercept", None, None, None, 10.0, 0, 0),
    ("age", "30", "INF", None, 2.5, 0, 0),
    ("city", None, None, "'c'", 4.0, 0, 0),
    ("city", None, None, None, 7.0, 0, 1),
]
SCORECARD_BINNINGS = [
    ("age", NUMERICAL, [
        (2, None, -math.inf, 30.0, 1.5),
        (4, None, 30.0, math.inf, 2.5),
        (0, SYSTEM_DEFAULT, None, None, 0.0),
        (1, NULL, None, None, 9.0),
    ]),
    ("city", CATEGORICAL, [
        (2, None, ["a", "b"], 3.0),
        (3, None, ["c"], 4.0),
        (0, DEFINED_DEFAULT, None, 7.0),
        (1, NULL, None, 0.0),
    ]),
]


@pytest.fixture
def scorecard():
    return table(SCORECARD)


def test_import_builds_package(builder, scorecard):
    before = scorecard.clone()
    model = builder.create_model_from_data_frame(scorecard)

    assert isinstance(model, extended_predictive_model.ExtendedPredictiveModel)
    record = model.external_model
    assert isinstance(record, expert_score.ModelExpertScore)
    assert record.type is PredictiveModelType.EXPERT_SCORE
    assert record.feature_names == ["age", "city"]
    assert (record.intercept, record.intercept_name) == (10.0, "intercept")
    assert model.attributes == ["age", "city"]
    assert model.predictive_model_type is PredictiveModelType.EXPERT_SCORE
    assert binnings(model) == SCORECARD_BINNINGS
    assert model.target is None and model.description is None and model.performance is None
    assert scorecard.columns == before.columns and scorecard.equals(before)


def test_one_list_serves_as_feature_names_and_attributes(builder, scorecard, monkeypatch):
    given = {}

    class Recording(expert_score.ModelExpertScore):
        def __init__(self, **kwargs):
            given.update(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(expert_score, "ModelExpertScore", Recording)
    model = builder.create_model_from_data_frame(df=scorecard)
    assert type(model.external_model) is Recording
    assert model.attributes is given["feature_names"]


def test_without_intercept_row(builder):
    model = builder.create_model_from_data_frame(table(SCORECARD[:3]))
    assert (model.external_model.intercept, model.external_model.intercept_name) == (None, None)
    assert model.attributes == ["age", "city"]


@pytest.mark.parametrize(
    "rows, columns, schema, error, message",
    [
        pytest.param(
            [("a", None, None, 1.0)], ["attribute", "bin_from", "bin_to", "value"], {},
            TypeError, MISSING_COLUMNS, id="missing-categories"),
        pytest.param(
            [("a", None, None, None, 1.0, 0, 0), ("b", None, None, None, 2.0, 0, 0)], COLUMNS, {},
            ValueError, MULTIPLE_INTERCEPTS, id="two-computed-intercepts"),
        pytest.param(
            [("a", None, None, None, 1.0, 0, 0, 0), ("b", None, None, None, 2.0, 0, 0, 0)],
            COLUMNS + ["is_intercept"], {}, ValueError, UNDEFINED_BIN,
            id="given-zero-intercepts-are-undefined-bins"),
        pytest.param(
            [("a", None, None, None, 1.0, 0, 0, 1), ("b", None, None, None, 2.0, 0, 0, 1)],
            COLUMNS + ["is_intercept"], {}, ValueError, MULTIPLE_INTERCEPTS,
            id="two-given-intercepts"),
        pytest.param(
            # The second intercept is reported before the null score.
            [("a", None, None, None, None, 0, 0), ("b", None, None, None, 2.0, 0, 0)], COLUMNS, {},
            ValueError, MULTIPLE_INTERCEPTS, id="intercepts-before-null-value"),
        pytest.param(
            # The null score is reported before the row checks.
            [("a", "1", "2", "'x'", None, 0, 0)], COLUMNS, {},
            ValueError, NULL_VALUE, id="null-value"),
        pytest.param(
            [("a", "1", "2", "'x'", 1.0, 0, 0)], COLUMNS, {},
            ValueError, BOTH_DEFINITIONS, id="borders-and-categories"),
        pytest.param(
            [("a", None, None, None, 1.0, 0, 0, 0)], COLUMNS + ["is_intercept"], {},
            ValueError, UNDEFINED_BIN, id="undefined-bin"),
        pytest.param(
            [("a", "1", None, None, 1.0, 0, 0)], COLUMNS, {},
            ValueError, INCOMPLETE_BORDERS, id="one-border"),
        pytest.param(
            # The row checks come before the type of the scores.
            [("a", "1", None, None, "1", 0, 0)], COLUMNS, {"value": pl.String},
            ValueError, INCOMPLETE_BORDERS, id="row-check-before-value-type"),
        pytest.param(
            [("a", "1", "2", None, "1", 0, 0)], COLUMNS, {"value": pl.String},
            ValueError,
            "Column 'value' must contain numeric values. Provided column value is of type String.",
            id="text-values"),
    ],
)
def test_table_errors(builder, rows, columns, schema, error, message):
    df = table(rows, columns, **schema)
    before = df.clone()
    with pytest.raises(error) as raised:
        builder.create_model_from_data_frame(df)
    assert str(raised.value) == message
    assert df.columns == before.columns and df.equals(before)


def test_mandatory_columns_checked_before_polars_is_imported(builder, monkeypatch):
    class Frame:
        def __init__(self, columns):
            self.columns = columns

    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(TypeError, match=r"^Expert score csv missing one"):
        builder.create_model_from_data_frame(Frame(["attribute", "bin_from", "bin_to", "value"]))
    with pytest.raises(ImportError):
        builder.create_model_from_data_frame(Frame(COLUMNS[:5]))


class Spy:
    """Records the frame that reaches _add_intercept_indicator_column."""

    @staticmethod
    def builder(builder_module, seen):
        class Recording(builder_module.PredictiveModelBuilder):
            def _add_intercept_indicator_column(self, dt):
                seen.append(dt)
                return super()._add_intercept_indicator_column(dt)

        return Recording()


@pytest.mark.parametrize(
    "rows, columns, missing, default",
    [
        pytest.param(
            [("a", "1", "2", None, 1.0)], COLUMNS[:5], [0], [0], id="absent"),
        pytest.param(
            [("a", None, 0, "1", "2", None, 1.0), ("a", 1, None, None, None, None, 5.0)],
            ["attribute", "missing", "default", "bin_from", "bin_to", "categories", "value"],
            [0, 1], [0, 0], id="nulls-filled-and-moved-last"),
    ],
)
def test_missing_and_default_columns(builder_module, rows, columns, missing, default):
    seen = []
    Spy.builder(builder_module, seen).create_model_from_data_frame(table(rows, columns))
    (dt,) = seen
    assert dt.columns == COLUMNS
    assert dt["missing"].to_list() == missing and dt["default"].to_list() == default


@pytest.mark.parametrize(
    "rows, expected",
    [
        pytest.param(
            [(None, None, None, 1.0, 0, 0), ("1", "2", None, 1.0, 0, 0)], [1, 0], id="computed"),
        pytest.param(
            # A row with categories and one border is not an intercept.
            [(None, "2", "'x'", 1.0, 0, 0), (None, None, None, 1.0, 1, 0)], [0, 0],
            id="defined-rows"),
    ],
)
def test_intercept_indicator_column(builder, rows, expected):
    dt = table([("a",) + r for r in rows])
    out = builder._add_intercept_indicator_column(dt)
    assert out.columns == COLUMNS + ["is_intercept"] and out["is_intercept"].to_list() == expected
    assert dt.columns == COLUMNS


def test_given_intercept_column_is_kept_as_it_is(builder):
    dt = table([("a", None, None, None, 1.0, 0, 0, None)], COLUMNS + ["is_intercept"],
               is_intercept=pl.Float32)
    assert builder._add_intercept_indicator_column(dt) is dt


def test_intercept_flag_null_and_one(builder):
    rows = [
        ("x", None, None, None, 10.0, 0, 0, 1),
        # Borders and categories, but a null flag: no row check applies to it, and its own
        # attribute is binned while not counted among the attributes.
        ("n", "1", "2", "'c'", 2.0, 0, 0, None),
        ("m", "1", None, "'d'", 3.0, 0, 0, 0),
    ]
    model = builder.create_model_from_data_frame(table(rows, COLUMNS + ["is_intercept"]))
    assert model.attributes == model.external_model.feature_names == ["m"]
    assert (model.external_model.intercept, model.external_model.intercept_name) == (10.0, "x")
    special = [(0, SYSTEM_DEFAULT, None, 0.0), (1, NULL, None, 0.0)]
    assert binnings(model) == [
        ("n", CATEGORICAL, [(2, None, ["c"], 2.0)] + special),
        ("m", CATEGORICAL, [(2, None, ["d"], 3.0)] + special),
    ]


def test_attribute_with_only_null_and_default_rows_is_categorical(builder):
    rows = [("a", None, None, None, 4.0, 1, 0), ("a", None, None, None, 5.0, 0, 1)]
    assert binnings(builder.create_model_from_data_frame(table(rows))) == [
        ("a", CATEGORICAL, [(0, DEFINED_DEFAULT, None, 5.0), (1, NULL, None, 4.0)])
    ]


def test_mixed_attribute_is_numerical_and_fails_on_missing_borders(builder):
    rows = [("a", "1", "2", None, 1.0, 0, 0), ("a", None, None, "'x'", 2.0, 0, 0)]
    with pytest.raises(TypeError, match="float"):
        builder.create_model_from_data_frame(table(rows))


def test_flags_other_than_one_make_regular_rows(builder):
    # The flag 2 meets no row check and does not count for the type; the bin builder reads
    # the row as a regular one.
    rows = [("a", "1", "2", None, 1.0, 2, 0), ("a", "2", "3", None, 2.0, 0, 0)]
    assert binnings(builder.create_model_from_data_frame(table(rows))) == [
        ("a", NUMERICAL, [(2, None, 1.0, 2.0, 1.0), (3, None, 2.0, 3.0, 2.0),
                          (0, SYSTEM_DEFAULT, None, None, 0.0), (1, NULL, None, None, 0.0)])
    ]


def test_infinity_texts_asked_for_each_numerical_attribute(builder, monkeypatch):
    calls = []
    original = expert_score.ModelExpertScore.get_allowed_infinity_representation

    def counting():
        calls.append(1)
        return original()

    monkeypatch.setattr(expert_score.ModelExpertScore, "get_allowed_infinity_representation",
                        staticmethod(counting))
    rows = [("a", "1", "2", None, 1.0, 0, 0), ("b", "1", "2", None, 1.0, 0, 0),
            ("c", None, None, "'x'", 1.0, 0, 0)]
    builder.create_model_from_data_frame(table(rows))
    assert len(calls) == 2


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((["-INF"], ["INF"], []), ValueError, "too many values to unpack (expected 2)"),
        ((["-INF"],), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_infinity_texts_unpack_into_two(builder, monkeypatch, result, error, message):
    monkeypatch.setattr(expert_score.ModelExpertScore, "get_allowed_infinity_representation",
                        staticmethod(lambda: result))
    with pytest.raises(error) as raised:
        builder.create_model_from_data_frame(table([("a", "1", "2", None, 1.0, 0, 0)]))
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "method", ["get_unique_values_from_df_col", "_get_unique_values_from_df_col"]
)
def test_unique_values_in_order_of_first_appearance(builder, method):
    dt = pl.DataFrame({"c": ["b", "a", "b", None, "a"]})
    assert getattr(builder, method)(dt, "c") == ["b", "a", None]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        getattr(builder, method)(pl.DataFrame({"c": [[1], [2]]}), "c")


def _random_table(seed):
    rng = random.Random(seed)
    rows = []
    for a in range(30):
        name = f"a{a}"
        numerical = rng.random() < 0.5
        for r in range(rng.randint(0, 4)):
            if numerical:
                rows.append((name, str(r), str(r + 1), None, float(r), 0, 0))
            else:
                rows.append((name, None, None, repr([f"c{r}"]), float(r), 0, 0))
        if rng.random() < 0.5:
            rows.append((name, None, None, None, 7.0, 1, 0))
        if rng.random() < 0.5:
            rows.append((name, None, None, None, 8.0, 0, 1))
    rows.append(("icpt", None, None, None, 3.0, 0, 0))
    if seed % 2:
        rng.shuffle(rows)
    return rows


@pytest.mark.parametrize("seed", range(4))
def test_text_and_categorical_attribute_columns_give_the_same_package(builder, seed):
    # Text names are grouped from one pass over the table; other column types by one
    # filter per attribute. Both must give the same package.
    rows = _random_table(seed)
    as_text = builder.create_model_from_data_frame(table(rows))
    as_categories = builder.create_model_from_data_frame(table(rows, attribute=pl.Categorical))
    assert binnings(as_text) == binnings(as_categories)
    assert as_text.attributes == as_categories.attributes
    assert as_text.external_model == as_categories.external_model


# ---------------------------------------------------------------------------
# Against the literal steps: any row order, and replaced steps whose frames hand
# out columns that list too few or too many cells, or something else than a list.


def _literal_builder_class():
    path = Path(__file__).resolve().parents[1] / "bench" / "bench_scorecard.py"
    spec = importlib.util.spec_from_file_location("bench_scorecard", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.LiteralBuilder


LiteralBuilder = _literal_builder_class()


def outcome(builder, df):
    """What an import gives: the package's content, or the exception's type and text."""
    try:
        return builder.create_model_from_data_frame(df).model_dump()
    except Exception as error:  # noqa: BLE001 - any exception is an outcome to compare
        return type(error), str(error)


def shuffled(rows, seed):
    rows = list(rows)
    random.Random(seed).shuffle(rows)
    return rows


@pytest.mark.parametrize(
    "rows",
    [pytest.param(shuffled(SCORECARD, seed), id=f"scorecard-{seed}") for seed in range(3)]
    + [pytest.param(shuffled(_random_table(seed), seed), id=f"random-{seed}") for seed in range(4)]
    + [
        # A null attribute among scattered groups: its group is filtered, and fails
        # the record's validation as the literal steps do.
        pytest.param(shuffled(SCORECARD + [(None, "1", "2", None, 1.0, 0, 0)], 5), id="null-name",
                     marks=pytest.mark.filterwarnings("ignore:Comparisons with None")),
        # A scattered intercept group that also holds other rows.
        pytest.param(shuffled(SCORECARD + [("intercept", "1", "2", None, 1.0, 0, 0)], 6),
                     id="intercept-group-with-bins"),
    ],
)
def test_any_row_order_gives_the_literal_package(builder, rows):
    assert outcome(builder, table(rows)) == outcome(LiteralBuilder(), table(rows))


def test_groups_are_the_frames_the_filter_gives(builder_module):
    # Scattered and adjacent groups, with columns of other types carried along.
    rows = SCORECARD + [("zip", None, None, "'z'", 1.0, 0, 0), ("zip", None, None, "'y'", 2.0, 0, 0)]
    df = table(rows).with_columns(
        pl.Series("extra", [[i] for i in range(len(rows))]),
        pl.Series("kind", [f"k{i % 3}" for i in range(len(rows))], dtype=pl.Categorical),
        pl.Series("weight", [{"w": float(i)} for i in range(len(rows))]),
    )

    def recording(base, seen):
        class Recording(base):
            def prepare_binning_categorical(self, expert_score_attr, **kwargs):
                seen.append(expert_score_attr)
                return super().prepare_binning_categorical(expert_score_attr, **kwargs)

            def prepare_binning_numerical(self, expert_score_attr, *args, **kwargs):
                seen.append(expert_score_attr)
                return super().prepare_binning_numerical(expert_score_attr, *args, **kwargs)

        return Recording()

    module_groups, literal_groups = [], []
    recording(builder_module.PredictiveModelBuilder, module_groups).create_model_from_data_frame(df)
    recording(LiteralBuilder, literal_groups).create_model_from_data_frame(df)
    assert [g["attribute"][0] for g in module_groups] == ["age", "city", "zip"]
    assert len(module_groups) == len(literal_groups)
    for got, expected in zip(module_groups, literal_groups):
        assert type(got) is type(expected)
        assert got.schema == expected.schema and got.equals(expected)


def test_replaced_step_with_a_column_of_no_cells(builder_module):
    # A frame whose `value` column hands out an empty list: the module must give what
    # the literal steps give, and above all not crash.
    class Frame(pl.DataFrame):
        def __getitem__(self, key):
            s = super().__getitem__(key)
            if key != "value":
                return s

            class Short:
                def __getattr__(self, n):
                    return getattr(s, n)

                def to_list(self):
                    return []

            return Short()

    def framed(base):
        class Builder(base):
            def _add_intercept_indicator_column(self, dt):
                return Frame(super()._add_intercept_indicator_column(dt))

        return Builder()

    card = pl.DataFrame({"attribute": ["icpt", "a"], "bin_from": [None, "-inf"],
                         "bin_to": [None, "inf"], "categories": [None, None], "value": [3.0, 1.0]})
    got = outcome(framed(builder_module.PredictiveModelBuilder), card)
    assert got == outcome(framed(LiteralBuilder), card)


class Column:
    """A series whose `to_list` is replaced; everything else is the series'."""

    def __init__(self, series, change):
        self._series, self._change = series, change

    def __getattr__(self, name):
        return getattr(self._series, name)

    def __getitem__(self, key):
        return self._series[key]

    def __len__(self):
        return len(self._series)

    def to_list(self):
        return self._change(self._series.to_list())


def _in_frames(monkeypatch, base, column, change):
    """`base` with an intercept step that hands on a frame whose `column` (every
    column for None) is a `Column`."""
    del monkeypatch

    class Frame(pl.DataFrame):
        def __getitem__(self, key):
            s = super().__getitem__(key)
            if isinstance(s, pl.Series) and column in (None, key):
                return Column(s, change)
            return s

    class Builder(base):
        def _add_intercept_indicator_column(self, dt):
            return Frame(super()._add_intercept_indicator_column(dt))

    return Builder()


def _in_series(monkeypatch, base, column, change):
    """`base` as it is, with polars' own `Series.to_list` replaced for `column`
    (every series for None)."""
    original = pl.Series.to_list

    def to_list(self, *args, **kwargs):
        values = original(self, *args, **kwargs)
        return change(values) if column in (None, self.name) else values

    monkeypatch.setattr(pl.Series, "to_list", to_list)
    return base()


@pytest.mark.parametrize("deliver", [_in_frames, _in_series], ids=["frame", "series"])
@pytest.mark.parametrize(
    "column",
    [None, "attribute", "bin_from", "bin_to", "categories", "value", "missing", "default",
     "is_intercept"],
    ids=lambda c: c or "every-column",
)
@pytest.mark.parametrize(
    "change",
    [lambda v: v[:-1], lambda v: v + v[-1:], tuple, lambda v: None],
    ids=["shorter", "longer", "tuple", "none"],
)
def test_replaced_column_lists(builder_module, monkeypatch, deliver, column, change):
    df = table(shuffled(SCORECARD, 1))
    literal = outcome(deliver(monkeypatch, LiteralBuilder, column, change), df)
    got = outcome(deliver(monkeypatch, builder_module.PredictiveModelBuilder, column, change), df)
    assert got == literal


# ---------------------------------------------------------------------------
# CSV entry.

CSV = """attribute;bin_from;bin_to;categories;value;missing
age;-inf;30;;1.5;
age;30;inf;;2.5;
age;;;;9;1
city;;;"['a', 'b']";3;
intercept;;;;10;
"""


@pytest.mark.parametrize("as_path", [False, True])
def test_csv_with_semicolons(builder, tmp_path, as_path):
    source = io.StringIO(CSV)
    if as_path:
        source = tmp_path / "scorecard.csv"
        source.write_text(CSV)
        source = str(source)
    model = builder.create_model_from_csv(source, delimiter=";")
    assert model.attributes == ["age", "city"]
    assert model.external_model.intercept == 10
    assert binnings(model) == [
        ("age", NUMERICAL, [(2, None, -math.inf, 30.0, 1.5), (3, None, 30.0, math.inf, 2.5),
                            (0, SYSTEM_DEFAULT, None, None, 0.0), (1, NULL, None, None, 9.0)]),
        ("city", CATEGORICAL, [(2, None, ["a", "b"], 3), (0, SYSTEM_DEFAULT, None, 0.0),
                               (1, NULL, None, 0.0)]),
    ]


@pytest.mark.parametrize("delimiter", [None, b";", 1])
def test_csv_delimiter_must_be_text(builder, delimiter):
    with pytest.raises(TypeError) as raised:
        builder.create_model_from_csv("/nonexistent/scorecard.csv", delimiter)
    assert str(raised.value) == (
        "Argument 'delimiter' has incorrect type "
        f"(expected str, got {type(delimiter).__name__})"
    )


# ---------------------------------------------------------------------------
# Bin builders.

BIN_COLUMNS = ["bin_from", "bin_to", "categories", "value", "missing", "default"]


def group(rows, **schema):
    return table(rows, BIN_COLUMNS, **schema)


def build_bins(builder, kind, frame, **scores):
    if kind == "categorical":
        return bins(builder.prepare_binning_categorical(frame, **scores))
    neg, pos = expert_score.ModelExpertScore.get_allowed_infinity_representation()
    return bins(builder.prepare_binning_numerical(frame, neg, pos, **scores))


def test_row_kinds_and_ids(builder):
    rows = [
        ("1", "2", "'a'", 1.0, 0, 0),
        (None, None, None, 5.0, 1, 0),
        ("2", "3", "'b'", 2.0, 0, 0),
        (None, None, None, 6.0, 0, 1),
        ("3", "4", "'c'", 3.0, 0, 0),
    ]
    assert build_bins(builder, "categorical", group(rows)) == [
        (2, None, ["a"], 1.0), (4, None, ["b"], 2.0), (6, None, ["c"], 3.0),
        (0, DEFINED_DEFAULT, None, 6.0), (1, NULL, None, 5.0),
    ]
    assert build_bins(builder, "numerical", group(rows)) == [
        (2, None, 1.0, 2.0, 1.0), (4, None, 2.0, 3.0, 2.0), (6, None, 3.0, 4.0, 3.0),
        (0, DEFINED_DEFAULT, None, None, 6.0), (1, NULL, None, None, 5.0),
    ]


@pytest.mark.parametrize("kind", ["categorical", "numerical"])
def test_frame_without_rows_gives_the_special_bins(builder, kind):
    out = build_bins(builder, kind, group([]), default_score=5, null_score=2)
    assert [(b[0], b[1], b[-1]) for b in out] == [(0, SYSTEM_DEFAULT, 5.0), (1, NULL, 2.0)]
    assert all(type(b[-1]) is float for b in out)


@pytest.mark.parametrize(
    "cell, categories",
    [("['a', 'b']", ["a", "b"]), ("'a'", ["a"]), ("3", [3]), ("(1, 2)", [(1, 2)])],
)
def test_categories_literal(builder, cell, categories):
    out = build_bins(builder, "categorical", group([(None, None, cell, 1.0, 0, 0)]))
    assert out[0] == (2, None, categories, 1.0)


@pytest.mark.parametrize("cell", ["word", None])
def test_categories_that_are_not_literals(builder, cell):
    with pytest.raises(ValueError):
        build_bins(builder, "categorical", group([(None, None, cell, 1.0, 0, 0)]))


@pytest.mark.parametrize(
    "bin_from, bin_to, bounds",
    [
        ("10", "20", (10.0, 20.0)),
        ("-Inf", "inf", (-math.inf, math.inf)),
        ("minus_infinity", "Plus_Infinity", (-math.inf, math.inf)),
        # A text the host's float reads as an infinity, listed nowhere.
        ("-infinity", "infinity", (-math.inf, math.inf)),
    ],
)
def test_numerical_borders(builder, bin_from, bin_to, bounds):
    rows = [(bin_from, bin_to, None, 1.0, 0, 0)]
    out = builder.prepare_binning_numerical(group(rows), ["MINUS_INFINITY", "-INF"],
                                            ["PLUS_INFINITY", "INF"])
    assert (out[0].lower_bound, out[0].upper_bound) == bounds


def test_integer_borders_become_floats(builder):
    rows = [(1, 2, None, 1, 0, 0)]
    out = builder.prepare_binning_numerical(
        group(rows, bin_from=pl.Int64, bin_to=pl.Int64, value=pl.Int64), [], [])
    bounds = (out[0].lower_bound, out[0].upper_bound)
    assert [(type(x), x) for x in bounds] == [(float, 1.0), (float, 2.0)]
    assert type(out[0].value) is int


@pytest.mark.parametrize("bin_from, bin_to", [("PLUS_INFINITY", "1"), ("1", "MINUS_INFINITY")])
def test_infinity_texts_count_only_in_their_own_column(builder, bin_from, bin_to):
    rows = [(bin_from, bin_to, None, 1.0, 0, 0)]
    with pytest.raises(ValueError, match="could not convert string to float"):
        builder.prepare_binning_numerical(group(rows), ["MINUS_INFINITY"], ["PLUS_INFINITY"])


def test_border_null_fails_the_conversion(builder):
    with pytest.raises(TypeError, match="float"):
        build_bins(builder, "numerical", group([(None, "1", None, 1.0, 0, 0)]))


def test_numeric_text_default_score(builder):
    rows = [(None, None, None, "2.5", 0, 1)]
    frame = group(rows, value=pl.String)
    assert build_bins(builder, "categorical", frame)[0] == (0, DEFINED_DEFAULT, None, 2.5)
    with pytest.raises(TypeError, match="must be real number, not str"):
        build_bins(builder, "numerical", frame)
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        build_bins(builder, "categorical", group([(None, None, None, "x", 0, 1)], value=pl.String))


@pytest.mark.parametrize("kind", ["categorical", "numerical"])
def test_null_score_text_is_refused(builder, kind):
    frame = group([(None, None, None, "2.5", 1, 0)], value=pl.String)
    with pytest.raises(TypeError, match="must be real number, not str"):
        build_bins(builder, kind, frame)


def test_last_null_and_default_rows_count(builder):
    rows = [
        (None, None, None, 1.0, 1, 1),  # both flags: a null row
        (None, None, None, 2.0, 0, 1),
        (None, None, None, 3.0, 0, 1),
        (None, None, None, 4.0, 1, 0),
    ]
    assert build_bins(builder, "categorical", group(rows)) == [
        (0, DEFINED_DEFAULT, None, 3.0), (1, NULL, None, 4.0)
    ]


def test_missing_column_reaches_the_caller(builder):
    frame = pl.DataFrame({"value": [1.0], "default": [0]})
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        builder.prepare_binning_categorical(frame)
    # Columns that no row needs are never read.
    frame = pl.DataFrame({"missing": [1], "value": [3]})
    assert bins(builder.prepare_binning_categorical(frame)) == [
        (0, SYSTEM_DEFAULT, None, 0.0), (1, NULL, None, 3.0)
    ]


def test_list_typed_categories_column(builder):
    # Cells of nested columns are read one by one, as item access gives them.
    frame = pl.DataFrame({"categories": [["a"]], "value": [1.0], "missing": [0], "default": [0]})
    with pytest.raises(ValueError, match="malformed node or string: shape") as raised:
        builder.prepare_binning_categorical(frame)
    assert "Series" in str(raised.value)


def test_bins_of_a_frame_that_is_not_polars(builder, monkeypatch):
    # Cells are read by column name and row position, whatever the frame.
    class Frame:
        columns = {"missing": [0, 1], "default": [0, 0], "categories": ["'a'", None],
                   "value": [1.0, 2.0]}

        def __len__(self):
            return 2

        def __getitem__(self, name):
            return self.columns[name]

    monkeypatch.setitem(sys.modules, "polars", None)
    assert bins(builder.prepare_binning_categorical(Frame())) == [
        (2, None, ["a"], 1.0), (0, SYSTEM_DEFAULT, None, 0.0), (1, NULL, None, 2.0)
    ]
