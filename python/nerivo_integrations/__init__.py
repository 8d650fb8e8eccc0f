"""Faces of nerivo_ai_memory for agent frameworks: asyncio, LangChain, MCP.

Each integration lives in its own module and imports its framework only when
that module is imported, so `pip install nerivo_ai_memory` alone needs none of
them: `nerivo_integrations.aio` needs nothing more, `.langchain` the
`langchain` extra (langchain-core), `.mcp_server` the `mcp` extra.
"""
from nerivo_integrations.aio import AsyncNerivo

__all__ = ["AsyncNerivo"]
