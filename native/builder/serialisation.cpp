// Model dumps, random-forest state encoding, scorecard import and bins.
#include "builder/builder.hpp"

namespace builder {

nb::object _add_intercept_indicator_column(Call&) { not_built("_add_intercept_indicator_column"); }
nb::object get_unique_values_from_df_col(Call&) { not_built("get_unique_values_from_df_col"); }
nb::object prepare_binning_categorical(Call&) { not_built("prepare_binning_categorical"); }
nb::object prepare_binning_numerical(Call&) { not_built("prepare_binning_numerical"); }
nb::object create_model_from_data_frame(Call&) { not_built("create_model_from_data_frame"); }
nb::object create_model_from_csv(Call&) { not_built("create_model_from_csv"); }
nb::object _get_dumped_model(Call&) { not_built("_get_dumped_model"); }
nb::object logreg_model_dump(Call&) { not_built("logreg_model_dump"); }
nb::object xgb_model_dump(Call&) { not_built("xgb_model_dump"); }
nb::object cox_ph_fitter_model_dump(Call&) { not_built("cox_ph_fitter_model_dump"); }
nb::object _get_unique_values_from_df_col(Call&) { not_built("_get_unique_values_from_df_col"); }
nb::object expert_score_model_dump(Call&) { not_built("expert_score_model_dump"); }
nb::object random_forest_model_dump(Call&) { not_built("random_forest_model_dump"); }
nb::object pmml_model_dump(Call&) { not_built("pmml_model_dump"); }
nb::object _random_forest_to_dict(Call&) { not_built("_random_forest_to_dict"); }
nb::object _decision_tree_to_dict(Call&) { not_built("_decision_tree_to_dict"); }
nb::object _tree_to_dict(Call&) { not_built("_tree_to_dict"); }
nb::object _get_structured_nparray_types(Call&) { not_built("_get_structured_nparray_types"); }

} // namespace builder
