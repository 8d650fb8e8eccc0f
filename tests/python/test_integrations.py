"""The asyncio face and the optional integrations, against the real packages."""
import asyncio
import json
import pathlib
import sys

import pytest

import nerivo_ai_memory as nm
from nerivo_ai_memory import Nerivo
from nerivo_integrations import AsyncNerivo

NERIVO = pathlib.Path(sys.executable).parent / "nerivo"


def test_async_calls_run_concurrently_and_close(tmp_path):
    async def main():
        async with AsyncNerivo(tmp_path / "a.db") as mem:
            ids = await asyncio.gather(*(mem.ingest(f"note number {i}", "t", metadata={"i": i})
                                         for i in range(20)))
            assert len(set(ids)) == 20
            assert [m["metadata"]["i"] for m in await mem.memories(where={"i": 7})] == [7]
            assert (await mem.stats())["memories"]["episodic"] == 20
        with pytest.raises(nm.ClosedError):
            await mem.retrieve("note", 3)
        with pytest.raises(AttributeError):
            mem.no_such_call

    asyncio.run(main())


def test_langchain_retriever_and_history(tmp_path):
    pytest.importorskip("langchain_core", reason="the langchain extra (langchain-core) is not installed")
    from langchain_core.messages import AIMessage, HumanMessage

    from nerivo_integrations.langchain import NerivoChatMessageHistory, NerivoRetriever

    mem = Nerivo(tmp_path / "m.db")
    paris = mem.ingest("I live in Paris.", "tg", user_id="ann", metadata={"topic": "home"})
    mem.ingest("Trip to Rome next week.", "tg", metadata={"topic": "travel"})
    docs = NerivoRetriever(store=mem, k=5, where={"topic": "home"}).invoke("where do I live")
    assert [d.id for d in docs] == [paris]
    meta = docs[0].metadata
    assert meta["id"] == paris and 0 <= meta["score"] <= 1.5 and meta["metadata"] == {"topic": "home"}
    assert meta["owner"] == mem.people()[0]["id"] and meta["time"].endswith("Z")
    assert docs[0].page_content == "I live in Paris."

    history = NerivoChatMessageHistory(mem, "session-1", channel="tg")
    history.add_messages([HumanMessage("I moved to Berlin."), AIMessage("Noted: Berlin.")])
    history.add_message(HumanMessage("And I work at Acme."))
    assert [(m.type, m.content) for m in history.messages] == [
        ("human", "I moved to Berlin."), ("ai", "Noted: Berlin."), ("human", "And I work at Acme.")]
    assert NerivoChatMessageHistory(mem, "session-2").messages == []
    # What the conversation said reaches retrieval like any message.
    assert any("Berlin" in s for _, _, s in mem.retrieve("where do I live", 5))


def test_mcp_server_through_the_sdk_client(tmp_path):
    pytest.importorskip("mcp", reason="the mcp extra is not installed")
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    db = tmp_path / "mcp.db"

    def failed(result):  # the field's name changed between SDK versions
        return getattr(result, "is_error", None) or getattr(result, "isError", False)

    def text_of(result):
        assert not failed(result), result
        return "".join(getattr(c, "text", "") for c in result.content)

    async def main():
        params = StdioServerParameters(command=str(NERIVO), args=["mcp", str(db)])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                tools = {t.name for t in (await session.list_tools()).tools}
                assert {"remember", "recall", "context", "forget"} <= tools
                memory_id = text_of(await session.call_tool(
                    "remember", {"text": "I live in Paris.", "user_id": "ann", "metadata": {"topic": "home"}}))
                hits = json.loads(text_of(await session.call_tool(
                    "recall", {"query": "where do I live", "where": {"topic": "home"}})))
                assert [h["id"] for h in hits] == [memory_id]
                assert "Paris" in text_of(await session.call_tool("context", {"max_tokens": 200}))
                forgotten = await session.call_tool("forget", {"memory_id": memory_id})
                return forgotten

    forgotten = asyncio.run(main())
    if hasattr(Nerivo, "forget"):
        assert not failed(forgotten)
        assert Nerivo(db).memories(where={"topic": "home"}) == []
    else:
        assert failed(forgotten)  # says the build cannot forget
