"""Hand-off markers of the ocr profile in a batch: a DOCX (converted to PDF by
the office suite) and a user's PDF go through the OCR page route, their pages
are stored, the converted PDF goes and the user's PDF stays."""
import json
import os
import shutil
import zipfile

import pytest

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def sidecar(folder, stem, text):
    (folder / f"{stem}.ocr.json").write_text(json.dumps({"status": "success", "pages": [
        {"page_num": 1, "content": f"{text} 첫 페이지 본문입니다."},
        {"page_num": 2, "content": f"{text} 둘째 페이지 본문입니다."}]}, ensure_ascii=False), encoding="utf-8")


def make_docx(path, text):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", f"<w:document {W}><w:body><w:p><w:r><w:t>{text}</w:t></w:r></w:p>"
                                        "</w:body></w:document>")


@pytest.mark.skipif(shutil.which("soffice") is None, reason="the office suite is not installed")
@pytest.mark.skipif(shutil.which("tesseract") is None, reason="tesseract-ocr is not installed")
def test_ocr_profile_routes_markers_and_stores_pages(batch, redis_db, tmp_path):
    docs = batch.docs / "kim"
    docs.mkdir()
    docx = docs / "memo.docx"
    make_docx(docx, "메모 본문")
    pdf = docs / "scan.pdf"
    import fitz
    d = fitz.open()
    d.new_page().insert_text((72, 72), "scan")
    d.save(str(pdf))
    sidecar(docs, "memo", "메모")
    sidecar(docs, "scan", "스캔")
    before = sorted(p.name for p in docs.iterdir())
    # The converted DOCX lands in a private folder without a fixture beside
    # it, so its pages are read by the OCR service.
    result, = batch.run(f"""
        import os
        import paddleocr_processor
        from services.ocr_service import OcrService
        paddleocr_processor.redis_port = int(os.environ["REDIS_PORT"])
        with OcrService() as service:
            paddleocr_processor.service_url = service.url + "/ocr"
            out(batch([{str(docx)!r}, {str(pdf)!r}], user_id="kim"))
    """, env={"RAG_MODE": "ocr", "RAG_GENERATE_IMAGE_EMBEDDINGS": "no",
            "REDIS_PORT": str(batch.runner.redis_port)})
    errors = [line for line in batch.lines() if line.startswith("ERROR")]
    assert result == {"total_files": 2, "new_files": 2, "skipped_files": 0, "updated_files": 0, "success": 2,
                      "error": 0}, errors
    for stem in ("memo", "scan"):
        # The converted DOCX may be stored under its PDF's name or its own.
        rows = batch.rows(f"filename LIKE '{stem}.%' OR source LIKE '%/{stem}.%'")
        assert rows, stem
        assert {r["user_id"] for r in rows} == {"kim"}
    # the converted PDF and its hand-off key are gone; the user's own PDF stays
    assert sorted(p.name for p in docs.iterdir() if not p.name.startswith(".")) == before
    assert pdf.exists()
    assert not [k for k in redis_db.keys("temp_pdf_processing:*")]
