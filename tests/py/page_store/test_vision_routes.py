"""The direct vision route of process_document: the vision stand-in reads a
PDF page by page on several threads and calls back from them; the pages are
stored after the run; a failed run is taken back before the standard route
(which, in the intelligence profile, hands the PDF to the vision marker route)."""
import json
import os
import shutil
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not shutil.which("pdftotext"), reason="poppler-utils is not installed")

SETTINGS = {"rag_mode": "intelligence", "use_enhanced_embedding": False, "enable_graphrag": False,
            "chunking_strategy": "page", "durivov_chunking_strategy": "page"}

# A recording knowledge graph, and a spy on the stand-in's page callback that
# notes the thread of every call.
SPY = """
import durivov_processor
durivov_processor.redis_port = int(os.environ["REDIS_PORT"])
detected, threads = [], set()
class KG:
    def __init__(self, *a, **k):
        self.user_id = None
    def detect_communities(self, user_id=None):
        detected.append([self.user_id, user_id])
        return [{"community_id": 1}, {"community_id": 2}]
_core.KnowledgeGraph = KG
original = durivov_processor.DurivovDocumentProcessor.process_document
def spied(self, path, progress_callback=None, page_callback=None, **kw):
    def callback(page, number, total):
        threads.add(threading.current_thread().name)
        page_callback(page, number, total)
    return original(self, path, progress_callback, callback, **kw)
durivov_processor.DurivovDocumentProcessor.process_document = spied
"""


def run_route(pages, code):
    return pages.run(SPY + textwrap.dedent(code), env={"REDIS_PORT": str(pages.redis_port)})


def test_pages_from_four_threads_stored_in_both_modes(pages, tmp_path, redis_db, text_pdf):
    path = text_pdf(tmp_path / "여덟쪽.pdf", 8)
    totals = []
    for workers in (None, 4):
        settings = dict(SETTINGS, durivov_max_workers="4")
        if workers:
            settings["max_workers"] = workers
        pages.db["sql"]("TRUNCATE document_embeddings")
        result, detected, threads = run_route(pages, f"""
            durivov_processor.delays = {{1: 0.3, 2: 0.2, 3: 0.1}}
            durivov_processor.finish_after = {{5: 8}}
            out(p.process_document({path!r}, "kim", temp_settings={settings!r}))
            out(detected)
            out(sorted(threads))
        """)
        assert list(result) == ["status", "message", "file_path", "user_id", "processed_by", "total_pages",
                                "total_chunks", "document_count"]
        assert result["status"] == "success" and result["message"] == "Durivov 처리 완료"
        assert result["processed_by"] == "durivov" and result["user_id"] == "kim" and result["total_pages"] == 8
        assert len(threads) == 4 and detected == [["kim", "kim"]]
        rows = pages.rows()
        assert sorted({r["chunk_index"] // 1000 for r in rows}) == list(range(1, 9))
        assert {r["user_id"] for r in rows} == {"kim"} and len(rows) == result["total_chunks"]
        totals.append((result["total_chunks"], sorted((r["chunk_index"], r["text"]) for r in rows)))
        lines = pages.lines()
        assert "INFO: [DURIVOV CHECK] rag_mode='intelligence', use_durivov=True" in lines
        assert (f"INFO: 🚀 병렬 임베딩 모드: 4개 워커 사용" in lines) == bool(workers)
        assert ("INFO: 🔄 순차 임베딩 모드" in lines) == (not workers)
    assert totals[0] == totals[1]
    status = json.loads(redis_db.get("rag:status:여덟쪽.pdf"))
    assert status["step"] == "completed" and status["user_id"] == "kim"


def test_failed_answer_after_two_stored_pages_is_taken_back(pages, tmp_path, text_pdf):
    path = text_pdf(tmp_path / "two.pdf", 2)
    # The first run stores both pages and answers with an error; the marker
    # route of the standard route then reads page 1 only.
    result, calls = run_route(pages, f"""
        state = {{"calls": 0}}
        inner = durivov_processor.DurivovDocumentProcessor.process_document
        def flaky(self, path, *args, **kw):
            state["calls"] += 1
            if state["calls"] == 1:
                inner(self, path, *args, **kw)
                return {{"status": "error", "message": "모델 서버 응답 없음"}}
            durivov_processor.page_errors = {{2: "읽기 실패"}}
            return inner(self, path, *args, **kw)
        durivov_processor.DurivovDocumentProcessor.process_document = flaky
        out(p.process_document({path!r}, "kim", temp_settings={SETTINGS!r}))
        out(state["calls"])
    """)
    assert calls == 2 and result["status"] == "success"
    assert sorted({r["chunk_index"] // 1000 for r in pages.rows()}) == [1]
    lines = pages.lines()
    assert "ERROR: ❌ Durivov 처리 실패, 기존 방식으로 대체: 모델 서버 응답 없음" in lines
    assert lines.index("INFO: 🔄 기존 RAG 처리 방식으로 전환") < lines.index(
        "INFO: 🔵 Durivov vLLM 마커 감지 - Durivov 처리 시작")
    assert any(l.startswith("INFO: 💾 페이지 2/2 DB 저장 시작") for l in lines)
    assert os.path.exists(path)  # the user's own PDF is never removed


def test_empty_and_missing_user_ids(pages, tmp_path, text_pdf):
    path = text_pdf(tmp_path / "two.pdf", 2)
    result, detected = run_route(pages, f"""
        out(p.process_document({path!r}, "", temp_settings={SETTINGS!r}))
        out(detected)
    """)
    assert result["status"] == "success" and result["user_id"] == ""
    assert detected == [["admin", "admin"]]
    rows = pages.rows()
    assert rows and {r["user_id"] for r in rows} == {""}

    # With no user id the direct route hands the page store none, which
    # refuses every page: a failed run and no detection. The standard route's
    # marker run then stores the pages under the owner the path gives ("all"
    # outside the documents root), as the command line's text documents are.
    pages.db["sql"]("TRUNCATE document_embeddings")
    result, detected = run_route(pages, f"""
        out(p.process_document({path!r}, None, temp_settings={SETTINGS!r}))
        out(detected)
    """)
    lines = pages.lines()
    assert "ERROR: ❌ Durivov 처리 실패, 기존 방식으로 대체: Durivov 처리 실패" in lines
    assert result["status"] == "success" and result["user_id"] == "all", result
    rows = pages.rows()
    assert rows and {r["user_id"] for r in rows} == {"all"}
    assert os.path.exists(path)


def test_missing_processor_module_and_other_profiles(pages, tmp_path, text_pdf):
    path = text_pdf(tmp_path / "two.pdf", 2)
    normal = dict(SETTINGS, rag_mode="normal")
    result, second = pages.run(f"""
        sys.modules["durivov_processor"] = None
        out(p.process_document({path!r}, "kim", temp_settings={SETTINGS!r}))
        out(p.process_document({path!r}, "kim", temp_settings={normal!r}))
    """)
    assert result["status"] == "error" and result["message"].startswith("Durivov 처리 실패: ")
    assert second["status"] == "success"
    lines = pages.lines()
    assert "INFO: [DURIVOV CHECK] rag_mode='normal', use_durivov=False" in lines
    assert sum(l.startswith("ERROR: ❌ Durivov 처리 실패, 기존 방식으로 대체: ") for l in lines) == 1


def test_answer_shapes(pages, tmp_path, text_pdf):
    path = text_pdf(tmp_path / "two.pdf", 2)
    result = run_route(pages, f"""
        durivov_processor.bare_list = True
        out(p.process_document({path!r}, "kim", temp_settings={SETTINGS!r}))
    """)[0]
    assert result["status"] == "success" and result["total_pages"] == 2
    assert "INFO: 📦 Durivov List 결과: 2 페이지" in pages.lines()
    # An answer without a length fails the run after its pages were stored.
    pages.db["sql"]("TRUNCATE document_embeddings")
    result = run_route(pages, f"""
        inner = durivov_processor.DurivovDocumentProcessor.process_document
        def nothing(self, *args, **kw):
            inner(self, *args, **kw)
        durivov_processor.DurivovDocumentProcessor.process_document = nothing
        out(p.process_document({path!r}, "kim", temp_settings={SETTINGS!r}))
    """)[0]
    assert result["message"] == "Durivov 처리 실패: object of type 'NoneType' has no len()"
    assert pages.rows() == []
    assert "ERROR: ❌ Durivov 처리 실패, 기존 방식으로 대체: object of type 'NoneType' has no len()" in pages.lines()
