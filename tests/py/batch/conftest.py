"""Fixtures of the batch ingestion tests: a database at the test models'
widths (text and CLIP), a private Redis, the generated text model in the
test's model cache, the tiny CLIP model in the image slot, and a runner that
awaits add_documents in a fresh interpreter."""
import os
import textwrap

import pytest

import modeltools
from shared_fixtures import clip_db, clip_snapshot, clip_tool, redis_db, redis_server  # noqa: F401

_ingest = modeltools.load_module("ingest_conftest_for_batch",
                                 os.path.join(os.path.dirname(__file__), "..", "ingest", "conftest.py"))
make_text_of = _ingest.paragraph

# Awaits the batch on a fresh loop; the tiny CLIP model fills the image slot.
SETUP = """
import asyncio
snap = {snap!r}
_core.IMAGE_EMBEDDING_MODEL = {{"model": d.CLIPModel.from_pretrained(snap),
                                "processor": d.CLIPProcessor.from_pretrained(snap), "model_name": "tiny"}}
def batch(*a, **k):
    return asyncio.run(p.add_documents(*a, **k))
"""


@pytest.fixture(scope="session")
def generated_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("batch-models"))


class Batch:
    """Runs batch code in a child interpreter (see the ingestion runner)."""

    def __init__(self, runner, snapshot):
        self.runner, self.snapshot = runner, snapshot
        self.docs, self.db = runner.docs, runner.db

    def run(self, code, env=None, check=True):
        full = {"RAG_DOCS_PATH": str(self.docs)}
        full.update(env or {})
        results = self.runner.run(SETUP.format(snap=self.snapshot) + textwrap.dedent(code), env=full, check=check)
        self.stdout = self.runner.stdout
        return results

    def rows(self, where="true"):
        return self.runner.rows(where)

    def lines(self):
        return [line.split("] ", 1)[1] for line in self.stdout.splitlines() if line.startswith("[") and "] " in line]


@pytest.fixture
def batch(py_child, temp_home, tmp_path, clip_db, redis_server, redis_db, generated_models, clip_snapshot):
    runner = _ingest.ingest_runner(py_child, temp_home, tmp_path, clip_db, redis_server, generated_models)
    return Batch(runner, clip_snapshot)


@pytest.fixture
def make_text():
    def make(n_paragraphs, seed=0):
        return "\n\n".join(make_text_of(seed + i) for i in range(n_paragraphs)) + "\n"
    return make

