"""The signal masks scripts/report leaves: the threads the report module's
import starts (the BLAS library's workers, started as numpy loads) hold
SIGTERM back, so one that comes while the command puts the handler back
waits for it; but a program started meanwhile (fc-list, which matplotlib
runs to build its font cache) starts with the command's own mask and can be
ended by SIGTERM."""
import os
import shutil
import signal

import pytest

from plancraft.test_sigterm_c_handler import run_in_host

# The fc-list that matplotlib runs: it notes its signal mask, then runs the
# real one from the rest of PATH. Python keeps the mask it was started with
# (the shell would clear it).
FC_LIST = r"""#!/usr/bin/python3
import os, sys
with open(os.environ["FC_LIST_MASKS"], "a") as log, open("/proc/self/status") as status:
    log.write(next(line for line in status if line.startswith("SigBlk:")).split()[1] + "\n")
here = os.path.dirname(os.path.abspath(__file__))
os.environ["PATH"] = os.pathsep.join(p for p in os.environ["PATH"].split(os.pathsep) if os.path.abspath(p) != here)
os.execvp("fc-list", ["fc-list"] + sys.argv[1:])
"""

# The command's main, then the threads other than the main one, each with
# whether it holds SIGTERM back.
THREADS_AFTER_MAIN = r"""
import os, signal, sys
import report_command
code = report_command.main([sys.argv[2]])
print("result", code, flush=True)
for task in os.listdir("/proc/self/task"):
    if int(task) != os.getpid():
        with open("/proc/self/task/%s/status" % task) as f:
            held = next(line for line in f if line.startswith("SigBlk:")).split()[1]
        print("thread", task, "holds SIGTERM" if int(held, 16) >> (signal.SIGTERM - 1) & 1 else "open", flush=True)
"""


def sigterm_held(mask):
    return bool(int(mask, 16) >> (signal.SIGTERM - 1) & 1)


@pytest.mark.skipif(not shutil.which("fc-list"), reason="no fc-list: matplotlib builds its font cache without it")
def test_programs_of_the_import_start_with_sigterm_open_and_its_threads_hold_it(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "fc-list").write_text(FC_LIST)
    (bin_dir / "fc-list").chmod(0o755)
    masks = tmp_path / "fc-list-masks"
    # A fresh matplotlib folder: no font cache, so the import runs fc-list.
    proc = run_in_host(tmp_path, THREADS_AFTER_MAIN, "report", MPLCONFIGDIR=str(tmp_path / "mpl"),
                       FC_LIST_MASKS=str(masks), PATH=str(bin_dir) + os.pathsep + os.environ.get("PATH", "/usr/bin"))
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and "result 0" in lines, (proc.returncode, lines[-5:], proc.stderr[-3000:])
    assert masks.exists(), "matplotlib ran no fc-list: " + proc.stderr[-3000:]
    started = masks.read_text().split()
    assert started and not any(sigterm_held(m) for m in started), started
    threads = [line for line in lines if line.startswith("thread ")]
    assert not [t for t in threads if not t.endswith("holds SIGTERM")], threads
