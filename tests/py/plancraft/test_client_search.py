"""The service clients' searches against the loopback RAG and web-search stand-ins:
the availability guard, the request-error lines, the RAG client's two requests and
the web-search client's one, and every way a search ends in an empty list."""
import asyncio
import json
import socket

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def rag():
    from report_services import RagServiceStandIn
    with RagServiceStandIn() as service:
        yield service


@pytest.fixture
def web():
    from report_services import WebSearchServiceStandIn
    with WebSearchServiceStandIn() as service:
        yield service


def paths(service):
    return [path for _, path, _ in service.requests]


def bodies(service):
    return [json.loads(body) for _, path, body in service.requests if path != "/health"]


def run(coro):
    return asyncio.run(coro)


def make(plancraft, cls, service):
    log = Lines()
    client = getattr(plancraft, cls)(service.url, log)
    service.requests.clear()
    log.lines.clear()
    return client, log


# ---- the guard and the error lines ---------------------------------------------------

@pytest.mark.parametrize("cls,fixture,call", [
    ("RAGServiceClient", "rag", lambda c: c.search("질문", user_id="kim")),
    ("WebSearchServiceClient", "web", lambda c: c.search("질문")),
])
def test_guard_as_search_meets_it(plancraft, request, cls, fixture, call):
    service = request.getfixturevalue(fixture)
    # A true flag sends no probe.
    client, log = make(plancraft, cls, service)
    assert client.is_available is True
    assert run(call(client)) != []
    assert "/health" not in paths(service)

    # A false flag: one probe per call; nothing else while the service is down.
    service.fail_status = 503
    down, log = make(plancraft, cls, service)
    assert down.is_available is False
    assert run(call(down)) == []
    assert paths(service) == ["/health"]
    assert [level for level, _ in log.lines] == ["warning"]

    # The service came up: the same call probes once and goes on.
    service.fail_status = None
    service.requests.clear()
    assert run(call(down)) != []
    assert paths(service)[0] == "/health" and paths(service).count("/health") == 1
    assert down.is_available is True


@pytest.mark.parametrize("status,error,lines", [
    (500, None, [("error", "문서 검색 실패: HTTP 500")]),
    (None, "끊김", [("error", "문서 검색 실패: 끊김")]),
    (404, "없음", [("error", "문서 검색 실패: HTTP 404"), ("error", "문서 검색 실패: 없음")]),
    (0, "", []),
    (None, None, []),
])
def test_handle_request_error_lines(plancraft, rag, status, error, lines):
    client, log = make(plancraft, "RAGServiceClient", rag)
    first = client._handle_request_error("문서 검색", status, error)
    assert first == [] and first is not client._handle_request_error("문서 검색")
    assert log.lines == lines


@pytest.mark.parametrize("kwargs", [{"error": 5}, {"status_code": "500"}, {"operation": None}])
def test_handle_request_error_refuses_kinds(plancraft, rag, kwargs):
    client, log = make(plancraft, "RAGServiceClient", rag)
    args = dict({"operation": "문서 검색"}, **kwargs)
    with pytest.raises(TypeError):
        client._handle_request_error(**args)
    assert log.lines == []


# ---- RAGServiceClient.search ---------------------------------------------------------

def hits(n):
    return [{"metadata": {"filename": f"f{i}.pdf"}, "content": f"내용 {i}", "score": i / 10} for i in range(n)]


def test_rag_bodies_and_records(plancraft, rag):
    client, log = make(plancraft, "RAGServiceClient", rag)
    rag.hits["kim"] = [{"metadata": {"filename": "계획.pdf", "page": 1}, "content": "본문", "score": 0.8, "x": 1},
                       {"content": "c", "score": 0.5},
                       {"metadata": {}, "score": None},
                       {}]
    got = run(client.search("사업 계획", max_results=10, user_id="kim", rag_search_scope="shared"))
    assert got == [{"source": "계획.pdf", "content": "본문", "score": 0.8},
                   {"source": "Unknown", "content": "c", "score": 0.5},
                   {"source": "Unknown", "content": "", "score": None},
                   {"source": "Unknown", "content": "", "score": 0.0}]
    assert [list(r) for r in got] == [["source", "content", "score"]] * 4
    assert type(got[3]["score"]) is float
    assert paths(rag) == ["/embed", "/search"]
    embed, search = [body for _, _, body in rag.requests]
    assert list(json.loads(embed)) == ["text"] and json.loads(embed)["text"] == "사업 계획"
    sent = json.loads(search)
    assert list(sent) == ["embedding", "query", "user_id", "ragSearchScope"]
    assert sent == {"embedding": [0.25, -0.5, 5.0], "query": "사업 계획", "user_id": "kim", "ragSearchScope": "shared"}
    assert log.lines == [("debug", "📚 RAG 검색 완료: 4개 결과")]


def test_rag_null_user_is_sent_as_null(plancraft, rag):
    client, log = make(plancraft, "RAGServiceClient", rag)
    assert run(client.search("질문")) == []
    assert bodies(rag)[1]["user_id"] is None and bodies(rag)[1]["ragSearchScope"] == "personal"
    assert log.lines == [("debug", "📚 RAG 검색 완료: 0개 결과")]


@pytest.mark.parametrize("count,available,kept", [(0, 8, 0), (5, 8, 5), (5, 3, 3), (-2, 5, 3), (-9, 5, 0)])
def test_rag_cut(plancraft, rag, count, available, kept):
    client, log = make(plancraft, "RAGServiceClient", rag)
    rag.hits["u"] = hits(available)
    got = run(client.search("q", count, "u"))
    assert [r["source"] for r in got] == [f"f{i}.pdf" for i in range(kept)]
    assert paths(rag) == ["/embed", "/search"]
    assert log.lines == [("debug", f"📚 RAG 검색 완료: {kept}개 결과")]


@pytest.mark.parametrize("embed,search,requests,lines", [
    ((500, {}), None, ["/embed"], [("error", "임베딩 생성 실패: HTTP 500")]),
    ((200, {"success": False, "error": "모델 없음"}), None, ["/embed"], [("error", "임베딩 생성 실패: 모델 없음")]),
    ((200, {"success": False}), None, ["/embed"], []),
    ((200, {"success": 0, "error": ""}), None, ["/embed"], []),
    ((200, {"embedding": [1.0]}), None, ["/embed"], []),  # no "success": no search
    ((200, {"success": False, "error": 7}), None, ["/embed"], [("error", "RAG 검색 중 오류: ")]),
    ((200, {"success": True}), None, ["/embed"], [("error", "RAG 검색 중 오류: ")]),
    ((200, ["not", "a", "map"]), None, ["/embed"], [("error", "RAG 검색 중 오류: ")]),
    ((200, b"{broken"), None, ["/embed"], [("error", "RAG 검색 중 오류: ")]),
    (None, (502, {"results": hits(2)}), ["/embed", "/search"], [("error", "문서 검색 실패: HTTP 502")]),
    (None, (200, {"success": False, "error": "검색 실패"}), ["/embed", "/search"],
     [("debug", "📚 RAG 검색 완료: 0개 결과")]),
    (None, (200, {"results": [{"metadata": None, "content": "x"}]}), ["/embed", "/search"],
     [("error", "RAG 검색 중 오류: ")]),
    (None, (200, {"results": hits(2) + ["text"]}), ["/embed", "/search"], [("error", "RAG 검색 중 오류: ")]),
    (None, (200, {"results": {"a": 1}}), ["/embed", "/search"], [("error", "RAG 검색 중 오류: ")]),
    (None, (200, {"results": None}), ["/embed", "/search"], [("error", "RAG 검색 중 오류: ")]),
])
def test_rag_failures_end_empty(plancraft, rag, embed, search, requests, lines):
    client, log = make(plancraft, "RAGServiceClient", rag)
    rag.embed_reply, rag.search_reply = embed, search
    assert run(client.search("q", user_id="u")) == []
    assert paths(rag) == requests
    assert [(level, m[:len(line)]) for (level, m), (_, line) in zip(log.lines, lines)] == lines
    assert len(log.lines) == len(lines)
    assert client.is_available is True  # a failed search never clears the flag


@pytest.mark.parametrize("switch", ["drop", "over_cap"])
def test_rag_transport_failures(plancraft, rag, switch):
    client, log = make(plancraft, "RAGServiceClient", rag)
    if switch == "drop":
        rag.drop = True
    else:
        rag.search_reply = (200, {"results": [{"content": "x" * (9 << 20)}]})
    assert run(client.search("q", user_id="u")) == []
    assert len(log.lines) == 1 and log.lines[0][1].startswith("RAG 검색 중 오류: ") and log.lines[0][0] == "error"


def test_rag_time_out(plancraft, rag):
    client, log = make(plancraft, "RAGServiceClient", rag)
    rag.delay = 11.0  # past the embed request's 10 seconds
    assert run(client.search("q", user_id="u")) == []
    assert log.lines[0][1].startswith("RAG 검색 중 오류: ")


def test_rag_refuses_argument_kinds(plancraft, rag):
    client, log = make(plancraft, "RAGServiceClient", rag)
    for args, kwargs in [((b"q",), {}), (("q", True), {}), (("q", 1.5), {}), (("q", 5, 7), {}),
                         (("q",), {"rag_search_scope": None}), ((None,), {})]:
        with pytest.raises(TypeError):
            client.search(*args, **kwargs)
    assert rag.requests == [] and log.lines == []


# ---- WebSearchServiceClient.search -----------------------------------------------------

def test_web_body_and_records(plancraft, web):
    client, log = make(plancraft, "WebSearchServiceClient", web)
    web.results = [{"title": "T", "description": "D", "url": "U", "other": 1},
                   {},
                   {"title": None, "description": "d", "url": "u", "engine": "bing"}] + [{"url": str(i)} for i in range(5)]
    got = run(client.search("웹 질문"))
    body = bodies(web)[0]
    assert list(body) == ["query", "max_results", "engine", "use_cache"]
    assert body == {"query": "웹 질문", "max_results": 5, "engine": "auto", "use_cache": True}
    assert got[:3] == [{"title": "T", "snippet": "D", "url": "U", "engine": "auto"},
                       {"title": "", "snippet": "", "url": "", "engine": "auto"},
                       {"title": None, "snippet": "d", "url": "u", "engine": "bing"}]
    assert [list(r) for r in got] == [["title", "snippet", "url", "engine"]] * 5
    assert log.lines == [("debug", "🌐 웹검색 완료: 5개 결과")]


@pytest.mark.parametrize("reply,count,lines", [
    ((200, {"success": True, "results": [{"url": "a"}, {"url": "b"}, "텍스트", {"url": "c"}]}), 5,
     [("error", "웹 검색 중 오류: ")]),
    ((200, {"success": True}), 5, [("debug", "🌐 웹검색 완료: 0개 결과")]),
    ((200, {"success": True, "results": [{"url": "a"}]}), 0, [("debug", "🌐 웹검색 완료: 0개 결과")]),
    ((200, {"results": [{"url": "a"}]}), 5, []),
    ((200, {"success": False, "error": "한도 초과"}), 5, [("error", "웹 검색 실패: 한도 초과")]),
    ((200, {"success": False, "error": {"code": 1}}), 5, [("error", "웹 검색 중 오류: ")]),
    ((500, {"success": True, "results": [{"url": "a"}]}), 5, [("error", "웹 검색 실패: HTTP 500")]),
    ((200, b"not json"), 5, [("error", "웹 검색 중 오류: ")]),
    ((200, [1, 2]), 5, [("error", "웹 검색 중 오류: ")]),
])
def test_web_failures_end_empty(plancraft, web, reply, count, lines):
    client, log = make(plancraft, "WebSearchServiceClient", web)
    web.search_reply = reply
    assert run(client.search("q", count)) == []
    assert [(level, m[:len(line)]) for (level, m), (_, line) in zip(log.lines, lines)] == lines
    assert len(log.lines) == len(lines)


def test_web_cut_and_refusals(plancraft, web):
    client, log = make(plancraft, "WebSearchServiceClient", web)
    web.search_reply = (200, {"success": True, "results": [{"url": str(i)} for i in range(5)]})
    assert [r["url"] for r in run(client.search("q", -2))] == ["0", "1", "2"]
    web.requests.clear()
    for args in [("q", True), (None,), (b"q",), ("q", 2.0)]:
        with pytest.raises(TypeError):
            client.search(*args)
    assert web.requests == []


def test_web_connection_refused(plancraft, web):
    client, log = make(plancraft, "WebSearchServiceClient", web)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    client.base_url = f"http://127.0.0.1:{port}"
    assert run(client.search("q")) == []
    assert log.lines[0][0] == "error" and log.lines[0][1].startswith("웹 검색 중 오류: ")
