"""Description of the development sample, per sample type."""

from typing import Any, List, Optional

from ulmorex_analytics_utils.predictive_models.model_performance.sample_performance import (
    SampleType,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel


class ClassFrequency(BaseModel):
    """Count of one label class.  Values are kept as given (numpy counts too)."""

    label_class: Any = None
    number_of_observations: Any = None


class SampleDescription(BaseModel):
    """One sample type: row count, date range ("%Y-%m-%d" texts), label classes."""

    sample_type: SampleType
    number_of_observations: Any = None
    first_date: Optional[str] = None
    last_date: Optional[str] = None
    label_class_frequency: Optional[List[ClassFrequency]] = None
