"""The two page-processor stand-ins and the OCR service, through a run
context into the database: Debian's poppler and tesseract do the reading."""
import json
import os
import shutil

import pytest

DATA = os.path.join(os.path.dirname(__file__), "data")

pytestmark = pytest.mark.skipif(not shutil.which("tesseract"), reason="tesseract-ocr is not installed")


def results(stdout):
    return [json.loads(l[7:]) for l in stdout.splitlines() if l.startswith("RESULT:")]


def test_image_only_korean_pdf_through_ocr_service(pages, tmp_path):
    pdf = tmp_path / "scan.pdf"
    shutil.copy(os.path.join(DATA, "korean_scan.pdf"), pdf)
    pages.run(f"""
        import paddleocr_processor
        from services.ocr_service import OcrService
        paddleocr_processor.redis_port = int(os.environ["REDIS_PORT"])
        with OcrService() as service:
            run = _core.OcrRun(p, "paddleocr", {str(pdf)!r}, "kim", OFF)
            proc = paddleocr_processor.PaddleOCRDocumentProcessor({{"api_url": service.url + "/ocr", "timeout": "300"}})
            result = proc.process_document({str(pdf)!r}, progress_callback=run.progress_callback, mark_complete_in_redis=True)
        out([result["status"], len(result["pages"]), result["pages"][0]["has_blocks"]])
        page = result["pages"][0]
        total = sum(run.save_page_to_db({{"page_result": page, "current_page": page["page_num"], "total_pages": 1}})
                    for page in result["pages"])
        out(total)
    """, env={"REDIS_PORT": str(pages.redis_port)})
    r = results(pages.stdout)
    assert r[0] == ["success", 1, True] and r[1] >= 1
    texts = "".join(row["text"] for row in pages.rows()).replace(" ", "")
    assert "시장보고서는매출이증가했다" in texts
    assert "INFO: [PaddleOCR] 1/1: 페이지 1/1 OCR 완료" in pages.lines()


def test_the_page_reader_runs_on_one_thread(tmp_path, monkeypatch):
    # tesseract's OpenMP workers spin while they wait for each other: on a
    # machine whose cores are all busy one page then takes tens of seconds
    # instead of one. The stand-ins' reader runs it on one thread.
    from services.ocr_service import read_image
    seen = tmp_path / "env.txt"
    fake = tmp_path / "bin" / "tesseract"
    fake.parent.mkdir()
    fake.write_text('#!/bin/sh\nprintf "%s" "$OMP_THREAD_LIMIT" > "$SEEN"\n'
                    'printf "level\\tblock_num\\tpar_num\\tline_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n"\n'
                    'printf "5\\t1\\t1\\t1\\t0\\t0\\t10\\t10\\t90\\t시장\\n"\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake.parent}:{os.environ['PATH']}")
    monkeypatch.setenv("SEEN", str(seen))
    monkeypatch.setenv("OMP_THREAD_LIMIT", "8")
    assert read_image(b"\x89PNG")["text"] == "시장"
    assert seen.read_text() == "1"


def test_ocr_json_beside_the_pdf_is_returned(tmp_path):
    import paddleocr_processor
    pdf = tmp_path / "t.pdf"
    pdf.write_bytes(b"%PDF-1.4")
    fixture = {"status": "success", "pages": [{"page_num": 1, "tables": [{"html": "<table></table>"}]}], "images": {}}
    (tmp_path / "t.ocr.json").write_text(json.dumps(fixture), encoding="utf-8")
    assert paddleocr_processor.PaddleOCRDocumentProcessor({}).process_document(str(pdf)) == fixture


def test_vision_stand_in_calls_back_from_threads_and_pages_are_stored(pages, tmp_path, redis_db):
    pdf = tmp_path / "two.pdf"
    shutil.copy(os.path.join(DATA, "two_pages.pdf"), pdf)
    pages.run(f"""
        import durivov_processor
        durivov_processor.finish_after = {{1: 2}}
        durivov_processor.redis_port = int(os.environ["REDIS_PORT"])
        run = _core.OcrRun(p, "durivov", {str(pdf)!r}, "kim", OFF)
        seen = []
        def page_callback(page_result, current_page, total_pages):
            seen.append((current_page, threading.current_thread().name))
            run.page_processed_callback(page_result, current_page, total_pages)
        proc = durivov_processor.DurivovDocumentProcessor({{"durivov_max_workers": "2"}})
        result = proc.process_document({str(pdf)!r}, run.progress_callback, page_callback, mark_complete_in_redis=True)
        out(seen)
        out([result["status"], result["successful_pages"], result["total_pages"]])
        out(sum(run.save_page_to_db(entry) for entry in run.page_results_queue))
    """, env={"REDIS_PORT": str(pages.redis_port)})
    r = results(pages.stdout)
    # page 1 is held back, so page 2 calls back first, each from a reader thread
    assert [c for c, _ in r[0]] == [2, 1]
    assert all(name.startswith("durivov-") for _, name in r[0])
    assert r[1] == ["success", 2, 2] and r[2] == 2
    rows = pages.rows()
    assert [row["chunk_index"] for row in rows] == [1000, 2000]
    assert "First page has a text layer" in rows[0]["text"]
    assert "시장보고서는매출이증가했다" in rows[1]["text"].replace(" ", "")
    assert redis_db.get(f"durivov_completed:{pdf}") == "1" and redis_db.ttl(f"durivov_completed:{pdf}") > 0
    assert redis_db.get("rag:status:two.pdf")


def test_vision_stand_in_switches(monkeypatch):
    import durivov_processor as dp
    pdf = os.path.join(DATA, "two_pages.pdf")
    proc = dp.DurivovDocumentProcessor({"durivov_max_workers": "2"})
    monkeypatch.setattr(dp, "page_errors", {1: "vision model timed out"})
    monkeypatch.setattr(dp, "markdown_none", {2})
    monkeypatch.setattr(dp, "bare_list", True)
    got = []
    pages = proc.process_document(pdf, None, lambda p, c, t: got.append(c))
    assert isinstance(pages, list) and sorted(got) == [1, 2]
    assert pages[0]["error"] == "vision model timed out" and pages[1]["markdown"] is None
    monkeypatch.setattr(dp, "status_error", "no GPU")
    assert proc.process_document(pdf, None, None) == {"status": "error", "message": "no GPU", "pages": []}
    monkeypatch.setattr(dp, "raise_error", RuntimeError("crashed"))
    with pytest.raises(RuntimeError, match="crashed"):
        proc.process_document(pdf, None, None)
