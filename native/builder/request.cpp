// build, the request record, the package and its zip; kind, name, date and
// label; feature-name lineage; preprocessing input conversion.
#include "builder/builder.hpp"

namespace builder {

nb::object prepare_predictive_model_data(Call&) { not_built("prepare_predictive_model_data"); }
nb::object _get_model_type(Call&) { not_built("_get_model_type"); }
nb::object _validate_xgboost_model(Call&) { not_built("_validate_xgboost_model"); }
nb::object _validate_model_type(Call&) { not_built("_validate_model_type"); }
nb::object _validate_model_created_value(Call&) { not_built("_validate_model_created_value"); }
nb::object _prepare_attribute_binning(Call&) { not_built("_prepare_attribute_binning"); }
nb::object _validate_binning_defined_for_valid_attributes(Call&) { not_built("_validate_binning_defined_for_valid_attributes"); }
nb::object _build_predictive_model(Call&) { not_built("_build_predictive_model"); }
nb::object build(Call&) { not_built("build"); }
nb::object automated_attribute_detection(Call&) { not_built("automated_attribute_detection"); }
nb::object _prepare_attribute_preprocessing(Call&) { not_built("_prepare_attribute_preprocessing"); }
nb::object _prepare_binning(Call&) { not_built("_prepare_binning"); }
nb::object _format_transformations(Call&) { not_built("_format_transformations"); }
nb::object _format_dummy_encoding(Call&) { not_built("_format_dummy_encoding"); }
nb::object _generate_model_name(Call&) { not_built("_generate_model_name"); }
nb::object _validate_model_name(Call&) { not_built("_validate_model_name"); }
nb::object _validate_feature_names(Call&) { not_built("_validate_feature_names"); }
nb::object _get_feature_names_in(Call&) { not_built("_get_feature_names_in"); }
nb::object _validate_label_name(Call&) { not_built("_validate_label_name"); }
nb::object _detect_target_name(Call&) { not_built("_detect_target_name"); }
nb::object save_model_to_zip(Call&) { not_built("save_model_to_zip"); }

} // namespace builder
