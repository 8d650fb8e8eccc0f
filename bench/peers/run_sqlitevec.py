"""A store a careful user would build by hand on one SQLite file: a messages
table, an FTS5 index over it kept by triggers, and a sqlite-vec vec0 table
(cosine) keyed by the message's rowid; WAL mode. A vector query asks vec0
for the nearest rowids and joins the messages back; a text query is an FTS5
MATCH ranked by bm25."""

from __future__ import annotations

import sqlite_vec

try:  # Python's own module when it can load extensions, else the same module over a newer SQLite
    import sqlite3

    sqlite3.connect(":memory:").enable_load_extension(True)
except AttributeError:
    import pysqlite3 as sqlite3  # type: ignore[no-redef]

from common import (BATCH, DIM, QUERIES, SINGLE_INSERTS, TOP_K, WARM_QUERIES, Timer, args,
                    disk_bytes, load_corpus, report, time_each, timed_figures)

SCHEMA = f"""
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT NOT NULL, channel TEXT NOT NULL,
                       sender TEXT, created_at REAL NOT NULL DEFAULT (unixepoch('subsec')));
CREATE INDEX idx_messages_channel ON messages(channel);
CREATE VIRTUAL TABLE messages_fts USING fts5(text, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE VIRTUAL TABLE messages_vec USING vec0(embedding float[{DIM}] distance_metric=cosine);
"""

INSERT_MESSAGE = "INSERT INTO messages (id, text, channel, sender) VALUES (?, ?, ?, ?)"
INSERT_VECTOR = "INSERT INTO messages_vec (rowid, embedding) VALUES (?, ?)"
QUERY_VECTOR = """
WITH nearest AS (SELECT rowid, distance FROM messages_vec WHERE embedding MATCH ? AND k = ?)
SELECT m.id, m.text, nearest.distance FROM nearest JOIN messages m ON m.id = nearest.rowid
ORDER BY nearest.distance
"""
QUERY_TEXT = """
SELECT m.id, m.text, bm25(messages_fts) AS score FROM messages_fts
JOIN messages m ON m.id = messages_fts.rowid WHERE messages_fts MATCH ? ORDER BY score LIMIT ?
"""


def fts_query(text: str) -> str:
    return " ".join('"' + word.replace('"', '""') + '"' for word in text.split())


def main() -> None:
    corpus_dir, size, path = args()
    c = load_corpus(corpus_dir, size)
    db = sqlite3.connect(path, isolation_level=None)
    db.enable_load_extension(True)
    sqlite_vec.load(db)
    db.enable_load_extension(False)
    db.executescript(SCHEMA)

    def row(i: int) -> tuple:
        return (i + 1, c.texts[i], c.channels[i], c.senders[i])

    with Timer() as load:
        for start in range(0, size, BATCH):
            end = min(size, start + BATCH)
            db.execute("BEGIN")
            db.executemany(INSERT_MESSAGE, [row(i) for i in range(start, end)])
            db.executemany(INSERT_VECTOR, [(i + 1, c.vectors[i].tobytes()) for i in range(start, end)])
            db.execute("COMMIT")

    def query_vector(i: int) -> list:
        return db.execute(QUERY_VECTOR, (c.query_vectors[i].tobytes(), TOP_K)).fetchall()

    with Timer() as first:
        query_vector(0)
    for i in range(1, WARM_QUERIES):
        query_vector(i)
    with_embedding = time_each(lambda i: query_vector(WARM_QUERIES + i), QUERIES)
    text_only = time_each(
        lambda i: db.execute(QUERY_TEXT, (fts_query(c.text_queries[WARM_QUERIES + i]), TOP_K)).fetchall(),
        QUERIES)

    def single(i: int) -> None:
        db.execute("BEGIN")
        db.execute(INSERT_MESSAGE, row(size + i))
        db.execute(INSERT_VECTOR, (size + i + 1, c.vectors[size + i].tobytes()))
        db.execute("COMMIT")

    singles = time_each(single, SINGLE_INSERTS)
    sqlite_version = db.execute("SELECT sqlite_version(), vec_version()").fetchone()
    db.close()
    report("sqlite-vec", size, {
        **timed_figures(size, load, singles, with_embedding, text_only, first),
        "disk_mb": sum(disk_bytes(path + s) for s in ("", "-wal", "-shm")) / 1e6,
        "versions": f"SQLite {sqlite_version[0]}, sqlite-vec {sqlite_version[1]}",
    })


if __name__ == "__main__":
    main()
