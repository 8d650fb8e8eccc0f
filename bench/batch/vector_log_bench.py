"""What following other writers' vectors costs: the change log on ingest, and
the first search after another writer's commit.

    python bench/batch/vector_log_bench.py [MESSAGES] [ROUNDS]   (default 5000 20)

Ingest: the same messages with 384-dim vectors through `ingest_many` (batches
of 1000) into two fresh stores, one of them with the log's triggers dropped
after opening (the baseline: ingestion as it was before the log), same run.

Follow: a reader object loads its index, then per round a second object on
the same file (another connection, as another process would be) stores 10
messages with vectors; the reader's next `retrieve` replays them from the log.
Compared with a `retrieve` of a new text while nothing changed (baseline).
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import numpy as np

from nerivo_ai_memory import Nerivo

sys.path.insert(0, os.path.dirname(__file__))
from ingest_many_bench import BATCH, DIMS, make_messages, make_vectors  # noqa: E402

TRIGGERS = ("vector_log_ai", "vector_log_ad", "vector_log_au", "vector_log_trim")


def ingest(path, messages, vectors, without_log):
    mem = Nerivo(path)
    if without_log:
        with sqlite3.connect(path) as db:
            for name in TRIGGERS:
                db.execute(f"DROP TRIGGER {name}")
    start = time.perf_counter()
    for first in range(0, len(messages), BATCH):
        mem.ingest_many(messages[first:first + BATCH], embeddings=vectors[first:first + BATCH])
    return len(messages) / (time.perf_counter() - start)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    messages, vectors = make_messages(count), make_vectors(count)
    with tempfile.TemporaryDirectory() as folder:
        base = ingest(os.path.join(folder, "base.db"), messages, vectors, without_log=True)
        logged = ingest(os.path.join(folder, "logged.db"), messages, vectors, without_log=False)
        print(f"ingest_many, {count} messages with {DIMS}-dim vectors: "
              f"{logged:.0f} msg/s with the log, {base:.0f} msg/s without (baseline), "
              f"ratio {logged / base:.3f}")

        path = os.path.join(folder, "logged.db")
        reader, writer = Nerivo(path), Nerivo(path)
        extra = make_vectors(rounds * 10, seed=99)
        query = extra[0]
        reader.retrieve("warm up", 5, embedding=query)
        quiet, followed = [], []
        for r in range(rounds):
            start = time.perf_counter()
            reader.retrieve(f"quiet {r}", 5, embedding=query)
            quiet.append(time.perf_counter() - start)
            writer.ingest_many([(f"new message {r} {i}", "cli") for i in range(10)],
                               embeddings=np.ascontiguousarray(extra[r * 10:(r + 1) * 10]))
            start = time.perf_counter()
            reader.retrieve(f"after {r}", 5, embedding=query)
            followed.append(time.perf_counter() - start)
        q, f = statistics.median(quiet) * 1e3, statistics.median(followed) * 1e3
        print(f"retrieve on {count + rounds * 10} vectors, median of {rounds}: "
              f"{f:.2f} ms after another writer stored 10 (follows them), "
              f"{q:.2f} ms with nothing new (baseline), ratio {f / q:.2f}")


if __name__ == "__main__":
    main()
