"""The page store called on its own, as a host saves a page it read, while a
removal of the file for every owner runs: the save takes the document's locks
as every writer does and commits only while the file it began with is in
place, so the removal waits for it and the file and its rows end together.

Each side is held at its step by a barrier (a lock of the test's own session,
or a file the test makes), never by timing: the removal race tests' holds and
helpers."""
import os
import textwrap

import pytest

import modeltools
from shared_fixtures import clip_db, clip_snapshot, clip_tool  # noqa: F401

BATCH = os.path.join(os.path.dirname(__file__), "..", "batch")
_batch = modeltools.load_module("page_removal_batch_conftest", os.path.join(BATCH, "conftest.py"))
_race = modeltools.load_module("page_removal_race", os.path.join(BATCH, "test_removal_race.py"))
batch, generated_models = _batch.batch, _batch.generated_models
hidden, wait_for = _race.hidden, _race.wait_for

SAVE = """
import time
HOLD = {hold!r}
class Graph:
    # Held in the first chunk's graph step: the save has read its file, no lock is taken yet.
    def extract_entities_and_relationships(self, text, chunk_id=None, user_id=None):
        if HOLD and not os.path.exists(os.path.join(HOLD, "read")):
            open(os.path.join(HOLD, "read"), "w").close()
            while not os.path.exists(os.path.join(HOLD, "go")):
                time.sleep(0.01)
        return {{}}
_core.GraphRAGProcessor = Graph
S = {{"use_enhanced_embedding": False, "enable_graphrag": bool(HOLD), "rag_mode": "intelligence",
      "chunking_strategy": "page"}}
docs = [_core.Document("첫 쪽의 본문 문장입니다.", {{}}), _core.Document("둘째 문단의 표와 그림.", {{}})]
try:
    p._save_page_documents_to_db(docs, {path!r}, "kim", {page}, 2, S)
    out("stored")
except RuntimeError as e:
    out(str(e))
"""


def page_save(batch, path, tmp_path, hold=None, page=1):
    code = _race._ingest.PRELUDE.format(port=batch.runner.redis_port) + textwrap.dedent(
        SAVE.format(path=str(path), hold=str(hold) if hold else "", page=page))
    return _race.Child(batch, code, tmp_path, f"page-save-{page}")


def scan(batch):
    path = batch.docs / "kim" / "scan.pdf"
    path.parent.mkdir()
    path.write_bytes(b"%PDF-1.4\n")
    return path


class AtCommit:
    """The save has checked its file and holds the document's locks; only its COMMIT is left."""

    def __init__(self, batch, path):
        batch.db["sql"](_race.HOLD_COMMIT)
        self.db, self.held = batch.db, _race.HeldKey(batch.db, "hold-commit")

    def reached(self, save):
        return _race.at_commit(self.db)

    def release(self):
        self.held.release()
        self.db["sql"](_race.NO_HOLD)


def at_commit_count(db):
    [count] = db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event = 'advisory' AND query = 'COMMIT'")
    return int(count)


class AtLocks:
    """The save holds the document's first locks and waits for the owner's file-name lock, the last
    one, before any row of it is written."""

    def __init__(self, batch, path):
        self.db, self.held = batch.db, _race.HeldName(batch.db, "kim", path.name)

    def reached(self, save):
        return _race.waiting(self.db, save)

    def release(self):
        self.held.release()


# (where the save is held, its answer, the chunks the removal deletes): held at its COMMIT, the save
# stores its page and the removal, which waited, takes it; held before it wrote, the save finds the
# file set aside and stores nothing.
CASES = [(AtCommit, "stored", 2), (AtLocks, "The file was removed or replaced", 0)]


@pytest.mark.parametrize("hold,answer,chunks", CASES, ids=["at its commit", "at its locks"])
def test_an_all_users_removal_waits_for_a_page_save_and_nothing_of_the_file_stays(batch, tmp_path, hold, answer,
                                                                                   chunks):
    path = scan(batch)
    held = hold(batch, path)
    try:
        save = page_save(batch, path, tmp_path)
        wait_for("the page save held", lambda: held.reached(save) or not save.alive())
        assert save.alive(), save.finish()[-30:]
        remove = _race.owners_removal(batch, path.name, tmp_path, "all_users")
        wait_for("the removal at its lock", lambda: _race.waiting(batch.db, save, remove) or not remove.alive())
        assert remove.alive(), remove.result()
    finally:
        held.release()
    saved, removed = save.result(), remove.result()

    assert saved.startswith(answer), saved
    assert removed["status"] == "success", removed
    assert (removed["deleted"]["files"], removed["deleted"]["chunks"]) == (1, chunks), removed
    assert _race.rows(batch, path) == ["0"], (saved, removed)
    assert not path.exists() and hidden(path.parent) == []


def test_a_page_save_that_read_its_file_before_a_removal_finds_it_gone(batch, tmp_path):
    """The save read the file, then the removal set it aside, deleted what there was and ended before
    the save took a lock: the save's commit finds the file gone and leaves nothing."""
    path = scan(batch)
    hold = tmp_path / "hold"
    hold.mkdir()
    try:
        save = page_save(batch, path, tmp_path, hold=hold)
        wait_for("the page save's read", lambda: (hold / "read").exists() or not save.alive())
        assert save.alive(), save.finish()[-30:]
        removed = _race.owners_removal(batch, path.name, tmp_path, "all_users").result()
    finally:
        (hold / "go").touch()
    saved = save.result()

    assert removed["status"] == "success", removed
    assert (removed["deleted"]["files"], removed["deleted"]["chunks"]) == (1, 0), removed
    assert saved.startswith("The file was removed or replaced"), saved
    assert _race.rows(batch, path) == ["0"], (saved, removed)
    assert not path.exists() and hidden(path.parent) == []


def test_pages_of_one_document_saved_at_once_wait_for_no_other_page(batch, tmp_path):
    """Two pages of one document, each held at its COMMIT with its locks taken: neither waits for
    the other, and the removal waits for both and takes every row."""
    path = scan(batch)
    held = AtCommit(batch, path)
    try:
        saves = [page_save(batch, path, tmp_path, page=n) for n in (1, 2)]
        wait_for("both page saves at their commit",
                 lambda: at_commit_count(batch.db) == 2 or not all(s.alive() for s in saves))
        assert all(s.alive() for s in saves), [s.finish()[-30:] for s in saves if not s.alive()]
        remove = _race.owners_removal(batch, path.name, tmp_path, "all_users")
        wait_for("the removal at its lock", lambda: _race.waiting(batch.db, *saves, remove) or not remove.alive())
        assert remove.alive(), remove.result()
    finally:
        held.release()
    saved, removed = [s.result() for s in saves], remove.result()

    assert saved == ["stored", "stored"], saved
    assert (removed["deleted"]["files"], removed["deleted"]["chunks"]) == (1, 4), removed
    assert _race.rows(batch, path) == ["0"], (saved, removed)
