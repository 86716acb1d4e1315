"""DocumentParser: the splitter through Python and the file readers with their log lines."""
import logging
import os
import zipfile

import pytest


class Lines:
    """A logger double that keeps (level, message) pairs."""

    def __init__(self):
        self.lines = []

    def __bool__(self):
        return True

    def debug(self, m):
        self.lines.append(("debug", m))

    def warning(self, m):
        self.lines.append(("warning", m))

    def error(self, m):
        self.lines.append(("error", m))


@pytest.fixture
def parser(plancraft):
    return plancraft.DocumentParser(Lines())


def write_pdf(path, pages):
    """A PDF of one page per text (Helvetica, one line each; None for an empty page)."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for text in pages:
        stream = "" if text is None else "BT /F1 12 Tf 72 720 Td (%s) Tj ET" % text
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
        content = len(objects)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       "/Contents %d 0 R >>" % content)
        kids.append("%d 0 R" % len(objects))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), len(kids))
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body.encode("latin-1"))
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def write_docx(path, body_xml):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"/>')
        z.writestr("word/document.xml", '<?xml version="1.0" encoding="UTF-8"?><w:document %s><w:body>%s</w:body>'
                   '</w:document>' % (W, body_xml))


def para(*runs):
    return "<w:p>%s</w:p>" % "".join("<w:r><w:t xml:space=\"preserve\">%s</w:t></w:r>" % r for r in runs)


def test_parse_text_content_worked_example(parser):
    content = ("- 목차 -\n1. 사업 개요 ........ 3\n2. 시장 분석 ........\n1. 사업 개요\n- 문서 자동화 서비스\n\n"
               "  * 대상 고객: 중소기업  \n가. 추진 배경\n- 수요 증가\n본 사업은 2025년에 시작한다.\n## 시장 분석 ---\n"
               "- 국내 시장 규모 확대\nIV. 재무 계획..\n(1) 매출 계획\n- 1차년도 목표 달성\n1. 사업 개요\n- 수정된 개요\n")
    result = parser.parse_text_content(content)
    assert list(result.items()) == [("1. 사업 개요", "- 수정된 개요"), ("가. 추진 배경", "- 수요 증가"),
                                    ("## 시장 분석", "- 국내 시장 규모 확대"), ("(1) 매출 계획", "- 1차년도 목표 달성")]
    assert parser.logger.lines == [("debug", "파싱된 섹션 수: 4")]
    assert parser.parse_text_content(content="") == {}
    assert parser._detect_section_header("  2. 시장 분석 ........ ") == "2. 시장 분석"
    assert parser._detect_section_header(line="- 항목") is None


def test_argument_types_log_nothing(parser):
    for call in (lambda: parser.parse_text_content(None), lambda: parser._detect_section_header(b"1."),
                 lambda: parser.parse_document(None), lambda: parser._parse_pdf(1)):
        with pytest.raises(TypeError):
            call()
    assert parser.logger.lines == []


def test_default_logger(plancraft):
    assert plancraft.DocumentParser().logger is logging.getLogger("services.report.plancraft")
    assert plancraft.DocumentParser(logger="").logger is logging.getLogger("services.report.plancraft")


def test_pdf_pages_with_an_empty_middle_page(parser, tmp_path):
    path = tmp_path / "Report.PDF"
    write_pdf(path, ["1. Overview", None, "Body line"])
    seen = []
    parser.parse_text_content = lambda text: seen.append(text) or {"x": "y"}
    assert parser.parse_document(str(path)) == {"x": "y"}
    assert seen == ["1. Overview\n\nBody line\n"]
    assert parser.logger.lines == []


def test_docx_top_level_paragraphs_only(parser, tmp_path):
    body = (para("1. 사업 개요") + para("- 첫 ", "줄") + "<w:p/>" +
            "<w:tbl><w:tr><w:tc>%s</w:tc></w:tr></w:tbl>" % para("표 안의 글") + para("2. 시장") + para("- 본문"))
    for name in ("plan.docx", "plan.doc"):
        write_docx(tmp_path / name, body)
        assert parser.parse_document(str(tmp_path / name)) == {"1. 사업 개요": "- 첫 줄", "2. 시장": "- 본문"}


def test_text_files(parser, tmp_path):
    (tmp_path / "a.tar.TXT").write_bytes("1. 가\r\n- 나\r- 다\n".encode("utf-8"))
    assert parser.parse_document(str(tmp_path / "a.tar.TXT")) == {"1. 가": "- 나\n- 다"}
    (tmp_path / "bom.txt").write_bytes("\ufeff1. 가\n- 나\n".encode("utf-8"))
    # The mark stays the first character, so the first line is no header.
    assert parser.parse_document(str(tmp_path / "bom.txt")) == {}


def test_hwp_placeholder(parser, tmp_path, plancraft):
    path = tmp_path / "damaged.hwp"
    path.write_bytes(b"\x00garbage")
    assert parser.parse_document(str(path)) == {}
    assert parser.logger.lines == [("warning", "HWP 파싱 기능은 아직 구현 중입니다.")]
    import utils
    utils.HWPDocument.raise_on_init = RuntimeError("no writer")
    try:
        parser.logger.lines.clear()
        with pytest.raises(RuntimeError, match="no writer"):
            parser.parse_document(str(path))
    finally:
        utils.HWPDocument.raise_on_init = None
    assert parser.logger.lines == [("error", "HWP 파싱 실패: no writer"), ("error", "문서 파싱 실패: no writer")]


def failure_cases(tmp_path):
    folder_pdf = tmp_path / "folder.pdf"
    folder_pdf.mkdir()
    (tmp_path / "plan.hwpx").write_text("x")
    (tmp_path / "noext").write_text("x")
    (tmp_path / ".txt").write_text("x")
    (tmp_path / "bad.pdf").write_bytes(b"not a pdf")
    (tmp_path / "old.doc").write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\x00" * 504)
    (tmp_path / "ko.txt").write_bytes("1. 개요\n- 본문\n".encode("cp949"))
    missing = str(tmp_path / "missing.txt")
    return [
        (missing, FileNotFoundError, [], "문서 파일을 찾을 수 없습니다: " + missing),
        ("", FileNotFoundError, [], "문서 파일을 찾을 수 없습니다: "),
        (str(tmp_path / "plan.hwpx"), ValueError, [], "지원하지 않는 파일 형식입니다: .hwpx"),
        (str(tmp_path / "noext"), ValueError, [], "지원하지 않는 파일 형식입니다: "),
        (str(tmp_path / ".txt"), ValueError, [], "지원하지 않는 파일 형식입니다: "),
        (str(folder_pdf), OSError, ["PDF 파싱 실패: "], "[Errno 21] Is a directory: '%s'" % folder_pdf),
        (str(tmp_path / "bad.pdf"), ValueError, ["PDF 파싱 실패: "], None),
        (str(tmp_path / "old.doc"), ValueError, ["DOCX 파싱 실패: "], "File is not a zip file"),
        (str(tmp_path / "ko.txt"), ValueError, ["텍스트 파일 파싱 실패: "],
         "'utf-8' codec can't decode byte 0xb0 in position 3: invalid start byte"),
    ]


def test_failures_are_logged_and_raised(parser, tmp_path):
    for path, exc_type, reader_prefixes, message in failure_cases(tmp_path):
        parser.logger.lines.clear()
        with pytest.raises(exc_type) as info:
            parser.parse_document(path)
        text = str(info.value)
        if message is not None:
            assert text == message, path
        expected = [("error", prefix + text) for prefix in reader_prefixes] + [("error", "문서 파싱 실패: " + text)]
        assert parser.logger.lines == expected, path


def test_splitter_failure_inside_a_reader(parser, tmp_path):
    (tmp_path / "a.txt").write_text("1. 가\n- 나\n", encoding="utf-8")

    def broken(content):
        raise KeyError("split")
    parser.parse_text_content = broken
    with pytest.raises(KeyError):
        parser.parse_document(str(tmp_path / "a.txt"))
    assert parser.logger.lines == [("error", "텍스트 파일 파싱 실패: 'split'"), ("error", "문서 파싱 실패: 'split'")]
