"""Fixtures of the documents library tests: a library folder of the test's own
(RAG_DOCS_PATH), a database of the suite's own for the removals, and a runner
that removes documents in a fresh interpreter (the store's pool and the graph
processor are process-wide and read their settings once)."""
import json
import os
import textwrap

import pytest

import dbtools
from knowledge_graph.graphrag_tools import child_code


@pytest.fixture
def library(tmp_path, monkeypatch):
    """The documents root (not created) and RAG_DOCS_PATH naming it."""
    root = tmp_path / "rag_docs"
    monkeypatch.setenv("RAG_DOCS_PATH", str(root))
    return root


@pytest.fixture
def outside(tmp_path):
    """A folder beside the library holding files that must survive every removal."""
    out = tmp_path / "outside"
    (out / "deep").mkdir(parents=True)
    (out / "keep.pdf").write_text("outside")
    (out / "deep" / "keep.md").write_text("outside")
    (out / "a").mkdir()
    (out / "a" / "page.png").write_text("outside image")
    return out


def outside_files(out):
    return sorted(str(p.relative_to(out)) for p in out.rglob("*"))


OUTSIDE_FILES = ["a", "a/page.png", "deep", "deep/keep.md", "keep.pdf"]


@pytest.fixture(scope="session")
def library_session_db():
    yield from dbtools.session_database(8, 4, prefix="docmill_lib_")


@pytest.fixture
def library_db(library_session_db, temp_home):
    db = dict(library_session_db)
    dbtools.write_conf(temp_home, db)
    db["sql"]("TRUNCATE document_embeddings, graph_entities, graph_relationships, graph_communities RESTART IDENTITY")
    return db


def add_chunks(db, rows):
    """Stored chunks: (doc_id, source, user_id) each."""
    values = ", ".join(f"('{doc}', 0, 'text', '{src}', '{user}', '[{','.join(['0.1'] * 8)}]')"
                       for doc, src, user in rows)
    db["sql"]("INSERT INTO document_embeddings (doc_id, chunk_index, chunk_text, source, user_id, embedding) "
              f"VALUES {values}")


def add_entities(db, rows):
    """Graph entities: (name, source document, user_id) each."""
    values = ", ".join(f"('{name}', 'org', ARRAY['{src}'], '{user}')" for name, src, user in rows)
    db["sql"](f"INSERT INTO graph_entities (name, type, source_documents, user_id) VALUES {values}")


class Removal:
    def __init__(self, proc):
        self.stdout = proc.stdout
        self.results = [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines()
                        if line.startswith("RESULT:")]

    def lines(self):
        """The logger's lines, without their time stamps."""
        return [line.split("] ", 1)[1] for line in self.stdout.splitlines() if line.startswith("[") and "] " in line]


@pytest.fixture
def remove(py_child):
    """Runs remove_documents calls, each given as (args, kwargs), on the processor of a fresh
    interpreter with the knowledge graph on; `root` replaces RAG_DOCS_PATH for that run."""
    def run(*calls, root=None, before=""):
        lines = []
        for args, kwargs in calls:
            call = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
            lines.append(f"out(p.remove_documents({call}))")
        code = child_code("""
            import json
            import plugins.rag.docmill as d
            def out(value):
                print("RESULT:" + json.dumps(value, ensure_ascii=False, default=str), flush=True)
            p = d.DocumentProcessor()
        """, textwrap.dedent(before), "\n".join(lines), overrides={"enable_graphrag": True})
        env = {"RAG_DOCS_PATH": root if root is not None else os.environ["RAG_DOCS_PATH"]}
        return Removal(py_child(code, env=env))
    return run


def call(*args, **kwargs):
    return args, kwargs
