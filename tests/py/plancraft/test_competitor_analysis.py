"""analyze_competitors: the queries, the web searches and their placeholder,
the prompt and schema, the filter of the answer and the failure results."""
import json

import pytest

from plancraft.analysis_doubles import AI, Search, Texts, config, generator, pauses, run  # noqa: F401

ENTRY = {"company": "가나", "main_products": "플랫폼", "strengths": ["s"], "weaknesses": ["w"],
         "market_share": "1%", "revenue": "1억", "source": "http://a"}
EXAMPLE = {"competitors": [{
    "company": "기업명 (실제 기업명만 사용)", "main_products": "주요 제품/서비스 설명",
    "strengths": ["강점1 (구체적 수치/사실 포함)", "강점2 (구체적 수치/사실 포함)", "강점3 (구체적 수치/사실 포함)"],
    "weaknesses": ["약점1 (구체적 수치/사실 포함)", "약점2 (구체적 수치/사실 포함)", "약점3 (구체적 수치/사실 포함)"],
    "market_share": "시장 점유율 (가능한 경우 구체적 수치)", "revenue": "매출액 (최근 연도 기준)", "source": "정보 출처 URL"}]}
TEXT = {"type": "string", "minLength": 1}
LIST = {"type": "array", "minItems": 1, "items": {"type": "string", "minLength": 1}}
SCHEMA = {"type": "object", "required": ["competitors"], "properties": {"competitors": {
    "type": "array", "minItems": 1, "items": {
        "type": "object",
        "required": ["company", "main_products", "strengths", "weaknesses", "market_share", "revenue", "source"],
        "properties": {"company": TEXT, "main_products": TEXT, "strengths": LIST, "weaknesses": LIST,
                       "market_share": {"type": "string"}, "revenue": {"type": "string"}, "source": TEXT}}}}}
PLACEHOLDER = [{"source": "웹 검색 없음", "content": "검색 결과 없음"}]


def dump(v):
    return json.dumps(v, ensure_ascii=False, indent=2)


def prompt(name, web):
    return ("\n다음 검색 결과에서 " + name + "와 관련된 실제 경쟁사 정보를 추출해주세요.\n가상의 기업명(예: A사, B사 등)은 절대 "
            "사용하지 말고, 반드시 실제 기업명을 사용해야 합니다.\n\n검색 결과:\n" + dump(web) + "\n\n[]"
            "\n\n응답은 반드시 다음 JSON 스키마를 따라야 합니다:\n" + dump(EXAMPLE)
            + "\n\n응답에는 실제로 확인된 경쟁사 정보만 포함하고, 불확실한 정보는 제외하세요.\n")


@pytest.mark.parametrize("info,queries", [
    ({"product_name": "모브"}, ["모브 경쟁사", "모브 유사 서비스", "모브 대체 서비스"]),
    ({"product_name": "모브", "target_market": {"market_characteristics": "제조"}},
     ["모브 경쟁사", "모브 유사 서비스", "모브 대체 서비스", "제조 경쟁사 분석", "제조 시장 경쟁 현황"]),
    ({"product_name": "모브", "industry": "물류", "business_type": "물류", "target_market": ["x"]},
     ["모브 경쟁사", "모브 유사 서비스", "모브 대체 서비스", "물류 주요 기업", "물류 시장 점유율", "물류 경쟁 현황"]),
    ({"product_name": "모브", "target_market": "시장 글",
      "competitors": [{"company": "가"}, {"company": ""}, {"company": None}, {"company": "가"}]},
     ["모브 경쟁사", "모브 유사 서비스", "모브 대체 서비스", "시장 글 경쟁사 분석", "시장 글 시장 경쟁 현황",
      "가 기업 정보", "가 사업 현황", "가 모브"]),
])
def test_queries_and_web_results(plancraft, config, capsys, info, queries):
    hit = {"type": "web", "title": "t", "url": "u", "description": "d", "engine": "e"}
    ai = AI({"competitors": [ENTRY]})
    g = generator(plancraft, ai=ai, web=Search([hit]))
    assert run(g.analyze_competitors(info)) == {"competitors": [ENTRY]}
    assert g.web.calls == [((q,), {"max_results": 5}) for q in queries]
    args, kwargs = ai.calls[0]
    assert args == () and list(kwargs) == ["prompt", "require_json", "json_schema", "system_message"]
    assert kwargs["prompt"] == prompt("모브", [hit] * len(queries))
    assert kwargs["json_schema"] == SCHEMA and kwargs["system_message"] == "CSYS" and kwargs["require_json"] is True
    assert capsys.readouterr().out == ("  └ 경쟁사 정보 수집 중...\n  └ 웹 검색 수행 중...\n  └ 경쟁사 정보 분석 중...\n"
                                       "  └ 1개의 경쟁사 정보 수집 완료\n")
    assert g.logger.lines == []


@pytest.mark.parametrize("provider", ["ollama", "openai", "Ollama"])
def test_placeholder_when_nothing_found(plancraft, config, provider):
    config["USE_LLM"] = provider
    ai = AI({"competitors": [ENTRY]})
    g = generator(plancraft, ai=ai, get_web_search_results_for_ollama=Texts(""))
    run(g.analyze_competitors({"product_name": "모브"}))
    assert ai.calls[0][1]["prompt"] == prompt("모브", PLACEHOLDER)
    assert g.logger.lines == [("warning", "웹 검색 결과가 없습니다. AI가 일반적인 경쟁사 정보를 생성합니다.")]
    ollama = g.get_web_search_results_for_ollama.calls
    assert (len(ollama), len(g.web.calls)) == ((3, 0) if provider == "ollama" else (0, 3))
    if provider == "ollama":
        assert ollama[0] == (("모브 경쟁사",), {"max_results": 2})


def test_ollama_texts_become_entries(plancraft, config):
    config["USE_LLM"] = "ollama"
    ai = AI({"competitors": [ENTRY]})
    g = generator(plancraft, ai=ai, get_web_search_results_for_ollama=Texts("w1", "", "w3"))
    run(g.analyze_competitors({"product_name": "모브"}))
    assert ai.calls[0][1]["prompt"] == prompt("모브", [{"source": "Web 검색 결과", "content": "w1"},
                                                      {"source": "Web 검색 결과", "content": "w3"}])


@pytest.mark.parametrize("entries,kept", [
    ([{"company": "정보 없음", "main_products": "p"}, dict(ENTRY, main_products=""), ENTRY], [ENTRY]),
    ([{"company": "정보 없음 ", "main_products": "p"}, {"company": "정보없음", "main_products": "p", "x": 1}],
     [{"company": "정보 없음 ", "main_products": "p"}, {"company": "정보없음", "main_products": "p", "x": 1}]),
    ([{"company": "a", "main_products": "정보 없음"}, {"company": None, "main_products": "p"}], None),
])
def test_filter(plancraft, config, capsys, entries, kept):
    g = generator(plancraft, ai=AI({"competitors": entries, "extra": 1}))
    result = run(g.analyze_competitors({"product_name": "모브"}))
    if kept is None:
        assert result == {"competitors": [], "error": "유효한 경쟁사 정보를 찾을 수 없습니다."}
    else:
        assert result == {"competitors": kept}
        assert capsys.readouterr().out.endswith(f"  └ {len(kept)}개의 경쟁사 정보 수집 완료\n")


@pytest.mark.parametrize("answer", [{}, {"competitors": []}, {"other": 1}])
def test_no_competitors(plancraft, config, answer):
    g = generator(plancraft, ai=AI(answer))
    assert run(g.analyze_competitors({"product_name": "모브"})) == {
        "competitors": [], "error": "검색 결과에서 실제 경쟁사 정보를 찾을 수 없습니다."}


@pytest.mark.parametrize("info,ai,carried,reason", [
    ({"product_name": ""}, {}, [], "서비스/제품명이 없습니다"),
    ({}, {}, [], "서비스/제품명이 없습니다"),
    ({"product_name": "모브", "competitors": [{"name": "x"}]}, {}, [{"name": "x"}], None),
    ({"product_name": "모브", "competitors": None}, {}, None, None),
    ({"product_name": "모브", "competitors": {"company": "x"}}, {}, {"company": "x"}, None),
    ({"product_name": "모브"}, ValueError("JSON 응답 처리 실패: x"), [], "JSON 응답 처리 실패: x"),
    ({"product_name": "모브"}, {"competitors": ["문자"]}, [], None),
])
def test_failure_results(plancraft, config, capsys, info, ai, carried, reason):
    g = generator(plancraft, ai=AI(ai))
    result = run(g.analyze_competitors(info))
    assert list(result) == ["competitors", "error"] and result["competitors"] == carried
    assert result["error"].startswith("경쟁사 분석 실패: ")
    if reason:
        assert result["error"] == "경쟁사 분석 실패: " + reason
    assert [l for l in g.logger.lines if l[0] == "error"] == [("error", result["error"])]
    assert result["error"][len("경쟁사 분석 실패: "):] in capsys.readouterr().err


def test_missing_message(plancraft, config, capsys):
    ai = AI({})
    g = generator(plancraft, ai=ai, messages={}, web=Search([{"url": "u"}]))
    result = run(g.analyze_competitors({"product_name": "모브"}))
    assert ai.calls == []
    assert result == {"competitors": [],
                      "error": "경쟁사 분석 실패: 경쟁사 분석을 위한 시스템 메시지를 로드할 수 없습니다."}
    assert capsys.readouterr().out.endswith("  └ 경쟁사 정보 분석 중...\n")


def test_failure_carries_section_configs_as_field_maps(plancraft, config, capsys):
    cfg = plancraft.SectionConfig("경쟁", "p")
    known = [{"company": ""}, cfg]
    g = generator(plancraft)
    result = run(g.analyze_competitors({"product_name": "모브", "competitors": known}))
    assert result["competitors"] == [{"company": ""}, cfg.to_dict()] and result["competitors"] is not known
    assert known[1] is cfg


def test_non_map_input_escapes_after_the_failure_line(plancraft, config, capsys):
    g = generator(plancraft)
    with pytest.raises(AttributeError):
        run(g.analyze_competitors(["x"]))
    assert len(g.logger.lines) == 1 and g.logger.lines[0][1].startswith("경쟁사 분석 실패: ")
