"""Calls that reach the engine: results as Python objects, errors as exceptions,
the database across objects, and several threads on one object.

A test whose engine operation is not built yet is skipped, not passed.
"""
import gc
import sqlite3
import struct
import threading
import uuid

import numpy as np
from conftest import raw_db
import pytest

from nerivo_ai_memory import Nerivo

from conftest import f32

FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]


def assert_uuid_text(text):
    assert isinstance(text, str)
    assert str(uuid.UUID(text)) == text  # 36 characters, lower case


def test_path_in_a_missing_directory_is_a_storage_error(tmp_path):
    with pytest.raises(RuntimeError) as info:
        Nerivo(str(tmp_path / "missing_dir" / "memory.db"))
    assert str(info.value).startswith("Storage error: ")


def test_nul_in_the_path_is_a_storage_error(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Storage error: "):
        Nerivo(str(tmp_path / "a\0b.db"))
    assert not (tmp_path / "a").exists()


def check_retrieved(results):
    assert isinstance(results, list) and results
    for memory_id, score, summary in results:
        assert_uuid_text(memory_id)
        assert type(score) is float and score == f32(score)  # widened from 32 bits
        assert isinstance(summary, str)


def check_report(report):
    assert type(report) is tuple and len(report) == 4
    assert all(type(n) is int and n >= 0 for n in report)


def check_str(text):
    assert isinstance(text, str)


# Each case runs on a database holding one fact and one person.
RESULTS = [
    ("ingest", lambda m, p: m.ingest("I live in Paris.", "cli", "u1", 0.7), assert_uuid_text),
    ("add_fact", lambda m, p: m.add_fact("User", "lives_in", "Paris", 0.9, "cli"), assert_uuid_text),
    ("add_preference", lambda m, p: m.add_preference("drink", "green tea", 0.8), assert_uuid_text),
    ("add_person", lambda m, p: m.add_person("Annie", "cli", "u1"), None),
    ("retrieve", lambda m, p: m.retrieve("where does the user live", 5, "cli", p), check_retrieved),
    ("get_context", lambda m, p: m.get_context(500, "cli", p), check_str),
    ("run_consolidation", lambda m, p: m.run_consolidation(), check_report),
]


@pytest.mark.parametrize("name,call,check", RESULTS, ids=[r[0] for r in RESULTS])
def test_results_as_python_objects(mem, name, call, check):
    mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    person = mem.add_person("Ann", "cli", "u1")
    assert_uuid_text(person)
    result = call(mem, person)
    if name == "add_person":
        assert result == person  # the same identity resolves to the same person
    else:
        check(result)


def test_belief_probabilities_are_widened_from_32_bits(mem):
    p = mem.observe_belief("likes_tea", True, 0.3)
    assert type(p) is float and p == f32(p)
    q = mem.observe_belief("likes_tea", np.False_, 1)
    assert type(q) is float and q == f32(q) and q != p
    beliefs = mem.get_beliefs(0.0)
    assert ("likes_tea", q) in beliefs
    assert all(type(k) is str and type(v) is float and v == f32(v) for k, v in beliefs)


# salience_score holds the confidence as the engine got it, widened to a double:
# the nearest 32-bit value (0.1 → 0.10000000149011612, not 0.09999999403953552).
CONFIDENCES = [(0.1, f32(0.1)), (1 / 3, f32(1 / 3)), (1, 1.0), (np.float64(0.7), f32(0.7)),
               (1.5, 1.0)]


@pytest.mark.parametrize("given,stored", CONFIDENCES)
def test_confidence_reaches_the_engine_as_the_nearest_32_bit_float(mem, db_path, given, stored):
    ids = [mem.add_fact("User", "likes", "tea", given, "cli"),
           mem.add_preference("drink", "tea", given)]
    with raw_db(db_path) as db:
        for memory_id in ids:
            (score,) = db.execute("SELECT salience_score FROM memories WHERE id = ?",
                                  (memory_id,)).fetchone()
            assert score == stored


# The stored blob keeps min and max as 32-bit floats, then one byte per element
# in order, so it shows each element as the binding narrowed it.
NARROWING = [
    ((1, 0.1), (f32(0.1), 1.0), b"\xff\x00"),
    ([0.0, float.fromhex("0x1.fffffefp127")], (0.0, FLT_MAX), b"\x00\xff"),  # rounds down to FLT_MAX
    # Past FLT_MAX a value narrows to an infinity, which is refused
    # (test_errors_and_lifetime.py).
]


@pytest.mark.parametrize("embedding,min_max,elements", NARROWING)
def test_embedding_reaches_the_store_narrowed_in_order(mem, db_path, embedding, min_max, elements):
    memory_id = mem.ingest("vector note", "cli", embedding=embedding)
    with raw_db(db_path) as db:
        (blob,) = db.execute("SELECT embedding_blob FROM memories WHERE id = ?",
                             (memory_id,)).fetchone()
    assert blob[:2] == b"\x18\xc7"
    assert struct.unpack("<ff", blob[2:10]) == min_max
    assert blob[10:] == elements


def reopen(obj, db_path):
    del obj
    gc.collect()
    return Nerivo(db_path)


def test_memories_persist_across_objects(db_path):
    first = Nerivo(db_path=db_path)
    fact_id = first.add_fact("User", "works_at", "Acme", 0.9, "cli")
    pref_id = first.add_preference("drink", "green tea", 0.8)
    person = first.add_person("Ann", "cli", "u1")
    probability = first.observe_belief("likes_tea", True, 0.6)

    again = reopen(first, db_path)  # positional path: the same database
    assert fact_id in [r[0] for r in again.retrieve("where does the user work", 10)]
    assert pref_id in [r[0] for r in again.retrieve("green tea", 10)]
    assert again.add_person("Someone", "cli", "u1") == person
    assert ("likes_tea", probability) in again.get_beliefs(0.0)


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_ingested_messages_persist_across_objects(db_path):
    first = Nerivo(db_path)
    memory_id = first.ingest("I live in Paris.", "cli")
    again = reopen(first, db_path)
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT count(*) FROM memories WHERE id = ?", (memory_id,)).fetchone() == (1,)
    assert memory_id in [r[0] for r in again.retrieve("Paris", 10)]


def test_threads_share_one_object(mem, db_path):
    errors = []

    def work(n):
        try:
            for i in range(20):
                mem.add_fact(f"thread{n}", "wrote", f"fact{i}", 0.5, "cli")
                mem.retrieve(f"thread{n}", 3)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with raw_db(db_path) as db:
        assert db.execute("SELECT count(*) FROM memories").fetchone() == (80,)
