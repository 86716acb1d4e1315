"""Fixtures of the knowledge-graph store tests: a database of the suite's own
(host/schema.sql), emptied graph tables for each test, and a runner that drives
the store in a fresh interpreter (the shared pool is process-wide and reads its
connection settings once) and, before that interpreter ends, checks that no
connection of the test's database idles in a transaction."""
import json
import textwrap

import pytest

import dbtools


@pytest.fixture(scope="session")
def graph_session_db():
    yield from dbtools.session_database(8, 4, prefix="docmill_kg_")


@pytest.fixture
def graph_db(graph_session_db, temp_home):
    """The suite's database, configured in this test's HOME, with empty graph tables."""
    db = dict(graph_session_db)
    db["conf"] = dbtools.write_conf(temp_home, db)
    db["sql"]("TRUNCATE graph_entities, graph_relationships, graph_communities RESTART IDENTITY")
    return db


PRELUDE = """
import json, threading
import plugins.rag.docmill as d
def out(value):
    print("RESULT:" + json.dumps(value, ensure_ascii=False, default=str), flush=True)
def sql(statement, params=None, fetch=True):
    # On a thread of its own, so the thread's pooled connection under test is not touched.
    box = {}
    def run():
        c = d.get_pool_connection()
        try:
            cur = c.cursor()
            cur.execute(statement, params)
            box["rows"] = [list(r) for r in cur.fetchall()] if fetch else None
            c.commit()
        finally:
            c.rollback()
            d.return_pool_connection(c)
    t = threading.Thread(target=run); t.start(); t.join()
    return box.get("rows")
def idle_in_transaction():
    return sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND state LIKE 'idle in transaction%%' AND pid <> pg_backend_pid()", [])[0][0]
"""

EPILOGUE = """
print("IDLE_IN_TRANSACTION:" + str(idle_in_transaction()), flush=True)
"""


class Run:
    def __init__(self, proc):
        self.stdout = proc.stdout
        self.results = [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines()
                        if line.startswith("RESULT:")]
        idle = [line for line in proc.stdout.splitlines() if line.startswith("IDLE_IN_TRANSACTION:")]
        self.idle_in_transaction = int(idle[-1].split(":", 1)[1]) if idle else None

    def lines(self):
        """The logger's lines, without their time stamps."""
        return [line.split("] ", 1)[1] for line in self.stdout.splitlines() if line.startswith("[") and "] " in line]


@pytest.fixture
def run_graph(py_child):
    """Runs `code` after the prelude in a fresh interpreter; no connection may be left in a transaction."""
    def run(code, check_idle=True):
        proc = py_child(PRELUDE + textwrap.dedent(code) + (EPILOGUE if check_idle else ""))
        result = Run(proc)
        if check_idle:
            assert result.idle_in_transaction == 0, result.stdout
        return result
    return run


@pytest.fixture
def llm(monkeypatch):
    """The loopback model server; children reach it through the host's AIProvider stand-in."""
    import os
    import sys
    sys.path.insert(0, os.path.join(os.environ.get("DOCMILL_ROOT", "."), "host", "services"))
    from fake_llm import FakeLLM
    with FakeLLM() as server:
        monkeypatch.setenv("OLLAMA_PROXY_SERVER", server.url)
        yield server
