"""People kept apart (ownership as a boundary), and memories a user can correct or erase."""
import json
import sqlite3
import uuid

import numpy as np
import pytest

from nerivo_ai_memory import Nerivo


def person_of(mem, account):
    for p in mem.people():
        if any(i["channel_user_id"] == account for i in p["identities"]):
            return p["id"]
    raise AssertionError(f"no person with account {account}")


@pytest.fixture
def two(mem):
    """Ann on telegram and Li on wechat, each stating where they live, what they do and like."""
    for text in ["My name is Ann.", "I live in Berlin.", "I work at Zephyr Labs.", "I like green tea."]:
        mem.ingest(text, "telegram", user_id="ann")
    for text in ["我叫李伟。", "我住在深圳。", "我喜欢火锅。", "I moved to Shenzhen."]:
        mem.ingest(text, "wechat", user_id="li")
    return person_of(mem, "ann"), person_of(mem, "li")


def texts(mem, ids):
    return [mem.get(i)["content"] for i in ids]


def test_a_person_sees_only_their_own_and_shared_memories(mem, two):
    ann, li = two
    shared = mem.add_fact("Office", "opens_at", "9am", 0.9, "system")
    for query in ["where do I live", "住在哪里", "what do I like", "Berlin", "深圳 Shenzhen", "office opens"]:
        for person, other in [(ann, li), (li, ann)]:
            for memory_id, _, _ in mem.retrieve(query, 20, person_id=person):
                owner = mem.get(memory_id)["source"]["identity_id"]
                assert owner in (person, None), (query, mem.get(memory_id))
    assert shared in [m for m, _, _ in mem.retrieve("office opens", 20, person_id=ann)]
    # Without a person everything stays visible.
    owners = {mem.get(m)["source"]["identity_id"] for m, _, _ in mem.retrieve("live", 50)}
    assert {ann, li} <= owners

    ann_block = mem.get_context(2000, person_id=ann)
    li_block = mem.get_context(2000, person_id=li)
    for word in ["深圳", "火锅", "李伟", "Shenzhen"]:
        assert word not in ann_block, ann_block
    for word in ["Berlin", "Zephyr", "green tea"]:
        assert word not in li_block, li_block
    assert "Berlin" in ann_block and "li name 李伟" in li_block
    assert "9am" in ann_block and "9am" in li_block
    # The facts read out of a message are the sender's, named by their name.
    assert "- ann lives_in Berlin" in ann_block
    assert "User lives_in" not in ann_block
    # Without a person, each fact is shown under its owner's name.
    whole = mem.get_context(4000)
    assert "ann lives_in Berlin" in whole and "li lives_in" in whole


def test_one_senders_move_does_not_demote_anothers_home(mem, two):
    ann, _ = two
    facts = mem.memories(tier="semantic", limit=100)
    berlin = next(m for m in facts if m["content"].get("Fact", {}).get("object") == "Berlin")
    assert berlin["source"]["identity_id"] == ann
    assert berlin["salience"]["base_score"] > 0.5
    # Ann's own move does demote it.
    mem.ingest("I moved to Paris.", "telegram", user_id="ann")
    assert mem.get(berlin["id"])["salience"]["base_score"] < berlin["salience"]["base_score"]


def test_the_same_text_from_two_senders_is_two_memories(mem):
    a = mem.ingest("I live in Paris.", "telegram", user_id="ann")
    b = mem.ingest("I live in Paris.", "telegram", user_id="bob")
    d = mem.ingest("我住在巴黎。", "wechat", user_id="ann")
    e = mem.ingest("我住在巴黎。", "wechat", user_id="li")
    assert a != b and d != e
    assert mem.get(a)["source"]["identity_id"] != mem.get(b)["source"]["identity_id"]
    assert len(mem.memories(tier="episodic")) == 4
    # One sender known on two channels (once merged) keeps one memory.
    mem.merge_people(person_of(mem, "bob"), mem.add_person("Bob", "slack", "bob-s"))
    assert mem.ingest("I live in Paris.", "slack", user_id="bob-s") == b


def test_host_written_facts_take_an_optional_owner(mem, two):
    ann, li = two
    mine = mem.add_preference("seat", "window", 0.9, person_id=ann)
    everyone = mem.add_preference("language", "English", 0.9)
    assert mem.get(mine)["source"]["identity_id"] == ann
    assert mem.get(everyone)["source"]["identity_id"] is None
    li_block = mem.get_context(2000, person_id=li)
    assert "window" not in li_block and "English" in li_block
    assert "seat = window" in mem.get_context(2000, person_id=ann)
    with pytest.raises(RuntimeError, match="Invalid UUID"):
        mem.add_fact("a", "b", "c", 0.5, "x", person_id="not-a-uuid")


def test_get_and_update(mem, two):
    ann, _ = two
    assert mem.get(str(uuid.uuid4())) is None
    memory_id = mem.ingest("I live in Lisbon.", "telegram", user_id="ann")
    got = mem.get(memory_id)
    assert got["content"] == {"Text": "I live in Lisbon."} and got["tier"] == "episodic"

    updated = mem.update(memory_id, text="I live in Porto.", salience=0.9)
    assert updated["content"] == {"Text": "I live in Porto."}
    assert updated["salience"]["base_score"] == pytest.approx(0.9)
    assert mem.get(memory_id) == updated
    objects = [m["content"]["Fact"]["object"] for m in mem.memories(tier="semantic", limit=200)
               if "Fact" in m["content"]]
    assert "Porto" in objects and "Lisbon" not in objects
    assert memory_id in [m for m, _, _ in mem.retrieve("Porto", 5, person_id=ann)]

    assert mem.update(memory_id, salience=0.2)["content"] == {"Text": "I live in Porto."}
    with pytest.raises(RuntimeError, match="Not found"):
        mem.update(str(uuid.uuid4()), text="x")
    with pytest.raises(RuntimeError, match="salience"):
        mem.update(memory_id, salience=1.5)


def file_bytes(db_path):
    out = b""
    for suffix in ("", "-wal", ".graph", ".graph.ids"):
        try:
            with open(db_path + suffix, "rb") as f:
                out += f.read()
        except FileNotFoundError:
            pass
    return out


def fts_hits(db_path, word):
    with sqlite3.connect(db_path) as conn:
        return conn.execute("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?",
                            (word,)).fetchone()[0]


@pytest.mark.parametrize("secret,word", [("My passport number is QX7781234 remember it.", "QX7781234"),
                                         ("我的秘密暗号是紫色长颈鹿鹿鸣。", "紫色长颈鹿鹿鸣")])
@pytest.mark.sqlite_only("reads the bytes of the SQLite file and its log")
def test_forget_leaves_no_trace(db_path, tmp_path, secret, word):
    mem = Nerivo(db_path)
    rng = np.random.default_rng(7)
    for i in range(1200):  # enough vectors for a saved graph
        mem.ingest(f"filler message number {i} about the weather", "telegram", user_id="ann",
                   embedding=rng.standard_normal(16).astype(np.float32))
    vector = rng.standard_normal(16).astype(np.float32)
    secret_id = mem.ingest(secret, "telegram", user_id="ann", embedding=vector)
    mem.ingest("I live in Tallinn.", "telegram", user_id="ann")
    assert mem.retrieve("anything", 1, embedding=vector)[0][0] == secret_id
    assert word.encode() in file_bytes(db_path)

    assert mem.forget(secret_id) is True
    assert mem.forget(secret_id) is False
    assert mem.get(secret_id) is None
    assert secret_id not in [m for m, _, _ in mem.retrieve(secret, 10, embedding=vector)]
    assert word.encode() not in file_bytes(db_path)
    assert fts_hits(db_path, f'"{word}"') == 0
    export = tmp_path / "out.jsonl"
    mem.export(str(export))
    assert word not in export.read_text(encoding="utf-8") and secret_id not in export.read_text()

    del mem
    again = Nerivo(db_path)
    assert again.get(secret_id) is None
    assert secret_id not in [m for m, _, _ in again.retrieve(secret, 10, embedding=vector)]
    assert word.encode() not in file_bytes(db_path)


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_forget_erases_what_was_read_out_of_a_message(mem, db_path):
    message = mem.ingest("I live in Reykjavik.", "telegram", user_id="ann")
    assert "Reykjavik" in mem.get_context(1000)
    mem.forget(message)
    assert "Reykjavik" not in mem.get_context(1000)
    assert b"Reykjavik" not in file_bytes(db_path)
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT count(*) FROM links").fetchone()[0] == 0


@pytest.mark.sqlite_only("reads the bytes of the SQLite file and its log")
def test_forget_person_erases_them_everywhere(db_path, tmp_path):
    mem = Nerivo(db_path)
    for text in ["I live in Vilnius.", "My name is Greta.", "I like herring.", "我喜欢饺子。"]:
        mem.ingest(text, "telegram", user_id="greta")
    kept = mem.ingest("I live in Riga.", "slack", user_id="kaspars")
    greta = person_of(mem, "greta")
    assert mem.forget_person(greta) >= 4
    assert all(p["id"] != greta for p in mem.people())
    data = file_bytes(db_path)
    for word in ["Vilnius", "Greta", "herring", "饺子", "greta"]:
        assert word.encode() not in data, word
    assert mem.get(kept) is not None and b"Riga" in data
    export = tmp_path / "out.jsonl"
    mem.export(str(export))
    dump = export.read_text(encoding="utf-8")
    assert "Vilnius" not in dump and greta not in dump
    with pytest.raises(RuntimeError, match="Not found"):
        mem.forget_person(greta)
    # The account starts afresh when it writes again.
    mem.ingest("hello again", "telegram", user_id="greta")
    assert person_of(mem, "greta") != greta


def test_merge_people_joins_accounts_and_memories(mem):
    tg = mem.ingest("I live in Oslo.", "telegram", user_id="ann-tg")
    sl = mem.ingest("I work at Fjord AS.", "slack", user_id="ann-sl")
    a, b = person_of(mem, "ann-tg"), person_of(mem, "ann-sl")
    assert sl not in [m for m, _, _ in mem.retrieve("Fjord", 10, person_id=a)]
    mem.merge_people(a, b)
    people = {p["id"]: p for p in mem.people()}
    assert b not in people
    assert {i["channel_user_id"] for i in people[a]["identities"]} == {"ann-tg", "ann-sl"}
    assert people[a]["interaction_count"] == 2
    found = [m for m, _, _ in mem.retrieve("Oslo Fjord", 10, person_id=a)]
    assert tg in found and sl in found
    assert "Fjord" in mem.get_context(1000, person_id=a)
    with pytest.raises(RuntimeError, match="Not found"):
        mem.merge_people(a, b)
    with pytest.raises(RuntimeError, match="themself"):
        mem.merge_people(a, a)


@pytest.mark.sqlite_only("builds an older SQLite file")
def test_an_older_store_opens_with_its_rows_kept(db_path):
    """A store from before owners: the index is added on open, facts without an
    owner read as shared, and episodes keep the sender they already named."""
    mem = Nerivo(db_path)
    mem.ingest("I live in Kyiv.", "telegram", user_id="olena")
    olena = person_of(mem, "olena")
    del mem
    with sqlite3.connect(db_path) as conn:
        conn.execute("DROP INDEX idx_memories_owner")
        conn.execute("UPDATE memories SET source_json = json_set(source_json, '$.identity_id', NULL), "
                     "source_identity_id = NULL WHERE tier = 'semantic'")
    mem = Nerivo(db_path)
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'idx_memories_owner'").fetchone()[0] == 1
    other = mem.add_person("Bo", "slack", "bo")
    assert "Kyiv" in mem.get_context(1000, person_id=other)  # the old fact is shared
    assert "I live in Kyiv." not in mem.get_context(1000, person_id=other)  # the message is Olena's
    assert "I live in Kyiv." in mem.get_context(1000, person_id=olena)
