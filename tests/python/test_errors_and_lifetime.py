"""The exception classes a caller can catch, and the store's lifetime: close, with, repr."""
import math
import pathlib
import sqlite3
import threading

import pytest

import nerivo_ai_memory as nm
from nerivo_ai_memory import Nerivo


def test_the_hierarchy_keeps_runtime_error_at_its_root():
    storage = ("DatabaseLockedError", "NotADatabaseError", "CannotOpenError", "ReadOnlyError")
    for name in storage:
        assert issubclass(getattr(nm, name), nm.StorageError)
    for name in (*storage, "StorageError", "NotFoundError", "InvalidInputError", "SerializationError",
                 "ClosedError"):
        cls = getattr(nm, name)
        assert issubclass(cls, nm.Error) and cls.__module__ == "nerivo_ai_memory", name
        assert name in nm.__all__
    assert issubclass(nm.Error, RuntimeError)
    assert nm.Error.path is None


def test_storage_failures_name_their_cause_and_file(tmp_path):
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database, just bytes" * 200)
    with pytest.raises(nm.NotADatabaseError, match=r"^Storage error: file is not a database$") as e:
        Nerivo(junk)
    assert e.value.path == str(junk)

    missing = tmp_path / "no" / "such" / "folder.db"
    with pytest.raises(nm.CannotOpenError, match=r"^Storage error: unable to open database file$") as e:
        Nerivo(missing)
    assert e.value.path == str(missing)


def test_a_held_write_lock_is_database_locked(tmp_path):
    db = tmp_path / "m.db"
    mem = Nerivo(db)
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        # The store waits for the lock (5 s) before it gives up.
        with pytest.raises(nm.DatabaseLockedError, match=r"database is locked") as e:
            mem.ingest("I live in Paris.", "t")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert e.value.path == str(db)
    assert mem.ingest("I live in Paris.", "t")  # free again


# -1e300 is finite as a Python float but an infinity once narrowed to 32 bits.
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, -1e300])
def test_an_embedding_that_is_not_finite_is_refused(mem, bad):
    with pytest.raises(nm.InvalidInputError, match=r"^Invalid input: the embedding holds (NaN|an infinity) at position 2"):
        mem.ingest("hello there", "t", embedding=[0.1, 0.2, bad])
    import numpy as np
    rows = np.ones((2, 3), dtype=np.float32)
    with np.errstate(over="ignore"):
        rows[1, 0] = bad
    with pytest.raises(nm.InvalidInputError, match=r"^message 1: Invalid input: the embedding holds"):
        mem.ingest_many(["first", "second"], channel="t", embeddings=rows)
    with pytest.raises(nm.InvalidInputError, match=r"^Invalid input: the query embedding holds"):
        mem.retrieve("hello", 3, embedding=[bad, 0.0, 1.0])
    assert mem.stats()["memories"]["episodic"] == 0  # nothing of it was stored


def test_malformed_ids_are_invalid_input_with_todays_text(mem):
    with pytest.raises(nm.InvalidInputError, match=r"^Invalid UUID: "):
        mem.retrieve("x", 1, person_id="not-an-id")


def test_path_like_close_with_and_repr(tmp_path):
    path = tmp_path / "m.db"
    with Nerivo(path) as mem:
        assert repr(mem) == f"<nerivo_ai_memory.Nerivo {str(path)!r}>"
        mem.ingest("I live in Paris.", "t")
    assert repr(mem) == f"<nerivo_ai_memory.Nerivo {str(path)!r} (closed)>"
    with pytest.raises(nm.ClosedError, match=r"^Nerivo.retrieve\(\): the store at .* is closed$") as e:
        mem.retrieve("Paris", 1)
    assert e.value.path == str(path)
    mem.close()  # again: nothing happens
    with pytest.raises(nm.ClosedError):
        with mem:
            pass
    # The file was closed cleanly and opens again with what was stored.
    assert Nerivo(pathlib.PurePosixPath(path)).memories(tier="episodic")[0]["content"]


def test_close_waits_for_calls_in_progress(tmp_path):
    mem = Nerivo(tmp_path / "m.db")
    mem.ingest_many([f"message number {i}" for i in range(50)], channel="t")
    errors, done = [], []

    def reader():
        try:
            for _ in range(200):
                mem.retrieve("message", 5)
                done.append(1)
        except nm.ClosedError:
            pass
        except BaseException as e:  # anything else is a fault
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    mem.close()
    for t in threads:
        t.join()
    assert not errors
    with pytest.raises(nm.ClosedError):
        mem.stats()


def test_ingest_many_can_say_which_messages_were_new(mem):
    first = mem.ingest("I live in Paris.", "t")
    pairs = mem.ingest_many(["I live in Paris.", "I like tea.", "I like tea."], channel="t",
                            return_new=True)
    assert pairs[0] == (first, False)
    assert pairs[1][1] is True and pairs[2] == (pairs[1][0], False)
    assert mem.ingest_many(["plain ids"], channel="t") == [mem.ingest("plain ids", "t")]
