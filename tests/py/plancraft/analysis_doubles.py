"""A bare report generator for the business analyses: a logger that keeps
its lines, search doubles on the client attributes and the search methods,
a call_ai_api double, and asyncio.sleep replaced by a recorder of pauses."""
import asyncio
import copy

import pytest

from plancraft.log_lines import Lines
from plancraft.writer_doubles import AI, Search


class Texts:
    """A search method answering text: `answers` in order (the last repeats); an exception instance is raised."""

    def __init__(self, *answers):
        self.answers = list(answers) or [""]
        self.calls = []

    async def __call__(self, *args, **kwargs):
        await asyncio.sleep(0)
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def generator(plancraft, ai=None, messages=None, **attrs):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    msgs = {"business_info": "BSYS", "competitors": "CSYS", "target_market": "TSYS"} if messages is None else messages
    g._load_system_message = lambda kind: msgs.get(kind, "")
    g._get_ai_params = lambda: {"provider": "p1", "model": "m1"}
    g.user_id = "user-1"
    g.rag = None
    g.external_rag_client = None
    g.web = Search([])
    g.get_rag_results_for_ollama = Texts("")
    g.get_web_search_results_for_ollama = Texts("")
    g.call_ai_api = ai if ai is not None else AI({})
    for name, value in attrs.items():
        setattr(g, name, value)
    return g


@pytest.fixture
def pauses(monkeypatch):
    """asyncio.sleep recording every pause longer than zero, and passing at once."""
    seen = []
    real = asyncio.sleep

    async def sleep(seconds, result=None):
        if seconds:
            seen.append(seconds)
        return await real(0, result)
    monkeypatch.setattr(asyncio, "sleep", sleep)
    return seen


@pytest.fixture
def config(plancraft, monkeypatch):
    values = {}
    monkeypatch.setattr(plancraft, "load_config", lambda: dict(values))
    return values


def run(coro):
    return asyncio.run(coro)


def copied(v):
    return copy.deepcopy(v)
