"""The generator's own text work: budgets, fitting, the pattern fallback and
the reading of a model's reply, each against worked cases with their log lines."""
import hashlib

import pytest

from plugins.rag.docmill import _core

Q = "[QuestionEmbedding] "


def generator_with(monkeypatch, model):
    cls = type("P", (), {"model": model, "_call_provider": lambda self, **kw: None})
    monkeypatch.setattr(_core, "AIProvider", cls)
    return _core.QuestionBasedEmbeddingGenerator()


@pytest.mark.parametrize("model, tokens, length, line", [
    ("morvo-chat:7b", 104857, 50000, None),
    ("llama2", 3276, 2000, None),
    ("gpt-4-turbo", 102400, 50000, None),
    ("gpt-4", 6553, 5053, None),
    ("gpt-oss:20b", 104857, 50000, None),
    ("gpt-3.5-turbo", 13107, 11607, None),
    ("gemini-pro", 26214, 24714, None),
    ("claude-3x:a:b", 4096, 2596, "알려지지 않은 모델 claude-3x:a:b (기본명: claude-3x), 기본값 4096 토큰 사용"),
    (None, 4096, 2596, "AI Provider 모델이 None입니다. 기본값 4096 토큰 사용"),
    (5, 4096, 2596, "모델 토큰 제한 확인 실패: argument of type 'int' is not iterable"),
])
def test_budget_of_the_current_model(monkeypatch, log_lines, model, tokens, length, line):
    g = generator_with(monkeypatch, model)
    assert (g.max_input_tokens, g.max_text_length) == (tokens, length)
    assert [m for _, m in log_lines()] == ([Q + line] if line else [])
    assert g.ai_provider is not None and g.cache == {} and not g.cache_lock.locked()


def test_no_provider_class_and_a_failing_provider(monkeypatch, log_lines):
    monkeypatch.setattr(_core, "AIProvider", None)
    g = _core.QuestionBasedEmbeddingGenerator()
    assert (g.ai_provider, g.max_input_tokens, g.max_text_length) == (None, 4096, 8000)
    assert log_lines() == []

    def broken():
        raise OSError("no model")
    monkeypatch.setattr(_core, "AIProvider", broken)
    g = _core.QuestionBasedEmbeddingGenerator()
    assert (g.ai_provider, g.max_input_tokens, g.max_text_length) == (None, 4096, 8000)
    assert log_lines() == [("ERROR", Q + "AI Provider 초기화 실패: no model")]


P900 = "가" * 900
FIT_CASES = [
    # text, result, messages after the "too long" line
    ("\n\n".join([P900] * 3), P900 + "\n\n" + P900, ["문단 단위 조절: 1,802자 사용 (66.6%)"]),
    (P900 + "\n\n" + "나" * 1500, (P900 + "\n\n" + "나" * 1500)[:2000], ["스마트 절단: 2,000자 사용 (원본의 83.3%)"]),
    ("\n\n" + "다" * 1500 + "\n\n" + "라" * 1500, "다" * 1500, ["문단 단위 조절: 1,500자 사용 (49.9%)"]),
    ("abcdefghijk! " * 200, " ".join(["abcdefghijk."] * 153), ["문장 단위 조절: 1,988자 사용 (76.5%)"]),
    ("가" * 10 + "。" + "나" * 10 + "？" + "다" * 2500, ("가" * 10 + "。" + "나" * 10 + "？" + "다" * 2500)[:2000],
     ["스마트 절단: 2,000자 사용 (원본의 79.3%)"]),
    ("a" * 1500 + ". " + "b" * 1000, "a" * 1500 + ".", ["문장 단위 조절: 1,501자 사용 (60.0%)"]),
    ("a" * 1990 + " " + "b" * 1009, "a" * 1990, ["스마트 절단: 1,990자 사용 (원본의 66.3%)"]),
    ("a" * 3000, "a" * 2000, ["스마트 절단: 2,000자 사용 (원본의 66.7%)"]),
    ("a" * 1500 + " " + "a" * 1499, "a" * 1500 + " " + "a" * 499, ["스마트 절단: 2,000자 사용 (원본의 66.7%)"]),
    ("a" * 1501 + " " + "a" * 1498, "a" * 1501, ["스마트 절단: 1,501자 사용 (원본의 50.0%)"]),
    ("a" * 1500 + "(" + "a" * 301 + ")" + "a" * 1200, "a" * 1500 + "(" + "a" * 301,
     ["스마트 절단: 1,802자 사용 (원본의 60.0%)"]),
    ("a" * 100 + " " * 2900, "a" * 100,
     ["스마트 절단: 100자 사용 (원본의 3.3%)", "⚠️  절단된 텍스트가 매우 짧음: 100자 (권장 최소: 600자)"]),
    (" " * 3000, "", ["스마트 절단: 0자 사용 (원본의 0.0%)", "⚠️  절단된 텍스트가 매우 짧음: 0자 (권장 최소: 600자)"]),
]


@pytest.mark.parametrize("text, result, lines", FIT_CASES, ids=range(len(FIT_CASES)))
def test_fitting_to_two_thousand_characters(monkeypatch, log_lines, text, result, lines):
    g = generator_with(monkeypatch, "llama2")
    log_lines()
    assert g._prepare_chunk_text(text) == result
    head = f"텍스트 길이 {len(text):,}자 - 제한 2,000자로 조절"
    assert log_lines() == [("INFO", Q + m) for m in [head] + lines]


def test_fitting_short_texts_and_refusals(monkeypatch, log_lines):
    g = generator_with(monkeypatch, "llama2")
    log_lines()
    assert g._prepare_chunk_text("") == "" and log_lines() == []
    assert g._prepare_chunk_text("  x  ") == "  x  "
    assert g._prepare_chunk_text(chunk_text="a" * 2000) == "a" * 2000
    assert [m for _, m in log_lines()] == [Q + "텍스트 길이 5자 - 제한 내 사용", Q + "텍스트 길이 2,000자 - 제한 내 사용"]
    for bad in (None, b"x", 3):
        with pytest.raises(TypeError, match="chunk_text"):
            g._prepare_chunk_text(bad)
    with pytest.raises(ValueError, match="chunk_text"):
        g.generate_questions_and_keywords("a\udc80b")
    assert log_lines() == []


@pytest.mark.parametrize("text, questions, keywords, topics", [
    ("", [], [], []),
    ("가 나, 다. 라!", [], [], []),
    ("AI 기술", ["기술에 대해 알려주세요"], ["기술"], ["기술"]),
    ("API API api", ["API에 대해 알려주세요", "api에 대해 알려주세요"], ["API", "api"], ["API", "api"]),
    ("2024년 매출 100억", ["매출에 대해 알려주세요", "2024년에 대해 알려주세요", "100억에 대해 알려주세요"],
     ["매출", "2024년", "100억"], ["매출", "2024년", "100억"]),
    ("COVID-19 3.14 ab1cd2 ５", ["COVID에 대해 알려주세요", "19에 대해 알려주세요", "3에 대해 알려주세요",
                                "14에 대해 알려주세요"], ["COVID", "19", "3", "14"], ["COVID", "19", "3"]),
])
def test_pattern_fallback(monkeypatch, text, questions, keywords, topics):
    g = generator_with(monkeypatch, "llama2")
    r = g._fallback_extraction(text, "h")
    assert r == {"questions": questions, "keywords": keywords, "topics": topics, "chunk_hash": "h"}
    assert list(r) == ["questions", "keywords", "topics", "chunk_hash"]


def test_fallback_caps():
    g = _core.QuestionBasedEmbeddingGenerator()
    korean = [chr(0xAC00 + i) + chr(0xAC01 + i) for i in range(0, 24, 2)]
    latin = ["abc", "abd", "abe", "abf", "abg", "abh"]
    r = g._fallback_extraction(" ".join(korean + latin + ["1", "2", "3", "4"]), "h")
    assert r["keywords"] == korean[:10] + latin[:5]
    assert r["topics"] == korean[:3] and r["questions"] == [k + "에 대해 알려주세요" for k in korean[:5]]


E = "ERROR"
PARSE_CASES = [
    ("   ", None, [(E, "응답이 비어있거나 너무 짧음: ''")]),
    ("{\"a\": 1}", None, [(E, "응답이 비어있거나 너무 짧음: '{\"a\": 1}'")]),
    ("no object here at all", None, [(E, "JSON 형식을 찾을 수 없음")]),
    ('```json\n{"questions": ["q1"], "keywords": ["k"]}\n```', (["q1"], ["k"], []), []),
    ('{"questions": ["q1",], "keywords": ["k" , ],}', (["q1"], ["k"], []), []),
    ('{"questions": ["a,  ]b"]}', (["a]b"], [], []), []),
    ('{"questions": ["a { b"]}', None, [(E, "불완전한 JSON 구조")]),
    ('{"questions": "one", "keywords": ["k"], "topics": ["t"]}', ([], ["k"], ["t"]), []),
    ('{"other": 1, "more": 2}', ([], [], []), []),
    ('{"keywords": [null, false, 0, 0.0, -0e1, "", "  ", [], {}, "0", 3, true, 2.0, 1e2, 1E400, '
     '-12345678901234567, " x ", ["a", 1]]}',
     ([], ["0", "3", "True", "2.0", "100.0", "inf", "-12345678901234567", "x", "['a', 1]"], []), []),
    # Integers past 64 bits keep every digit, as json.loads keeps them.
    ('{"keywords": [18446744073709551616, -123456789012345678901234567890, [99999999999999999999]]}',
     ([], ["18446744073709551616", "-123456789012345678901234567890", "[99999999999999999999]"], []), []),
    ('{"questions": [' + ",".join(f'"q{i}"' for i in range(12)) + '], "topics": ["t","t","t","t","t","t"]}',
     ([f"q{i}" for i in range(10)], [], ["t"] * 5), []),
]


@pytest.mark.parametrize("reply, lists, lines", PARSE_CASES, ids=range(len(PARSE_CASES)))
def test_reading_a_reply(log_lines, reply, lists, lines):
    g = _core.QuestionBasedEmbeddingGenerator()
    log_lines()
    r = g._parse_structured_response(reply, "h")
    assert list(r) == ["questions", "keywords", "topics", "chunk_hash"] and r["chunk_hash"] == "h"
    got = log_lines()
    if lists is None:
        assert (r["questions"], r["keywords"], r["topics"]) == ([], [], [])
        assert got == [(t, Q + m) for t, m in lines]
    else:
        assert (r["questions"], r["keywords"], r["topics"]) == lists
        q, k, t = map(len, lists)
        assert got == [("INFO", Q + f"구조적 파싱 성공 - Q:{q}, K:{k}, T:{t}")]


def test_undecodable_replies(log_lines):
    g = _core.QuestionBasedEmbeddingGenerator()
    log_lines()
    long_tail = '{"questions": ["' + "x" * 600 + '"]} trailing'
    r = g._parse_structured_response(long_tail, "h")
    assert r["questions"] == []
    (t1, m1), (t2, m2) = log_lines()
    assert t1 == t2 == "ERROR" and m1.startswith(Q + "구조적 JSON 파싱 실패: Extra data")
    assert m2 == Q + "응답 내용: " + long_tail[:500]
    deep = '{"a": ' + "[" * 5000 + "]" * 5000 + "}"
    g._parse_structured_response(deep, "h")
    assert log_lines()[0][1].startswith(Q + "구조적 응답 처리 실패: ")


def test_prompt_counts_code_points():
    g = _core.QuestionBasedEmbeddingGenerator()
    p = g._create_structured_extraction_prompt("한국어")
    assert p.startswith("\n다음 텍스트를 분석하여 정확한 JSON 형식으로 결과를 제공해주세요.\n\n=== 분석할 텍스트 (3자) ===\n한국어\n\n")
    assert p.endswith("\n\nReturn as JSON:\n") and len(p) == 466 + 1 + 3
    assert "(0자) ===\n\n\n=== 작업 지침 ===" in g._create_structured_extraction_prompt("")
    assert hashlib.md5("".encode()).hexdigest() == g.generate_questions_and_keywords("")["chunk_hash"]
