"""DocumentProcessor.watch_directory: scans, the record of watched files and the
hand-off to add_documents, with a processor subclass whose add_documents is an
async double."""
import asyncio
import os
import threading

import pytest

import plugins.rag.docmill as d


class Batch:
    """An async add_documents double; records its calls and answers a summary (or fails)."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self.summary = None

    async def __call__(self, file_paths, user_id=None, base_path=None, temp_settings=None):
        await asyncio.sleep(0)
        self.calls.append({"files": sorted(file_paths), "base_path": base_path, "user_id": user_id,
                           "thread": threading.get_ident()})
        if self.fail:
            raise self.fail
        self.summary = {"total_files": len(file_paths), "new_files": len(file_paths), "skipped_files": 0,
                        "updated_files": 0, "success": len(file_paths), "error": 0}
        return self.summary


@pytest.fixture
def watcher():
    """A Python subclass of DocumentProcessor whose add_documents is holder["batch"] (set by the test);
    its instance shares the process-wide processor's state but has attributes of its own."""
    real = d.DocumentProcessor()  # made first, so it stays the one object the class returns
    holder = {"batch": Batch()}

    class WatchingProcessor(d.DocumentProcessor):
        def __new__(cls):
            return d.DocumentProcessor.__mro__[1].__new__(cls)

        async def add_documents(self, file_paths, user_id=None, base_path=None, temp_settings=None):
            return await holder["batch"](file_paths, user_id=user_id, base_path=base_path,
                                         temp_settings=temp_settings)

    p = WatchingProcessor()
    assert d.DocumentProcessor() is real and p is not real
    p.holder = holder
    yield p
    del p


@pytest.fixture
def folder(tmp_path):
    top = tmp_path / "watched"
    (top / "sub").mkdir(parents=True)
    (top / ".hidden").mkdir()
    (top / "a.pdf").write_text("a")
    (top / "sub" / "b.MD").write_text("b")
    (top / ".hidden" / "c.txt").write_text("c")
    (top / "photo.png").write_text("p")
    (top / "archive.tar.gz").write_text("z")
    away = tmp_path / "away"
    away.mkdir()
    (away / "x.md").write_text("x")
    os.symlink(away, top / "linked")
    return top


def test_first_scan_hands_every_supported_file_on_and_the_second_finds_nothing(watcher, folder, capfd):
    batch = watcher.holder["batch"]
    result = watcher.watch_directory(str(folder))
    assert result is batch.summary
    expected = sorted(str(folder / n) for n in ("a.pdf", "sub/b.MD", ".hidden/c.txt"))
    assert batch.calls[0]["files"] == expected
    assert batch.calls[0]["base_path"] == str(folder) and batch.calls[0]["user_id"] is None
    assert watcher.watched_files == set(expected)
    assert f"INFO: \nFound 3 new files in {folder}" in capfd.readouterr().out

    again = watcher.watch_directory(str(folder))
    assert list(again.items()) == [("status", "success"), ("message", "No new files found"), ("results", [])]
    assert len(batch.calls) == 1 and watcher.watched_files == set(expected)

    (folder / "sub" / "new.txt").write_text("n")
    watcher.watch_directory(str(folder))
    assert batch.calls[-1]["files"] == [str(folder / "sub" / "new.txt")]


@pytest.mark.parametrize("argument", [b"/tmp", None, 5, ["/tmp"]], ids=["bytes", "none", "int", "list"])
def test_a_non_text_argument_is_refused_and_the_record_stays(watcher, folder, argument):
    watcher.watched_files = {"kept"}
    with pytest.raises(TypeError, match="directory_path"):
        watcher.watch_directory(argument)
    assert watcher.watched_files == {"kept"} and watcher.holder["batch"].calls == []


def test_a_missing_folder_is_reported_and_the_record_not_touched(watcher, tmp_path):
    assert "watched_files" not in watcher.__dict__
    for path in (str(tmp_path / "nowhere"), ""):
        result = watcher.watch_directory(path)
        assert result == {"status": "error", "message": "Directory not found: " + path, "results": []}
    assert "watched_files" not in watcher.__dict__


def test_a_failing_batch_answers_an_error_record_and_offers_the_files_again(watcher, folder, capfd):
    watcher.watched_files = {str(folder / "a.pdf")}
    before = watcher.watched_files
    watcher.holder["batch"] = Batch(fail=RuntimeError("배치 실패"))
    result = watcher.watch_directory(str(folder))
    assert list(result.items()) == [("status", "error"), ("message", "배치 실패"), ("results", [])]
    assert watcher.watched_files is before
    captured = capfd.readouterr()
    assert "Error in watch_directory: 배치 실패" in captured.out
    assert "Traceback" in captured.err and "배치 실패" in captured.err

    watcher.holder["batch"] = working = Batch()
    watcher.watch_directory(str(folder))
    assert working.calls[0]["files"] == sorted(str(folder / n) for n in ("sub/b.MD", ".hidden/c.txt"))


def test_a_failing_first_batch_leaves_no_record(watcher, folder):
    watcher.holder["batch"] = Batch(fail=ValueError("no"))
    assert watcher.watch_directory(str(folder))["status"] == "error"
    assert "watched_files" not in watcher.__dict__


def test_called_from_inside_a_running_event_loop_it_neither_hangs_nor_blocks_its_own_loop(watcher, folder):
    batch = watcher.holder["batch"]
    box = {}

    async def host():
        box["caller"] = threading.get_ident()
        box["result"] = watcher.watch_directory(str(folder))

    worker = threading.Thread(target=lambda: asyncio.run(host()), daemon=True)
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive(), "watch_directory hung inside a running loop"
    assert box["result"] is batch.summary
    assert batch.calls[0]["thread"] != box["caller"]


def test_the_instance_add_documents_is_looked_up_at_call_time(watcher, folder):
    calls = []

    async def replaced(file_paths, base_path=None):
        calls.append(base_path)
        return {"total_files": 1}

    watcher.add_documents = replaced
    try:
        assert watcher.watch_directory(str(folder)) == {"total_files": 1}
        assert calls == [str(folder)] and watcher.holder["batch"].calls == []
    finally:
        del watcher.add_documents


def test_the_batch_may_use_its_loops_executor_and_the_hosts_current_loop_stays(watcher, folder):
    async def batch(file_paths, user_id=None, base_path=None, temp_settings=None):
        worker = await asyncio.get_running_loop().run_in_executor(None, threading.get_ident)
        return {"worker": worker}

    watcher.holder["batch"] = batch
    host_loop = asyncio.new_event_loop()
    asyncio.set_event_loop(host_loop)
    try:
        result = watcher.watch_directory(str(folder))
        assert result["worker"] != threading.get_ident()
        assert asyncio.get_event_loop_policy().get_event_loop() is host_loop and not host_loop.is_closed()
    finally:
        asyncio.set_event_loop(None)
        host_loop.close()
