"""The direct OCR route of process_document: the OCR stand-in's result (mostly an
.ocr.json sidecar beside the PDF) through the page images, the page queue and
the page saves into the real database."""
import base64
import json
import os
import shutil

import pytest

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n-picture-").decode()

PAGES = [
    {"page_num": 1, "content": "첫 페이지 본문입니다.",
     "markdown": '첫 페이지 본문 <img src="imgs/pic.jpg"> 그림', "html": '<p x=""y"">본문</p><img src="imgs/pic.jpg">',
     "images": [{"data": PNG, "format": "png", "path": "imgs/pic.jpg"}]},
    {"page_num": 2, "content": "둘째", "has_blocks": True, "blocks": [
        {"block_id": 7, "type": "paragraph_title", "block_label": "paragraph_title", "content": "  매출 현황  "},
        {"block_id": 7, "type": "table", "block_label": "table", "content": "<table><tr><td>표 내용</td></tr></table>"},
        {"block_id": 7, "type": "text", "block_label": "text", "content": "블록 본문 문장입니다."}]},
    {"page_num": 3, "content": "셋째 페이지 본문입니다."},
]


def write_fixture(folder, name, pages, status="success"):
    pdf = folder / name
    pdf.write_bytes(b"%PDF-1.4\n")
    (folder / (os.path.splitext(name)[0] + ".ocr.json")).write_text(
        json.dumps({"status": status, "pages": pages}, ensure_ascii=False), encoding="utf-8")
    return str(pdf)


def ingest(pages, path, user="kim", extra=None):
    settings = {"rag_mode": "ocr", "use_enhanced_embedding": False, "enable_graphrag": False,
                "chunking_strategy": "page", "ollama_proxy": ""}
    settings.update(extra or {})
    return pages.run(f"""
        out(p.process_document({path!r}, {user!r}, temp_settings={settings!r}))
    """)[-1]


def test_three_pages_with_repeated_block_ids(pages, tmp_path, redis_db):
    path = write_fixture(tmp_path, "보고서.pdf", PAGES)
    result = ingest(pages, path)
    assert list(result) == ["status", "message", "processed_by", "total_pages", "total_chunks"]
    assert result["status"] == "success" and result["total_pages"] == 3 and result["total_chunks"] == 5
    assert result["message"] == "PaddleOCR 처리 완료 (5개 청크, 3페이지 저장됨)"
    rows = pages.rows()
    assert sorted(r["chunk_index"] for r in rows) == [1000, 2000, 2001, 2002, 3000]
    by_index = {r["chunk_index"]: r["text"] for r in rows}
    assert 'src="보고서_page_1_0.png"' in by_index[1000]
    assert by_index[2001].startswith("매출 현황\n\n<table>")
    assert by_index[2002] == "블록 본문 문장입니다."
    picture = tmp_path / ".extracts" / "보고서" / "보고서_page_1_0.png"
    assert picture.read_bytes() == b"\x89PNG\r\n\x1a\n-picture-"
    status = json.loads(redis_db.get("rag:status:보고서.pdf"))
    assert status["step"] == "completed" and status["step_label"] == "PaddleOCR 처리 완료"
    assert status["user_id"] == "kim"  # listed to its owner only
    lines = pages.lines()
    assert "INFO: [PADDLEOCR CHECK] rag_mode='ocr', use_paddleocr=True" in lines
    assert "INFO: 📦 블록 모드 감지, 순차 DB 저장 시작 (5개 청크)" in lines


def test_hostile_image_entries_stay_in_the_folder(pages, tmp_path):
    bad = [{"page_num": 1, "content": "본문 페이지입니다.", "images": [
        {"data": PNG, "format": "png/../../x"},
        {"data": PNG, "format": "exe"},
        {"data": "QQ", "format": "png"},
        {"data": PNG, "format": "png"}]},
        {"page_num": "3/../../y", "content": "본문 둘째 페이지입니다.", "images": [{"data": PNG}]},
        {"page_num": 2.5, "content": "본문 셋째 페이지입니다.", "images": [{"data": PNG}]}]
    docs = tmp_path / "docs"
    docs.mkdir()
    path = write_fixture(docs, "a.pdf", bad)
    result = ingest(pages, path)
    assert result["status"] == "success"
    written = sorted(str(p.relative_to(docs)) for p in docs.rglob("*") if p.is_file())
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == []
    assert written == [".extracts/a/a_page_1_3.png", "a.ocr.json", "a.pdf"]
    assert sum("이미지 저장 실패" in l for l in pages.lines()) == 5


def test_error_results(pages, tmp_path, redis_db):
    # every page failing to store is a failed run: no "completed"
    failing = [{"page_num": n, "content": f"BOOM {n}쪽"} for n in (1, 2, 3)]
    path = write_fixture(tmp_path, "boom.pdf", failing)
    assert ingest(pages, path) == {"status": "error", "message": "PaddleOCR 처리 실패"}
    assert redis_db.get("rag:status:boom.pdf") is None and pages.rows() == []
    # the processor's own failure, nothing to store, and a pool of no workers
    cases = [
        ("st.pdf", [], "failed", {}, {"status": "error", "message": "PaddleOCR 처리 실패"}),
        ("empty.pdf", [], "success", {}, {"status": "error", "message": "PaddleOCR 처리 결과에 텍스트가 없습니다"}),
        ("zero.pdf", [{"content": "본문입니다"}], "success", {"max_workers": 0},
         {"status": "error", "message": "PaddleOCR 처리 중 오류 발생: max_workers must be greater than 0"}),
    ]
    for name, page_list, status, extra, expected in cases:
        path = write_fixture(tmp_path, name, page_list, status=status)
        assert ingest(pages, path, extra=extra) == expected, name
    assert pages.rows() == []


def test_parallel_pages_and_other_profiles(pages, tmp_path):
    many = [{"page_num": n, "content": f"{n}번째 페이지 본문입니다."} for n in range(1, 9)]
    path = write_fixture(tmp_path, "many.PDF", many)
    result = ingest(pages, path, extra={"max_workers": 4})
    assert result["total_chunks"] == 8
    assert sorted(r["chunk_index"] for r in pages.rows()) == [n * 1000 for n in range(1, 9)]
    assert "INFO: 📦 비블록 모드, 병렬 DB 저장 시작 (8개 페이지, 4 워커)" in pages.lines()


def test_captions_land_in_the_stored_page(pages, tmp_path):
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "host", "services"))
    from fake_llm import FakeLLM
    path = write_fixture(tmp_path, "cap.pdf", PAGES[:1])
    with FakeLLM() as llm:
        llm.push("막대 그래프. 나머지", "원형 그래프")
        result = ingest(pages, path, extra={"ollama_proxy": llm.url})
    assert result["status"] == "success"
    [row] = pages.rows()
    assert row["text"].startswith('첫 페이지 본문 <img src="cap_page_1_0.png" alt="원형 그래프." /> 그림')
    lines = pages.lines()
    assert "INFO: ✅ [PaddleOCR] 1개 이미지에 AI 설명 추가 완료" in lines


def test_processor_that_raises(pages, tmp_path, redis_db):
    path = write_fixture(tmp_path, "raise.pdf", PAGES)
    settings = {"rag_mode": "ocr", "enable_graphrag": False}
    [result] = pages.run(f"""
        import paddleocr_processor
        paddleocr_processor.raise_error = RuntimeError("처리기 고장")
        out(p.process_document({path!r}, "kim", temp_settings={settings!r}))
    """)
    assert result == {"status": "error", "message": "PaddleOCR 처리 중 오류 발생: 처리기 고장"}
    assert "ERROR: ❌ PaddleOCR 처리 중 오류: 처리기 고장" in pages.lines()
    assert pages.rows() == [] and redis_db.get("rag:status:raise.pdf") is None


@pytest.mark.skipif(not shutil.which("tesseract"), reason="tesseract-ocr is not installed")
def test_scanned_korean_pdf_through_the_ocr_service(pages, tmp_path, redis_db):
    pdf = tmp_path / "scan.pdf"
    shutil.copy(os.path.join(os.path.dirname(__file__), "data", "korean_scan.pdf"), pdf)
    settings = {"rag_mode": "ocr", "enable_graphrag": False, "use_enhanced_embedding": False, "ollama_proxy": ""}
    [result] = pages.run(f"""
        import paddleocr_processor
        from services.ocr_service import OcrService
        paddleocr_processor.redis_port = int(os.environ["REDIS_PORT"])
        with OcrService() as service:
            paddleocr_processor.service_url = service.url + "/ocr"
            out(p.process_document({str(pdf)!r}, "kim", temp_settings={settings!r}))
    """, env={"REDIS_PORT": str(pages.redis_port)})
    assert result["status"] == "success" and result["total_pages"] == 1
    rows = pages.rows()
    assert [r["chunk_index"] for r in rows] == list(range(1000, 1000 + result["total_chunks"]))
    assert "시장보고서는매출이증가했다" in "".join(r["text"] for r in rows).replace(" ", "")
    assert json.loads(redis_db.get("rag:status:scan.pdf"))["step"] == "completed"
    assert redis_db.get(f"paddleocr_completed:{pdf}") == "1"


def test_a_name_that_is_not_utf8_is_stored_and_replaced(pages, tmp_path, redis_db):
    # The file system's bytes name the file; the rows name it with each bad byte as \xNN,
    # as every other entry point stores such a name.
    path = write_fixture(tmp_path, "스캔\udcff.pdf", PAGES[2:])
    stored = os.path.abspath(path).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    for _ in range(2):  # the second run replaces the first run's rows
        result = ingest(pages, path)
        assert result["status"] == "success", result
        rows = pages.rows()
        assert [(r["source"], r["filename"]) for r in rows] == [(stored, "스캔\\xff.pdf")]
        assert rows[0]["metadata"]["full_path"] == stored
        status = json.loads(redis_db.get("rag:status:스캔\\xff.pdf"))
        assert status["step"] == "completed" and status["user_id"] == "kim"
