"""Stand-in for the platform's language-model provider in `utils`.

`AIProvider` speaks the Ollama chat API of the server named by
OLLAMA_PROXY_SERVER (default: http://127.0.0.1:11434). `provider` and `model`
come from USE_LLM and OLLAMA_MODEL (getVarVal: the environment, then
morvo.conf). `_call_provider` returns the answer's text and raises on any HTTP
or connection error. `fail_next["AIProvider"]` makes the next construction
raise, `fail_next["_call_provider"]` the next call.
"""
import json
import urllib.error
import urllib.request

__all__ = ["AIProvider"]

DEFAULT_SERVER = "http://127.0.0.1:11434"
# A server that accepts and never answers fails the call within this, well
# inside the time a caller's test gives a whole run.
TIMEOUT_SECONDS = 30


def _utils():
    import utils
    return utils


class AIProvider:
    """The platform's language-model provider (Ollama chat)."""

    def __init__(self):
        utils = _utils()
        utils._maybe_fail("AIProvider")
        self.provider = utils.getVarVal("USE_LLM", "ollama")
        self.model = utils.getVarVal("OLLAMA_MODEL", "pelduran:latest")

    def _server(self):
        server = _utils().getVarVal("OLLAMA_PROXY_SERVER", DEFAULT_SERVER) or DEFAULT_SERVER
        return server.rstrip("/")

    def _call_provider(self, messages, max_tokens, format=None, schema=None, model=None):
        _utils()._maybe_fail("_call_provider")
        body = {
            "model": model or self.model,
            "messages": messages,
            "stream": False,
            "format": schema if schema is not None else (format or "json"),
            "options": {"num_predict": max_tokens},
        }
        request = urllib.request.Request(
            self._server() + "/api/chat", data=json.dumps(body, ensure_ascii=False).encode("utf-8"),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as response:
            reply = json.loads(response.read().decode("utf-8"))
        return reply["message"]["content"]
