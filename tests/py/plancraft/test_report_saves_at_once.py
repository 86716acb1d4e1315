"""Report jobs of one project in processes of their own (report_run.py, as
scripts/report runs them): two at once share the project's cache folder and
both save whole documents; a job killed during its save, or between the
save and its record, leaves no file under a document's name that is not
whole, and the next job into the folder removes what it left and records
the documents it placed."""
import glob
import json
import os
import signal
import subprocess
import sys
import zipfile

import pytest

from plancraft.test_report_command_failures import ROOT
from plancraft.test_report_command_stops import wait_until

PROJECT = "그린팜 매니저"
RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_run.py")
HOLDS = ("HOST_CHART_HOLD", "HOST_WRITER_SAVE_HOLD", "HOST_HWPX_WRITE_HOLD", "REPORT_RUN_HOLD",
         "HOST_WRITER_IMAGE_PAUSE", "DOCUMENT_CONVERTER_HOLD", "DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT",
         "ENABLE_PARALLEL_PROCESSING", "MAX_CONCURRENT_SECTIONS")


def start(home, fmt, *options, **settings):
    env = {k: v for k, v in os.environ.items() if k not in HOLDS}
    env.update(HOME=str(home), PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    env.update(settings)
    # The signals this test sends keep their default disposition in the job.
    return subprocess.Popen([sys.executable, RUN, PROJECT, fmt, *options], cwd=str(home), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGTERM,
                                                                                             signal.SIGINT)])


def finished(proc, timeout=600):
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err[-3000:]
    return out.splitlines()[-1]


def report_folder(home):
    return os.path.join(str(home), ".morvo", "reports", "그린팜_매니저")


def cache_folders(home):
    return glob.glob(os.path.join(str(home), ".morvo", "cache", "report", "*"))


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def whole(path):
    """A document that its readers open."""
    if path.endswith(".pdf"):
        return subprocess.run(["pdftotext", path, "-"], capture_output=True, timeout=120).returncode == 0
    with zipfile.ZipFile(path) as z:
        return z.testzip() is None and "Contents/content.hpf" in z.namelist()


def documents(folder, fmt):
    """The report documents of `fmt` in the folder (an HWPX report's companion
    PDF is no report of its own)."""
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if n.endswith("." + fmt) and not n.startswith("."))


def recorded(record):
    with open(record, encoding="utf-8") as f:
        return [o["file_path"] for o in json.load(f)["outputs"]]


def records(home):
    """The folder's record beside the documents, then the project's in its cache."""
    return [os.path.join(report_folder(home), "000_metadata.json")] + [
        os.path.join(c, "000_metadata.json") for c in cache_folders(home)]


@pytest.mark.parametrize("fmt", ["pdf", "hwpx"])
def test_a_report_started_while_another_draws_its_charts(tmp_path, fmt):
    holds = tmp_path / "hold"
    holds.mkdir()
    first = start(tmp_path, fmt, HOST_CHART_HOLD=str(holds))
    try:
        assert wait_until((holds / "held").exists, 300, first), first.communicate()[1][-3000:]
        # The second run's model answers another chart, drawn to the same
        # cache file while the first is half way through its own.
        second = finished(start(tmp_path, fmt, "--retitle", "다시 그린 매출 계획"))
        (holds / "go").touch()
        first_path = finished(first)
    finally:
        (holds / "go").touch()
        if first.poll() is None:
            first.kill()
            first.wait()
    folder = report_folder(tmp_path)
    assert sorted([first_path, second]) == documents(folder, fmt)
    assert all(whole(p) for p in documents(folder, fmt))
    for record in records(tmp_path):
        assert sorted(recorded(record)) == sorted([first_path, second])
    for cache in cache_folders(tmp_path):
        assert hidden(cache) == []


@pytest.mark.parametrize("fmt, held, stop", [
    ("pdf", "save", signal.SIGKILL),  # inside the writer's save
    ("pdf", "save", signal.SIGTERM),
    ("hwpx", "save", signal.SIGKILL),  # inside the companion's save
    ("hwpx", "save", signal.SIGTERM),
    ("hwpx", "write", signal.SIGKILL),  # the report's package half written by its writer
    ("hwpx", "companion placed", signal.SIGKILL),  # both files named, the save not yet returned
    ("pdf", "announced", signal.SIGKILL),  # the save returned, the saved line being printed
])
def test_a_job_stopped_in_its_save_leaves_whole_documents_that_the_next_records(tmp_path, fmt, held, stop):
    holds = tmp_path / "hold"
    holds.mkdir()
    options, settings = [], {"REPORT_RUN_HOLD": str(holds)}
    if held == "save":
        settings = {"HOST_WRITER_SAVE_HOLD": str(holds)}
    elif held == "write":
        settings = {"HOST_HWPX_WRITE_HOLD": str(holds)}
    elif held == "companion placed":
        options = ["--hold-log", "Companion PDF 저장 완료"]
    else:
        options = ["--hold-print", "✅ 문서 저장 완료"]
    proc = start(tmp_path, fmt, *options, **settings)
    try:
        assert wait_until((holds / "held").exists, 300, proc), proc.communicate()[1][-3000:]
        proc.send_signal(stop)
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    proc.communicate()
    assert proc.returncode == -stop
    folder = report_folder(tmp_path)
    # Under a document's name only whole documents, whatever the signal cut.
    left = [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith((".pdf", ".hwpx"))
            and not n.startswith(".")]
    assert all(whole(p) for p in left), left

    # The next job into the folder: what the stopped one left is gone, and
    # every report document there is recorded in both records.
    (holds / "go").touch()
    latest = finished(start(tmp_path, fmt))
    assert hidden(folder) == []
    kept = documents(folder, fmt)
    assert latest in kept and len(kept) == (1 if held in ("save", "write") else 2)
    assert all(whole(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith((".pdf", ".hwpx")))
    for record in records(tmp_path):
        assert sorted(recorded(record)) == kept
