"""save: the output folder, the writer's file written under a temporary name
and checked before it takes the path, the slide-deck copy, the HWPX checks and
the companion PDF."""
import json
import os
import stat
import time
import zipfile

import pytest

import utils
from plancraft.log_lines import Lines

HWPX_MEMBERS = ("Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml")


class Writer:
    """A writer double: `save` leaves `payload` at the path (bytes, a callable
    of the path, or None for no file) and records its calls."""

    def __init__(self, payload=b"%PDF-1.4 report", error=None):
        self.payload, self.error, self.saves = payload, error, []

    def save(self, path, **kwargs):
        self.saves.append((path, kwargs))
        if self.error is not None:
            raise self.error
        if callable(self.payload):
            self.payload(path)
        elif self.payload is not None:
            with open(path, "wb") as f:
                f.write(self.payload)


def hwpx(members):
    def write(path):
        with zipfile.ZipFile(path, "w") as z:
            for name in members:
                z.writestr(name, "<x/>")
    return write


@pytest.fixture
def work(tmp_path, monkeypatch):
    """The working folder, apart from the test's own home folder."""
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def doc(plancraft, work):
    d = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    d.logger = Lines()
    d.output_format = "pdf"
    d.doc = Writer()
    d.secondary_doc = None
    # The generator's path helper, which the report document lacks.
    d._ensure_absolute_path = os.path.abspath
    return d


def entries(folder):
    return sorted(os.listdir(folder))


def test_relative_path(doc, work):
    result = doc.save("out/report.pdf")
    assert result == {"primary_file": {"path": str(work / "out" / "report.pdf"), "format": "pdf"}}
    assert entries(work / "out") == ["report.pdf"]
    assert (work / "out" / "report.pdf").read_bytes() == b"%PDF-1.4 report"
    (written, kwargs), = doc.doc.saves
    # The writer wrote beside the report, under a name of the same extension.
    assert os.path.dirname(written) == "out" and written.endswith(".pdf") and written != "out/report.pdf"
    assert kwargs == {"include_toc": False}
    assert ("debug", "출력 디렉토리 생성/확인: " + str(work / "out")) in doc.logger.lines
    assert ("debug", "파일 저장 완료 (크기: 15 bytes)") in doc.logger.lines


def test_size_is_grouped_and_upper_case_extension(doc, work):
    doc.doc = Writer(b"x" * 1200000)
    doc.output_format = "hwpx"  # the extension decides the branch, the format only the result
    result = doc.save(str(work / "r.PDF"))
    assert result["primary_file"] == {"path": str(work / "r.PDF"), "format": "hwpx"}
    assert doc.doc.saves[0][1] == {"include_toc": False}
    assert ("debug", "파일 저장 완료 (크기: 1,200,000 bytes)") in doc.logger.lines


@pytest.mark.parametrize("name,ext", [("noext", ""), ("notes.txt", ".txt"), (".pdf", "")])
def test_refused_extension_after_the_folder(doc, work, name, ext):
    with pytest.raises(ValueError, match="^지원하지 않는 파일 형식입니다: " + ext + "$"):
        doc.save(os.path.join("made", name))
    assert os.path.isdir(work / "made") and entries(work / "made") == []
    assert doc.doc.saves == []
    assert doc.logger.lines[-1] == ("error", "문서 저장 실패: 지원하지 않는 파일 형식입니다: " + ext)


@pytest.mark.parametrize("ext,payload,message", [
    (".pdf", b"", "저장된 파일의 크기가 0입니다"),
    (".docx", None, "저장 후 파일이 존재하지 않습니다"),
    (".hwpx", b"plain text, not an archive", "생성된 HWPX 파일이 올바른 ZIP 형식이 아닙니다"),
    (".hwpx", hwpx(["Contents/content.hpf"]),
     "HWPX 파일에 필수 파일이 누락됨: Contents/header.xml, META-INF/container.xml"),
])
def test_failed_output_keeps_an_earlier_report(doc, work, ext, payload, message):
    target = work / ("report" + ext)
    target.write_bytes(b"earlier good report")
    doc.doc = Writer(payload)
    with pytest.raises(ValueError) as failure:
        doc.save(str(target))
    assert str(failure.value) == "문서 저장 중 오류 발생: " + message
    assert doc.logger.lines[-1] == ("error", "문서 저장 실패: 문서 저장 중 오류 발생: " + message)
    assert (("debug", "실패한 파일 삭제 완료") in doc.logger.lines) == (payload is not None)
    assert target.read_bytes() == b"earlier good report"
    assert entries(work) == [target.name]


def test_writer_that_raises(doc, work):
    doc.doc = Writer(error=OSError(28, "No space left on device"))
    with pytest.raises(ValueError, match=r"^문서 저장 중 오류 발생: \[Errno 28\] No space left on device$"):
        doc.save(str(work / "a.docx"))
    assert entries(work) == []


def test_preparation_failures(doc, plancraft, work):
    with pytest.raises(TypeError):
        doc.save(work / "a.pdf")
    assert doc.logger.lines == []
    doc.doc = None
    with pytest.raises(ValueError, match="^문서 객체가 초기화되지 않았습니다$"):
        doc.save("new/a.pdf")
    assert not os.path.exists(work / "new")
    assert doc.logger.lines == [("error", "문서 저장 실패: 문서 객체가 초기화되지 않았습니다")]
    # Only the generator resolves paths: a bare report document fails at once.
    bare = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    bare.logger, bare.doc = Lines(), Writer()
    with pytest.raises(AttributeError):
        bare.save("a.pdf")
    assert bare.logger.lines[0][1].startswith("문서 저장 실패: ")


def test_hwpx_with_companion(doc, work):
    doc.output_format = "hwpx"
    doc.doc = utils.HWPDocument()
    doc.doc.add_paragraph("본문")
    doc.secondary_doc = utils.PDFDocument()
    doc.secondary_doc.add_paragraph("본문")
    result = doc.save(str(work / "보고서.HWPX"))
    companion = str(work / "보고서.pdf")
    size = os.path.getsize(companion)
    assert result["companion_file"] == {"path": companion, "format": "pdf", "size": size} and size > 0
    assert doc.secondary_doc.calls[-1][2] == {"include_toc": False}
    with zipfile.ZipFile(work / "보고서.HWPX") as z:
        assert set(HWPX_MEMBERS) <= set(z.namelist())
    assert entries(work) == ["보고서.HWPX", "보고서.pdf"]
    assert ("info", "Companion PDF 저장 시작: " + companion) in doc.logger.lines


@pytest.mark.parametrize("companion,key,line", [
    (Writer(error=RuntimeError("렌더 실패")), "companion_file_error", ("error", "Companion PDF 저장 실패: 렌더 실패")),
    (Writer(b""), None, ("warning", "Companion PDF 파일 크기가 0입니다")),
    (Writer(None), None, ("warning", "Companion PDF 파일이 생성되지 않았습니다")),
])
def test_companion_failures_keep_the_report(doc, work, companion, key, line):
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    doc.secondary_doc = companion
    (work / "r.pdf").write_bytes(b"earlier companion")
    result = doc.save(str(work / "r.hwpx"))
    assert set(result) == {"primary_file"} | ({key} if key else set())
    if key:
        assert result[key] == "렌더 실패"
    assert line in doc.logger.lines
    assert entries(work) == ["r.hwpx", "r.pdf"]
    assert (work / "r.pdf").read_bytes() == b"earlier companion"


def test_companion_only_for_hwpx_format(doc, work):
    doc.secondary_doc = Writer()
    doc.save(str(work / "a.pdf"))
    assert doc.secondary_doc.saves == []


def test_deck_copied(doc, work):
    deck = work / "cache" / "deck.pptx"
    deck.parent.mkdir()
    deck.write_bytes(b"PK\x03\x04 deck bytes")
    os.chmod(deck, 0o640)
    os.utime(deck, (1_600_000_000, 1_600_000_000))
    doc.output_format = "pptx"
    doc._pptx_generated_path = str(deck)
    (work / "out").mkdir()
    (work / "out" / "deck.pptx").write_bytes(b"older")
    result = doc.save("out/deck.pptx")
    out = work / "out" / "deck.pptx"
    assert result["primary_file"]["path"] == str(out)
    assert out.read_bytes() == deck.read_bytes()
    assert os.stat(out).st_mtime == 1_600_000_000 and os.stat(out).st_mode & 0o777 == 0o640
    assert doc.doc.saves == [] and not hasattr(doc, "_pptx_generated_path") and deck.exists()
    assert entries(work / "out") == ["deck.pptx"]
    # A second save of the same document is a plain save.
    doc.save("out/deck.pptx")
    assert len(doc.doc.saves) == 1
    assert ("debug", "PPTX v1: 일반 저장 - _pptx_generated_path=NOT SET") in doc.logger.lines


def test_stale_deck_path(doc, work):
    doc._pptx_generated_path = str(work / "gone.pptx")
    doc.save(str(work / "d.pptx"))
    assert len(doc.doc.saves) == 1 and doc.doc.saves[0][1] == {}
    assert ("debug", "PPTX v1: 일반 저장 - _pptx_generated_path=" + str(work / "gone.pptx")) in doc.logger.lines
    assert doc._pptx_generated_path == str(work / "gone.pptx")


def test_format_read_before_writing(doc, work):
    del doc.output_format
    with pytest.raises(AttributeError):
        doc.save("a.pdf")
    assert doc.doc.saves == [] and entries(work) == []
    assert doc.logger.lines[-1][1].startswith("문서 저장 실패: ")


def test_a_save_over_its_own_report_replaces_its_companion(doc, work):
    # Saved again to the path it was saved to: the report and its companion
    # are replaced, and no second companion is left beside them.
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    for text in (b"%PDF-1.4 first", b"%PDF-1.4 second run"):
        doc.secondary_doc = Writer(text)
        result = doc.save(str(work / "r.hwpx"))
        assert result["companion_file"] == {"path": str(work / "r.pdf"), "format": "pdf", "size": len(text)}
        assert entries(work) == ["r.hwpx", "r.pdf"]
        assert (work / "r.pdf").read_bytes() == text


def test_a_taken_companion_name_is_left_alone(doc, work):
    # Another report already holds the companion's name: the companion takes
    # the next free one and the other file stays as it was.
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    doc.secondary_doc = Writer(b"%PDF-1.4 companion")
    (work / "r.pdf").write_bytes(b"%PDF-1.4 another report")
    (work / "r_2.pdf").write_bytes(b"%PDF-1.4 a third")
    result = doc.save(str(work / "r.hwpx"))
    companion = str(work / "r_3.pdf")
    assert result["companion_file"] == {"path": companion, "format": "pdf", "size": 18}
    assert ("info", "Companion PDF 저장 시작: " + str(work / "r.pdf")) in doc.logger.lines
    assert (work / "r.pdf").read_bytes() == b"%PDF-1.4 another report"
    assert (work / "r_2.pdf").read_bytes() == b"%PDF-1.4 a third"
    assert (work / "r_3.pdf").read_bytes() == b"%PDF-1.4 companion"
    assert entries(work) == ["r.hwpx", "r.pdf", "r_2.pdf", "r_3.pdf"]


def test_a_save_over_its_own_report_replaces_only_its_own_companion(doc, work):
    # The first save found the companion's name another report's and took
    # "_2": saved again, its companion replaces that one, never the other's.
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    (work / "r.pdf").write_bytes(b"%PDF-1.4 another report")
    for text in (b"%PDF-1.4 first", b"%PDF-1.4 second run"):
        doc.secondary_doc = Writer(text)
        result = doc.save(str(work / "r.hwpx"))
        assert result["companion_file"] == {"path": str(work / "r_2.pdf"), "format": "pdf", "size": len(text)}
        assert (work / "r.pdf").read_bytes() == b"%PDF-1.4 another report"
        assert (work / "r_2.pdf").read_bytes() == text
        assert entries(work) == ["r.hwpx", "r.pdf", "r_2.pdf"]
    # Its companion replaced by another file meanwhile: that one stays too.
    (work / "r_2.pdf").unlink()
    (work / "r_2.pdf").write_bytes(b"%PDF-1.4 a third")
    doc.secondary_doc = Writer(b"%PDF-1.4 third run")
    result = doc.save(str(work / "r.hwpx"))
    assert result["companion_file"]["path"] == str(work / "r_3.pdf")
    assert (work / "r_2.pdf").read_bytes() == b"%PDF-1.4 a third"


def freed_inode_taken(folder, inode, tries=10000):
    """A new file in `folder` that took the inode number `inode`, where the
    file system gives a freed number to a file made after (ext4 gives the
    lowest free one of the folder's group); None when none of `tries` new
    files did (the others are removed)."""
    made = []
    try:
        for n in range(tries):
            path = os.path.join(str(folder), ".new-%d" % n)
            with open(path, "wb"):
                pass
            if os.stat(path).st_ino == inode:
                return path
            made.append(path)
        return None
    finally:
        for path in made:
            os.unlink(path)


@pytest.fixture(scope="module")
def inode_numbers_reused(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inodes")
    gone = folder / "gone"
    gone.write_bytes(b"")
    inode = gone.stat().st_ino
    gone.unlink()
    if freed_inode_taken(folder, inode) is None:
        pytest.skip("the file system of the test's folder never gives a deleted file's inode number to a new file")


def written_on_a_freed_inode(folder, inode, payload):
    """A writer's payload: `payload` in a file made where the inode number
    `inode` goes, as a file system that gives it to the next file made would
    place it. While it is free, the number is held until the payload is
    written, so that no file a save makes before its writer runs takes it."""
    held = freed_inode_taken(folder, inode)

    def write(path):
        if held:
            os.unlink(held)
        made = freed_inode_taken(os.path.dirname(path), inode)
        if made:
            os.rename(made, path)
        with open(path, "wb") as f:
            f.write(payload)
    return write


@pytest.mark.parametrize("made_by", ["a PDF report saved there", "a file the user put there"])
def test_a_file_made_at_a_deleted_companions_name_is_not_its_companion(doc, work, inode_numbers_reused, made_by):
    # The HWPX report's companion deleted and another PDF made at its name,
    # with the deleted file's inode number where the file system gives it to
    # the next file made, and of the companion's size. Saved again, the HWPX
    # report's companion takes a free name and the other PDF stands.
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    doc.secondary_doc = Writer(b"%PDF-1.4 companion")
    doc.save(str(work / "r.hwpx"))
    inode = (work / "r.pdf").stat().st_ino
    (work / "r.pdf").unlink()
    other = written_on_a_freed_inode(work, inode, b"%PDF-1.4 other PDF")
    if made_by == "a PDF report saved there":
        doc.output_format, doc.doc, doc.secondary_doc = "pdf", Writer(other), None
        doc.save(str(work / "r.pdf"))
    else:
        other(str(work / ".new.pdf"))
        os.rename(work / ".new.pdf", work / "r.pdf")
    doc.output_format, doc.doc = "hwpx", Writer(hwpx(HWPX_MEMBERS))
    doc.secondary_doc = Writer(b"%PDF-1.4 companion again")
    result = doc.save(str(work / "r.hwpx"))
    assert result["companion_file"]["path"] == str(work / "r_2.pdf")
    assert (work / "r.pdf").read_bytes() == b"%PDF-1.4 other PDF"
    assert (work / "r_2.pdf").read_bytes() == b"%PDF-1.4 companion again"
    assert entries(work) == ["r.hwpx", "r.pdf", "r_2.pdf"]



def clock_past(aside, path):
    """Waits until a file made now gets another change time than `path`'s:
    on a file system whose clock ticks coarsely, an action within the save's
    tick would leave the change time as the save left it."""
    placed = os.stat(path).st_ctime_ns
    probe = aside / ".clock"
    for _ in range(3000):
        probe.write_bytes(b"")
        if os.stat(probe).st_ctime_ns != placed:
            break
        time.sleep(0.001)
    probe.unlink()


def set_attribute(path, aside):
    try:
        os.setxattr(path, "user.reviewed", b"yes")
    except OSError as e:
        pytest.skip("the file system of the test's folder takes no user attributes: %s" % e)


def times_put_back(path, aside):
    # As a backup that reads the file and restores the times it found.
    before = os.stat(path)
    with open(path, "rb") as f:
        f.read()
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


# What snapshot backups, taggers and restores do to a file without writing
# it: none of them makes it another file.
UNWRITTEN_CHANGES = {
    "a hard link made and dropped": lambda path, aside: (os.link(path, aside / "snapshot"),
                                                         os.unlink(aside / "snapshot")),
    "a hard link kept": lambda path, aside: os.link(path, aside / "snapshot"),
    "its mode set to the one it has": lambda path, aside: os.chmod(path, stat.S_IMODE(os.stat(path).st_mode)),
    "a user attribute set": set_attribute,
    "its access time moved": lambda path, aside: os.utime(path, ns=(time.time_ns(), os.stat(path).st_mtime_ns)),
    "its times put back": times_put_back,
    "renamed away and back": lambda path, aside: (os.rename(path, aside / "away"), os.rename(aside / "away", path)),
}


@pytest.mark.parametrize("change", UNWRITTEN_CHANGES)
@pytest.mark.parametrize("changed", ["r.pdf", "r.hwpx"])
def test_a_file_changed_but_not_written_stays_its_reports_own(doc, work, tmp_path, changed, change):
    # The companion (or its document) got a new change time from something
    # that wrote nothing into it: saved again, the report replaces its own
    # companion and leaves no second one beside it.
    aside = tmp_path / "aside"
    aside.mkdir()
    doc.output_format = "hwpx"
    doc.doc = Writer(hwpx(HWPX_MEMBERS))
    doc.secondary_doc = Writer(b"%PDF-1.4 first")
    doc.save(str(work / "r.hwpx"))
    clock_past(aside, work / changed)
    UNWRITTEN_CHANGES[change](work / changed, aside)
    doc.secondary_doc = Writer(b"%PDF-1.4 second run")
    result = doc.save(str(work / "r.hwpx"))
    assert result["companion_file"]["path"] == str(work / "r.pdf")
    assert (work / "r.pdf").read_bytes() == b"%PDF-1.4 second run"
    assert entries(work) == ["r.hwpx", "r.pdf"]


MANY_SAVES_CHILD = """
import json, os, resource, zipfile
# Set before the module loads: the limit a long-lived host may run under.
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
import services.report.plancraft as plancraft

WORK = os.environ["REPORT_FOLDER"]


class Writer:
    def __init__(self, write):
        self.save = lambda path, **kwargs: write(path)


def hwpx(path):
    with zipfile.ZipFile(path, "w") as z:
        for name in ("Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml"):
            z.writestr(name, "<x/>")


def pdf(text):
    def write(path):
        with open(path, "wb") as f:
            f.write(text)
    return write


class Logger:
    def __getattr__(self, level):
        return lambda message: None


doc = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
doc.logger, doc.output_format, doc._ensure_absolute_path = Logger(), "hwpx", os.path.abspath
doc.doc = Writer(hwpx)
failed, companions = [], {}
for run in ("first", "again"):
    for n in range(100):
        doc.secondary_doc = Writer(pdf(b"%PDF-1.4 " + ("%s %d" % (run, n)).encode()))
        try:
            companions[n] = doc.save(os.path.join(WORK, "r%03d.hwpx" % n))["companion_file"]["path"]
        except ValueError as e:
            failed.append((run, n, str(e)))

links = []
for fd in os.listdir("/proc/self/fd"):
    try:
        links.append(os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass  # the listing's own descriptor, closed since
held = [link for link in links if link.startswith(WORK + "/")]
print(json.dumps({"failed": failed[:3], "companions": companions, "held": held}))
"""


def test_a_long_lived_host_saves_without_holding_its_documents(plancraft_child, work):
    # 100 reports saved twice each under a limit of 64 descriptors: every
    # save succeeds, nothing of the saved files (nor of the companions the
    # second saves replaced) is held after, and each second save replaces
    # its own companion, also past the 64th report.
    proc = plancraft_child(MANY_SAVES_CHILD, env={"REPORT_FOLDER": str(work)})
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["failed"] == []
    assert out["held"] == []
    assert out["companions"] == {str(n): str(work / ("r%03d.pdf" % n)) for n in range(100)}
    assert entries(work) == sorted(["r%03d.hwpx" % n for n in range(100)] + ["r%03d.pdf" % n for n in range(100)])
    assert [(work / ("r%03d.pdf" % n)).read_bytes() for n in range(100)] == [
        b"%PDF-1.4 again " + str(n).encode() for n in range(100)]
