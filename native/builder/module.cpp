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
        {"monitoring_data", none, Check::dict_or_none, "Optional[Dict[str, List[Dict]]]"},         \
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

constexpr Param p_prepare[] = {REQUEST_PARAMS("ModelType", "Optional[PredictiveModelType]")};
constexpr Param p_build[] = {
    REQUEST_PARAMS("ModelTypeWithPandas", "Optional[Union[PredictiveModelType, str]]")};
#undef REQUEST_PARAMS

constexpr Param p_model[] = {{"model", req, Check::any, "Any"}};
constexpr Param p_sample_description[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"column_name_label", none, Check::str_or_none, "Optional[str]"},
    {"column_name_sample", none, Check::str_or_none, "Optional[str]"},
    {"column_name_date", none, Check::str_or_none, "Optional[str]"},
};
constexpr Param p_validate_model_type[] = {
    {"model_type", req, Check::any, "Optional[Union[PredictiveModelType, str]]"},
    {"model", req, Check::any, "ModelType"},
};
constexpr Param p_model_created[] = {{"model_created", req, Check::any, "Optional[datetime.date]"}};
constexpr Param p_prepare_attribute_binning[] = {
    {"attribute_binning", req, Check::dict_or_none, "Optional[Dict]"}};
constexpr Param p_dt[] = {{"dt", req, Check::any, "'pl.DataFrame'"}};
constexpr Param p_unique_values[] = {
    {"dt", req, Check::any, "'pl.DataFrame'"},
    {"extract_values_from", req, Check::str, "str"},
};
constexpr Param p_binning_categorical[] = {
    {"expert_score_attr", req, Check::any, "'pl.DataFrame'"},
    {"default_score", Default::float_0, Check::to_float, "float"},
    {"null_score", Default::float_0, Check::to_float, "float"},
};
constexpr Param p_binning_numerical[] = {
    {"expert_score_attr", req, Check::any, "'pl.DataFrame'"},
    {"negative_infinity_representation", req, Check::list, "List[str]"},
    {"positive_infinity_representation", req, Check::list, "List[str]"},
    {"default_score", Default::float_0, Check::to_float, "float"},
    {"null_score", Default::float_0, Check::to_float, "float"},
};
constexpr Param p_df[] = {{"df", req, Check::any, "'pl.DataFrame'"}};
constexpr Param p_csv[] = {
    {"filename", req, Check::any, "Union[str, Path, io.StringIO]"},
    {"delimiter", Default::comma, Check::str, "str"},
};
constexpr Param p_binning_valid[] = {
    {"attributes", req, Check::list, "List[str]"},
    {"attribute_binning", req, Check::list, "List[AttributeBinning]"},
};
constexpr Param p_build_model[] = {
    {"predictive_model", req, Check::any, "ModelType"},
    {"request_data", req, Check::any, "RequestData"},
};
constexpr Param p_detection[] = {
    {"model", req, Check::any, "ModelType"},
    {"transformations", req, Check::list_or_none, "Optional[List[AttributeTransformation]]"},
    {"binnings", req, Check::list_or_none, "Optional[List[AttributeBinning]]"},
    {"dummy_encoding", req, Check::list_or_none, "Optional[List[PredictiveModelDummyEncoding]]"},
};
constexpr Param p_preprocessing[] = {
    {"model", req, Check::any, "ModelType"},
    {"predictive_model_type", req, Check::any, "PredictiveModelType"},
    {"feature_names", req, Check::list_or_none, "Optional[List[str]]"},
    {"attribute_binning", req, Check::dict_or_none, "Optional[Dict]"},
    {"transformations", req, Check::list_or_none, "Optional[List[AttributeTransformation]]"},
    {"dummy_encoding", req, Check::list_or_none, "Optional[List[PredictiveModelDummyEncoding]]"},
};
constexpr Param p_prepare_binning[] = {
    {"feature_names", req, Check::list, "List[str]"},
    {"attribute_binning", req, Check::dict, "Dict"},
};
constexpr Param p_transformations[] = {
    {"transformations", req, Check::any, "Optional[Union[Dict[str, str], List[Dict[str, str]]]]"}};
constexpr Param p_dummy_encoding[] = {
    {"dummy_encoding", req, Check::any,
     "Optional[Union[List[Dict[str, Union[str, Dict[str, Union[str, bool]]]]], "
     "Dict[str, List[Dict[str, Union[str, bool]]]]]]"}};
constexpr Param p_label_prediction[] = {
    {"label", req, Check::any, "'pd.Series'"},
    {"prediction", req, Check::any, "'pd.Series'"},
};
constexpr Param p_performance[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"column_name_sample", req, Check::str_or_none, "Optional[str]"},
    {"column_name_prediction", req, Check::str_or_none, "Optional[str]"},
    {"evaluate_performance", req, Check::dict_or_none,
     "Optional[Dict[str, Union[str, List[str]]]]"},
};
constexpr Param p_data[] = {{"data", req, Check::any, "'pd.DataFrame'"}};
constexpr Param p_model_type[] = {{"model_type", req, Check::any, "PredictiveModelType"}};
constexpr Param p_images[] = {
    {"data", req, Check::any, "Optional['pd.DataFrame']"},
    {"model", req, Check::any, "ModelType"},
    {"model_type", req, Check::any, "PredictiveModelType"},
    {"target_class", none, Check::str_or_none, "Optional[str]"},
    {"learning_curves_data", none, Check::dict_or_none, "Optional[Dict]"},
};
constexpr Param p_monitoring[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"attributes", req, Check::list, "List[str]"},
    {"label_name", req, Check::str, "str"},
    {"model_output_name", none, Check::str_or_none, "Optional[str]"},
    {"binning", none, Check::dict_or_none, "Optional[Dict]"},
};
constexpr Param p_numerical_binning[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"n_bins", Default::int_7, Check::int_, "int"},
    {"bins", none, Check::list_or_none, "Optional[List[float]]"},
};
constexpr Param p_categorical_binning[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"n_bins", Default::int_7, Check::int_, "int"},
    {"categories", none, Check::list_or_none, "Optional[List[List]]"},
};
constexpr Param p_numerical_frequency[] = {
    {"data", req, Check::any, "'pd.DataFrame'"}, {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},      {"lower_bound", req, Check::any, "float"},
    {"upper_bound", req, Check::any, "float"},
};
constexpr Param p_categorical_frequency[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"col_attribute", req, Check::str, "str"},
    {"col_target", req, Check::str, "str"},
    {"bin_categories", req, Check::list_or_none, "Optional[List]"},
};
constexpr Param p_model_name[] = {
    {"model_name", req, Check::str_or_none, "Optional[str]"},
    {"model_type_final", req, Check::any, "PredictiveModelType"},
};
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
constexpr Param p_dumped_model[] = {
    {"model", req, Check::any, "ModelType"},
    {"model_type", req, Check::any, "PredictiveModelType"},
    {"attributes", none, Check::list_or_none, "Optional[List[str]]"},
};
constexpr Param p_random_forest[] = {{"random_forest", req, Check::any, "RandomForestClassifier"}};
constexpr Param p_decision_tree[] = {{"decision_tree", req, Check::any, "DecisionTreeClassifier"}};
constexpr Param p_tree[] = {{"tree", req, Check::any, "Tree"}};
constexpr Param p_array[] = {{"array", req, Check::any, "'np.ndarray'"}};
constexpr Param p_monitoring_old[] = {
    {"data", req, Check::any, "'pd.DataFrame'"},
    {"attributes", req, Check::list, "List[str]"},
    {"label_name", req, Check::str, "str"},
    {"binning", none, Check::dict_or_none, "Optional[Dict]"},
};
constexpr Param p_zip[] = {
    {"extended_predictive_model", req, Check::any, "'ExtendedPredictiveModel'"},
    {"filename", req, Check::any, "Path"},
};

// Documentation texts.
constexpr const char* doc_build =
    "Build the model-import package (an ExtendedPredictiveModel) from a trained model and its\n"
    "metadata: the model kind is detected when not given, the model is serialised, the\n"
    "attributes are derived from the model's feature names and the description, performance\n"
    "and monitoring data are attached.";
constexpr const char* doc_sample_description =
    "Describe the development sample per sample type: observations, label class frequencies\n"
    "and the date range, as a list of dictionaries (None without data).";
constexpr const char* doc_unique_values =
    "The distinct values of one column of a polars DataFrame, in order of first appearance.";
constexpr const char* doc_csv =
    "Read an expert scorecard from a CSV file or text stream and return its model-import\n"
    "package.";
constexpr const char* doc_performance =
    "Evaluate the requested metrics (AUC, GINI) per label and sample type.";
constexpr const char* doc_sample_metadata =
    "Describe the development sample per sample type as SampleDescription records.";
constexpr const char* doc_monitoring =
    "Derive the monitoring binnings of the attributes and of the model output from a data set,\n"
    "with the frequency and target rate of every bin.";
constexpr const char* doc_numerical_binning =
    "The monitoring binning of one numerical attribute: percentile edges (or the distinct\n"
    "values when there are few), a null bin and a default bin.";
constexpr const char* doc_categorical_binning =
    "The monitoring binning of one categorical attribute: the most frequent categories as\n"
    "single groups and the rest in one shared group, a null bin and a default bin.";
constexpr const char* doc_numerical_frequency =
    "Frequency and target rate of the rows in the bin (lower_bound, upper_bound], or of the\n"
    "null rows when both bounds are None.";
constexpr const char* doc_categorical_frequency =
    "Frequency and target rate of the rows whose value is in bin_categories, or of the null\n"
    "rows when bin_categories is None.";
constexpr const char* doc_numerical_binning_old =
    "The older dictionary form of the numerical monitoring binning.";

// The class's methods, in class order, one row each.
// clang-format off
const MethodSpec methods[] = {
    {"prepare_predictive_model_data", p_prepare, Result::any, "RequestData", nullptr, prepare_predictive_model_data},
    {"_get_data_sample_description", p_sample_description, Result::list, "Optional[List[Dict]]", doc_sample_description, _get_data_sample_description},
    {"_get_model_type", p_model, Result::any, "PredictiveModelType", nullptr, _get_model_type},
    {"_validate_xgboost_model", p_model, Result::any, "Optional['Booster']", nullptr, _validate_xgboost_model},
    {"_validate_model_type", p_validate_model_type, Result::any, "PredictiveModelType", nullptr, _validate_model_type},
    {"_validate_model_created_value", p_model_created, Result::any, "datetime.date", nullptr, _validate_model_created_value},
    {"_prepare_attribute_binning", p_prepare_attribute_binning, Result::list, "List[AttributeBinning]", nullptr, _prepare_attribute_binning},
    {"_add_intercept_indicator_column", p_dt, Result::any, "'pl.DataFrame'", nullptr, _add_intercept_indicator_column},
    {"get_unique_values_from_df_col", p_unique_values, Result::list, "List", doc_unique_values, get_unique_values_from_df_col},
    {"prepare_binning_categorical", p_binning_categorical, Result::list, "List[AttributeBinCategorical]", nullptr, prepare_binning_categorical},
    {"prepare_binning_numerical", p_binning_numerical, Result::list, "List[AttributeBinNumerical]", nullptr, prepare_binning_numerical},
    {"create_model_from_data_frame", p_df, Result::any, "'ExtendedPredictiveModel'", nullptr, create_model_from_data_frame},
    {"create_model_from_csv", p_csv, Result::any, "'ExtendedPredictiveModel'", doc_csv, create_model_from_csv},
    {"_validate_binning_defined_for_valid_attributes", p_binning_valid, Result::list, "List[AttributeBinning]", nullptr, _validate_binning_defined_for_valid_attributes},
    {"_build_predictive_model", p_build_model, Result::any, "'ExtendedPredictiveModel'", nullptr, _build_predictive_model},
    {"build", p_build, Result::any, "'ExtendedPredictiveModel'", doc_build, build},
    {"automated_attribute_detection", p_detection, Result::list, "List[str]", nullptr, automated_attribute_detection},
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
    {"logreg_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, logreg_model_dump},
    {"xgb_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, xgb_model_dump},
    {"cox_ph_fitter_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, cox_ph_fitter_model_dump},
    {"_get_unique_values_from_df_col", p_unique_values, Result::list, "List", doc_unique_values, _get_unique_values_from_df_col},
    {"expert_score_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, expert_score_model_dump},
    {"random_forest_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, random_forest_model_dump},
    {"pmml_model_dump", p_model, Result::dict, "Dict[str, Any]", nullptr, pmml_model_dump},
    {"_random_forest_to_dict", p_random_forest, Result::dict, "Dict[str, Any]", nullptr, _random_forest_to_dict},
    {"_decision_tree_to_dict", p_decision_tree, Result::dict, "Dict[str, Any]", nullptr, _decision_tree_to_dict},
    {"_tree_to_dict", p_tree, Result::dict, "Dict[str, Any]", nullptr, _tree_to_dict},
    {"_get_structured_nparray_types", p_array, Result::dict, "Dict[str, Any]", nullptr, _get_structured_nparray_types},
    {"create_numerical_attribute_binning_uxupto5_5_2", p_numerical_binning, Result::dict, "Dict", doc_numerical_binning_old, create_numerical_attribute_binning_uxupto5_5_2},
    {"create_categorical_attribute_binning_uxupto5_5_2", p_categorical_binning, Result::dict, "Dict", nullptr, create_categorical_attribute_binning_uxupto5_5_2},
    {"get_monitoring_data_old", p_monitoring_old, Result::dict, "Dict", nullptr, get_monitoring_data_old},
    {"save_model_to_zip", p_zip, Result::any, "None", nullptr, save_model_to_zip},
};
// clang-format on
static_assert(std::size(methods) == 54);

// `from <module> import <names...>`, binding each name in `g` as it arrives.
void import_from(nb::dict g, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names)
        g[name] = rt::import_from(module, name);
}

void import_module(nb::dict g, const char* name) { g[name] = nb::module_::import_(name); }

void run_module_body(nb::handle m) {
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    nb::object modname = nb::steal(rt::checked(PyModule_GetNameObject(m.ptr())));

    // 1-3. Standard library, typing names, structlog.
    import_module(g, "ast");
    import_module(g, "datetime");
    import_module(g, "io");
    import_from(g, "pathlib", {"Path"});
    import_from(
        g, "typing",
        {"Callable", "List", "Dict", "Union", "Optional", "Any", "Tuple", "TYPE_CHECKING", "cast"});
    import_module(g, "structlog");

    // 4. The companion data model, base class last.
    constexpr const char* pp = "ulmorex_analytics_utils.predictive_models.";
    auto companion = [&](const char* sub, std::initializer_list<const char*> names) {
        std::string module = std::string(pp) + sub;
        import_from(g, module.c_str(), names);
    };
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
    companion("model_description.sample_decription", {"ClassFrequency", "SampleDescription"});
    companion("model_monitoring.model_monitoring", {"PredictiveModelMonitoring"});
    companion("model_performance.model_performance", {"PredictiveModelPerformance"});
    companion("model_performance.sample_performance",
              {"PerformanceMetrics", "SamplePerformance", "SampleType"});
    import_from(g, "ulmorex_analytics_utils.utils.base_model", {"BaseModel"});

    // 5. Model-class names: only a static type checker imports the libraries.
    if (!rt::truthy(g["TYPE_CHECKING"])) {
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
    import_from(g, "ulmorex_analytics.utils.formatting", {"get_number_formatting"});

    // 8. The module logger.
    g["logger"] = nb::object(g["structlog"]).attr("get_logger")(modname);

    // 9-10. The model type aliases.
    nb::object union_ = g["Union"];
    nb::object string_io = nb::object(g["io"]).attr("StringIO");
    g["ModelType"] =
        union_[nb::make_tuple("LogisticRegression", "RandomForestClassifier", "Booster",
                              "pl.DataFrame", string_io, "CoxPHFitter", "XGBClassifier")];
    g["ModelTypeWithPandas"] = union_[nb::make_tuple("LogisticRegression", "RandomForestClassifier",
                                                     "Booster", "pl.DataFrame", "pd.DataFrame",
                                                     string_io, "CoxPHFitter", "XGBClassifier")];

    // 11. RequestData, made by the companion base's own metaclass.
    {
        nb::dict annotations;
        annotations["model_type"] = "PredictiveModelType";
        annotations["target_class"] = "Optional[str]";
        annotations["label_name"] = "Optional[str]";
        annotations["predictors"] = "List[str]";
        annotations["attribute_binning"] = "Optional[Dict]";
        annotations["monitoring_data"] = "PredictiveModelMonitoring";
        annotations["description"] = "PredictiveModelDescription";
        annotations["model_performance"] = "PredictiveModelPerformance";
        annotations["attribute_transformation"] = "List[AttributeTransformation]";
        annotations["dummy_encoding"] = "List[PredictiveModelDummyEncoding]";
        nb::dict ns;
        ns["__module__"] = modname;
        ns["__qualname__"] = "RequestData";
        ns["__annotations__"] = annotations;
        ns["target_class"] = nb::none();
        ns["label_name"] = nb::none();
        ns["attribute_binning"] = nb::none();
        nb::object base = g["BaseModel"];
        nb::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        g["RequestData"] = metaclass(nb::str("RequestData"), nb::make_tuple(base), ns);
    }

    // 12. PredictiveModelBuilder with its methods in table order.
    {
        nb::dict ns;
        ns["__module__"] = modname;
        ns["__qualname__"] = "PredictiveModelBuilder";
        nb::object method_type = rt::make_method_type(m);
        for (const MethodSpec& spec : methods)
            ns[spec.name] = rt::make_method(method_type, spec, m, "PredictiveModelBuilder");
        nb::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
        g["PredictiveModelBuilder"] = type(nb::str("PredictiveModelBuilder"), nb::tuple(), ns);
    }
}

int builder_exec(PyObject* m) noexcept {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals) return -1;
    try {
        run_module_body(m);
        return 0;
    } catch (...) {
        // An import error reaches the importer unchanged.
        rt::set_error_from_current_exception();
        return -1;
    }
}

} // namespace

[[noreturn]] void not_built(const char* method) {
    rt::raise(PyExc_NotImplementedError,
              rt::join("PredictiveModelBuilder.", method, " is not available in this build yet"));
}

} // namespace builder

// Multi-phase initialisation: the module is in sys.modules while its body runs.
extern "C" NB_EXPORT PyObject* PyInit_builder(void);
extern "C" PyObject* PyInit_builder(void) {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init("builder")) return nullptr;
    static PyObject* definition = nullptr; // a module definition, not an object
    if (!definition)
        definition = NB_CALL(module_new)(
            "builder", nullptr, reinterpret_cast<void*>(builder::builder_exec), NB_ABI_MINOR_TAG);
    return definition;
}
