"""Tools of the interruption and dead-service tests: the batch command line as a
process of its own (optionally paced, so a test can stop it at a chosen chunk),
a loopback proxy in front of the test PostgreSQL that can cut and stall, and
readers of what the store holds per file."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from modeltools import ROOT, TEST_MODEL_REPO as MODEL_REPO

# The batch entry as `python -m plugins.rag.docmill` runs it, with the private
# Redis set first and, when `pace` is given, every chunk's embedding slowed by
# that many seconds (the host may replace the processor's method).
RUNNER = """
import runpy, sys, time
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
import plugins.rag.docmill as d
pace = {pace!r}
if pace:
    p = d.DocumentProcessor()
    own = p._create_enhanced_embedding
    def paced(text, metadata=None, settings=None):
        time.sleep(pace)
        return own(text, metadata, settings)
    p._create_enhanced_embedding = paced
sys.argv = ["docmill"] + {args!r}
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""


def batch_env(ingest, extra=None):
    env = dict(os.environ, HOME=str(ingest.home), RAG_EMBEDDING_MODEL=MODEL_REPO, HF_ENDPOINT="http://127.0.0.1:9",
               RAG_DOCS_PATH=str(ingest.docs), USE_ENHANCED_EMBEDDING="false", PYTHONSAFEPATH="1")
    env.setdefault("PYTHONPATH", f"{ROOT}/build/py:{ROOT}/host")
    env.update(extra or {})
    return env


def start_batch(ingest, args, pace=0, env=None):
    code = RUNNER.format(port=ingest.redis_port, pace=pace, args=[str(a) for a in args])
    return subprocess.Popen([sys.executable, "-c", code], env=batch_env(ingest, env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


class Finished:
    def __init__(self, proc, seconds):
        self.returncode = proc.returncode
        self.stdout, self.stderr = proc.communicate()
        self.seconds = seconds
        self.lines = self.stdout.splitlines()

    @property
    def report(self):
        return json.loads(self.lines[-1])


def run_batch(ingest, args, env=None, timeout=180):
    started = time.monotonic()
    proc = start_batch(ingest, args, env=env)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"the batch run did not end within {timeout} s")
    return Finished(proc, time.monotonic() - started)


def kill_when(proc, redis, filename, condition, timeout=60):
    """SIGKILL for `proc` as soon as the status record of `filename` meets `condition`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        raw = redis.get("rag:status:" + filename)
        if raw and condition(json.loads(raw)):
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return json.loads(raw)
        if proc.poll() is not None:
            raise AssertionError("the run ended before the kill point:\n" + proc.stdout.read()[-3000:])
        time.sleep(0.002)
    proc.kill()
    raise AssertionError("the kill point was never reached")


def at_step(step, chunk=None, last=False):
    """The kill point: `step` of chunk `chunk` (or of the last chunk) or, when a
    loaded machine's poll missed that short moment, any later chunk's save or
    embedding of the same file, which lies before its commit all the same."""
    def condition(record):
        current = record.get("chunk_current")
        if last:
            return record.get("step") == step and current == record.get("chunk_total")
        if chunk is None:
            return record.get("step") == step
        if record.get("step") == step and current == chunk:
            return True
        return record.get("step") in ("save", "embedding") and isinstance(current, int) and current > chunk
    return condition


def alice_files(ingest, make_text, n=3, paragraphs=14):
    """`n` text files in alice's folder of the documents root."""
    folder = ingest.docs / "alice"
    folder.mkdir(exist_ok=True)
    paths = []
    for k in range(n):
        path = folder / f"doc{k}.txt"
        path.write_text(make_text(paragraphs, seed=10 * k), encoding="utf-8")
        paths.append(path)
    return paths


def stored(ingest, path):
    """(chunk indexes stored, the total_chunks they record, chunk texts) of one file."""
    lines = ingest.db["sql"](
        "SELECT json_build_object('i', chunk_index, 'total', metadata->'total_chunks', 'text', chunk_text, "
        f"'user', user_id) FROM document_embeddings WHERE source = '{path}' ORDER BY chunk_index")
    rows = [json.loads(line) for line in lines]
    return rows


def assert_complete_once(ingest, path, owner="alice"):
    rows = stored(ingest, path)
    assert rows, f"nothing stored for {path}"
    total = rows[0]["total"]
    assert [r["i"] for r in rows] == list(range(1, total + 1)), (path, [r["i"] for r in rows])
    assert {r["total"] for r in rows} == {total} and {r["user"] for r in rows} == {owner}
    regs = ingest.db["sql"](f"SELECT count(*) FROM chat_documents WHERE user_id = '{owner}' "
                            f"AND filename = '{os.path.basename(str(path))}'")
    assert regs == ["1"], (path, regs)
    return rows


class PgProxy:
    """A loopback TCP proxy in front of the test PostgreSQL. `cut()` closes every
    connection it carries (new ones pass again); `stall()` keeps every socket
    open but forwards nothing more, new connections included, until `resume()`."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stalled = threading.Event()
        self.lock = threading.Lock()
        self.sockets = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        while self.stalled.is_set() and not self.closed:
            time.sleep(0.02)
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            client.close()
            return
        with self.lock:
            self.sockets.append(upstream)
        threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()
        self._pump(client, upstream)

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                while self.stalled.is_set() and not self.closed:
                    time.sleep(0.02)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def cut(self):
        with self.lock:
            live, self.sockets = self.sockets, []
        for s in live:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stall(self):
        self.stalled.set()

    def resume(self):
        self.stalled.clear()

    def close(self):
        self.closed = True
        self.stalled.clear()
        self.listener.close()
        self.cut()
