"""How Python arguments bind and convert, and the errors for wrong ones.

Every case here fails in the binding, before any engine work, so none of them
depends on what the engine does with valid input.
"""
import array
import re

import numpy as np
import pytest

import nerivo_ai_memory
from nerivo_ai_memory import Nerivo


UUID = "0c8a3f5e-3b1d-4b8e-9a57-1f0e2d3c4b5a"


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 0.25


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


# (method, args, kwargs, exception, message pattern matched from the start)
BINDING_ERRORS = [
    ("ingest", ("hi",), {}, TypeError,
     r"Nerivo\.ingest\(\) missing 1 required positional argument: 'channel'"),
    ("ingest", (), {}, TypeError,
     r"Nerivo\.ingest\(\) missing 2 required positional arguments: 'text' and 'channel'"),
    ("add_fact", ("s",), {}, TypeError,
     r"Nerivo\.add_fact\(\) missing 4 required positional arguments: "
     r"'predicate', 'object', 'confidence', and 'channel'"),
    ("ingest", ("hi", "cli"), {"colour": 1}, TypeError,
     r"Nerivo\.ingest\(\) got an unexpected keyword argument 'colour'"),
    ("retrieve", ("q", 5), {"query": "q"}, TypeError,
     r"Nerivo\.retrieve\(\) got multiple values for argument 'query'"),
    ("get_context", (10, None, None, None), {}, TypeError,
     r"Nerivo\.get_context\(\) takes from 1 to 3 positional arguments but 4 were given"),
    ("add_person", ("a", "b", "c", "d"), {}, TypeError,
     r"Nerivo\.add_person\(\) takes 3 positional arguments but 4 were given"),
    ("get_beliefs", (), {"threshold": 0.5, "limit": 3}, TypeError,
     r"Nerivo\.get_beliefs\(\) got an unexpected keyword argument 'limit'"),
    ("run_consolidation", (1,), {}, TypeError, r".*run_consolidation\(\) takes no arguments"),
    ("run_consolidation", (), {"force": True}, TypeError,
     r".*run_consolidation\(\) takes no keyword arguments"),
]

CONVERSION_ERRORS = [
    # Text: str only; no UTF-8 form → the interpreter's UnicodeEncodeError, unchanged.
    ("ingest", (5, "cli"), {}, TypeError, r"argument 'text': expected str, got int$"),
    ("ingest", ("hi", b"cli"), {}, TypeError, r"argument 'channel': expected str, got bytes$"),
    ("ingest", ("hi", "cli", 7), {}, TypeError, r"argument 'user_id': expected str, got int$"),
    ("ingest", ("lone \ud800 surrogate", "cli"), {}, UnicodeEncodeError, r"'utf-8' codec"),
    ("add_person", ("Ann", "cli", "\udfff"), {}, UnicodeEncodeError, r"'utf-8' codec"),
    # 32-bit floats: the interpreter's float conversion; its TypeError reworded.
    ("ingest", ("hi", "cli"), {"salience": "high"}, TypeError,
     r"argument 'salience': must be real number, not str$"),
    ("add_preference", ("k", "v", [0.5]), {}, TypeError,
     r"argument 'confidence': must be real number, not list$"),
    ("get_beliefs", (10 ** 400,), {}, OverflowError, r"int too large to convert to float"),
    ("observe_belief", ("k", True, FloatRaises(ValueError("nope"))), {}, ValueError, r"nope$"),
    # Unsigned integers through __index__.
    ("retrieve", ("q", -1), {}, OverflowError, r"can't convert negative int to unsigned"),
    ("retrieve", ("q", 2 ** 64), {}, OverflowError, r"int too big to convert"),
    ("retrieve", ("q", 5.0), {}, TypeError,
     r"argument 'limit': 'float' object cannot be interpreted as an integer$"),
    ("get_context", ("10",), {}, TypeError,
     r"argument 'max_tokens': 'str' object cannot be interpreted as an integer$"),
    ("get_context", (IndexOnly(-3),), {}, OverflowError, r"can't convert negative int"),
    # bool: Python bool or NumPy bool only.
    ("observe_belief", ("k", 1, 0.5), {}, TypeError, r"argument 'supports': expected bool, got int$"),
    ("observe_belief", ("k", np.int8(1), 0.5), {}, TypeError,
     r"argument 'supports': expected bool, got numpy\.int8$"),
    ("observe_belief", ("k", None, 0.5), {}, TypeError,
     r"argument 'supports': expected bool, got NoneType$"),
    # Embeddings: any sequence but str; items through the float conversion.
    ("ingest", ("hi", "cli"), {"embedding": "[0.1, 0.2]"}, TypeError,
     r"argument 'embedding': expected a sequence of numbers, got str$"),
    ("retrieve", ("q", 5, None, None, 0.5), {}, TypeError,
     r"argument 'embedding': expected a sequence of numbers, got float$"),
    ("ingest", ("hi", "cli"), {"embedding": {0: 1.0}}, TypeError,
     r"argument 'embedding': expected a sequence of numbers, got dict$"),
    ("ingest", ("hi", "cli"), {"embedding": (x for x in [1.0])}, TypeError,
     r"argument 'embedding': expected a sequence of numbers, got generator$"),
    ("ingest", ("hi", "cli"), {"embedding": [0.5, "x"]}, TypeError,
     r"argument 'embedding': must be real number, not str$"),
    ("ingest", ("hi", "cli"), {"embedding": [0.5, 10 ** 400]}, OverflowError,
     r"int too large to convert to float"),
    # person_id must be a UUID when given (the parser's wording follows the prefix).
    ("retrieve", ("q", 5), {"person_id": "bob"}, nerivo_ai_memory.InvalidInputError, r"Invalid UUID: \S"),
    ("get_context", (10, None, UUID[:-1] + "g"), {}, nerivo_ai_memory.InvalidInputError, r"Invalid UUID: \S"),
    ("get_context", (10, None, 42), {}, TypeError, r"argument 'person_id': expected str, got int$"),
]


def _ids(cases):
    return [f"{c[0]}-{i}" for i, c in enumerate(cases)]


@pytest.mark.parametrize("name,args,kwargs,exc,pattern", BINDING_ERRORS + CONVERSION_ERRORS,
                         ids=_ids(BINDING_ERRORS + CONVERSION_ERRORS))
def test_argument_errors(mem, name, args, kwargs, exc, pattern):
    with pytest.raises(BaseException) as info:
        getattr(mem, name)(*args, **kwargs)
    # The exact class: a reworded TypeError stays a TypeError, other classes pass unchanged.
    assert type(info.value) is exc
    assert re.match(pattern, str(info.value)), str(info.value)


def test_only_plain_type_errors_are_reworded(mem):
    class OddTypeError(TypeError):
        pass

    with pytest.raises(OddTypeError, match=r"^odd$"):
        mem.get_beliefs(FloatRaises(OddTypeError("odd")))


def test_constructor_arguments(tmp_path):
    with pytest.raises(TypeError, match=r"^Nerivo\(\) missing 1 required positional argument: 'db_path'$"):
        Nerivo()
    with pytest.raises(TypeError, match=r"^Nerivo\(\) got an unexpected keyword argument 'path'$"):
        Nerivo(path=str(tmp_path / "a.db"))
    with pytest.raises(TypeError, match=r"^argument 'db_path': expected str, got bytes$"):
        Nerivo(bytes(tmp_path / "a.db"))
    with pytest.raises(TypeError, match=r"^expected str, bytes or os.PathLike object, not int$"):
        Nerivo(3)
    with pytest.raises(UnicodeEncodeError):
        Nerivo(str(tmp_path / "\udc80.db"))


def test_methods_refuse_other_receivers():
    with pytest.raises(TypeError):
        Nerivo.get_beliefs(object(), 0.5)
    with pytest.raises(TypeError):
        Nerivo.run_consolidation("not a Nerivo")


# Values every conversion accepts: the call gets past the binding and returns.
ACCEPTED = [
    ("observe_belief", ("k", True, 1), {}),
    ("observe_belief", ("k", np.True_, 0.5), {}),
    ("observe_belief", ("k", np.bool_(False), np.float32(0.5)), {}),
    ("observe_belief", (), {"key": "k", "supports": False, "strength": FloatOnly()}),
    ("get_beliefs", (IndexOnly(0),), {}),
    ("retrieve", ("q", True), {}),
    ("retrieve", ("q", np.uint64(2 ** 64 - 1)), {"channel": None, "person_id": None}),
    ("retrieve", ("q", IndexOnly(3)), {"person_id": UUID.upper()}),
    ("get_context", (0,), {"channel": "cli", "person_id": UUID}),
    ("add_person", ("Ann", "cli", "u1"), {}),
    ("add_fact", ("User", "lives_in", "Paris", 1, "cli"), {}),
    ("add_preference", (), {"confidence": 0.5, "value": "tea", "key": "drink"}),
    ("run_consolidation", (), {}),
]


@pytest.mark.parametrize("name,args,kwargs", ACCEPTED, ids=_ids(ACCEPTED))
def test_accepted_arguments_reach_the_engine(mem, name, args, kwargs):
    getattr(mem, name)(*args, **kwargs)


EMBEDDINGS = [
    (1, 0.5),
    [np.float32(0.25), 2],
    np.array([0.1, 0.2, 0.3], dtype=np.float32),
    np.array([1, 2, 3], dtype=np.int64),
    array.array("d", [0.5, 1.5]),
    range(3),
    b"\x01\x02",
    [],
]


@pytest.mark.parametrize("embedding", EMBEDDINGS, ids=[type(e).__name__ for e in EMBEDDINGS])
def test_accepted_embeddings(mem, embedding):
    mem.ingest("embedded", "cli", embedding=embedding)


def test_shared_use_nests(mem):
    # A conversion may run Python code that uses the same object again; shared
    # use never refuses such a call.
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                mem.retrieve("inner", -1)
            except OverflowError:
                seen.append("inner")
            return 2

    mem.retrieve("outer", Reentrant())
    assert seen == ["inner"]
