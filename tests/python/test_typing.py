"""The installed typed interface: it matches the module and type checkers find it."""
import subprocess
import sys
import textwrap


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_stub_matches_the_module(tmp_path):
    result = run("mypy.stubtest", "nerivo_ai_memory", cwd=tmp_path)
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
