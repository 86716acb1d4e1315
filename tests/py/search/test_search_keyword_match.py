"""find_keyword_matches and longest_common_substring as module functions."""
import pytest

import plugins.rag.docmill as docmill


def test_pairs_are_triples_in_query_order():
    matches = docmill.find_keyword_matches(["인공지능기술", "서울", "데이터"], ["데이터베이스", "인공지능", "서울시"])
    assert [m[:2] for m in matches] == [("인공지능기술", "인공지능"), ("데이터", "데이터베이스")]
    assert matches[0][2] == pytest.approx(0.4) and matches[1][2] == pytest.approx(0.4)


def test_content_list_is_copied_and_each_copy_pairs_once():
    content = ["서울", "부산"]
    assert docmill.find_keyword_matches(["서울", "서울"], content) == [("서울", "서울", 1.0)]
    assert content == ["서울", "부산"]
    assert len(docmill.find_keyword_matches(("서울", "서울"), ("서울", "x", "서울"))) == 2


@pytest.mark.parametrize("q, c", [([], ["a"]), (["abc"], [])])
def test_empty_lists(q, c):
    assert docmill.find_keyword_matches(q, c) == []


def test_non_text_keyword_is_refused():
    with pytest.raises(TypeError, match="content_keywords"):
        docmill.find_keyword_matches(["abc"], ["abc", 3])


@pytest.mark.parametrize("s1, s2, expected", [
    ("abcde", "xbcdy", "bcd"),
    ("abab", "baba", "aba"),
    ("", "abc", ""),
    (None, "abc", ""),
    ("abc", None, ""),
    ("인공지능 기술", "최신 인공지능", "인공지능"),
])
def test_longest_common_substring(s1, s2, expected):
    assert docmill.longest_common_substring(s1, s2) == expected
