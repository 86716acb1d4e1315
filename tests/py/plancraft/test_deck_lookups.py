"""The slide deck's subsection lookups, layout and records: _load_subsection_content,
_load_subsection_images, _load_subsection_table over cache folders the section
artifact writer filled, _select_optimal_layout, _split_text_into_chunks and
_create_subsection_slides."""
import json
import os
import struct
import zlib

import pytest

import morvo_pptx
from plancraft.log_lines import Lines

PREFIX = "01-01-시장_분석-시장_규모"
ARGS = ("시장 분석", "시장 규모", "01", "01")


def png(path, width=4, height=3):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return str(path)


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


@pytest.fixture
def job(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01"}}
    g.templates = {}
    g.output_dir = str(tmp_path / "docs")
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    return g, paths["cache_dir"]


def errors(g):
    return [m for level, m in g.logger.lines if level == "error"]


def content(g, folder):
    return g._load_subsection_content(*ARGS, folder)


def test_content_newest_file_written_by_the_artifact_writer(job):
    g, folder = job
    paths = {"cache_dir": folder}
    g._save_section_data({"content": "첫 저장"}, "시장 분석", "시장 규모", paths)
    assert [n for n in os.listdir(folder) if "-content-" in n] == [PREFIX + "-content-1.json"]
    assert content(g, folder) == "첫 저장"
    write(folder, PREFIX + "-content-2.json", json.dumps({"content": "둘"}))
    write(folder, PREFIX + "-content-9.json", json.dumps({"content": "아홉"}))
    write(folder, PREFIX + "-content-10.json", json.dumps({"content": "  열 \n"}))
    assert content(g, folder) == "  열 \n"
    assert errors(g) == []


@pytest.mark.parametrize("record,text", [
    ({"content": ["가", {"키": "값", "n": 1}]}, '가\n{"키": "값", "n": 1}'),
    ({"content": {"요약": "한국어", "항목": [1, 2]}}, '{\n  "요약": "한국어",\n  "항목": [\n    1,\n    2\n  ]\n}'),
    ({"content": []}, ""),
    ({"content": {}}, "{}"),
    ({"content": None}, ""),
    ({"title": "내용 없음"}, ""),
    ({"content": "본문", "requires_hide": "false"}, ""),
    ({"content": "본문", "requires_hide": 0}, "본문"),
])
def test_content_kinds_and_file_hiding(job, record, text):
    g, folder = job
    write(folder, PREFIX + "-content-1.json", json.dumps(record, ensure_ascii=False))
    assert content(g, folder) == text
    assert errors(g) == []


@pytest.mark.parametrize("data,line", [
    (json.dumps({"content": 3}), "콘텐츠 로드 실패: 'int' object has no attribute 'split'"),
    (json.dumps({"content": True}), "콘텐츠 로드 실패: 'bool' object has no attribute 'split'"),
    ("\ufeff" + json.dumps({"content": "BOM"}), "콘텐츠 로드 실패: Unexpected UTF-8 BOM (decode using utf-8-sig)"),
])
def test_content_failures(job, data, line):
    g, folder = job
    write(folder, PREFIX + "-content-1.json", data)
    assert content(g, folder) == ""
    assert len(errors(g)) == 1 and errors(g)[0].startswith("콘텐츠 로드 실패: ")
    if "BOM" not in line:
        assert errors(g) == [line]


def test_content_bad_names_arrays_and_templates(job, plancraft):
    g, folder = job
    assert content(g, folder) == "" and errors(g) == []  # no file: no line
    write(folder, PREFIX + "-content-1.json", json.dumps({"content": "본문"}))
    write(folder, PREFIX + "-content-x.json", json.dumps({"content": "이름이 잘못됨"}))
    assert content(g, folder) == ""
    assert errors(g) == ["콘텐츠 로드 실패: invalid literal for int() with base 10: 'x'"]
    os.remove(os.path.join(folder, PREFIX + "-content-x.json"))
    write(folder, PREFIX + "-content-2.json", json.dumps(["배열이 맨 위"]))
    assert content(g, folder) == ""
    os.remove(os.path.join(folder, PREFIX + "-content-2.json"))
    hide = plancraft.SectionConfig.from_template(title="시장 규모", template_data={"requires_hide": True})
    g.templates = {"시장 분석": {"시장 규모": hide}}
    assert content(g, folder) == ""
    g.templates = {"시장 분석": {"시장 규모": "프롬프트 문자열"}}
    assert content(g, folder) == "본문"
    with pytest.raises(TypeError, match="section_order"):
        g._load_subsection_content("시장 분석", "시장 규모", 1, "01", folder)


def test_figures_in_kind_and_code_point_order(job):
    g, folder = job
    images = lambda: g._load_subsection_images(*ARGS, folder + "/")
    assert images() is None
    png(os.path.join(folder, PREFIX + "-gantt-1.png"))
    write(folder, PREFIX + "-chartdata-1.json", "{}")
    assert images() is None  # gantt is never shown; a chart record is no chart
    png(os.path.join(folder, PREFIX + "-sequence-10.png"))
    png(os.path.join(folder, PREFIX + "-sequence-1.png"))
    assert images() == folder + "/" + PREFIX + "-sequence-1.png"  # "." before "0"
    png(os.path.join(folder, PREFIX + "-diagram-1_.png"))
    assert images() == folder + "/" + PREFIX + "-diagram-1_.png"
    png(os.path.join(folder, PREFIX + "-chart-1_.png"))
    png(os.path.join(folder, PREFIX + "-chart-10_.png"))
    assert images() == folder + "/" + PREFIX + "-chart-10_.png"  # "0" before "_"
    assert g._load_subsection_images(*ARGS, folder + "/missing") is None
    assert errors(g) == []


def test_tables(job):
    g, folder = job
    table = lambda: g._load_subsection_table(*ARGS, folder)
    assert table() is None
    write(folder, PREFIX + "-table-10.csv", "a\r\n")
    write(folder, PREFIX + "-table-1.csv", '\ufeff항목,"쉼표, ""따옴표""\n줄"\r\n1.5,2\r\n')
    assert table() == [["항목", '쉼표, "따옴표"\n줄'], ["1.5", "2"]]
    write(folder, PREFIX + "-table-1.csv", "")
    assert table() == []
    write(folder, PREFIX + "-table-1.csv", b"\xff\xfe")
    assert table() is None
    assert len(errors(g)) == 1 and errors(g)[0].startswith("테이블 로드 실패: 'utf-8' codec can't decode")


def test_layout_and_chunks_through_the_object(job):
    g, _ = job
    assert g._select_optimal_layout("제목", "가" * 199, "", [["h"], ["1"]]) == "text_small_table"
    assert g._select_optimal_layout("다른 제목", "가" * 199, "x.png", None) == "large_image"
    assert g._select_optimal_layout("t", "", None, []) == "basic"
    assert g._split_text_into_chunks("We grow. We hire. ", 12) == ["We grow.", "We hire.\n"]
    assert g._split_text_into_chunks("a" * 1001) == ["a" * 1000, "a"]
    with pytest.raises(TypeError, match="content"):
        g._select_optimal_layout("t", None, None, None)
    with pytest.raises(TypeError, match="text"):
        g._split_text_into_chunks(b"bytes", 200)


def fields(record):
    return {k: v for k, v in vars(record).items() if v != vars(morvo_pptx.SlideContent())[k]}


def test_subsection_records(job):
    g, _ = job
    lines = ["- " + "가" * 148, "- " + "나" * 148, "\u2022 " + "다" * 148]
    records = g._create_subsection_slides("1) 개요", "\n".join(lines), None, None)
    assert [fields(r) for r in records] == [
        {"title": "1) 개요", "content": lines[0], "layout": "two_column"},
        {"title": "1) 개요 (계속)", "content": lines[1]},
        {"title": "1) 개요 (계속)", "content": lines[2]}]
    assert records[1].layout == "basic"

    two = "가" * 190 + "\n" + "나" * 100
    records = g._create_subsection_slides("2) 그림", two, "/c/fig.png", [["h"], ["r"]])
    assert [fields(r) for r in records] == [
        {"title": "2) 그림", "image_path": "/c/fig.png", "layout": "text_small_table"},
        {"title": "2) 그림", "content": "가" * 190},
        {"title": "2) 그림 (계속)", "content": "나" * 100}]
    records = g._create_subsection_slides("2) 그림", two, "/c/fig.png", None)
    assert [fields(r) for r in records][:2] == [
        {"title": "2) 그림", "image_path": "/c/fig.png", "layout": "image_left"},
        {"title": "2) 그림", "content": "가" * 190}]
    # Unnamed fields keep the record's defaults (content "", layout "basic").
    assert vars(records[1])["layout"] == "basic" and vars(records[0])["content"] == ""

    records = g._create_subsection_slides("3) 표", "짧은 글", None, [["열1", "열2"], ["a", "b"]])
    assert [fields(r) for r in records] == [{"title": "3) 표", "content": "짧은 글", "table_headers": ["열1", "열2"],
                                             "table_data": [["a", "b"]], "layout": "text_small_table"}]
    records = g._create_subsection_slides("4) 표만", "", None, [["머리"]])
    assert [vars(r)["table_data"] for r in records] == [[]]
    g.logger.lines.clear()
    assert g._create_subsection_slides("5) 빈", "", None, None) == []
    assert g.logger.lines == [("debug", "선택된 레이아웃: basic (섹션: 5) 빈)")]
    # 200 one-character lines make one chunk of 399 characters: cut to 300 on
    # the shared table slide, and the rest of that chunk is on no slide.
    many = "\n".join("가" * 200)
    records = g._create_subsection_slides("6) 줄", many, None, [["h"], ["1"]])
    assert [(r.layout, r.content) for r in records] == [("text_small_table", many[:300])]


def test_records_reach_layout_and_cut_through_the_document(job):
    g, _ = job
    seen = []
    g._select_optimal_layout = lambda *args: seen.append(args) or "large_image"
    g._split_text_into_chunks = lambda text, chunk_size=1000: [text[:2], text[2:]] if chunk_size == 200 else []
    records = g._create_subsection_slides("1) 제목", "가나다라", "f.png", None)
    assert seen == [("1) 제목", "가나다라", "f.png", None)]
    assert [fields(r) for r in records] == [
        {"title": "1) 제목", "content": "가나", "image_path": "f.png", "layout": "large_image"},
        {"title": "1) 제목 (계속)", "content": "다라"}]
