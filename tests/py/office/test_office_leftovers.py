"""What office conversions leave in the temp folder once their process is over:
nothing after a normal exit; after a kill, folders that the next converter
removes, and of those only the ones whose process is gone."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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

# The office suite writing its PDF and then never ending: it notes its
# process id (= its process group) in $STALL_PID once the PDF is there.
STALLING_SUITE = r"""#!/bin/sh
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input")
cp "$FAKE_OFFICE_PDF" "$outdir/${name%.*}.pdf"
echo $$ > "$STALL_PID.part" && mv "$STALL_PID.part" "$STALL_PID"
exec sleep 300
"""


def our_folders(tmp):
    return sorted(n for n in os.listdir(tmp) if n.startswith("docmill-"))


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


def test_a_process_killed_mid_conversion_is_cleaned_up_by_the_next_start(suite, py_child, tmp_path):
    source = suite.docs / "report.docx"
    source.write_bytes(b"report")
    stall_bin = tmp_path / "stalling-suite"
    stall_bin.mkdir()
    (stall_bin / "soffice").write_text(STALLING_SUITE)
    (stall_bin / "soffice").chmod(0o700)
    pid_file = tmp_path / "suite.pid"
    env = dict(os.environ, PATH=f"{stall_bin}:{os.environ['PATH']}", STALL_PID=str(pid_file), DOC=str(source))
    code = CONVERSIONS["kept by the caller"]
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not pid_file.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pid_file.exists(), "the conversion never started"
    finally:
        child.kill()
        child.wait()
        if pid_file.exists():
            try:
                os.killpg(int(pid_file.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass

    # The killed process's folder holds the converted copy of the document.
    left = our_folders(suite.tmp)
    assert len(left) == 1 and left[0].startswith(f"docmill-office-{child.pid}-")
    copies = [os.path.join(d, f) for d, _, files in os.walk(suite.tmp / left[0]) for f in files if f.endswith(".pdf")]
    assert [os.path.basename(os.path.dirname(c))[:12] for c in copies] == ["docmill-pdf-"]

    py_child(START_A_CONVERTER)
    assert our_folders(suite.tmp) == []


def test_only_folders_of_ended_processes_are_removed(suite, tmp_path):
    import plugins.rag.docmill as docmill
    dead, outside = ended_pid(), tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("not ours")
    live = subprocess.Popen(["sleep", "300"])
    try:
        # name -> (what it is, whether it stays)
        cases = {
            f"docmill-office-{dead}-a1B2c3": ("folder", False),
            f"docmill-office-{dead}-linked": ("folder linking outside", False),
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

        manager = docmill.LibreOfficeManager()

        stayed = {name: os.path.lexists(suite.tmp / name) for name in cases}
        assert stayed == {name: stays for name, (_, stays) in cases.items()}
        assert (outside / "keep.txt").read_text() == "not ours"
        assert os.path.isdir(manager._folder)
    finally:
        live.kill()
        live.wait()
