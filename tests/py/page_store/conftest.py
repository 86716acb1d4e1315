"""Fixtures of the OCR page store tests: a database at the test width, a
private Redis, and a runner of page-store code in a fresh interpreter (the
store, the embedding model and the graph processor are process-wide)."""
import json
import textwrap

import pytest

import dbtools
from shared_fixtures import redis_db, redis_server  # noqa: F401

PRELUDE = """
import json, os, sys, threading
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)

class Model:
    # A stand-in embedding model: fails on texts holding "BOOM".
    def embed_query(self, text):
        if "BOOM" in text:
            raise RuntimeError("embedding exploded")
        return [1.0 + (len(text) % 5)] + [0.25] * {dim_rest}

_core.get_embedding_model = lambda *a, **k: Model()
p = d.DocumentProcessor()
Doc = _core.Document
OFF = {{"use_enhanced_embedding": False, "enable_graphrag": False, "rag_mode": "intelligence", "chunking_strategy": "page"}}
def out(value):
    print("RESULT:" + json.dumps(value, ensure_ascii=False, default=str), flush=True)
"""


class Runner:
    def __init__(self, py_child, db, redis_port):
        self.py_child, self.db, self.redis_port = py_child, db, redis_port

    def run(self, code, env=None, check=True):
        full = {"USE_ENHANCED_EMBEDDING": "false"}
        full.update(env or {})
        prelude = PRELUDE.format(port=self.redis_port, dim_rest=dbtools.TEST_MODEL_DIM - 1)
        proc = self.py_child(prelude + textwrap.dedent(code), env=full, check=check)
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        return [json.loads(line[len("RESULT:"):]) for line in proc.stdout.splitlines() if line.startswith("RESULT:")]

    def rows(self, where="true"):
        lines = self.db["sql"](
            "SELECT json_build_object('doc_id', doc_id, 'filename', filename, 'chunk_index', chunk_index, "
            "'source', source, 'user_id', user_id, 'text', chunk_text, 'metadata', metadata, "
            "'image', image_embedding IS NOT NULL, 'mod', modification_date) "
            f"FROM document_embeddings WHERE {where} ORDER BY doc_id, chunk_index")
        return [json.loads(line) for line in lines]

    def lines(self):
        return [line.split("] ", 1)[1] for line in self.stdout.splitlines() if line.startswith("[") and "] " in line]


@pytest.fixture(scope="session")
def page_db():
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)


@pytest.fixture
def pages(py_child, temp_home, page_db, redis_server, redis_db):
    dbtools.write_conf(temp_home, page_db)
    page_db["sql"]("TRUNCATE document_embeddings, chat_documents")
    return Runner(py_child, page_db, redis_server.port)


@pytest.fixture
def text_pdf():
    """Writes a PDF whose pages have a text layer (so page readers need no OCR)."""
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")

    def write(path, count):
        c = canvas.Canvas(str(path))
        for n in range(1, count + 1):
            c.drawString(72, 720, f"Page {n} of the vision test document.")
            c.drawString(72, 700, f"Line two of page {n}: quarterly sales grew.")
            c.showPage()
        c.save()
        return str(path)
    return write
