"""Writes the synthetic corpus every peer loads: chat-like messages, each with
a 384-dimensional unit vector drawn around one of many cluster centres (the
message's topic word follows its cluster, so text and vector agree), plus the
query texts and vectors. Deterministic for a given seed.

    python corpus.py OUT_DIR ITEMS
"""

from __future__ import annotations

import json
import os
import sys

import numpy as np

from common import DIM, QUERIES, WARM_QUERIES

NAMES = ["Alice", "Bob", "Carol", "Dave", "Emma", "Frank", "Grace", "Hiro", "Ines", "Jamal",
         "Kenji", "Lena", "Mateo", "Nadia", "Omar", "Priya", "Quinn", "Rosa", "Sven", "Tara",
         "Umar", "Vera", "Wei", "Xena", "Yusuf", "Zoe", "Ana", "Ben", "Chloe", "Diego"]
PLACES = ["Paris", "Berlin", "Tokyo", "Lisbon", "Oslo", "Austin", "Madrid", "Seoul", "Lima",
          "Cairo", "Prague", "Dublin", "Vienna", "Denver", "Milan", "Osaka", "Quito", "Riga",
          "Sofia", "Turin", "Porto", "Nice", "Bergen", "Krakow"]
TOPICS = ["coffee", "guitar", "hiking", "python", "chess", "sushi", "jazz", "tennis", "the dog",
          "the garden", "pizza", "novels", "the budget", "the deadline", "yoga", "the concert",
          "the release", "the flat", "the car", "running", "painting", "the wedding", "baking",
          "photography", "the trip", "climbing", "the meeting", "the invoice", "football",
          "the podcast", "cooking", "the exam", "swimming", "the move", "the interview",
          "cycling", "the server", "the kids", "the party", "the museum", "knitting", "surfing",
          "the bug", "the offer", "gardening", "the recipe", "the game", "the book club",
          "skiing", "the dentist", "the lease", "the migration", "the demo", "the roadmap",
          "the flight", "the hotel", "the report", "the piano", "the vet", "the marathon",
          "the launch", "the retro", "the backlog", "the holiday"]
TEMPLATES = [
    "{name} said {topic} in {place} was great {when}",
    "did you hear about {topic} {when}? {name} was there",
    "I talked to {name} about {topic} {when}",
    "remind me to ask {name} about {topic} tomorrow",
    "{name} and I planned {topic} in {place} {when}",
    "I live in {place} now, {topic} here is {adj}",
    "I like {topic}, {name} thinks it is {adj}",
    "can we move {topic} to {day}? {name} is busy",
    "{topic} was {adj} {when}, {name} agreed",
    "my friend {name} works in {place} and loves {topic}",
    "not sure about {topic} {when}, it felt {adj}",
    "{name} sent photos of {topic} from {place}",
]
WHEN = ["yesterday", "last week", "this morning", "on Sunday", "after lunch", "tonight",
        "last month", "at the weekend", "before the holidays", "two days ago"]
ADJ = ["amazing", "boring", "expensive", "cheap", "too long", "fun", "stressful", "quiet",
       "crowded", "perfect", "weird", "okay"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
CHANNELS = ["telegram", "discord", "slack", "whatsapp"]
CLUSTERS = len(TOPICS)


def unit(rows: np.ndarray) -> np.ndarray:
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def main() -> None:
    out_dir, items = sys.argv[1], int(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(14)
    centres = unit(rng.standard_normal((CLUSTERS, DIM)))

    seen: set[str] = set()
    clusters = np.empty(items, dtype=np.int64)
    with open(os.path.join(out_dir, "messages.jsonl.tmp"), "w", encoding="utf-8") as f:
        i = 0
        while i < items:
            c = int(rng.integers(CLUSTERS))
            text = TEMPLATES[int(rng.integers(len(TEMPLATES)))].format(
                name=NAMES[int(rng.integers(len(NAMES)))], topic=TOPICS[c],
                place=PLACES[int(rng.integers(len(PLACES)))], when=WHEN[int(rng.integers(len(WHEN)))],
                adj=ADJ[int(rng.integers(len(ADJ)))], day=DAYS[int(rng.integers(len(DAYS)))])
            if text in seen:  # chat repeats itself, but a store dedupes: keep items distinct
                text = f"{text} ({int(rng.integers(1, 10000))})"
                if text in seen:
                    continue
            seen.add(text)
            clusters[i] = c
            sender = f"user-{int(rng.integers(200))}"
            f.write(json.dumps({"text": text, "channel": CHANNELS[int(rng.integers(len(CHANNELS)))],
                                "sender": sender}) + "\n")
            i += 1

    # Vectors in chunks: 100k x 384 float32 is 150 MB.
    with open(os.path.join(out_dir, "vectors.f32.tmp"), "wb") as f:
        for start in range(0, items, 10000):
            c = clusters[start:start + 10000]
            noise = rng.standard_normal((len(c), DIM)).astype(np.float32) * 0.06
            f.write(unit(centres[c] + noise).tobytes())

    total = QUERIES + WARM_QUERIES
    qc = rng.integers(CLUSTERS, size=total)
    qv = unit(centres[qc] + rng.standard_normal((total, DIM)).astype(np.float32) * 0.06)
    # Distinct texts, so that no result cache answers a timed query.
    q_texts = [f"what did {NAMES[i % len(NAMES)]} say about {TOPICS[int(c)]} in "
               f"{PLACES[(i // len(NAMES)) % len(PLACES)]}" for i, c in enumerate(qc)]
    text_only = [f"{TOPICS[int(c)].split()[-1]} {PLACES[i % len(PLACES)]}" if i % 2 else
                 TOPICS[int(c)].split()[-1] for i, c in enumerate(rng.integers(CLUSTERS, size=total))]
    with open(os.path.join(out_dir, "queries.json.tmp"), "w", encoding="utf-8") as f:
        json.dump({"texts": q_texts, "vectors": qv.tolist(), "text_only": text_only}, f)
    for name in ("messages.jsonl", "vectors.f32", "queries.json"):
        os.replace(os.path.join(out_dir, name + ".tmp"), os.path.join(out_dir, name))


if __name__ == "__main__":
    main()
