"""The host writer stand-ins save real files whose Korean text reads back."""
import subprocess
import xml.dom.minidom
import zipfile

import docx
import morvo_pptx
import utils


def fill(writer):
    writer.add_heading("사업계획서", level=1)
    writer.add_paragraph("한국어 본문 문단")
    writer.add_table(data=[["매출", "10억"]], header=["항목", "값"])
    writer.add_page_break()
    writer.add_paragraph("둘째 쪽")


def test_pdf_reads_back(tmp_path):
    pdf = utils.PDFDocument()
    fill(pdf)
    pdf.save(str(tmp_path / "a.pdf"), include_toc=False)
    text = subprocess.run(["pdftotext", str(tmp_path / "a.pdf"), "-"], capture_output=True, text=True,
                          timeout=60).stdout
    assert "한국어 본문 문단" in text and "둘째 쪽" in text
    # The table is laid out as a grid: its cells read back as words of one line.
    layout = subprocess.run(["pdftotext", "-layout", str(tmp_path / "a.pdf"), "-"], capture_output=True, text=True,
                            timeout=60).stdout
    assert ["매출", "10억"] in [line.split() for line in layout.splitlines()]


def test_docx_reads_back(tmp_path):
    writer = utils.DOCXDocument()
    fill(writer)
    writer.save(str(tmp_path / "a.docx"))
    document = docx.Document(str(tmp_path / "a.docx"))
    assert [p.text for p in document.paragraphs if p.text][:2] == ["사업계획서", "한국어 본문 문단"]
    assert document.tables[0].cell(1, 0).text == "매출"


def test_hwpx_and_pptx_are_zip_packages_whose_xml_parses(tmp_path):
    hwp = utils.HWPDocument()
    fill(hwp)
    hwp.save(str(tmp_path / "a.hwpx"))
    with zipfile.ZipFile(tmp_path / "a.hwpx") as z:
        names = set(z.namelist())
        assert {"Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml"} <= names
        for name in names - {"mimetype"}:
            xml.dom.minidom.parseString(z.read(name))
        assert "한국어 본문 문단" in z.read("Contents/section0.xml").decode("utf-8")
    gen = morvo_pptx.PPTXGenerator(aspect_ratio=morvo_pptx.AspectRatio.RATIO_4_3)
    slides = [morvo_pptx.SlideContent(title="표지", content="내용 & 설명")]
    assert gen.generate_with_template(slides, str(tmp_path / "a.pptx")) == str(tmp_path / "a.pptx")
    with zipfile.ZipFile(tmp_path / "a.pptx") as z:
        for name in z.namelist():
            if not name.endswith(".png"):  # the template's logo picture
                xml.dom.minidom.parseString(z.read(name))
        assert "내용 &amp; 설명" in z.read("ppt/slides/slide1.xml").decode("utf-8")


def test_failure_switches(tmp_path):
    writer = utils.PDFDocument()
    writer.fail_on["add_image"] = OSError("no image")
    try:
        writer.add_image("/x.png")
    except OSError as e:
        assert str(e) == "no image"
    assert writer.calls == [("add_image", ("/x.png",), {})]


def test_pdf_layout(tmp_path):
    """Header and footer on every page, a PNG at the text width, an unreadable image refused at once."""
    import pytest
    pdf = utils.PDFDocument()
    pdf.set_header("머리말 제목", align="left")
    pdf.set_footer("꼬리말 안내", align="right")
    pdf.add_tooltip("안내 상자")
    with pytest.raises(Exception):
        pdf.add_image(str(tmp_path / "missing.png"))
    (tmp_path / "bad.png").write_bytes(b"not a png")
    with pytest.raises(Exception):
        pdf.add_image(str(tmp_path / "bad.png"))
    pdf.calls = [c for c in pdf.calls if c[0] != "add_image"]
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(2, 1))
    fig.savefig(tmp_path / "small.png")
    plt.close(fig)
    pdf.add_image(str(tmp_path / "small.png"))
    pdf.add_paragraph("가운데 작은 글", font_size=10, align="center")
    pdf.add_table(data=[["짧음"], ["셋", "칸", "행"]], header=[])
    pdf.add_page_break()
    pdf.add_paragraph("가" * 300)
    pdf.save(str(tmp_path / "b.pdf"), include_toc=False)
    info = subprocess.run(["pdfinfo", str(tmp_path / "b.pdf")], capture_output=True, text=True, timeout=60).stdout
    assert "A4" in info or "595.276 x 841.89" in info
    pages = [subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), str(tmp_path / "b.pdf"), "-"],
                            capture_output=True, text=True, timeout=60).stdout for n in (1, 2)]
    for text in pages:
        assert "머리말 제목" in text and "꼬리말 안내" in text
    assert "안내 상자" in pages[0] and "셋" in pages[0] and "가" * 20 in pages[1]
    listed = subprocess.run(["pdfimages", "-list", str(tmp_path / "b.pdf")], capture_output=True, text=True,
                            timeout=60).stdout.splitlines()[2:]
    assert [row.split()[2] for row in listed].count("image") == 1
