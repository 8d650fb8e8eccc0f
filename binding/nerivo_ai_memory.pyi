"""Persistent memory for conversational agents, over one SQLite file."""

from collections.abc import Buffer, Iterable, Mapping, Sequence
from datetime import datetime
from os import PathLike
from types import TracebackType
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypedDict, final, overload

__all__ = [
    "Nerivo",
    "Error",
    "StorageError",
    "DatabaseLockedError",
    "NotADatabaseError",
    "CannotOpenError",
    "ReadOnlyError",
    "NotFoundError",
    "InvalidInputError",
    "SerializationError",
    "ClosedError",
]

__version__: str

_Floats = Sequence[SupportsFloat | SupportsIndex]
# Metadata values, and filters on them (see Nerivo.retrieve).
_MetaValue = str | int | float | bool
_Metadata = Mapping[str, _MetaValue]
_Where = Mapping[str, object]
_Time = datetime | float | int
_Message = (
    str
    | tuple[str, str]
    | tuple[str, str, str | None]
    | tuple[str, str, str | None, SupportsFloat | SupportsIndex | None]
    | tuple[str, str, str | None, SupportsFloat | SupportsIndex | None, _Floats | None]
    | tuple[str, str, str | None, SupportsFloat | SupportsIndex | None, _Floats | None, _Metadata | None]
    | tuple[str, str, str | None, SupportsFloat | SupportsIndex | None, _Floats | None, _Metadata | None, _Time | None]
    | Sequence[object]
    | Mapping[str, object]
)

# ---- Exceptions ----

class Error(RuntimeError):
    """Base of every failure the memory store reports."""

    path: str | None

class StorageError(Error): ...
class DatabaseLockedError(StorageError): ...
class NotADatabaseError(StorageError): ...
class CannotOpenError(StorageError): ...
class ReadOnlyError(StorageError): ...
class NotFoundError(Error): ...
class InvalidInputError(Error): ...
class SerializationError(Error): ...
class ClosedError(Error): ...

# ---- What the read methods return ----

_Tier = Literal["working", "episodic", "semantic", "procedural", "archived"]

class TierCounts(TypedDict):
    working: int
    episodic: int
    semantic: int
    procedural: int
    archived: int

class IndexState(TypedDict):
    loaded: bool
    vectors: int
    dimension: int
    graph: bool
    # Vectors the graph does not hold yet: every search scans them exactly
    # until the background growth puts them in.
    pending: int

class Stats(TypedDict):
    memories: TierCounts
    people: int
    identities: int
    beliefs: int
    patterns: int
    links: int
    file_bytes: int
    wal_bytes: int
    index: IndexState

class Identity(TypedDict):
    channel: str
    channel_user_id: str
    username: str | None
    display_name: str | None

class PersonInfo(TypedDict):
    id: str
    display_name: str
    relationship: str
    identities: list[Identity]
    tags: list[str]
    notes: list[str]
    communication_style: dict[str, Any]
    first_seen: str
    last_seen: str
    interaction_count: int

class Temporal(TypedDict):
    event_time: str | None
    ingestion_time: str
    last_accessed: str
    access_count: int
    relevance_schedule: Any
    durability: str

class Source(TypedDict):
    channel: str
    identity_id: str | None
    chat_id: str | None
    thread_id: str | None
    message_id: str | None

class Salience(TypedDict):
    base_score: float
    emotional_weight: float
    access_boost: float
    decay_factor: float
    effective_score: float

class MemoryInfo(TypedDict):
    id: str
    tier: _Tier
    # One key naming the kind ("Text", "Fact", "Preference", ...) and its fields.
    content: dict[str, Any]
    embedding_dimension: int
    temporal: Temporal
    source: Source
    salience: Salience
    privacy: str
    tags: list[str]
    metadata: dict[str, Any]
    links: list[dict[str, Any]]
    content_hash: str | None
    namespace: str | None

class InternalFault(BaseException):
    """A broken invariant inside the memory engine.

    Derived from BaseException rather than Exception: it reports a bug, not a
    condition a caller is expected to handle.
    """

@final
class Nerivo:
    """Main Nerivo Python binding.

    Opens the store at `db_path`, creating the file if needed. One object may be
    shared by threads. Close it with close() or a `with` block.
    """

    def __new__(cls, db_path: str | PathLike[str]) -> Nerivo: ...
    # ---- Lifetime ----
    def close(self) -> None:
        """Close the store; later calls raise ClosedError, closing again does nothing."""
    def __enter__(self) -> Nerivo: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> Literal[False]: ...
    # ---- Engine calls ----
    def ingest(
        self,
        text: str,
        channel: str,
        user_id: str | None = None,
        salience: SupportsFloat | SupportsIndex | None = None,
        embedding: _Floats | None = None,
        metadata: _Metadata | None = None,
        timestamp: _Time | None = None,
    ) -> str:
        """Ingest a new memory from any channel.

        `metadata`: str keys to str, int, float or bool values (at most 64 keys,
        4096 bytes as JSON), filterable with `where`.
        """
    @overload
    def ingest_many(
        self,
        messages: Iterable[_Message],
        channel: str | None = None,
        embeddings: Buffer | None = None,
        return_new: Literal[False] = False,
    ) -> list[str]:
        """Ingest many messages in one transaction; returns their ids, as ingest would one by one.

        Each message is a str (its channel is then `channel`), a tuple (text, channel[, user_id
        [, salience[, embedding[, metadata[, timestamp]]]]]) or a mapping with those keys. `embeddings` may
        give every message's vector at once as a 2-D float32 array, one row per message. On a failure
        nothing of the batch is stored and the error names the message at fault.
        """
    @overload
    def ingest_many(
        self,
        messages: Iterable[_Message],
        channel: str | None = None,
        embeddings: Buffer | None = None,
        *,
        return_new: Literal[True],
    ) -> list[tuple[str, bool]]:
        """As above, each id paired with whether the message stored a new memory."""
    def retrieve(
        self,
        query: str,
        limit: SupportsIndex,
        channel: str | None = None,
        person_id: str | None = None,
        embedding: _Floats | None = None,
        where: _Where | None = None,
    ) -> list[tuple[str, float, str]]:
        """Multi-signal retrieval. Returns list of (memory_id, score, content_summary).

        At most `limit` results, best first; a score lies about in [0, 1], higher is
        better. `channel` boosts matching memories; with `person_id`, only that person's
        own memories and shared ones (owned by nobody) are returned. `where` filters on
        metadata: {"k": v}, {"k": {"$eq": v}}, {"k": {"$in": [...]}}, {"$and": [filter, ...]}.
        """
    def get_context(
        self, max_tokens: SupportsIndex, channel: str | None = None, person_id: str | None = None
    ) -> str:
        """Generate LLM-ready context from memory state.

        With person_id, every section shows only that person's own and shared memories."""
    def add_person(self, name: str, channel: str, channel_user_id: str) -> str:
        """Add or resolve a person by channel identity."""
    def run_consolidation(self) -> tuple[int, int, int, int]:
        """Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns)."""
    def wait_idle(self) -> None:
        """Wait until the background consolidation is idle: the cycle that ingestion asks for
        every 100 stored messages runs on a worker thread, and ingest never waits for it."""
    def get_beliefs(self, threshold: SupportsFloat | SupportsIndex) -> list[tuple[str, float]]:
        """Get beliefs above a confidence threshold."""
    def observe_belief(
        self, key: str, supports: bool, strength: SupportsFloat | SupportsIndex
    ) -> float:
        """Observe evidence for a belief key."""
    def add_fact(
        self,
        subject: str,
        predicate: str,
        object: str,
        confidence: SupportsFloat | SupportsIndex,
        channel: str,
        metadata: _Metadata | None = None,
        person_id: str | None = None,
    ) -> str:
        """Add a semantic fact, owned by person_id (None: shared by everyone)."""
    def add_preference(
        self,
        key: str,
        value: str,
        confidence: SupportsFloat | SupportsIndex,
        metadata: _Metadata | None = None,
        person_id: str | None = None,
    ) -> str:
        """Add a user preference, owned by person_id (None: shared by everyone)."""
    def get(self, memory_id: str) -> MemoryInfo | None:
        """One memory as a dict (as memories() gives them), or None when there is none."""
    def update(
        self,
        memory_id: str,
        text: str | None = None,
        salience: SupportsFloat | SupportsIndex | None = None,
    ) -> MemoryInfo:
        """Change a memory's text (a message's text, a fact's object, a preference's value)
        and/or its salience (0 to 1). What the old text stated is erased and what the new
        one states is read out; the old text leaves no trace in the file. Returns the memory."""
    def forget(self, memory_id: str) -> bool:
        """Erase one memory and what was read out of it (facts, preferences, relationships,
        promoted copies), leaving no trace in the file. False when there was no such memory."""
    def forget_person(self, person_id: str) -> int:
        """Erase a person, their channel accounts and every memory they own, in one
        transaction, leaving no trace in the file. Returns the number of memories erased."""
    def merge_people(self, keep_id: str, other_id: str) -> None:
        """Join two people known under different accounts: other_id's accounts and memories
        move to keep_id, and other_id is removed."""
    def stats(self) -> Stats:
        """What the store holds: memories per tier, people, identities, beliefs, patterns,
        links, the sizes of the database file and its log, and the vector index's state."""
    def people(self) -> list[PersonInfo]:
        """Every known person as a dict, with their channel identities."""
    def memories(
        self,
        tier: str | None = None,
        channel: str | None = None,
        limit: SupportsIndex = 100,
        where: _Where | None = None,
    ) -> list[MemoryInfo]:
        """Stored memories as dicts, newest first: of one tier ('working', 'episodic',
        'semantic', 'procedural', 'archived'), of one channel, or of every tier in turn."""
    def export(self, path: str | PathLike[str]) -> int:
        """Write the whole store to a JSON Lines file. Returns the number of rows written.

        The file is written aside (mode 0600) and renamed onto `path` at the end; a
        failed export leaves nothing. `path` may not be a file of the store itself
        (its database, -wal, -shm or saved graph, under any name): InvalidInputError.
        """
    def import_from(self, path: str | PathLike[str]) -> int:
        """Add every row of a file written by export(), all or none. Returns the number of rows.

        A row the store could not read back refuses the whole file (InvalidInputError
        naming the line and the column).
        """
