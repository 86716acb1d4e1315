"""The chart and table requests of the generator, with a gateway double: what
each answers (the very objects the steps gave), its log lines and traces, the
text arguments it refuses, cancellation, and its steps called through the
instance."""
import asyncio

import pytest

from plancraft.log_lines import Lines


def generator(plancraft, answers):
    """A bare generator whose call_ai_api answers `answers` in order (an
    exception instance is raised) and records its keyword arguments."""
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.requests = []

    async def call_ai_api(**kwargs):
        g.requests.append(kwargs)
        answer = answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer
    g.call_ai_api = call_ai_api
    return g


def run(coro):
    return asyncio.run(coro)


CHART_SCHEMA_KEYS = ["type", "required", "properties"]


def test_chart_answer_is_returned_as_given(plancraft):
    answer = {"chart": {"type": "bar"}, "note": [1]}
    g = generator(plancraft, [answer])
    assert run(g.get_chart_data("시장", "내용 \"#\"\n")) is answer
    assert g.logger.lines == []
    (kwargs,) = g.requests
    assert list(kwargs) == ["prompt", "require_json", "json_schema"] and kwargs["require_json"] is True
    prompt = kwargs["prompt"]
    assert prompt.startswith("\n다음은 사업계획서의 시장 섹션 내용입니다.")
    assert "생성해주세요:\n\n내용 \"#\"\n\n\n다음과 같은" in prompt
    assert prompt.endswith(" " * 12 + "\n" + " " * 12)
    schema = kwargs["json_schema"]
    assert list(schema) == CHART_SCHEMA_KEYS and schema["required"] == ["chart"]
    assert list(schema["properties"]["chart"]["properties"]) == ["type", "data", "options"]
    assert schema["properties"]["chart"]["properties"]["type"] == {"type": "string",
                                                                  "enum": ["line", "bar", "pie", "radar"]}


@pytest.mark.parametrize("answer", [{}, None, {"type": "bar", "data": {}, "options": {}}])
def test_chart_without_chart_member(plancraft, answer):
    g = generator(plancraft, [answer])
    assert run(g.get_chart_data("s", "c")) is None
    assert g.logger.lines == [("warning", "차트 데이터 없음")]


def test_chart_gateway_failure_with_empty_message(plancraft, capsys):
    g = generator(plancraft, [ValueError("")])
    assert run(g.get_chart_data("s", "c")) is None
    assert g.logger.lines == [("error", "차트 데이터 생성 실패: ")]
    assert "ValueError" in capsys.readouterr().err


@pytest.mark.parametrize("method", ["get_chart_data", "get_table_data", "get_table_data_with_schema"])
@pytest.mark.parametrize("args", [(None, "c"), ("s", b"c"), (3, "c"), ("s", None), ("s",), ("s", "c", None, 1)])
def test_text_arguments_refused_at_the_call(plancraft, method, args):
    if method != "get_table_data_with_schema" and len(args) == 4:
        args = args[:3]
    g = generator(plancraft, [])
    with pytest.raises(TypeError):
        getattr(g, method)(*args)
    assert g.requests == [] and g.logger.lines == []


def test_free_form_answer_is_the_same_object(plancraft):
    answer = {"headers": ["a", "b", "c"], "rows": [["1", 2, 3.0]], "extra": "x\ud800"}
    g = generator(plancraft, [answer])
    assert run(g.get_table_data("재무", "본문")) is answer
    assert g.logger.lines == []
    (kwargs,) = g.requests
    assert kwargs["prompt"].startswith("\n다음 재무의 내용을 표 형식으로")
    assert list(kwargs["json_schema"]) == ["type", "required", "properties", "additionalProperties"]


def test_free_form_refusals(plancraft, capsys):
    g = generator(plancraft, [{"headers": ["a", "b", "c"], "rows": [["1", "2", "3"], ["1", "2", "3"], ["1", "2"]]},
                              {}, RuntimeError("게이트웨이 실패")])
    assert run(g.get_table_data("s", "c")) is None
    assert run(g.get_table_data("s", "c")) is None
    assert run(g.get_table_data("s", "c")) is None
    assert g.logger.lines == [("error", "행 길이 불일치 - 헤더: 3, 행 2: 2"), ("warning", "AI 응답 없음"),
                              ("error", "표 데이터 생성 실패: 게이트웨이 실패")]
    assert "RuntimeError: 게이트웨이 실패" in capsys.readouterr().err


def test_nested_answer_dump_and_replaced_converter(plancraft):
    g = generator(plancraft, [{"재무": {"매출": {"a": 1}, "목록": [1, 2], "n": 10 ** 30}}])
    made = {"headers": ["x"], "rows": [["y"]]}
    seen = []
    g._convert_nested_to_table = lambda answer: seen.append(answer) or made
    assert run(g.get_table_data("s", "c")) is made
    assert seen[0]["재무"]["n"] == 10 ** 30
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert debug[:8] == ["중첩 구조 감지: 최상위 키 '재무'가 중첩된 딕셔너리를 포함", "'재무' 내부 키: ['매출', '목록', 'n']",
                         "=== 중첩 구조 감지됨 ===", "중첩된 최상위 키: ['재무']", "응답 구조:", "  재무:",
                         "    매출: {1 개의 키}", "    목록: [2 개의 항목]"]
    assert debug[-1] == "중첩 구조 변환 성공!"


def test_convert_nested_to_table(plancraft, capsys):
    g = generator(plancraft, [])
    table = g._convert_nested_to_table({"a": {"x": 10 ** 30, "s": "\ud800"}, "b": [1e3, 0.00001, True]})
    assert table == {"headers": ["카테고리", "항목", "값"],
                     "rows": [["a", "x", str(10 ** 30)], ["a", "s", "\ud800"], ["b", "b 1", "1000.0"],
                              ["b", "b 2", "1e-05"], ["b", "b 3", "True"]]}
    assert g._convert_nested_to_table({}) is None
    assert g.logger.lines[-1] == ("error", "중첩 구조에서 테이블 행을 생성할 수 없습니다")
    assert capsys.readouterr().err == ""
    assert g._convert_nested_to_table([{}]) is None
    assert g.logger.lines[-1][1].startswith("중첩 구조 변환 실패: ")
    assert capsys.readouterr().err != ""


def test_convert_runaway_depth_fails_as_an_ordinary_error(plancraft, capsys):
    deep = {}
    at = deep
    for _ in range(100000):
        at["k"] = {}
        at = at["k"]
    g = generator(plancraft, [])
    assert g._convert_nested_to_table(deep) is None
    errors = [m for level, m in g.logger.lines if level == "error"]
    assert len(errors) == 1 and errors[0].startswith("중첩 구조 변환 실패: ")
    assert "RecursionError" in capsys.readouterr().err


def test_schema_steps_as_methods(plancraft):
    g = generator(plancraft, [])
    schema = g._build_json_schema_from_table_schema({"validation_rules": {"min_rows": 10 ** 30, "max_rows": "9"}})
    assert schema["properties"]["rows"]["minItems"] == 10 ** 30 and schema["properties"]["rows"]["maxItems"] == "9"
    assert list(schema["properties"]["rows"]) == ["type", "items", "minItems", "maxItems"]
    fallback = g._build_json_schema_from_table_schema(table_schema={"validation_rules": None})
    assert "additionalProperties" not in fallback
    assert g.logger.lines[-1][1].startswith("JSON 스키마 생성 실패: ")
    prompt = g._build_schema_prompt({"headers": [{"name": "매출", "type": "number", "description": "연간 매출",
                                                  "options": ["A", "B"], "unit": "억원"}]}, content="본문")
    assert "\n- 매출 (number) [필수]: 연간 매출 (선택지: A, B) (단위: 억원)\n" in prompt
    assert g._build_schema_prompt({1, 2}, "본문") == "다음 내용을 표 형식으로 정리해주세요:\n본문"
    with pytest.raises(TypeError):
        g._build_schema_prompt({}, None)
    verdict = g._validate_table_against_schema({"headers": ["a"], "rows": [["1"], ["x", "y"]]},
                                               {"headers": [{"name": "a"}], "validation_rules": {"min_rows": 3}})
    assert verdict == {"is_valid": False, "errors": ["최소 3개 행이 필요합니다", "2번째 행의 열 수가 헤더와 일치하지 않습니다"],
                       "warnings": []}
    odd = g._validate_table_against_schema({"headers": [object()], "rows": []}, {})
    assert odd["is_valid"] is False and odd["errors"][0].startswith("검증 중 오류 발생: ")


SCHEMA = {"title": "매출표", "headers": [{"name": "연도"}, {"name": "매출"}], "validation_rules": {"min_rows": 2}}


def test_schema_request_valid_answer_and_steps_through_the_instance(plancraft):
    answer = {"headers": ["연도", "매출"], "rows": [["2024", "1"], ["2025", "2"]], "extra": 1}
    g = generator(plancraft, [answer])
    seen = []
    original = g._validate_table_against_schema

    def validate(table, schema):
        seen.append((table, schema))
        verdict = original(table, schema)
        verdict["warnings"].append("확인 필요")
        return verdict
    g._validate_table_against_schema = validate
    assert run(g.get_table_data_with_schema("s", "c", SCHEMA)) is answer
    assert seen[0][0] is answer and seen[0][1] is SCHEMA
    assert g.logger.lines == [("debug", "스키마 기반 테이블 생성 시작: 매출표"), ("warning", "테이블 검증 경고: 확인 필요"),
                              ("debug", "스키마 기반 테이블 생성 완료: 2개 열, 2개 행")]
    assert g.requests[0]["json_schema"]["properties"]["rows"]["minItems"] == 2


def test_schema_request_falls_back(plancraft):
    free = {"headers": ["x"], "rows": [["free"]]}
    g = generator(plancraft, [{"headers": ["a"], "rows": [["1"]]}, free])
    assert run(g.get_table_data_with_schema("s", "c", SCHEMA)) is free
    assert g.logger.lines == [("debug", "스키마 기반 테이블 생성 시작: 매출표"),
                              ("warning", "테이블 스키마 검증 실패: ['최소 2개 행이 필요합니다']"),
                              ("info", "기본 테이블 생성 방식으로 폴백합니다")]
    g = generator(plancraft, [free])
    assert run(g.get_table_data_with_schema("s", "c")) is free
    assert g.logger.lines == []


def test_schema_request_free_form_failing_inside_is_made_once_more(plancraft, capsys):
    g = generator(plancraft, [])
    calls = []
    free = {"headers": ["x"], "rows": []}

    async def get_table_data(section_name, content):
        calls.append((section_name, content))
        if len(calls) == 1:
            raise RuntimeError("첫 요청 실패")
        return free
    g.get_table_data = get_table_data
    assert run(g.get_table_data_with_schema("s", "c", None)) is free
    assert calls == [("s", "c"), ("s", "c")]
    assert g.logger.lines == [("error", "스키마 기반 테이블 생성 오류: 첫 요청 실패")]
    assert "첫 요청 실패" in capsys.readouterr().err

    async def always_fails(section_name, content):
        calls.append(1)
        raise KeyError("again")
    g.get_table_data = always_fails
    calls.clear()
    with pytest.raises(KeyError):
        run(g.get_table_data_with_schema("s", "c", {}))
    assert len(calls) == 2


def test_cancellation_during_the_model_call(plancraft):
    for method, args in [("get_table_data_with_schema", ("s", "c", SCHEMA)), ("get_chart_data", ("s", "c")),
                         ("get_table_data", ("s", "c"))]:
        g = generator(plancraft, [])
        started = []
        fallbacks = []

        async def call_ai_api(**kwargs):
            started.append(1)
            await asyncio.sleep(30)
        g.call_ai_api = call_ai_api

        async def get_table_data(*a):
            fallbacks.append(a)
        if method != "get_table_data":
            g.get_table_data = get_table_data

        async def main():
            task = asyncio.ensure_future(getattr(g, method)(*args))
            while not started:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        asyncio.run(asyncio.wait_for(main(), 10))
        assert [line for line in g.logger.lines if line[0] != "debug"] == [] and fallbacks == []


def test_interrupt_from_the_gateway_passes_through(plancraft):
    g = generator(plancraft, [KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        run(g.get_table_data("s", "c"))
    assert g.logger.lines == []
