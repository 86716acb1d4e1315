"""The spreadsheet, CSV and legacy slide-deck branches of extract_text, end to end."""
import shutil


def test_workbook_reaches_the_chunker(processor, make_xlsx):
    path = make_xlsx("book.xlsx", [("매출", [["지역", "수량"], ["서울", 3]])])
    result = processor.extract_text(path)
    assert list(result) == ["chunks", "meta", "detailed_chunks"]
    assert result["chunks"][0].startswith("[시트: 매출] - 테이블 1\n")


def test_legacy_workbook_reaches_the_chunker(processor, fixture_path, tmp_path):
    path = shutil.copy(fixture_path("book.xls"), tmp_path / "book.xls")
    result = processor.extract_text(str(path))
    assert result["meta"]["sheet_names"] == ["매출", "Notes"]


def test_csv_reaches_the_chunker_when_the_converter_gives_nothing(processor, tmp_path, log_lines):
    (tmp_path / "t.csv").write_bytes("지역,수량\n서울,3\n".encode("cp949"))
    log_lines()
    result = processor.extract_text(str(tmp_path / "t.csv"))
    assert result["chunks"][0].startswith("[CSV 데이터] - 테이블 1\n")
    assert "INFO: _process_csv_chunks() succeeded, returning result" in log_lines()


def test_legacy_slide_deck_is_read_page_by_page(processor, fixture_path, tmp_path):
    path = shutil.copy(fixture_path("deck.ppt"), tmp_path / "deck.ppt")
    result = processor.extract_text(str(path))
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "첫 장 제목" in text and "Closing words" in text
    assert result["meta"] == {"source_file_type": ".ppt"}


def test_damaged_slide_deck_fails_without_hanging(processor, fixture_path, tmp_path, log_lines):
    data = open(fixture_path("deck.ppt"), "rb").read()
    (tmp_path / "cut.ppt").write_bytes(data[: len(data) // 3])
    assert not processor.extract_text(str(tmp_path / "cut.ppt"))


def test_loader_fallback_reads_sparse_rows_without_padding(processor, tmp_path, monkeypatch, log_lines):
    import zipfile
    rows = "".join(f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>v{r}</t></is></c>'
                   f'<c r="XFD{r}"><v>{r}</v></c></row>' for r in range(1, 2001))
    path = tmp_path / "wide.xlsx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet><sheetData>{rows}</sheetData></worksheet>")
    monkeypatch.setattr(processor, "_process_excel_chunks", lambda file_path: None)
    log_lines()
    result = processor.extract_text(str(path))
    assert "INFO: Falling back to UnstructuredExcelLoader..." in log_lines()
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "v1\t1\nv2\t2" in text and "v2000\t2000" in text
