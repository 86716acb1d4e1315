"""A folder of many documents is removed on a PostgreSQL with stock lock
settings (max_connections 100, max_locks_per_transaction 64: 6,400 lock
slots shared by every session): what one transaction of the removal holds is
bounded, however many documents the folder has. The server is a private one
the test starts; the rows are inserted by SQL and the files are empty."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import dbtools
import modeltools

_store = modeltools.load_module("removal_scale_store_conftest",
                                os.path.join(os.path.dirname(__file__), "..", "store", "conftest.py"))
_faults = modeltools.load_module("removal_scale_faults", os.path.join(os.path.dirname(__file__),
                                                                       "test_removal_faults.py"))
hidden = _faults.hidden

DOCUMENTS = 20000


@pytest.fixture
def stock_server():
    if os.geteuid() != 0:
        pytest.skip("the private PostgreSQL server runs as the postgres user, which needs root to switch to")
    server = _store.PrivateServer()
    with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
        f.write("max_connections = 100\nmax_locks_per_transaction = 64\n")
    server.start()
    try:
        db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM, port=server.port,
                                     socket_dir=server.dir)
        db["sql"] = lambda q: dbtools.psql(q, db=db["name"], port=server.port, socket_dir=server.dir)
        yield db
    finally:
        server.remove()


def scans(db):
    """(sequential, index) scans of the rows' table so far, once no other session is left to report its own."""
    for _ in range(600):
        if db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid()") == ["0"]:
            break
        time.sleep(0.1)
    [line] = db["sql"]("SELECT seq_scan || ' ' || coalesce(idx_scan, 0) FROM pg_stat_user_tables "
                       "WHERE relname = 'document_embeddings'")
    return tuple(int(n) for n in line.split())


# The removal named by its owner, or of every owner's rows: either way each group's lookup and delete
# are served by an index, not a scan of the whole table.
CALLS = {"named owner": 'remove_documents(["big"], "kim")', "every owner": 'remove_documents(["kim/big"], all_users=True)'}


@pytest.mark.parametrize("form", list(CALLS))
def test_a_folder_of_twenty_thousand_documents_is_removed_on_stock_lock_settings(stock_server, temp_home,
                                                                                  tmp_path, redis_server, form):
    db = stock_server
    assert db["sql"]("SHOW max_locks_per_transaction") == ["64"]
    docs = tmp_path / "docs"
    folder = docs / "kim" / "big"
    folder.mkdir(parents=True)
    for i in range(DOCUMENTS):
        (folder / f"doc{i:05d}.txt").touch()
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, embedding) "
              "SELECT 'd' || f, 'doc' || lpad(f::text, 5, '0') || '.txt', 0, 'text', 'kim', "
              f"'{folder}/doc' || lpad(f::text, 5, '0') || '.txt', '{vector}' FROM generate_series(0, {DOCUMENTS - 1}) f")
    db["sql"]("ANALYZE document_embeddings")
    before = scans(db)
    dbtools.write_conf(temp_home, db)
    code = textwrap.dedent(f"""
        import json
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", {redis_server.port}, 0)
        import plugins.rag.docmill as d
        r = d.DocumentProcessor().{CALLS[form]}
        print("RESULT:" + json.dumps({{k: r.get(k) for k in ("status", "message")}} |
                                     {{"failed": r["failed"]["details"][:3]}}), flush=True)
    """)
    env = dict(os.environ, HOME=str(temp_home), RAG_DOCS_PATH=str(docs), PGSSLMODE="disable")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stderr[-3000:]
    [answer] = [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines() if line.startswith("RESULT:")]
    assert answer["status"] == "success", answer
    assert answer["message"] == f"Deleted {DOCUMENTS} files and {DOCUMENTS} chunks", answer
    seq, idx = (after - was for after, was in zip(scans(db), before))
    assert seq == 0 and idx > 0, (seq, idx)
    assert db["sql"]("SELECT count(*) FROM document_embeddings") == ["0"]
    assert not folder.exists() and hidden(docs / "kim") == []
