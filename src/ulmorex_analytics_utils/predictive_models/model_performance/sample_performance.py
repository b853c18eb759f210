"""Metric values of one label and one sample type."""

from enum import StrEnum
from typing import Dict

from ulmorex_analytics_utils.utils.base_model import BaseModel


class PerformanceMetrics(StrEnum):
    """Performance metrics; members compare, hash and sort as their text values."""

    AUC = "AUC"
    GINI = "GINI"


class SampleType(StrEnum):
    """Sample types, looked up from the upper-cased sample names."""

    TRAIN = "TRAIN"
    VALID = "VALID"
    VALIDATION = "VALIDATION"
    TEST = "TEST"
    OOT = "OOT"
    HOLDOUT = "HOLDOUT"


class SamplePerformance(BaseModel):
    """``performance`` maps each evaluated metric to its value."""

    target: str
    sample: SampleType
    performance: Dict[PerformanceMetrics, float]
