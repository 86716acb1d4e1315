"""analyze_target_market: the shortcut, the queries, the provider modes and
their searches, the context, the schemas and prompts, the parsing of the
answer and the failure result."""
import json

import pytest

from plancraft.analysis_doubles import AI, Search, Texts, config, generator, run  # noqa: F401

ANSWER = {"market_characteristics": "c", "market_size": "s", "growth_rate": "g", "customer_segments": [],
          "extra": 1}
T = {"type": "string"}
FULL = {"type": "object",
        "required": ["market_characteristics", "market_size", "growth_rate", "customer_segments", "region",
                     "competition_intensity", "entry_barriers", "market_trends"],
        "properties": {"market_characteristics": T, "market_size": T, "growth_rate": T,
                       "customer_segments": {"type": "array", "items": {
                           "type": "object", "required": ["segment_name", "characteristics", "size"],
                           "properties": {"segment_name": T, "characteristics": T, "size": T}}},
                       "region": T, "competition_intensity": T, "entry_barriers": T, "market_trends": T}}
REDUCED = {"type": "object",
           "required": ["market_characteristics", "market_size", "growth_rate", "customer_segments"],
           "properties": {"market_characteristics": T, "market_size": T, "growth_rate": T,
                          "customer_segments": {"type": "array", "items": {
                              "type": "object", "required": ["segment_name", "characteristics"],
                              "properties": {"segment_name": T, "characteristics": T}}}}}
PARSE_DEFAULT = {"market_characteristics": "정보 파싱 오류", "market_size": "분석 필요",
                 "customer_segments": ["일반 고객"], "region": "국내"}
TYPE_DEFAULT = dict(PARSE_DEFAULT, market_characteristics="정보 분석 오류")
INFO = {"product_name": "모브", "target_market": "제조"}
QUERIES6 = ["모브 시장 규모", "모브 시장 전망", "모브 산업 동향", "제조 시장 동향", "제조 시장 현황", "제조 시장 규모"]


def dump(v):
    return json.dumps(v, ensure_ascii=False, indent=2)


@pytest.mark.parametrize("market", [{}, {"region": "국내"}])
def test_map_shortcut(plancraft, config, capsys, market):
    ai = AI(ANSWER)
    g = generator(plancraft, ai=ai)
    info = {"target_market": market}
    assert run(g.analyze_target_market(info)) is info["target_market"]
    assert ai.calls == [] and g.logger.lines == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("info,reason", [
    ({"product_name": "", "target_market": "x"}, "서비스/제품명이 없습니다"),
    ({"product_name": "모브"}, "목표 시장 정보가 없습니다"),
    ({"product_name": "모브", "target_market": ""}, "목표 시장 정보가 없습니다"),
    ({"product_name": "모브", "target_market": 3}, "목표 시장 정보가 없습니다"),
    ({"product_name": "모브", "target_market": ["", "b"]}, "목표 시장 정보가 없습니다"),
    ({"product_name": "모브", "target_market": "x", "목표 시장": {"k": 1}}, None),
])
def test_missing_fields_fail(plancraft, config, capsys, info, reason):
    g = generator(plancraft, messages={}, rag=Search([{"content": "a"}]))
    result = run(g.analyze_target_market(info))
    if reason is None:
        assert result == {"k": 1}
        reason = "목표 시장 분석을 위한 시스템 메시지를 로드할 수 없습니다."
    else:
        assert result == {} and g.web.calls == []
    assert g.logger.lines[-1] == ("error", "목표 시장 분석 실패: " + reason)
    assert reason in capsys.readouterr().err


@pytest.mark.parametrize("info,queries", [
    (INFO, QUERIES6),
    ({"product_name": "모브", "target_market": "모브"},
     ["모브 시장 규모", "모브 시장 전망", "모브 산업 동향", "모브 시장 동향", "모브 시장 현황"]),
    ({"product_name": "a", "target_market": ["c", "z"], "industry": "b", "business_type": "d", "target_customer": "e"},
     ["a 시장 규모", "a 시장 전망", "a 산업 동향", "b 시장 동향", "b 산업 현황", "b 시장 성장률",
      "c 시장 동향", "c 시장 현황", "c 시장 규모", "d 시장 동향", "d 산업 현황", "e 소비 트렌드", "e 시장 특성"]),
])
def test_openai_queries_context_schema_prompt(plancraft, config, capsys, info, queries):
    doc_hit, web_hit = {"content": "c", "metadata": {"filename": "f"}}, {"type": "web", "url": "u"}
    ai = AI(ANSWER)
    g = generator(plancraft, ai=ai, rag=Search([doc_hit]), web=Search([web_hit]))
    assert run(g.analyze_target_market(info)) == ANSWER
    assert g.rag.calls == [((q,), {"user_id": "user-1", "temp_settings": None, "rag_search_scope": "personal"})
                           for q in queries]
    assert g.web.calls == [((q,), {"max_results": 5}) for q in queries]
    args, kwargs = ai.calls[0]
    assert args == () and list(kwargs) == ["prompt", "require_json", "json_schema", "system_message"]
    context = dump([doc_hit] * len(queries) + [web_hit] * len(queries))
    name, mc = info["product_name"], info["target_market"] if isinstance(info["target_market"], str) else "c"
    assert kwargs["prompt"] == (f"\n다음 검색 결과를 바탕으로 {name}의 목표 시장에 대한 분석 정보를 추출해주세요.\n\n"
                                f"{context}\n\n=== 기존 정보 ===\n서비스/제품명: {name}\n시장특성: {mc}\n")
    assert kwargs["json_schema"] == FULL and kwargs["system_message"] == "TSYS"
    assert capsys.readouterr().out == ("  └ RAG 검색 수행 중...\n  └ 웹 검색 수행 중...\n"
                                       "  └ 목표 시장 정보 분석 중...\n  └ 목표 시장 정보 분석 완료\n")


@pytest.mark.parametrize("provider", ["ollama", "Ollama", "OLLAMA"])
def test_ollama_modes(plancraft, config, capsys, provider):
    config["USE_LLM"] = provider
    ai = AI(ANSWER)
    rag_texts, web_texts = Texts("r1", "r2", ""), Texts("", "w1", "")
    g = generator(plancraft, ai=ai, get_rag_results_for_ollama=rag_texts, get_web_search_results_for_ollama=web_texts,
                  rag=Search([{"content": "never"}]))
    assert run(g.analyze_target_market(INFO)) == ANSWER
    exact = provider == "ollama"
    assert rag_texts.calls == ([] if exact else [((q,), {"max_results": 2}) for q in QUERIES6])
    assert web_texts.calls == [((q,), {"max_results": 2}) for q in QUERIES6]
    pieces = ([] if exact else ["=== RAG 검색 결과 ===\nr1", "=== RAG 검색 결과 ===\nr2"]) + ["=== Web 검색 결과 ===\nw1"]
    kwargs = ai.calls[0][1]
    assert kwargs["prompt"] == ("\n모브의 목표 시장에 대한 분석 정보를 추출해주세요.\n시장특성: 제조\n\n"
                                + "\n\n".join(pieces) + "\n")
    assert kwargs["json_schema"] == REDUCED and g.rag.calls == []
    assert ("  └ RAG 검색 수행 중..." in capsys.readouterr().out) == (not exact)


def test_document_failure_drops_its_hits_web_goes_on(plancraft, config):
    ai = AI(ANSWER)
    web_hit = {"url": "u"}
    g = generator(plancraft, ai=ai, rag=Search([{"content": "a"}], [{"content": "b"}], RuntimeError("down")),
                  web=Search([web_hit]))
    run(g.analyze_target_market(INFO))
    assert len(g.rag.calls) == 3 and len(g.web.calls) == 6
    assert ("warning", "RAG 검색 중 오류 발생: down") in g.logger.lines
    assert dump([web_hit] * 6) in ai.calls[0][1]["prompt"]


@pytest.mark.parametrize("market", ["제조", ["제조", "x"]])
def test_nothing_found_returns_the_value(plancraft, config, market):
    ai = AI(ANSWER)
    g = generator(plancraft, ai=ai, rag=Search([]), web=Search(RuntimeError("web down")))
    info = {"product_name": "모브", "target_market": market}
    assert run(g.analyze_target_market(info)) == market and ai.calls == []
    assert g.logger.lines == [("warning", "웹 검색 중 오류 발생: web down"),
                              ("warning", "검색 결과가 없습니다. 기본 목표 시장 정보를 반환합니다.")]


@pytest.mark.parametrize("answer,result,lines", [
    (json.dumps(ANSWER), ANSWER, []),
    ("```json\n{}\n```", PARSE_DEFAULT,
     [("error", "JSON 파싱 실패: Expecting value: line 1 column 1 (char 0)"),
      ("warning", "JSON 파싱 실패로 기본 목표 시장 정보 반환")]),
    ("[1, 2]", TYPE_DEFAULT, [("warning", "예상치 못한 응답 타입: list")]),
    (["x"], TYPE_DEFAULT, [("warning", "예상치 못한 응답 타입: list")]),
])
def test_answer_forms(plancraft, config, capsys, answer, result, lines):
    g = generator(plancraft, ai=AI(answer), rag=Search([{"content": "a"}]))
    assert run(g.analyze_target_market(INFO)) == result
    assert g.logger.lines == lines
    assert capsys.readouterr().out.endswith("  └ 목표 시장 정보 분석 완료\n")


def test_gateway_failure_result_and_section_config(plancraft, config, capsys):
    cfg = plancraft.SectionConfig("목표", "p")
    g = generator(plancraft, ai=AI(ValueError("JSON 응답 처리 실패: x")), rag=Search([{"content": "a"}]))
    assert run(g.analyze_target_market(dict(INFO, **{"목표 시장": cfg}))) == cfg.to_dict()
    assert g.logger.lines == [("error", "목표 시장 분석 실패: JSON 응답 처리 실패: x")]
    assert not capsys.readouterr().out.endswith("분석 완료\n")


def test_non_map_input_escapes(plancraft, config):
    g = generator(plancraft)
    with pytest.raises(AttributeError):
        run(g.analyze_target_market("x"))
    assert g.logger.lines[0][1].startswith("목표 시장 분석 실패: ")
