"""_validate_and_improve_content over doubles: the search plan, the priority
order, the search ladder, the confidence gate, item and pass failures, the
review, and the three prompts as golden texts."""
import asyncio
import time

import pytest

from plancraft.writer_doubles import AI, context, run, writer


class Ladder:
    """The two prompt-context searches: `found` maps (kind, query) to a text or an exception."""

    def __init__(self, found=None):
        self.found = found or {}
        self.calls = []

    def side(self, kind):
        async def search(**kwargs):
            await asyncio.sleep(0)
            self.calls.append((kind, kwargs["query"], kwargs["max_results"]))
            answer = self.found.get((kind, kwargs["query"]), "")
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return search


@pytest.fixture(autouse=True)
def year_2026(plancraft):
    plancraft._core._hold_clock(time.mktime((2026, 3, 15, 12, 0, 0, 0, 0, -1)))
    yield
    plancraft._core._hold_clock(None)


def item(original, priority=1, primary=("시장",), info="market", **more):
    record = {"original_text": original, "current_year": "2023", "info_type": info,
              "search_keywords": {"primary": list(primary)}, "priority": priority, "context": "맥락"}
    record.update(more)
    return record


def passing(text="새 글", confidence=0.9):
    return {"updated_text": text, "source": "통계청", "date": "2025", "confidence": confidence}


def checker(plancraft, *answers, found=None):
    ladder = Ladder(found)
    g = writer(plancraft, ai=AI(*answers), get_rag_results_for_ollama=ladder.side("rag"),
               get_web_search_results_for_ollama=ladder.side("web"))
    return g, ladder


def levels(g, level):
    return [m for lv, m in g.logger.lines if lv == level]


REVIEW = {"content": "  검토된 글 \n"}


def test_prompts_are_exact(plancraft):
    plan = {"search_items": [item("옛 수치")]}
    g, ladder = checker(plancraft, plan, passing(), REVIEW, found={("rag", "시장 2026 현황 통계"): "검색 글"})
    assert run(g._validate_and_improve_content("본문에 옛 수치 있음", {"style_rules": "규칙"})) == "검토된 글"
    (plan_args, plan_kw), (upd_args, upd_kw), (rev_args, rev_kw) = g.call_ai_api.calls
    assert plan_args == () and plan_kw.keys() == {"prompt", "require_json"} and plan_kw["require_json"] is True
    assert plan_kw["prompt"] == "\n".join([
        "", "다음 내용에서 업데이트가 필요한 데이터를 찾고, 각각에 대한 최적의 검색 키워드를 생성해주세요.", "",
        "분석할 내용:", "본문에 옛 수치 있음", "", "검색이 필요한 정보 유형:",
        "1. 시장/산업 데이터 (시장규모, 성장률, 트렌드)", "2. 기업/경쟁사 정보 (매출, 점유율, 성과)",
        "3. 기술/특허 현황", "4. 정책/규제 동향", "5. 소비자/시장 트렌드", "", "응답 형식:", "{",
        '    "search_items": [', "        {",
        '            "original_text": "원본 텍스트",', '            "current_year": "언급된 연도",',
        '            "info_type": "market|company|tech|policy|trend",', '            "search_keywords": {',
        '                "primary": ["핵심 키워드 1", "핵심 키워드 2"],',
        '                "secondary": ["보조 키워드 1", "보조 키워드 2"],',
        '                "english": ["english keyword 1", "english keyword 2"]',
        "            },", '            "priority": 1,', '            "context": "해당 정보가 사용된 맥락"',
        "        }", "    ]", "}", " " * 12])
    assert upd_kw.keys() == {"prompt", "require_json"}
    assert upd_kw["prompt"] == "\n".join([
        "", "다음 원본 텍스트를 최신 정보로 업데이트해주세요.", "", "원본 텍스트:", "옛 수치", "",
        "컨텍스트 (해당 정보가 사용된 맥락):", "맥락", "", "최신 검색 결과:", "검색 글", "", "정보 유형: market", "",
        "요구사항:", "1. 검색된 최신 데이터를 맥락에 맞게 자연스럽게 통합", "2. 원본의 논리적 흐름과 스타일 유지",
        "3. 수치는 구체적으로 명시", "4. 출처와 시점을 반드시 포함", "5. 원본 맥락과의 일관성 유지", "",
        "응답 형식:", "{", '    "updated_text": "업데이트된 텍스트",', '    "source": "구체적인 출처 정보",',
        '    "date": "데이터 기준 시점",', '    "confidence": "데이터 신뢰도 (0-1)"', "}", " " * 20])
    assert rev_args == ("\n".join([
        "", "다음 내용을 검토하고 개선하되, 개선된 최종 본문만 JSON 형식으로 응답해주세요.", "", "검토 기준:",
        "1. 논리적 완결성과 구조", "- 주장과 근거가 명확하고 논리적 흐름이 자연스러운가?",
        "- 각 섹션이 적절히 연결되어 있는가?", "- 핵심 메시지가 명확히 전달되는가?", "",
        "2. 데이터와 정보의 신뢰성", "- 모든 수치와 통계에 출처가 명시되어 있는가?",
        "- 시장 규모, 성장률 등 주요 수치의 근거가 명확한가?", "- 경쟁사 정보가 객관적인가?", "",
        "3. 전문성과 현실성", "- 업계 용어와 최신 트렌드가 적절히 반영되었는가?",
        "- 제안된 전략과 계획이 실현 가능한가?", "- 위험 요소와 대응 방안이 구체적인가?", "",
        "4. 문서 스타일 및 형식", "- 전문적이고 객관적인 어조를 유지", "- 명확하고 간결한 문장 구조 사용",
        "- 적절한 단락 구분과 논리적 흐름 유지", "- 일관된 용어와 표현 사용", " " * 11,
        "# [중요] 작성 스타일 규칙", "규칙", "", "검토할 내용:", "본문에 새 글 (출처: 통계청, 2025) 있음", "",
        "응답 형식:", "{", '"content": "개선된 본문 내용"', "}", " " * 12]),)
    assert list(rev_kw) == ["require_json", "json_schema"]
    assert list(rev_kw["json_schema"]) == ["type", "properties", "required"]
    assert ladder.calls == [("rag", "시장 2026 현황 통계", 3)]
    assert levels(g, "debug") == ["RAG 검색 성공: 시장 2026 현황 통계", "검증 및 개선 결과: 검토된 글..."]
    assert levels(g, "info") == ["데이터 업데이트 완료: market"]


def test_no_style_rules_and_no_items(plancraft):
    g, _ = checker(plancraft, {"search_items": [item("x")]}, REVIEW)
    run(g._validate_and_improve_content("본문", {}))
    assert "# [중요] 작성 스타일 규칙\n\n\n검토할 내용:" in g.call_ai_api.calls[1][0][0]
    for plan in ({"search_items": []}, {"other": 1}):
        g, ladder = checker(plancraft, plan)
        assert run(g._validate_and_improve_content("본문", {})) == "본문"
        assert levels(g, "info") == ["업데이트가 필요한 데이터가 발견되지 않았습니다."]
        assert ladder.calls == [] and len(g.call_ai_api.calls) == 1


def test_priority_order_and_missing_priority(plancraft):
    items = [item("c", 3, ["셋"]), item("a", 1, ["하나"]), item("b", 2, ["둘"]), item("b2", 2, ["둘둘"])]
    g, ladder = checker(plancraft, {"search_items": items}, REVIEW)
    run(g._validate_and_improve_content("본문", {}))
    assert [q.split()[0] for kind, q, _ in ladder.calls if kind == "rag"] == ["하나", "둘", "둘둘", "셋"]
    for items in ([item("a")], [item("a"), item("b")]):
        del items[0]["priority"]
        g, ladder = checker(plancraft, {"search_items": items}, REVIEW)
        assert run(g._validate_and_improve_content("본문", {})) == "본문"
        assert levels(g, "error") == ["내용 검증 및 개선 실패: 'priority'"] and ladder.calls == []


@pytest.mark.parametrize("answer,outcome", [
    (passing(confidence=0.7), "skip"), (passing(confidence=0.71), "apply"), (passing(confidence=True), "apply"),
    (passing(confidence=False), "skip"), (passing(confidence=85), "apply"), (passing(confidence="0.9"), "fail"),
    ({"updated_text": "새 글", "source": "s", "date": "d"}, "skip"), ({}, "skip"),
    ({"updated_text": "새 글", "date": "d", "confidence": 0.9}, "fail"), (["목록"], "fail"),
])
def test_confidence_gate(plancraft, answer, outcome):
    found = {("rag", "시장 2026 현황 통계"): "자료"}
    g, _ = checker(plancraft, {"search_items": [item("옛", info="tech"), item("다른", 2)]}, answer, passing("둘"),
                   REVIEW, found=found)
    assert run(g._validate_and_improve_content("옛 글 다른 글", {})) == "검토된 글"
    review_text = g.call_ai_api.calls[-1][0][0]
    first = {"apply": "새 글 (출처: ", "skip": "옛 글", "fail": "옛 글"}[outcome]
    assert "검토할 내용:\n" + first in review_text and "둘 (출처: 통계청, 2025) 글" in review_text
    if outcome == "skip":
        assert "신뢰도가 낮은 업데이트 건너뜀: tech" in levels(g, "warning")
    if outcome == "fail":
        assert [m for m in levels(g, "error") if m.startswith("데이터 업데이트 실패: ")]


def test_empty_original_text_is_an_item_failure(plancraft):
    found = {("rag", "시장 2026 현황 통계"): "자료"}
    g, _ = checker(plancraft, {"search_items": [item(""), item("글", 2)]}, passing(), passing("새"), REVIEW, found=found)
    assert run(g._validate_and_improve_content("옛 글", {})) == "검토된 글"
    assert "검토할 내용:\n옛 새 (출처: 통계청, 2025)\n" in g.call_ai_api.calls[-1][0][0]
    errors = levels(g, "error")
    assert len(errors) == 1 and errors[0].startswith("데이터 업데이트 실패: ")


def test_replacements_and_pass_failures(plancraft):
    found = {("rag", "시장 2026 현황 통계"): "자료"}
    # Three occurrences replaced; a missing one still logs the completion line.
    g, _ = checker(plancraft, {"search_items": [item("가"), item("없음", 2)]}, passing("나"), passing(), REVIEW,
                   found=found)
    run(g._validate_and_improve_content("가 가 가", {}))
    assert "검토할 내용:\n" + " ".join(["나 (출처: 통계청, 2025)"] * 3) + "\n" in g.call_ai_api.calls[-1][0][0]
    assert levels(g, "info") == ["데이터 업데이트 완료: market"] * 2
    # The second item lacks keywords: the first one's rewrite is dropped with the pass.
    second = item("b", 2)
    del second["search_keywords"]
    g, _ = checker(plancraft, {"search_items": [item("가"), second]}, passing("나"), REVIEW, found=found)
    assert run(g._validate_and_improve_content("가 b", {})) == "가 b"
    assert levels(g, "error") == ["내용 검증 및 개선 실패: 'search_keywords'"]
    # A review without "content", and an item with search text but no "context".
    for plan, review in (({"search_items": [item("가")]}, {"other": "x"}),
                         ({"search_items": [{k: v for k, v in item("가").items() if k != "context"}]}, REVIEW)):
        g, _ = checker(plancraft, plan, passing("나"), review, found=found)
        assert run(g._validate_and_improve_content("가", {})) == "가"
        assert levels(g, "error")[-1] in ("내용 검증 및 개선 실패: AI 응답에서 content 필드를 찾을 수 없습니다",
                                          "내용 검증 및 개선 실패: 'context'")
    g, _ = checker(plancraft, RuntimeError("모델 고장"))
    assert run(g._validate_and_improve_content("가", {})) == "가"
    assert levels(g, "error") == ["내용 검증 및 개선 실패: 모델 고장"]


@pytest.mark.parametrize("found,calls", [
    ({("rag", "p 2026 현황 통계"): "r"}, [("rag", "p 2026 현황 통계")]),
    ({("web", "p 2026 현황 통계"): "w"}, [("rag", "p 2026 현황 통계"), ("web", "p 2026 현황 통계")]),
    ({("rag", "p 2026 현황 통계"): RuntimeError("rag 고장"), ("web", "p 2026 현황 통계"): "w"},
     [("rag", "p 2026 현황 통계"), ("web", "p 2026 현황 통계")]),
    ({}, [(k, q) for q in ("p 2026 현황 통계", "e 2026 statistics report", "p s 2026") for k in ("rag", "web")]),
])
def test_search_ladder(plancraft, found, calls):
    it = item("가", primary=["p"], search_keywords={"primary": ["p"], "english": ["e"], "secondary": ["s"]})
    g, ladder = checker(plancraft, {"search_items": [it]}, passing("나"), REVIEW, found=found)
    run(g._validate_and_improve_content("가", {}))
    assert [(k, q) for k, q, _ in ladder.calls] == calls
    if not found:
        assert "검색 결과를 찾을 수 없음: market" in levels(g, "warning") and len(g.call_ai_api.calls) == 2
    if any(isinstance(v, BaseException) for v in found.values()):
        assert "RAG 검색 실패: rag 고장" in levels(g, "warning")


def test_cancellation_passes(plancraft):
    g, _ = checker(plancraft, {"search_items": [item("가")]}, asyncio.CancelledError(),
                   found={("rag", "시장 2026 현황 통계"): "자료"})
    with pytest.raises(asyncio.CancelledError):
        run(g._validate_and_improve_content("가", {}))
    with pytest.raises(TypeError):
        g._validate_and_improve_content(None, {})


def test_through_get_section_content(plancraft):
    g, _ = checker(plancraft, {"content": " 본문 "}, {"search_items": []})
    assert run(g.get_section_content("p", context(use_validation=True))) == "본문"
    assert g.call_ai_api.calls[1][1]["prompt"].startswith("\n다음 내용에서 업데이트가 필요한 데이터를 찾고")
