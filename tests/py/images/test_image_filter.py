"""The image quality filter: every rejection with its exact numbers and the
boundaries on either side, the pixel layouts each format decodes to, and the
declared-canvas cap."""
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

from image_reference import lively, reference_line, tiled


def colours(k):
    """k colours in distinct steps of 16 whose channels all vary widely."""
    return [((37 * i) % 256, (255 - 29 * i) % 256, (90 * i) % 256) for i in range(k)]


def dominant(share_of_10000):
    """100x100 RGB: one colour on `share_of_10000` pixels, nine others on the rest."""
    arr = np.zeros((100, 100, 3), np.uint8)
    flat = arr.reshape(-1, 3)
    others = [(255, 128 + 12 * i, 200 - 16 * i) for i in range(9)]
    for n in range(share_of_10000, 10000):
        flat[n] = others[n % 9]
    return arr


# (file name, writer, expected line: None for an accepted image)
CASES = [
    ("size_2047.png", lambda p: p("size_2047.png", lively(100, 100), pad_to=2047, optimize=True),
     "작은 이미지 제외: size_2047.png (2.0KB)"),
    ("size_2048.png", lambda p: p("size_2048.png", lively(100, 100), pad_to=2048, optimize=True), None),
    ("narrow.png", lambda p: p("narrow.png", lively(99, 500)), "작은 해상도 제외: narrow.png (99x500)"),
    ("square_100.png", lambda p: p("square_100.png", lively(100, 100)), None),
    ("ratio_20.png", lambda p: p("ratio_20.png", lively(2000, 100)), None),
    ("ratio_2001.png", lambda p: p("ratio_2001.png", lively(2001, 100)),
     "비정상 종횡비 제외: ratio_2001.png (2001x100, 비율:20.0)"),
    ("flat_grey.png", lambda p: p("flat_grey.png", np.full((120, 120), 77, np.uint8)),
     "대비가 낮은 흑백 이미지 제외: flat_grey.png (표준편차: 0.0)"),
    ("four_greys.png", lambda p: p("four_greys.png", tiled([0, 85, 170, 255])),
     "단조로운 흑백 이미지 제외: four_greys.png (사용된 픽셀 값: 4개)"),
    ("five_greys.png", lambda p: p("five_greys.png", tiled([0, 64, 128, 192, 255])), None),
    ("red_only.png", lambda p: p("red_only.png", np.stack(
        [lively(100, 100)[:, :, 0], np.full((100, 100), 40, np.uint8), lively(100, 100)[:, :, 2]], axis=2)),
     "채널 1의 대비가 낮은 컬러 이미지 제외: red_only.png (표준편차: 0.0)"),
    ("blue_only.png", lambda p: p("blue_only.png", np.stack(
        [np.full((100, 100), 9, np.uint8), np.full((100, 100), 40, np.uint8), lively(100, 100)[:, :, 2]], axis=2)),
     "채널 0의 대비가 낮은 컬러 이미지 제외: blue_only.png (표준편차: 0.0)"),
    ("seven.png", lambda p: p("seven.png", tiled(colours(7))), "단조로운 컬러 이미지 제외: seven.png (사용된 색상: 7개)"),
    ("eight.png", lambda p: p("eight.png", tiled(colours(8))), None),
    ("share_98.png", lambda p: p("share_98.png", dominant(9800)), None),
    ("share_99.png", lambda p: p("share_99.png", dominant(9900)), "단일 색상 비율 높음 제외: share_99.png (비율: 0.99)"),
    # Four RGB colours; alphas in two steps of 16 make eight colours of them.
    ("rgba_one_alpha.png", lambda p: p("rgba_one_alpha.png", np.concatenate(
        [tiled(colours(4)), np.full((100, 100, 1), 255, np.uint8)], axis=2)),
     "단조로운 컬러 이미지 제외: rgba_one_alpha.png (사용된 색상: 4개)"),
    ("rgba_two_alphas.png", lambda p: p("rgba_two_alphas.png", np.concatenate(
        [tiled(colours(4)), (np.arange(10000).reshape(100, 100, 1) // 4 % 2 * 100 + 100).astype(np.uint8)],
        axis=2)), None),
    ("grey_alpha.png", lambda p: p("grey_alpha.png", np.concatenate(
        [lively(100, 100)[:, :, :1], lively(100, 100)[:, :, 1:2]], axis=2), mode="LA"),
     "이미지 품질 검사 중 오류 발생: index 2 is out of bounds for axis 2 with size 2"),
]


def palette_png(p):
    # Vivid colours, but the array holds the indices 0..3: a low-contrast grey.
    img = Image.fromarray(tiled([0, 1, 2, 3]), "P")
    img.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0] + [0] * 756)
    return p("palette.png", img)


def bilevel_png(p):
    return p("bilevel.png", Image.fromarray(tiled([0, 255])).convert("1"))


def grey16_png(p):
    # Values far above 256: a strong contrast, but no bin of the histogram.
    return p("grey16.png", Image.fromarray((lively(100, 100)[:, :, 0].astype(np.uint16) * 200 + 300), "I;16"))


def cmyk_jpeg(p):
    return p("cmyk.jpg", Image.fromarray(np.concatenate([lively(120, 120), lively(120, 120)[:, :, :1]], axis=2),
                                         "CMYK"), quality=95)


FORMAT_CASES = [
    ("palette", palette_png),
    ("bilevel", bilevel_png),
    ("grey16", grey16_png),
    ("cmyk_jpeg", cmyk_jpeg),
    ("rgb_jpeg", lambda p: p("rgb.jpg", lively(200, 150), quality=90)),
    ("grey_jpeg", lambda p: p("grey.jpg", tiled([0, 85, 170, 255], 128, 128), quality=100)),
    ("gif", lambda p: p("g.gif", Image.fromarray(lively(160, 120)).quantize(64))),
    ("webp", lambda p: p("w.webp", lively(160, 120), lossless=True)),
    ("webp_alpha", lambda p: p("wa.webp", lively(160, 120, alpha=200), lossless=True)),
    ("bmp", lambda p: p("b.bmp", lively(160, 120))),
    ("bmp_palette", lambda p: p("bp.bmp", Image.fromarray(lively(160, 120)).quantize(16))),
    ("tiff", lambda p: p("t.tif", lively(160, 120))),
    ("tiff_grey16", lambda p: p("t16.tif", Image.fromarray(lively(160, 120)[:, :, 0].astype(np.uint16) * 3, "I;16"))),
    ("tiff_cmyk", lambda p: p("tc.tif", Image.fromarray(np.concatenate([lively(120, 120)] * 2, axis=2)[:, :, :4],
                                                        "CMYK"))),
    ("tiff_deflate_palette", lambda p: p("tp.tif", Image.fromarray(lively(160, 120)).quantize(5),
                                         compression="tiff_adobe_deflate")),
]


@pytest.mark.parametrize("name, write, expected", CASES, ids=[c[0] for c in CASES])
def test_rejections_and_boundaries(processor, picture, log_lines, name, write, expected):
    path = write(picture)
    log_lines()
    assert processor._is_meaningful_image(path) is (expected is None)
    lines = log_lines()
    if expected is None:
        assert lines == []
    else:
        kind = "ERROR" if expected.startswith("이미지 품질 검사 중") else "INFO"
        assert lines == [f"{kind}: {expected}"]
        if kind == "INFO":
            assert reference_line(path) == expected


@pytest.mark.parametrize("name, write", FORMAT_CASES, ids=[c[0] for c in FORMAT_CASES])
def test_each_format_reads_as_the_reference_decodes_it(processor, picture, log_lines, name, write):
    path = write(picture)
    expected = reference_line(path)
    log_lines()
    assert processor._is_meaningful_image(path) is (expected is None)
    assert log_lines() == ([] if expected is None else [f"INFO: {expected}"])


def test_layouts_reach_the_branch_their_pixels_say(processor, picture, log_lines):
    # The three layouts whose raw values decide the outcome, spelled out.
    for write, line in [
        (palette_png, "대비가 낮은 흑백 이미지 제외: palette.png (표준편차: 1.1)"),
        (bilevel_png, "대비가 낮은 흑백 이미지 제외: bilevel.png (표준편차: 0.5)"),
        (grey16_png, "단조로운 흑백 이미지 제외: grey16.png (사용된 픽셀 값: 0개)"),
    ]:
        path = write(picture)
        log_lines()
        assert processor._is_meaningful_image(path) is False
        assert log_lines() == [f"INFO: {line}"]


def test_missing_and_damaged_files_are_errors(processor, tmp_path, log_lines):
    missing = str(tmp_path / "missing.png")
    log_lines()
    assert processor._is_meaningful_image(missing) is False
    assert log_lines() == [f"ERROR: 이미지 품질 검사 중 오류 발생: [Errno 2] No such file or directory: '{missing}'"]
    text = tmp_path / "notes.png"
    text.write_bytes(b"not a picture " * 300)
    assert processor._is_meaningful_image(str(text)) is False
    assert log_lines()[0].startswith("ERROR: 이미지 품질 검사 중 오류 발생: cannot identify image file")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def test_a_declared_canvas_past_the_cap_is_refused_before_decoding(processor, tmp_path, log_lines):
    # A few kilobytes declaring 50,000 x 50,000 grey pixels.
    ihdr = struct.pack(">IIBBBBB", 50000, 50000, 8, 0, 0, 0, 0)
    rows = zlib.compress(b"\0" * (50001 * 120), 9)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", rows) + chunk(b"IEND", b"")
    assert 2048 <= len(data) < 10_000
    bomb = tmp_path / "bomb.png"
    bomb.write_bytes(data)
    log_lines()
    assert processor._is_meaningful_image(str(bomb)) is False
    (line,) = log_lines()
    assert line.startswith("ERROR: 이미지 품질 검사 중 오류 발생: ")
    assert "2500000000 pixels" in line and "89478485" in line


@pytest.mark.parametrize("bad", [b"/tmp/x.png", None, 3])
def test_the_path_must_be_text(processor, bad):
    with pytest.raises(TypeError, match="argument 'image_path' must be str"):
        processor._is_meaningful_image(bad)
