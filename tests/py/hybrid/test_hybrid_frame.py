"""DocumentProcessor.search in process, over doubles of the model, the store and
the host's embedding service: the coroutine contract, the application-log
records, the early exits, the settings fold and what reaches the store.
Queries here have no keyword, so no statement is sent to any database."""
import asyncio

import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core
import utils

NO_KEYWORD_QUERY = "?"  # not empty, and no keyword survives the tokenizer


@pytest.fixture
def semantic_weight_only(monkeypatch):
    """Final score = 0.35 x semantic relevance, so a close vector hit of a
    query without keywords passes the final 0.15 cut."""
    for name in ("RAG_KEYWORD_PRECISION_WEIGHT", "RAG_CONTENT_QUALITY_WEIGHT", "RAG_RECENCY_WEIGHT"):
        monkeypatch.setenv(name, "0")


def lines_of(capfd):
    return [l.split("] ", 1)[1] for l in capfd.readouterr().out.splitlines() if l.startswith("[") and "] " in l]


def records(name):
    return [r for n, r in utils.app_log if n == name]


def meta(owner="u1", **extra):
    m = {"source": "/data/a.txt", "filename": "a.txt", "chunk_index": 1, "user_id": owner}
    m.update(extra)
    return m


def test_type_errors_at_call_and_nothing_logged(ready_processor):
    p, store, _ = ready_processor
    for args, kwargs, name in [((123,), {}, "query"), ((None,), {}, "query"), ((b"q",), {}, "query"),
                               (("q",), {"rag_search_scope": None}, "rag_search_scope"),
                               (("q",), {"user_id": 5}, "user_id"), (("q",), {"filters": ["a"]}, "filters"),
                               (("q",), {"temp_settings": "x"}, "temp_settings"),
                               (("q",), {"optimization_settings": 1}, "optimization_settings")]:
        with pytest.raises(TypeError, match=name):
            p.search(*args, **kwargs)
    assert utils.app_log == [] and store.calls == []


def test_await_create_task_and_asyncio_run_accept_it(ready_processor, semantic_weight_only):
    p, store, _ = ready_processor
    store.hits = [("본문 하나", meta(), 0.1)]

    async def both():
        a = await p.search(NO_KEYWORD_QUERY, "u1")
        b = await asyncio.get_running_loop().create_task(p.search(NO_KEYWORD_QUERY, "u1"))
        return a, b

    a, b = asyncio.run(both())
    c = asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert a == b == c and [r["content"] for r in a] == ["본문 하나"]
    m = a[0]["metadata"]
    assert (m["source"], m["filename"], m["chunk_index"], m["user_id"], m["is_keyword_result"]) == \
        ("/data/a.txt", "/data/a.txt", 1, "u1", False)
    assert "search_method" not in m and m["final_score"] >= 0.15


def test_records_of_a_search_and_of_a_failure(ready_processor, semantic_weight_only):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    long_query = NO_KEYWORD_QUERY * 250
    asyncio.run(p.search(long_query, None, None, "project"))
    start, = records("log_user_action_async")
    assert start == {"service": "rag-server", "user_id": "anonymous", "username": None, "action": "rag_search",
                     "details": {"query": "?" * 200 + "...", "rag_search_scope": "project",
                                 "optimization_mode": False}}
    done, = records("log_performance")
    assert done["service"] == "rag-server" and done["operation"] == "rag_search"
    assert isinstance(done["duration_ms"], int)
    assert done["details"] == {"query": "?" * 200 + "...", "user_id": None, "rag_search_scope": "project",
                               "results_count": 1, "optimization_mode": None}

    utils.app_log.clear()
    store.hits = [("본문", "not a map", 0.1)]  # the merge refuses it: the outer failure path
    assert asyncio.run(p.search("?" * 200, "u1", optimization_settings={"optimization_mode": True})) == []
    err, = records("log_error")
    assert err["service"] == "rag-server" and isinstance(err["error"], Exception)
    assert err["context"] == {"query": "?" * 200, "user_id": "u1", "rag_search_scope": "personal",
                              "function": "RAGProcessor.search"}
    assert records("log_performance") == []


def test_log_operations_that_fail_change_no_result(ready_processor, capfd, monkeypatch, semantic_weight_only):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    utils.fail_next.update(log_user_action_async=RuntimeError("db down"), log_performance=RuntimeError("perf"))
    monkeypatch.setenv("DEBUG", "true")
    assert len(asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))) == 1


@pytest.mark.parametrize("case", ["empty query", "personal without user", "no model", "store fails",
                                  "nothing found"])
def test_early_exits_return_empty_without_completion_record(ready_processor, monkeypatch, capfd, case):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    query, user = NO_KEYWORD_QUERY, "u1"
    if case == "empty query":
        query = "  \n "
    elif case == "personal without user":
        user = None
    elif case == "no model":
        p.model = None
        monkeypatch.setattr(_core, "get_embedding_model", lambda settings, logger: None)
    elif case == "store fails":
        p.collection = None

        def broken():
            raise RuntimeError("PostgreSQL 초기화 실패: down")
        monkeypatch.setattr(_core, "get_global_postgresql", broken)
    else:
        store.hits = []
    assert asyncio.run(p.search(query, user)) == []
    assert records("log_performance") == [] and records("log_error") == []
    lines = lines_of(capfd)
    assert not any("RAG 검색 성능 분석" in l for l in lines)
    if case == "store fails":
        assert "ERROR: Failed to initialize self.collection: PostgreSQL 초기화 실패: down" in lines
        assert p.collection is None
    if case == "personal without user":
        assert store.calls == []  # not even the store was asked


def test_first_search_stores_model_and_collection(ready_processor, monkeypatch, capfd):
    p, store, _ = ready_processor
    del p.model
    del p.collection
    model = object()
    got = []
    monkeypatch.setattr(_core, "get_embedding_model", lambda settings, logger: got.append(settings) or model)
    monkeypatch.setattr(_core, "get_global_postgresql", lambda: (object(), store))
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert p.model is model and p.collection is store and got == [p.settings]
    assert "INFO: collection not found on instance, fetching globally." in lines_of(capfd)
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert len(got) == 1 and not any("fetching globally" in l for l in lines_of(capfd))


def test_settings_fold_weights_and_result_count(ready_processor):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    temp = {"RAG_KEYWORD_PRECISION_WEIGHT": "0.5", "RAG_TOP_K": "7", "RAG_SEARCH_MODE": "graph",
            "semantic_relevance_weight": 0.25}
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", temp))
    assert store.calls[-1]["n_results"] == 21
    w = p.weights
    assert list(w) == ["keyword_precision", "semantic_relevance", "content_quality", "recency", "exact_match",
                       "similarity", "relevance", "date", "structure", "content", "length", "keyword_quality",
                       "partial_match"]
    assert (w["keyword_precision"], w["keyword_quality"], w["semantic_relevance"]) == (0.5, 0.25, 0.25)

    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert p.weights["length"] == pytest.approx(0.06) and p.weights["partial_match"] == 0.175
    assert store.calls[-1]["n_results"] == 9

    # Digits once the points go, yet no number: the search fails as a whole.
    assert asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", {"RAG_RECENCY_WEIGHT": "1.2.3"})) == []
    assert len(records("log_error")) == 1


@pytest.mark.parametrize("optimization,top_k,expected", [
    (None, 5, 15), ({"optimization_mode": True}, 5, 15), ({"optimization_mode": True, "max_results": 10}, 20, 30),
    ({"optimization_mode": 0, "max_results": 1}, 20, 60),
    ({"optimization_mode": True, "max_results": "많이"}, 20, 60),  # no count: 100 stands in
])
def test_vector_query_arguments(ready_processor, optimization, top_k, expected):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", {"top_k": top_k, "generate_image_embeddings": "no"},
                         optimization_settings=optimization))
    call = store.calls[-1]
    assert call == {"query_embeddings": [[1.0, 0.0]], "n_results": expected, "where": {"user_id": "u1"}}


def test_scope_and_filters_reach_the_store(ready_processor):
    p, store, _ = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    filters = {"source": "plan", "filename_in": [" a.pdf ", "", None], "date_from": "2024-01-01"}
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u7", None, "all", filters=filters))
    call = store.calls[-1]
    assert call["where"] == {"user_id": {"$in": ["u7", "shared", "support"]}, "source": "plan",
                             "filename_in": ["a.pdf"]}
    assert call["filters"] == filters
    # A filter map that leaves no store condition: no `where` at all.
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u7", None, "project", filters={"source": "2024%"}))
    assert "where" not in store.calls[-1] and store.calls[-1]["filters"] == {"source": "2024%"}


def test_host_embedding_service_and_fallbacks(ready_processor, capfd):
    p, store, service = ready_processor
    store.hits = [("본문", meta(), 0.1)]
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert service.calls == [(NO_KEYWORD_QUERY, True)]
    assert store.calls[-1]["query_embeddings"] == [[1.0, 0.0]]

    own = []

    async def own_embedding(text, thread_pool=None):
        own.append((text, thread_pool))
        return [0.0, 1.0]
    p._create_embedding_async = own_embedding
    service.error = RuntimeError("service down")
    capfd.readouterr()
    asyncio.run(p.search(NO_KEYWORD_QUERY, "u1"))
    assert own == [(NO_KEYWORD_QUERY, None)]
    assert store.calls[-1]["query_embeddings"] == [[0.0, 1.0]]
    lines = lines_of(capfd)
    assert lines.index("INFO: 임베딩 서비스 접근 실패: service down") < lines.index("INFO: 기본 임베딩 서비스 사용 (폴백)")


def test_cancelling_the_search_raises_cancelled_error(ready_processor, monkeypatch, semantic_weight_only):
    p, store, _ = ready_processor
    started = []

    async def slow_start(**record):
        started.append(record)
        await asyncio.sleep(30)
    monkeypatch.setattr(utils, "log_user_action_async", slow_start)

    async def main():
        task = asyncio.ensure_future(p.search(NO_KEYWORD_QUERY, "u1"))
        while not started:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The loop stays usable and the next search runs normally.
        monkeypatch.setattr(utils, "log_user_action_async", lambda **r: asyncio.sleep(0))
        store.hits = [("본문", meta(), 0.1)]
        return await asyncio.wait_for(p.search(NO_KEYWORD_QUERY, "u1"), 10)

    assert len(asyncio.run(main())) == 1
    assert records("log_error") == []


@pytest.mark.parametrize("temp,asked", [
    ({"top_k": -1}, 9), ({"top_k": "다섯"}, 9), ({"top_k": "7.0"}, 9), ({"top_k": [5]}, 9),
    ({"RAG_TOP_K": "-2"}, 9), ({"RAG_TOP_K": "1.2.3"}, 9), ({"top_k": None}, 9),
])
def test_a_top_k_that_is_no_count_searches_with_the_configured_one(ready_processor, semantic_weight_only, capfd,
                                                                    temp, asked):
    p, store, _ = ready_processor
    store.hits = [("본문 하나", meta(), 0.1)]
    capfd.readouterr()
    results = asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", temp))
    lines = lines_of(capfd)
    assert [r["content"] for r in results] == ["본문 하나"]
    assert store.calls[-1]["n_results"] == asked  # three times the configured 3
    warning, = [l for l in lines if l.startswith("INFO: WARNING: ⚠️ top_k 설정값 ")]
    assert warning.endswith("은(는) 결과 개수가 아니므로 기본값 3을(를) 사용합니다")
    assert records("log_error") == []


def test_an_unknown_scope_searches_as_personal_with_a_warning(ready_processor, semantic_weight_only, capfd):
    p, store, _ = ready_processor
    store.hits = [("본문 하나", meta(), 0.1)]
    capfd.readouterr()
    results = asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", None, "Shared"))
    assert [r["content"] for r in results] == ["본문 하나"]
    assert store.calls[-1]["where"] == {"user_id": "u1"}
    assert "INFO: WARNING: ⚠️ 알 수 없는 rag_search_scope 'Shared': 'personal' 범위로 검색합니다" in lines_of(capfd)


@pytest.mark.parametrize("filters,kept", [
    ({"filename_in": ["b.txt"]}, ["b"]),
    ({"filename_in": "a.txt"}, ["a"]),
    ({"source": "/data/y/b.txt"}, ["b"]),
    ({"source": "%/x/%"}, ["a"]),
    ({"source": "b.t"}, ["b"]),
])
def test_vector_hits_outside_the_callers_filters_are_not_returned(ready_processor, semantic_weight_only, filters,
                                                                  kept):
    # The store double answers every hit whatever the filters, as a host's
    # own store may: the search itself keeps to what the caller asked for.
    p, store, _ = ready_processor
    store.hits = [("a", meta(source="a.txt", filename="a.txt", full_path="/data/x/a.txt"), 0.1),
                  ("b", meta(source="b.txt", filename="b.txt", full_path="/data/y/b.txt"), 0.1)]
    results = asyncio.run(p.search(NO_KEYWORD_QUERY, "u1", {"top_k": 10}, "personal", filters=filters))
    assert sorted(r["content"] for r in results) == kept
