import importlib
import inspect
import os
import subprocess
import sys

import pytest

import nerivo_ai_memory
from nerivo_ai_memory import Nerivo


def _project_version():
    import pathlib
    import tomllib
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    return tomllib.loads(pyproject.read_text())["project"]["version"]


def test_reimport_yields_the_same_module_object():
    first = sys.modules.pop("nerivo_ai_memory")
    try:
        second = importlib.import_module("nerivo_ai_memory")
        assert second is first
        assert second.Nerivo is Nerivo
    finally:
        sys.modules["nerivo_ai_memory"] = first


def test_module_attributes():
    assert nerivo_ai_memory.__all__[0] == "Nerivo"
    assert set(nerivo_ai_memory.__all__[1:]) == {
        n for n, v in vars(nerivo_ai_memory).items()
        if isinstance(v, type) and issubclass(v, nerivo_ai_memory.Error)}
    # The module's doc says what a user must know before the first call.
    for topic in ("thread", "SQLite", "RuntimeError", "path"):
        assert topic in nerivo_ai_memory.__doc__
    assert nerivo_ai_memory.__version__ == _project_version()
    assert nerivo_ai_memory.Nerivo is Nerivo
    # No module-level functions.
    assert not [n for n, v in vars(nerivo_ai_memory).items() if inspect.isbuiltin(v)]


def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", nerivo_ai_memory.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == [
        "PyInit_nerivo_ai_memory"]


def test_import_from_a_second_interpreter_is_refused(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    report = tmp_path / "report.txt"
    code = (
        "import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "try:\n"
        "    import nerivo_ai_memory\n"
        "    outcome = 'imported'\n"
        "except ImportError as e:\n"
        "    outcome = 'ImportError: ' + str(e)\n"
        f"open({str(report)!r}, 'w').write(outcome)\n"
    )
    assert _testcapi.run_in_subinterp(code) == 0
    outcome = report.read_text()
    assert outcome.startswith("ImportError: ")
    assert "interpreter" in outcome
    # The main interpreter's module is untouched.
    assert sys.modules["nerivo_ai_memory"].Nerivo is Nerivo


def test_class_name_doc_and_signature():
    assert Nerivo.__name__ == "Nerivo"
    assert Nerivo.__qualname__ == "Nerivo"
    assert Nerivo.__module__ == "nerivo_ai_memory"
    assert Nerivo.__doc__.startswith("Main Nerivo Python binding.\n\n")
    assert Nerivo.__text_signature__ == "(db_path)"
    assert str(inspect.signature(Nerivo)) == "(db_path)"


METHODS = [
    ("ingest", "($self, text, channel, user_id=None, salience=None, embedding=None, metadata=None, "
     "timestamp=None)",
     "Ingest a new memory from any channel."),
    ("retrieve", "($self, query, limit, channel=None, person_id=None, embedding=None, where=None)",
     "Multi-signal retrieval. Returns list of (memory_id, score, content_summary)."),
    ("get_context", "($self, max_tokens, channel=None, person_id=None)",
     "Generate LLM-ready context from memory state."),
    ("add_person", "($self, name, channel, channel_user_id)",
     "Add or resolve a person by channel identity."),
    ("run_consolidation", "($self)",
     "Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns)."),
    ("get_beliefs", "($self, threshold)", "Get beliefs above a confidence threshold."),
    ("observe_belief", "($self, key, supports, strength)", "Observe evidence for a belief key."),
    ("add_fact", "($self, subject, predicate, object, confidence, channel, metadata=None, person_id=None)",
     "Add a semantic fact."),
    ("add_preference", "($self, key, value, confidence, metadata=None, person_id=None)",
     "Add a user preference."),
]


@pytest.mark.parametrize("name,signature,doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_doc(name, signature, doc):
    method = getattr(Nerivo, name)
    assert method.__text_signature__ == signature
    # The first line is the historical one; paragraphs after it add detail.
    assert method.__doc__ == doc or method.__doc__.startswith(doc + "\n\n")


# Added beside the core methods for bulk loading, inspection and transfer.
EXTRA_METHODS = {
    "ingest_many": "($self, messages, channel=None, embeddings=None, return_new=False)",
    "stats": "($self)",
    "people": "($self)",
    "memories": "($self, tier=None, channel=None, limit=100, where=None)",
    "export": "($self, path)",
    "import_from": "($self, path)",
    "close": "($self)",
    "wait_idle": "($self)",
    "get": "($self, memory_id)",
    "update": "($self, memory_id, text=None, salience=None)",
    "forget": "($self, memory_id)",
    "forget_person": "($self, person_id)",
    "merge_people": "($self, keep_id, other_id)",
}


def test_method_table_is_exactly_the_documented_one():
    public = {n for n, v in vars(Nerivo).items() if not n.startswith("_")}
    assert public == {m[0] for m in METHODS} | set(EXTRA_METHODS)
    for name, signature in EXTRA_METHODS.items():
        assert getattr(Nerivo, name).__text_signature__ == signature


def test_internal_fault_class_is_outside_the_exception_tree():
    fault = nerivo_ai_memory.InternalFault
    assert issubclass(fault, BaseException)
    assert not issubclass(fault, Exception)
    assert "InternalFault" not in nerivo_ai_memory.__all__
