"""retrieve: ranked (id, score, summary) tuples, the result cache, and queries
or limits that must never make it fail."""
import uuid

import pytest
from hypothesis import given, settings, strategies as st

from conftest import f32


def ids(results):
    return [r[0] for r in results]


def test_empty_store_and_zero_limit(mem):
    assert mem.retrieve("where do I live", 5) == []
    mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    assert mem.retrieve("where do I live", 0) == []


def test_results_are_tuples_with_summaries(mem):
    fact = mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    pref = mem.add_preference("coffee", "black", 0.8)
    # Each is found by its words; neither by the other's.
    assert ids(mem.retrieve("where do I live", 5)) == [fact]
    results = mem.retrieve("where do I live? coffee", 5)
    assert sorted(ids(results)) == sorted([fact, pref])
    summaries = {r[0]: r[2] for r in results}
    assert summaries == {fact: "User lives_in Paris", pref: "coffee = black"}
    for memory_id, score, _ in results:
        assert str(uuid.UUID(memory_id)) == memory_id
        assert isinstance(score, float) and f32(score) == score  # a widened 32-bit float
    assert [r[1] for r in results] == sorted((r[1] for r in results), reverse=True)


def test_a_repeated_request_is_answered_from_the_cache(mem):
    first = mem.add_fact("User", "likes", "tea", 0.9, "cli")
    before = mem.retrieve("tea", 5)
    assert ids(before) == [first]
    # The embedding is not part of the request key.
    assert mem.retrieve("tea", 5) == before
    assert mem.retrieve("tea", 5, embedding=[0.5, 0.5]) == before
    # A direct write through the object makes it stale.
    second = mem.add_fact("User", "likes", "green tea", 0.9, "cli")
    assert set(ids(mem.retrieve("tea", 5))) == {first, second}


def test_consolidation_makes_cached_results_stale(mem):
    mem.add_fact("User", "likes", "tea", 0.9, "cli")
    assert len(mem.retrieve("tea", 5)) == 1
    mem.add_fact("User", "likes", "green tea", 0.9, "cli")
    mem.run_consolidation()
    assert len(mem.retrieve("tea", 5)) == 2


def test_the_largest_limit_returns_everything(mem):
    added = {mem.add_fact("User", "knows", f"person {i}", 0.5, "cli") for i in range(7)}
    added.add(mem.add_preference("music", "jazz", 0.5))
    results = mem.retrieve("when did I first meet them", 2**64 - 1)
    assert set(ids(results)) == added


@pytest.mark.parametrize("query", [
    "AND", "OR", "NOT", "cats AND", "NEAR(a b)", "*", "*tea", "tea*", "te*a", '"tea', "tea OR",
    "", "   ", "!!!", "ΣΟΦΟΣ about Ξ", "İ about Bob", "关于小明的事", "\x00", "a\u2028b",
])
def test_query_text_never_fails(mem, query):
    mem.add_fact("User", "likes", "tea", 0.9, "cli")
    mem.add_preference("drink", "tea", 0.9)
    assert isinstance(mem.retrieve(query, 5), list)


@settings(max_examples=40, deadline=None)
@given(st.text(max_size=40))
def test_random_text_never_fails(tmp_path_factory, text):
    from nerivo_ai_memory import Nerivo
    mem = Nerivo(str(tmp_path_factory.mktemp("fuzz") / "m.db"))
    mem.add_fact("User", "likes", "tea", 0.9, "cli")
    assert isinstance(mem.retrieve(text, 3), list)


def test_person_and_channel_arguments(mem):
    fact = mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    person = str(uuid.uuid4())
    assert ids(mem.retrieve("Paris", 5, channel="cli", person_id=person)) == [fact]
    with pytest.raises(RuntimeError, match=r"^Invalid UUID: "):
        mem.retrieve("Paris", 5, person_id="not-a-uuid")
