"""Metadata filters read through their index, against filtering in Python.

    python bench/metadata/where_bench.py [SIZES ...]     (default 10000 50000)

For each size: a store of chat-like messages, each with metadata {"user": one
of 100, "topic": one of 20, "n": i}. Then, 50 times each, with the median:
- memories(where={"user": u}, limit=50) against the baseline of listing the
  store (memories(limit=size)) and keeping that user's rows in Python;
- retrieve(q, 10, where={"user": u}) against retrieve(q, 10) unfiltered
  (what a filter adds to a query);
- the cost the index adds to writing: ingest_many with metadata against the
  same messages without (fresh stores).
Prints milliseconds and ratios (ours ÷ baseline).
"""
import os
import statistics
import sys
import tempfile
import time

from nerivo_ai_memory import Nerivo

REPEAT = 50


def messages(count, with_metadata=True):
    out = []
    for i in range(count):
        m = {"text": f"note {i}: meeting about project {i % 97} at {i % 24}h", "channel": "chat"}
        if with_metadata:
            m["metadata"] = {"user": f"u{i % 100}", "topic": f"t{i % 20}", "n": i}
        out.append(m)
    return out


def median_ms(call):
    times = []
    for i in range(REPEAT):
        start = time.perf_counter()
        call(i)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def fill(path, batch):
    mem = Nerivo(path)
    start = time.perf_counter()
    for k in range(0, len(batch), 1000):
        mem.ingest_many(batch[k:k + 1000])
    return mem, time.perf_counter() - start


def run(size, folder):
    mem, with_meta = fill(os.path.join(folder, f"m{size}.db"), messages(size))
    _, without_meta = fill(os.path.join(folder, f"p{size}.db"), messages(size, False))
    print(f"\n{size} memories")
    print(f"  ingest_many: {with_meta:.2f} s with metadata, {without_meta:.2f} s without "
          f"(ratio {with_meta / without_meta:.2f})")

    listed = median_ms(lambda i: mem.memories(where={"user": f"u{i % 100}"}, limit=50))
    scanned = median_ms(lambda i: [m for m in mem.memories(limit=size)
                                   if m["metadata"].get("user") == f"u{i % 100}"][:50])
    print(f"  memories(where) {listed:.2f} ms p50, list and filter in Python {scanned:.2f} ms "
          f"(ratio {listed / scanned:.3f})")

    filtered = median_ms(lambda i: mem.retrieve(f"project {i % 97} meeting", 10,
                                                where={"user": f"u{i % 100}"}))
    plain = median_ms(lambda i: mem.retrieve(f"project {i % 97} meeting {i}", 10))
    print(f"  retrieve(where) {filtered:.2f} ms p50, unfiltered retrieve {plain:.2f} ms "
          f"(ratio {filtered / plain:.2f})")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 50000]
    with tempfile.TemporaryDirectory() as folder:
        for size in sizes:
            run(size, folder)


if __name__ == "__main__":
    main()
