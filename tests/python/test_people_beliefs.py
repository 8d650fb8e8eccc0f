"""People and beliefs through the module: add_person, observe_belief, get_beliefs."""
import gc
import sqlite3
import uuid

import numpy as np
import pytest

from nerivo_ai_memory import Nerivo

from conftest import f32


def people_rows(db_path):
    with sqlite3.connect(db_path) as db:
        people = db.execute(
            "SELECT id, display_name, first_seen, last_seen, interaction_count FROM people"
        ).fetchall()
        identities = db.execute(
            "SELECT person_id, channel, channel_user_id, username, display_name "
            "FROM channel_identities ORDER BY channel, channel_user_id"
        ).fetchall()
    return people, identities


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_add_person_resolves_by_channel_identity(mem, db_path):
    ann = mem.add_person("Ann", "telegram", "ann")
    assert str(uuid.UUID(ann)) == ann
    assert mem.add_person("Annabel", "telegram", "ann") == ann  # the stored name stays
    other_channel = mem.add_person("Ann", "discord", "ann")
    other_case = mem.add_person("Ann", "telegram", "Ann")
    assert len({ann, other_channel, other_case}) == 3

    people, identities = people_rows(db_path)
    by_id = {row[0]: row for row in people}
    _, name, first_seen, last_seen, count = by_id[ann]
    assert name == "Ann"
    assert first_seen == last_seen and first_seen.endswith("+00:00")
    assert count == 0
    assert (ann, "telegram", "ann", None, "Ann") in identities
    assert len(identities) == 3


def test_people_persist_across_objects(db_path):
    first = Nerivo(db_path)
    ann = first.add_person("Ann", "sms", "+491")
    del first
    gc.collect()
    assert Nerivo(db_path).add_person("Someone else", "sms", "+491") == ann


@pytest.mark.sqlite_only("reads the rows through the SQLite file")
def test_observe_belief_moves_probability_in_32_bits(mem, db_path):
    assert mem.observe_belief("likes tea", True, 0.8) == f32(0.9)
    back = mem.observe_belief("likes tea", False, 0.8)
    assert back == f32(0.4999999)  # 0.09 / 0.18 computed in 32 bits
    assert mem.observe_belief("sure", True, 1.0) == f32(0.999)
    assert mem.observe_belief("never", False, 1.0) == f32(0.001)
    assert mem.observe_belief("neutral", np.True_, 0) == 0.5

    with sqlite3.connect(db_path) as db:
        (observations,) = db.execute(
            "SELECT observations_json FROM beliefs WHERE key = 'likes tea'").fetchone()
    assert observations.count('"evidence"') == 2
    assert '"evidence":{"Supports":0.8},"prior":0.5,"posterior":0.9}' in observations


def test_get_beliefs_returns_the_decided_ones_first(mem):
    mem.observe_belief("a", True, 0.9)   # 0.95
    mem.observe_belief("b", False, 0.8)  # 0.1
    mem.observe_belief("c", True, 0.2)   # 0.6
    decided = mem.get_beliefs(0.8)
    assert [k for k, _ in decided] == ["a", "b"]
    assert [p for _, p in decided] == pytest.approx([0.95, 0.1], abs=1e-6)
    assert [k for k, _ in mem.get_beliefs(0.5)] == ["a", "b", "c"]
    assert [k for k, _ in mem.get_beliefs(0.3)] == ["a", "b", "c"]
    assert mem.get_beliefs(0.99) == []


@pytest.mark.parametrize("supports", [True, np.True_, np.bool_(True)])
def test_supports_accepts_python_and_numpy_bools(mem, supports):
    assert mem.observe_belief("k", supports, 0.8) == f32(0.9)


@pytest.mark.parametrize("supports", [1, 0, np.int8(1), None, "yes"])
def test_supports_refuses_non_bools(mem, db_path, supports):
    with pytest.raises(TypeError, match=r"argument 'supports': expected bool"):
        mem.observe_belief("k", supports, 0.8)
    assert mem.get_beliefs(0.0) == []
