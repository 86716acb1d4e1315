"""The awaitable embedding wrappers: where the computation runs (the given
pool, else inline on the loop's thread) and what a failure becomes."""
import asyncio
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core


def lines_of(capfd):
    return [l.split("] ", 1)[1] for l in capfd.readouterr().out.splitlines() if l.startswith("[") and "] " in l]


class Computations:
    """Doubles of the two blocking operations: record the thread, sleep a little."""

    def __init__(self, delay=0.0):
        self.delay = delay
        self.threads = []

    def plain(self, text):
        self.threads.append(threading.current_thread())
        time.sleep(self.delay)
        return [float(len(text)), 1.0]

    def enhanced(self, text, metadata=None, settings=None):
        self.threads.append(threading.current_thread())
        time.sleep(self.delay)
        return {"embedding": self.plain(text), "questions": ["q"], "keywords": [], "topics": [], "enhanced": True,
                "seen": [metadata, settings]}


@pytest.fixture
def proc():
    p = docmill.DocumentProcessor()
    yield p
    for k in ("_create_embedding", "_create_enhanced_embedding"):
        p.__dict__.pop(k, None)


def install(p, comp):
    p._create_embedding = comp.plain
    p._create_enhanced_embedding = comp.enhanced


def refusing_pool():
    pool = ThreadPoolExecutor(1)
    pool.shutdown()
    return pool


@pytest.mark.parametrize("pool_kind", ["none", "false", "pool"])
@pytest.mark.parametrize("enhanced", [False, True])
def test_route_by_pool(proc, pool_kind, enhanced):
    comp = Computations(delay=0.3)
    install(proc, comp)
    pool = {"none": None, "false": 0, "pool": ThreadPoolExecutor(2)}[pool_kind]

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1
        t = asyncio.ensure_future(ticker())
        if enhanced:
            r = await proc._create_enhanced_embedding_async("가나다", {"m": 1}, pool, {"s": 2})
        else:
            r = await proc._create_embedding_async("가나다", thread_pool=pool)
        t.cancel()
        return r, ticks

    result, ticks = asyncio.run(main())
    if enhanced:
        assert result["enhanced"] is True and result["seen"] == [{"m": 1}, {"s": 2}]
    else:
        assert result == [3.0, 1.0]
    on_worker = comp.threads[0] is not threading.main_thread()
    assert on_worker == (pool_kind == "pool")
    # The loop served other work only when the computation left it.
    assert (ticks > 5) == (pool_kind == "pool")
    if pool:
        pool.shutdown()


def test_refusing_pool(proc, capfd):
    comp = Computations()
    install(proc, comp)
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown") as err:
        asyncio.run(proc._create_embedding_async("본문", refusing_pool()))
    assert lines_of(capfd) == [f"ERROR: 임베딩 생성 실패: {err.value}"]
    result = asyncio.run(proc._create_enhanced_embedding_async("본문", thread_pool=refusing_pool()))
    assert result == {"embedding": [2.0, 1.0], "questions": [], "keywords": [], "topics": [], "enhanced": False}
    assert list(result) == ["embedding", "questions", "keywords", "topics", "enhanced"]
    assert lines_of(capfd) == [f"ERROR: 향상된 임베딩 생성 실패: {err.value}"]
    assert comp.threads == [threading.main_thread()]  # the fallback ran inline


@pytest.mark.parametrize("text,message", [("", "텍스트가 비어있거나 문자열이 아닙니다"),
                                          ("  \n", "전처리 후 텍스트가 비어있습니다")])
@pytest.mark.parametrize("with_pool", [False, True])
def test_empty_text_reaches_the_caller(proc, monkeypatch, capfd, text, message, with_pool):
    monkeypatch.setattr(_core, "get_embedding_model", lambda *a, **k: type("M", (), {
        "embed_query": lambda self, t: [1.0]})())
    pool = ThreadPoolExecutor(1) if with_pool else None
    with pytest.raises(ValueError, match=message):
        asyncio.run(proc._create_embedding_async(text, pool))
    lines = lines_of(capfd)
    assert lines[-1] == f"ERROR: 임베딩 생성 실패: {message}"
    with pytest.raises(ValueError, match=message):
        asyncio.run(proc._create_enhanced_embedding_async(text, thread_pool=pool))
    assert f"ERROR: 향상된 임베딩 생성 실패: {message}" in lines_of(capfd)
    if pool:
        pool.shutdown()


def test_result_of_the_wrong_kind_is_a_failure(proc, capfd):
    proc._create_embedding = lambda text: (1.0, 2.0)
    with pytest.raises(TypeError, match="embedding must be a list"):
        asyncio.run(proc._create_embedding_async("본문"))
    assert lines_of(capfd)[-1].startswith("ERROR: 임베딩 생성 실패: embedding must be a list")


@pytest.mark.parametrize("call,name", [
    (lambda p: p._create_embedding_async(None), "text"),
    (lambda p: p._create_embedding_async(b"x"), "text"),
    (lambda p: p._create_enhanced_embedding_async(5), "text"),
    (lambda p: p._create_enhanced_embedding_async("x", ["m"]), "metadata"),
    (lambda p: p._create_enhanced_embedding_async("x", None, None, ["s"]), "settings"),
])
def test_argument_types_at_the_call(proc, capfd, call, name):
    with pytest.raises(TypeError, match=name):
        call(proc)
    assert lines_of(capfd) == []


@pytest.mark.parametrize("enhanced", [False, True])
def test_cancellation_while_the_worker_computes(proc, capfd, enhanced):
    comp = Computations(delay=0.5)
    install(proc, comp)
    pool = ThreadPoolExecutor(1)

    async def main():
        coro = (proc._create_enhanced_embedding_async("본문", thread_pool=pool) if enhanced
                else proc._create_embedding_async("본문", pool))
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    pool.shutdown()
    assert lines_of(capfd) == []
    # No fallback computation on the loop's thread.
    assert comp.threads and threading.main_thread() not in comp.threads
