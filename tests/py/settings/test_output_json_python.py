"""output_json against CPython's own print(json.dumps(data, ensure_ascii=False)).

Each scenario runs twice in fresh interpreters, once with output_json and once
with the pure-Python reference below; standard output (bytes) and how the call
ended must be the same.
"""
import os
import subprocess
import sys

import pytest

REFERENCE = '''
def emit(data):
    try:
        print(json.dumps(data, ensure_ascii=False), flush=True)
    except Exception as e:
        print(json.dumps({"status": "error", "message": f"JSON encoding error: {e}", "logs": []},
                         ensure_ascii=False), flush=True)
'''

HARNESS = '''
import collections, enum, io, json, os, sys, threading
import plugins.rag.docmill as d
{emitter}
def outcome(fn, extra=""):
    try:
        fn()
        result = "returned"
    except BaseException as e:
        result = f"{{type(e).__name__}} errno={{getattr(e, 'errno', None)}}"
    with open(os.environ["OUTCOME_FILE"], "a") as f:
        f.write(result + extra + "\\n")
DEEP = []
for _ in range(100000):
    DEEP = [DEEP]
{scenario}
'''

SMALL_STACK = "threading.stack_size(1 << 20)\nt = threading.Thread(target=outcome, args=({call},))\nt.start()\nt.join()"

# (id, scenario, environment, standard output closed at start)
CASES = [
    ("deep_list", "outcome(lambda: emit({'a': DEEP}))", {}, False),
    ("deep_dict", "x = {}\nfor _ in range(100000): x = {'k': x}\noutcome(lambda: emit(x))", {}, False),
    ("deep_on_1mb_thread", SMALL_STACK.format(call="lambda: emit(DEEP)"), {}, False),
    ("deep_dict_on_1mb_thread",
     "x = {}\nfor _ in range(100000): x = {'k': [x]}\n" + SMALL_STACK.format(call="lambda: emit(x)"), {}, False),
    ("replaced_stdout", "buf = io.StringIO()\nsys.stdout = buf\noutcome(lambda: emit({'키': '값', 'n': [1, 2.5]}))\n"
     "sys.stdout = sys.__stdout__\nprint(repr(buf.getvalue()))", {}, False),
    ("surrogate_value", "outcome(lambda: emit({'name': 'bad\\udcff.txt'}))", {}, False),
    ("surrogate_key", "outcome(lambda: emit({'\\ud800': 1}))", {}, False),
    ("surrogate_value_escape", "outcome(lambda: emit({'name': 'bad\\udcff.txt', '한': 1}))",
     {"PYTHONIOENCODING": "utf-8:surrogateescape"}, False),
    ("surrogate_key_backslash", "outcome(lambda: emit({'\\ud800\\udc00': '한', 'x': '\\udfff'}))",
     {"PYTHONIOENCODING": "utf-8:backslashreplace"}, False),
    ("cp949", "outcome(lambda: emit({'파일': '보고서.pdf'}))", {"PYTHONIOENCODING": "cp949"}, False),
    ("ascii_refuses", "outcome(lambda: emit({'파일': 1}))", {"PYTHONIOENCODING": "ascii"}, False),
    ("big_ints", "outcome(lambda: emit({'big': 2**64, 'neg': -2**70, 'edge': [2**63 - 1, -2**63, 2**64 - 1]}))",
     {}, False),
    ("ordered_dict", "o = collections.OrderedDict(a=1, b=2, c=3)\no.move_to_end('a')\no2 = collections.OrderedDict(z=o)\n"
     "o2.move_to_end('z', last=False)\noutcome(lambda: emit({'o': o, 'p': o2}))", {}, False),
    ("int_subclass_keys", "class E(enum.IntEnum):\n    A = 7\nclass F(int, enum.Enum):\n    B = 8\n"
     "outcome(lambda: emit({E.A: E.A, F.B: 'y', True: 'z', 2**65: 1}))", {}, False),
    ("stdout_closed", "sys.stdout.close()\noutcome(lambda: emit({'a': 1}))", {}, False),
    ("stdout_none", "sys.stdout = None\noutcome(lambda: emit({'a': 1}))", {}, False),
    ("fd1_closed_at_start", "side = open(os.environ['OUTCOME_FILE'] + '.side', 'w')\noutcome(lambda: emit({'a': 1}))\n"
     "side.close()\noutcome(lambda: None, ' side=' + repr(open(side.name).read()))", {}, True),
    ("broken_pipe", "r, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\noutcome(lambda: emit({'a': 1}))\nos._exit(0)", {},
     False),
    ("disk_full", "fd = os.open('/dev/full', os.O_WRONLY)\nos.dup2(fd, 1)\noutcome(lambda: emit({'a': 'x' * 10}))\n"
     "os._exit(0)", {}, False),
]


def run(tmp_path, tag, emitter, scenario, env, close_stdout):
    outcome_file = tmp_path / f"{tag}.outcome"
    full_env = dict(os.environ, OUTCOME_FILE=str(outcome_file), **env)
    code = HARNESS.format(emitter=emitter, scenario=scenario)
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, timeout=120,
                          preexec_fn=(lambda: os.close(1)) if close_stdout else None)
    assert proc.returncode in (0, 120), proc.stderr.decode(errors="replace")  # 120: exit flush into a closed stream
    return proc.stdout, outcome_file.read_text()


@pytest.mark.parametrize("scenario,env,close_stdout", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_prints_as_python_print_of_json_dumps(tmp_path, scenario, env, close_stdout):
    expected = run(tmp_path, "python", REFERENCE, scenario, env, close_stdout)
    got = run(tmp_path, "native", "emit = d.output_json", scenario, env, close_stdout)
    assert got == expected


@pytest.mark.parametrize("call", [
    "lambda: d.logger.log_error_document('f.pdf', 'E', 'm', {'deep': DEEP})",
    "lambda: setattr(d.DocumentProcessor(), 'weights', {'deep': DEEP})",
])
def test_deep_values_elsewhere_raise_recursion_error_on_small_stack(tmp_path, call):
    _, outcome = run(tmp_path, "native", "", SMALL_STACK.format(call=call), {}, False)
    assert outcome == "RecursionError errno=None\n"
