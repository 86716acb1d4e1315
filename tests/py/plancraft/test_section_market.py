"""The market step: the target-market file in each state, the repair of its
record, and the briefing each provider gets."""
import json
import os

import pytest

from plancraft.section_doubles import Recorder, bare_generator, frame

RECORD = {"market_characteristics": "성장 시장", "market_size": "1조 원", "growth_rate": "12%",
          "customer_segments": [{"segment_name": "중소기업", "characteristics": "비용 민감", "size": "3만 곳"},
                                {"characteristics": "빠른 도입"}],
          "region": ["서울", "부산"], "entry_barriers": ["규제", "인증"], "competition_intensity": "높음"}
PARSE_FALLBACK = {"market_characteristics": "정보 파싱 오류", "market_size": "분석 필요",
                  "customer_segments": ["일반 고객"], "region": "국내"}
CLOSING = "위 시장 분석 정보를 바탕으로 다음 내용을 작성해주세요:\n\n본문"


def briefing_json(record):
    dump = lambda v: json.dumps(v, ensure_ascii=False, indent=2)
    return ("# 목표 시장 분석 정보\n\n## 시장 특성\n성장 시장\n\n## 목표 고객 세그먼트\n" + dump(record["customer_segments"])
            + "\n\n## 진출 지역\n서울, 부산\n\n## 진입 장벽\n" + dump(record["entry_barriers"])
            + "\n\n## 시장 성장률\n12%\n\n## 시장 규모\n1조 원\n\n" + CLOSING)


BRIEFING_LIST = ("# 목표 시장 분석 정보\n\n## 시장 특성\n성장 시장\n\n## 목표 고객 세그먼트\n- 중소기업: 비용 민감\n- : 빠른 도입\n"
                 "## 진출 지역\n서울, 부산\n\n## 진입 장벽\n- 규제\n- 인증\n## 시장 성장률\n12%\n\n## 시장 규모\n1조 원\n\n"
                 + CLOSING)
DEFAULT_TYPE_PROMPT = ("# 목표 시장 분석 정보\n\n## 시장 특성\n정보 분석 오류\n\n## 진출 지역\n국내\n\n## 시장 규모\n분석 필요\n\n"
                       + CLOSING)


@pytest.fixture
def market(plancraft, monkeypatch, tmp_path):
    config = {}
    monkeypatch.setattr(plancraft, "load_config", lambda: dict(config))

    def run(file_text=None, analysis=RECORD, business=True, name="2.1 목표 시장", section_type="default"):
        path = tmp_path / "000_target_market.json"
        if file_text is not None:
            path.write_text(file_text, encoding="utf-8")
        g, recs = bare_generator(plancraft, get_section_content=Recorder("본문", "재작성"),
                                 analyze_target_market=analysis)
        context = {"current_section": "2. 시장", "current_subsection": name}
        if business:
            context["business_info"] = {"product_name": "p"}
        result = frame(g, {"section_type": section_type}, context, {"cache_dir": str(tmp_path)})
        prompts = [c[0] for c in recs["get_section_content"].calls]
        stored = path.read_bytes().decode("utf-8", "surrogateescape") if path.exists() else None
        return result, prompts, recs["analyze_target_market"].calls, stored, g.logger.lines
    run.config = config
    return run


def test_absent_file_is_analysed_and_written(market):
    result, prompts, analysed, stored, lines = market()
    assert analysed == [({"product_name": "p"},)]
    assert stored == json.dumps(RECORD, ensure_ascii=False, indent=2)
    assert prompts == ["", briefing_json(RECORD)] and result["content"] == "재작성"
    assert lines == []


def test_empty_record_in_file_is_analysed_again(market):
    result, prompts, analysed, stored, _ = market("{}")
    assert analysed and stored == json.dumps(RECORD, ensure_ascii=False, indent=2)


def test_analysis_fallback_serves_but_is_not_written(market):
    result, prompts, analysed, stored, _ = market(analysis=PARSE_FALLBACK)
    assert analysed and stored is None
    assert prompts[1].startswith("# 목표 시장 분석 정보\n\n## 시장 특성\n정보 파싱 오류\n\n## 목표 고객 세그먼트\n")
    assert result["content"] == "재작성"


def test_analysis_answering_an_empty_map(market):
    result, prompts, analysed, stored, lines = market(analysis={})
    assert stored == "{}" and len(prompts) == 1 and result["content"] == "본문" and lines == []


def test_stored_map_is_used_as_it_is(market):
    text = json.dumps(RECORD, ensure_ascii=False)
    result, prompts, analysed, stored, lines = market(text)
    assert analysed == [] and stored == text and prompts[1] == briefing_json(RECORD) and lines == []


def test_stored_json_text_of_an_object(market):
    inner = json.dumps({"market_characteristics": "가" * 120})
    result, prompts, analysed, stored, lines = market(json.dumps(inner))
    assert lines == [("warning", "market_data가 문자열로 반환됨, 딕셔너리로 변환 시도: " + inner[:100] + "...")]
    assert prompts[1] == "# 목표 시장 분석 정보\n\n## 시장 특성\n" + "가" * 120 + "\n\n" + CLOSING
    assert stored == json.dumps(inner) and not analysed


def test_stored_plain_sentence_gives_the_parse_default(market):
    result, prompts, _, _, lines = market(json.dumps("그냥 문장입니다"))
    assert lines == [("warning", "market_data가 문자열로 반환됨, 딕셔너리로 변환 시도: 그냥 문장입니다..."),
                     ("error", "market_data JSON 파싱 실패, 기본값 사용")]
    assert prompts[1] == DEFAULT_TYPE_PROMPT.replace("정보 분석 오류", "정보 파싱 오류")


@pytest.mark.parametrize("stored, kind", [("[1]", "list"), ("5", "int"), ("true", "bool"), ("2.5", "float")])
def test_stored_wrong_kind_gives_the_type_default(market, stored, kind):
    result, prompts, analysed, _, lines = market(stored)
    assert lines == [("error", f"market_data 타입 오류: {kind}, 기본값 사용")]
    assert prompts[1] == DEFAULT_TYPE_PROMPT and not analysed


@pytest.mark.parametrize("damaged", ["{bad", "", "\ufeff{}", '{"a": [' * 2000 + "]" * 2000 + "}"])
def test_damaged_file_is_left_untouched(market, damaged):
    result, prompts, analysed, stored, lines = market(damaged)
    assert stored == damaged and not analysed and len(prompts) == 1 and result["content"] == "본문"
    assert len(lines) == 1 and lines[0][0] == "error" and lines[0][1].startswith("목표 시장 정보 처리 중 오류: ")


def test_invalid_utf8_file(market, tmp_path):
    (tmp_path / "000_target_market.json").write_bytes(b'{"a": "\xff"}')
    result, prompts, analysed, _, lines = market()
    assert "utf-8" in lines[0][1] and not analysed and result["content"] == "본문"


def test_no_business_info_and_no_file(market):
    result, prompts, analysed, stored, lines = market(business=False)
    assert (analysed, stored, lines, len(prompts)) == ([], None, [], 1)


@pytest.mark.parametrize("section_type, name, runs", [
    ("market", None, True), ("default", "고객 세그먼트", True), ("default", "경쟁사 분석", False),
    ("Market", "개요", False), ("default", "세그먼트별", True)])
def test_market_test(market, section_type, name, runs):
    _, prompts, _, _, _ = market(json.dumps(RECORD), name=name, section_type=section_type)
    assert (len(prompts) == 2) is runs


@pytest.mark.parametrize("provider, list_form", [("ollama", True), ("Ollama", True), ("ollama ", False),
                                                 ("openai", False), (None, False)])
def test_briefing_by_provider(market, provider, list_form):
    if provider is not None:
        market.config["USE_LLM"] = provider
    _, prompts, _, _, _ = market(json.dumps(RECORD))
    assert prompts[1] == (BRIEFING_LIST if list_form else briefing_json(RECORD))


def test_failing_rewrite_keeps_the_first_text(market, plancraft, tmp_path):
    (tmp_path / "000_target_market.json").write_text(json.dumps(RECORD), encoding="utf-8")
    g, recs = bare_generator(plancraft, get_section_content=Recorder("본문", RuntimeError("섹션 내용 생성 실패: 빈 답")))
    result = frame(g, {"section_type": "market", "requires_chart": True}, {"current_section": "s"},
                   {"cache_dir": str(tmp_path)})
    assert result["content"] == "본문"
    assert ("error", "목표 시장 정보 처리 중 오류: 섹션 내용 생성 실패: 빈 답") in g.logger.lines
