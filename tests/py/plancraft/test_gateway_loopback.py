"""call_ai_api through the host's client stand-in against the loopback model server."""
import json

import pytest
from fake_llm import FakeLLM

import document_llm_client
from plancraft.gateway_doubles import bare_generator, call, two_calls_while_ticking


class Logger:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda text: self.lines.append((level, text))


@pytest.fixture
def server():
    with FakeLLM() as s:
        yield s


@pytest.fixture
def gen(plancraft, monkeypatch, server):
    client = document_llm_client.DocumentLLMClient()
    client.base_url = server.url
    # Generous: an answer from the loopback server may be slow on a busy machine.
    client.timeout = 10
    return bare_generator(plancraft, monkeypatch, client, Logger())


def test_openai_and_ollama_requests(gen, server):
    server.push("첫 답변")
    assert call(gen, "질문 하나", system_message="시스템") == "첫 답변"
    method, path, body = server.requests[-1]
    sent = json.loads(body)
    assert path == "/v1/chat/completions"
    assert sent["model"] == "gpt-4o-mini" and sent["messages"][0] == {"role": "system", "content": "시스템"}
    assert (sent["temperature"], sent["max_tokens"]) == (0.7, 8000)

    gen.config["USE_LLM"] = "ollama"
    server.rules = [("제목", '{"title": "A"}')]
    assert call(gen, "제목을 주세요", require_json=True) == {"title": "A"}
    method, path, body = server.requests[-1]
    sent = json.loads(body)
    assert path == "/api/generate" and sent["model"] == "pelduran:latest" and sent["format"] == "json"
    assert gen.usage_tracker.calls[-1] == {"provider": "ollama", "model": "pelduran:latest", "prompt_tokens": 2,
                                           "completion_tokens": 2}


def test_map_answers(gen, server):
    gen.document_llm_client.return_maps = True
    server.push('{"a": 1, "b": "가"}', '{"a": 1, "b": "가"}')
    assert call(gen, "p") == {"a": 1, "b": "가"}
    assert call(gen, "p", require_json=True) == {"a": 1, "b": "가"}
    assert [c["completion_tokens"] for c in gen.usage_tracker.calls] == [5, 5]


@pytest.mark.parametrize("switch", ["fail_status", "delay", "drop"])
def test_failing_server_counts_nothing(gen, server, switch):
    setattr(server, switch, {"fail_status": 500, "delay": 1.0, "drop": True}[switch])
    gen.document_llm_client.timeout = 0.5  # below the delay: every attempt times out
    with pytest.raises(RuntimeError, match="3 attempts"):
        call(gen, "p")
    assert gen.usage_tracker.calls == []
    assert len(server.requests) == 3


@pytest.mark.parametrize("shape,expected", [
    ("prose", {"title": "A"}),
    ("fenced", {"title": "A"}),
    ("truncated", None),
    ("empty", None),
    ("deep", None),
])
def test_malformed_outputs(gen, server, shape, expected):
    server.shape = shape
    server.push('{"title": "A"}')
    if expected is None:
        with pytest.raises(ValueError, match="^JSON 응답 처리 실패: "):
            call(gen, "p", require_json=True)
    else:
        assert call(gen, "p", require_json=True) == expected
    assert len(gen.usage_tracker.calls) == 1


def test_two_slow_calls_overlap_while_the_loop_ticks(gen, server):
    # No reply leaves before both requests are in: calls made one after the
    # other would time out instead.
    server.hold_replies(2)
    server.delay = 1.0
    answers, _, ticks = two_calls_while_ticking(gen)
    worst_gap = max(b - a for a, b in zip(ticks, ticks[1:]))
    assert answers == ["모의 답변입니다."] * 2 and server.arrived == 2
    # A reply awaited on the loop's thread would stall it for the whole delay.
    assert worst_gap < server.delay / 2, worst_gap
