"""Loopback stand-in for a language-model server.

Speaks the Ollama API (POST /api/generate, POST /api/chat, GET /api/tags) and
the OpenAI-style POST /v1/chat/completions that the "openai" and "vllm"
providers use. The answer text of a request comes from, in order: the queue
(`push(text)`), the first rule whose substring occurs in the request's prompt
or messages (`rules = [(substring, text), ...]`), then `default_answer`.
Switches, besides those of the loopback base (fail_status, delay, drop,
malformed body): `shape` rewrites the answer text as a model gone wrong would
write it: "prose" (explanations around the JSON), "fenced" (in a code fence),
"truncated" (cut in half), "empty", "deep" (nested 100,000 levels).
`next_status` answers the next request alone with that status (and an empty
JSON body). `hold_replies(count)` keeps every reply until `count` requests are
in (None: until `release()`); `wait_arrived(n)` waits until n requests came.
`hold_on = substring` keeps the reply to every request whose prompt or
messages hold it until `release()` (at most `hold_for` seconds) and sets the
event `held` once one is kept. When FAKE_LLM_STOP_HOLD names a folder (see
stand_in_hold), `stop` holds before the server stops; when FAKE_LLM_END_HOLD
does, the server's thread holds once it stopped serving, so it is still
running after `stop` returned.

    with FakeLLM() as llm:
        llm.push('{"title": "A"}')

`python3 fake_llm.py` serves on 127.0.0.1:11434 until interrupted.
"""
import collections
import json
import sys
import threading
import time

from loopback import LoopbackService
from stand_in_hold import hold

DEEP_LEVELS = 100000


def _shaped(text, shape):
    if shape == "prose":
        return "다음은 요청하신 결과입니다.\n" + text + "\n이상입니다."
    if shape == "fenced":
        return "```json\n" + text + "\n```"
    if shape == "truncated":
        return text[:len(text) // 2]
    if shape == "empty":
        return ""
    if shape == "deep":
        return '{"a": ' * DEEP_LEVELS + "1" + "}" * DEEP_LEVELS
    return text


class FakeLLM(LoopbackService):
    name = "fake-llm"

    def __init__(self, port=0, default_answer="모의 답변입니다."):
        super().__init__({
            ("POST", "/api/generate"): self._generate,
            ("POST", "/api/chat"): self._chat,
            ("GET", "/api/tags"): self._tags,
            ("POST", "/v1/chat/completions"): self._completions,
        }, port=port)
        self.default_answer = default_answer
        self.rules = []
        self.shape = None
        self.models = ["pelduran:latest"]
        self._queue = collections.deque()
        self._lock = threading.Lock()
        self.next_status = None
        self._gate = threading.Condition()
        self._arrived = 0
        self._holding = False
        self._hold_count = None
        self.hold_on = None
        self.hold_for = 60
        self.held = threading.Event()

    def stop(self):
        try:
            hold("FAKE_LLM_STOP_HOLD")
        finally:
            super().stop()

    def _serve(self):
        try:
            super()._serve()
        finally:
            hold("FAKE_LLM_END_HOLD")

    def hold_replies(self, count=None):
        with self._gate:
            self._holding, self._hold_count = True, count

    def release(self):
        with self._gate:
            self._holding = False
            self.hold_on = None
            self._gate.notify_all()

    @property
    def arrived(self):
        with self._gate:
            return self._arrived

    def wait_arrived(self, count, timeout=10.0):
        with self._gate:
            return self._gate.wait_for(lambda: self._arrived >= count, timeout)

    def _open(self):
        return not self._holding or (self._hold_count is not None and self._arrived >= self._hold_count)

    def _kept(self, body):
        req = self._json(body)
        if not self.hold_on or not isinstance(req, dict):
            return False
        return self.hold_on in str(req.get("system", "")) + "\n" + str(req.get("prompt", "")) + _messages_text(req)

    def answer(self, method, path, headers, body):
        kept = self._kept(body)
        with self._gate:
            self._arrived += 1
            self._gate.notify_all()
            self._gate.wait_for(self._open, 60)
            if kept:
                self.held.set()
                self._gate.wait_for(lambda: not self.hold_on, self.hold_for)
            status, self.next_status = self.next_status, None
        if status is not None:
            self.requests.append((method, path, body))
            return status, {}, {}
        return super().answer(method, path, headers, body)

    def push(self, *texts):
        with self._lock:
            self._queue.extend(texts)

    def _answer_for(self, request_text):
        with self._lock:
            if self._queue:
                text = self._queue.popleft()
            else:
                text = next((t for key, t in self.rules if key in request_text), self.default_answer)
        return _shaped(text, self.shape)

    @staticmethod
    def _json(body):
        try:
            return json.loads(body or b"{}")
        except ValueError:
            return None

    def _generate(self, method, path, headers, body):
        req = self._json(body)
        if not isinstance(req, dict):
            return 400, {"error": "invalid JSON"}, {}
        text = self._answer_for(str(req.get("system", "")) + "\n" + str(req.get("prompt", "")))
        return 200, {"model": req.get("model", ""), "created_at": _now(), "response": text, "done": True}, {}

    def _chat(self, method, path, headers, body):
        req = self._json(body)
        if not isinstance(req, dict):
            return 400, {"error": "invalid JSON"}, {}
        text = self._answer_for(_messages_text(req))
        return 200, {"model": req.get("model", ""), "created_at": _now(),
                     "message": {"role": "assistant", "content": text}, "done": True}, {}

    def _tags(self, method, path, headers, body):
        return 200, {"models": [{"name": m, "model": m} for m in self.models]}, {}

    def _completions(self, method, path, headers, body):
        req = self._json(body)
        if not isinstance(req, dict):
            return 400, {"error": {"message": "invalid JSON"}}, {}
        text = self._answer_for(_messages_text(req))
        return 200, {"id": "chatcmpl-loopback", "object": "chat.completion", "created": int(time.time()),
                     "model": req.get("model", ""),
                     "choices": [{"index": 0, "finish_reason": "stop",
                                  "message": {"role": "assistant", "content": text}}]}, {}


def _messages_text(req):
    messages = req.get("messages")
    if not isinstance(messages, list):
        return ""
    return "\n".join(str(m.get("content", "")) for m in messages if isinstance(m, dict))


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def main():
    server = FakeLLM(port=int(sys.argv[1]) if len(sys.argv) > 1 else 11434)
    server.start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    main()
