"""Loopback stand-in for the semantic-chunking service.

  POST /semantic-chunk  {"text": ...}  -> {"success": true, "chunks": [...]}

It really cuts: the text is split after sentence ends (. ! ? and line breaks)
and the sentences are packed into chunks of at most `size` characters.

Use in-process (tests):
    with SemanticChunkService() as svc:
        ... svc.url ...
Switches, set on the object between requests:
  `status`        answer with this HTTP status (the body says so);
  `failure`       answer 200 with {"success": false, "error": failure};
  `empty`         answer 200 with success true and no chunks;
  `chunks`        answer 200 with success true and exactly these chunks;
  `not_json`      answer 200 with a body that is not JSON;
  `hang`          wait this many seconds before answering.
`requests` records the JSON bodies received.

Or stand-alone: python3 semantic_chunk_service.py --port 5600
"""
import argparse
import json
import re
import time

from loopback import LoopbackServer, QuietHandler

_SENTENCE_END = re.compile(r"(?<=[.!?])\s+|\n+")


def cut(text, size):
    chunks, current = [], ""
    for sentence in filter(None, (s.strip() for s in _SENTENCE_END.split(text))):
        if current and len(current) + 1 + len(sentence) > size:
            chunks.append(current)
            current = sentence
        else:
            current = f"{current} {sentence}" if current else sentence
    if current:
        chunks.append(current)
    return chunks


class SemanticChunkService(LoopbackServer):
    name = "semantic-chunk"

    def __init__(self, host="127.0.0.1", port=0, size=200):
        self.size = size
        self.status = None
        self.failure = None
        self.empty = False
        self.chunks = None
        self.not_json = False
        self.hang = 0.0
        self.requests = []
        super().__init__(_handler_for(self), host, port)

    @property
    def url(self):
        return super().url + "/semantic-chunk"

    def answer(self, body):
        """(status, body bytes) for one request body."""
        if self.hang:
            time.sleep(self.hang)
        if self.status is not None:
            return self.status, json.dumps({"detail": f"status {self.status}"}).encode()
        if self.not_json:
            return 200, b"<html>not json</html>"
        if self.failure is not None:
            return 200, json.dumps({"success": False, "error": self.failure}).encode()
        try:
            request = json.loads(body)
            text = request["text"]
        except (ValueError, KeyError, TypeError):
            return 422, json.dumps({"detail": "body must be a JSON object with text"}).encode()
        self.requests.append(request)
        chunks = [] if self.empty else self.chunks if self.chunks is not None else cut(text, self.size)
        return 200, json.dumps({"success": True, "chunks": chunks}, ensure_ascii=False).encode()


def _handler_for(service):
    class Handler(QuietHandler):
        def do_POST(self):
            if self.path != "/semantic-chunk":
                self.send_error(404)
                return
            length = int(self.headers.get("Content-Length") or 0)
            status, body = service.answer(self.rfile.read(min(length, 16 << 20)))
            try:
                self.reply(status, body, {"Content-Type": "application/json; charset=utf-8"})
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up (its time-out) while we hung

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5600)
    parser.add_argument("--size", type=int, default=200)
    args = parser.parse_args()
    service = SemanticChunkService(args.host, args.port, args.size)
    service._server.serve_forever()


if __name__ == "__main__":
    main()
