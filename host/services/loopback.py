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
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackService:
    name = "loopback"

    def __init__(self, routes=None, port=0):
        self.routes = dict(routes or {})
        self.fail_status = None
        self.delay = 0.0
        self.drop = False
        self.malformed = False
        self.requests = []
        self._server = ThreadingHTTPServer(("127.0.0.1", port), _handler_for(self))
        self._server.daemon_threads = True
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, name=self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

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
    class Handler(BaseHTTPRequestHandler):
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
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")

        def log_message(self, *args):
            pass
    return Handler
