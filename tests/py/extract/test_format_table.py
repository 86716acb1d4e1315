"""DocumentProcessor._format_table_for_rag: table text for retrieval."""
import math

import pytest


@pytest.mark.parametrize("table, expected", [
    ([], "\n\n"),
    ([["a", "b"], ["c", "d"]], "0 | 1\n-----\na | b\nc | d"),
    ([(1, 2, 3), [4]], "0 | 1 | 2\n---------\n1 | 2 | 3\n4 |  | "),
    ([["x", None, math.nan]], "0 | 1 | 2\n---------\nx |  | "),
    ([{"이름": "홍길동", "나이": 30}, {"도시": "서울\n강남"}], "이름 | 나이 | 도시\n------------\n홍길동 | 30 | \n |  | 서울 강남"),
    ({"Unnamed: 0": 1, "v": True}, " | v\n----\n1 | True"),
    ("just text", "0\n-\njust text"),
])
def test_table_text(processor, table, expected):
    assert processor._format_table_for_rag(table) == expected
    assert processor._format_table_for_rag(table_data=table) == expected


def test_table_that_cannot_be_built(processor, log_lines):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text form")

    assert processor._format_table_for_rag([[Unprintable()]]) is None
    assert log_lines() == ["INFO: Error formatting table: no text form"]
    assert processor._format_table_for_rag([[1], {"a": 1}]) is None
    assert log_lines()[0].startswith("INFO: Error formatting table: ")
