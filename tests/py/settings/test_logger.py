"""Logger: line format, thresholds and the debug switch (read once per process)."""
import ast
import re

import pytest

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|ERROR|DEBUG): (.*)$")

SCRIPT = """
import plugins.rag.docmill as d
lg = d.logger
lg.info("info", 1, None, 2.5, True)
lg.info("info-err", error=True)
lg.error("error")
lg.warning("warn")
lg.debug("debug")
lg.log("lvl-warning", level="WARNING")
lg.log("lvl-critical", level="CRITICAL")
lg.log("lvl-unknown", level="VERBOSE")
lg.log("err-and-debug", error=True, debug=True)
lg.log_embedding_result("a.pdf", "ok", 3)
lg.log_error_document("b.pdf", "EXTRACT", "bad", {"사유": "한글"})
"""


def lines(py_child, env):
    out = py_child(SCRIPT, env=env).stdout.splitlines()
    parsed = []
    for line in out:
        m = LINE.match(line)
        assert m, line
        parsed.append((m.group(1), m.group(2)))
    return parsed


ALL_INFO = [
    ("INFO", "info 1 None 2.5 True"), ("INFO", "info-err"), ("ERROR", "error"), ("INFO", "WARNING: warn"),
    ("INFO", "lvl-warning"), ("INFO", "lvl-critical"), ("INFO", "lvl-unknown"),
    ("INFO", "Embedding result for a.pdf: ok - 3"), ("ERROR", "Document Error - b.pdf - Type: EXTRACT - bad"),
    ('INFO', 'Additional Info: {"사유": "한글"}'),
]


@pytest.mark.parametrize("env,expected", [
    ({}, ALL_INFO),
    # debug lines also need LOG_LEVEL DEBUG; an error-and-debug call needs only the switch
    ({"DEBUG": "true"}, ALL_INFO[:7] + [("ERROR", "err-and-debug")] + ALL_INFO[7:]),
    ({"DEBUG": "Y", "LOG_LEVEL": "debug"},
     ALL_INFO[:4] + [("DEBUG", "debug")] + ALL_INFO[4:7] + [("ERROR", "err-and-debug")] + ALL_INFO[7:]),
    ({"DEBUG": "on", "LOG_LEVEL": "DEBUG"}, ALL_INFO),
    ({"DEBUG": " true", "LOG_LEVEL": "DEBUG"}, ALL_INFO),
    ({"LOG_LEVEL": "warning"},
     [("INFO", "info 1 None 2.5 True"), ("INFO", "info-err"), ("ERROR", "error"), ("INFO", "lvl-warning"),
      ("INFO", "lvl-critical"), ("ERROR", "Document Error - b.pdf - Type: EXTRACT - bad")]),
    ({"LOG_LEVEL": "ERROR"},
     [("INFO", "info 1 None 2.5 True"), ("INFO", "info-err"), ("ERROR", "error"), ("INFO", "lvl-critical"),
      ("ERROR", "Document Error - b.pdf - Type: EXTRACT - bad")]),
    ({"LOG_LEVEL": "CRITICAL"}, [("INFO", "info 1 None 2.5 True"), ("INFO", "info-err"), ("INFO", "lvl-critical")]),
    ({"LOG_LEVEL": "VERBOSE"}, ALL_INFO),
    ({"LOG_LEVEL": ""}, ALL_INFO),
])
def test_thresholds_and_debug_switch(py_child, env, expected):
    assert lines(py_child, env) == expected


def test_config_file_reaches_logger(py_child, write_conf):
    write_conf('export LOG_LEVEL="ERROR"\n')
    out = py_child("import plugins.rag.docmill as d; d.logger.warning('w'); d.logger.error('e')").stdout
    assert "WARNING" not in out and "ERROR: e" in out


def test_singleton_reads_environment_once(py_child):
    out = py_child("""
        import os
        import plugins.rag.docmill as d
        os.environ["LOG_LEVEL"] = "ERROR"
        again = d.Logger()
        assert again is d.logger is d.Logger._instance
        assert again.log_level == "INFO" and again.log_levels["CRITICAL"] == 50 and again._initialized
        again.warning("still written")
        a, b = again.get_logs(), again.get_logs()
        assert a == [] and a is not b
        """).stdout
    assert "INFO: WARNING: still written" in out


def test_empty_calls_and_joining(py_child):
    out = py_child("""
        import plugins.rag.docmill as d
        d.logger.info()
        d.logger.warning()
        d.logger.info("a", "b", "c")
        d.logger.log_error_document("f", "T", "m", {})
        d.logger.log_error_document("f", "T", "m", None)
        """).stdout.splitlines()
    assert out[0].endswith("] INFO: ")
    assert out[1].endswith("] INFO: WARNING:")
    assert out[2].endswith("] INFO: a b c")
    assert len(out) == 5


def test_unprintable_value_gives_guard_line(py_child):
    out = py_child("""
        import plugins.rag.docmill as d
        class Bad:
            def __str__(self):
                raise RuntimeError("boom")
        d.logger.info("x", Bad())
        d.logger.error(Bad())
        print("after")
        """).stdout.splitlines()
    assert out == ["로그 기록 중 오류 발생: boom", "로그 기록 중 오류 발생: boom", "after"]


def test_log_folder_created(temp_home, py_child):
    py_child("import plugins.rag.docmill")
    assert (temp_home / ".morvo" / "logs").is_dir()


def test_python_and_native_lines_keep_their_order(py_child):
    out = py_child("""
        import plugins.rag.docmill as d
        for i in range(50):
            print("py", i)
            d.logger.info("native", i)
        """).stdout.splitlines()
    expected = []
    for i in range(50):
        expected += [f"py {i}", f"native {i}"]
    assert [l.split("] INFO: ")[-1] for l in out] == expected


# The logger as its own Python would print a line: one print, flushed, and the
# guard line (printed without flush) for whatever the print raised.
REFERENCE_LOGGER = '''
import time
def reference_info(*messages):
    try:
        print(f"[{time.strftime('%Y-%m-%d %H:%M:%S')}] INFO: " + " ".join(str(m) for m in messages), flush=True)
    except Exception as e:
        print(f"로그 기록 중 오류 발생: {e}")
'''


def test_lines_hold_text_as_python_print_writes_it(py_child):
    # A lone surrogate that no codec takes gives the guard line with Python's
    # own message; a name kept with surrogateescape is written as its bytes by a
    # stream that takes it; the same texts through a capturing text stream stay.
    out = py_child(REFERENCE_LOGGER + """
import contextlib, io, re, sys
import plugins.rag.docmill as d

cp949_name = "보고서.txt".encode("cp949").decode("utf-8", "surrogateescape")
texts = ["a\\ud800b", "\\ud800", "x\\udcffy\\ud800\\ud801", cp949_name, "plain 한글"]

def run(fn, errors):
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding="utf-8", errors=errors, write_through=True)
    with contextlib.redirect_stdout(stream):
        for t in texts:
            fn("msg", t)
    stream.flush()
    return re.sub(rb"\\[[0-9: -]+\\]", b"[TS]", raw.getvalue())

for errors in ("strict", "surrogateescape"):
    assert run(d.logger.info, errors) == run(reference_info, errors), errors
    print(repr(run(d.logger.info, errors)))

captured = io.StringIO()
with contextlib.redirect_stdout(captured):
    d.logger.info("a\\ud800b")
assert captured.getvalue().endswith("] INFO: a\\ud800b\\n"), ascii(captured.getvalue())
""").stdout
    strict, escaped = (ast.literal_eval(line) for line in out.splitlines())
    strict = strict.decode("utf-8")
    assert strict.splitlines()[0] == ("로그 기록 중 오류 발생: 'utf-8' codec can't encode character '\\ud800' "
                                      "in position 33: surrogates not allowed")
    assert strict.splitlines()[-1] == "[TS] INFO: msg plain 한글"
    assert ("[TS] INFO: msg " + "보고서.txt".encode("cp949").decode("utf-8", "surrogateescape")) not in strict
    assert escaped.splitlines()[3] == b"[TS] INFO: msg " + "보고서.txt".encode("cp949")


def test_every_console_line_goes_through_sys_stdout(py_child):
    # A host that replaces sys.stdout (redirect_stdout) gets the logger's lines,
    # the date readers' warnings and the batch progress lines and report; the
    # process's standard output gets none of them.
    proc = py_child("""
import contextlib, io, os, tempfile
import plugins.rag.docmill as d
from plugins.rag.docmill import _core

folder = tempfile.mkdtemp()
open(os.path.join(folder, "notes.png"), "w").close()
captured = io.StringIO()
with contextlib.redirect_stdout(captured):
    d.logger.info("info line")
    d.logger.error("error line")
    d.logger.warning("warning line")
    d.parse_modification_date("not a date")
    code = _core._batch_main(["docmill", folder])
lines = captured.getvalue().splitlines()
print(code, len(lines))
print("\\n".join(lines))
""")
    out = proc.stdout.splitlines()
    assert out[0] == "1 " + str(len(out) - 1)
    body = out[1:]
    assert body[0].endswith("] INFO: info line") and body[1].endswith("] ERROR: error line")
    assert body[2].endswith("] INFO: WARNING: warning line")
    assert body[3].split("] ", 1)[1].startswith("INFO: WARNING: 날짜 파싱 실패: not a date, 오류: "), body
    assert body[-5].endswith("] INFO: ") and body[-4].startswith("Starting folder scan: ")
    assert body[-3].endswith("] INFO: Found 0 documents")
    assert body[-2].endswith("] INFO: No documents found to process")
    assert body[-1] == '{"status": "error", "message": "No documents to process", "logs": []}'
