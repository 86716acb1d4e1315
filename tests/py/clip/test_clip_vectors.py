"""CLIP image and text vectors: equal to the PyTorch reference on the same
weights for every picture format and colour mode, unit length, one width; the
failure paths with their console line and database-log record."""
import struct
import zlib

import numpy as np
import pytest

import plugins.rag.docmill as docmill

PROJECTION_DIM = 16  # make_clip.PROJECTION_DIM
TOL = 1e-4


def _base_image(w=120, h=90, seed=1):
    from PIL import Image
    rng = np.random.default_rng(seed)
    # Smooth gradients plus noise: resizing has real work to do.
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([x * 255 // w, y * 255 // h, (x + y) * 255 // (w + h)], axis=-1)
    noise = rng.integers(0, 60, size=(h, w, 3))
    return Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8), "RGB")


def _pictures(folder):
    """name -> path of the same picture in several formats and colour modes."""
    from PIL import Image
    img = _base_image()
    rng = np.random.default_rng(2)
    alpha = Image.fromarray(rng.integers(0, 256, size=(90, 120), dtype=np.uint8), "L")
    rgba = img.copy()
    rgba.putalpha(alpha)
    grey_alpha = img.convert("L")
    grey_alpha.putalpha(alpha)
    out = {
        "rgb.png": img,
        "rgba.png": rgba,
        "palette.png": img.convert("P", palette=Image.ADAPTIVE, colors=64),
        "grey.png": img.convert("L"),
        "grey_alpha.png": grey_alpha,
        "rgb.jpg": img,
        "grey.jpg": img.convert("L"),
        "rgb.gif": img,
        "rgb.bmp": img,
        "rgb.webp": img,
        "small_tall.png": _base_image(40, 70, seed=3),
        "square.png": _base_image(64, 64, seed=4),
    }
    paths = {}
    for name, picture in out.items():
        path = folder / name
        if name.endswith(".webp"):
            picture.save(path, lossless=True)
        else:
            picture.save(path)
        paths[name] = str(path)
    return paths


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    pytest.importorskip("PIL")
    return _pictures(tmp_path_factory.mktemp("pictures"))


@pytest.mark.parametrize("repo_id", ["docmill-test/tiny-clip", "openai/clip-vit-base-patch32"])
def test_vectors_equal_reference(repo_id, bundle_of, clip_snapshot, reference, pictures, capfd):
    bundle = bundle_of(repo_id)
    ref = reference.ReferenceClip(clip_snapshot(repo_id))
    capfd.readouterr()
    vectors = {}
    for name, path in pictures.items():
        got = docmill.create_image_file_embedding(path)
        want = ref.image_features(path)
        assert isinstance(got, list) and all(isinstance(v, float) for v in got), name
        assert len(got) == PROJECTION_DIM, name
        assert np.max(np.abs(np.array(got) - np.array(want))) < TOL, name
        assert abs(np.linalg.norm(got) - 1.0) < 1e-5, name
        vectors[name] = got
    # Alpha is dropped, not blended: the RGBA picture gives the RGB one's vector.
    assert vectors["rgba.png"] == vectors["rgb.png"]
    assert vectors["grey_alpha.png"] == vectors["grey.png"]

    processor = bundle["processor"]
    long_text = "이미지 설명이 아주 길게 이어지는 문장입니다 " * 40
    for text in ["회의실 사진: 화이트보드에 그려진 시장 분석 도표", "A chart of quarterly revenue", long_text, ""]:
        ids = processor.tokenize(text)
        assert len(ids) <= 77
        got = docmill.create_image_embedding(text)
        want = ref.text_features(ids)
        assert len(got) == PROJECTION_DIM
        assert np.max(np.abs(np.array(got) - np.array(want))) < TOL, text[:20]
        assert abs(np.linalg.norm(got) - 1.0) < 1e-5
    # The long description is cut by the tokenizer, not refused.
    assert len(processor.tokenize(long_text)) == 77
    # A successful call writes no line of its own beyond the reuse lines.
    lines = [l for l in capfd.readouterr().out.splitlines() if l.strip()]
    assert lines and all("이미지 임베딩 모델 기존 인스턴스 재사용" in l for l in lines)


def _png_claiming(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" * 16)) + \
        chunk(b"IEND", b"")


def _file_cases(folder):
    not_image = folder / "notes.png"
    not_image.write_text("이것은 그림이 아닙니다", encoding="utf-8")
    huge_png = folder / "huge.png"
    huge_png.write_bytes(_png_claiming(20000, 20000))
    huge_gif = folder / "huge.gif"
    huge_gif.write_bytes(b"GIF89a" + struct.pack("<HH", 65535, 65535) + b"\x00\x00\x00" + b";")
    truncated = folder / "truncated.png"
    buf = _png_claiming(64, 64)
    truncated.write_bytes(buf[: len(buf) - 20])
    # Over 200 code points: the path is recorded whole all the same.
    long_dir = folder / "/".join(["긴폴더이름" * 4] * 12)
    return [
        (str(folder / "missing.png"), "FileNotFoundError"),
        (str(long_dir / "없는파일.jpg"), "FileNotFoundError"),
        (str(not_image), "UnidentifiedImageError"),
        (str(huge_png), "ImageTooLargeError"),
        (str(huge_gif), "ImageTooLargeError"),
        (str(truncated), "OSError"),
        (str(folder), "OSError"),
    ]


def test_file_failures_write_one_line_and_one_record(bundle_of, db_log, tmp_path, capfd):
    bundle_of()
    cases = _file_cases(tmp_path)
    capfd.readouterr()
    for path, kind in cases:
        before = len(db_log())
        assert docmill.create_image_file_embedding(path) is None
        out = capfd.readouterr().out
        failure_lines = [l for l in out.splitlines() if "이미지 파일 임베딩 생성 실패: " in l]
        assert len(failure_lines) == 1, (path, out)
        records = db_log()[before:]
        assert len(records) == 1, path
        r = records[0]
        assert list(r) == ["category", "level", "service", "message", "error_code", "metadata"]
        assert (r["category"], r["level"], r["service"], r["message"], r["error_code"]) == (
            "error", "ERROR", "rag-image-embedding", "이미지 파일 임베딩 생성 실패", kind), path
        meta = r["metadata"]
        assert list(meta) == ["image_path", "error_message", "stack", "failure_point"]
        assert meta["image_path"] == path
        assert meta["failure_point"] == "image_file_embedding_generation"
        assert failure_lines[0].endswith("이미지 파일 임베딩 생성 실패: " + meta["error_message"])
        assert meta["stack"].rstrip("\n").endswith(kind + ": " + meta["error_message"])


@pytest.mark.parametrize("length, recorded", [(200, 200), (201, 203)])
def test_text_failure_record_cuts_description(length, recorded, monkeypatch, db_log, capfd):
    def broken():
        raise RuntimeError("model exploded")
    monkeypatch.setattr(docmill._core, "get_image_embedding_model", broken)
    text = ("가나다라마바사아자차" * 30)[:length]
    capfd.readouterr()
    assert docmill.create_image_embedding(text) is None
    out = capfd.readouterr().out
    assert out.count("이미지 임베딩 생성 실패: model exploded") == 1
    [r] = db_log()
    assert r["message"] == "이미지 텍스트 임베딩 생성 실패" and r["error_code"] == "RuntimeError"
    meta = r["metadata"]
    assert list(meta) == ["image_description", "error_message", "stack", "failure_point"]
    assert len(meta["image_description"]) == recorded
    assert meta["image_description"] == (text if length <= 200 else text[:200] + "...")
    assert meta["error_message"] == "model exploded"
    assert meta["stack"].rstrip("\n").endswith("RuntimeError: model exploded")
    assert meta["failure_point"] == "image_text_embedding_generation"


def test_no_model_and_incomplete_bundle(monkeypatch, db_log, clip_snapshot, tmp_path, capfd):
    monkeypatch.setattr(docmill._core, "get_image_embedding_model", lambda: None)
    capfd.readouterr()
    assert docmill.create_image_embedding("설명") is None
    assert capfd.readouterr().out == ""
    assert docmill.create_image_file_embedding(str(tmp_path / "x.png")) is None
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].endswith("이미지 임베딩 모델이 로드되지 않았습니다")

    processor = docmill.CLIPProcessor.from_pretrained(clip_snapshot("docmill-test/tiny-clip"))
    for bundle in [{"model": None, "processor": processor}, {"processor": processor}]:
        monkeypatch.setattr(docmill._core, "get_image_embedding_model", lambda b=bundle: b)
        assert docmill.create_image_embedding("설명") is None
        out = capfd.readouterr().out.splitlines()
        assert len(out) == 1 and out[0].endswith("CLIP 모델 또는 프로세서를 찾을 수 없습니다.")
    assert db_log() == []


def test_database_log_failing_or_missing(monkeypatch, bundle_of, tmp_path, capfd):
    import utils
    bundle_of()
    missing = str(tmp_path / "missing.png")
    utils.fail_next["log_to_db"] = RuntimeError("db down")
    capfd.readouterr()
    assert docmill.create_image_file_embedding(missing) is None
    out = capfd.readouterr().out
    assert "Failed to log to database: db down" in out
    monkeypatch.delattr(utils, "log_to_db")
    assert docmill.create_image_file_embedding(missing) is None
    out = capfd.readouterr().out
    assert "Failed to log to database: module 'utils' has no attribute 'log_to_db'" in out


def test_arguments_must_be_text():
    with pytest.raises(TypeError):
        docmill.create_image_embedding(b"bytes")
    with pytest.raises(TypeError):
        docmill.create_image_file_embedding(None)
