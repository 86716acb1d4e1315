"""Source code and plain text: encoding ladders, line ends, the converter step."""
import shutil

import pytest


def _copy(fixture_path, tmp_path, name, as_name=None):
    target = tmp_path / (as_name or name)
    shutil.copy(fixture_path(name), target)
    return str(target)


def test_korean_code_page_source_decodes_as_korean(processor, fixture_path, tmp_path, log_lines):
    result = processor.extract_text(_copy(fixture_path, tmp_path, "korean_cp949.py"))
    assert result["meta"] == {"source_file_type": ".py"}
    text = "\n".join(c["text"] for c in result["chunks"])
    assert "매출 보고서를 만든다" in text and "분기별 매출" in text
    lines = log_lines()
    assert "INFO: Failed to decode with utf-8-sig, trying next encoding" in lines
    assert "INFO: Successfully read file using cp949 encoding (length: 53)" in lines


def test_utf8_with_byte_order_mark_keeps_the_mark(processor, fixture_path, tmp_path):
    result = processor.extract_text(_copy(fixture_path, tmp_path, "bom_utf8.js"))
    first = result["chunks"][0]["text"]
    assert first.startswith("\ufeff// 시작") and "\r" not in first


def test_plain_text_encodings_and_line_ends(processor, fixture_path, tmp_path, log_lines):
    assert processor.extract_text(_copy(fixture_path, tmp_path, "korean_euckr.txt")) == \
        "보고서 요약\n\n올해 매출은 십 퍼센트 늘었다."
    assert "INFO: Successfully extracted text using euc-kr encoding (length: 26)" in log_lines()
    assert processor.extract_text(_copy(fixture_path, tmp_path, "notes_crlf.md")) == \
        "# Notes\n\nFirst point.\n\nSecond point."


def test_invalid_bytes(processor, fixture_path, tmp_path, log_lines):
    # Plain text: nothing in the ladder decodes it.
    assert processor.extract_text(_copy(fixture_path, tmp_path, "undecodable.txt")) is None
    assert log_lines()[-1] == \
        "INFO: Failed to read with any supported encoding. Last error: UnicodeDecodeError with utf-8-sig"
    # Source code: latin-1 takes what the Korean code pages refuse.
    result = processor.extract_text(_copy(fixture_path, tmp_path, "undecodable.txt", "undecodable.c"))
    assert [c["text"] for c in result["chunks"]] == ["ÿþ\x00\x80ÿA"]
    assert "INFO: Successfully read file using latin-1 encoding (length: 6)" in log_lines()


def test_whitespace_only_source_is_returned_as_read(processor, tmp_path, log_lines):
    (tmp_path / "blank.go").write_text(" \n\t\n")
    assert processor.extract_text(str(tmp_path / "blank.go")) == " \n\t\n"
    assert "INFO: Failed to split text, returning original content" in log_lines()


@pytest.mark.parametrize("converter_result, meta", [
    ({"content": "# 제목\n\n본문 문단.", "meta": {"pages": 1}}, {"pages": 1}),
    ({"content": "# 제목\n\n본문 문단.", "meta": None}, None),
    ({"content": "# 제목\n\n본문 문단."}, {}),
])
def test_converter_chunk_set(processor, tmp_path, host_readers, converter_result, meta):
    (tmp_path / "a.csv").write_text("a,b\n1,2\n")
    host_readers.documents_behaviour("convert_markdown", returns=converter_result)
    result = processor.extract_text(str(tmp_path / "a.csv"))
    assert result["meta"] == meta and result["chunks"]
    assert [c for c in host_readers.documents_calls if c[0] == "convert_markdown"] == \
        [("convert_markdown", (), {"input_source": str(tmp_path / "a.csv"), "return_content_only": True})]


def test_converter_failure_falls_back(processor, tmp_path, host_readers, log_lines):
    (tmp_path / "a.txt").write_text("plain words")
    host_readers.documents_behaviour("convert_markdown", raises=ValueError("bad input"))
    assert processor.extract_text(str(tmp_path / "a.txt")) == "plain words"
    assert "ERROR: convert_markdown failed: bad input, falling back to original method" in log_lines()


@pytest.mark.parametrize("name", ["notes.txt", "tool.py"])
def test_text_files_past_the_size_setting_are_refused_before_reading(processor, tmp_path, log_lines, monkeypatch,
                                                                     name):
    path = tmp_path / name
    # A sparse file: no disk is spent, but reading it yields every byte.
    with open(path, "wb") as f:
        f.truncate(300 << 20)
    log_lines()
    assert processor.extract_text(str(path)) is None
    lines = log_lines()
    assert f"ERROR: Text file refused: {path} is larger than the limit of 268435456 bytes (MAX_TEXT_FILE_BYTES): " \
           f"{300 << 20} bytes" in lines, lines
    conf = tmp_path / "deployment.conf"
    conf.write_text("MAX_TEXT_FILE_BYTES=1000\n")
    monkeypatch.setenv("DOCMILL_DEPLOYMENT_CONF", str(conf))
    path.write_text("x = 1\n" * 200)
    assert processor.extract_text(str(path)) is None
    assert any("MAX_TEXT_FILE_BYTES" in line for line in log_lines())
    path.write_text("x = 1\n" * 100)
    assert processor.extract_text(str(path))
