"""Every document status record names its owner and ends in a final step,
through single-file ingestion, the command line and the batch ingestion's
page route: a skipped link (shown to its owner only), a failed extraction,
and a rerun that finds every file unchanged (done, not back at the queue)."""
import json
import os

import pytest

from recovery_tools import run_batch

FINAL = {"done", "completed", "error"}


def records(redis_db):
    out = {}
    for key in redis_db.keys("rag:status:*"):
        out[key[len("rag:status:"):]] = json.loads(redis_db.get(key))
    return out


def summary_for(batch, redis_db, user):
    redis_db.set("rag:init:user_id", user)
    result, = batch.run("out(d.get_processing_status())")
    return result


def ingest(batch, entry, paths):
    if entry == "command line":
        run = run_batch(batch.runner, [batch.docs])
        assert run.returncode == 0, run.stdout[-3000:] + run.stderr
        return
    batch.run("".join(f"out(p.process_document({str(p)!r}))\n" for p in paths))


def library(batch, make_text, tmp_path):
    docs = batch.docs
    for user in ("alice", "bob"):
        (docs / user).mkdir()
    (docs / "alice" / "a.txt").write_text(make_text(3) + "앨리스.\n", encoding="utf-8")
    (docs / "bob" / "b.txt").write_text(make_text(3, seed=5) + "밥.\n", encoding="utf-8")
    os.symlink(docs / "bob" / "b.txt", docs / "alice" / "to_bob.txt")
    # Text extraction gives nothing: a PDF without text or images, and an empty file.
    fitz = pytest.importorskip("fitz")
    doc = fitz.open()
    doc.new_page()
    doc.save(str(docs / "alice" / "blank.pdf"))
    (docs / "alice" / "empty.txt").write_text("", encoding="utf-8")
    return [docs / "alice" / n for n in ("a.txt", "to_bob.txt", "blank.pdf", "empty.txt")] + [docs / "bob" / "b.txt"]


@pytest.mark.parametrize("entry", ["process_document", "command line"])
def test_records_carry_their_owner_and_end_final_also_after_an_all_skipped_rerun(batch, make_text, tmp_path,
                                                                                   redis_db, entry):
    paths = library(batch, make_text, tmp_path)
    for run in ("first", "rerun"):
        ingest(batch, entry, paths)
        got = records(redis_db)
        owners = {name: r.get("user_id") for name, r in got.items()}
        steps = {name: r["step"] for name, r in got.items()}
        assert owners == {"a.txt": "alice", "to_bob.txt": "alice", "blank.pdf": "alice", "empty.txt": "alice",
                          "b.txt": "bob"}, (run, got)
        assert steps == {"a.txt": "done", "to_bob.txt": "error", "blank.pdf": "error", "empty.txt": "error",
                         "b.txt": "done"}, (run, got)
        # Each user is shown their own records only, every one of them ended.
        alice = summary_for(batch, redis_db, "alice")
        assert sorted(r["filename"] for r in alice["documents"]) == ["a.txt", "blank.pdf", "empty.txt",
                                                                     "to_bob.txt"], (run, alice)
        assert alice["queue_status"]["completed"] == 1 and alice["queue_status"]["failed"] == 3, (run, alice)
        bob = summary_for(batch, redis_db, "bob")
        assert [r["filename"] for r in bob["documents"]] == ["b.txt"], (run, bob)
        assert bob["queue_status"]["progress_percentage"] == 100.0 and bob["status"] == "completed", (run, bob)
