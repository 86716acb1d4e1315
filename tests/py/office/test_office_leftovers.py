"""What office conversions leave in the temp folder once their process is over:
nothing after a normal exit, a Ctrl+C or a SIGTERM of the command line; after a
kill, folders that the next process to start a processor or a converter
removes, and of those only the ones whose process is gone."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import dbtools
import modeltools

# A child that converts one document (the path in $DOC) and exits normally.
CONVERSIONS = {
    "handed to the page processor": """
        import os
        import plugins.rag.docmill as docmill
        docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
        marker = docmill.DocumentProcessor().extract_text(os.environ["DOC"], {"rag_mode": "intelligence"})
        assert os.path.isfile(marker["file_path"]), marker
    """,
    "read by forced conversion": """
        import os
        import plugins.rag.docmill as docmill
        os.environ["RAG_FORCE_PDF_CONVERSION"] = "true"
        docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
        assert len(docmill.DocumentProcessor().extract_text(os.environ["DOC"])["page_documents"]) == 2
    """,
    "kept by the caller": """
        import os
        import plugins.rag.docmill as docmill
        docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
        manager = docmill.LibreOfficeManager()
        ok, pdf = manager.convert_to_pdf(os.environ["DOC"])
        assert ok and os.path.isfile(pdf)
    """,
}

START_A_CONVERTER = """
    import plugins.rag.docmill as docmill
    docmill.LibreOfficeManager()
"""

# The start of a stand-in office suite: its output folder and the name of the
# file it converts, from its arguments.
SUITE_ARGUMENTS = r"""#!/bin/sh
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input")
"""

# The office suite writing its PDF and then never ending: it notes its
# process id in $STALL_PID once the PDF is there.
STALLING_SUITE = SUITE_ARGUMENTS + r"""cp "$FAKE_OFFICE_PDF" "$outdir/${name%.*}.pdf"
echo $$ > "$STALL_PID.part" && mv "$STALL_PID.part" "$STALL_PID"
exec sleep 300
"""


# The office suite held mid-conversion: it notes its process id in $HELD once
# it runs, and waits for $HELD.go; let go, it writes its
# PDF, making the output folder anew if that is gone by then.
HELD_SUITE = SUITE_ARGUMENTS + r"""echo $$ > "$HELD.new" && mv "$HELD.new" "$HELD"
while [ ! -e "$HELD.go" ]; do sleep 0.05; done
mkdir -p "$outdir" && cp "$FAKE_OFFICE_PDF" "$outdir/${name%.*}.pdf"
"""

# The batch command line as it starts for `python -m`, with the private Redis.
COMMAND_LINE = """
    import runpy, sys
    from plugins.rag.docmill import _core
    _core._set_redis_endpoint("127.0.0.1", int(sys.argv[1]), 0)
    sys.argv = ["docmill"] + sys.argv[2:]
    runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""

CONVERT_IN_A_THREAD = """
    import os, threading
    import plugins.rag.docmill as docmill
    docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
    manager = docmill.LibreOfficeManager()
    worker = threading.Thread(target=manager.convert_to_pdf, args=(os.environ["DOC"],), daemon=True)
    worker.start()
    worker.join()
"""


def our_folders(tmp):
    return sorted(n for n in os.listdir(tmp) if n.startswith("docmill-"))


def _stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def running(pid):
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] != "Z"


def group_of(pid):
    fields = _stat_fields(pid)
    return int(fields[2]) if fields else None


def group_members(pgid):
    """The processes of a process group that still run (zombies left out)."""
    members = []
    for name in os.listdir("/proc"):
        fields = _stat_fields(name) if name.isdigit() else None
        if fields and fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(name))
    return members


def wait_group_ended(pgid, deadline=60):
    until = time.monotonic() + deadline
    while group_members(pgid) and time.monotonic() < until:
        time.sleep(0.05)
    return not group_members(pgid)


def end_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def default_sigint():
    """For a child that is sent Ctrl+C: started from a background job, it would
    inherit SIGINT ignored, and Python would then never raise KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class HeldSuite:
    def __init__(self, suite, tmp_path, monkeypatch, program=HELD_SUITE):
        (suite.root / "bin" / "soffice").write_text(program)
        self.marker = tmp_path / "held"
        self.group = None
        monkeypatch.setenv("HELD", str(self.marker))

    def wait_started(self, proc, deadline=120):
        until = time.monotonic() + deadline
        while not self.marker.exists() and proc.poll() is None and time.monotonic() < until:
            time.sleep(0.05)
        if self.marker.exists():
            self.group = group_of(self.pid())
        return self.marker.exists()

    def release(self):
        (self.marker.parent / (self.marker.name + ".go")).touch()

    def pid(self):
        return int(self.marker.read_text()) if self.marker.exists() else None

    def wait_ended(self, deadline=60):
        pid, until = self.pid(), time.monotonic() + deadline
        while pid and running(pid) and time.monotonic() < until:
            time.sleep(0.05)
        return not (pid and running(pid))

    def end(self):
        if self.group:
            end_group(self.group)


@pytest.fixture
def held(suite, tmp_path, monkeypatch):
    h = HeldSuite(suite, tmp_path, monkeypatch)
    yield h
    h.end()


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("code", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_a_process_that_converted_and_exited_leaves_no_folder(code, suite, py_child):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    py_child(code, env={"DOC": str(source)})
    assert suite.calls(), "the child converted"
    assert our_folders(suite.tmp) == []


# A process stopped while the suite converts: what runs, the signal, whether it
# goes to the process group (as a terminal sends Ctrl+C) or to the process,
# and whether the conversion may finish before the process ends (a converting
# main thread of a host takes a stop only once the conversion returns; the
# command line's stop ends the conversion; a thread is left converting while
# the interpreter ends). Where it may not finish, the suite is never let go
# before the process has ended, and none of its processes may outlive it.
STOPS = {
    "Ctrl+C of the command line": ("command line", signal.SIGINT, "group", False),
    "SIGTERM of the command line": ("command line", signal.SIGTERM, "process", False),
    "Ctrl+C of the command line's process": ("command line", signal.SIGINT, "process", False),
    "Ctrl+C of a Python process": ("kept by the caller", signal.SIGINT, "group", True),
    "Ctrl+C of a Python process while a thread converts": ("thread", signal.SIGINT, "group", False),
}


@pytest.mark.parametrize("runs, sig, target, finishes", STOPS.values(), ids=STOPS.keys())
def test_a_process_stopped_mid_conversion_leaves_no_folder(runs, sig, target, finishes, suite, held, tmp_path,
                                                           temp_home, office_db, redis_server):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    env = dict(os.environ, DOC=str(source))
    if runs == "command line":
        dbtools.write_conf(temp_home, office_db)
        env.update(RAG_FORCE_PDF_CONVERSION="true", RAG_EMBEDDING_MODEL=modeltools.TEST_MODEL_REPO,
                   HF_ENDPOINT="http://127.0.0.1:9", USE_ENHANCED_EMBEDDING="false")
        argv = [sys.executable, "-c", textwrap.dedent(COMMAND_LINE), str(redis_server.port), str(source)]
    else:
        code = CONVERT_IN_A_THREAD if runs == "thread" else CONVERSIONS[runs]
        argv = [sys.executable, "-c", textwrap.dedent(code)]
    out, err = tmp_path / "out", tmp_path / "err"
    with open(out, "w") as o, open(err, "w") as e:
        proc = subprocess.Popen(argv, env=env, stdout=o, stderr=e, start_new_session=True, preexec_fn=default_sigint)
    try:
        assert held.wait_started(proc), err.read_text()[-3000:]
        if target == "group":
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        if finishes:
            held.release()
        # A bound for a hung test, not a speed claim.
        proc.wait(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if not finishes:
        assert group_members(held.group) == [], "the suite outlived the stop"
    # Let go now, a child left running would write its PDF, folder and all.
    held.release()
    assert held.wait_ended()

    if sig == signal.SIGINT:
        # As Python ends on Ctrl+C: the interrupt's traceback and its signal.
        assert proc.returncode == -signal.SIGINT, err.read_text()[-3000:]
        assert err.read_text().rstrip().endswith("KeyboardInterrupt")
    else:
        assert proc.returncode > 0, err.read_text()[-3000:]
        assert '"status": "success"' not in out.read_text()
    assert our_folders(suite.tmp) == []


# A host whose own exit hook (registered before the module's, so run after it)
# joins the thread that converts when the process ends.
HOST_JOINS_AT_EXIT = """
    import atexit, os, threading, time
    worker = None
    def join_worker():
        worker.join()
        print("joined", flush=True)
    atexit.register(join_worker)
    import plugins.rag.docmill as docmill
    docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
    manager = docmill.LibreOfficeManager()
    worker = threading.Thread(target=manager.convert_to_pdf, args=(os.environ["DOC"],), daemon=True)
    worker.start()
    while not os.path.exists(os.environ["HELD"]):
        time.sleep(0.05)
"""


def test_a_host_hook_that_joins_a_conversion_at_exit_returns(suite, held, tmp_path):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOST_JOINS_AT_EXIT)],
                            env=dict(os.environ, DOC=str(source)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        # A bound for a hung test, not a speed claim.
        out, err = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and out.splitlines()[-1:] == ["joined"], out + err[-3000:]
    assert held.wait_started(proc) and group_members(held.group) == []
    assert our_folders(suite.tmp) == []



# A host whose own exit hook (run after the module's exit clean-up) converts a
# document: with a converter it keeps, or through a processor whose forced
# conversion retries a failed attempt. The hook is answered at once (the
# suite is not started, no attempt is retried) and leaves no folder.
HOST_CONVERTS_AT_EXIT = {
    "a converter kept by the host": """
        import atexit, os
        def convert():
            print("answer", manager.convert_to_pdf(os.environ["DOC"]), flush=True)
        atexit.register(convert)
        import plugins.rag.docmill as docmill
        docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
        manager = docmill.LibreOfficeManager()
        assert manager.convert_to_pdf(os.environ["DOC"])[0]
    """,
    "a processor's forced conversion": """
        import atexit, os
        def convert():
            print("answer", processor.extract_text(os.environ["DOC"]), flush=True)
        atexit.register(convert)
        import plugins.rag.docmill as docmill
        os.environ["RAG_FORCE_PDF_CONVERSION"] = "true"
        docmill._core._set_redis_endpoint("127.0.0.1", 9, 0)
        processor = docmill.DocumentProcessor()
        assert len(processor.extract_text(os.environ["DOC"])["page_documents"]) == 2
    """,
}


@pytest.mark.parametrize("code", HOST_CONVERTS_AT_EXIT.values(), ids=HOST_CONVERTS_AT_EXIT.keys())
def test_a_host_hook_that_converts_after_the_exit_clean_up_is_answered_at_once(code, suite, py_child):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    out = py_child(code, env={"DOC": str(source)}).stdout
    answers = [line for line in out.splitlines() if line.startswith("answer ")]
    assert len(answers) == 1 and "True" not in answers[0], out[-3000:]
    assert len(suite.calls()) == 1, "the suite was started for the hook's conversion"
    retries = [line for line in out.splitlines() if "시도 2/" in line or "재시도" in line]
    assert retries == [], out[-3000:]
    assert our_folders(suite.tmp) == []

# Later processes that convert nothing: each removes what a killed one left.
NEXT_STARTS = {
    "a converter": START_A_CONVERTER,
    "a processor": """
        import plugins.rag.docmill as docmill
        docmill.DocumentProcessor()
    """,
    "a searcher": """
        import plugins.rag.docmill as docmill
        docmill.OptimizedDocumentSearcher(None, None)
    """,
    "the command line": """
        import runpy, sys
        sys.argv = ["docmill", "missing.txt"]
        try:
            runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
        except SystemExit as stop:
            assert stop.code == 1  # no documents
    """,
}


@pytest.mark.parametrize("next_start", NEXT_STARTS.values(), ids=NEXT_STARTS.keys())
def test_a_process_killed_mid_conversion_is_cleaned_up_by_the_next_start(next_start, suite, py_child, tmp_path):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    stall_bin = tmp_path / "stalling-suite"
    stall_bin.mkdir()
    (stall_bin / "soffice").write_text(STALLING_SUITE)
    (stall_bin / "soffice").chmod(0o700)
    pid_file = tmp_path / "suite.pid"
    env = dict(os.environ, PATH=f"{stall_bin}:{os.environ['PATH']}", STALL_PID=str(pid_file), DOC=str(source))
    code = CONVERSIONS["kept by the caller"]
    suite_group = None
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not pid_file.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pid_file.exists(), "the conversion never started"
        suite_group = group_of(int(pid_file.read_text()))
    finally:
        child.kill()
        child.wait()
        if suite_group:
            end_group(suite_group)

    # The killed process's folder holds the converted copy of the document.
    left = our_folders(suite.tmp)
    assert len(left) == 1 and left[0].startswith(f"docmill-office-{child.pid}-")
    copies = [os.path.join(d, f) for d, _, files in os.walk(suite.tmp / left[0]) for f in files if f.endswith(".pdf")]
    assert [os.path.basename(os.path.dirname(c))[:12] for c in copies] == ["docmill-pdf-"]

    py_child(next_start)
    assert our_folders(suite.tmp) == []


# The office suite as its launcher runs it: the launcher starts the program
# and waits for it; the program notes its process id in $HELD and waits for
# $HELD.go; let go, it writes its PDF, making the output folder anew if that
# is gone by then.
LAUNCHING_SUITE = SUITE_ARGUMENTS + r"""sh -c '
echo $$ > "$HELD.new" && mv "$HELD.new" "$HELD"
while [ ! -e "$HELD.go" ]; do sleep 0.05; done
mkdir -p "$1" && cp "$FAKE_OFFICE_PDF" "$1/$2.pdf"' program "$outdir" "${name%.*}" &
wait
"""

KILLED_CONVERSIONS = {
    "converting on the main thread": CONVERSIONS["kept by the caller"],
    "converting on another thread": CONVERT_IN_A_THREAD,
}


@pytest.mark.parametrize("code", KILLED_CONVERSIONS.values(), ids=KILLED_CONVERSIONS.keys())
def test_the_suite_ends_with_a_killed_process(code, suite, tmp_path, monkeypatch, py_child):
    held = HeldSuite(suite, tmp_path, monkeypatch, LAUNCHING_SUITE)
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ, DOC=str(source)),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert held.wait_started(child), "the conversion never started"
        launcher = next(pid for pid in group_members(held.group) if pid != held.pid())
        child.kill()
        child.wait()
        # The launcher and the program it started, alike.
        assert wait_group_ended(held.group), [running(launcher), running(held.pid())]

        py_child(START_A_CONVERTER)
        assert our_folders(suite.tmp) == []
        # A program still running would now write its PDF into the removed folder.
        held.release()
        assert held.wait_ended()
        assert our_folders(suite.tmp) == []
    finally:
        held.end()


def test_only_folders_of_ended_processes_are_removed(suite, tmp_path):
    import plugins.rag.docmill as docmill
    dead, outside = ended_pid(), tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not ours")
    live = subprocess.Popen(["sleep", "300"])
    try:
        # name -> (what it is, whether it stays). A "folder" has no lock file
        # (an older build's) and was made a while ago; one whose lock file
        # nobody holds belongs to an ended process whatever process its id
        # names now.
        cases = {
            f"docmill-office-{dead}-a1B2c3": ("folder", False),
            f"docmill-office-{dead}-linked": ("folder linking outside", False),
            f"docmill-office-{dead}-young1": ("folder made just now", True),
            f"docmill-office-{dead}-unlck1": ("folder with an unheld lock", False),
            f"docmill-office-{live.pid}-unlck2": ("folder with an unheld lock", False),
            f"docmill-office-{live.pid}-a1B2c3": ("folder", True),
            f"docmill-office-{os.getpid()}-a1B2c3": ("folder", True),
            f"docmill-office-{dead}-symlnk": ("link to outside", True),
            f"docmill-office-{dead}-afile1": ("file", True),
            "docmill-office-a1B2c3": ("folder", True),
            f"docmill-office-{dead}-a1B2": ("folder", True),
            f"docmill-office-{dead}x-a1B2c3": ("folder", True),
            f"docmill-officer-{dead}-a1B2c3": ("folder", True),
            f"other-{dead}-a1B2c3": ("folder", True),
        }
        for name, (kind, _) in cases.items():
            path = suite.tmp / name
            if kind == "file":
                path.write_text("x")
            elif kind == "link to outside":
                path.symlink_to(outside, target_is_directory=True)
            else:
                (path / "docmill-pdf-x1y2z3").mkdir(parents=True)
                (path / "docmill-pdf-x1y2z3" / "report.pdf").write_bytes(b"%PDF")
                if kind == "folder linking outside":
                    (path / "docmill-pdf-x1y2z3" / "more").symlink_to(outside, target_is_directory=True)
                if kind == "folder with an unheld lock":
                    (path / "lock").write_bytes(b"")
                if kind != "folder made just now":
                    os.utime(path, (time.time() - 600,) * 2)

        manager = docmill.LibreOfficeManager()

        stayed = {name: os.path.lexists(suite.tmp / name) for name in cases}
        assert stayed == {name: stays for name, (_, stays) in cases.items()}
        assert (outside / "keep.txt").read_text() == "not ours"
        assert os.path.isdir(manager._folder)
    finally:
        live.kill()
        live.wait()


def test_a_folder_whose_owner_lives_stays_whatever_id_its_name_holds(suite, tmp_path):
    import plugins.rag.docmill as docmill
    code = """
        import sys
        import plugins.rag.docmill as docmill
        manager = docmill.LibreOfficeManager()
        print("folder=" + manager._folder, flush=True)
        sys.stdin.read()
    """
    owner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        folder = next((line.strip()[7:] for line in owner.stdout if line.startswith("folder=")), None)
        assert folder, "the owner made no converter"
        # As a process of another container, or one whose id went to another
        # process, looks: the id in the name is no running process's.
        renamed = suite.tmp / f"docmill-office-{ended_pid()}-{folder[-6:]}"
        os.rename(folder, renamed)
        os.utime(renamed, (time.time() - 600,) * 2)
        docmill.LibreOfficeManager()
        assert renamed.is_dir()
    finally:
        owner.kill()
        owner.wait()
    docmill.LibreOfficeManager()
    assert not renamed.exists()


def test_a_host_keeps_its_own_signal_handling(suite, capsys):
    import plugins.rag.docmill as docmill
    signals = (signal.SIGINT, signal.SIGTERM)
    before = {s: signal.getsignal(s) for s in signals}
    wakeup = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup)
    docmill.DocumentProcessor()
    docmill.LibreOfficeManager()
    # The command line's entry sets its own only for as long as it runs.
    assert docmill._core._batch_main(["docmill", str(suite.docs / "missing.txt")]) == 1
    assert {s: signal.getsignal(s) for s in signals} == before
    assert signal.set_wakeup_fd(wakeup) == wakeup
