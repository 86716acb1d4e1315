"""The chart, table and diagram steps of a subsection: the checks on each
answer, what is stored (the record itself, under which key) and the lines
each failure leaves."""
import math

import pytest

from plancraft.section_doubles import Recorder, bare_generator, frame


def translate(mapping):
    def translate_chart_labels(chart):
        options = chart.get("options") or {}
        for key in ("title", "yAxisLabel"):
            if key in options:
                options[key] = mapping.get(options[key], options[key])
        return chart
    return translate_chart_labels


def chart_of(kind="bar", labels=("2024", "2025", "2026"), datasets=None, **extra):
    chart = {"type": kind, "data": {"labels": list(labels) if isinstance(labels, tuple) else labels,
                                    "datasets": [{"label": "Sales", "data": [1, 2, 3]}] if datasets is None
                                    else datasets},
             "options": {"title": "Market Size"}}
    chart.update(extra)
    return chart


def run_chart(plancraft, answer, **template):
    g, recs = bare_generator(plancraft, get_chart_data=answer, translate_chart_labels=Recorder(translate(
        {"Market Size": "시장 규모"})))
    result = frame(g, {"requires_chart": True, **template})
    errors = [m for level, m in g.logger.lines if level == "error"]
    return result, errors, g.logger.lines, recs


def radar(*series):
    return chart_of("radar", datasets=[{"label": "s", "data": list(values)} for values in series])


RADAR_LINES = ["레이더 차트 데이터가 0~1 범위를 벗어남", "차트 생성 오류: 레이더 차트의 모든 값은 0과 1 사이여야 합니다"]
PIE_LINES = ["파이 차트는 하나의 데이터셋만 가능", "차트 생성 오류: 파이 차트는 하나의 데이터셋만 가질 수 있습니다"]


@pytest.mark.parametrize("chart, errors", [
    (radar([0, 1, 0.5], [True, False]), []),
    (radar([0, 1.01]), RADAR_LINES),
    (radar([-0.01]), RADAR_LINES),
    (radar([math.nan]), RADAR_LINES),
    (radar([50, 100]), RADAR_LINES),
    (radar([0.5], [2]), RADAR_LINES),
    (radar([]), []),
    (radar(["0.5"]), ["차트 생성 오류: '<=' not supported between instances of 'int' and 'str'"]),
    (chart_of("pie", datasets=[{"data": [1]}, {"data": [2]}]), PIE_LINES),
    (chart_of("pie", datasets=[{"data": [-1, -2]}]), []),
    (chart_of("Bar"), ["지원하지 않는 차트 타입: Bar", "차트 생성 오류: 지원하지 않는 차트 타입입니다: Bar"]),
    (chart_of("scatter"), ["지원하지 않는 차트 타입: scatter", "차트 생성 오류: 지원하지 않는 차트 타입입니다: scatter"]),
    (chart_of(labels=[]), ["차트 데이터에 labels 또는 datasets 누락", "차트 생성 오류: 차트 데이터에 labels 또는 datasets가 없습니다"]),
    ({"data": {}}, ["차트 데이터에 필수 필드 'type' 누락", "차트 생성 오류: 차트 데이터에 필수 필드 'type'가 없습니다"]),
    (chart_of(datasets=[{"data": [1]}], labels=("a", "b", "c", "d")), []),
])
def test_chart_checks(plancraft, chart, errors):
    result, logged, _, _ = run_chart(plancraft, {"chart": chart})
    assert logged == errors
    assert ("chart_data" in result) is (not errors)


def test_chart_without_datasets_and_not_a_record(plancraft):
    chart = chart_of()
    del chart["data"]["datasets"]
    _, logged, _, _ = run_chart(plancraft, {"chart": chart})
    assert logged == ["차트 데이터에 labels 또는 datasets 누락", "차트 생성 오류: 차트 데이터에 labels 또는 datasets가 없습니다"]
    for bad in ("차트", [chart_of()]):
        result, logged, _, _ = run_chart(plancraft, {"chart": bad})
        assert logged == ["차트 데이터가 딕셔너리 형식이 아님", "차트 생성 오류: 차트 데이터 형식이 올바르지 않습니다"]
        assert "chart_data" not in result


def test_chart_stored_is_the_translated_copy(plancraft):
    answer = {"chart": chart_of(extra_key=1)}
    result, logged, lines, recs = run_chart(plancraft, answer, requires_table=False)
    stored = result["chart_data"]
    assert stored is not answer["chart"] and stored["type"] == "bar" and stored["extra_key"] == 1
    assert stored["options"]["title"] == "시장 규모" and stored["data"] is answer["chart"]["data"]
    assert ("debug", "차트 생성 성공: bar 타입, 3 라벨, 1 데이터셋") in lines and not logged
    assert recs["get_chart_data"].calls == [("1. 개요", "본문")]


def test_success_line_failure_after_the_store(plancraft, capsys):
    result, logged, _, _ = run_chart(plancraft, {"chart": chart_of(labels=5)})
    assert "chart_data" in result
    assert logged == ["차트 생성 오류: object of type 'int' has no len()"]
    assert "TypeError" in capsys.readouterr().err


@pytest.mark.parametrize("answer", [None, {}, {"other": 1}])
def test_no_chart_is_quiet(plancraft, answer):
    result, logged, lines, _ = run_chart(plancraft, answer)
    assert "chart_data" not in result and lines == []


def test_text_false_switch_runs_the_chart_step(plancraft):
    result, _, _, recs = run_chart(plancraft, {"chart": chart_of()}, requires_chart="false")
    assert recs["get_chart_data"].calls and "chart_data" in result


# ---- table ----

def run_table(plancraft, answer, template=None, chart=None, context=None):
    g, recs = bare_generator(plancraft, get_table_data_with_schema=answer, get_chart_data=chart)
    result = frame(g, template if template is not None else {"requires_table": True}, context)
    return result, g.logger.lines, recs


TABLE = {"headers": ["a", "b", "c"], "rows": [["1", "2", "3"]] * 5, "note": "extra"}


def test_table_from_a_schema(plancraft):
    schema = {"title": "연도별 매출", "columns": []}
    tmpl = plancraft.SectionConfig("t", "p", requires_table=True, table_schema=schema)
    result, lines, recs = run_table(plancraft, TABLE, tmpl)
    assert result["table"] is recs["get_table_data_with_schema"].answers[0]
    assert recs["get_table_data_with_schema"].calls == [("1. 개요", "본문", schema)]
    assert lines == [("debug", "테이블 스키마 발견: 연도별 매출"),
                     ("debug", "테이블 생성 성공 (스키마: 연도별 매출): 3 열, 5 행")]


@pytest.mark.parametrize("template, third, lines", [
    ({"requires_table": True, "table_schema": {"title": "무시"}}, None,
     [("debug", "테이블 생성 성공 (기본 방식): 3 열, 5 행")]),
    ("config-empty", None, [("debug", "테이블 생성 성공 (기본 방식): 3 열, 5 행")]),
    ("config-untitled", {"columns": []}, [("debug", "테이블 스키마 발견: 제목없음"),
                                          ("debug", "테이블 생성 성공 (스키마: 제목없음): 3 열, 5 행")]),
])
def test_table_schema_sources(plancraft, template, third, lines):
    if template == "config-empty":
        template = plancraft.SectionConfig("t", "p", requires_table=True, table_schema={})
    elif template == "config-untitled":
        template = plancraft.SectionConfig("t", "p", requires_table=True, table_schema={"columns": []})
    result, logged, recs = run_table(plancraft, TABLE, template)
    assert recs["get_table_data_with_schema"].calls[0][2] == third
    assert logged == lines and "table" in result


SHAPE = [("error", "테이블 데이터 형식 오류"), ("error", "테이블 생성 오류: 테이블 데이터 형식이 올바르지 않습니다")]


@pytest.mark.parametrize("answer, lines", [
    (None, []), ({}, []),
    ([["a"]], SHAPE), ("표", SHAPE), ({"headers": ["a"]}, SHAPE),
    ({"headers": ["a", "b", "c"], "rows": [[1, 2, 3], [1, 2, 3], [1, 2]]},
     [("error", "테이블 행 3의 열 개수가 헤더와 일치하지 않습니다"),
      ("error", "테이블 생성 오류: 테이블 행 3의 열 개수가 헤더와 일치하지 않습니다")]),
    ({"headers": ["a", "b", "c"], "rows": [[1, 2, 3, 4], [1, 2, 3], [1]]},
     [("error", "테이블 행 1의 열 개수가 헤더와 일치하지 않습니다"),
      ("error", "테이블 생성 오류: 테이블 행 1의 열 개수가 헤더와 일치하지 않습니다")]),
    ({"headers": ["a", "b"], "rows": [{"x": 1, "y": 2}]}, [("debug", "테이블 생성 성공 (기본 방식): 2 열, 1 행")]),
    ({"headers": ["a", "b"], "rows": []}, [("debug", "테이블 생성 성공 (기본 방식): 2 열, 0 행")]),
    ({"headers": ["a"], "rows": [7]}, [("error", "테이블 생성 오류: object of type 'int' has no len()")]),
])
def test_table_answers(plancraft, answer, lines):
    result, logged, _ = run_table(plancraft, answer)
    assert logged == lines
    assert ("table" in result) is any(level == "debug" for level, _ in lines)


def test_failed_chart_then_table(plancraft):
    result, lines, _ = run_table(plancraft, TABLE, {"requires_chart": True, "requires_table": True},
                                 chart={"chart": "not a record"})
    assert "chart_data" not in result and result["table"]["note"] == "extra"


def test_table_without_current_section(plancraft):
    result, lines, recs = run_table(plancraft, TABLE, context={"current_subsection": "x"})
    assert lines == [("error", "테이블 생성 오류: 'current_section'")] and not recs["get_table_data_with_schema"].calls


# ---- diagrams ----

def run_diagrams(plancraft, graphviz=None, mermaid=None, template=None, context=None, **callees):
    g, recs = bare_generator(plancraft, get_diagram_data=graphviz, get_sequence_data=mermaid, **callees)
    tmpl = template if template is not None else {"requires_diagram": True, "requires_flow": True}
    result = frame(g, tmpl, context)
    return result, g.logger.lines, recs


MERMAID_KEYS = {"flowchart_data", "gantt_data", "sequence_data"}


@pytest.mark.parametrize("declared, key, shown", [
    ({"type": "gantt"}, "gantt_data", "gantt"), ({"type": "flowchart"}, "flowchart_data", "flowchart"),
    ({"type": "Flowchart"}, "sequence_data", "Flowchart"), ({"type": "graph"}, "sequence_data", "graph"),
    ({}, "sequence_data", "sequence"), ({"type": "sequence"}, "sequence_data", "sequence"),
])
def test_mermaid_routing(plancraft, declared, key, shown):
    record = {"mermaid_code": "x", **declared}
    result, lines, recs = run_diagrams(plancraft, graphviz=None, mermaid={"diagram": record},
                                       template={"requires_flow": True, "section_type": "timeline"})
    assert result[key] is record and MERMAID_KEYS & set(result) == {key} and "diagram_data" not in result
    assert lines == [("debug", "서브섹션 1.1 소개의 section_type: timeline"), ("debug", f"다이어그램 생성 성공: {shown} 타입")]
    assert recs["get_sequence_data"].calls == [("1. 개요", "본문", "timeline")]
    assert not recs["get_diagram_data"].calls


def test_both_parts(plancraft):
    graph = {"type": "graph", "dot_source": "graph {}"}
    result, lines, _ = run_diagrams(plancraft, {"diagram": graph}, {"diagram": {"type": "gantt"}})
    assert result["diagram_data"] is graph and "gantt_data" in result
    assert ("debug", "다이어그램 생성 성공: graph 타입") in lines


def test_graphviz_none_then_mermaid(plancraft):
    result, lines, recs = run_diagrams(plancraft, None, {"diagram": {"type": "flowchart"}})
    assert "diagram_data" not in result and "flowchart_data" in result
    assert lines[0] == ("warning", "다이어그램 데이터 형식 오류")


SWOT = {"strengths": ["a"]}


@pytest.mark.parametrize("graphviz, kept", [({"diagram": {"type": "digraph", "dot_source": "d"}}, False),
                                            (None, True), (RuntimeError("모델 없음"), True)])
def test_swot_matrix_replaced_or_kept(plancraft, graphviz, kept):
    result, lines, _ = run_diagrams(plancraft, graphviz, None, template={"section_type": "swot", "requires_diagram": True},
                                    _extract_swot_data=SWOT, _create_swot_matrix_dot="dot")
    assert list(result) == ["content", "visualization_paths", "diagram_data"]
    if kept:
        assert result["diagram_data"]["options"]["title"] == "SWOT 분석 매트릭스"
    else:
        assert result["diagram_data"] == {"type": "digraph", "dot_source": "d"}
    if isinstance(graphviz, Exception):
        assert ("error", "다이어그램 생성 오류: 모델 없음") in lines


def test_empty_section_type_and_missing_subsection(plancraft):
    tmpl = plancraft.SectionConfig("t", "p", requires_flow=True, requires_diagram=True, section_type="")
    result, lines, recs = run_diagrams(plancraft, {"diagram": {}}, {"diagram": {"type": "gantt"}}, template=tmpl)
    assert ("debug", "서브섹션 1.1 소개의 section_type: default") in lines
    assert recs["get_sequence_data"].calls[0][2] == ""
    result, lines, recs = run_diagrams(plancraft, {"diagram": {}}, {"diagram": {"type": "gantt"}}, template=tmpl,
                                       context={"current_section": "s"})
    assert "diagram_data" in result and "gantt_data" not in result and not recs["get_sequence_data"].calls
    assert ("error", "다이어그램 생성 오류: 'current_subsection'") in lines


def test_title_subsection_asks_for_no_diagram(plancraft):
    result, lines, recs = run_diagrams(plancraft, {"diagram": {}}, {"diagram": {}},
                                       template={"section_type": "title", "requires_diagram": True,
                                                 "requires_flow": True},
                                       context={"business_info": {"product_name": "p"}})
    assert result == {"content": "p", "visualization_paths": []}
    assert not recs["get_diagram_data"].calls and not recs["get_sequence_data"].calls


def test_non_text_content_after_a_stored_chart(plancraft):
    g, _ = bare_generator(plancraft, get_chart_data={"chart": chart_of()},
                          translate_chart_labels=Recorder(lambda c: c))
    g.get_section_content = lambda *a: None

    async def writer(prompt, context):
        return ["목록"]
    g.get_section_content = writer
    result = frame(g, {"requires_chart": True})
    assert result == {"content": "섹션 처리 실패: 섹션 내용이 문자열이 아닙니다", "visualization_paths": []}


@pytest.mark.parametrize("callee, template", [
    ("get_chart_data", {"requires_chart": True}),
    ("get_table_data_with_schema", {"requires_table": True}),
    ("get_diagram_data", {"requires_diagram": True}),
    ("get_sequence_data", {"requires_flow": True}),
    ("_extract_swot_data", {"section_type": "swot"}),
])
def test_cancellation_passes_every_step_guard(plancraft, callee, template):
    import asyncio
    g, _ = bare_generator(plancraft, **{callee: asyncio.CancelledError()})
    with pytest.raises(asyncio.CancelledError):
        frame(g, template)
    assert [line for line in g.logger.lines if line[0] == "error"] == []
