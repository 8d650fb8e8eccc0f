"""What every peer runner shares: the corpus on disk, the timing protocol and
the one JSON line a runner prints. Standard library and numpy only, so that it
imports inside each peer's own virtual environment."""

from __future__ import annotations

import json
import os
import resource
import sys
import time
from dataclasses import dataclass

import numpy as np

DIM = 384
BATCH = 1000  # items per batch insert
SINGLE_INSERTS = 200  # items added one call each, after the batch load
QUERIES = 200  # timed queries of each kind
WARM_QUERIES = 20  # untimed queries first (caches, lazy loading)
TOP_K = 10


@dataclass
class Corpus:
    texts: list[str]
    channels: list[str]
    senders: list[str]
    vectors: np.ndarray  # (items, DIM) float32, unit length
    query_texts: list[str]
    query_vectors: np.ndarray  # (QUERIES + WARM_QUERIES, DIM) float32
    text_queries: list[str]  # one or two words each, for text-only search

    def items(self) -> int:
        return len(self.texts)


def load_corpus(directory: str, size: int) -> Corpus:
    """The first `size` items plus the single-insert pool that follows them
    (items size .. size + SINGLE_INSERTS - 1 of the same stream)."""
    with open(os.path.join(directory, "messages.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line, _ in zip(f, range(size + SINGLE_INSERTS))]
    if len(rows) < size + SINGLE_INSERTS:
        raise SystemExit(f"corpus in {directory} holds {len(rows)} items, need {size + SINGLE_INSERTS}")
    vectors = np.memmap(os.path.join(directory, "vectors.f32"), dtype=np.float32, mode="r")
    vectors = np.asarray(vectors[: (size + SINGLE_INSERTS) * DIM]).reshape(-1, DIM)
    with open(os.path.join(directory, "queries.json"), encoding="utf-8") as f:
        q = json.load(f)
    return Corpus(
        texts=[r["text"] for r in rows],
        channels=[r["channel"] for r in rows],
        senders=[r["sender"] for r in rows],
        vectors=vectors,
        query_texts=q["texts"],
        query_vectors=np.asarray(q["vectors"], dtype=np.float32),
        text_queries=q["text_only"],
    )


def percentile(samples: list[float], p: float) -> float:
    s = sorted(samples)
    return s[min(len(s) - 1, int(p * len(s)))]


class Timer:
    def __enter__(self) -> "Timer":
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc: object) -> None:
        self.seconds = time.perf_counter() - self.start


def time_each(calls, count: int) -> list[float]:
    """Runs calls(i) for i in range(count); milliseconds per call."""
    out = []
    for i in range(count):
        t0 = time.perf_counter()
        calls(i)
        out.append((time.perf_counter() - t0) * 1000.0)
    return out


def disk_bytes(path: str) -> int:
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def report(peer: str, size: int, figures: dict) -> None:
    """The runner's one result line on standard output."""
    figures = dict(figures, peer=peer, size=size, peak_rss_mb=round(peak_rss_mb(), 1))
    print(json.dumps(figures), flush=True)


def query_summary(samples: list[float]) -> dict:
    return {"p50": percentile(samples, 0.50), "p99": percentile(samples, 0.99)}


def timed_figures(size: int, load, singles, with_embedding, text_only, first) -> dict:
    """The figures every runner times the same way: the batch load (a Timer),
    the single inserts and both kinds of query (samples) and the first query."""
    return {
        "batch_insert_us_per_item": load.seconds * 1e6 / size,
        "load_s": round(load.seconds, 1),
        "single_insert_ms": query_summary(singles),
        "query_embedding_ms": query_summary(with_embedding),
        "query_text_ms": query_summary(text_only),
        "first_query_ms": first.seconds * 1000,
    }


def args() -> tuple[str, int, str]:
    """corpus directory, size, store path (created fresh by the runner)."""
    if len(sys.argv) != 4:
        raise SystemExit(f"usage: {sys.argv[0]} CORPUS_DIR SIZE STORE_PATH")
    return sys.argv[1], int(sys.argv[2]), sys.argv[3]
