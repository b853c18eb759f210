"""The module frame: module-level names, the request record, the class, its
method objects, argument binding and entry checks."""

import datetime
import inspect
import io
import subprocess
import sys
import typing

import pytest

MODULE = "ulmorex_analytics.predictive_models.builder"

MODULE_NAMES = [
    "ast", "datetime", "io", "Path",
    "Callable", "List", "Dict", "Union", "Optional", "Any", "Tuple", "TYPE_CHECKING", "cast",
    "structlog",
    "AttributeBinCategorical", "AttributeBinNumerical", "AttributeBinning", "AttributeDataType",
    "PredictiveModelBinName", "AttributePreprocessing", "PredictiveModelDummyEncoding",
    "PredictiveModelDummyEncodingSingleValue", "AttributeTransformation", "PredictiveModelType",
    "AttachedImage", "PredictiveModelDescription", "ClassFrequency", "SampleDescription",
    "PredictiveModelMonitoring", "PredictiveModelPerformance", "PerformanceMetrics",
    "SamplePerformance", "SampleType", "BaseModel",
    "RandomForestClassifier", "LogisticRegression", "DecisionTreeClassifier", "Tree", "Booster",
    "CoxPHFitter", "XGBClassifier",
    "shap_summary_plot_logistic_regression", "shap_summary_plot_xgboost",
    "shap_summary_plot_random_forest", "learning_curves_plot",
    "get_number_formatting",
    "logger", "ModelType", "ModelTypeWithPandas", "RequestData", "PredictiveModelBuilder",
]

# name: (parameters after the instance with their defaults, required count incl. the instance)
METHODS = {
    "prepare_predictive_model_data": None,
    "_get_data_sample_description": ["data", "column_name_label=None", "column_name_sample=None", "column_name_date=None"],
    "_get_model_type": ["model"],
    "_validate_xgboost_model": ["model"],
    "_validate_model_type": ["model_type", "model"],
    "_validate_model_created_value": ["model_created"],
    "_prepare_attribute_binning": ["attribute_binning"],
    "_add_intercept_indicator_column": ["dt"],
    "get_unique_values_from_df_col": ["dt", "extract_values_from"],
    "prepare_binning_categorical": ["expert_score_attr", "default_score=0.0", "null_score=0.0"],
    "prepare_binning_numerical": ["expert_score_attr", "negative_infinity_representation", "positive_infinity_representation", "default_score=0.0", "null_score=0.0"],
    "create_model_from_data_frame": ["df"],
    "create_model_from_csv": ["filename", "delimiter=','"],
    "_validate_binning_defined_for_valid_attributes": ["attributes", "attribute_binning"],
    "_build_predictive_model": ["predictive_model", "request_data"],
    "build": None,
    "automated_attribute_detection": ["model", "transformations", "binnings", "dummy_encoding"],
    "_prepare_attribute_preprocessing": ["model", "predictive_model_type", "feature_names", "attribute_binning", "transformations", "dummy_encoding"],
    "_prepare_binning": ["feature_names", "attribute_binning"],
    "_format_transformations": ["transformations"],
    "_format_dummy_encoding": ["dummy_encoding"],
    "_evaluate_auc": ["label", "prediction"],
    "_evaluate_gini": ["label", "prediction"],
    "_get_predictive_model_performance": ["data", "column_name_sample", "column_name_prediction", "evaluate_performance"],
    "_generate_sample_type_column_name": ["data"],
    "_get_sample_metadata": ["data", "column_name_label=None", "column_name_sample=None", "column_name_date=None"],
    "_generate_model_name": ["model_type"],
    "_generate_images": ["data", "model", "model_type", "target_class=None", "learning_curves_data=None"],
    "get_monitoring_data": ["data", "attributes", "label_name", "model_output_name=None", "binning=None"],
    "create_numerical_attribute_binning": ["data", "col_attribute", "col_target", "n_bins=7", "bins=None"],
    "create_categorical_attribute_binning": ["data", "col_attribute", "col_target", "n_bins=7", "categories=None"],
    "_get_numerical_bin_frequency_and_target_rate": ["data", "col_attribute", "col_target", "lower_bound", "upper_bound"],
    "_get_categorical_bin_frequency_and_target_rate": ["data", "col_attribute", "col_target", "bin_categories"],
    "_validate_model_name": ["model_name", "model_type_final"],
    "_validate_feature_names": ["attributes", "transformations", "attribute_binning", "dummy_encoding", "model"],
    "_get_feature_names_in": ["model"],
    "_validate_label_name": ["label_name", "model"],
    "_detect_target_name": ["model"],
    "_get_dumped_model": ["model", "model_type", "attributes=None"],
    "logreg_model_dump": ["model"],
    "xgb_model_dump": ["model"],
    "cox_ph_fitter_model_dump": ["model"],
    "_get_unique_values_from_df_col": ["dt", "extract_values_from"],
    "expert_score_model_dump": ["model"],
    "random_forest_model_dump": ["model"],
    "pmml_model_dump": ["model"],
    "_random_forest_to_dict": ["random_forest"],
    "_decision_tree_to_dict": ["decision_tree"],
    "_tree_to_dict": ["tree"],
    "_get_structured_nparray_types": ["array"],
    "create_numerical_attribute_binning_uxupto5_5_2": ["data", "col_attribute", "col_target", "n_bins=7", "bins=None"],
    "create_categorical_attribute_binning_uxupto5_5_2": ["data", "col_attribute", "col_target", "n_bins=7", "categories=None"],
    "get_monitoring_data_old": ["data", "attributes", "label_name", "binning=None"],
    "save_model_to_zip": ["extended_predictive_model", "filename"],
}
REQUEST = [
    "model", "attributes", "model_name", "model_type", "data", "label_name", "target_class",
    "attribute_binning", "attribute_transformation", "dummy_encoding", "monitoring_data",
    "hyperparameters", "general_notes", "attribute_description", "column_name_sample",
    "column_name_date", "column_name_prediction", "evaluate_performance", "learning_curves_data",
    "created_date",
]
METHODS["prepare_predictive_model_data"] = [REQUEST[0]] + [f"{p}=None" for p in REQUEST[1:]]
METHODS["build"] = METHODS["prepare_predictive_model_data"]


def test_module_names_in_order(builder_module):
    names = [n for n in vars(builder_module) if not n.startswith("__")]
    assert names == MODULE_NAMES


def test_model_class_names_and_aliases(builder_module):
    for name in MODULE_NAMES[34:41]:
        assert getattr(builder_module, name) is typing.Any
    model_type = typing.get_args(builder_module.ModelType)
    with_pandas = typing.get_args(builder_module.ModelTypeWithPandas)
    refs = lambda args: [a if a is io.StringIO else a.__forward_arg__ for a in args]  # noqa: E731
    assert refs(model_type) == ["LogisticRegression", "RandomForestClassifier", "Booster",
                                "pl.DataFrame", io.StringIO, "CoxPHFitter", "XGBClassifier"]
    assert refs(with_pandas) == ["LogisticRegression", "RandomForestClassifier", "Booster",
                                 "pl.DataFrame", "pd.DataFrame", io.StringIO, "CoxPHFitter",
                                 "XGBClassifier"]


def test_import_loads_no_machine_learning_library():
    code = (
        f"import sys, {MODULE}\n"
        "heavy = {'pandas', 'numpy', 'sklearn', 'xgboost', 'lifelines', 'polars', 'matplotlib', 'shap'}\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in heavy))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_module_is_registered_while_its_body_runs(builder_module):
    # The record's declared types are texts resolved in the module's namespace.
    fields = builder_module.RequestData.model_fields
    assert list(fields) == ["model_type", "target_class", "label_name", "predictors",
                            "attribute_binning", "monitoring_data", "description",
                            "model_performance", "attribute_transformation", "dummy_encoding"]
    assert fields["model_type"].annotation is builder_module.PredictiveModelType
    assert [n for n, f in fields.items() if not f.is_required()] == [
        "target_class", "label_name", "attribute_binning"]
    assert builder_module.RequestData.__bases__ == (builder_module.BaseModel,)
    assert type(builder_module.RequestData) is type(builder_module.BaseModel)


def test_logger_is_named_after_the_module(builder_module, logs):
    builder_module.logger.info("hello")
    assert logs.lines == [("info", "hello")]
    assert builder_module.logger._logger_factory_args == (MODULE,)


def test_class_shape(builder_module):
    cls = builder_module.PredictiveModelBuilder
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__qualname__ == "PredictiveModelBuilder" and cls.__module__ == MODULE
    assert [n for n in vars(cls) if not n.startswith("__")] == list(METHODS)
    assert vars(cls()) == {}
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("name", list(METHODS))
def test_method_object(builder_module, name):
    cls = builder_module.PredictiveModelBuilder
    method = vars(cls)[name]
    assert method.__name__ == name
    assert method.__qualname__ == f"PredictiveModelBuilder.{name}"
    assert method.__module__ == MODULE
    sig = inspect.signature(method)
    shown = [str(p).split(":")[0] + (f"={p.default!r}" if p.default is not p.empty else "")
             for p in sig.parameters.values()]
    assert shown == ["self"] + METHODS[name]
    defaults = tuple(p.default for p in sig.parameters.values() if p.default is not p.empty)
    assert method.__defaults__ == (defaults or None)
    assert set(method.__annotations__) <= {*sig.parameters, "return"}
    assert all(isinstance(t, str) for t in method.__annotations__.values())
    # Binds like a function; fetched from the class it is the method itself.
    instance = cls()
    bound = getattr(instance, name)
    assert bound.__func__ is method and bound.__self__ is instance
    assert getattr(cls, name) is method


def test_request_parameters_declared_types(builder_module):
    cls = builder_module.PredictiveModelBuilder
    build, prepare = cls.build.__annotations__, cls.prepare_predictive_model_data.__annotations__
    assert build["model"] == "ModelTypeWithPandas" and prepare["model"] == "ModelType"
    assert build["model_type"] == "Optional[Union[PredictiveModelType, str]]"
    assert prepare["model_type"] == "Optional[PredictiveModelType]"
    assert build["created_date"] == "Optional[datetime.date]"


@pytest.mark.parametrize("model_output_name", [None, "x"])
def test_monitoring_data_declared_type_holds_what_get_monitoring_data_returns(builder_module, builder, model_output_name):
    pd = pytest.importorskip("pandas")
    pydantic = pytest.importorskip("pydantic")
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "c": ["a", "b", "a", None], "y": [0, 1, 1, 0]})
    monitoring = builder.get_monitoring_data(frame, ["x", "c"], "y", model_output_name=model_output_name)
    cls = builder_module.PredictiveModelBuilder
    for method in (cls.build, cls.prepare_predictive_model_data):
        declared = eval(method.__annotations__["monitoring_data"], vars(builder_module))
        pydantic.TypeAdapter(declared).validate_python(monitoring, strict=True)


def _documented_parameters(doc):
    """The names that a numpydoc docstring's Parameters section lists, in order."""
    lines = inspect.cleandoc(doc).splitlines()
    at = lines.index("Parameters")
    assert set(lines[at + 1]) == {"-"}
    names = []
    for line, following in zip(lines[at + 2:], lines[at + 3:] + [""]):
        if following and set(following) == {"-"}:
            break  # the next section's heading
        if line and not line[0].isspace():
            names += [name.strip() for name in line.split(" : ")[0].split(",")]
    return names


PUBLIC = [name for name in METHODS if not name.startswith("_")]


@pytest.mark.parametrize("name", PUBLIC)
def test_public_method_docstring_names_each_parameter(builder_module, name):
    method = vars(builder_module.PredictiveModelBuilder)[name]
    doc = method.__doc__
    summary, blank, *_ = doc.splitlines()
    assert summary.endswith(".") and len(summary) <= 79 and blank == ""
    parameters = [p for p in inspect.signature(method).parameters if p != "self"]
    assert _documented_parameters(doc) == parameters
    assert "\nReturns\n-------\n" in doc


def test_module_and_class_docstrings_show_in_help(builder_module):
    import pydoc

    shown = pydoc.render_doc(builder_module, renderer=pydoc.plaintext)
    for doc in (builder_module.__doc__, builder_module.PredictiveModelBuilder.__doc__):
        summary = doc.splitlines()[0]
        assert summary.endswith(".") and "\nExamples\n--------\n" in doc
        assert summary in shown


def count_message(name, kind, expected, given):
    return f"{name}() takes {kind} {expected} positional arguments ({given} given)"


def type_message(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class MyList(list):
    pass


class MyDict(dict):
    pass


class MyStr(str):
    pass


BINDING_ERRORS = [
    # positional counts (the instance counts)
    ("build", (), {}, count_message("build", "at least", 2, 1)),
    ("build", tuple(range(21)), {}, count_message("build", "at most", 21, 22)),
    ("save_model_to_zip", (1,), {}, count_message("save_model_to_zip", "exactly", 3, 2)),
    ("save_model_to_zip", (1, 2, 3), {}, count_message("save_model_to_zip", "exactly", 3, 4)),
    ("get_monitoring_data", (1,), {"label_name": "y"}, count_message("get_monitoring_data", "at least", 4, 2)),
    ("get_monitoring_data", (1, [], "y", None, None, 7), {}, count_message("get_monitoring_data", "at most", 6, 7)),
    # the first missing parameter is looked up among the keywords in order
    ("_validate_model_type", (), {"model": 1}, count_message("_validate_model_type", "exactly", 3, 1)),
    ("_get_dumped_model", (), {"model_type": 1}, count_message("_get_dumped_model", "at least", 3, 1)),
    # keywords
    ("build", (1,), {"foo": 2}, "build() got an unexpected keyword argument 'foo'"),
    ("build", (1,), {"model": 2}, "build() got multiple values for keyword argument 'model'"),
    ("_tree_to_dict", (1,), {"zzz": 1, "tree": 2}, "_tree_to_dict() got an unexpected keyword argument 'zzz'"),
    ("_tree_to_dict", (1,), {"tree": 2, "zzz": 1}, "_tree_to_dict() got multiple values for keyword argument 'tree'"),
    # counts come before keyword errors
    ("save_model_to_zip", (1,), {"foo": 1}, count_message("save_model_to_zip", "exactly", 3, 2)),
    # exact built-in types, first failing parameter in order
    ("build", (1,), {"attributes": (1,)}, type_message("attributes", "list", "tuple")),
    ("build", (1,), {"attributes": MyList()}, type_message("attributes", "list", "MyList")),
    ("build", (1,), {"model_name": 3, "attributes": ()}, type_message("attributes", "list", "tuple")),
    ("build", (1,), {"created_date": 1, "learning_curves_data": []}, type_message("learning_curves_data", "dict", "list")),
    ("build", (1,), {"hyperparameters": MyDict()}, type_message("hyperparameters", "dict", "MyDict")),
    ("get_monitoring_data", (1, [], None), {}, type_message("label_name", "str", "NoneType")),
    ("get_monitoring_data", (1, [], MyStr("y")), {}, type_message("label_name", "str", "MyStr")),
    ("create_numerical_attribute_binning", (1, "a", "b", True), {}, type_message("n_bins", "int", "bool")),
    ("create_numerical_attribute_binning", (1, "a", "b", 7.0), {}, type_message("n_bins", "int", "float")),
    ("create_categorical_attribute_binning", (1, "a", "b"), {"categories": {}}, type_message("categories", "list", "dict")),
    ("create_model_from_csv", ("f.csv", b","), {}, type_message("delimiter", "str", "bytes")),
    ("_prepare_binning", ([], None), {}, type_message("attribute_binning", "dict", "NoneType")),
    # float conversion happens before the exact-type tests
    ("prepare_binning_categorical", (1, "2"), {}, "must be real number, not str"),
    ("prepare_binning_categorical", (1, 0.0, None), {}, "must be real number, not NoneType"),
    ("prepare_binning_numerical", (1, (), (), "x"), {}, "must be real number, not str"),
    ("prepare_binning_numerical", (1, (), [], 1), {}, type_message("negative_infinity_representation", "list", "tuple")),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(builder, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(builder, name)(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.__context__ is None and info.value.__cause__ is None


@pytest.mark.parametrize("value, subclass", [(MyList(), True), (True, True), ((), False)])
def test_subclass_rejection_carries_a_note(builder, value, subclass):
    method = builder.create_numerical_attribute_binning
    kwargs = {"n_bins": value} if isinstance(value, bool) else {"bins": value}
    with pytest.raises(TypeError) as info:
        method(None, "a", "b", **kwargs)
    notes = getattr(info.value, "__notes__", [])
    assert bool(notes) == subclass
    if subclass:
        assert "ubclasses of built-in types" in notes[0]


def test_instance_is_parameter_zero(builder_module):
    cls = builder_module.PredictiveModelBuilder
    with pytest.raises(TypeError, match=r"^_tree_to_dict\(\) takes exactly 2 positional arguments \(0 given\)$"):
        cls._tree_to_dict()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'self'"):
        cls._tree_to_dict(1, 2, self=3)


def binding_failed(error):
    text = str(error)
    return isinstance(error, TypeError) and (
        " positional argument" in text
        or "keyword argument" in text
        or text.startswith("Argument '")
        or text.startswith("must be real number")
    )


class Real:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("score", [2, 2.5, Real(), Index(), True])
def test_float_parameters_accept_numbers(builder, score):
    try:
        builder.prepare_binning_categorical(None, score, null_score=score)
    except Exception as error:  # the body may reject None; binding must not
        assert not binding_failed(error), error


def test_none_accepted_where_optional(builder):
    try:
        builder.build(None, attributes=None, model_name=None, monitoring_data=None)
    except Exception as error:
        assert not binding_failed(error), error


def test_method_from_the_class_takes_any_instance(builder_module):
    cls = builder_module.PredictiveModelBuilder
    day = datetime.date(2024, 5, 1)
    assert cls._validate_model_created_value(None, day) is day
    assert cls._validate_model_created_value("anything", model_created=day) is day
    # `build` runs until it first reaches another method through the instance.
    with pytest.raises(AttributeError, match="_validate_model_type"):
        cls.build(None, object())


def test_result_check_rejects_a_wrong_type(builder_module):
    class Numbered(builder_module.PredictiveModelBuilder):
        def _generate_model_name(self, model_type):
            return 42

    kind = builder_module.PredictiveModelType.XGB
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        Numbered()._validate_model_name(None, kind)
    assert Numbered()._validate_model_name("given", kind) == "given"
