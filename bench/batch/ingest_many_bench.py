"""Batch ingestion against the same messages ingested one call at a time.

    python bench/batch/ingest_many_bench.py [SIZES ...]     (default 10000 100000)

For each size: realistic chat messages (English and Chinese, about a third
stating a fact or preference, half from one of 200 known senders, a few
percent exact repeats), once without embeddings and once with a 384-dim
float32 vector each. Each variant goes into two fresh stores: one through
`ingest` called per message (the baseline, same run), one through
`ingest_many` in batches of 1000 with the vectors as one 2-D array. Prints
messages per second on both sides and the speed-up. Both stores end with the
same counts (checked).
"""
import os
import random
import sys
import tempfile
import time

import numpy as np

from nerivo_ai_memory import Nerivo

DIMS = 384
BATCH = 1000
CITIES_EN = ("Paris", "Berlin", "Lisbon", "Osaka", "Toronto", "Nairobi")
THINGS_EN = ("green tea", "jazz", "hiking", "sushi", "chess", "running")
CITIES_ZH = ("北京", "上海", "广州", "深圳", "杭州")
THINGS_ZH = ("火锅", "绿茶", "爬山", "围棋")
CHAT_EN = ("Can you remind me about the meeting at {}", "That sounds great, see you at {}",
           "What's the weather like tomorrow around {}", "Bob is Tom's brother, he arrives at {}",
           "I'm running late right now, maybe by {}", "Let's book the table for {}")
CHAT_ZH = ("明天{}点开会，别忘了", "我们{}点在门口见", "今天{}点下雨吗", "晚上{}点一起吃饭吧")


def make_messages(count, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        chinese = rng.random() < 0.3
        roll = rng.random()
        if roll < 0.03:
            text = "好的，谢谢" if chinese else "ok thanks!"
        elif roll < 0.36:
            if chinese:
                text = rng.choice((f"我住在{rng.choice(CITIES_ZH)}", f"我喜欢{rng.choice(THINGS_ZH)}",
                                   f"我在{rng.choice(CITIES_ZH)}工作"))
            else:
                text = rng.choice((f"I live in {rng.choice(CITIES_EN)}.", f"I like {rng.choice(THINGS_EN)}",
                                   f"I work at Company {i % 37}", f"My name is Sam {i % 11}",
                                   f"I prefer {rng.choice(THINGS_EN)} over {rng.choice(THINGS_EN)}"))
        else:
            text = rng.choice(CHAT_ZH if chinese else CHAT_EN).format(f"{i % 24}:{i % 60:02d} #{i}")
        channel = "wechat" if chinese else ("telegram" if i % 2 else "slack")
        user = f"user-{i % 200}" if rng.random() < 0.5 else None
        out.append((text, channel, user))
    return out


def make_vectors(count, seed=11):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(50, DIMS)).astype(np.float32)
    v = centres[rng.integers(0, 50, count)] + rng.normal(0, 0.35, (count, DIMS)).astype(np.float32)
    return (v / np.linalg.norm(v, axis=1, keepdims=True)).astype(np.float32)


def one_by_one(mem, messages, vectors):
    for i, (text, channel, user) in enumerate(messages):
        mem.ingest(text, channel, user, None, None if vectors is None else vectors[i].tolist())


def batched(mem, messages, vectors):
    for start in range(0, len(messages), BATCH):
        part = vectors[start:start + BATCH] if vectors is not None else None
        mem.ingest_many(messages[start:start + BATCH], embeddings=part)


def run(folder, name, fill, messages, vectors):
    mem = Nerivo(os.path.join(folder, name))
    start = time.perf_counter()
    fill(mem, messages, vectors)
    seconds = time.perf_counter() - start
    stats = mem.stats()
    return seconds, (stats["memories"], stats["people"], stats["links"], stats["index"]["vectors"])


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10000, 100000]
    print(f"{'messages':>9} {'vectors':>8} {'one by one msg/s':>17} {'ingest_many msg/s':>18} {'speed-up':>9}")
    for size in sizes:
        messages = make_messages(size)
        for vectors in (None, make_vectors(size)):
            with tempfile.TemporaryDirectory() as folder:
                single_s, single_state = run(folder, "single.db", one_by_one, messages, vectors)
                batch_s, batch_state = run(folder, "batch.db", batched, messages, vectors)
            if single_state != batch_state:
                sys.exit(f"the two stores differ: {single_state} vs {batch_state}")
            print(f"{size:>9} {'384' if vectors is not None else 'none':>8} {size / single_s:>17.0f} "
                  f"{size / batch_s:>18.0f} {single_s / batch_s:>8.2f}x", flush=True)


if __name__ == "__main__":
    main()
