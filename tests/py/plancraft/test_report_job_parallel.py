"""create_business_plan with ENABLE_PARALLEL_PROCESSING: the dependency plan
and its fall-back, groups run side by side under MAX_CONCURRENT_SECTIONS on
the caller's loop, the cache pick, failure entries kept out of the cache,
limits a semaphore cannot use, and cancellation."""
import asyncio
import concurrent.futures
import json
import os

import pytest

from plancraft.job_doubles import SUMMARY, Progress, bare_generator, run
from plancraft.log_lines import Lines

TEMPLATES = {"_metadata": {}, "1. 개요": {"1.1 소개": "p", "1.2 배경": "p"},
             "2. 시장": {"2.1 규모": "p", "2.2 고객": "p", "2.3 경쟁": "p"}, "3. 재무": {"3.1 계획": "p"}}
ALL = [(s, sub) for s, subs in TEMPLATES.items() if s != "_metadata" for sub in subs]


class Runner:
    """_process_section_with_context double: notes every call, how many runs
    are inside at once, and answers a text after a short wait; `fail` maps a
    subsection to "raise", "cancel" or "marker"."""

    def __init__(self, plancraft, fail=None, delay=0.02):
        self.plancraft = plancraft
        self.fail = dict(fail or {})
        self.delay = delay
        self.calls = []
        self.active = 0
        self.peak = 0

    async def __call__(self, section, subsection, template, context, cache_paths, callback, group_index,
                       progress_value="sequential"):
        self.calls.append((section, subsection, group_index, progress_value, dict(context["generated_sections"])))
        self.active += 1
        self.peak = max(self.peak, self.active)
        try:
            if callback:
                await callback(section + " - " + subsection + " 처리 중...",
                               None if progress_value == "sequential" else progress_value,
                               section + "_" + subsection, {"status": "started"})
            await asyncio.sleep(self.delay)
            how = self.fail.get(subsection)
            if how == "raise":
                raise RuntimeError("timeout")
            if how == "cancel":
                raise asyncio.CancelledError()
            if how == "marker":
                return self.plancraft._SectionErrorResult(content="[섹션 생성 실패: x]", visualization_paths=[])
            return {"content": section + " " + subsection + " 본문", "visualization_paths": []}
        finally:
            self.active -= 1


class Analyzer:
    """DependencyAnalyzer double answering a fixed plan (or raising)."""
    plan = None
    made = []

    def __init__(self, templates, logger):
        Analyzer.made.append(list(templates))

    def create_independent_groups(self):
        if isinstance(Analyzer.plan, BaseException):
            raise Analyzer.plan
        return [list(g) for g in Analyzer.plan]


@pytest.fixture
def env(plancraft, templates_dir, tmp_path, monkeypatch):
    (templates_dir / "simple_templates.json").write_text(json.dumps(TEMPLATES, ensure_ascii=False), "utf-8")
    docs = tmp_path / "rag_docs"
    docs.mkdir()
    monkeypatch.setattr(plancraft, "get_rag_settings", lambda: {"rag_docs_path": str(docs)})
    monkeypatch.setenv("ENABLE_PARALLEL_PROCESSING", "TRUE")
    monkeypatch.delenv("MAX_CONCURRENT_SECTIONS", raising=False)
    Analyzer.plan = [["1. 개요", "2. 시장"], ["3. 재무"]]
    Analyzer.made = []
    monkeypatch.setattr(plancraft, "DependencyAnalyzer", Analyzer)
    log = Lines()
    monkeypatch.setattr(plancraft, "_setup_logger", lambda **kw: log)

    class Env:
        pass
    e = Env()
    e.log = log
    e.cache = tmp_path / "cache"
    e.out = tmp_path / "out"

    def make(fail=None, delay=0.02):
        g, _ = bare_generator(plancraft, e.cache)
        g.output_dir = str(e.out)
        g._process_section_with_context = Runner(plancraft, fail, delay)
        g.documents = []
        g.create_document = lambda sections, info, paths: g.documents.append(json.loads(json.dumps(sections)))

        def save(path):
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"%PDF-1.4 stand-in")
            return {"primary_file": {"path": path, "format": "pdf"}}
        g.save = save
        return g

    def job(g, **kw):
        kw.setdefault("timestamp", "20240101_090000")
        return run(asyncio.wait_for(g.create_business_plan(SUMMARY, str(e.out), **kw), 60))

    e.make = make
    e.job = job
    e.errors = lambda: [m for lv, m in log.lines if lv == "error"]
    return e


def content_files(cache_dir, subsection):
    tag = subsection.replace(" ", "_").replace(".", "")
    return sorted(n for n in os.listdir(cache_dir) if "-" + tag + "-content-" in n)


def test_groups_run_side_by_side_within_the_limit(env, monkeypatch):
    monkeypatch.setenv("MAX_CONCURRENT_SECTIONS", " 2 ")
    g = env.make()
    p = Progress()
    result = env.job(g, progress_callback=p)
    assert result["success"] is True
    info = [m for lv, m in env.log.lines if lv == "info"]
    assert "📊 2개의 독립 섹션 그룹 식별" in info and "  그룹 1: 1. 개요, 2. 시장" in info
    assert "  그룹 2: 3. 재무" in info and "병렬 처리 비활성화: 순차 처리 사용" not in info

    runner = g._process_section_with_context
    assert runner.peak == 2
    # Group 1 side by side: its percents from its base 30 over a range of 27,
    # none of its runs sees another's text. Group 2 holds one section and
    # goes the sequential way, seeing group 1's texts.
    first = runner.calls[:5]
    assert [(c[0], c[1]) for c in first] == ALL[:5]
    assert [c[3] for c in first] == [30, 35, 40, 46, 51] and {c[2] for c in first} == {1}
    assert all(c[4] == {} for c in first)
    last = runner.calls[5]
    assert last[:4] == ("3. 재무", "3.1 계획", 2, "sequential") and len(last[4]) == 5
    # The group loop: group 1 at 30, group 2 at 57; the parallel group does
    # not advance completed_sections, so the first sequential point is 30.
    group_points = [c for c in p.calls if len(c) == 4 and c[2].startswith("group_")]
    assert [(c[1], c[3]["status"]) for c in group_points] == [(30, "group_started"), (57, "group_completed"),
                                                             (57, "group_started"), (85, "group_completed")]
    sequential = [c for c in p.calls if len(c) == 4 and c[3].get("status") == "processing" and "subsection_name" in c[3]]
    assert [c[1] for c in sequential] == [30] and g.completed_sections == 1
    assert [list(subs) for subs in result["sections"].values()] == [["1.1 소개", "1.2 배경"],
                                                                    ["2.1 규모", "2.2 고객", "2.3 경쟁"], ["3.1 계획"]]
    for _, sub in ALL:
        assert len(content_files(result["cache_dir"], sub)) == 1


def test_one_permit_keeps_the_work_list_order(env, monkeypatch):
    monkeypatch.setenv("MAX_CONCURRENT_SECTIONS", "1")
    Analyzer.plan = [["1. 개요", "없는 섹션", "2. 시장", "3. 재무"]]
    g = env.make(delay=0)
    assert env.job(g)["success"] is True
    runner = g._process_section_with_context
    assert runner.peak == 1 and [(c[0], c[1]) for c in runner.calls] == ALL
    # One group of six: 30 + int(i / 6 * 55).
    assert [c[3] for c in runner.calls] == [30, 39, 48, 57, 66, 75]


def test_cached_subsections_come_first_and_the_newest_content_file_is_taken(env):
    Analyzer.plan = [["1. 개요", "2. 시장"]]
    first = env.job(env.make())
    cache_dir = first["cache_dir"]
    for sub in ("2.1 규모", "2.3 경쟁"):
        for name in content_files(cache_dir, sub):
            os.remove(os.path.join(cache_dir, name))
    # 2.2: a newer content file beside the first, and a chart image whose name
    # holds "content" listed with them; the newest content file decides.
    (older,) = content_files(cache_dir, "2.2 고객")
    stem = older[:older.index("-content-")]
    newer = {"content": "새 고객 본문", "section_name": "2. 시장", "subsection_name": "2.2 고객", "created_at": "x"}
    with open(os.path.join(cache_dir, stem + "-content-10.json"), "w", encoding="utf-8") as f:
        json.dump(newer, f, ensure_ascii=False)
    open(os.path.join(cache_dir, stem + "-chart-content-1.png"), "wb").close()
    # 1.2: a content file that is not JSON: its error line, then generated.
    (broken,) = content_files(cache_dir, "1.2 배경")
    with open(os.path.join(cache_dir, broken), "w", encoding="utf-8") as f:
        f.write("{not json")

    g = env.make()
    result = env.job(g, timestamp="20240101_100000")
    assert result["success"] is True
    assert list(result["sections"]["2. 시장"]) == ["2.2 고객", "2.1 규모", "2.3 경쟁"]
    assert result["sections"]["2. 시장"]["2.2 고객"] == newer
    generated = [(c[0], c[1]) for c in g._process_section_with_context.calls]
    assert generated == [("1. 개요", "1.2 배경"), ("2. 시장", "2.1 규모"), ("2. 시장", "2.3 경쟁")]
    reads = [m for m in env.errors() if m.startswith("캐시 파일 읽기 실패: ")]
    assert len(reads) == 1
    assert ("info", "  └ 2.2 고객 - 캐시 사용") in env.log.lines
    # The document sees the taken texts; later groups' runs would too.
    assert g.documents[0]["1. 개요"]["1.1 소개"]["content"] == "1. 개요 1.1 소개 본문"

    # The cache off: everything generated again, no cache line.
    env.log.lines.clear()
    g = env.make()
    assert env.job(g, use_cache=False)["success"] is True
    assert len(g._process_section_with_context.calls) == 5
    assert not [m for lv, m in env.log.lines if m.endswith(" - 캐시 사용")]


@pytest.mark.parametrize("how, content", [("raise", "[생성 실패: timeout]"), ("cancel", "[생성 실패: ]"),
                                          ("marker", "[섹션 생성 실패: x]")])
def test_a_failed_run_is_reported_and_generated_again_next_time(env, monkeypatch, how, content):
    # One permit: the runs after the failed one get it back.
    monkeypatch.setenv("MAX_CONCURRENT_SECTIONS", "1")
    g = env.make(fail={"2.2 고객": how})
    result = env.job(g)
    assert result["success"] is True
    entry = result["sections"]["2. 시장"]["2.2 고객"]
    assert entry["content"] == content and entry["visualization_paths"] == []
    assert content_files(result["cache_dir"], "2.2 고객") == []
    assert len(content_files(result["cache_dir"], "2.3 경쟁")) == 1
    if how != "marker":
        error = "timeout" if how == "raise" else ""
        assert "섹션 2. 시장/2.2 고객 실패: " + error in env.errors()
    # The sequential group after it never sees the failure as a text.
    later = g._process_section_with_context.calls[-1][4]
    assert "2. 시장_2.2 고객" not in later and "2. 시장_2.1 규모" in later

    g = env.make()
    again = env.job(g, timestamp="20240101_100000")
    # The parallel group takes its cached subsections; the one-section group
    # goes the sequential way, which writes every subsection again.
    assert [(c[0], c[1]) for c in g._process_section_with_context.calls] == [("2. 시장", "2.2 고객"),
                                                                             ("3. 재무", "3.1 계획")]
    assert again["sections"]["2. 시장"]["2.2 고객"]["content"] == "2. 시장 2.2 고객 본문"


def test_a_raising_analysis_falls_back_to_one_sequential_group(env, capsys):
    Analyzer.plan = RuntimeError("분석 불가")
    g = env.make()
    p = Progress()
    assert env.job(g, progress_callback=p)["success"] is True
    assert "의존성 분석 실패, 순차 처리로 폴백: 분석 불가" in env.errors()
    assert "RuntimeError: 분석 불가" in capsys.readouterr().err
    runner = g._process_section_with_context
    assert [(c[0], c[1]) for c in runner.calls] == ALL and runner.peak == 1
    assert {c[3] for c in runner.calls} == {"sequential"} and {c[2] for c in runner.calls} == {1}
    assert [c[1] for c in p.calls if len(c) == 4 and c[2] == "group_1"] == [30, 85]


def test_partial_mode_never_analyses(env, plancraft, monkeypatch):
    class Parser:
        def __init__(self, logger=None):
            pass

        def parse_text_content(self, text):
            return {}
    monkeypatch.setattr(plancraft, "DocumentParser", Parser)
    g = env.make()
    result = env.job(g, modification_mode="partial", existing_document_content="x", sections_to_modify=["시장"])
    assert result["success"] is True and Analyzer.made == []
    assert ("info", "부분 수정 모드: 순차 처리 사용") in env.log.lines
    assert g._process_section_with_context.peak == 1


@pytest.mark.parametrize("value", ["0", "-1", "two"])
def test_a_limit_no_semaphore_can_use_fails_the_job(env, monkeypatch, value):
    monkeypatch.setenv("MAX_CONCURRENT_SECTIONS", value)
    g = env.make()
    result = env.job(g)
    assert result == {"success": False, "error": "파일 생성에 실패했습니다."}
    assert g._process_section_with_context.calls == [] and g.documents == []


def test_eight_real_runs_at_eight_on_a_two_thread_default_executor(env, monkeypatch, templates_dir):
    # The module's own runner: each run waits on the loop for its section
    # while its bridged call holds a thread; none of that may need the loop's
    # default executor, which has two threads here.
    monkeypatch.setenv("MAX_CONCURRENT_SECTIONS", "8")
    templates = {"_metadata": {}, "가": {"가%d" % i: "p" for i in range(4)}, "나": {"나%d" % i: "p" for i in range(4)}}
    (templates_dir / "simple_templates.json").write_text(json.dumps(templates, ensure_ascii=False), "utf-8")
    Analyzer.plan = [["가", "나"]]
    g = env.make()
    del g._process_section_with_context
    inside = {"now": 0, "peak": 0}

    async def process_section_template(template, input_data, cache_paths):
        inside["now"] += 1
        inside["peak"] = max(inside["peak"], inside["now"])
        await asyncio.sleep(0.2)
        inside["now"] -= 1
        return {"content": input_data["current_subsection"] + " 본문", "visualization_paths": []}
    g.process_section_template = process_section_template

    async def main():
        asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(2))
        return await asyncio.wait_for(g.create_business_plan(SUMMARY, str(env.out)), 60)

    result = run(main())
    assert result["success"] is True and inside["peak"] == 8
    for section, subs in templates.items():
        for sub in subs if section != "_metadata" else ():
            assert result["sections"][section][sub]["content"] == sub + " 본문"


def test_cancelling_the_job_cancels_its_runs(env):
    g = env.make(delay=30)
    runner = g._process_section_with_context

    async def main():
        task = asyncio.ensure_future(g.create_business_plan(SUMMARY, str(env.out)))
        while len(runner.calls) < 3:
            await asyncio.sleep(0.01)
        task.cancel()
        return await asyncio.wait_for(task, 30)

    result = run(main())
    assert result == {"success": False, "error": "파일 생성에 실패했습니다."}
    assert runner.active == 0 and len(runner.calls) == 3
    assert g.documents == []
