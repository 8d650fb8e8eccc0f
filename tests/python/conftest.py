import struct

import pytest

import nerivo_ai_memory


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def mem(db_path):
    return nerivo_ai_memory.Nerivo(db_path)


def f32(x):
    """The 32-bit float nearest to x, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]
