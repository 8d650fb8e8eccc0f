"""Private in-memory stores, and several processes on one database file."""
import json
import multiprocessing
import sqlite3
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import raw_db
from nerivo_ai_memory import Nerivo



@pytest.mark.parametrize("path", [":memory:", ""])
def test_private_store_works_through_every_method(path):
    mem = Nerivo(path)
    fact = mem.add_fact("User", "likes", "green tea", 0.9, "cli")
    pref = mem.add_preference("drink", "tea", 0.8)
    person = mem.add_person("Ann", "telegram", "ann")
    assert mem.add_person("Ann", "telegram", "ann") == person
    assert mem.observe_belief("likes tea", True, 0.8) == pytest.approx(0.9)
    assert mem.get_beliefs(0.8) == [("likes tea", pytest.approx(0.9))]
    found = {memory_id for memory_id, _, _ in mem.retrieve("tea", 10)}
    assert {fact, pref} <= found

    # Another object on the same name has a database of its own.
    other = Nerivo(path)
    assert other.retrieve("tea", 10) == []
    assert other.get_beliefs(0.0) == []


ENGINE_CALLS = {
    "ingest": lambda mem: uuid.UUID(mem.ingest("I live in Paris.", "cli")),
    "get_context": lambda mem: isinstance(mem.get_context(500), str) or pytest.fail("not a str"),
    "run_consolidation": lambda mem: len(mem.run_consolidation()) == 4 or pytest.fail("not 4"),
}


@pytest.mark.parametrize("path", [":memory:", ""])
@pytest.mark.parametrize("method", sorted(ENGINE_CALLS))
def test_private_store_engine_methods(path, method):
    mem = Nerivo(path)
    mem.add_fact("User", "likes", "green tea", 0.9, "cli")
    ENGINE_CALLS[method](mem)


def run_python(code, *args):
    subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], check=True, timeout=120)


def test_another_process_write_is_seen_by_the_next_retrieve(db_path):
    mem = Nerivo(db_path)
    mem.add_fact("User", "likes", "green tea", 0.9, "cli")
    before = mem.retrieve("tea", 10)
    assert mem.retrieve("tea", 10) == before  # served from the cache
    run_python(
        """
        import sys
        from nerivo_ai_memory import Nerivo
        Nerivo(sys.argv[1]).add_fact("User", "likes", "matcha tea", 0.9, "cli")
        """,
        db_path,
    )
    after = {summary for _, _, summary in mem.retrieve("tea", 10)}
    assert "User likes matcha tea" in after


def run_python_out(code, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], check=True, timeout=120,
                          capture_output=True, text=True).stdout.split()


def index_vectors(mem):
    return mem.stats()["index"]["vectors"]


def top(mem, vector):
    # The embedding is not part of the result cache's key: the text tells them apart.
    return mem.retrieve(f"zzz {vector}", 1, embedding=vector)[0][0]


def test_vectors_other_processes_write_are_followed(db_path):
    mem = Nerivo(db_path)
    mine = mem.ingest("mine", "cli", embedding=[1.0, 0.0, 0.0])
    assert top(mem, [1.0, 0.0, 0.0]) == mine  # the index is loaded now
    theirs, gone = run_python_out(
        """
        import sys
        from nerivo_ai_memory import Nerivo
        other = Nerivo(sys.argv[1])
        print(other.ingest("theirs", "cli", embedding=[0.0, 1.0, 0.0]))
        print(other.ingest("soon gone", "cli", embedding=[0.0, 0.0, 1.0]))
        """,
        db_path,
    )
    assert top(mem, [0.0, 1.0, 0.0]) == theirs
    assert top(mem, [0.0, 0.0, 1.0]) == gone
    assert index_vectors(mem) == 3
    mem.ingest("our own write", "cli", embedding=[1.0, 1.0, 0.0])
    assert index_vectors(mem) == 4

    # Removed, archived (archived memories stay searched), given another
    # vector: by any writer of the file, here a plain SQLite connection.
    with raw_db(db_path) as db:
        db.execute("DELETE FROM memories WHERE id = ?", (gone,))
        db.execute("UPDATE memories SET tier = 'archived' WHERE id = ?", (theirs,))
        db.execute("UPDATE memories SET embedding_blob = ? WHERE id = ?",
                   (struct.pack("<3f", 0.0, 0.0, 1.0), mine))
    assert top(mem, [0.0, 0.0, 1.0]) == mine
    assert top(mem, [0.0, 1.0, 0.0]) == theirs
    assert index_vectors(mem) == 3

    # A log that no longer reaches back (here: emptied, as if the file had been
    # replaced) makes the index read every vector again.
    with raw_db(db_path) as db:
        db.execute("DELETE FROM vector_log")
    (late,) = run_python_out(
        """
        import sys
        from nerivo_ai_memory import Nerivo
        print(Nerivo(sys.argv[1]).ingest("late", "cli", embedding=[1.0, -1.0, 0.0]))
        """,
        db_path,
    )
    assert top(mem, [1.0, -1.0, 0.0]) == late
    assert index_vectors(mem) == 4


def observe_many(db_path, supports, count):
    mem = Nerivo(db_path)
    for _ in range(count):
        mem.observe_belief("user likes tea", supports, 0.05)


def resolve_many(db_path, count, out):
    mem = Nerivo(db_path)
    out.put([mem.add_person("Name", "telegram", f"user{i}") for i in range(count)])


def test_processes_observing_and_resolving_lose_nothing(db_path):
    Nerivo(db_path)  # create the file once
    ctx = multiprocessing.get_context("spawn")
    workers = [
        ctx.Process(target=observe_many, args=(db_path, supports, 300)) for supports in (True, False)
    ]
    queue = ctx.Queue()
    workers += [ctx.Process(target=resolve_many, args=(db_path, 50, queue)) for _ in range(2)]
    for w in workers:
        w.start()
    resolved = [queue.get(timeout=120), queue.get(timeout=120)]
    for w in workers:
        w.join(timeout=120)
        assert w.exitcode == 0
    assert resolved[0] == resolved[1]
    with raw_db(db_path) as db:
        (observations,) = db.execute("SELECT observations_json FROM beliefs WHERE key = 'user likes tea'").fetchone()
        (people,) = db.execute("SELECT COUNT(*) FROM people").fetchone()
    assert len(json.loads(observations)) == 600
    assert people == 50
