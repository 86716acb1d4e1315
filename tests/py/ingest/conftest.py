"""Fixtures of the ingestion tests: a database at the test models' width, a
private Redis for the status records, the generated test model in the test's
model cache, and a runner that ingests in a fresh interpreter (the store and
the model are process-wide, and other suites bind them to their own setups)."""
import json
import textwrap

import pytest

import dbtools
import modeltools
from shared_fixtures import redis_db, redis_server  # noqa: F401

MODEL_REPO = modeltools.TEST_MODEL_REPO


@pytest.fixture(scope="session")
def ingest_db():
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)


@pytest.fixture(scope="session")
def generated_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("ingest-models"))


PRELUDE = """
import json, os, sys, threading
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
p = d.DocumentProcessor()
def out(value):
    print("RESULT:" + json.dumps(value, ensure_ascii=False, default=str), flush=True)
"""


class Ingest:
    """Runs ingestion code in a child interpreter and reads its RESULT lines."""

    def __init__(self, py_child, home, db, redis_port, docs):
        self.py_child, self.home, self.db, self.redis_port, self.docs = py_child, home, db, redis_port, docs

    def run(self, code, env=None, check=True):
        full = {"RAG_EMBEDDING_MODEL": MODEL_REPO, "HF_ENDPOINT": "http://127.0.0.1:9", "RAG_DOCS_PATH": str(self.docs),
                "USE_ENHANCED_EMBEDDING": "false"}
        full.update(env or {})
        proc = self.py_child(PRELUDE.format(port=self.redis_port) + textwrap.dedent(code), env=full, check=check)
        self.stdout = proc.stdout
        return [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines() if line.startswith("RESULT:")]

    def process(self, path, **kwargs):
        args = ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
        return self.run(f"out(p.process_document({str(path)!r}{', ' if args else ''}{args}))")[-1]

    def rows(self, where="true"):
        lines = self.db["sql"](
            "SELECT json_build_object('doc_id', doc_id, 'filename', filename, 'chunk_index', chunk_index, "
            "'source', source, 'user_id', user_id, 'modification_date', modification_date, 'metadata', metadata, "
            "'dims', vector_dims(embedding), 'image', image_embedding IS NOT NULL) "
            f"FROM document_embeddings WHERE {where} ORDER BY doc_id, chunk_index")
        return [json.loads(line) for line in lines]

    def registrations(self):
        lines = self.db["sql"](
            "SELECT json_build_object('user_id', user_id, 'filename', filename, 'filesize', filesize, "
            "'mimetype', mimetype, 'filepath', filepath) FROM chat_documents ORDER BY user_id, filename")
        return [json.loads(line) for line in lines]


@pytest.fixture
def ingest(py_child, temp_home, tmp_path, ingest_db, redis_server, redis_db, generated_models):
    return ingest_runner(py_child, temp_home, tmp_path, ingest_db, redis_server, generated_models)


def ingest_runner(py_child, home, tmp_path, db, redis_server, generated_models):
    """An Ingest over `db` (emptied) with the test model in the model cache of `home` and an empty docs folder."""
    dbtools.write_conf(home, db)
    modeltools.copy_model(generated_models, MODEL_REPO, modeltools.home_cache(home))
    db["sql"]("TRUNCATE document_embeddings, chat_documents")
    docs = tmp_path / "docs"
    docs.mkdir()
    return Ingest(py_child, home, db, redis_server.port, docs)


def paragraph(seed, sentences=6):
    words = ("문서", "검색", "모델", "데이터", "분석", "report", "market", "growth", "시장", "고객", "계획", "plan")
    out = []
    for s in range(sentences):
        out.append(" ".join(words[(seed * 7 + s * 3 + k) % len(words)] for k in range(9)) + ".")
    return " ".join(out)


@pytest.fixture
def make_text():
    def make(n_paragraphs, seed=0):
        return "\n\n".join(paragraph(seed + i) for i in range(n_paragraphs)) + "\n"
    return make
