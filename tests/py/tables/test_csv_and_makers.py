"""CSV files as table chunks (the encoding ladder, cleaning, relabelling) and
the two chunk makers called directly."""
import datetime

import pytest


@pytest.mark.parametrize("data, encoding", [
    ("지역,수량\n서울,3\n".encode("utf-8"), "utf-8"),
    ("\ufeff지역,수량\n서울,3\n".encode("utf-8"), "utf-8"),
    ("지역,수량\n서울,3\n".encode("cp949"), "cp949"),
    ("lieu,n\ncafé,3\n".encode("latin-1"), "latin-1"),
])
def test_encoding_ladder(processor, tmp_path, log_lines, data, encoding):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    log_lines()
    result = processor._process_csv_chunks(str(path))
    lines = log_lines()
    assert lines[:2] == [f"INFO: Processing CSV file: {path}", f"INFO: CSV 파일을 {encoding} 인코딩으로 읽기 성공"]
    first_label = data.decode(encoding).lstrip("\ufeff").split(",")[0]
    assert result["chunks"][0].startswith(f"[CSV 데이터] - 테이블 1\n시작 행 번호: 1\n열 정보: {first_label}, ")
    assert result["meta"] == {"source_file_type": ".csv", "total_rows": 1, "total_columns": 2}
    record = result["detailed_chunks"][0]
    assert record["type"] == "csv_table_chunk"
    assert list(record["metadata"]) == ["source_file_type", "total_rows", "total_columns", "sheet_name", "rows",
                                        "columns", "has_header", "table_index", "start_row", "num_rows",
                                        "num_columns"]


@pytest.mark.parametrize("text, last_line", [
    ("", "INFO: CSV 파일을 읽을 수 없거나 비어있습니다."),
    ("a,b\n", "INFO: CSV 파일을 읽을 수 없거나 비어있습니다."),
    ("a,b\n,\n,\n", "INFO: CSV 파일에 실제 데이터가 없습니다."),
])
def test_files_without_data(processor, tmp_path, log_lines, text, last_line):
    (tmp_path / "t.csv").write_text(text)
    log_lines()
    assert processor._process_csv_chunks(str(tmp_path / "t.csv")) is None
    assert log_lines()[-1] == last_line


def test_cleaning_counts_and_relabelling(processor, tmp_path):
    (tmp_path / "t.csv").write_text("a,b,,d\n1,,x,\n,,,\n\n2,,  ,\n3,,z,\n")
    result = processor._process_csv_chunks(str(tmp_path / "t.csv"))
    meta = result["detailed_chunks"][0]["metadata"]
    assert (meta["total_rows"], meta["total_columns"]) == (4, 4)
    assert (meta["rows"], meta["columns"], meta["sheet_name"]) == (3, 2, "CSV_Data")
    assert result["chunks"][0].split("\n")[2] == "열 정보: a, Column_2"


def test_create_table_chunk_from_python(processor):
    rows = [[" 지역", "수량 "], ["서울", 3], ["", None]]
    meta = {"source_file_type": ".xlsx", "num_rows": 99}
    sheet = {"source_file_type": "sheet", "sheet_name": "S"}
    record = processor._create_table_chunk(rows, "매출", 3, 12, meta, sheet)
    assert record["content"].startswith("[시트: 매출] - 테이블 3\n시작 행 번호: 12\n열 정보: 지역, 수량\n\n|")
    assert list(record) == ["content", "type", "metadata"]
    assert record["metadata"] == {"source_file_type": "sheet", "num_rows": 1, "sheet_name": "S",
                                  "table_index": 3, "start_row": 12, "num_columns": 2}
    assert meta == {"source_file_type": ".xlsx", "num_rows": 99}
    assert record["metadata"] is not processor._create_table_chunk(rows, "매출", 3, 12, meta, sheet)["metadata"]


def test_create_csv_table_chunk_from_a_split_table(processor):
    table = {"columns": ["when", "n"], "data": [[datetime.datetime(2024, 1, 15), 1.5], ["", ""]]}
    record = processor._create_csv_table_chunk(table, 1, 1, {}, {})
    assert "2024-01-15 00:00:00" in record["content"]
    assert record["metadata"] == {"table_index": 1, "start_row": 1, "num_rows": 1, "num_columns": 2}
    with pytest.raises(TypeError):
        processor._create_csv_table_chunk(table, 1, 1, None, {})
    with pytest.raises(ValueError):  # positional labels over no rows
        processor._create_table_chunk({"columns": [0], "data": []}, "S", 1, 1, {}, {})


def test_a_data_frame_is_read_through_its_split_form(processor):
    class Frame:  # the shape a table library's frame gives
        def to_dict(self, orient):
            assert orient == "split"
            return {"index": [0, 1], "columns": [0, 1], "data": [["이름", "값"], ["가", float("nan")]]}

    record = processor._create_table_chunk(Frame(), "S", 1, 1, {"k": 1}, {"k": 2})
    assert record["content"].split("\n")[2] == "열 정보: 이름"  # promoted; the NaN cell is missing
    assert record["metadata"]["k"] == 2


def test_makers_set_on_the_object_are_the_ones_called(processor, tmp_path, monkeypatch, log_lines):
    (tmp_path / "t.csv").write_text("a,b\n1,x\n")
    seen = []

    def failing(table_df, table_index, start_row, metadata, sheet_meta):
        seen.append((table_df, table_index, start_row, dict(metadata), sheet_meta["sheet_name"]))
        raise RuntimeError("maker down")

    monkeypatch.setattr(processor, "_create_csv_table_chunk", failing)
    log_lines()
    assert processor._process_csv_chunks(str(tmp_path / "t.csv")) is None
    assert log_lines()[-1] == "ERROR: CSV processing error: maker down"
    assert seen == [({"columns": ["a", "b"], "data": [[1, "x"]]}, 1, 1,
                     {"source_file_type": ".csv", "total_rows": 1, "total_columns": 2}, "CSV_Data")]
    monkeypatch.undo()
    assert processor._process_csv_chunks(str(tmp_path / "t.csv"))["chunks"]


def test_a_wide_header_over_short_lines_costs_only_the_cells_that_exist(tmp_path, py_child):
    # 16,384 header cells over 4,000 one-field lines: laid out in full that is
    # 65 million cells (gigabytes); the child's address space is capped well
    # below that, so only a reader whose work follows the fields gets through.
    path = tmp_path / "wide.csv"
    path.write_text(",".join(f"c{i}" for i in range(16384)) + "\n" + "".join(f"v{r}\n" for r in range(4000)))
    proc = py_child(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
        import plugins.rag.docmill as docmill
        result = docmill.DocumentProcessor()._process_csv_chunks({str(path)!r})
        print(result["meta"], result["detailed_chunks"][0]["metadata"]["columns"])
    """)
    assert proc.stdout.splitlines()[-1] == \
        "{'source_file_type': '.csv', 'total_rows': 4000, 'total_columns': 16384} 1"


def test_a_table_past_the_size_setting_is_a_clear_error(processor, tmp_path, log_lines, monkeypatch):
    conf = tmp_path / "deployment.conf"
    conf.write_text("MAX_TABLE_TEXT_BYTES=1000000\n")
    monkeypatch.setenv("DOCMILL_DEPLOYMENT_CONF", str(conf))
    path = tmp_path / "big.csv"
    # one wide cell pads every row of its column in the pipe table
    path.write_text("a,b\n" + "x" * 20000 + ",1\n" + "".join(f"y,{r}\n" for r in range(200)))
    log_lines()
    assert processor._process_csv_chunks(str(path)) is None
    lines = log_lines()
    assert lines[-1] == ("ERROR: CSV processing error: CSV table would expand past the limit of 1000000 bytes "
                         "(MAX_TABLE_TEXT_BYTES)"), lines
    assert not any("CSV 읽기 실패" in line for line in lines)
    conf.write_text("MAX_TABLE_TEXT_BYTES=100000000\n")
    assert processor._process_csv_chunks(str(path))["detailed_chunks"][0]["metadata"]["rows"] == 201


def test_the_csv_fallback_follows_the_encoding_ladder(processor, tmp_path, log_lines):
    # An 11-line preamble: the table reader refuses the wider lines after it,
    # and the text fallback reads the Korean code page.
    preamble = "".join(f"보고서 머리말 {i}\n" for i in range(11))
    (tmp_path / "k.csv").write_bytes((preamble + "지역,수량\n서울,3\n").encode("cp949"))
    log_lines()
    result = processor.extract_text(str(tmp_path / "k.csv"))
    lines = log_lines()
    assert "INFO: Falling back to TextLoader for CSV..." in lines
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "보고서 머리말 0" in text and "서울,3" in text
    # Bytes no Korean code page reads: Latin-1 as the last resort, and the log says so.
    (tmp_path / "l.csv").write_bytes(b"a\nb,c\n\xff\xfe\x80\x81\n")
    log_lines()
    result = processor.extract_text(str(tmp_path / "l.csv"))
    lines = log_lines()
    assert "INFO: CSV 파일을 latin-1 인코딩으로 읽었습니다 (utf-8, cp949, euc-kr로 읽을 수 없음)" in lines, lines
    assert "\xff\xfe" in "\n".join(c["text"] for c in result["chunks"])
