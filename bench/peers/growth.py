"""How the store grows and what it costs as the peer corpus fills it: loaded
through ingest_many in blocks of 1,000 messages with their vectors (the
automatic consolidation running in the background as it would for a user),
and at every checkpoint the file's bytes and links per message, the time of
the last block of loading, single `ingest` latency (p50, p99, max) while
background cycles run, `retrieve` with an embedding and `get_context(2000)`.
The first checkpoint's figures are the baseline each later one is divided by.

    .venv/bin/python bench/peers/growth.py [checkpoints, default 10000 50000 100000]

Uses the corpus under build/peers/corpus (bench/peers/run.py writes it, or
`python bench/peers/corpus.py build/peers/corpus N`).
"""

from __future__ import annotations

import glob
import os
import sys
import tempfile
import time

from common import DIM, Timer, load_corpus, percentile  # noqa: F401 (DIM documents the vectors)
from nerivo_ai_memory import Nerivo

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "build", "peers", "corpus")
BLOCK = 1000
SINGLES = 1000  # one-by-one ingests per checkpoint: ten background cycles asked for
QUERIES = 200


def store_bytes(path: str) -> int:
    return sum(os.path.getsize(p) for p in glob.glob(path + "*") if os.path.isfile(p))


def main() -> None:
    checkpoints = [int(a) for a in sys.argv[1:]] or [10000, 50000, 100000]
    total = max(checkpoints) + SINGLES * len(checkpoints)
    c = load_corpus(CORPUS, total)
    work = tempfile.mkdtemp(prefix="nerivo-growth-")
    path = os.path.join(work, "store.db")
    mem = Nerivo(path)
    loaded = 0  # messages of the corpus used so far
    base = None
    print("messages  bytes/msg  links/msg  block s/1k  ingest p50 ms  p99 ms  max ms  "
          "retrieve p50 ms  context(2000) p50 ms  semantic", flush=True)
    for target in sorted(checkpoints):
        block_s = []
        while loaded < target:
            end = min(target, loaded + BLOCK)
            with Timer() as t:
                mem.ingest_many([(c.texts[i], c.channels[i], c.senders[i]) for i in range(loaded, end)],
                                embeddings=c.vectors[loaded:end])
            block_s.append(t.seconds * BLOCK / (end - loaded))
            loaded = end
        # Single ingests while the cycles they ask for run in the background.
        singles = []
        for i in range(loaded, loaded + SINGLES):
            t0 = time.perf_counter()
            mem.ingest(c.texts[i], c.channels[i], user_id=c.senders[i], embedding=c.vectors[i])
            singles.append((time.perf_counter() - t0) * 1000)
        loaded += SINGLES
        mem.wait_idle()
        # Queries are timed once the vector index's graph holds everything but
        # a short tail (it builds in the background on first use, a slice at a
        # time), as in run_ours.py.
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            mem.retrieve(c.query_texts[0], 10, embedding=c.query_vectors[0])
            index = mem.stats()["index"]
            if (index["graph"] and index["pending"] <= 2048) or index["vectors"] < 1000:
                break
            time.sleep(0.2)
        for j in range(20):  # warm
            mem.retrieve(c.query_texts[j], 10, embedding=c.query_vectors[j])
            mem.get_context(2000)
        stats = mem.stats()
        size = store_bytes(path)
        retrieve = []
        for j in range(QUERIES):
            t0 = time.perf_counter()
            mem.retrieve(c.query_texts[j], 10, embedding=c.query_vectors[j])
            retrieve.append((time.perf_counter() - t0) * 1000)
        context = []
        for j in range(QUERIES):
            t0 = time.perf_counter()
            mem.get_context(2000)
            context.append((time.perf_counter() - t0) * 1000)
        row = {
            "bytes": size / loaded, "links": stats["links"] / loaded,
            "block": sum(block_s[-10:]) / len(block_s[-10:]),
            "p50": percentile(singles, 0.5), "p99": percentile(singles, 0.99), "max": max(singles),
            "retrieve": percentile(retrieve, 0.5), "context": percentile(context, 0.5),
        }
        base = base or row
        print(f"{loaded:>8}  {row['bytes']:9.0f}  {row['links']:9.3f}  {row['block']:10.2f}  "
              f"{row['p50']:13.3f}  {row['p99']:6.2f}  {row['max']:6.1f}  {row['retrieve']:15.3f}  "
              f"{row['context']:20.3f}  {stats['memories']['semantic']}", flush=True)
        if row is not base:
            print("   ÷ first " + "  ".join(f"{k} {row[k] / base[k]:.2f}x" for k in row if base[k]), flush=True)
    del mem


if __name__ == "__main__":
    main()
