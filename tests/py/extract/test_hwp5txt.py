"""The hwp5txt tool over small HWP and HWPX documents and damaged copies."""
import os
import resource
import struct
import subprocess
import sys
import zipfile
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


sys.path.insert(0, str(Path(os.environ.get("DOCMILL_ROOT", Path(__file__).parents[3])) / "tools" / "hwp_fixtures"))
import make_hwp_fixtures as fx  # noqa: E402

EQEDIT = 88


def equation(script, level=1):
    """An equation's control header (at its paragraph's text level) and script record."""
    units = script.encode("utf-16-le") if script is not None else b""
    out = fx.record(fx.CTRL_HEADER, level, b"eqed"[::-1] + b"\0" * 4)
    if script is not None:
        out += fx.record(EQEDIT, level + 1, struct.pack("<IH", 0, len(script)) + units)
    return out


@pytest.mark.parametrize("section, line", [
    # the script stands where the equation does, set apart from the words
    (fx.paragraph(fx.units("대한") + fx.control(11, "eqed") + fx.units("이") + [13]) + equation("{100}over{110}"),
     "대한 {100}over{110} 이"),
    # without a script the words still do not run together
    (fx.paragraph(fx.units("대한") + fx.control(11, "eqed") + fx.units("이") + [13]) + equation(None), "대한 이"),
    # two equations, the second after a table whose cell holds a third
    (fx.paragraph(fx.units("a") + fx.control(11, "eqed") + fx.control(11, "tbl ") + fx.units("b") +
                  fx.control(11, "eqed") + [13]) + equation("x") +
     fx.record(fx.CTRL_HEADER, 1, b"tbl "[::-1]) + fx.record(fx.LIST_HEADER, 2, b"\0" * 8) +
     fx.paragraph(fx.units("셀") + fx.control(11, "eqed") + [13], level=2) + equation("z", level=3) +
     equation("y"),
     "a x b y\n셀 z"),
    # quotation marks stored as private-use characters
    (fx.paragraph(fx.units("\U000F0852인용\U000F0853 \U000F0850a\U000F0851") + [13]), "\"인용\" 'a'"),
], ids=["script", "no script", "around a table", "private-use quotes"])
def test_equations_and_private_use_quotes(tmp_path, section, line):
    path = tmp_path / "e.hwp"
    path.write_bytes(fx.hwp([section]))
    done = run(str(path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode("utf-8") == line + "\n"


def test_hwpx_equations_keep_their_script(tmp_path):
    ns = 'xmlns:hp="http://www.hancom.co.kr/hwpml/2011/paragraph"'
    sec = (f'<?xml version="1.0" encoding="UTF-8"?><hs:sec xmlns:hs="s" {ns}><hp:p><hp:run><hp:t>대한</hp:t>'
           '<hp:equation><hp:script>{100}over{110}</hp:script></hp:equation><hp:t>이 \U000F0852q\U000F0853</hp:t>'
           '</hp:run></hp:p></hs:sec>')
    path = tmp_path / "e.hwpx"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("Contents/section0.xml", sec)
    done = run(str(path))
    assert done.stdout.decode("utf-8") == "대한 {100}over{110} 이 \"q\"\n", done.stderr


def test_drm_containers_are_named(tmp_path):
    path = tmp_path / "drm.hwp"
    path.write_bytes(b"<## SCDSA004 ##>" + b"\0" * 1000)
    done = run(str(path))
    assert done.returncode == 1
    assert b"DRM-protected document" in done.stderr


def _limited(*args):
    # The child may not take more than 512 MB of address space: a reader that
    # trusted a declared size or expanded an entity would fail on memory.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
    return subprocess.run([str(tool()), *args], capture_output=True, timeout=60, preexec_fn=limit)


def test_damaged_hwpx_packages_give_clear_errors_in_bounded_memory(tmp_path):
    good = tmp_path / "good.hwpx"
    fx.hwpx(good)
    data = good.read_bytes()

    truncated = tmp_path / "truncated.hwpx"
    truncated.write_bytes(data[: len(data) // 2])

    bomb = tmp_path / "bomb.hwpx"
    entities = '<!ENTITY a0 "ha">' + "".join(f'<!ENTITY a{i} "{("&a%d;" % (i - 1)) * 10}">' for i in range(1, 10))
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Contents/section0.xml", f'<?xml version="1.0"?><!DOCTYPE sec [{entities}]>'
                                            '<sec><p><run><t>&a9;</t></run></p></sec>')

    # A member whose headers declare 2 GiB: a small deflated body, sizes patched.
    declared = tmp_path / "declared.hwpx"
    with zipfile.ZipFile(declared, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Contents/section0.xml", "<sec>" + "<p/>" * 1000 + "</sec>")
    raw = bytearray(declared.read_bytes())
    local = raw.index(b"PK\x03\x04")
    struct.pack_into("<I", raw, local + 22, 2 << 30)
    central = raw.index(b"PK\x01\x02")
    struct.pack_into("<I", raw, central + 24, 2 << 30)
    declared.write_bytes(bytes(raw))

    for path, reason in [(truncated, b""), (bomb, b"undefined entity"), (declared, b"")]:
        done = _limited(str(path))
        assert done.returncode == 1, (path.name, done.returncode, done.stderr)
        assert done.stdout == b""
        message = done.stderr.decode("utf-8")
        assert message.startswith(f"hwp5txt: {path}: ") and reason.decode() in message, message
        assert "bad_alloc" not in message and "memory" not in message.lower(), message
