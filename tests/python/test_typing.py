"""The installed typed interface: it matches the module and type checkers find it."""
import pathlib
import subprocess
import sys
import textwrap

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_stub_matches_the_module(tmp_path):
    result = run("mypy.stubtest", "nerivo_ai_memory", "--allowlist",
                 str(HERE / "stubtest_allowlist.txt"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_type_checkers_see_the_installed_stub(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from nerivo_ai_memory import Nerivo
        mem = Nerivo("x.db")
        found: list[tuple[str, float, str]] = mem.retrieve("q", 5)
        mem.ingest(5, "cli")
    """))
    result = run("mypy", "--no-incremental", "use.py", cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, result.stdout
    assert 'Argument 1 to "ingest" of "Nerivo" has incompatible type "int"' in errors[0]


def test_examples_pass_strict_checking_and_read_results_are_typed(tmp_path):
    # The examples use the pure-Python helpers (untyped) and the module's stub.
    result = run("mypy", "--strict", "--no-incremental", "--disable-error-code", "import-untyped",
                 str(REPO / "examples"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

    (tmp_path / "shapes.py").write_text(textwrap.dedent("""
        import pathlib
        from nerivo_ai_memory import Nerivo, DatabaseLockedError
        with Nerivo(pathlib.Path("x.db")) as mem:
            episodic: int = mem.stats()["memories"]["episodic"]
            names: list[str] = [p["display_name"] for p in mem.people()]
            score: float = mem.memories()[0]["salience"]["effective_score"]
            mem.stats()["no_such_key"]
        try:
            pass
        except DatabaseLockedError as e:
            where: str | None = e.path
    """))
    result = run("mypy", "--strict", "--no-incremental", "shapes.py", cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and '"no_such_key"' in errors[0], result.stdout
