// Sample description, performance metrics and model images.
#include "builder/builder.hpp"

namespace builder {

nb::object _get_data_sample_description(Call&) { not_built("_get_data_sample_description"); }
nb::object _evaluate_auc(Call&) { not_built("_evaluate_auc"); }
nb::object _evaluate_gini(Call&) { not_built("_evaluate_gini"); }
nb::object _get_predictive_model_performance(Call&) { not_built("_get_predictive_model_performance"); }
nb::object _generate_sample_type_column_name(Call&) { not_built("_generate_sample_type_column_name"); }
nb::object _get_sample_metadata(Call&) { not_built("_get_sample_metadata"); }
nb::object _generate_images(Call&) { not_built("_generate_images"); }

} // namespace builder
