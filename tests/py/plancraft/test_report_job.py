"""create_business_plan up to its analyses: the call, identity and log, the
modification set-up, templates, the project cache report, the metadata file,
the analysis stage, progress points and the summary with the record. The
generator here has no system messages, so every subsection fails and a job
that gets that far ends in the failure form naming them all, before the
document build (progress 90); test_report_job_generation.py goes on from
there."""
import asyncio
import json
import os
import re
import threading

import pytest

from plancraft.job_doubles import (BUSINESS, COMPETITORS, HASH, SUMMARY, TEMPLATES, Analyses, Progress, Usage,
                                   bare_generator, run)
from plancraft.log_lines import Lines

FAILURE = {"success": False, "error": "파일 생성에 실패했습니다."}
NO_MESSAGES = "섹션 처리 실패: 섹션 내용 생성 실패: 섹션 생성을 위한 시스템 메시지를 로드할 수 없습니다."
UNWRITTEN = dict(FAILURE, failed_subsections=[{"section": s, "subsection": sub, "error": NO_MESSAGES}
                                              for s, subs in TEMPLATES.items() if s not in ("name", "_metadata")
                                              for sub in subs])


@pytest.fixture
def env(plancraft, templates_dir, tmp_path, monkeypatch):
    """Templates on disk, docs root, the job logger kept as Lines, and a maker of generators."""
    (templates_dir / "simple_templates.json").write_text(json.dumps(TEMPLATES, ensure_ascii=False), "utf-8")
    docs = tmp_path / "rag_docs"
    docs.mkdir()
    monkeypatch.setattr(plancraft, "get_rag_settings", lambda: {"rag_docs_path": str(docs)})

    class Env:
        pass
    e = Env()
    e.templates = templates_dir
    e.docs = docs
    e.cache = tmp_path / "cache"
    e.out = tmp_path / "out"
    e.loggers = []
    e.log = Lines()

    def setup_logger(**kw):
        e.loggers.append(kw)
        return e.log
    monkeypatch.setattr(plancraft, "_setup_logger", setup_logger)

    def make(user_id=None, analyses=None):
        return bare_generator(plancraft, e.cache, user_id=user_id, analyses=analyses)
    e.make = make

    def job(g, *args, **kwargs):
        args = args or (SUMMARY, str(e.out))
        return run(g.create_business_plan(*args, **kwargs))
    e.job = job
    return e


def messages(lines, level=None):
    return [m for lv, m in lines if level is None or lv == level]


# ---- the call ---------------------------------------------------------------

def test_refused_calls_raise_at_the_call(env):
    g, a = env.make()
    for args, kwargs in [((b"summary", "out"), {}), (("s", 3), {}), (("s", "out"), {"project_hash": 5}),
                         (("s", "out"), {"output_format": None}), (("s",), {}),
                         (("s", "out"), {"unknown": 1}), (("s", "out", "pdf"), {"output_format": "pdf"})]:
        with pytest.raises(TypeError):
            g.create_business_plan(*args, **kwargs)
    assert g.logger.lines == [] and env.loggers == [] and a.calls == []


def test_a_call_never_awaited_runs_nothing(env):
    g, a = env.make()
    coro = g.create_business_plan(SUMMARY, str(env.out))
    coro.close()
    assert a.calls == [] and not env.cache.exists() and not env.out.exists() and g.usage_tracker.calls == 0


@pytest.mark.parametrize("kwargs", [{"project_hash": "../x"}, {"project_hash": "a/b"}, {"project_hash": "a\\b"},
                                    {"project_hash": "."}, {"project_hash": ".."},
                                    {"timestamp": "x/../../y"}, {"timestamp": "a\\b"}, {"timestamp": "a\0b"},
                                    {"output_format": "x/../../pdf"}, {"output_format": "p\0df"}])
def test_refused_names_end_in_the_failure_form_before_any_folder(env, kwargs):
    g, a = env.make(user_id="u1")
    assert env.job(g, **kwargs) == FAILURE
    assert not env.cache.exists() and not env.out.exists() and a.calls == []
    # Failed before the job logger: the generator's own logger has the lines.
    errors = messages(g.logger.lines, "error")
    assert errors[0].startswith("오류 발생: ") and errors[1].startswith("문서 생성 실패: ")
    assert "총 소요 시간: " in " ".join(messages(g.logger.lines, "info"))


# ---- identity and log -------------------------------------------------------

def test_identity_and_log_folder(env, temp_home):
    g, _ = env.make()
    assert env.job(g, timestamp="19990101_000000") == UNWRITTEN
    assert g.project_hash == HASH and len(HASH) == 8
    assert re.fullmatch(r"\d{8}_\d{6}", g.timestamp) and g.timestamp != "19990101_000000"
    assert g.job_id == HASH + "_" + g.timestamp
    assert g.executive_summary == SUMMARY
    log_file = os.path.join(str(temp_home), ".morvo", "logs", "plancraft_" + HASH + ".log")
    assert env.loggers == [{"job_id": g.job_id, "project_hash": HASH, "log_file": log_file}]
    assert g.logger is env.log
    info = messages(env.log.lines, "info")
    assert info[:2] == ["🚀 문서 생성을 시작합니다... (작업 ID: " + g.job_id + ")", "📁 로그 파일 경로: " + log_file]
    assert "사용자 글로벌 프롬프트 추출됨: 표는 간단히 쓸 것..." in messages(env.log.lines, "debug")
    assert "✅ 사용자 지정 작성 규칙이 적용됩니다." in info

    for given, expected in [("", HASH), ("내프로젝트", "내프로젝트")]:
        g, _ = env.make(user_id="u1")
        env.loggers.clear()
        env.job(g, project_hash=given)
        assert g.project_hash == expected
        log_dir = env.cache / "u1" / expected / "logs"
        assert env.loggers[0]["log_file"] == str(log_dir / ("plancraft_" + expected + ".log"))
        assert log_dir.is_dir()


# ---- progress ---------------------------------------------------------------

def test_progress_points_first_job_then_cached(env):
    g, a = env.make()
    p = Progress()
    loop_thread = []

    async def main(**kw):
        loop_thread.append(threading.get_ident())
        return await g.create_business_plan(SUMMARY, str(env.out), progress_callback=p, **kw)

    assert run(main(use_cache=False)) == UNWRITTEN
    assert p.percents[:8] == [5, 10, 5, 10, 15, 20, 25, 30] and p.percents[-1] == 85
    assert p.calls[0] == ("문서 생성 초기화 중...", 5)
    assert p.calls[6] == ("경쟁사 분석 완료", 25)
    assert set(p.threads) == {loop_thread[0]}
    assert a.calls[0] == ("business", SUMMARY, p)

    p2 = Progress()
    g2, a2 = env.make()
    assert run(g2.create_business_plan(SUMMARY, str(env.out), progress_callback=p2)) == UNWRITTEN
    assert p2.percents[:6] == [5, 10, 15, 20, 25, 30] and p2.percents[-1] == 85 and a2.calls == []


def test_async_def_callable_gets_every_point_on_the_loop(env):
    g, _ = env.make()
    seen, threads, loop_thread = [], [], []

    async def callback(*args):
        await asyncio.sleep(0)
        seen.append(args[1])
        threads.append(threading.get_ident())

    async def main():
        loop_thread.append(threading.get_ident())
        return await g.create_business_plan(SUMMARY, str(env.out), progress_callback=callback)
    assert run(main()) == UNWRITTEN
    assert seen[:8] == [5, 10, 5, 10, 15, 20, 25, 30] and seen[-1] == 85 and set(threads) == {loop_thread[0]}


def test_a_raising_callable_ends_the_job(env):
    g, a = env.make()
    assert env.job(g, SUMMARY, str(env.out), progress_callback=Progress(fail_at=5)) == FAILURE
    assert a.calls == []
    errors = messages(env.log.lines, "error")
    assert errors == ["오류 발생: 진행 보고 실패", "문서 생성 실패: 진행 보고 실패"]


# ---- templates --------------------------------------------------------------

def write_templates(env, templates):
    (env.templates / "simple_templates.json").write_text(json.dumps(templates, ensure_ascii=False), "utf-8")


def test_order_maps(env, plancraft):
    write_templates(env, {"_metadata": {}, "가": {"a": "p1", "b": {"prompt": "p2"}}, "나": "글", "다": {"c": "p3"}})
    g, _ = env.make()
    env.job(g)
    assert g.section_order == {"가": "01", "나": "02", "다": "03"}
    assert g.subsection_order == {"가": {"a": "01", "b": "02"}, "다": {"c": "01"}}
    assert isinstance(g.templates["가"]["a"], plancraft.SectionConfig) and g.templates["가"]["a"].prompt == "p1"
    assert g.templates["가"]["b"].prompt == "p2"
    assert "잘못된 하위 섹션 형식: 나" in messages(env.log.lines, "error")
    assert g.total_sections == 3


def test_metadata_only_and_no_set(env, capsys):
    write_templates(env, {"_metadata": {"a": 1}})
    g, a = env.make()
    assert env.job(g) == FAILURE
    assert g.templates == {} and g.section_order == {} and a.calls  # the job went on to its analyses

    os.remove(env.templates / "simple_templates.json")
    g, a = env.make()
    assert env.job(g) == FAILURE
    errors = messages(env.log.lines, "error")
    assert errors[-2:] == ["오류 발생: 템플릿 로드 실패", "문서 생성 실패: 템플릿 로드 실패"]
    assert a.calls == []


# ---- cache set-up -----------------------------------------------------------

def test_cache_report_twice(env, capsys):
    g, _ = env.make()
    env.job(g, use_cache=False)
    out = capsys.readouterr().out
    assert out.count("\n⚠️ 캐시 사용하지 않음\n") == 2
    assert out.count("  ├ 캐시 폴더 존재: 0개 파일 발견") == 2

    g, _ = env.make()
    env.job(g)
    out = capsys.readouterr().out.splitlines()
    report = ["", "💾 캐시 데이터 상태:", "  ├ 사업 정보: 있음", "  ├ 경쟁사 정보: 있음", "  ├ 목표 시장 분석: 없음",
              "  ├ 섹션 데이터: 2개 섹션", "  │  └ 1. 개요: 0개 하위섹션", "  │  └ 2. 시장: 0개 하위섹션",
              "  ├ 캐시 폴더 존재: 3개 파일 발견"]
    start = out.index("💾 캐시 데이터 상태:") - 1
    assert out[start:start + len(report)] == report
    assert out.count("💾 캐시 데이터 상태:") == 2
    assert "✅ 캐시된 경쟁사 정보 사용" in out


def test_listing_with_stray_files_and_counts(env):
    folder = env.cache / HASH
    folder.mkdir(parents=True)
    for name in ["000_metadata.json", "logs", "02-01-a-b-content-1.json", "01-02-a-c-content-1.json",
                 "01-02-a-c-chart-1.png", "meeting-notes.txt", "report-final.txt"]:
        (folder / name).write_text("{}" if name.endswith(".json") else "x")
    write_templates(env, {"_metadata": {}, "글": "text", "가": {"a": "p", "b": "p", "c": "p"}, "나": {"a": "p", "b": "p"}})
    g, _ = env.make()
    g.section_order = {}
    env.job(g, use_cache=False)
    listed = [m.split(" (")[0][len("  │  └ "):] for m in messages(env.log.lines, "debug") if m.startswith("  │  └ ")]
    first = ["000_metadata.json", "logs", "meeting-notes.txt", "report-final.txt", "01-02-a-c-chart-1.png",
             "01-02-a-c-content-1.json", "02-01-a-b-content-1.json"]
    assert listed == first + first
    assert g.total_sections == 5
    debug = messages(env.log.lines, "debug")
    assert debug[debug.index("섹션별 하위섹션 수:") + 1:][:2] == ["  섹션 02: 3개 하위섹션", "  섹션 03: 2개 하위섹션"]


def test_new_project_with_user_counts_logs(env, capsys):
    g, _ = env.make(user_id="u1")
    env.job(g, use_cache=False)
    out = capsys.readouterr().out
    assert "  ├ 캐시 폴더 존재: 1개 파일 발견" in out
    assert any(m.startswith("  │  └ logs (") for m in messages(env.log.lines, "debug"))


# ---- metadata ---------------------------------------------------------------

def metadata_path(env, user=None):
    return (env.cache / user / HASH if user else env.cache / HASH) / "000_metadata.json"


def test_metadata_first_and_second_job(env):
    g, _ = env.make(user_id="u1")
    env.job(g)
    path = metadata_path(env, "u1")
    text = path.read_text("utf-8")
    record = json.loads(text)
    assert list(record) == ["job_id", "project_hash", "timestamp", "executive_summary", "last_updated", "outputs",
                            "user_id"]
    assert record["user_id"] == "u1" and record["outputs"] == [] and "스마트 농장" in text and text.startswith("{\n  \"")
    assert not any(m.startswith("기존 프로젝트") for m in messages(env.log.lines))

    record["outputs"] = [{"file": "a.pdf"}]
    record = {"note": "메모", **record}
    path.write_text(json.dumps(record, ensure_ascii=False), "utf-8")
    g2, _ = env.make()
    g2.base_cache_dir = str(env.cache / "u1")
    env.job(g2)
    again = json.loads(path.read_text("utf-8"))
    assert list(again)[0] == "note" and again["outputs"] == [{"file": "a.pdf"}] and again["user_id"] == "u1"
    assert again["job_id"] == g2.job_id

    g3, _ = env.make()
    env.job(g3)
    assert "user_id" not in json.loads(metadata_path(env).read_text("utf-8"))


@pytest.mark.parametrize("stored, line, level", [
    ({"last_updated": "2025-01-31T14:25:30.123456"}, "기존 프로젝트 메타데이터 로드: 2025-01-31 14:25:30", "debug"),
    ({"last_updated": "2025-01-31T14:25:30"}, "기존 프로젝트 메타데이터 로드: 2025-01-31 14:25:30", "debug"),
    ({"last_updated": "2025-01-31"}, "기존 프로젝트 메타데이터 로드: 2025-01-31 00:00:00", "debug"),
    ({"last_updated": "2025-01-31T14:25:30+09:00"}, "기존 프로젝트 메타데이터 로드: 2025-01-31 14:25:30", "debug"),
    ({"last_updated": "어제"}, "기존 프로젝트 메타데이터 로드: 어제", "debug"),
    ({"last_updated": ""}, "기존 프로젝트 메타데이터 로드: ", "debug"),
    ({}, "기존 프로젝트 메타데이터 로드: 알 수 없음", "debug"),
    ({"last_updated": 3}, "메타데이터 로드 실패: ", "error"),
    ([], "메타데이터 로드 실패: ", "error"),
])
def test_metadata_load_lines(env, stored, line, level):
    path = metadata_path(env)
    path.parent.mkdir(parents=True)
    if isinstance(stored, dict):
        stored = {"outputs": ["old"], **stored}
    path.write_text(json.dumps(stored, ensure_ascii=False), "utf-8")
    g, _ = env.make()
    env.job(g)
    found = [m for m in messages(env.log.lines, level) if m.startswith(line)]
    assert found and (level == "error" or found[0] == line)
    record = json.loads(path.read_text("utf-8"))
    assert record["outputs"] == ([] if level == "error" else ["old"])


def test_metadata_folder_in_the_way(env):
    path = metadata_path(env)
    path.mkdir(parents=True)
    g, a = env.make()
    env.job(g)
    errors = messages(env.log.lines, "error")
    assert any(m.startswith("메타데이터 로드 실패: ") for m in errors)
    assert any(m.startswith("메타데이터 저장 실패: ") for m in errors)
    assert a.calls  # the job went on
    assert [f for f in os.listdir(path.parent) if f.startswith(".")] == []


# ---- analysis ---------------------------------------------------------------

def test_analysis_files_and_cached_second_job(env):
    g, a = env.make()
    env.job(g)
    folder = env.cache / HASH
    assert json.loads((folder / "000_business_info.json").read_text("utf-8")) == {"business_info": BUSINESS}
    assert json.loads((folder / "000_competitors.json").read_text("utf-8")) == COMPETITORS
    assert [c[0] for c in a.calls] == ["business", "competitors"]
    assert a.calls[1][1] == BUSINESS
    before = {n: (folder / n).stat().st_mtime_ns for n in ("000_business_info.json", "000_competitors.json")}

    g2, a2 = env.make()
    env.job(g2)
    assert a2.calls == []
    assert "✅ 캐시된 사업 정보 사용" in messages(env.log.lines, "info")
    assert before == {n: (folder / n).stat().st_mtime_ns for n in before}


@pytest.mark.parametrize("business_file, analysed", [
    ({"business_info": BUSINESS}, ["competitors"]),
    ({"business_info": {}}, ["business", "competitors"]),
    ({"business_info": {**BUSINESS, "error": "사업 정보 분석 실패: x"}}, ["business", "competitors"]),
])
def test_partly_cached_analyses(env, business_file, analysed):
    folder = env.cache / HASH
    folder.mkdir(parents=True)
    (folder / "000_business_info.json").write_text(json.dumps(business_file, ensure_ascii=False), "utf-8")
    g, a = env.make()
    env.job(g)
    assert [c[0] for c in a.calls] == analysed
    assert json.loads((folder / "000_competitors.json").read_text("utf-8")) == COMPETITORS


def test_failed_competitor_record_is_analysed_again(env):
    failed = {"competitors": [], "error": "경쟁사 분석 실패: x"}
    g, a = env.make(analyses=Analyses(competitors=failed))
    env.job(g)
    assert json.loads((env.cache / HASH / "000_competitors.json").read_text("utf-8")) == failed
    g2, a2 = env.make()
    env.job(g2)
    # The reload takes a record holding `error` for absent.
    assert [c[0] for c in a2.calls] == ["competitors"]


def test_a_failing_write_ends_the_job_after_the_analysis(env):
    folder = env.cache / HASH
    folder.mkdir(parents=True)
    (folder / "000_business_info.json").mkdir()
    g, a = env.make()
    assert env.job(g, use_cache=False) == FAILURE
    assert [c[0] for c in a.calls] == ["business"]
    assert messages(env.log.lines, "error")[-1].startswith("문서 생성 실패: ")


def test_a_cancellation_during_the_analysis(env):
    g, _ = env.make()

    async def main():
        gate = asyncio.Event()

        async def slow(summary, callback=None):
            gate.set()
            await asyncio.sleep(30)
        g.analyze_business_info = slow
        task = asyncio.ensure_future(g.create_business_plan(SUMMARY, str(env.out)))
        await gate.wait()
        task.cancel()
        return await task
    assert run(main()) == FAILURE
    info = messages(env.log.lines, "info")
    assert "총 소요 시간: " in " ".join(info)
    assert info.count("==============================\n") == 2  # the final step ran once
    assert not any(m.startswith("오류 발생") for m in messages(env.log.lines, "error"))
    assert not (env.cache / HASH / "000_business_info.json").exists()


# ---- summary ----------------------------------------------------------------

def test_summary_lines(env):
    g, _ = env.make()
    g.usage_tracker = Usage({"api_calls": 1000, "total_tokens": 1234567, "prompt_tokens": 1234,
                             "completion_tokens": 0, "total_cost": 1.5, "total_cost_krw": 1950.4})
    env.job(g)
    info = messages(env.log.lines, "info")
    start = info.index("==============================\n")
    lines = info[start:start + 9]
    assert re.fullmatch(r"총 소요 시간: \d+\.\d초", lines[1])
    assert lines[2:] == ["AI 호출 횟수: 1000회", "총 토큰 사용량: 1,234,567개", "- 프롬프트 토큰: 1,234개",
                         "- 응답 토큰: 0개", "", "총 비용: USD $1.50 (KRW ₩ 1,950 원)",
                         "==============================\n"]
    assert g.usage_tracker.calls == 1


# ---- modification set-up ----------------------------------------------------

DOC = "1. 사업 개요\n- 개요 본문\n2. 시장 분석\n- 시장 본문\n"


def partial_case(env, tmp_path, name):
    inside = env.docs / "inside.txt"
    inside.write_text(DOC, "utf-8")
    outside = tmp_path / "outside.txt"
    outside.write_text(DOC, "utf-8")
    link = env.docs / "link.txt"
    if not link.exists():
        link.symlink_to(outside)
    (env.docs / "u2").mkdir(exist_ok=True)
    (env.docs / "u2" / "mine.txt").write_text(DOC, "utf-8")
    return {"inside": str(inside), "outside": str(outside), "link": str(link),
            "missing": str(tmp_path / "nothing.txt"), "other_user": str(env.docs / "u2" / "mine.txt"),
            "nul": str(inside) + "\0/x"}[name]


@pytest.mark.parametrize("user, mode, path, content, sections, expected", [
    (None, "Partial", None, DOC, ["1. 사업 개요"], []),
    (None, "partial", "missing", DOC, ["1. 사업 개요"],
     [("info", "📝 부분 수정 모드가 활성화되었습니다."), ("info", "📄 기존 문서 내용 파싱 완료: 2개 섹션"),
      ("info", "🔧 수정 대상 섹션: ['1. 사업 개요']")]),
    (None, "partial", None, None, ["1. 사업 개요"],
     [("info", "📝 부분 수정 모드가 활성화되었습니다."),
      ("warning", "⚠️ 부분 수정 모드이지만 기존 문서가 제공되지 않았습니다. 전체 재생성으로 진행합니다."),
      ("warning", "⚠️ 섹션 '1. 사업 개요'을 찾을 수 없습니다."), ("info", "🔧 수정 대상 섹션: []")]),
    (None, "partial", "inside", None, ["1. 사업 개요", "1. 사업 개요", "사업", "1. 사업 개요 상세", "없음"],
     [("info", "📝 부분 수정 모드가 활성화되었습니다."), ("info", "📄 기존 문서 파싱 완료: 2개 섹션"),
      ("warning", "⚠️ 섹션 '사업'을 찾을 수 없습니다. 유사한 섹션: ['1. 사업 개요']"),
      ("warning", "⚠️ 섹션 '1. 사업 개요 상세'을 찾을 수 없습니다. 유사한 섹션: ['1. 사업 개요']"),
      ("warning", "⚠️ 섹션 '없음'을 찾을 수 없습니다."),
      ("info", "🔧 수정 대상 섹션: ['1. 사업 개요', '1. 사업 개요']")]),
    (None, "partial", "inside", None, None,
     [("info", "📝 부분 수정 모드가 활성화되었습니다."), ("info", "📄 기존 문서 파싱 완료: 2개 섹션"),
      ("warning", "⚠️ 수정할 섹션이 지정되지 않았습니다. 전체 재생성으로 진행합니다.")]),
    # A path refused ends the job, content given or not: the caller asked for a few sections, not all.
    (None, "partial", "outside", "1. 사업 개요\n- 글\n", ["1. 사업 개요"], ("refused", "문서 폴더 {docs} 밖에 있습니다")),
    (None, "partial", "link", None, ["1. 사업 개요"], ("refused", "문서 폴더 {docs} 밖에 있습니다")),
    ("u1", "partial", "other_user", None, ["1. 사업 개요"], ("refused", "사용자 문서 폴더가 없습니다: {docs}/u1")),
    (None, "partial", "nul", DOC, ["1. 사업 개요"], ("refused", "경로에 NUL 문자가 있습니다")),
])
def test_modification_set_up(env, tmp_path, user, mode, path, content, sections, expected):
    g, _ = env.make(user_id=user)
    path = partial_case(env, tmp_path, path) if path else None
    result = env.job(g, SUMMARY, str(env.out), modification_mode=mode, existing_document_path=path,
                     existing_document_content=content, sections_to_modify=sections)
    keep = ("📝", "📄", "⚠️", "🔧")
    got = [(lv, m) for lv, m in env.log.lines if m.startswith(keep) and lv in ("info", "warning")]
    if isinstance(expected, tuple):
        assert result["success"] is False
        assert got == [("info", "📝 부분 수정 모드가 활성화되었습니다.")]
        why = expected[1].format(docs=env.docs)
        shown = path.replace("\0", "\\x00")
        assert ("error", f"오류 발생: 기존 문서를 사용할 수 없습니다: {shown} ({why})") in env.log.lines
        assert not os.path.exists(env.out) or os.listdir(env.out) == []
    else:
        assert got == expected


def test_external_clients_only_inform(env):
    g, a = env.make()
    g.external_rag_client = object()
    g.external_web_client = object()
    env.job(g)
    info = messages(env.log.lines, "info")
    assert "✅ 외부 RAG 클라이언트를 사용하여 사업 정보 분석" in info
    assert "✅ 외부 웹검색 클라이언트를 사용하여 경쟁사 분석" in info
    assert [c[0] for c in a.calls] == ["business", "competitors"] and a.calls[0][2] is None
