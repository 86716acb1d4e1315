"""Document status records and the processing status summary, on a private
Redis; the status sequence of one ingestion."""
import json
import threading

import pytest

from plugins.rag.docmill import _core


@pytest.fixture
def status_redis(redis_db, redis_server):
    _core._set_redis_endpoint("127.0.0.1", redis_server.port, 0)
    yield redis_db
    _core._set_redis_endpoint()


def test_record_text_key_and_replacement(status_redis):
    status_redis.set("rag:status:a.txt", "old", ex=100)
    _core.update_doc_status("a.txt", "queue", "준비")
    raw = status_redis.get("rag:status:a.txt")
    assert raw.isascii() and "\\uc900\\ube44" in raw
    record = json.loads(raw)
    assert list(record) == ["filename", "step", "step_label", "timestamp"]
    assert record["step_label"] == "준비"
    assert status_redis.ttl("rag:status:a.txt") == -1  # the earlier expiry is gone
    _core.update_doc_status("a.txt", "save", extra={"chunk_current": 3, "chunk_total": 12, "progress": 0.25,
                                                    "step": "saving"})
    record = json.loads(status_redis.get("rag:status:a.txt"))
    assert list(record) == ["filename", "step", "step_label", "timestamp", "chunk_current", "chunk_total", "progress"]
    assert (record["step"], record["step_label"], record["progress"]) == ("saving", "save", 0.25)
    _core.update_doc_status(42, "done")
    assert json.loads(status_redis.get("rag:status:42"))["filename"] == 42


def test_record_errors(status_redis):
    with pytest.raises(Exception):
        _core.update_doc_status("a.txt", "save", extra={"x": object()})
    assert status_redis.get("rag:status:a.txt") is None
    _core._set_redis_endpoint("127.0.0.1", 9, 0)
    with pytest.raises(ConnectionError):
        _core.update_doc_status("a.txt", "queue")
    assert _core.get_processing_status()["status"] == "error"


def put(client, name, step, **extra):
    client.set("rag:status:" + name, json.dumps(dict({"filename": name, "step": step}, **extra)))


@pytest.mark.parametrize("records,init_user,want", [
    ([], None, dict(total_documents=0, remaining=0, processing=0, completed=0, failed=0, progress_percentage=100)),
    ([("a", "done"), ("b", "save"), ("c", "error")], None,
     dict(total_documents=3, remaining=1, processing=1, completed=1, failed=1, progress_percentage=1 / 3 * 100)),
    ([("a", "completed"), ("b", "processing"), ("c", "queue")], None,
     dict(total_documents=3, remaining=2, processing=1, completed=1, failed=0, progress_percentage=1 / 3 * 100)),
    ([("a", "done"), ("scan.png", "error"), ("cafe01_page_3_12.md", "split"), ("scan.PNG", "done")], None,
     dict(total_documents=2, remaining=0, processing=0, completed=2, failed=0, progress_percentage=100.0)),
    ([("a", "done", "bob"), ("b", "split", ""), ("c", "error", "eve"), ("d", "queue")], "bob",
     dict(total_documents=3, remaining=2, processing=1, completed=1, failed=0, progress_percentage=1 / 3 * 100)),
    ([("a", "done", "bob"), ("c", "error", "eve")], "",
     dict(total_documents=2, remaining=0, processing=0, completed=1, failed=1, progress_percentage=50.0)),
])
def test_summary(status_redis, records, init_user, want):
    for name, step, *user in records:
        put(status_redis, name, step, **({"user_id": user[0]} if user else {}))
    if init_user is not None:
        status_redis.set("rag:init:user_id", init_user)
    summary = _core.get_processing_status()
    assert list(summary) == ["status", "documents", "queue_status"]
    assert summary["queue_status"] == want
    assert list(summary["queue_status"]) == list(want)
    assert type(summary["queue_status"]["progress_percentage"]) is type(want["progress_percentage"])
    assert summary["status"] == ("processing" if want["processing"] else "completed")
    assert len(summary["documents"]) == want["total_documents"]


def test_unreadable_record_is_left_out_of_the_summary(status_redis, capfd):
    put(status_redis, "a", "done")
    status_redis.set("rag:status:b", "not json")
    summary = _core.get_processing_status()
    assert summary["status"] == "completed" and [d["filename"] for d in summary["documents"]] == ["a"]
    assert "Skipping unreadable status record" in capfd.readouterr().out


def test_status_sequence_of_one_ingestion(ingest, make_text, redis_db):
    doc = ingest.docs / "seq.txt"
    doc.write_text(make_text(8), encoding="utf-8")
    seen = []
    ready = threading.Event()

    def watch():
        with redis_db.monitor() as m:
            ready.set()
            for cmd in m.listen():
                text = cmd["command"]
                if text.startswith("ECHO stop-watching"):
                    return
                if text.startswith("SET rag:status:seq.txt "):
                    seen.append(json.loads(text[len("SET rag:status:seq.txt "):].encode().decode("unicode_escape")))

    watcher = threading.Thread(target=watch)
    watcher.start()
    ready.wait(10)
    result = ingest.process(doc)
    redis_db.echo("stop-watching")
    watcher.join(10)
    n = result["total_chunks"]
    assert n > 1 and result["successful_chunks"] == n
    steps = [r["step"] for r in seen]
    assert steps == ["queue", "extract", "preprocess", "split", "metadata"] + ["embedding", "save"] * n + ["done"]
    chunk_records = [r for r in seen if r["step"] in ("embedding", "save")]
    assert [(r["chunk_current"], r["chunk_total"]) for r in chunk_records[::2]] == [(i, n) for i in range(1, n + 1)]
    assert chunk_records[-1]["progress"] == 1.0
    # Once the owner is known the record holds it.
    assert seen[-1]["step_label"] == "완료"
    assert list(seen[-1]) == ["filename", "step", "step_label", "timestamp", "user_id"]
    assert list(seen[0]) == ["filename", "step", "step_label", "timestamp"] and seen[-1]["user_id"] == "all"
