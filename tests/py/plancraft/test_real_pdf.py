"""A job's cache folder becomes a real PDF through create_document and save
with the host's PDFDocument, checked with poppler's tools."""
import json
import os
import subprocess

import pytest

import utils
from plancraft.log_lines import Lines

FOOTER = "본 문서는 MORVO 사업계획서 작성 도구로 생성되었습니다"


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=120, check=True).stdout


def page_texts(pdf):
    pages = int([line.split()[1] for line in run("pdfinfo", pdf).splitlines() if line.startswith("Pages:")][0])
    return [run("pdftotext", "-f", str(n), "-l", str(n), "-layout", pdf, "-") for n in range(1, pages + 1)]


def chart_png(path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(4, 3))
    plt.bar(["2024", "2025"], [3, 5])
    plt.title(title)
    fig.savefig(path)
    plt.close(fig)


@pytest.fixture
def job(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.output_format = "pdf"
    g.secondary_doc = None
    g.templates = {}
    g.enable_pagebreak = True
    g.output_dir = str(tmp_path / "docs")
    g.section_order = {"시장 분석": "01", "사업 전략": "02"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01", "경쟁 현황": "02"}, "사업 전략": {"추진 계획": "01"}}
    g.doc = utils.PDFDocument()
    g._ensure_absolute_path = os.path.abspath
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    return g, paths


def test_cache_folder_becomes_a_pdf(job, tmp_path):
    g, paths = job
    folder = paths["cache_dir"]
    rows = [[f"항목{i}", f"값{i * 7}", f"비고{i}"] for i in range(1, 71)]
    g._save_section_data({"content": "국내 물류 시장은 빠르게 성장하고 있습니다.\n두 번째 문단입니다."},
                         "시장 분석", "시장 규모", paths)
    chart_png(os.path.join(folder, "01-01-시장_분석-시장_규모-chart-1_.png"), "market")
    g._save_section_data({"content": "경쟁사는 세 곳입니다.", "table": {"headers": ["구분", "수치", "설명"], "rows": rows}},
                         "시장 분석", "경쟁 현황", paths)
    chart_png(os.path.join(folder, "01-02-시장_분석-경쟁_현황-diagram-1_.png"), "diagram")
    with open(os.path.join(folder, "01-02-시장_분석-경쟁_현황-diagramdata-1.json"), "w", encoding="utf-8") as f:
        json.dump({"diagram_data": {"options": {"title": "경쟁 구도"}}}, f, ensure_ascii=False)
    g._save_section_data({"content": ["단계별 추진 계획을 세웁니다."]}, "사업 전략", "추진 계획", paths)

    g.create_document({}, {"product_name": "스마트 물류 플랫폼"}, paths)
    result = g.save(str(tmp_path / "out" / "report.pdf"))
    pdf = result["primary_file"]["path"]
    assert pdf == str(tmp_path / "out" / "report.pdf") and os.listdir(tmp_path / "out") == ["report.pdf"]
    assert not [line for line in g.logger.lines if line[0] == "error"]

    pages = page_texts(pdf)
    assert len(pages) >= 4
    for text in pages:
        assert FOOTER in text and "스마트 물류 플랫폼" in text
    whole = "\n".join(pages)
    for needle in ("1) 시장 규모", "2) 경쟁 현황", "1) 추진 계획", "[그림] 경쟁 구도", "국내 물류 시장은 빠르게 성장하고 있습니다.",
                   "두 번째 문단입니다.", "단계별 추진 계획을 세웁니다.", "이 문서는 MORVO 으로 작성된 문서입니다."):
        assert needle in whole, needle
    words = whole.split()
    for row in [["구분", "수치", "설명"]] + rows:
        for cell in row:
            assert cell in words, cell

    def first_lines(text):
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        return lines[:2]
    # Each later section and subsection starts a page, under the running header.
    starts = [first_lines(text) for text in pages]
    assert ["스마트 물류 플랫폼", "사업 전략"] in starts
    assert ["스마트 물류 플랫폼", "2) 경쟁 현황"] in starts
    table_pages = [i for i, text in enumerate(pages) if "항목1 " in text or "항목70" in text]
    assert table_pages[-1] > table_pages[0]  # the table crosses a page
    # The chart and the diagram (their alpha masks are listed as "smask").
    images = [row.split()[2] for row in run("pdfimages", "-list", pdf).splitlines()[2:]]
    assert images.count("image") == 2
