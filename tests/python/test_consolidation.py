"""run_consolidation: the four counts (episodes left, promoted, swept, patterns)."""
import sqlite3
import uuid

import pytest

from nerivo_ai_memory import Nerivo



def test_empty_store_reports_zeros(mem):
    assert mem.run_consolidation() == (0, 0, 0, 0)


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_counts_after_direct_writes(mem, db_path):
    alike = [mem.add_fact("User", "likes", text, 0.8, "cli")
             for text in ("Tea", "tea", "TEA")]
    faded = mem.add_fact("User", "likes", "coffee", 0.01, "cli")
    # The cycle works on episodes; direct writes make Semantic memories, so
    # turn them into episodes, and record one pattern seen three times.
    with sqlite3.connect(db_path) as db:
        db.execute("UPDATE memories SET tier = 'episodic'")
        db.execute("INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) "
                   "VALUES (?, 'evening', '[\"tea\"]', 3, '2025-01-01T00:00:00+00:00')",
                   (str(uuid.uuid4()),))
    report = mem.run_consolidation()
    assert report == (3, 1, 1, 1)
    assert all(type(n) is int for n in report)
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT tier FROM memories WHERE id = ?", (faded,)).fetchone() == ("archived",)
        (promoted,) = db.execute("SELECT id FROM memories WHERE tier = 'semantic'").fetchone()
        targets = {t for (t,) in db.execute(
            "SELECT target_id FROM links WHERE source_id = ? AND relation = 'part_of'", (promoted,))}
    assert targets == set(alike)
    # The episodes stay, and so does the one memory promoted from them.
    assert mem.run_consolidation() == (3, 0, 0, 1)
    assert mem.stats()["memories"]["semantic"] == 1


def test_ingestion_consolidates_in_the_background(mem):
    # The 100th stored message asks for a cycle; wait_idle() waits for it.
    for text in ("Good morning", "GOOD MORNING", "good morning"):
        mem.ingest(text, "slack")
    for i in range(97):
        mem.ingest(f"message {i}", "slack")
    mem.wait_idle()
    assert mem.stats()["memories"]["semantic"] == 1
    mem.wait_idle()  # idle already: returns at once


def test_close_right_after_a_cycle_was_asked_for_leaves_the_store_whole(db_path):
    # Whether the cycle ran, stopped half way or never started, close() joins
    # it and the store reopens with every message.
    mem = Nerivo(db_path)
    for i in range(200):
        mem.ingest(f"note {i}", "cli")
    mem.close()
    again = Nerivo(db_path)
    assert again.stats()["memories"]["episodic"] == 200
    again.run_consolidation()
    again.close()
