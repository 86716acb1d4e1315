"""ZodOvizDocument.call_ai_api: provider and model choice, the request, usage and the answer."""
import asyncio
import threading
import time

import pytest

from plancraft.gateway_doubles import bare_generator, call, two_calls_while_ticking


class Client:
    """`gate`: an Event or Barrier each request waits at (at most 30 s) before
    its `delay`; `inside` holds the (start, end) times of the requests answered."""

    def __init__(self, answer="답변", fail=None, delay=0.0):
        self.answer, self.fail, self.delay = answer, fail, delay
        self.calls = []
        self.inside = []
        self.gate = None
        self.lock = threading.Lock()

    def generate(self, **kwargs):
        start = time.monotonic()
        with self.lock:
            self.calls.append(kwargs)
        if self.gate is not None:
            self.gate.wait(30)
        if self.delay:
            time.sleep(self.delay)
        with self.lock:
            self.inside.append((start, time.monotonic()))
        if self.fail:
            raise self.fail
        return self.answer


class Logger:
    def __getattr__(self, level):
        return lambda text: None


@pytest.fixture
def gen(plancraft, monkeypatch):
    return bare_generator(plancraft, monkeypatch, Client(), Logger())


@pytest.mark.parametrize("config,user,kwargs,provider,model", [
    ({}, (None, None), {}, "openai", "gpt-4o-mini"),
    ({"USE_LLM": "ollama"}, (None, None), {}, "ollama", "pelduran:latest"),
    ({"USE_LLM": "ollama", "OLLAMA_MODEL": "m1"}, (None, None), {}, "ollama", "m1"),
    ({"USE_LLM": "anthropic"}, (None, None), {}, "anthropic", "gpt-4o-mini"),
    ({}, (None, None), {"provider": "Ollama"}, "Ollama", "gpt-4o-mini"),
    ({"USE_LLM": "vllm"}, (None, None), {"provider": ""}, "vllm", "gpt-4o-mini"),
    ({"USE_LLM": ""}, (None, None), {}, "", "gpt-4o-mini"),
    ({}, (None, None), {"model": ""}, "openai", ""),
    ({}, ("vllm", "um"), {"provider": "ollama"}, "ollama", "um"),
    ({"OPENAI_MODEL": ""}, ("", ""), {}, "openai", ""),
])
def test_provider_and_model(gen, config, user, kwargs, provider, model):
    gen.config.update(config)
    gen.user_provider, gen.user_model = user
    assert call(gen, "a b c", **kwargs) == "답변"
    sent = gen.document_llm_client.calls[0]
    assert (sent["provider"], sent["model"]) == (provider, model)
    assert gen.usage_tracker.calls[0]["model"] == model


def test_request_and_modes(gen):
    assert call(gen, "질문") == "답변"
    sent = gen.document_llm_client.calls[0]
    assert list(sent) == ["prompt", "require_json", "json_schema", "system_message", "max_retries", "provider",
                          "model", "temperature", "max_tokens", "metadata"]
    assert sent["json_schema"] is None and sent["system_message"] == "" and sent["max_retries"] == 3
    assert (sent["temperature"], sent["max_tokens"]) == (0.7, 8000)
    assert sent["metadata"] == {"request_type": "report_generation", "job_id": None, "username": None,
                                "source": "document"}
    gen.user_id, gen.job_id = "kim", "job-1"
    gen.document_llm_client.answer = '설명 {"a": 1}'
    assert call(gen, "질문", require_json=True) == {"a": 1}
    sent = gen.document_llm_client.calls[1]
    assert (sent["temperature"], sent["max_tokens"]) == (0.3, 4000)
    assert list(sent["metadata"].items()) == [("request_type", "report_generation"), ("job_id", "job-1"),
                                              ("username", "kim"), ("source", "document")]


@pytest.mark.parametrize("prompt,answer,mode_json,expected_tokens", [
    ("a  b  c\n", "x", False, (3, 1)),
    ("w " * 7, "w " * 10, False, (9, 13)),
    ("", "", False, (0, 0)),
    ("p", {"a": 1, "b": "가"}, False, (1, 5)),
    ("p", None, False, (1, 1)),
])
def test_token_counts(gen, prompt, answer, mode_json, expected_tokens):
    gen.document_llm_client.answer = answer
    got = call(gen, prompt, require_json=mode_json, system_message="긴 " * 500)
    assert got == answer
    t = gen.usage_tracker.calls[0]
    assert (t["prompt_tokens"], t["completion_tokens"]) == expected_tokens


def test_map_and_absent_answers_in_json_mode(gen):
    gen.document_llm_client.answer = {"a": 1, "b": "가"}
    assert call(gen, "p", require_json=True) == {"a": 1, "b": "가"}
    gen.document_llm_client.answer = None
    with pytest.raises(TypeError):
        call(gen, "p", require_json=True)
    assert len(gen.usage_tracker.calls) == 2


def test_section_config_prompt(gen, plancraft):
    cfg = plancraft.SectionConfig.from_template(title="t", template_data="섹션 지침 본문")
    call(gen, cfg)
    assert gen.document_llm_client.calls[0]["prompt"] == "섹션 지침 본문"
    call(gen, None)
    assert gen.document_llm_client.calls[1]["prompt"] == ""


def test_failures(gen):
    gen.document_llm_client.fail = RuntimeError("서버 오류")
    with pytest.raises(RuntimeError, match="서버 오류"):
        call(gen, "p")
    assert gen.usage_tracker.calls == []
    gen.document_llm_client.fail = None
    gen.document_llm_client.answer = "JSON 아님"
    with pytest.raises(ValueError, match="^JSON 응답 처리 실패: "):
        call(gen, "p", require_json=True)
    assert len(gen.usage_tracker.calls) == 1
    for kwargs, name in (({"system_message": None}, "system_message"), ({"max_retries": "3"}, "max_retries"),
                         ({"provider": 1}, "provider"), ({"model": b"m"}, "model")):
        with pytest.raises(TypeError, match=name):
            gen.call_ai_api("p", **kwargs)
    assert len(gen.document_llm_client.calls) == 2


def test_calls_overlap_off_the_loop(gen):
    client = gen.document_llm_client
    client.delay = 0.5
    # Each request waits until both are in: calls made one after the other
    # would each wait out the barrier's 30 s and fail.
    client.gate = threading.Barrier(2)
    answers, _, ticks = two_calls_while_ticking(gen)
    assert answers == ["답변", "답변"] and len(gen.usage_tracker.calls) == 2
    # The loop kept ticking while both requests were out; one held on the
    # loop's thread would have stopped it for the whole time.
    both_out = (max(start for start, _ in client.inside), min(end for _, end in client.inside))
    assert sum(both_out[0] <= t <= both_out[1] for t in ticks) >= 3, (both_out, ticks)


def test_cancel_is_prompt_and_later_calls_work(gen):
    client = gen.document_llm_client
    client.gate = threading.Event()

    async def main():
        task = asyncio.create_task(gen.call_ai_api("a"))
        while not client.calls:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The cancelled call did not wait for its request, still held.
        still_out = client.inside == []
        client.gate.set()
        return still_out, await gen.call_ai_api("b")
    still_out, answer = asyncio.run(main())
    assert still_out and answer == "답변"


@pytest.mark.parametrize("prompt,answer,tokens", [
    ("a \ud800 b", "답변", (3, 1)),
    ("질문", "x \udc00y", (1, 2)),
    ("질문", {"k": "\ud800"}, (1, 2)),
])
def test_lone_surrogates_pass_through_and_are_counted(gen, prompt, answer, tokens):
    gen.document_llm_client.answer = answer
    assert call(gen, prompt) == answer
    assert gen.document_llm_client.calls[0]["prompt"] == prompt
    counted = gen.usage_tracker.calls[0]
    assert (counted["prompt_tokens"], counted["completion_tokens"]) == tokens


def _interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["client", "tracker", "parser"])
def test_an_interrupt_from_the_object_passes_through(gen, where):
    gen.document_llm_client.answer = '{"a": 1}'
    if where == "client":
        gen.document_llm_client.generate = _interrupt
    elif where == "tracker":
        gen.usage_tracker.track_usage = _interrupt
    else:
        gen._process_json_response = _interrupt
    with pytest.raises(KeyboardInterrupt):
        call(gen, "p", require_json=True)
    assert len(gen.usage_tracker.calls) == (1 if where == "parser" else 0)
