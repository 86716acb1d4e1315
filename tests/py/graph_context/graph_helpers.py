"""Helpers of the graph-context tests: the artifact-tree generator of
tools/graph_fixtures, a user's output root and the logger's console lines."""
import os

from modeltools import ROOT, load_module
from shared_fixtures import console_messages


fixtures_tool = load_module("make_graph_fixtures",
                            os.path.join(ROOT, "tools", "graph_fixtures", "make_graph_fixtures.py"))


def user_root(docs, user="u1"):
    return docs / user / ".extracts" / "rerirova"


def log_lines(capfd):
    return console_messages(capfd.readouterr().out)
