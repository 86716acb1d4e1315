"""The knowledge-graph feed of ingestion: every stored chunk offered to the
graph processor on a fresh event loop; a missing or failing processor never
costs a chunk."""
import textwrap

GRAPH_DOUBLE = """
import asyncio
calls, loops = [], []
class GraphDouble:
    async def process_document(self, doc, user_id=None):
        loop = asyncio.get_running_loop()
        loops.append(loop)
        calls.append([sorted(doc), doc["chunk_id"], doc["filename"], doc["file_path"], user_id,
                      doc["metadata"]["chunk_index"], "### Images" in doc["content"] or doc["content"][:5]])
        if doc["chunk_id"].endswith("_chunk_2"):
            raise RuntimeError("model down")
        return {"status": "error"}
"""


def test_each_stored_chunk_is_fed_on_its_own_loop(ingest, make_text):
    doc = ingest.docs / "kim" / "plan.txt"
    doc.parent.mkdir()
    doc.write_text(make_text(12), encoding="utf-8")
    results = ingest.run(GRAPH_DOUBLE + textwrap.dedent(f"""
        _core.GraphRAGProcessor = GraphDouble
        out(p.process_document({str(doc)!r}, temp_settings={{"enable_graphrag": "Yes"}}))
        out(calls)
        out([len(set(map(id, loops))) == len(loops), all(l.is_closed() for l in loops)])
    """))
    result, calls, loop_facts = results
    assert result["status"] == "success" and result["total_chunks"] >= 2
    assert result["successful_chunks"] == result["total_chunks"] == len(calls)
    assert [c[1] for c in calls] == [f"plan.txt_chunk_{i}" for i in range(1, len(calls) + 1)]
    first = calls[0]
    assert first[0] == ["chunk_id", "content", "file_path", "filename", "metadata"]
    assert first[2:6] == ["plan.txt", str(doc), "kim", 1]
    assert loop_facts == [True, True]
    assert "  청크 2: GraphRAG 처리 중 오류: model down" in ingest.stdout
    assert "  청크 1: GraphRAG 엔티티 및 관계 추출 완료" in ingest.stdout
    assert len(ingest.rows("filename = 'plan.txt'")) == result["total_chunks"]


def test_switch_off_or_processor_missing_still_stores_every_chunk(ingest, make_text):
    doc = ingest.docs / "memo.txt"
    doc.write_text(make_text(4), encoding="utf-8")
    other = ingest.docs / "memo2.txt"
    other.write_text(make_text(4, seed=3), encoding="utf-8")
    results = ingest.run(GRAPH_DOUBLE + textwrap.dedent(f"""
        _core.GraphRAGProcessor = GraphDouble
        out(p.process_document({str(doc)!r}, temp_settings={{"enable_graphrag": "off"}}))
        out(len(calls))
        if hasattr(_core, "GraphRAGProcessor"):
            del _core.GraphRAGProcessor
        out(p.process_document({str(other)!r}, temp_settings={{"enable_graphrag": True}}))
    """))
    off, fed, missing = results
    assert off["status"] == "success" and fed == 0
    assert "문자열 변환 후 enable_graphrag: False" in ingest.stdout
    assert missing["status"] == "success" and missing["successful_chunks"] == missing["total_chunks"] >= 1
    assert "  청크 1: GraphRAG 처리 중 오류: " in ingest.stdout
    assert len(ingest.rows("filename = 'memo2.txt'")) == missing["total_chunks"]


def test_the_module_processor_detects_once_per_document(ingest, make_text, monkeypatch):
    import json
    import os
    import sys
    sys.path.insert(0, os.path.join(os.environ.get("DOCMILL_ROOT", "."), "host", "services"))
    from fake_llm import FakeLLM
    ingest.db["sql"]("TRUNCATE graph_entities, graph_relationships, graph_communities RESTART IDENTITY")
    doc = ingest.docs / "kim" / "long.txt"
    doc.parent.mkdir()
    doc.write_text(make_text(20), encoding="utf-8")
    reply = json.dumps({"entities": [{"name": "시장", "type": "t"}, {"name": "고객", "type": "t"}],
                        "relationships": [{"source": "시장", "target": "고객", "weight": 0.9}]}, ensure_ascii=False)
    with FakeLLM(default_answer=reply) as llm:
        monkeypatch.setenv("OLLAMA_PROXY_SERVER", llm.url)
        result, = ingest.run(textwrap.dedent("""
            real = _core.get_rag_settings
            def settings():
                s = real()
                s["enable_graphrag"] = True
                return s
            _core.get_rag_settings = settings
            out(p.process_document(%r, temp_settings={"enable_graphrag": True}))
        """ % str(doc)), env={"RAG_CHUNK_SIZE": "300", "RAG_CHUNK_OVERLAP": "0"})
        requests = len(llm.requests)
    assert result["status"] == "success" and result["total_chunks"] >= 5
    assert requests == result["total_chunks"]
    assert ingest.stdout.count("[GraphRAG] 📊 커뮤니티 탐지 결과: 1개 커뮤니티") == 1
    assert ingest.stdout.count("[GraphRAG] Graph 문서 처리") == 0
    communities = ingest.db["sql"]("SELECT user_id, array_length(entity_ids, 1) FROM graph_communities")
    assert communities == ["kim|2"]
    labels = ingest.db["sql"]("SELECT DISTINCT user_id, source_documents[array_length(source_documents, 1)] "
                              "FROM graph_entities")
    assert labels == ["kim|long.txt"]
