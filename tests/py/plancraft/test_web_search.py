"""WebSearchService: the per-query result cache (name, bytes, age, validation,
unreadable files) and the in-process search over the host's plugin (cache hits,
misses, the plugin variants, failures and cancellation)."""
import asyncio
import hashlib
import json
import os
import time

import pytest

from plancraft.log_lines import Lines

NOW = 1_800_000_000.0


@pytest.fixture
def clock(plancraft):
    plancraft._core._hold_clock(NOW)
    yield
    plancraft._core._hold_clock(None)


@pytest.fixture
def service(plancraft, temp_home):
    log = Lines()
    return plancraft.WebSearchService(log), log


@pytest.fixture
def fixture_file(tmp_path, monkeypatch):
    path = tmp_path / "web_fixture.json"
    monkeypatch.setenv("WEB_SEARCH_FIXTURE", str(path))

    def write(hits=(), answer="hits", delay=0.0):
        path.write_text(json.dumps({"hits": list(hits), "answer": answer, "delay": delay}, ensure_ascii=False))
    return write


def web_hits(n):
    return [{"title": f"제목 {i}", "url": f"https://e.org/{i}", "description": f"설명 {i}", "engine": "ddg"}
            for i in range(n)]


def records(n):
    return [{"type": "web", "title": f"제목 {i}", "url": f"https://e.org/{i}", "description": f"설명 {i}",
             "engine": "ddg"} for i in range(n)]


def cache_file(svc, query):
    return os.path.join(svc.cache_dir, hashlib.md5(query.encode()).hexdigest() + ".json")


# ---- the cache ---------------------------------------------------------------------

def test_cache_name_and_exact_bytes(service, temp_home):
    svc, log = service
    assert svc.cache_dir == str(temp_home / ".morvo" / "cache" / "web_search")
    key = svc._get_cache_key("AI 시장 ")
    assert key == hashlib.md5("AI 시장 ".encode()).hexdigest()
    assert key != svc._get_cache_key("ai 시장 ") and key != svc._get_cache_key("AI 시장")
    data = records(2) + [{"type": "web", "title": None, "url": " ", "description": 1.5, "engine": float("nan")}]
    svc._save_to_cache(key, data)
    path = cache_file(svc, "AI 시장 ")
    assert os.path.basename(path) == key + ".json" and len(os.path.basename(path)) == 37
    with open(path, "rb") as f:
        assert f.read() == json.dumps(data, ensure_ascii=False, indent=2).encode("utf-8")
    assert os.listdir(svc.cache_dir) == [key + ".json"] and log.lines == []


@pytest.mark.parametrize("age,fresh", [(86400.0, False), (86399.5, True), (0.0, True), (-3600.0, True),
                                       (90000.0, False)])
def test_cache_age_under_held_clock(service, clock, age, fresh):
    svc, log = service
    svc._save_to_cache("k", records(3))
    path = os.path.join(svc.cache_dir, "k.json")
    os.utime(path, (NOW - age, NOW - age))
    got = svc._get_from_cache("k")
    assert got == (records(3) if fresh else None)
    if fresh:
        assert log.lines == [("debug", "캐시 파일 내용: " + json.dumps(records(2), ensure_ascii=False, indent=2)),
                             ("debug", "검증된 결과: " + json.dumps(records(2), ensure_ascii=False, indent=2))]
    else:
        assert log.lines == [] and os.path.exists(path)


@pytest.mark.parametrize("content,expected,line", [
    ("[]", [], None),
    ('[{"url": "a"}, "x", {"title": "t"}, {"url": ""}]',
     [{"type": "web", "title": "제목 없음", "url": "a", "description": "", "engine": "unknown"}], None),
    ('{"url": "a"}', None, "캐시 파일 읽기 실패: "),
    ("42", None, "캐시 파일 읽기 실패: "),
    ("null", None, "캐시 파일 읽기 실패: "),
    ("true", None, "캐시 파일 읽기 실패: "),
    ("[{\"url\": ", None, "캐시 파일 읽기 실패: "),
    ("\ufeff[]", None, "캐시 파일 읽기 실패: "),
])
def test_cache_file_contents(service, content, expected, line):
    svc, log = service
    path = os.path.join(svc.cache_dir, "k.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    assert svc._get_from_cache("k") == expected
    if line is None:
        assert [level for level, _ in log.lines] == ["debug", "debug"]
        if expected == []:
            assert log.lines == [("debug", "캐시 파일 내용: []"), ("debug", "검증된 결과: []")]
    else:
        assert len(log.lines) == 1 and log.lines[0][0] == "error" and log.lines[0][1].startswith(line)
    assert open(path, encoding="utf-8").read() == content  # left as it was


def test_cache_missing_and_bytes_that_are_not_utf8(service):
    svc, log = service
    assert svc._get_from_cache("absent") is None and log.lines == []
    with open(os.path.join(svc.cache_dir, "bad.json"), "wb") as f:
        f.write(b'["\xff"]')
    assert svc._get_from_cache("bad") is None
    assert log.lines[0][1].startswith("캐시 파일 읽기 실패: ")


@pytest.mark.parametrize("raw,record", [
    ({"url": "u"}, {"type": "web", "title": "제목 없음", "url": "u", "description": "", "engine": "unknown"}),
    ({"type": "news", "title": "T", "url": "u", "description": "D", "engine": "e", "extra": 1},
     {"type": "web", "title": "T", "url": "u", "description": "D", "engine": "e"}),
    ({"title": None, "url": "u", "description": None, "engine": None},
     {"type": "web", "title": None, "url": "u", "description": None, "engine": None}),
    ({"url": " "}, {"type": "web", "title": "제목 없음", "url": " ", "description": "", "engine": "unknown"}),
    ({"url": None}, None), ({"url": ""}, None), ({"url": 0}, None), ({"url": []}, None), ({"title": "T"}, None),
    ("https://e.org", None), (42, None), (["u"], None), (None, None),
])
def test_validation(service, raw, record):
    svc, log = service
    got = svc._validate_and_format_result(raw)
    assert got == record
    if record:
        assert list(got) == ["type", "title", "url", "description", "engine"]
    assert log.lines == []


def test_failed_serialising_write_keeps_earlier_file(plancraft, service):
    svc, log = service
    svc._save_to_cache("k", records(1))
    path = os.path.join(svc.cache_dir, "k.json")
    before = open(path, "rb").read()
    svc._save_to_cache("k", records(1) + [{"url": "u", "title": object()}])
    assert open(path, "rb").read() == before
    assert os.listdir(svc.cache_dir) == ["k.json"]
    assert log.lines[0][0] == "error" and log.lines[0][1].startswith("JSON 파일 저장 실패: " + path + " - ")


def test_unmakeable_cache_folder(plancraft, temp_home):
    (temp_home / ".morvo").write_text("a file where the folder goes")
    svc = plancraft.WebSearchService()
    assert svc.cache_dir == str(temp_home / ".morvo" / "cache" / "web_search")


# ---- the search ---------------------------------------------------------------------

def run(coro):
    return asyncio.run(coro)


def test_cache_hit_skips_the_plugin(plancraft, service, monkeypatch):
    svc, log = service
    svc._save_to_cache(svc._get_cache_key("질문"), records(8))
    log.lines.clear()

    async def never(*args):
        raise AssertionError("the plugin was asked")
    monkeypatch.setattr(plancraft, "parallel_search_unix", never)
    assert run(svc.search("질문", 5)) == records(5)
    assert run(svc.search("질문", max_results=10)) == records(8)
    # The search's own line alone (the cache read writes its two debug lines).
    assert [line for line in log.lines if line[1].startswith("[WebSearch]")] == [
        ("debug", "[WebSearch] 캐시된 결과 사용: 질문")] * 2
    assert len(log.lines) == 6


def test_miss_caches_every_good_hit(plancraft, service, fixture_file):
    svc, log = service
    fixture_file(web_hits(10))
    assert run(svc.search("질문")) == records(5)
    assert json.load(open(cache_file(svc, "질문"))) == records(10)
    assert [m for _, m in log.lines if m.startswith("[WebSearch]")] == [
        "[WebSearch] 검색 시작: 질문", "[WebSearch] 검색 결과 캐시 저장: 10개"]
    log.lines.clear()
    assert run(svc.search("질문", 10)) == records(10)
    assert [line for line in log.lines if line[1].startswith("[WebSearch]")] == [
        ("debug", "[WebSearch] 캐시된 결과 사용: 질문")]


def test_max_results_zero_still_caches(service, fixture_file):
    svc, log = service
    fixture_file(web_hits(3))
    assert run(svc.search("영", 0)) == []
    assert json.load(open(cache_file(svc, "영"))) == records(3)
    assert ("debug", "[WebSearch] 검색 결과 캐시 저장: 3개") in log.lines


@pytest.mark.parametrize("windows,engine", [(True, "windows"), (False, "unix")])
def test_is_windows_chooses_the_plugin_function(plancraft, service, fixture_file, monkeypatch, windows, engine):
    svc, log = service
    fixture_file([{"url": "u"}])
    monkeypatch.setattr(plancraft, "IS_WINDOWS", windows)
    assert [r["engine"] for r in run(svc.search("os"))] == [engine]


@pytest.mark.parametrize("answer,lines", [
    ("none", [("warning", "[WebSearch] 검색 결과 없음: q")]),
    ("empty", [("warning", "[WebSearch] 검색 결과 없음: q")]),
    ("no_url", []),
])
def test_plugin_without_results(service, fixture_file, answer, lines):
    svc, log = service
    fixture_file(web_hits(2), answer=answer)
    assert run(svc.search("q")) == []
    assert log.lines == [("debug", "[WebSearch] 검색 시작: q")] + lines
    assert os.listdir(svc.cache_dir) == []


def test_mixed_hits_keep_the_valid_ones(service, fixture_file):
    svc, log = service
    fixture_file([{"url": "a"}, {"title": "no url"}, {"url": "b"}], answer="non_map")
    assert [r["url"] for r in run(svc.search("q"))] == ["a", "b"]


def test_plugin_raising(service, fixture_file, capfd):
    svc, log = service
    fixture_file(web_hits(2), answer="raise")
    assert run(svc.search("q")) == []
    assert log.lines[-1] == ("error", "[WebSearch] 웹 검색 실패: 검색 엔진 오류: q")
    assert "RuntimeError: 검색 엔진 오류: q" in capfd.readouterr().err
    assert os.listdir(svc.cache_dir) == []


def test_cancelled_while_the_plugin_runs_writes_nothing(service, fixture_file):
    svc, log = service
    fixture_file(web_hits(2), delay=2.0)

    async def main():
        task = asyncio.ensure_future(svc.search("q"))
        await asyncio.sleep(0.1)
        task.cancel()
        started = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert time.monotonic() - started < 1.0  # not the rest of the plugin's 2 s
        await asyncio.sleep(2.0)  # past the plugin's answer, had it gone on
    run(main())
    assert os.listdir(svc.cache_dir) == []
    assert [m for _, m in log.lines] == ["[WebSearch] 검색 시작: q"]


def test_search_refuses_argument_kinds(service):
    svc, log = service
    for args in [(None,), ("q", True), ("q", "5"), (b"q",)]:
        with pytest.raises(TypeError):
            svc.search(*args)
    assert log.lines == [] and os.listdir(svc.cache_dir) == []


def test_validation_keeps_values_as_given_and_logs_a_failure(service):
    svc, log = service
    title = ("튜플", 1)
    engine = object()
    got = svc._validate_and_format_result({"url": "u", "title": title, "engine": engine})
    assert got["title"] is title and got["engine"] is engine

    class Falsehood:
        def __bool__(self):
            raise ValueError("판단 불가")
    assert svc._validate_and_format_result({"url": Falsehood()}) is None
    assert log.lines == [("error", "검색 결과 검증 실패: 판단 불가")]
