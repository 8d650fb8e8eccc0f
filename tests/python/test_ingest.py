"""Ingestion end to end: what a message leaves in the store and how it is found again."""
import datetime
import math
import sqlite3
import time

import pytest

from nerivo_ai_memory import Nerivo


def stored_texts(db_path):
    """Every text value of every table, as the bytes SQLite holds."""
    with sqlite3.connect(db_path) as db:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        for table in tables:
            for column in [r[1] for r in db.execute(f'PRAGMA table_info("{table}")')]:
                yield from (r[0] for r in db.execute(
                    f'SELECT CAST("{column}" AS BLOB) FROM "{table}" WHERE typeof("{column}") = \'text\''))


def test_found_again_by_text_and_by_embedding(mem):
    paris = mem.ingest("I live in Paris.", "telegram", "ann", 0.8, [1.0, 0.0, 0.0])
    tea = mem.ingest("Tea with milk every morning", "slack", None, None, [0.0, 1.0, 0.0])
    assert paris in [r[0] for r in mem.retrieve("Paris", 5)]
    by_vector = mem.retrieve("qqqq", 1, embedding=[0.1, 0.9, 0.0])
    assert [r[0] for r in by_vector] == [tea]
    # The extracted fact is a memory of its own.
    summaries = [r[2] for r in mem.retrieve("where do I live", 10)]
    assert "User lives_in Paris" in summaries


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_a_duplicate_returns_the_stored_id(mem, db_path):
    first = mem.ingest("same words", "telegram", "ann")
    assert mem.ingest("same words", "telegram", "ann") == first
    # Another sender's (or nobody's) same words are their own memory.
    assert mem.ingest("same words", "discord") != first
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT count(*) FROM memories").fetchone() == (2,)


def test_a_cached_answer_sees_a_later_direct_write(mem):
    assert mem.retrieve("green tea", 5) == []
    pref = mem.add_preference("drink", "green tea", 0.8)
    assert pref in [r[0] for r in mem.retrieve("green tea", 5)]
    fact = mem.add_fact("User", "drinks", "green tea", 0.8, "cli")
    assert fact in [r[0] for r in mem.retrieve("green tea", 5)]


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_odd_unicode_goes_through_the_whole_pipeline(mem, db_path):
    texts = [
        "I live in İstanbul and I like ẞtraße",
        "My name is ΟΔΥΣΣΕΥΣ 🦊 e\u0301\u0301 ",
        "我住在北京，我喜欢🍵",
        "\u0301I work at Ω\u200d🏳️‍🌈",
        "Bob is Σίσυφος's brother",
    ]
    ids = [mem.ingest(t, "chan\u0130", "u\u00df", 0.5) for t in texts]
    assert len(set(ids)) == len(texts)
    for t in texts:
        assert isinstance(mem.retrieve(t, 5), list)
    texts_seen = 0
    for value in stored_texts(db_path):
        value.decode("utf-8")  # raises on a cut or ill-formed character
        texts_seen += 1
    assert texts_seen > 50


def test_memories_from_one_object_are_seen_by_the_next(db_path):
    first = Nerivo(db_path)
    memory_id = first.ingest("I like hiking", "cli", "u1")
    del first
    again = Nerivo(db_path)
    assert memory_id in [r[0] for r in again.retrieve("hiking", 5)]


@pytest.mark.sqlite_only("makes the insert fail with a SQLite trigger")
def test_a_failed_insert_keeps_the_sender_count_and_stores_nothing_else(mem, db_path):
    mem.ingest("hello", "cli", "ann", None, [1.0, 0.0])
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TRIGGER poison BEFORE INSERT ON memories WHEN new.content_json LIKE '%poison%' "
                   "BEGIN SELECT RAISE(ABORT, 'poisoned'); END")
    try:
        mem.ingest("poison: I live in Rome", "cli", "ann", None, [0.0, 1.0])
    except RuntimeError as e:
        assert str(e) == "Storage error: poisoned"
    else:
        raise AssertionError("the insert should have failed")
    stats = mem.stats()
    assert stats["memories"]["episodic"] == 1 and stats["memories"]["semantic"] == 0
    assert stats["index"]["vectors"] == 1
    assert [p["interaction_count"] for p in mem.people()] == [2]


UTC = datetime.timezone.utc
MARCH = "2026-03-01T12:00:00Z"


@pytest.mark.parametrize("given", [
    datetime.datetime(2026, 3, 1, 12, tzinfo=UTC),
    datetime.datetime(2026, 3, 1, 20, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.datetime(2026, 3, 1, 12),  # naive: read as UTC
    1772366400,
    1772366400.0,
], ids=["aware-utc", "aware-offset", "naive", "int", "float"])
def test_a_message_keeps_the_time_it_was_sent(mem, given):
    mem.ingest("I live in Paris.", "telegram", "ann", timestamp=given)
    mem.ingest_many([{"text": "I moved to Berlin.", "channel": "telegram", "timestamp": given}])
    facts = mem.memories("semantic")
    assert len(facts) == 2  # where Ann lives, then where she moved
    for m in mem.memories("episodic") + facts:
        # Nothing has touched it since: its age, and that of what was read
        # out of it, starts at the message.
        assert m["temporal"]["event_time"] == MARCH
        assert m["temporal"]["last_accessed"] == MARCH


@pytest.mark.parametrize("given,error,pattern", [
    (math.nan, ValueError, r"argument 'timestamp': Unix seconds must be finite"),
    (math.inf, ValueError, r"argument 'timestamp': Unix seconds must be finite"),
    (time.time() + 3 * 86400, ValueError, r"argument 'timestamp': a message time more than a day in the future"),
    (1e12, ValueError, r"argument 'timestamp': Unix seconds outside the years"),
    (datetime.datetime(9999, 1, 1), ValueError, r"argument 'timestamp': a datetime outside the years"),
    ("2026-03-01", TypeError, r"argument 'timestamp': expected a datetime.datetime or Unix seconds, got str"),
    (True, TypeError, r"argument 'timestamp': expected a datetime.datetime or Unix seconds, got bool"),
    (datetime.date(2026, 3, 1), TypeError, r"argument 'timestamp': expected a datetime.datetime or Unix seconds, got datetime.date"),
])
def test_a_bad_message_time_is_refused_and_nothing_stored(mem, given, error, pattern):
    with pytest.raises(error, match=pattern):
        mem.ingest("hello", "cli", "ann", timestamp=given)
    with pytest.raises(error, match="^message 1: " + pattern):
        mem.ingest_many([("fine", "cli"), ("hello", "cli", "ann", None, None, None, given)])
    assert mem.stats()["memories"]["episodic"] == 0
    assert mem.people() == []
