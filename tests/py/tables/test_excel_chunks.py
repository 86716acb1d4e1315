"""Workbooks as table chunks: visible sheets, hidden and zero-height rows,
empty sheets, relabelled columns, typed cells, and package parts found through
the package's own relationships."""
import pytest

DATA = [["지역", "수량"], ["서울", 1], ["부산", 2], ["대구", 3], ["인천", 4], ["광주", 5]]


def _labels(content):
    return content.split("\n")[2]


def test_hidden_sheets_are_left_out_and_counted_out(processor, make_xlsx):
    path = make_xlsx("b.xlsx", [("A", DATA), ("B", DATA, {"state": "hidden"}), ("C", [["x"], [1]])])
    result = processor._process_excel_chunks(path)
    assert list(result) == ["chunks", "meta", "detailed_chunks"]
    assert result["meta"] == {"source_file_type": ".xlsx", "total_sheets": 2, "sheet_names": ["A", "C"]}
    assert [c.split("\n")[0] for c in result["chunks"]] == ["[시트: A] - 테이블 1", "[시트: C] - 테이블 1"]
    assert result["chunks"] == [r["content"] for r in result["detailed_chunks"]]
    first = result["detailed_chunks"][0]
    assert first["type"] == "table_chunk"
    assert first["metadata"] == {"source_file_type": ".xlsx", "total_sheets": 2, "sheet_names": ["A", "C"],
                                 "sheet_name": "A", "rows": 5, "columns": 2, "has_header": True,
                                 "table_index": 1, "start_row": 1, "num_rows": 5, "num_columns": 2}


def test_a_workbook_without_visible_sheets_is_read_whole(processor, make_xlsx):
    path = make_xlsx("b.xlsx", [("A", DATA, {"state": "hidden"}), ("B", DATA, {"state": "veryHidden"})])
    assert processor._process_excel_chunks(path)["meta"]["sheet_names"] == ["A", "B"]


@pytest.mark.parametrize("attrs, gone", [
    ({5: 'hidden="1"'}, ["인천"]),  # sheet row 5 is table row 3
    ({5: 'ht="0" customHeight="1"'}, ["인천"]),
    ({1: 'hidden="true"'}, []),  # a hidden header row removes nothing
    ({3: 'hidden="1"', 6: 'hidden="1"'}, ["부산", "광주"]),
])
def test_hidden_and_zero_height_rows(processor, make_xlsx, attrs, gone):
    rows = [["지역", "수량"], ["서울", 1], ["부산", 2], ["대구", 3], ["인천", 4], ["광주", 5]]
    path = make_xlsx("b.xlsx", [("A", rows, {"row_attrs": attrs})])
    content = processor._process_excel_chunks(path)["chunks"][0]
    assert _labels(content) == "열 정보: 지역, 수량"
    for name in ["서울", "부산", "대구", "인천", "광주"]:
        assert (name in content) == (name not in gone), name


def test_empty_sheets_are_skipped_but_counted(processor, make_xlsx, log_lines):
    log_lines()
    path = make_xlsx("b.xlsx", [
        ("header only", [["a", "b"]]),
        ("all hidden", [["a"], ["x"], ["y"]], {"row_attrs": {2: 'hidden="1"', 3: 'hidden="1"'}}),
        ("blank rows", [["a", "b"], [None, ""], ["", None]]),
        ("data", [["a", "b"], [None, None], ["x", None], [None, None], [None, None], [None, None], ["y", None]]),
    ])
    result = processor._process_excel_chunks(path)
    lines = log_lines()
    assert result["meta"]["total_sheets"] == 4
    assert "INFO: 시트 'blank rows'는 실제 데이터가 없어 스킵합니다." in lines
    assert not any("header only" in l or "all hidden" in l for l in lines)
    assert len(result["chunks"]) == 1
    # Runs of empty rows do not cut the sheet: one table from row 1.
    meta = result["detailed_chunks"][0]["metadata"]
    assert (meta["sheet_name"], meta["rows"], meta["columns"]) == ("data", 2, 1)
    assert result["chunks"][0].startswith("[시트: data] - 테이블 1\n시작 행 번호: 1\n열 정보: a\n\n")


def test_a_workbook_with_nothing_in_it_gives_none(processor, make_xlsx, log_lines):
    log_lines()
    assert processor._process_excel_chunks(make_xlsx("b.xlsx", [("A", [["a"]])])) is None
    assert "INFO: No valid chunks found in Excel file, returning None for fallback" in log_lines()


def test_placeholder_labels_follow_the_remaining_columns(processor, make_xlsx):
    rows = [["이름", "빈 열", None, "Unnamed 메모"], ["가", None, 1, "m"], ["나", None, 2, "n"]]
    content = processor._process_excel_chunks(make_xlsx("b.xlsx", [("A", rows)]))["chunks"][0]
    assert _labels(content) == "열 정보: 이름, Column_2, Column_3"


def test_cells_read_as_typed_values(processor, make_xlsx):
    rows = [["날짜", "비율", "참", "정수", 2024],
            [("date", 45306), "raw:5.7799999999999997E-2", True, "raw:3", "raw:1.5"],
            [("date", 45306.5), "raw:1E-05", False, "raw:-0", "raw:2.0"]]
    content = processor._process_excel_chunks(make_xlsx("b.xlsx", [("A", rows)]))["chunks"][0]
    assert _labels(content) == "열 정보: 날짜, 비율, 참, 정수, 2024"
    for text in ["2024-01-15 00:00:00", "2024-01-15 12:00:00", "0.0578", "1e-05", "True", "False", " 1.5 |", "|    2 |"]:
        assert text in content, text
    assert "45306" not in content and "E-2" not in content


def test_numeric_header_row_is_promoted(processor, make_xlsx):
    rows = [[0, 1], [" 지역", "수량 "], ["서울", 3]]
    content = processor._process_excel_chunks(make_xlsx("b.xlsx", [("A", rows)]))["chunks"][0]
    assert _labels(content) == "열 정보: 지역, 수량"
    assert "| 서울 " in content and "0 " not in content.split("\n")[3]


def test_parts_are_found_through_relationships(processor, make_xlsx):
    # A workbook at the package root and a shared-string part named in another case.
    path = make_xlsx("b.xlsx", [("A", DATA)], book_dir="", strings_name="SharedStrings.xml")
    result = processor._process_excel_chunks(path)
    assert "서울" in result["chunks"][0]
    assert "서울" in processor.extract_text(path)["chunks"][0]


def test_a_lone_far_cell_costs_one_cell(processor, tmp_path):
    import zipfile
    rows = "".join(f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>v{r}</t></is></c></row>' for r in range(1, 20001))
    rows += '<row r="20001"><c r="XFD20001"><v>7</v></c></row>'
    path = tmp_path / "wide.xlsx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet><sheetData>{rows}</sheetData></worksheet>")
    result = processor._process_excel_chunks(str(path))
    assert result["detailed_chunks"][0]["metadata"]["columns"] == 2
    assert len(result["chunks"][0]) < 2_000_000


def test_legacy_xls_workbook(processor, fixture_path, log_lines):
    log_lines()
    result = processor._process_excel_chunks(fixture_path("book.xls"))
    lines = log_lines()
    # The BIFF reader gives sheet states as a package does: no fall-back to reading every sheet.
    assert not any("시트 가시성 확인 실패" in l for l in lines)
    assert result["meta"] == {"source_file_type": ".xlsx", "total_sheets": 2, "sheet_names": ["매출", "Notes"]}
    assert "2024-02-01 00:00:00" in result["chunks"][0]
    assert _labels(result["chunks"][1]) == "열 정보: 항목, 값"


def test_unreadable_file_gives_none(processor, tmp_path, log_lines):
    (tmp_path / "x.xlsx").write_bytes(b"\xd0\xcf\x11\xe0 broken")
    log_lines()
    assert processor._process_excel_chunks(str(tmp_path / "x.xlsx")) is None
    assert any(l.startswith("ERROR: Excel processing error: ") for l in log_lines())


def test_the_sheet_maker_set_on_the_object_is_called(processor, make_xlsx, monkeypatch):
    calls = []

    def maker(table_df, sheet_name, table_index, start_row, metadata, sheet_meta):
        calls.append((table_df["columns"], sheet_name, table_index, start_row, sheet_meta["rows"]))
        return {"content": f"chunk of {sheet_name}", "type": "table_chunk", "metadata": {}}

    monkeypatch.setattr(processor, "_create_table_chunk", maker)
    result = processor._process_excel_chunks(make_xlsx("b.xlsx", [("A", DATA)]))
    assert result["chunks"] == ["chunk of A"]
    assert calls == [(["지역", "수량"], "A", 1, 1, 5)]
