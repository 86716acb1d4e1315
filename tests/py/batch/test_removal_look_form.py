"""Which look a removal sends on a store without the reversed source's index,
as the server's statement log shows it: where the source column's statistics
in force say that few of the table's rows hold the group's folder, the look
matches only the rows whose source holds it; where most rows hold it, or the
table was never analyzed, it matches every row by its last part. The choice
follows a new analysis within one process too.

The statements are read off the log of a private server (log_statement =
'all'); autovacuum is off for the table, so only the test's ANALYZE makes
statistics."""
import json
import os

import pytest

import dbtools
import modeltools
from knowledge_graph.graphrag_tools import child_code

_store = modeltools.load_module("look_form_store_conftest",
                                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "store",
                                             "conftest.py"))

NAMES = ["사업 계획서.txt", "notes.md"]
IN_FOLDER = ["big/" + name for name in NAMES]  # as kim asks for them
# What sends the look in each form.
ONE_READ = "SELECT DISTINCT k.n, d.source, d.user_id FROM k JOIN document_embeddings d"
CUT = "strpos(d.source, $3) > 0"


@pytest.fixture(scope="module")
def logged_server():
    server = _store.PrivateServer(prefix="docmill-look-")
    with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
        f.write("log_statement = 'all'\nfsync = off\nsynchronous_commit = off\n")
    server.start()
    yield server
    server.remove()


@pytest.fixture
def store(logged_server, temp_home):
    db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM, port=logged_server.port,
                                 socket_dir=logged_server.dir)
    db["sql"] = lambda q: dbtools.psql(q, db=db["name"], port=logged_server.port, socket_dir=logged_server.dir)
    db["sql"]("DROP INDEX document_embeddings_source_reversed")
    db["sql"]("ALTER TABLE document_embeddings SET (autovacuum_enabled = off)")
    dbtools.write_conf(temp_home, db)
    yield db
    dbtools.drop_database(db)


def filler(docs, held, others, repeat):
    """An INSERT of `held` sources under kim's folder and `others` of lee's elsewhere, each
    source in `repeat` rows (many rows a source: the statistics list them as common values;
    one: they fall in the histogram)."""
    source = (f"CASE WHEN f <= {held} THEN '{docs}/kim/big/sub' || f || '/x.txt' "
              f"ELSE '{docs}/lee/f' || f || '.txt' END")
    return ("INSERT INTO document_embeddings (doc_id, chunk_index, filename, chunk_text, user_id, source) "
            f"SELECT 'o' || f || '-' || r, r, 'x.txt', 'text', CASE WHEN f <= {held} THEN 'kim' ELSE 'lee' END, "
            f"{source} FROM generate_series(1, {held + others}) f, generate_series(1, {repeat}) r")


# (sources under kim's folder, lee's sources elsewhere, rows a source, analyzed): whether the
# look cuts by the folder.
TABLES = {
    "few rows hold the folder, common sources": ((0, 40, 250, True), True),
    "most rows hold the folder, common sources": ((30, 10, 250, True), False),
    "few rows hold the folder, distinct sources": ((0, 10000, 1, True), True),
    "most rows hold the folder, distinct sources": ((7000, 3000, 1, True), False),
    "half the rows hold the folder, distinct sources": ((5000, 5000, 1, True), False),
    "never analyzed": ((0, 10000, 1, False), False),
}


def kims_files(docs, db):
    """kim's two files in his folder, each with two rows."""
    folder = docs / "kim" / "big"
    folder.mkdir(parents=True)
    values = []
    for n, name in enumerate(NAMES):
        (folder / name).write_text(f"kim의 문서 {n}\n", encoding="utf-8")
        values += [f"('kim{n}', {i}, '{name}', 'text', 'kim', '{folder / name}')" for i in range(2)]
    db["sql"]("INSERT INTO document_embeddings (doc_id, chunk_index, filename, chunk_text, user_id, source) "
              "VALUES " + ", ".join(values))
    return folder


def removal(call):
    """A step of run_removals: the removal `call`, its answer printed."""
    return f'print("RESULT:" + json.dumps({call}, ensure_ascii=False, default=str), flush=True)'


def run_removals(py_child, redis_server, docs, steps):
    """`steps` (Python, removal() among them) in one child process; the removals' answers."""
    code = child_code("""
        import json, subprocess
        import plugins.rag.docmill as d
        _core._set_redis_endpoint("127.0.0.1", %d, 0)
        p = d.DocumentProcessor()
    """ % redis_server.port, *steps, overrides={"enable_graphrag": False})
    proc = py_child(code, env={"RAG_DOCS_PATH": str(docs), "HF_ENDPOINT": dbtools.closed_port_url(),
                               "USE_ENHANCED_EMBEDDING": "false"})
    return [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines() if line.startswith("RESULT:")]


def psql_command(server, db, *options):
    return ["runuser", "-u", "postgres", "--", f"{dbtools.PG_BIN}/psql", "-X", "-q", "-h", server.dir,
            "-p", str(server.port), "-d", db["name"], "-v", "ON_ERROR_STOP=1", *options]


def looks(server, offset):
    """The one-read looks the server was sent after `offset` of its log, in order: whether each
    cut by the group's folder."""
    return [CUT in line for line in server.log_since(offset).splitlines() if ONE_READ in line]


@pytest.mark.parametrize("table", list(TABLES))
def test_the_look_follows_the_statistics_in_force(logged_server, store, py_child, redis_server, tmp_path, table):
    (held, others, repeat, analyzed), cuts = TABLES[table]
    docs = tmp_path / "docs"
    folder = kims_files(docs, store)
    store["sql"](filler(docs, held, others, repeat))
    if analyzed:
        store["sql"]("ANALYZE document_embeddings")
    offset = logged_server.log_size()

    [removed] = run_removals(py_child, redis_server, docs, [removal(f"p.remove_documents({IN_FOLDER!r}, 'kim')")])
    assert removed["status"] == "success" and removed["deleted"]["files"] == 2, removed
    assert removed["deleted"]["chunks"] == 4, removed
    assert not any((folder / name).exists() for name in NAMES)
    assert store["sql"]("SELECT count(*) FROM document_embeddings WHERE doc_id LIKE 'kim%'") == ["0"]
    assert looks(logged_server, offset) == [cuts]


# Python steps between a process's two removals of kim's files, and before the first: a
# further analysis once rows under kim's folder have come to be most of the table; an
# analysis in a transaction that stays open through the first removal and commits before
# the second.
GROW = ("subprocess.run({psql!r} + ['-c', {grow!r}], check=True)", "")
OPEN_ANALYSIS = (
    "analysis.stdin.write('COMMIT;\\n'); analysis.stdin.close(); assert analysis.wait() == 0",
    "analysis = subprocess.Popen({psql!r}, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)\n"
    "analysis.stdin.write('BEGIN; ANALYZE document_embeddings;\\n\\\\echo analyzed\\n'); analysis.stdin.flush()\n"
    "assert analysis.stdout.readline() == 'analyzed\\n'")
AGAIN = {"a new analysis of a grown table": (GROW, True, [True, False]),
         "an analysis committed between them": (OPEN_ANALYSIS, False, [None, True])}


@pytest.mark.parametrize("again", list(AGAIN))
def test_the_look_follows_a_new_analysis_within_one_process(logged_server, store, py_child, redis_server, tmp_path,
                                                            again):
    """kim's two files go one removal after the other in one process, his folder held by few of
    the table's rows until `again` changes the statistics between them: the second removal's
    look is the one the statistics then in force call for."""
    (between, before), analyzed, expected = AGAIN[again]
    docs = tmp_path / "docs"
    folder = kims_files(docs, store)
    store["sql"](filler(docs, 0, 10000, 1))
    if analyzed:
        store["sql"]("ANALYZE document_embeddings")
    psql = psql_command(logged_server, store)
    grow = filler(docs, 30000, 0, 1).replace("'o' ||", "'g' ||") + "; ANALYZE document_embeddings"
    offset = logged_server.log_size()

    steps = [before.format(psql=psql), removal(f"p.remove_documents([{IN_FOLDER[0]!r}], 'kim')"),
             between.format(psql=psql, grow=grow), removal(f"p.remove_documents([{IN_FOLDER[1]!r}], 'kim')")]
    first, second = run_removals(py_child, redis_server, docs, steps)
    for removed in (first, second):
        assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    assert not any((folder / name).exists() for name in NAMES)
    # While an analysis is under way its statistics are not yet in force: either look may serve.
    seen = looks(logged_server, offset)
    assert [None if want is None else form for form, want in zip(seen, expected)] == expected, seen


def test_a_group_at_the_root_asks_for_no_estimate(logged_server, store, py_child, redis_server, tmp_path):
    """Every row holds the folder of a group at the library's root: no estimate is asked."""
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / NAMES[0]).write_text("root\n", encoding="utf-8")
    store["sql"]("INSERT INTO document_embeddings (doc_id, chunk_index, filename, chunk_text, user_id, source) "
                 f"VALUES ('r', 0, '{NAMES[0]}', 'text', 'kim', '{docs / NAMES[0]}')")
    store["sql"](filler(docs, 0, 10000, 1))
    store["sql"]("ANALYZE document_embeddings")
    offset = logged_server.log_size()
    [removed] = run_removals(py_child, redis_server, docs,
                             [removal(f"p.remove_documents([{NAMES[0]!r}], all_users=True)")])
    assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    sent = logged_server.log_since(offset)
    assert ONE_READ in sent and "EXPLAIN" not in sent
