// Feature-name lineage, attribute detection and preprocessing input conversion.
#include "builder/builder.hpp"

namespace builder {

nb::object automated_attribute_detection(Call&) { not_built("automated_attribute_detection"); }
nb::object _prepare_attribute_binning(Call&) { not_built("_prepare_attribute_binning"); }
nb::object _validate_binning_defined_for_valid_attributes(Call&) { not_built("_validate_binning_defined_for_valid_attributes"); }
nb::object _prepare_attribute_preprocessing(Call&) { not_built("_prepare_attribute_preprocessing"); }
nb::object _prepare_binning(Call&) { not_built("_prepare_binning"); }
nb::object _format_transformations(Call&) { not_built("_format_transformations"); }
nb::object _format_dummy_encoding(Call&) { not_built("_format_dummy_encoding"); }
nb::object _validate_feature_names(Call&) { not_built("_validate_feature_names"); }
nb::object _get_feature_names_in(Call&) { not_built("_get_feature_names_in"); }

} // namespace builder
