"""Loopback stand-in for the model hub.

Serves model folders as the hub's HTTP interface does:
  GET /api/models/<org>/<name>/revision/<rev>   -> {"id", "sha", "siblings": [{"rfilename"}]}
  GET /<org>/<name>/resolve/<rev>/<path>         -> the file's bytes

Use in-process (tests):
    with FakeHub({"org/name": "/path/to/model/folder"}) as hub:
        os.environ["HF_ENDPOINT"] = hub.url
Switches: `fail_status` answers every request with that HTTP status; `delay`
waits that many seconds before answering; `requests` records the paths asked.

Or stand-alone: python3 fake_hub.py --port 5620 org/name=/path/to/folder ...
"""
import argparse
import json
import os
import time
import urllib.parse

from loopback import LoopbackServer, QuietHandler

DEFAULT_COMMIT = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"


class FakeHub(LoopbackServer):
    name = "fake-hub"

    def __init__(self, repos, host="127.0.0.1", port=0, commit=DEFAULT_COMMIT):
        self.repos = dict(repos)
        self.commit = commit
        self.fail_status = None
        self.delay = 0.0
        self.requests = []
        super().__init__(_handler_for(self), host, port)

    def files_of(self, repo_id):
        root = self.repos[repo_id]
        out = []
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                out.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
        return sorted(out)


def _handler_for(hub):
    class Handler(QuietHandler):
        protocol_version = "HTTP/1.1"

        def _send(self, status, body=b"", content_type="application/octet-stream"):
            self.reply(status, body, {"Content-Type": content_type})

        def _not_found(self):
            self._send(404, b'{"error":"Repository Not Found"}', "application/json")

        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            hub.requests.append(path)
            if hub.delay:
                time.sleep(hub.delay)
            if hub.fail_status:
                self._send(hub.fail_status, b"failing on purpose")
                return
            parts = [p for p in path.split("/") if p]
            if len(parts) >= 6 and parts[:2] == ["api", "models"] and parts[-2] == "revision":
                repo = "/".join(parts[2:-2])
                if repo not in hub.repos:
                    return self._not_found()
                info = {"id": repo, "sha": hub.commit,
                        "siblings": [{"rfilename": f} for f in hub.files_of(repo)]}
                self._send(200, json.dumps(info).encode("utf-8"), "application/json")
                return
            if "resolve" in parts:
                at = parts.index("resolve")
                repo, rest = "/".join(parts[:at]), parts[at + 2:]
                if repo not in hub.repos or not rest or ".." in rest:
                    return self._not_found()
                file_path = os.path.join(hub.repos[repo], *rest)
                if not os.path.isfile(file_path):
                    return self._not_found()
                with open(file_path, "rb") as f:
                    self._send(200, f.read())
                return
            self._not_found()

    return Handler


def main():
    ap = argparse.ArgumentParser(description="Loopback model hub")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5620)
    ap.add_argument("repos", nargs="*", help="org/name=/path/to/folder")
    args = ap.parse_args()
    repos = dict(r.split("=", 1) for r in args.repos)
    hub = FakeHub(repos, args.host, args.port)
    print(f"fake hub on {hub.url}", flush=True)
    hub._server.serve_forever()


if __name__ == "__main__":
    main()
