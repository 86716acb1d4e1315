"""The run context of an OCR or vision run: page callbacks from many threads,
page save workers and progress callbacks, against the real services."""
import json


def results(stdout):
    return [json.loads(l[7:]) for l in stdout.splitlines() if l.startswith("RESULT:")]


def test_page_callbacks_from_threads_and_failures(pages, tmp_path):
    pages.run(f"""
        run = _core.OcrRun(p, "durivov", {str(tmp_path / 'v.pdf')!r}, "kim", OFF)
        def worker(t):
            for i in range(50):
                run.page_processed_callback({{"page_num": i, "markdown": "가" * (i + 1)}}, t * 100 + i, 800)
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
        [t.start() for t in threads]; [t.join() for t in threads]
        q = run.page_results_queue
        out([len(q), len({{e["current_page"] for e in q}}), list(q[0].keys())])
        print("MARK", flush=True)
        run.page_processed_callback({{"markdown": None}}, 1, 2)
        run.marker_page_processed_callback("not a map", 2, 2)
        for bad in ((1, 2), (1, 2, 3, 4)):
            try:
                run.page_processed_callback(*bad)
            except TypeError:
                out("TypeError")
        try:
            run.page_processed_callback(page_result={{}}, current_page=1, total=2)
        except TypeError:
            out("TypeError")
        out(len(run.page_results_queue))
    """)
    r = results(pages.stdout)
    assert r[0] == [400, 400, ["page_result", "current_page", "total_pages"]]
    assert r[1:4] == ["TypeError"] * 3 and r[4] == 401
    after = pages.stdout.split("MARK", 1)[1]
    lines = [l.split("] ", 1)[1] for l in after.splitlines() if l.startswith("[")]
    assert "ERROR: ❌ 페이지 1/2 큐 추가 실패: object of type 'NoneType' has no len()" in lines
    assert "TypeError: object of type 'NoneType' has no len()" in after
    assert "INFO: 📥 [마커] 페이지 2/2 처리 완료 (큐에 추가)" in lines
    # the refused calls wrote nothing after the marker page
    assert lines[-1] == "INFO: 📥 [마커] 페이지 2/2 처리 완료 (큐에 추가)"


def test_save_workers(pages, tmp_path):
    path = str(tmp_path / "w.pdf")
    pages.run(f"""
        run = _core.OcrRun(p, "durivov", {path!r}, "kim", OFF)
        out(run.save_page_to_db({{"page_result": {{"page_num": 1, "markdown": "첫 페이지 내용입니다."}}, "current_page": 1, "total_pages": 3}}))
        out(run.save_page_to_db(page_data={{"page_result": {{"page_num": 2, "markdown": "  "}}, "current_page": 2, "total_pages": 3}}))
        out(run.save_page_to_db({{"page_result": {{"page_num": 3, "markdown": "BOOM 페이지"}}, "current_page": 3, "total_pages": 3}}))
        try:
            run.save_page_to_db({{"page_result": {{}}, "current_page": 1}})
        except KeyError as e:
            out("KeyError " + str(e))
        out([run.stored_pages, run.empty_pages, run.failed_pages, run.total_chunks, run.all_failed])
        nobody = _core.OcrRun(p, "durivov_marker", {path!r}, None, OFF, original_filename="w.hwp")
        out([nobody.save_marker_page_to_db({{"page_result": {{"page_num": i, "markdown": "내용"}}, "current_page": i, "total_pages": 2}})
             for i in (1, 2)])
        out([nobody.stored_pages, nobody.failed_pages, nobody.all_failed])
    """)
    r = results(pages.stdout)
    assert r[:3] == [1, 0, 0]
    assert r[3] == "KeyError 'total_pages'"
    assert r[4] == [1, 1, 1, 1, False]
    assert r[5] == [0, 0] and r[6] == [0, 2, True]
    lines = pages.lines()
    assert "INFO: WARNING: ⚠️  페이지 2/3: 변환된 문서 없음" in lines
    failed = lines.index("ERROR: ❌ 페이지 3/3 DB 저장 실패: 임베딩 모델 오류: embedding exploded")
    assert lines[failed + 1] == "ERROR: RuntimeError: 임베딩 모델 오류: embedding exploded"
    assert "INFO: ✅ 페이지 1/3 DB 저장 완료 (1개 청크)" in lines
    assert "INFO: 🔍 DEBUG (save) - page_num: 1" in lines
    assert any(l.startswith("ERROR: ❌ [마커] 페이지 1/2 DB 저장 실패: argument 'user_id'") for l in lines)
    assert [r["chunk_index"] for r in pages.rows()] == [1000]


def test_progress_callbacks(pages, tmp_path, redis_db):
    path = str(tmp_path / "converted.pdf")
    pages.run(f"""
        direct = _core.OcrRun(p, "paddleocr", {path!r}, "kim", OFF)
        direct.progress_callback(3, 10, 7)
        marker = _core.OcrRun(p, "durivov_marker", {path!r}, "kim", OFF, original_filename="원본.hwp")
        marker.progress_callback(current="2", total=2.5, message="")
        try:
            marker.progress_callback(1, 2)
        except TypeError:
            out("TypeError")
    """)
    direct = json.loads(redis_db.get("rag:status:converted.pdf"))
    assert direct["step"] == "processing" and direct["step_label"] == 7
    marker = json.loads(redis_db.get("rag:status:원본.hwp"))
    assert marker["step_label"] == "processing" and marker["filename"] == "원본.hwp"
    lines = pages.lines()
    assert "INFO: [PaddleOCR] 3/10: 7" in lines and "INFO: [Durivov] 2/2.5: " in lines
    assert results(pages.stdout)[-1] == "TypeError"
    # Redis down: the line is written, then the call raises
    pages.run(f"""
        _core._set_redis_endpoint("127.0.0.1", 9, 0)
        run = _core.OcrRun(p, "durivov", {path!r}, "kim", OFF)
        try:
            run.progress_callback(1, 1, "x")
        except Exception as e:
            out(type(e).__name__)
    """)
    assert "INFO: [Durivov] 1/1: x" in pages.lines() and len(results(pages.stdout)) == 1
