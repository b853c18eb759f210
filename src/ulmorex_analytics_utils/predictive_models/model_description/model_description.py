"""Description of a model: name, development sample, notes, images."""

from typing import Any, Dict, List, Optional

from pydantic import Field

from ulmorex_analytics_utils.predictive_models.model_description.sample_decription import (
    SampleDescription,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel


class AttachedImage(BaseModel):
    """An image attached to the description; ``image`` is its content (bytes or text)."""

    filename: str
    type: str
    image: Any


class PredictiveModelDescription(BaseModel):
    """Description of a model.

    ``predictive_model_created`` is kept as given (normally a ``datetime.date``).
    Hyperparameters and notes may hold library values and are kept as given.
    """

    predictive_model_name: Optional[str] = None
    sample_metadata: Optional[List[SampleDescription]] = None
    attribute_description: Optional[Dict[str, Any]] = None
    hyperparameters: Optional[Dict[str, Any]] = None
    number_of_trainable_parameters: Optional[int] = None
    general_notes: Optional[Dict[str, Any]] = None
    predictive_model_created: Any = None
    attached_images: List[AttachedImage] = Field(default_factory=list)
