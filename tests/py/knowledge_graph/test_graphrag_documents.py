"""GraphRAGProcessor.process_document: the coroutine, the document name, the
chunk loop and detection, through the model server against the database."""
import json

import pytest

from knowledge_graph.graphrag_tools import child_code

ON = {"enable_graphrag": True}
AB = json.dumps({"entities": [{"name": "A", "type": "t"}, {"name": "B", "type": "t"}],
                 "relationships": [{"source": "A", "target": "B", "weight": 0.9}]})


def test_nothing_happens_until_awaited(run_graph, llm):
    run = run_graph(child_code("""
        import asyncio
        p = d.GraphRAGProcessor()
        print("--- made", flush=True)
        pending = p.process_document({"content": "본문", "filename": "a.pdf"}, "u1")
        pending.close()
        out([hasattr(p, "_current_filename"), hasattr(p, "_current_filepath")])
        try:
            p.process_document(["content"])
        except TypeError as e:
            out(str(e))
        out(asyncio.run(p.process_document({}, user_id="u1")))
        out([p._current_filename, p._current_filepath])
    """), check_idle=False)
    assert run.results[:2] == [[False, False], "argument 'doc_data' must be dict, not list"]
    assert run.results[2] == {"status": "success", "filename": "unknown", "chunks_processed": 0,
                              "entities_extracted": 0, "entities": [], "relationships": [], "communities": []}
    assert run.results[3] == ["unknown", ""]
    after = [l for l in run.stdout.split("--- made\n", 1)[1].splitlines() if not l.startswith("RESULT:")]
    assert [l.split("] ", 1)[1] for l in after] == [
        "INFO: [GraphRAG] 문서 처리 시작: unknown", "INFO: 문서를 0개 청크로 분할",
        "INFO: [GraphRAG] Graph 추출 완료: 총 엔티티 0개, 관계 0개",
        "INFO: [GraphRAG] Debug: all_entities type: list, len: None",
        "INFO: [GraphRAG] Debug: all_relationships type: list, len: None",
        "INFO: [GraphRAG] Debug: Returning - entities: 0, relationships: 0, communities: 0"]
    assert not llm.requests


NAME_CASES = [
    # (what, input without content, document name, _current_filepath)
    ("filename", {"filename": "보고서.pdf", "file_path": "/data/x/other.pdf"}, "보고서.pdf", "/data/x/other.pdf"),
    ("path only", {"file_path": "/data/docs/report.pdf"}, "report.pdf", "/data/docs/report.pdf"),
    ("empty filename", {"filename": "", "file_path": "/data/docs/report.pdf"}, "report.pdf", "/data/docs/report.pdf"),
    ("neither", {}, "unknown", ""),
    ("path unknown", {"file_path": "unknown"}, "unknown", "unknown"),
]


@pytest.mark.parametrize("what,doc,name,path", NAME_CASES, ids=[c[0] for c in NAME_CASES])
def test_document_names_and_labels(graph_db, run_graph, llm, what, doc, name, path):
    llm.push(AB)
    run = run_graph(child_code(f"""
        import asyncio
        p = d.GraphRAGProcessor()
        doc = dict({doc!r}, content="A는 B를 소유한다.")
        r = asyncio.run(p.process_document(doc, "u1"))
        out([r["status"], r["filename"], r["chunks_processed"], r["entities_extracted"], len(r["relationships"]),
             len(r["communities"]), p._current_filename, p._current_filepath, r["entities"][0]["source_documents"]])
        out(sql("SELECT name, source_documents, user_id FROM graph_entities ORDER BY id"))
    """, overrides=ON))
    chunk = name + "_chunk_0"
    assert run.results[0] == ["success", name, 1, 2, 1, 1, name, path, [chunk, name]]
    assert run.results[1] == [["A", [chunk, name], "u1"], ["B", [chunk, name], "u1"]]
    assert "INFO: [GraphRAG] 📊 커뮤니티 탐지 결과: 1개 커뮤니티" in run.lines()


def test_a_failing_chunk_among_several(graph_db, run_graph, llm):
    one = json.dumps({"entities": [{"name": "가", "type": "t"}], "relationships": []})
    three = json.dumps({"entities": [{"name": "다", "type": "t"}], "relationships": []})
    llm.push(one, "짧음", three)
    run = run_graph(child_code("""
        import asyncio
        p = d.GraphRAGProcessor()
        text = "첫째 문단입니다. " * 3 + "\\n\\n" + "둘째 문단입니다. " * 3 + "\\n\\n" + "셋째 문단입니다. " * 3
        r = asyncio.run(p.process_document({"filename": "f.txt", "content": text}, "u1"))
        out([r["chunks_processed"], [e["name"] for e in r["entities"]], r["communities"]])
    """, overrides=dict(ON, chunk_size=40, chunk_overlap=0)))
    assert run.results[0] == [3, ["가", "다"], []]
    assert "INFO: [GraphRAG] AI 응답이 비어있거나 너무 짧음 (길이: 2)" in run.lines()
    assert not any("커뮤니티 탐지 결과" in l for l in run.lines())


def test_no_store_with_relationships_and_detection_on(run_graph, llm):
    llm.push(AB, AB)
    run = run_graph(child_code("""
        import asyncio
        p = d.GraphRAGProcessor()
        out(asyncio.run(p.process_document({"file_path": "/d/x.pdf", "content": "A와 B"}, "u1")))
        p.community_detection = False
        out(asyncio.run(p.process_document({"file_path": "/d/x.pdf", "content": "A와 B"}, "u1"))["status"])
    """), check_idle=False)
    assert run.results[0] == {"status": "error", "filename": "unknown",
                              "error": "'NoneType' object has no attribute 'detect_communities'"}
    assert run.results[1] == "success"
    assert ("INFO: [GraphRAG] Graph 문서 처리 실패: 'NoneType' object has no attribute 'detect_communities'"
            in run.lines())


def test_the_loop_runs_other_tasks_while_a_reply_is_held(graph_db, run_graph, llm):
    llm.rules = [("첫째", AB), ("둘째", AB)]
    llm.hold_replies(2)  # no reply before both documents asked: one blocked loop would never ask the second
    run = run_graph(child_code("""
        import asyncio
        p = d.GraphRAGProcessor()
        ticks = []
        async def ticker():
            for _ in range(5):
                ticks.append(1)
                await asyncio.sleep(0.01)
        async def main():
            return await asyncio.gather(p.process_document({"filename": "a.txt", "content": "첫째"}, "u1"),
                                        p.process_document({"filename": "b.txt", "content": "둘째"}, "u2"),
                                        ticker())
        a, b, _ = asyncio.run(main())
        out([a["status"], b["status"], len(ticks), a["entities"][0]["source_documents"],
             b["entities"][0]["source_documents"]])
        out(sql("SELECT user_id, count(*) FROM graph_communities GROUP BY user_id ORDER BY user_id"))
    """, overrides=ON))
    assert run.results[0] == ["success", "success", 5, ["a.txt_chunk_0", "a.txt"], ["b.txt_chunk_0", "b.txt"]]
    assert run.results[1] == [["u1", 1], ["u2", 1]]
