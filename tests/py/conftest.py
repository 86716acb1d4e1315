"""Shared fixtures: every test runs with its own temporary HOME."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


@pytest.fixture(autouse=True)
def temp_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def py_child(temp_home):
    """Runs code in a fresh interpreter with the test's HOME (see run_python)."""
    def run(code, env=None, check=True):
        return run_python(code, env=env, home=temp_home, check=check)
    return run


def run_python(code, env=None, home=None, check=True):
    """Runs `code` in a fresh interpreter (the logger reads its environment once per process)."""
    full_env = dict(os.environ)
    if home is not None:
        full_env["HOME"] = str(home)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=60)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
