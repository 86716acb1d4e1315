"""OptimizedDocumentSearcher: its lifecycle and connection, its four-score
evaluation, and its searches against the real database (rows written with psql)."""
import asyncio
import gc
import json
import math
import os
import subprocess
import uuid

import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core

Searcher = docmill.OptimizedDocumentSearcher


def run(coro):
    return asyncio.run(coro)


def error_lines(out):
    return [line for line in out.splitlines() if "] ERROR: " in line]


class FakeModel:
    """Embeds a query as a fixed vector: unit vectors along axis 0 unless told otherwise."""

    def __init__(self, dim, vectors=None):
        self.dim = dim
        self.vectors = vectors or {}
        self.calls = []

    def embed_query(self, text):
        self.calls.append(text)
        return self.vectors.get(text, unit(self.dim, 1.0))


def unit(dim, similarity):
    """A unit vector whose cosine with axis 0 is `similarity`."""
    v = [0.0] * dim
    v[0] = similarity
    v[1] = math.sqrt(max(0.0, 1.0 - similarity * similarity))
    return v


@pytest.fixture
def model_getter(monkeypatch):
    """Replaces the process-wide model getter; returns the list of settings it was called with."""
    calls = []

    def install(model):
        def getter(settings=None, logger=None, force_cpu=False):
            calls.append(settings)
            return model
        monkeypatch.setattr(_core, "get_embedding_model", getter)
        return calls
    return install


# ---- without a database ----------------------------------------------------------

def test_construction_connects_nothing_and_logs_nothing(capfd):
    s = Searcher({"a": 1}, "u1")
    assert s.db_connection is None and s.embedding_model is None
    assert s.temp_settings == {"a": 1} and s.user_id == "u1"
    assert capfd.readouterr().out == ""
    assert Searcher.__doc__ == "독립적인 DB 연결을 사용하는 최적화된 문서 검색기"
    assert Searcher.search_documents_optimized.__doc__ == "독립적인 검색 수행"
    with pytest.raises(TypeError):
        Searcher({})
    assert Searcher(temp_settings=None, user_id=None).user_id is None


def test_cleanup_without_connection_only_logs(capfd):
    s = Searcher(None, None)
    run(s.cleanup())
    run(s.cleanup())
    out = capfd.readouterr().out
    assert out.count("INFO: 독립 검색기 정리 완료: 사용자 None") == 2
    assert error_lines(out) == []


def test_refused_connection_fails_the_scope(monkeypatch, capfd, model_getter):
    monkeypatch.setenv("DB_HOST", "127.0.0.1")
    monkeypatch.setenv("DB_PORT", "1")
    calls = model_getter(FakeModel(4))
    s = Searcher(None, "u1")
    ran = []

    async def scope():
        async with s:
            ran.append(True)

    with pytest.raises(Exception):
        run(scope())
    out = capfd.readouterr().out
    assert ran == [] and s.db_connection is None and calls == []
    assert len(error_lines(out)) == 1 and "ERROR: 독립 검색기 초기화 실패: " in out
    assert "정리 완료" not in out


def test_coroutines_do_nothing_until_awaited(capfd):
    s = Searcher(None, "u1")
    coro = s.cleanup()
    assert capfd.readouterr().out == ""
    run(coro)
    assert "정리 완료: 사용자 u1" in capfd.readouterr().out


# ---- _evaluate_4score ------------------------------------------------------------

def hit(content, similarity, **meta):
    return {"content": content, "metadata": dict(meta), "similarity_score": similarity, "relevance_score": similarity}


def test_evaluate_scores_in_place():
    s = Searcher(None, "u1")
    h = hit("Seoul and BUSAN in 2024.", 0.5, final_score=0.5)
    assert s._evaluate_4score(h, "seoul busan 2024", None) is h
    core = h["metadata"]["core_scores"]
    assert list(core) == ["keyword_precision", "semantic_relevance", "content_quality", "recency_score"]
    assert core["keyword_precision"] == pytest.approx(2 / 3)
    assert core["content_quality"] == 0.3 and core["recency_score"] == 1.0
    assert h["metadata"]["final_score"] == pytest.approx(0.4 * 2 / 3 + 0.3 * 0.5 + 0.2 * 0.3 + 0.1)
    assert h["relevance_score"] == 0.5


@pytest.mark.parametrize("words, quality", [(20, 0.3), (21, 0.6), (100, 0.6), (101, 0.601), (250, 0.75),
                                            (400, 0.9)])
def test_evaluate_content_quality(words, quality):
    h = hit(" ".join(f"w{i}" for i in range(words)), 0.0)
    Searcher(None, None)._evaluate_4score(h, "", {})
    assert h["metadata"]["core_scores"]["content_quality"] == pytest.approx(quality)


def test_evaluate_final_score_example():
    h = hit(" ".join(["alpha"] * 250), 0.8)
    Searcher(None, None)._evaluate_4score(h, "alpha", None)
    assert h["metadata"]["final_score"] == pytest.approx(0.89)


def test_evaluate_failure_leaves_the_hit_unchanged(capfd):
    h = hit(None, 0.4, final_score=0.4)
    before = json.dumps(h)
    Searcher(None, None)._evaluate_4score(h, "q", None)
    assert json.dumps(h) == before
    assert "ERROR: 4-score 평가 실패: 'NoneType' object has no attribute 'lower'" in capfd.readouterr().out


# ---- against the database ----------------------------------------------------------

def psql(sql):
    cfg = docmill.get_db_connection_config()
    env = dict(os.environ, PGPASSWORD=str(cfg["password"]))
    proc = subprocess.run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", str(cfg["host"]),
                           "-p", str(cfg["port"]), "-U", str(cfg["user"]), "-d", str(cfg["database"]), "-c", sql],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def literal(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.fixture
def db():
    """Rows of one fresh user; returns a writer and the table's vector dimension."""
    dim = int(psql("SELECT atttypmod FROM pg_attribute WHERE attrelid = 'document_embeddings'::regclass "
                   "AND attname = 'embedding'"))
    user = "searcher-" + uuid.uuid4().hex
    written = []

    def add(chunk_text, similarity, metadata=None, filename="doc.pdf"):
        index = len(written)
        meta = {"user_id": user} if metadata is None else metadata
        meta_sql = literal(json.dumps(meta, ensure_ascii=False)) + "::jsonb"
        vec = "NULL" if similarity is None else literal(str(unit(dim, similarity))) + "::vector"
        doc_id = f"{user}-{len(written)}"
        text_sql = "NULL" if chunk_text is None else literal(chunk_text)
        psql(f"INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, "
             f"metadata) VALUES ({literal(doc_id)}, {literal(filename)}, {index}, {text_sql}, {vec}, "
             f"{literal(user)}, {meta_sql})")
        written.append(doc_id)

    yield add, user, dim
    psql(f"DELETE FROM document_embeddings WHERE doc_id LIKE {literal(user + '-%')}")


def words(n, first="alpha"):
    return " ".join([first] + [f"w{i}" for i in range(n - 1)])


def test_search_ranks_filters_and_builds_hits(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(words(30), 0.9, {"user_id": user, "source": "/p/doc.pdf", "page_number": "7", "extra": "kept",
                         "final_score": 5})
    add(words(250), 0.6, {"user_id": user, "page_number": 3})
    add("beta gamma", 0.1, {"user_id": user})                         # keyword 0, similarity 0.1: dropped
    add(words(30), 0.5, None, filename="other.pdf")
    add(words(30), None)                                               # no embedding: never found
    add(words(30), 0.95, {"user_id": "someone-else"})                  # another user's chunk

    async def go():
        async with Searcher(None, user) as s:
            return await s.search_documents_optimized("alpha", top_k=5)

    hits = run(go())
    assert error_lines(capfd.readouterr().out) == []
    assert [h["content"] for h in hits] == [words(30), words(250), words(30)]
    first = hits[0]
    assert list(first) == ["content", "metadata", "similarity_score", "relevance_score"]
    # Stored entries in the server's jsonb key order, then the new ones.
    assert list(first["metadata"]) == ["extra", "source", "user_id", "final_score", "page_number", "chunk_index",
                                       "core_scores"]
    meta = first["metadata"]
    assert meta["source"] == "doc.pdf" and meta["page_number"] == 7 and meta["extra"] == "kept"
    assert meta["user_id"] == user and meta["chunk_index"] == 0
    assert first["similarity_score"] == pytest.approx(0.9) and first["relevance_score"] == first["similarity_score"]
    assert meta["final_score"] == pytest.approx(0.4 + 0.3 * 0.9 + 0.2 * 0.6 + 0.1)
    assert hits[1]["metadata"]["page_number"] == 3
    assert hits[2]["metadata"]["page_number"] is None and hits[2]["metadata"]["source"] == "other.pdf"


def test_search_limits(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    for sim in (0.9, 0.8, 0.7):
        add(words(30), sim)
    s = Searcher({}, user)
    assert len(run(s.search_documents_optimized("alpha", 2))) == 2
    assert run(s.search_documents_optimized("alpha", 0)) == []
    assert len(run(s.search_documents_optimized("alpha", None))) == 3
    assert error_lines(capfd.readouterr().out) == []
    assert run(s.search_documents_optimized("alpha", -1)) == []
    out = capfd.readouterr().out
    assert len(error_lines(out)) == 1 and "ERROR: 독립 검색 실패: " in out
    # The rejected statement was rolled back: the same connection serves the next search.
    connection = s.db_connection
    assert len(run(s.search_documents_optimized("alpha"))) == 3
    assert s.db_connection is connection
    run(s.cleanup())


def test_no_connection_idles_in_a_transaction(db, model_getter):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(words(30), 0.9)
    s = Searcher(None, user)
    assert len(run(s.search_documents_optimized("alpha"))) == 1
    idle = psql("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' "
                "AND query LIKE '%similarity_score%'")
    run(s.cleanup())
    assert idle == "0"


def test_page_numbers(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(words(30), 0.9, {"user_id": user, "page_number": ""})
    hits = run(Searcher(None, user).search_documents_optimized("alpha"))
    assert error_lines(capfd.readouterr().out) == []
    assert hits[0]["metadata"]["page_number"] == ""

    add(words(30), 0.7, {"user_id": user, "page_number": "7.5"})
    assert run(Searcher(None, user).search_documents_optimized("alpha")) == []
    assert "ERROR: 독립 검색 실패: " in capfd.readouterr().out


def test_owner_none_or_number(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(words(30), 0.9)
    assert run(Searcher(None, None).search_documents_optimized("alpha")) == []
    assert error_lines(capfd.readouterr().out) == []
    assert run(Searcher(None, 12345).search_documents_optimized("alpha")) == []
    assert "ERROR: 독립 검색 실패: " in capfd.readouterr().out


def test_thresholds_from_temp_settings(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(" ".join(["beta"] * 30), 0.1)      # keyword precision 0, similarity 0.1
    assert run(Searcher(None, user).search_documents_optimized("alpha")) == []
    zero = {"RAG_KEYWORD_PRECISION_THRESHOLD": 0, "RAG_SEMANTIC_RELEVANCE_THRESHOLD": 0,
            "RAG_CONTENT_QUALITY_THRESHOLD": 0}
    assert len(run(Searcher(zero, user).search_documents_optimized("alpha"))) == 1
    assert error_lines(capfd.readouterr().out) == []
    text = {"RAG_KEYWORD_PRECISION_THRESHOLD": "0.2"}
    assert run(Searcher(text, user).search_documents_optimized("alpha")) == []
    assert "ERROR: 독립 검색 실패: " in capfd.readouterr().out
    # No row, no comparison: the text threshold goes unnoticed.
    assert run(Searcher(text, "nobody-" + user).search_documents_optimized("alpha")) == []
    assert error_lines(capfd.readouterr().out) == []


def test_unscored_hit_passes_only_zero_thresholds(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    add(None, 0.9)
    assert run(Searcher(None, user).search_documents_optimized("alpha")) == []
    assert "ERROR: 4-score 평가 실패: " in capfd.readouterr().out
    zero = {"RAG_KEYWORD_PRECISION_THRESHOLD": 0, "RAG_SEMANTIC_RELEVANCE_THRESHOLD": 0,
            "RAG_CONTENT_QUALITY_THRESHOLD": 0}
    hits = run(Searcher(zero, user).search_documents_optimized("alpha"))
    assert len(hits) == 1 and "core_scores" not in hits[0]["metadata"]
    assert hits[0]["metadata"]["final_score"] == pytest.approx(0.9)


def test_connection_lifecycle(db, model_getter, capfd):
    add, user, dim = db
    model = FakeModel(dim)
    calls = model_getter(model)
    settings = {"embedding_model": "x"}
    s = Searcher(settings, user)
    run(s.initialize())
    first = s.db_connection
    run(s.initialize())
    assert first.closed and not s.db_connection.closed and s.db_connection is not first
    assert calls == [settings, settings] and s.embedding_model is model
    out = capfd.readouterr().out
    assert out.count(f"INFO: 독립 검색기 초기화 완료: 사용자 {user}") == 2
    second = s.db_connection
    run(s.cleanup())
    assert s.db_connection is None and second.closed and s.embedding_model is model
    add(words(30), 0.9)
    assert len(run(s.search_documents_optimized("alpha"))) == 1    # reconnects on demand
    assert s.db_connection is not None
    run(s.cleanup())


def test_scope_body_error_reaches_the_caller_after_cleanup(db, model_getter, capfd):
    add, user, dim = db
    model_getter(FakeModel(dim))
    s = Searcher(None, user)

    async def scope():
        async with s as entered:
            assert entered is s and s.db_connection is not None
            raise LookupError("body failed")

    with pytest.raises(LookupError, match="body failed"):
        run(scope())
    assert s.db_connection is None
    assert f"독립 검색기 정리 완료: 사용자 {user}" in capfd.readouterr().out


def test_without_a_model_every_search_reconnects(db, model_getter, capfd):
    add, user, dim = db
    model_getter(None)
    add(words(30), 0.9)
    s = Searcher(None, user)
    run(s.initialize())
    assert s.embedding_model is None and s.db_connection is not None
    first = s.db_connection
    assert run(s.search_documents_optimized("alpha")) == []
    out = capfd.readouterr().out
    assert "ERROR: 독립 검색 실패: 'NoneType' object has no attribute 'embed_query'" in out
    assert first.closed and s.db_connection is not first
    run(s.cleanup())


def test_destroying_the_searcher_closes_its_connection(db, model_getter):
    add, user, dim = db
    model_getter(FakeModel(dim))
    s = Searcher(None, user)
    run(s.initialize())
    connection = s.db_connection
    del s
    gc.collect()
    assert connection.closed


# ---- the awaitables leave the event loop free ---------------------------------------

async def with_ticker(make_awaitable):
    """Awaits what `make_awaitable()` returns while a 20 ms ticker runs on the same
    loop; returns (result or exception, longest gap between ticks)."""
    import time
    gaps, done = [], asyncio.Event()

    async def ticker():
        last = time.monotonic()
        while not done.is_set():
            await asyncio.sleep(0.02)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0.05)
    try:
        outcome = await make_awaitable()
    except Exception as e:  # the caller asserts on it
        outcome = e
    finally:
        done.set()
        await task
    return outcome, max(gaps)


class SlowServer:
    """A TCP listener that accepts and answers nothing for `delay` seconds, then hangs up."""

    def __init__(self, delay):
        import socket
        import threading
        self.delay = delay
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import time
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            time.sleep(self.delay)
            conn.close()

    def close(self):
        self.sock.close()


def test_initialize_against_a_slow_server_leaves_the_loop_ticking(monkeypatch, model_getter, capfd):
    import time
    server = SlowServer(0.8)
    monkeypatch.setenv("DB_HOST", "127.0.0.1")
    monkeypatch.setenv("DB_PORT", str(server.port))
    model_getter(FakeModel(4))
    s = Searcher(None, "u1")
    try:
        t0 = time.monotonic()
        outcome, gap = run(with_ticker(s.initialize))
        elapsed = time.monotonic() - t0
    finally:
        server.close()
    assert isinstance(outcome, docmill.OperationalError)
    assert server.accepted >= 1 and elapsed >= 0.7
    # Waiting on the loop's thread would stall it for the server's 0.8 s; half
    # of that leaves room for a busy machine's scheduling.
    assert gap < server.delay / 2, f"the loop stalled for {gap:.3f}s"
    assert "ERROR: 독립 검색기 초기화 실패: " in capfd.readouterr().out


def test_search_leaves_the_loop_ticking(db, model_getter, capfd):
    import time
    add, user, dim = db

    class SlowModel(FakeModel):
        def embed_query(self, text):
            time.sleep(0.4)
            return super().embed_query(text)

    model_getter(SlowModel(dim))
    add(words(30), 0.9)
    s = Searcher(None, user)

    async def search_then_cleanup():
        hits = await s.search_documents_optimized("alpha")
        await s.cleanup()
        return hits

    hits, gap = run(with_ticker(search_then_cleanup))
    assert [h["content"] for h in hits] == [words(30)]
    assert gap < 0.2, f"the loop stalled for {gap:.3f}s"  # half the model's 0.4 s
    assert error_lines(capfd.readouterr().out) == []


def test_cancelling_a_search_reaches_the_caller(db, model_getter):
    import time
    add, user, dim = db

    class SlowModel(FakeModel):
        def embed_query(self, text):
            time.sleep(0.3)
            return super().embed_query(text)

    model_getter(SlowModel(dim))
    s = Searcher(None, user)

    async def go():
        task = asyncio.create_task(s.search_documents_optimized("alpha"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await s.cleanup()

    run(go())
