"""The command-line entries (scripts/report's main, docmill's batch entry) run
inside a host that installed its SIGTERM handler from C after the interpreter
started, which Python's own table does not know of (it still says SIG_DFL):
once the entry returns, a SIGTERM reaches that handler again, and one that
comes while the entry puts it back reaches it too."""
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


# The host's handler counts its calls (tests/ext/sigterm_in_swap.c), and a
# SIGTERM comes right after the entry set Python's record back to the default,
# before the host's handler is back.
SIGNALLED_IN_THE_SWAP = r"""
import ctypes, signal, sys
host = ctypes.CDLL(None)
assert host.sigterm_in_swap_install_host_handler() == 0
host.sigterm_in_swap_arm()
if sys.argv[1] == "report":
    import report_command
    code = report_command.main([sys.argv[2]])
else:
    import plugins.rag.docmill as docmill
    code = docmill._core._batch_main(["docmill"])
print("result", code, flush=True)
print("host handler calls", host.sigterm_in_swap_host_calls(), flush=True)
assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
"""
SIGTERM_IN_SWAP = os.path.join(ROOT, "build", "testlib", "libsigterm_in_swap.so")


def default_signals():
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def run_in_host(tmp_path, script, entry, **extra_env):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE", "HOST_WRITER_SAVE_HOLD")}
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env.update(HOME=str(tmp_path), PYTHONSAFEPATH="1", TMPDIR=str(tmp), DOCMILL_ROOT=ROOT,
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")),
               **extra_env)
    return subprocess.run([sys.executable, "-c", script, entry, PROJECT], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=600, preexec_fn=default_signals)


@pytest.mark.parametrize("entry, code", [("report", 0), ("batch", 1)])
def test_a_c_handler_installed_after_start_up_is_put_back(tmp_path, entry, code):
    proc = run_in_host(tmp_path, IN_A_HOST, entry)
    assert "result %d" % code in proc.stdout.splitlines(), proc.stderr[-3000:]
    assert proc.returncode == signal.SIGTERM, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])


@pytest.mark.skipif(not os.path.exists(SIGTERM_IN_SWAP), reason="the preload libraries are built with the tests "
                    "(build/testlib)")
@pytest.mark.parametrize("entry, code", [("report", 0), ("batch", 1)])
def test_a_sigterm_while_the_handler_is_put_back_reaches_it(tmp_path, entry, code):
    proc = run_in_host(tmp_path, SIGNALLED_IN_THE_SWAP, entry, LD_PRELOAD=SIGTERM_IN_SWAP)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    lines = proc.stdout.splitlines()
    assert "result %d" % code in lines and "host handler calls 1" in lines, (lines[-5:], proc.stderr[-3000:])


# The stand-ins' threads that are still running once the command returned.
STAND_INS_RUNNING = r"""
import threading
print("stand-ins running", sorted(t.name for t in threading.enumerate()
                                  if t.name in ("fake-llm", "rag-service", "web-search-service")), flush=True)
"""


@pytest.mark.skipif(not os.path.exists(SIGTERM_IN_SWAP), reason="the preload libraries are built with the tests "
                    "(build/testlib)")
def test_a_sigterm_in_the_swap_reaches_the_host_while_a_stand_in_is_still_ending(tmp_path):
    # The model stand-in's thread is held at its end, after its server
    # stopped: it is still running while the command puts the handler back.
    held = tmp_path / "stand-in-end"
    held.mkdir()
    proc = run_in_host(tmp_path, SIGNALLED_IN_THE_SWAP + STAND_INS_RUNNING, "report", LD_PRELOAD=SIGTERM_IN_SWAP,
                       FAKE_LLM_END_HOLD=str(held))
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    lines = proc.stdout.splitlines()
    assert "result 0" in lines and "host handler calls 1" in lines, (lines[-5:], proc.stderr[-3000:])
    assert "stand-ins running ['fake-llm']" in lines, lines[-5:]
