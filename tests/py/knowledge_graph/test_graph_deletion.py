"""Per-document deletion against the real server: which rows the four name
patterns reach, owners kept apart, the counts, orphaned communities, a large
document and a failure that commits nothing."""
import pytest

# Each case: the owner's entities as (name, source entries), relationships as
# (source name, target name, source entries), the document deleted, the
# expected counts (entities, relationships) and the entity names left.
DELETION_CASES = [
    ("bare name sent three times", [("A", ["report.pdf"]), ("B", ["other.pdf"])],
     [("A", "B", ["report.pdf"]), ("B", "B", ["report.pdf"])], "report.pdf", (1, 2), ["B"]),
    ("underscore matches only itself", [("A", ["axb.pdf_chunk_1"]), ("B", ["a_b.pdf_chunk_2"])], [],
     "a_b.pdf", (1, 0), ["A"]),
    ("percent matches only itself", [("A", ["other.pdf"]), ("B", ["%.pdf_chunk_0"]), ("C", ["%.pdf"])], [],
     "%.pdf", (2, 0), ["A"]),
    ("chunk pattern", [("A", ["report.pdf_chunk_0"]), ("B", ["report.pdf_chunk_12"]), ("C", ["report.pdf_chunk_"]),
                       ("D", ["report.pdf.bak"]), ("E", ["report.pdf"])], [], "/docs/u1/report.pdf", (4, 0), ["D"]),
    ("entity named by two documents goes whole", [("A", ["report.pdf", "other.pdf"]), ("B", ["other.pdf"]),
                                                   ("C", ["other.pdf"])],
     [("A", "B", ["other.pdf"]), ("B", "C", ["other.pdf"])], "report.pdf", (1, 1), ["B", "C"]),
    ("slash form of a backslash path", [("A", ["C:/docs/r.pdf"]), ("B", ["r.pdf"])], [], "C:\\docs\\r.pdf",
     (1, 0), ["B"]),
    ("nothing matches", [("A", ["x.pdf"])], [("A", "A", ["x.pdf"])], "y.pdf", (0, 0), ["A"]),
]


@pytest.mark.parametrize("what,entities,links,source,counts,left", DELETION_CASES,
                         ids=[c[0] for c in DELETION_CASES])
def test_deletion_reaches_the_documents_rows_of_its_owner(graph_db, run_graph, what, entities, links, source,
                                                         counts, left):
    run = run_graph(f"""
        kg = d.KnowledgeGraph()
        for owner in ("u1", "u2"):
            ids = {{n: kg.add_entity(n, "T", source_docs=docs, user_id=owner) for n, docs in {entities!r}}}
            for s, t, docs in {links!r}:
                kg.add_relationship(ids[s], ids[t], "r", source_docs=docs, user_id=owner)
        out(kg.delete_document_graph_data({source!r}, user_id="u1"))
    """)
    entities_deleted, relationships_deleted = counts
    assert run.results == [{"status": "success",
                            "deleted_counts": {"entities": entities_deleted, "relationships": relationships_deleted,
                                               "communities": 0},
                            "total_deleted": entities_deleted + relationships_deleted}]
    assert graph_db["sql"]("SELECT name FROM graph_entities WHERE user_id = 'u1' ORDER BY name") == left
    # The other owner's rows under the same names are untouched.
    assert graph_db["sql"]("SELECT count(*) FROM graph_entities WHERE user_id = 'u2'") == [str(len(entities))]
    assert graph_db["sql"]("SELECT count(*) FROM graph_relationships WHERE user_id = 'u2'") == [str(len(links))]
    assert (f"INFO: [GraphRAG] 문서 관련 GraphRAG 데이터 삭제 완료: 엔티티 {entities_deleted}개, "
            f"관계 {relationships_deleted}개, 커뮤니티 0개 (총 {entities_deleted + relationships_deleted}개)"
            in run.lines())


def test_orphaned_communities_of_any_owner_go_and_a_member_left_keeps_one(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph()
        a = kg.add_entity("A", "T", source_docs=["r.pdf"], user_id="u1")
        b = kg.add_entity("B", "T", source_docs=["s.pdf"], user_id="u1")
        sql("INSERT INTO graph_communities (name, entities, entity_ids, user_id) VALUES "
            "('only_a', %s, %s, 'u1'), ('a_and_b', %s, %s, 'u1'), ('empty', '{}', '{}', 'u2'), "
            "('gone', '{999}', '{999}', 'u2')", [[a], [a], [a, b], [a, b]], fetch=False)
        out(kg.delete_document_graph_data("r.pdf", user_id="u1"))
    """)
    assert run.results[0]["deleted_counts"] == {"entities": 1, "relationships": 0, "communities": 3}
    assert graph_db["sql"]("SELECT name FROM graph_communities") == ["a_and_b"]


def test_without_an_owner_nothing_is_deleted(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph(user_id="u1")
        kg.add_entity("A", "T", source_docs=["r.pdf"])
        out(kg.delete_document_graph_data("r.pdf"))
        out(kg.delete_document_graph_data(document_source="r.pdf", user_id=""))
    """)
    expected = {"status": "error", "message": "user_id가 지정되지 않아 삭제하지 않았습니다"}
    assert run.results == [expected, expected]
    assert graph_db["sql"]("SELECT name FROM graph_entities") == ["A"]


def test_one_document_of_forty_thousand_entities_goes_in_one_call(graph_db, run_graph):
    graph_db["sql"]("INSERT INTO graph_entities (name, type, source_documents, user_id) "
                    "SELECT 'e' || i, 'T', ARRAY['big.pdf_chunk_' || (i % 50)], 'u1' FROM generate_series(1, 40000) i")
    graph_db["sql"]("INSERT INTO graph_relationships (source_entity_id, target_entity_id, relationship_type, user_id) "
                    "SELECT i, i + 1, 'r', 'u1' FROM generate_series(1, 39999) i")
    run = run_graph("""
        out(d.KnowledgeGraph().delete_document_graph_data("/docs/u1/big.pdf", user_id="u1"))
    """)
    assert run.results[0]["deleted_counts"] == {"entities": 40000, "relationships": 39999, "communities": 0}
    assert graph_db["sql"]("SELECT count(*) FROM graph_entities") == ["0"]


def test_an_error_in_the_entity_pass_commits_nothing(graph_db, run_graph):
    graph_db["sql"]("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN IF OLD.name = 'boom' THEN RAISE EXCEPTION 'boom refused'; END IF; RETURN OLD; END $$; "
                    "CREATE TRIGGER refuse BEFORE DELETE ON graph_entities FOR EACH ROW EXECUTE FUNCTION refuse_boom()")
    try:
        run = run_graph("""
            kg = d.KnowledgeGraph(user_id="u1")
            kg.add_entity("ok", "T", source_docs=["r.pdf"])
            kg.add_entity("boom", "T", source_docs=["r.pdf_chunk_1"])
            out(kg.delete_document_graph_data("r.pdf", "u1"))
        """)
    finally:
        graph_db["sql"]("DROP TRIGGER refuse ON graph_entities; DROP FUNCTION refuse_boom()")
    assert run.results[0]["status"] == "error" and "boom refused" in run.results[0]["message"]
    assert list(run.results[0]) == ["status", "message"]
    assert graph_db["sql"]("SELECT name FROM graph_entities ORDER BY name") == ["boom", "ok"]
    assert any(line.startswith("INFO: [GraphRAG] 문서 관련 GraphRAG 데이터 삭제 실패: ") for line in run.lines())
