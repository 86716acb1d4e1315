"""A long-lived host runs one job after another: a drawing's folder that a
process killed after the first job left goes at the next job's start, while
one whose drawing still runs (its lock held) stays."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from plancraft.job_doubles import SUMMARY, run
from plancraft.test_report_job_generation import env  # noqa: F401  (the fixture)

# A drawing's folder as a renderer run makes it: "plancraft-draw-<pid>-XXXXXX"
# with its lock file locked for the run's life; the folder's path on the
# first line, then the run waits to be killed.
DRAWING = r"""
import fcntl, os, random, string, sys, time
name = "plancraft-draw-%d-%s" % (os.getpid(), "".join(random.choices(string.ascii_letters + string.digits, k=6)))
folder = os.path.join(sys.argv[1], name)
os.mkdir(folder)
with open(os.path.join(folder, "profile"), "w") as f:
    f.write("the browser's profile")
lock = open(os.path.join(folder, "lock"), "w")
fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
print(folder, flush=True)
time.sleep(600)
"""


@pytest.fixture
def tmp(monkeypatch):
    """The host's temporary folder, of a short name so drawings' folders go in it."""
    folder = tempfile.mkdtemp(prefix="draw-", dir="/tmp")
    monkeypatch.setenv("TMPDIR", folder)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def drawing(tmp):
    proc = subprocess.Popen([sys.executable, "-c", DRAWING, tmp], stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def test_a_folder_a_killed_drawing_left_after_the_first_job_goes_with_the_next(env, tmp):  # noqa: F811
    assert run(env.make().create_business_plan(SUMMARY, str(env.out)))["success"]
    killed, left = drawing(tmp)
    live, running = drawing(tmp)
    try:
        killed.send_signal(signal.SIGKILL)
        killed.wait(timeout=60)
        assert os.path.isdir(left) and os.path.isdir(running)
        assert run(env.make().create_business_plan(SUMMARY, str(env.out)))["success"]
        assert not os.path.exists(left)
        assert os.path.isfile(os.path.join(running, "profile"))
    finally:
        for proc in (killed, live):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
