// What the builder's units share: the bodies of the methods of
// PredictiveModelBuilder, one function per method. A body receives the bound,
// checked arguments (index 0 is the instance, parameters follow in the order
// of the method table in module.cpp) and returns the method's result.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/method.hpp"
#include "runtime/python.hpp"
#include "runtime/text.hpp"

namespace builder {
namespace nb = nanobind;
using rt::Call;
using rt::compare;
using rt::contains;
using rt::differs;
using rt::equals;
using rt::import_from;
using rt::is_instance;
using rt::truthy;

// Marks a method whose body is not part of this build yet.
[[noreturn]] void not_built(const char* method);

// request.cpp: build, the request record, the package and its zip; kind, name,
// creation date and PMML label.
nb::object prepare_predictive_model_data(Call& c);
nb::object _get_model_type(Call& c);
nb::object _validate_xgboost_model(Call& c);
nb::object _validate_model_type(Call& c);
nb::object _validate_model_created_value(Call& c);
nb::object _build_predictive_model(Call& c);
nb::object build(Call& c);
nb::object _generate_model_name(Call& c);
nb::object _validate_model_name(Call& c);
nb::object _validate_label_name(Call& c);
nb::object _detect_target_name(Call& c);
nb::object save_model_to_zip(Call& c);

// request_preprocessing.cpp: feature-name lineage, attribute detection and the
// conversion of the caller's preprocessing definitions.
nb::object automated_attribute_detection(Call& c);
nb::object _prepare_attribute_binning(Call& c);
nb::object _validate_binning_defined_for_valid_attributes(Call& c);
nb::object _prepare_attribute_preprocessing(Call& c);
nb::object _prepare_binning(Call& c);
nb::object _format_transformations(Call& c);
nb::object _format_dummy_encoding(Call& c);
nb::object _validate_feature_names(Call& c);
nb::object _get_feature_names_in(Call& c);

// serialisation.cpp: model dumps and the random-forest state encoding.
nb::object _get_dumped_model(Call& c);
nb::object logreg_model_dump(Call& c);
nb::object xgb_model_dump(Call& c);
nb::object cox_ph_fitter_model_dump(Call& c);
nb::object expert_score_model_dump(Call& c);
nb::object random_forest_model_dump(Call& c);
nb::object pmml_model_dump(Call& c);
nb::object _random_forest_to_dict(Call& c);
nb::object _decision_tree_to_dict(Call& c);
nb::object _tree_to_dict(Call& c);
nb::object _get_structured_nparray_types(Call& c);
// The Cox dump's test of a model's `baseline_estimation_method`:
// NotImplementedError unless it is "breslow". `build` makes it early too.
void require_breslow_baseline(nb::handle method);

// serialisation_scorecard.cpp: expert scorecard import and its bins.
nb::object _add_intercept_indicator_column(Call& c);
nb::object get_unique_values_from_df_col(Call& c);
nb::object prepare_binning_categorical(Call& c);
nb::object prepare_binning_numerical(Call& c);
nb::object create_model_from_data_frame(Call& c);
nb::object create_model_from_csv(Call& c);
nb::object _get_unique_values_from_df_col(Call& c);

// description.cpp: sample description, performance metrics, images.
nb::object _get_data_sample_description(Call& c);
nb::object _evaluate_auc(Call& c);
nb::object _evaluate_gini(Call& c);
nb::object _get_predictive_model_performance(Call& c);
nb::object _generate_sample_type_column_name(Call& c);
nb::object _get_sample_metadata(Call& c);
nb::object _generate_images(Call& c);

// monitoring.cpp: monitoring binnings and bin statistics.
nb::object get_monitoring_data(Call& c);
nb::object create_numerical_attribute_binning(Call& c);
nb::object create_categorical_attribute_binning(Call& c);
nb::object _get_numerical_bin_frequency_and_target_rate(Call& c);
nb::object _get_categorical_bin_frequency_and_target_rate(Call& c);
nb::object create_numerical_attribute_binning_uxupto5_5_2(Call& c);
nb::object create_categorical_attribute_binning_uxupto5_5_2(Call& c);
nb::object get_monitoring_data_old(Call& c);

} // namespace builder
