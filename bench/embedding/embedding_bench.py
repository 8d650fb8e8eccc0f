"""What real sentence embeddings cost: the model of the `embed` extra against ingest without it.

    python bench/embedding/embedding_bench.py [MESSAGES]     (default 512)

Prints the model's load time, its time per text in batches and one by one, and
the time to ingest MESSAGES chat messages through ingest_many with and without
computing their embeddings, each beside a baseline from the same run (ingest
without embeddings), since absolute times drift on a shared machine.
"""
import os
import sys
import tempfile
import time

from nerivo_ai_memory import Nerivo
from nerivo_cli import embedding

WORDS = ("I live in Paris", "我喜欢火锅", "Remember the dentist on Friday", "我在上海工作",
         "The new flat is much quieter", "周末去杭州爬山", "I work at Acme", "call my sister on Sunday")


def messages(count):
    return [(f"{WORDS[i % len(WORDS)]} ({i})", "telegram" if i % 2 else "wechat", f"user-{i % 7}")
            for i in range(count)]


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def ingest(folder, name, batch, vectors=None):
    mem = Nerivo(os.path.join(folder, name))
    seconds, _ = timed(lambda: mem.ingest_many(batch, embeddings=vectors))
    return seconds


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    if not embedding.available():
        sys.exit(f"embedding_bench: {embedding.INSTALL_HINT}")
    batch = messages(count)
    texts = [m[0] for m in batch]
    with tempfile.TemporaryDirectory() as folder:
        ingest(folder, "warm-up.db", messages(64))  # the first store of a process pays for setup
        baseline = ingest(folder, "plain.db", batch)
        # The weights are read on the first call, not by the constructor.
        load, embedder = timed(lambda: embedding.Embedder().warm_up())
        in_batches, vectors = timed(lambda: embedder.embed(texts))
        singles = texts[:64]
        one_by_one, _ = timed(lambda: [embedder.embed_one(t) for t in singles])
        with_vectors = ingest(folder, "embedded.db", batch, vectors)

    per_batch_ms = in_batches / count * 1000
    per_single_ms = one_by_one / len(singles) * 1000
    base_ms = baseline / count * 1000
    print(f"model: {embedder.name}, {embedder.dimension} dimensions, loaded in {load:.2f} s")
    print(f"{count} messages")
    print(f"  baseline: ingest_many without embeddings   {base_ms:8.3f} ms/message")
    print(f"  embed in batches of 64                     {per_batch_ms:8.3f} ms/text   "
          f"{per_batch_ms / base_ms:7.1f}x baseline")
    print(f"  embed one text at a time ({len(singles)} texts)         {per_single_ms:8.3f} ms/text   "
          f"{per_single_ms / base_ms:7.1f}x baseline")
    print(f"  ingest_many with the vectors               {with_vectors / count * 1000:8.3f} ms/message "
          f"{with_vectors / baseline:7.1f}x baseline")
    print(f"  import with --embed, all in                {(in_batches + with_vectors) / count * 1000:8.3f} "
          f"ms/message {(in_batches + with_vectors) / baseline:7.1f}x baseline")


if __name__ == "__main__":
    main()
