"""A page-route document is stored whole or not at all: an OCR run killed
(SIGKILL) before its first page, mid-document or during a changed document
leaves the previous version whole (or nothing), and the next run through
process_document or the command line stores the document whole, exactly once.
Its rows record the document's chunk count, so a part of it is never taken for
the whole."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import dbtools
from shared_fixtures import office_suite

OCR = {"rag_mode": "ocr", "use_enhanced_embedding": False, "enable_graphrag": False, "chunking_strategy": "page",
       "ollama_proxy": ""}

# Every page save of the child notes itself in PAGE_MARK and then waits
# PAGE_PACE seconds, so a test can kill the run while a chosen page is being
# saved; the saves run without the question generator and the graph.
PACED = """
import runpy, time
mark, pace = os.environ.get("PAGE_MARK"), float(os.environ.get("PAGE_PACE") or 0)
own = p._save_page_documents_to_db
def paced(*a, **k):
    if mark:
        with open(mark, "a") as f:
            f.write("x")
        time.sleep(pace)
    k["settings"] = dict(k.get("settings") or {}, use_enhanced_embedding=False, enable_graphrag=False)
    return own(*a, **k)
p._save_page_documents_to_db = paced
"""

# The OCR stand-in answers what OCR_RESULT_FILE holds (when there is one) for
# whatever PDF it gets, else its fixture beside the PDF.
SCRIPTED = """
import paddleocr_processor
sidecar = paddleocr_processor.PaddleOCRDocumentProcessor.process_document
def scripted(self, pdf_path, progress_callback=None, mark_complete_in_redis=False):
    if not os.path.exists(os.environ["OCR_RESULT_FILE"]):
        return sidecar(self, pdf_path, progress_callback, mark_complete_in_redis)
    with open(os.environ["OCR_RESULT_FILE"], encoding="utf-8") as f:
        return json.load(f)
paddleocr_processor.PaddleOCRDocumentProcessor.process_document = scripted
p.libreoffice_manager = None
"""

COMMAND_LINE = """
sys.argv = ["docmill"] + json.loads(os.environ["BATCH_ARGS"])
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""


def ocr_result(version, count):
    return {"status": "success", "pages": [
        {"page_num": n, "content": f"{version} 판 {n}쪽 본문입니다.", "markdown": f"{version} 판 {n}쪽 본문입니다."}
        for n in range(1, count + 1)]}


def write_pdf(path, version, count):
    """A PDF whose OCR result is the fixture beside it (read by the OCR stand-in)."""
    if not path.exists():
        path.write_bytes(b"%PDF-1.4\n")
    path.with_suffix(".ocr.json").write_text(json.dumps(ocr_result(version, count), ensure_ascii=False),
                                             encoding="utf-8")
    return str(path)


class Child:
    """Runs the page-store prelude plus `code` in a child interpreter."""

    def __init__(self, pages, temp_home, env):
        self.pages, self.home, self.env = pages, temp_home, env

    def start(self, code, env=None):
        prelude = sys.modules[type(self.pages).__module__].PRELUDE.format(
            port=self.pages.redis_port, dim_rest=dbtools.TEST_MODEL_DIM - 1)
        full = dict(os.environ, HOME=str(self.home), USE_ENHANCED_EMBEDDING="false", PYTHONSAFEPATH="1")
        full.update(self.env)
        full.update(env or {})
        return subprocess.Popen([sys.executable, "-c", prelude + PACED + SCRIPTED + textwrap.dedent(code)], env=full,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run(self, code, env=None):
        proc = self.start(code, env)
        out, err = proc.communicate(timeout=180)
        assert proc.returncode == 0, out[-3000:] + err[-3000:]
        self.stdout = out
        return [json.loads(line[len("RESULT:"):]) for line in out.splitlines() if line.startswith("RESULT:")]

    def process(self, path, user="alice"):
        return self.run(f"out(p.process_document({str(path)!r}, {user!r}, temp_settings={OCR!r}))")[-1]

    def command_line(self, *args):
        self.run(COMMAND_LINE, env={"BATCH_ARGS": json.dumps([str(a) for a in args])})
        return json.loads(self.stdout.splitlines()[-1])


def kill_at(proc, mark, count, timeout=60):
    """SIGKILL for `proc` once its `count`-th page save has begun (the ones before it returned)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(mark) and os.path.getsize(mark) >= count:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return
        if proc.poll() is not None:
            out, err = proc.communicate()
            raise AssertionError("the run ended before the kill point:\n" + out[-3000:] + err[-3000:])
        time.sleep(0.005)
    proc.kill()
    raise AssertionError("the kill point was never reached")


def stored(pages, path):
    return [(r["chunk_index"], r["text"]) for r in pages.rows(f"source = '{path}'")]


def assert_whole_once(pages, path, version, count, owner="alice"):
    rows = pages.rows(f"source = '{path}'")
    assert [r["chunk_index"] for r in rows] == [1000 * n for n in range(1, count + 1)], stored(pages, path)
    assert all(r["text"].startswith(version + " 판") for r in rows), stored(pages, path)
    assert {r["metadata"]["total_chunks"] for r in rows} == {count}
    assert {r["user_id"] for r in rows} == {owner}
    regs = pages.db["sql"](f"SELECT count(*) FROM chat_documents WHERE user_id = '{owner}' AND filepath = '{path}'")
    assert regs == ["1"], regs


@pytest.fixture
def child(pages, temp_home, tmp_path):
    docs = tmp_path / "docs"
    (docs / "alice").mkdir(parents=True)
    office = tmp_path / "office"
    office.mkdir()
    converted = office / "converted.pdf"
    converted.write_bytes(b"%PDF-1.4\n")
    result_file = tmp_path / "ocr_result.json"
    env = dict(office_suite(office, converted), RAG_DOCS_PATH=str(docs), OCR_RESULT_FILE=str(result_file),
               RAG_MODE="ocr", PAGE_MARK=str(tmp_path / "marks"))
    c = Child(pages, temp_home, env)
    c.docs, c.mark, c.result_file = docs, tmp_path / "marks", result_file
    return c


KILLS = [
    # (name, the page save under way at the kill, whether the document changed before the killed run)
    ("before the first page", 1, False),
    ("mid-document", 3, False),
    ("during a changed document", 3, True),
]


@pytest.mark.parametrize("name,at,changed", KILLS, ids=[k[0] for k in KILLS])
def test_killed_direct_ocr_run_leaves_the_previous_version(pages, child, name, at, changed):
    path = child.docs / "alice" / "scan.pdf"
    write_pdf(path, "옛", 6)
    old = []
    if changed:
        assert child.process(path)["status"] == "success"
        old = stored(pages, path)
        assert len(old) == 6
        write_pdf(path, "새", 5)
    proc = child.start(f"out(p.process_document({str(path)!r}, 'alice', temp_settings={OCR!r}))",
                       env={"PAGE_PACE": "1.5"})
    kill_at(proc, child.mark, at)
    # One transaction per document: the previous version whole, or nothing.
    assert stored(pages, path) == old

    os.remove(child.mark)
    again = child.process(path)
    assert again["status"] == "success", again
    version, count = ("새", 5) if changed else ("옛", 6)
    assert_whole_once(pages, path, version, count)
    # The command line's run (no user id: the direct route refuses to store
    # pages without one) changes nothing of the whole document.
    child.command_line(path)
    assert_whole_once(pages, path, version, count)


def docx(child, name="report.docx"):
    path = child.docs / "alice" / name
    path.write_bytes(b"office document")
    return path


@pytest.mark.parametrize("name,at,changed", KILLS[1:], ids=[k[0] for k in KILLS[1:]])
def test_killed_ocr_marker_run_is_repaired_by_the_command_line(pages, child, name, at, changed):
    path = docx(child)
    child.result_file.write_text(json.dumps(ocr_result("옛", 6), ensure_ascii=False), encoding="utf-8")
    old = []
    if changed:
        first = child.command_line(child.docs)
        assert first["summary"]["success"] == 1, first["results"]
        old = stored(pages, path)
        assert len(old) == 6
        time.sleep(1.1)
        path.write_bytes(b"office document, second edition")
        child.result_file.write_text(json.dumps(ocr_result("새", 4), ensure_ascii=False), encoding="utf-8")
    proc = child.start(COMMAND_LINE, env={"PAGE_PACE": "1.5", "BATCH_ARGS": json.dumps([str(child.docs)])})
    kill_at(proc, child.mark, at)
    assert stored(pages, path) == old

    os.remove(child.mark)
    again = child.command_line(child.docs)
    assert (again["summary"]["success"], again["summary"]["error"]) == (1, 0), again["results"]
    version, count = ("새", 4) if changed else ("옛", 6)
    assert_whole_once(pages, path, version, count)
    # Whole and unchanged: skipped by the command line and by process_document.
    third = child.command_line(child.docs)
    assert [r.get("skipped") for r in third["results"]] == [True], third["results"]
    assert child.run(f"out(p.process_document({str(path)!r}))")[-1].get("skipped") is True
    assert_whole_once(pages, path, version, count)


def test_page_rows_record_the_documents_chunk_count(pages, child):
    path = child.docs / "alice" / "blocks.pdf"
    write_pdf(path, "옛", 3)
    fixture = json.loads(path.with_suffix(".ocr.json").read_text(encoding="utf-8"))
    fixture["pages"][1].update(has_blocks=True, blocks=[
        {"block_id": k, "type": "text", "block_label": "text", "content": f"옛 판 블록 {k}"} for k in range(3)])
    path.with_suffix(".ocr.json").write_text(json.dumps(fixture, ensure_ascii=False), encoding="utf-8")
    result = child.process(path)
    assert result["status"] == "success" and result["total_chunks"] == 5, child.stdout[-4000:]
    rows = pages.rows(f"source = '{path}'")
    assert [r["chunk_index"] for r in rows] == [1000, 2000, 2001, 2002, 3000]
    assert {r["metadata"]["total_chunks"] for r in rows} == {5}


def test_failed_page_leaves_the_document_incomplete_for_the_next_run(pages, child):
    path = docx(child)
    pages_ = ocr_result("옛", 3)
    pages_["pages"][1]["markdown"] = "BOOM 둘째 쪽"
    child.result_file.write_text(json.dumps(pages_, ensure_ascii=False), encoding="utf-8")
    # The marker route fails as a whole on a page that cannot be stored: nothing is kept.
    first = child.command_line(child.docs)
    assert first["summary"]["error"] == 1, first["results"]
    assert stored(pages, path) == []
    child.result_file.write_text(json.dumps(ocr_result("옛", 3), ensure_ascii=False), encoding="utf-8")
    again = child.command_line(child.docs)
    assert again["summary"]["success"] == 1, again["results"]
    assert_whole_once(pages, path, "옛", 3)
