"""UsageTracker: configuration reader, price table, exchange rate, counting and the report rows."""
import io
import json
import os
import socket
import threading

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def conf(temp_home):
    path = temp_home / ".morvo" / "morvo.conf"
    path.parent.mkdir(parents=True, exist_ok=True)

    def write(text):
        path.write_text(text, encoding="utf-8")
    return write


@pytest.fixture
def no_rate_service(monkeypatch, tmp_path):
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=\n")
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(deployment))
    return deployment


def make(plancraft, **kwargs):
    return plancraft.UsageTracker(Lines(), **kwargs)


@pytest.mark.parametrize("text,expected", [
    ("export A=b=c\n", {"A": "b=c"}),
    ("export A=export b\n", {"A": "b"}),
    ("   export MORVO_PATH = '/opt/x'  \n", {"MORVO_PATH": "/opt/x"}),
    ("export Q=\"'inner'\"\nexport R='\"inner\"'\n", {"Q": "inner", "R": "\"inner\""}),
    ("# export X=1\nEXPORT Y=2\nexport\tZ=3\nexport A=1\nexport A=2\n", {"A": "2"}),
    ("export A=1\r\nexport B=2\rexport C=3\n", {"A": "1", "B": "2", "C": "3"}),
    ("export A=1\nexport NOEQUALS\n", {}),
])
def test_config_reader(plancraft, conf, no_rate_service, text, expected):
    conf(text)
    tracker = make(plancraft)
    assert tracker._load_config() == expected


def test_missing_configuration_logs_twice_and_uses_the_module_folder(plancraft, no_rate_service):
    tracker = make(plancraft)
    errors = [m for level, m in tracker.logger.lines if level == "error"]
    assert len([e for e in errors if e.startswith("설정 파일 로드 실패: ")]) == 2
    expected = os.path.join(os.path.abspath(plancraft.current_dir), "..", "..", "pages", "price.json")
    assert ("debug", "가격 정보 파일 경로: " + expected) in tracker.logger.lines
    assert tracker.exchange_rate == 1300.0 and isinstance(tracker.exchange_rate, float)


def test_price_file_cases(plancraft, conf, no_rate_service, tmp_path):
    (tmp_path / "pages").mkdir()
    conf("export MORVO_PATH=%s\n" % tmp_path)
    (tmp_path / "pages" / "price.json").write_text("{}")
    assert make(plancraft).price_data == {}
    (tmp_path / "pages" / "price.json").write_text("{bad")
    tracker = make(plancraft)
    assert tracker.price_data == {"openai": {"gpt-4": {"prompt": 0.03, "completion": 0.06},
                                             "gpt-4-mini": {"prompt": 0.01, "completion": 0.03}}}
    assert any(m.startswith("가격 정보 로드 실패: ") for level, m in tracker.logger.lines if level == "error")


@pytest.fixture
def rate_server(monkeypatch, tmp_path):
    from report_services import ExchangeRateService
    service = ExchangeRateService().start()
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=%s\n" % service.url)
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(deployment))
    yield service
    service.stop()


def test_rate_table(plancraft, conf, rate_server):
    conf("export EXCHANGE_RATE_USD_KRW=1385.5\n")
    assert make(plancraft).exchange_rate == 1385.5 and rate_server.requests == []
    conf("export EXCHANGE_RATE_USD_KRW=1,300\n")
    tracker = make(plancraft)
    assert tracker.exchange_rate == 1300.0 and rate_server.requests == []
    assert [m for level, m in tracker.logger.lines if level == "error"] == [
        "환율 정보 조회 실패: could not convert string to float: '1,300'"]
    conf("export OTHER=1\n")
    cases = [
        (dict(rates={"KRW": 1412.25}), 1412.25),
        (dict(rates={"KRW": "1399.5"}), 1399.5),
        (dict(rates={"USD": 1}), 1300.0),
        (dict(rates={"KRW": "1,400"}), 1300.0),
        (dict(fail_status=500), 1300.0),
        (dict(malformed=True), 1300.0),
        (dict(drop=True), 1300.0),
    ]
    for switches, rate in cases:
        rate_server.rates, rate_server.fail_status, rate_server.malformed, rate_server.drop = {"KRW": 1}, None, False, False
        for k, v in switches.items():
            setattr(rate_server, k, v)
        tracker = make(plancraft)
        assert tracker.exchange_rate == rate, switches
        assert not [m for level, m in tracker.logger.lines if level == "error"]
    assert rate_server.requests[-1][:2] == ("GET", "/v4/latest/USD")


def test_rate_service_redirect_is_followed(plancraft, conf, rate_server, monkeypatch, tmp_path):
    from loopback import LoopbackService
    target = rate_server.url + "/v4/latest/USD"
    rate_server.rates = {"KRW": 1421.0}
    with LoopbackService({("GET", "/v4/latest/USD"): lambda *a: (302, b"", {"Location": target})}) as moved:
        (tmp_path / "deployment.conf").write_text("EXCHANGE_RATE_SERVICE_URL=%s\n" % moved.url)
        assert make(plancraft).exchange_rate == 1421.0


def test_closed_port_gives_the_fallback(plancraft, monkeypatch, tmp_path):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=http://127.0.0.1:%d\n" % port)
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(deployment))
    assert make(plancraft).exchange_rate == 1300.0


@pytest.fixture
def tracker(plancraft, no_rate_service):
    t = make(plancraft)
    t.price_data = {"openai": {"gpt-4": {"prompt": 0.03, "completion": 0.06}, "nocomp": {"prompt": 0.01}},
                    "ollama": {"m": {"prompt": 1, "completion": 1}}}
    t.exchange_rate = 1300.0
    t.logger.lines.clear()
    return t


def test_cost_and_the_worked_example(tracker):
    assert tracker.calculate_cost("openai", "gpt-4", 1500, 500) == pytest.approx(0.075)
    assert tracker.calculate_cost("OLLAMA", "m", 1000, 1000) == 0.0 and tracker.logger.lines == []
    assert tracker.calculate_cost("OpenAI", "gpt-4", 1, 1) == 0.0
    assert tracker.calculate_cost("openai", "nope", 1, 1) == 0.0
    assert tracker.calculate_cost("openai", "nocomp", 1, 1) == 0.0
    assert [m for _, m in tracker.logger.lines] == [
        "제공자 'OpenAI'에 대한 가격 정보가 없습니다.", "모델 'nope'에 대한 가격 정보가 없습니다.",
        "비용 계산 중 오류 발생: 'completion'"]
    tracker.logger.lines.clear()
    tracker.track_usage(provider="openai", model="gpt-4", prompt_tokens=1500, completion_tokens=500)
    stats = tracker.get_usage_stats()
    assert list(stats) == ["total_tokens", "prompt_tokens", "completion_tokens", "api_calls", "total_cost",
                           "usage_by_model", "total_cost_krw", "exchange_rate"]
    assert stats["total_tokens"] == 2000 and stats["total_cost_krw"] == pytest.approx(97.5)
    assert list(stats["usage_by_model"]["openai/gpt-4"]) == ["prompt_tokens", "completion_tokens", "total_tokens",
                                                             "api_calls", "cost", "cost_krw"]
    assert "cost_krw" not in tracker.usage_data["usage_by_model"]["openai/gpt-4"]
    tracker.usage_data["total_cost"] = 0.075
    tracker.usage_data["usage_by_model"]["openai/gpt-4"]["cost"] = 0.075
    tracker.print_current_stats()
    assert [m for _, m in tracker.logger.lines] == [
        "\n=== 현재까지 사용량 통계 ===", "AI 호출 횟수: 1회", "총 토큰 사용량: 2000개", "- 프롬프트 토큰: 1500개",
        "- 응답 토큰: 500개", "", "모델별 사용량:", "  openai/gpt-4:", "    호출 횟수: 1회", "    총 토큰: 2000개",
        "    비용: $0.0750 (₩98)", "", "총 비용: $0.0750 (₩97)", "적용 환율: $1 = ₩1300.00",
        "========================\n"]


def test_counting_order_and_empty_table(tracker):
    for provider in ("openai", "OpenAI", "openai"):
        tracker.track_usage(provider, "gpt-4", 10, 0)
    stats = tracker.get_usage_stats()
    assert list(stats["usage_by_model"]) == ["openai/gpt-4", "OpenAI/gpt-4"]
    assert stats["api_calls"] == 3 and stats["usage_by_model"]["openai/gpt-4"]["api_calls"] == 2
    tracker.logger.lines.clear()
    tracker.print_current_stats("테스트")
    keys = [m for _, m in tracker.logger.lines if m.startswith("  ") and m.endswith(":")]
    assert keys == ["  OpenAI/gpt-4:", "  openai/gpt-4:"]
    tracker.price_data = {}
    tracker.logger.lines.clear()
    tracker.track_usage("ollama", "m", 0, 0)
    assert tracker.logger.lines == [("warning", "가격 정보가 로드되지 않았습니다.")]
    assert tracker.usage_data["api_calls"] == 4


def test_fresh_tracker_report_and_fallback(tracker, capsys):
    tracker.print_current_stats()
    lines = [m for _, m in tracker.logger.lines]
    assert "모델별 사용량:" not in lines and lines[5:7] == ["", ""] and lines[7] == "총 비용: $0.0000 (₩0)"
    tracker.exchange_rate = "bad"
    stats = tracker.get_usage_stats()
    assert list(stats) == ["total_tokens", "prompt_tokens", "completion_tokens", "api_calls", "total_cost",
                           "total_cost_krw", "exchange_rate", "usage_by_model"]
    assert stats["exchange_rate"] == "bad"


def test_argument_types(tracker):
    for call in (lambda: tracker.track_usage("openai", "gpt-4", True, 1),
                 lambda: tracker.track_usage("openai", None, 1, 1),
                 lambda: tracker.calculate_cost(b"openai", "gpt-4", 1, 1),
                 lambda: tracker.print_current_stats(None)):
        with pytest.raises(TypeError):
            call()


def test_threads_keep_exact_totals(tracker):
    def work():
        for _ in range(500):
            tracker.track_usage("openai", "gpt-4", 3, 2)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stats = tracker.get_usage_stats()
    assert stats["api_calls"] == 4000 and stats["total_tokens"] == 20000
    assert stats["usage_by_model"]["openai/gpt-4"]["api_calls"] == 4000
    assert stats["total_cost"] == pytest.approx(4000 * (0.003 * 0.03 + 0.002 * 0.06))
