"""The peer benchmark: the same synthetic corpus loaded into Chroma
(PersistentClient), into a hand-built SQLite store with sqlite-vec and FTS5,
and into ours; each peer in its own process and its own virtual environment
(bench/peers/setup.sh makes them). Prints one Markdown table with our ratios.

    bash bench/peers/setup.sh
    .venv/bin/python bench/peers/run.py [sizes, default 10000 100000] [--peers ours,chroma,sqlite-vec]

Every figure is lower-is-better; a ratio row is ours divided by that peer's
figure, so below 1 means ours is smaller or faster.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
WORK = os.path.join(ROOT, "build", "peers")

PEERS = {
    "ours": (os.path.join(ROOT, ".venv", "bin", "python"), "run_ours.py", "store.db"),
    "chroma": (os.path.join(WORK, "chroma", "bin", "python"), "run_chroma.py", "chroma"),
    "sqlite-vec": (os.path.join(WORK, "sqlitevec", "bin", "python"), "run_sqlitevec.py", "store.db"),
}

COLUMNS = [  # (heading, how to read it out of a result, digits)
    ("batch insert µs/item", lambda r: r["batch_insert_us_per_item"], 1),
    ("single insert ms p50", lambda r: r["single_insert_ms"]["p50"], 3),
    ("query+embedding ms p50", lambda r: r["query_embedding_ms"]["p50"], 3),
    ("query+embedding ms p99", lambda r: r["query_embedding_ms"]["p99"], 3),
    ("text query ms p50", lambda r: r["query_text_ms"]["p50"], 3),
    ("text query ms p99", lambda r: r["query_text_ms"]["p99"], 3),
    ("disk MB", lambda r: r["disk_mb"], 1),
    ("peak RSS MB", lambda r: r["peak_rss_mb"], 1),
]


def ensure_corpus(items: int) -> str:
    from common import SINGLE_INSERTS  # noqa: PLC0415 (needs numpy: imported only here)

    directory = os.path.join(WORK, "corpus")
    need = items + SINGLE_INSERTS
    path = os.path.join(directory, "messages.jsonl")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if sum(1 for _ in f) >= need:
                return directory
    print(f"writing a corpus of {need} items to {directory}", file=sys.stderr)
    subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), directory, str(need)], check=True)
    return directory


def run_peer(peer: str, corpus: str, size: int, timeout_s: float, keep: bool = False) -> dict:
    python, script, store_name = PEERS[peer]
    if not os.path.exists(python):
        raise SystemExit(f"{python} missing: run bash bench/peers/setup.sh")
    store_dir = os.path.join(WORK, "stores", f"{peer}-{size}")
    shutil.rmtree(store_dir, ignore_errors=True)
    os.makedirs(store_dir)
    store = os.path.join(store_dir, store_name)
    print(f"{peer} at {size} items ...", file=sys.stderr, flush=True)
    try:
        done = subprocess.run([python, os.path.join(HERE, script), corpus, str(size), store],
                              check=True, capture_output=True, text=True, cwd=HERE, timeout=timeout_s)
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except subprocess.TimeoutExpired as e:
        progress = (e.stderr or b"").decode(errors="replace").strip().splitlines()
        result = {"peer": peer, "size": size,
                  "unfinished": f"stopped after {timeout_s / 60:.0f} min"
                                + (f" ({progress[-1]})" if progress else "")}
    if not keep:
        shutil.rmtree(store_dir, ignore_errors=True)
    print(f"  {json.dumps(result)}", file=sys.stderr, flush=True)
    return result


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def fmt(value: float, digits: int) -> str:
    return f"{value:.{digits}f}"


def table(results: list[dict]) -> str:
    lines = ["| items | store | " + " | ".join(h for h, _, _ in COLUMNS) + " |",
             "|---|---|" + "---|" * len(COLUMNS)]
    for size in sorted({r["size"] for r in results}):
        rows = {r["peer"]: r for r in results if r["size"] == size}
        for peer in PEERS:
            if peer in rows and "unfinished" in rows[peer]:
                lines.append(f"| {size} | {peer} | {rows[peer]['unfinished']} |" + " |" * (len(COLUMNS) - 1))
            elif peer in rows:
                cells = [fmt(get(rows[peer]), d) for _, get, d in COLUMNS]
                lines.append(f"| {size} | {peer} | " + " | ".join(cells) + " |")
        if "ours" in rows and "unfinished" not in rows["ours"]:
            for peer in PEERS:
                if peer == "ours" or peer not in rows or "unfinished" in rows[peer]:
                    continue
                cells = []
                for _, get, _ in COLUMNS:
                    theirs = get(rows[peer])
                    cells.append(f"{get(rows['ours']) / theirs:.2f}×" if theirs else "–")
                lines.append(f"| {size} | ours ÷ {peer} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("sizes", nargs="*", type=int, default=[10000, 100000])
    parser.add_argument("--peers", default=",".join(PEERS))
    parser.add_argument("--keep-stores", action="store_true",
                        help="leave each peer's store under build/peers/stores (to profile it)")
    parser.add_argument("--timeout-min", type=float, default=30.0,
                        help="a peer's run at one size is stopped after this long")
    opts = parser.parse_args()
    peers = [p for p in opts.peers.split(",") if p]
    sys.path.insert(0, HERE)
    corpus = ensure_corpus(max(opts.sizes))
    results = []
    for size in opts.sizes:
        for peer in peers:
            results.append(run_peer(peer, corpus, size, opts.timeout_min * 60, opts.keep_stores))
    print(f"Peer benchmark, {datetime.date.today().isoformat()}, {machine()}")
    for r in results:
        extra = {k: v for k, v in r.items() if k in ("first_query_ms", "index_wait_s", "idle_wait_s",
                                                   "query_embedding_busy_ms", "load_s", "versions",
                                                   "recall_at_10")}
        if extra:
            print(f"  {r['peer']} at {r['size']}: {json.dumps(extra)}")
    print()
    print(table(results))
    with open(os.path.join(WORK, "results.json"), "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
