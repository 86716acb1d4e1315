"""Legacy ".xls" workbooks and ".ppt" decks written from code: the BIFF8
records the workbook reader must read, hidden sheets and rows, and slides
joined to their outline text by persist id."""
import pytest

import legacytools as lt

HANGUL = "지역별 매출"


def book(tmp_path, name="b.xls", **kw):
    strings = ["지역", "수량", "서울", HANGUL * 10]
    cells = (lt.row_record(0) + lt.cell_label_sst(0, 0, 0) + lt.cell_label_sst(0, 1, 1) +
             lt.cell_label(0, 2, "합계") + lt.cell_label(0, 3, "날짜") + lt.cell_label(0, 4, "참") +
             lt.cell_label_sst(1, 0, 2) + lt.cell_rk(1, 1, 3) + lt.cell_formula(1, 2, 7.5) +
             lt.cell_number(1, 3, 45306, xf=1) + lt.cell_bool(1, 4, True) +
             lt.cell_label(2, 0, "부산") + lt.cell_mulrk(2, 1, [4, 5]) + lt.cell_formula(2, 3, "=텍스트") +
             lt.cell_formula(2, 4, False) + lt.cell_error(2, 5) +
             lt.row_record(3, hidden=True) + lt.cell_label(3, 0, "숨은 행") + lt.cell_rk(3, 1, 9) +
             lt.cell_label_sst(4, 0, 3))
    sheets = [("매출", 0, cells), ("숨김", 1, lt.cell_label(0, 0, "h") + lt.cell_label(1, 0, "secret")),
              ("아주숨김", 2, lt.cell_label(0, 0, "v") + lt.cell_label(1, 0, "secret"))]
    return lt.xls_file(tmp_path / name, sheets, strings, **kw)


@pytest.mark.parametrize("stream_name, sst_limit", [("Workbook", 8224), ("BOOK", 8224), ("workbook", 40)])
def test_biff8_cells_formulas_and_hidden_parts(processor, tmp_path, log_lines, stream_name, sst_limit):
    path = book(tmp_path, stream_name=stream_name, sst_limit=sst_limit)
    log_lines()
    result = processor._process_excel_chunks(path)
    lines = log_lines()
    assert not any("WARNING" in line for line in lines), lines
    assert result["meta"] == {"source_file_type": ".xlsx", "total_sheets": 1, "sheet_names": ["매출"]}
    text = result["chunks"][0]
    assert "열 정보: 지역, 수량, 합계, 날짜, 참" in text
    for expected in ("서울", "부산", "|   3 |", "7.5", "2024-01-15 00:00:00", "True", "False", "=텍스트",
                     HANGUL * 10):
        assert expected in text, (expected, text)
    assert "|   4 |   5 |" in text  # MULRK
    assert "숨은 행" not in text and "secret" not in text


def test_the_fallback_loader_reads_the_same_workbook(processor, tmp_path, monkeypatch, log_lines):
    path = book(tmp_path)
    monkeypatch.setattr(processor, "_process_excel_chunks", lambda file_path: None)
    result = processor.extract_text(path)
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "서울\t3\t7.5\t2024-01-15 00:00:00\tTRUE" in text
    assert "부산\t4\t5\t=텍스트\tFALSE" in text


def test_a_biff5_book_stream_in_the_korean_code_page(processor, tmp_path):
    cells = lt.cell_label5(0, 0, "지역") + lt.cell_label5(0, 1, "수량") + lt.cell_label5(1, 0, "서울") + \
        lt.cell_rk(1, 1, 3)
    path = tmp_path / "old.xls"
    path.write_bytes(lt.compound_file({"Book": lt.xls5_stream([("매출", 0, cells), ("숨김", 1, cells)])}))
    result = processor._process_excel_chunks(str(path))
    assert result["meta"]["sheet_names"] == ["매출"]
    assert "열 정보: 지역, 수량" in result["chunks"][0] and "서울" in result["chunks"][0]


@pytest.mark.parametrize("damage, reason", [
    ("encrypted", "encrypted"),
    ("truncated", "damaged .xls workbook"),
    ("no stream", "no Workbook stream"),
    ("bad sst index", "shared string"),
    ("string past record", "damaged .xls workbook"),
])
def test_damaged_and_encrypted_workbooks_say_why(processor, tmp_path, log_lines, damage, reason):
    path = tmp_path / "d.xls"
    if damage == "encrypted":
        lt.xls_file(path, [("A", 0, lt.cell_label(0, 0, "x"))], encrypted=True)
    elif damage == "no stream":
        path.write_bytes(lt.compound_file({"Other": b"\0" * 16}))
    else:
        cells = {"truncated": lt.cell_label(0, 0, "x"), "bad sst index": lt.cell_label_sst(0, 0, 5),
                 "string past record": lt.rec(lt.LABEL, b"\0\0\0\0\0\0\xff\x00\x00ab")}[damage]
        stream = lt.xls_stream([("A", 0, cells + lt.cell_label(1, 0, "y"))], ["only"])
        if damage == "truncated":
            stream = stream[:-9]
        path.write_bytes(lt.compound_file({"Workbook": stream}))
    log_lines()
    assert processor._process_excel_chunks(str(path)) is None
    errors = [line for line in log_lines() if line.startswith("ERROR: Excel processing error: ")]
    assert errors and reason in errors[0], errors


def test_one_long_shared_string_in_many_cells_is_refused_not_expanded(processor, tmp_path, log_lines, make_zip,
                                                                     monkeypatch):
    conf = tmp_path / "deployment.conf"
    conf.write_text("MAX_TABLE_TEXT_BYTES=50000000\n")
    monkeypatch.setenv("DOCMILL_DEPLOYMENT_CONF", str(conf))
    long = "가" * 32767
    # 2000 cells naming the one shared string: 196 MB once expanded
    main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rows = "".join(f'<row r="{r}"><c r="A{r}" t="s"><v>1</v></c></row>' for r in range(2, 2002))
    xlsx = make_zip("long.xlsx", {
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{main}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
                                    f"</row>{rows}</sheetData></worksheet>",
        "xl/sharedStrings.xml": f'<sst xmlns="{main}"><si><t>a</t></si><si><t>{long}</t></si></sst>'})
    xls = lt.xls_file(tmp_path / "long.xls", [("S", 0, lt.cell_label(0, 0, "a") + b"".join(
        lt.cell_label_sst(r, 0, 0) for r in range(1, 2001)))], [long])
    for path in (xlsx, xls):
        log_lines()
        assert processor._process_excel_chunks(path) is None
        lines = log_lines()
        assert any("MAX_TABLE_TEXT_BYTES" in line for line in lines if line.startswith("ERROR")), lines
        monkeypatch.setattr(processor, "_process_excel_chunks", lambda file_path: None)
        assert not processor.extract_text(path)
        assert any("Error loading document: " in line and "MAX_TABLE_TEXT_BYTES" in line for line in log_lines())
        monkeypatch.undo()
        monkeypatch.setenv("DOCMILL_DEPLOYMENT_CONF", str(conf))


# ---- slide decks ----------------------------------------------------------------


def test_outline_joins_slides_by_persist_id_and_skips_the_title_master(processor, tmp_path):
    master = (300, [lt.shape("Cliquez pour modifier le style du titre du masque", placement=0x03)])
    slides = {256 + i: [lt.shape(f"상자 {i}")] for i in range(3)}
    outline = [(256 + i, [f"제목 {i}", f"본문 {i}"]) for i in range(3)]
    path = lt.ppt_file(tmp_path / "d.ppt", slides, outline, extra_slides=[master])
    result = processor.extract_text(path)
    text = "\n".join(c["text"] for c in result["chunks"])
    for i in range(3):
        assert f"제목 {i}\n본문 {i}\n상자 {i}" in text, text
    assert "Cliquez" not in text


def test_a_master_placeholder_prompt_is_never_slide_text(processor, tmp_path):
    # A deck without an outline: the slide records in stream order, prompts left out.
    slides = {256: [lt.shape("Click to edit Master title style", placement=0x01), lt.shape("real words")]}
    path = lt.ppt_file(tmp_path / "p.ppt", slides, outline=[])
    result = processor.extract_text(path)
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "real words" in text and "Master" not in text


def test_an_encrypted_deck_says_encrypted(processor, tmp_path, log_lines):
    path = lt.ppt_file(tmp_path / "e.ppt", {256: [lt.shape("x")]}, [(256, ["t"])], encrypted=True)
    log_lines()
    assert not processor.extract_text(path)
    lines = log_lines()
    assert f"INFO: Text extraction error: encrypted slide deck: {path} (a password protects it)" in lines, lines
    assert not any("damaged" in line for line in lines)
