import itertools
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

import pytest

import nerivo_ai_memory

ROOT = pathlib.Path(__file__).resolve().parents[2]
PG_SERVER = ROOT / "scripts" / "pg_server.sh"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "sqlite_only(reason): the test inspects the SQLite file itself; skipped on PostgreSQL",
    )


def _psql():
    """The server's own psql (Debian's /usr/bin/psql is a wrapper that wants a
    configured cluster)."""
    found = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin/psql"))
    return str(found[-1]) if found else shutil.which("psql")


class PgServer:
    """A private server for this test session (scripts/pg_server.sh)."""

    def __init__(self):
        # Under /tmp whatever TMPDIR says: the server's account must reach it, and
        # a Unix socket's path is limited to about 100 bytes.
        self.dir = tempfile.mkdtemp(prefix="nerivo-pytest-pg-", dir="/tmp")
        os.rmdir(self.dir)  # the script creates it, owned by the server's account
        run = subprocess.run(["bash", str(PG_SERVER), "start", self.dir], capture_output=True, text=True)
        if run.returncode == 3:
            self.url = None
            self.why = "PostgreSQL server binaries are not installed (scripts/setup.sh installs them)"
            return
        if run.returncode != 0:
            raise RuntimeError(f"pg_server.sh start failed: {run.stderr}")
        self.url = run.stdout.strip()
        self.psql = _psql()
        self.names = itertools.count()

    def fresh_schema(self):
        """A new, empty schema and the URL that opens it."""
        name = f"t{os.getpid()}_{next(self.names)}"
        subprocess.run([str(self.psql), "-q", "-X", "-v", "ON_ERROR_STOP=1", self.url, "-c", f"CREATE SCHEMA {name}"],
                       check=True, capture_output=True)
        return f"{self.url}&options=-csearch_path%3D{name}"

    def stop(self):
        if self.url is not None:
            subprocess.run(["bash", str(PG_SERVER), "stop", self.dir], capture_output=True)


@pytest.fixture(scope="session")
def pg_server():
    server = PgServer()
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request):
    return request.param


@pytest.fixture
def db_path(request, backend, tmp_path):
    """Where the test's store lives: a SQLite file, or a schema of its own on
    the session's PostgreSQL server (the same tests run on both)."""
    if backend == "sqlite":
        return str(tmp_path / "memory.db")
    marker = request.node.get_closest_marker("sqlite_only")
    if marker is not None:
        pytest.skip(marker.args[0] if marker.args else "reads the SQLite file itself")
    server = request.getfixturevalue("pg_server")
    if server.url is None:
        if os.environ.get("CI") == "true":
            pytest.fail(server.why)
        pytest.skip(server.why)
    return server.fresh_schema()


@pytest.fixture
def new_store(request, backend, tmp_path):
    """Where more stores of the test's backend go: each call gives a new file,
    or a new schema on the session's server."""
    names = itertools.count()

    def make():
        if backend == "sqlite":
            return str(tmp_path / f"store{next(names)}.db")
        return request.getfixturevalue("pg_server").fresh_schema()
    return make


class _PgRows:
    def __init__(self, rows):
        self.rows = rows

    def fetchone(self):
        return self.rows[0] if self.rows else None

    def fetchall(self):
        return self.rows


def _pg_literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, (bytes, bytearray)):
        return "'\\x" + bytes(value).hex() + "'::bytea"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + str(value).replace("'", "''") + "'"


def _pg_value(text):
    if text.startswith("\\x"):
        return bytes.fromhex(text[2:])
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


class _PgRaw:
    """What a test reads or writes behind the store's back, through psql: the
    few statements the tests use are the same SQL on both backends."""

    def __init__(self, url):
        self.url = url
        self.psql = _psql()

    def execute(self, sql, params=()):
        parts = sql.split("?")
        assert len(parts) == len(params) + 1, "one ? per parameter"
        text = parts[0] + "".join(_pg_literal(p) + rest for p, rest in zip(params, parts[1:]))
        run = subprocess.run([self.psql, "-q", "-X", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1",
                              self.url, "-c", text], capture_output=True, text=True, check=True)
        lines = [line for line in run.stdout.split("\n") if line]
        return _PgRows([tuple(_pg_value(v) for v in line.split("\x1f")) for line in lines])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def raw_db(db_path):
    """A plain connection to the test's store, of whichever backend: for
    reading rows or writing as another writer would."""
    import sqlite3

    if db_path.startswith("postgresql://"):
        return _PgRaw(db_path)
    return sqlite3.connect(db_path)


@pytest.fixture
def mem(db_path):
    return nerivo_ai_memory.Nerivo(db_path)


def f32(x):
    """The 32-bit float nearest to x, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]
