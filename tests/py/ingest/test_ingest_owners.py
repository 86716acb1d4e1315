"""One user's documents are never another's: a NUL in a bound text, links
across owners' folders, one path stored for two owners, the status summary,
and the first concurrent searches of a process."""
import json
import os
import time

from recovery_tools import run_batch


def owner_rows(ingest, owner):
    return [(r["doc_id"], r["chunk_index"], r["metadata"]["file_hash"]) for r in ingest.rows(f"user_id = '{owner}'")]


def test_nul_in_a_bound_text_is_refused_naming_the_argument(ingest, make_text):
    alice = ingest.docs / "alice"
    alice.mkdir()
    path = alice / "private.txt"
    path.write_text(make_text(4), encoding="utf-8")
    assert ingest.process(path)["status"] == "success"
    before = ingest.rows()
    results = ingest.run(f"""
        import asyncio
        for call in (lambda: asyncio.run(p.search("문서", "alice\\x00bob")),
                     lambda: asyncio.run(p.search("문서\\x00", "bob")),
                     lambda: p.process_document({str(path)!r}, user_id="alice\\x00bob"),
                     lambda: p.process_document({str(path)!r} + "\\x00x")):
            try:
                out(["returned", call()])
            except ValueError as e:
                out(["ValueError", str(e)])
    """)
    assert [r[0] for r in results] == ["ValueError"] * 4, results
    assert [r[1].split(":")[0] for r in results] == ["user_id", "query", "user_id", "file_path"]
    assert all("NUL" in r[1] for r in results)
    assert ingest.rows() == before


def test_links_are_owned_by_their_targets_folder(ingest, make_text, tmp_path):
    alice, bob = ingest.docs / "alice", ingest.docs / "bob"
    alice.mkdir()
    bob.mkdir()
    secret = bob / "secret.txt"
    secret.write_text(make_text(5, seed=4), encoding="utf-8")
    outside = tmp_path / "outside.txt"
    outside.write_text(make_text(5, seed=8), encoding="utf-8")
    (alice / "bobs.txt").symlink_to(secret)
    (alice / "far.txt").symlink_to(outside)
    own = alice / "own.txt"
    own.write_text(make_text(5, seed=2), encoding="utf-8")
    (alice / "own-link.txt").symlink_to(own)  # inside her own folder: hers

    run = run_batch(ingest, [ingest.docs])
    assert run.returncode == 0, run.stderr
    by_name = {os.path.basename(r["file_path"]): r for r in run.report["results"]}
    for name in ("bobs.txt", "far.txt"):
        assert by_name[name]["status"] == "error" and "outside the owner's folder" in by_name[name]["message"]
        assert f"Skipping link whose target lies outside the owner's folder: {alice / name}" in run.stdout
    assert by_name["secret.txt"]["status"] == "success" and by_name["secret.txt"]["user_id"] == "bob"
    assert by_name["own-link.txt"]["status"] == "success" and by_name["own-link.txt"]["user_id"] == "alice"
    assert {r["user_id"] for r in ingest.rows("filename IN ('bobs.txt', 'far.txt', 'secret.txt')")} == {"bob"}
    assert ingest.rows("filename = 'far.txt'") == []


def test_one_path_for_two_owners_is_two_documents(ingest, make_text, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    path = shared / "plan.txt"
    path.write_text(make_text(8), encoding="utf-8")
    first = ingest.run(f"""
        out(p.process_document({str(path)!r}, user_id="alice"))
        out(p.process_document({str(path)!r}, user_id="bob"))
    """)
    assert [r["status"] for r in first] == ["success", "success"] and "skipped" not in first[1], first
    alice_before = ingest.rows("user_id = 'alice'")
    assert len(alice_before) == first[0]["total_chunks"]
    assert len(ingest.rows("user_id = 'bob'")) == first[1]["total_chunks"]
    assert not {r["doc_id"] for r in alice_before} & {r["doc_id"] for r in ingest.rows("user_id = 'bob'")}

    path.write_text(make_text(3, seed=21), encoding="utf-8")
    later = time.time() + 5
    os.utime(path, (later, later))
    again = ingest.run(f"out(p.process_document({str(path)!r}, user_id='bob'))")[-1]
    assert again["status"] == "success" and again["updated"] is True, again
    # Bob's version changed; Alice's rows are exactly as they were.
    assert ingest.rows("user_id = 'alice'") == alice_before
    bob_rows = ingest.rows("user_id = 'bob'")
    assert len(bob_rows) == again["total_chunks"]
    assert {r["chunk_index"] for r in bob_rows} == set(range(1, again["total_chunks"] + 1))


def test_status_summary_shows_a_user_their_own_files_and_skips_unreadable_records(ingest, make_text, redis_db):
    for owner, name in (("alice", "a.txt"), ("bob", "b.txt")):
        folder = ingest.docs / owner
        folder.mkdir()
        (folder / name).write_text(make_text(3), encoding="utf-8")
    run = run_batch(ingest, [ingest.docs])
    assert run.report["summary"]["success"] == 2
    assert json.loads(redis_db.get("rag:status:a.txt"))["user_id"] == "alice"
    redis_db.set("rag:status:broken", json.dumps({"filename": 7, "step": "done"}))
    redis_db.set("rag:status:garbled", b"\xff\xfe not text")
    redis_db.set("rag:init:user_id", "alice")
    status = ingest.run("out(d.get_processing_status())")[-1]
    assert status["status"] == "completed", status
    assert [doc["filename"] for doc in status["documents"]] == ["a.txt"]
    assert status["queue_status"]["total_documents"] == 1
    assert ingest.stdout.count("Skipping unreadable status record") == 2


FIRST_SEARCHES = """
import asyncio, threading
done = []
def one():
    done.append(len(asyncio.run(p.search("문서 검색", "alice"))))
threads = [threading.Thread(target=one, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join(timeout=20)
out(len(done))
os._exit(0)
"""


def test_first_concurrent_searches_of_a_process_all_return(ingest, make_text):
    alice = ingest.docs / "alice"
    alice.mkdir()
    (alice / "a.txt").write_text(make_text(4), encoding="utf-8")
    assert ingest.process(alice / "a.txt")["status"] == "success"
    for trial in range(20):
        started = time.monotonic()
        assert ingest.run(FIRST_SEARCHES) == [4], f"trial {trial}: a search never returned"
        assert time.monotonic() - started < 30
