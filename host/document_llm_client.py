"""Stand-in for the platform's language-model client used by the report module.

`generate` sends one request per attempt to the loopback model server
(host/services/fake_llm.py): provider "ollama" to /api/generate (with a JSON
format when `require_json`), every other provider to /v1/chat/completions.
Each attempt has its own time-out; after `max_retries` failed attempts the
last error is raised. The server address is `DocumentLLMClient.base_url`
(environment DOCUMENT_LLM_URL, default http://127.0.0.1:11434). With
`return_maps` set, an answer that is a JSON object comes back as a dict.
Calls are recorded in `calls`; the client is safe to use from several threads.
"""
import json
import os
import threading
import urllib.error
import urllib.request


class DocumentLLMClient:
    base_url = os.environ.get("DOCUMENT_LLM_URL", "http://127.0.0.1:11434")
    timeout = 60.0

    def __init__(self, logger=None):
        self.logger = logger
        self.return_maps = False
        self.calls = []
        self._lock = threading.Lock()

    def generate(self, prompt, require_json=False, json_schema=None, system_message="", max_retries=3,
                 provider="openai", model="", temperature=0.7, max_tokens=8000, metadata=None):
        with self._lock:
            self.calls.append(dict(prompt=prompt, require_json=require_json, json_schema=json_schema,
                                   system_message=system_message, max_retries=max_retries, provider=provider,
                                   model=model, temperature=temperature, max_tokens=max_tokens,
                                   metadata=metadata))
        if provider == "ollama":
            path = "/api/generate"
            body = {"model": model, "prompt": prompt, "system": system_message, "stream": False,
                    "options": {"temperature": temperature, "num_predict": max_tokens}}
            if require_json:
                body["format"] = json_schema if json_schema else "json"
        else:
            path = "/v1/chat/completions"
            messages = ([{"role": "system", "content": system_message}] if system_message else [])
            messages.append({"role": "user", "content": prompt})
            body = {"model": model, "messages": messages, "temperature": temperature, "max_tokens": max_tokens}
            if require_json:
                body["response_format"] = {"type": "json_object"}
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        last_error = None
        for _ in range(max(1, int(max_retries))):
            try:
                req = urllib.request.Request(self.base_url + path, data=data,
                                             headers={"Content-Type": "application/json"}, method="POST")
                with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                    answer = json.loads(resp.read().decode("utf-8"))
                if provider == "ollama":
                    text = answer["response"]
                else:
                    text = answer["choices"][0]["message"]["content"]
                break
            except (OSError, ValueError, KeyError, IndexError, TypeError) as e:
                last_error = e
        else:
            raise RuntimeError("language-model request failed after %d attempts: %s" % (max(1, int(max_retries)),
                                                                                       last_error))
        if self.return_maps:
            try:
                parsed = json.loads(text)
            except (ValueError, RecursionError):
                return text
            if isinstance(parsed, dict):
                return parsed
        return text
