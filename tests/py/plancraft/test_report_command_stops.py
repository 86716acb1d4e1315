"""A report stopped while its document is built (Ctrl+C on scripts/report's
runner, or the caller cancelling create_business_plan): it ends as a stop
during a model call ends it, and nothing it had not finished is announced
or left under the document's name. The output record of an incomplete
document names the subsections it lacks."""
import asyncio
import glob
import json
import os
import signal
import subprocess
import sys
import threading

import pytest
from fake_llm import FakeLLM

import utils
from plancraft.job_doubles import SUMMARY, run
from plancraft.test_report_command_failures import COMMAND, ROOT, Lines, finish, subsection_names
from plancraft.test_report_job_failures import failed_entries
from plancraft.test_report_job_generation import env  # noqa: F401

PROJECT = "그린팜 매니저"


def start_report(home, output_format, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE")}
    env.update(HOME=str(home), PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    env.update(settings)
    return subprocess.Popen([sys.executable, COMMAND, PROJECT, "--format", output_format], cwd=str(home), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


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
