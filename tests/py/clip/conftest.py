"""Fixtures of the CLIP tests: the generated checkpoints, a model cache under
the test's HOME, the loopback model hub, the PyTorch reference, a bundle put
straight into the module's slot, and the database log file."""
import json
import os
import sys

import pytest

import modeltools
import plugins.rag.docmill as docmill
from modeltools import ROOT, TOOLS

sys.path.insert(0, os.path.join(ROOT, "host", "services"))
sys.path.insert(0, TOOLS)


@pytest.fixture(scope="session")
def clip_tool():
    return modeltools.load_module("make_clip", modeltools.MAKE_CLIP)


@pytest.fixture(scope="session")
def clip_root(tmp_path_factory, clip_tool):
    out = tmp_path_factory.mktemp("clip-fixtures")
    clip_tool.main([str(out)])
    return out


@pytest.fixture(scope="session")
def clip_snapshot(clip_root, clip_tool):
    def snapshot(repo_id):
        return modeltools.snapshot(clip_root, repo_id, clip_tool.REVISION)
    return snapshot


@pytest.fixture
def clip_cache(temp_home, clip_root):
    """~/.morvo/models of the test's HOME; `add(repo_id)` copies a checkpoint in."""
    return modeltools.ModelCache(temp_home, clip_root)


@pytest.fixture(scope="session")
def reference():
    torch = pytest.importorskip("torch")
    pytest.importorskip("PIL")
    torch.set_num_threads(1)
    return modeltools.load_module("torch_reference", os.path.join(TOOLS, "torch_reference.py"))


@pytest.fixture
def db_log(tmp_path, monkeypatch):
    """The records log_to_db received, read back from its file."""
    import utils
    path = tmp_path / "db_log.jsonl"
    monkeypatch.setattr(utils, "db_log_path", str(path))

    def records():
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    return records


@pytest.fixture
def bundle_of(clip_snapshot):
    """Puts a loaded checkpoint into IMAGE_EMBEDDING_MODEL for one test."""
    core = docmill._core
    saved = core.IMAGE_EMBEDDING_MODEL

    def put(repo_id="docmill-test/tiny-clip"):
        snap = clip_snapshot(repo_id)
        bundle = {"model": docmill.CLIPModel.from_pretrained(snap),
                  "processor": docmill.CLIPProcessor.from_pretrained(snap), "model_name": repo_id}
        core.IMAGE_EMBEDDING_MODEL = bundle
        return bundle
    yield put
    core.IMAGE_EMBEDDING_MODEL = saved
