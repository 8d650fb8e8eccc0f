"""A store built the way a bot builds it: one `ingest` call per message with
its vector, a search now and then. What `retrieve` with an embedding costs
right after the last message, second by second while the vector index
takes in what it has not indexed yet (`stats()["index"]["pending"]`), and
again after the store is closed and reopened (when the saved graph should
hold everything).

    .venv/bin/python bench/peers/single_ingest.py [messages, default 100000] [--search-every N]

Uses the corpus under build/peers/corpus (bench/peers/run.py writes it, or
`python bench/peers/corpus.py build/peers/corpus N`).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

from common import load_corpus, percentile
from nerivo_ai_memory import Nerivo

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "build", "peers", "corpus")
TOP_K = 10


def timed_retrieves(mem: Nerivo, c, seconds: float, label: str) -> None:
    """Retrieves for `seconds`, one row per second: p50/max and the tail left."""
    end = time.monotonic() + seconds
    q = 0
    while time.monotonic() < end:
        second = time.monotonic() + 1
        samples = []
        while time.monotonic() < second:
            i = q % len(c.query_texts)
            t0 = time.perf_counter()
            mem.retrieve(c.query_texts[i] + f" {q}", TOP_K, embedding=c.query_vectors[i])
            samples.append((time.perf_counter() - t0) * 1000)
            q += 1
        index = mem.stats()["index"]
        print(f"{label}  retrieve p50 {percentile(samples, 0.5):8.2f} ms  max {max(samples):8.2f} ms"
              f"  pending {index.get('pending', -1):>7}  graph {index['graph']}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("messages", nargs="?", type=int, default=100000)
    parser.add_argument("--search-every", type=int, default=10000)
    parser.add_argument("--watch-s", type=float, default=30)
    opts = parser.parse_args()
    c = load_corpus(CORPUS, opts.messages)
    path = os.path.join(tempfile.mkdtemp(prefix="nerivo-single-"), "store.db")
    mem = Nerivo(path)
    t0 = time.perf_counter()
    for i in range(opts.messages):
        mem.ingest(c.texts[i], c.channels[i], user_id=c.senders[i], embedding=c.vectors[i])
        if (i + 1) % opts.search_every == 0:
            mem.retrieve(c.query_texts[0], TOP_K, embedding=c.query_vectors[0])
            index = mem.stats()["index"]
            print(f"{i + 1} messages in {time.perf_counter() - t0:.0f} s, pending {index.get('pending', -1)}",
                  file=sys.stderr, flush=True)
    mem.wait_idle()
    timed_retrieves(mem, c, opts.watch_s, "after ingest")
    mem.close()
    mem = Nerivo(path)
    timed_retrieves(mem, c, min(opts.watch_s, 10), "reopened    ")
    mem.close()


if __name__ == "__main__":
    main()
