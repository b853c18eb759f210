"""Objects handed to compiled paths that do not keep the promises of the types
they stand in for: the result is whatever the Python steps give, or their
exception, never a crash."""

import gc
import sys
import types
import weakref

import numpy
import packaging.version  # noqa: F401  (imported before numpy is replaced)
import pytest
import sklearn  # noqa: F401


class StateOnly:
    def __init__(self, state):
        self._state = state

    def __getstate__(self):
        return dict(self._state)


class FieldType:
    """What a record type's field description holds: a scalar type, or a
    sub-array type when `subdtype` is set."""

    fields = None
    isnative = True

    def __init__(self, kind, itemsize, subdtype=None):
        self.kind, self.itemsize, self.subdtype = kind, itemsize, subdtype

    def __str__(self):
        return f"{self.kind}{self.itemsize}"


class RecordType:
    def __init__(self, fields, itemsize):
        self.names = tuple(fields)
        self.fields = dict(fields)
        self.itemsize = itemsize


class Records:
    """A one-dimensional record table with a buffer of its own; numpy's
    stand-in below takes it for an ndarray."""

    ndim = 1

    def __init__(self, fields, memory, columns=None):
        self.dtype = RecordType(fields, memory.itemsize)
        self._memory = memory
        self._columns = columns or {}

    def __len__(self):
        return len(self._memory)

    def __buffer__(self, flags):
        return self._memory

    def __getitem__(self, name):
        return self._columns[name]

    def tolist(self):
        return ["tolist"]


@pytest.fixture
def records_as_ndarray(monkeypatch):
    """`numpy` in sys.modules replaced by a module whose ndarray is Records."""
    monkeypatch.setitem(sys.modules, "numpy", types.SimpleNamespace(ndarray=Records))


def tree_of(nodes):
    return StateOnly({"nodes": nodes, "values": numpy.zeros(1)})


@pytest.mark.parametrize("offset", [-1, 1, 8, 2**62, 2**63 - 8, 2**63 - 1])
def test_a_field_outside_the_record_is_left_to_tolist(builder, records_as_ndarray, offset):
    memory = memoryview(bytearray(16)).cast("d")
    nodes = Records({"x": (FieldType("f", 8), offset)}, memory)
    assert builder._tree_to_dict(tree_of(nodes))["nodes_values"] == ["tolist"]


def test_rows_holding_tracked_objects_stay_collectable(builder, records_as_ndarray):
    class Cell:
        pass

    cells = [Cell(), Cell()]
    memory = memoryview(bytearray(16)).cast("q")
    fields = {"a": (FieldType("i", 8), 0), "cell": (FieldType("V", 8, subdtype=("i8", (1,))), 0)}
    nodes = Records(fields, memory, columns={"cell": cells})
    rows = builder._tree_to_dict(tree_of(nodes))["nodes_values"]
    assert rows == [(0, cells[0]), (0, cells[1])]

    # A cycle through a row: the collector must still see it.
    cells[0].row = rows[0]
    gone = weakref.ref(cells[0])
    del cells, rows, nodes
    gc.collect()
    assert gone() is None
