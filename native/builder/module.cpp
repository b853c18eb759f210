// The module body of ulmorex_analytics.predictive_models.builder: the
// module-level names bound in order, the request record RequestData and the
// class PredictiveModelBuilder with its method table.
#include "builder/builder.hpp"

#include "runtime/arguments.hpp"

#include <array>

namespace builder {
namespace {

using rt::Check;
using rt::Default;
using rt::MethodSpec;
using rt::Param;
using rt::Result;

// Short forms for the parameter tables. req marks a parameter the caller has to pass, even where
// its annotation says Optional; none gives it the default None. This none is a table entry, not
// the nb::none() object used for the defaults of RequestData further down.
constexpr Default req = Default::required;
constexpr Default none = Default::none;

// The twenty request parameters; `build` and `prepare_predictive_model_data`
// differ only in the declared types of `model` and `model_type`.
#define REQUEST_PARAMS(MODEL_TYPE, KIND_TYPE)                                                      \
    {"model", req, Check::any, MODEL_TYPE},                                                        \
        {"attributes", none, Check::list_or_none, "Optional[List[str]]"},                          \
        {"model_name", none, Check::str_or_none, "Optional[str]"},                                 \
        {"model_type", none, Check::any, KIND_TYPE},                                               \
        {"data", none, Check::any, "Optional['pd.DataFrame']"},                                    \
        {"label_name", none, Check::str_or_none, "Optional[str]"},                                 \
        {"target_class", none, Check::str_or_none, "Optional[str]"},                               \
        {"attribute_binning", none, Check::dict_or_none, "Optional[Dict]"},                        \
        {"attribute_transformation", none, Check::any,                                             \
         "Optional[Union[Dict[str, str], List[Dict[str, str]]]]"},                                 \
        {"dummy_encoding", none, Check::any,                                                       \
         "Optional[Union[List[Dict[str, Union[str, Dict[str, Union[str, bool]]]]], "               \
         "Dict[str, List[Dict[str, Union[str, bool]]]]]]"},                                        \
        {"monitoring_data", none, Check::dict_or_none,                                             \
         "Optional[Dict[str, Union[List[AttributeBinning], AttributeBinning, None]]]"},            \
        {"hyperparameters", none, Check::dict_or_none, "Optional[Dict]"},                          \
        {"general_notes", none, Check::dict_or_none, "Optional[Dict[str, Any]]"},                  \
        {"attribute_description", none, Check::dict_or_none, "Optional[Dict[str, str]]"},          \
        {"column_name_sample", none, Check::str_or_none, "Optional[str]"},                         \
        {"column_name_date", none, Check::str_or_none, "Optional[str]"},                           \
        {"column_name_prediction", none, Check::str_or_none, "Optional[str]"},                     \
        {"evaluate_performance", none, Check::dict_or_none,                                        \
         "Optional[Dict[str, Union[str, List[str]]]]"},                                            \
        {"learning_curves_data", none, Check::dict_or_none, "Optional[Dict]"},                     \
        {"created_date", none, Check::any, "Optional[datetime.date]"}

// Expanding one macro twice keeps the names, order, defaults and checks of the two signatures
// identical. Only annotation texts differ: model_type reads Optional[PredictiveModelType] here,
// while build also names str. Its check is Check::any in both, so the difference is in the text
// shown and not in the table's check.
constexpr Param p_prepare[] = {REQUEST_PARAMS("ModelType", "Optional[PredictiveModelType]")};
// ModelTypeWithPandas is the alias that run_module_body binds in step 10; compared with ModelType
// it also lists pd.DataFrame, the form of scorecard that build converts.
constexpr Param p_build[] = {
    REQUEST_PARAMS("ModelTypeWithPandas", "Optional[Union[PredictiveModelType, str]]")};
#undef REQUEST_PARAMS

// Shared by ten rows of the method table, from _get_model_type to the six public dumps, so a
// change to the name, default or check here changes all of those signatures together.
constexpr Param p_model[] = {{"model", req, Check::any, "Any"}};
// Serves both _get_data_sample_description and _get_sample_metadata. data may be None but has no
// default, so a caller without data has to pass None explicitly; the three column names may be
// left out.
constexpr Param p_sample_description[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"column_name_label", none, Check::str_or_none, "Optional[str]"},
    {"column_name_sample", none, Check::str_or_none, "Optional[str]"},
    {"column_name_date", none, Check::str_or_none, "Optional[str]"},
};
// model_type comes before model, the reverse of their order in p_images and p_dumped_model. Both
// are checked as Check::any, so swapped positional arguments are not caught by this table.
constexpr Param p_validate_model_type[] = {
    {"model_type", req, Check::any, "Optional[Union[PredictiveModelType, str]]"},
    {"model", req, Check::any, "ModelType"},
};
// Optional in the annotation means that None is a legal value, not that the argument may be
// omitted: the default is req.
constexpr Param p_model_created[] = {{"model_created", req, Check::any, "Optional[datetime.date]"}};
// Accepts None as well as a dict, unlike p_prepare_binning below, whose attribute_binning has to
// be a dict.
constexpr Param p_prepare_attribute_binning[] = {
    {"attribute_binning", req, Check::dict_or_none, "Optional[Dict]"}};
// The single quotes are part of the annotation text and make it a forward reference.
// run_module_body binds neither pl nor pd, so a bare name would have nothing to refer to in this
// module.
constexpr Param p_dt[] = {{"dt", req, Check::any, "'pl.DataFrame'"}};
// Used by get_unique_values_from_df_col and by its twin with a leading underscore, which also
// share their documentation text.
constexpr Param p_unique_values[] = {
    {"dt", req, Check::any, "'pl.DataFrame'"},
    {"extract_values_from", req, Check::str, "str"},
};
constexpr Param p_binning_categorical[] = {
    {"expert_score_attr", req, Check::any, "'pl.DataFrame'"},
    {"default_score", Default::float_0, Check::to_float, "float"},
    {"null_score", Default::float_0, Check::to_float, "float"},
};
// The two lists of texts for open ends stand before the scores and have no defaults, so a
// numerical attribute needs three arguments where p_binning_categorical needs one. A positional
// default_score is therefore the fourth argument here and the second one there.
constexpr Param p_binning_numerical[] = {
    {"expert_score_attr", req, Check::any, "'pl.DataFrame'"},
    {"negative_infinity_representation", req, Check::list, "List[str]"},
    {"positive_infinity_representation", req, Check::list, "List[str]"},
    {"default_score", Default::float_0, Check::to_float, "float"},
    {"null_score", Default::float_0, Check::to_float, "float"},
};
constexpr Param p_df[] = {{"df", req, Check::any, "'pl.DataFrame'"}};
// filename allows a path text, a Path or a stream, a mix that none of the single-type checks used
// in these tables describes, hence Check::any. Only the delimiter is held to str.
constexpr Param p_csv[] = {
    {"filename", req, Check::any, "Union[str, Path, io.StringIO]"},
    {"delimiter", Default::comma, Check::str, "str"},
};
constexpr Param p_binning_valid[] = {
    {"attributes", req, Check::list, "List[str]"},
    {"attribute_binning", req, Check::list, "List[AttributeBinning]"},
};
// RequestData in the annotation is the class that step 11 of run_module_body creates;
// prepare_predictive_model_data is documented to return it, so the two methods are the halves of
// build.
constexpr Param p_build_model[] = {
    {"predictive_model", req, Check::any, "ModelType"},
    {"request_data", req, Check::any, "RequestData"},
};
// The three record lists may each be None but have no default. The order is transformations,
// binnings, dummy encoding, whereas p_feature_names puts the binning mapping between its
// transformations and dummy encoding and ends with the model.
constexpr Param p_detection[] = {
    {"model", req, Check::any, "ModelType"},
    {"transformations", req, Check::list_or_none, "Optional[List[AttributeTransformation]]"},
    {"binnings", req, Check::list_or_none, "Optional[List[AttributeBinning]]"},
    {"dummy_encoding", req, Check::list_or_none, "Optional[List[PredictiveModelDummyEncoding]]"},
};
// Two forms of preprocessing data meet here: attribute_binning is still the caller's dict, while
// transformations and dummy_encoding are lists of records already converted. p_detection, in
// contrast, takes its binnings as a list of records.
constexpr Param p_preprocessing[] = {
    {"model", req, Check::any, "ModelType"},
    {"predictive_model_type", req, Check::any, "PredictiveModelType"},
    {"feature_names", req, Check::list_or_none, "Optional[List[str]]"},
    {"attribute_binning", req, Check::dict_or_none, "Optional[Dict]"},
    {"transformations", req, Check::list_or_none, "Optional[List[AttributeTransformation]]"},
    {"dummy_encoding", req, Check::list_or_none, "Optional[List[PredictiveModelDummyEncoding]]"},
};
// Neither argument may be None, so the caller has to settle missing names or a missing mapping
// before this step.
constexpr Param p_prepare_binning[] = {
    {"feature_names", req, Check::list, "List[str]"},
    {"attribute_binning", req, Check::dict, "Dict"},
};
// A dict and a list of dicts are both legal, so the check has to be Check::any. A wrong layout is
// thus found only by the method itself, which is why the request documentation lists it under
// ValueError and not under TypeError.
constexpr Param p_transformations[] = {
    {"transformations", req, Check::any, "Optional[Union[Dict[str, str], List[Dict[str, str]]]]"}};
// Open for the same reason as the transformations above: the encoding comes either as one dict
// keyed by attribute or as a list of dicts.
constexpr Param p_dummy_encoding[] = {
    {"dummy_encoding", req, Check::any,
     "Optional[Union[List[Dict[str, Union[str, Dict[str, Union[str, bool]]]]], "
     "Dict[str, List[Dict[str, Union[str, bool]]]]]]"}};
// One table for _evaluate_auc and _evaluate_gini. Both arguments are series under Check::any, so
// their order, label first, is not verified here.
constexpr Param p_label_prediction[] = {
    {"label", req, Check::any, "'pd.Series'"},
    {"prediction", req, Check::any, "'pd.Series'"},
};
// All four have to be passed although each may be None. The names are repeated from the request
// parameters, but there they default to None and here they do not.
constexpr Param p_performance[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"column_name_sample", req, Check::str_or_none, "Optional[str]"},
    {"column_name_prediction", req, Check::str_or_none, "Optional[str]"},
    {"evaluate_performance", req, Check::dict_or_none,
     "Optional[Dict[str, Union[str, List[str]]]]"},
};
constexpr Param p_data[] = {{"data", req, Check::any, "'pd.DataFrame'"}};
constexpr Param p_model_type[] = {{"model_type", req, Check::any, "PredictiveModelType"}};
// data and model have to be given, with None standing for no data. The last two default to None
// because they matter only to some images, such as the learning curves.
constexpr Param p_images[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"model", req, Check::any, "ModelType"},
    {"model_type", req, Check::any, "PredictiveModelType"},
    {"target_class", none, Check::str_or_none, "Optional[str]"},
    {"learning_curves_data", none, Check::dict_or_none, "Optional[Dict]"},
};
// The fourth positional argument is model_output_name here but binning in p_monitoring_old. Code
// that moves between the two methods should pass these by keyword, or a dict of bins meets the
// str_or_none check.
constexpr Param p_monitoring[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"attributes", req, Check::list, "List[str]"},
    {"label_name", req, Check::str, "str"},
    {"model_output_name", none, Check::str_or_none, "Optional[str]"},
    {"binning", none, Check::dict_or_none, "Optional[Dict]"},
};
// Shared by create_numerical_attribute_binning and its older dictionary form. bins is last, so a
// caller with its own edges passes it by keyword or spells out n_bins too, although given edges
// are used as they are.
constexpr Param p_numerical_binning[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"n_bins", Default::int_7, Check::int_, "int"},
    {"bins", none, Check::list_or_none, "Optional[List[float]]"},
};
// Matches p_numerical_binning except for the last parameter, which holds groups of categories
// instead of edges. It too serves both the current method and its older dictionary form.
constexpr Param p_categorical_binning[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"n_bins", Default::int_7, Check::int_, "int"},
    {"categories", none, Check::list_or_none, "Optional[List[List]]"},
};
// The bounds are annotated float but carry Check::any, because None for both of them is the
// documented way to ask for the null rows; a check for float alone would refuse that call.
constexpr Param p_numerical_frequency[] = {
    {"data", req, Check::any, "'pd.DataFrame'"}, {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},      {"lower_bound", req, Check::any, "float"},
    {"upper_bound", req, Check::any, "float"},
};
// None selects the null rows, as two None bounds do in the numerical table. It has no default, so
// asking for the nulls is an explicit choice of the caller.
constexpr Param p_categorical_frequency[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"bin_categories", req, Check::list_or_none, "Optional[List]"},
};
// model_name may be None, which is when a name is generated; model_type_final supplies the kind
// that the generated name is built from.
constexpr Param p_model_name[] = {
    {"model_name", req, Check::str_or_none, "Optional[str]"},
    {"model_type_final", req, Check::any, "PredictiveModelType"},
};
// attributes are the names the caller expects, and the model stands last. The three in between are
// what is needed to undo the preprocessing when the model's names are compared with them.
constexpr Param p_feature_names[] = {
    {"attributes", req, Check::list_or_none, "Optional[List[str]]"},
    {"transformations", req, Check::list_or_none, "Optional[List[AttributeTransformation]]"},
    {"attribute_binning", req, Check::dict_or_none, "Optional[Dict]"},
    {"dummy_encoding", req, Check::list_or_none, "Optional[List[PredictiveModelDummyEncoding]]"},
    {"model", req, Check::any, "ModelType"},
};
constexpr Param p_label_name[] = {
    {"label_name", req, Check::str_or_none, "Optional[str]"},
    {"model", req, Check::any, "ModelType"},
};
// attributes defaults to None, so a dump can be requested with the model and its kind alone.
constexpr Param p_dumped_model[] = {
    {"model", req, Check::any, "ModelType"},
    {"model_type", req, Check::any, "PredictiveModelType"},
    {"attributes", none, Check::list_or_none, "Optional[List[str]]"},
};
// RandomForestClassifier is bound to Any at run time by step 5 of run_module_body, so this
// annotation can be resolved without scikit-learn being imported. The same goes for the decision
// tree and Tree annotations that follow.
constexpr Param p_random_forest[] = {{"random_forest", req, Check::any, "RandomForestClassifier"}};
constexpr Param p_decision_tree[] = {{"decision_tree", req, Check::any, "DecisionTreeClassifier"}};
constexpr Param p_tree[] = {{"tree", req, Check::any, "Tree"}};
constexpr Param p_array[] = {{"array", req, Check::any, "'np.ndarray'"}};
// Lacks the model_output_name of p_monitoring, which moves binning up to fourth place.
constexpr Param p_monitoring_old[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"attributes", req, Check::list, "List[str]"},
    {"label_name", req, Check::str, "str"},
    {"binning", none, Check::dict_or_none, "Optional[Dict]"},
};
// filename is annotated Path but checked as Check::any, so a str gets past this table. The
// documentation of save_model_to_zip tells what happens then: an AttributeError, with nothing
// written.
constexpr Param p_zip[] = {
    {"extended_predictive_model", req, Check::any, "'ExtendedPredictiveModel'"},
    {"filename", req, Check::any, "Path"},
};

// Documentation texts, in the numpydoc layout that help() shows. Texts that
// several methods share are pieces joined at compile time.
template <std::size_t... N> constexpr auto join_docs(const char (&... parts)[N]) {
    // Each N counts the terminating zero of its literal, so the sum drops one per part and adds
    // one back for the result. Joining "ab" and "c" gives 3 + 2 - 2 + 1 = 4 characters: a, b, c
    // and the final zero. The braces fill the array with zeros, which supplies that terminator and
    // is required for a constexpr variable.
    std::array<char, (N + ... + 0) - sizeof...(N) + 1> text{};
    std::size_t at = 0;
    // Copies a part without its terminating zero. If the zeros were copied too, a reader of the
    // joined text as a C string would stop at the end of the first part.
    auto append = [&](const char* part, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i)
            text[at++] = part[i];
    };
    (append(parts, N), ...);
    // Returned by value as an array, so the caller has to store it in a variable of static
    // duration before taking data(). That is why each joined text below is a pair: the array named
    // ..._text and the pointer to it.
    return text;
}

// Becomes the module's __doc__ as the first entry that run_module_body writes. It is a single
// literal and needs no join_docs, since nothing in it is shared.
constexpr const char* doc_module = R"~(Model-import packages for the Ulmorex software.

`PredictiveModelBuilder` turns a trained model and its metadata into a
model-import package (an `ExtendedPredictiveModel`), writes it to a zip file,
and derives the monitoring binnings (bin frequencies and target rates) that
travel with it. Supported models: scikit-learn `LogisticRegression` and
`RandomForestClassifier`, an XGBoost `Booster` or `XGBClassifier`, a
lifelines `CoxPHFitter`, a PMML document in an `io.StringIO` and an expert
scorecard table (a polars or pandas DataFrame, or a CSV file).

Messages are logged through the structlog logger named after this module:
info lines for what was detected or chosen, warnings for what was left out.

Examples
--------
>>> from pathlib import Path
>>> from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder
>>> builder = PredictiveModelBuilder()
>>> monitoring = builder.get_monitoring_data(frame, attributes=["age", "income"],
...                                          label_name="target", model_output_name="score")
>>> package = builder.build(model, data=frame, label_name="target", target_class="1",
...                         monitoring_data=monitoring)
>>> builder.save_model_to_zip(package, Path("model.zip"))
)~";

// Goes into the class namespace as __doc__ in step 12. The remark about overriding steps is a
// promise to subclasses, so a step that stops being reached through the instance changes
// documented behaviour.
constexpr const char* doc_class = R"~(Build model-import packages from trained models.

The builder holds no state: create it without arguments, call `build` (or
`create_model_from_csv` for an expert scorecard) and hand the package to
`save_model_to_zip`. `get_monitoring_data` derives the monitoring data that
`build` attaches.

Each step is a method reached through the instance, so a subclass that
overrides one step changes every caller of that step.

Examples
--------
>>> builder = PredictiveModelBuilder()
>>> package = builder.build(model, model_name="churn_v3", data=frame, label_name="churned")
>>> builder.save_model_to_zip(package, Path("churn_v3.zip"))
)~";

// The request parameters of `build` and `prepare_predictive_model_data`, but
// `model` and `model_type`: the two before `model_type`, then those after it.
constexpr char request_params_head_doc[] = R"~(attributes : list of str, optional
    The source attributes you expect. They are only compared with the names
    derived from the model (a warning when they differ): the package always
    lists the model's own feature names with the preprocessing undone.
model_name : str, optional
    The model's name in the description. Generated from the kind and the
    current time (with a warning) when not given.
)~";
// The ~ in the raw string delimiter is needed: the formula example "log({income})" holds a closing
// parenthesis followed by a quote, which would end a plain raw string. The shared pieces are char
// arrays and not pointers, because join_docs takes each length from the array type.
constexpr char request_params_doc[] = R"~(data : pandas.DataFrame, optional
    Development data, one row per observation, for the sample description,
    the performance and the SHAP image. A sample-type column may be added
    to it (see `column_name_sample`).
label_name : str, optional
    The label (target) column of `data`, stored as the package's target. A
    PMML document names its own target when this is not given.
target_class : str, optional
    The label value that the model's score predicts. Without it a random
    forest takes its last class label (with a warning).
attribute_binning : dict, optional
    Binning applied before the model, attribute name to its definition:
    ``{"dtype": "NUMERICAL" or "CATEGORICAL", "bins": [...], "bin_vals":
    [...], "null_val": ..., "binned_attribute_name": ...}``. Binnings of
    attributes the package does not have are dropped with a warning.
attribute_transformation : dict or list of dict, optional
    Transformations applied before binning: ``{attribute: formula}`` (the
    result replaces the attribute), or a list of ``{"attribute": ...,
    "transformation": ..., "transformed_attribute_name": ...}``. A formula
    names attributes in braces, as in ``"log({income})"``.
dummy_encoding : dict or list of dict, optional
    Dummy encoding, applied last: ``{attribute: [{"value": ...,
    "encoded_feature_name": ..., "use_for_undefined": bool}, ...]}``, or a
    list of ``{"attribute": ..., "encoding": [...]}``.
monitoring_data : dict, optional
    The monitoring data as `get_monitoring_data` returns it. PMML and
    expert-score packages hold none: for a scorecard it is left out with a
    warning.
hyperparameters : dict, optional
    The model's hyperparameters, stored in the description as given.
general_notes : dict, optional
    Free notes, stored in the description as given.
attribute_description : dict of str to str, optional
    A description per attribute name.
column_name_sample : str, optional
    The column of `data` holding each row's sample type: TRAIN, VALID,
    VALIDATION, TEST, OOT or HOLDOUT, in any case. When it is not given or
    not in `data`, every row counts as training data and a column filled
    with "train" is added to `data` under the first free name of "sample",
    "sample_1", ...
column_name_date : str, optional
    A ``datetime64[ns]`` or ``datetime64[us]`` column of `data` without time
    zone, giving each sample's first and last date; other date columns are
    left out with a warning.
column_name_prediction : str, optional
    The column of `data` holding the model's score, for
    `evaluate_performance`.
evaluate_performance : dict, optional
    Label column to the metrics computed on it per sample type: a name or a
    list of names among "AUC" and "GINI", in any case, as in
    ``{"target": ["AUC", "GINI"]}``.
learning_curves_data : dict, optional
    The evaluation history of an XGBoost training, drawn as the
    learning-curves image: sample name to metric name to one value per
    round, as in ``{"train": {"logloss": [...]}, "test": {"logloss": [...]}}``.
created_date : datetime.date, optional
    When the model was created; today (with an info line) when not given.
)~";
// ValueError has to stay the last entry and the text has to end in a newline: build appends an
// indented line beginning with Also, which continues that entry. An exception added after it would
// take over the continuation.
constexpr char request_raises_doc[] = R"~(TypeError
    An argument of the wrong type (those declared as str, list or dict must
    be exactly that type, subclasses are refused), missing or unexpected
    arguments; no `model_type` given and none detected; an XGB kind with an
    object that is no XGBoost model.
ValueError
    A `model_type` that is no model kind; feature names that cannot be
    found; transformations or dummy encoding that do not convert (the
    message shows the layouts); a record's validation error (pydantic's
    ``ValidationError``), for instance for an unknown sample type.
)~";

// The pieces follow the order of the signature: model, then the two shared parameters before
// model_type, then model_type in this method's own words, then the rest. That is why the shared
// parameter text is split in two. Moving a parameter in REQUEST_PARAMS means moving it here as
// well. Section headings sit in the private pieces, so the shared ones can be placed under them.
constexpr auto doc_build_text = join_docs(R"~(Build the model-import package of a trained model.

The model kind is detected when not given, the model is serialised, the
package's attributes are derived from the model's feature names with the
preprocessing undone, and the description (development sample,
hyperparameters, notes, images), performance and monitoring data are
attached. Problems in the description data (a missing column, a label that
is not binary, a plot that fails) are logged as warnings and the item is
left out.

Parameters
----------
model : model object
    The trained model: a fitted scikit-learn `LogisticRegression` or
    `RandomForestClassifier` (fitted on named columns), an XGBoost `Booster`
    or `XGBClassifier` (replaced by its booster), a fitted lifelines
    `CoxPHFitter`, a PMML document in an `io.StringIO`, or an expert
    scorecard table as a polars or pandas DataFrame (pandas is converted to
    polars; `create_model_from_data_frame` describes its columns).
)~",
                                          request_params_head_doc,
                                          R"~(model_type : PredictiveModelType or str, optional
    The model kind, a member or its value such as "RANDOM_FOREST"; detected
    from the model object when not given.
)~",
                                          request_params_doc, R"~(
Returns
-------
ExtendedPredictiveModel
    The package, ready for `save_model_to_zip`.

Raises
------
)~",
                                          request_raises_doc,
                                          R"~(    Also a random forest whose target class cannot be taken from the model.
NotImplementedError
    A Cox model fitted with strata, or with a baseline other than Breslow
    ("Only Breslow method is supported for now."); the baseline is checked
    before anything else reads the model.

See Also
--------
get_monitoring_data : the monitoring data for `monitoring_data`.
save_model_to_zip : write the package.

Examples
--------
>>> builder = PredictiveModelBuilder()
>>> package = builder.build(
...     model, model_name="breast_cancer_logreg", data=frame,
...     label_name="target", target_class="1",
...     column_name_sample="sample", column_name_prediction="prediction",
...     evaluate_performance={"target": ["AUC", "GINI"]})
>>> package.predictive_model_type
<PredictiveModelType.LOGISTIC_REGRESSION: 'LOGISTIC_REGRESSION'>
)~");
// Points into the namespace-scope array, which lives as long as the program. The method table
// stores this pointer, so it must not refer to a temporary.
constexpr const char* doc_build = doc_build_text.data();

// Ends with the shared exceptions and adds none, whereas build goes on with the random forest case
// and the Cox model errors. An exception raised only while the package is built belongs in build's
// tail, not in the shared piece.
constexpr auto doc_prepare_text =
    join_docs(R"~(Gather and validate what a package needs into a request record.

The first half of `build`, also usable alone: the same parameters, but the
model is taken as it comes (a pandas scorecard is not converted to polars,
an XGBoost classifier is not replaced by its booster).

Parameters
----------
model : model object
    The trained model, as `build` describes it, used unchanged.
)~",
              request_params_head_doc, R"~(model_type : PredictiveModelType or str, optional
    The model kind, a member or its value; detected when not given.
)~",
              request_params_doc, R"~(
Returns
-------
RequestData
    The record: kind, target class, label, predictors, the binning mapping,
    the monitoring, description and performance records, the
    transformation and dummy-encoding records.

Raises
------
)~",
              request_raises_doc);
constexpr const char* doc_prepare = doc_prepare_text.data();

// Returns dictionaries where doc_sample_metadata describes SampleDescription records; both methods
// take the same parameters. The text is short and without sections, as is usual here for methods
// with a leading underscore.
constexpr const char* doc_sample_description =
    "Describe the development sample per sample type: observations, label class frequencies\n"
    "and the date range, as a list of dictionaries (None without data).";

// Attached to both the public method and the one with a leading underscore, so the wording has to
// hold for the two of them.
constexpr const char* doc_unique_values =
    R"~(The distinct values of one column, in order of first appearance.

Parameters
----------
dt : polars.DataFrame
    The table.
extract_values_from : str
    The column's name.

Returns
-------
list
    Each distinct value once, a null as None, in the order in which it first
    occurs (not sorted).

Raises
------
polars.exceptions.ColumnNotFoundError
    `dt` has no such column.
TypeError
    `extract_values_from` is not a str; a value that cannot be hashed.

Examples
--------
>>> import polars as pl
>>> builder.get_unique_values_from_df_col(pl.DataFrame({"a": ["b", "a", "b", None]}), "a")
['b', 'a', None]
)~";

// What the two scorecard bin builders share.
constexpr char scorecard_bins_doc[] = R"~(default_score : float, default 0.0
    The default bin's score when no row gives one.
null_score : float, default 0.0
    The null bin's score when no row gives one.

Returns
-------
list
    One bin per regular row, its id the row's position in
    `expert_score_attr` plus 2, then the default bin (id 0, named
    DEFINED_DEFAULT when a row gave its score, else SYSTEM_DEFAULT) and the
    null bin (id 1, NULL). A row with `missing` 1 gives the null bin's
    score, a row with `default` 1 the default bin's score; neither makes a
    bin of its own.

Raises
------
TypeError, ValueError
    A score or border that is not a number.
polars.exceptions.ColumnNotFoundError
    A column is missing.
)~";

// The shared piece ends inside the Raises section, so the text after it starts at the left margin
// as one more entry. It concerns the parsing of categories, which numerical bins do not have.
constexpr auto doc_binning_categorical_text =
    join_docs(R"~(The bins of one categorical attribute of an expert scorecard.

Parameters
----------
expert_score_attr : polars.DataFrame
    The scorecard rows of one attribute, in table order, with the columns
    `missing`, `default`, `value` and `categories` (the text of a Python
    literal: a list of categories, or one category).
)~",
              scorecard_bins_doc, R"~(SyntaxError, ValueError
    A `categories` cell that is not the text of a Python literal.
)~");
constexpr const char* doc_binning_categorical = doc_binning_categorical_text.data();

// Nothing follows the shared piece, since its exceptions already cover borders as well as scores.
// The upper-case remark on the two lists is a precondition for callers: the texts are to be given
// in that form.
constexpr auto doc_binning_numerical_text =
    join_docs(R"~(The bins of one numerical attribute of an expert scorecard.

A regular bin holds the values greater than its row's `bin_from` and at
most its `bin_to`.

Parameters
----------
expert_score_attr : polars.DataFrame
    The scorecard rows of one attribute, in table order, with the columns
    `missing`, `default`, `value`, `bin_from` and `bin_to` (numbers, numeric
    texts or the texts for an open end).
negative_infinity_representation : list of str
    Upper-case texts that stand for minus infinity in `bin_from`.
positive_infinity_representation : list of str
    Upper-case texts that stand for plus infinity in `bin_to`.
)~",
              scorecard_bins_doc);
constexpr const char* doc_binning_numerical = doc_binning_numerical_text.data();

// What the two scorecard imports return and raise.
constexpr char scorecard_result_doc[] = R"~(Returns
-------
ExtendedPredictiveModel
    An EXPERT_SCORE package: a `ModelExpertScore` (feature names, intercept
    and the intercept's attribute) as its external model, the attributes
    without the intercept, and one `AttributeBinning` per attribute.

Raises
------
TypeError
    One of the columns attribute, bin_from, bin_to, categories, value is
    missing.
ValueError
    Several intercept rows, a row without a score, a row with both borders
    and categories or with neither, a numerical row with one border, a
    non-numeric `value` column, a cell that does not convert.
)~";

// The shared result piece starts with the Returns heading, so the piece before it has to end in a
// blank line for the section to be recognised, and the one after it opens with a newline to set
// Examples apart.
constexpr auto doc_data_frame_text =
    join_docs(R"~(The model-import package of an expert scorecard table.

Parameters
----------
df : polars.DataFrame
    The scorecard table, one row per bin: `attribute`, `bin_from`, `bin_to`
    (numerical borders; "-inf" and "inf" for open ends), `categories` (the
    text of a Python literal: a list or one value), `value` (the score);
    optionally `missing` (1: the null bin's score), `default` (1: the
    default bin's score) and `is_intercept` (computed when absent: the row
    without borders, categories and flags). `build` converts a pandas frame;
    this method does not.

)~",
              scorecard_result_doc, R"~(
Examples
--------
>>> import polars as pl
>>> table = pl.DataFrame({"attribute": ["age", "age", "intercept"],
...                       "bin_from": ["-inf", "40", None], "bin_to": ["40", "inf", None],
...                       "categories": [None, None, None], "value": [10.0, 25.0, 300.0]})
>>> package = builder.create_model_from_data_frame(table)
>>> package.attributes, package.external_model.intercept
(['age'], 300.0)
)~");
constexpr const char* doc_data_frame = doc_data_frame_text.data();

// The piece after the shared one begins with an indented Also and so continues the ValueError
// entry that closes scorecard_result_doc, the same device as in build. Keep ValueError last there.
constexpr auto doc_csv_text =
    join_docs(R"~(Read an expert scorecard from CSV and return its model-import package.

Parameters
----------
filename : str, Path or io.StringIO
    The CSV file, or a text stream holding its text. polars' ``read_csv``
    reads it, with the column types it infers and empty fields as nulls;
    the columns are those of `create_model_from_data_frame`.
delimiter : str, default ","
    The field separator.

)~",
              scorecard_result_doc, R"~(    Also polars' errors for a file it cannot read.

Examples
--------
>>> package = builder.create_model_from_csv("scorecard.csv", delimiter=";")
)~");
constexpr const char* doc_csv = doc_csv_text.data();

// Warns that the order of the names is undefined because duplicates are removed; code that lines
// names up with model columns should use the model's own feature names and not this result.
constexpr const char* doc_detection =
    R"~(Derive a model's source attributes from its feature names.

The preprocessing is undone: dummy features are mapped back to their
attribute, then binned and transformed names to their sources. Duplicates
are removed, so the order of the names is not defined. `build` falls back on
this when the model's names yield no attributes.

Parameters
----------
model : Booster or scikit-learn estimator
    Its names come from `feature_names` (a booster) or `feature_names_in_`.
transformations : list of AttributeTransformation or None
    The transformation records.
binnings : list of AttributeBinning or None
    The binning records.
dummy_encoding : list of PredictiveModelDummyEncoding or None
    The dummy-encoding records.

Returns
-------
list of str
    The source attribute names.

Raises
------
ValueError
    The model is neither a booster nor a scikit-learn estimator, an
    estimator has no `feature_names_in_`, or a binned or transformed name is
    not among the model's names.
)~";

// Reads the label columns and metric names from evaluate_performance, one entry per label.
constexpr const char* doc_performance =
    "Evaluate the requested metrics (AUC, GINI) per label and sample type.";
constexpr const char* doc_sample_metadata =
    "Describe the development sample per sample type as SampleDescription records.";

// What the two monitoring entries share.
constexpr char monitoring_params_doc[] = R"~(data : pandas.DataFrame
    The development data, with the attribute columns and the label column.
attributes : list of str
    The attributes to bin, in order; one that `data` lacks is skipped with a
    warning. A numeric or boolean column is binned numerically, any other
    column categorically.
label_name : str
    The label column: a row is an event when its value equals 1.
)~";
// Kept apart from monitoring_params_doc because get_monitoring_data describes model_output_name
// between the two, while the older method joins them directly.
constexpr char monitoring_binning_doc[] = R"~(binning : dict, optional
    Edges or category groups to use instead of computed ones, per column:
    ``{"age": {"bins": [...]}, "city": {"categories": [[...], [...]]}}``.
)~";

// The counts in this text belong together: with 7 bins a categorical attribute gets 6 single
// categories and 1 group for the rest. The same 7 is the n_bins default in the parameter tables,
// so a change of one calls for a look at the other.
constexpr auto doc_monitoring_text =
    join_docs(R"~(Derive the monitoring binnings of the attributes and the model output.

Numerical attributes are cut at the percentiles of their non-null values
into 7 bins (at their distinct values when there are no more than that),
categorical ones into their 6 most frequent categories and one group of the
rest, the model output into 10 bins. Every binning starts with the default
bin (id 0) and the null bin (id 1); each bin carries its frequency (rows in
the bin / all rows) and its target rate (rows with label 1 / rows in the
bin).

Parameters
----------
)~",
              monitoring_params_doc, R"~(model_output_name : str, optional
    The column with the model's score; when it is missing or not numeric,
    it is left out with a warning.
)~",
              monitoring_binning_doc, R"~(
Returns
-------
dict
    ``{"binning": [AttributeBinning, ...], "predictive_model_output_binning":
    AttributeBinning or None}``, for `build`'s `monitoring_data`.

Raises
------
KeyError
    `data` lacks the label column.
TypeError
    An argument of the wrong type, a column name that is not a str, edges or
    groups that are not a list.

Examples
--------
>>> monitoring = builder.get_monitoring_data(
...     frame, attributes=["age", "city"], label_name="target",
...     model_output_name="score", binning={"age": {"bins": [-np.inf, 30, 50, np.inf]}})
>>> [binning.attribute for binning in monitoring["binning"]]
['age', 'city']
)~");
constexpr const char* doc_monitoring = doc_monitoring_text.data();

// What the binners of one column share.
constexpr char binner_params_doc[] = R"~(data : pandas.DataFrame
    The data, with the columns `col_attribute` and `col_target`.
col_attribute : str
    The column to bin.
col_target : str
    The label column: a row is an event when its value equals 1.
n_bins : int, default 7
    The wanted number of regular bins when they are computed.
)~";
// Separate from binner_params_doc because only the last parameter differs between the two binners.
// The half-open form means that for bins 0, 10, 20 the value 10 falls in the first bin and 0 in
// none of them.
constexpr char numerical_bins_doc[] = R"~(bins : list of float, optional
    Edges to use as given (not sorted, no infinite ends added): regular bin
    j is ``(bins[j], bins[j + 1]]``. Computed when not given: the
    percentiles of the non-null values with open ends, or the distinct
    values when there are no more than `n_bins`.
)~";
// With the default n_bins of 7 that makes six single groups and one shared group.
constexpr char categorical_bins_doc[] = R"~(categories : list of list, optional
    The category groups to use, one bin each. Computed when not given: the
    ``n_bins - 1`` most frequent values alone, the rest in one group.
)~";
// Starts with a heading, so the piece joined before it has to end in a blank line, as each of the
// four binner texts does.
constexpr char binner_raises_doc[] = R"~(Raises
------
KeyError
    `data` lacks one of the columns.
TypeError
    An argument of the wrong type.
)~";

// The example has four edges and so three regular bins with ids 2, 3 and 4; the default and null
// bins in front make five names. Names are printed with round brackets on both sides although a
// bin includes its upper edge.
constexpr auto doc_numerical_binning_text =
    join_docs(R"~(The monitoring binning of one numerical attribute.

Percentile edges (or the distinct values when there are few), a null bin and
a default bin, each bin with its frequency and target rate.

Parameters
----------
)~",
              binner_params_doc, numerical_bins_doc, R"~(
Returns
-------
AttributeBinning
    NUMERICAL, with the default bin (id 0), the null bin (id 1) and the
    regular bins (ids 2, 3, ...), named like "2_(-inf;30)".

)~",
              binner_raises_doc, R"~(
Examples
--------
>>> binning = builder.create_numerical_attribute_binning(
...     frame, "age", "target", bins=[-np.inf, 30, 50, np.inf])
>>> [bin.name for bin in binning.attribute_binning]
['0_default', '1_null', '2_(-inf;30)', '3_(30;50)', '4_(50;inf)']
)~");
constexpr const char* doc_numerical_binning = doc_numerical_binning_text.data();

// Two groups give ids 2 and 3, so the example lists four names. The group's members are written
// into the name, joined by commas.
constexpr auto doc_categorical_binning_text =
    join_docs(R"~(The monitoring binning of one categorical attribute.

The most frequent categories as single groups and the rest in one shared
group, a null bin and a default bin, each bin with its frequency and target
rate.

Parameters
----------
)~",
              binner_params_doc, categorical_bins_doc, R"~(
Returns
-------
AttributeBinning
    CATEGORICAL, with the default bin (id 0), the null bin (id 1) and one bin
    per group (ids 2, 3, ...), named like "2_{Brno,Ostrava}".

)~",
              binner_raises_doc, R"~(
Examples
--------
>>> binning = builder.create_categorical_attribute_binning(
...     frame, "city", "target", categories=[["Prague"], ["Brno", "Ostrava"]])
>>> [bin.name for bin in binning.attribute_binning]
['0_default', '1_null', '2_{Prague}', '3_{Brno,Ostrava}']
)~");
constexpr const char* doc_categorical_binning = doc_categorical_binning_text.data();

// Names the one case that the annotations do not show: None for both bounds. The bin includes its
// upper bound, as in the binner's own text.
constexpr const char* doc_numerical_frequency =
    "Frequency and target rate of the rows in the bin (lower_bound, upper_bound], or of the\n"
    "null rows when both bounds are None.";
constexpr const char* doc_categorical_frequency =
    "Frequency and target rate of the rows whose value is in bin_categories, or of the null\n"
    "rows when bin_categories is None.";

// The six model dumps.
constexpr const char* doc_logreg_dump =
    R"~(The plain dictionary form of a fitted scikit-learn logistic regression.

Parameters
----------
model : LogisticRegression
    The model, fitted on named columns; None for the dump's head only.

Returns
-------
dict
    "type", "package_version", "package" (the model's class),
    "feature_names" (`feature_names_in_`), "init_params" (`get_params()`)
    and "logreg_model_params": "coef_", "intercept_", "classes_" and
    "n_iter_" as lists.

Raises
------
AttributeError
    The model is not fitted, or not on named columns.
)~";

// Takes the booster itself; build replaces an XGBClassifier by its booster first, but this method
// is documented for a Booster only.
constexpr const char* doc_xgb_dump = R"~(The plain dictionary form of an XGBoost booster.

Parameters
----------
model : xgboost.Booster
    The booster; None for the dump's head only.

Returns
-------
dict
    "type", "package_version", "feature_names" (empty when the booster has
    none), "package" (the model's class) and "xgb_model", the booster's own
    JSON model document, parsed.
)~";

// Two refusals with a fixed order: the baseline method is tested before the strata, so a model
// with both problems reports the baseline.
constexpr const char* doc_cox_dump =
    R"~(The plain dictionary form of a fitted lifelines Cox model.

Parameters
----------
model : lifelines.CoxPHFitter
    The proportional-hazards model, with the Breslow baseline and no
    strata; None for the dump's head only.

Returns
-------
dict
    "type", "package_version", "package" (the model's class),
    "feature_names" (the covariates), "init_params" ("alpha",
    "baseline_estimation_method", "penalizer", "l1_ratio") and
    "cox_ph_fitter_model_params": the baseline cumulative hazard's times
    and values, the coefficients and the normalisation means, by name and
    value.

Raises
------
NotImplementedError
    A baseline other than Breslow ("Only Breslow method is supported for
    now."), checked first, or strata ("Strata are not supported for now.").
)~";

// The exception among the six dumps: None raises a TypeError here, while the other five return the
// head of the dump for it. The table also has to carry is_intercept already, which the scorecard
// import adds when it is absent.
constexpr const char* doc_expert_score_dump =
    R"~(The plain dictionary form of an expert scorecard table.

Parameters
----------
model : polars.DataFrame
    The scorecard table with its `is_intercept` column, as the scorecard
    import completes it.

Returns
-------
dict
    "type", "feature_names" (the attributes of the rows whose
    `is_intercept` is 0), "intercept" and "intercept_name" (the intercept
    row's score and attribute, or None).

Raises
------
polars.exceptions.ColumnNotFoundError
    The table has no `attribute` or `is_intercept` column.
TypeError
    `model` is None.
)~";

// Class labels come out as texts, so a comparison with the labels of the fitted forest has to
// convert one side. The note on threads is a precondition: the forest must not be refitted while
// the dump runs.
constexpr const char* doc_random_forest_dump =
    R"~(The plain dictionary form of a fitted scikit-learn random forest.

Parameters
----------
model : RandomForestClassifier
    The forest, fitted on named columns; None for the dump's head only.

Returns
-------
dict
    "type", "package_version", "feature_names" (`feature_names_in_`),
    "package" (the model's class) and "random_forest_model": the forest's
    own state, its trees and node tables as plain lists, dictionaries,
    texts and numbers, the class labels as texts.

Raises
------
AttributeError
    The forest is not fitted, or not on named columns.

Notes
-----
The trees' node memory is read while the dump runs: a forest refitted in
another thread meanwhile can crash the interpreter.
)~";

// The text is taken from the whole stream, so a caller who has already read from it need not
// rewind it first.
constexpr const char* doc_pmml_dump = R"~(The plain dictionary form of a PMML document.

Parameters
----------
model : io.StringIO
    The document; None for the dump's head only.

Returns
-------
dict
    "type", "package_version" (of sklearn-pmml-model) and "pmml_model", the
    whole text of the stream whatever its position.
)~";

// Shares its parameter pieces with the current method because both use the same parameter table.
// Only the result differs: plain lists whose positions stand for the bins, since ids and names are
// left out.
constexpr auto doc_numerical_binning_old_text =
    join_docs(R"~(The older dictionary form of the numerical monitoring binning.

The edges and statistics of `create_numerical_attribute_binning`, without
the default bin, ids and names.

Parameters
----------
)~",
              binner_params_doc, numerical_bins_doc, R"~(
Returns
-------
dict
    ``{"dtype": "NUMERICAL", "bins": [-inf, ..., inf], "null_frequency":
    ..., "null_target_rate": ..., "bin_frequencies": [...],
    "bin_target_rates": [...]}``.

)~",
              binner_raises_doc);
constexpr const char* doc_numerical_binning_old = doc_numerical_binning_old_text.data();

// In the result, entry j of bin_frequencies and of bin_target_rates belongs to group j of bins.
// Ids are absent, so that position is the only link between them.
constexpr auto doc_categorical_binning_old_text =
    join_docs(R"~(The older dictionary form of the categorical monitoring binning.

The groups and statistics of `create_categorical_attribute_binning`,
without the default bin, ids and names.

Parameters
----------
)~",
              binner_params_doc, categorical_bins_doc, R"~(
Returns
-------
dict
    ``{"dtype": "CATEGORICAL", "bins": [[...], ...], "null_target_rate":
    ..., "null_frequency": ..., "bin_frequencies": [...],
    "bin_target_rates": [...]}``.

)~",
              binner_raises_doc);
constexpr const char* doc_categorical_binning_old = doc_categorical_binning_old_text.data();

// Joins the two monitoring pieces without model_output_name in between, in line with
// p_monitoring_old.
constexpr auto doc_monitoring_old_text =
    join_docs(R"~(The older form of the monitoring data: a dict binning per attribute.

Like `get_monitoring_data` without the model output, each binning in the
form of `create_numerical_attribute_binning_uxupto5_5_2` or
`create_categorical_attribute_binning_uxupto5_5_2`. Nothing in this module
consumes it.

Parameters
----------
)~",
              monitoring_params_doc, monitoring_binning_doc, R"~(
Returns
-------
dict
    Attribute name to its binning, in the order of `attributes`.

Raises
------
KeyError
    `data` lacks the label column.
TypeError
    An argument of the wrong type.
)~");
constexpr const char* doc_monitoring_old = doc_monitoring_old_text.data();

// Both failures listed leave no file behind, which a caller replacing an existing package can rely
// on. The str case is described here because the parameter table lets it through.
constexpr const char* doc_zip = R"~(Write a model-import package to a zip file.

The zip holds ``package.json`` (the package as JSON, never pickled) and one
file under ``images/`` per attached image; ``read_package_zip`` of
``ulmorex_analytics.predictive_models.extended_predictive_model`` reads it
back.

Parameters
----------
extended_predictive_model : ExtendedPredictiveModel
    The package, as `build` or a scorecard import returns it.
filename : pathlib.Path
    The file to write; an existing file is replaced.

Returns
-------
None

Raises
------
ValueError
    Two keys of one mapping in the package that the zip cannot tell apart
    (an enum member and its value, a date and its ISO text); the message
    names the mapping, and nothing is written.
AttributeError
    `filename` is not a `pathlib.Path` (a str has no ``write_bytes``);
    nothing is written.

Examples
--------
>>> builder.save_model_to_zip(package, Path("out") / "model.zip")
)~";

// The class's methods, in class order, one row each.
// clang-format off
const MethodSpec methods[] = {
    {"prepare_predictive_model_data", p_prepare, Result::any, "RequestData", doc_prepare, prepare_predictive_model_data},
    {"_get_data_sample_description", p_sample_description, Result::list, "Optional[List[Dict]]", doc_sample_description, _get_data_sample_description},
    {"_get_model_type", p_model, Result::any, "PredictiveModelType", nullptr, _get_model_type},
    {"_validate_xgboost_model", p_model, Result::any, "Optional['Booster']", nullptr, _validate_xgboost_model},
    {"_validate_model_type", p_validate_model_type, Result::any, "PredictiveModelType", nullptr, _validate_model_type},
    {"_validate_model_created_value", p_model_created, Result::any, "datetime.date", nullptr, _validate_model_created_value},
    {"_prepare_attribute_binning", p_prepare_attribute_binning, Result::list, "List[AttributeBinning]", nullptr, _prepare_attribute_binning},
    {"_add_intercept_indicator_column", p_dt, Result::any, "'pl.DataFrame'", nullptr, _add_intercept_indicator_column},
    {"get_unique_values_from_df_col", p_unique_values, Result::list, "List", doc_unique_values, get_unique_values_from_df_col},
    {"prepare_binning_categorical", p_binning_categorical, Result::list, "List[AttributeBinCategorical]", doc_binning_categorical, prepare_binning_categorical},
    {"prepare_binning_numerical", p_binning_numerical, Result::list, "List[AttributeBinNumerical]", doc_binning_numerical, prepare_binning_numerical},
    {"create_model_from_data_frame", p_df, Result::any, "'ExtendedPredictiveModel'", doc_data_frame, create_model_from_data_frame},
    {"create_model_from_csv", p_csv, Result::any, "'ExtendedPredictiveModel'", doc_csv, create_model_from_csv},
    {"_validate_binning_defined_for_valid_attributes", p_binning_valid, Result::list, "List[AttributeBinning]", nullptr, _validate_binning_defined_for_valid_attributes},
    {"_build_predictive_model", p_build_model, Result::any, "'ExtendedPredictiveModel'", nullptr, _build_predictive_model},
    {"build", p_build, Result::any, "'ExtendedPredictiveModel'", doc_build, build},
    {"automated_attribute_detection", p_detection, Result::list, "List[str]", doc_detection, automated_attribute_detection},
    {"_prepare_attribute_preprocessing", p_preprocessing, Result::any, "AttributePreprocessing", nullptr, _prepare_attribute_preprocessing},
    {"_prepare_binning", p_prepare_binning, Result::list, "List[AttributeBinning]", nullptr, _prepare_binning},
    {"_format_transformations", p_transformations, Result::list, "Optional[List[AttributeTransformation]]", nullptr, _format_transformations},
    {"_format_dummy_encoding", p_dummy_encoding, Result::list, "Optional[List[PredictiveModelDummyEncoding]]", nullptr, _format_dummy_encoding},
    {"_evaluate_auc", p_label_prediction, Result::float_, "Optional[float]", nullptr, _evaluate_auc},
    {"_evaluate_gini", p_label_prediction, Result::float_, "Optional[float]", nullptr, _evaluate_gini},
    {"_get_predictive_model_performance", p_performance, Result::any, "PredictiveModelPerformance", doc_performance, _get_predictive_model_performance},
    {"_generate_sample_type_column_name", p_data, Result::str, "str", nullptr, _generate_sample_type_column_name},
    {"_get_sample_metadata", p_sample_description, Result::list, "Optional[List[SampleDescription]]", doc_sample_metadata, _get_sample_metadata},
    {"_generate_model_name", p_model_type, Result::str, "str", nullptr, _generate_model_name},
    {"_generate_images", p_images, Result::list, "List[AttachedImage]", nullptr, _generate_images},
    {"get_monitoring_data", p_monitoring, Result::dict, "Dict", doc_monitoring, get_monitoring_data},
    {"create_numerical_attribute_binning", p_numerical_binning, Result::any, "AttributeBinning", doc_numerical_binning, create_numerical_attribute_binning},
    {"create_categorical_attribute_binning", p_categorical_binning, Result::any, "AttributeBinning", doc_categorical_binning, create_categorical_attribute_binning},
    {"_get_numerical_bin_frequency_and_target_rate", p_numerical_frequency, Result::tuple, "Tuple", doc_numerical_frequency, _get_numerical_bin_frequency_and_target_rate},
    {"_get_categorical_bin_frequency_and_target_rate", p_categorical_frequency, Result::tuple, "Tuple", doc_categorical_frequency, _get_categorical_bin_frequency_and_target_rate},
    {"_validate_model_name", p_model_name, Result::str, "str", nullptr, _validate_model_name},
    {"_validate_feature_names", p_feature_names, Result::list, "List[str]", nullptr, _validate_feature_names},
    {"_get_feature_names_in", p_model, Result::list, "List[str]", nullptr, _get_feature_names_in},
    {"_validate_label_name", p_label_name, Result::str, "Optional[str]", nullptr, _validate_label_name},
    {"_detect_target_name", p_model, Result::str, "Optional[str]", nullptr, _detect_target_name},
    {"_get_dumped_model", p_dumped_model, Result::dict, "Dict[str, Any]", nullptr, _get_dumped_model},
    {"logreg_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_logreg_dump, logreg_model_dump},
    {"xgb_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_xgb_dump, xgb_model_dump},
    {"cox_ph_fitter_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_cox_dump, cox_ph_fitter_model_dump},
    {"_get_unique_values_from_df_col", p_unique_values, Result::list, "List", doc_unique_values, _get_unique_values_from_df_col},
    {"expert_score_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_expert_score_dump, expert_score_model_dump},
    {"random_forest_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_random_forest_dump, random_forest_model_dump},
    {"pmml_model_dump", p_model, Result::dict, "Dict[str, Any]", doc_pmml_dump, pmml_model_dump},
    {"_random_forest_to_dict", p_random_forest, Result::dict, "Dict[str, Any]", nullptr, _random_forest_to_dict},
    {"_decision_tree_to_dict", p_decision_tree, Result::dict, "Dict[str, Any]", nullptr, _decision_tree_to_dict},
    {"_tree_to_dict", p_tree, Result::dict, "Dict[str, Any]", nullptr, _tree_to_dict},
    {"_get_structured_nparray_types", p_array, Result::dict, "Dict[str, Any]", nullptr, _get_structured_nparray_types},
    {"create_numerical_attribute_binning_uxupto5_5_2", p_numerical_binning, Result::dict, "Dict", doc_numerical_binning_old, create_numerical_attribute_binning_uxupto5_5_2},
    {"create_categorical_attribute_binning_uxupto5_5_2", p_categorical_binning, Result::dict, "Dict", doc_categorical_binning_old, create_categorical_attribute_binning_uxupto5_5_2},
    {"get_monitoring_data_old", p_monitoring_old, Result::dict, "Dict", doc_monitoring_old, get_monitoring_data_old},
    {"save_model_to_zip", p_zip, Result::any, "None", doc_zip, save_model_to_zip},
};
// clang-format on
static_assert(std::size(methods) == 54);

// `from <module> import <names...>`, binding each name in `g` as it arrives.
void import_from(nb::dict g, const char* module, std::initializer_list<const char*> names) {
    // Fetches and binds one name at a time under its own name. If one fails, the exception leaves
    // the loop with the earlier names already bound and ends the module body.
    for (const char* name : names)
        g[name] = rt::import_from(module, name);
}

// The key is the name exactly as given. The callers pass top-level modules only; a dotted name
// would be bound under its full dotted text, which Python code could not use as a variable.
void import_module(nb::dict g, const char* name) { g[name] = nb::module_::import_(name); }

// Plays the part of a Python module's top-level code. The steps depend on each other through g:
// step 5 reads TYPE_CHECKING and Any, step 8 structlog, steps 9-10 Union and io, and step 11
// BaseModel. Moving a step ahead of the import it reads from makes the lookup fail. Exceptions
// pass through to builder_exec.
void run_module_body(nb::handle m) {
    // PyModule_GetDict returns a borrowed reference, so borrow takes a new one of its own. This is
    // the module's live namespace: a name stored in g is a module attribute at once.
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    // This call returns a new reference, hence steal, which takes it over without another
    // increment. The name is reused for the logger and for __module__ of both classes, so they
    // agree with the name the module was imported under.
    nb::object modname = nb::steal(rt::checked(PyModule_GetNameObject(m.ptr())));
    g["__doc__"] = doc_module;

    // 1-3. Standard library, typing names, structlog.
    import_module(g, "ast");
    // Binds the module and not a class of the same name, as annotation texts such as datetime.date
    // expect.
    import_module(g, "datetime");
    // Read again in step 10 to get the StringIO class for the model type aliases.
    import_module(g, "io");
    import_from(g, "pathlib", {"Path"});
    // TYPE_CHECKING, Any and Union are not just exports: later steps read them back from g. List,
    // Dict, Optional and Tuple are the names that the annotation texts in the tables and in
    // RequestData use.
    import_from(
        g, "typing",
        {"Callable", "List", "Dict", "Union", "Optional", "Any", "Tuple", "TYPE_CHECKING", "cast"});
    import_module(g, "structlog");

    // 4. The companion data model, base class last.
    constexpr const char* pp = "ulmorex_analytics_utils.predictive_models.";
    // Prepends the common package prefix to sub. The joined string is a local that lives until
    // import_from returns, which is as long as its c_str() is used.
    auto companion = [&](const char* sub, std::initializer_list<const char*> names) {
        std::string module = std::string(pp) + sub;
        import_from(g, module.c_str(), names);
    };
    // AttributeBinning, from this group, is named in the result and parameter annotations of the
    // method table.
    companion("attribute_preprocessing.attribute_binning",
              {"AttributeBinCategorical", "AttributeBinNumerical", "AttributeBinning",
               "AttributeDataType", "PredictiveModelBinName"});
    companion("attribute_preprocessing.attribute_preprocessing",
              {"AttributePreprocessing", "PredictiveModelDummyEncoding",
               "PredictiveModelDummyEncodingSingleValue"});
    companion("attribute_preprocessing.attribute_transformation", {"AttributeTransformation"});
    companion("extended_predictive_model", {"PredictiveModelType"});
    companion("model_description.model_description",
              {"AttachedImage", "PredictiveModelDescription"});
    // The submodule text is an import path, so its spelling has to stay exactly as the package has
    // it.
    companion("model_description.sample_decription", {"ClassFrequency", "SampleDescription"});
    // This record and PredictiveModelPerformance below are field types of RequestData. Its
    // annotations are texts that name them, so they have to be in g before step 11 creates the
    // class.
    companion("model_monitoring.model_monitoring", {"PredictiveModelMonitoring"});
    companion("model_performance.model_performance", {"PredictiveModelPerformance"});
    companion("model_performance.sample_performance",
              {"PerformanceMetrics", "SamplePerformance", "SampleType"});
    // Written out in full because this module does not lie under the prefix that companion adds.
    // BaseModel is imported last of the group and becomes the base of RequestData.
    import_from(g, "ulmorex_analytics_utils.utils.base_model", {"BaseModel"});

    // 5. Model-class names: only a static type checker imports the libraries.
    if (!rt::truthy(g["TYPE_CHECKING"])) {
        // typing.TYPE_CHECKING is False at run time, so this branch is the one normally taken.
        // Binding the seven names to Any lets annotations refer to them without importing
        // scikit-learn, XGBoost or lifelines just to load this module.
        nb::object any = g["Any"];
        for (const char* name :
             {"RandomForestClassifier", "LogisticRegression", "DecisionTreeClassifier", "Tree",
              "Booster", "CoxPHFitter", "XGBClassifier"})
            g[name] = any;
    }

    // 6-7. Sibling modules.
    import_from(g, "ulmorex_analytics.export_predictive_model.model_visualization",
                {"shap_summary_plot_logistic_regression", "shap_summary_plot_xgboost",
                 "shap_summary_plot_random_forest", "learning_curves_plot"});
    // A failure here or in the import above stops the module body before the logger, the aliases
    // and both classes exist.
    import_from(g, "ulmorex_analytics.utils.formatting", {"get_number_formatting"});

    // 8. The module logger.
    g["logger"] = nb::object(g["structlog"]).attr("get_logger")(modname);

    // 9-10. The model type aliases.
    nb::object union_ = g["Union"];
    // The class itself and not its name: it goes into the unions below as a real type, next to the
    // texts.
    nb::object string_io = nb::object(g["io"]).attr("StringIO");
    // Subscripting with a tuple is what Union[a, b, ...] does in Python. typing turns the texts
    // into forward references, so pl.DataFrame can be listed although polars is not imported here.
    g["ModelType"] =
        union_[nb::make_tuple("LogisticRegression", "RandomForestClassifier", "Booster",
                              "pl.DataFrame", string_io, "CoxPHFitter", "XGBClassifier")];
    // Repeats the members of ModelType and adds pd.DataFrame; a model class added to one alias
    // most likely belongs in the other too. The parameter tables refer to both aliases by name, as
    // texts.
    g["ModelTypeWithPandas"] = union_[nb::make_tuple("LogisticRegression", "RandomForestClassifier",
                                                     "Booster", "pl.DataFrame", "pd.DataFrame",
                                                     string_io, "CoxPHFitter", "XGBClassifier")];

    // 11. RequestData, made by the companion base's own metaclass.
    {
        // A dict keeps insertion order, so the order of these lines is the order of the record's
        // annotations.
        nb::dict annotations;
        // Has no entry in ns below and so no default: the record cannot be made without a kind.
        // The same holds for predictors, monitoring_data, description, model_performance and the
        // two lists at the end.
        annotations["model_type"] = "PredictiveModelType";
        annotations["target_class"] = "Optional[str]";
        annotations["label_name"] = "Optional[str]";
        annotations["predictors"] = "List[str]";
        // Still the caller's mapping and not a list of AttributeBinning records, unlike the
        // transformations and dummy encodings, which are stored as records.
        annotations["attribute_binning"] = "Optional[Dict]";
        annotations["monitoring_data"] = "PredictiveModelMonitoring";
        annotations["description"] = "PredictiveModelDescription";
        annotations["model_performance"] = "PredictiveModelPerformance";
        // Not Optional, and without a default: when there are no transformations the record is
        // annotated to take a list, not None. The dummy encodings below follow the same rule.
        annotations["attribute_transformation"] = "List[AttributeTransformation]";
        annotations["dummy_encoding"] = "List[PredictiveModelDummyEncoding]";
        // Stands in for the body of a class statement. The metaclass reads it when called, so it
        // has to be complete before that; entries added afterwards would not become part of the
        // class.
        nb::dict ns;
        // Ties the class to this module, so that the names in its text annotations can be looked
        // up where they are bound, and so that its repr and pickling refer to the right place.
        ns["__module__"] = modname;
        ns["__qualname__"] = "RequestData";
        ns["__annotations__"] = annotations;
        // A value stored beside an annotation is the field's default, so target_class, label_name
        // and attribute_binning are the three that may be omitted. They are also the three
        // annotated Optional.
        ns["target_class"] = nb::none();
        ns["label_name"] = nb::none();
        ns["attribute_binning"] = nb::none();
        nb::object base = g["BaseModel"];
        // Py_TYPE gives a borrowed pointer, so a plain handle is enough while base keeps its
        // class, and with it the metaclass, alive.
        nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        // Calling the metaclass with name, bases and namespace is what a class statement does at
        // its end, so the base's own class machinery sees the annotations and defaults above.
        g["RequestData"] = metaclass(nb::str("RequestData"), nb::make_tuple(base), ns);
    }

    // 12. PredictiveModelBuilder with its methods in table order.
    {
        nb::dict ns;
        ns["__module__"] = modname;
        ns["__qualname__"] = "PredictiveModelBuilder";
        ns["__doc__"] = doc_class;
        // Made once per run of the module body and shared by all the methods created in the loop.
        nb::object method_type = rt::make_method_type(m);
        // Fills the namespace in table order, which is the order the class's __dict__ keeps. The
        // key is spec.name, so two rows with one name would leave only the later method; the
        // assertion on the table's size counts rows and does not notice that. A row whose
        // documentation is nullptr describes a method without a text of its own.
        for (const MethodSpec& spec : methods)
            ns[spec.name] = rt::make_method(method_type, spec, m, "PredictiveModelBuilder");
        // Plain type serves here, since the class has no base whose metaclass would have to be
        // honoured as it is for RequestData.
        nb::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
        // The empty tuple of bases makes object the only base. type copies the namespace, so ns
        // may go out of scope afterwards.
        g["PredictiveModelBuilder"] = type(nb::str("PredictiveModelBuilder"), nb::tuple(), ns);
    }
}

// Called by the interpreter through C frames, which a C++ exception must not cross: hence noexcept
// and the catch of everything. Returns 0 on success, or -1 with a Python error set.
int builder_exec(PyObject* m) noexcept {
    // Has to come before run_module_body, whose nanobind objects rely on this state. It stands
    // outside the try block and reports failure by a null pointer instead of an exception.
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals) return -1;
    try {
        run_module_body(m);
        return 0;
    } catch (...) {
        // An import error reaches the importer unchanged.
        rt::set_error_from_current_exception();
        // The line above has to run first: Python answers a -1 without an error set with a
        // SystemError that would hide the real cause.
        return -1;
    }
}

} // namespace

// Takes the bare method name: "build" yields the text "PredictiveModelBuilder.build is not
// available in this build yet". It stands outside the unnamed namespace, so other source files can
// link to it, and noreturn lets a function with a result end in this call.
[[noreturn]] void not_built(const char* method) {
    rt::raise(PyExc_NotImplementedError,
              rt::join("PredictiveModelBuilder.", method, " is not available in this build yet"));
}

} // namespace builder

// Multi-phase initialisation: the module is in sys.modules while its body runs.
extern "C" NB_EXPORT PyObject* PyInit_builder(void);
// Returns a module definition instead of a finished module. The import system then creates the
// module from it and calls builder_exec, so nothing that needs the module's namespace can be done
// here.
extern "C" PyObject* PyInit_builder(void) {
    nanobind::detail::init_singletons();
    // A null return tells the importer that initialisation failed, before any definition has been
    // made.
    if (!nanobind::detail::nb_backend_init("builder")) return nullptr;
    // Static, so a second call in the same process hands out the same definition instead of
    // creating another one. It stays null if creating it fails, and a later call then tries again.
    static PyObject* definition = nullptr; // a module definition, not an object
    if (!definition)
        definition = NB_CALL(module_new)(
            "builder", nullptr, reinterpret_cast<void*>(builder::builder_exec), NB_ABI_MINOR_TAG);
    return definition;
}
