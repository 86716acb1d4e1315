"""Fixtures of the graph-context tests: the hybrid-search fixtures (database,
tiny models, child interpreter, in-process doubles) and a temporary
documents root named by RAG_DOCS_PATH."""
import os

import pytest

from graph_context.graph_helpers import ROOT, load_module

_hybrid = load_module("graph_context_hybrid_fixtures", os.path.join(ROOT, "tests", "py", "hybrid", "conftest.py"))
search_db = _hybrid.search_db
tiny_models = _hybrid.tiny_models
child = _hybrid.child
ready_processor = _hybrid.ready_processor


@pytest.fixture
def docs_root(tmp_path, monkeypatch):
    docs = tmp_path / "docs"
    docs.mkdir()
    monkeypatch.setenv("RAG_DOCS_PATH", str(docs))
    return docs
