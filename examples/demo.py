"""A short tour of nerivo_ai_memory: a conversation goes in, memories come out.

    python examples/demo.py [DB_PATH]     (default: nerivo_demo.db in the current directory)

Two people talk to an assistant on two channels, in English and Chinese. The
demo ingests what they say, then shows what the memory learnt: the facts and
preferences it read out of the messages, a fact replaced by a newer one,
retrieval by text and by embedding, and the context block for an LLM prompt.

The database persists; each run starts from an empty file so the output stays
the same from run to run.
"""
import hashlib
import math
import os
import sys

from nerivo_ai_memory import Nerivo

DIM = 64


def toy_embedding(text: str) -> list[float]:
    """A stand-in for a real sentence-embedding model: hashed words, normalised.

    Real applications pass vectors from a model; this keeps the demo offline and
    dependency-free while still showing the vector path.
    """
    v = [0.0] * DIM
    for word in text.lower().replace(",", " ").replace(".", " ").split():
        h = int.from_bytes(hashlib.sha256(word.encode()).digest()[:4], "little")
        v[h % DIM] += 1.0
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


CONVERSATION = [
    # (channel, sender, text)
    ("telegram", "ann-42", "My name is Ann"),
    ("telegram", "ann-42", "I live in Paris."),
    ("telegram", "ann-42", "I like green tea"),
    ("telegram", "ann-42", "I work at Acme"),
    ("wechat", "li-7", "我在上海工作，很高兴认识你"),
    ("wechat", "li-7", "我喜欢火锅"),
    ("wechat", "li-7", "Bob is Tom's brother"),
    ("telegram", "ann-42", "I moved to Berlin."),
    ("telegram", "ann-42", "Remember my dentist appointment on Friday at 10."),
    ("telegram", "ann-42", "Remember my dentist appointment on Friday at 10."),  # a repeat
]


def section(title: str) -> None:
    print(f"\n== {title} ==")


def show_results(results: list[tuple[str, float, str]]) -> None:
    for memory_id, score, summary in results:
        print(f"    {score:6.3f}  {summary}")


def main() -> None:
    db_path = sys.argv[1] if len(sys.argv) > 1 else "nerivo_demo.db"
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db_path + suffix):
            os.remove(db_path + suffix)
    mem = Nerivo(db_path)
    print(f"Opened memory database {db_path}")

    section("Ingesting a conversation")
    ids: list[str] = []
    for channel, sender, text in CONVERSATION:
        memory_id = mem.ingest(text, channel, sender, embedding=toy_embedding(text))
        repeat = " (already stored: same id)" if memory_id in ids else ""
        ids.append(memory_id)
        print(f"  [{channel:8}] {sender:7} {text}{repeat}")
    ann = mem.add_person("Ann", "telegram", "ann-42")  # finds the person ingest created

    section("Facts and preferences read out of the messages")
    print("  retrieve('where do I live'):")
    results = mem.retrieve("where do I live", 20)
    show_results(results[:6])
    print("  'I moved to Berlin' replaced 'I live in Paris': the Paris fact is linked as\n"
          "  superseded and kept at 0.3 of its salience, so it now ranks below Berlin:")
    show_results([r for r in results if "lives_in" in r[2]])

    section("Retrieval with an embedding")
    question = "when is the dentist appointment"
    print(f"  retrieve({question!r}, embedding=...):")
    show_results(mem.retrieve(question, 3, embedding=toy_embedding(question)))

    section("Context block for an LLM prompt (300 tokens, Ann on telegram)")
    print(mem.get_context(300, "telegram", ann))

    section("Beliefs and consolidation")
    for _ in range(3):
        mem.observe_belief("ann_prefers_tea", True, 0.8)
    print("  beliefs above 0.8:", mem.get_beliefs(0.8))
    scanned, promoted, swept, patterns = mem.run_consolidation()
    print(f"  consolidation: {scanned} episodes scanned, {promoted} promoted, "
          f"{swept} archived, {patterns} patterns")


if __name__ == "__main__":
    main()
