"""A job's cache folder becomes a real HWPX package (with its companion PDF)
and a real DOCX file through create_document and save with the host's
writers; both are read back with their own tools."""
import json
import os
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import docx
import pytest

import utils
from plancraft.log_lines import Lines
from plancraft.test_real_pdf import chart_png

HP = "{http://www.hancom.co.kr/hwpml/2011/paragraph}"


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=180, check=True).stdout


@pytest.fixture
def job(plancraft, tmp_path):
    def make(output_format):
        g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
        g.logger = Lines()
        g.output_format = output_format
        g.templates = {}
        g.enable_pagebreak = True
        g.output_dir = str(tmp_path / "docs")
        g.section_order = {"시장 분석": "01", "사업 전략": "02"}
        g.subsection_order = {"시장 분석": {"시장 규모": "01", "경쟁 현황": "02"}, "사업 전략": {"추진 계획": "01"}}
        g.doc = utils.HWPDocument() if output_format == "hwpx" else utils.DOCXDocument()
        g.secondary_doc = utils.PDFDocument() if output_format == "hwpx" else None
        g._ensure_absolute_path = os.path.abspath
        paths = g._initialize_cache_directories(str(tmp_path / "cache"))
        fill(g, paths)
        return g, paths
    return make


def fill(g, paths):
    folder = paths["cache_dir"]
    with open(os.path.join(folder, "000_metadata.json"), "w", encoding="utf-8") as f:
        json.dump({"job_id": "j1"}, f)
    g._save_section_data({"content": "국내 시장은 성장하고 있습니다.\n두 번째 문단입니다."}, "시장 분석", "시장 규모", paths)
    chart_png(os.path.join(folder, "01-01-시장_분석-시장_규모-chart-1_.png"), "market")
    g._save_section_data({"content": "경쟁사는 세 곳입니다.",
                          "table": {"headers": ["구분", "수치"], "rows": [["가격", "100"], ["품질", "상"]]}},
                         "시장 분석", "경쟁 현황", paths)
    chart_png(os.path.join(folder, "01-02-시장_분석-경쟁_현황-diagram-1_.png"), "diagram")
    with open(os.path.join(folder, "01-02-시장_분석-경쟁_현황-diagramdata-1.json"), "w", encoding="utf-8") as f:
        json.dump({"diagram_data": {"options": {"title": "경쟁 구도"}}}, f, ensure_ascii=False)
    g._save_section_data({"content": ["단계별 추진 계획입니다."]}, "사업 전략", "추진 계획", paths)


HEADINGS = ["시장 분석", "1) 시장 규모", "2) 경쟁 현황", "사업 전략", "1) 추진 계획"]


def test_hwpx_package_and_companion(job, tmp_path):
    g, paths = job("hwpx")
    g.create_document({}, {"product_name": "물류 플랫폼"}, paths)
    result = g.save(str(tmp_path / "out" / "report.hwpx"))
    assert not [line for line in g.logger.lines if line[0] in ("error", "warning")]
    path = result["primary_file"]["path"]
    with zipfile.ZipFile(path) as z:
        first = z.infolist()[0]
        assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED
        assert z.read("mimetype") == b"application/hwp+zip"
        names = z.namelist()
        for member in ("Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml", "version.xml"):
            assert member in names
        for name in names:
            if name.endswith((".xml", ".hpf")):
                ET.fromstring(z.read(name))
        section = ET.fromstring(z.read("Contents/section0.xml"))
        texts = [t.text for t in section.iter(HP + "t") if t.text]
        # Walk order: title, notice, headings, paragraphs and table cells.
        expected = ["물류 플랫폼", "이 문서는 MORVO 으로 작성된 문서입니다.", "시장 분석", "1) 시장 규모",
                    "국내 시장은 성장하고 있습니다.", "두 번째 문단입니다.", "2) 경쟁 현황", "경쟁사는 세 곳입니다.",
                    "구분", "수치", "가격", "100", "품질", "상", "사업 전략", "1) 추진 계획", "단계별 추진 계획입니다."]
        assert texts == expected
        assert sorted(n for n in names if n.startswith("BinData/")) == ["BinData/image1.png", "BinData/image2.png"]
        assert len(list(section.iter(HP + "pic"))) == 2 and len(list(section.iter(HP + "tbl"))) == 1
        assert [p.get("pageBreak") for p in section if p.get("pageBreak") == "1"] == ["1"] * 2
        manifest = z.read("Contents/content.hpf").decode("utf-8")
        assert "BinData/image2.png" in manifest and "Contents/section0.xml" in manifest
    companion = result["companion_file"]["path"]
    text = run("pdftotext", "-layout", companion, "-")
    positions = [text.index(h) for h in HEADINGS]
    assert positions == sorted(positions)


def test_docx_file_reads_back_and_converts(job, tmp_path):
    g, paths = job("docx")
    g.create_document({}, {"product_name": "물류 플랫폼"}, paths)
    result = g.save(str(tmp_path / "out" / "report.docx"))
    assert not [line for line in g.logger.lines if line[0] == "error"]
    path = result["primary_file"]["path"]
    document = docx.Document(path)
    styled = [(p.style.name, p.text) for p in document.paragraphs if p.text]
    assert styled[:3] == [("Title", "물류 플랫폼"), ("Heading 1", "시장 분석"), ("Heading 2", "1) 시장 규모")]
    assert [t for s, t in styled if s == "Caption"] == ["[그림] 차트", "[그림] 경쟁 구도"]
    assert [t for s, t in styled if s.startswith("Heading")] == HEADINGS
    assert len(document.inline_shapes) == 2
    section = document.sections[0]
    assert all(s.width <= section.page_width - section.left_margin - section.right_margin
               for s in document.inline_shapes)
    assert [[c.text for c in row.cells] for row in document.tables[0].rows] == [["구분", "수치"], ["가격", "100"],
                                                                                 ["품질", "상"]]
    out = tmp_path / "pdf"
    subprocess.run(["soffice", "--headless", f"-env:UserInstallation=file://{tmp_path}/lo", "--convert-to", "pdf",
                    "--outdir", str(out), path], capture_output=True, timeout=180, check=True)
    text = run("pdftotext", "-layout", str(out / "report.pdf"), "-")
    positions = [text.index(h) for h in HEADINGS]
    assert positions == sorted(positions)


def test_stand_in_details(tmp_path):
    """Ragged rows and an empty header in the HWPX table, the style numbers'
    border fills, a page break at the very end, a save that fails leaving no
    file, and the "Caption" style defined when the DOCX template lacks it."""
    import utils_docx
    tmp_path = tmp_path / "w"
    tmp_path.mkdir()
    hwp = utils.HWPDocument()
    hwp.add_table(data=[["a", "b", "c"], ["d"]], header=["", ""], style=2, header_style=7)
    hwp.add_table(data=[], header=["머리"], style=2, header_style=7)
    hwp.add_page_break()
    hwp.save(str(tmp_path / "t.hwpx"))
    with zipfile.ZipFile(tmp_path / "t.hwpx") as z:
        section = ET.fromstring(z.read("Contents/section0.xml"))
        header = z.read("Contents/header.xml").decode("utf-8")
    tables = list(section.iter(HP + "tbl"))
    assert [(t.get("rowCnt"), t.get("colCnt"), t.get("borderFillIDRef")) for t in tables] == [("2", "3", "2"),
                                                                                           ("1", "1", "2")]
    first_rows = [[c.get("borderFillIDRef") for c in row.iter(HP + "tc")] for row in tables[0].iter(HP + "tr")]
    assert first_rows == [["2", "2", "2"], ["2", "2", "2"]]  # no header row: it was empty
    assert [c.get("borderFillIDRef") for c in tables[1].iter(HP + "tc")] == ["3"]
    assert 'borderFill id="3"' in header.replace("hh:", "") and "나눔고딕" in header
    assert list(section)[-1].get("pageBreak") == "1"
    bad = utils.HWPDocument()
    (tmp_path / "bad.png").write_bytes(b"not a png")
    bad.add_image(str(tmp_path / "bad.png"))
    with pytest.raises(ValueError):
        bad.save(str(tmp_path / "bad.hwpx"))
    assert sorted(os.listdir(tmp_path)) == ["bad.png", "t.hwpx"]
    with pytest.raises(Exception):
        utils.DOCXDocument().add_image(str(tmp_path / "bad.png"))

    document = docx.Document()
    caption = document.styles["Caption"]
    caption._element.getparent().remove(caption._element)
    assert utils_docx._style(document, "Caption").name == "Caption"
    document.add_paragraph("캡션", style=utils_docx._style(document, "Caption"))
    document.save(str(tmp_path / "c.docx"))
    assert [p.style.name for p in docx.Document(str(tmp_path / "c.docx")).paragraphs] == ["Caption"]
