"""Office documents to PDF: the converter on the module, forced conversion,
and the hand-offs of HWP and office documents to the page processors with
their records in Redis."""
import json
import os
import shutil
import subprocess
import time

import pytest


def test_real_docx_becomes_pdf_in_a_private_folder(tmp_path, monkeypatch, write_docx):
    """One conversion with the installed office suite."""
    if shutil.which("soffice") is None:
        pytest.skip("the office suite is not installed (scripts/setup)")
    import plugins.rag.docmill as docmill
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    docs = tmp_path / "docs"
    docs.mkdir()
    source = write_docx(docs / "plan.docx", "Quarterly plan for the converter test")
    (docs / "plan.pdf").write_bytes(b"the user's own PDF")

    manager = docmill.LibreOfficeManager()
    ok, pdf = manager.convert_to_pdf(str(source), timeout=240)

    assert ok is True
    assert os.path.basename(pdf) == "plan.pdf"
    assert os.path.dirname(os.path.dirname(pdf)) == manager._folder
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, check=True, timeout=60).stdout
    assert b"Quarterly plan for the converter test" in text
    assert (docs / "plan.pdf").read_bytes() == b"the user's own PDF"
    assert manager.busy is False and manager.process is None
    assert os.environ["LANG"] == os.environ["LC_ALL"] == "ko_KR.UTF-8"


def test_converter_answers_and_arguments(suite, log_lines):
    import plugins.rag.docmill as docmill
    source = suite.docs / "memo.docx"
    source.write_bytes(b"memo")
    manager = docmill.LibreOfficeManager()

    for mode, expected in [("ok", True), ("empty", False), ("fail", False)]:
        suite.mode(mode)
        ok, pdf = manager.convert_to_pdf(str(source), timeout=120.0)
        assert ok is expected, mode
        assert (pdf is not None) is expected, mode
    lines = log_lines()
    assert "Conversion stderr: Error: source file could not be loaded" in lines
    assert "PDF conversion failed. Return code: 0, Output exists: True" in lines
    assert "Output file size: 0 bytes" in lines
    assert [c[0] for c in suite.calls()] == [f"cwd={suite.docs}"] * 3
    assert suite.calls()[0][-1] == "arg=memo.docx"
    with pytest.raises(TypeError, match="timeout"):
        manager.convert_to_pdf(str(source), timeout="120")


def extract(processor, path, mode, suite=None):
    return processor.extract_text(str(path), {"rag_mode": mode})


def test_office_handoff_records_in_redis(suite, processor, redis_db, log_lines):
    source = suite.docs / "보고서 v2.docx"
    source.write_bytes(b"office document")
    before = time.time()

    marker = extract(processor, source, "intelligence")

    assert set(marker) == {"use_durivov", "file_path", "original_filename"}
    assert marker["use_durivov"] is True and marker["original_filename"] == "보고서 v2.docx"
    pdf = marker["file_path"]
    assert os.path.basename(pdf) == "보고서 v2.pdf" and os.path.isfile(pdf)
    assert not (suite.docs / "보고서 v2.pdf").exists()

    for key in ["temp_pdf_processing:.~lock.보고서 v2.pdf#"]:
        assert redis_db.get(key) == "intelligence_mode"
        assert 290 <= redis_db.ttl(key) <= 300
    # The converter clears the PDF's own temp marker before writing it.
    assert redis_db.get("temp_pdf_processing:보고서 v2.pdf") is None
    raw = redis_db.get("durivov_processing:" + pdf)
    record = json.loads(raw)
    assert before <= record["timestamp"] <= time.time()
    assert raw == json.dumps({"original_filename": "보고서 v2.docx", "source_file": str(source),
                              "rag_mode": "intelligence", "timestamp": record["timestamp"]})
    assert 590 <= redis_db.ttl("durivov_processing:" + pdf) <= 600
    lines = log_lines()
    assert "PDF 변환 전 Redis 키 정리: temp_pdf_processing:보고서 v2.pdf" in lines
    assert f"Durivov 마커 설정 완료: durivov_processing:{pdf}" in lines
    # Only the handed-off PDF is left, for the page processor.
    assert suite.leftovers() == sorted([pdf, os.path.dirname(pdf)])


def test_hwp_handoff_in_ocr_mode(suite, processor, redis_db):
    source = suite.docs / "plan.final.hwpx"
    source.write_bytes(b"hwpx")
    total = processor.hwp_stats["total_processed"]

    marker = extract(processor, source, "ocr")

    assert marker["use_paddleocr"] is True and marker["original_filename"] == "plan.final.hwpx"
    assert os.path.basename(marker["file_path"]) == "plan.final.pdf"
    raw = redis_db.get("paddleocr_processing:" + marker["file_path"])
    assert json.loads(raw)["rag_mode"] == "ocr"
    assert 590 <= redis_db.ttl("paddleocr_processing:" + marker["file_path"]) <= 600
    assert redis_db.keys("temp_pdf_processing:*") == []
    assert processor.hwp_stats["total_processed"] == total + 1


def test_failed_handoff_falls_back_and_leaves_nothing(suite, processor, redis_db, log_lines):
    source = suite.docs / "plan.docx"
    source.write_bytes(b"not really a document")
    suite.mode("empty")
    result = extract(processor, source, "ocr")
    assert not (isinstance(result, dict) and result.get("use_paddleocr"))
    assert "오피스문서→PDF 변환 실패 (.docx), 일반 텍스트 추출로 폴백" in " ".join(log_lines())
    assert suite.leftovers() == []
    assert redis_db.keys("paddleocr_processing:*") == []


@pytest.mark.parametrize("server", ["stopped", "silent"])
def test_handoff_with_redis_unreachable_still_returns_marker(server, suite, processor, log_lines, request):
    if server == "stopped":
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", 9, 0)
        request.addfinalizer(lambda: _core._set_redis_endpoint())
    else:
        request.getfixturevalue("silent_server")
    source = suite.docs / "deck.pptx"
    source.write_bytes(b"slides")
    start = time.monotonic()
    marker = extract(processor, source, "intelligence")
    took = time.monotonic() - start
    assert marker["use_durivov"] is True and os.path.isfile(marker["file_path"])
    lines = log_lines()
    warnings = [": ".join(l.split(": ")[:2]) for l in lines if l.startswith("WARNING: ")]
    assert warnings == ["WARNING: Redis 키 설정 실패", "WARNING: PDF 변환 전 Redis 키 정리 실패",
                        "WARNING: Durivov 마커 설정 실패"]
    # Three bounded waits at most (each write gives up within the client's time-outs).
    assert took < 3 * 5 + 10


def test_forced_conversion_reads_the_pdf_and_cleans_up(suite, processor, monkeypatch, log_lines):
    monkeypatch.setenv("RAG_FORCE_PDF_CONVERSION", "true")
    source = suite.docs / "sheet.xlsx"
    source.write_bytes(b"sheet")
    (suite.docs / "sheet.pdf").write_bytes(b"the user's own PDF")
    result = processor.extract_text(str(source))
    assert set(result) == {"page_documents", "text"} and len(result["page_documents"]) == 2
    assert suite.leftovers() == []
    assert (suite.docs / "sheet.pdf").read_bytes() == b"the user's own PDF"
    lines = log_lines()
    assert "PDF 변환 시도 1/3 - timeout: 120s" in lines
    assert any(l.startswith("임시 PDF 파일 삭제됨: ") for l in lines)


def test_forced_conversion_time_out_grows_with_sparse_files(suite, processor, monkeypatch, log_lines):
    monkeypatch.setenv("RAG_FORCE_PDF_CONVERSION", "true")
    for size, timeout in [(8 * 1048576, 120), (int(8.5 * 1048576), 127), (20 * 1048576, 300)]:
        source = suite.docs / f"big{size}.docx"
        with open(source, "wb") as f:
            f.truncate(size)
        processor.extract_text(str(source))
        assert f"PDF 변환 시도 1/3 - timeout: {timeout}s" in log_lines()
    assert suite.leftovers() == []


def test_hwp_text_failure_falls_back_to_conversion(suite, processor, host_readers, write_conf, tmp_path, log_lines):
    """Normal mode, no text extractor reads the file, a converter exists: the PDF is read and counted."""
    import plugins.rag.docmill as docmill
    write_conf('export PYTHON_VENV_PATH="%s"\n' % (tmp_path / "no-venv"))
    host_readers.documents_behaviour("extract_from_hwp_hwp2txt", returns=None)
    processor.libreoffice_manager = docmill.LibreOfficeManager()
    source = suite.docs / "old.hwp"
    source.write_bytes(b"HWP Document File")
    before = dict(processor.hwp_stats)

    result = processor.extract_text(str(source), {"rag_mode": "normal"})

    assert len(result["page_documents"]) == 2
    assert processor.hwp_stats["pdf_conversion_success"] == before["pdf_conversion_success"] + 1
    assert processor.hwp_stats["total_processed"] == before["total_processed"] + 1
    lines = log_lines()
    assert "hwp5txt method failed, falling back to PDF conversion..." in lines
    assert "Successfully extracted 2 page documents from converted PDF" in lines
    assert suite.leftovers() == []
    assert suite.calls()[0][-1] == "arg=old.hwp"


def test_a_timed_out_suite_leaves_nothing_in_the_temp_folder(suite, log_lines):
    # The suite makes a folder of its own in $TMPDIR (lu*.tmp) and, killed at
    # the time-out, never removes it: it runs with the converter's private
    # temp folder, which goes with the converter.
    import gc
    import plugins.rag.docmill as docmill
    source = suite.docs / "slow.pptx"
    source.write_bytes(b"deck")
    manager = docmill.LibreOfficeManager()
    suite.mode("hang")
    assert manager.convert_to_pdf(str(source), timeout=1) == (False, None)
    assert "Conversion timed out after 1 seconds" in log_lines()
    assert [p for p in os.listdir(suite.tmp) if p.startswith("lu")] == []
    del manager
    gc.collect()
    assert os.listdir(suite.tmp) == []
