"""scripts/report's runner stopped as a service manager stops a job: SIGTERM
is taken as Ctrl+C is (the interrupt report naming SIGTERM, the step under
way let finish, nothing announced that is not whole, status 143) until the
command's last step, a section's model call included, and SIGKILL ends it at
once. Run inside a host whose SIGTERM handler came from C, the command
returns its result and leaves that handler as it found it. Either way no process of the run outlives it, and what its previews
had begun (the office converter's folder, the preview folder, the deck the
template build wrote into the project's cache) is gone once the command or,
after a kill, the next run has ended."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

from pathlib import Path

import pytest
from fake_llm import FakeLLM

import report_command
from plancraft.test_report_command_failures import COMMAND, ROOT, Lines
from plancraft.test_report_command_stops import PROJECT, documents_in, report_folder, wait_until

PDF = os.path.join(ROOT, "tests", "py", "extract", "fixtures", "two_pages.pdf")

# The office suite's launcher: like the real one it forks the suite's own
# process and waits for it. With $FAKE_OFFICE_HELD set it notes both process
# ids there once it runs and waits until $FAKE_OFFICE_HELD.go appears; then
# (or at once) it writes its PDF, a copy of $FAKE_OFFICE_PDF.
OFFICE_SUITE = r"""#!/bin/sh
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input")
sleep 600 &
worker=$!
if [ -n "$FAKE_OFFICE_HELD" ]; then
  echo "$$ $worker" > "$FAKE_OFFICE_HELD.new" && mv "$FAKE_OFFICE_HELD.new" "$FAKE_OFFICE_HELD"
  while [ ! -e "$FAKE_OFFICE_HELD.go" ]; do sleep 0.05; done
fi
kill $worker
cp "$FAKE_OFFICE_PDF" "$outdir/${name%.*}.pdf"
"""


def default_signals():
    # The command must get the signals the test sends, whatever the test runner ignores.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


class Run:
    """One scripts/report run in `home`, with the office suite stand-in first on
    PATH, a temporary folder of its own and a mark in the environment of
    every process it starts."""

    def __init__(self, home, tmp, output_format, **settings):
        self.home, self.tmp = home, tmp
        bin_dir = home / "bin"
        if not bin_dir.exists():
            bin_dir.mkdir()
            (bin_dir / "soffice").write_text(OFFICE_SUITE)
            (bin_dir / "soffice").chmod(0o755)
        self.mark = uuid.uuid4().hex
        env = {k: v for k, v in os.environ.items()
               if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                            "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE", "HOST_WRITER_SAVE_HOLD",
                            "DOCUMENT_CONVERTER_HOLD", "FAKE_OFFICE_HELD")}
        env.update(HOME=str(home), PYTHONSAFEPATH="1", TMPDIR=str(self.tmp), REPORT_RUN_MARK=self.mark,
                   PATH=str(bin_dir) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), FAKE_OFFICE_PDF=PDF,
                   PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
        env.update(settings)
        self.proc = subprocess.Popen([sys.executable, COMMAND, PROJECT, "--format", output_format], cwd=str(home),
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=default_signals)
        self.out, self.err = Lines(self.proc.stdout), Lines(self.proc.stderr)

    def wait(self, timeout=600):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.out.thread.join(5)
            self.err.thread.join(5)
        return self.proc.returncode

    def text(self):
        return "".join(self.out.lines)

    def errors(self):
        return "".join(self.err.lines)[-3000:]

    def processes(self):
        """The processes still running with this run's mark."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    marked = ("REPORT_RUN_MARK=" + self.mark).encode() in f.read().split(b"\0")
            except OSError:
                continue
            if marked:
                found.append(int(pid))
        return found

    def end_processes(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def tmp():
    """A temporary folder for the run, short enough for the socket paths the
    diagram renderer's browser makes there."""
    folder = tempfile.mkdtemp(prefix="rt-", dir="/tmp")
    yield Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


def converter_folders(run):
    return sorted(glob.glob(os.path.join(str(run.tmp), "converter-*")))


def decks_in_the_cache(home):
    reports = os.path.join(str(home), ".morvo", "reports")
    return [p for p in glob.glob(os.path.join(str(home), ".morvo", "**", "*.pptx"), recursive=True)
            if not p.startswith(reports + os.sep)]


def preview_names(home):
    preview = os.path.join(report_folder(home), "preview")
    return sorted(os.listdir(preview)) if os.path.isdir(preview) else None


@pytest.mark.parametrize("output_format", ["pdf", "docx"])
def test_sigterm_while_the_document_is_built_ends_the_command_as_ctrl_c(tmp_path, tmp, output_format):
    # Every picture of the build waits a second, so the signal lands inside it.
    run = Run(tmp_path, tmp, output_format, HOST_WRITER_IMAGE_PAUSE="1")
    try:
        assert run.out.wait_for("📄 최종 문서 생성 중", timeout=300), run.errors()
        run.proc.send_signal(signal.SIGTERM)
        code = run.wait(timeout=120)
    finally:
        run.end_processes()
    text = run.text()
    assert code == 128 + signal.SIGTERM, run.errors()
    assert "SIGTERM이 감지되었습니다" in text and "작업 중단 시점의 통계" in text + "".join(run.err.lines)
    assert "Ctrl+C" not in text
    after = text.split("📄 최종 문서 생성 중", 1)[1]
    assert "저장 완료" not in after and "불완전한 문서 저장" not in after
    assert report_folder(tmp_path) not in text
    assert documents_in(report_folder(tmp_path)) == []


@pytest.mark.parametrize("output_format", ["docx", "pptx"])
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_command_ended_in_its_previews_leaves_nothing_of_them(tmp_path, tmp, output_format, stop):
    held = tmp_path / "office-held"
    run = Run(tmp_path, tmp, output_format, FAKE_OFFICE_HELD=str(held))
    try:
        # The office suite converts the saved document for its page images.
        assert wait_until(held.exists, 300, run.proc), run.errors()
        suite = [int(pid) for pid in held.read_text().split()]
        assert len(converter_folders(run)) == 1
        run.proc.send_signal(stop)
        if stop == signal.SIGTERM:
            assert run.out.wait_for("SIGTERM이 감지되었습니다", timeout=60), run.errors()
            # The conversion under way goes on only once the stop was taken.
            (tmp_path / "office-held.go").touch()
        code = run.wait(timeout=300)
        # Neither the office suite's launcher nor the process it forked outlives the command.
        assert wait_until(lambda: not run.processes(), 60), [open("/proc/%d/cmdline" % p).read() for p in
                                                             run.processes()]
        assert all(process_gone(pid) for pid in suite)
    finally:
        (tmp_path / "office-held.go").touch()
        run.end_processes()
    assert code == (128 + signal.SIGTERM if stop == signal.SIGTERM else -signal.SIGKILL), run.errors()
    announced = re.findall(r"✅ 문서 저장 완료: (\S+)\n", run.text())
    assert len(announced) == 1
    assert documents_in(report_folder(tmp_path)) == announced

    if stop == signal.SIGKILL:
        # The next run into the temporary folder removes what the killed one left there.
        again = Run(tmp_path, tmp, output_format)
        try:
            assert again.wait() == 0, again.errors()
        finally:
            again.end_processes()
        assert not again.processes()
        pages = preview_names(tmp_path)
        assert pages and all(p.endswith(".png") for p in pages)
    else:
        assert preview_names(tmp_path) is None
    assert converter_folders(run) == []
    assert decks_in_the_cache(tmp_path) == []


def test_sigterm_while_a_section_waits_for_the_model_ends_the_command(tmp_path, tmp):
    # The model holds its answer to the first section until the command has
    # ended (or the test gives up on it).
    with FakeLLM() as llm:
        _, llm.rules, llm.default_answer = report_command.canned_rules(PROJECT)
        llm.hold_on, llm.hold_for = "현재 작성할 섹션", 120
        run = Run(tmp_path, tmp, "pdf", DOCUMENT_LLM_URL=llm.url)
        try:
            assert wait_until(llm.held.is_set, 300, run.proc), run.errors()
            begun = run.text().count("작성 중...")
            run.proc.send_signal(signal.SIGTERM)
            code = run.wait(timeout=60)
        finally:
            llm.release()
            run.end_processes()
    text = run.text()
    assert code == 128 + signal.SIGTERM, (code, run.errors())
    assert "SIGTERM이 감지되었습니다" in text
    # No section begins after the stop.
    assert text.count("작성 중...") == begun, text.split("SIGTERM이 감지되었습니다", 1)[1]
    assert documents_in(report_folder(tmp_path)) == []


def test_sigterm_while_the_stand_ins_stop_gets_the_interrupt_report(tmp_path, tmp):
    # The command's last second: the report saved and the end statistics
    # printed, the model server stand-in stopping.
    holds = tmp_path / "hold"
    holds.mkdir()
    run = Run(tmp_path, tmp, "pdf", FAKE_LLM_STOP_HOLD=str(holds))
    try:
        assert wait_until((holds / "held").exists, 300, run.proc), run.errors()
        run.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "SIGTERM이 감지되었습니다" in run.text(), 60, run.proc), run.errors()
        (holds / "go").touch()
        code = run.wait(timeout=120)
    finally:
        (holds / "go").touch()
        run.end_processes()
    assert code == 128 + signal.SIGTERM, (code, run.errors())
    assert "작업 중단 시점의 통계" in run.text() + "".join(run.err.lines)


IN_A_HOST = r"""
import ctypes, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int)
host_handler = HANDLER(lambda signum: None)  # installed, never called
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = [ctypes.c_int, HANDLER]
libc.signal(signal.SIGTERM, host_handler)
# Python reads the dispositions when its signal module starts: as in a host
# that installed its handler before the interpreter, it answers None.
for name in ("signal", "_signal"):
    sys.modules.pop(name)
import signal
assert signal.getsignal(signal.SIGTERM) is None
import report_command
code = report_command.main([sys.argv[1]])
action = ctypes.create_string_buffer(256)  # struct sigaction, sa_handler first
assert libc.sigaction(signal.SIGTERM, None, action) == 0
installed = ctypes.c_void_p.from_buffer(action).value
print("result", code, installed == ctypes.cast(host_handler, ctypes.c_void_p).value)
"""


def test_main_inside_a_host_whose_sigterm_handler_came_from_c(tmp_path, tmp):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT", "ENABLE_PARALLEL_PROCESSING",
                        "MAX_CONCURRENT_SECTIONS", "HOST_WRITER_IMAGE_PAUSE", "HOST_WRITER_SAVE_HOLD")}
    env.update(HOME=str(tmp_path), PYTHONSAFEPATH="1", TMPDIR=str(tmp),
               PYTHONPATH=os.pathsep.join(os.path.join(ROOT, p) for p in ("build/py", "host", "host/services")))
    proc = subprocess.run([sys.executable, "-c", IN_A_HOST, PROJECT], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=600, preexec_fn=default_signals)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    # The document's path as the command's result, then the host's own handler still in place.
    assert lines[-1] == "result 0 True"
    assert lines[-2] in [os.path.join(report_folder(tmp_path), n) for n in documents_in(report_folder(tmp_path))]


CONVERT = """
import os, sys
import document_converter
print(document_converter.DocumentConverter().convert_to_pdf(sys.argv[1], sys.argv[2]))
"""


def test_a_conversion_removes_the_folders_of_ended_processes_only(tmp_path, tmp, monkeypatch):
    import document_converter
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "soffice").write_text(OFFICE_SUITE)
    (bin_dir / "soffice").chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", None)
    monkeypatch.setenv("FAKE_OFFICE_PDF", PDF)
    monkeypatch.delenv("DOCUMENT_CONVERTER_HOLD", raising=False)
    document = tmp_path / "report.docx"
    document.write_bytes(b"PK\x03\x04")
    converters = {}
    try:
        for name in ("running", "killed"):
            out = tmp_path / name
            out.mkdir()
            env = dict(os.environ, FAKE_OFFICE_HELD=str(tmp_path / (name + ".held")),
                       PYTHONPATH=os.path.join(ROOT, "host"))
            converters[name] = subprocess.Popen([sys.executable, "-c", CONVERT, str(document), str(out)], env=env,
                                                stdout=subprocess.PIPE, text=True, preexec_fn=default_signals)
            assert wait_until((tmp_path / (name + ".held")).exists, 120, converters[name])
        folders = set(glob.glob(str(tmp / "converter-*")))
        assert len(folders) == 2
        suite = [int(pid) for pid in (tmp_path / "killed.held").read_text().split()]
        converters["killed"].kill()
        converters["killed"].wait()
        # The office suite of the killed process ends with it.
        assert wait_until(lambda: all(process_gone(pid) for pid in suite), 60)
        monkeypatch.delenv("FAKE_OFFICE_HELD", raising=False)
        pdf = document_converter.DocumentConverter().convert_to_pdf(str(document), str(tmp_path))
        assert pdf == str(tmp_path / "report.pdf")
        left = set(glob.glob(str(tmp / "converter-*")))
        # The running conversion keeps its folder; the killed one's is gone, as is this one's.
        assert len(left) == 1 and left < folders
        (tmp_path / "running.held.go").touch()
        out, _ = converters["running"].communicate(timeout=120)
        assert out.strip() == str(tmp_path / "running" / "report.pdf")
        assert glob.glob(str(tmp / "converter-*")) == []
    finally:
        for name in converters:
            (tmp_path / (name + ".held.go")).touch()
            if converters[name].poll() is None:
                converters[name].kill()
                converters[name].wait()


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
