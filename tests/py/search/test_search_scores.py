"""The text scores on DocumentProcessor: quality scores, text similarity with
and without a model, the exact-match score with the platform's rag_config, and
the relevance score with the processor's weights."""
import math
import sys

import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core

PROCESSOR_WEIGHTS = {"keyword_precision": 0.35, "semantic_relevance": 0.35, "content_quality": 0.2, "recency": 0.1,
                     "exact_match": 0.4, "partial_match": 0.2, "similarity": 0.12, "structure": 0.04,
                     "content": 0.04, "length": 0.05, "keyword_quality": 0.35, "relevance": 0.35, "date": 0.1}
SEARCH_WEIGHTS = {"exact_match": 0.35, "partial_match": 0.175, "similarity": 0.35, "structure": 0.1,
                  "content": 0.1, "length": 0.06}


class FakeModel:
    """Embeds by a fixed table; unknown texts raise."""

    def __init__(self, vectors):
        self.vectors = vectors
        self.calls = []

    def embed_query(self, text):
        self.calls.append(text)
        return self.vectors[text]


@pytest.fixture
def processor():
    p = docmill.DocumentProcessor()
    saved_weights, saved_chunk = p.weights, p.chunk_size
    p.chunk_size = 1000
    yield p
    p.weights, p.chunk_size = saved_weights, saved_chunk


@pytest.fixture
def no_model(monkeypatch):
    monkeypatch.setattr(_core, "get_embedding_model", lambda settings=None, logger=None, force_cpu=False: None)


def use_model(monkeypatch, model):
    monkeypatch.setattr(_core, "get_embedding_model", lambda settings=None, logger=None, force_cpu=False: model)


# ---- quality scores -----------------------------------------------------------

@pytest.mark.parametrize("method", ["structure_score", "content_score"])
@pytest.mark.parametrize("value", [None, 42, b"text"])
def test_non_text_scores_zero(processor, method, value):
    assert getattr(processor, method)(value) == 0.0


@pytest.mark.parametrize("text, structure, content", [
    ("", 0.35, 1.0),
    ("   \n\n  ", 0.7, 1.0),
    ("제1장 개요\n\n첫 문장. 둘째 문장.", 1.0, 1.0),
    ("서론 제1장 개요", 0.35, 1.0),
    ("1.2 개요", 0.6, 1.0),
    ("3장 결론", 0.8, 1.0),
    ("３장 결론", 0.8, 1.0),
    ("문단\n\r\n문단", 0.35, 1.0),
    ("첫 줄\nㅋㅋ 둘째 줄", 0.35, 0.85),
    ("!!!???...", 0.35, 1.0),               # one run of sentence ends
])
def test_quality_scores(processor, text, structure, content):
    assert processor.structure_score(text) == pytest.approx(structure)
    assert processor.content_score(text) == pytest.approx(content)


def test_very_long_text_scores(processor):
    text = "제1장 개요\n\n" + "데이터 분석 결과입니다. " * 200000
    assert processor.structure_score(text) == 1.0
    assert processor.content_score(text) == 1.0
    assert processor.length_score(len(text)) == pytest.approx(3500 / len(text))


@pytest.mark.parametrize("length, expected", [(150, 1.0), (3500, 1.0), (75, 0.5), (7000, 0.5), (0, 0.0),
                                              (1000.5, 1.0), (True, 1 / 150)])
def test_length_score_window(processor, length, expected):
    assert processor.length_score(length) == pytest.approx(expected)


def test_length_score_with_zero_chunk_size(processor):
    processor.chunk_size = 0
    assert processor.length_score(0) == 1.0
    assert processor.length_score(10) == 0.0


def test_length_score_refuses_text(processor):
    with pytest.raises(TypeError):
        processor.length_score("100")


# ---- text similarity ----------------------------------------------------------

def test_similarity_without_model(processor, no_model):
    assert processor.calculate_text_similarity("Hello, world!", "hello world") == pytest.approx(1.0)
    assert processor.calculate_text_similarity("사과 배", "포도 귤") == 0.0
    assert processor.calculate_text_similarity("!!!", "!!!") == 0.0
    assert processor.calculate_text_similarity("a a b", "a b") == pytest.approx(3 / math.sqrt(10))


def test_similarity_with_model(processor, monkeypatch):
    model = FakeModel({"x": [1.0, 0.0], "y": [1.0, 1.0], "z": [-1.0, 0.0], "zero": [0.0, 0.0]})
    use_model(monkeypatch, model)
    assert processor.calculate_text_similarity("x", "y") == pytest.approx(1 / math.sqrt(2))
    assert processor.calculate_text_similarity("x", "z") == 0.0
    assert processor.calculate_text_similarity("x", "zero") == 0.0
    assert model.calls == ["x", "y", "x", "z", "x", "zero"]


def test_similarity_falls_back_when_the_model_fails(processor, monkeypatch):
    use_model(monkeypatch, FakeModel({}))  # every embed_query raises KeyError
    assert processor.calculate_text_similarity("hello world", "hello world") == pytest.approx(1.0)

    def broken_getter(settings=None, logger=None, force_cpu=False):
        raise RuntimeError("no runtime")
    monkeypatch.setattr(_core, "get_embedding_model", broken_getter)
    assert processor.calculate_text_similarity("a b", "a c") == pytest.approx(0.5)


@pytest.mark.parametrize("a, b", [(None, "x"), ("x", None), (3, "x"), ("x", 3.0)])
def test_similarity_of_non_text_is_zero_without_the_model(processor, monkeypatch, a, b):
    model = FakeModel({"x": [1.0]})
    use_model(monkeypatch, model)
    assert processor.calculate_text_similarity(a, b) == 0.0
    assert model.calls == []


def test_fallback_writes_a_debug_line(py_child):
    out = py_child("""
        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        def broken(settings=None, logger=None, force_cpu=False):
            raise RuntimeError("no runtime")
        _core.get_embedding_model = broken
        p = d.DocumentProcessor()
        print(p.calculate_text_similarity("a b", "a b"))
    """, env={"DEBUG": "true", "LOG_LEVEL": "DEBUG"}).stdout
    assert "DEBUG: 임베딩 기반 유사도 계산 실패, TF-IDF 폴백: no runtime" in out
    # 2 / (sqrt(2) * sqrt(2)), as Python's own float arithmetic gives it.
    assert out.strip().endswith("0.9999999999999998")


# ---- exact-match score ----------------------------------------------------------

@pytest.mark.parametrize("q, c, expected", [
    ([], ["a"], 0.0),
    (["서울"], [], 0.0),
    (["서울", "부산"], ["부산", "서울"], 1.0),
    (["서울", "부산", "대구", "광주"], ["서울"], 0.775),
    (["데이터"], ["데이터베이스"], 0.0),
])
def test_exact_match_score(processor, q, c, expected):
    assert processor.calculate_exact_match_score(q, c) == pytest.approx(expected)


def test_exact_match_threshold_from_rag_config(processor, monkeypatch):
    monkeypatch.setenv("RAG_KEYWORD_PRECISION_THRESHOLD", "0.3")  # text, as the stand-in passes it on
    assert processor.calculate_exact_match_score(["데이터"], ["데이터베이스"]) == pytest.approx(1.0)
    monkeypatch.setenv("RAG_KEYWORD_PRECISION_THRESHOLD", "not a number")
    with pytest.raises(ValueError):
        processor.calculate_exact_match_score(["데이터"], ["데이터베이스"])


def test_exact_match_rag_config_failures_reach_the_caller(processor, monkeypatch):
    monkeypatch.setenv("RAG_CONFIG_FAIL", "1")
    with pytest.raises(RuntimeError, match="settings unavailable"):
        processor.calculate_exact_match_score(["서울"], ["서울"])
    # Without a pair the settings module is never consulted.
    assert processor.calculate_exact_match_score(["서울"], ["부산"]) == 0.0
    monkeypatch.delenv("RAG_CONFIG_FAIL")
    monkeypatch.setitem(sys.modules, "plugins.rag.rag_config", None)
    with pytest.raises(ImportError):
        processor.calculate_exact_match_score(["서울"], ["서울"])


@pytest.mark.parametrize("q, c", [(("서울",), ["서울"]), (["서울"], "서울"), (None, ["서울"])])
def test_exact_match_wants_lists(processor, q, c):
    with pytest.raises(TypeError):
        processor.calculate_exact_match_score(q, c)


# ---- relevance score -------------------------------------------------------------

FULL_QUALITY_DOC = "제1장 개요\n\n" + "a" * 200 + ". 끝."


def test_relevance_blank_query_is_the_weighted_quality_sum(processor, no_model):
    processor.weights = dict(PROCESSOR_WEIGHTS)
    assert processor.calculate_relevance_score(" \t", FULL_QUALITY_DOC) == pytest.approx(0.13)
    processor.weights = dict(SEARCH_WEIGHTS)
    assert processor.calculate_relevance_score("", FULL_QUALITY_DOC) == pytest.approx(0.26)
    processor.weights = {"structure": 0.1, "content": 0.1}
    with pytest.raises(KeyError):
        processor.calculate_relevance_score("", FULL_QUALITY_DOC)


def test_relevance_stop_word_query_is_half_the_structure(processor, no_model):
    doc = "첫 문장. 둘째 문장."
    assert processor.calculate_relevance_score("무엇 어떻게 알려주세요", doc) == pytest.approx(
        processor.structure_score(doc) * 0.5)


def test_relevance_blends_pairs_similarity_and_quality(processor, monkeypatch):
    # Query keywords 인공지능, 데이터, 분석기: one exact pair, one partial pair (0.4), one missing.
    query, doc = "인공지능 데이터 분석기를", "인공지능 데이터베이스 구축"
    use_model(monkeypatch, FakeModel({query: [1.0, 0.0], doc: [0.6, 0.8]}))
    processor.weights = dict(PROCESSOR_WEIGHTS)
    s, c, l = processor.structure_score(doc), processor.content_score(doc), processor.length_score(len(doc))
    expected = ((1 / 3) * 0.4 / 0.85 + (0.4 / 3) * 0.2 / 0.85 + 0.6 * 0.12 / 0.85 + s * 0.04 / 0.85
                + c * 0.04 / 0.85 + l * 0.05 / 0.85 + 0.2 + 0.1)
    assert processor.calculate_relevance_score(query, doc) == pytest.approx(expected, abs=1e-12)


def test_relevance_bonus_caps_at_one(processor, no_model):
    processor.weights = dict(PROCESSOR_WEIGHTS)
    assert processor.calculate_relevance_score("서울 부산 대구 광주 인천", "서울 부산 대구 광주 인천") == 1.0


def test_relevance_weights_of_zero_divide_by_zero(processor, no_model):
    processor.weights = {k: 0 for k in SEARCH_WEIGHTS}
    with pytest.raises(ZeroDivisionError):
        processor.calculate_relevance_score("인공지능", "인공지능")


@pytest.mark.parametrize("query, document", [(None, "x"), ("x", None), (b"x", "x"), ("x", 1)])
def test_relevance_wants_texts(processor, query, document):
    with pytest.raises(TypeError):
        processor.calculate_relevance_score(query, document)


def test_relevance_takes_str_subclasses_and_interrupts_pass(processor, monkeypatch, no_model):
    class Text(str):
        pass

    processor.weights = dict(PROCESSOR_WEIGHTS)
    doc = "인공지능 데이터베이스 구축"
    assert processor.calculate_relevance_score(Text("인공지능 데이터"), Text(doc)) == \
        processor.calculate_relevance_score("인공지능 데이터", doc)

    class Interrupting:
        def embed_query(self, text):
            raise KeyboardInterrupt

    use_model(monkeypatch, Interrupting())
    with pytest.raises(KeyboardInterrupt):
        processor.calculate_relevance_score("인공지능 데이터", doc)
