"""Fixtures of the embedding-model tests: the generated test models, a model
cache under the test's HOME, the loopback model hub and the PyTorch reference."""
import importlib.util
import os
import shutil
import sys

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
TOOLS = os.path.join(ROOT, "tools", "model_fixtures")
sys.path.insert(0, os.path.join(ROOT, "host", "services"))


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def fixture_tool():
    return _load("make_models", os.path.join(TOOLS, "make_models.py"))


@pytest.fixture(scope="session")
def models_root(tmp_path_factory, fixture_tool):
    """The generated models in cache layout (written once per test run)."""
    out = tmp_path_factory.mktemp("model-fixtures")
    fixture_tool.main([str(out)])
    return out


@pytest.fixture(scope="session")
def snapshot_of(models_root, fixture_tool):
    def snapshot(repo_id):
        return str(models_root / ("models--" + repo_id.replace("/", "--")) / "snapshots" / fixture_tool.REVISION)
    return snapshot


@pytest.fixture
def model_cache(temp_home, models_root):
    """~/.morvo/models of the test's HOME; `add(repo_id)` copies a test model in."""
    cache = temp_home / ".morvo" / "models"
    cache.mkdir(parents=True, exist_ok=True)

    class Cache:
        path = cache

        def add(self, repo_id):
            name = "models--" + repo_id.replace("/", "--")
            shutil.copytree(models_root / name, cache / name)
            return cache / name

    return Cache()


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
    return _load("torch_reference", os.path.join(TOOLS, "torch_reference.py"))
