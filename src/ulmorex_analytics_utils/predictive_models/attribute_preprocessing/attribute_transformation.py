"""Transformation of one attribute by a formula."""

from typing import Optional

from ulmorex_analytics_utils.utils.base_model import BaseModel


class AttributeTransformation(BaseModel):
    """A formula applied to ``attribute``.

    In ``transformation`` a name in braces stands for that attribute's value,
    e.g. ``"{age} * {age}"``.  ``transformed_attribute_name`` names the new
    feature; None (or the attribute's own name) means the values are replaced
    in place.
    """

    attribute: str
    transformation: str
    transformed_attribute_name: Optional[str] = None
