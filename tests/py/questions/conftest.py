"""Fixtures of the question-generation tests: log lines, provider doubles and
the loopback model server behind the host's provider stand-in."""
import os
import re
import sys

import pytest

from plugins.rag.docmill import _core

sys.path.insert(0, os.path.join(os.environ.get("DOCMILL_ROOT", "."), "host", "services"))

_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|ERROR|DEBUG): (.*)$")


@pytest.fixture
def log_lines(capfd):
    """Returns the (tag, message) lines logged since the last call."""
    def read():
        out = capfd.readouterr().out
        return [m.groups() for m in map(_LINE.match, out.splitlines()) if m]
    capfd.readouterr()
    return read


class Provider:
    """An AIProvider double: `model`, and `_call_provider` answering from `answers`
    (a text, None, or an exception to raise), recording every call."""
    model = "pelduran:latest"
    answers = []
    calls = []

    def _call_provider(self, **kwargs):
        type(self).calls.append(kwargs)
        answer = type(self).answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def provider(monkeypatch):
    """Installs a fresh Provider subclass as the module's AIProvider."""
    cls = type("Provider", (Provider,), {"answers": [], "calls": []})
    monkeypatch.setattr(_core, "AIProvider", cls)
    return cls


@pytest.fixture
def llm(monkeypatch):
    """The loopback model server, with the host's provider stand-in pointed at it."""
    import utils
    from fake_llm import FakeLLM
    with FakeLLM() as server:
        monkeypatch.setenv("OLLAMA_PROXY_SERVER", server.url)
        monkeypatch.setattr(_core, "AIProvider", utils.AIProvider)
        yield server
