"""The batch entry over a real document, inside a host that installed its
SIGTERM handler from C: the threads the run leaves behind (the embedding
runtime's helpers) hold SIGTERM back, so one that comes while the entry puts
the host's handler back waits for that handler instead of meeting the
default action on one of those threads."""
import os
import signal
import subprocess
import sys

import pytest

from modeltools import ROOT
from cli.test_batch_cli import TEXT

SIGTERM_IN_SWAP = os.path.join(ROOT, "build", "testlib", "libsigterm_in_swap.so")

# The host's handler counts its calls (tests/ext/sigterm_in_swap.c); armed, a
# SIGTERM comes right after the entry set Python's record back to the default,
# before the host's handler is back. After the run, the threads other than the
# main one that leave SIGTERM open are named.
SIGNALLED_IN_THE_SWAP = r"""
import ctypes, os, signal, sys
host = ctypes.CDLL(None)
assert host.sigterm_in_swap_install_host_handler() == 0
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", int(sys.argv[1]), 0)
host.sigterm_in_swap_arm()
code = _core._batch_main(["docmill"] + sys.argv[2:])
print("result", code, flush=True)
print("host handler calls", host.sigterm_in_swap_host_calls(), flush=True)
open_to_sigterm = []
for task in os.listdir("/proc/self/task"):
    if int(task) == os.getpid():
        continue
    with open("/proc/self/task/%s/status" % task) as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    if not int(fields["SigBlk"], 16) >> (signal.SIGTERM - 1) & 1:
        open_to_sigterm.append(task + " " + fields["Name"])
print("threads open to SIGTERM", sorted(open_to_sigterm), flush=True)
"""


def default_signals():
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


@pytest.mark.skipif(not os.path.exists(SIGTERM_IN_SWAP), reason="the preload libraries are built with the tests "
                    "(build/testlib)")
def test_a_sigterm_while_the_handler_is_put_back_after_a_document_reaches_it(cli, tmp_path):
    # Enough text for several chunks: the embedding runs its parallel
    # regions, and with them the helper threads that outlive the run.
    doc = tmp_path / "docs" / "plan.txt"
    doc.parent.mkdir()
    doc.write_text(TEXT * 40, encoding="utf-8")
    proc = subprocess.run([sys.executable, "-c", SIGNALLED_IN_THE_SWAP, str(cli.redis_port), str(doc)],
                          env=cli.env({"LD_PRELOAD": SIGTERM_IN_SWAP}), cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=300, preexec_fn=default_signals)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    lines = proc.stdout.splitlines()
    assert "result 0" in lines and "host handler calls 1" in lines, (lines[-5:], proc.stderr[-3000:])
    assert "threads open to SIGTERM []" in lines, lines[-3:]
