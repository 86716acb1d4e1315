"""Page numbers kept through split_text from Python and from extraction, and the page lookup."""
import zipfile

import pytest

import plugins.rag.docmill as docmill


class Document:
    def __init__(self, page_content, metadata=None):
        self.page_content = page_content
        self.metadata = metadata if metadata is not None else {}


def test_page_documents_keep_page_numbers_and_the_callers_metadata(capfd):
    text = "열 글자가 넘는 본문입니다"
    meta = {"page": 7, "page_number": 3, "source": "a.pdf"}
    items = [Document(text, meta), Document(text, {"page_number": None}), "abc", text]
    records = docmill.split_text("", page_texts=items)
    assert [(r["page"], r["total_pages"]) for r in records] == [(7, 4), (None, 4), (4, 4)]
    assert records[0]["metadata"] is meta
    assert records[2]["metadata"] == {}
    assert list(records[0]) == ["text", "page", "total_pages", "metadata"]
    assert "페이지 기반 청킹을 시작합니다 (Document 객체 활용)." in capfd.readouterr().out


def test_long_page_is_cut_into_numbered_pieces():
    page = ("가" * 99 + "\n\n") * 30 + "끝"
    records = docmill.split_text("", page_texts=[Document(page, {"page": 2})])
    assert len(records) > 1
    assert [r["sub_chunk"] for r in records] == list(range(1, len(records) + 1))
    assert {r["page"] for r in records} == {2}
    assert list(records[0]) == ["text", "page", "total_pages", "sub_chunk", "metadata"]


@pytest.mark.parametrize("text, expected", [
    ("머리말\n# 1 페이지\n하나\n# 2 페이지\n둘", [("머리말", 1), ("# 1 페이지\n하나", 1), ("# 2 페이지\n둘", 2)]),
    ("## 개요 (４ 페이지)\r\n넷\r\n## 끝 (5 페이지)\r\n다섯", [("## 개요 (４ 페이지)\r\n넷", 4), ("## 끝 (5 페이지)\r\n다섯", 5)]),
])
def test_page_markers_through_split_text(text, expected):
    records = docmill.split_text(text, chunking_strategy="page")
    assert [(r["text"], r["page"]) for r in records] == expected
    assert {r["total_pages"] for r in records} == {len(expected)}


def test_slide_deck_gets_a_page_per_slide(tmp_path):
    def slide(text):
        return ('<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody>'
                f"<a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>")
    path = tmp_path / "deck.pptx"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("ppt/slides/slide1.xml", slide("첫 장의 내용은 열 글자가 넘습니다"))
        z.writestr("ppt/slides/slide2.xml", slide("둘째 장의 내용도 열 글자가 넘습니다"))
    result = docmill.DocumentProcessor().extract_text(str(path))
    assert [(c["page"], c["total_pages"]) for c in result["chunks"]] == [(1, 2), (2, 2)]
    assert "둘째 장" in result["chunks"][1]["text"]


FULL = "첫 쪽의 글입니다\n\n둘째 쪽의 글입니다 반복\n\n첫 쪽의 글입니다"


@pytest.fixture
def mapping():
    return {(0, 9): {"page_number": 1, "total_pages": 3, "metadata": {"a": 1}},
            (11, 24): {"page_number": 2, "total_pages": 3, "metadata": {}},
            (26, 35): {"page_number": 3, "total_pages": 3, "metadata": {}}}


@pytest.mark.parametrize("chunk, page", [
    ("  첫 쪽의 글입니다 ", 1),                     # the first occurrence wins over the one on page 3
    ("둘째 쪽의\n글입니다", 2),                      # words joined by single spaces
    ("반복", 2),                                    # starts inside page 2
    ("\n\n둘째", 2),                                # trimmed before the search
    ("어디에도 없는 글", None),
    (" ", 1),                                       # blank: offset 0
])
def test_page_lookup(mapping, chunk, page):
    info = docmill._find_chunk_page_info(chunk, FULL, mapping)
    if page is None:
        assert info == {"page_number": 1, "total_pages": 3, "metadata": {}}
    else:
        assert info is mapping[next(k for k, v in mapping.items() if v["page_number"] == page)]


def test_page_lookup_span_end_is_exclusive_and_failures_give_page_one():
    info = {"page_number": 5, "total_pages": 9, "metadata": {}}
    assert docmill._find_chunk_page_info("b", "ab", {(0, 1): info}) == {
        "page_number": 1, "total_pages": 9, "metadata": {}}
    assert docmill._find_chunk_page_info("b", "ab", {(0, 1): {}, (1, 2): info}) is info
    default = {"page_number": 1, "total_pages": 1, "metadata": {}}
    for args in [("b", "ab", {}), (None, "ab", {(0, 2): info}), ("b", "ab", None),
                 ("b", "ab", {"bad": {}, (1, 2): info}), ("zz", "ab", {(0, 1): "not a map"})]:
        assert docmill._find_chunk_page_info(*args) == default
    words = "a b c d e f g h i j k"
    assert docmill._find_chunk_page_info("x a b c d e f g h i j", words, {(1, 2): info}) == {
        "page_number": 1, "total_pages": 9, "metadata": {}}
    assert docmill._find_chunk_page_info("b c d e f g h i j k\nX", words, {(1, 3): info}) is info
    assert docmill._find_chunk_page_info(chunk_text="a", full_text="ab", page_mapping={(0, 1): info}) is info
