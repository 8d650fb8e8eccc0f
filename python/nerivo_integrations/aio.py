"""AsyncNerivo: the store's calls as coroutines, for asyncio code.

Every call of nerivo_ai_memory.Nerivo releases the interpreter lock while the
engine works, so running it on a worker thread lets the event loop and other
calls go on meanwhile: each coroutine here is the same call, run with
asyncio.to_thread (the loop's default executor).
"""
import asyncio
import functools
import os

from nerivo_ai_memory import Nerivo

# The methods that become coroutines; close() and the rest of the object stay
# reachable through .sync.
_CALLS = ("ingest", "ingest_many", "retrieve", "get_context", "add_person", "run_consolidation",
          "get_beliefs", "observe_belief", "add_fact", "add_preference", "stats", "people",
          "memories", "export", "import_from")


class AsyncNerivo:
    """Nerivo(db_path) whose calls are awaited: `await mem.retrieve("q", 5)`.

    Use `async with AsyncNerivo(path) as mem:` or `await mem.aclose()`; the
    synchronous object is `mem.sync`. Calls may run concurrently: the store is
    safe to use from several threads.
    """

    def __init__(self, db_path: "str | os.PathLike[str]") -> None:
        self.sync = Nerivo(db_path)

    def __getattr__(self, name):
        if name not in _CALLS:
            raise AttributeError(f"'AsyncNerivo' object has no attribute {name!r}")
        method = getattr(self.sync, name)

        @functools.wraps(method)
        async def call(*args, **kwargs):
            return await asyncio.to_thread(method, *args, **kwargs)

        return call

    async def aclose(self) -> None:
        """Close the store once the calls in progress are done (see Nerivo.close)."""
        await asyncio.to_thread(self.sync.close)

    async def __aenter__(self) -> "AsyncNerivo":
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return repr(self.sync).replace("Nerivo", "AsyncNerivo", 1).replace(
            "nerivo_ai_memory.AsyncNerivo", "nerivo_integrations.AsyncNerivo", 1)
