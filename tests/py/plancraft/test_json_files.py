"""BaseServiceClient.safe_json_load / safe_json_dump and CacheManager: their
edge lists (kinds refused, files that are missing, empty, of the wrong kind,
exact bytes written) and CacheManager's freshness by local wall-clock age."""
import hashlib
import logging
import os
import pathlib

import pytest

from plancraft.log_lines import Lines

NOW = 1_800_000_000.0


@pytest.fixture
def clock(plancraft):
    plancraft._core._hold_clock(NOW)
    yield
    plancraft._core._hold_clock(None)


@pytest.fixture
def base(plancraft):
    return plancraft.BaseServiceClient


# ---- safe_json_dump -----------------------------------------------------------------

@pytest.mark.parametrize("data,text", [
    ({}, "{}"),
    ([], "[]"),
    ({"title": "가"}, '{\n  "title": "가"\n}'),
    ([{"a": 1}, {"b": [1.5, None, True]}],
     '[\n  {\n    "a": 1\n  },\n  {\n    "b": [\n      1.5,\n      null,\n      true\n    ]\n  }\n]'),
    ({"z": 1, "a": float("inf"), "q": "\"\\\n"}, '{\n  "z": 1,\n  "a": Infinity,\n  "q": "\\"\\\\\\n"\n}'),
])
def test_dump_exact_bytes(base, tmp_path, data, text):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    path = tmp_path / "out.json"
    path.write_text("earlier, longer content than the new document")
    assert base.safe_json_dump(data, str(path)) is True
    assert path.read_bytes() == text.encode("utf-8")
    assert os.listdir(tmp_path) == ["out.json"]


def test_dump_failures(base, tmp_path):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    log = Lines()
    missing = str(tmp_path / "no" / "out.json")
    assert base.safe_json_dump({"a": 1}, missing, log) is False
    assert not os.path.exists(tmp_path / "no")
    assert log.lines[0][0] == "error" and log.lines[0][1].startswith("JSON 파일 저장 실패: " + missing + " - ")
    assert base.safe_json_dump({"a": 1}, missing) is False  # no logger: silent
    target = tmp_path / "keep.json"
    target.write_text('{"old": true}')
    assert base.safe_json_dump({"a": {1, 2}}, str(target), log) is False
    assert target.read_text() == '{"old": true}' and os.listdir(tmp_path) == ["keep.json"]
    assert "not JSON serializable" in log.lines[-1][1]


@pytest.mark.parametrize("args", [((1, 2), "p"), ("text", "p"), ({}, pathlib.Path("p")), ({}, None), ({},),
                                  ({}, "p", None, 1)])
def test_dump_refuses_kinds(base, tmp_path, args):
    with pytest.raises(TypeError):
        base.safe_json_dump(*args)


# ---- safe_json_load ------------------------------------------------------------------

@pytest.mark.parametrize("content,expected,logged", [
    ('{"b": 1, "a": [1, 2]}', {"b": 1, "a": [1, 2]}, False),
    ('{"big": 123456789012345678901234567890}', {"big": 123456789012345678901234567890}, False),
    ("null", None, False),
    ("[1, 2]", None, True),
    ('"text"', None, True),
    ("3", None, True),
    ("", None, True),
    ("\ufeff{}", None, True),
    ("{broken", None, True),
])
def test_load(base, tmp_path, content, expected, logged):
    path = tmp_path / "in.json"
    path.write_text(content, encoding="utf-8")
    log = Lines()
    got = base.safe_json_load(str(path), log)
    assert got == expected
    if isinstance(expected, dict):
        assert list(got) == list(expected)
    assert bool(log.lines) is logged
    if logged:
        assert log.lines[0][0] == "error" and log.lines[0][1].startswith("JSON 파일 로드 실패: " + str(path) + " - ")


def test_load_missing_and_kinds(base, tmp_path):
    assert base.safe_json_load(str(tmp_path / "missing.json")) is None
    log = Lines()
    assert base.safe_json_load(str(tmp_path / "missing.json"), logger=log) is None
    assert "No such file" in log.lines[0][1]
    (tmp_path / "list.json").write_text("[]")
    base.safe_json_load(str(tmp_path / "list.json"), log)
    assert "list" in log.lines[-1][1]
    for bad in (None, pathlib.Path(tmp_path / "list.json"), b"x"):
        with pytest.raises(TypeError):
            base.safe_json_load(bad)


# ---- CacheManager --------------------------------------------------------------------

def test_cache_manager_construction(plancraft, tmp_path):
    m = plancraft.CacheManager(str(tmp_path))
    assert (m.cache_dir, m.expiry) == (str(tmp_path), 86400)
    assert m.logger is logging.getLogger("plancraft_default")
    log = Lines()
    m = plancraft.CacheManager(cache_dir=str(tmp_path), expiry=-5, logger=log)
    assert m.logger is log and m.expiry == -5
    for args in [(None,), (pathlib.Path(tmp_path),), (str(tmp_path), 1.5), (str(tmp_path), None)]:
        with pytest.raises(TypeError):
            plancraft.CacheManager(*args)
    assert m.get_cache_key("") == hashlib.md5(b"").hexdigest()
    assert m.get_cache_key("é") != m.get_cache_key("e\u0301")
    assert m.get_cache_key("캐시") == hashlib.md5("캐시".encode()).hexdigest()


@pytest.mark.parametrize("age,expiry,fresh", [
    (0.0, 86400, True), (86399.5, 86400, True), (86400.0, 86400, False), (0.0, 0, False), (-10.0, 0, True),
    (-10.0, 5, True), (5.0, -1, False),
])
def test_cache_manager_age(plancraft, tmp_path, clock, age, expiry, fresh):
    path = tmp_path / "k.json"
    path.write_text('{"a": 1}')
    os.utime(path, (NOW - age, NOW - age))
    m = plancraft.CacheManager(str(tmp_path), expiry, Lines())
    assert m.is_cache_valid(str(path)) is fresh
    assert m.get_cached_data("k") == ({"a": 1} if fresh else None)


@pytest.mark.parametrize("content,expected,logged", [
    ("{}", {}, False), ("null", None, False), ("[]", None, True), ('"s"', None, True), ("1", None, True),
    ("true", None, True), ("garbage", None, True), (b"\xff", None, True),
])
def test_cache_manager_entries(plancraft, tmp_path, content, expected, logged):
    path = tmp_path / "k.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    log = Lines()
    m = plancraft.CacheManager(str(tmp_path), logger=log)
    assert m.get_cached_data("k") == expected
    assert [level for level, _ in log.lines] == (["error"] if logged else [])
    if logged:
        assert log.lines[0][1].startswith("캐시 데이터 로드 실패: ")
    assert path.exists()


def test_cache_manager_missing_folder_and_changes(plancraft, tmp_path):
    log = Lines()
    m = plancraft.CacheManager(str(tmp_path / "absent"), logger=log)
    assert m.get_cached_data("k") is None and log.lines == [] and not (tmp_path / "absent").exists()
    (tmp_path / "k.json").write_text('{"v": 2}')
    m.cache_dir = str(tmp_path)
    assert m.get_cached_data("k") == {"v": 2}
    m.expiry = -1
    assert m.get_cached_data("k") is None
    (tmp_path / "d.json").mkdir()
    m.expiry = 86400
    assert m.get_cached_data("d") is None and log.lines[-1][1].startswith("캐시 데이터 로드 실패: ")
