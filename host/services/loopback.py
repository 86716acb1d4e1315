"""A small base for the platform's loopback HTTP stand-ins.

A `LoopbackService` serves a table of routes ({(method, path): handler}) on
127.0.0.1 (a free port unless one is given). A handler takes the request
(method, path, headers, body) and returns (status, body, headers); a body
that is a dict or list is sent as JSON. Switches, for error paths:
  fail_status  answer every request with this status (and an empty JSON body)
  delay        wait this many seconds before answering (past a caller's time-out)
  drop         close the connection without answering
  malformed    answer 200 with a body that is not JSON
`requests` records (method, path, body) of every request.

    with RagServiceStandIn() as rag:
        os.environ["RAG_SERVER_PORT"] = str(rag.port)

Stand-ins that answer in their own way (the model hub, the semantic-chunking
service) build on the two lower pieces: `LoopbackServer`, a server on a daemon
thread of its own, started and stopped by `with`, and `QuietHandler`, a request
handler that logs nothing and sends a whole answer with `reply`.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    def reply(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass  # a test's output stays its own


class _Server(ThreadingHTTPServer):
    # Room for a burst of callers: with the default backlog of 5 a busy
    # machine drops connections past it, which the caller retries only after
    # a second.
    request_queue_size = 64
    daemon_threads = True


class LoopbackServer:
    """Serves `handler` (a request-handler class) on its own daemon thread
    until `stop`, so a test never waits on a server that it forgot."""
    name = "loopback"

    def __init__(self, handler, host="127.0.0.1", port=0):
        self._server = _Server((host, port), handler)
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        self._thread = threading.Thread(target=self._serve, name=self.name, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        self._server.serve_forever()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class LoopbackService(LoopbackServer):
    def __init__(self, routes=None, port=0):
        self.routes = dict(routes or {})
        self.fail_status = None
        self.delay = 0.0
        self.drop = False
        self.malformed = False
        self.requests = []
        super().__init__(_handler_for(self), port=port)

    def answer(self, method, path, headers, body):
        self.requests.append((method, path, body))
        if self.delay:
            time.sleep(self.delay)
        if self.drop:
            return None
        if self.fail_status is not None:
            return self.fail_status, {}, {}
        if self.malformed:
            return 200, b"{not json", {}
        handler = self.routes.get((method, path.split("?", 1)[0]))
        if handler is None:
            return 404, {"error": "not found"}, {}
        return handler(method, path, headers, body)


def _handler_for(service):
    class Handler(QuietHandler):
        def _serve(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            result = service.answer(method, self.path, dict(self.headers), body)
            if result is None:
                self.close_connection = True
                return
            status, payload, headers = result
            if isinstance(payload, (dict, list)):
                payload = json.dumps(payload, ensure_ascii=False).encode("utf-8")
                headers = dict(headers, **{"Content-Type": "application/json"})
            self.reply(status, payload, headers)

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")
    return Handler
