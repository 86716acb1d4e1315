"""Stand-in for the platform's language-model client used by the report module.

`generate` sends one request per attempt to the loopback model server
(host/services/fake_llm.py): provider "ollama" to /api/generate (with a JSON
format when `require_json`), every other provider to /v1/chat/completions.
Each attempt has its own time-out; after `max_retries` failed attempts the
last error is raised. The answer is awaited in short slices, so an exception
raised in the calling thread (the gateway cancelling a call) ends the wait at
once, and no attempt follows it. The server address is `DocumentLLMClient.base_url`
(environment DOCUMENT_LLM_URL, default http://127.0.0.1:11434). With
`return_maps` set, an answer that is a JSON object comes back as a dict.
Calls are recorded in `calls`; the client is safe to use from several threads.
"""
import http.client
import json
import os
import select
import threading
import time
import urllib.parse

# How often a waiting request looks up from its socket.
WAIT_SLICE = 0.2


def _post(url, data, timeout):
    """The body of a 200 answer to POST url; any other outcome raises OSError."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        conn.request("POST", parts.path or "/", body=data, headers={"Content-Type": "application/json"})
        deadline = time.monotonic() + timeout
        while not select.select([conn.sock], [], [], WAIT_SLICE)[0]:
            if time.monotonic() >= deadline:
                raise TimeoutError("timed out after %.1f s" % timeout)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            raise OSError("HTTP %d from %s" % (resp.status, url))
        return body
    finally:
        conn.close()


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
                answer = json.loads(_post(self.base_url + path, data, self.timeout).decode("utf-8"))
                if provider == "ollama":
                    text = answer["response"]
                else:
                    text = answer["choices"][0]["message"]["content"]
                break
            except (OSError, http.client.HTTPException, ValueError, KeyError, IndexError, TypeError) as e:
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
