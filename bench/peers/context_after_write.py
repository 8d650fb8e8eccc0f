"""What `get_context(2000)` costs on a store of the peer corpus when nothing
changed since the last block, and right after a message that states a
preference or a fact (a write to the Semantic tier, which the kept lines
have to follow).

    .venv/bin/python bench/peers/context_after_write.py [messages, default 100000] [--store PATH]

With --store, a store left there by an earlier run is reused (loaded once
with ingest_many otherwise); every run's messages carry a tag of their own,
so that a reused store stores them again rather than finding them stored
(default: the run's start time; --tag names it, for runs to compare).
Uses the corpus under build/peers/corpus.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

from common import load_corpus, percentile
from nerivo_ai_memory import Nerivo

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "build", "peers", "corpus")
ROUNDS = 100
NEW_THINGS = ["kayaking", "origami", "opera", "sailing", "pottery", "karaoke", "fencing", "rowing",
              "archery", "bouldering", "calligraphy", "birdwatching"]
PLACES = ["Ghent", "Leeds", "Bari", "Graz", "Split", "Turku", "Lyon", "Cork", "Bonn", "Pisa"]


def ms(call) -> float:
    t0 = time.perf_counter()
    call()
    return (time.perf_counter() - t0) * 1000


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("messages", nargs="?", type=int, default=100000)
    parser.add_argument("--store")
    parser.add_argument("--tag", default=str(time.time_ns()))
    opts = parser.parse_args()
    path = opts.store or os.path.join(tempfile.mkdtemp(prefix="nerivo-ctx-"), "store.db")
    fresh = not os.path.exists(path)
    mem = Nerivo(path)
    if fresh:
        c = load_corpus(CORPUS, opts.messages)
        for start in range(0, opts.messages, 1000):
            end = min(opts.messages, start + 1000)
            mem.ingest_many([(c.texts[i], c.channels[i], c.senders[i]) for i in range(start, end)],
                            embeddings=c.vectors[start:end])
    mem.wait_idle()
    for _ in range(5):
        mem.get_context(2000)
    unchanged = [ms(lambda: mem.get_context(2000)) for _ in range(ROUNDS)]
    after_pref, after_fact, after_plain = [], [], []
    for r in range(ROUNDS):
        sender = f"user-{r % 200}"
        mem.ingest(f"I like {NEW_THINGS[r % len(NEW_THINGS)]} very much ({opts.tag}-{r})", "telegram", user_id=sender)
        after_pref.append(ms(lambda: mem.get_context(2000)))
        mem.ingest(f"I live in {PLACES[r % len(PLACES)]} now ({opts.tag}-{r})", "telegram", user_id=sender)
        after_fact.append(ms(lambda: mem.get_context(2000)))
        mem.ingest(f"nothing new today, round {opts.tag}-{r}", "telegram", user_id=sender)
        after_plain.append(ms(lambda: mem.get_context(2000)))
    s = mem.stats()
    print(f"store: {s['memories']}  ({path})")
    for name, samples in (("unchanged", unchanged), ("after a preference", after_pref),
                          ("after a fact", after_fact), ("after a plain message", after_plain)):
        print(f"get_context(2000) {name:>22}: p50 {percentile(samples, 0.5):7.2f} ms  "
              f"p99 {percentile(samples, 0.99):7.2f} ms  max {max(samples):7.2f} ms")
    mem.close()


if __name__ == "__main__":
    main()
