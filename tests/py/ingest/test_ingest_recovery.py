"""Interrupted and failed ingestion is repaired by the next run and never
reported as done: real batch runs killed at chosen chunks, stored versions
left incomplete, a database that refuses, cuts or stalls (through a loopback
proxy), and change detection across time zones."""
import json
import os
import time

import pytest

import dbtools
from recovery_tools import (PgProxy, alice_files, assert_complete_once, at_step, kill_when, run_batch, start_batch,
                            stored)


KILL_POINTS = [
    # (name, file killed in, status condition, the file changed before the killed run)
    ("before the first chunk", 0, at_step("embedding", chunk=1), False),
    ("mid-file", 1, at_step("save", chunk=3), False),
    # Every chunk but the last written, nothing committed or registered yet.
    ("at the last chunk, before the document is registered", 1, at_step("embedding", last=True), False),
    ("during a changed file", 1, at_step("save", chunk=3), True),
]


@pytest.mark.parametrize("name,victim,condition,changed", KILL_POINTS, ids=[k[0] for k in KILL_POINTS])
def test_killed_batch_run_is_repaired_by_the_next(ingest, make_text, redis_db, name, victim, condition, changed):
    paths = alice_files(ingest, make_text)
    old_rows = None
    if changed:
        first = run_batch(ingest, [ingest.docs])
        assert first.returncode == 0 and first.report["summary"]["success"] == len(paths), first.stderr
        old_rows = stored(ingest, paths[victim])
        time.sleep(1.1)
        paths[victim].write_text(make_text(18, seed=77) + "새 판 내용.\n", encoding="utf-8")
        redis_db.flushall()

    # A quarter second per chunk: the narrowest kill point (the last chunk's
    # embedding) stays open long enough for a loaded machine's poll to see it.
    proc = start_batch(ingest, [ingest.docs], pace=0.25)
    seen = kill_when(proc, redis_db, paths[victim].name, condition)
    assert proc.returncode == -9, seen
    # One transaction per document: the killed file holds its previous version
    # whole (or nothing), never a part of the new one.
    left = stored(ingest, paths[victim])
    if changed:
        assert [(r["i"], r["text"]) for r in left] == [(r["i"], r["text"]) for r in old_rows]
    else:
        assert left == []

    again = run_batch(ingest, [ingest.docs])
    assert again.returncode == 0, again.stderr
    summary = again.report["summary"]
    assert summary["error"] == 0 and summary["partial"] == 0 and summary["success"] == len(paths), summary
    for path in paths:
        rows = assert_complete_once(ingest, path)
        if changed and path == paths[victim]:
            assert any("새 판 내용" in r["text"] for r in rows)
    # A third run finds everything whole and unchanged.
    third = run_batch(ingest, [ingest.docs])
    assert all(r.get("skipped") for r in third.report["results"]), third.report["results"]


INCOMPLETE = [
    ("chunks missing", "DELETE FROM document_embeddings WHERE chunk_index IN (2, 3)", "2 of"),
    ("document row missing", "DELETE FROM chat_documents", "no chat_documents row"),
    ("one chunk left", "DELETE FROM document_embeddings WHERE chunk_index > 1", "1 of"),
]


@pytest.mark.parametrize("name,damage,said", INCOMPLETE, ids=[c[0] for c in INCOMPLETE])
def test_incomplete_stored_version_is_ingested_again(ingest, make_text, name, damage, said):
    (path,) = alice_files(ingest, make_text, n=1)
    first = ingest.process(path)
    assert first["status"] == "success" and first["total_chunks"] >= 4, first
    ingest.db["sql"](damage)
    again = ingest.process(path)
    assert again["status"] == "success" and "skipped" not in again and again["updated"] is True, again
    assert "Stored version is incomplete" in ingest.stdout and said in ingest.stdout
    assert_complete_once(ingest, path)
    assert ingest.process(path).get("skipped") is True


def test_change_made_after_an_ingestion_in_another_zone_is_seen(ingest, make_text):
    (path,) = alice_files(ingest, make_text, n=1)
    assert ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": "Asia/Seoul"})[-1]["status"] == "success"
    # Edited a moment after the ingestion; Seoul's wall clock runs nine hours ahead
    # of UTC, so naive wall times would put the edit before it.
    time.sleep(1.1)
    os.utime(path)
    again = ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": "UTC"})[-1]
    assert again["status"] == "success" and "skipped" not in again and again["updated"] is True, again
    # And one not edited since is skipped in either zone.
    for zone in ("UTC", "Asia/Seoul", "America/Los_Angeles"):
        assert ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": zone})[-1].get("skipped") is True


def test_some_chunks_failing_is_a_partial_success(ingest, make_text):
    folder = ingest.docs / "alice"
    folder.mkdir()
    whole = folder / "whole.txt"
    whole.write_text(make_text(10), encoding="utf-8")
    # A NUL inside one chunk's text: that row is refused, the others are stored.
    broken = folder / "broken.txt"
    broken.write_text(make_text(10, seed=3) + "\n\n" + "끝\x00부분 " * 3 + make_text(1, seed=9), encoding="utf-8")
    run = run_batch(ingest, [folder])
    assert run.returncode == 0, run.stderr
    by_name = {os.path.basename(r["file_path"]): r for r in run.report["results"]}
    assert by_name["whole.txt"]["status"] == "success"
    partial = by_name["broken.txt"]
    assert partial["status"] == "partial_success", partial
    assert 0 < partial["successful_chunks"] < partial["total_chunks"]
    assert partial["message"].startswith("Failed to save")
    assert run.report["summary"]["partial"] == 1 and run.report["summary"]["success"] == 1
    assert run.report["status"] == "partial_success"
    assert len(stored(ingest, broken)) == partial["successful_chunks"]


# ---- dead, cut and stalled database ----------------------------------------------


def point_conf_at(ingest, port):
    dbtools.write_conf(ingest.home, dict(ingest.db, port=port))


def test_unreachable_database_stops_the_batch_run_at_once(ingest, make_text):
    alice_files(ingest, make_text, n=2)
    point_conf_at(ingest, dbtools.free_port())
    run = run_batch(ingest, [ingest.docs], timeout=60)
    assert run.returncode == 2
    assert run.stdout.strip() == "" or not run.lines[-1].startswith("{")  # no report
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    assert len(lines) == 1 and "PostgreSQL" in lines[0] and "scripts/services start" in lines[0], run.stderr
    assert run.seconds < 30


def test_search_says_when_the_database_is_unreachable(ingest):
    point_conf_at(ingest, dbtools.free_port())
    results = ingest.run("import asyncio\nout(asyncio.run(p.search('문서 검색', 'alice')))")
    assert results[-1] == []
    errors = [line for line in (ingest.stdout).splitlines() if "ERROR" in line]
    assert any("PostgreSQL" in line or "connect" in line for line in errors), ingest.stdout[-3000:]


def test_connection_cut_mid_file_fails_the_file_and_the_next_run_repairs_it(ingest, make_text, redis_db):
    paths = alice_files(ingest, make_text, n=2)
    proxy = PgProxy(ingest.db["port"])
    try:
        point_conf_at(ingest, proxy.port)
        started = time.monotonic()
        proc = start_batch(ingest, [paths[0], paths[1]], pace=0.05)
        kill_when_cut = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            raw = redis_db.get("rag:status:" + paths[0].name)
            if raw and at_step("save", chunk=3)(json.loads(raw)):
                proxy.cut()
                kill_when_cut = True
                break
            time.sleep(0.002)
        assert kill_when_cut
        out, err = proc.communicate(timeout=120)
        assert time.monotonic() - started < 60
        report = json.loads(out.splitlines()[-1])
        first, second = report["results"]
        # Nothing of the cut file is reported done; the other file is whole.
        assert first["status"] == "error" and first["successful_chunks"] == 0, first
        assert second["status"] == "success", second
        assert report["summary"]["error"] == 1
        assert stored(ingest, paths[0]) == []
        # The remaining chunks of the cut file failed at once, each without a wait of its own.
        assert first["failed_chunks"] == first["total_chunks"]
    finally:
        proxy.close()
    point_conf_at(ingest, ingest.db["port"])
    again = run_batch(ingest, [paths[0], paths[1]])
    assert again.report["summary"]["success"] == 2, again.report["summary"]
    for path in paths:
        assert_complete_once(ingest, path)


def test_stalled_database_costs_a_bounded_wait(ingest, make_text, redis_db):
    paths = alice_files(ingest, make_text, n=2)
    proxy = PgProxy(ingest.db["port"])
    limits = {"RAG_DB_STATEMENT_TIMEOUT": "1", "RAG_DB_NETWORK_TIMEOUT": "1"}
    try:
        point_conf_at(ingest, proxy.port)
        started = time.monotonic()
        proc = start_batch(ingest, [paths[0], paths[1]], pace=0.05, env=limits)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            raw = redis_db.get("rag:status:" + paths[0].name)
            if raw and at_step("save", chunk=3)(json.loads(raw)):
                proxy.stall()
                break
            time.sleep(0.002)
        assert proxy.stalled.is_set()
        out, err = proc.communicate(timeout=150)
        elapsed = time.monotonic() - started
        report = json.loads(out.splitlines()[-1])
        assert all(r["status"] == "error" for r in report["results"]), report["results"]
        assert report["summary"]["success"] == 0 and report["summary"]["error"] == 2
        # Two files, each costing a few reply waits of two seconds and at most one connection wait of ten.
        assert elapsed < 75, elapsed

        # A server that accepts and never answers from the start: the batch stops at its check.
        proxy.stall()
        started = time.monotonic()
        run = run_batch(ingest, [paths[0]], env=limits, timeout=60)
        assert run.returncode == 2 and "PostgreSQL" in run.stderr
        assert time.monotonic() - started < 30
    finally:
        proxy.close()
    point_conf_at(ingest, ingest.db["port"])
    again = run_batch(ingest, [paths[0], paths[1]])
    assert again.report["summary"]["success"] == 2, again.report["summary"]
    for path in paths:
        assert_complete_once(ingest, path)
