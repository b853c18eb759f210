// Expert scorecard import: table validation, the scorecard record and its bins.
#include "builder/builder.hpp"

namespace builder {

nb::object _add_intercept_indicator_column(Call&) { not_built("_add_intercept_indicator_column"); }
nb::object get_unique_values_from_df_col(Call&) { not_built("get_unique_values_from_df_col"); }
nb::object prepare_binning_categorical(Call&) { not_built("prepare_binning_categorical"); }
nb::object prepare_binning_numerical(Call&) { not_built("prepare_binning_numerical"); }
nb::object create_model_from_data_frame(Call&) { not_built("create_model_from_data_frame"); }
nb::object create_model_from_csv(Call&) { not_built("create_model_from_csv"); }
nb::object _get_unique_values_from_df_col(Call&) { not_built("_get_unique_values_from_df_col"); }

} // namespace builder
