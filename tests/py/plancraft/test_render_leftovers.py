"""Mermaid drawings with the real renderer, each in a process of its own: the
browser's profile goes with the drawing, and one that a killed process left
in the temporary folder goes with the next process's drawing or report job."""
import glob
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from plancraft.test_report_command_failures import ROOT
from plancraft.test_report_command_stops import wait_until
from plancraft.test_report_saves_at_once import finished
from plancraft.test_report_saves_at_once import start as start_report

pytestmark = pytest.mark.skipif(shutil.which("mmdc") is None, reason="the Mermaid renderer is installed by scripts/setup")

DRAW = r"""
import logging, sys
import services.report.plancraft as plancraft
g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
g.logger = logging.getLogger("draw")
code = "sequenceDiagram\n    participant 사용자\n    participant 서버\n    사용자->>서버: 보고서 요청\n"
print(g.create_mermaid_diagram(mermaid_code=code, output_path=sys.argv[1], diagram_type="sequence"), flush=True)
"""


def start(tmp_path, tmp, out):
    conf = tmp_path / "deployment.conf"
    conf.write_text("")
    env = dict(os.environ, HOME=str(tmp_path), TMPDIR=str(tmp), PYTHONSAFEPATH="1",
               PLANCRAFT_DEPLOYMENT_CONF=str(conf),
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host")))
    return subprocess.Popen([sys.executable, "-c", DRAW, str(out)], env=env, cwd=str(tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))


def profiles(tmp):
    return glob.glob(os.path.join(str(tmp), "**", "puppeteer_dev_chrome_profile-*"), recursive=True)


def drawn(proc, out):
    stdout, stderr = proc.communicate(timeout=300)
    assert proc.returncode == 0 and stdout.splitlines()[-1] == str(out), stderr[-3000:]
    assert os.path.getsize(out) > 0


@pytest.fixture
def tmp():
    """A temporary folder of a short name: the browser's socket under it must fit a socket address."""
    folder = tempfile.mkdtemp(prefix="draw-", dir="/tmp")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


def test_a_drawing_leaves_nothing_in_the_temporary_folder(tmp_path, tmp):
    out = tmp_path / "cache" / "03-01-흐름-sequence-1.png"
    drawn(start(tmp_path, tmp, out), out)
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("next_run", ["drawing", "report"])
def test_the_profile_of_a_killed_drawing_goes_with_the_next_run(tmp_path, tmp, next_run):
    out = tmp_path / "cache" / "03-01-흐름-sequence-1.png"
    proc = start(tmp_path, tmp, out)
    try:
        assert wait_until(lambda: profiles(tmp), 120, proc), proc.communicate()[1][-3000:]
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert profiles(tmp)
    if next_run == "drawing":
        drawn(start(tmp_path, tmp, out), out)
        assert os.listdir(tmp) == []
    else:
        assert os.path.isfile(finished(start_report(tmp_path, "pdf", TMPDIR=str(tmp))))
    assert profiles(tmp) == [] and glob.glob(os.path.join(str(tmp), "plancraft-draw-*")) == []
