"""nerivo_ai_memory through its Python module: ingest_many for the batch load,
ingest one message at a time, retrieve with and without a query embedding."""

from __future__ import annotations

import sys
import time

from common import (BATCH, QUERIES, SINGLE_INSERTS, TOP_K, WARM_QUERIES, Timer, args, disk_bytes,
                    load_corpus, query_summary, report, time_each, timed_figures)
from nerivo_ai_memory import Nerivo

INDEX_WAIT_S = 600
PENDING_TAIL = 2048  # MemoryIndex::kMaxPendingTail at 100k vectors


def main() -> None:
    corpus_dir, size, path = args()
    c = load_corpus(corpus_dir, size)
    mem = Nerivo(path)

    with Timer() as load:
        for start in range(0, size, BATCH):
            end = min(size, start + BATCH)
            messages = [(c.texts[i], c.channels[i], c.senders[i]) for i in range(start, end)]
            mem.ingest_many(messages, embeddings=c.vectors[start:end])
            if end % 10000 == 0:  # shows how far a stopped run got
                print(f"loaded {end} items in {time.perf_counter() - load.start:.0f} s",
                      file=sys.stderr, flush=True)

    # The vector index loads and builds its graph on first use, in the
    # background, a slice at a time; searches meanwhile scan what the graph
    # does not hold yet. Steady-state query times are taken once the graph
    # holds everything but the short tail a steady store keeps scanning
    # (growth is due past PENDING_TAIL vectors).
    with Timer() as first:
        mem.retrieve(c.query_texts[0], TOP_K, embedding=c.query_vectors[0])
    with Timer() as index_wait:
        deadline = time.monotonic() + INDEX_WAIT_S
        while time.monotonic() < deadline:
            index = mem.stats()["index"]
            if (index["graph"] and index["pending"] <= PENDING_TAIL) or index["vectors"] < 1000:
                break  # small indexes are scanned exactly
            time.sleep(0.2)
            mem.retrieve(c.query_texts[0], TOP_K, embedding=c.query_vectors[0])

    for i in range(1, WARM_QUERIES):
        mem.retrieve(c.query_texts[i], TOP_K, embedding=c.query_vectors[i])

    # The consolidation cycles the load asked for run in the background and
    # share the machine with the first queries: timed as they come, and again
    # once the worker is idle. The quiet figure is the one compared with the
    # peers, whose stores have no background work of their own. The first
    # round's texts are marked so that the second (the texts every earlier
    # run timed) is not answered from the retrieval cache.
    busy = time_each(
        lambda i: mem.retrieve(c.query_texts[WARM_QUERIES + i] + " busy", TOP_K,
                               embedding=c.query_vectors[WARM_QUERIES + i]), QUERIES)
    with Timer() as idle_wait:
        mem.wait_idle()
    with_embedding = time_each(
        lambda i: mem.retrieve(c.query_texts[WARM_QUERIES + i], TOP_K,
                               embedding=c.query_vectors[WARM_QUERIES + i]), QUERIES)
    pending = mem.stats()["index"]["pending"]  # scanned exactly by the timed searches
    text_only = time_each(lambda i: mem.retrieve(c.text_queries[WARM_QUERIES + i], TOP_K), QUERIES)

    singles = time_each(
        lambda i: mem.ingest(c.texts[size + i], c.channels[size + i], user_id=c.senders[size + i],
                             embedding=c.vectors[size + i]), SINGLE_INSERTS)
    del mem
    report("ours", size, {
        **timed_figures(size, load, singles, with_embedding, text_only, first),
        "index_wait_s": index_wait.seconds,
        "index_pending": pending,
        "idle_wait_s": round(idle_wait.seconds, 1),
        "query_embedding_busy_ms": query_summary(busy),
        "disk_mb": disk_bytes_of_store(path) / 1e6,
    })


def disk_bytes_of_store(path: str) -> int:
    import glob
    return sum(disk_bytes(p) for p in glob.glob(path + "*"))


if __name__ == "__main__":
    main()
