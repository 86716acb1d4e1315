"""What the Python benchmarks share: quiet standard output while timing, the
tiny generated test model in a temporary HOME, best-of-rounds timing, and
running a benchmark program for the JSON line it prints.

A benchmark finds it one folder up from its own:
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import benchkit
"""
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..")))
MODEL_REPO = "docmill-test/tiny-xlmr"
# The settings that make docmill load MODEL_REPO from the model cache and never
# reach out for another.
MODEL_ENV = {"RAG_EMBEDDING_MODEL": MODEL_REPO, "HF_ENDPOINT": "http://127.0.0.1:9", "USE_ENHANCED_EMBEDDING": "false"}


class Quiet:
    """Standard output to /dev/null (the module logs to file descriptor 1)."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)


def load_module(name, path):
    """A tool script (tools/...) loaded by its path."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def make_test_models(work):
    """Generates the test models into work/models and returns that folder."""
    tool = load_module("make_models", os.path.join(ROOT, "tools", "model_fixtures", "make_models.py"))
    models = os.path.join(work, "models")
    with Quiet():
        tool.main([models])
    return models


def make_home(home, models, conf_text):
    """A HOME whose model cache holds MODEL_REPO (from `models`) and whose
    settings file is conf_text."""
    os.makedirs(os.path.join(home, ".morvo", "models"))
    name = "models--" + MODEL_REPO.replace("/", "--")
    shutil.copytree(os.path.join(models, name), os.path.join(home, ".morvo", "models", name))
    with open(os.path.join(home, ".morvo", "morvo.conf"), "w", encoding="utf-8") as f:
        f.write(conf_text)
    return home


def best_and_median(fn, rounds):
    """(best, median) seconds of `rounds` timed calls of fn."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def run_json(argv, env=None):
    """The JSON object on the last line that a benchmark program prints; when
    the program fails, its error output ends the run."""
    out = subprocess.run(argv, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])
