"""The command-line entries (scripts/report's main, docmill's batch entry) run
inside a host that installed its SIGTERM handler from C after the interpreter
started, which Python's own table does not know of (it still says SIG_DFL):
once the entry returns, a SIGTERM reaches that handler again."""
import os
import signal
import subprocess
import sys

import pytest

from plancraft.test_report_command_failures import ROOT
from plancraft.test_report_command_stops import PROJECT

# The host's handler is the C library's _exit: a SIGTERM that reaches it ends
# the process with status SIGTERM rather than killing it by the signal.
IN_A_HOST = r"""
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.signal(signal.SIGTERM, ctypes.cast(libc._exit, ctypes.c_void_p).value)
assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
if sys.argv[1] == "report":
    import report_command
    code = report_command.main([sys.argv[2]])
else:
    import plugins.rag.docmill as docmill
    code = docmill._core._batch_main(["docmill"])
print("result", code, flush=True)
os.kill(os.getpid(), signal.SIGTERM)
print("the host's handler was not called", flush=True)
"""


def default_signals():
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


@pytest.mark.parametrize("entry, code", [("report", 0), ("batch", 1)])
def test_a_c_handler_installed_after_start_up_is_put_back(tmp_path, entry, code):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE", "HOST_WRITER_SAVE_HOLD")}
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env.update(HOME=str(tmp_path), PYTHONSAFEPATH="1", TMPDIR=str(tmp), DOCMILL_ROOT=ROOT,
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    proc = subprocess.run([sys.executable, "-c", IN_A_HOST, entry, PROJECT], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=600, preexec_fn=default_signals)
    assert "result %d" % code in proc.stdout.splitlines(), proc.stderr[-3000:]
    assert proc.returncode == signal.SIGTERM, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
