"""Helpers of the graph-context tests: the artifact-tree generator of
tools/graph_fixtures, a user's output root and the logger's console lines."""
import importlib.util
import os

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))


def load_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


fixtures_tool = load_module("make_graph_fixtures",
                            os.path.join(ROOT, "tools", "graph_fixtures", "make_graph_fixtures.py"))


def user_root(docs, user="u1"):
    return docs / user / ".extracts" / "rerirova"


def log_lines(capfd):
    return [l.split("] ", 1)[1] for l in capfd.readouterr().out.splitlines() if l.startswith("[") and "] " in l]
