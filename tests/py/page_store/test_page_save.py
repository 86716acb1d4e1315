"""The page save against the real database: chunk numbers, row identity,
metadata rules, expected questions, graph extraction and failures."""
import hashlib
import json
import os

import pytest

import dbtools


def doc_id(owner, path):
    return hashlib.md5(owner.encode() + b"\0" + os.path.abspath(path).encode()).hexdigest()


def test_chunk_numbers_offsets_and_identity(pages, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir(), b.mkdir()
    (a / "report.pdf").write_bytes(b"%PDF-1.4 a")
    pages.run(f"""
        pa, pb = {str(a / 'report.pdf')!r}, {str(b / 'report.pdf')!r}
        p._save_page_documents_to_db([Doc("one", {{}}), Doc("two", {{}}), Doc("three", {{}})], pa, "kim", 3, 9, OFF)
        p._save_page_documents_to_db([Doc("block", {{"is_block_chunk": True, "block_id": 7}})], pa, "kim", 3, 9, OFF)
        p._save_page_documents_to_db([Doc("no id", {{"is_block_chunk": True}}), Doc("x", {{"is_block_chunk": 0, "block_id": 5}})],
                                     pa, "kim", 4, 9, OFF)
        p._save_page_documents_to_db([Doc("table", {{}})], pa, "kim", 5, 9, OFF, chunk_offset=10)
        p._save_page_documents_to_db([Doc("other owner", {{}})], pb, "lee", 3, 9, OFF)
        for docs, kw in (([Doc("a", {{}}), Doc("b", {{}})], {{"chunk_offset": 999}}),
                         ([Doc("big", {{"is_block_chunk": True, "block_id": 1000}})], {{}})):
            try:
                p._save_page_documents_to_db(docs, pa, "kim", 6, 9, OFF, **kw)
                out("stored")
            except ValueError as e:
                out("ValueError")
        out(p._save_page_documents_to_db([], pa, "kim", 7, 9, OFF))
    """)
    assert pages.stdout.count("RESULT:") == 3
    assert "RESULT:\"ValueError\"" in pages.stdout and "RESULT:\"stored\"" not in pages.stdout
    rows = pages.rows()
    kim = [r for r in rows if r["user_id"] == "kim"]
    lee = [r for r in rows if r["user_id"] == "lee"]
    assert [r["chunk_index"] for r in kim] == [3000, 3001, 3002, 3007, 4000, 4001, 5010]
    assert {r["doc_id"] for r in kim} == {doc_id("kim", str(a / "report.pdf"))}
    assert {r["source"] for r in kim} == {str(a / "report.pdf")}
    assert [(r["chunk_index"], r["text"], r["doc_id"]) for r in lee] == [
        (3000, "other owner", doc_id("lee", str(b / "report.pdf")))]
    assert {r["filename"] for r in rows} == {"report.pdf"}
    # page 6 refused before anything was written
    assert not [r for r in rows if 6000 <= r["chunk_index"] < 7000]
    # the existing file has its time, the missing one none
    assert kim[0]["mod"] and lee[0]["mod"] is None
    first = kim[0]["metadata"]
    assert first["chunk_index"] == 3000 and first["total_chunks"] == 3 and first["source"] == "report.pdf"


def test_metadata_fill_rules(pages, tmp_path):
    path = str(tmp_path / "scan.pdf")
    pages.run(f"""
        import datetime
        texts = ["x" * 100, "x" * 200, "x" * 400, "x" * 2000]
        docs = [Doc(t, {{}}) for t in texts]
        docs.append(Doc("kept", {{"timestamp": "2020-01-01T00:00:00", "total_pages": None, "rag_mode": None,
                                  "source": "/elsewhere/scan.pdf", "quality_score": 0.9, "modification_date": "old",
                                  "user_id": "someone", "has_images": True, "when": datetime.date(2024, 5, 6),
                                  "at": datetime.datetime(2024, 5, 6, 7, 8, 9)}}))
        docs.append(Doc("empty stamp", {{"timestamp": ""}}))
        original = dict(docs[4].metadata)
        p._save_page_documents_to_db(docs, {path!r}, "kim", 1, 2, {{"use_enhanced_embedding": "off", "enable_graphrag": "no"}})
        out(docs[4].metadata == original)
    """)
    assert pages.stdout.count("RESULT:true") == 1
    meta = [r["metadata"] for r in pages.rows()]
    assert [m["quality_score"] for m in meta[:4]] == [0.3, 0.4, 0.8, 1.0]
    kept = meta[4]
    table = {
        "timestamp": "2020-01-01T00:00:00", "total_pages": None, "rag_mode": "intelligence",
        "source": "/elsewhere/scan.pdf", "quality_score": 0.9, "user_id": "kim", "has_images": True,
        "when": "2024-05-06", "at": "2024-05-06T07:08:09", "chunking_strategy": "page", "filename": "scan.pdf",
        "full_path": path, "total_chunks": 6, "enhanced_embedding": False, "extracted_questions": "[]",
        "question_count": 0,
    }
    assert {k: kept.get(k) for k in table} == table
    assert kept["modification_date"] != "old"
    assert meta[5]["timestamp"] not in ("", None)
    assert meta[0]["total_pages"] == 2 and meta[0]["source"] == "scan.pdf"
    assert "INFO: 🔧 최종 설정 - 예상질문 생성: False, GraphRAG: False (모드: normal)" in pages.lines()
    assert "INFO: 🗄️  DB 저장 성공: 6개 청크 (페이지 1/2) [기본]" in pages.lines()


def test_resave_keeps_image_embedding_and_failure_leaves_nothing(pages, tmp_path):
    path = str(tmp_path / "img.pdf")
    pages.run(f"""
        p._save_page_documents_to_db([Doc("first", {{}})], {path!r}, "kim", 2, 2, OFF)
    """)
    dim = pages.db["sql"]("SELECT vector_dims(embedding) FROM document_embeddings")[0]
    pages.db["sql"]("UPDATE document_embeddings SET image_embedding = array_fill(0.5, ARRAY[512])::vector")
    pages.run(f"""
        p._save_page_documents_to_db([Doc("again", {{}})], {path!r}, "kim", 2, 2, OFF)
        try:
            p._save_page_documents_to_db([Doc("ok", {{}}), Doc("BOOM", {{}}), Doc("never", {{}})], {path!r}, "kim", 1, 2, OFF)
        except RuntimeError as e:
            out(str(e))
        p._save_page_documents_to_db([Doc("next page", {{}})], {path!r}, "kim", 3, 3, OFF)
        out("next ok")
    """)
    assert dim.strip() == "32"
    assert pages.stdout.count("RESULT:") == 2 and "next ok" in pages.stdout
    rows = pages.rows()
    assert [(r["chunk_index"], r["text"], r["image"]) for r in rows] == [(2000, "again", True), (3000, "next page", False)]


@pytest.mark.parametrize("settings, questions, graph", [
    ({}, True, True),
    ({"x": 1}, True, True),
    ({"use_enhanced_embedding": "TRUE", "enable_graphrag": "Yes"}, True, True),
    ({"use_enhanced_embedding": 1, "enable_graphrag": 0}, True, False),
    ({"use_enhanced_embedding": 1.0, "enable_graphrag": " true"}, False, False),
    ({"use_enhanced_embedding": None, "enable_graphrag": "on"}, False, True),
    ({"use_enhanced_embedding": "enabled", "enable_graphrag": True}, False, True),
])
def test_switches(pages, tmp_path, settings, questions, graph):
    pages.run(f"""
        class Gen:
            def generate_questions_and_keywords(self, text):
                return {{"questions": ["보고서는 무엇인가요?"], "keywords": ["보고서", "시장"], "topics": [], "chunk_hash": "x"}}
        _core.QuestionBasedEmbeddingGenerator = Gen
        class Graph:
            def extract_entities_and_relationships(self, text, chunk_id=None, user_id=None):
                return {{"entities": [1, 2], "relationships": [1]}}
        graphrag_processor = Graph()
        p.settings = {{"use_enhanced_embedding": False, "enable_graphrag": False}}
        p._save_page_documents_to_db([Doc("t", {{}})], {str(tmp_path / 'r.pdf')!r}, "kim", 1, 1, {settings!r} or None)
    """)
    lines = pages.lines()
    meta = pages.rows()[0]["metadata"]
    if settings == {}:
        # the snapshot decides for a call without settings
        questions = graph = False
    assert meta["enhanced_embedding"] is questions
    assert any("GraphRAG 엔티티 2개, 관계 1개 추출 완료" in l for l in lines) is graph
    if questions:
        assert meta["extracted_questions"] == '["보고서는 무엇인가요?"]' and meta["keyword_count"] == 2
        assert meta["extracted_keywords"] == '["보고서", "시장"]' and meta["topic_count"] == 0


def test_graph_processor_published_reused_and_failing(pages, tmp_path):
    path = str(tmp_path / "g.pdf")
    pages.run(f"""
        import __main__
        calls = []
        class Graph:
            def __init__(self):
                calls.append("made")
            def extract_entities_and_relationships(self, text, chunk_id=None, user_id=None):
                calls.append((chunk_id, user_id))
                if text == "bad":
                    raise KeyError("nope")
                return [] if text == "none" else {{"entities": [1]}}
        _core.GraphRAGProcessor = Graph
        S = {{"use_enhanced_embedding": False, "enable_graphrag": True}}
        p._save_page_documents_to_db([Doc("a", {{}}), Doc("bad", {{}}), Doc("none", {{}})], {path!r}, "kim", 3, 4, S)
        out(type(__main__.graphrag_processor).__name__)
        p._save_page_documents_to_db([Doc("c", {{"is_block_chunk": True, "block_id": 7}})], {path!r}, "kim", 3, 4, S)
        out(calls)
        __main__.graphrag_processor = None
        def broken():
            raise RuntimeError("no graph today")
        _core.GraphRAGProcessor = broken
        p._save_page_documents_to_db([Doc("d", {{}})], {path!r}, "kim", 4, 4, S)
    """)
    results = [json.loads(l[7:]) for l in pages.stdout.splitlines() if l.startswith("RESULT:")]
    assert results[0] == "Graph"
    assert results[1] == ["made", ["g.pdf_chunk_3000", "kim"], ["g.pdf_chunk_3001", "kim"],
                          ["g.pdf_chunk_3002", "kim"], ["g.pdf_chunk_3007", "kim"]]
    lines = pages.lines()
    assert "INFO: 🔗 페이지 3: GraphRAG 프로세서 새로 생성" in lines
    assert "INFO: 🔗 페이지 3: 기존 GraphRAG 프로세서 재사용" in lines
    assert "INFO: WARNING:   청크 1: GraphRAG 처리 실패 - 'nope'" in lines
    assert "INFO:   청크 2: GraphRAG 엔티티/관계 없음 (result=list)" in lines
    assert "INFO: WARNING: ⚠️ 페이지 4: GraphRAG 프로세서 초기화 실패 - no graph today" in lines
    assert "INFO: 🗄️  DB 저장 성공: 1개 청크 (페이지 4/4) [GraphRAG]" in lines
    assert [r["chunk_index"] for r in pages.rows()] == [3000, 3001, 3002, 3007, 4000]


def test_argument_types_refused(pages, tmp_path):
    pages.run(f"""
        path = {str(tmp_path / 'r.pdf')!r}
        for args in (((Doc("t", {{}}),), path, "kim", 1, 1), ([Doc("t", {{}})], path, None, 1, 1),
                     ([Doc("t", {{}})], path, "kim", True, 1), ([Doc("t", {{}})], path, "kim", "3", 1)):
            try:
                p._save_page_documents_to_db(*args, settings=OFF)
                out("stored")
            except TypeError as e:
                out(str(e))
    """)
    msgs = [json.loads(l[7:]) for l in pages.stdout.splitlines() if l.startswith("RESULT:")]
    assert [m.split()[1] for m in msgs] == ["'documents'", "'user_id'", "'current_page'", "'current_page'"]
    assert pages.rows() == []


def test_questions_without_a_provider(pages, tmp_path):
    # The module took its provider from utils when it loaded: it goes as it does
    # for a host without one. The model server's address is a port that refuses,
    # should anything still ask a model (never a well-known port that may be in use).
    pages.run(f"""
        _core.AIProvider = None
        S = {{"use_enhanced_embedding": True, "enable_graphrag": False, "enhanced_embedding_strategy": "hybrid"}}
        p._save_page_documents_to_db([Doc("시장 보고서 매출 분석 report 2024", {{}})], {str(tmp_path / 'q.pdf')!r}, "kim", 1, 1, S)
    """, env={"OLLAMA_PROXY_SERVER": dbtools.closed_port_url()})
    meta = pages.rows()[0]["metadata"]
    assert meta["enhanced_embedding"] is True
    assert meta["question_count"] == len(json.loads(meta["extracted_questions"])) > 0
    assert "시장" in meta["extracted_keywords"]
    assert "INFO: 📝 페이지 1: 예상질문 생성 활성화 (strategy: hybrid)" in pages.lines()
