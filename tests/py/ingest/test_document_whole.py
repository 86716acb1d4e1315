"""What makes a stored document count as whole and unchanged: its own
chat_documents row (matched by owner and absolute path, for every owner, the
shared folders' included), and a file whose size and modification time are
those recorded when it was ingested (a file restored with an older time is a
changed file)."""
import os
import time

import pytest


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_a_same_named_file_elsewhere_does_not_stand_for_the_documents_row(ingest, make_text):
    first = write(ingest.docs / "alice" / "2023" / "report.txt", make_text(3, seed=1))
    second = write(ingest.docs / "alice" / "2024" / "report.txt", make_text(3, seed=2))
    results = ingest.run(f"out(p.process_document({str(first)!r}))\nout(p.process_document({str(second)!r}))")
    assert [r["status"] for r in results] == ["success", "success"]
    # Each file has a row of its own.
    assert sorted((r["user_id"], r["filepath"]) for r in ingest.registrations()) == [
        ("alice", str(first)), ("alice", str(second))]
    # Both unchanged and whole: a second run skips both (no ping-pong between the two).
    again = ingest.run(f"out(p.process_document({str(first)!r}))\nout(p.process_document({str(second)!r}))")
    assert [r.get("skipped") for r in again] == [True, True]

    ingest.db["sql"](f"DELETE FROM chat_documents WHERE filepath = '{first}'")
    repaired = ingest.process(first)
    assert "skipped" not in repaired and repaired["updated"] is True, repaired
    assert "no chat_documents row" in ingest.stdout
    assert ingest.process(first).get("skipped") is True
    assert ingest.process(second).get("skipped") is True


@pytest.mark.parametrize("owner", ["shared", "support"])
def test_the_shared_owners_documents_are_checked_too(ingest, make_text, owner):
    path = write(ingest.docs / owner / "plan.txt", make_text(3))
    assert ingest.process(path)["status"] == "success"
    assert [(r["user_id"], r["filepath"]) for r in ingest.registrations()] == [(owner, str(path))]
    assert ingest.process(path).get("skipped") is True
    ingest.db["sql"]("DELETE FROM chat_documents")
    again = ingest.process(path)
    assert "skipped" not in again and again["updated"] is True, again
    assert "no chat_documents row" in ingest.stdout


RESTORED = [
    # (name, the new text (None: the same), seconds the modification time moves back)
    ("same size, older time", "same-size", 86400),
    ("other size, older time", "longer", 86400),
    ("same text, time moved back", None, 3600),
]


@pytest.mark.parametrize("name,text,back", RESTORED, ids=[c[0] for c in RESTORED])
def test_a_file_restored_with_an_older_time_is_a_change(ingest, make_text, name, text, back):
    old_text = make_text(4, seed=3)
    path = write(ingest.docs / "alice" / "notes.txt", old_text)
    before = os.stat(path)
    assert ingest.process(path)["status"] == "success"
    if text == "same-size":
        new_text = old_text.replace("문서", "자료")
        assert len(new_text.encode()) == len(old_text.encode()) and new_text != old_text
    elif text == "longer":
        new_text = old_text + "복원된 판에만 있는 문장입니다.\n"
    else:
        new_text = old_text
    path.write_text(new_text, encoding="utf-8")
    # As a restore from a backup leaves it: a time before the ingestion.
    os.utime(path, ns=(before.st_atime_ns - back * 10**9, before.st_mtime_ns - back * 10**9))
    again = ingest.process(path)
    assert "skipped" not in again and again["updated"] is True, again
    assert "File differs from its stored version" in ingest.stdout
    if text == "same-size":
        stored = ingest.db["sql"]("SELECT string_agg(chunk_text, ' ') FROM document_embeddings")[0]
        assert "자료" in stored and "문서" not in stored
    # Recorded again: the next run skips it, in any zone.
    for zone in ("UTC", "Asia/Seoul"):
        assert ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": zone})[-1].get("skipped") is True


def test_an_untouched_file_is_skipped_in_every_zone(ingest, make_text):
    path = write(ingest.docs / "alice" / "steady.txt", make_text(3))
    assert ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": "America/Los_Angeles"})[-1][
        "status"] == "success"
    time.sleep(0.05)
    for zone in ("UTC", "Asia/Seoul", "America/Los_Angeles"):
        assert ingest.run(f"out(p.process_document({str(path)!r}))", env={"TZ": zone})[-1].get("skipped") is True
