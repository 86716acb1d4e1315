"""scripts/report's runner (host/services/report_command.py) against a model
server that is down, answers badly or stalls: the exit status, the lines it
prints and no document path unless the report is whole; Ctrl+C during a
stall; two reports at once."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from fake_llm import FakeLLM

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
COMMAND = os.path.join(ROOT, "host", "services", "report_command.py")
TEMPLATES = os.path.join(ROOT, "services", "report", "templates", "simple_templates.json")
NOT_DONE = ("✅ 모든 섹션 생성 완료", "✅ 문서 저장 완료")


def subsection_names():
    with open(TEMPLATES, encoding="utf-8") as f:
        templates = json.load(f)
    return [s + "/" + sub for s, subs in templates.items() if s != "_metadata" and isinstance(subs, dict)
            for sub in subs]


def start(home, project, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS")}
    env.update(HOME=str(home), PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    env.update(settings)
    # Sent Ctrl+C, the command must not have inherited SIGINT ignored (a background job's).
    return subprocess.Popen([sys.executable, COMMAND, project], cwd=str(home), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def finish(proc, timeout=600):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def assert_failed(code, out, err, home, failed, not_done=NOT_DONE):
    assert code == 1, err[-3000:]
    for line in not_done:
        assert line not in out, line
    reports = os.path.join(str(home), ".morvo", "reports")
    assert reports not in out and not out.rstrip().endswith((".pdf", ".hwpx", ".docx", ".pptx"))
    # In the order the subsections ran, which parallel groups change.
    named = [line for line in err.splitlines() if line.startswith("생성하지 못한 하위섹션 ")]
    assert len(named) == 1 and named[0].startswith("생성하지 못한 하위섹션 %d개: " % len(failed))
    assert sorted(named[0].split(": ", 1)[1].split(", ")) == sorted(failed)
    assert "Address already in use" not in err


@pytest.fixture
def llm():
    with FakeLLM() as server:
        yield server


@pytest.mark.parametrize("mode", ["down", "prose", "empty", "broken", "status500", "down-parallel"])
def test_a_failing_model_is_a_failed_command(tmp_path, llm, mode):
    settings = {"DOCUMENT_LLM_URL": llm.url}
    if mode.startswith("down"):
        settings["DOCUMENT_LLM_URL"] = "http://127.0.0.1:%d" % free_port()
    if mode.endswith("parallel"):
        settings["ENABLE_PARALLEL_PROCESSING"] = "true"
    llm.default_answer = '{"content": "본문입니다", "title": "제목"}'
    if mode == "prose":
        llm.default_answer = "죄송합니다. 지금은 답을 드릴 수 없습니다."
    elif mode == "empty":
        llm.shape = "empty"
    elif mode == "broken":
        llm.shape = "truncated"
    elif mode == "status500":
        llm.fail_status = 500
    code, out, err = finish(start(tmp_path, "그린팜 매니저", **settings))
    assert_failed(code, out, err, tmp_path, subsection_names(), NOT_DONE + ("✅ 경쟁사 분석 완료",))
    assert "보고서를 만들지 못했습니다: 파일 생성에 실패했습니다." in err
    assert "\n⚠️ 하위섹션 8개 생성 실패: " in out
    folder = tmp_path / ".morvo" / "reports" / "그린팜_매니저"
    assert not folder.exists() or not [n for n in os.listdir(str(folder)) if not n.endswith(".json")]


def test_one_failed_subsection_leaves_the_report_unfinished(tmp_path, llm):
    sys.path.insert(0, os.path.dirname(COMMAND))
    try:
        import report_command
    finally:
        sys.path.remove(os.path.dirname(COMMAND))
    _, rules, default = report_command.canned_rules("그린팜 매니저")
    # The first subsection of the market analysis gets a broken answer.
    market = subsection_names()[2]
    llm.rules = [("현재 작성할 섹션:\n" + market + "\n", '{"content": "끊긴')] + rules
    llm.default_answer = default
    code, out, err = finish(start(tmp_path, "그린팜 매니저", DOCUMENT_LLM_URL=llm.url))
    assert_failed(code, out, err, tmp_path, [subsection_names()[2]])
    assert "보고서가 완성되지 않았습니다" in err
    assert "⚠️ 불완전한 문서 저장 (그린팜_매니저_" in out and ".pdf, 하위섹션 1개 누락)\n" in out


class Lines:
    """Reads a stream's lines on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line)

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in self.lines):
                return True
            time.sleep(0.05)
        return False


def test_ctrl_c_during_a_stall_ends_the_command_at_once(tmp_path, llm):
    llm.hold_replies()
    try:
        proc = start(tmp_path, "그린팜 매니저", DOCUMENT_LLM_URL=llm.url)
        out, err = Lines(proc.stdout), Lines(proc.stderr)
        assert llm.wait_arrived(1, timeout=120)
        # A long wait says what it waits for.
        assert out.wait_for("⏳ 언어 모델 응답 대기 중... ", timeout=60), "".join(err.lines)[-3000:]
        arrived = llm.arrived
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        proc.wait(timeout=60)
        took = time.monotonic() - sent
        time.sleep(1.5)
        assert llm.arrived == arrived
        assert took < 20, took  # not the held reply's wait (the client's 60 s)
        assert proc.returncode == 1
        out.thread.join(5)
        text = "".join(out.lines)
        assert "Ctrl+C가 감지되었습니다" in text
        assert "127.0.0.1:%d" % llm.port in [line for line in out.lines if "⏳" in line][0]
    finally:
        llm.release()


def test_two_reports_at_once(tmp_path):
    runs = [start(tmp_path, name) for name in ("그린팜 매니저", "스마트 양식장")]
    results = [finish(proc) for proc in runs]
    for (code, out, err), folder in zip(results, ("그린팜_매니저", "스마트_양식장")):
        assert code == 0, err[-3000:]
        path = out.splitlines()[-1]
        assert path.startswith(str(tmp_path / ".morvo" / "reports" / folder)) and os.path.getsize(path) > 0
        assert "Address already in use" not in err
