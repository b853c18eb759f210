"""Monitoring binnings: edges, groups, bin statistics, both result forms, assembly."""

import math
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

INF = math.inf
NO_ROWS = "Cannot calculate bin frequency and target rate for {}. Provided data contains no observations."


def numerical_rows(binning):
    return [(b.id, b.name, b.lower_bound, b.upper_bound, b.frequency, b.target_rate) for b in binning.attribute_binning]


def categorical_rows(binning):
    return [(b.id, b.name, b.categories, b.frequency, b.target_rate) for b in binning.attribute_binning]


def edges_of(binning):
    bins = binning.attribute_binning[2:]
    return [b.lower_bound for b in bins] + [b.upper_bound for b in bins[-1:]]


# ---- numerical edges


@pytest.mark.parametrize(
    "values, n_bins, edges, inner_type",
    [
        # percentiles 0, 25, 50, 75, 100 of 0..100
        (list(range(101)), 4, [-INF, 25.0, 50.0, 75.0, INF], np.float64),
        # eleven distinct values: percentiles 0 ... 0, 10 merge into one bin
        ([0] * 90 + list(range(1, 11)), 7, [-INF, INF], None),
        # four distinct values counting the null: the distinct values are the edges
        ([0.0, 1.0, 2.0, None, 1.0, None], 7, [-INF, 0.0, 1.0, 2.0, INF], float),
        # exactly n_bins distinct values (a null counting as one): distinct-value case
        ([3, 1, 2], 3, [-INF, 1, 2, 3, INF], int),
        ([3.0, 1.0, None], 3, [-INF, 1.0, 3.0, INF], float),
        # n_bins + 1 distinct values: percentile case
        ([3.0, 1.0, 2.0, None], 3, [-INF, np.percentile([1.0, 2.0, 3.0], 100 / 3), np.percentile([1.0, 2.0, 3.0], 200 / 3), INF], np.float64),
        # only nulls: one regular bin
        ([None, None], 7, [-INF, INF], None),
        ([True, False, True], 7, [-INF, False, True, INF], bool),
    ],
)
def test_computed_edges(builder, values, n_bins, edges, inner_type):
    data = pd.DataFrame({"x": values, "y": 1})
    result = builder.create_numerical_attribute_binning(data, "x", "y", n_bins)
    computed = edges_of(result)
    assert computed == edges
    assert type(computed[0]) is float and type(computed[-1]) is float
    assert all(type(e) is inner_type for e in computed[1:-1])
    old = builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", n_bins)
    assert old["bins"] == edges


def test_percentile_bins_statistics_and_messages(builder, logs):
    data = pd.DataFrame({"x": np.arange(101.0), "y": [1, 0] * 50 + [1]})
    result = builder.create_numerical_attribute_binning(data, "x", "y", 4)
    assert result.attribute == "x" and result.attribute_data_type == "NUMERICAL"
    assert numerical_rows(result) == [
        (0, "0_default", None, None, 0.0, 0.0),
        (1, "1_null", None, None, 0.0, 0.0),
        (2, "2_(-inf;25)", -INF, 25.0, 26 / 101, 13 / 26),
        (3, "3_(25;50)", 25.0, 50.0, 25 / 101, 13 / 25),
        (4, "4_(50;75)", 50.0, 75.0, 25 / 101, 12 / 25),
        (5, "5_(75;inf)", 75.0, INF, 25 / 101, 13 / 25),
    ]
    bins = result.attribute_binning
    assert type(bins[0].frequency) is float and type(bins[0].target_rate) is float
    assert type(bins[1].frequency) is np.float64 and type(bins[1].target_rate) is float
    assert all(type(b.frequency) is np.float64 and type(b.target_rate) is np.float64 for b in bins[2:])
    assert logs.lines == [("info", "Target rate for column x and bin 'null' is zero.")]


def test_distinct_value_bins_with_empty_last_bin(builder, logs):
    data = pd.DataFrame({"x": [0.0, 1.0, 2.0, None, 1.0, None], "y": [0, 1, 1, 1, 0, 0]})
    result = builder.create_numerical_attribute_binning(data, "x", "y")
    assert numerical_rows(result)[1:] == [
        (1, "1_null", None, None, 2 / 6, 1 / 2),
        (2, "2_(-inf;0)", -INF, 0.0, 1 / 6, 0.0),
        (3, "3_(0;1)", 0.0, 1.0, 2 / 6, 1 / 2),
        (4, "4_(1;2)", 1.0, 2.0, 1 / 6, 1.0),
        (5, "5_(2;inf)", 2.0, INF, 0.0, 0.0),
    ]
    assert logs.lines == [
        ("info", "Target rate for column x and bin (-inf;0.0] is zero."),
        ("info", "Target rate for column x and bin (2.0;inf] is zero."),
    ]


@pytest.mark.parametrize(
    "bins, regular, stored",
    [
        ([0, 10, 20], [(0, 10, 2 / 6, 1 / 2), (10, 20, 1 / 6, 0.0)], [-INF, 10, INF]),
        ([], [], [-INF, INF]),
        ([5], [], [-INF, INF]),
        # not ascending: the inverted bin is empty
        ([10, 0, 20], [(10, 0, 0.0, 0.0), (0, 20, 3 / 6, 1 / 3)], [-INF, 0, INF]),
    ],
)
def test_given_edges(builder, bins, regular, stored):
    # values <= 0 and > 20 fall in no bin
    data = pd.DataFrame({"x": [-1.0, 0.0, 5.0, 10.0, 15.0, 25.0], "y": [1, 1, 1, 0, 0, 1]})
    result = builder.create_numerical_attribute_binning(data, "x", "y", 3, bins)
    assert [(b.lower_bound, b.upper_bound, b.frequency, b.target_rate) for b in result.attribute_binning[2:]] == regular
    assert [b.id for b in result.attribute_binning] == list(range(2 + len(regular)))
    old = builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", bins=bins)
    assert list(old) == ["dtype", "bins", "null_frequency", "null_target_rate", "bin_frequencies", "bin_target_rates"]
    assert old["dtype"] == "NUMERICAL" and old["bins"] == stored
    assert (old["null_frequency"], old["null_target_rate"]) == (0.0, 0.0)
    assert old["bin_frequencies"] == [r[2] for r in regular]
    assert old["bin_target_rates"] == [r[3] for r in regular]


def test_names_use_the_module_number_formatting(builder, builder_module, monkeypatch):
    monkeypatch.setattr(builder_module, "get_number_formatting", lambda edge: f"<{edge}>")
    result = builder.create_numerical_attribute_binning(pd.DataFrame({"x": [1.0, 2.0], "y": 1}), "x", "y")
    assert [b.name for b in result.attribute_binning] == [
        "0_default",
        "1_null",
        "2_(<-inf>;<1.0>)",
        "3_(<1.0>;<2.0>)",
        "4_(<2.0>;<inf>)",
    ]


def test_only_targets_equal_to_one_are_events(builder):
    data = pd.DataFrame({"x": [1.0] * 5, "y": [True, 1.0, "1", 2, None]})
    old = builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y", bins=[0, 2])
    assert old["bin_frequencies"] == [1.0] and old["bin_target_rates"] == [2 / 5]


def test_null_column_and_edge_values(builder, logs):
    data = pd.DataFrame({"x": [np.nan] * 3, "y": [1, 0, 1]})
    old = builder.create_numerical_attribute_binning_uxupto5_5_2(data, "x", "y")
    assert old["bins"] == [-INF, INF]
    assert (old["null_frequency"], old["null_target_rate"]) == (1.0, 2 / 3)
    assert (old["bin_frequencies"], old["bin_target_rates"]) == ([0.0], [0.0])
    assert logs.lines == [("info", "Target rate for column x and bin (-inf;inf] is zero.")]


def test_statistics_method(builder, logs):
    data = pd.DataFrame({"x": [1.0, 2.0, np.nan, 4.0], "y": [1, 0, 1, 1]})
    stats = builder._get_numerical_bin_frequency_and_target_rate
    assert stats(data, "x", "y", None, None) == (0.25, 1.0)
    assert stats(data, "x", "y", 1, 4) == (0.5, 0.5)
    # the lower edge is excluded, the upper included
    assert stats(data, "x", "y", 2, 12.5) == (0.25, 1.0)
    assert stats(data, "x", "y", 1.5, 2.0) == (0.25, 0.0)
    assert logs.lines == [("info", "Target rate for column x and bin (1.5;2.0] is zero.")]


def test_frame_without_rows(builder, logs):
    data = pd.DataFrame({"x": pd.Series([], dtype=float), "y": pd.Series([], dtype=int)})
    result = builder.create_numerical_attribute_binning(data, "x", "y")
    assert numerical_rows(result) == [
        (0, "0_default", None, None, 0.0, 0.0),
        (1, "1_null", None, None, None, None),
        (2, "2_(-inf;inf)", -INF, INF, None, None),
    ]
    assert logs.lines == [("warning", NO_ROWS.format("x"))] * 2
    # without rows the target column is never read
    assert builder._get_numerical_bin_frequency_and_target_rate(data, "x", "missing", 0, 1) == (None, None)


def test_missing_columns(builder):
    data = pd.DataFrame({"x": [1.0, 2.0], "y": [1, 0]})
    with pytest.raises(KeyError, match="'missing'"):
        builder.create_numerical_attribute_binning(data, "missing", "y")
    with pytest.raises(KeyError, match="'missing'"):
        builder.create_numerical_attribute_binning(data, "x", "missing")
    with pytest.raises(KeyError, match="'missing'"):
        builder.create_categorical_attribute_binning(data, "missing", "y")
    with pytest.raises(KeyError, match="'missing'"):
        builder.create_categorical_attribute_binning(data, "x", "missing", categories=[])
    # the column is read before the group's values are joined
    with pytest.raises(KeyError, match="'missing'"):
        builder._get_categorical_bin_frequency_and_target_rate(data, "missing", "y", [1])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"bins": (0, 1)}, "Argument 'bins' has incorrect type (expected list, got tuple)"),
        ({"n_bins": 7.0}, "Argument 'n_bins' has incorrect type (expected int, got float)"),
    ],
)
def test_argument_types(builder, kwargs, message):
    with pytest.raises(TypeError) as error:
        builder.create_numerical_attribute_binning(pd.DataFrame({"x": [1]}), "x", "x", **kwargs)
    assert str(error.value) == message


class Spy:
    """A builder whose statistics methods record their calls and answer a fixed pair."""

    @staticmethod
    def make(builder_module, answer):
        calls = []

        class Recording(builder_module.PredictiveModelBuilder):
            def _get_numerical_bin_frequency_and_target_rate(self, **kwargs):
                calls.append(kwargs)
                return answer

            def _get_categorical_bin_frequency_and_target_rate(self, **kwargs):
                calls.append(kwargs)
                return answer

        return Recording(), calls


def test_statistics_are_reached_through_the_instance(builder_module):
    spy, calls = Spy.make(builder_module, [0.5, 0.25])
    data = pd.DataFrame({"x": [1.0, 2.0], "c": ["a", "b"], "y": [1, 0]})
    result = spy.create_numerical_attribute_binning(data, "x", "y", bins=[0, 1, 2])
    assert [(b.frequency, b.target_rate) for b in result.attribute_binning[1:]] == [(0.5, 0.25)] * 3
    assert [list(call) for call in calls] == [["data", "col_attribute", "col_target", "lower_bound", "upper_bound"]] * 3
    assert [(call["lower_bound"], call["upper_bound"]) for call in calls] == [(None, None), (0, 1), (1, 2)]
    calls.clear()
    spy.create_categorical_attribute_binning_uxupto5_5_2(data, "c", "y", categories=[["a"]])
    assert calls == [
        {"data": data, "col_attribute": "c", "col_target": "y", "bin_categories": None},
        {"data": data, "col_attribute": "c", "col_target": "y", "bin_categories": ["a"]},
    ]


@pytest.mark.parametrize(
    "answer, error, message",
    [
        ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
        ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_statistics_result_is_unpacked_into_two(builder_module, answer, error, message):
    spy, _ = Spy.make(builder_module, answer)
    with pytest.raises(error) as raised:
        spy.create_numerical_attribute_binning(pd.DataFrame({"x": [1.0], "y": [1]}), "x", "y")
    assert str(raised.value) == message


# ---- categorical binning


@pytest.fixture
def compass():
    return pd.DataFrame(
        {
            "c": ["north"] * 5 + ["south"] * 3 + ["east"] * 2 + [None, np.nan],
            "y": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0],
        }
    )


def test_most_frequent_categories(builder, compass, logs):
    result = builder.create_categorical_attribute_binning(compass, "c", "y", 2)
    assert result.attribute == "c" and result.attribute_data_type == "CATEGORICAL"
    assert categorical_rows(result) == [
        (0, "0_default", None, 0, 0),
        (1, "1_null", ["null"], 2 / 12, 1 / 2),
        (2, "2_{north}", ["north"], 5 / 12, 1 / 5),
        (3, "3_{south,east}", ["south", "east"], 5 / 12, 1 / 5),
    ]
    default, null = result.attribute_binning[:2]
    assert type(default.frequency) is int and type(default.target_rate) is int
    assert type(null.frequency) is np.float64 and type(null.target_rate) is np.float64
    assert logs.lines == []
    old = builder.create_categorical_attribute_binning_uxupto5_5_2(compass, "c", "y", 2)
    assert old == {
        "dtype": "CATEGORICAL",
        "bins": [["north"], ["south", "east"]],
        "null_target_rate": 1 / 2,
        "null_frequency": 2 / 12,
        "bin_frequencies": [5 / 12, 5 / 12],
        "bin_target_rates": [1 / 5, 1 / 5],
    }
    assert list(old) == list(old.keys()) and list(old)[2:4] == ["null_target_rate", "null_frequency"]


@pytest.mark.parametrize(
    "n_bins, groups",
    [
        (3, [["north"], ["south"], ["east"]]),  # exactly n_bins values: the last group holds one
        (4, [["north"], ["south"], ["east"]]),  # fewer values than bins
        (1, [["north", "south", "east"]]),
    ],
)
def test_groups(builder, compass, n_bins, groups, logs):
    assert builder.create_categorical_attribute_binning_uxupto5_5_2(compass, "c", "y", n_bins)["bins"] == groups
    result = builder.create_categorical_attribute_binning(compass, "c", "y", n_bins)
    assert sum(b.frequency for b in result.attribute_binning[1:]) == pytest.approx(1.0)


def test_nan_text_category(builder, logs):
    data = pd.DataFrame({"c": ["nan", "nan", "a", "null"], "y": [1, 1, 0, 0]})
    result = builder.create_categorical_attribute_binning(data, "c", "y")
    # the record form counts the rows holding "null" for the group shown as null
    assert categorical_rows(result)[2:] == [
        (2, "2_{null}", ["null"], 1 / 4, 0.0),
        (3, "3_{a}", ["a"], 1 / 4, 0.0),
        (4, "4_{null}", ["null"], 1 / 4, 0.0),
    ]
    old = builder.create_categorical_attribute_binning_uxupto5_5_2(data, "c", "y")
    assert old["bins"] == [["nan"], ["a"], ["null"]]
    assert old["bin_frequencies"] == [2 / 4, 1 / 4, 1 / 4] and old["bin_target_rates"] == [1.0, 0.0, 0.0]


def test_zero_rate_messages_cut_long_group_texts(builder, logs):
    thirty = "abcdefghij" * 3
    data = pd.DataFrame({"c": [thirty, thirty + "x", "b"], "y": [0, 0, 0]})
    builder.create_categorical_attribute_binning(data, "c", "y", categories=[[thirty], [thirty + "x"], ["b", "zz"], []])
    message = "Target rate for attribute c and group of categories {{{}}} is zero."
    assert logs.lines == [
        ("info", message.format("null")),
        ("info", message.format(thirty)),
        ("info", message.format(thirty[:27] + "...")),
        ("info", message.format("b,zz")),
        ("info", message.format("")),
    ]


def test_given_groups(builder, compass):
    groups = [["east", "north"], [], ["north", "west"]]
    result = builder.create_categorical_attribute_binning(compass, "c", "y", 2, groups)
    assert categorical_rows(result)[2:] == [
        (2, "2_{east,north}", ["east", "north"], 7 / 12, 1 / 7),
        (3, "3_{}", [], 0.0, 0.0),
        (4, "4_{north,west}", ["north", "west"], 5 / 12, 1 / 5),
    ]
    old = builder.create_categorical_attribute_binning_uxupto5_5_2(compass, "c", "y", categories=groups)
    assert old["bins"] is groups


def test_categorical_edge_columns(builder, logs):
    data = pd.DataFrame({"c": [None, None], "y": [1, 0]})
    assert categorical_rows(builder.create_categorical_attribute_binning(data, "c", "y")) == [
        (0, "0_default", None, 0, 0),
        (1, "1_null", ["null"], 1.0, 0.5),
    ]
    data = pd.DataFrame({"c": ["a", "b"], "y": [1, 0]})
    builder.create_categorical_attribute_binning(data, "c", "y")
    assert logs.lines == [
        ("info", "Target rate for attribute c and group of categories {null} is zero."),
        ("info", "Target rate for attribute c and group of categories {b} is zero."),
    ]
    with pytest.raises(TypeError, match="sequence item 0: expected str instance, int found"):
        builder.create_categorical_attribute_binning(pd.DataFrame({"c": [1, 2], "y": [1, 0]}), "c", "y")
    with pytest.raises(TypeError, match="Argument 'bin_categories' has incorrect type"):
        builder.create_categorical_attribute_binning(data, "c", "y", categories=[("a",)])


def test_categorical_frame_without_rows(builder, logs):
    data = pd.DataFrame({"c": pd.Series([], dtype=object), "y": pd.Series([], dtype=int)})
    assert categorical_rows(builder.create_categorical_attribute_binning(data, "c", "y", categories=[["a"]])) == [
        (0, "0_default", None, 0, 0),
        (1, "1_null", ["null"], None, None),
        (2, "2_{a}", ["a"], None, None),
    ]
    assert logs.lines == [("warning", NO_ROWS.format("c"))] * 2


# ---- monitoring data


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "num": [1.0, 2.0, 3.0, None],
            "flag": [True, False, True, True],
            "digits": ["1", "2", "1", "3"],
            "score": [0.1, 0.2, 0.3, 0.4],
            "label": [1, 0, 1, 0],
        }
    )


def test_monitoring_data(builder, frame, logs):
    binning = {"digits": {"dtype": "CATEGORICAL", "bins": [["1"]]}, "score": {"bins": [0, 0.25, 1]}}
    result = builder.get_monitoring_data(frame, ["num", "missing", "flag", "digits", "num"], "label", "score", binning)
    assert list(result) == ["binning", "predictive_model_output_binning"]
    assert [(b.attribute, b.attribute_data_type) for b in result["binning"]] == [
        ("num", "NUMERICAL"),
        ("flag", "NUMERICAL"),
        ("digits", "CATEGORICAL"),
        ("num", "NUMERICAL"),
    ]
    assert result["binning"][0] == result["binning"][3]
    # a categorical definition's "bins" are not its groups
    assert [b.categories for b in result["binning"][2].attribute_binning[2:]] == [["1"], ["2"], ["3"]]
    output = result["predictive_model_output_binning"]
    assert edges_of(output) == [0, 0.25, 1]
    assert binning == {"digits": {"dtype": "CATEGORICAL", "bins": [["1"]]}, "score": {"bins": [0, 0.25, 1]}}
    assert (
        "warning",
        "Attribute missing was not found in provided dataset. Skipping preparation of monitoring data for this attribute.",
    ) in logs.lines


def test_model_output_binned_with_ten_bins(builder, builder_module, frame):
    frame = pd.DataFrame({"score": np.arange(20.0), "label": [0, 1] * 10})
    result = builder.get_monitoring_data(frame, ["score"], "label", "score")
    assert len(result["binning"][0].attribute_binning) == 2 + 7
    assert len(result["predictive_model_output_binning"].attribute_binning) == 2 + 10


@pytest.mark.parametrize(
    "output, message",
    [
        ("missing", "Model output column missing was not found in provided dataset. Skipping preparation of monitoring data for model output."),
        ("digits", "Model output column digits is expected to be numerical. Non-numerical typeobject was provided."),
    ],
)
def test_unusable_model_output(builder, frame, logs, output, message):
    assert builder.get_monitoring_data(frame, [], "label", output) == {"binning": [], "predictive_model_output_binning": None}
    assert logs.lines == [("warning", message)]


def test_monitoring_data_nothing_to_do(builder, frame, logs):
    assert builder.get_monitoring_data(frame, [], "label") == {"binning": [], "predictive_model_output_binning": None}
    assert builder.get_monitoring_data_old(frame, [], "label") == {}
    assert logs.lines == []


def test_monitoring_data_old(builder, frame, logs):
    binning = {"num": {"bins": [0, 2, 4]}, "digits": {"categories": [["1", "3"]]}}
    result = builder.get_monitoring_data_old(frame, ["digits", "missing", "num", "flag", "digits"], "label", binning)
    assert list(result) == ["digits", "num", "flag"]
    assert result["digits"]["bins"] == [["1", "3"]]
    assert result["num"]["bins"] == [-INF, 2, INF] and result["num"]["bin_frequencies"] == [0.5, 0.25]
    assert result["flag"]["bins"] == [-INF, False, True, INF]
    assert [level for level, _ in logs.lines].count("warning") == 1


def test_monitoring_data_definitions(builder, frame):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        builder.get_monitoring_data(frame, ["num"], "label", binning={"num": []})
    with pytest.raises(TypeError, match="Argument 'bins' has incorrect type"):
        builder.get_monitoring_data(frame, ["num"], "label", binning={"num": {"bins": (0, 1)}})
    with pytest.raises(TypeError, match="Argument 'label_name' has incorrect type"):
        builder.get_monitoring_data(frame, ["num"], None)
    with pytest.raises(KeyError, match="'nolabel'"):
        builder.get_monitoring_data(frame, ["num"], "nolabel")


def test_monitoring_data_without_rows(builder, frame, logs):
    empty = frame.iloc[:0]
    result = builder.get_monitoring_data(empty, ["num", "digits"], "label", "score")
    assert [len(b.attribute_binning) for b in result["binning"]] == [3, 2]
    assert len(result["predictive_model_output_binning"].attribute_binning) == 3
    assert logs.lines == [("warning", NO_ROWS.format(name)) for name in ["num", "num", "digits", "score", "score"]]


# ---- fast and general paths agree


class Frame(pd.DataFrame):
    """A DataFrame subclass: its binnings take the general pandas steps."""

    @property
    def _constructor(self):
        return Frame


def same(a, b, where="result"):
    assert type(a) is type(b), f"{where}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, float):
        assert (a == b and math.copysign(1, a) == math.copysign(1, b)) or (a != a and b != b), f"{where}: {a!r} != {b!r}"
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), f"{where}: lengths"
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, dict):
        assert list(a) == list(b), f"{where}: keys"
        for key in a:
            same(a[key], b[key], f"{where}[{key!r}]")
    elif hasattr(type(a), "model_fields"):
        for field in type(a).model_fields:
            same(getattr(a, field), getattr(b, field), f"{where}.{field}")
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"


def outcome(call, logs):
    """Result (or error), log lines and Python warnings of one call."""
    logs.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("result", call())
        except Exception as error:  # both paths must fail alike
            result = ("error", type(error), str(error))
    return result, logs.lines, [(w.category, str(w.message)) for w in caught]


def random_frame(rng, n=None):
    if n is None:
        n = int(rng.choice([0, 1, 2, 6, 40, 300, 3000], p=[0.05, 0.05, 0.1, 0.2, 0.25, 0.2, 0.15]))

    def holes(values, share=None):
        values = np.array(values, dtype=values.dtype if values.dtype.kind == "f" else float)
        share = rng.choice([0.0, 0.05, 0.5, 0.95]) if share is None else share
        values[rng.random(n) < share] = np.nan
        return values

    names = np.array(["north", "south", "east", "nan", "null", "x" * 31, "a,b", ""] + [f"c{i}" for i in range(30)], dtype=object)
    texts = names[rng.integers(0, int(rng.integers(1, len(names))), n)]
    texts[rng.random(n) < rng.choice([0.0, 0.1, 0.6])] = None
    texts[rng.random(n) < 0.05] = np.nan
    mixed = texts.copy()
    mixed[rng.random(n) < 0.1] = 7
    mixed[rng.random(n) < 0.05] = pd.NA  # a null, as isna reads it
    columns = {
        "normal": holes(rng.normal(size=n)),
        "lognormal": rng.lognormal(size=n),
        "narrow": 1 + rng.normal(size=n) * 1e-12,
        "ties": holes(rng.choice([0.0, 1.5, 2.0, 1e6], size=n, p=[0.85, 0.05, 0.05, 0.05]), 0.1),
        "zeros": rng.choice([0.0, -0.0, 3.0], size=n),
        "inf": rng.choice([-np.inf, 1.0, 2.0, 3.0, np.inf, np.nan], size=n),
        "few": rng.integers(0, int(rng.integers(1, 12)), n).astype(float),
        "null": np.full(n, np.nan),
        "f32": holes(rng.normal(size=n).astype(np.float32)),
        "i64": rng.integers(-50, 50, n),
        "i8": rng.integers(-128, 128, n).astype(np.int8),
        "u64": rng.integers(0, 2**62, n, dtype=np.uint64) * np.uint64(4) + np.uint64(1),
        "big": rng.integers(2**60, 2**60 + 40, n),
        "bool": rng.random(n) < 0.3,
        "text": texts,
        "mixed": mixed,
        "y": (rng.random(n) < 0.3).astype(int),
        "y_float": rng.choice([0.0, 1.0, 2.0, np.nan], size=n),
        "y_bool": rng.random(n) < 0.5,
        "y_u8": rng.integers(0, 2, n).astype(np.uint8),
        "y_object": np.array([True, 1, "1", None, 0], dtype=object)[rng.integers(0, 5, n)],
    }
    frame = pd.DataFrame(columns)
    # pandas' nullable kinds: values and a mask
    def masked(values, dtype, share=0.2):
        return pd.array(np.where(rng.random(n) < share, None, values), dtype=dtype)

    frame["nullable"] = masked(rng.integers(0, 5, n), "Int64")
    frame["Float64"] = masked(rng.normal(size=n).round(1), "Float64")
    # 0/0 in a nullable column is NaN, a value of its own beside the nulls
    frame["Float64_nan"] = masked(rng.choice([0.0, 1.0, 2.0], n), "Float64") / masked(rng.choice([0.0, 1.0], n), "Float64", 0.0)
    # values under the mask that are not NaN
    frame["Float64_under_mask"] = pd.arrays.FloatingArray(rng.normal(size=n), rng.random(n) < 0.2)
    frame["Float32"] = masked(rng.normal(size=n).astype(np.float32), "Float32", 0.05)
    frame["Int8"] = masked(rng.integers(-128, 128, n), "Int8", 0.05)
    frame["UInt64"] = masked(rng.integers(2**62, 2**62 + 9, n, dtype=np.uint64), "UInt64")
    frame["boolean"] = masked(rng.random(n) < 0.4, "boolean")
    frame["y_Int64"] = masked(rng.integers(0, 2, n), "Int64", 0.1)
    frame["y_boolean"] = masked(rng.random(n) < 0.5, "boolean", 0.1)
    # categories (unused ones too, or not texts) and python-backed strings
    frame["category"] = frame["text"].astype("category")
    frame["category_unused"] = pd.Categorical(texts, categories=list(dict.fromkeys(names)) + ["unused"])
    frame["category_int"] = pd.Categorical(rng.integers(0, 4, n))
    frame["string"] = frame["text"].astype("string")
    # Arrow columns in chunks that start inside their buffers (validity
    # bitmaps with offsets)
    def arrow(values, type, wrap=pd.arrays.ArrowExtensionArray, nan_is_null=True):
        whole = pa.concat_arrays([pa.nulls(3, type), pa.array(values, type=type, from_pandas=nan_is_null)]).slice(3)
        cut = int(rng.integers(0, n + 1))
        return wrap(pa.chunked_array([whole.slice(0, cut), whole.slice(cut)], type=type))

    frame["f64_arrow"] = arrow(holes(rng.normal(size=n)), pa.float64())
    # NaN, a value of its own beside the nulls
    frame["f64_arrow_nan"] = arrow(rng.choice([np.nan, 1.0, 2.0], n), pa.float64(), nan_is_null=False)
    frame["f32_arrow"] = arrow(holes(rng.normal(size=n).astype(np.float32)), pa.float32())
    frame["i64_arrow"] = arrow(masked(rng.integers(-5, 5, n), "Int64").to_numpy(dtype=object, na_value=None), pa.int64())
    frame["u8_arrow"] = arrow(rng.integers(0, 200, n).astype(np.uint8), pa.uint8())
    frame["y_arrow"] = arrow(rng.integers(0, 2, n), pa.int64())
    frame["string_arrow"] = arrow(texts, pa.string(), pd.arrays.ArrowStringArray)
    frame["large_string"] = arrow(texts, pa.large_string())
    # pandas' future default strings (NaN their null), in either storage
    for storage in ["pyarrow", "python"]:
        frame[f"str_{storage}"] = frame["text"].astype(pd.StringDtype(storage, na_value=np.nan))
    return frame


def strided_frame(rng, n):
    """Columns that are strided views of one two-dimensional array."""
    values = np.column_stack([rng.normal(size=n).round(1) + 0.0, rng.integers(0, 2, n).astype(float)])
    return pd.DataFrame(values, columns=["s", "y"])


def random_edges(rng):
    kinds = [float, np.float64, np.float32, int, np.int64]
    edges = sorted(rng.choice([-3.0, -1.0, 0.0, 0.1, 0.5, 1.0, 2.0, 1e6], size=int(rng.integers(0, 5)), replace=False))
    edges = [kinds[int(rng.integers(0, 5 if float(e).is_integer() else 3))](e) for e in edges]
    if rng.random() < 0.2:
        rng.shuffle(edges)
    return edges


NUMERICAL = ["normal", "lognormal", "narrow", "ties", "zeros", "inf", "few", "null", "f32", "i64", "i8", "u64", "big", "bool",
             "nullable", "Float64", "Float64_nan", "Float64_under_mask", "Float32", "Int8", "UInt64", "boolean",
             "f64_arrow", "f64_arrow_nan", "f32_arrow", "i64_arrow", "u8_arrow"]
TEXTS = ["text", "mixed", "category", "category_unused", "category_int", "string", "string_arrow", "large_string",
         "str_pyarrow", "str_python"]
TARGETS = ["y", "y_float", "y_bool", "y_u8", "y_object", "y_Int64", "y_boolean", "y_arrow"]


@pytest.mark.parametrize("seed", range(30))
def test_fast_and_general_paths_agree(builder, logs, seed):
    rng = np.random.default_rng(seed)
    data = random_frame(rng)
    general = Frame(data)
    for column in NUMERICAL + TEXTS:
        target = TARGETS[int(rng.integers(0, len(TARGETS)))]
        n_bins = int(rng.choice([1, 2, 3, 7, 10]))
        bins = random_edges(rng) if rng.random() < 0.3 else None
        categories = [["north", "south"], [], ["east", "c1", "east"], ["null"]] if rng.random() < 0.3 else None
        if column in NUMERICAL:
            calls = [
                lambda frame: builder.create_numerical_attribute_binning(frame, column, target, n_bins, bins),
                lambda frame: builder.create_numerical_attribute_binning_uxupto5_5_2(frame, column, target, n_bins, bins),
            ]
        else:
            calls = [
                lambda frame: builder.create_categorical_attribute_binning(frame, column, target, n_bins, categories),
                lambda frame: builder.create_categorical_attribute_binning_uxupto5_5_2(frame, column, target, n_bins, categories),
            ]
        for call in calls:
            fast, *fast_messages = outcome(lambda: call(data), logs)
            slow, *slow_messages = outcome(lambda: call(general), logs)
            same(fast, slow, f"{column}/{target}/{n_bins}/{bins}")
            assert fast_messages == slow_messages, f"{column}/{target}"
    strided = strided_frame(rng, len(data))
    frames = [(data, ["normal", "few", "bool", "text", "i64", "missing", "normal", "Float64", "category", "string",
                      "f64_arrow", "string_arrow"], "lognormal"),
              (strided, ["s"], "s")]
    for frame, attributes, output in frames:
        fast, *fast_messages = outcome(lambda: builder.get_monitoring_data(frame, attributes, "y", output), logs)
        slow, *slow_messages = outcome(lambda: builder.get_monitoring_data(Frame(frame), attributes, "y", output), logs)
        same(fast, slow)
        assert fast_messages == slow_messages


# The frame's length: binned on the calling thread, and ahead on the pool.
@pytest.mark.parametrize("n", [500, 60_000])
@pytest.mark.parametrize("target", ["y", "y_Int64"])
def test_fast_path_takes_no_pandas_steps_per_bin(builder, monkeypatch, n, target):
    data = random_frame(np.random.default_rng(0), n=n)
    for name in ["isnull", "notnull", "isin", "value_counts", "unique", "__gt__", "__le__", "__eq__", "__and__"]:
        def refuse(*args, _name=name, **kwargs):
            raise AssertionError(f"Series.{_name} called")
        monkeypatch.setattr(pd.Series, name, refuse)
    attributes = ["normal", "few", "i64", "bool", "f32", "text", "Float64", "Float64_under_mask", "Float32", "Int8", "UInt64", "boolean",
                  "category", "category_unused", "string", "f64_arrow", "i64_arrow", "u8_arrow", "string_arrow",
                  "large_string", "str_pyarrow", "str_python"]
    result = builder.get_monitoring_data(data, attributes, target, "lognormal")
    assert len(result["binning"]) == len(attributes) and result["predictive_model_output_binning"] is not None
    strided = strided_frame(np.random.default_rng(0), 500)
    assert strided["s"].to_numpy().strides == (16,)
    assert builder.get_monitoring_data(strided, ["s"], "y")["binning"]
