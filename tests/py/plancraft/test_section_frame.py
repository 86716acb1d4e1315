"""process_section_template: reading the template, the title branch, the generic
text and SWOT steps, the final check and the marked error result."""
import pytest

from plancraft.section_doubles import Recorder, bare_generator, frame


def writer_prompt(recs):
    return [call[0] for call in recs["get_section_content"].calls]


@pytest.mark.parametrize("template, prompt", [
    ({}, ""),
    ("이 문장이 프롬프트", "이 문장이 프롬프트"),
    (None, ""),
    ({"prompt": 12}, "12"),
    ({"prompt": None}, ""),
    (3.5, "3.5"),
])
def test_template_reading_gives_the_prompt(plancraft, template, prompt):
    g, recs = bare_generator(plancraft)
    result = frame(g, template)
    assert result == {"content": "본문", "visualization_paths": []}
    assert list(result) == ["content", "visualization_paths"] and type(result) is dict
    assert writer_prompt(recs) == [prompt]


def test_section_config_prompt_none_and_context_handed_on(plancraft):
    g, recs = bare_generator(plancraft)
    context = {"current_section": "s", "current_subsection": "ss", "extra": 1}
    tmpl = plancraft.SectionConfig("제목", None)
    assert frame(g, tmpl, context) == {"content": "본문", "visualization_paths": []}
    (prompt, ctx), = recs["get_section_content"].calls
    assert prompt == "" and ctx is context


@pytest.mark.parametrize("context_extra, writer_called", [({"business_info": {"product_name": "모르보"}}, False),
                                                          ({}, True)])
def test_title_branch_needs_business_info(plancraft, context_extra, writer_called):
    g, recs = bare_generator(plancraft, _extract_swot_data=None)
    context = {"current_section": "표지", "current_subsection": "사업명 SWOT", **context_extra}
    result = frame(g, {"section_type": "title", "requires_chart": True, "requires_diagram": True}, context)
    if writer_called:
        assert result["content"] == "본문" and recs["get_section_content"].calls
        assert recs["_extract_swot_data"].calls  # every later stage runs as for any subsection
    else:
        assert result == {"content": "모르보", "visualization_paths": []}
        assert not recs["get_section_content"].calls and not recs["_extract_swot_data"].calls
        assert ("debug", "사업명 섹션에 서비스/제품명 직접 사용: 모르보") in g.logger.lines


@pytest.mark.parametrize("info", [{}, {"product_name": None}, {"product_name": ""}])
def test_title_without_a_name(plancraft, info):
    g, recs = bare_generator(plancraft)
    result = frame(g, {"section_type": "title"}, {"business_info": info})
    assert result == {"content": "사업명 정보 없음", "visualization_paths": []}
    assert g.logger.lines == [("warning", "서비스/제품명을 찾을 수 없음, 기본값 사용")]


def test_title_with_business_info_not_a_record_is_the_error_result(plancraft):
    g, _ = bare_generator(plancraft)
    result = frame(g, {"section_type": "title"}, {"business_info": "문자열"})
    assert isinstance(result, plancraft._SectionErrorResult)
    assert result["content"].startswith("섹션 처리 실패: ") and "get" in result["content"]


SWOT = {"strengths": ["a"], "weaknesses": ["b"], "opportunities": ["c"], "threats": ["d"], "strategies": {}}


@pytest.mark.parametrize("section_type, name, runs", [
    ("default", "3.2 SWOT 분석", True),
    ("default", "3.2 swot 분석", False),
    ("swot", "아무 이름", True),
    ("SWOT", "아무 이름", False),
    (None, "3.2 SWOT", True),     # a null type matches nothing; the name still admits
    (None, None, False),
    ("swot", 7, True),
])
def test_swot_test(plancraft, section_type, name, runs):
    g, recs = bare_generator(plancraft, _extract_swot_data=SWOT, _create_swot_matrix_dot="digraph {}")
    context = {"current_section": "3. 분석"}
    if name is not None:
        context["current_subsection"] = name
    result = frame(g, {"section_type": section_type}, context)
    assert bool(recs["_extract_swot_data"].calls) is runs
    if runs:
        assert recs["_extract_swot_data"].calls == [("본문",)]
        assert result["diagram_data"] == {"type": "digraph", "dot_source": "digraph {}",
                                          "options": {"title": "SWOT 분석 매트릭스",
                                                      "description": "강점, 약점, 기회, 위협 요인 분석"}}
        assert recs["_create_swot_matrix_dot"].calls[0][0] is recs["_extract_swot_data"].answers[0]
    else:
        assert "diagram_data" not in result


@pytest.mark.parametrize("swot, dot, failure, expect", [
    (None, "x", None, None),
    ({}, "x", None, None),
    (SWOT, None, None, "kept"),
    (SWOT, ValueError("깨짐"), "SWOT 매트릭스 생성 실패: 깨짐", None),
])
def test_swot_answers(plancraft, swot, dot, failure, expect):
    g, _ = bare_generator(plancraft, _extract_swot_data=swot, _create_swot_matrix_dot=dot)
    result = frame(g, {"section_type": "swot"})
    if expect == "kept":
        assert result["diagram_data"]["dot_source"] is None
    else:
        assert "diagram_data" not in result
    errors = [m for level, m in g.logger.lines if level == "error"]
    assert errors == ([failure] if failure else [])
    assert result["content"] == "본문"


def test_failing_section_writer(plancraft, capsys):
    g, _ = bare_generator(plancraft, get_section_content=RuntimeError("섹션 내용 생성 실패: 빈 답"))
    result = frame(g, {"requires_chart": True})
    assert result == {"content": "섹션 처리 실패: 섹션 내용 생성 실패: 빈 답", "visualization_paths": []}
    assert type(result) is plancraft._SectionErrorResult and isinstance(result, dict)
    assert g.logger.lines == [("error", "섹션 처리 중 오류 발생: 섹션 내용 생성 실패: 빈 답")]
    assert "RuntimeError" in capsys.readouterr().err


def test_error_without_message_gives_the_bare_prefix(plancraft):
    g, _ = bare_generator(plancraft, get_section_content=ValueError())
    assert frame(g, {})["content"] == "섹션 처리 실패: "


def test_non_text_content_fails_the_final_check(plancraft):
    g, _ = bare_generator(plancraft, get_section_content=None)
    result = frame(g, {})
    assert result == {"content": "섹션 처리 실패: 섹션 내용이 문자열이 아닙니다", "visualization_paths": []}
    assert g.logger.lines == [("error", "섹션 처리 중 오류 발생: 섹션 내용이 문자열이 아닙니다")]


def test_cancellation_passes_through(plancraft):
    import asyncio
    g, _ = bare_generator(plancraft, get_section_content=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        frame(g, {})
    assert g.logger.lines == []


def test_arguments_are_required(plancraft):
    g, _ = bare_generator(plancraft)
    with pytest.raises(TypeError):
        g.process_section_template({}, {})
