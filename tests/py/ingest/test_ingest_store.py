"""process_document end to end on the local PostgreSQL (at the test models'
width), a private Redis and the generated test model."""
import json
import os
import time

CHUNK_KEYS = ["source", "filename", "full_path", "chunk_index", "total_chunks", "page_number", "total_pages",
              "quality_score", "timestamp", "modification_date", "user_id", "extraction_method", "has_tables",
              "table_count", "has_images", "image_count", "file_hash", "rag_mode", "chunking_strategy",
              "enhanced_embedding", "extracted_questions", "extracted_keywords", "extracted_topics", "question_count",
              "keyword_count", "topic_count"]

RESULT_KEYS = ["status", "message", "file_path", "text_length", "total_chunks", "successful_chunks", "failed_chunks",
               "updated", "user_id", "images_queued"]


def test_text_and_markdown_files_are_stored_and_registered(ingest, make_text, redis_db):
    bob = ingest.docs / "bob"
    bob.mkdir()
    txt = bob / "notes.txt"
    txt.write_text(make_text(6), encoding="utf-8")
    md = bob / "guide.md"
    md.write_text("# 안내\n\n" + make_text(3, seed=5) + "\n## 둘째\n\n" + make_text(2, seed=9), encoding="utf-8")
    results = ingest.run(f"""
        out(p.process_document({str(txt)!r}))
        out(p.process_document({str(md)!r}))
        out(p.__dict__.get("process_text_only", "unset"))
        out([len(p.extract_text({str(txt)!r})), len(p.extract_text({str(md)!r}))])
    """)
    for result, path, length in zip(results[:2], (txt, md), results[3]):
        assert list(result) == RESULT_KEYS
        assert result["status"] == "success", result
        assert result["file_path"] == str(path)
        assert result["user_id"] == "bob"  # the first folder below the documents root
        assert result["successful_chunks"] == result["total_chunks"] > 0
        assert result["failed_chunks"] == 0 and result["updated"] is False
        assert result["text_length"] == length
        rows = ingest.rows(f"filename = '{path.name}'")
        assert len(rows) == result["total_chunks"]
        for index, row in enumerate(rows, start=1):
            meta = row["metadata"]
            assert sorted(meta) == sorted(CHUNK_KEYS)  # jsonb keeps no key order
            assert row["source"] == str(path)  # the absolute path, the document's identity
            assert row["dims"] == 32 and row["image"] is False
            assert row["chunk_index"] == meta["chunk_index"]
            assert meta["source"] == meta["filename"] == path.name
            assert meta["full_path"] == str(path)
            assert meta["total_chunks"] == result["total_chunks"]
            assert meta["user_id"] == row["user_id"] == "bob"
            assert meta["extracted_questions"] == "[]" and meta["enhanced_embedding"] is False
            assert meta["modification_date"].endswith("+00:00")
            assert row["doc_id"] == meta["file_hash"] + "_" + str(meta["chunk_index"])
        assert sorted(r["chunk_index"] for r in rows) == list(range(1, len(rows) + 1))
    regs = ingest.registrations()
    assert [(r["filename"], r["mimetype"], r["filesize"]) for r in regs] == [
        ("guide.md", "application/octet-stream", md.stat().st_size),
        ("notes.txt", "text/plain", txt.stat().st_size)]
    assert results[2] == "unset"
    assert redis_db.get("rag:status:notes.txt") is not None


def test_unchanged_file_is_skipped_wherever_it_lies_and_however_it_is_named(ingest, make_text, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    inside = ingest.docs / "alice" / "a.txt"
    inside.parent.mkdir()
    inside.write_text(make_text(4), encoding="utf-8")
    far = outside / "far.txt"
    far.write_text(make_text(4, seed=3), encoding="utf-8")
    results = ingest.run(f"""
        out(p.process_document({str(inside)!r}))
        out(p.process_document({str(inside)!r}))
        os.chdir({str(outside)!r})
        out(p.process_document("far.txt"))
        out(p.process_document("far.txt"))
        out(p.process_document({str(far)!r}))
        os.chdir("/")
        out(p.process_document({os.path.relpath(str(far), "/")!r}))
    """)
    first, again, rel_first, rel_again, abs_again, root_rel = results
    assert first["status"] == "success" and "skipped" not in first
    assert again == {"status": "success", "message": "File already processed and not modified",
                     "file_path": str(inside), "skipped": True, "user_id": "alice"}
    assert rel_first["status"] == "success" and rel_first["user_id"] == "all"
    for r in (rel_again, abs_again, root_rel):
        assert r.get("skipped") is True, r
    assert {row["source"] for row in ingest.rows("filename = 'far.txt'")} == {str(far)}


def test_changed_file_with_fewer_chunks_leaves_no_stale_chunk(ingest, make_text):
    doc = ingest.docs / "shrinks.txt"
    doc.write_text(make_text(40), encoding="utf-8")
    first = ingest.process(doc)
    before = len(ingest.rows("filename = 'shrinks.txt'"))
    doc.write_text(make_text(3, seed=11), encoding="utf-8")
    later = time.time() + 5
    os.utime(doc, (later, later))
    second = ingest.process(doc)
    rows = ingest.rows("filename = 'shrinks.txt'")
    assert first["total_chunks"] == before > second["total_chunks"] > 0
    assert second["updated"] is True
    assert len(rows) == second["total_chunks"]
    assert "Deleting %d existing chunks for file: shrinks.txt" % before in ingest.stdout


def test_chunks_that_no_write_stored_count_as_failed(ingest, make_text):
    doc = ingest.docs / "lost.txt"
    doc.write_text(make_text(5), encoding="utf-8")
    ingest.db["sql"]("ALTER TABLE document_embeddings RENAME TO document_embeddings_away")
    try:
        result = ingest.process(doc)
    finally:
        ingest.db["sql"]("ALTER TABLE document_embeddings_away RENAME TO document_embeddings")
    assert result["status"] == "error" and result["message"] == "Failed to save any chunks"
    assert result["successful_chunks"] == 0 and result["failed_chunks"] == result["total_chunks"] > 0
    assert "PARTIAL_CHUNK_PROCESSING_FAILED" in ingest.stdout
    assert ingest.registrations() == []


def test_two_owners_keep_their_own_rows_of_same_named_files(ingest, make_text):
    paths = []
    for owner, seed in (("alice", 1), ("bob", 2)):
        (ingest.docs / owner).mkdir()
        path = ingest.docs / owner / "report.txt"
        path.write_text(make_text(3, seed=seed), encoding="utf-8")
        paths.append(path)
    results = ingest.run("\n".join(f"out(p.process_document({str(p)!r}))" for p in paths) +
                         "\n" + "\n".join(f"out(p.process_document({str(p)!r}))" for p in paths))
    assert [r["status"] for r in results] == ["success"] * 4
    assert [r.get("skipped", False) for r in results] == [False, False, True, True]
    rows = ingest.rows("filename = 'report.txt'")
    assert {r["user_id"] for r in rows} == {"alice", "bob"}
    assert {r["source"] for r in rows} == {str(p) for p in paths}
    regs = ingest.registrations()
    assert [(r["user_id"], r["filepath"]) for r in regs] == [("alice", str(paths[0])), ("bob", str(paths[1]))]


# Files ingested by six threads at once, one file after the other: a lost race
# shows on some files of a run, rarely on one.
FILES_AT_ONCE = 10


def test_concurrent_ingestions_of_one_file_register_it_once(ingest, make_text):
    docs = []
    for n in range(FILES_AT_ONCE):
        doc = ingest.docs / f"twice{n}.txt"
        doc.write_text(make_text(2, seed=n), encoding="utf-8")
        docs.append(str(doc))
    rounds = ingest.run(f"""
        rounds = []
        for doc in {docs!r}:
            barrier = threading.Barrier(6)
            results = []
            def run():
                barrier.wait()
                results.append(p.process_document(doc, user_id="carol"))
            threads = [threading.Thread(target=run) for _ in range(6)]
            [t.start() for t in threads]; [t.join() for t in threads]
            rounds.append(results)
        out(rounds)
    """)[0]
    assert all(r["status"] == "success" for results in rounds for r in results)
    assert [(r["user_id"], r["filename"]) for r in ingest.registrations()] == [
        ("carol", f"twice{n}.txt") for n in range(FILES_AT_ONCE)]
    for n, results in enumerate(rounds):
        stored = [r["total_chunks"] for r in results if not r.get("skipped")]
        assert stored and len(ingest.rows(f"filename = 'twice{n}.txt'")) == max(stored)


def test_early_results(ingest, make_text, redis_db, tmp_path):
    empty = ingest.docs / "empty.docx"
    empty.write_bytes(b"")
    results = ingest.run(f"""
        out(p.process_document({str(ingest.docs / 'missing.txt')!r}, user_id="  dave "))
        out(p.process_document({str(empty)!r}))
        out(p.process_document({str(ingest.docs / 'x.txt')!r}, temp_settings={{"rag_docs_path": None}}))
    """)
    missing, empty_result, bad_root = results
    assert missing == {"status": "error", "message": "File does not exist",
                       "file_path": str(ingest.docs / "missing.txt"), "user_id": "dave"}
    assert empty_result == {"status": "error", "message": "Text extraction failed", "file_path": str(empty),
                            "user_id": "all"}
    assert bad_root["status"] == "error" and list(bad_root) == ["status", "message", "file_path"]
    assert "UNEXPECTED_ERROR" in ingest.stdout
    # Every record ends at a final step, with the owner once it is known.
    missing_record = json.loads(redis_db.get("rag:status:missing.txt"))
    assert missing_record["step"] == "error" and missing_record["user_id"] == "dave"
    empty_record = json.loads(redis_db.get("rag:status:empty.docx"))
    assert empty_record["step"] == "error" and empty_record["user_id"] == "all"
    assert empty_record["error_msg"] == "Text extraction failed"
    assert '"step": "error"' in redis_db.get("rag:status:x.txt")


def test_page_image_vector_is_stored_with_the_chunk(ingest, make_text):
    doc = ingest.docs / "pic.txt"
    doc.write_text(make_text(2), encoding="utf-8")
    folder = ingest.docs / ".extracts" / "pic"
    folder.mkdir(parents=True)
    (folder / "scan_page_1_1.jpg").write_bytes(b"\xff\xd8\xff")
    result = ingest.run(f"""
        seen = []
        _core.create_image_file_embedding = lambda path: seen.append(path) or [0.5] * 512
        p._current_image_files = {{1: ["elsewhere.jpg"]}}
        out(p.process_document({str(doc)!r}))
        out(seen)
    """)
    assert result[0]["status"] == "success"
    assert set(result[1]) == {str(folder / "scan_page_1_1.jpg")}
    rows = ingest.rows("filename = 'pic.txt'")
    assert rows and all(r["image"] for r in rows)
    assert ": PostgreSQL 저장 완료 (이미지 임베딩 포함)" in ingest.stdout


def test_redis_down_at_the_first_status_write_ends_the_call(ingest, make_text):
    doc = ingest.docs / "r.txt"
    doc.write_text(make_text(1), encoding="utf-8")
    result = ingest.run(f"""
        _core._set_redis_endpoint("127.0.0.1", 9, 0)
        try:
            out(p.process_document({str(doc)!r}))
        except ConnectionError as e:
            out(["ConnectionError", str(e)])
    """)[0]
    assert result[0] == "ConnectionError" and "127.0.0.1:9" in result[1]
    assert ingest.rows() == [] and ingest.registrations() == []


def test_extraction_results_read_strictly(ingest, make_text):
    # A chunk list wins over page documents beside it; a None page_content and
    # a `chunks` value that is no list are refused as the result is read.
    cases = {"both": ({"chunks": [{"text": make_text(1)}], "page_documents": [{"page_content": "page text"}]},
                      "success", "Text extraction and save completed"),
             "none": ({"page_documents": [{"page_content": None}]}, "error", "page_content must be str"),
             "str": ({"chunks": "not a list"}, "error", "chunks must be a list")}
    for kind in cases:
        (ingest.docs / f"{kind}.txt").write_text("unused", encoding="utf-8")
    results = ingest.run(f"""
        cases = {cases!r}
        for kind, (answer, _, _) in cases.items():
            p.extract_text = lambda path, *a, answer=answer, **k: answer
            out(p.process_document({str(ingest.docs)!r} + "/" + kind + ".txt"))
    """)
    assert [(r["status"], r["message"]) for r in results] == [(s, m) for _, s, m in cases.values()]
    assert "INFO: Using pre-chunked content for both.txt" in ingest.stdout


def test_replaced_extract_text_is_called_however_it_is_replaced(ingest, make_text):
    # On the instance or in a subclass, the replacement's answer is the one stored.
    text = make_text(1)
    for kind in ("instance", "subclass"):
        (ingest.docs / f"{kind}.txt").write_text("unused", encoding="utf-8")
    results = ingest.run(f"""
        seen = []
        def extract(path, settings=None):
            seen.append(os.path.basename(path))
            return {{"chunks": [{{"text": {text!r}}}]}}
        class Replacing(d.DocumentProcessor):
            def extract_text(self, file_path, settings=None):
                return extract(file_path, settings)
        p.extract_text = extract
        out(p.process_document({str(ingest.docs / "instance.txt")!r}))
        out(Replacing().process_document({str(ingest.docs / "subclass.txt")!r}))
        out(seen)
    """)
    assert [r["status"] for r in results[:2]] == ["success", "success"], results
    assert results[2] == ["instance.txt", "subclass.txt"]
    assert "INFO: Using pre-chunked content for subclass.txt" in ingest.stdout
    for kind in ("instance", "subclass"):
        rows = ingest.rows(f"filename = '{kind}.txt'")
        assert [r["metadata"]["total_chunks"] for r in rows] == [1]


def test_store_functions_replaced_on_the_module_are_called(ingest, make_text):
    # The first document binds the store through init_postgresql, the next
    # through get_global_postgresql: a replacement of either is the one called.
    for name in ("one", "two"):
        (ingest.docs / f"{name}.txt").write_text(make_text(2), encoding="utf-8")
    results = ingest.run(f"""
        calls = []
        def recording(name, original):
            def call(*a, **k):
                calls.append(name)
                return original(*a, **k)
            return call
        _core.init_postgresql = recording("init_postgresql", _core.init_postgresql)
        _core.get_global_postgresql = recording("get_global_postgresql", _core.get_global_postgresql)
        out(p.process_document({str(ingest.docs / "one.txt")!r}))
        out(p.process_document({str(ingest.docs / "two.txt")!r}))
        out([c for c in calls])
    """)
    assert [r["status"] for r in results[:2]] == ["success", "success"], results
    assert results[2][:1] == ["init_postgresql"] and "get_global_postgresql" in results[2][1:]
    assert len(ingest.rows("filename IN ('one.txt', 'two.txt')")) == sum(r["total_chunks"] for r in results[:2])
