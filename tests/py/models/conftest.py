"""Fixtures of the embedding-model tests: the generated test models, a model
cache under the test's HOME, the loopback model hub and the PyTorch reference."""
import os
import sys

import pytest

import modeltools
from modeltools import ROOT, TOOLS

sys.path.insert(0, os.path.join(ROOT, "host", "services"))


@pytest.fixture(scope="session")
def fixture_tool():
    return modeltools.load_module("make_models", modeltools.MAKE_MODELS)


@pytest.fixture(scope="session")
def models_root(tmp_path_factory, fixture_tool):
    """The generated models in cache layout (written once per test run)."""
    out = tmp_path_factory.mktemp("model-fixtures")
    fixture_tool.main([str(out)])
    return out


@pytest.fixture(scope="session")
def snapshot_of(models_root, fixture_tool):
    def snapshot(repo_id):
        return modeltools.snapshot(models_root, repo_id, fixture_tool.REVISION)
    return snapshot


@pytest.fixture
def model_cache(temp_home, models_root):
    """~/.morvo/models of the test's HOME; `add(repo_id)` copies a test model in."""
    return modeltools.ModelCache(temp_home, models_root)


@pytest.fixture
def fake_hub(snapshot_of):
    from fake_hub import FakeHub
    repos = {r: snapshot_of(r) for r in ("docmill-test/tiny-xlmr", "docmill-test/tiny-bert")}
    with FakeHub(repos) as hub:
        yield hub


@pytest.fixture(scope="session")
def reference():
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    return modeltools.load_module("torch_reference", os.path.join(TOOLS, "torch_reference.py"))
