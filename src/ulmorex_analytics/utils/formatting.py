"""Text of numbers in bin names."""

import math
from typing import Any

_SIGNIFICANT_DIGITS = 4


def get_number_formatting(edge: Any) -> str:
    """Return the text of a bin edge.

    - minus and plus infinity: "-inf" and "inf"; NaN: "nan";
    - integral values: no decimals ("3", "-10", "0" for -0.0);
    - other values: rounded to 4 significant digits, never dropping digits
      before the decimal point, trailing zeros removed ("2.346" for 2.34567,
      "12346" for 12345.67, "0.0001235" for 0.000123456).

    Accepts anything ``float()`` accepts, numpy scalars included.
    """
    value = float(edge)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value.is_integer():
        return str(int(value))
    integer_digits = math.floor(math.log10(abs(value))) + 1
    decimals = max(0, _SIGNIFICANT_DIGITS - integer_digits)
    text = f"{value:.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text == "-0" else text
