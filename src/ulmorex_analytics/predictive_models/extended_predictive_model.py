"""The model-import package and its zip file.

Zip layout (``get_content().save_to_zip()``):

- ``package.json``: UTF-8 JSON document of the whole package, an object with
  ``"format": "ulmorex-model-package"``, ``"format_version": 1`` and
  ``"package"``, the package's fields by name.  Values are made JSON-safe,
  never by pickling:

  - records -> objects of their fields; enum members -> their values;
  - mappings whose keys are all text (or enum members with text values) ->
    objects;
  - any other mapping (a key that is a number, a boolean, None, or anything
    else that is not text) -> ``{"__key_value_pairs__": [[key, value], ...]}``,
    each key made JSON-safe like a value, so that 1 and "1", None and "null",
    2.5 and "2.5", True and "true" stay apart.  ``read_package_zip`` turns
    such an object back into a mapping: keys that are numbers, booleans, None
    or text come back as they went in, a list-valued key (from a tuple or a
    set) as a tuple, any other key in its JSON-safe form.  A mapping holding
    the key ``"__key_value_pairs__"`` itself is written in the same form.
    Two keys of one mapping whose JSON-safe forms are equal (an enum member
    and its value, ``inf`` and ``"inf"``, a date and its ISO text) cannot be
    told apart: writing the package raises ``ValueError`` naming the
    mapping's path and the two keys, and nothing is lost silently;
  - lists, tuples, sets, numpy arrays, pandas/polars series -> lists;
  - numpy scalars -> Python numbers; pandas/polars frames -> an object of
    column lists;
  - finite floats stay numbers; +inf, -inf and NaN become the texts "inf",
    "-inf" and "nan";
  - dates and times -> ISO 8601 texts; bytes -> base64 texts;
  - anything else -> its ``str()``.

  An attached image's ``image`` field holds the name of its file inside the
  zip instead of its content.
- ``images/<filename>``: one file per attached image, its content as given
  (text is written as UTF-8).  A file name is reduced to its last path
  component, a NUL character in it (which zip entry names cannot hold) is
  replaced by "_", and repeated names get a numeric suffix.

``read_package_zip`` reads such a zip back.
"""

import base64
import datetime
import enum
import io
import json
import math
import zipfile
from collections.abc import Mapping
from pathlib import Path, PurePosixPath
from typing import Any, Dict, List, Optional, Union

import pydantic
from pydantic import Field

from ulmorex_analytics_utils.predictive_models.attribute_preprocessing.attribute_preprocessing import (
    AttributePreprocessing,
)
from ulmorex_analytics_utils.predictive_models.extended_predictive_model import (
    PredictiveModelType,
)
from ulmorex_analytics_utils.predictive_models.model_description.model_description import (
    AttachedImage,
    PredictiveModelDescription,
)
from ulmorex_analytics_utils.predictive_models.model_monitoring.model_monitoring import (
    PredictiveModelMonitoring,
)
from ulmorex_analytics_utils.predictive_models.model_performance.model_performance import (
    PredictiveModelPerformance,
)
from ulmorex_analytics_utils.utils.base_model import BaseModel

PACKAGE_DOCUMENT = "package.json"
IMAGES_FOLDER = "images/"
FORMAT_NAME = "ulmorex-model-package"
FORMAT_VERSION = 1


def _float(value: float) -> Union[float, str]:
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


PAIRS_MARKER = "__key_value_pairs__"


def to_jsonable(value: Any, path: str = "package") -> Any:
    """Turn ``value`` into plain JSON data (see the module docstring).

    ``path`` names ``value`` in the error raised for keys that collide.
    """
    if isinstance(value, enum.Enum):
        return to_jsonable(value.value, path)
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return _float(float(value))
    if isinstance(value, pydantic.BaseModel):
        return {name: to_jsonable(getattr(value, name), f"{path}.{name}") for name in type(value).model_fields}
    if isinstance(value, Mapping):
        return _mapping(list(value.items()), path)
    if isinstance(value, (list, tuple)):
        return [to_jsonable(v, f"{path}[{i}]") for i, v in enumerate(value)]
    if isinstance(value, (set, frozenset)):
        return sorted((to_jsonable(v, path) for v in value), key=repr)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    module = type(value).__module__.split(".")[0]
    if module in ("pandas", "polars") and type(value).__name__ == "DataFrame":
        return _mapping([(c, list(value[c])) for c in value.columns], path)
    if module in ("numpy", "pandas", "polars"):
        for method in ("tolist", "to_list"):
            convert = getattr(value, method, None)
            if callable(convert):
                return to_jsonable(convert(), path)
    return str(value)


def _is_text_key(key: Any) -> bool:
    return isinstance(key, str) or (isinstance(key, enum.Enum) and isinstance(key.value, str))


def _mapping(items: List[Any], path: str) -> Any:
    """A mapping as a JSON object, or as marked key/value pairs when its keys are not all text."""
    as_object = all(_is_text_key(k) for k, _ in items) and not any(isinstance(k, str) and k == PAIRS_MARKER for k, _ in items)
    written: Dict[str, Any] = {}
    result = []
    for key, item in items:
        converted = to_jsonable(key, path)
        seen = json.dumps(converted, sort_keys=True)
        if seen in written:
            raise ValueError(
                f"Cannot write the package: the keys {written[seen]!r} and {key!r} of the mapping at "
                f"{path} both become {converted!r} in the zip."
            )
        written[seen] = key
        result.append((converted, to_jsonable(item, f"{path}[{key!r}]")))
    if as_object:
        return dict(result)
    return {PAIRS_MARKER: [[k, v] for k, v in result]}


def _hashable(key: Any) -> Any:
    if isinstance(key, list):
        return tuple(_hashable(k) for k in key)
    if isinstance(key, dict):
        return tuple((k, _hashable(v)) for k, v in key.items())
    return key


def _read_object(document: Dict[str, Any]) -> Any:
    pairs = document.get(PAIRS_MARKER) if len(document) == 1 else None
    if isinstance(pairs, list) and all(isinstance(p, list) and len(p) == 2 for p in pairs):
        return {_hashable(k): v for k, v in pairs}
    return document


class PackageContent:
    """Snapshot of a package: its JSON document and its image files."""

    def __init__(self, document: Dict[str, Any], images: Dict[str, Any]):
        self.document = document
        self.images = images

    def save_to_zip(self) -> io.BytesIO:
        """Write the zip (layout in the module docstring); the buffer is rewound."""
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(
                PACKAGE_DOCUMENT,
                json.dumps(self.document, indent=2, allow_nan=False, ensure_ascii=False),
            )
            for path, content in self.images.items():
                if isinstance(content, str):
                    content = content.encode("utf-8")
                elif not isinstance(content, (bytes, bytearray)):
                    content = str(content).encode("utf-8")
                archive.writestr(path, bytes(content))
        buffer.seek(0)
        return buffer


def _image_path(filename: Any, taken: set) -> str:
    # zipfile cuts an entry name at a NUL, so two such names would collide.
    name = PurePosixPath(str(filename).replace("\\", "/").replace("\x00", "_")).name
    if name in ("", ".", ".."):
        name = "image"
    stem, dot, suffix = name.partition(".")
    candidate, n = name, 1
    while IMAGES_FOLDER + candidate in taken:
        candidate = f"{stem}_{n}{dot}{suffix}"
        n += 1
    return IMAGES_FOLDER + candidate


class ExtendedPredictiveModel(BaseModel):
    """Model-import package.

    ``external_model`` is the model dump (a dictionary kept as given) or, for
    a scorecard, a ``ModelExpertScore``.
    """

    external_model: Any = None
    predictive_model_type: Optional[PredictiveModelType] = None
    attributes: Optional[List[str]] = None
    target: Optional[str] = None
    target_class: Optional[str] = None
    attribute_preprocessing: AttributePreprocessing = Field(default_factory=AttributePreprocessing)
    description: Optional[PredictiveModelDescription] = None
    performance: Optional[PredictiveModelPerformance] = None
    monitoring: Optional[PredictiveModelMonitoring] = None

    def get_content(self) -> PackageContent:
        """Snapshot the package as its JSON document and image files."""
        images: Dict[str, Any] = {}
        package = to_jsonable(self)
        if self.description is not None and self.description.attached_images:
            attached: List[AttachedImage] = self.description.attached_images
            for image, entry in zip(attached, package["description"]["attached_images"]):
                path = _image_path(image.filename, set(images))
                images[path] = image.image
                entry["image"] = path
        document = {"format": FORMAT_NAME, "format_version": FORMAT_VERSION, "package": package}
        return PackageContent(document, images)


def read_package_zip(source: Union[str, Path, bytes, bytearray, io.IOBase]) -> Dict[str, Any]:
    """Read a package zip from a path, its bytes or a binary file object.

    Returns ``{"document": <the parsed package.json>, "images": {<path in the
    zip>: <bytes>}}``; mappings written as key/value pairs come back as
    mappings (see the module docstring).
    """
    if isinstance(source, (bytes, bytearray)):
        source = io.BytesIO(bytes(source))
    with zipfile.ZipFile(source) as archive:
        document = json.loads(archive.read(PACKAGE_DOCUMENT).decode("utf-8"), object_hook=_read_object)
        images = {
            name: archive.read(name)
            for name in archive.namelist()
            if name.startswith(IMAGES_FOLDER) and not name.endswith("/")
        }
    return {"document": document, "images": images}
