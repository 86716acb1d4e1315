"""add_documents end to end on the local PostgreSQL (text and CLIP widths), a
private Redis, the generated text model and the tiny CLIP model: rows and
metadata, change detection by owner and full path, whole-file replacement, job
progress, owners, the host's worker pool and cancellation."""
import json
import os
import textwrap
import time
import uuid

import pytest

META_KEYS = ["source", "filename", "full_path", "chunk_index", "total_chunks", "quality_score", "has_table",
             "has_image", "has_tables", "has_images", "table_count", "image_count", "chunk_type", "timestamp",
             "modification_date", "user_id", "page_number", "total_pages", "file_hash", "rag_mode",
             "chunking_strategy", "extraction_method", "enhanced_embedding", "extracted_questions",
             "extracted_keywords", "extracted_topics", "question_count", "keyword_count", "topic_count"]

SUMMARY_KEYS = ["total_files", "new_files", "skipped_files", "updated_files", "success", "error"]


def file_id(path):
    """The stable id of a path (its owner's own document) as every entry point names its rows."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, os.path.normpath(str(path))))


# What the rows record of their file, so a later run can tell whether it changed.
STAMP_KEYS = ["file_size", "file_mtime_ns"]


def summary(total=0, new=0, skipped=0, updated=0, success=0, error=0):
    return {"total_files": total, "new_files": new, "skipped_files": skipped, "updated_files": updated,
            "success": success, "error": error}


def touch_later(path, text=None):
    """Rewrites (optionally) and dates the file a minute ahead, past any stored timestamp."""
    if text is not None:
        path.write_text(text, encoding="utf-8")
    later = time.time() + 60
    os.utime(path, (later, later))


def test_two_new_files_are_stored_whole_with_their_metadata(batch, make_text):
    a = batch.docs / "alpha.txt"
    a.write_text(make_text(8), encoding="utf-8")
    b = batch.docs / "beta.md"
    b.write_text("# 제목\n\n" + make_text(3, seed=4) + "\n[표 1] 매출 표\n", encoding="utf-8")
    result, = batch.run(f"out(batch([{str(a)!r}, {str(b)!r}]))")
    assert list(result) == SUMMARY_KEYS
    assert result == summary(total=2, new=2, success=2)
    for path in (a, b):
        rows = batch.rows(f"filename = '{path.name}'")
        assert rows, path
        fid = file_id(path)
        assert [r["doc_id"] for r in rows] == [f"{fid}_{i}" for i in range(1, len(rows) + 1)]
        for i, row in enumerate(rows, start=1):
            meta = row["metadata"]
            assert sorted(meta) == sorted(META_KEYS + STAMP_KEYS)  # jsonb keeps no order; the C++ test checks it
            assert meta["file_size"] == path.stat().st_size and meta["file_mtime_ns"] == path.stat().st_mtime_ns
            assert row["source"] == str(path) and row["user_id"] == "all"
            assert row["chunk_index"] == meta["chunk_index"] == i
            assert meta["source"] == meta["filename"] == path.name and meta["full_path"] == str(path)
            assert meta["total_chunks"] == len(rows) and meta["extraction_method"] == "add_documents_async"
            assert meta["file_hash"] == fid and meta["user_id"] == "all"
            assert meta["enhanced_embedding"] is False and meta["extracted_questions"] == "[]"
            assert 0 <= meta["quality_score"] <= 0.13
            assert row["dims"] == 32 and row["image"] is True  # the image switch is on by default
            assert "T" in meta["timestamp"] and meta["timestamp"][-6] in "+-"  # an instant, with its offset
    tables = [r["metadata"] for r in batch.rows(f"filename = '{b.name}'") if r["metadata"]["has_table"]]
    assert tables and all(m["chunk_type"] == "table" and m["table_count"] == 1 for m in tables)
    lines = batch.lines()
    assert "INFO: Final user ID for document processing: all" in lines
    assert "INFO: Found 0 existing documents in collection" in lines
    assert lines[-6:] == ["INFO: - Total files: 2", "INFO: - New files processed: 2", "INFO: - Updated files: 0",
                          "INFO: - Skipped files: 0", "INFO: - Successfully processed: 2",
                          "INFO: - Failed to process: 0"]
    # The chunk texts stay out of the console unless debugging.
    assert "청크 1 전체 내용:" not in batch.stdout


def test_change_detection_by_owner_and_full_path(batch, make_text, tmp_path):
    a = batch.docs / "a.txt"
    a.write_text(make_text(14), encoding="utf-8")
    b = batch.docs / "b.txt"
    b.write_text(make_text(3, seed=2), encoding="utf-8")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    first, again = batch.run(f"""
        os.chdir({str(batch.docs)!r})
        out(batch(["a.txt", "b.txt"]))
        os.chdir({str(elsewhere)!r})
        out(batch([{str(a)!r}, {str(b)!r}]))
    """)
    assert first == summary(total=2, new=2, success=2)
    assert again == summary(total=2, skipped=2)
    assert "INFO: Skipping already processed file (not modified): a.txt" in batch.lines()
    before = batch.rows(f"source = '{a}'")
    assert len(before) >= 3

    # single-file ingestion stores the same path too; a touched, shorter file
    # then replaces every earlier row of its owner and path
    result, = batch.run(f"out(p.process_document({str(a)!r}))")
    assert result["status"] == "success" and result["user_id"] == "all"
    written = batch.rows(f"source = '{a}'")
    assert [r["doc_id"] for r in written] == [r["doc_id"] for r in before]  # one id family for both writers
    touch_later(a, make_text(2, seed=8))
    third, = batch.run(f"out(batch([{str(a)!r}]))")
    assert third == summary(total=1, updated=1, success=1)
    after = batch.rows(f"source = '{a}'")
    assert 1 <= len(after) < len(before)
    assert [r["doc_id"] for r in after] == [f"{file_id(a)}_{i}" for i in range(1, len(after) + 1)]
    assert all(r["metadata"]["total_chunks"] == len(after) for r in after)

    # another owner's rows of the same path neither skip the file nor go
    other, = batch.run(f"out(batch([{str(a)!r}], user_id='u8'))")
    assert other == summary(total=1, new=1, success=1)
    assert [r["doc_id"] for r in batch.rows(f"source = '{a}' AND user_id = 'all'")] == [r["doc_id"] for r in after]
    mine = batch.rows(f"source = '{a}' AND user_id = 'u8'")
    assert len(mine) == len(after) and all(r["metadata"]["user_id"] == "u8" for r in mine)
    assert not {r["doc_id"] for r in mine} & {r["doc_id"] for r in after}


REFUSE_CHUNK_2 = """
CREATE OR REPLACE FUNCTION refuse_chunk_two() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.filename = 'refuse.txt' AND NEW.chunk_index = 2 THEN RAISE EXCEPTION 'chunk two refused'; END IF;
  RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS refuse_chunk_two ON document_embeddings;
CREATE TRIGGER refuse_chunk_two BEFORE INSERT ON document_embeddings
  FOR EACH ROW EXECUTE FUNCTION refuse_chunk_two();
"""


@pytest.fixture
def refusing_store(batch):
    yield
    batch.db["sql"]("DROP TRIGGER IF EXISTS refuse_chunk_two ON document_embeddings")


def test_a_store_failure_at_chunk_two_keeps_the_previous_version(batch, make_text, refusing_store):
    doc = batch.docs / "refuse.txt"
    doc.write_text(make_text(10), encoding="utf-8")
    first, = batch.run(f"out(batch([{str(doc)!r}]))")
    assert first == summary(total=1, new=1, success=1)
    before = batch.rows("filename = 'refuse.txt'")
    assert len(before) >= 3
    batch.db["sql"](REFUSE_CHUNK_2)
    touch_later(doc, make_text(9, seed=1))
    second, = batch.run(f"out(batch([{str(doc)!r}]))")
    assert second == summary(total=1, error=1)
    assert batch.rows("filename = 'refuse.txt'") == before
    assert any(line.startswith(f"ERROR: Error processing {doc}: ") and "chunk two refused" in line
               for line in batch.lines())


def test_every_job_ends_completed_or_failed(batch, make_text, redis_db, refusing_store):
    names = ["new.txt", "old.txt", "gone.txt", "empty.txt", "boom.txt", "refuse.txt"]
    for n, name in enumerate(names):
        redis_db.hset(f"background_job:j{n}", mapping={"filename": name, "userId": "all", "type": "rag-upload",
                                                       "status": "queued"})
    redis_db.hset("background_job:other", mapping={"filename": "new.txt", "userId": "u1", "type": "rag-upload"})
    for name in ("new.txt", "old.txt", "boom.txt", "refuse.txt"):
        (batch.docs / name).write_text(make_text(6, seed=len(name)), encoding="utf-8")
    (batch.docs / "empty.txt").write_text("", encoding="utf-8")
    batch.run(f"out(batch([{str(batch.docs / 'old.txt')!r}]))")
    batch.db["sql"](REFUSE_CHUNK_2)
    entries = [str(batch.docs / n) for n in ("new.txt", "old.txt", "new.txt", "gone.txt", "empty.txt", "boom.txt",
                                             "refuse.txt")]
    pubsub = redis_db.pubsub()
    pubsub.subscribe("websocket:job-status")
    pubsub.get_message(timeout=2)
    result, = batch.run(f"""
        extract = p.extract_text
        def raising(path, *a, **k):
            if path.endswith("boom.txt"):
                raise RuntimeError("reader exploded")
            return extract(path, *a, **k)
        p.extract_text = raising
        import redis
        p.redis_client = redis.Redis(host="127.0.0.1", port={redis_db.connection_pool.connection_kwargs['port']},
                                     decode_responses=True)
        out(batch({entries!r}))
    """)
    assert result == summary(total=7, new=1, skipped=2, success=1, error=4)
    messages = []
    while (m := pubsub.get_message(timeout=1)) is not None:
        if m["type"] == "message":
            messages.append(m["data"])
    pubsub.close()
    decoded = [json.loads(m) for m in messages]
    # a start report per entry, then exactly one terminal report
    assert [(d["filename"], d["status"], d["progress"]) for d in decoded] == [
        ("new.txt", "processing", 0), ("new.txt", "completed", 100),
        ("old.txt", "processing", 14), ("old.txt", "completed", 100),
        ("new.txt", "processing", 14), ("new.txt", "completed", 100),
        ("gone.txt", "processing", 14), ("gone.txt", "failed", 14),
        ("empty.txt", "processing", 14), ("empty.txt", "failed", 14),
        ("boom.txt", "processing", 14), ("boom.txt", "failed", 28),
        ("refuse.txt", "processing", 28), ("refuse.txt", "failed", 42)]
    assert all(d["userId"] == "all" and d["jobId"] == f"j{names.index(d['filename'])}" for d in decoded)
    first = messages[0]
    stamp = decoded[0]["timestamp"]
    assert first == ('{"jobId": "j0", "filename": "new.txt", "status": "processing", "progress": 0, '
                     '"message": "\\ud30c\\uc77c \\ucc98\\ub9ac \\uc911... (1/7)", "userId": "all", '
                     f'"timestamp": "{stamp}"}}')
    assert decoded[1]["message"] == "파일 처리 완료: new.txt (1/7)"
    assert decoded[3]["message"] == "Skipping already processed file (not modified): old.txt"
    assert decoded[5]["message"] == "Skipping already processed file in this run: new.txt"
    assert decoded[7]["message"] == f"파일 처리 실패: gone.txt - File does not exist: {batch.docs / 'gone.txt'}"
    assert decoded[9]["message"] == f"파일 처리 실패: empty.txt - No text extracted from {batch.docs / 'empty.txt'}"
    assert decoded[11]["message"] == "파일 처리 실패: boom.txt - reader exploded"
    assert "chunk two refused" in decoded[13]["message"]
    final = {name: redis_db.hgetall(f"background_job:j{n}") for n, name in enumerate(names)}
    assert {name: (h["status"], h["progress"]) for name, h in final.items()} == {
        "new.txt": ("completed", "100"), "old.txt": ("completed", "100"), "gone.txt": ("failed", "14"),
        "empty.txt": ("failed", "14"), "boom.txt": ("failed", "28"), "refuse.txt": ("failed", "42")}
    assert "status" not in redis_db.hgetall("background_job:other")


def test_owners_of_the_run_and_of_each_file(batch, make_text, tmp_path):
    base = tmp_path / "base"
    (base / "u9" / "2024").mkdir(parents=True)
    (tmp_path / "base2").mkdir()
    files = {"sub": base / "u9" / "2024" / "deep.txt", "direct": base / "top.txt",
             "sibling": tmp_path / "base2" / "sib.txt", "outside": batch.docs / "out.txt"}
    for n, path in enumerate(files.values()):
        path.write_text(make_text(2, seed=n), encoding="utf-8")
    cases = [  # (user_id, base_path, expected owner by file key, expected run line)
        (" U7 ", None, {"outside": "U7"}, "INFO: Using provided user ID: U7"),
        ("ALL", None, {"outside": "all"}, None),
        (None, str(base), {"sub": "u9", "direct": "all", "sibling": "all", "outside": "all"}, None),
        ("u7", str(base) + "/", {"sub": "u9"}, "INFO: Using provided user ID: u7"),
    ]
    for user_id, base_path, owners, run_line in cases:
        batch.db["sql"]("TRUNCATE document_embeddings")
        paths = [str(files[k]) for k in owners]
        result, = batch.run(f"out(batch({paths!r}, user_id={user_id!r}, base_path={base_path!r}))")
        assert result["success"] == len(paths), (user_id, base_path)
        for key, owner in owners.items():
            rows = batch.rows(f"source = '{files[key]}'")
            assert rows and {r["user_id"] for r in rows} == {owner}, (user_id, key)
            assert {r["metadata"]["user_id"] for r in rows} == {owner}
            assert f"📝 Processing: {files[key].name} (User ID: {owner})" in batch.stdout.splitlines()
        lines = batch.lines()
        run_owner = user_id.strip() if user_id and user_id.strip().lower() != "all" else "all"
        assert f"INFO: Final user ID for document processing: {run_owner}" in lines
        assert (run_line in lines) if run_line else not any("Using provided user ID" in x for x in lines)
        if base_path:
            assert "INFO: Using subfolder as user ID: u9" in lines
        if "sibling" in owners:
            assert lines.count("INFO: File path does not start with base path, using default user ID: all") == 2
            assert "INFO: No subfolder found, using default user ID: all" in lines


POOL = """
import concurrent.futures, threading, time, types
host = types.ModuleType("host_app")
host.thread_pool = concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="hostpool")
sys.modules["host_app"] = host
threads = []
plain = p._create_enhanced_embedding
def slow(text, *a, **k):
    threads.append(threading.current_thread().name)
    time.sleep(0.05)
    return plain(text, *a, **k)
p._create_enhanced_embedding = slow
"""


def test_the_host_pool_embeds_while_the_loop_serves_others(batch, make_text):
    docs = [batch.docs / f"p{n}.txt" for n in range(2)]
    for n, doc in enumerate(docs):
        doc.write_text(make_text(6, seed=n), encoding="utf-8")
    stopped = batch.docs / "stopped.txt"
    stopped.write_text(make_text(3, seed=7), encoding="utf-8")
    ticks, names, result, after_shutdown = batch.run(POOL + textwrap.dedent(f"""
        async def main():
            ticks = 0
            done = asyncio.Event()
            async def ticker():
                nonlocal ticks
                while not done.is_set():
                    ticks += 1
                    await asyncio.sleep(0.005)
            t = asyncio.create_task(ticker())
            r = await p.add_documents({[str(d) for d in docs]!r})
            done.set()
            await t
            return ticks, r
        ticks, r = asyncio.run(main())
        out(ticks)
        out(sorted(set(threads)))
        out(r)
        host.thread_pool.shutdown()
        out(batch([{str(stopped)!r}]))
    """))
    assert result == summary(total=2, new=2, success=2)
    chunks = len(batch.rows("filename LIKE 'p_.txt'"))
    assert chunks >= 2
    # each embedding sleeps 50 ms on the pool; the loop ticked meanwhile
    assert ticks >= chunks * 3
    assert names and all(n.startswith("hostpool") for n in names)
    assert after_shutdown == summary(total=1, new=1, success=1)
    assert any(line.startswith("ERROR: 향상된 임베딩 생성 실패: ") for line in batch.lines())
    assert batch.rows("filename = 'stopped.txt'")


def test_cancellation_keeps_stored_files_and_the_current_files_earlier_version(batch, make_text):
    first, current, last = (batch.docs / n for n in ("first.txt", "current.txt", "last.txt"))
    first.write_text(make_text(3), encoding="utf-8")
    current.write_text(make_text(4, seed=3), encoding="utf-8")
    last.write_text(make_text(3, seed=6), encoding="utf-8")
    stored, = batch.run(f"out(batch([{str(current)!r}]))")
    assert stored == summary(total=1, new=1, success=1)
    earlier = batch.rows("filename = 'current.txt'")
    touch_later(current, "현재 HOLD " + make_text(5, seed=9))
    outcome, = batch.run(POOL + textwrap.dedent(f"""
        entered = threading.Event()
        def holding(text, *a, **k):
            if "HOLD" in text:
                entered.set()
                time.sleep(2)
            return plain(text, *a, **k)
        p._create_enhanced_embedding = holding
        async def main():
            task = asyncio.create_task(p.add_documents({[str(first), str(current), str(last)]!r}))
            while not entered.is_set():
                await asyncio.sleep(0.01)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return "cancelled"
            return "finished"
        out(asyncio.run(main()))
    """))
    assert outcome == "cancelled"
    assert batch.rows("filename = 'first.txt'")
    assert batch.rows("filename = 'current.txt'") == earlier
    assert batch.rows("filename = 'last.txt'") == []
    assert "Processing completed!" not in batch.stdout


def test_a_published_graph_processor_is_awaited_on_the_callers_loop(batch, make_text):
    doc = batch.docs / "graph.txt"
    doc.write_text(make_text(4), encoding="utf-8")
    result, calls = batch.run(f"""
        import __main__
        calls = []
        class Published:
            async def process_document(self, doc, user_id=None):
                await asyncio.sleep(0)
                calls.append([doc["chunk_id"], doc["filename"], doc["file_path"], user_id,
                              asyncio.get_running_loop() is LOOP, sorted(doc)])
        __main__.graphrag_processor = Published()
        async def main():
            global LOOP
            LOOP = asyncio.get_running_loop()
            return await p.add_documents([{str(doc)!r}], user_id="kim", temp_settings={{"enable_graphrag": "ON"}})
        out(asyncio.run(main()))
        out(calls)
    """)
    assert result == summary(total=1, new=1, success=1)
    rows = batch.rows("filename = 'graph.txt'")
    # The graph's chunk ids are the stored rows' ids (kim's own document of a path outside her folder).
    assert [c[0] for c in calls] == [r["doc_id"] for r in rows] and len(rows) >= 1
    assert all(c[1:5] == ["graph.txt", str(doc), "kim", True] for c in calls)
    assert calls[0][5] == ["chunk_id", "content", "file_path", "filename", "metadata"]
    lines = batch.lines()
    assert "INFO:   청크 1: 기존 GraphRAG 프로세서 재사용" in lines
    assert "INFO:   청크 1: [ADD_DOCUMENTS] 문자열 변환 후 enable_graphrag: True" in lines


def test_arguments_are_checked_when_called_and_nothing_runs_unawaited(batch, make_text):
    doc = batch.docs / "lazy.txt"
    doc.write_text(make_text(2), encoding="utf-8")
    errors, = batch.run(f"""
        errs = []
        for kwargs in ({{"user_id": 5}}, {{"base_path": b"x"}}, {{"temp_settings": []}}):
            try:
                p.add_documents([], **kwargs)
            except TypeError as e:
                errs.append(str(e))
        coro = p.add_documents([{str(doc)!r}])
        coro.close()
        out(errs)
    """)
    assert len(errors) == 3 and all("must be" in e for e in errors)
    assert batch.rows() == []
    empty, = batch.run("out(batch([]))")
    assert empty == summary()


def test_page_documents_are_cut_by_page_and_keep_their_page_numbers(batch, make_text):
    import fitz
    pdf = batch.docs / "pages.pdf"
    doc = fitz.open()
    for n in range(3):
        page = doc.new_page()
        if n != 1:  # the second page stays empty
            page.insert_textbox(fitz.Rect(50, 50, 550, 800), make_text(2, seed=n).replace("\n\n", "\n"))
    doc.save(str(pdf))
    result, = batch.run(f"out(batch([{str(pdf)!r}]))")
    assert result == summary(total=1, new=1, success=1)
    rows = batch.rows("filename = 'pages.pdf'")
    assert {r["metadata"]["page_number"] for r in rows} == {1, 3}
    assert all(r["metadata"]["total_pages"] == 3 for r in rows)
    lines = batch.lines()
    assert "INFO: [ADD_DOCUMENTS] Found page_documents with 3 pages" in lines
    assert "INFO: [ADD_DOCUMENTS] Page 2: No content" in lines
    assert "INFO: [ADD_DOCUMENTS] Passing 3 page_documents to split_text" in lines
    first = next(i for i, l in enumerate(lines) if l.startswith("INFO:   청크 1: 페이지 번호 "))
    assert lines[first] == "INFO:   청크 1: 페이지 번호 1 (딕셔너리에서 추출)"
    assert any(l.startswith("INFO:   청크 1: 이미지 임베딩 생성 완료") for l in lines)


def test_extraction_results_read_leniently(batch, make_text):
    # Page documents win over a chunk list beside them, a None page_content is
    # an empty page, and a result of another kind is named by its type's name.
    for name in ("pages.txt", "date.txt"):
        (batch.docs / name).write_text("unused", encoding="utf-8")
    text = make_text(2)
    result, = batch.run(f"""
        import datetime
        def extract(path, *a, **k):
            if path.endswith("date.txt"):
                return datetime.date(2024, 1, 1)
            return {{"chunks": ["not this"],
                     "page_documents": [{{"page_content": None, "metadata": {{"page": 1}}}},
                                        {{"page_content": {text!r}, "metadata": {{"page": 2}}}}]}}
        p.extract_text = extract
        out(batch([{str(batch.docs / 'pages.txt')!r}, {str(batch.docs / 'date.txt')!r}]))
    """)
    assert result == summary(total=2, new=1, success=1, error=1)
    lines = batch.lines()
    assert "INFO: [ADD_DOCUMENTS] Found page_documents with 2 pages" in lines
    assert "INFO: [ADD_DOCUMENTS] Page 1: No content" in lines
    assert any("cannot split a date as text" in line for line in lines)
    assert batch.rows("filename = 'pages.txt'")


def test_a_watched_folder_goes_through_the_batch_once(batch, make_text):
    """The library's folder watch hands new files to the real batch, each
    owned by its first folder below the watched one, and the second scan
    finds nothing new."""
    kim = batch.docs / "kim"
    kim.mkdir()
    a = kim / "watched.txt"
    a.write_text(make_text(4), encoding="utf-8")
    first, second = batch.run(f"""
        out(p.watch_directory({str(batch.docs)!r}))
        out(p.watch_directory({str(batch.docs)!r}))
    """)
    assert first == summary(total=1, new=1, success=1)
    assert list(second.items()) == [("status", "success"), ("message", "No new files found"), ("results", [])]
    rows = batch.rows(f"filename = '{a.name}'")
    assert rows and {r["user_id"] for r in rows} == {"kim"} and {r["source"] for r in rows} == {str(a)}
