"""Binning of one attribute: its bins and their enumerations.

Bin ids: 0 is the default bin, 1 the null bin, regular bins count from 2.
"""

from enum import StrEnum
from typing import Any, List, Optional, Union

from pydantic import Field

from ulmorex_analytics_utils.utils.base_model import BaseModel


class AttributeDataType(StrEnum):
    NUMERICAL = "NUMERICAL"
    CATEGORICAL = "CATEGORICAL"


class PredictiveModelBinName(StrEnum):
    """Names of a scorecard's special bins."""

    SYSTEM_DEFAULT = "SYSTEM_DEFAULT"
    DEFINED_DEFAULT = "DEFINED_DEFAULT"
    NULL = "NULL"


# Bounds, statistics and scores are kept exactly as given (numpy scalars,
# infinities, None), hence ``Any``.


class AttributeBinNumerical(BaseModel):
    """Interval bin (lower_bound, upper_bound]; special bins leave both None.

    Monitoring bins carry ``frequency`` and ``target_rate``, scorecard bins a
    ``value`` (the score).
    """

    id: Optional[int] = None
    name: Optional[Union[PredictiveModelBinName, str]] = None
    lower_bound: Any = None
    upper_bound: Any = None
    frequency: Any = None
    target_rate: Any = None
    value: Any = None


class AttributeBinCategorical(BaseModel):
    """Bin of a group of categories; special bins may leave ``categories`` None."""

    id: Optional[int] = None
    name: Optional[Union[PredictiveModelBinName, str]] = None
    categories: Optional[List[Any]] = None
    frequency: Any = None
    target_rate: Any = None
    value: Any = None


class AttributeBinning(BaseModel):
    """All bins of one attribute.

    ``binned_attribute_name`` is the feature the binned values are published
    under; None means the attribute keeps its own name.
    """

    attribute: str
    attribute_data_type: AttributeDataType
    attribute_binning: List[Union[AttributeBinNumerical, AttributeBinCategorical]] = Field(
        default_factory=list
    )
    binned_attribute_name: Optional[str] = None
