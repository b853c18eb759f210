// Model dumps and the random-forest state encoding.
#include "builder/builder.hpp"

namespace builder {

nb::object _get_dumped_model(Call&) { not_built("_get_dumped_model"); }
nb::object logreg_model_dump(Call&) { not_built("logreg_model_dump"); }
nb::object xgb_model_dump(Call&) { not_built("xgb_model_dump"); }
nb::object cox_ph_fitter_model_dump(Call&) { not_built("cox_ph_fitter_model_dump"); }
nb::object expert_score_model_dump(Call&) { not_built("expert_score_model_dump"); }
nb::object random_forest_model_dump(Call&) { not_built("random_forest_model_dump"); }
nb::object pmml_model_dump(Call&) { not_built("pmml_model_dump"); }
nb::object _random_forest_to_dict(Call&) { not_built("_random_forest_to_dict"); }
nb::object _decision_tree_to_dict(Call&) { not_built("_decision_tree_to_dict"); }
nb::object _tree_to_dict(Call&) { not_built("_tree_to_dict"); }
nb::object _get_structured_nparray_types(Call&) { not_built("_get_structured_nparray_types"); }

} // namespace builder
