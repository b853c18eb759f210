"""Common base class of the data-model records.

Records hold what the model builder hands them: numpy scalars, infinities,
library objects inside model dumps.  Fields declared as ``Any`` keep such values
exactly as given; only fields with a concrete type are validated.
"""

import pydantic


class BaseModel(pydantic.BaseModel):
    """pydantic v2 record base shared by every record of the data model.

    - ``arbitrary_types_allowed``: library objects may sit in typed fields.
    - ``extra="forbid"``: a misspelt keyword fails loudly instead of being
      dropped silently.
    - ``protected_namespaces=()``: fields such as ``model_type`` are ordinary
      field names here.
    - Assignment after construction is allowed and not re-validated, so a value
      assigned later is stored as it is.
    """

    model_config = pydantic.ConfigDict(
        arbitrary_types_allowed=True,
        extra="forbid",
        protected_namespaces=(),
    )
