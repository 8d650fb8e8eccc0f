"""Metadata on write, filters on read, kept by the store's own index."""
import sqlite3

import pytest

import nerivo_ai_memory as nm
from nerivo_ai_memory import Nerivo


@pytest.fixture
def filled(mem):
    ids = {
        "paris": mem.ingest("I live in Paris.", "tg", metadata={"topic": "home", "n": 1, "ok": True, "w": 1.5}),
        "tea": mem.ingest("I like green tea.", "tg", metadata={"topic": "food", "n": 2}),
        "rome": mem.ingest("Trip to Rome next week.", "wx", metadata={"topic": "travel", "n": 3}),
    }
    ids["beach"], ids["plain"] = mem.ingest_many(
        [{"text": "A beach day in Nice.", "channel": "tg", "metadata": {"topic": "travel", "n": "3"}},
         ("Nothing attached here.", "tg")])
    ids["fact"] = mem.add_fact("user", "likes", "tea", 0.9, "tg", metadata={"topic": "food"})
    ids["pref"] = mem.add_preference("drink", "tea", 0.8, metadata={"topic": "food", "n": 2.0})
    return ids


FILTERS = [
    ({"topic": "travel"}, {"rome", "beach"}),
    ({"topic": {"$eq": "food"}}, {"tea", "fact", "pref"}),
    ({"n": {"$in": [1, 2]}}, {"paris", "tea", "pref"}),      # 2 equals 2.0
    ({"n": 3}, {"rome"}),                                     # the text "3" is not the number 3
    ({"n": "3"}, {"beach"}),
    ({"ok": True}, {"paris"}),
    ({"w": 1.5}, {"paris"}),
    ({"$and": [{"topic": "food"}, {"n": 2}]}, {"tea", "pref"}),
    ({"topic": "food", "n": {"$in": []}}, set()),
    ({"topic": "nowhere"}, set()),
]


@pytest.mark.parametrize("where,expected", FILTERS, ids=[repr(f[0]) for f in FILTERS])
def test_filters_on_retrieve_and_memories(mem, filled, where, expected):
    names = {v: k for k, v in filled.items()}
    found = {names[i] for i, _, _ in mem.retrieve("tea in Paris", 10, where=where)}
    assert found == expected
    listed = {names[m["id"]] for m in mem.memories(where=where)}
    assert listed == expected


def test_filters_fill_the_limit_and_combine_with_tier_and_channel(mem, filled):
    # None of the travel memories matches the query's words, yet they fill the list.
    assert len(mem.retrieve("green tea", 2, where={"topic": "travel"})) == 2
    assert [m["id"] for m in mem.memories(channel="wx", where={"topic": "travel"})] == [filled["rome"]]
    assert {m["id"] for m in mem.memories(tier="semantic", where={"topic": "food"})} == {
        filled["fact"], filled["pref"]}
    assert len(mem.memories(limit=1, where={"topic": "food"})) == 1


def test_metadata_is_stored_as_given_and_survives_reopen_and_transfer(db_path, new_store, tmp_path, filled):
    mem = Nerivo(db_path)
    by_id = {m["id"]: m for m in mem.memories(limit=50)}
    assert by_id[filled["paris"]]["metadata"] == {"topic": "home", "n": 1, "ok": True, "w": 1.5}
    assert by_id[filled["plain"]]["metadata"] == {}
    dump = tmp_path / "dump.jsonl"
    mem.export(dump)
    copy = Nerivo(new_store())
    copy.import_from(dump)
    assert {m["id"] for m in copy.memories(where={"topic": "travel"})} == {filled["rome"], filled["beach"]}


@pytest.mark.sqlite_only("writes and rebuilds the SQLite file itself")
def test_the_index_follows_every_write_and_is_built_for_older_stores(db_path, filled):
    with sqlite3.connect(db_path) as db:
        db.execute("UPDATE memories SET metadata_json = '{\"topic\":\"moved\"}' WHERE id = ?", (filled["tea"],))
        db.execute("DELETE FROM memories WHERE id = ?", (filled["rome"],))
    mem = Nerivo(db_path)
    assert [m["id"] for m in mem.memories(where={"topic": "moved"})] == [filled["tea"]]
    assert [m["id"] for m in mem.memories(where={"topic": "travel"})] == [filled["beach"]]
    # A store from before the index: opening it builds the index from the column.
    mem.close()
    with sqlite3.connect(db_path) as db:
        db.execute("DROP TABLE memory_metadata")
        for trigger in ("memories_metadata_ai", "memories_metadata_ad", "memories_metadata_au"):
            db.execute(f"DROP TRIGGER {trigger}")
    assert {m["id"] for m in Nerivo(db_path).memories(where={"topic": "food"})} == {
        filled["fact"], filled["pref"]}


BAD_METADATA = [
    ({"k": [1]}, TypeError, r"^argument 'metadata': metadata values must be str, int, float or bool, got list$"),
    ({1: "x"}, TypeError, r"^argument 'metadata': metadata keys must be str, got int$"),
    (["k"], TypeError, r"^argument 'metadata': expected a dict, got list$"),
    ({"": 1}, nm.InvalidInputError, r"must be 1 to 256 bytes"),
    ({"$k": 1}, nm.InvalidInputError, r"not start with '\$'"),
    ({"k": float("nan")}, nm.InvalidInputError, r"NaN or infinity"),
    ({"k": 2 ** 70}, nm.InvalidInputError, r"beyond 64 bits"),
    ({"k": "x" * 5000}, nm.InvalidInputError, r"larger than 4096 bytes as JSON"),
    ({f"k{i}": i for i in range(65)}, nm.InvalidInputError, r"65 metadata keys, at most 64"),
]


@pytest.mark.parametrize("metadata,exc,pattern", BAD_METADATA, ids=range(len(BAD_METADATA)))
def test_bad_metadata_is_refused_and_nothing_stored(mem, metadata, exc, pattern):
    with pytest.raises(exc, match=pattern):
        mem.ingest("hello", "tg", metadata=metadata)
    in_batch = pattern[1:] if pattern.startswith("^") else ".*" + pattern
    with pytest.raises(exc, match=r"^message 0: " + in_batch):
        mem.ingest_many([{"text": "hello", "channel": "tg", "metadata": metadata}])
    assert mem.memories() == []


@pytest.mark.parametrize("where,pattern", [
    ({"$or": [{"a": 1}]}, r"unsupported operator '\$or'"),
    ({"a": {"$gt": 1}}, r"unsupported operator '\$gt'"),
    ({"a": {"$in": 1}}, r"'\$in' takes a list of values"),
    ({"a": None}, r"metadata values must be str, int, float or bool, got NoneType"),
    ("a", r"a filter must be a dict, got str"),
])
def test_bad_filters_are_refused(mem, where, pattern):
    with pytest.raises((TypeError, nm.InvalidInputError), match=pattern):
        mem.retrieve("q", 3, where=where)
