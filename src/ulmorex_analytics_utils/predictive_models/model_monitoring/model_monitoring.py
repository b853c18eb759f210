"""Monitoring binnings of a model's attributes and of its output."""

from typing import List, Optional

from pydantic import Field

from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_binning import (
    AttributeBinning,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel


class PredictiveModelMonitoring(BaseModel):
    binning: List[AttributeBinning] = Field(default_factory=list)
    predictive_model_output_binning: Optional[AttributeBinning] = None
