"""create_document and _get_service_name: the title, the executive summary,
and the writer method chosen by the writer object's class."""
import json

import pytest

import morvo_pptx
import utils
from plancraft.log_lines import Lines


@pytest.fixture
def doc(plancraft):
    d = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    d.logger = Lines()
    d.output_format = "pdf"
    d.generate_companion_pdf = False
    d.secondary_doc = None
    d.executive_summary = "이전 요약"
    d.doc = utils.PDFDocument()
    d.ran = []
    for method in ("_create_hwp_document", "_create_pdf_document", "_create_docx_document", "_create_pptx_document",
                   "_create_pptx_document_v2"):
        setattr(d, method, lambda *args, _m=method: d.ran.append((_m,) + args))
    return d


def overview(content):
    return {"executive_summary": {"business_overview": {"content": content}}}


@pytest.mark.parametrize("sections,business_info,title", [
    (overview("개요"), {"product_name": "스마트 물류 플랫폼 전체 이름이 아주 긴 제품", "business_name": "회사"},
     "스마트 물류 플랫폼 전체 이름이 아주 긴 제품"),
    (overview("개요 제목"), {"product_name": "", "business_name": "회사"}, "사업계획서"),
    (overview("개요 제목"), {"business_name": "주식회사 예시"}, "주식회사 예시"),
    (overview("개요 제목"), {"product_name": 2025}, "2025"),
    (overview("  가나다라마바사아자차카타파하 ABCDEFGHIJ  \n둘째 줄"), None, "가나다라마바사아자차카타파하 ABCDE"),
    (overview("짧은 제목\u3000\n둘째 줄"), {}, "짧은 제목"),
    (overview("\n둘째 줄이 제목이 되지는 않음"), None, "사업계획서"),
    (overview("   \n둘째"), None, "사업계획서"),
    ({"executive_summary": {"business_overview": "문자열 개요\n다음"}}, None, "문자열 개요"),
    ({"executive_summary": {"business_overview": {}}}, None, "사업계획서"),
    ({"executive_summary": {}}, None, "사업계획서"),
    ({}, None, "사업계획서"),
])
def test_title(doc, sections, business_info, title):
    doc.create_document(sections, business_info)
    assert doc.ran == [("_create_pdf_document", title, sections, None)]
    assert not [line for line in doc.logger.lines if line[0] == "error"]
    assert doc.logger.lines[-1] == ("debug", "\n=== 문서 생성 완료 ===")


def test_title_from_content_that_is_not_text(doc):
    doc.create_document(overview(["목록", "내용"]), None)
    assert doc.ran[0][1] == "사업계획서"
    assert ("error", "서비스명 추출 실패: 'list' object has no attribute 'split'") in doc.logger.lines
    assert doc._get_service_name(overview(["x"])) is None
    assert doc._get_service_name({}, {"product_name": [1]}) == [1]


def test_summary_sources(doc, tmp_path):
    meta = tmp_path / "000_metadata.json"
    meta.write_text(json.dumps({"executive_summary": "파일의 요약", "x": 1}, ensure_ascii=False), encoding="utf-8")
    paths = {"metadata": str(meta), "cache_dir": str(tmp_path)}
    doc.create_document({}, {"executive_summary": ["요약", 1]}, paths)
    assert doc.executive_summary == ["요약", 1]
    doc.create_document({}, None, paths)
    assert doc.executive_summary == "파일의 요약"
    assert doc.ran[-1] == ("_create_pdf_document", "사업계획서", {}, paths)
    meta.write_text(json.dumps({"other": 1}), encoding="utf-8")
    doc.create_document({}, None, paths)
    assert doc.executive_summary is None
    doc.executive_summary = "x"
    doc.create_document({}, None, None)
    assert doc.executive_summary is None
    assert not [line for line in doc.logger.lines if line[0] in ("warning", "error")]


@pytest.mark.parametrize("content", [None, "\ufeff{\"executive_summary\": \"x\"}", "{not json"])
def test_metadata_file_that_cannot_be_read(doc, tmp_path, content):
    meta = tmp_path / "000_metadata.json"
    if content is not None:
        meta.write_text(content, encoding="utf-8")
    doc.create_document({}, None, {"metadata": str(meta)})
    warnings = [m for level, m in doc.logger.lines if level == "warning"]
    assert len(warnings) == 1 and warnings[0].startswith("메타데이터 파일 읽기 실패: ")
    if content is None:
        assert "No such file or directory" in warnings[0]
    assert doc.executive_summary is None and len(doc.ran) == 1


@pytest.mark.parametrize("value,method", [
    (None, "_create_pptx_document_v2"), ("1", "_create_pptx_document_v2"), ("YES", "_create_pptx_document_v2"),
    ("On", "_create_pptx_document_v2"), (" true", "_create_pptx_document"), ("", "_create_pptx_document"),
    ("2", "_create_pptx_document"),
])
def test_deck_version(doc, monkeypatch, value, method):
    if value is None:
        monkeypatch.delenv("USE_PPTX_V2", raising=False)
    else:
        monkeypatch.setenv("USE_PPTX_V2", value)
    doc.doc = morvo_pptx.PPTXGenerator(aspect_ratio=morvo_pptx.AspectRatio.RATIO_4_3)
    doc.create_document({}, None)
    assert [r[0] for r in doc.ran] == [method]
    version = "v2 방식" if method.endswith("v2") else "v1 방식"
    assert any(version in m for _, m in doc.logger.lines)


def test_dispatch_by_class(doc, monkeypatch):
    class Both(utils.HWPDocument, utils.PDFDocument):
        pass

    class MyPdf(utils.PDFDocument):
        pass

    monkeypatch.setenv("USE_PPTX_V2", "bogus")  # not read for these writers
    for writer, method, line in [(Both(), "_create_hwp_document", "HWP 문서 생성 시작"),
                                 (MyPdf(), "_create_pdf_document", "PDF 문서 생성 시작"),
                                 (utils.DOCXDocument(), "_create_docx_document", "DOCX 문서 생성 시작")]:
        doc.doc, doc.ran, doc.logger = writer, [], Lines()
        doc.create_document({}, None)
        assert [r[0] for r in doc.ran] == [method]
        assert ("debug", line) in doc.logger.lines


def test_unknown_writer_after_the_summary_was_refreshed(doc):
    doc.doc = object()
    with pytest.raises(ValueError, match="^지원하지 않는 문서 유형입니다: object$"):
        doc.create_document({}, {"executive_summary": "새 요약"})
    assert doc.executive_summary == "새 요약" and doc.ran == []
    assert doc.logger.lines[-1] == ("error", "\n[ERROR] 문서 생성 실패: 지원하지 않는 문서 유형입니다: object")


def test_writer_failure_is_raised_unchanged(doc, capsys):
    def failing(*args):
        raise KeyError("boom")
    doc._create_pdf_document = failing
    with pytest.raises(KeyError):
        doc.create_document({}, None)
    assert doc.logger.lines[-1] == ("error", "\n[ERROR] 문서 생성 실패: 'boom'")
    assert "KeyError" in capsys.readouterr().err


def test_missing_writer_is_initialised(doc, plancraft):
    doc.doc = None
    doc.output_format = "docx"
    doc.create_document({}, None)
    assert isinstance(doc.doc, utils.DOCXDocument)
    assert doc.logger.lines[0] == ("debug", "문서 객체 초기화 필요")
    assert [r[0] for r in doc.ran] == ["_create_docx_document"]
    del doc.doc
    doc.output_format = "odt"
    with pytest.raises(ValueError, match="지원하지 않는 출력 형식입니다: odt"):
        doc.create_document({}, None)
    errors = [m for level, m in doc.logger.lines if level == "error"]
    assert errors[-2:] == ["문서 초기화 실패: 지원하지 않는 출력 형식입니다: odt",
                           "\n[ERROR] 문서 생성 실패: 지원하지 않는 출력 형식입니다: odt"]


def test_interrupt_passes_without_the_failure_line(doc):
    def interrupted(*args):
        raise KeyboardInterrupt()
    doc._create_pdf_document = interrupted
    with pytest.raises(KeyboardInterrupt):
        doc.create_document({}, None)
    assert not [line for line in doc.logger.lines if line[0] == "error"]


def test_pdf_writer_failure_logs_twice(doc, capsys):
    del doc._create_pdf_document  # the class's own PDF writer
    doc.section_order, doc.subsection_order = {}, {}
    with pytest.raises(KeyError):
        doc.create_document({}, None, {"metadata": "/nonexistent/000_metadata.json"})
    errors = [m for level, m in doc.logger.lines if level == "error"]
    assert errors == ["PDF 문서 생성 실패: 'cache_dir'", "\n[ERROR] 문서 생성 실패: 'cache_dir'"]
    assert capsys.readouterr().err.count("KeyError") >= 2
    assert doc.doc.calls == []
