"""_generate_preview_images with a converter double and with the converter
stand-in on a real DOCX; create_table_of_contents."""
import os
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

import utils
from plancraft.log_lines import Lines


@pytest.fixture
def doc(plancraft, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    d = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    d.logger = Lines()
    return d


class ConverterDouble:
    def __init__(self, pdf="made", images="two"):
        self.pdf, self.images, self.calls = pdf, images, []

    def convert_to_pdf(self, *args, **kwargs):
        self.calls.append(("convert_to_pdf", args, kwargs))
        if self.pdf != "made":
            return self.pdf
        path = os.path.join(args[1], "intermediate.pdf")
        Path(path).write_bytes(b"%PDF")
        return path

    def _convert_pdf_to_images(self, *args, **kwargs):
        self.calls.append(("_convert_pdf_to_images", args, kwargs))
        if self.images != "two":
            return self.images
        folder = args[1]
        return [str(folder / "page-1.png"), folder / "page-2.png"]


@pytest.fixture
def converter(monkeypatch):
    double = ConverterDouble()
    module = types.ModuleType("document_converter")
    module.get_converter = lambda: double
    monkeypatch.setitem(sys.modules, "document_converter", module)
    return double


def test_two_pages(doc, converter, tmp_path, plancraft):
    document = str(tmp_path / "report.docx")
    (tmp_path / "preview").mkdir()
    (tmp_path / "preview" / "other.png").write_bytes(b"x")
    assert doc._generate_preview_images(document) == ["preview/page-1.png", "preview/page-2.png"]
    preview = tmp_path / "preview"
    (name, args, kwargs), (name2, args2, kwargs2) = converter.calls
    assert args == (document, preview) and isinstance(args[1], Path) and kwargs == {}
    assert args2 == (preview / "intermediate.pdf", preview) and kwargs2 == {"dpi": 150}
    assert sorted(os.listdir(preview)) == ["other.png"]  # the intermediate PDF is gone
    assert doc.logger.lines == [
        ("info", "📷 미리보기 이미지 생성 시작: " + document), ("info", "   - 저장 위치: " + str(preview)),
        ("info", "✅ PDF 변환 완료: " + str(preview / "intermediate.pdf")),
        ("debug", "   - 페이지 이미지: page-1.png"), ("debug", "   - 페이지 이미지: page-2.png"),
        ("info", "✅ 미리보기 이미지 2개 생성 완료")]
    # The services folder goes to the front of the search path once.
    services = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(plancraft.__file__))))
    doc._generate_preview_images(document)
    assert sys.path.count(services) == 1 and sys.path[0] == services


@pytest.mark.parametrize("pdf", [None, ""])
def test_no_pdf(doc, converter, tmp_path, pdf):
    converter.pdf = pdf
    assert doc._generate_preview_images(str(tmp_path / "a.pptx")) == []
    assert [c[0] for c in converter.calls] == ["convert_to_pdf"]
    assert doc.logger.lines[-1] == ("error", "PDF 변환 실패로 미리보기 이미지 생성 실패")
    assert os.path.isdir(tmp_path / "preview")


def test_no_images_keeps_the_pdf(doc, converter, tmp_path):
    converter.images = []
    assert doc._generate_preview_images(str(tmp_path / "a.pptx")) == []
    assert doc.logger.lines[-1] == ("warning", "미리보기 이미지 생성 실패")
    assert os.listdir(tmp_path / "preview") == ["intermediate.pdf"]


def test_relative_document_and_vanished_pdf(doc, converter, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    original = converter._convert_pdf_to_images

    def images_then_vanish(*args, **kwargs):
        os.remove(args[0])
        return original(*args, **kwargs)
    converter._convert_pdf_to_images = images_then_vanish
    assert doc._generate_preview_images("report.docx") == ["preview/page-1.png", "preview/page-2.png"]
    assert converter.calls[0][1][1] == Path("preview") and os.path.isdir(tmp_path / "preview")
    assert not [line for line in doc.logger.lines if line[0] == "error"]


def test_failures(doc, monkeypatch, tmp_path, capsys):
    with pytest.raises(TypeError):
        doc._generate_preview_images(tmp_path / "a.docx")
    with pytest.raises(TypeError):
        doc._generate_preview_images(None)
    assert doc.logger.lines == [] and not os.path.exists(tmp_path / "preview")
    monkeypatch.setitem(sys.modules, "document_converter", None)
    assert doc._generate_preview_images(str(tmp_path / "a.docx")) == []
    (level, message), = doc.logger.lines
    assert level == "error" and message.startswith("미리보기 이미지 생성 실패: ") and "document_converter" in message
    assert "Error" in capsys.readouterr().err
    # A folder that cannot hold the preview folder.
    module = types.ModuleType("document_converter")
    module.get_converter = ConverterDouble
    monkeypatch.setitem(sys.modules, "document_converter", module)
    doc.logger = Lines()
    assert doc._generate_preview_images(str(tmp_path / "missing" / "a.docx")) == []
    assert doc.logger.lines[0][1].startswith("미리보기 이미지 생성 실패: [Errno 2] No such file or directory")


def test_real_converter_on_a_docx(doc, tmp_path, monkeypatch):
    import document_converter
    writer = utils.DOCXDocument()
    writer.add_heading("미리보기 보고서", level=1)
    writer.add_paragraph("첫 쪽의 한국어 문단")
    writer.add_page_break()
    writer.add_paragraph("둘째 쪽")
    document = str(tmp_path / "report.docx")
    writer.save(document)
    kept = tmp_path / "kept.pdf"
    original = document_converter.DocumentConverter.convert_to_pdf

    def keeping(self, *args):
        pdf = original(self, *args)
        shutil.copy(pdf, kept)
        return pdf
    monkeypatch.setattr(document_converter.DocumentConverter, "convert_to_pdf", keeping)
    images = doc._generate_preview_images(document)
    info = subprocess.run(["pdfinfo", str(kept)], capture_output=True, text=True, timeout=60).stdout
    pages = int([line.split()[1] for line in info.splitlines() if line.startswith("Pages:")][0])
    assert pages == 2 and len(images) == pages
    preview = tmp_path / "preview"
    assert sorted(os.listdir(preview)) == sorted(name[len("preview/"):] for name in images)
    for name in images:
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


class TocWriter:
    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def __getattr__(self, name):
        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == self.fail:
                raise RuntimeError("표를 만들 수 없음")
        return op


DOTS = "\u00b7" * 44
NO_BORDER = {"style": {"borderFillIDRef": "1", "cellBorderFillIDRef": "1", "headerFillIDRef": "1"}}


def test_table_of_contents(doc):
    doc.doc = TocWriter()
    doc.section_order = {"B": "02", "A": "01", "C": "03"}
    doc.subsection_order = {"A": {"둘": "02", "하나": "01", "열": "10", "아홉": "09"}, "C": {}}
    assert doc.create_table_of_contents(None) is None
    rows = [["01. A", DOTS, ""], ["    1) 하나", "", ""], ["    2) 둘", "", ""], ["    9) 아홉", "", ""],
            ["    10) 열", "", ""], ["02. B", DOTS, ""], ["03. C", DOTS, ""]]
    assert doc.doc.calls == [("add_heading", ("목 차",), {"level": 1}), ("add_paragraph", ("",), {}),
                             ("add_table", (), {"data": rows, "header": ["", "", ""], "options": NO_BORDER}),
                             ("add_paragraph", ("",), {}), ("add_page_break", (), {})]
    doc.doc, doc.section_order = TocWriter(), {}
    doc.create_table_of_contents({"any": "sections"})
    assert doc.doc.calls[2] == ("add_table", (), {"data": [], "header": ["", "", ""], "options": NO_BORDER})


def test_table_of_contents_failure(doc, capsys):
    doc.doc = TocWriter(fail="add_table")
    doc.section_order, doc.subsection_order = {"A": "01"}, {}
    doc.create_table_of_contents([])
    assert [c[0] for c in doc.doc.calls] == ["add_heading", "add_paragraph", "add_table"]
    assert doc.logger.lines == [("error", "목차 생성 실패: 표를 만들 수 없음")]
    assert "RuntimeError" in capsys.readouterr().err


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_converter_time_out_ends_its_own_group_only(tmp_path, monkeypatch):
    import time
    import document_converter
    script = tmp_path / "slow-converter"
    script.write_text("#!/bin/sh\nsleep 300 &\necho $! > '%s'\nwait\n" % (tmp_path / "child.pid"))
    script.chmod(0o755)
    bystander = subprocess.Popen(["sleep", "300"])
    try:
        monkeypatch.setattr(document_converter, "OFFICE_COMMAND", str(script))
        with pytest.raises(subprocess.TimeoutExpired):
            document_converter.DocumentConverter(timeout=1).convert_to_pdf(str(tmp_path / "a.docx"), tmp_path)
        child = int((tmp_path / "child.pid").read_text())
        deadline = time.monotonic() + 10
        while not process_gone(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert process_gone(child)
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()
