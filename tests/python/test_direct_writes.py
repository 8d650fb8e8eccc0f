"""add_fact and add_preference: one Semantic memory per call, read back from the
database file itself."""
import json
import sqlite3
import uuid

import pytest


def row(db_path, memory_id):
    con = sqlite3.connect(db_path)
    try:
        con.row_factory = sqlite3.Row
        return con.execute("SELECT * FROM memories WHERE id = ?", (memory_id,)).fetchone()
    finally:
        con.close()


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_add_fact_stores_a_semantic_fact_as_given(mem, db_path):
    memory_id = mem.add_fact("User", "Lives_In", "Paris", 0.9, "telegram")
    assert str(uuid.UUID(memory_id)) == memory_id
    r = row(db_path, memory_id)
    assert r["tier"] == "semantic"
    assert json.loads(r["content_json"]) == {
        "Fact": {"subject": "User", "predicate": "Lives_In", "object": "Paris"}
    }
    assert json.loads(r["source_json"])["channel"] == "telegram"
    assert r["embedding_blob"] is None
    salience = json.loads(r["salience_json"])
    # Shortest text of the 32-bit value: "0.9".
    assert salience["base_score"] == salience["effective_score"] == 0.9
    assert len(r["content_hash"]) == 64
    assert r["fact_subject"] == "user"  # only the derived column is lower-cased


@pytest.mark.parametrize(
    "given, salience",
    [(1.5, 1.0), (-3.0, 0.0), (0.25, 0.25), (float("nan"), 0.5), (1e300, 1.0)],
)
@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_confidence_is_clamped_for_the_salience(mem, db_path, given, salience):
    fact = row(db_path, mem.add_fact("user", "likes", "tea", given, "cli"))
    pref = row(db_path, mem.add_preference("drink", "tea", given))
    for r in (fact, pref):
        s = json.loads(r["salience_json"])
        assert (s["base_score"], s["effective_score"]) == (salience, salience)


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_add_preference_keeps_its_confidence_and_the_system_channel(mem, db_path):
    r = row(db_path, mem.add_preference("Theme", "Dark", -3.0))
    assert r["tier"] == "semantic"
    assert json.loads(r["content_json"]) == {
        "Preference": {"key": "Theme", "value": "Dark", "confidence": -3.0}
    }
    assert json.loads(r["source_json"])["channel"] == "system"
    assert json.loads(r["salience_json"])["base_score"] == 0.0


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_identical_facts_are_two_memories_with_one_hash(mem, db_path):
    a = mem.add_fact("User", "works_at", "Acme", 0.8, "cli")
    b = mem.add_fact("User", "works_at", "Acme", 0.8, "cli")
    assert a != b
    assert row(db_path, a)["content_hash"] == row(db_path, b)["content_hash"]


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_add_fact_does_not_supersede_an_older_fact(mem, db_path):
    old = mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    mem.add_fact("User", "lives_in", "Berlin", 0.9, "cli")
    r = row(db_path, old)
    assert r["tier"] == "semantic"
    assert json.loads(r["links_json"]) == []
    con = sqlite3.connect(db_path)
    try:
        assert con.execute("SELECT COUNT(*) FROM links").fetchone()[0] == 0
    finally:
        con.close()


@pytest.mark.sqlite_only("makes the insert fail with a SQLite trigger")
def test_a_failed_insert_raises_the_storage_error(mem, db_path):
    con = sqlite3.connect(db_path)
    con.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END"
    )
    con.commit()
    con.close()
    with pytest.raises(RuntimeError, match=r"^Storage error: refused$"):
        mem.add_fact("a", "b", "c", 0.5, "cli")
    with pytest.raises(RuntimeError, match=r"^Storage error: refused$"):
        mem.add_preference("k", "v", 0.5)
