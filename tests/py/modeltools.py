"""The generated test models (tools/model_fixtures) for the suites that load them.

The generators write tiny models in the model hub's cache layout; a suite runs
one into a folder of its own once per session, and each test copies the model
it needs into the model cache of its own HOME.
"""
import importlib.util
import os
import shutil

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
TOOLS = os.path.join(ROOT, "tools", "model_fixtures")
MAKE_MODELS = os.path.join(TOOLS, "make_models.py")
MAKE_CLIP = os.path.join(TOOLS, "make_clip.py")

# The text model the ingestion, search and command-line suites configure.
TEST_MODEL_REPO = "docmill-test/tiny-xlmr"


def load_module(name, path):
    """A Python file loaded as a fresh module (generators keep no state between runs this way)."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def generate_models(out, name="make_models"):
    """Runs the text-model generator into the folder `out`; returns `out`."""
    load_module(name, MAKE_MODELS).main([str(out)])
    return out


def cache_name(repo_id):
    """The cache folder of a model: "models--owner--name"."""
    return "models--" + repo_id.replace("/", "--")


def snapshot(root, repo_id, revision):
    """The snapshot folder of a generated model under `root`, as text."""
    return str(root / cache_name(repo_id) / "snapshots" / revision)


def copy_model(root, repo_id, cache):
    """Copies a generated model from `root` into the model cache folder `cache`; returns its folder there."""
    target = cache / cache_name(repo_id)
    shutil.copytree(root / cache_name(repo_id), target)
    return target


def home_cache(home):
    """The model cache of a test's HOME."""
    return home / ".morvo" / "models"


class ModelCache:
    """The model cache of a test's HOME (created empty); `add(repo_id)` copies a generated model from `root` in."""

    def __init__(self, home, root):
        self.path = home_cache(home)
        self.path.mkdir(parents=True, exist_ok=True)
        self.root = root

    def add(self, repo_id):
        return copy_model(self.root, repo_id, self.path)
