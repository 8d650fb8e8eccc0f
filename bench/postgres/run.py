"""The PostgreSQL backend against SQLite, in one run, on a private local server
(scripts/pg_server.sh): ingest and retrieve latency (p50/p99 per call) at N
memories on each backend, then what several hosts sharing one database need:

  hosts     H processes ingest M messages each at once, from a few shared
            accounts: nothing lost, no account made into two people, and a
            write on one host found by another's next retrieve;
  restart   one process ingests while the server is restarted under it:
            every call that returned an id is stored, and the calls after
            the restart work.

    python bench/postgres/run.py [--memories 10000[,100000]] [--hosts 4] [--per-host 1000]
                                 [--latency-only]

--memories takes several sizes (comma-separated): each is timed on both
backends, from stores of its own, on the same server.

Uses the installed module (pip install .). Prints one table; ratios are
PostgreSQL over SQLite from this same run.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import nerivo_ai_memory

ROOT = pathlib.Path(__file__).resolve().parents[2]
PG_SERVER = ROOT / "scripts" / "pg_server.sh"

NAMES = ["Alice", "Bob", "Carol", "Dave", "Emma", "Frank"]
CITIES = ["Berlin", "Paris", "Tokyo", "Lisbon", "Oslo", "Austin"]
TOPICS = ["chess", "coffee", "jazz", "hiking", "python", "sushi", "novels", "garden"]
VERBS = ["talked about", "asked about", "planned", "remembered", "complained about"]


def message(rng: random.Random, i: int) -> str:
    kind = i % 10
    if kind == 0:
        return f"I live in {rng.choice(CITIES)} now ({i})"
    if kind == 1:
        return f"I prefer {rng.choice(TOPICS)} over {rng.choice(TOPICS)} ({i})"
    return f"{rng.choice(NAMES)} {rng.choice(VERBS)} {rng.choice(TOPICS)} in {rng.choice(CITIES)} ({i})"


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def timed(fn, *args, **kwargs) -> float:
    start = time.perf_counter()
    fn(*args, **kwargs)
    return (time.perf_counter() - start) * 1000.0


class Server:
    def __init__(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="nerivo-bench-pg-", dir="/tmp")
        os.rmdir(self.dir)
        run = subprocess.run(["bash", str(PG_SERVER), "start", self.dir], capture_output=True, text=True, check=True)
        self.url = run.stdout.strip()
        found = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin/psql"))
        self.psql = str(found[-1]) if found else shutil.which("psql")
        self.schemas = 0

    def schema(self) -> str:
        self.schemas += 1
        name = f"bench_{self.schemas}"
        subprocess.run([self.psql, "-q", "-X", self.url, "-c", f"CREATE SCHEMA {name}"], check=True, capture_output=True)
        return f"{self.url}&options=-csearch_path%3D{name}"

    def sql(self, url: str, query: str) -> str:
        run = subprocess.run([self.psql, "-q", "-X", "-A", "-t", url, "-f", "-"], input=query, check=True,
                             capture_output=True, text=True)
        return run.stdout.strip()

    def restart(self) -> None:
        subprocess.run(["bash", str(PG_SERVER), "restart", self.dir], check=True, capture_output=True)

    def stop(self) -> None:
        subprocess.run(["bash", str(PG_SERVER), "stop", self.dir], capture_output=True)


# ---- Latency ----

def latency(path: str, memories: int, queries: int) -> dict[str, float]:
    rng = random.Random(7)
    mem = nerivo_ai_memory.Nerivo(path)
    load = [message(rng, i) for i in range(memories)]
    # The bulk of the store goes in through ingest_many (not timed per call);
    # the timed ingests are single calls on top of it, as a chat would make.
    loading = time.perf_counter()
    for start in range(0, memories, 500):
        mem.ingest_many([(t, "telegram", str(i % 50)) for i, t in enumerate(load[start:start + 500], start)])
    load_s = time.perf_counter() - loading
    ingest = [timed(mem.ingest, message(rng, memories + i), "telegram", user_id=str(i % 50)) for i in range(queries)]
    # Each question asked once: a repeated one is served by the engine's
    # result cache, which would time nothing of the store.
    asks = [f"what did {rng.choice(NAMES)} say about {rng.choice(TOPICS)} in {rng.choice(CITIES)} ({i})?"
            for i in range(queries)]
    for q in asks[:10]:
        mem.retrieve(q, 10)  # warm: the vector and text indexes load on first use
    retrieve = [timed(mem.retrieve, q, 10) for q in asks]
    mem.close()
    return {
        "ingest_p50": statistics.median(ingest), "ingest_p99": percentile(ingest, 0.99),
        "retrieve_p50": statistics.median(retrieve), "retrieve_p99": percentile(retrieve, 0.99),
        "load_s": load_s,
    }


# ---- Several hosts ----

def host(url: str, index: int, per_host: int, accounts: int, out) -> None:
    mem = nerivo_ai_memory.Nerivo(url)
    ids = []
    failures = 0
    for i in range(per_host):
        try:
            ids.append(mem.ingest(f"host {index} message {i} about {TOPICS[i % len(TOPICS)]}", "telegram",
                                  user_id=f"acct{i % accounts}"))
        except Exception:  # noqa: BLE001 - counted and reported
            failures += 1
    mem.close()
    out.put((index, ids, failures))


def hosts(server: Server, count: int, per_host: int) -> dict[str, object]:
    url = server.schema()
    nerivo_ai_memory.Nerivo(url).close()  # the schema first, so start-up is not what is timed
    accounts = 5
    queue: mp.Queue = mp.Queue()
    procs = [mp.Process(target=host, args=(url, i, per_host, accounts, queue)) for i in range(count)]
    start = time.perf_counter()
    for p in procs:
        p.start()
    results = [queue.get() for _ in procs]
    for p in procs:
        p.join()
    seconds = time.perf_counter() - start
    returned = {i for _, ids, _ in results for i in ids}
    failures = sum(f for _, _, f in results)
    stored = int(server.sql(url, "SELECT count(*) FROM memories WHERE tier = 'episodic'"))
    missing = int(server.sql(url, "SELECT count(*) FROM unnest(string_to_array('" + ",".join(returned) +
                             "', ',')) AS r(id) WHERE r.id NOT IN (SELECT id FROM memories)")) if returned else 0
    people = int(server.sql(url, "SELECT count(*) FROM people"))
    per_account = server.sql(url, "SELECT max(n) FROM (SELECT count(DISTINCT person_id) AS n FROM channel_identities "
                                  "GROUP BY channel, channel_user_id) c")
    # A write on one host, found by another host's next call.
    a, b = nerivo_ai_memory.Nerivo(url), nerivo_ai_memory.Nerivo(url)
    b.retrieve("warm", 5)
    written = a.ingest("the zeppelin landed in Reykjavik", "telegram", user_id="acct0")
    seen = any(r[0] == written for r in b.retrieve("zeppelin Reykjavik", 5))
    a.close(), b.close()
    return {"hosts": count, "calls": count * per_host, "returned": len(returned), "failures": failures,
            "stored": stored, "missing": missing, "people": people, "accounts": accounts,
            "people_per_account": per_account, "seconds": seconds, "seen_by_other_host": seen}


# ---- A restart under load ----

def restart(server: Server, calls: int) -> dict[str, object]:
    url = server.schema()
    mem = nerivo_ai_memory.Nerivo(url)
    returned, errors = [], []
    restarted = threading.Event()

    def restart_soon() -> None:
        time.sleep(0.5)
        server.restart()
        restarted.set()

    t = threading.Thread(target=restart_soon)
    t.start()
    after = 0
    i = 0
    # Calls go on through the restart and for `calls` more after it.
    while not restarted.is_set() or after < calls:
        i += 1
        try:
            returned.append(mem.ingest(f"message {i} before and after a restart", "telegram", user_id="u"))
            if restarted.is_set():
                after += 1
        except Exception as e:  # noqa: BLE001 - reported: an error is allowed, a lost success is not
            errors.append(str(e).splitlines()[0][:120])
    t.join()
    mem.close()
    ids = ",".join(returned)
    missing = int(server.sql(url, f"SELECT count(*) FROM unnest(string_to_array('{ids}', ',')) AS r(id) "
                                  "WHERE r.id NOT IN (SELECT id FROM memories)"))
    return {"calls": i, "returned": len(returned), "errors": len(errors), "first_error": errors[:1],
            "missing_after_success": missing, "successes_after_restart": after}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--memories", default="10000", help="sizes, comma-separated")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--hosts", type=int, default=4)
    ap.add_argument("--per-host", type=int, default=1000)
    ap.add_argument("--restart-calls", type=int, default=200)
    ap.add_argument("--latency-only", action="store_true", help="leave out the hosts and restart parts")
    args = ap.parse_args()
    server = Server()
    try:
        for memories in (int(n) for n in args.memories.split(",")):
            work = tempfile.mkdtemp(prefix="nerivo-bench-sqlite-")
            sqlite = latency(os.path.join(work, "m.db"), memories, args.queries)
            pg = latency(server.schema(), memories, args.queries)
            shutil.rmtree(work, ignore_errors=True)
            print(f"latency at {memories} memories ({args.queries} timed calls each), ms per call")
            print(f"{'':14}{'SQLite':>10}{'PostgreSQL':>12}{'ratio':>8}")
            for key in ("ingest_p50", "ingest_p99", "retrieve_p50", "retrieve_p99"):
                print(f"{key:14}{sqlite[key]:10.2f}{pg[key]:12.2f}{pg[key] / sqlite[key]:8.2f}")
            print(f"{'load (s)':14}{sqlite['load_s']:10.1f}{pg['load_s']:12.1f}", flush=True)
        if args.latency_only:
            return
        print("hosts:", hosts(server, args.hosts, args.per_host))
        print("restart:", restart(server, args.restart_calls))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
