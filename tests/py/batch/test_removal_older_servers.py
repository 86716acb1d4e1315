"""A removal on real PostgreSQL 12 and 13 servers, on a store as host/schema.sql
makes it and on one made before the reversed source's index: kim's files go
with every row stored for them, under the library's own spelling and through
a link to it, while lee's files of the same names keep theirs; and the server
refuses nothing the removal sends, the knowledge graph's deletion included.

The servers come from scripts/setup-tests.d/10-older-postgres and have no
pgvector, so the rows are written by SQL (older_servers adapts the schema)
and the module only removes them."""
import json

import pytest

import dbtools
import older_servers
from knowledge_graph.graphrag_tools import child_code

MAJORS = (12, 13)
CURRENT, EARLIER = "as host/schema.sql makes it", "without the reversed source's index"
FORMS = {"kim's": "p.remove_documents({names!r}, 'kim')",
         "all users": "p.remove_documents({kim_names!r}, all_users=True)"}
# One folder of kim's, so both files are looked up as one group; a name outside
# ASCII, because the server reverses characters, not bytes, in a UTF-8 store.
NAMES = ["사업 계획서.txt", "notes.md"]


@pytest.fixture(scope="session")
def older_server():
    """PostgreSQL `major`'s server of this session, started when first asked for."""
    started = {}

    def get(major):
        if older_servers.server_bin(major) is None:
            pytest.skip(older_servers.not_installed(major))
        if major not in started:
            server = older_servers.OlderServer(major)
            try:
                server.start()
            except Exception:
                server.remove()
                raise
            started[major] = server
        return started[major]

    yield get
    for server in started.values():
        server.remove()


@pytest.fixture(scope="session")
def older_stores(older_server):
    """The store of a (major, kind), made once, on that major's server."""
    made = {}

    def get(major, kind):
        if (major, kind) not in made:
            db = older_servers.create_store(older_server(major))
            if kind == EARLIER:
                db["sql"]("DROP INDEX document_embeddings_source_reversed")
            made[major, kind] = db
        return made[major, kind]

    return get


def quoted(value):
    return "'" + str(value).replace("'", "''") + "'"


def store_rows(db, rows):
    """Chunk rows: (doc_id, chunk index, filename, owner, source) each."""
    values = ", ".join(f"({quoted(doc)}, {i}, {quoted(name)}, 'text', {quoted(owner)}, {quoted(source)})"
                       for doc, i, name, owner, source in rows)
    db["sql"]("INSERT INTO document_embeddings (doc_id, chunk_index, filename, chunk_text, user_id, source) "
              f"VALUES {values}")


def refused(log):
    """The server log's lines of refused statements and connections, each with the statement that
    follows it."""
    lines = log.splitlines()
    failed = lambda line: "ERROR:" in line or "FATAL:" in line
    return [line for at, line in enumerate(lines)
            if failed(line) or ("STATEMENT:" in line and at and failed(lines[at - 1]))]


# lee's further rows elsewhere in the library: with many, few of the table's rows hold kim's
# folder, and a look without the reversed source's index searches the sources for it first.
LEES_OTHER_ROWS = {"few other rows": 0, "many other rows": 60}


@pytest.mark.parametrize("others", list(LEES_OTHER_ROWS))
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("kind", [CURRENT, EARLIER])
@pytest.mark.parametrize("major", MAJORS, ids=[f"PostgreSQL {m}" for m in MAJORS])
def test_a_removal_takes_kims_rows_under_every_spelling_and_leaves_lees(older_server, older_stores, major, kind,
                                                                       form, others, py_child, temp_home,
                                                                       tmp_path, redis_server):
    db = older_stores(major, kind)
    server = older_server(major)
    db["sql"]("TRUNCATE document_embeddings, chat_documents, graph_entities, graph_relationships, "
              "graph_communities")
    docs = tmp_path / "docs"
    link = tmp_path / "docs-link"
    link.symlink_to(docs)
    rows = []
    for owner in ("kim", "lee"):
        (docs / owner).mkdir(parents=True)
        for n, name in enumerate(NAMES):
            (docs / owner / name).write_text(f"{owner}의 문서 {n}\n", encoding="utf-8")
            rows += [(f"{owner}{n}", i, name, owner, docs / owner / name) for i in range(2)]
            rows.append((f"{owner}{n}-linked", 0, name, owner, link / owner / name))
    rows += [(f"lee-old{n}", 0, "old.txt", "lee", docs / "lee" / f"old{n}" / "old.txt")
             for n in range(LEES_OTHER_ROWS[others])]
    store_rows(db, rows)
    db["sql"]("INSERT INTO graph_entities (name, type, source_documents, user_id) VALUES "
              + ", ".join(f"({quoted(owner + str(n))}, 'org', ARRAY[{quoted(name)}], {quoted(owner)})"
                          for owner in ("kim", "lee") for n, name in enumerate(NAMES)))
    # A store in use has its statistics, which a look without the reversed source's index may consult.
    db["sql"]("ANALYZE document_embeddings")
    owned = lambda owner: db["sql"](f"SELECT source FROM document_embeddings WHERE user_id = '{owner}' "
                                    "ORDER BY source")
    lees = owned("lee")
    assert len(lees) == 3 * len(NAMES) + LEES_OTHER_ROWS[others] and len(owned("kim")) == 3 * len(NAMES)

    dbtools.write_conf(temp_home, db)
    call = FORMS[form].format(names=NAMES, kim_names=["kim/" + name for name in NAMES])
    code = child_code(f"""
        import json
        import plugins.rag.docmill as d
        _core._set_redis_endpoint("127.0.0.1", {redis_server.port}, 0)
        p = d.DocumentProcessor()
        print("RESULT:" + json.dumps({call}, ensure_ascii=False, default=str), flush=True)
    """, overrides={"enable_graphrag": True})
    logged = server.log_size()
    proc = py_child(code, env={"RAG_DOCS_PATH": str(docs), "HF_ENDPOINT": dbtools.closed_port_url(),
                               "USE_ENHANCED_EMBEDDING": "false"})
    [removed] = [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines()
                 if line.startswith("RESULT:")]
    errors = refused(server.log_since(logged))

    told = json.dumps(removed, ensure_ascii=False, indent=1) + "\nrefused by the server:\n" + "\n".join(errors)
    assert removed["status"] == "success" and removed["deleted"]["files"] == len(NAMES), told
    assert errors == [], told
    assert removed["deleted"]["chunks"] == 3 * len(NAMES), removed
    assert not any((docs / "kim" / name).exists() for name in NAMES)
    assert owned("kim") == [] and owned("lee") == lees
    assert all((docs / "lee" / name).exists() for name in NAMES)
    assert db["sql"]("SELECT name FROM graph_entities ORDER BY name") == ["lee0", "lee1"]
