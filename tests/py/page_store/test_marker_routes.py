"""The two marker routes: an office document converted to a PDF by extraction
(the converter of the processor, over a stand-in of the office suite that
writes a fixture PDF) goes to the vision or OCR page processor; the converted
PDF and its Redis key are removed, a user's own PDF never; an error exit leaves
no row of the document and takes back only the run's own image files."""
import base64
import json
import os
import shutil
import textwrap

import pytest

from shared_fixtures import office_suite

DATA = os.path.join(os.path.dirname(__file__), "data")

pytestmark = pytest.mark.skipif(not shutil.which("pdftotext"), reason="poppler-utils is not installed")

JPEG = "/9j/" + base64.b64encode(b"-jpeg-bytes-").decode()
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n-png-").decode()

OFF = {"use_enhanced_embedding": False, "enable_graphrag": False, "chunking_strategy": "page",
       "durivov_chunking_strategy": "page"}

# The OCR stand-in answers the scripted result for whatever PDF it is given,
# and notes the path; the vision stand-in sets the PDF's temp key during its run.
SCRIPT = """
import paddleocr_processor, durivov_processor, redis
durivov_processor.redis_port = paddleocr_processor.redis_port = int(os.environ["REDIS_PORT"])
seen = []
def scripted(self, pdf_path, progress_callback=None, mark_complete_in_redis=False):
    seen.append(pdf_path)
    progress_callback(1, 1, "인식 완료")
    return json.loads(os.environ["OCR_RESULT"])
paddleocr_processor.PaddleOCRDocumentProcessor.process_document = scripted
inner = durivov_processor.DurivovDocumentProcessor.process_document
def with_key(self, path, *args, **kw):
    seen.append(path)
    client = redis.Redis(port=int(os.environ["REDIS_PORT"]))
    client.set("temp_pdf_processing:" + os.path.basename(path), "1")
    client.close()
    return inner(self, path, *args, **kw)
durivov_processor.DurivovDocumentProcessor.process_document = with_key
"""


@pytest.fixture
def office(tmp_path, text_pdf):
    root = tmp_path / "office"
    root.mkdir()
    return office_suite(root, text_pdf(root / "converted.pdf", 2))


def ingest(pages, office, path, settings, ocr_result=None, user="kim", before=""):
    env = dict(office, REDIS_PORT=str(pages.redis_port), OCR_RESULT=json.dumps(ocr_result or {}))
    results = pages.run(SCRIPT + textwrap.dedent(before) + textwrap.dedent(f"""
        p.libreoffice_manager = None
        out(p.process_document({path!r}, {user!r}, temp_settings={settings!r}))
        out(seen)
    """), env=env)
    return results[0], results[1]


def docx(folder, name="a.docx"):
    path = folder / name
    path.write_bytes(b"office document")
    return str(path)


def test_vision_marker_on_a_converted_docx(pages, office, tmp_path, redis_db):
    path = docx(tmp_path)
    result, seen = ingest(pages, office, path, dict(OFF, rag_mode="intelligence"))
    assert list(result) == ["status", "message", "file_path", "user_id", "processed_by", "total_pages",
                            "total_chunks", "document_count"]
    assert result["status"] == "success" and result["total_pages"] == 2 and result["file_path"] == path
    [pdf] = seen
    assert os.path.basename(pdf) == "a.pdf" and not os.path.exists(pdf)
    assert redis_db.get("temp_pdf_processing:a.pdf") is None
    rows = pages.rows()
    assert sorted({r["chunk_index"] // 1000 for r in rows}) == [1, 2] and len(rows) == result["total_chunks"]
    assert {r["source"] for r in rows} == {path}
    status = json.loads(redis_db.get("rag:status:a.docx"))
    assert status["step"] == "completed" and status["user_id"] == result["user_id"]
    lines = pages.lines()
    assert f"INFO: 🗑️ [마커] Intelligence 모드 PDF 변환 파일 삭제: {pdf}" in lines
    assert "INFO: 🗑️ [마커] Redis 임시 PDF 키 제거됨: temp_pdf_processing:a.pdf" in lines


def test_vision_marker_failure_removes_rows_and_the_converted_pdf(pages, office, tmp_path, redis_db):
    path = docx(tmp_path, "b.DOCX")
    result, seen = ingest(pages, office, path, dict(OFF, rag_mode="intelligence"), before="""
        answer = durivov_processor.DurivovDocumentProcessor.process_document
        def failing(self, path, *args, **kw):
            answer(self, path, *args, **kw)
            return {"status": "error", "message": "시간 초과"}
        durivov_processor.DurivovDocumentProcessor.process_document = failing
    """)
    assert result == {"status": "error", "message": "Durivov 처리 실패: 시간 초과", "file_path": path,
                      "user_id": "kim"}
    assert pages.rows() == [] and not os.path.exists(seen[0])
    assert redis_db.get("temp_pdf_processing:b.pdf") is None
    assert any(l.startswith("INFO: WARNING: 🗑️ [마커] Durivov 실패로 인한 PDF 변환 파일 정리: ") for l in pages.lines())


PAGE_MODE = {"status": "success", "images": {"imgs/chart_7.png": PNG}, "pages": [
    {"page_num": 1, "markdown": '표지 <img src="imgs/img_in_image_box_10_20_30_40.jpg"> 끝',
     "images_base64": {"imgs/img_in_image_box_10_20_30_40.jpg": JPEG, "imgs/bad_1.jpg": "QQ"}},
    {"page_num": 2, "content": "본문 <img src='imgs/chart_7.png'>"},
]}


def test_ocr_marker_page_mode(pages, office, tmp_path, redis_db):
    path = docx(tmp_path)
    result, seen = ingest(pages, office, path, dict(OFF, rag_mode="ocr"), PAGE_MODE)
    assert result == {"status": "success", "message": "PaddleOCR 처리 완료: a.docx", "file_path": path,
                      "user_id": "kim", "total_pages": 2}
    [pdf] = seen
    assert not os.path.exists(pdf) and redis_db.get("paddleocr_processing:" + pdf) is None
    folder = tmp_path / ".extracts" / "a"
    assert sorted(os.listdir(folder)) == ["a_page_1_40.jpg.jpeg", "a_page_2_7.png.png"]
    assert (folder / "a_page_1_40.jpg.jpeg").read_bytes() == base64.b64decode(JPEG)
    texts = {r["chunk_index"]: r["text"] for r in pages.rows()}
    assert texts == {1000: '표지 <img src="a_page_1_40.jpg.jpeg"> 끝', 2000: "본문 <img src='a_page_2_7.png.png'>"}
    lines = pages.lines()
    assert "INFO: WARNING: 이미지 저장 실패 (imgs/bad_1.jpg): Incorrect padding" in lines
    assert f"INFO: WARNING: 🗑️ [마커] PaddleOCR 처리 완료 후 PDF 변환 파일 정리: {pdf}" in lines
    assert f"INFO: 🗑️ [마커] Redis PaddleOCR 마커 제거됨: paddleocr_processing:{pdf}" in lines
    status = json.loads(redis_db.get("rag:status:a.docx"))
    assert status["step_label"] == "인식 완료" and status["user_id"] == "kim"


def test_ocr_marker_block_mode_keeps_every_block(pages, office, tmp_path):
    path = docx(tmp_path)
    block = {"status": "success", "pages": [{"page_num": 1, "markdown": "쓰이지 않는 본문", "tables": [
        {"html": "<table><tr><td>1분기</td></tr></table>", "caption": "매출"},
        {"html": ""},
        {"html": "<table><tr><td>2분기</td></tr></table>"}],
        "images": [{"caption": "그림", "description": "막대 그래프"}, {"caption": "빈 그림"}],
        "images_base64": {"imgs/x_1.jpg": JPEG}}]}
    result, _ = ingest(pages, office, path, dict(OFF, rag_mode="ocr", RAG_BLOCK_MODE="off"), block)
    assert result["status"] == "success"
    rows = pages.rows()
    assert [(r["chunk_index"], r["text"]) for r in rows] == [
        (1000, "<table><tr><td>1분기</td></tr></table>"), (1001, "<table><tr><td>2분기</td></tr></table>"),
        (1002, "막대 그래프")]
    assert [r["metadata"]["caption"] for r in rows] == ["매출", "표 3", "그림"]
    assert not (tmp_path / ".extracts").exists()


def test_failed_ocr_marker_run_takes_back_only_its_own(pages, office, tmp_path, redis_db):
    # a.pdf's page image and the user's graph artifacts are there before.
    (tmp_path / ".extracts" / "a").mkdir(parents=True)
    (tmp_path / ".extracts" / "a" / "a_page_1_0.png").write_bytes(b"a.pdf's picture")
    (tmp_path / ".extracts" / "rerirova").mkdir()
    (tmp_path / ".extracts" / "rerirova" / "graph.json").write_text("{}")
    path = docx(tmp_path)
    failing = {"status": "success", "pages": [
        {"page_num": 1, "markdown": "첫 쪽", "images_base64": {"imgs/p_1.png": PNG}},
        {"page_num": 2, "markdown": "둘째 쪽", "images_base64": {"imgs/p_2.png": PNG}},
        {"page_num": 3, "markdown": "BOOM 셋째 쪽", "images_base64": {"imgs/p_3.png": PNG}},
        {"page_num": 4, "markdown": "넷째 쪽"}]}
    result, seen = ingest(pages, office, path, dict(OFF, rag_mode="ocr"), failing)
    assert result == {"status": "error", "message": "PaddleOCR 처리 중 오류 발생: 임베딩 모델 오류: embedding exploded",
                      "file_path": path, "user_id": "kim"}
    assert pages.rows() == []
    assert sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / ".extracts").rglob("*") if p.is_file()) == [
        ".extracts/a/a_page_1_0.png", ".extracts/rerirova/graph.json"]
    [pdf] = seen
    # The error exit removes the converted PDF of an office source, and leaves its key.
    assert not os.path.exists(pdf) and redis_db.get("paddleocr_processing:" + pdf) is not None


def test_user_pdf_handed_to_the_ocr_marker_route_is_kept(pages, office, tmp_path):
    own = tmp_path / "own.pdf"
    shutil.copy(os.path.join(DATA, "two_pages.pdf"), own)
    marker = {"use_paddleocr": True, "file_path": str(own)}
    cases = [({"status": "success", "pages": [{"page_num": 1, "markdown": "본문"}]}, "success"),
             ({"status": "failed"}, "error"),
             ({"status": "success", "pages": [{"page_num": 1, "markdown": "BOOM"}]}, "error")]
    for answer, status in cases:
        pages.db["sql"]("TRUNCATE document_embeddings, chat_documents")
        result, _ = ingest(pages, office, str(own), dict(OFF, rag_mode="normal"), answer, before=f"""
            p.extract_text = lambda *a, **k: {marker!r}
        """)
        assert result["status"] == status and own.exists(), answer
    assert result["message"] == "PaddleOCR 처리 중 오류 발생: 임베딩 모델 오류: embedding exploded"
