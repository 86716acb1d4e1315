"""ZodOvizContentGenerator: construction against loopback services, setters, job ids, the Ctrl+C report."""
import hashlib
import logging
import os
import re
import signal
import socket
import time

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def services(monkeypatch, tmp_path):
    from report_services import RagServiceStandIn
    service = RagServiceStandIn().start()
    port = str(service.port)
    monkeypatch.setenv("RAG_SERVER_PORT", port)
    monkeypatch.setenv("WEB_SEARCH_PORT", port)
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=\n")
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(deployment))
    previous = signal.getsignal(signal.SIGINT)
    yield service
    signal.signal(signal.SIGINT, previous)
    service.stop()


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return str(port)


def test_defaults_and_probes(plancraft, services, temp_home):
    g = plancraft.ZodOvizContentGenerator()
    assert g.output_format == "pdf" and g.secondary_doc is None and g.logger is logging.getLogger("plancraft_default")
    for name in ("user_provider", "user_model", "user_id", "job_id", "project_hash", "timestamp", "rag"):
        assert getattr(g, name) is None, name
    assert (g.total_sections, g.completed_sections) == (0, 0)
    assert g.base_cache_dir == str(temp_home / ".morvo" / "cache" / "report")
    assert g.external_rag_client.base_url == "http://127.0.0.1:%d" % services.port
    assert g.external_rag_client.is_available is True and g.external_web_client.is_available is True
    assert [path for _, path, _ in services.requests] == ["/health", "/health"]
    assert isinstance(g.web, plancraft.WebSearchService)
    assert os.path.isdir(temp_home / ".morvo" / "cache" / "web_search")
    assert g._get_ai_params() == {"provider": None, "model": None}
    assert signal.getsignal(signal.SIGINT) == g.signal_handler


@pytest.mark.parametrize("setup,available,line", [
    ("500", False, "⚠️ RAG 서비스 (5600포트) 응답 불량"),
    ("closed", False, "⚠️ RAG 서비스 (5600포트) 연결 실패: "),
    ("slow", False, "⚠️ RAG 서비스 (5600포트) 연결 실패: "),
    ("drop", False, "⚠️ RAG 서비스 (5600포트) 연결 실패: "),
    ("200", True, "✅ RAG 서비스 (5600포트) 연결 확인됨"),
])
def test_probe_outcomes(plancraft, services, monkeypatch, setup, available, line):
    if setup == "500":
        services.fail_status = 500
    elif setup == "closed":
        monkeypatch.setenv("RAG_SERVER_PORT", closed_port())
    elif setup == "slow":
        services.delay = 30.0
    elif setup == "drop":
        services.drop = True
    log = Lines()
    started = time.monotonic()
    client = plancraft.RAGServiceClient(logger=log)
    assert time.monotonic() - started < 15.0  # the 2-second time-out, not the 30-second answer
    assert client.is_available is available
    assert log.lines[-1][1].startswith(line)
    assert client._handle_request_error("RAG 검색", 503, "boom") == []
    assert log.lines[-2:] == [("error", "RAG 검색 실패: HTTP 503"), ("error", "RAG 검색 실패: boom")]


def test_setters(plancraft, services, temp_home):
    log = Lines()
    g = plancraft.ZodOvizContentGenerator("hwpx", log, "openai", "gpt-4", True)
    assert type(g.secondary_doc).__name__ == "PDFDocument" and g._get_ai_params() == {"provider": "openai",
                                                                                       "model": "gpt-4"}
    root = temp_home / ".morvo" / "cache" / "report"
    log.lines.clear()
    g.set_user_id("")
    assert g.user_id == "" and g.base_cache_dir == str(root) and log.lines == []
    g.set_user_id("u1")
    g.set_user_id("u2")
    assert g.base_cache_dir == str(root / "u2") and os.path.isdir(root / "u2")
    assert log.lines[-1] == ("debug", "사용자별 캐시 디렉토리 설정: " + str(root / "u2"))
    for bad in ("a/b", ".", "..", "a\\b", "a\0b"):
        with pytest.raises(ValueError):
            g.set_user_id(bad)
        assert g.user_id == "u2" and g.base_cache_dir == str(root / "u2")
    with pytest.raises(TypeError):
        g.set_user_id(None)
    log.lines.clear()
    marker = object()
    g.set_external_clients(rag_client=marker)
    assert g.external_rag_client is marker and g.external_web_client is None
    assert log.lines == [("info", "✅ 외부 RAG 클라이언트 설정됨")]
    log.lines.clear()
    g.set_external_clients()
    assert g.external_rag_client is None and log.lines == []


def test_job_ids(plancraft, services):
    g = plancraft.ZodOvizContentGenerator()
    digest = hashlib.md5("사업 요약".encode("utf-8")).hexdigest()[:8]
    job = g._generate_job_id("사업 요약")
    assert re.fullmatch(digest + r"_\d{8}_\d{6}", job) and len(job) == 24
    assert (g.project_hash, g.job_id) == (digest, job) and job.endswith(g.timestamp)
    assert g._generate_job_id("사업 요약", "")[:8] == digest
    assert g._generate_job_id("x", project_hash="my-long-project-hash").startswith("my-long-project-hash_")
    for bad in ("../x", "a/b", ".."):
        with pytest.raises(ValueError):
            g._generate_job_id("x", bad)
        assert g.project_hash == "my-long-project-hash"


SIGINT_CHILD = """
import os, signal, time, utils
os.environ["PLANCRAFT_DEPLOYMENT_CONF"] = os.devnull
import services.report.plancraft as p
first = p.ZodOvizContentGenerator()
g = p.ZodOvizContentGenerator()
g.total_sections, g.completed_sections = 8, 3
g._start_time = time.time() - 125.04
g.usage_tracker.usage_data.update(api_calls=7, total_tokens=1234567, total_cost=0.4567)
g.usage_tracker.exchange_rate = 1300.0
import logging, sys
h = logging.StreamHandler(sys.stdout)
logging.getLogger("plancraft_default").addHandler(h)
logging.getLogger("plancraft_default").setLevel(logging.INFO)
g.signal_handler(signal.SIGTERM, None)
print("still running")
os.kill(os.getpid(), signal.SIGINT)
time.sleep(5)
print("not reached")
"""


def test_interrupt_report(plancraft_child):
    proc = plancraft_child(SIGINT_CHILD, check=False, env={"RAG_SERVER_PORT": closed_port(),
                                                          "WEB_SEARCH_PORT": closed_port()})
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    out = proc.stdout
    assert "still running" in out and "not reached" not in out
    tail = out[out.index("⚠️ Ctrl+C가 감지되었습니다"):].splitlines()
    assert tail == [
        "⚠️ Ctrl+C가 감지되었습니다. 작업을 안전하게 중단합니다...",
        "사용자가 Ctrl+C로 작업 중단을 요청했습니다",
        "",
        "=== 작업 중단 시점의 통계 ===",
        "진행률: 37.5%",
        "소요 시간: 125.0초",
        "AI 호출 횟수: 7회",
        "총 토큰 사용량: 1,234,567개",
        "총 비용: USD $0.46",
        "       KRW ₩594",
        "===============================",
    ]
