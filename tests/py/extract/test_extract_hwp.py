"""HWP and HWPX documents through extract_text: the hwp5txt tool, the host's
fall-backs and the HWP counters."""
import os
import sys
from pathlib import Path

import pytest

HWP = Path(os.environ.get("DOCMILL_ROOT", Path(__file__).parents[3])) / "tests/cpp/common/data/hwp"


def venv_folder():
    for entry in sys.path:
        candidate = Path(entry).parent / "venv"
        if entry and (candidate / "bin" / "hwp5txt").is_file():
            return candidate
    pytest.fail("hwp5txt was not built beside the staged modules")


@pytest.fixture
def tool_conf(write_conf):
    write_conf('export PYTHON_VENV_PATH="%s"\n' % venv_folder())


def counters(processor):
    return [processor.hwp_stats[k] for k in
            ("total_processed", "hwp2txt_success", "pdf_conversion_success", "hwp2html_success", "failed")]


@pytest.fixture
def stats(processor):
    """The counters' rise since the test began (the processor is shared by the process)."""
    before = counters(processor)
    return lambda p: [a - b for a, b in zip(counters(p), before)]


@pytest.mark.parametrize("name, expected", [
    ("sample.hwp", ["한글 문서 첫 문단 끝", "셀 하나", "셀 둘", "둘째 구역"]),
    ("sample.hwpx", ["HWPX 첫 문단 이어짐", "표 셀 & 하나", "표 셀 둘", "둘째 구역"]),
])
def test_documents_read_through_the_tool(processor, stats, host_readers, tool_conf, name, expected):
    text = processor.extract_text(str(HWP / name))
    assert isinstance(text, str)
    lines = text.split("\n")
    for line in expected:
        assert line in lines
    assert stats(processor) == [1, 1, 0, 0, 0]
    called = [c[0] for c in host_readers.documents_calls]
    assert "extract_from_hwp_hwp2txt" not in called
    assert "clean_hwp_text" in called


def test_host_function_after_the_tool_fails(processor, stats, host_readers, write_conf, tmp_path):
    write_conf('export PYTHON_VENV_PATH="%s"\n' % (tmp_path / "no-venv"))
    host_readers.documents_behaviour("extract_from_hwp_hwp2txt", returns="  스크립트 텍스트  \n\n\n끝")
    # the missing program is a start error: the host function is not tried
    processor.extract_text(str(HWP / "sample.hwp"))
    assert "extract_from_hwp_hwp2txt" not in [c[0] for c in host_readers.documents_calls]

    write_conf('export PYTHON_VENV_PATH="%s"\n' % venv_folder())
    assert processor.extract_text(str(HWP / "truncated.hwp")) == "스크립트 텍스트\n\n끝"
    assert stats(processor)[:2] == [2, 1]


def test_damaged_document_without_converter_leaves_the_route(processor, stats, host_readers, tool_conf, capfd):
    processor.extract_text(str(HWP / "loop.hwp"))
    out = capfd.readouterr().out
    assert "hwp5txt returncode: 1" in out
    assert "extract_from_hwp_hwp2txt returned None or empty string" in out
    assert "LibreOfficeManager not available, skipping PDF conversion..." in out
    assert "HWP Processing Stats" not in out
    assert stats(processor) == [1, 0, 0, 0, 0]


@pytest.mark.parametrize("data, reason", [
    (b"<## DRM container: FASOO ##>" + b"\0" * 600, "hwp5txt error: hwp5txt: {path}: DRM-protected document"),
    (b"\xd0\xcf\x11\xe0 cut short", "hwp5txt error: hwp5txt: {path}: "),
], ids=["DRM container", "damaged"])
def test_the_tools_own_reason_is_logged(processor, host_readers, tool_conf, capfd, tmp_path, data, reason):
    path = tmp_path / "locked.hwp"
    path.write_bytes(data)
    capfd.readouterr()
    processor.extract_text(str(path))
    out = capfd.readouterr().out
    assert reason.format(path=path) in out, out
    assert out.index("hwp5txt error: ") < out.index("Direct hwp5txt failed, trying utils function...")
