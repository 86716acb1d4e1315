"""PDF files: hand-off markers in the vision and OCR modes, pages or text through the host's reader."""
import shutil


def _copy(fixture_path, tmp_path, name="report.pdf"):
    target = tmp_path / name
    shutil.copy(fixture_path("two_pages.pdf"), target)
    return str(target)


def test_text_pdf_pages_with_page_numbers(processor, fixture_path, tmp_path, log_lines):
    path = _copy(fixture_path, tmp_path, "Report.PDF")
    result = processor.extract_text(path)
    assert set(result) == {"page_documents", "text"} and result["text"] is None
    pages = result["page_documents"]
    assert [p.metadata["page"] for p in pages] == [1, 2]
    assert "quarterly revenue" in pages[0].page_content and "costs fell" in pages[1].page_content
    assert "INFO: Successfully extracted 2 page documents from PDF" in log_lines()


def test_modes_return_markers_without_reading(processor, fixture_path, tmp_path, monkeypatch, host_readers):
    path = _copy(fixture_path, tmp_path)
    monkeypatch.setenv("RAG_MODE", "intelligence")
    assert processor.extract_text(path) == {"use_durivov": True, "file_path": path}
    # The caller's settings decide the mode of this file.
    assert processor.extract_text(path, {"rag_mode": "ocr"}) == {"use_paddleocr": True, "file_path": path}
    assert not [c for c in host_readers.documents_calls if c[0] == "extract_from_pdf"]
    # Case matters: "OCR" is an ordinary mode and the PDF is read.
    assert "page_documents" in processor.extract_text(path, {"rag_mode": "OCR"})


def test_back_end_keywords_and_text_fallback(processor, fixture_path, tmp_path, host_readers):
    path = _copy(fixture_path, tmp_path)
    host_readers.documents_behaviour("extract_from_pdf", returns=[])
    assert processor.extract_text(path, {"pdf_backend": "docling"}) == []  # the text mode's value, unchanged
    calls = [c[2] for c in host_readers.documents_calls if c[0] == "extract_from_pdf"]
    assert calls == [{"docling_mode": "normal", "return_documents": True, "pkg": "docling"}, {"pkg": "docling"}]

    host_readers.documents_behaviour("extract_from_pdf", returns="")
    assert processor.extract_text(path) == ""
