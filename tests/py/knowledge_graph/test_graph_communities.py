"""Community detection against the real server: the walk's rules over graphs
written through the store, the records returned, replacement of the owner's
stored set and the failure paths."""
import pytest

# Each case is one owner's graph: relationships as (source, target, weight),
# entities named by letter, all of type T. Expected: the member names of each
# community in order of its number.
WALK_CASES = [
    ("0.3 does not join", [("A", "B", 0.3)], []),
    ("0.31 joins", [("A", "B", 0.31)], [{"A", "B"}]),
    ("direction ignored", [("A", "B", 0.5), ("C", "B", 0.5)], [{"A", "B", "C"}]),
    ("parallel light and heavy", [("A", "B", 0.2), ("A", "B", 0.9)], [{"A", "B"}]),
    ("self-loop alone", [("A", "A", 0.9)], []),
    ("light link bypassed", [("A", "B", 0.2), ("A", "C", 0.8), ("C", "B", 0.8)], [{"A", "B", "C"}]),
    ("only kept groups numbered", [("X", "Y", 0.1), ("P", "Q", 0.9), ("Q", "R", 0.9)], [{"P", "Q", "R"}]),
    ("null weight never joins", [("A", "B", None), ("B", "C", 0.5)], [{"B", "C"}]),
    ("two groups", [("A", "B", 0.9), ("C", "D", 0.9)], [{"A", "B"}, {"C", "D"}]),
]


def test_walk_rules_per_owner(graph_db, run_graph):
    run = run_graph(f"""
        kg = d.KnowledgeGraph()
        cases = {[(c[0], c[1]) for c in WALK_CASES]!r}
        for owner, links in cases:
            ids = {{}}
            for s, t, w in links:
                for n in (s, t):
                    if n not in ids:
                        ids[n] = kg.add_entity(n, "T", user_id=owner)
                kg.add_relationship(ids[s], ids[t], "r", weight=w, user_id=owner)
            names = {{v: k for k, v in ids.items()}}
            found = kg.detect_communities(owner)
            out({{"owner": owner, "communities": [[c["name"], sorted(names[i] for i in c["entities"])] for c in found]}})
    """)
    got = {r["owner"]: r["communities"] for r in run.results}
    for what, _, expected in WALK_CASES:
        assert got[what] == [[f"Community_{i + 1}", sorted(m)] for i, m in enumerate(expected)], what


def test_records_labels_documents_and_replacement(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph(user_id="u1")
        docs = [["r.pdf", "/data/r.pdf", "r.pdf_chunk_3", "/data/r.pdf_chunk_0"], ["s.pdf"], [], ["r.pdf"], [], []]
        ids = [kg.add_entity(f"E{i}", "ORG", source_docs=docs[i]) for i in range(6)]
        for a, b in zip(ids, ids[1:]):
            kg.add_relationship(a, b, "r", weight=0.9)
        kg.add_entity("Other", "ORG", user_id="u2")
        first = kg.detect_communities()
        second = kg.detect_communities("u1")
        out({"first": first, "second": second,
             "stored": sql("SELECT count(*) FROM graph_communities WHERE user_id = 'u1'", [])[0][0]})
    """)
    result = run.results[0]
    assert len(result["first"]) == 1 and result["stored"] == 1
    record = result["second"][0]
    assert list(record) == ["id", "name", "description", "entities", "entity_ids", "source_documents", "level",
                            "properties", "entity_count"]
    assert record["id"] == 2 and record["name"] == "Community_1"
    assert record["entities"] == record["entity_ids"] == [1, 2, 3, 4, 5, 6] and record["entity_count"] == 6
    assert record["source_documents"] == ["r.pdf", "r.pdf_chunk_3", "/data/r.pdf_chunk_0", "s.pdf"]
    assert record["level"] == 0 and record["properties"] is None
    assert record["description"] == (
        "연관된 엔티티들: E0(ORG), E1(ORG), E2(ORG), E3(ORG), E4(ORG) 외 1개\n"
        "관련 문서: r.pdf, r.pdf_chunk_3, /data/r.pdf_chunk_0 외 1개")
    lines = run.lines()
    assert lines.count("INFO: [GraphRAG] 🔍 커뮤니티 탐지 시작...") == 2
    assert lines.count("INFO: [GraphRAG] ✅ 커뮤니티 탐지 완료: 1개 커뮤니티 발견") == 2


def test_skip_path_writes_nothing_and_lists_nothing(graph_db, run_graph):
    graph_db["sql"]("INSERT INTO graph_communities (name, description, entities, entity_ids, source_documents, "
                    "level, user_id) VALUES ('Community_1', 'old', '{1}', '{1}', '{}', 0, 'u1')")
    run = run_graph("""
        kg = d.KnowledgeGraph()
        out([kg.detect_communities("u1"), kg.detect_communities()])
    """)
    assert run.results == [[[], []]]
    assert run.lines().count("INFO: [GraphRAG] 관계 데이터가 없어 커뮤니티 탐지를 건너뜁니다.") == 2
    assert graph_db["sql"]("SELECT description FROM graph_communities") == ["old"]


def test_a_failing_insert_keeps_the_earlier_set(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph(user_id="u1")
        a, b, c = (kg.add_entity(n, "T") for n in "ABC")
        kg.add_relationship(a, b, "r", weight=0.9)
        before = kg.detect_communities()
        sql("CREATE FUNCTION refuse_community() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'community refused'; END $$", None, fetch=False)
        sql("CREATE TRIGGER refuse BEFORE INSERT ON graph_communities FOR EACH ROW "
            "EXECUTE FUNCTION refuse_community()", None, fetch=False)
        kg.add_relationship(b, c, "r", weight=0.9)
        failed = kg.detect_communities()
        sql("DROP TRIGGER refuse ON graph_communities", None, fetch=False)
        sql("DROP FUNCTION refuse_community()", None, fetch=False)
        out({"before": [x["entities"] for x in before], "failed": failed,
             "stored": sql("SELECT entities FROM graph_communities ORDER BY id", [])})
    """)
    assert run.results == [{"before": [[1, 2]], "failed": [], "stored": [[[1, 2]]]}]
    assert any(line.startswith("INFO: [GraphRAG] ❌ 커뮤니티 탐지 실패: ") and "community refused" in line
               for line in run.lines())
