"""_create_hwp_document and _create_docx_document with recording writers
(and, for HWPX, a recording companion) over cache folders laid out here: the
outlines, the exact operation lists, each kind step's files and failures."""
import json
import os

import pytest

from plancraft.log_lines import Lines
from plancraft.test_pdf_walk import png, write

NOTICE = "이 문서는 MORVO 으로 작성된 문서입니다."
PREFIX = "01-01-시장_분석-시장_규모"


class Recorder:
    """A writer recording (name, args, kwargs) into its own list and into a
    shared `log` tagged with `tag`; `fail[name]` lists errors raised by the
    next calls of that operation, one each."""

    def __init__(self, tag="doc", log=None):
        self.tag, self.log = tag, log if log is not None else []
        self.calls, self.fail = [], {}

    def __getattr__(self, name):
        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            self.log.append((self.tag, name, args, kwargs))
            if self.fail.get(name):
                raise self.fail[name].pop(0)
        return operation


def make(plancraft, tmp_path, companion):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01"}}
    g.templates = {}
    g.enable_pagebreak = True
    g.output_dir = str(tmp_path / "docs")
    log = []
    g.doc = Recorder("doc", log)
    g.secondary_doc = Recorder("pdf", log) if companion else None
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    write(paths["cache_dir"], "000_metadata.json", json.dumps({"job_id": "j"}))
    return g, paths


@pytest.fixture
def hwp(plancraft, tmp_path):
    return make(plancraft, tmp_path, True)


@pytest.fixture
def docx_job(plancraft, tmp_path):
    return make(plancraft, tmp_path, False)


def errors(g):
    return [m for level, m in g.logger.lines if level == "error"]


def ops(calls):
    return [(c[0], c[1][0] if c[1] else None) for c in calls]


def hwp_body(g, paths):
    """The primary calls after the title block, the section's and the subsection's headings."""
    assert g._create_hwp_document("보고서", None, paths) is True
    assert g.logger.lines[-1] == ("debug", "HWP 문서 생성 완료")
    return g.doc.calls[9:]


def docx_body(g, paths):
    assert g._create_docx_document("보고서", None, paths) is True
    assert g.logger.lines[-1] == ("debug", "DOCX 문서 생성 완료")
    return g.doc.calls[3:]


def content_file(folder, number, record, prefix=PREFIX):
    return write(folder, f"{prefix}-content-{number}.json", json.dumps(record, ensure_ascii=False))


# ---- the HWPX walk ---------------------------------------------------------------------------------------------

def two_by_two(g, folder):
    g.section_order = {"사업 전략": "02", "시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01", "경쟁 현황": "02"},
                          "사업 전략": {"추진 계획": "01", "위험 관리": "02"}}
    first = PREFIX
    png(os.path.join(folder, first + "-chart-1_.png"))
    content_file(folder, 1, {"content": "시장 본문"}, first)
    for kind in ("diagram", "flowchart", "gantt", "sequence"):
        png(os.path.join(folder, f"{first}-{kind}-1{'_' if kind == 'diagram' else ''}.png"))
        write(folder, f"{first}-{kind}data-1.json", json.dumps({f"{kind}_data": {"options": {"title": "t"}}}))
    write(folder, first + "-table-1.csv", "\ufeff가,나\r\n1,2\r\n")
    png(os.path.join(folder, "02-02-사업_전략-위험_관리-chart-1_.png"))


def test_hwpx_sequence_with_a_companion(hwp):
    g, paths = hwp
    folder = paths["cache_dir"]
    two_by_two(g, folder)
    assert g._create_hwp_document("보고서", {"무시": 1}, paths) is True
    # Every primary call is followed at once by the same call on the companion.
    log = g.doc.log
    assert [entry[0] for entry in log] == ["doc", "pdf"] * (len(log) // 2)
    assert all(log[i][1:] == log[i + 1][1:] for i in range(0, len(log), 2))
    img = lambda name: ("add_image", os.path.join(folder, name))  # noqa: E731
    empty = ("add_paragraph", "")
    figures = []
    for kind in ("diagram", "flowchart", "gantt", "sequence"):
        figures += [empty, img(f"{PREFIX}-{kind}-1{'_' if kind == 'diagram' else ''}.png"), empty]
    assert ops(g.doc.calls) == [
        ("add_heading", "보고서"), empty, empty, ("add_tooltip", NOTICE), empty,
        empty, ("add_heading", "시장 분석"),
        empty, ("add_heading", "1) 시장 규모"), empty, img(PREFIX + "-chart-1_.png"), empty,
        ("add_paragraph", "시장 본문"), empty, *figures, empty, ("add_table", None), empty,
        ("add_page_break", None),
        empty, ("add_heading", "2) 경쟁 현황"), ("add_page_break", None),
        empty, ("add_heading", "사업 전략"),
        empty, ("add_heading", "1) 추진 계획"), ("add_page_break", None),
        empty, ("add_heading", "2) 위험 관리"), empty, img("02-02-사업_전략-위험_관리-chart-1_.png"), empty]
    levels = [c[2]["level"] for c in g.doc.calls if c[0] == "add_heading"]
    assert levels == [1, 2, 3, 3, 2, 3, 3]
    table = [c for c in g.doc.calls if c[0] == "add_table"][0]
    assert table == ("add_table", (), {"data": [["1", "2"]], "header": ["가", "나"], "style": 2, "header_style": 7})
    assert errors(g) == []
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert debug[:4] == ["캐시 디렉토리: " + folder, "메타데이터 파일 경로: " + os.path.join(folder, "000_metadata.json"),
                         "메타데이터 로드 완료: 알 수 없음", "문서 제목 추가: 보고서"]
    assert "섹션 02 (사업 전략) 처리 시작" in debug and "하위섹션 01-02 (경쟁 현황) 처리" in debug
    g.doc, g.secondary_doc, g.enable_pagebreak = Recorder(), None, False
    g._create_hwp_document("보고서", None, paths)
    assert "add_page_break" not in [c[0] for c in g.doc.calls]


def test_hwpx_failures(hwp, capsys):
    g, paths = hwp
    folder = paths["cache_dir"]
    os.remove(os.path.join(folder, "000_metadata.json"))
    with pytest.raises(FileNotFoundError):
        g._create_hwp_document("보고서", None, paths)
    assert g.doc.log == [] and errors(g)[0].startswith("HWP 문서 생성 실패: ")
    assert "FileNotFoundError" in capsys.readouterr().err
    write(folder, "000_metadata.json", "[1]")
    with pytest.raises(TypeError):
        g._create_hwp_document("보고서", None, paths)
    assert g.doc.log == []
    write(folder, "000_metadata.json", json.dumps({"created_at": "2025-01-01"}))
    # A failing primary heading ends the walk; the companion did not get it.
    g.doc.fail["add_heading"] = [RuntimeError("heading refused")]
    with pytest.raises(RuntimeError, match="heading refused"):
        g._create_hwp_document("보고서", None, paths)
    assert g.doc.log == [("doc", "add_heading", ("보고서",), {"level": 1})]
    assert errors(g)[-1] == "HWP 문서 생성 실패: heading refused"
    assert ("debug", "메타데이터 로드 완료: 2025-01-01") in g.logger.lines
    # A failing companion call only warns.
    g.doc.log.clear()
    g.doc.calls.clear()
    g.secondary_doc.fail["add_tooltip"] = [RuntimeError("pdf refused")]
    assert g._create_hwp_document("보고서", None, paths) is True
    assert ("warning", "Secondary 문서 add_tooltip 실패: pdf refused") in g.logger.lines
    assert ("add_tooltip", (NOTICE,), {}) in g.doc.calls
    # A title that is not text is refused before anything is logged.
    count = len(g.logger.lines)
    for title in (None, b"bytes"):
        with pytest.raises(TypeError):
            g._create_hwp_document(title, None, paths)
    assert len(g.logger.lines) == count


def test_hwpx_stray_content_file_loses_only_its_text(hwp):
    g, paths = hwp
    folder = paths["cache_dir"]
    content_file(folder, 3, {"content": "본문"})
    write(folder, PREFIX + "-content-3 copy.json", json.dumps({"content": "사본"}))
    write(folder, PREFIX + "-table-1.csv", "\ufeff가\r\n")
    assert ops(hwp_body(g, paths)) == [("add_paragraph", ""), ("add_table", None), ("add_paragraph", "")]
    assert errors(g) == ["콘텐츠 파일 처리 실패: invalid literal for int() with base 10: '3 copy'"]


def test_hwpx_hiding_and_heading_numbers(hwp, plancraft):
    g, paths = hwp
    folder = paths["cache_dir"]
    g.subsection_order = {"시장 분석": {"시장 규모": "01", "별표": "a1"}}
    hide = plancraft.SectionConfig.from_template(title="시장 규모", template_data={"requires_hide": True})
    g.templates = {"시장 분석": {"시장 규모": hide}}
    content_file(folder, 1, {"content": "숨김"})
    png(os.path.join(folder, PREFIX + "-chart-1_.png"))
    assert g._create_hwp_document("보고서", None, paths) is True
    calls = ops(g.doc.calls)
    assert ("add_heading", "a1) 별표") in calls and ("add_paragraph", "숨김") not in calls
    assert calls[9:14] == [("add_paragraph", ""), ("add_image", os.path.join(folder, PREFIX + "-chart-1_.png")),
                           ("add_paragraph", ""), ("add_paragraph", ""), ("add_page_break", None)]
    assert ("debug", "섹션 시장 분석-시장 규모의 내용은 표시하지 않습니다.") in g.logger.lines


# ---- the text, one table through both writers ------------------------------------------------------------------

TEXT_CASES = [
    # (record, paragraphs, error)
    ({"content": "첫 줄\r\n\u3000\u3000둘째 줄\r\n\r\n\n셋째"}, ["첫 줄", "둘째 줄", "셋째"], None),
    ({"content": ["한\n줄", {"키": "값"}, 3, 2.0, True, None]},
     ["한", "줄", '{"키": "값"}', "3", "2.0", "True", "None"], None),
    ({"content": {"a": 1, "b": [1, 2]}}, ["{", '"a": 1,', '"b": [', "1,", "2", "]", "}"], None),
    ({"content": None}, None, "'NoneType' object has no attribute 'split'"),
    ({"content": 5}, None, "'int' object has no attribute 'split'"),
    ({"content": "본문", "requires_hide": "false"}, "hidden", None),
    ({"content": "본문", "requires_hide": False}, ["본문"], None),
    ({"content": "본문", "requires_hide": 0}, ["본문"], None),
    ({"content": "본문", "requires_hide": None}, ["본문"], None),
    ({"section_name": "x"}, [], None),
]


@pytest.mark.parametrize("record,paragraphs,error", TEXT_CASES)
@pytest.mark.parametrize("writer", ["hwpx", "docx"])
def test_text_through_both_writers(plancraft, tmp_path, writer, record, paragraphs, error):
    g, paths = make(plancraft, tmp_path, False)
    content_file(paths["cache_dir"], 1, record)
    body = hwp_body(g, paths) if writer == "hwpx" else docx_body(g, paths)
    if error:
        assert body == [] and errors(g) == ["콘텐츠 파일 처리 실패: " + error]
        return
    assert errors(g) == []
    placed = [] if paragraphs == "hidden" else paragraphs
    closing = [("add_paragraph", ("",), {})] if writer == "hwpx" else []
    assert body == [("add_paragraph", (p,), {}) for p in placed] + closing
    listed = ("debug", "콘텐츠가 리스트 형식으로 반환되어 문자열로 변환합니다.") in g.logger.lines
    assert listed == isinstance(record.get("content"), list)


@pytest.mark.parametrize("writer", ["hwpx", "docx"])
def test_only_a_section_config_hides(plancraft, tmp_path, writer):
    g, paths = make(plancraft, tmp_path, False)
    content_file(paths["cache_dir"], 1, {"content": "본문"})
    g.templates = {"시장 분석": {"시장 규모": {"requires_hide": True}}}
    body = hwp_body(g, paths) if writer == "hwpx" else docx_body(g, paths)
    assert ("add_paragraph", ("본문",), {}) in body


# ---- figures ---------------------------------------------------------------------------------------------------

def test_hwpx_figures(hwp):
    g, paths = hwp
    folder = paths["cache_dir"]
    png(os.path.join(folder, PREFIX + "-flowchart-1.png"))  # no data file of its own: skipped
    png(os.path.join(folder, PREFIX + "-flowchart-2.png"))
    write(folder, PREFIX + "-flowchartdata-2.json", json.dumps({"flowchart_data": {}}))
    for n in (1, 2):
        png(os.path.join(folder, f"{PREFIX}-diagram-{n}_.png"))
    write(folder, PREFIX + "-diagramdata-1.json", "{not json")
    write(folder, PREFIX + "-diagramdata-2.json", json.dumps({"diagram_data": {"options": {"title": "제목"}}}))
    png(os.path.join(folder, PREFIX + "-Diagram-3_.png"))
    png(os.path.join(folder, PREFIX + "-gantt-1.png"))  # gantt and sequence need no data file
    calls = ops(hwp_body(g, paths))
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    assert calls == [("add_paragraph", ""), ("add_image", at(PREFIX + "-diagram-2_.png")), ("add_paragraph", ""),
                     ("add_paragraph", ""), ("add_image", at(PREFIX + "-flowchart-2.png")), ("add_paragraph", ""),
                     ("add_paragraph", ""), ("add_image", at(PREFIX + "-gantt-1.png")), ("add_paragraph", "")]
    assert len(errors(g)) == 1 and errors(g)[0].startswith("다이어그램 파일 처리 실패: ")
    assert g.secondary_doc.calls == g.doc.calls


def test_docx_captions_and_kinds(docx_job):
    g, paths = docx_job
    folder = paths["cache_dir"]
    records = {1: {"diagram_data": {"options": {"title": "자체 제목"}}}, 2: {"diagram_data": {"options": {"title": ""}}},
               3: {"diagram_data": {"title": "옵션 없음"}}, 4: {"diagram_data": [1]}, 5: {"diagram_data": {"options": {"title": 7}}}}
    for n, record in records.items():
        png(os.path.join(folder, f"{PREFIX}-diagram-{n}_.png"))
        write(folder, f"{PREFIX}-diagramdata-{n}.json", json.dumps(record, ensure_ascii=False))
    png(os.path.join(folder, f"{PREFIX}-diagram-6_.png"))  # no data file of its own
    png(os.path.join(folder, f"{PREFIX}-gantt-1.png"))
    write(folder, PREFIX + "-ganttdata-1.json", "{}")
    png(os.path.join(folder, f"{PREFIX}-sequence-1.png"))
    write(folder, PREFIX + "-sequencedata-1.json", "\ufeff{}")
    calls = docx_body(g, paths)
    captions = [c[1][0] for c in calls if c[2] == {"style": "Caption"}]
    assert captions == ["[그림] 자체 제목", "[그림] ", "[그림] 다이어그램", "[그림] 다이어그램", "[그림] 7", "[그림] 다이어그램"]
    assert [c[0] for c in calls[:4]] == ["add_paragraph", "add_image", "add_paragraph", "add_paragraph"]
    assert calls[1] == ("add_image", (os.path.join(folder, PREFIX + "-diagram-1_.png"),), {})
    assert not any("gantt" in str(c[1]) for c in calls)
    assert len(errors(g)) == 1 and errors(g)[0].startswith("시퀀스 다이어그램 파일 처리 실패: ")


def test_docx_charts_and_text_sequence(docx_job):
    g, paths = docx_job
    folder = paths["cache_dir"]
    for n in (2, 10):
        png(os.path.join(folder, f"{PREFIX}-chart-{n}_.png"))
    content_file(folder, 1, {"content": "첫째 줄\n둘째 줄"})
    # The chart path is the cache folder in normal form; the others are joined.
    paths = dict(paths, cache_dir=folder + "//./")
    calls = docx_body(g, paths)
    chart = lambda n: ("add_image", (f"{folder}/{PREFIX}-chart-{n}_.png",), {})  # noqa: E731
    empty, caption = ("add_paragraph", ("",), {}), ("add_paragraph", ("[그림] 차트",), {"style": "Caption"})
    assert calls == [empty, chart(10), caption, empty, empty, chart(2), caption, empty,
                     ("add_paragraph", ("첫째 줄",), {}), ("add_paragraph", ("둘째 줄",), {})]
    png(os.path.join(folder, f"{PREFIX}-diagram-1_.png"))
    g.doc = Recorder()
    calls = docx_body(g, paths)
    assert ("add_image", (os.path.join(folder + "//./", PREFIX + "-diagram-1_.png"),), {}) in calls


def test_docx_chart_failure_and_walk_errors(docx_job, capsys, tmp_path):
    g, paths = docx_job
    folder = paths["cache_dir"]
    for n in (1, 2, 3):
        png(os.path.join(folder, f"{PREFIX}-chart-{n}_.png"))

    class SecondFails(Recorder):
        def add_image(self, path):
            self.calls.append(("add_image", (path,), {}))
            if path.endswith("-chart-2_.png"):
                raise OSError("cannot read")
    g.doc = SecondFails()
    calls = docx_body(g, paths)
    assert [c[0] for c in calls] == ["add_paragraph", "add_image", "add_paragraph", "add_paragraph",
                                     "add_paragraph", "add_image",
                                     "add_paragraph", "add_image", "add_paragraph", "add_paragraph"]
    assert errors(g) == ["차트 파일 처리 실패: cannot read"]
    for cache_paths, shown in (({}, ""), ({"cache_dir": str(tmp_path / "없음")}, str(tmp_path / "없음"))):
        g.doc, g.logger = Recorder(), Lines()
        with pytest.raises(ValueError):
            g._create_docx_document("보고서", None, cache_paths)
        assert g.doc.calls == []
        assert g.logger.lines == [("debug", "DOCX 문서 생성 시작"),
                                  ("error", "DOCX 문서 생성 실패: Invalid cache directory: " + shown)]
    assert "ValueError" in capsys.readouterr().err
    with pytest.raises(TypeError):
        g._create_docx_document(b"title", None, paths)


def test_docx_outline(docx_job):
    g, paths = docx_job
    g.section_order = {"둘": "02", "하나": "01"}
    g.subsection_order = {"하나": {"가": "01", "나": "10"}}
    assert g._create_docx_document("보고서", [], paths) is True
    assert ops(g.doc.calls) == [("add_heading", "보고서"), ("add_heading", "하나"), ("add_heading", "1) 가"),
                                ("add_page_break", None), ("add_heading", "10) 나"), ("add_page_break", None),
                                ("add_heading", "둘")]
    assert [c[2]["level"] for c in g.doc.calls if c[0] == "add_heading"] == [0, 1, 2, 2, 1]


# ---- tables ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("writer", ["hwpx", "docx"])
def test_tables(plancraft, tmp_path, writer):
    g, paths = make(plancraft, tmp_path, False)
    folder = paths["cache_dir"]
    files = {"1": "\ufeff", "10": "\ufeff\"가,나\",다\r\n", "2": "\ufeff\r\n", "3": b"\xef\xbb\xbf\xff\xfe,x\r\n",
             "4": "\ufeff머리,둘\r\n\"쉼표, 있음\",\"줄\r\n바꿈\"\r\n짧음\r\n"}
    for n, text in files.items():
        write(folder, f"{PREFIX}-table-{n}.csv", text)
    write(folder, PREFIX + "-tabledata-1.json", "{}")
    body = hwp_body(g, paths) if writer == "hwpx" else docx_body(g, paths)
    tables = [c[2] for c in body if c[0] == "add_table"]
    extra = {"style": 2, "header_style": 7} if writer == "hwpx" else {}
    assert tables == [dict(data=[], header=["가,나", "다"], **extra), dict(data=[], header=[], **extra),
                      dict(data=[["쉼표, 있음", "줄\n바꿈"], ["짧음"]], header=["머리", "둘"], **extra)]
    if writer == "hwpx":
        assert [c[0] for c in body] == ["add_paragraph", "add_table", "add_paragraph"] * 3
    else:
        assert [c[0] for c in body] == ["add_table"] * 3
    assert len(errors(g)) == 1 and errors(g)[0].startswith("테이블 파일 처리 실패: ")


# ---- where each walk names a subsection's files ----------------------------------------------------------------

@pytest.mark.parametrize("method, heading_first", [("_create_hwp_document", False), ("_create_docx_document", True),
                                                   ("_create_pdf_document", True)])
def test_subsection_files_are_named_where_each_walk_names_them(docx_job, method, heading_first):
    # HWPX names the files before its subsection's spacing and heading; PDF
    # and DOCX after the heading. A failing name stops the walk right there.
    g, paths = docx_job
    log = g.doc.log
    own = g._sanitize_filename

    def sanitize(name):
        log.append(("name", name))
        if name == "시장 규모":
            raise RuntimeError("name refused")
        return own(name)
    g._sanitize_filename = sanitize
    with pytest.raises(RuntimeError, match="name refused"):
        getattr(g, method)("보고서", None, paths)
    steps = [("name", e[1]) if e[0] == "name" else (e[1], e[2][0] if e[2] else None) for e in log]
    first_name = [s[0] for s in steps].index("name")
    before = ("add_heading", "1) 시장 규모") if heading_first else ("add_heading", "시장 분석")
    assert steps[first_name - 1] == before
    assert ("name", "시장 규모") in steps[first_name:]
    assert {step[0] for step in steps[first_name:]} == {"name"}
