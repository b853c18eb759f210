"""Expert scorecard model record."""

from typing import Any, List, Optional, Tuple

from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel

# Upper-case texts that stand for an infinite bin border in a scorecard table.
_MINUS_INFINITY = ["-INF", "-INFINITY", "MINUS_INFINITY"]
_PLUS_INFINITY = ["INF", "+INF", "INFINITY", "+INFINITY", "PLUS_INFINITY"]


class ModelExpertScore(BaseModel):
    """A scorecard: its attributes and its intercept (None when it has none).

    The bins and their scores live in the package's attribute preprocessing.
    """

    type: PredictiveModelType = PredictiveModelType.EXPERT_SCORE
    feature_names: List[str]
    intercept: Any = None
    intercept_name: Optional[str] = None

    @classmethod
    def get_allowed_infinity_representation(cls) -> Tuple[List[str], List[str]]:
        """Return (minus-infinity texts, plus-infinity texts), all upper case.

        New lists on every call, so a caller may change them freely.
        """
        return list(_MINUS_INFINITY), list(_PLUS_INFINITY)
