"""The README's report command as a user types it: set-up, the loopback
model and search servers on their fixed ports, one business plan written to a
PDF whose path is printed last; the PDF opened and read back."""
import os
import subprocess

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
TITLES = ["사업 개요", "사업 소개", "핵심 역량", "시장 분석", "시장 규모 및 성장률", "경쟁 현황", "사업 전략",
          "마케팅 전략", "추진 일정", "재무 계획", "매출 계획", "자금 조달 계획"]


def command(home, *args, **settings):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "DOCUMENT_LLM_URL", "RAG_SERVER_PORT", "WEB_SEARCH_PORT",
                        "ENABLE_PARALLEL_PROCESSING", "MAX_CONCURRENT_SECTIONS")}
    env["HOME"] = str(home)
    env.update(settings)
    return subprocess.run([os.path.join(ROOT, "scripts", "report"), *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=900)


@pytest.mark.parametrize("settings", [{}, {"ENABLE_PARALLEL_PROCESSING": "true"}])
def test_a_business_plan_from_a_project_name(tmp_path, settings):
    run = command(tmp_path, "그린팜 매니저", **settings)
    assert run.returncode == 0, run.stderr[-3000:]
    path = run.stdout.splitlines()[-1]
    assert path.startswith(str(tmp_path / ".morvo" / "reports" / "그린팜_매니저" / "그린팜_매니저_"))
    assert path.endswith(".pdf") and os.path.getsize(path) > 0
    info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
    pages = int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))
    assert pages >= 6
    text = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, check=True).stdout
    flat = " ".join(text.split())
    for title in TITLES:
        assert title in flat, title
    # The canned texts and figures read as a report about the named project.
    assert "그린팜 매니저 서비스는" in flat and "국내 스마트팜 시장은 2026년 약 1조 2천억 원" in flat
    assert "공급 농가(곳)" in flat
    if settings:
        assert "그룹 2 처리 시작: 재무 계획, 사업 전략" in run.stderr


def test_usage(tmp_path):
    for args in ([], ["a", "b"], ["a", "--format"], ["a", "--kind", "pdf"]):
        run = command(tmp_path, *args)
        assert run.returncode == 1 and "usage: scripts/report" in run.stderr, args
