"""add_documents keeps a document whole or leaves its previous version, and
agrees with single-file ingestion and the command line on what is done: runs
killed (SIGKILL) at chosen chunks and repaired by every entry point, owners
decided from resolved paths (links, linked user folders, watched folders),
time zones and modification times that go backwards, and the records of
files that are gone or give no text."""
import json
import os
import signal
import time

import pytest

from recovery_tools import alice_files, assert_complete_once, run_batch, stored

# The child kills itself with SIGKILL when the enhanced embedding of chunk
# `kill_at` of `victim` starts: nothing of that file's run is committed.
KILLER = """
import signal
victim, kill_at = {victim!r}, {kill_at!r}
current, seen = [None], [0]
own_extract = p.extract_text
def noting(path, *a, **k):
    current[0], seen[0] = os.path.basename(path), 0
    return own_extract(path, *a, **k)
p.extract_text = noting
own_embed = p._create_enhanced_embedding
def killing(text, *a, **k):
    if current[0] == victim:
        seen[0] += 1
        if seen[0] == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)
    return own_embed(text, *a, **k)
p._create_enhanced_embedding = killing
"""


def add(batch, paths, env=None, before="", check=True):
    listed = [str(p) for p in paths]
    return batch.run(before + f"out(batch({listed!r}, base_path={str(batch.docs)!r}))", env=env, check=check)


def rerun(batch, entry, paths):
    """Ingests `paths` again through one entry point; every file must end whole."""
    if entry == "add_documents":
        result, = add(batch, paths)
        assert result["error"] == 0 and result["success"] + result["skipped_files"] == len(paths), result
    elif entry == "process_document":
        results = batch.run("".join(f"out(p.process_document({str(p)!r}))\n" for p in paths))
        assert all(r["status"] == "success" for r in results), results
    else:
        run = run_batch(batch.runner, [batch.docs])
        assert run.returncode == 0 and run.report["summary"]["error"] == 0, run.stdout[-3000:] + run.stderr


def assert_all_skipped(batch, paths):
    result, = add(batch, paths)
    assert result["skipped_files"] == len(paths), result
    results = batch.run("".join(f"out(p.process_document({str(p)!r}))\n" for p in paths))
    assert all(r.get("skipped") is True for r in results), results


KILLS = [
    # (name, chunk whose embedding the kill meets, the victim changed before the killed run)
    ("before the first chunk", 1, False),
    ("mid-document", 3, False),
    ("during a changed document", 3, True),
]
ENTRIES = ["add_documents", "process_document", "command line"]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name,kill_at,changed", KILLS, ids=[k[0] for k in KILLS])
def test_killed_add_documents_is_repaired_by_every_entry_point(batch, make_text, name, kill_at, changed, entry):
    paths = alice_files(batch.runner, make_text)
    victim = paths[1]
    old_rows = None
    if changed:
        first, = add(batch, paths)
        assert first["success"] == len(paths), first
        old_rows = stored(batch.runner, victim)
        victim.write_text(make_text(18, seed=77) + "새 판 내용.\n", encoding="utf-8")
    add(batch, paths, before=KILLER.format(victim=victim.name, kill_at=kill_at), check=False)
    assert "Successfully processed: " + victim.name not in batch.stdout
    left = stored(batch.runner, victim)
    # Its earlier version whole, or nothing: never a part of the new one.
    if changed:
        assert [(r["i"], r["text"]) for r in left] == [(r["i"], r["text"]) for r in old_rows]
    else:
        assert left == []
    rerun(batch, entry, paths)
    for path in paths:
        rows = assert_complete_once(batch.runner, path)
        if changed and path == victim:
            assert any("새 판 내용" in r["text"] for r in rows)
    assert_all_skipped(batch, paths)


def test_add_documents_and_the_command_line_at_once_leave_one_set_of_rows(batch, make_text):
    from recovery_tools import start_batch
    paths = alice_files(batch.runner, make_text, n=4)
    for trial in range(2):
        for path in paths:
            path.write_text(make_text(12, seed=trial * 5 + paths.index(path)), encoding="utf-8")
        # The command line paced, so its files' windows between change
        # detection and commit take in the batch's writes of the same files.
        cli = start_batch(batch.runner, [batch.docs], pace=0.3)
        result, = add(batch, paths)
        out, err = cli.communicate(timeout=180)
        assert cli.returncode == 0, out[-3000:] + err
        assert result["error"] == 0, result
        for path in paths:
            assert_complete_once(batch.runner, path)


def make_links(batch, tmp_path, make_text):
    docs = batch.docs
    for user in ("alice", "bob"):
        (docs / user).mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (docs / "alice" / "a.txt").write_text(make_text(3, seed=1) + "앨리스 문서.\n", encoding="utf-8")
    (docs / "alice" / "src").mkdir()
    (docs / "alice" / "src" / "c.txt").write_text(make_text(3, seed=3) + "앨리스 코드.\n", encoding="utf-8")
    (docs / "bob" / "b.txt").write_text(make_text(3, seed=2) + "밥의 비밀.\n", encoding="utf-8")
    (outside / "o.txt").write_text(make_text(3, seed=4) + "바깥 비밀.\n", encoding="utf-8")
    os.symlink(docs / "bob" / "b.txt", docs / "alice" / "link_to_bob.txt")
    os.symlink(outside / "o.txt", docs / "alice" / "outside_link.txt")
    os.symlink(docs / "alice", docs / "mallory")
    os.symlink(outside, docs / "eve")
    return docs


def owners_by_text(batch):
    """The owners whose rows hold each marked text."""
    out = {}
    lines = batch.db["sql"]("SELECT json_build_object('u', user_id, 't', chunk_text) FROM document_embeddings")
    for line in lines:
        row = json.loads(line)
        for mark in ("앨리스 문서", "앨리스 코드", "밥의 비밀", "바깥 비밀"):
            if mark in row["t"]:
                out.setdefault(mark, set()).add(row["u"])
    return out


def test_owners_come_from_resolved_paths_through_add_documents_and_watch(batch, make_text, tmp_path):
    docs = make_links(batch, tmp_path, make_text)
    listed = [docs / "alice" / "a.txt", docs / "alice" / "link_to_bob.txt", docs / "alice" / "outside_link.txt",
              docs / "bob" / "b.txt", docs / "mallory" / "a.txt", docs / "eve" / "o.txt"]
    result, = add(batch, listed)
    assert result["success"] == 2 and result["error"] == 4, result
    assert owners_by_text(batch) == {"앨리스 문서": {"alice"}, "밥의 비밀": {"bob"}}
    lines = batch.lines()
    assert sum(line.startswith("INFO: Skipping link whose target lies outside the owner's folder: ")
               for line in lines) == 4

    # The folder watch hands over the same files, with the same owners; a
    # watched folder inside the library is owned as the library's layout says.
    for watched in (docs, docs / "alice", docs / "mallory"):
        batch.db["sql"]("TRUNCATE document_embeddings, chat_documents")
        batch.run(f"out(p.watch_directory({str(watched)!r}))")
        owners = owners_by_text(batch)
        if watched == docs:
            assert owners == {"앨리스 문서": {"alice"}, "앨리스 코드": {"alice"}, "밥의 비밀": {"bob"}}, owners
        elif watched == docs / "alice":
            assert owners == {"앨리스 문서": {"alice"}, "앨리스 코드": {"alice"}}, owners
        else:
            assert owners == {}, owners
    # Removing alice's folder after her watch removes her chunks.
    batch.db["sql"]("TRUNCATE document_embeddings, chat_documents")
    batch.run(f"out(p.watch_directory({str(docs / 'alice')!r}))")
    removed, = batch.run("out(p.remove_documents(['.'], 'alice'))")
    assert batch.rows("user_id = 'alice'") == [], removed


def test_changes_are_seen_across_zones_and_backward_clocks(batch, make_text):
    (path,) = alice_files(batch.runner, make_text, n=1)
    first, = add(batch, [path], env={"TZ": "Asia/Seoul"})
    assert first["new_files"] == 1
    assert all("+09:00" in r["metadata"]["timestamp"] for r in batch.rows())
    # Edited a moment later: under UTC a naive Seoul wall time would lie nine hours ahead of the edit.
    time.sleep(1.1)
    os.utime(path)
    again, = add(batch, [path], env={"TZ": "UTC"})
    assert again["updated_files"] == 1, again
    for zone in ("UTC", "Asia/Seoul", "America/Los_Angeles"):
        result, = add(batch, [path], env={"TZ": zone})
        assert result["skipped_files"] == 1, (zone, result)

    # New text whose modification time lies before the stored version's (a backup restored).
    before = os.stat(path).st_mtime
    path.write_text(make_text(6, seed=40) + "복원된 판.\n", encoding="utf-8")
    os.utime(path, (before - 3600, before - 3600))
    restored, = add(batch, [path])
    assert restored["updated_files"] == 1, restored
    rows = assert_complete_once(batch.runner, path)
    assert any("복원된 판" in r["text"] for r in rows)

    # Rows single-file ingestion wrote (offset-aware) are judged without error.
    batch.db["sql"]("TRUNCATE document_embeddings, chat_documents")
    assert batch.run(f"out(p.process_document({str(path)!r}))")[0]["status"] == "success"
    result, = add(batch, [path], env={"TZ": "America/Los_Angeles"})
    assert result["skipped_files"] == 1, result
    assert not any("can't compare" in line or "Error checking" in line for line in batch.lines())


def test_files_that_are_gone_keep_their_rows_and_say_so(batch, make_text):
    paths = alice_files(batch.runner, make_text, n=2, paragraphs=6)
    add(batch, paths)
    counts = [len(stored(batch.runner, p)) for p in paths]
    paths[0].unlink()
    paths[1].unlink()
    paths[1].mkdir()
    result, = add(batch, paths)
    assert result["error"] == 2 and result["success"] == 0, result
    assert [len(stored(batch.runner, p)) for p in paths] == counts
    lines = batch.lines()
    assert not any(line.startswith("INFO: Deleting") for line in lines)
    for path, n in zip(paths, counts):
        assert f"INFO: Keeping {n} stored chunks of a file that is not there: {path}" in lines


def test_a_pdf_without_text_is_one_outcome_in_both_entry_points(batch):
    fitz = pytest.importorskip("fitz")
    folder = batch.docs / "alice"
    folder.mkdir()
    blank = folder / "blank.pdf"
    doc = fitz.open()
    doc.new_page()
    doc.save(str(blank))
    empty = folder / "empty.pdf"
    empty.write_bytes(b"")
    for path in (blank, empty):
        single, = batch.run(f"out(p.process_document({str(path)!r}, temp_settings={{'rag_mode': 'fast'}}))")
        assert single["status"] == "error" and single["message"] == f"No text extracted from {path}", single
        result, = add(batch, [path])
        assert result["error"] == 1 and result["success"] == 0, result
        assert f"INFO: No text extracted from {path}" in batch.lines()
    assert batch.rows() == []


def test_status_records_carry_their_owner_and_end_in_a_final_step(batch, make_text, tmp_path, redis_db):
    docs = batch.docs
    (docs / "alice").mkdir()
    (docs / "bob").mkdir()
    a = docs / "alice" / "a.txt"
    a.write_text(make_text(3), encoding="utf-8")
    (docs / "bob" / "b.txt").write_text(make_text(3, seed=5), encoding="utf-8")
    os.symlink(docs / "bob" / "b.txt", docs / "alice" / "to_bob.txt")
    empty = docs / "alice" / "empty.txt"
    empty.write_text("", encoding="utf-8")
    code = "".join(f"out(p.process_document({str(p)!r}))\n" for p in (a, a, docs / "alice" / "to_bob.txt", empty))
    results = batch.run(code)
    assert results[1].get("skipped") is True and results[2]["status"] == "error" and results[3]["status"] == "error"

    def record(name):
        return json.loads(redis_db.get("rag:status:" + name))
    assert record("a.txt")["step"] == "done" and record("a.txt")["user_id"] == "alice"
    for name in ("to_bob.txt", "empty.txt"):
        assert record(name)["step"] == "error" and record(name)["user_id"] == "alice", record(name)


# The OCR stand-in reads a PDF's pages from its .ocr.json sidecar; the child
# kills itself with SIGKILL when the route comes to save page `kill_at`.
PAGE_KILLER = """
import signal
kill_at, saves = {kill_at!r}, [0]
own_save = p._save_page_documents_to_db
def killing(*a, **k):
    saves[0] += 1
    if saves[0] == kill_at:
        os.kill(os.getpid(), signal.SIGKILL)
    return own_save(*a, **k)
p._save_page_documents_to_db = killing
"""
OCR = {"RAG_MODE": "ocr", "ENABLE_GRAPHRAG": "false"}


def ocr_pdf(folder, name, pages, words):
    pdf = folder / name
    pdf.write_bytes(b"%PDF-1.4\n% " + words.encode() + b"\n")
    doc = {"status": "success", "pages": [{"page_num": n, "content": f"{words} {n}쪽 본문입니다."}
                                          for n in range(1, pages + 1)]}
    (folder / (os.path.splitext(name)[0] + ".ocr.json")).write_text(json.dumps(doc, ensure_ascii=False),
                                                                    encoding="utf-8")
    return pdf


@pytest.mark.parametrize("changed", [False, True], ids=["new document", "changed document"])
def test_a_killed_page_route_is_not_taken_for_done(batch, changed):
    folder = batch.docs / "alice"
    folder.mkdir()
    pdf = ocr_pdf(folder, "scan.pdf", 12, "옛 판")
    if changed:
        first, = add(batch, [pdf], env=OCR)
        assert first["success"] == 1, first
        assert len(stored(batch.runner, pdf)) == 12
        pdf = ocr_pdf(folder, "scan.pdf", 12, "새 판 내용")
    add(batch, [pdf], env=OCR, before=PAGE_KILLER.format(kill_at=5), check=False)
    left = stored(batch.runner, pdf)
    # The route's pages are one document: a kill leaves the earlier version
    # whole (all of its pages, none of the new) or nothing.
    assert len(left) == (12 if changed else 0), [r["text"] for r in left]
    assert all(r["text"].startswith("옛 판") for r in left), [r["text"] for r in left]
    again, = add(batch, [pdf], env=OCR)
    assert again["skipped_files"] == 0 and again["success"] == 1, again
    rows = stored(batch.runner, pdf)
    texts = sorted(r["text"] for r in rows)
    want = "새 판 내용" if changed else "옛 판"
    assert len(rows) == 12 and all(t.startswith(want) for t in texts), texts


def vectors(batch):
    lines = batch.db["sql"]("SELECT embedding::text FROM document_embeddings ORDER BY chunk_index")
    return [json.loads(line) for line in lines]


def test_a_files_chunks_share_one_model_pass(batch, make_text):
    """With the processor's own methods on the plain route, a file's chunks are
    embedded in one model pass (one model look-up), with the vectors each
    chunk gets when embedded on its own (a replaced method keeps that path)."""
    path = batch.docs / "long.txt"
    path.write_text(make_text(30), encoding="utf-8")
    result, looked_up = batch.run(f"""
        looked_up = [0]
        own = _core.get_embedding_model
        def counting(*a, **k):
            looked_up[0] += 1
            return own(*a, **k)
        _core.get_embedding_model = counting
        out(batch([{str(path)!r}]))
        out(looked_up[0])
    """)
    assert result["success"] == 1 and len(batch.rows()) > 3
    assert looked_up <= 1, looked_up
    together = vectors(batch)
    batch.db["sql"]("TRUNCATE document_embeddings, chat_documents")
    result, = batch.run(f"""
        own = p._create_enhanced_embedding_async
        p._create_enhanced_embedding_async = lambda *a, **k: own(*a, **k)
        out(batch([{str(path)!r}]))
    """)
    alone = vectors(batch)
    assert len(alone) == len(together)
    for a, b in zip(alone, together):
        assert max(abs(x - y) for x, y in zip(a, b)) < 1e-6


def test_a_name_in_cp949_is_stored_once_beside_the_others(batch, make_text):
    """A file name in cp949 (not UTF-8) is stored like the other files of the
    list, and a rerun finds both unchanged."""
    folder = batch.docs / "alice"
    folder.mkdir()
    good = folder / "good.txt"
    good.write_text(make_text(3), encoding="utf-8")
    odd = os.path.join(os.fsencode(folder), "보고서.txt".encode("cp949"))
    with open(odd, "wb") as f:
        f.write(make_text(3, seed=6).encode("utf-8"))
    listed = [str(good), os.fsdecode(odd)]
    # The log names the file as the file system gives it (not UTF-8): kept off the captured output.
    first, second = batch.run(f"""
        quiet, shown = os.open(os.devnull, os.O_WRONLY), os.dup(1)
        results = []
        for _ in range(2):
            os.dup2(quiet, 1)
            results.append(batch({listed!r}, base_path={str(batch.docs)!r}))
            os.dup2(shown, 1)
        for r in results:
            out(r)
    """)
    assert first["success"] == 2 and first["error"] == 0, first
    assert second["skipped_files"] == 2 and second["error"] == 0 and second["success"] == 0, second
    assert_complete_once(batch.runner, good)
    assert_complete_once(batch.runner, odd.decode("utf-8", "backslashreplace"))
