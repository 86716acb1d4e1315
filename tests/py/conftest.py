"""Shared fixtures: every test runs with its own temporary HOME."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

# The shared test helpers beside this file (dbtools) import by name.
if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


# Variables the modules read; each test starts without them and every change a
# test (or the code under test) makes to the environment is undone afterwards.
_ISOLATED_PREFIXES = ("RAG_", "DB_", "POSTGRES_", "DURIVOV_")
_ISOLATED_NAMES = {"USE_LLM", "OLLAMA_MODEL", "OPENAI_MODEL", "ANTHROPIC_MODEL", "GEMINI_MODEL", "VLLM_MODEL",
                   "DEBUG", "LOG_LEVEL", "MORVO_MAIN_PROCESS", "WORKER_TYPE", "USE_ENHANCED_EMBEDDING",
                   "ENHANCED_EMBEDDING_STRATEGY", "OLLAMA_PROXY_SERVER", "PROCESS_NAME"}


@pytest.fixture(autouse=True)
def clean_env():
    saved = dict(os.environ)
    for name in list(os.environ):
        if name.startswith(_ISOLATED_PREFIXES) or name in _ISOLATED_NAMES:
            del os.environ[name]
    yield
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def write_conf(temp_home):
    """Writes ~/.morvo/morvo.conf (text is encoded as UTF-8; bytes are written as they are)."""
    def write(content):
        conf = temp_home / ".morvo" / "morvo.conf"
        conf.parent.mkdir(parents=True, exist_ok=True)
        conf.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return conf
    return write


@pytest.fixture(autouse=True)
def temp_home(tmp_path, monkeypatch, clean_env):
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
                          capture_output=True, text=True, errors="backslashreplace", timeout=60)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
