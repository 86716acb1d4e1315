"""GraphRAGProcessor.search and delete_document_data for one owner, against the database."""
import pytest

import dbtools
from knowledge_graph.graphrag_tools import child_code

ON = {"enable_graphrag": True}
NO_OWNER = "user_id가 지정되지 않아 검색하지 않았습니다"

SEED = """
INSERT INTO graph_entities (id, name, type, description, source_documents, user_id) VALUES
 (1, '삼성전자', 'org', '반도체 회사', '{a.pdf_chunk_0,a.pdf}', 'u1'),
 (2, '삼성', 'org', '그룹', '{a.pdf_chunk_0,a.pdf}', 'u1'),
 (3, 'LG', 'org', '삼성의 경쟁사', '{b.pdf_chunk_0,b.pdf}', 'u1'),
 (4, '삼성', 'org', '다른 사용자의 삼성', '{a.pdf_chunk_0,a.pdf}', 'u2'),
 (5, '허브', 'hub', NULL, '{b.pdf_chunk_1,b.pdf}', 'u1');
INSERT INTO graph_entities (id, name, type, description, source_documents, user_id)
 SELECT 10 + g, 'T' || g, 'target', 'desc ' || g, '{b.pdf}', 'u1' FROM generate_series(1, 7) g;
INSERT INTO graph_relationships (source_entity_id, target_entity_id, relationship_type, description, weight,
                                 source_documents, user_id)
 SELECT 5, 10 + g, 'OWNS', 'r' || g, g / 10.0, '{b.pdf}', 'u1' FROM generate_series(1, 7) g;
INSERT INTO graph_relationships (source_entity_id, target_entity_id, relationship_type, weight, user_id)
 VALUES (5, 999, 'GONE', 0.95, 'u1'), (4, 2, 'CROSS', 1.0, 'u2');
SELECT setval('graph_entities_id_seq', 100);
"""


@pytest.fixture
def seeded(graph_db):
    graph_db["sql"](SEED)
    return graph_db


def test_search(seeded, run_graph):
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        def brief(r):
            if "error" in r:
                return r
            return [r["query"], r["search_type"], r["entities_found"],
                    [[i["entity"]["name"], [x["target_name"] for x in i["relationships"]]] for i in r["results"]]]
        out(brief(p.search("삼성", user_id="u1")))
        out(p.search("삼성전자", 5, "없는 방식", "u1")["results"][0])
        out(brief(p.search("허브", user_id="u1")))
        out(p.search("허브", user_id="u1")["results"][0]["relationships"][0])
        out(brief(p.search("t_", top_k=2, user_id="u1")))
        out(brief(p.search("삼성", top_k=0, user_id="u1")))
        bad = p.search("삼성", top_k=-1, user_id="u1")
        out([bad["results"], bad["query"], "LIMIT must not be negative" in bad["error"], sorted(bad)])
        out(p.search("삼성"))
        out(brief(p.search("삼성", user_id="u2")))
    """, overrides=ON))
    r = run.results
    assert r[0] == ["삼성", "hybrid", 3, [["삼성", []], ["삼성전자", []], ["LG", []]]]
    assert r[1] == {"entity": {"id": 1, "name": "삼성전자", "type": "org", "description": "반도체 회사", "properties": {},
                               "source_documents": ["a.pdf_chunk_0", "a.pdf"]}, "relationships": []}
    assert r[2] == ["허브", "hybrid", 1, [["허브", ["T7", "T6", "T5", "T4", "T3"]]]]
    assert r[3] == {"relationship_type": "OWNS", "description": "r7", "weight": 0.7, "target_name": "T7",
                    "target_type": "target", "target_desc": "desc 7"}
    # "_" is a wildcard: every two-letter name starting with t matches; equal lengths come in the database's order.
    assert r[4][:3] == ["t_", "hybrid", 2] and {n for n, _ in r[4][3]} <= {f"T{i}" for i in range(1, 8)}
    assert r[5] == ["삼성", "hybrid", 0, []]
    assert r[6] == [[], "삼성", True, ["error", "query", "results"]]
    assert r[7] == {"results": [], "query": "삼성", "error": NO_OWNER}
    assert r[8] == ["삼성", "hybrid", 1, [["삼성", []]]]
    lines = run.lines()
    assert "INFO: [GraphRAG] Graph 검색 완료: 3개 엔티티 발견" in lines
    assert "INFO: [GraphRAG] Graph 검색 실패: " + NO_OWNER in lines


def test_search_without_store_or_connection(run_graph, temp_home):
    dbtools.write_conf(temp_home, {"port": dbtools.free_port(), "user": "nobody", "password": "x", "name": "none"})
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.search("삼성", user_id="u1"))
        p.knowledge_graph = d.KnowledgeGraph()
        out(p.search("삼성", user_id="u1"))
    """), check_idle=False)
    assert run.results == [
        {"results": [], "query": "삼성", "error": "'NoneType' object has no attribute 'get_connection'"},
        {"results": [], "query": "삼성", "error": "데이터베이스 연결 실패"}]


class_double = """
real = p.knowledge_graph
class Double:
    def delete_document_graph_data(self, source, user_id=None):
        if source == "bad":
            return {"status": "error", "message": "삭제 실패"}
        if source == "nomsg":
            return {"status": "error"}
        return real.delete_document_graph_data(source, user_id=user_id)
"""

DELETE_CASES = [
    # (what, sources, use the double, expected summary (or the failure map), u1 entities left, u2 entities left)
    ("one text", "a.pdf", False,
     {"status": "success", "processed_sources": 1, "successful_deletions": 1, "failed_sources": [],
      "total_deleted_items": 3, "deleted_counts": {"entities": 2, "relationships": 1, "communities": 0}}, 9, 1),
    ("empty list", [], False,
     {"status": "error", "processed_sources": 0, "successful_deletions": 0, "failed_sources": [],
      "total_deleted_items": 0, "deleted_counts": {"entities": 0, "relationships": 0, "communities": 0}}, 11, 1),
    ("none", None, False, {"status": "error", "message": "'NoneType' object is not iterable"}, 11, 1),
    ("failing middle source", ["a.pdf", "bad", "b.pdf"], True,
     {"status": "success", "processed_sources": 3, "successful_deletions": 2,
      "failed_sources": [{"source": "bad", "error": "삭제 실패"}], "total_deleted_items": 20,
      "deleted_counts": {"entities": 11, "relationships": 9, "communities": 0}}, 0, 1),
    ("failure without message", ["nomsg"], True,
     {"status": "error", "processed_sources": 1, "successful_deletions": 0,
      "failed_sources": [{"source": "nomsg", "error": "알 수 없는 오류"}], "total_deleted_items": 0,
      "deleted_counts": {"entities": 0, "relationships": 0, "communities": 0}}, 11, 1),
]


@pytest.mark.parametrize("what,sources,double,expected,left_u1,left_u2", DELETE_CASES,
                         ids=[c[0] for c in DELETE_CASES])
def test_delete_document_data(seeded, run_graph, what, sources, double, expected, left_u1, left_u2):
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
    """, class_double, f"""
        if {double!r}:
            p.knowledge_graph = Double()
        out(p.delete_document_data({sources!r}, user_id="u1"))
        out(sql("SELECT user_id, count(*) FROM graph_entities GROUP BY user_id ORDER BY user_id"))
    """, overrides=ON))
    summary, counts = run.results
    assert summary == expected
    assert dict(counts) == {k: v for k, v in (("u1", left_u1), ("u2", left_u2)) if v}
