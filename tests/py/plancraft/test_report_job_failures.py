"""What a report job says when its model fails: the record names the failed
subsections, a job that wrote none ends in its failure form, no closing
line calls failed work done, and the cache report of a rerun says only
what the job does with the cache."""
import os
import re

import pytest

from plancraft.job_doubles import SUMMARY, TEMPLATES, Analyses, run
from plancraft.test_report_job_generation import Runner, env  # noqa: F401

ALL = [(section, sub) for section, subs in TEMPLATES.items() if section not in ("name", "_metadata")
       for sub in subs]


def failed_entries(names, error="[섹션 생성 실패: timeout]"):
    return [{"section": s, "subsection": sub, "error": error} for s, sub in names]


@pytest.mark.parametrize("fail", [[("2. 시장", "2.2 고객")], ALL[:4]])
def test_a_job_past_failed_subsections_names_them(env, capsys, fail):  # noqa: F811
    g = env.make(fail=fail, real_writer=False)
    result = run(g.create_business_plan(SUMMARY, str(env.out)))
    assert result["success"] is True and result["status"] == "completed"
    assert list(result)[:8] == ["success", "file_path", "format", "status", "sections", "cache_dir", "project_hash",
                                "statistics"]
    assert result["failed_subsections"] == failed_entries(fail)
    assert len(g._process_section_with_context.calls) == len(ALL)
    out = capsys.readouterr().out
    assert "✅ 모든 섹션 생성 완료" not in out and "✅ 문서 저장 완료" not in out
    names = ", ".join(s + "/" + sub for s, sub in fail)
    assert "\n⚠️ 하위섹션 %d개 생성 실패: %s\n" % (len(fail), names) in out
    assert re.search(r"\n⚠️ 불완전한 문서 저장 \(스마트팜_\d{8}_\d{6}\.pdf, 하위섹션 %d개 누락\)\n" % len(fail), out)


def test_a_job_that_wrote_no_subsection_ends_in_its_failure_form(env, capsys):  # noqa: F811
    g = env.make(fail=ALL, real_writer=False)
    result = run(g.create_business_plan(SUMMARY, str(env.out)))
    assert result == {"success": False, "error": "파일 생성에 실패했습니다.",
                      "failed_subsections": failed_entries(ALL)}
    assert g.documents == [] and not [n for n in os.listdir(env.out) if n.endswith(".pdf")]
    out = capsys.readouterr().out
    assert "완료" not in out.split("📝 섹션 생성 시작...")[1]
    errors = [m for lv, m in env.log.lines if lv == "error"]
    assert "오류 발생: 생성된 하위섹션이 없습니다 (5개 모두 실패)" in errors


def test_a_whole_job_adds_nothing_to_its_record(env, capsys):  # noqa: F811
    g = env.make(real_writer=False)
    result = run(g.create_business_plan(SUMMARY, str(env.out)))
    assert result["success"] is True and "failed_subsections" not in result
    out = capsys.readouterr().out
    assert "\n✅ 모든 섹션 생성 완료\n" in out and "✅ 문서 저장 완료: " in out


@pytest.mark.parametrize("business, competitors, line", [
    ({"product_name": "", "error": "사업 정보 분석 실패: 연결 거부"}, None, "⚠️ 사업 정보 분석 실패: 연결 거부"),
    (None, {"competitors": [], "error": "경쟁사 분석 실패: 연결 거부"}, "⚠️ 경쟁사 분석 실패: 연결 거부"),
])
def test_a_failed_analysis_is_not_announced_as_done(env, plancraft, capsys, business, competitors, line):  # noqa: F811
    g = env.make(real_writer=False)
    a = Analyses(business=business, competitors=competitors)
    g.analyze_business_info = a.analyze_business_info
    g.analyze_competitors = a.analyze_competitors
    assert run(g.create_business_plan(SUMMARY, str(env.out)))["success"] is True
    out = capsys.readouterr().out
    warnings = [m for lv, m in env.log.lines if lv == "warning"]
    if business:
        assert line in warnings and "✅ 기본 정보 분석 완료" not in [m for lv, m in env.log.lines]
    else:
        assert line in out and "✅ 경쟁사 분석 완료" not in out


class Interrupting(Runner):
    """Stops the job with KeyboardInterrupt when the `at`-th subsection starts."""

    def __init__(self, plancraft, at):
        super().__init__(plancraft)
        self.at = at

    async def __call__(self, *args):
        if len(self.calls) == self.at:
            raise KeyboardInterrupt
        return await super().__call__(*args)


def test_a_rerun_after_an_interrupted_sequential_run_says_what_it_regenerates(env, plancraft, capsys):  # noqa: F811
    g = env.make(real_writer=False)
    g._process_section_with_context = Interrupting(plancraft, at=2)
    with pytest.raises(KeyboardInterrupt):
        run(g.create_business_plan(SUMMARY, str(env.out)))
    capsys.readouterr()

    g = env.make(real_writer=False)
    assert run(g.create_business_plan(SUMMARY, str(env.out)))["success"] is True
    assert len(g._process_section_with_context.calls) == 5
    out = capsys.readouterr().out
    generation = out.split("📝 섹션 생성 시작...")[1].split("📑")[0]
    assert generation == "\n  └ 새로운 섹션 데이터 생성 (캐시된 하위섹션 2개도 새로 생성)\n\n"


def test_a_parallel_rerun_names_only_the_sections_it_takes_from_the_cache(env, monkeypatch, capsys):  # noqa: F811
    g = env.make(real_writer=False)
    assert run(g.create_business_plan(SUMMARY, str(env.out)))["success"] is True
    capsys.readouterr()
    monkeypatch.setenv("ENABLE_PARALLEL_PROCESSING", "true")
    g = env.make(real_writer=False)
    assert run(g.create_business_plan(SUMMARY, str(env.out)))["success"] is True
    out = capsys.readouterr().out
    taken = [(c[0], c[1]) for c in g._process_section_with_context.calls]
    # The two sections read nothing of each other: one group, both from the cache.
    assert taken == []
    assert "  ├ 캐시된 섹션 데이터 로드됨: 2개 섹션\n  │  └ 1. 개요: 2개 하위섹션\n  │  └ 2. 시장: 3개 하위섹션\n" in out
