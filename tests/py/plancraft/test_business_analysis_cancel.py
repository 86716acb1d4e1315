"""What leaves an analysis as an error instead of a result: a cancellation,
wherever it waits (a pause, a search, the model call), at once and with no
failure line, retry or failure result; and a configuration that cannot be
read, before anything is searched or printed."""
import asyncio

import pytest

from plancraft.analysis_doubles import AI, Search, config, generator  # noqa: F401

INFO = {"product_name": "모브", "target_market": "제조"}


class Hang:
    """A coroutine callable that never returns; `started` is set when it is awaited."""

    def __init__(self):
        self.started = None

    async def __call__(self, *args, **kwargs):
        self.started.set()
        await asyncio.Event().wait()


class HangingSearch(Hang):
    is_available = True

    async def search(self, *args, **kwargs):
        await self(*args, **kwargs)


@pytest.mark.parametrize("where,operation", [
    ("pause", "business"), ("rag", "business"), ("ai", "business"),
    ("web", "competitors"), ("ai", "competitors"),
    ("rag", "market"), ("web", "market"), ("ai", "market"),
])
def test_cancel_while_waiting(plancraft, config, monkeypatch, capsys, where, operation):
    hang = HangingSearch()
    real_sleep = asyncio.sleep

    async def sleep(seconds, result=None):
        if seconds == 6:
            await hang()
        return await real_sleep(0, result)
    monkeypatch.setattr(asyncio, "sleep", sleep)
    attrs = {"rag": Search([{"content": "a"}]), "web": Search([{"url": "u"}])}
    if where in ("rag", "web"):
        attrs[where] = hang
    ai = hang if where == "ai" else AI({})
    g = generator(plancraft, ai=ai, **attrs)

    async def main():
        hang.started = asyncio.Event()
        if operation == "business":
            call = g.analyze_business_info("요약", (lambda *a: None) if where == "pause" else None)
        elif operation == "competitors":
            call = g.analyze_competitors(INFO)
        else:
            call = g.analyze_target_market(INFO)
        task = asyncio.ensure_future(call)
        await hang.started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())
    assert [l for l in g.logger.lines if l[0] in ("error", "warning")] == []
    out = capsys.readouterr()
    assert "실패" not in out.out + out.err and "완료" not in out.out


@pytest.mark.parametrize("operation", ["business", "competitors", "market"])
def test_unreadable_configuration_reaches_the_caller(plancraft, monkeypatch, capsys, operation):
    def broken():
        raise OSError("설정 읽기 실패")
    monkeypatch.setattr(plancraft, "load_config", broken)
    g = generator(plancraft, rag=Search([{"content": "a"}]))
    call = {"business": lambda: g.analyze_business_info("요약"), "competitors": lambda: g.analyze_competitors(INFO),
            "market": lambda: g.analyze_target_market({"target_market": {}})}[operation]
    with pytest.raises(OSError, match="설정 읽기 실패"):
        asyncio.run(call())
    assert g.logger.lines == [] and g.rag.calls == [] and capsys.readouterr().out == ""
