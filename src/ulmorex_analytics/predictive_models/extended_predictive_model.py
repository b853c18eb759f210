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
    2.5 and "2.5", True and "true" stay apart.  A key that is +inf, -inf or
    NaN (alone or inside a tuple key) is written as ``{"__float__": "inf"}``
    (``"-inf"``, ``"nan"``), so that it is not mistaken for the text.
    ``read_package_zip`` turns such an object back into a mapping: keys that
    are numbers (non-finite floats included), booleans, None or text come
    back as they went in, a list-valued key (from a tuple or a set) as a
    tuple, any other key in its JSON-safe form.  A mapping holding the key
    ``"__key_value_pairs__"`` itself is written in the same form.  Two keys
    of one mapping whose JSON-safe forms are equal (an enum member and its
    value, bytes and their base64 text, a date and its ISO text) cannot be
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
- ``images/<filename>``: one file per attached image, its content as given:
  text is written as UTF-8, anything bytes-like (bytes, bytearray,
  memoryview, an array: the buffer protocol) as its bytes, anything else as
  the UTF-8 text of its ``str()``.  A file name is reduced to its last path
  component, a NUL character in it (which zip entry names cannot hold) is
  replaced by "_", and repeated names get a numeric suffix.

``read_package_zip`` reads such a zip back, decompressing each member in
chunks and refusing a member (or a whole zip) that inflates to more than its
limit, whatever the zip's headers claim.
"""

import base64
import datetime
import enum
import io
import json
import math
import zipfile
from collections.abc import Buffer, Mapping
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
FLOAT_MARKER = "__float__"
_NON_FINITE = ("inf", "-inf", "nan")

# Defaults of read_package_zip's limits, set from the largest package built
# for measuring them: a random forest of 100 fully grown trees on 100 000 rows
# (3.1 million nodes) has a package.json of 1.88 GB (83 MB in the zip), read
# back in about 20 s at a peak of 5.9 GB. The total leaves room for images.
DEFAULT_MAX_MEMBER_SIZE = 2_000_000_000
DEFAULT_MAX_TOTAL_SIZE = 2_500_000_000
_READ_CHUNK = 1024**2


def to_jsonable(value: Any, path: str = "package", *, key: bool = False) -> Any:
    """Turn ``value`` into plain JSON data (see the module docstring).

    ``path`` names ``value`` in the error raised for keys that collide;
    ``key`` is true for a mapping's key, whose non-finite floats are marked.
    """
    if isinstance(value, enum.Enum):
        return to_jsonable(value.value, path, key=key)
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        converted = _float(float(value))
        return {FLOAT_MARKER: converted} if key and isinstance(converted, str) else converted
    if isinstance(value, pydantic.BaseModel):
        return {name: to_jsonable(getattr(value, name), f"{path}.{name}") for name in type(value).model_fields}
    if isinstance(value, Mapping):
        return _mapping(list(value.items()), path)
    if isinstance(value, (list, tuple)):
        return [to_jsonable(v, f"{path}[{i}]", key=key) for i, v in enumerate(value)]
    if isinstance(value, (set, frozenset)):
        return sorted((to_jsonable(v, path, key=key) for v in value), key=repr)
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
                return to_jsonable(convert(), path, key=key)
    return str(value)


def _is_text_key(key: Any) -> bool:
    return isinstance(key, str) or (isinstance(key, enum.Enum) and isinstance(key.value, str))


def _mapping(items: List[Any], path: str) -> Any:
    """A mapping as a JSON object, or as marked key/value pairs when its keys are not all text."""
    as_object = all(_is_text_key(k) for k, _ in items) and not any(isinstance(k, str) and k == PAIRS_MARKER for k, _ in items)
    written: Dict[str, Any] = {}
    result = []
    for key, item in items:
        converted = to_jsonable(key, path, key=True)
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
    if isinstance(key, dict) and len(key) == 1 and key.get(FLOAT_MARKER) in _NON_FINITE:
        return float(key[FLOAT_MARKER])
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
                elif isinstance(content, Buffer):
                    content = memoryview(content).tobytes()
                else:
                    content = str(content).encode("utf-8")
                archive.writestr(path, content)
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


def _read_member(archive: zipfile.ZipFile, name: str, limit: int, total: int, used: int) -> bytes:
    """The bytes of one member, inflated in chunks and refused past ``limit``, or past
    ``total`` with the ``used`` bytes of the members read before it."""

    def refuse(size: int) -> None:
        if size > limit:
            raise ValueError(
                f"The member {name!r} of the package zip inflates to more than {limit} bytes "
                f"(max_member_size); pass a larger max_member_size to read it."
            )
        if used + size > total:
            raise ValueError(
                f"The members of the package zip inflate to more than {total} bytes in total "
                f"(max_total_size) with the member {name!r}; pass a larger max_total_size to read it."
            )

    info = archive.getinfo(name)
    refuse(info.file_size)  # the header's claim, checked before any work
    most = min(limit, total - used)
    content = io.BytesIO()
    with archive.open(info) as member:
        # At most one byte past the limit is inflated, whatever the header claims.
        while chunk := member.read(min(_READ_CHUNK, most - content.tell() + 1)):
            content.write(chunk)
            refuse(content.tell())
    return content.getvalue()


def read_package_zip(
    source: Union[str, Path, bytes, bytearray, io.IOBase],
    *,
    max_member_size: int = DEFAULT_MAX_MEMBER_SIZE,
    max_total_size: int = DEFAULT_MAX_TOTAL_SIZE,
) -> Dict[str, Any]:
    """Read a package zip from a path, its bytes or a binary file object.

    Parameters
    ----------
    source : str, Path, bytes, bytearray or binary file object
        The zip file, or its content.
    max_member_size : int, default 2_000_000_000 (2 GB)
        Most bytes one member (``package.json`` or an image) may inflate to.
        The default holds the largest packages measured (a random forest of
        3 million nodes has a package.json of 1.9 GB); raise it to read a
        larger one.
    max_total_size : int, default 2_500_000_000 (2.5 GB)
        Most bytes all the members read may inflate to together.

    Returns
    -------
    dict
        ``{"document": <the parsed package.json>, "images": {<path in the
        zip>: <bytes>}}``.  Mappings written as key/value pairs come back as
        mappings, their keys as they went in (see the module docstring).

    Raises
    ------
    ValueError
        A member inflates to more than ``max_member_size``, or the members
        to more than ``max_total_size`` together; the message names the
        member.  Members are inflated in chunks, so a limit holds whatever
        the zip's headers claim.
    KeyError
        The zip holds no ``package.json``.
    zipfile.BadZipFile
        ``source`` is not a zip, or a member's content does not match its
        header.
    """
    if isinstance(source, (bytes, bytearray)):
        source = io.BytesIO(bytes(source))
    with zipfile.ZipFile(source) as archive:
        raw = _read_member(archive, PACKAGE_DOCUMENT, max_member_size, max_total_size, 0)
        used = len(raw)
        document = json.loads(raw.decode("utf-8"), object_hook=_read_object)
        del raw
        images = {}
        for name in archive.namelist():
            if name.startswith(IMAGES_FOLDER) and not name.endswith("/"):
                images[name] = _read_member(archive, name, max_member_size, max_total_size, used)
                used += len(images[name])
    return {"document": document, "images": images}
