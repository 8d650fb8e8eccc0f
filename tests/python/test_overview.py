"""Looking inside a store and carrying it elsewhere: stats, people, memories, export, import."""
import base64
import json
import os
import pathlib
import uuid

import pytest

import nerivo_ai_memory
from nerivo_ai_memory import Nerivo

TABLES = ["memories", "links", "people", "channel_identities", "beliefs", "patterns"]


@pytest.fixture
def filled(mem):
    mem.ingest("I live in Paris.", "telegram", "ann", 0.7, [0.5, 0.25, 1.0])
    mem.ingest("I moved to Berlin.", "telegram", "ann")
    mem.ingest("我喜欢火锅", "wechat", "li")
    mem.add_preference("drink", "green tea", 0.8)
    mem.observe_belief("likes_tea", True, 0.9)
    return mem


@pytest.mark.sqlite_only("counts the SQLite file and its log in bytes")
def test_stats_count_what_is_stored(filled, db_path):
    stats = filled.stats()
    assert stats["memories"] == {"working": 0, "episodic": 3, "semantic": 4, "procedural": 0,
                                 "archived": 0}
    # Links: Berlin's fact replaced Paris's and its message replaced the one
    # that said Paris, and each of the three facts and preferences read out of
    # a message points back at it.
    assert (stats["people"], stats["identities"], stats["beliefs"], stats["patterns"],
            stats["links"]) == (2, 2, 1, 0, 5)
    assert stats["file_bytes"] > 0 and stats["wal_bytes"] >= 0
    assert stats["index"] == {"loaded": False, "vectors": 1, "dimension": 3, "graph": False,
                              "pending": 1}


def test_people_and_memories_as_dicts(filled):
    people = {p["display_name"]: p for p in filled.people()}
    assert set(people) == {"ann", "li"}
    assert people["ann"]["interaction_count"] == 2
    assert people["ann"]["identities"] == [
        {"channel": "telegram", "channel_user_id": "ann", "username": None, "display_name": None}]

    episodes = filled.memories("episodic")
    assert [m["content"] for m in episodes] == [
        {"Text": "我喜欢火锅"}, {"Text": "I moved to Berlin."}, {"Text": "I live in Paris."}]
    assert episodes[2]["embedding_dimension"] == 3
    assert episodes[2]["source"]["identity_id"] == people["ann"]["id"]
    # Berlin superseded Paris: the message that said Paris is demoted with its fact.
    assert episodes[2]["salience"]["base_score"] == pytest.approx(0.7 * 0.3)

    assert {m["tier"] for m in filled.memories(channel="telegram")} == {"episodic", "semantic"}
    assert [m["tier"] for m in filled.memories("semantic", "telegram")] == ["semantic", "semantic"]
    assert len(filled.memories(limit=2)) == 2
    assert len(filled.memories()) == 7
    with pytest.raises(ValueError, match="argument 'tier': unknown tier 'Episodic'"):
        filled.memories("Episodic")


def test_export_then_import_reproduces_every_row(filled, new_store, tmp_path):
    dump = tmp_path / "store.jsonl"
    rows = filled.export(dump)
    lines = dump.read_text(encoding="utf-8").splitlines()
    assert len(lines) == rows + 1
    assert json.loads(lines[0]) == {"format": "nerivo-export", "version": 1}
    assert {json.loads(line)["table"] for line in lines[1:]} <= set(TABLES)

    copy = Nerivo(new_store())
    assert copy.import_from(str(dump)) == rows
    # Every column of every row, in the order they were stored.
    again = tmp_path / "again.jsonl"
    assert copy.export(again) == rows
    assert again.read_text(encoding="utf-8").splitlines() == lines
    # The copy answers like the original, its vectors and text included.
    for query in ["x", "Berlin"]:
        assert [r[0] for r in copy.retrieve(query, 3, embedding=[0.5, 0.25, 1.0])] == \
            [r[0] for r in filled.retrieve(query, 3, embedding=[0.5, 0.25, 1.0])]
    assert copy.get_context(500) == filled.get_context(500)


def test_a_store_moves_between_the_backends_both_ways(pg_server, tmp_path):
    if pg_server.url is None:
        pytest.skip(pg_server.why)
    first = Nerivo(str(tmp_path / "first.db"))
    first.ingest("I live in Paris.", "telegram", "ann", 0.7, [0.5, 0.25, 1.0])
    first.ingest("I moved to Berlin.", "telegram", "ann", metadata={"topic": "home", "n": 1.5})
    first.ingest("我喜欢火锅", "wechat", "li", embedding=[0.1, 0.9, 0.2])
    first.observe_belief("likes_tea", True, 0.9)
    dumps = [tmp_path / "from_sqlite.jsonl", tmp_path / "from_pg.jsonl", tmp_path / "back.jsonl"]
    rows = first.export(dumps[0])
    on_pg = Nerivo(pg_server.fresh_schema())
    assert on_pg.import_from(dumps[0]) == rows
    assert on_pg.export(dumps[1]) == rows
    back = Nerivo(str(tmp_path / "back.db"))
    assert back.import_from(dumps[1]) == rows
    back.export(dumps[2])
    # The same rows; PostgreSQL lists the people by id rather than in the
    # order they were stored.
    texts = [d.read_text(encoding="utf-8").splitlines() for d in dumps]
    assert sorted(texts[1]) == sorted(texts[0]) and texts[2] == texts[1]
    for store in (on_pg, back):
        assert [r[0] for r in store.retrieve("Berlin", 3)] == [r[0] for r in first.retrieve("Berlin", 3)]
        assert [m["id"] for m in store.memories(where={"topic": "home"})] == \
            [m["id"] for m in first.memories(where={"topic": "home"})]


def test_erased_text_stays_out_of_the_export(mem, tmp_path):
    secret = mem.ingest("My passport number is QX7781234 remember it.", "telegram", user_id="ann")
    mem.ingest("I live in Vilnius.", "slack", user_id="greta")
    greta = next(p["id"] for p in mem.people() if p["display_name"] == "greta")
    mem.forget(secret)
    mem.forget_person(greta)
    dump = tmp_path / "out.jsonl"
    mem.export(dump)
    text = dump.read_text(encoding="utf-8")
    for trace in ["QX7781234", secret, "Vilnius", greta]:
        assert trace not in text


def test_transfer_errors(filled, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Storage error: cannot read "):
        filled.import_from(tmp_path / "missing.jsonl")
    with pytest.raises(ValueError, match="embedded null byte"):
        filled.export("a\0b")
    with pytest.raises(TypeError, match="argument 'path': "):
        filled.export(5)
    bad = tmp_path / "bad.jsonl"
    bad.write_text("hello\n")
    with pytest.raises(RuntimeError, match=r"^Invalid input: line 1: not a nerivo export$"):
        filled.import_from(bad)
    assert not list(pathlib.Path(tmp_path).glob("*.partial"))


@pytest.mark.sqlite_only("a PostgreSQL store has no files of its own to land on")
def test_export_refuses_the_stores_own_files(db_path, tmp_path):
    mem = Nerivo(db_path)
    mem.ingest_many([f"m {i}" for i in range(300)], channel="tg")
    del mem
    mem = Nerivo(db_path)
    link = tmp_path / "link.jsonl"
    link.symlink_to(db_path)
    for target in [db_path, db_path + "-wal", link, tmp_path / ".." / tmp_path.name / "memory.db"]:
        with pytest.raises(nerivo_ai_memory.InvalidInputError,
                           match=r"^Invalid input: cannot export to .*give the path of a new file"):
            mem.export(target)
    mem.ingest("x", "tg")
    del mem
    assert Nerivo(db_path).stats()["memories"]["episodic"] == 301


def test_a_failed_export_leaves_no_copy(filled, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    before = sorted(os.listdir(tmp_path))
    for target in [tmp_path / "folder", "", tmp_path / "no" / "such" / "dir.jsonl"]:
        with pytest.raises(RuntimeError):
            filled.export(target)
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(tmp_path / "folder") == []


def b64(data):
    return base64.b64encode(data).decode()


def test_an_import_with_any_bad_row_is_refused_whole(filled, new_store, tmp_path):
    dump = tmp_path / "good.jsonl"
    filled.export(dump)
    lines = dump.read_text(encoding="utf-8").splitlines()
    rows = [json.loads(line) for line in lines[1:]]
    memory = next(r["row"] for r in rows if r["table"] == "memories" and r["row"]["embedding_blob"])
    person = next(r["row"] for r in rows if r["table"] == "people")
    belief = next(r["row"] for r in rows if r["table"] == "beliefs")
    link = next(r["row"] for r in rows if r["table"] == "links")

    def line(table, row, **changes):
        return json.dumps({"table": table, "row": dict(row, **changes)})

    def new_memory(**changes):
        return line("memories", memory, id=str(uuid.uuid4()), content_hash=None, **changes)

    twice = new_memory()[:-2] + ', "tier": "semantic"}}'
    cases = [
        (new_memory(content_json="{not json"), "content_json"),
        (new_memory(tier="bogus"), "tier: bogus"),
        (new_memory(tier={"text_base64": b64(b"\xff\xfe")}), "tier"),
        (new_memory(embedding_blob={"blob_base64": b64(b"abc")}), "embedding_blob"),
        (new_memory(temporal_json="[]"), "temporal_json"),
        (twice, "column tier named twice"),
        (line("people", person, id="not-a-uuid"), "person id"),
        (line("people", person, id=str(uuid.uuid4()), interaction_count=-1), "interaction_count"),
        (line("beliefs", belief, id=str(uuid.uuid4()), key="other", probability="high"), "probability"),
        (line("links", link, target_id=str(uuid.uuid4()), strength="strong"), "strength"),
    ]
    target = Nerivo(new_store())
    target.ingest("I live in Rome.", "telegram", "ann", embedding=[0.5, 0.25, 1.0])
    before = (target.stats(), target.memories(), target.people())
    for bad, column in cases:
        text = "\n".join([lines[0], new_memory(), bad]) + "\n"
        path = tmp_path / "bad.jsonl"
        path.write_text(text, encoding="utf-8")
        with pytest.raises(nerivo_ai_memory.InvalidInputError, match=r"^Invalid input: line 3: ") as raised:
            target.import_from(path)
        assert column in str(raised.value), bad
        assert (target.stats(), target.memories(), target.people()) == before
    # Still whole: every read and the consolidation cycle go on.
    assert "Rome" in target.get_context(500)
    assert target.retrieve("Rome", 3, embedding=[0.5, 0.25, 1.0])
    assert len(target.run_consolidation()) == 4


def test_import_takes_a_byte_order_mark_and_refuses_a_folder(filled, new_store, tmp_path):
    dump = tmp_path / "store.jsonl"
    rows = filled.export(dump)
    marked = tmp_path / "marked.jsonl"
    marked.write_bytes(b"\xef\xbb\xbf" + dump.read_bytes())
    assert Nerivo(new_store()).import_from(marked) == rows
    with pytest.raises(nerivo_ai_memory.StorageError,
                       match=r"^Storage error: cannot read .*: it is a folder, not an export$"):
        filled.import_from(tmp_path)
