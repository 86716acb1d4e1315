"""_process_section_with_context: progress reports, the context entries and the
per-run view, the error result, and parallel runs on the waiting executor."""
import asyncio
import threading
import time

import pytest

from plancraft.section_doubles import Recorder, bare_generator, run


def runner(g, *args, **kwargs):
    return run(g._process_section_with_context(*args, **kwargs))


class Reports:
    """Progress callables of three kinds, each noting its calls and thread."""

    def __init__(self):
        self.calls = []
        self.threads = []

    def note(self, *args):
        self.calls.append(args)
        self.threads.append(threading.get_ident())

    def plain(self):
        return lambda *a: self.note(*a)

    def async_def(self):
        async def cb(*a):
            await asyncio.sleep(0)
            self.note(*a)
        return cb

    def async_call(self):
        reports = self

        class Callable:
            async def __call__(self, *a):  # not a coroutine function: called, never awaited
                reports.note(*a)
        return Callable()


def frame_double(result):
    async def process_section_template(template, input_data, cache_paths):
        return result
    return process_section_template


@pytest.mark.parametrize("kind", ["plain", "async_def", "async_call"])
def test_reports_on_the_loop_thread(plancraft, kind):
    g, _ = bare_generator(plancraft)
    result = {"content": "가" * 1200, "visualization_paths": [], "chart_data": None, "flowchart_data": {}}
    g.process_section_template = frame_double(result)
    reports = Reports()
    loop_threads = []

    async def main():
        loop_threads.append(threading.get_ident())
        return await g._process_section_with_context("1. 개요", "1.1 소개", {}, {}, {"cache_dir": "x"},
                                                     getattr(reports, kind)(), 2, 40)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert asyncio.run(main()) is result
    if kind == "async_call":
        assert reports.calls == []  # the coroutine it returns is never awaited
        return
    assert reports.threads == loop_threads * 2
    started, completed = reports.calls
    assert started == ("1. 개요 - 1.1 소개 처리 중...", 40, "1. 개요_1.1 소개",
                       {"status": "started", "group_index": 2, "section_name": "1. 개요", "subsection_name": "1.1 소개"})
    assert completed[:3] == ("1. 개요 - 1.1 소개 완료", 40, "1. 개요_1.1 소개")
    assert list(completed[3]) == ["status", "group_index", "section_name", "subsection_name", "result"]
    assert completed[3]["status"] == "completed"
    assert completed[3]["result"] == {"content": "가" * 500, "has_chart": True, "has_table": False,
                                      "has_diagram": False}
    assert g.logger.lines == []


def test_callback_failing_at_start_is_ignored(plancraft):
    g, _ = bare_generator(plancraft)
    g.process_section_template = frame_double({"content": "", "visualization_paths": []})
    calls = []

    def cb(*a):
        calls.append(a)
        if len(calls) == 1:
            raise ValueError("싫어요")
    out = runner(g, "s", "ss", {}, {}, {}, cb)
    assert out == {"content": "", "visualization_paths": []}
    assert len(calls) == 2 and calls[1][3]["result"]["content"] == "" and calls[0][1] is None
    assert calls[0][3]["group_index"] is None
    assert g.logger.lines == [("warning", "progress_callback 호출 중 오류 (무시): 싫어요")]


def test_processing_failure_gives_the_marked_error_result(plancraft, capsys):
    g, _ = bare_generator(plancraft)

    async def broken(template, input_data, cache_paths):
        raise RuntimeError("고장")
    g.process_section_template = broken
    reports = Reports()
    out = runner(g, "s", "ss", {}, {}, {}, reports.plain())
    assert out == {"content": "[섹션 생성 실패: 고장]", "visualization_paths": []}
    assert isinstance(out, plancraft._SectionErrorResult)
    assert g.logger.lines == [("error", "섹션 s/ss 생성 실패: 고장")]
    assert reports.calls[1][3]["status"] == "completed"
    assert reports.calls[1][3]["result"] == {"content": "[섹션 생성 실패: 고장]", "has_chart": False,
                                              "has_table": False, "has_diagram": False}
    assert "RuntimeError" in capsys.readouterr().err


@pytest.mark.parametrize("args, param", [
    ((3, "ss"), "section_name"),
    (("s", None), "subsection_name"),
])
def test_argument_checks_before_anything(plancraft, args, param):
    g, _ = bare_generator(plancraft)
    context, calls = {"keep": 1}, []
    with pytest.raises(TypeError, match=param):
        g._process_section_with_context(*args, {}, context, {}, lambda *a: calls.append(a))
    with pytest.raises(TypeError, match="group_index"):
        g._process_section_with_context("s", "ss", {}, context, {}, None, True)
    with pytest.raises(TypeError, match="progress_value"):
        g._process_section_with_context("s", "ss", {}, context, {}, None, 1, 2.5)
    assert context == {"keep": 1} and calls == []


def test_context_entries_and_the_view(plancraft):
    g, _ = bare_generator(plancraft)
    seen = []

    async def capture(template, input_data, cache_paths):
        seen.append(input_data)
        input_data["time_info"] = "지금"
        return {"content": "x", "visualization_paths": []}
    g.process_section_template = capture
    shared = {"generated_sections": {}}
    context = {"business_info": {"product_name": "p"}, "executive_summary": "e", "generated_sections": shared,
               "user_global_prompt": "", "current_section": "old"}
    tmpl = plancraft.SectionConfig("t", "p")
    runner(g, "s", "ss", tmpl, context, {})
    view, = seen
    assert view is not context and view["generated_sections"] is shared
    assert list(view) == ["business_info", "executive_summary", "generated_sections", "user_global_prompt",
                          "current_section", "current_subsection", "template", "time_info"]
    assert context["current_section"] == "s" and context["current_subsection"] == "ss" and context["template"] is tmpl
    assert "time_info" not in context


def test_a_context_refusing_entries_fails_the_call(plancraft):
    import types
    g, _ = bare_generator(plancraft)
    calls = []
    with pytest.raises(TypeError):
        runner(g, "s", "ss", {}, types.MappingProxyType({}), {}, lambda *a: calls.append(a[0]))
    assert calls == ["s - ss 처리 중..."]


def test_two_runs_on_one_context_stay_isolated(plancraft, tmp_path):
    """Each run's section writer, SWOT and market tests, chart and table section
    names and Mermaid section type see its own subsection while the two runs
    interleave at every await; generated_sections stays the one shared map."""
    g, recs = bare_generator(plancraft, _extract_swot_data=None)
    seen = []

    async def pause():
        for _ in range(3):
            await asyncio.sleep(0.005)

    async def writer(prompt, context):
        await pause()
        seen.append(("writer", context["current_section"], context["current_subsection"], context["template"]["prompt"]))
        context["generated_sections"].setdefault(context["current_subsection"], prompt)
        return "본문 " + context["current_subsection"]

    def visual(kind):
        async def request(section_name, content, *rest):
            await pause()
            seen.append((kind, section_name, content) + rest)
            return None
        return request

    async def analyze(info):
        await pause()
        seen.append(("market",))
        return {"market_characteristics": "성장"}
    g.get_section_content = writer
    g.get_chart_data = visual("chart")
    g.get_table_data_with_schema = visual("table")
    g.get_sequence_data = visual("mermaid")
    g.analyze_target_market = analyze
    shared = {}
    context = {"business_info": {}, "generated_sections": shared}
    switches = {"requires_chart": True, "requires_table": True, "requires_flow": True}

    async def main():
        return await asyncio.gather(
            g._process_section_with_context("A", "A1 SWOT", {"prompt": "pa", **switches}, context,
                                            {"cache_dir": str(tmp_path)}),
            g._process_section_with_context("B", "B1 고객", {"prompt": "pb", "section_type": "timeline", **switches},
                                            context, {"cache_dir": str(tmp_path)}))
    a, b = run(main())
    assert a["content"] == "본문 A1 SWOT" and b["content"] == "본문 B1 고객"
    by_kind = lambda kind: sorted(x[1:] for x in seen if x[0] == kind)
    assert by_kind("writer") == [("A", "A1 SWOT", "pa"), ("B", "B1 고객", "pb"), ("B", "B1 고객", "pb")]
    assert recs["_extract_swot_data"].calls == [("본문 A1 SWOT",)]
    assert by_kind("market") == [()]
    assert by_kind("chart") == [("A", "본문 A1 SWOT"), ("B", "본문 B1 고객")]
    assert by_kind("table") == [("A", "본문 A1 SWOT", None), ("B", "본문 B1 고객", None)]
    assert by_kind("mermaid") == [("A", "본문 A1 SWOT", "default"), ("B", "본문 B1 고객", "timeline")]
    assert ("debug", "서브섹션 B1 고객의 section_type: timeline") in g.logger.lines
    assert context["generated_sections"] is shared and set(shared) == {"A1 SWOT", "B1 고객"}
    assert shared["B1 고객"] == "pb"


def test_eight_runs_do_not_starve_a_two_thread_default_executor(plancraft):
    import concurrent.futures
    g, _ = bare_generator(plancraft)
    # Each writer's blocking part waits until another is in as well: both of
    # the executor's threads must be free for the writers at once.
    pair = threading.Barrier(2)

    def blocking_part():
        pair.wait(30)
        time.sleep(0.01)

    async def writer(prompt, context):
        await asyncio.to_thread(blocking_part)
        return "본문"
    g.get_section_content = writer

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(2))
        return await asyncio.gather(*[g._process_section_with_context("s", f"ss{i}", {}, {}, {})
                                      for i in range(8)])
    results = run(main())
    assert all(r["content"] == "본문" for r in results)


def test_cancelling_one_run(plancraft):
    g, _ = bare_generator(plancraft)

    async def writer(prompt, context):
        await asyncio.sleep(30 if context["current_subsection"] == "slow" else 0.05)
        return "본문"
    g.get_section_content = writer

    async def main():
        slow = asyncio.ensure_future(g._process_section_with_context("s", "slow", {}, {}, {}))
        others = [asyncio.ensure_future(g._process_section_with_context("s", f"o{i}", {}, {}, {}))
                  for i in range(3)]
        await asyncio.sleep(0.1)
        start = time.monotonic()
        slow.cancel()
        with pytest.raises(asyncio.CancelledError):
            await slow
        waited = time.monotonic() - start
        return waited, [await o for o in others]
    waited, others = run(main())
    assert waited < 10  # not the slow writer's 30 s
    assert all(o["content"] == "본문" for o in others)


def test_cancellation_from_the_callback_passes_the_runner(plancraft):
    g, _ = bare_generator(plancraft)
    g.process_section_template = frame_double({"content": "", "visualization_paths": []})

    def cb(*a):
        raise asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        runner(g, "s", "ss", {}, {}, {}, cb)
    assert g.logger.lines == []
