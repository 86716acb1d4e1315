"""A stalled or dead service costs a call a bounded wait: a batch run, a search
and a file's status records against a PostgreSQL or Redis behind a loopback
proxy that can stall (keeps every socket open, forwards nothing), a listener
that accepts and never answers, and a server that ends the pool's sessions.
The time-outs are set short, so the bounds below are generous multiples of
one wait and far below what a wait per statement, retry or fallback costs."""
import json
import socket
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import dbtools
from recovery_tools import PgProxy, assert_complete_once, at_step, stored
from shared_fixtures import console_messages, redis_db  # noqa: F401

# One reply wait of these limits is 2 s (the statement's and the network's
# time-outs together); a connection waits at most the network's (libpq rounds
# it up to 2 s).
SHORT_WAITS = {"RAG_DB_STATEMENT_TIMEOUT": "1", "RAG_DB_NETWORK_TIMEOUT": "1"}

# The batch entry as `python -m plugins.rag.docmill` runs it, with the private
# Redis (and its command time-out) set first and every chunk's embedding slowed
# by `pace` seconds, so that a test can stall a service at a chosen chunk.
BATCH = """
import runpy, sys, time
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0{redis_wait})
import plugins.rag.docmill as d
p = d.DocumentProcessor()
own = p._create_enhanced_embedding
def paced(text, metadata=None, settings=None):
    time.sleep({pace})
    return own(text, metadata, settings)
p._create_enhanced_embedding = paced
sys.argv = ["docmill"] + {args!r}
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""

# A search script's start: rows stored as ingestion lays them out, searches
# whose log lines are told apart by a marker line, and a pause until the test
# has done its part to the server.
SEARCH_PRELUDE = """
import asyncio, os, sys, time
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", 9, 0)
proc = d.DocumentProcessor()

def add(texts):
    store = d.get_global_postgresql()[0]
    metas = [{"source": "/data/u1/note%d.txt" % i, "filename": "note%d.txt" % i, "chunk_index": 1,
              "user_id": "u1", "total_chunks": 1} for i in range(len(texts))]
    embs = [proc._create_embedding(t) for t in texts]
    assert store.add(ids=["n%d" % i for i in range(len(texts))], documents=texts, metadatas=metas, embeddings=embs)

def search(query):
    d.logger.info("=== search: " + query)
    started = time.monotonic()
    found = asyncio.run(proc.search(query, "u1", rag_search_scope="personal"))
    print("ELAPSED %.3f FOUND %d" % (time.monotonic() - started, len(found)), flush=True)
    return found

def pause():
    print("PAUSED", flush=True)
    sys.stdin.readline()
"""


def write_files(folder, n, paragraphs=10):
    folder.mkdir(parents=True, exist_ok=True)
    words = ("문서", "검색", "모델", "데이터", "분석", "report", "market", "growth", "시장", "고객", "계획", "plan")
    paths = []
    for k in range(n):
        text = "\n\n".join(" ".join(" ".join(words[(p * 7 + s * 3 + w + k) % len(words)] for w in range(9)) + "."
                                    for s in range(6)) for p in range(paragraphs)) + "\n"
        path = folder / f"doc{k}.txt"
        path.write_text(text, encoding="utf-8")
        paths.append(path)
    return paths


def start_batch(cli, args, redis_port=None, redis_ms=None, pace=0.0, env=None):
    redis_wait = f", _command_timeout_ms={redis_ms}" if redis_ms else ""
    code = BATCH.format(port=redis_port or cli.redis_port, redis_wait=redis_wait, pace=pace, args=[str(a) for a in args])
    return subprocess.Popen([sys.executable, "-c", code], env=cli.env(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_for(redis, filename, condition, proc, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        raw = redis.get("rag:status:" + filename)
        if raw and condition(json.loads(raw)):
            return
        if proc.poll() is not None:
            raise AssertionError("the run ended first:\n" + proc.stdout.read()[-3000:] + proc.stderr.read()[-3000:])
        time.sleep(0.002)
    proc.kill()
    raise AssertionError("the run never reached the point")


def point_at(cli, port):
    dbtools.write_conf(cli.home, dict(cli.db, port=port))


class Child:
    """A search script in a fresh interpreter, paused where it calls pause()."""

    def __init__(self, cli, script, env=None):
        self.proc = subprocess.Popen([sys.executable, "-c", SEARCH_PRELUDE + textwrap.dedent(script)],
                                     env=cli.env(env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.before = []

    def until_paused(self, timeout=120):
        deadline = time.monotonic() + timeout
        for line in self.proc.stdout:
            self.before.append(line.rstrip("\n"))
            if line.startswith("PAUSED"):
                return
            assert time.monotonic() < deadline, "the script did not pause in time"
        raise AssertionError("the script ended first:\n" + "\n".join(self.before[-60:]) + self.proc.stderr.read())

    def finish(self, timeout=120):
        out, err = self.proc.communicate("go\n", timeout=timeout)
        assert self.proc.returncode == 0, out[-4000:] + err[-4000:]
        return out.splitlines()


def elapsed_of(lines):
    return [float(l.split()[1]) for l in lines if l.startswith("ELAPSED ")]


class SilentListener:
    """Accepts connections on a loopback port of its own and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


def test_batch_run_whose_database_stalls_mid_run_ends_after_about_one_wait(cli, tmp_path, redis_db):
    paths = write_files(tmp_path / "docs", 4, paragraphs=14)
    proxy = PgProxy(cli.db["port"])
    try:
        point_at(cli, proxy.port)
        proc = start_batch(cli, paths, pace=0.05, env=SHORT_WAITS)
        wait_for(redis_db, paths[0].name, at_step("save", chunk=3), proc)
        proxy.stall()
        stalled_at = time.monotonic()
        out, err = proc.communicate(timeout=240)
        after_stall = time.monotonic() - stalled_at
        assert proc.returncode == 0, out[-3000:] + err[-3000:]
        report = json.loads(out.splitlines()[-1])
        # The files not done are reported as errors, nothing of them stored.
        assert [r["status"] for r in report["results"]] == ["error"] * 4, report["results"]
        assert report["summary"]["error"] == 4
        # One reply wait of 2 s for the whole run, not waits per file, statement and retry.
        assert after_stall < 15, after_stall
    finally:
        proxy.close()
    point_at(cli, cli.db["port"])
    store = SimpleNamespace(db=cli.db)
    assert all(stored(store, p) == [] for p in paths)
    proc = start_batch(cli, paths)
    out, err = proc.communicate(timeout=240)
    report = json.loads(out.splitlines()[-1])
    assert report["summary"]["success"] == 4, report["summary"]
    for path in paths:
        assert_complete_once(store, path, owner="all")


def test_redis_stalling_in_the_chunk_loop_costs_one_wait_and_the_chunks_are_stored(cli, tmp_path, redis_db):
    (path,) = write_files(tmp_path / "docs", 1, paragraphs=14)
    proxy = PgProxy(cli.redis_port)
    try:
        proc = start_batch(cli, [path], redis_port=proxy.port, redis_ms=1000, pace=0.05)
        wait_for(redis_db, path.name, at_step("save", chunk=2), proc)
        proxy.stall()
        stalled_at = time.monotonic()
        out, err = proc.communicate(timeout=240)
        after_stall = time.monotonic() - stalled_at
    finally:
        proxy.close()
    assert proc.returncode == 0, out[-3000:] + err[-3000:]
    (result,) = json.loads(out.splitlines()[-1])["results"]
    assert result["status"] == "success" and result["failed_chunks"] == 0, result
    rows = assert_complete_once(SimpleNamespace(db=cli.db), path, owner="all")
    assert len(rows) == result["total_chunks"] > 3
    # One wait of the status write, one line saying the file's status records stop.
    given_up = [l for l in console_messages(out) if "상태 기록 실패" in l]
    assert len(given_up) == 1 and given_up[0].startswith("ERROR: ") and path.name in given_up[0], given_up
    assert after_stall < 20, after_stall


def test_search_against_a_server_that_never_answers_makes_one_connection_attempt(cli):
    listener = SilentListener()
    try:
        point_at(cli, listener.port)
        child = Child(cli, """
        pause()
        search("마케팅 예산 계획")
        pause()
        search("마케팅 예산 계획")
        """, env=SHORT_WAITS)
        child.until_paused()
        before = len(listener.accepted)
        child.proc.stdin.write("go\n")
        child.proc.stdin.flush()
        child.until_paused()
        first = len(listener.accepted) - before
        lines = child.finish()
    finally:
        listener.close()
    assert first == 1, first
    assert len(listener.accepted) - before == 2
    found = [l for l in child.before + lines if l.startswith("ELAPSED ")]
    assert [l.split()[3] for l in found] == ["0", "0"]
    assert all(e < 15 for e in elapsed_of(child.before + lines)), found


def test_search_while_the_database_stalls_waits_once_and_logs_each_failed_phase(cli):
    proxy = PgProxy(cli.db["port"])
    waits = {"RAG_DB_STATEMENT_TIMEOUT": "2", "RAG_DB_NETWORK_TIMEOUT": "2"}
    try:
        point_at(cli, proxy.port)
        child = Child(cli, """
        add(["마케팅 예산 계획 초안", "분기 보고"])
        search("마케팅 예산 계획")
        pause()
        assert search("마케팅 예산 계획") == []
        """, env=waits)
        child.until_paused()
        proxy.stall()
        lines = child.finish(timeout=240)
    finally:
        proxy.close()
    (elapsed,) = elapsed_of(lines)
    # One reply wait of 4 s, not one per phase, connection test and fallback.
    assert elapsed < 14, elapsed
    errors = [l for l in console_messages("\n".join(lines)) if l.startswith("ERROR: ")]
    for phase in ("PostgreSQL 키워드 프리서치 실패: ", "데이터베이스 LIKE 쿼리 실패: ", "PostgreSQL 벡터 검색 실패: "):
        assert any(l.startswith("ERROR: " + phase) for l in errors), (phase, errors)


def test_searches_after_the_server_ended_the_pools_sessions_keep_their_keyword_candidates(cli):
    child = Child(cli, """
    add(["마케팅 예산 계획 초안", "마케팅 예산 집행 보고", "분기 보고"])
    for _ in range(2):
        search("마케팅 예산 계획")
    pause()
    for _ in range(4):
        search("마케팅 예산 계획")
    """)
    child.until_paused()
    ended = cli.db["sql"]("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                          f"WHERE datname = '{cli.db['name']}' AND pid <> pg_backend_pid()")
    assert int(ended[0]) >= 2
    after = console_messages("\n".join(child.finish()))
    found = [l for l in after if l.startswith("INFO: Keyword pre-search found ")]
    assert len(found) == 4 and all(not l.startswith("INFO: Keyword pre-search found 0 ") for l in found), found
    database_phases = ("키워드 프리서치 실패", "LIKE 쿼리 실패", "벡터 검색 실패", "연결")
    failures = [l for l in after if l.startswith("ERROR: ") and any(p in l for p in database_phases)]
    assert failures == [], failures


# add_documents in a fresh interpreter: the processor made (and its pool
# filled) first, then a pause while the test stalls the server.
ADD_DOCUMENTS = """
import asyncio, json, sys, time
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
import plugins.rag.docmill as d
proc = d.DocumentProcessor()
d.get_global_postgresql()
print("PAUSED", flush=True)
sys.stdin.readline()
start = time.monotonic()
result = asyncio.run(proc.add_documents({paths!r}))
print("ELAPSED %.3f" % (time.monotonic() - start))
print(json.dumps(result, ensure_ascii=False, default=str))
"""


def test_add_documents_against_a_stalled_database_ends_after_about_one_wait(cli, tmp_path, redis_db):
    paths = write_files(tmp_path / "docs", 4)
    proxy = PgProxy(cli.db["port"])
    try:
        point_at(cli, proxy.port)
        code = ADD_DOCUMENTS.format(port=cli.redis_port, paths=[str(p) for p in paths])
        # The log shares the pipe, so the child never blocks on a full one.
        proc = subprocess.Popen([sys.executable, "-c", code], env=cli.env(SHORT_WAITS), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        before = []
        for line in proc.stdout:
            before.append(line)
            if line.startswith("PAUSED"):
                break
        assert before and before[-1].startswith("PAUSED"), "".join(before[-60:])
        proxy.stall()
        out, _ = proc.communicate("go\n", timeout=240)
        assert proc.returncode == 0, out[-3000:]
        lines = out.splitlines()
        # One reply wait of 2 s for the run, not waits per file and statement.
        assert elapsed_of(lines)[0] < 8, lines
        result = json.loads(lines[-1])
        # Every file not done is reported as an error, none as a success.
        assert result["success"] == 0 and result["error"] == 4, result
    finally:
        proxy.close()
    point_at(cli, cli.db["port"])
    store = SimpleNamespace(db=cli.db)
    assert all(stored(store, p) == [] for p in paths)
