"""Text and metadata clean-up as the host calls it: every input form of
clean_text_content, the Korean light path, and the two metadata clean-ups."""
import datetime
import json

import pytest

LIST_EMPTY = "ERROR: 리스트에서 유효한 텍스트를 찾을 수 없습니다."
LIGHT = "INFO: HWP/HWPX 텍스트로 추정됨 - 품질 검사를 완화합니다."


class Unprintable:
    def __str__(self):
        raise ValueError("no text form")


class MapKind(dict):
    pass


def test_clean_text_string_gate(processor, log_lines):
    for value in (None, "", 5, ["text"], b"text"):
        assert processor._clean_text_string(value) is None
    assert processor._clean_text_string(text="NaN  NaN") == ""
    assert processor._clean_text_string("| a | b | c |") == "| a | b | c |"
    assert log_lines() == []


IDENTITY = [
    ("per-page documents", lambda: {"page_documents": [], "chunks": ["x"], "content": "y"}),
    ("tuple of texts", lambda: ("a", "b")),
    ("other map", lambda: {"other": "x"}),
    ("chunks as tuple, no text content", lambda: {"chunks": ("a",), "content": 5}),
    ("chunks as text", lambda: {"chunks": "abc"}),
    ("number", lambda: 42),
    ("record object", lambda: datetime.date(2024, 1, 2)),
]


@pytest.mark.parametrize("name,make", IDENTITY, ids=[c[0] for c in IDENTITY])
def test_values_passed_through_are_the_argument_itself(processor, log_lines, name, make):
    value = make()
    assert processor.clean_text_content(value) is value
    assert log_lines() == []


def test_false_values_give_none_without_a_line(processor, log_lines):
    for value in (None, "", [], {}, 0, False):
        assert processor.clean_text_content(value) is None
    assert log_lines() == []


def test_chunk_sets(processor, log_lines):
    shared = {"file": "a.xlsx"}
    out = processor.clean_text_content(
        MapKind(chunks=["| a |\n\n\n| b |", 3, "", None, "NaN"], meta=shared, detailed_chunks=[{"x": 1}]))
    assert out == {"chunks": ["| a |\n\n| b |"], "meta": shared}
    assert list(out) == ["chunks", "meta"] and out["meta"] is shared
    assert processor.clean_text_content({"chunks": ["x"]})["meta"] == {}
    assert processor.clean_text_content({"chunks": ["x"], "meta": None}) == {"chunks": ["x"], "meta": None}
    # Nothing survives: None, and content is not tried.
    assert processor.clean_text_content({"chunks": [3, "", None], "content": "text"}) is None
    assert log_lines() == []
    assert processor.clean_text_content({"chunks": ["\n\n\n"]}) is None
    lines = log_lines()
    assert len(lines) == 2 and all("텍스트 품질 검사" in l or "거부" in l for l in lines)


def test_content_maps(processor):
    meta = {"m": 1}
    out = processor.clean_text_content({"content": "  a\n\n\n\nb ", "meta": meta, "extra": 1})
    assert out == {"content": "a\n\nb", "meta": meta} and out["meta"] is meta
    assert processor.clean_text_content({"content": "NaN"}) is None
    assert processor.clean_text_content({"content": "x"})["meta"] == {}


def test_list_of_five_items(processor, log_lines):
    out = processor.clean_text_content(["  word  ", {"page_content": "  other  "}, {"page_content": ""}, None, 7])
    assert out == {"content": "word\n\n  other  \n\n7", "meta": {"source_type": "list"}}
    assert log_lines() == []


def test_lists_without_parts_and_failing_items(processor, log_lines):
    assert processor.clean_text_content(["  ", None, "\n"]) is None
    assert log_lines() == [LIST_EMPTY]
    out = processor.clean_text_content([Unprintable(), "kept"])
    assert out["content"] == "kept"
    assert log_lines() == ["ERROR: 항목을 문자열로 변환하는 중 오류 발생: no text form"]


def test_list_items_are_read_by_their_kind(processor):
    import plugins.rag.docmill as docmill
    doc = docmill.Document("body", {"k": 1})
    out = processor.clean_text_content([doc, {"page_content": 12}, {"no_content": 1}, [1, 2]])
    # A Document in a list is converted as a whole, not read for its page_content.
    assert out["content"] == f"{str(doc)}\n\n12\n\n{{'no_content': 1}}\n\n[1, 2]"
    # Korean parts never take the light path: the list's text goes through the check.
    assert processor.clean_text_content(["가나다라마바사아자차카", "NaN"]) == {
        "content": "가나다라마바사아자차카", "meta": {"source_type": "list"}}


KOREAN = [
    ("10 characters: the check, no line", "가나다라마바사아자차", "가나다라마바사아자차", []),
    ("11 characters: the light path", "가나다라마바사아자차카", "가나다라마바사아자차카", [LIGHT]),
    ("NaN and garble kept", "한국어 문서입니다 NaN | Unnamed: 0 |", "한국어 문서입니다 NaN | Unnamed: 0 |", [LIGHT]),
    ("blank lines collapsed", "첫째 문단입니다\n\n\n\n둘째 문단\n   \n셋째 ", "첫째 문단입니다\n\n둘째 문단\n\n셋째", [LIGHT]),
    ("three syllables and blanks", "가나다" + " " * 20, "가나다", [LIGHT]),
    ("four syllables", "가나다라", "가나다라", []),
]


@pytest.mark.parametrize("name,text,expected,lines", KOREAN, ids=[c[0] for c in KOREAN])
def test_korean_light_path(processor, log_lines, name, text, expected, lines):
    assert processor.clean_text_content(text) == expected
    assert log_lines() == lines


def test_text_without_hangul_goes_through_the_check(processor):
    assert processor.clean_text_content("NaN") is None
    assert processor.clean_text_content("| Unnamed: 3 | x |") == "| | x |"


# ---- metadata --------------------------------------------------------------------------


def test_postgresql_defaults_in_key_order(processor):
    keys = ["page_number", "total_pages", "chunk_index", "total_chunks", "quality_score", "has_tables",
            "has_images", "source", "similarity_score", "relevance_score", "has_table", "has_image", "Page_Number"]
    out = processor.clean_metadata_for_postgresql({k: None for k in keys})
    expected = [0, 0, 1, 1, 0.0, False, "", "", 0.0, 0.0, False, False, ""]
    assert list(out) == keys
    assert [(v, type(v)) for v in out.values()] == [(v, type(v)) for v in expected]


def test_postgresql_values_by_kind(processor):
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    questions = ["이 문서의 목적은?", "누가 'None'을 썼나?", None, True]
    source = {
        "relevance_score": 5, "has_table": "yes", "page_number": "3", "flag": True, "score": 0.5,
        "questions": questions, "pair": ("a", 1), "nested": {"키": [1, None]}, "when": when, "raw": b"x",
        "odd": [object()], "keys": {1: "a"},
    }
    before = list(source.items())
    out = processor.clean_metadata_for_postgresql(source)
    assert list(source.items()) == before and source["questions"] is questions
    assert out["relevance_score"] == 5 and type(out["relevance_score"]) is int
    assert out["flag"] is True and out["has_table"] == "yes" and out["page_number"] == "3"
    assert out["score"] == 0.5
    assert json.loads(out["questions"]) == questions and "이 문서의 목적은?" in out["questions"]
    assert out["pair"] == '["a", 1]'
    assert json.loads(out["nested"]) == {"키": [1, None]}
    assert out["when"] == str(when) and out["raw"] == str(b"x")
    assert out["odd"] == str(source["odd"])
    assert out["keys"] == '{"1": "a"}'
    assert all(type(v) in (str, int, float, bool) for v in out.values())


def test_clean_metadata(processor):
    items = [1, 2]
    source = MapKind(page_number=None, items=items, flag=True)
    out = processor.clean_metadata(source)
    assert out == {"page_number": "", "items": [1, 2], "flag": True}
    assert out["items"] is items and out is not source and type(out) is dict
    assert source["page_number"] is None
    assert processor.clean_metadata({}) == {} and processor.clean_metadata_for_postgresql({}) == {}


@pytest.mark.parametrize("method,param", [("clean_metadata", "meta"),
                                          ("clean_metadata_for_postgresql", "metadata_dict")])
def test_metadata_argument_must_be_a_map(processor, method, param):
    with pytest.raises(TypeError, match=param):
        getattr(processor, method)(None)
