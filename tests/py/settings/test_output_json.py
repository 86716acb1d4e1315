"""output_json: one line of json.dumps(ensure_ascii=False) or the error envelope."""
import json

import pytest

SCRIPT_HEAD = "import datetime, pathlib, sys\nimport plugins.rag.docmill as d\n"


def run(py_child, expr):
    return py_child(SCRIPT_HEAD + f"d.output_json({expr})\n").stdout


@pytest.mark.parametrize("expr", [
    "{'파일': '보고서.pdf', 'emoji': '😀', 'n': [1, 2.5, 1e16, -0.0, True, None]}",
    "{'text': 'line1\\nline2\\t\"q\" \\\\ \\x00 \\x1f \\x7f \\u2028'}",
    "{'b': 1, 'a': 2, 1: 'int key', 2.5: 'float key', None: 'none key', False: 'bool key'}",
    "{'nan': float('nan'), 'inf': float('inf'), 'ninf': float('-inf')}",
    "'bare text'", "42", "[1, 'x']", "None", "(1, 2)",
])
def test_matches_python_json(py_child, expr):
    out = run(py_child, expr)
    assert out == json.dumps(eval(expr), ensure_ascii=False) + "\n"
    assert out.count("\n") == 1


def envelope(message):
    return json.dumps({"status": "error", "message": "JSON encoding error: " + message, "logs": []},
                      ensure_ascii=False) + "\n"


@pytest.mark.parametrize("expr,message", [
    ("{'when': datetime.date(2024, 1, 2)}", "Object of type date is not JSON serializable"),
    ("{'path': pathlib.PurePosixPath('/x')}", "Object of type PurePosixPath is not JSON serializable"),
    ("{(1, 2): 'tuple key'}", "keys must be str, int, float, bool or None, not tuple"),
])
def test_unserialisable_gives_envelope(py_child, expr, message):
    assert run(py_child, expr) == envelope(message)


def test_cycle_gives_envelope(py_child):
    out = py_child(SCRIPT_HEAD + "x = {'a': []}\nx['a'].append(x)\nd.output_json(x)\n").stdout
    assert out == envelope("Circular reference detected")


def test_lone_surrogate_gives_envelope(py_child):
    out = py_child(SCRIPT_HEAD + "d.output_json({'s': '\\ud800'})\n").stdout
    doc = json.loads(out)
    assert doc["status"] == "error" and doc["message"].startswith("JSON encoding error: ") and doc["logs"] == []
