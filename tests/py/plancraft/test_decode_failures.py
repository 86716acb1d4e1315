"""A decoding failure reaches Python as Python's own UnicodeDecodeError (still
a ValueError), with the fields Python gives it: an existing text document
that is not UTF-8, read by the report's document parser."""
import pytest

from plancraft.test_document_parser import parser  # noqa: F401  (the fixture)


@pytest.mark.parametrize("data, start, end, reason", [
    ("1. 개요\n- 본문\n".encode("cp949"), 3, 4, "invalid start byte"),
    ("1. 가".encode("utf-8")[:-1], 3, 5, "unexpected end of data"),
    (b"ok\xed\xa0\x80", 2, 3, "invalid continuation byte"),
])
def test_a_text_document_that_is_not_utf8(parser, tmp_path, data, start, end, reason):  # noqa: F811
    path = tmp_path / "old.txt"
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as info:
        parser.parse_document(str(path))
    e = info.value
    assert (e.encoding, e.object, e.start, e.end, e.reason) == ("utf-8", data, start, end, reason)
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as python:
        assert str(e) == str(python)
    assert parser.logger.lines == [("error", "텍스트 파일 파싱 실패: " + str(e)), ("error", "문서 파싱 실패: " + str(e))]
