"""KnowledgeGraph: construction, the schema check, the two writes and the
argument checks, against the real server."""
import json

import pytest

import dbtools


def test_construction_sets_the_attributes_in_order_and_touches_no_database(temp_home):
    import plugins.rag.docmill as d
    kg = d.KnowledgeGraph()
    assert kg.doc_processor is d.DocumentProcessor.get_instance()
    assert kg.db_config == {"host": "localhost", "port": 5433, "database": "morvo", "user": "okt"}
    assert kg.user_id is None and kg.logger is d.logger and kg.entities == {} and kg.relationships == {}
    assert d.KnowledgeGraph({}, "u1").db_config == kg._get_default_db_config()
    given = {"host": "db.example"}
    kg2 = d.KnowledgeGraph(db_config=given, user_id="u1")
    assert kg2.db_config is given and kg2.user_id == "u1"
    kg2.user_id = "u2"
    assert kg2.user_id == "u2"


SCHEMA_CASES = [
    # (what, SQL before, SQL after, expected, line)
    ("both tables", "", "", True, "INFO: [GraphRAG] 지식 그래프 스키마 검증 완료"),
    ("relationships missing", "ALTER TABLE graph_relationships RENAME TO graph_relationships_away",
     "ALTER TABLE graph_relationships_away RENAME TO graph_relationships", False,
     "ERROR: [GraphRAG] 지식 그래프 테이블이 존재하지 않습니다. API 서버를 다시 시작하여 마이그레이션을 수행하세요."),
    ("communities missing", "ALTER TABLE graph_communities RENAME TO graph_communities_away",
     "ALTER TABLE graph_communities_away RENAME TO graph_communities", True,
     "INFO: [GraphRAG] 지식 그래프 스키마 검증 완료"),
    # In the role's own schema the statements would still reach them ("$user" leads the search path).
    ("tables in another schema",
     "CREATE SCHEMA {user} AUTHORIZATION {user}; ALTER TABLE graph_entities SET SCHEMA {user}; "
     "ALTER TABLE graph_relationships SET SCHEMA {user}",
     "ALTER TABLE {user}.graph_entities SET SCHEMA public; ALTER TABLE {user}.graph_relationships SET SCHEMA public; "
     "DROP SCHEMA {user}", False,
     "ERROR: [GraphRAG] 지식 그래프 테이블이 존재하지 않습니다. API 서버를 다시 시작하여 마이그레이션을 수행하세요."),
]


@pytest.mark.parametrize("what,before,after,expected,line", SCHEMA_CASES, ids=[c[0] for c in SCHEMA_CASES])
def test_schema_check(graph_db, run_graph, what, before, after, expected, line):
    if before:
        graph_db["sql"](before.format(user=graph_db["user"]))
    try:
        run = run_graph("""
            kg = d.KnowledgeGraph()
            given = []
            real = kg.doc_processor
            class Processor:
                def return_db_connection(self, conn):
                    given.append(conn)
                    real.return_db_connection(conn)
            kg.doc_processor = Processor()
            out({"ok": kg.initialize_schema(), "given_back": len(given)})
        """)
    finally:
        if after:
            graph_db["sql"](after.format(user=graph_db["user"]))
    assert run.results == [{"ok": expected, "given_back": 1}]
    assert line in run.lines()


def test_schema_check_without_any_connection_is_false_with_only_the_pool_lines(graph_db, run_graph, temp_home):
    broken = dict(graph_db, port=dbtools.free_port())
    dbtools.write_conf(temp_home, broken)
    run = run_graph("""
        kg = d.KnowledgeGraph()
        out({"ok": kg.initialize_schema(), "conn": kg.get_connection() is None})
    """, check_idle=False)
    assert run.results == [{"ok": False, "conn": True}]
    assert "직접 연결도 실패" in run.stdout
    assert not [line for line in run.lines() if "[GraphRAG]" in line]


def rows(db, table, columns, where="true"):
    lines = db["sql"](f"SELECT json_build_object({columns}) FROM {table} WHERE {where} ORDER BY id")
    return [json.loads(line) for line in lines]


def test_entity_writes_merge_rows_of_one_owner(graph_db, run_graph):
    run = run_graph("""
        import time
        kg = d.KnowledgeGraph(user_id="store-owner")
        first = kg.add_entity("삼성", "ORG", "전자 회사", {"k": 1}, ["a.pdf_chunk_0", "a.pdf"], user_id="u1")
        stamp = sql("SELECT updated_at FROM graph_entities WHERE id = %s", [first])[0][0]
        time.sleep(0.02)
        again = kg.add_entity("삼성", "ORG", source_docs=["a.pdf"], user_id="u1")
        out({"first": first, "again": again, "stamp_changed":
             sql("SELECT updated_at FROM graph_entities WHERE id = %s", [first])[0][0] != stamp})
        out({"other_owner": kg.add_entity("삼성", "ORG", user_id="u2"),
             "other_type": kg.add_entity("삼성", "PERSON", user_id="u1"),
             "store_owner": kg.add_entity("애플", "ORG"),
             "empty_is_omitted": kg.add_entity("구글", "ORG", user_id="")})
        kg.user_id = None
        out({"nobody": kg.add_entity("없음", "ORG")})
        kg.user_id = ""
        out({"empty_store": kg.add_entity("없음", "ORG")})
    """)
    assert run.results[0] == {"first": 1, "again": 1, "stamp_changed": True}
    # New rows, each with its own id (a merge uses up a number of the id sequence).
    new_ids = list(run.results[1].values())
    assert len(set(new_ids)) == 4 and 1 not in new_ids and None not in new_ids
    assert run.results[2:] == [{"nobody": None}, {"empty_store": None}]
    assert rows(graph_db, "graph_entities", "'name', name, 'type', type, 'description', description, "
                "'properties', properties, 'docs', source_documents, 'user', user_id") == [
        {"name": "삼성", "type": "ORG", "description": None, "properties": {},
         "docs": ["a.pdf_chunk_0", "a.pdf", "a.pdf"], "user": "u1"},
        {"name": "삼성", "type": "ORG", "description": None, "properties": {}, "docs": [], "user": "u2"},
        {"name": "삼성", "type": "PERSON", "description": None, "properties": {}, "docs": [], "user": "u1"},
        {"name": "애플", "type": "ORG", "description": None, "properties": {}, "docs": [], "user": "store-owner"},
        {"name": "구글", "type": "ORG", "description": None, "properties": {}, "docs": [], "user": "store-owner"},
    ]
    lines = run.lines()
    assert "ERROR: [GraphRAG] user_id가 설정되지 않았습니다: None" in lines
    assert "ERROR: [GraphRAG] user_id가 설정되지 않았습니다: " in lines


def test_relationship_writes_add_rows_and_a_refused_weight_spoils_nothing(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph(user_id="u1")
        a = kg.add_entity("A", "T"); b = kg.add_entity("B", "T")
        out([kg.add_relationship(a, b, "협력"), kg.add_relationship(a, b, "협력"),
             kg.add_relationship(a, b, "약함", "설명", weight=None, properties={"p": [1, 2]}, source_docs=["x.pdf"]),
             kg.add_relationship(a, b, "높음", weight="high"),
             kg.add_relationship(a, b, "정수", weight=2, user_id="u2"),
             kg.add_entity("C", "T", properties={"when": object()}),
             kg.add_entity("D", "T")])
        kg.user_id = None
        out(kg.add_relationship(a, b, "주인없음"))
    """)
    ids, nobody = run.results
    assert ids[:4] == [1, 2, 3, None] and isinstance(ids[4], int) and ids[4] > 3
    assert ids[5] is None and isinstance(ids[6], int) and nobody is None
    assert rows(graph_db, "graph_relationships", "'type', relationship_type, 'description', description, "
                "'weight', weight, 'properties', properties, 'docs', source_documents, 'user', user_id") == [
        {"type": "협력", "description": None, "weight": 1.0, "properties": {}, "docs": [], "user": "u1"},
        {"type": "협력", "description": None, "weight": 1.0, "properties": {}, "docs": [], "user": "u1"},
        {"type": "약함", "description": "설명", "weight": None, "properties": {"p": [1, 2]}, "docs": ["x.pdf"],
         "user": "u1"},
        {"type": "정수", "description": None, "weight": 2, "properties": {}, "docs": [], "user": "u2"},
    ]
    lines = run.lines()
    assert any(line.startswith("INFO: [GraphRAG] 관계 추가 실패: ") and "high" in line for line in lines), lines
    assert "INFO: [GraphRAG] 엔티티 추가 실패: Object of type object is not JSON serializable" in lines
    assert "ERROR: [GraphRAG] user_id가 설정되지 않았습니다 (relationship): None" in lines


def test_a_failure_after_the_commit_keeps_the_id(graph_db, run_graph):
    run = run_graph("""
        kg = d.KnowledgeGraph(user_id="u1")
        real = kg.doc_processor
        class Refusing:
            def return_db_connection(self, conn):
                real.return_db_connection(conn)
                raise RuntimeError("반환 실패")
        kg.doc_processor = Refusing()
        out(kg.add_entity("A", "T"))
        kg.doc_processor = real
    """)
    assert run.results == [1]
    assert "INFO: [GraphRAG] 엔티티 추가 실패: 반환 실패" in run.lines()
    assert graph_db["sql"]("SELECT name FROM graph_entities") == ["A"]


NUL = "a\x00b"
ARGUMENT_ERRORS = [
    # (method, args, kwargs, error, argument named)
    ("add_entity", (NUL, "T"), {"user_id": "u"}, ValueError, "name"),
    ("add_entity", ("n", NUL), {"user_id": "u"}, ValueError, "entity_type"),
    ("add_entity", ("n", "T", NUL), {"user_id": "u"}, ValueError, "description"),
    ("add_entity", ("n", "T"), {"source_docs": ["ok", NUL], "user_id": "u"}, ValueError, "source_docs"),
    ("add_entity", ("n", "T"), {"user_id": NUL}, ValueError, "user_id"),
    ("add_relationship", (1, 2, NUL), {"user_id": "u"}, ValueError, "rel_type"),
    ("add_relationship", (1, 2, "r"), {"weight": NUL, "user_id": "u"}, ValueError, "weight"),
    ("add_relationship", (NUL, 2, "r"), {"user_id": "u"}, ValueError, "source_entity_id"),
    ("detect_communities", (NUL,), {}, ValueError, "user_id"),
    ("delete_document_graph_data", (NUL,), {"user_id": "u"}, ValueError, "document_source"),
    ("delete_document_graph_data", ("a.pdf",), {"user_id": NUL}, ValueError, "user_id"),
    ("add_entity", (b"n", "T"), {}, TypeError, "name"),
    ("add_entity", ("n", "T"), {"source_docs": "a.pdf"}, TypeError, "source_docs"),
    ("add_relationship", (1, 2, "r"), {"user_id": 5}, TypeError, "user_id"),
    ("delete_document_graph_data", (None,), {}, TypeError, "document_source"),
]


@pytest.mark.parametrize("method,args,kwargs,error,argument", ARGUMENT_ERRORS,
                         ids=[f"{c[0]}-{c[4]}-{c[3].__name__}" for c in ARGUMENT_ERRORS])
def test_bad_arguments_are_refused_before_any_connection(temp_home, method, args, kwargs, error, argument):
    import plugins.rag.docmill as d

    class NoReturns:
        def return_db_connection(self, conn):
            raise AssertionError("a connection was borrowed")

    kg = d.KnowledgeGraph(user_id="u")
    kg.doc_processor = NoReturns()
    with pytest.raises(error) as info:
        getattr(kg, method)(*args, **kwargs)
    assert argument in str(info.value)


def test_store_owner_with_a_nul_is_refused(temp_home):
    import plugins.rag.docmill as d
    kg = d.KnowledgeGraph(user_id=NUL)
    with pytest.raises(ValueError, match="user_id"):
        kg.add_entity("n", "T")


def test_the_gil_is_released_while_the_database_works(graph_db, run_graph):
    graph_db["sql"]("CREATE FUNCTION slow_entity() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN PERFORM pg_sleep(0.6); RETURN NEW; END $$; "
                    "CREATE TRIGGER slow BEFORE INSERT ON graph_entities FOR EACH ROW EXECUTE FUNCTION slow_entity()")
    try:
        run = run_graph("""
            import time
            kg = d.KnowledgeGraph(user_id="u1")
            done = []
            worker = threading.Thread(target=lambda: done.append(kg.add_entity("A", "T")))
            last = time.monotonic(); gap = 0.0
            worker.start()
            while worker.is_alive():
                now = time.monotonic(); gap = max(gap, now - last); last = now
            worker.join()
            out({"id": done[0], "longest_gap": gap})
        """)
    finally:
        graph_db["sql"]("DROP TRIGGER slow ON graph_entities; DROP FUNCTION slow_entity()")
    assert run.results[0]["id"] == 1
    # Holding the GIL through the 0.6 s statement would stall this thread for as long.
    assert run.results[0]["longest_gap"] < 0.3, run.results
