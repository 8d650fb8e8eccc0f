"""An MCP server over a nerivo store (the `mcp` extra), on stdio.

    nerivo mcp memory.db

exposes four tools to an agent: remember (store a message, with optional
metadata), recall (the best matching memories), context (the Markdown block
for a prompt) and forget (remove a memory by id). The store is opened once
and closed when the client goes away.
"""
import json
import os
from typing import Any

from nerivo_ai_memory import Nerivo

try:  # mcp 2.x
    from mcp.server.mcpserver import MCPServer as _Server
except ImportError:  # mcp 1.x
    from mcp.server.fastmcp import FastMCP as _Server


def build_server(store: Nerivo, name: str = "nerivo-memory") -> Any:
    """The MCP server object with the four tools bound to `store`."""
    server = _Server(name, instructions=(
        "Long-term memory for this conversation partner. Call `remember` with what the "
        "user says that is worth keeping, `recall` before answering questions about the "
        "past, `context` for a summary of what is known, `forget` when asked to."))

    @server.tool()
    def remember(text: str, channel: str = "mcp", user_id: str | None = None,
                 metadata: dict[str, str | int | float | bool] | None = None) -> str:
        """Store a message (facts and preferences in it are read out); returns the memory id."""
        return store.ingest(text, channel, user_id=user_id, metadata=metadata)

    @server.tool()
    def recall(query: str, limit: int = 5, channel: str | None = None,
               person_id: str | None = None, where: dict[str, Any] | None = None) -> str:
        """The memories that best match `query`, best first, as a JSON list of
        {id, score, summary}. `channel`/`person_id` rank matches higher; `where` filters on metadata."""
        hits = store.retrieve(query, limit, channel=channel, person_id=person_id, where=where)
        return json.dumps([{"id": i, "score": s, "summary": t} for i, s, t in hits], ensure_ascii=False)

    @server.tool()
    def context(max_tokens: int = 500, channel: str | None = None, person_id: str | None = None) -> str:
        """What is known, as a Markdown block of about `max_tokens` tokens for a prompt."""
        return store.get_context(max_tokens, channel=channel, person_id=person_id)

    @server.tool()
    def forget(memory_id: str) -> str:
        """Remove one memory by its id."""
        remove = getattr(store, "forget", None)
        if remove is None:
            raise RuntimeError("this build of nerivo_ai_memory cannot forget memories")
        result = remove(memory_id)
        return json.dumps(result, ensure_ascii=False, default=str)

    return server


def serve(db_path: "str | os.PathLike[str]") -> None:
    """Serves the store at db_path over stdio until the client closes the pipe."""
    with Nerivo(db_path) as store:
        build_server(store).run("stdio")
