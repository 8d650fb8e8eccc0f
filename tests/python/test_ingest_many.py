"""Batch ingestion: the same outcome as one call per message, in one transaction."""
import sqlite3

import numpy as np
import pytest

from nerivo_ai_memory import Nerivo

# 250 messages: the batch passes two multiples of 100 (a background cycle),
# and the letter-case variants give it a group to promote.
MESSAGES = (
    [("I live in Paris.", "telegram", "ann", 0.7)]
    + [("Good morning", "slack"), ("GOOD MORNING", "slack", "bob"), ("good morning", "slack")]
    + [(f"message {i}", "slack", f"user{i % 7}") for i in range(200)]
    + [("I moved to Berlin.", "telegram", "ann")]
    + [{"text": "我喜欢火锅", "channel": "wechat", "user_id": "li"}]
    + [("message 3", "discord")]  # a duplicate of an earlier message
    + ["Bob is Tom's brother"]
    + [(f"more {i}", "slack", None, None, [float(i), 1.0]) for i in range(42)]
)


def state(db_path):
    """The store's content without the random ids and clock readings, and
    without what background cycles promoted: which episodes a cycle sees
    depends on when it ran, on each side."""
    with sqlite3.connect(db_path) as db:
        memories = sorted(db.execute(
            "SELECT tier, content_json, salience_score, source_channel, source_identity_id IS NOT NULL "
            "FROM memories WHERE id NOT IN (SELECT source_id FROM links WHERE relation = 'part_of')"))
        people = sorted(db.execute("SELECT display_name, interaction_count FROM people"))
        links = sorted(db.execute("SELECT relation, strength, count(*) FROM links "
                                  "WHERE relation <> 'part_of' GROUP BY 1, 2"))
    return memories, people, links


def promoted_texts(db_path):
    """The promoted memories' texts, lower-cased."""
    with sqlite3.connect(db_path) as db:
        return {t.lower() for (t,) in db.execute(
            "SELECT json_extract(content_json, '$.Text') FROM memories WHERE tier = 'semantic' "
            "AND id IN (SELECT source_id FROM links WHERE relation = 'part_of')")}


def duplicates_pattern(ids):
    first = {}
    return [first.setdefault(i, n) for n, i in enumerate(ids)]


def test_same_outcome_as_one_call_per_message(tmp_path):
    one_path, batch_path = str(tmp_path / "one.db"), str(tmp_path / "batch.db")
    one, batch = Nerivo(one_path), Nerivo(batch_path)
    one_ids = []
    for m in MESSAGES:
        if isinstance(m, str):
            one_ids.append(one.ingest(m, "cli"))
        elif isinstance(m, dict):
            one_ids.append(one.ingest(**m))
        else:
            one_ids.append(one.ingest(*m))
    batch_ids = batch.ingest_many(MESSAGES, channel="cli")
    # Cycles run in the background: each side's have run once they are idle.
    one.wait_idle()
    batch.wait_idle()
    assert len(batch_ids) == len(MESSAGES)
    assert duplicates_pattern(batch_ids) == duplicates_pattern(one_ids)
    assert state(batch_path) == state(one_path)
    # The letter-case group was whole before either side's first cycle.
    assert "good morning" in promoted_texts(batch_path) & promoted_texts(one_path)
    # The 300th stored message of each object consolidates both alike.
    for target in (one, batch):
        for i in range(300 - 244):
            target.ingest(f"tail {i}", "cli")
        target.wait_idle()
    assert state(batch_path) == state(one_path)
    found = batch.retrieve("q", 1, embedding=[41.0, 1.0])
    assert found[0][0] == batch_ids[-1]


@pytest.mark.sqlite_only("makes the insert fail with a SQLite trigger")
def test_a_failing_message_stores_nothing_and_is_named(mem, db_path):
    mem.ingest("before", "cli", "ann")
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TRIGGER poison BEFORE INSERT ON memories WHEN new.content_json LIKE '%poison%' "
                   "BEGIN SELECT RAISE(ABORT, 'poisoned'); END")
    before = state(db_path), mem.stats()
    with pytest.raises(RuntimeError, match=r"^message 2: Storage error: poisoned$"):
        mem.ingest_many([("I live in Rome", "cli", "ann"), ("fine", "cli", "new-user"),
                         ("poison", "cli", "ann", None, [1.0, 0.0])])
    assert (state(db_path), mem.stats()) == before  # the index's vector count included
    assert len(mem.ingest_many([("after", "cli")])) == 1


@pytest.mark.parametrize("messages,kwargs,error,pattern", [
    (["a", 5], {"channel": "cli"}, TypeError, r"^message 1: expected a str, a tuple or a mapping, got int$"),
    ([b"hi"], {"channel": "tg"}, TypeError, r"^message 0: expected a str, a tuple or a mapping, got bytes$"),
    (["a", bytearray(b"hi")], {"channel": "tg"}, TypeError,
     r"^message 1: expected a str, a tuple or a mapping, got bytearray$"),
    ([("a", "cli"), ("b",)], {}, TypeError, r"^message 1: missing 'channel'"),
    ([("a", "cli"), (7, "cli")], {}, TypeError, r"^message 1: argument 'text': expected str, got int$"),
    ([{"text": "a", "chanel": "cli"}], {}, TypeError, r"^message 0: unexpected key 'chanel'"),
    ([("a", "cli", None, "high")], {}, TypeError, r"^message 0: argument 'salience': "),
    ("text", {}, TypeError, r"^argument 'messages': expected an iterable of messages, got str$"),
    ([("a", "cli")], {"embeddings": np.zeros((1, 3), dtype=np.float64)}, TypeError,
     r"^argument 'embeddings': expected a 2-D array of float32"),
    ([("a", "cli")], {"embeddings": np.zeros((2, 3), dtype=np.float32)}, ValueError,
     r"^argument 'embeddings': 2 rows for 1 messages$"),
    ([("a", "cli", None, None, [1.0])], {"embeddings": np.zeros((1, 3), dtype=np.float32)}, ValueError,
     r"^message 0: an embedding is given both"),
])
def test_bad_batches_are_refused_before_any_work(mem, db_path, messages, kwargs, error, pattern):
    with pytest.raises(error, match=pattern):
        mem.ingest_many(messages, **kwargs)
    assert mem.stats()["memories"]["episodic"] == 0


def test_embeddings_as_one_array(mem):
    vectors = np.eye(4, dtype=np.float32)
    ids = mem.ingest_many([f"text {i}" for i in range(4)], channel="cli", embeddings=vectors)
    for i, vector in enumerate(vectors):
        # Another query text each time: the embedding is not part of the cache key.
        assert mem.retrieve(f"q{i}", 1, embedding=vector)[0][0] == ids[i]
    assert mem.ingest_many([]) == []
