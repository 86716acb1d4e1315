"""_create_pdf_document with a recording writer, over cache folders that
_save_section_data wrote and PNG files made here: the opening, the outline
walk and its page breaks, and each subsection's text, figures and tables."""
import csv
import json
import os
import struct
import zlib

import pytest

from plancraft.log_lines import Lines

TOOLTIP = "이 문서는 MORVO 으로 작성된 문서입니다."
FOOTER = "본 문서는 MORVO 사업계획서 작성 도구로 생성되었습니다"


def png(path, width=4, height=3):
    """A small valid PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return str(path)


class Recorder:
    """A writer that records (name, args, kwargs); `fail[name]` is a list of
    errors raised by the next calls of that operation, one each."""

    def __init__(self):
        self.calls = []
        self.fail = {}

    def __getattr__(self, name):
        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.fail.get(name):
                raise self.fail[name].pop(0)
        return operation


@pytest.fixture
def job(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01"}}
    g.templates = {}
    g.enable_pagebreak = True
    g.output_dir = str(tmp_path / "docs")
    g.doc = Recorder()
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    return g, paths


PREFIX = "01-01-시장_분석-시장_규모"


def walk(g, paths):
    assert g._create_pdf_document("보고서 제목", {"ignored": {}}, paths) is True
    assert g.logger.lines[-1] == ("debug", "PDF 문서 생성 완료")
    return g.doc.calls


def body(calls):
    """The calls after the opening and the subsection heading."""
    return [c for c in calls[5:] if not (c[0] == "add_heading" and c[2].get("level") in (2, 3))]


def errors(g):
    return [m for level, m in g.logger.lines if level == "error"]


def write(folder, name, text, encoding="utf-8"):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode(encoding))
    return path


def test_opening_and_empty_outline(job):
    g, paths = job
    g.section_order = {}
    calls = walk(g, paths)
    assert calls == [("set_header", ("보고서 제목",), {"align": "left"}),
                     ("set_footer", (FOOTER,), {"align": "right"}),
                     ("add_heading", ("보고서 제목",), {"level": 1}),
                     ("add_tooltip", (TOOLTIP,), {}),
                     ("add_spacing", (10,), {})]


def test_outline_order_headings_and_page_breaks(job, tmp_path):
    g, paths = job
    g.section_order = {"B 섹션": "02", "A 섹션": "01", "C 섹션": "10", "빈 섹션": "03"}
    g.subsection_order = {"A 섹션": {"둘째": "02", "첫째": "01", "열째": "10"}, "B 섹션": {"하나": "09"},
                          "빈 섹션": {}}
    calls = walk(g, paths)
    outline = [(c[0], c[1][0] if c[1] else None) for c in calls[5:]]
    assert outline == [("add_heading", "A 섹션"), ("add_heading", "1) 첫째"), ("add_page_break", None),
                       ("add_heading", "2) 둘째"), ("add_page_break", None), ("add_heading", "10) 열째"),
                       ("add_page_break", None),
                       ("add_heading", "B 섹션"), ("add_heading", "9) 하나"), ("add_page_break", None),
                       ("add_heading", "빈 섹션"), ("add_page_break", None),
                       ("add_heading", "C 섹션")]
    assert [c[2] for c in calls[5:7]] == [{"level": 2}, {"level": 3}]
    g.doc, g.enable_pagebreak = Recorder(), 0
    assert "add_page_break" not in [c[0] for c in walk(g, paths)]
    # One section with one subsection: no break at all, and a missing folder lists nothing.
    g.doc, g.enable_pagebreak = Recorder(), True
    g.section_order, g.subsection_order = {"A": "01"}, {"A": {"a": "01"}}
    calls = walk(g, {"cache_dir": str(tmp_path / "no such folder")})
    assert [c[0] for c in calls[5:]] == ["add_heading", "add_heading"]


def test_build_failures(job, capsys):
    g, paths = job
    with pytest.raises(KeyError):
        g._create_pdf_document("제목", {}, {"metadata": "x"})
    assert g.doc.calls == [] and errors(g) == ["PDF 문서 생성 실패: 'cache_dir'"]
    assert "KeyError" in capsys.readouterr().err
    g.doc.fail["add_heading"] = [RuntimeError("heading refused")]
    with pytest.raises(RuntimeError, match="heading refused"):
        g._create_pdf_document("제목", {}, paths)
    assert errors(g)[-1] == "PDF 문서 생성 실패: heading refused"
    assert [c[0] for c in g.doc.calls] == ["set_header", "set_footer", "add_heading"]
    with pytest.raises(TypeError):
        g._create_pdf_document(None, {}, paths)


def content_file(folder, number, record):
    return write(folder, f"{PREFIX}-content-{number}.json", json.dumps(record, ensure_ascii=False))


def test_text_newest_by_number(job):
    g, paths = job
    folder = paths["cache_dir"]
    g._save_section_data({"content": "첫 번째 저장"}, "시장 분석", "시장 규모", paths)
    assert os.path.exists(os.path.join(folder, PREFIX + "-content-1.json"))
    for n in (2, 10, 9):
        content_file(folder, n, {"content": f"번호 {n}"})
    assert body(walk(g, paths)) == [("add_paragraph", ("번호 10",), {})]
    assert errors(g) == []


def test_text_with_a_stray_name(job):
    g, paths = job
    folder = paths["cache_dir"]
    content_file(folder, 3, {"content": "본문"})
    content_file(folder, "x", {"content": "잘못된 이름"})
    write(folder, PREFIX + "-table-1.csv", "\ufeff가,나\r\n1,2\r\n")
    calls = body(walk(g, paths))
    assert errors(g) == ["콘텐츠 파일 처리 실패: invalid literal for int() with base 10: 'x'"]
    assert calls == [("add_table", (), {"data": [["1", "2"]], "header": ["가", "나"]})]


@pytest.mark.parametrize("file_flag,hidden", [
    ("false", True), (1, True), ([0], True), (False, False), (0, False), (None, False), ("", False), ({}, False),
])
def test_hiding_by_the_file(job, file_flag, hidden):
    g, paths = job
    content_file(paths["cache_dir"], 1, {"content": "본문", "requires_hide": file_flag})
    assert body(walk(g, paths)) == ([] if hidden else [("add_paragraph", ("본문",), {})])
    line = "콘텐츠 데이터 설정에 따라 섹션 시장 분석-시장 규모의 내용을 숨깁니다."
    assert (("debug", line) in g.logger.lines) == hidden


def test_hiding_by_the_template(job, plancraft):
    g, paths = job
    hide = plancraft.SectionConfig.from_template(title="시장 규모", template_data={"requires_hide": True})
    g.templates = {"시장 분석": {"시장 규모": hide}}
    folder = paths["cache_dir"]
    # Without a text file the template is not consulted.
    assert body(walk(g, paths)) == [] and len(g.logger.lines) == 1
    content_file(folder, 1, {"content": "본문", "requires_hide": True})
    png(os.path.join(folder, PREFIX + "-chart-1_.png"))
    g.doc = Recorder()
    calls = body(walk(g, paths))
    assert [c[0] for c in calls] == ["add_spacing", "add_image", "add_spacing"]
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert "템플릿 설정에 따라 섹션 시장 분석-시장 규모의 내용을 숨깁니다." in debug
    assert "콘텐츠 데이터 설정에 따라 섹션 시장 분석-시장 규모의 내용을 숨깁니다." in debug
    # A plain map entry does not hide.
    g.templates = {"시장 분석": {"시장 규모": {"requires_hide": True}}}
    content_file(folder, 1, {"content": "본문"})
    g.doc = Recorder()
    assert ("add_paragraph", ("본문",), {}) in walk(g, paths)
    # A template set that cannot be looked up fails the text alone.
    g.templates = None
    g.doc = Recorder()
    assert "add_paragraph" not in [c[0] for c in walk(g, paths)]
    assert errors(g)[-1].startswith("콘텐츠 파일 처리 실패: ")


@pytest.mark.parametrize("content,paragraphs", [
    ("첫 줄\r\n\u3000\u3000\n  둘째 줄\u3000 \r\n\n\t셋째\x0b", ["첫 줄", "둘째 줄", "셋째"]),
    (["첫째", "둘\n\n셋", "  ", {"키": "값\n줄", "n": 1}, 1.5, 1e16, 1e-05, True, None, [1, "a"]],
     ["첫째", "둘", "셋", '{"키": "값\\n줄", "n": 1}', "1.5", "1e+16", "1e-05", "True", "None", "[1, 'a']"]),
    ([], []),
    ({"a": 1, "b": [1, "이"], "c": {}, "d": []}, ["{", '"a": 1,', '"b": [', "1,", '"이"', "],", '"c": {},', '"d": []', "}"]),
    ({}, ["{}"]),
])
def test_text_forms(job, content, paragraphs):
    g, paths = job
    content_file(paths["cache_dir"], 1, {"content": content})
    assert body(walk(g, paths)) == [("add_paragraph", (p,), {}) for p in paragraphs]
    listed = ("debug", "콘텐츠가 리스트 형식으로 반환되어 문자열로 변환합니다.") in g.logger.lines
    assert listed == isinstance(content, list) and errors(g) == []


@pytest.mark.parametrize("raw,message", [
    (json.dumps({"content": None}), "'NoneType' object has no attribute 'split'"),
    (json.dumps({"content": 3}), "'int' object has no attribute 'split'"),
    ("7", "argument of type 'int' is not iterable"),
    ("null", "argument of type 'NoneType' is not iterable"),
    ("\ufeff" + json.dumps({"content": "x"}), None),
    (json.dumps(["requires_hide"]), "list indices must be integers or slices, not str"),
])
def test_text_failures(job, raw, message):
    g, paths = job
    write(paths["cache_dir"], PREFIX + "-content-1.json", raw)
    png(os.path.join(paths["cache_dir"], PREFIX + "-diagram-1_.png"))
    calls = body(walk(g, paths))
    assert [c[0] for c in calls] == ["add_spacing", "add_image", "add_spacing"]
    assert len(errors(g)) == 1 and errors(g)[0].startswith("콘텐츠 파일 처리 실패: ")
    if message:
        assert errors(g)[0] == "콘텐츠 파일 처리 실패: " + message


def test_top_level_list_without_the_keys(job):
    g, paths = job
    write(paths["cache_dir"], PREFIX + "-content-1.json", json.dumps(["다른", "값"]))
    assert body(walk(g, paths)) == [] and errors(g) == []


def test_charts_in_name_order(job):
    g, paths = job
    folder = paths["cache_dir"]
    for n in (9, 10):
        png(os.path.join(folder, f"{PREFIX}-chart-{n}_.png"))
    write(folder, PREFIX + "-chartdata-1.json", "{}")
    png(os.path.join(folder, "01-02-시장_분석-다른_절-chart-1_.png"))
    g.doc.fail["add_image"] = [OSError("cannot place")]
    calls = body(walk(g, paths))
    image = os.path.join(folder, f"{PREFIX}-chart-9_.png")
    assert calls == [("add_spacing", (5,), {}), ("add_image", (os.path.join(folder, f"{PREFIX}-chart-10_.png"),), {}),
                     ("add_spacing", (5,), {}), ("add_image", (image,), {}), ("add_spacing", (5,), {})]
    assert errors(g) == ["차트 파일 처리 실패: cannot place"]


def diagram_data(folder, n, title=None, raw=None, kind="diagram"):
    options = {} if title is None else {"title": title}
    record = {f"{kind}_data": {"type": kind, "options": options}, "created_at": "2025"}
    write(folder, f"{PREFIX}-{kind}data-{n}.json", raw if raw is not None else json.dumps(record, ensure_ascii=False))


def test_diagram_captions_pair_by_number(job):
    g, paths = job
    folder = paths["cache_dir"]
    images = {n: png(os.path.join(folder, f"{PREFIX}-diagram-{n}_.png")) for n in (1, 2, 3, 4, 5, 10)}
    write(folder, f"{PREFIX}-diagram-1_.dot", "digraph {}")
    diagram_data(folder, 10, "열 번째")
    diagram_data(folder, 2, 2025)
    diagram_data(folder, 3, "")
    diagram_data(folder, 4)  # no title: no caption
    diagram_data(folder, 5, raw="{broken")
    g.doc.fail["add_image"] = [OSError("first image refused")]
    calls = body(walk(g, paths))

    def figure(n, caption=None):
        placed = [("add_paragraph", (caption,), {"font_size": 10, "align": "center"})] if caption is not None else []
        return placed + [("add_spacing", (5,), {}), ("add_image", (images[n],), {}), ("add_spacing", (5,), {})]
    # Name order: 10, 1, 2, 3, 4, 5 ("0" sorts before "_"). The first image fails after its caption and spacing;
    # image 1 has no data file of its number, so data file 10 captions image 10 alone.
    expected = (figure(10, "[그림] 열 번째")[:3] + figure(1) + figure(2, "[그림] 2025") + figure(3, "[그림] ") +
                figure(4))
    assert calls == expected
    assert errors(g)[0] == "다이어그램 파일 처리 실패: first image refused"
    assert errors(g)[1].startswith("다이어그램 파일 처리 실패: Expecting property name") and len(errors(g)) == 2


def test_mermaid_passes(job):
    g, paths = job
    folder = paths["cache_dir"]
    seq = png(os.path.join(folder, f"{PREFIX}-sequence-1.png"))
    gantt = png(os.path.join(folder, f"{PREFIX}-gantt-1.png"))
    flow = png(os.path.join(folder, f"{PREFIX}-flowchart-1.png"))
    flow2 = png(os.path.join(folder, f"{PREFIX}-flowchart-2.png"))
    diagram_data(folder, 1, "흐름", kind="flowchart")
    diagram_data(folder, 1, raw="\ufeff{}", kind="gantt")
    diagram_data(folder, 1, "순서", kind="sequence")
    diagram_data(folder, 7, "짝 없는 자료", kind="flowchart")
    write(folder, PREFIX + "-table-1.csv", "a\n")
    calls = body(walk(g, paths))
    names = [(c[0], c[1][0] if c[1] else None) for c in calls]
    assert names == [("add_paragraph", "[그림] 흐름"), ("add_spacing", 5), ("add_image", flow), ("add_spacing", 5),
                     ("add_spacing", 5), ("add_image", flow2), ("add_spacing", 5),
                     ("add_paragraph", "[그림] 순서"), ("add_spacing", 5), ("add_image", seq), ("add_spacing", 5),
                     ("add_table", None)]
    assert len(errors(g)) == 1 and errors(g)[0].startswith("간트 차트 파일 처리 실패: ")
    assert gantt not in [c[1][0] for c in calls if c[1]]


TABLE_FILES = [
    "\ufeff항목,금액\r\n매출,\"1,000\"\r\n비용,800\r\n",
    "머리1,머리2\n",
    "",
    "a,b\n\n\"say \"\"hi\"\"\",\"\"\n\"two\r\nlines\",x\"y\" z\n\"b\"c, d \n\"open",
    "only\rcarriage\rreturns\r",
    "\n\n",
    "h\n1,2,3\n4\n",
]


def test_tables_match_the_csv_module(job):
    g, paths = job
    folder = paths["cache_dir"]
    files = [write(folder, f"{PREFIX}-table-{n + 1}.csv", text) for n, text in enumerate(TABLE_FILES)]
    write(folder, f"{PREFIX}-table-20.csv", b"\xff\xfe,bad\n")
    write(folder, f"{PREFIX}-tabledata-1.json", "{}")
    calls = body(walk(g, paths))
    expected = []
    for path in sorted(files):
        with open(path, encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
        if rows:
            expected.append(("add_table", (), {"data": rows[1:], "header": rows[0]}))
    assert calls == expected
    assert calls[0][2] == {"data": [["매출", "1,000"], ["비용", "800"]], "header": ["항목", "금액"]}
    assert errors(g) == ["테이블 파일 처리 실패: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"]


def test_a_table_the_writer_refuses(job):
    g, paths = job
    for n in (1, 2):
        write(paths["cache_dir"], f"{PREFIX}-table-{n}.csv", f"h{n}\nv{n}\n")
    g.doc.fail["add_table"] = [ValueError("표 거부")]
    calls = body(walk(g, paths))
    assert [c[2]["header"] for c in calls] == [["h1"], ["h2"]]
    assert errors(g) == ["테이블 파일 처리 실패: 표 거부"]


def test_interrupt_in_a_unit_ends_the_build(job):
    g, paths = job
    png(os.path.join(paths["cache_dir"], PREFIX + "-chart-1_.png"))
    g.doc.fail["add_image"] = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        g._create_pdf_document("제목", {}, paths)
    assert errors(g) == []
