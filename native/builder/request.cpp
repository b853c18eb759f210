// build, the request record, the package and its zip; model kind, name,
// creation date and PMML label.
#include "builder/builder.hpp"

namespace builder {

nb::object prepare_predictive_model_data(Call&) { not_built("prepare_predictive_model_data"); }
nb::object _get_model_type(Call&) { not_built("_get_model_type"); }
nb::object _validate_xgboost_model(Call&) { not_built("_validate_xgboost_model"); }
nb::object _validate_model_type(Call&) { not_built("_validate_model_type"); }
nb::object _validate_model_created_value(Call&) { not_built("_validate_model_created_value"); }
nb::object _build_predictive_model(Call&) { not_built("_build_predictive_model"); }
nb::object build(Call&) { not_built("build"); }
nb::object _generate_model_name(Call&) { not_built("_generate_model_name"); }
nb::object _validate_model_name(Call&) { not_built("_validate_model_name"); }
nb::object _validate_label_name(Call&) { not_built("_validate_label_name"); }
nb::object _detect_target_name(Call&) { not_built("_detect_target_name"); }
nb::object save_model_to_zip(Call&) { not_built("save_model_to_zip"); }

} // namespace builder
