"""The report generator's prompt contexts: the exact texts, the choice between
the external client and the in-process search, the failure path, and how they
share the event loop (a thread each, nothing on the loop's few threads)."""
import asyncio
import concurrent.futures
import json
import time

import pytest

from plancraft.log_lines import Lines


class FakeClient:
    def __init__(self, hits, available=True):
        self.hits = hits
        self.is_available = available
        self.calls = []

    async def search(self, query, **kwargs):
        self.calls.append((query, kwargs))
        return self.hits


class FakeProcessor:
    made = 0

    def __init__(self, hits=()):
        FakeProcessor.made += 1
        self.hits = list(hits)
        self.calls = []

    async def search(self, query, **kwargs):
        self.calls.append((query, kwargs))
        return self.hits


@pytest.fixture
def generator(plancraft, temp_home):
    cls = plancraft.ZodOvizContentGenerator
    g = cls.__new__(cls)
    g.logger = Lines()
    g.external_rag_client = None
    g.external_web_client = None
    g.rag = None
    g.web = None
    g.user_id = None
    return g


def run(coro):
    return asyncio.run(coro)


# ---- document search --------------------------------------------------------------

def test_rag_context_exact_text(generator):
    g = generator
    g.user_id = "kim"
    long_text = "가" * 501
    g.external_rag_client = FakeClient([
        {"source": "/data/docs/plan.pdf", "content": "가" * 500, "score": 0.9},
        {"source": "dir/", "content": long_text},
        {"content": "본문"},
        {"source": "skip.pdf", "content": "잘림"},
    ])
    text = run(g.get_rag_results_for_ollama("사업 계획"))
    assert text == ("[출처 1: plan.pdf]\n" + "가" * 500 + "\n" + "\n"
                    "[출처 2: ]\n" + "가" * 497 + "...\n" + "\n"
                    "[출처 3: 알 수 없는 출처]\n본문\n")
    assert g.external_rag_client.calls == [
        ("사업 계획", {"max_results": 3, "user_id": "kim", "rag_search_scope": "personal"})]
    assert g.logger.lines == [("debug", "✅ 외부 RAG 클라이언트 사용"),
                              ("debug", f"RAG 검색 결과 요약 (길이: {len(text)}자)")]


@pytest.mark.parametrize("count,blocks", [(0, 0), (-1, 4), (3, 3), (9, 5)])
def test_rag_context_cut(generator, count, blocks):
    g = generator
    g.external_rag_client = FakeClient([{"source": f"{i}.pdf", "content": "c"} for i in range(5)])
    text = run(g.get_rag_results_for_ollama("q", count))
    assert text.count("[출처 ") == blocks
    assert g.logger.lines[-1] == ("debug", f"RAG 검색 결과 요약 (길이: {len(text)}자)")


@pytest.mark.parametrize("hits", [[], None])
def test_rag_context_no_results(generator, hits):
    g = generator
    g.external_rag_client = FakeClient(hits)
    assert run(g.get_rag_results_for_ollama("없는 것")) == ""
    assert g.logger.lines[-1] == ("debug", "RAG 검색 결과 없음: 없는 것")


@pytest.mark.parametrize("hits", [["텍스트"], [{"source": None, "content": "c"}], [{"source": "a", "content": None}]])
def test_rag_context_bad_hit_is_the_catch_all(generator, hits):
    g = generator
    g.external_rag_client = FakeClient(hits)
    assert run(g.get_rag_results_for_ollama("q")) == ""
    assert g.logger.lines[-1][0] == "error" and g.logger.lines[-1][1].startswith("RAG 검색 중 오류: ")


def test_rag_fallback_makes_the_processor_once(plancraft, generator, monkeypatch):
    g = generator
    FakeProcessor.made = 0
    hit = {"content": "내부 본문", "metadata": {"source": "/u/kim/보고서.hwp", "filename": "보고서.hwp"}}
    monkeypatch.setattr(plancraft, "DocumentProcessor", lambda: FakeProcessor([hit, {"content": "x",
                                                                                 "metadata": {"filename": "b.pdf"}},
                                                                                {"content": "y"}]))
    g.external_rag_client = FakeClient([{"source": "ext.pdf"}], available=False)
    g.user_id = "kim"
    first = run(g.get_rag_results_for_ollama("q", max_results=2))
    assert first == "[출처 1: 보고서.hwp]\n내부 본문\n\n[출처 2: b.pdf]\nx\n"
    processor = g.rag
    assert run(g.get_rag_results_for_ollama("q", 5)).endswith("[출처 3: 알 수 없는 출처]\ny\n")
    assert FakeProcessor.made == 1 and g.rag is processor
    assert processor.calls[0] == ("q", {"user_id": "kim", "temp_settings": None, "rag_search_scope": "personal"})
    assert g.external_rag_client.calls == []
    assert g.logger.lines[0] == ("debug", "⚠️ 폴백: 내부 DocumentProcessor 사용 (외부 클라이언트 불가)")


def test_rag_client_without_search_is_the_catch_all(generator):
    g = generator
    g.external_rag_client = object()  # truthy, no is_available
    assert run(g.get_rag_results_for_ollama("q")) == ""
    assert g.logger.lines == [("error", "RAG 검색 중 오류: 'object' object has no attribute 'is_available'")]


def test_argument_kinds_are_refused(generator):
    g = generator
    for method in (g.get_rag_results_for_ollama, g.get_web_search_results_for_ollama):
        for args in [(None,), ("q", True), ("q", 1.0), ("q", 3, 4)]:
            with pytest.raises(TypeError):
                method(*args)
    assert g.logger.lines == []


# ---- web search -------------------------------------------------------------------

def test_web_context_exact_text(generator):
    g = generator
    g.external_web_client = FakeClient([
        {"title": "제목", "snippet": "나" * 300, "description": "쓰이지 않음", "url": "https://a"},
        {"title": None, "snippet": "", "description": "쓰이지 않음", "url": None},
        {"description": "나" * 301},
        {},
    ])
    text = run(g.get_web_search_results_for_ollama("웹", max_results=2))
    assert text == ("[웹 검색 결과 1]\n제목: 제목\n내용: " + "나" * 300 + "\n출처: https://a\n\n"
                    "[웹 검색 결과 2]\n제목: None\n내용: \n출처: None\n\n"
                    "[웹 검색 결과 3]\n제목: 제목 없음\n내용: " + "나" * 297 + "...\n출처: \n\n"
                    "[웹 검색 결과 4]\n제목: 제목 없음\n내용: \n출처: \n")
    assert g.external_web_client.calls == [("웹", {"max_results": 2})]
    assert g.logger.lines == [("debug", "✅ 외부 웹검색 클라이언트 사용"),
                              ("debug", f"웹 검색 결과 요약 (길이: {len(text)}자)")]


@pytest.mark.parametrize("hits,last", [
    ([], ("debug", "웹 검색 결과 없음: q")),
    (None, ("debug", "웹 검색 결과 없음: q")),
    ([{"url": "a"}, 7], ("error", "웹 검색 중 오류: ")),
    ([{"snippet": None}], ("error", "웹 검색 중 오류: ")),
])
def test_web_context_empty_and_failures(generator, hits, last):
    g = generator
    g.external_web_client = FakeClient(hits)
    assert run(g.get_web_search_results_for_ollama("q")) == ""
    assert g.logger.lines[-1][0] == last[0] and g.logger.lines[-1][1].startswith(last[1])


def test_web_fallback_replaces_the_service_every_time(plancraft, generator, tmp_path, monkeypatch):
    g = generator
    fixture = tmp_path / "hits.json"
    fixture.write_text(json.dumps({"hits": [{"title": "T", "url": "https://u", "description": "D"}]}))
    monkeypatch.setenv("WEB_SEARCH_FIXTURE", str(fixture))
    g.external_web_client = FakeClient([], available=False)
    original = plancraft.WebSearchService()
    g.web = original
    text = run(g.get_web_search_results_for_ollama("폴백"))
    assert text == "[웹 검색 결과 1]\n제목: T\n내용: D\n출처: https://u\n"
    first = g.web
    assert isinstance(first, plancraft.WebSearchService) and first is not original
    assert run(g.get_web_search_results_for_ollama("폴백")) == text
    assert g.web is not first and g.external_web_client.calls == []
    assert g.logger.lines[0] == ("debug", "⚠️ 내부 웹검색 서비스 사용 (외부 클라이언트 불가)")


# ---- sharing the loop -------------------------------------------------------------

@pytest.fixture
def slow_web(plancraft, generator):
    from report_services import WebSearchServiceStandIn
    with WebSearchServiceStandIn() as service:
        generator.external_web_client = plancraft.WebSearchServiceClient(service.url, Lines())
        service.delay = 0.3
        yield service


def test_ten_contexts_share_two_default_threads(generator, slow_web):
    # Ten searches of 1 s each on a loop whose default executor has two
    # threads: done together (not 5 s in pairs), and while the requests are
    # out the loop keeps ticking (a request on the loop's thread would stall
    # it for the whole second). The first moments, while the calls' threads
    # start, are not timed: that is thread start-up on a shared machine.
    g = generator
    slow_web.delay = 1.0

    async def main():
        asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(2))
        lags = []

        async def ticker(since):
            while True:
                started = time.monotonic()
                await asyncio.sleep(0.01)
                if started >= since:
                    lags.append(time.monotonic() - started - 0.01)

        started = time.monotonic()
        tick = asyncio.ensure_future(ticker(started + 0.1))
        texts = await asyncio.gather(*[g.get_web_search_results_for_ollama(f"q{i}") for i in range(10)])
        elapsed = time.monotonic() - started
        tick.cancel()
        return texts, elapsed, lags

    texts, elapsed, lags = run(main())
    assert all(t.startswith("[웹 검색 결과 1]\n제목: 첫 결과") for t in texts)
    assert elapsed < 3.0, elapsed
    # Half the stall a request on the loop's thread would cause leaves room
    # for a busy machine's scheduling.
    assert lags and max(lags) < 0.5, lags


def test_cancelled_context_raises_at_once(generator, slow_web):
    g = generator
    slow_web.delay = 3.0

    async def main():
        task = asyncio.ensure_future(g.get_web_search_results_for_ollama("q"))
        while not slow_web.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        started = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - started

    assert run(main()) < 1.5  # not the rest of the service's 3 s
    assert all(level != "error" for level, _ in g.logger.lines)
