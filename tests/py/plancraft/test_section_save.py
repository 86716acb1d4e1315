"""_save_section_data: the frame and the content block."""
import datetime
import json
import os

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def job(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "02"}}
    g.output_dir = str(tmp_path / "out" / "docs")
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    yield g, paths
    plancraft._core._hold_clock(None)


def test_content_file_bytes(job, plancraft):
    g, paths = job
    plancraft._core._hold_clock(datetime.datetime(2025, 1, 31, 9, 5, 3, 42).timestamp())
    assert g._save_section_data({"content": "한국어 본문", "visualization_paths": [1]}, "시장 분석", "시장 규모", paths) is True
    path = os.path.join(paths["cache_dir"], "01-02-시장_분석-시장_규모-content-1.json")
    assert os.listdir(paths["cache_dir"]) == [os.path.basename(path)]
    with open(path, "rb") as f:
        data = f.read()
    assert data == ('{\n  "content": "한국어 본문",\n  "section_name": "시장 분석",\n  "subsection_name": "시장 규모",\n'
                    '  "created_at": "2025-01-31T09:05:03.000042"\n}').encode("utf-8")
    assert os.path.isdir(g.output_dir)
    plancraft._core._hold_clock(datetime.datetime(2025, 2, 1, 0, 0, 0).timestamp())
    g._save_section_data({"content": None}, "시장 분석", "시장 규모", paths)
    record = json.loads(open(path, encoding="utf-8").read())
    assert record["content"] is None and record["created_at"] == "2025-02-01T00:00:00"


def test_empty_result_and_names_with_signs(job):
    g, paths = job
    assert g._save_section_data({}, "시장 분석", "시장 규모", paths) is True
    assert os.listdir(paths["cache_dir"]) == [] and os.path.isdir(g.output_dir)
    g._save_section_data({"content": ""}, "R&D 계획", "1. 개요", paths)
    name = "00-00-RD_계획-1_개요-content-1.json"
    record = json.load(open(os.path.join(paths["cache_dir"], name), encoding="utf-8"))
    assert (record["section_name"], record["subsection_name"], record["content"]) == ("R&D 계획", "1. 개요", "")


def test_failures(job, plancraft, tmp_path):
    g, paths = job
    with pytest.raises(TypeError):
        g._save_section_data({"content": "x"}, None, "y", paths)
    assert g.logger.lines == []
    g.output_dir = None
    with pytest.raises(TypeError):
        g._save_section_data({"content": "x"}, "a", "b", paths)
    assert g.logger.lines[-1][1].startswith("섹션 데이터 저장 실패: ") and os.listdir(paths["cache_dir"]) == []
    g.output_dir = str(tmp_path / "out2")
    # A record that cannot be serialised leaves the earlier file whole and no temporary file.
    g._save_section_data({"content": "첫 내용"}, "a", "b", paths)
    name = os.path.join(paths["cache_dir"], "00-00-a-b-content-1.json")
    before = open(name, "rb").read()
    with pytest.raises(TypeError):
        g._save_section_data({"content": {1, 2}}, "a", "b", paths)
    assert open(name, "rb").read() == before and os.listdir(paths["cache_dir"]) == [os.path.basename(name)]
    with pytest.raises(FileNotFoundError):
        g._save_section_data({"content": "x"}, "a", "b", {"cache_dir": str(tmp_path / "gone")})


def test_document_folder_that_cannot_be_made(job, tmp_path):
    g, paths = job
    (tmp_path / "blocker").write_text("")
    g.output_dir = str(tmp_path / "blocker" / "docs")
    assert g._save_section_data({"content": "x"}, "a", "b", paths) is True
    assert os.path.exists(os.path.join(paths["cache_dir"], "00-00-a-b-content-1.json"))


def test_table_block(job, plancraft):
    g, paths = job
    table = {"headers": ["항목", "금액"], "rows": [["매출", "1,000"], ["비용", 800]], "title": "표"}
    assert g._save_section_data({"content": "x", "table": table}, "시장 분석", "시장 규모", paths) is True
    stem = os.path.join(paths["cache_dir"], "01-02-시장_분석-시장_규모-")
    with open(stem + "table-1.csv", "rb") as f:
        assert f.read() == "\ufeff항목,금액\r\n매출,\"1,000\"\r\n비용,800\r\n".encode("utf-8")
    meta = json.load(open(stem + "tabledata-1.json", encoding="utf-8"))
    assert list(meta) == ["table", "cache_path", "doc_path", "created_at"] and meta["table"] == table
    assert meta["cache_path"] == stem + "table-1.csv"
    assert meta["doc_path"] == os.path.join(g.output_dir, "01-02-시장_분석-시장_규모-table-1.csv")
    assert not os.path.exists(meta["doc_path"])


@pytest.mark.parametrize("headers,rows,expected", [
    (["a"], [[""]], 'a\r\n""\r\n'),
    (["a"], [[None]], 'a\r\n""\r\n'),
    ([], [], "\r\n"),
    (["q"], [['say "hi"'], ["two\nlines"], [True], [False], [7]], 'q\r\n"say ""hi"""\r\n"two\nlines"\r\nTrue\r\nFalse\r\n7\r\n'),
    (["a", "b"], [["", None]], "a,b\r\n,\r\n"),
])
def test_csv_bytes(job, headers, rows, expected):
    g, paths = job
    g._save_section_data({"table": {"headers": headers, "rows": rows}}, "s", "t", paths)
    with open(os.path.join(paths["cache_dir"], "00-00-s-t-table-1.csv"), "rb") as f:
        assert f.read() == ("\ufeff" + expected).encode("utf-8")


def test_table_failures(job):
    g, paths = job
    with pytest.raises(TypeError):
        g._save_section_data({"content": "x", "table": None, "diagram_data": {}}, "s", "t", paths)
    assert sorted(os.listdir(paths["cache_dir"])) == ["00-00-s-t-content-1.json"]
    assert g.logger.lines[-1][1].startswith("섹션 데이터 저장 실패: ")
    with pytest.raises(KeyError):
        g._save_section_data({"table": {"headers": []}}, "s", "t", paths)


class ChartDouble:
    """A renderer double: writes the image and returns its path, returns None, or raises."""

    def __init__(self, mode="write"):
        self.mode = mode
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        if self.mode == "raise":
            raise RuntimeError("renderer broke")
        if self.mode == "none":
            return None
        path = os.path.join(os.path.abspath(kwargs["output_dir"]), kwargs["prefix"] + "_" + kwargs["timestamp"] + ".png")
        with open(path, "wb") as f:
            f.write(b"\x89PNG")
        return path


def test_chart_block(job):
    g, paths = job
    g.create_chart = ChartDouble()
    chart = {"title": "시장 규모", "labels": ["2024"], "values": [1]}
    g._save_section_data({"chart_data": chart, "table": {"headers": ["a"], "rows": []}}, "시장 분석", "시장 규모", paths)
    assert g.create_chart.calls == [{"data": chart, "chart_type": "bar", "output_dir": paths["cache_dir"],
                                     "timestamp": "", "prefix": "01-02-시장_분석-시장_규모-chart-1"}]
    stem = os.path.join(paths["cache_dir"], "01-02-시장_분석-시장_규모-")
    meta = json.load(open(stem + "chartdata-1.json", encoding="utf-8"))
    assert list(meta) == ["cache_path", "doc_path", "created_at", "chart_data"] and meta["chart_data"] == chart
    assert meta["cache_path"] == stem + "chart-1_.png"
    assert meta["doc_path"] == os.path.join(g.output_dir, "01-02-시장_분석-시장_규모-chart-1_.png")
    assert os.path.exists(stem + "table-1.csv")


def test_chart_renderer_refusing_or_raising(job):
    g, paths = job
    g.create_chart = ChartDouble("none")
    g._save_section_data({"chart_data": {"type": "line"}, "table": {"headers": ["a"], "rows": []}}, "s", "t", paths)
    assert g.create_chart.calls[0]["chart_type"] == "line"
    assert sorted(os.listdir(paths["cache_dir"])) == ["00-00-s-t-table-1.csv", "00-00-s-t-tabledata-1.json"]
    g.create_chart = ChartDouble("raise")
    with pytest.raises(RuntimeError):
        g._save_section_data({"content": "x", "chart_data": {}, "table": {"headers": ["b"], "rows": []}}, "u", "v",
                             paths)
    assert os.path.exists(os.path.join(paths["cache_dir"], "00-00-u-v-content-1.json"))
    assert not os.path.exists(os.path.join(paths["cache_dir"], "00-00-u-v-table-1.csv"))
    g.create_chart = ChartDouble()
    with pytest.raises(AttributeError):
        g._save_section_data({"chart_data": None}, "w", "x", paths)
    assert g.create_chart.calls == []


def diagram_double(calls, write_dot=True, answer=True):
    def create_diagram(**kwargs):
        calls.append(kwargs)
        stem = os.path.join(os.path.abspath(kwargs["output_dir"]), kwargs["prefix"] + "_" + kwargs["timestamp"])
        if write_dot:
            open(stem + ".dot", "w").write("digraph {}")
        if not answer:
            return None
        open(stem + ".png", "wb").write(b"png")
        return stem + ".png"
    return create_diagram


def mermaid_double(calls, answer=True, write_mmd=True):
    def create_mermaid_diagram(**kwargs):
        calls.append(kwargs)
        if write_mmd:
            open(kwargs["output_path"][:-4] + ".mmd", "w").write(kwargs["mermaid_code"])
        if not answer:
            return None
        open(kwargs["output_path"], "wb").write(b"png")
        return kwargs["output_path"]
    return create_mermaid_diagram


def test_diagram_block(job):
    g, paths = job
    calls = []
    g.create_diagram = diagram_double(calls)
    data = {"type": "digraph", "dot_source": "digraph {}", "options": {"title": "조직도"}}
    g._save_section_data({"diagram_data": data}, "시장 분석", "시장 규모", paths)
    stem = os.path.join(paths["cache_dir"], "01-02-시장_분석-시장_규모-")
    assert calls == [{"data": data, "output_dir": paths["cache_dir"], "timestamp": "",
                      "prefix": "01-02-시장_분석-시장_규모-diagram-1"}]
    meta = json.load(open(stem + "diagramdata-1.json", encoding="utf-8"))
    assert list(meta) == ["diagram_data", "created_at", "cache_paths", "doc_paths"]
    assert meta["cache_paths"] == {"png": stem + "diagram-1_.png", "dot": stem + "diagram-1_.dot"}
    assert meta["doc_paths"] == {"png": os.path.join(g.output_dir, "01-02-시장_분석-시장_규모-diagram-1_.png"),
                                 "dot": os.path.join(g.output_dir, "01-02-시장_분석-시장_규모-diagram-1_.dot")}
    assert os.listdir(g.output_dir) == []
    g.create_diagram = diagram_double(calls, write_dot=False)
    os.remove(stem + "diagram-1_.dot")
    g._save_section_data({"diagram_data": data}, "시장 분석", "시장 규모", paths)
    meta = json.load(open(stem + "diagramdata-1.json", encoding="utf-8"))
    assert meta["cache_paths"]["dot"] is None and meta["doc_paths"]["dot"] is None
    g.create_diagram = diagram_double(calls, answer=False)
    g._save_section_data({"diagram_data": None, "content": "x"}, "s", "t", paths)
    assert not os.path.exists(os.path.join(paths["cache_dir"], "00-00-s-t-diagramdata-1.json"))
    assert os.path.exists(os.path.join(paths["cache_dir"], "00-00-s-t-diagram-1_.dot"))


def test_mermaid_members(job):
    g, paths = job
    calls = []
    g.create_mermaid_diagram = mermaid_double(calls)
    rec = {"type": "sequence", "mermaid_code": "sequenceDiagram\nA->>B: hi", "options": {"title": "흐름"}}
    g._save_section_data({"sequence_data": rec, "flowchart_data": dict(rec, type="flowchart"),
                          "gantt_data": dict(rec, type="gantt")}, "s", "t", paths)
    assert [c["diagram_type"] for c in calls] == ["sequence", "flowchart", "gantt"]
    assert calls[0]["output_path"] == os.path.join(paths["cache_dir"], "00-00-s-t-sequence-1.png")
    for kind in ("sequence", "flowchart", "gantt"):
        meta = json.load(open(os.path.join(paths["cache_dir"], "00-00-s-t-%sdata-1.json" % kind), encoding="utf-8"))
        assert list(meta) == ["%s_data" % kind, "created_at", "cache_paths", "doc_paths"]
        assert meta["cache_paths"]["mmd"].endswith("00-00-s-t-%s-1.mmd" % kind)
    calls.clear()
    g.create_mermaid_diagram = mermaid_double(calls, answer=False)
    g._save_section_data({"sequence_data": rec, "gantt_data": rec}, "u", "v", paths)
    assert len(calls) == 2 and not os.path.exists(os.path.join(paths["cache_dir"], "00-00-u-v-sequencedata-1.json"))
    assert os.path.exists(os.path.join(paths["cache_dir"], "00-00-u-v-sequence-1.mmd"))
    calls.clear()
    with pytest.raises(TypeError):
        g._save_section_data({"sequence_data": None, "gantt_data": rec}, "w", "x", paths)
    assert calls == []


def test_mermaid_records_with_odd_values(job, plancraft):
    g, paths = job
    g.create_mermaid_diagram = mermaid_double([])
    odd = {"mermaid_code": "x", "options": {"template": plancraft.SectionConfig("t", "p")}}
    g._save_section_data({"sequence_data": odd}, "a", "b", paths)
    meta = json.load(open(os.path.join(paths["cache_dir"], "00-00-a-b-sequencedata-1.json"), encoding="utf-8"))
    assert meta["sequence_data"]["options"]["template"]["prompt"] == "p"
    with pytest.raises(TypeError):
        g._save_section_data({"flowchart_data": odd}, "a", "b", paths)
