"""Preprocessing of a model's attributes: transformations, binning, dummies.

At scoring time they apply in this order: transformation, binning, dummy
encoding.
"""

import math
from collections.abc import Mapping
from typing import Any, List

from pydantic import Field

from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinCategorical,
    AttributeBinning,
    AttributeBinNumerical,
    AttributeDataType,
    PredictiveModelBinName,
)
from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_transformation import (
    AttributeTransformation,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel


class PredictiveModelDummyEncodingSingleValue(BaseModel):
    """One dummy: 1 when the attribute equals ``value``.

    With ``use_for_undefined`` the dummy is also 1 for values that no other
    dummy of the attribute names.
    """

    value: Any
    encoded_feature_name: str
    use_for_undefined: bool = False


class PredictiveModelDummyEncoding(BaseModel):
    """Dummy encoding of one attribute into one 0/1 feature per dummy."""

    attribute: str
    encoding: List[PredictiveModelDummyEncodingSingleValue] = Field(default_factory=list)


def _is_sequence(value: Any) -> bool:
    return isinstance(value, (list, tuple))


def _border(attribute: str, border: Any) -> float:
    try:
        result = float(border)
    except (TypeError, ValueError):
        raise ValueError(
            f"Binning of attribute '{attribute}': border {border!r} is not a number."
        ) from None
    if math.isnan(result):
        raise ValueError(f"Binning of attribute '{attribute}': border NaN is not allowed.")
    return result


def _numerical_bins(attribute: str, bins: Any, bin_vals: Any) -> list:
    if len(bins) < 2:
        raise ValueError(
            f"Binning of attribute '{attribute}': a NUMERICAL binning needs at least "
            f"two borders in 'bins', got {len(bins)}."
        )
    if len(bin_vals) != len(bins) - 1:
        raise ValueError(
            f"Binning of attribute '{attribute}': {len(bins)} borders in 'bins' make "
            f"{len(bins) - 1} bins, but 'bin_vals' holds {len(bin_vals)} values."
        )
    borders = [_border(attribute, b) for b in bins]
    for lower, upper in zip(borders, borders[1:]):
        if not lower < upper:
            raise ValueError(
                f"Binning of attribute '{attribute}': borders in 'bins' must be strictly "
                f"ascending, got {lower!r} before {upper!r}."
            )
    return [
        AttributeBinNumerical(id=i + 2, lower_bound=lower, upper_bound=upper, value=value)
        for i, (lower, upper, value) in enumerate(zip(borders, borders[1:], bin_vals))
    ]


def _categorical_bins(attribute: str, bins: Any, bin_vals: Any) -> list:
    if len(bin_vals) != len(bins):
        raise ValueError(
            f"Binning of attribute '{attribute}': 'bins' holds {len(bins)} groups of "
            f"categories, but 'bin_vals' holds {len(bin_vals)} values."
        )
    result = []
    for i, (group, value) in enumerate(zip(bins, bin_vals)):
        if not _is_sequence(group):
            raise ValueError(
                f"Binning of attribute '{attribute}': each group in 'bins' of a "
                f"CATEGORICAL binning must be a list of categories, got {group!r}."
            )
        result.append(AttributeBinCategorical(id=i + 2, categories=list(group), value=value))
    return result


def _binning_from_definition(attribute: Any, definition: Any) -> AttributeBinning:
    if not isinstance(definition, Mapping):
        raise ValueError(
            f"Binning of attribute '{attribute}' must be a mapping, got "
            f"{type(definition).__name__}."
        )
    for key in ("dtype", "bins", "bin_vals"):
        if key not in definition:
            raise ValueError(f"Binning of attribute '{attribute}' lacks the key '{key}'.")
    try:
        dtype = AttributeDataType(definition["dtype"])
    except ValueError:
        raise ValueError(
            f"Binning of attribute '{attribute}': unknown dtype {definition['dtype']!r}; "
            f"expected one of {[m.value for m in AttributeDataType]}."
        ) from None
    bins, bin_vals = definition["bins"], definition["bin_vals"]
    for key, value in (("bins", bins), ("bin_vals", bin_vals)):
        if not _is_sequence(value):
            raise ValueError(
                f"Binning of attribute '{attribute}': '{key}' must be a list, got "
                f"{type(value).__name__}."
            )
    if dtype == AttributeDataType.NUMERICAL:
        regular = _numerical_bins(attribute, bins, bin_vals)
        null_bin = AttributeBinNumerical(
            id=1, name=PredictiveModelBinName.NULL, value=definition.get("null_val")
        )
    else:
        regular = _categorical_bins(attribute, bins, bin_vals)
        null_bin = AttributeBinCategorical(
            id=1, name=PredictiveModelBinName.NULL, value=definition.get("null_val")
        )
    return AttributeBinning(
        attribute=attribute,
        attribute_data_type=dtype,
        attribute_binning=regular + [null_bin],
        binned_attribute_name=definition.get("binned_attribute_name"),
    )


class AttributePreprocessing(BaseModel):
    transformations: List[AttributeTransformation] = Field(default_factory=list)
    binning: List[AttributeBinning] = Field(default_factory=list)
    dummy_encoding: List[PredictiveModelDummyEncoding] = Field(default_factory=list)

    @classmethod
    def add_attribute_binning(cls, attributes_binning: Mapping) -> List[AttributeBinning]:
        """Convert an attribute binning mapping into a new list of records.

        ``attributes_binning`` maps an attribute name to its definition:

        - ``"dtype"``: ``"NUMERICAL"`` or ``"CATEGORICAL"``;
        - ``"bins"``: NUMERICAL: ascending borders (infinities allowed), n + 1
          borders for n bins; CATEGORICAL: one list of categories per bin;
        - ``"bin_vals"``: the value encoding each bin, in bin order;
        - ``"null_val"`` (optional): the value encoding a missing value;
        - ``"binned_attribute_name"`` (optional): the binned feature's name.

        Other keys are ignored.  Each attribute gives one ``AttributeBinning``
        whose bins are the regular bins (ids from 2; numerical bounds as
        floats) followed by the null bin (id 1, name NULL, value ``null_val``).
        A definition that cannot be converted raises ``ValueError``.
        """
        if not isinstance(attributes_binning, Mapping):
            raise TypeError(
                "attributes_binning must be a mapping from attribute name to its "
                f"binning definition, got {type(attributes_binning).__name__}."
            )
        return [
            _binning_from_definition(attribute, definition)
            for attribute, definition in attributes_binning.items()
        ]
