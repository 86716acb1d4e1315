"""_validate_section_files: the content verdict and the chart, table and diagram kinds."""
import datetime
import json
import os

import pytest

from plancraft.log_lines import Lines


NOW = datetime.datetime(2025, 3, 1, 12, 0, 0).timestamp()
PREFIX = "01-02-시장_분석-시장_규모-"


@pytest.fixture
def gen(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "02"}}
    g.templates = {"시장 분석": {"시장 규모": plancraft.SectionConfig("시장 규모", "p", requires_chart=True,
                                                                  requires_table=True, requires_diagram=True)}}
    plancraft._core._hold_clock(NOW)
    yield g
    plancraft._core._hold_clock(None)


def put(folder, name, value, age=0.0):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))
    os.utime(path, (NOW - age, NOW - age))
    return path


def run(gen, folder, data=None):
    data = {} if data is None else data
    return gen._validate_section_files(data, {"cache_dir": str(folder)}, "시장 분석", "시장 규모"), data


def test_content_verdicts(gen, tmp_path):
    assert run(gen, tmp_path / "missing")[0] is False
    assert gen.logger.lines[-1] == ("error", "content.json 파일을 찾을 수 없음: " + PREFIX + "content-*.json")
    put(tmp_path, PREFIX + "content-2.json", {"content": "old"})
    put(tmp_path, PREFIX + "content-9.json", {"content": "nine"})
    put(tmp_path, PREFIX + "content-10.json", {"content": "ten"}, age=86400)
    ok, data = run(gen, tmp_path)
    assert ok is True and data["content"] == "ten"
    stale = put(tmp_path, PREFIX + "content-10.json", {"content": "ten"}, age=86400.5)
    gen.logger.lines.clear()
    ok, data = run(gen, tmp_path)
    assert ok is False and data == {} and ("debug", "캐시 만료: " + stale) in gen.logger.lines
    for value, line in [({"content": ""}, "content.json에 내용이 없음"), ({}, "content.json에 내용이 없음"),
                        ("[1]", "content.json 파일 읽기 실패: "), ("{bad", "content.json 파일 읽기 실패: ")]:
        put(tmp_path, PREFIX + "content-10.json", value)
        gen.logger.lines.clear()
        ok, data = run(gen, tmp_path)
        assert ok is False and "content" not in data and gen.logger.lines[-1][1].startswith(line), value
    gen.subsection_order = {"시장 분석": {}}
    gen.logger.lines.clear()
    assert run(gen, tmp_path)[0] is False
    assert gen.logger.lines[-1] == ("error", "섹션 순서 정보 없음: 시장 분석/시장 규모")


def test_kinds(gen, tmp_path, capsys):
    put(tmp_path, PREFIX + "content-1.json", {"content": "c"})
    put(tmp_path, PREFIX + "chart-3_.png", "png")
    put(tmp_path, PREFIX + "chartdata-2.json", {"chart_data": "two"})
    put(tmp_path, PREFIX + "chartdata-10.json", {"chart_data": "ten"})
    put(tmp_path, PREFIX + "tabledata-1.json", {"table": 1})
    put(tmp_path, PREFIX + "diagram-1_.png", "png")
    put(tmp_path, PREFIX + "diagramdata-1.json", "{bad")
    data = {"table": "stale", "diagram_data": 1, "sequence_data": 2, "gantt_data": 3, "other": 4}
    ok, data = run(gen, tmp_path, data)
    assert ok is True
    assert data == {"content": "c", "chart_data": "ten", "other": 4}
    messages = [m for _, m in gen.logger.lines]
    assert "테이블 파일 또는 메타데이터 없음: 재생성 필요" in messages
    assert any(m.startswith("다이어그램 메타데이터 로드 실패: ") for m in messages)
    assert messages[-1] == "섹션 파일 검증 성공: 시장 분석/시장 규모"
    put(tmp_path, PREFIX + "tabledata-x.json", {"table": 2})
    put(tmp_path, PREFIX + "table-1.csv", "a\r\n")
    gen.logger.lines.clear()
    assert run(gen, tmp_path)[0] is False
    assert gen.logger.lines[-1][1].startswith("섹션 파일 검증 중 오류 발생: ")


def test_switches_off_leave_fields(gen, tmp_path, plancraft):
    put(tmp_path, PREFIX + "content-1.json", {"content": "c"})
    gen.templates = {"시장 분석": {"시장 규모": {"requires_chart": True}}}
    ok, data = run(gen, tmp_path, {"chart_data": "keep", "sequence_data": "keep"})
    assert ok is True and data == {"chart_data": "keep", "sequence_data": "keep", "content": "c"}
    gen.templates = {"시장 분석": {"시장 규모": plancraft.SectionConfig("t", "p", requires_flow=True)}}
    gen.logger.lines.clear()
    ok, data = run(gen, tmp_path, {"sequence_data": "x"})
    assert ok is True and "sequence_data" not in data
    assert ("debug", "시퀀스 다이어그램 파일 또는 메타데이터 없음: 재생성 필요") in gen.logger.lines
