"""LangChain faces of a nerivo store (the `langchain` extra: langchain-core).

NerivoRetriever is a retriever: `retriever.invoke("where does Ann live?")`
gives Documents whose page_content is the memory's summary and whose metadata
carry its id, score, owner (the sender's person id), time (ingestion time,
RFC 3339) and the memory's own metadata. NerivoChatMessageHistory keeps one
conversation's messages as memories tagged with the session, so they are also
what retrieval and the context block see.
"""
import time
from collections.abc import Callable, Sequence
from typing import Any

from langchain_core.callbacks import CallbackManagerForRetrieverRun
from langchain_core.chat_history import BaseChatMessageHistory
from langchain_core.documents import Document
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage
from langchain_core.retrievers import BaseRetriever
from pydantic import ConfigDict

from nerivo_ai_memory import Nerivo

# Memories listed in one look-up when the store has no get() (older builds).
_SCAN_LIMIT = 100_000


def _records(store: Nerivo, ids: Sequence[str]) -> dict[str, dict[str, Any]]:
    get = getattr(store, "get", None)
    if get is not None:
        found = {i: get(i) for i in ids}
        return {i: r for i, r in found.items() if r is not None}
    wanted = set(ids)
    return {m["id"]: m for m in store.memories(limit=_SCAN_LIMIT) if m["id"] in wanted}


class NerivoRetriever(BaseRetriever):
    """Retrieves memories of a nerivo store as Documents.

    `channel` and `person_id` boost (see Nerivo.retrieve); `where` filters on
    metadata; `embed`, when given, turns the query into the vector passed as
    `embedding` (for stores filled with embeddings).
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    store: Nerivo
    k: int = 4
    channel: str | None = None
    person_id: str | None = None
    where: dict[str, Any] | None = None
    embed: Callable[[str], Sequence[float]] | None = None

    def _get_relevant_documents(
        self, query: str, *, run_manager: CallbackManagerForRetrieverRun
    ) -> list[Document]:
        vector = self.embed(query) if self.embed is not None else None
        hits = self.store.retrieve(query, self.k, channel=self.channel, person_id=self.person_id,
                                   embedding=vector, where=self.where)
        records = _records(self.store, [memory_id for memory_id, _, _ in hits])
        documents = []
        for memory_id, score, summary in hits:
            record = records.get(memory_id, {})
            documents.append(Document(
                id=memory_id,
                page_content=summary,
                metadata={
                    "id": memory_id,
                    "score": score,
                    "owner": (record.get("source") or {}).get("identity_id"),
                    "time": (record.get("temporal") or {}).get("ingestion_time"),
                    "tier": record.get("tier"),
                    "metadata": record.get("metadata", {}),
                },
            ))
        return documents


_ROLES = {"human": HumanMessage, "ai": AIMessage, "system": SystemMessage}


class NerivoChatMessageHistory(BaseChatMessageHistory):
    """One conversation's messages, stored as memories of the store.

    Each message is ingested on `channel` with metadata {"session": session_id,
    "role": ..., "seq": ...}; `messages` lists them back in order through the
    metadata index. The store keeps one memory per distinct text, so a text
    repeated in a conversation is listed once, where it first appeared.
    """

    def __init__(self, store: Nerivo, session_id: str, channel: str = "chat",
                 user_id: str | None = None) -> None:
        self.store = store
        self.session_id = session_id
        self.channel = channel
        self.user_id = user_id

    @property
    def messages(self) -> list[BaseMessage]:  # type: ignore[override]
        found = self.store.memories(where={"session": self.session_id}, limit=_SCAN_LIMIT)
        found.sort(key=lambda m: m["metadata"].get("seq", 0))
        out: list[BaseMessage] = []
        for m in found:
            text = m["content"].get("Text")
            if text is None:
                continue
            role = _ROLES.get(m["metadata"].get("role", "human"), HumanMessage)
            out.append(role(content=text, id=m["id"]))
        return out

    def add_messages(self, messages: Sequence[BaseMessage]) -> None:
        batch = []
        seq = time.time_ns()  # orders this conversation's messages across calls
        for i, message in enumerate(messages):
            role = message.type if message.type in _ROLES else "human"
            text = message.content if isinstance(message.content, str) else message.text()
            batch.append({
                "text": text,
                "channel": self.channel,
                "user_id": self.user_id if role == "human" else None,
                "metadata": {"session": self.session_id, "role": role, "seq": seq + i},
            })
        if batch:
            self.store.ingest_many(batch)

    def clear(self) -> None:
        forget = getattr(self.store, "forget", None)
        if forget is None:
            raise NotImplementedError("this build of nerivo_ai_memory cannot forget memories")
        for m in self.store.memories(where={"session": self.session_id}, limit=_SCAN_LIMIT):
            forget(m["id"])
