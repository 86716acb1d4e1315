"""The hwp5txt tool over small HWP and HWPX documents and damaged copies."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES = Path(os.environ.get("DOCMILL_ROOT", Path(__file__).parents[3])) / "tests/cpp/common/data/hwp"


def tool():
    for entry in sys.path:
        candidate = Path(entry).parent / "venv" / "bin" / "hwp5txt"
        if entry and candidate.is_file():
            return candidate
    pytest.fail("hwp5txt was not built beside the staged modules")


def run(*args):
    return subprocess.run([str(tool()), *args], capture_output=True, timeout=20)


@pytest.mark.parametrize("name, lines", [
    ("sample.hwp", ["한글 문서 첫 문단 끝", "탭\t뒤 줄\n바꿈", "셀 하나", "셀 둘", "가" * 2100, "둘째 구역"]),
    ("uncompressed.hwp", ["압축 없음"]),
    ("sample.hwpx", ["HWPX 첫 문단 이어짐", "표 셀 & 하나", "표 셀 둘", "둘째 구역"]),
])
def test_text_of_documents_in_order_with_table_cells(name, lines):
    done = run(str(FIXTURES / name))
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode("utf-8") == "".join(line + "\n" for line in lines)


@pytest.mark.parametrize("name, reason", [
    ("truncated.hwp", b"damaged compound file"),
    ("loop.hwp", b"loops"),
    ("bomb.hwp", b"size limit"),
    ("encrypted.hwp", b"password"),
    ("missing.hwp", b"cannot open"),
])
def test_damaged_documents_end_with_an_error(name, reason):
    done = run(str(FIXTURES / name))
    assert done.returncode == 1
    assert done.stdout == b""
    assert reason in done.stderr


def test_misuse_is_reported():
    assert run().returncode == 2
