// Monitoring binnings and their bin statistics.
#include "builder/builder.hpp"

namespace builder {

nb::object get_monitoring_data(Call&) { not_built("get_monitoring_data"); }
nb::object create_numerical_attribute_binning(Call&) { not_built("create_numerical_attribute_binning"); }
nb::object create_categorical_attribute_binning(Call&) { not_built("create_categorical_attribute_binning"); }
nb::object _get_numerical_bin_frequency_and_target_rate(Call&) { not_built("_get_numerical_bin_frequency_and_target_rate"); }
nb::object _get_categorical_bin_frequency_and_target_rate(Call&) { not_built("_get_categorical_bin_frequency_and_target_rate"); }
nb::object create_numerical_attribute_binning_uxupto5_5_2(Call&) { not_built("create_numerical_attribute_binning_uxupto5_5_2"); }
nb::object create_categorical_attribute_binning_uxupto5_5_2(Call&) { not_built("create_categorical_attribute_binning_uxupto5_5_2"); }
nb::object get_monitoring_data_old(Call&) { not_built("get_monitoring_data_old"); }

} // namespace builder
