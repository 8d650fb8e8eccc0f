"""Opening a PostgreSQL URL: the backend is loaded only then, a build without
it says so, and a URL it cannot use is an error, not a file of that name."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import nerivo_ai_memory
from nerivo_ai_memory import Nerivo


def run_python(code, *args, cwd=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def test_sqlite_alone_never_loads_the_postgres_client(tmp_path):
    run = run_python(
        """
        import sys
        from nerivo_ai_memory import Nerivo
        mem = Nerivo(sys.argv[1])
        mem.ingest("I live in Berlin", "cli")
        mem.retrieve("where do I live", 3)
        mem.get_context(200)
        maps = open("/proc/self/maps").read()
        print("libpq" in maps, "_nerivo_postgres" in maps)
        """,
        str(tmp_path / "m.db"),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False", "False"]


def test_a_postgres_url_loads_the_backend(pg_server):
    if pg_server.url is None:
        pytest.skip(pg_server.why)
    run = run_python(
        """
        import sys
        from nerivo_ai_memory import Nerivo
        print("libpq" in open("/proc/self/maps").read())
        mem = Nerivo(sys.argv[1])
        mem.ingest("I live in Berlin", "cli")
        print("libpq" in open("/proc/self/maps").read())
        """,
        pg_server.fresh_schema(),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False", "True"]


def test_the_scheme_is_read_in_any_case(pg_server):
    if pg_server.url is None:
        pytest.skip(pg_server.why)
    url = pg_server.fresh_schema()
    for scheme in ("POSTGRESQL://", "Postgres://"):
        mem = Nerivo(scheme + url.split("://", 1)[1])
        mem.ingest("hello there", "cli")
        mem.close()
    assert Nerivo(url).stats()["memories"]["episodic"] == 1


def test_a_server_that_cannot_be_reached_is_a_storage_error(tmp_path):
    with pytest.raises(nerivo_ai_memory.StorageError, match="PostgreSQL"):
        Nerivo(f"postgresql:///nerivo?host={tmp_path}/nowhere&user=nerivo")
    assert not os.path.exists("postgresql:")  # never taken for a file name


def test_a_build_without_the_backend_says_what_is_missing(tmp_path):
    # The module alone, without the backend's shared object beside it.
    shutil.copy(nerivo_ai_memory.__file__, tmp_path)
    run = run_python(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import nerivo_ai_memory
        assert nerivo_ai_memory.__file__.startswith(sys.argv[1])
        try:
            nerivo_ai_memory.Nerivo("postgresql:///db?host=/tmp")
        except nerivo_ai_memory.InvalidInputError as e:
            print(e)
        """,
        str(tmp_path),
        cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert "_nerivo_postgres.so" in run.stdout
    assert "NERIVO_POSTGRES=ON" in run.stdout and "libpq" in run.stdout
