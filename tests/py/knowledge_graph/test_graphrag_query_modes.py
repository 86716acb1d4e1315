"""The graph query modes: mode selection, keywords, and the global, local and
drift searches over one owner's graph in the real database."""
import pytest

SEED = """
INSERT INTO graph_entities (id, name, type, description, source_documents, user_id) VALUES
 (1, 'AI', 'tech', '인공지능', '{a.pdf_chunk_0,a.pdf}', 'u1'),
 (2, 'OpenAI', 'org', '연구소', '{b.pdf}', 'u1'),
 (3, 'AIR', 'x', '공기', '{}', 'u1'),
 (4, '검색', 'task', '정보 찾기', '{a.pdf_chunk_1,a.pdf}', 'u1'),
 (5, '검색엔진', 'product', '도구', '{}', 'u1'),
 (6, 'AI', 'tech', '남의 것', '{c.pdf}', 'u2'),
 (7, 'E1', 't', '공통 항목', '{}', 'u1'), (8, 'E2', 't', '공통 항목', '{}', 'u1'),
 (9, 'E3', 't', '공통 항목', '{}', 'u1'), (10, 'E4', 't', '공통 항목', '{}', 'u1');
INSERT INTO graph_relationships (source_entity_id, target_entity_id, description, weight, user_id) VALUES
 (1, 4, '기반', 1.0, 'u1'), (1, 2, NULL, 0.5, 'u1'), (2, 1, '개발', 0.7, 'u1'), (1, 3, 'x', 0.2, 'u1'),
 (6, 6, '남', 0.9, 'u2');
INSERT INTO graph_communities (name, description, entities, entity_ids, source_documents, level, user_id) VALUES
 ('검색 공동체', '검색 관련 묶음', '{1,4}', '{1,4}', '{}', 0, 'u1'),
 ('AI 그룹', NULL, '{2}', '{2}', '{}', 1, 'u1'),
 ('빈 그룹', '', '{}', '{}', '{}', 2, 'u1'),
 ('L3', 'd', '{}', '{}', '{}', 3, 'u1'), ('L4', 'd', '{}', '{}', '{}', 4, 'u1'), ('L5', 'd', '{}', '{}', '{}', 5, 'u1'),
 ('검색 남의', '남의 공동체', '{6}', '{6}', '{}', 0, 'u2');
"""


@pytest.fixture
def seeded(graph_db):
    graph_db["sql"](SEED)
    return graph_db


MODE_CASES = [
    ("가장 중요한 가치는?", "global"), ("주요 트렌드는?", "global"), ("테슬라의 CEO는?", "local"),
    ("tell me the main tesla news", "global"), ("What about Apple now", "local"), ("domain names", "global"),
    ("가격 인상", "local"), ("xyz", "drift"), ("", "drift"), ("소율 진 대표", "local"),
]


@pytest.mark.parametrize("query,mode", MODE_CASES)
def test_mode_selection(run_graph, query, mode):
    run = run_graph(f"out(d.determine_graphrag_search_mode({query!r}))", check_idle=False)
    assert run.results == [mode]


def test_keywords(run_graph):
    run = run_graph("""
        out(d.extract_query_keywords("기반 검색 엔진 AI GPT4 a"))
        out(d.extract_query_keywords("하나 둘둘 셋셋 넷넷 다섯 여섯 English"))
        out(d.extract_query_keywords("a 1 2 ㄱㄴ ! 한"))
        out(d.extract_query_keywords("AI와AI 검색 검색"))
    """, check_idle=False)
    assert run.results == [["기반", "검색", "엔진", "AI", "GPT"], ["하나", "둘둘", "셋셋", "넷넷", "다섯"], [],
                           ["검색", "검색", "AI", "AI"]]


def test_global_search(seeded, run_graph):
    run = run_graph("""
        out(d.perform_global_search("아무 질문", "u1"))
        out(d.perform_global_search("다른 질문", "u1") == d.perform_global_search("아무 질문", "u1"))
        out(d.perform_global_search("질문", "nobody"))
    """)
    items, same, none = run.results
    assert same is True and none == {"results": []}
    assert [i["entity"]["name"] for i in items["results"]] == [
        "커뮤니티: 검색 공동체", "커뮤니티: AI 그룹", "커뮤니티: 빈 그룹", "커뮤니티: L3", "커뮤니티: L4"]
    first, second, third = items["results"][:3]
    assert first == {"entity": {"name": "커뮤니티: 검색 공동체", "type": "community", "description": "검색 관련 묶음",
                                "source_documents": ["a.pdf", "a.pdf"]},
                     "relationships": [{"description": "레벨 0"}, {"description": "커뮤니티 속성"}]}
    assert second["entity"]["description"] == "커뮤니티 설명" and second["entity"]["source_documents"] == ["b.pdf"]
    assert third["entity"]["source_documents"] == ["빈 그룹"] and third["entity"]["description"] == "커뮤니티 설명"
    assert "INFO: 🌍 [Global Search] 완료: 0개 커뮤니티" in run.lines()


def test_local_search(seeded, run_graph):
    run = run_graph("""
        out(d.perform_local_search("AI", "u1"))
        r = d.perform_local_search("검색 공통", user_id="u1")
        out([i["entity"]["name"] for i in r["results"]])
        out(d.perform_local_search("a 1 ?", "u1"))
        out(d.perform_local_search("AI"))
        sql("ALTER TABLE graph_relationships RENAME TO graph_relationships_away", fetch=False)
        out(d.perform_local_search("AI", "u1"))
        sql("ALTER TABLE graph_relationships_away RENAME TO graph_relationships", fetch=False)
        out(len(d.perform_local_search("AI", "u1")["results"]))
    """)
    ai, names, nothing, admin, failed, again = run.results
    assert ai == {"results": [{
        "entity": {"name": "AI", "type": "tech", "description": "인공지능", "source_documents": ["a.pdf_chunk_0", "a.pdf"]},
        "relationships": [{"description": "AI → 검색: 기반 (가중치: 1.0)"},
                          {"description": "OpenAI → AI: 개발 (가중치: 0.7)"},
                          {"description": "AI → OpenAI: None (가중치: 0.5)"}]}]}
    assert names[0] == "검색" and len(names) == 4 and set(names[1:]) <= {"E1", "E2", "E3", "E4"}
    assert nothing == {"results": []} and admin == {"results": []}
    assert failed == {"results": []} and again == 1
    lines = run.lines()
    assert "INFO: 🎯 [Local Search] 키워드 추출: " in [l[:len("INFO: 🎯 [Local Search] 키워드 추출: ")] for l in lines]
    assert any(l.startswith("INFO: 🎯 [Local Search] 키워드 추출: ") and l.endswith("s, 키워드: []") for l in lines)
    assert any(l.startswith("INFO: ❌ [Local Search] 오류: ") and "graph_relationships" in l for l in lines)
    assert any(l.endswith("(관계검색: 0.000s)") and "완료: 0개 엔티티" in l for l in lines)


def test_drift_search(seeded, run_graph):
    run = run_graph("""
        out(d.perform_drift_search("검색 AI", "u1"))
        out(len(d.perform_drift_search("검색 검색", "u1")["results"]))
        sql("TRUNCATE graph_communities", fetch=False)
        out(d.perform_drift_search("검색", "u1"))
    """)
    drift, repeated, no_communities = run.results
    kinds = [i["entity"]["type"] for i in drift["results"]]
    assert kinds == ["task", "tech", "community_context", "community_context"]
    item = drift["results"][2]
    assert item["content"] == "커뮤니티: 검색 공동체\n설명: 검색 관련 묶음\n레벨: 0"
    assert item["entity"] == {"name": "관련 커뮤니티: 검색 공동체", "type": "community_context",
                              "description": "검색 관련 묶음"}
    assert item["relationships"] == [{"description": "커뮤니티 레벨 0"}]
    meta = item["metadata"]
    assert list(meta) == ["source", "is_graphrag_result", "result_type", "community_entities", "source_documents",
                          "scores", "final_score"]
    assert meta["source"] == "a.pdf" and meta["community_entities"] == [1, 4]
    assert sorted(meta["source_documents"]) == ["a.pdf_chunk_0", "a.pdf_chunk_1"]
    assert meta["scores"] == {"keyword_precision": 0.5, "semantic_relevance": 0.6, "content_quality": 0.8,
                              "recency_score": 1.0} and meta["final_score"] == 0.675
    other = drift["results"][3]
    assert other["entity"]["description"] == "커뮤니티 설명" and other["metadata"]["source"] == "b.pdf"
    assert repeated == 4  # the local item twice and the community twice
    assert [i["entity"]["name"] for i in no_communities["results"]] == ["검색"]
    lines = run.lines()
    assert "INFO: 🌊 [DRIFT Search] 커뮤니티 데이터 없음 (0개), 커뮤니티 검색 건너뜀" in lines
    assert "INFO: 🌊 [DRIFT Search] 완료: 4개 결과" in lines
