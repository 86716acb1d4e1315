"""ZodOvizDocument construction, its writer objects and the cache-root folder helper."""
import logging
import os

import pytest
import utils

from plancraft.log_lines import Lines


@pytest.fixture(autouse=True)
def no_rate_service(monkeypatch, tmp_path):
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=\n")
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(deployment))


@pytest.mark.parametrize("fmt,companion,doc_type,secondary", [
    ("pdf", False, "PDFDocument", None), ("docx", True, "DOCXDocument", None), ("pptx", False, "PPTXGenerator", None),
    ("hwpx", False, "HWPDocument", None), ("hwpx", True, "HWPDocument", "PDFDocument"),
])
def test_construction_per_format(plancraft, temp_home, fmt, companion, doc_type, secondary):
    log = Lines()
    doc = plancraft.ZodOvizDocument(fmt, log, companion)
    assert type(doc.doc).__name__ == doc_type
    assert (type(doc.secondary_doc).__name__ if doc.secondary_doc is not None else None) == secondary
    assert (("info", "Companion PDF 문서 초기화됨") in log.lines) == (secondary is not None)
    if fmt == "pptx":
        assert doc.doc.kwargs == {"aspect_ratio": "4:3"}
    assert doc.base_cache_dir == str(temp_home / ".morvo" / "cache" / "report") and os.path.isdir(doc.base_cache_dir)
    assert doc.executive_summary is None and doc.output_dir is None and doc.enable_pagebreak is True
    assert doc.CHART_LABEL_MAPPING == plancraft.ZodOvizConfig.CHART_LABEL_MAPPING
    assert doc.CHART_LABEL_MAPPING is not plancraft.ZodOvizConfig.CHART_LABEL_MAPPING
    assert isinstance(doc.usage_tracker, plancraft.UsageTracker)
    assert doc.usage_tracker.logger is logging.getLogger("plancraft_default")
    assert all(isinstance(r, plancraft.SectionConfig) for subs in doc.templates.values() for r in subs.values())


def test_default_logger_and_type_check(plancraft):
    assert plancraft.ZodOvizDocument().logger is logging.getLogger("plancraft_default")
    with pytest.raises(TypeError, match="output_format"):
        plancraft.ZodOvizDocument(None)


@pytest.mark.parametrize("fmt", ["HWPX", "txt", "", " pdf"])
def test_unsupported_formats(plancraft, fmt):
    log = Lines()
    with pytest.raises(ValueError) as info:
        plancraft.ZodOvizDocument(fmt, log)
    assert str(info.value) == "지원하지 않는 출력 형식입니다: " + fmt
    assert log.lines[-1] == ("error", "문서 초기화 실패: 지원하지 않는 출력 형식입니다: " + fmt)


def test_order_maps_come_from_the_file(plancraft, templates_dir):
    (templates_dir / "simple_templates.json").write_text(
        '{"_metadata": {"section_order": {"B": 2, "A": 1}}, "A": {"a1": "p", "_order": {"a1": 1}}, "B": {"b1": "q"}}',
        encoding="utf-8")
    doc = plancraft.ZodOvizDocument("pdf", Lines())
    assert doc.section_order == {"B": 2, "A": 1}
    assert doc.subsection_order == {"A": {"a1": 1}}
    assert list(doc.templates["A"]) == ["a1", "_order"]
    (templates_dir / "simple_templates.json").write_text('{"A": {"a1": "p"}}', encoding="utf-8")
    doc = plancraft.ZodOvizDocument("pdf", Lines())
    assert doc.section_order == {} and doc.subsection_order == {}
    (templates_dir / "simple_templates.json").write_text('{"_metadata": null, "A": {"a1": "p"}}', encoding="utf-8")
    with pytest.raises(AttributeError):
        plancraft.ZodOvizDocument("pdf", Lines())


def test_missing_default_set_fails(plancraft, templates_dir, capsys):
    log = Lines()
    with pytest.raises(ValueError, match="템플릿을 로드할 수 없습니다."):
        plancraft.ZodOvizDocument("pdf", log)
    assert ("error", "섹션 템플릿 로드 실패: 템플릿을 로드할 수 없습니다.") in log.lines


def test_cache_root_that_cannot_be_made(plancraft, temp_home, caplog):
    (temp_home / ".morvo").mkdir()
    (temp_home / ".morvo" / "cache").write_text("a file where a folder belongs")
    with caplog.at_level(logging.ERROR, logger="services.report.plancraft"):
        doc = plancraft.ZodOvizDocument("pdf", Lines())
    assert doc.base_cache_dir.endswith("report")
    assert [r.getMessage() for r in caplog.records if r.name == "services.report.plancraft"][0].startswith(
        "디렉토리 생성 실패: %s - [Errno 20] Not a directory" % doc.base_cache_dir)
    assert plancraft.BaseServiceClient.safe_makedirs(str(temp_home / "x" / "y")) is True
    with pytest.raises(TypeError):
        plancraft.BaseServiceClient.safe_makedirs(None)


def test_content_fan_out(plancraft):
    log = Lines()
    doc = plancraft.ZodOvizDocument("hwpx", log, True)
    doc._add_content_to_documents("add_table", data=[["a"]], header=["h"], style=2, header_style=7)
    doc._add_content_to_documents("add_paragraph", "")
    expected = [("add_table", (), {"data": [["a"]], "header": ["h"], "style": 2, "header_style": 7}),
                ("add_paragraph", ("",), {})]
    assert doc.doc.calls == expected and doc.secondary_doc.calls == expected
    doc.secondary_doc.fail_on["add_image"] = OSError("disk full")
    log.lines.clear()
    assert doc._add_content_to_documents("add_image", "/x.png") is None
    assert log.lines == [("warning", "Secondary 문서 add_image 실패: disk full")]
    assert doc.doc.calls[-1] == ("add_image", ("/x.png",), {})
    doc.doc.fail_on["add_heading"] = RuntimeError("primary broke")
    log.lines.clear()
    with pytest.raises(RuntimeError):
        doc._add_content_to_documents("add_heading", "제목", level=1)
    assert log.lines == [] and doc.secondary_doc.calls[-1][0] == "add_image"
    log.lines.clear()
    doc._add_content_to_documents("add_tooltip", "t")
    doc.secondary_doc = utils.DOCXDocument()
    doc._add_content_to_documents("add_tooltip", "t2")
    assert log.lines == [("warning", "Secondary 문서 add_tooltip 실패: add_tooltip")]


def test_writer_construction_failure_keeps_the_primary(plancraft, monkeypatch):
    log = Lines()
    doc = plancraft.ZodOvizDocument("hwpx", log, True)
    monkeypatch.setattr(utils.PDFDocument, "raise_on_init", RuntimeError("no pdf"))
    old = doc.doc
    with pytest.raises(RuntimeError):
        doc._initialize_document()
    assert doc.doc is not old and log.lines[-1] == ("error", "문서 초기화 실패: no pdf")
