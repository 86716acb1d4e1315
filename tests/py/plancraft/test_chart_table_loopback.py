"""The chart and table requests end to end: the generator's own call_ai_api
through the host's client stand-in against the loopback model server,
including the server's malformed-output modes."""
import asyncio
import json

import pytest
from fake_llm import FakeLLM

import document_llm_client
from plancraft.gateway_doubles import bare_generator
from plancraft.log_lines import Lines

CHART = {"chart": {"type": "bar", "data": {"labels": ["2024", "2025"], "datasets": [{"label": "매출",
                                                                                      "data": [1, 2.5]}]},
                   "options": {"title": "추이"}}}
TABLE = {"headers": ["연도", "매출"], "rows": [["2024", "100"], ["2025", "150"]]}
SCHEMA = {"title": "매출표", "headers": [{"name": "연도"}, {"name": "매출", "unit": "억원"}],
          "validation_rules": {"min_rows": 2}}


@pytest.fixture
def server():
    with FakeLLM() as s:
        yield s


@pytest.fixture
def gen(plancraft, monkeypatch, server):
    client = document_llm_client.DocumentLLMClient()
    client.base_url = server.url
    client.timeout = 10  # generous: loopback answers may be slow on a busy machine
    g = bare_generator(plancraft, monkeypatch, client, Lines())
    g.config["USE_LLM"] = "ollama"
    return g


def sent_prompt(server, index=-1):
    return json.loads(server.requests[index][2])["prompt"]


def test_chart_through_the_model_server(gen, server):
    server.push(json.dumps(CHART, ensure_ascii=False))
    assert asyncio.run(gen.get_chart_data("시장 분석", "시장 규모는 100억원")) == CHART
    assert "시장 분석 섹션 내용입니다" in sent_prompt(server)
    assert len(gen.usage_tracker.calls) == 1


@pytest.mark.parametrize("shape,kept", [("prose", True), ("fenced", True), ("truncated", False), ("empty", False),
                                        ("deep", False)])
def test_chart_malformed_outputs(gen, server, shape, kept):
    server.shape = shape
    server.push(json.dumps(CHART))
    result = asyncio.run(gen.get_chart_data("s", "c"))
    if kept:
        assert result == CHART
    else:
        assert result is None
        assert gen.logger.lines[-1][0] == "error"
        assert gen.logger.lines[-1][1].startswith("차트 데이터 생성 실패: JSON 응답 처리 실패: ")


def test_free_form_table_and_nested_repair(gen, server):
    server.push(json.dumps(TABLE), json.dumps({"headers": [], "rows": [], "재무": {"매출": 100, "비용": 1e3}}))
    assert asyncio.run(gen.get_table_data("재무", "본문")) == TABLE
    assert sent_prompt(server).startswith("\n다음 재무의 내용을 표 형식으로")
    assert asyncio.run(gen.get_table_data("재무", "본문")) == {
        "headers": ["카테고리", "항목", "값"], "rows": [["재무", "매출", "100"], ["재무", "비용", "1000.0"]]}


@pytest.mark.parametrize("shape", ["truncated", "empty", "deep"])
def test_free_form_malformed_outputs(gen, server, shape):
    server.shape = shape
    server.push(json.dumps(TABLE))
    assert asyncio.run(gen.get_table_data("s", "c")) is None
    assert gen.logger.lines[-1][1].startswith("표 데이터 생성 실패: JSON 응답 처리 실패: ")


def test_schema_bound_table(gen, server):
    server.push(json.dumps(TABLE))
    assert asyncio.run(gen.get_table_data_with_schema("s", "본문", SCHEMA)) == TABLE
    prompt = sent_prompt(server)
    assert prompt.startswith('\n다음 내용을 바탕으로 "매출표" 표를 생성해주세요.')
    assert "- 매출 [필수] (단위: 억원)" in prompt
    assert len(server.requests) == 1


def test_schema_bound_table_falls_back_to_free_form(gen, server):
    # Too few rows for the schema, then the free-form request's table.
    server.push(json.dumps({"headers": ["연도", "매출"], "rows": [["2024", "100"]]}), json.dumps(TABLE))
    assert asyncio.run(gen.get_table_data_with_schema("재무", "본문", SCHEMA)) == TABLE
    assert sent_prompt(server, 1).startswith("\n다음 재무의 내용을")
    assert ("info", "기본 테이블 생성 방식으로 폴백합니다") in gen.logger.lines


@pytest.mark.parametrize("shape", ["truncated", "deep"])
def test_schema_bound_malformed_outputs(gen, server, shape):
    server.shape = shape
    server.push(json.dumps(TABLE), json.dumps(TABLE))
    assert asyncio.run(gen.get_table_data_with_schema("s", "c", SCHEMA)) is None
    errors = [m for level, m in gen.logger.lines if level == "error"]
    assert any(m.startswith("스키마 기반 테이블 생성 오류: JSON 응답 처리 실패: ") for m in errors)
    assert errors[-1].startswith("표 데이터 생성 실패: JSON 응답 처리 실패: ")
    assert len(server.requests) == 2
