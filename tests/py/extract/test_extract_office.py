"""Office documents read for real: DOCX, slide decks, and the ".doc" extractor."""
import pytest

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def _slide(*paragraphs):
    body = "".join(f"<a:p><a:r><a:t>{p}</a:t></a:r></a:p>" for p in paragraphs)
    return f'<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody>{body}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'


def test_docx_is_read_and_split(processor, make_zip):
    path = make_zip("report.docx", {"word/document.xml": f'<w:document {W}><w:body>'
                                    '<w:p><w:r><w:t>사업 개요</w:t></w:r></w:p>'
                                    '<w:p><w:r><w:t>시장 분석</w:t></w:r></w:p></w:body></w:document>'})
    result = processor.extract_text(path)
    assert result["meta"] == {"source_file_type": ".docx"}
    assert "사업 개요" in result["chunks"][0]["text"]


def test_slide_deck_pages(processor, make_zip):
    path = make_zip("deck.pptx", {"ppt/slides/slide1.xml": _slide("첫 장", "요점"),
                                  "ppt/slides/slide2.xml": _slide("둘째 장")})
    result = processor.extract_text(path)
    assert result["meta"] == {"source_file_type": ".pptx"}
    pages = [c["page"] for c in result["chunks"]]
    assert pages == sorted(pages) and pages[0] == 1


def test_broken_archives(processor, tmp_path, log_lines):
    (tmp_path / "fake.docx").write_bytes(b"not an archive")
    assert processor.extract_text(str(tmp_path / "fake.docx")) is None
    assert log_lines()[-1] == "INFO: Error loading document: File is not a zip file"
    (tmp_path / "fake.pptx").write_bytes(b"not an archive")
    assert processor.extract_text(str(tmp_path / "fake.pptx")) is None
    assert log_lines()[-1] == "INFO: Text extraction error: File is not a zip file"


def test_doc_through_the_host_extractor(processor, tmp_path, host_readers, log_lines):
    (tmp_path / "old.doc").write_bytes(b"\xd0\xcf\x11\xe0 not really")
    host_readers.documents_behaviour("extract_from_doc", returns="옛 문서 본문")
    result = processor.extract_text(str(tmp_path / "old.doc"))
    assert result["meta"] == {"source_file_type": ".doc"}
    host_readers.documents_behaviour("extract_from_doc", returns="")
    log_lines()
    assert processor.extract_text(str(tmp_path / "old.doc")) is None
    assert log_lines()[-1].startswith("INFO: FORCE_PDF_CONVERSION")  # nothing logged after the entry


def test_doc_extractor_runs_the_debian_tools(host_readers, tmp_path):
    # Not a Word file: antiword refuses it and catdoc passes its bytes through; never an error.
    (tmp_path / "x.doc").write_bytes(b"hello")
    assert "hello" in host_readers.extract_from_doc(str(tmp_path / "x.doc"))


def test_spreadsheets_use_the_table_chunker_first(processor, make_zip, log_lines):
    path = make_zip("book.xlsx", {"xl/worksheets/sheet1.xml":
                                  '<worksheet><sheetData><row><c t="inlineStr"><is><t>매출</t></is></c>'
                                  '<c><v>10</v></c></row><row><c t="inlineStr"><is><t>서울</t></is></c>'
                                  '<c><v>3</v></c></row></sheetData></worksheet>'})
    result = processor.extract_text(path)
    lines = log_lines()
    assert "INFO: Processing Excel file with custom chunker..." in lines
    assert "INFO: Trying _process_excel_chunks()..." in lines
    assert "INFO: _process_excel_chunks() succeeded, returning result" in lines
    assert result["chunks"][0].startswith("[시트: Sheet1] - 테이블 1\n시작 행 번호: 1\n열 정보: 매출, 10\n\n")
