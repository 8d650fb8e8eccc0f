"""get_context: the memory block as a str, its byte budget from the token
count (saturating at the top of the range), and the partner section."""
import pytest


HEADER = "[Nerivo Memory Context]"


def small_store(mem):
    mem.add_fact("User", "lives_in", "Paris", 0.9, "cli")
    mem.add_preference("drink", "green tea", 0.8)
    return mem.add_person("Ann", "cli", "u1")


def test_block_on_a_small_store(mem):
    person = small_store(mem)
    block = mem.get_context(500, None, person)
    assert type(block) is str
    assert block == (
        HEADER
        + "\n## User Profile\n- drink = green tea (confidence: 80%)\n"
        + "\n## Known Facts\n- User lives_in Paris (confidence: 90%)\n"
        + "\n## Current Conversation Partner\n- Name: Ann\n- Interactions: 0\n"
    )
    # Keywords work too; a channel with nothing recent adds nothing.
    assert mem.get_context(max_tokens=500, channel="sms", person_id=person) == block


def test_token_counts_at_both_ends(mem):
    assert mem.get_context(10**6) == HEADER
    small_store(mem)
    whole = mem.get_context(10**6)
    assert whole.startswith(HEADER + "\n## User Profile\n")
    # 4 bytes per token would wrap around for these; the budget saturates.
    assert mem.get_context(2**64 - 1) == whole
    assert mem.get_context(2**62) == whole
    assert mem.get_context(0) == "...[truncated]\n"
    assert mem.get_context(5) == "[Nerivo Memory Conte...[truncated]\n"
    with pytest.raises(OverflowError):
        mem.get_context(2**64)


def test_unknown_person_leaves_the_partner_out(mem):
    small_store(mem)
    block = mem.get_context(500, person_id="00000000-0000-4000-8000-000000000000")
    assert "Conversation Partner" not in block
    assert "## Known Facts" in block
