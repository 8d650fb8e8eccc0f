"""Smoke test of an installed wheel, run from a clean virtual environment.

Run as a plain script (not under pytest): every method of Nerivo once, then a
check that the extension finds every shared library it needs inside the wheel
rather than on the system. Exits non-zero on the first failure.
"""
import inspect
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import nerivo_ai_memory
from nerivo_ai_memory import Nerivo


def check(ok, what):
    if not ok:
        sys.exit(f"wheel smoke test failed: {what}")


def exercise(db):
    mem = Nerivo(db)
    first = mem.ingest("I live in Paris.", "telegram", "ann", 0.8, [1.0, 0.0, 0.0])
    ids = mem.ingest_many([("I moved to Berlin", "telegram", "ann"), "我喜欢绿茶"], channel="wechat")
    check(len(ids) == 2 and first not in ids, "ingest_many")
    check(first in [r[0] for r in mem.retrieve("Paris", 5)], "retrieve by text")
    # Berlin superseded Paris, so the newer home may come first; the vector
    # still finds the message it was stored with.
    check(first in [r[0] for r in mem.retrieve("x", 2, embedding=[1.0, 0.0, 0.0])], "retrieve by vector")
    check("Berlin" in mem.get_context(500), "get_context")
    person = mem.add_person("Bob", "slack", "u-1")
    check(person in [p["id"] for p in mem.people()], "add_person / people")
    check(len(mem.run_consolidation()) == 4, "run_consolidation")
    check(mem.observe_belief("likes tea", True, 0.9) > 0.5, "observe_belief")
    check([b[0] for b in mem.get_beliefs(0.5)] == ["likes tea"], "get_beliefs")
    mem.add_fact("Bob", "works_at", "Acme", 0.9, "slack")
    mem.add_preference("drink", "green tea", 0.8)
    stats = mem.stats()
    check(stats["memories"]["episodic"] == 3 and stats["index"]["vectors"] == 1, f"stats {stats}")
    check(len(mem.memories(tier="semantic")) >= 3, "memories")
    dump = os.path.join(os.path.dirname(db), "dump.jsonl")
    rows = mem.export(dump)
    copy = Nerivo(os.path.join(os.path.dirname(db), "copy.db"))
    check(copy.import_from(dump) == rows and copy.stats()["memories"] == stats["memories"], "export / import_from")

    nerivo = pathlib.Path(sys.executable).parent / "nerivo"
    shown = subprocess.run([str(nerivo), "stats", db, "--json"], capture_output=True, text=True)
    check(shown.returncode == 0, f"the nerivo command: {shown.returncode} {shown.stderr}")
    check(json.loads(shown.stdout)["memories"]["episodic"] == 3, f"the nerivo command: {shown.stdout}")

    tagged = mem.ingest("Trip to Rome.", "telegram", metadata={"topic": "travel"})
    check([m["id"] for m in mem.memories(where={"topic": "travel"})] == [tagged], "metadata / where")
    mem.wait_idle()
    mem.update(tagged, text="Trip to Rome in May.")
    got = mem.get(tagged)
    check(got is not None and got["content"] == {"Text": "Trip to Rome in May."}, f"get / update: {got}")
    check(mem.forget(tagged) and mem.get(tagged) is None, "forget")
    ann = next(p["id"] for p in mem.people() if p["display_name"] == "ann")
    mem.merge_people(ann, person)
    check(len(mem.people()) == 1, "merge_people")
    check(mem.forget_person(ann) >= 2 and mem.people() == [], "forget_person")
    mem.close()
    try:
        mem.stats()
        check(False, "close")
    except nerivo_ai_memory.ClosedError:
        pass

    covered = {"ingest", "ingest_many", "retrieve", "get_context", "add_person", "people",
               "run_consolidation", "observe_belief", "get_beliefs", "add_fact", "add_preference",
               "stats", "memories", "export", "import_from", "close", "wait_idle", "get", "update",
               "forget", "forget_person", "merge_people"}
    public = {name for name, _ in inspect.getmembers(Nerivo, callable) if not name.startswith("_")}
    check(public <= covered, f"methods without a smoke test: {sorted(public - covered)}")


def check_shared_locks(db):
    # A write lock taken through Python's sqlite3 must hold against the module
    # in the same process, which it does only when both use one SQLite.
    import sqlite3
    mem = Nerivo(db)
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        mem.ingest("written under another connection's lock", "t")
        check(False, "a lock held by Python's sqlite3 did not stop the module")
    except nerivo_ai_memory.DatabaseLockedError:
        pass
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    mem.close()


def check_bundled_libraries():
    module = pathlib.Path(nerivo_ai_memory.__file__)
    bundled = module.parent / "nerivo_ai_memory.libs"
    check(bundled.is_dir(), f"no bundled libraries beside {module}")
    ldd = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
    for needed in ("tbb", "simdjson", "xxhash"):
        lines = [line for line in ldd.splitlines() if needed in line]
        check(lines and all(str(bundled) in line for line in lines),
              f"lib{needed} is not taken from the wheel:\n{ldd}")
    # SQLite must be the very library Python's sqlite3 module uses: two copies in
    # one process keep separate lock tables and would let writes through unlocked.
    import _sqlite3
    ours = [line for line in ldd.splitlines() if "libsqlite3" in line]
    theirs = subprocess.run(["ldd", _sqlite3.__file__], capture_output=True, text=True,
                            check=True).stdout
    theirs = [line for line in theirs.splitlines() if "libsqlite3" in line]
    check(ours and not list(bundled.glob("libsqlite3*")), f"SQLite is bundled:\n{ldd}")
    if theirs:
        resolved = lambda line: os.path.realpath(line.split("=>")[1].split("(")[0].strip())
        check(resolved(ours[0]) == resolved(theirs[0]),
              f"SQLite differs from Python's sqlite3 module's: {ours[0]} vs {theirs[0]}")
    # Unicode comes from the module's own tables; ICU's data alone would triple the wheel.
    check("libicu" not in ldd and not list(bundled.glob("libicu*")), f"ICU is linked:\n{ldd}")


def check_postgres_backend():
    # The backend ships beside the module and links the system's client
    # library (not bundled: it would more than double the wheel), and nothing
    # of it is loaded by a program that only used SQLite.
    module = pathlib.Path(nerivo_ai_memory.__file__)
    backend = module.parent / "_nerivo_postgres.so"
    check(backend.is_file(), f"no PostgreSQL backend beside {module}")
    check("libpq" not in open("/proc/self/maps").read(), "using SQLite loaded the PostgreSQL client library")
    bundled = module.parent / "nerivo_ai_memory.libs"
    ldd = subprocess.run(["ldd", str(backend)], capture_output=True, text=True, check=True).stdout
    lines = [line for line in ldd.splitlines() if "libpq" in line]
    check(lines and not list(bundled.glob("libpq*")), f"libpq is bundled:\n{ldd}")
    pulled_in = list(bundled.glob("libssl*")) + list(bundled.glob("libkrb5*"))
    check(not pulled_in, f"libpq's own dependencies are bundled: {pulled_in}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        exercise(os.path.join(tmp, "smoke.db"))
        check_shared_locks(os.path.join(tmp, "locks.db"))
    check_bundled_libraries()
    check_postgres_backend()
    print(f"wheel smoke test passed: {nerivo_ai_memory.__file__}")
