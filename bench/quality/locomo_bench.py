"""How often `retrieve` finds the turns that answer a question, on long real conversations.

    python bench/quality/locomo_bench.py [--data DIR] [--variant undated|dated|both] [--json FILE]

Reads the development split of long two-person conversations with labelled
evidence turns (default ../shared/data/locomo-dev beside the project; never
copied into it; its README defines the measure). For each conversation and
variant, a fresh store gets every turn in order (channel "chat", user_id the
speaker, the turn's sentence vector as its embedding):

- undated: every turn in one `ingest_many`, as a bulk import would;
- dated: session by session, each turn with its session's date and time as
  its timestamp (a second apart, keeping their order), and
  `run_consolidation()` after each session, as a long-running assistant would.

Then every question with evidence is asked with its vector; a hit at k means
an evidence turn's own memory is among the first k results. In the same run
and over the same turns, three baselines: BM25 (SQLite FTS5 with unicode61,
the OR of the question's words longer than two characters, by rank), exact
cosine over the same vectors, and their reciprocal-rank fusion (each list
cut at 50, score = sum of 1/(60 + rank)). Prints hit@5 and hit@10 per
category and overall, and the latency of `retrieve` (p50, p99).

With an older module that takes no timestamps, only the undated variant runs
(that is how the latency baseline of a change is measured: the same script,
the same stores, the module before the change).
"""
import argparse
import datetime
import json
import os
import pathlib
import re
import sqlite3
import sys
import tempfile
import time

import numpy as np

from nerivo_ai_memory import Nerivo

HERE = pathlib.Path(__file__).resolve()
DEFAULT_DATA = HERE.parents[2].parent / "shared" / "data" / "locomo-dev"
CONVERSATIONS = ("26", "41", "43", "47", "49")
CATEGORIES = (1, 2, 3, 4, 5)
KS = (5, 10)
RRF_K = 60
CUT = 50


def session_keys(conv):
    keys = [k for k in conv if re.fullmatch(r"session_\d+", k)]
    return sorted(keys, key=lambda k: int(k.split("_")[1]))


def session_time(text):
    """'1:56 pm on 8 May, 2023' as an aware UTC datetime."""
    stamp = datetime.datetime.strptime(text.strip(), "%I:%M %p on %d %B, %Y")
    return stamp.replace(tzinfo=datetime.timezone.utc)


def load(data, name, vectors):
    conv = json.loads((data / f"{name}.json").read_text(encoding="utf-8"))
    sessions = []
    for key in session_keys(conv):
        turns = []
        for t in conv[key]:
            vkey = f"turn_{name}_{t['dia_id']}"
            if not t.get("text") or vkey not in vectors:
                continue
            turns.append((t["dia_id"], t["speaker"], t["text"], vectors[vkey]))
        if turns:
            sessions.append((session_time(conv[f"{key}_date_time"]), turns))
    questions = []
    for i, q in enumerate(conv["qa"]):
        qkey = f"q_{name}_{i}"
        if q.get("evidence") and qkey in vectors:
            questions.append((q["question"], set(q["evidence"]), q["category"], vectors[qkey]))
    return sessions, questions


def baselines(sessions, questions):
    """The three baseline rankings (dia_id lists) of every question."""
    turns = [t for _, ts in sessions for t in ts]
    ids = [t[0] for t in turns]
    matrix = np.stack([t[3] for t in turns]).astype(np.float32)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE f USING fts5(x, tokenize='unicode61')")
    db.executemany("INSERT INTO f(rowid, x) VALUES (?, ?)", [(i, t[2]) for i, t in enumerate(turns)])
    out = []
    for question, _, _, vector in questions:
        words = [w for w in re.findall(r"\w+", question.lower()) if len(w) > 2]
        bm25 = []
        if words:
            match = " OR ".join('"%s"' % w for w in dict.fromkeys(words))
            bm25 = [r[0] for r in db.execute(
                "SELECT rowid FROM f WHERE f MATCH ? ORDER BY rank LIMIT ?", (match, CUT))]
        cos = list(np.argsort(-(matrix @ vector), kind="stable")[:CUT])
        fused = {}
        for ranking in (bm25, cos):
            for rank, row in enumerate(ranking, 1):
                fused[row] = fused.get(row, 0.0) + 1.0 / (RRF_K + rank)
        fusion = sorted(fused, key=lambda r: -fused[r])
        out.append({name: [ids[r] for r in ranking[:max(KS)]]
                    for name, ranking in (("BM25", bm25), ("cosine", cos), ("fusion", fusion))})
    return out


def run_store(path, sessions, questions, dated):
    mem = Nerivo(path)
    owner = {}  # memory id -> the dia_ids of the turns it stores
    for when, turns in sessions:
        items = []
        for i, (dia, speaker, text, _) in enumerate(turns):
            item = {"text": text, "channel": "chat", "user_id": speaker}
            if dated:
                item["timestamp"] = when + datetime.timedelta(seconds=i)
            items.append(item)
        if not dated:
            continue
        vectors = np.stack([t[3] for t in turns]).astype(np.float32)
        for memory, (dia, *_rest) in zip(mem.ingest_many(items, embeddings=vectors), turns):
            owner.setdefault(memory, set()).add(dia)
        mem.run_consolidation()
    if not dated:
        turns = [t for _, ts in sessions for t in ts]
        items = [{"text": t[2], "channel": "chat", "user_id": t[1]} for t in turns]
        vectors = np.stack([t[3] for t in turns]).astype(np.float32)
        for memory, turn in zip(mem.ingest_many(items, embeddings=vectors), turns):
            owner.setdefault(memory, set()).add(turn[0])
    mem.retrieve("warm up", 1, embedding=questions[0][3].tolist())
    ranked, latencies = [], []
    for question, _, _, vector in questions:
        embedding = vector.tolist()
        start = time.perf_counter()
        results = mem.retrieve(question, max(KS), embedding=embedding)
        latencies.append(time.perf_counter() - start)
        ranked.append([owner.get(r[0], set()) for r in results])
    return ranked, latencies


def tally(table, name, category, hits):
    for k, hit in zip(KS, hits):
        for key in ((name, k, category), (name, k, "all")):
            table.setdefault(key, []).append(hit)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--variant", choices=("undated", "dated", "both"), default="both")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    vectors = np.load(args.data / "minilm_embeddings.npz")
    takes_time = "timestamp" in (Nerivo.ingest.__text_signature__ or "")
    variants = ["undated", "dated"] if args.variant == "both" else [args.variant]
    if "dated" in variants and not takes_time:
        print("this module takes no timestamps: the dated variant is skipped", file=sys.stderr)
        variants.remove("dated")

    report = {}
    for variant in variants:
        table, latencies = {}, []
        for name in CONVERSATIONS:
            sessions, questions = load(args.data, name, vectors)
            base = baselines(sessions, questions)
            with tempfile.TemporaryDirectory() as tmp:
                ranked, lat = run_store(os.path.join(tmp, "m.db"), sessions, questions,
                                        variant == "dated")
            latencies += lat
            for (question, evidence, category, _), ours, theirs in zip(questions, ranked, base):
                tally(table, "retrieve", category,
                      [any(ids & evidence for ids in ours[:k]) for k in KS])
                for bname, ids in theirs.items():
                    tally(table, bname, category, [bool(set(ids[:k]) & evidence) for k in KS])
        ms = np.array(latencies) * 1000
        figures = {"p50_ms": float(np.percentile(ms, 50)), "p99_ms": float(np.percentile(ms, 99)),
                   "questions": len(latencies), "hit": {}}
        print(f"\n== {variant}: {len(latencies)} questions; retrieve p50 {figures['p50_ms']:.3f} ms, "
              f"p99 {figures['p99_ms']:.3f} ms")
        columns = ["all", *CATEGORIES]
        for k in KS:
            print(f"hit@{k:<3}    " + "".join(f"{str(c):>8}" for c in columns))
            for name in ("retrieve", "BM25", "cosine", "fusion"):
                row = [float(np.mean(table[(name, k, c)])) for c in columns]
                figures["hit"][f"{name}@{k}"] = dict(zip(map(str, columns), row))
                print(f"{name:<12}" + "".join(f"{v:8.3f}" for v in row))
            best = [max(float(np.mean(table[(b, k, c)])) for b in ("BM25", "cosine", "fusion"))
                    for c in columns]
            ours = [float(np.mean(table[("retrieve", k, c)])) for c in columns]
            print(f"{'ours-best':<12}" + "".join(f"{o - b:+8.3f}" for o, b in zip(ours, best)))
        report[variant] = figures
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(report, indent=1), encoding="utf-8")


if __name__ == "__main__":
    main()
