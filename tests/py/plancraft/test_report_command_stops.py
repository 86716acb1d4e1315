"""A report stopped while its document is built (Ctrl+C on scripts/report's
runner, or the caller cancelling create_business_plan): it ends as a stop
during a model call ends it, and nothing it had not finished is announced
or left under the document's name; a document announced saved stays and
has its entry in the output records, whatever comes after it. The output
record of an incomplete document names the subsections it lacks."""
import asyncio
import glob
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
from fake_llm import FakeLLM

import utils
from plancraft.job_doubles import SUMMARY, run
from plancraft.test_report_command_failures import COMMAND, ROOT, Lines, finish, subsection_names
from plancraft.test_report_job_failures import failed_entries
from plancraft.test_report_job_generation import OUTPUT_KEYS, env  # noqa: F401

PROJECT = "그린팜 매니저"


def start_report(home, output_format, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE", "HOST_WRITER_SAVE_HOLD",
                        "DOCUMENT_CONVERTER_HOLD")}
    env.update(HOME=str(home), PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    env.update(settings)
    # Sent Ctrl+C, the command must not have inherited SIGINT ignored (a background job's).
    return subprocess.Popen([sys.executable, COMMAND, PROJECT, "--format", output_format], cwd=str(home), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def report_folder(home):
    return os.path.join(str(home), ".morvo", "reports", "그린팜_매니저")


@pytest.mark.parametrize("output_format, settings", [
    ("pdf", {}),
    ("docx", {}),
    ("docx", {"ENABLE_PARALLEL_PROCESSING": "true"}),
])
def test_ctrl_c_while_the_document_is_built_ends_the_command(tmp_path, output_format, settings):
    # Every picture of the build waits a second, so the signal lands inside it.
    proc = start_report(tmp_path, output_format, HOST_WRITER_IMAGE_PAUSE="1", **settings)
    out, err = Lines(proc.stdout), Lines(proc.stderr)
    try:
        assert out.wait_for("📄 최종 문서 생성 중", timeout=300), "".join(err.lines)[-3000:]
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    out.thread.join(5)
    err.thread.join(5)
    text = "".join(out.lines)
    # As a Ctrl+C during a model call ends it.
    assert proc.returncode == 1, "".join(err.lines)[-3000:]
    assert "Ctrl+C가 감지되었습니다" in text
    after = text.split("📄 최종 문서 생성 중", 1)[1]
    assert "저장 완료" not in after and "불완전한 문서 저장" not in after
    assert report_folder(tmp_path) not in text
    # Neither the document nor a piece of it under any name, nor previews.
    folder = report_folder(tmp_path)
    left = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    assert [n for n in left if not n.endswith(".json")] == []


@pytest.fixture
def llm():
    with FakeLLM() as server:
        yield server


def canned(llm, failing=()):
    sys.path.insert(0, os.path.dirname(COMMAND))
    try:
        import report_command
    finally:
        sys.path.remove(os.path.dirname(COMMAND))
    _, rules, default = report_command.canned_rules(PROJECT)
    broken = [("현재 작성할 섹션:\n" + name + "\n", '{"content": "끊긴') for name in failing]
    llm.rules = broken + rules
    llm.default_answer = default


@pytest.mark.parametrize("failing", [[2], [2, 5], []])
def test_the_output_record_names_the_subsections_a_document_lacks(tmp_path, llm, failing):
    names = [subsection_names()[i] for i in failing]
    canned(llm, names)
    code, _, err = finish(start_report(tmp_path, "pdf", DOCUMENT_LLM_URL=llm.url))
    assert code == (1 if names else 0), err[-3000:]
    # The copy beside the document and the project cache's record alike.
    records = glob.glob(os.path.join(str(tmp_path), ".morvo", "**", "000_metadata.json"), recursive=True)
    assert len(records) == 2
    for record in records:
        with open(record, encoding="utf-8") as f:
            entry = json.load(f)["outputs"][-1]
        assert list(entry)[:6] == ["file_path", "format", "created_at", "file_size", "sections_count",
                                   "total_subsections"]
        assert entry["total_subsections"] == 8
        if not names:
            assert "failed_subsections" not in entry
            continue
        missing = entry["failed_subsections"]
        assert ["%s/%s" % (m["section"], m["subsection"]) for m in missing] == names
        assert all(m["error"] for m in missing)


class HeldWriter(utils.PDFDocument):
    """The host's PDF writer, holding the build at its first heading until
    the test lets it go on."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.building = threading.Event()
        self.go_on = threading.Event()

    def add_heading(self, *args, **kwargs):
        self.building.set()
        self.go_on.wait(120)
        return super().__getattr__("add_heading")(*args, **kwargs)


def test_a_job_cancelled_while_its_document_is_built_saves_nothing(env, capsys):  # noqa: F811
    g = env.make()
    g.doc = HeldWriter()

    async def cancel_in_the_build():
        job = asyncio.ensure_future(g.create_business_plan(SUMMARY, str(env.out), timestamp="20240101_090000"))
        assert await asyncio.get_running_loop().run_in_executor(None, g.doc.building.wait, 120)
        job.cancel()
        # The cancellation reaches the job through the loop before the build goes on.
        for _ in range(20):
            await asyncio.sleep(0)
        await asyncio.sleep(0.2)
        g.doc.go_on.set()
        return await job

    result = asyncio.run(cancel_in_the_build())
    assert result["success"] is False
    assert "save" not in [name for name, _, _ in g.doc.calls]
    assert not [n for n in os.listdir(env.out) if n.endswith(".pdf")]
    assert "저장 완료" not in capsys.readouterr().out
    # A stop is no failure of the build.
    assert not [m for lv, m in env.log.lines if lv == "error"]


@pytest.mark.parametrize("fail", [[], [("2. 시장", "2.2 고객")]])
def test_the_job_records_the_subsections_its_document_lacks(env, fail):  # noqa: F811
    g = env.make(fail=fail, real_writer=False)
    result = run(g.create_business_plan(SUMMARY, str(env.out)))
    for folder in (env.out, result["cache_dir"]):
        with open(os.path.join(str(folder), "000_metadata.json"), encoding="utf-8") as f:
            entry = json.load(f)["outputs"][-1]
        if fail:
            assert entry["failed_subsections"] == result["failed_subsections"] == failed_entries(fail)
        else:
            assert "failed_subsections" not in entry


def wait_until(condition, timeout, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end and (proc is None or proc.poll() is None):
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def documents_in(folder):
    """The files of a report folder under a name of their own: no record, no
    temporary name."""
    if not os.path.isdir(folder):
        return []
    names = [n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))]
    assert [n for n in names if n.startswith(".")] == []
    return sorted(n for n in names if not n.endswith(".json"))


def recorded_paths(record):
    with open(record, encoding="utf-8") as f:
        outputs = json.load(f)["outputs"]
    # Stopped before any page image was made: the entry as a job without previews writes it.
    assert [list(o) for o in outputs] == [OUTPUT_KEYS] * len(outputs)
    return [o["file_path"] for o in outputs]


@pytest.mark.parametrize("output_format, hold, kept", [
    ("docx", "DOCUMENT_CONVERTER_HOLD", True),  # in the previews, after the save line
    ("pptx", "DOCUMENT_CONVERTER_HOLD", True),
    ("pdf", "HOST_WRITER_SAVE_HOLD", False),  # inside the writer's save
])
def test_ctrl_c_after_the_build_leaves_only_recorded_documents(tmp_path, output_format, hold, kept):
    holds = tmp_path / "hold"
    holds.mkdir()
    proc = start_report(tmp_path, output_format, **{hold: str(holds)})
    out, err = Lines(proc.stdout), Lines(proc.stderr)
    try:
        assert wait_until((holds / "held").exists, 300, proc), "".join(err.lines)[-3000:]
        proc.send_signal(signal.SIGINT)
        assert out.wait_for("Ctrl+C가 감지되었습니다", timeout=60)
        # The held step goes on only once the stop was taken.
        (holds / "go").touch()
        proc.wait(timeout=300)
    finally:
        (holds / "go").touch()
        if proc.poll() is None:
            proc.kill()
    out.thread.join(5)
    err.thread.join(5)
    text = "".join(out.lines)
    assert proc.returncode == 1, "".join(err.lines)[-3000:]
    announced = re.findall(r"✅ 문서 저장 완료: (\S+)\n", text)
    assert len(announced) == (1 if kept else 0) and "불완전한 문서 저장" not in text
    folder = report_folder(tmp_path)
    assert documents_in(folder) == announced
    # The copy beside the documents and the project cache's record alike.
    records = glob.glob(os.path.join(str(tmp_path), ".morvo", "**", "000_metadata.json"), recursive=True)
    assert len(records) == (2 if kept else 1)
    for record in records:
        assert recorded_paths(record) == [os.path.join(folder, n) for n in announced]
    # The previews it had begun leave nothing behind.
    preview = os.path.join(folder, "preview")
    assert not os.path.isdir(preview) or os.listdir(preview) == []


class HeldConverter:
    """The office converter's double: each PDF conversion waits until the test
    lets it go on; one page image per document."""

    def __init__(self):
        self.held, self.go = threading.Event(), threading.Event()
        self.calls = []

    def convert_to_pdf(self, document, folder):
        self.calls.append("convert_to_pdf")
        self.held.set()
        self.go.wait(120)
        path = os.path.join(folder, "intermediate.pdf")
        Path(path).write_bytes(b"%PDF")
        return path

    def _convert_pdf_to_images(self, pdf, folder, dpi=150):
        self.calls.append("_convert_pdf_to_images")
        page = os.path.join(folder, "page-1.png")
        Path(page).write_bytes(b"png")
        return [page]


def cancelled_while_held(job, held, let_go):
    """The job run on a loop, cancelled once `held()` (asked off the loop)
    answers true; the held step let go once the cancellation reached the job."""
    async def main():
        task = asyncio.ensure_future(job)
        assert await asyncio.get_running_loop().run_in_executor(None, held)
        task.cancel()
        # The cancellation reaches the job's coroutine on the loop's next turns.
        for _ in range(5):
            await asyncio.sleep(0)
        let_go()
        return await task
    return asyncio.run(main())


@pytest.mark.parametrize("fmt", ["docx", "pptx"])
def test_a_job_cancelled_in_its_previews_keeps_its_document_recorded(env, monkeypatch, capsys, fmt):  # noqa: F811
    converter = HeldConverter()
    monkeypatch.setitem(sys.modules, "document_converter", types.SimpleNamespace(get_converter=lambda: converter))
    g = env.make(real_writer=False)
    g.output_format = fmt
    result = cancelled_while_held(
        g.create_business_plan(SUMMARY, str(env.out), output_format=fmt, timestamp="20240101_090000"),
        lambda: converter.held.wait(120), converter.go.set)
    assert converter.calls == ["convert_to_pdf"]  # stopped before the page images
    path = str(env.out / ("스마트팜_20240101_090000." + fmt))
    assert "✅ 문서 저장 완료: 스마트팜_20240101_090000." + fmt in capsys.readouterr().out
    assert result["success"] is True and result["file_path"] == path
    assert documents_in(str(env.out)) == [os.path.basename(path)]
    for folder in (env.out, result["cache_dir"]):
        assert recorded_paths(os.path.join(str(folder), "000_metadata.json")) == [path]
    # The preview folder it made for the pages goes with the intermediate PDF.
    assert not (env.out / "preview").exists()


def test_a_job_cancelled_in_its_companion_pdf_leaves_neither_file(env, tmp_path, monkeypatch, capsys):  # noqa: F811
    holds = tmp_path / "hold"
    holds.mkdir()
    monkeypatch.setenv("HOST_WRITER_SAVE_HOLD", str(holds))
    g = env.make()
    g.output_format = "hwpx"
    g.doc = utils.HWPDocument()
    g.secondary_doc = utils.PDFDocument()
    result = cancelled_while_held(
        g.create_business_plan(SUMMARY, str(env.out), output_format="hwpx", timestamp="20240101_090000"),
        lambda: wait_until((holds / "held").exists, 120), (holds / "go").touch)
    assert g.secondary_doc.calls[-1][0] == "save"  # stopped inside the companion's save
    assert result["success"] is False
    assert "저장 완료" not in capsys.readouterr().out
    assert documents_in(str(env.out)) == []
    for record in glob.glob(os.path.join(str(tmp_path), "**", "000_metadata.json"), recursive=True):
        assert recorded_paths(record) == []
    assert not [m for lv, m in env.log.lines if lv == "error"]
