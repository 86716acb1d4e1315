"""Fixtures of the hybrid-search tests: a database at the test models' width,
the generated tiny models, a child interpreter configured for both, and the
doubles of the in-process tests (processor readiness, store, host embedding
service).

The store and the shared connection pool are process-wide, built once from
the configuration they first see, so every search against the database runs
in a child interpreter of its own.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import dbtools
import modeltools
import plugins.rag.docmill as docmill
from dbtools import closed_port_url
from plugins.rag.docmill import _core
from shared_fixtures import console_messages

EMBEDDING_DIM = dbtools.TEST_MODEL_DIM  # the tiny models' width
IMAGE_DIM = 4
MODEL_REPO = modeltools.TEST_MODEL_REPO


@pytest.fixture(scope="session")
def search_db():
    yield from dbtools.session_database(EMBEDDING_DIM, IMAGE_DIM, prefix="docmill_h_")


@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("hybrid-models"))


# Helpers every child script starts with: `proc` (the processor, with the tiny
# model), `store` (the shared store), `add(rows)` to store chunks as ingestion
# lays them out, `run(coro)` and `lines()` (the log lines so far).
PRELUDE = '''
import asyncio, io, json, os, sys
import plugins.rag.docmill as d
import utils
proc = d.DocumentProcessor()
store = d.get_global_postgresql()[0]

def add(rows):
    ids, docs, metas, embs = [], [], [], []
    for i, r in enumerate(rows):
        path = r.get("path", "/data/docs/report.txt")
        meta = {"source": path, "filename": os.path.basename(path), "chunk_index": r.get("index", i + 1),
                "user_id": r.get("owner", "u1"), "total_chunks": len(rows), "file_type": ".txt",
                "modification_date": r.get("date", "2024-05-01T09:00:00")}
        meta.update(r.get("meta", {}))
        ids.append(r.get("id", "h%d_%d" % (abs(hash(path)) % 10**8, i + 1)))
        docs.append(r["text"])
        metas.append(meta)
        embs.append(r["embedding"] if "embedding" in r else proc._create_embedding(r.get("embed", r["text"])))
    assert store.add(ids=ids, documents=docs, metadatas=metas, embeddings=embs)

def run(coro):
    return asyncio.run(coro)

def found(results, method=None):
    return [r["content"] for r in results if method is None or r["metadata"]["search_method"] == method]

def emit(value):
    print("RESULT:" + json.dumps(value, ensure_ascii=False))
'''


@pytest.fixture
def child(search_db, tiny_models, temp_home):
    """Runs a script after PRELUDE in a fresh interpreter against the test
    database (emptied first); returns (result of emit(), log lines)."""
    cache = modeltools.home_cache(temp_home)
    if not (cache / modeltools.cache_name(MODEL_REPO)).exists():
        modeltools.copy_model(tiny_models, MODEL_REPO, cache)
    dbtools.write_conf(temp_home, search_db)
    search_db["sql"]("TRUNCATE document_embeddings")

    def run(script, env=None):
        full_env = dict(os.environ, HOME=str(temp_home), RAG_EMBEDDING_MODEL=MODEL_REPO,
                        HF_ENDPOINT=closed_port_url())
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], env=full_env,
                              capture_output=True, text=True, timeout=300)
        if proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
        results = [l for l in proc.stdout.splitlines() if l.startswith("RESULT:")]
        lines = console_messages(proc.stdout)
        return (json.loads(results[-1][len("RESULT:"):]) if results else None), lines
    return run


# ---- in-process doubles --------------------------------------------------------

class StoreDouble:
    """The processor's `collection`: query answers `hits` (content, metadata,
    distance) and records its arguments."""

    def __init__(self, hits=()):
        self.hits = list(hits)
        self.calls = []

    def query(self, **kwargs):
        self.calls.append(kwargs)
        return {"documents": [[h[0] for h in self.hits]], "metadatas": [[h[1] for h in self.hits]],
                "distances": [[h[2] for h in self.hits]]}


class EmbeddingServiceDouble:
    def __init__(self, answer=None, error=None):
        self.answer = answer or (lambda q: [1.0, 0.0])
        self.error = error
        self.calls = []

    def get_search_embedding(self, query, suppress_log=False):
        self.calls.append((query, suppress_log))
        if self.error:
            raise self.error
        return self.answer(query)


def _service_module():
    """hybrid_service_double.py, loaded once as a module of the process (the
    search finds the service among the loaded modules)."""
    name = "hybrid_service_double"
    if name not in sys.modules:
        sys.modules[name] = modeltools.load_module(name, os.path.join(os.path.dirname(__file__), name + ".py"))
    return sys.modules[name]


@pytest.fixture
def ready_processor(monkeypatch):
    """The processor with a model and a store double; the host embedding
    service double published; utils' application log emptied."""
    import utils
    service_module = _service_module()
    p = docmill.DocumentProcessor()
    store = StoreDouble()
    p.model = object()
    p.collection = store
    service = EmbeddingServiceDouble()
    monkeypatch.setattr(service_module, "embedding_service", service)
    # No image model here: the search must not try to load (or download) one.
    monkeypatch.setattr(docmill._core, "get_image_embedding_model", lambda *a, **k: None)
    utils.app_log.clear()
    utils.fail_next.clear()
    yield p, store, service
    utils.fail_next.clear()
    for k in ("model", "collection", "_create_embedding_async", "_create_embedding"):
        p.__dict__.pop(k, None)
