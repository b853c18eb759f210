"""PMML model record: the document text and the names read from it.

The document is parsed with ``xml.etree.ElementTree``.  Documents with a
DOCTYPE or ENTITY declaration are refused, so no DTD or external entity is
ever fetched or expanded.  Tags are matched by local name, whatever namespace
(e.g. ``http://www.dmg.org/PMML-4_4``) the document uses.  Names come from
the first ``MiningSchema`` in document order (the top-level model's).
"""

import re
import xml.etree.ElementTree as ET
from typing import List, Optional, Tuple

from pydantic import model_validator

from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel

_DECLARATION = re.compile(r"<!\s*(DOCTYPE|ENTITY)\b", re.IGNORECASE)
_TARGET_USAGE = ("target", "predicted")


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _parse(document: str) -> ET.Element:
    if _DECLARATION.search(document):
        raise ValueError(
            "PMML document contains a DOCTYPE or ENTITY declaration; such documents "
            "are refused so that no DTD or entity is loaded or expanded."
        )
    try:
        return ET.fromstring(document)
    except ET.ParseError as error:
        raise ValueError(f"PMML document is not well-formed XML: {error}") from None


def _mining_fields(document: str) -> List[Tuple[Optional[str], str]]:
    """(name, usageType) of each MiningField of the first MiningSchema."""
    root = _parse(document)
    for element in root.iter():
        if _local(element.tag) == "MiningSchema":
            return [
                (field.get("name"), field.get("usageType", "active"))
                for field in element
                if _local(field.tag) == "MiningField"
            ]
    return []


class ModelPMML(BaseModel):
    """``feature_names``: the active MiningFields (usageType "active" or
    absent) in document order, or None when there are none.  It is read from
    the document at construction unless given.
    """

    pmml_model: str
    type: PredictiveModelType = PredictiveModelType.PMML
    feature_names: Optional[List[str]] = None

    @model_validator(mode="after")
    def _read_feature_names(self) -> "ModelPMML":
        fields = _mining_fields(self.pmml_model)
        if self.feature_names is None:
            names = [name for name, usage in fields if usage == "active" and name is not None]
            self.feature_names = names or None
        return self

    def _get_target_name(self) -> Optional[str]:
        """Name of the first MiningField used as "target" or "predicted", or None."""
        for name, usage in _mining_fields(self.pmml_model):
            if usage in _TARGET_USAGE:
                return name
        return None
