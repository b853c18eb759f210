"""Performance record of a model."""

from typing import List

from pydantic import Field

from ulmorex_analytics_utils.predictive_models.model_performance.sample_performance import (
    PerformanceMetrics,
    SamplePerformance,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel


class PredictiveModelPerformance(BaseModel):
    """Metric values per label and sample type, and the metrics implemented."""

    sample_performance: List[SamplePerformance] = Field(default_factory=list)
    performance_metrics: List[PerformanceMetrics] = Field(default_factory=list)
