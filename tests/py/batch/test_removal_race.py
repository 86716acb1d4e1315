"""A removal and an ingestion of one document at once, on every ingestion entry
point: one waits for the other, and the document ends whole or gone, each
answer saying which.

The removal sets the file aside before it takes the document's locks, so an
ingestion that holds them finds the file gone at its commit and stores
nothing; an ingestion that waits for the removal finds the same. Each side is
held at its step by a barrier, never by timing: a session of the test holds
the owner's file-name lock, the last of the locks every writer of the
document takes, and the ingestion can be held right after it read the file."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import dbtools
import modeltools
from recovery_tools import batch_env

_ingest = modeltools.load_module("removal_race_ingest_conftest",
                                 os.path.join(os.path.dirname(__file__), "..", "ingest", "conftest.py"))
_batch = modeltools.load_module("removal_race_batch_conftest", os.path.join(os.path.dirname(__file__), "conftest.py"))
_faults = modeltools.load_module("removal_race_faults", os.path.join(os.path.dirname(__file__),
                                                                      "test_removal_faults.py"))
hidden, wait_for = _faults.hidden, _faults.wait_for

# Held after reading: the document's text is in hand, no lock is taken yet.
HOLDS = """
import time
HOLD = {hold!r}
def held_after_reading(f):
    def call(*a, **k):
        result = f(*a, **k)
        open(os.path.join(HOLD, "read"), "w").close()
        while not os.path.exists(os.path.join(HOLD, "go")):
            time.sleep(0.01)
        return result
    return call
if {after_reading!r}:
    p.extract_text = held_after_reading(p.extract_text)
    import paddleocr_processor
    ocr = paddleocr_processor.PaddleOCRDocumentProcessor
    ocr.process_document = held_after_reading(ocr.process_document)
"""

OCR = {"rag_mode": "ocr", "use_enhanced_embedding": False, "enable_graphrag": False, "chunking_strategy": "page"}

CALLS = {
    "process_document": "out(p.process_document({path!r}, 'kim'))",
    "page route": "out(p.process_document({path!r}, 'kim', temp_settings={ocr!r}))",
    "add_documents": "out(batch([{path!r}], user_id='kim'))",
    "watch_directory": "out(p.watch_directory({folder!r}))",
    "command line": ("sys.argv = ['docmill', {path!r}]\n"
                     "import runpy\n"
                     "runpy.run_module('plugins.rag.docmill', run_name='__main__', alter_sys=True)"),
}
ENTRIES = list(CALLS)


class Child:
    """A child interpreter whose console goes to a file (it may be held for a while)."""

    def __init__(self, batch, code, tmp_path, name, env=None):
        self.out = tmp_path / f"{name}.out"
        self.err = tmp_path / f"{name}.err"
        env = batch_env(batch.runner, env)
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=out, stderr=err)

    def alive(self):
        return self.proc.poll() is None

    def finish(self):
        self.proc.wait(timeout=300)
        lines = self.out.read_text(encoding="utf-8", errors="replace").splitlines()
        assert self.proc.returncode in (0, 1), (lines[-30:], self.err.read_text())
        return lines

    def result(self):
        lines = self.finish()
        results = [json.loads(line[len("RESULT:"):]) for line in lines if line.startswith("RESULT:")]
        if results:
            return results[-1]
        return json.loads(lines[-1])  # the command line's report


def ingestion(batch, entry, path, tmp_path, after_reading=False, env=None):
    hold = tmp_path / "hold"
    hold.mkdir(exist_ok=True)
    code = (_ingest.PRELUDE.format(port=batch.runner.redis_port) + _batch.SETUP.format(snap=batch.snapshot) +
            HOLDS.format(hold=str(hold), after_reading=after_reading) +
            CALLS[entry].format(path=str(path), folder=str(path.parent), ocr=OCR) + "\n")
    return Child(batch, code, tmp_path, "ingestion", env)


def removal(batch, name, tmp_path):
    code = _ingest.PRELUDE.format(port=batch.runner.redis_port) + textwrap.dedent(f"""
        out(p.remove_documents([{name!r}], "kim"))
    """)
    return Child(batch, code, tmp_path, "removal")


class HeldName:
    """A session of the test holding the owner's file-name lock of a document."""

    def __init__(self, db, owner, name):
        key = json.dumps(["chat_documents", owner, name], ensure_ascii=False).replace("'", "''")
        cmd = ["runuser", "-u", "postgres", "--", f"{dbtools.PG_BIN}/psql", "-X", "-q", "-At", "-h",
               dbtools.PG_SOCKET, "-p", str(dbtools.PG_PORT), "-d", db["name"], "-v", "ON_ERROR_STOP=1"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(f"SELECT 'held' FROM (SELECT pg_advisory_lock(hashtextextended('{key}', 0))) AS l;\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


def waiting(db, *children):
    """Whether every live one of `children` waits on a document's lock (the test's sessions are
    the only ones of its database)."""
    [count] = db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock' AND wait_event = 'advisory'")
    live = sum(c.alive() for c in children)
    return int(count) >= live


def document(batch, entry, make_text):
    folder = batch.docs / "kim"
    folder.mkdir()
    if entry != "page route":
        path = folder / "doc.txt"
        path.write_text(make_text(12), encoding="utf-8")
        return path
    path = folder / "scan.pdf"
    path.write_bytes(b"%PDF-1.4\n")
    pages = [{"page_num": n, "content": f"{n}쪽의 본문 문장입니다. " + make_text(1, seed=n)} for n in (1, 2, 3)]
    (folder / "scan.ocr.json").write_text(json.dumps({"status": "success", "pages": pages}, ensure_ascii=False),
                                          encoding="utf-8")
    return path


def stored_anything(entry, answer):
    """Whether the ingestion's answer claims the document stored (in whole or in part)."""
    if entry in ("process_document", "page route"):
        return answer["status"] != "error"
    if entry == "command line":
        return answer["summary"]["error"] == 0
    return answer["success"] > 0


def rows(batch, path):
    return batch.db["sql"](f"SELECT count(*) FROM document_embeddings WHERE source = '{path}'")


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("first", ["ingestion holds the lock", "removal holds the lock"])
def test_a_removal_racing_an_ingestion_leaves_the_document_gone(batch, make_text, tmp_path, entry, first):
    path = document(batch, entry, make_text)
    held = HeldName(batch.db, "kim", path.name)
    hold = tmp_path / "hold"
    hold.mkdir()
    try:
        if first == "ingestion holds the lock":
            # The ingestion read the file and holds the document's lock, waiting for the name's.
            ingest = ingestion(batch, entry, path, tmp_path)
            wait_for("the ingestion at its lock", lambda: waiting(batch.db, ingest))
            assert ingest.alive(), ingest.finish()[-30:]
            remove = removal(batch, path.name, tmp_path)
            wait_for("the removal at its lock", lambda: waiting(batch.db, ingest, remove))
        else:
            # The ingestion read the file; the removal set it aside and holds the document's lock.
            ingest = ingestion(batch, entry, path, tmp_path, after_reading=True)
            wait_for("the ingestion's read", lambda: (hold / "read").exists() or not ingest.alive())
            assert ingest.alive(), ingest.finish()[-30:]
            remove = removal(batch, path.name, tmp_path)
            wait_for("the removal at its lock", lambda: waiting(batch.db, remove))
            (hold / "go").touch()
            wait_for("the ingestion at its lock", lambda: waiting(batch.db, ingest, remove))
    finally:
        held.release()
        (hold / "go").touch()
    removed, answer = remove.result(), ingest.result()

    assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    assert not path.exists() and hidden(path.parent) == []
    # Gone: no row stands for the removed file, and the answers say what happened.
    assert rows(batch, path) == ["0"], (answer, removed)
    assert removed["deleted"]["chunks"] == 0, removed
    assert not stored_anything(entry, answer), answer
    registered = batch.db["sql"](f"SELECT count(*) FROM chat_documents WHERE filename = '{path.name}'")
    assert registered == ["0"]


@pytest.mark.parametrize("entry", ["process_document", "page route", "add_documents"])
def test_a_file_replaced_while_it_is_ingested_is_not_stored_with_the_old_text(batch, make_text, tmp_path, entry):
    """Not the file it read: an editor's save by rename, between the reading and the commit."""
    path = document(batch, entry, make_text)
    ingest = ingestion(batch, entry, path, tmp_path, after_reading=True)
    hold = tmp_path / "hold"
    try:
        wait_for("the ingestion's read", lambda: (hold / "read").exists() or not ingest.alive())
        saved = path.with_name(".saving")
        saved.write_bytes(path.read_bytes())
        os.replace(saved, path)
    finally:
        (hold / "go").touch()
    answer = ingest.result()
    assert not stored_anything(entry, answer), answer
    assert rows(batch, path) == ["0"] and path.exists()


# ---- the ingestion past its file check, held at its COMMIT ------------------------------------------

# A deferred trigger holds every COMMIT that stored rows until the test lets it go: the ingestion has
# checked its file and holds its locks; only its commit is left.
HOLD_COMMIT = """
CREATE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN PERFORM pg_advisory_xact_lock_shared(hashtextextended('hold-commit', 0)); RETURN NULL; END $$;
CREATE CONSTRAINT TRIGGER hold_commit AFTER INSERT ON document_embeddings DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION hold_commit();
"""
NO_HOLD = "DROP TRIGGER IF EXISTS hold_commit ON document_embeddings; DROP FUNCTION IF EXISTS hold_commit();"


class HeldKey(HeldName):
    """A session of the test holding an advisory lock of its own."""

    def __init__(self, db, key):
        self.key = key
        cmd = ["runuser", "-u", "postgres", "--", f"{dbtools.PG_BIN}/psql", "-X", "-q", "-At", "-h",
               dbtools.PG_SOCKET, "-p", str(dbtools.PG_PORT), "-d", db["name"], "-v", "ON_ERROR_STOP=1"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(f"SELECT 'held' FROM (SELECT pg_advisory_lock(hashtextextended('{key}', 0))) AS l;\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "held"


def at_commit(db):
    return db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event = 'advisory' AND query = 'COMMIT'") != ["0"]


def owners_removal(batch, name, tmp_path, form):
    """The removal of kim/<name>: by every owner's path, or named by its folder's owner."""
    call = ("p.remove_documents(['kim/' + name], all_users=True)" if form == "all_users"
            else "p.remove_documents([name], 'kim')")
    code = _ingest.PRELUDE.format(port=batch.runner.redis_port) + f"name = {name!r}\nout({call})\n"
    return Child(batch, code, tmp_path, "removal")


# The other owner's form needs an entry point that names its owner; the command line and the watch
# take the owner from the file's folder.
OWNER_NAMING = {"process_document": "out(p.process_document({path!r}, 'lee'))",
                "page route": "out(p.process_document({path!r}, 'lee', temp_settings={ocr!r}))",
                "add_documents": "out(batch([{path!r}], user_id='lee'))"}
RACES = [(entry, "all_users") for entry in ENTRIES] + [(entry, "other owner") for entry in OWNER_NAMING]


@pytest.mark.parametrize("entry,form", RACES)
def test_a_removal_waits_for_an_ingestion_at_its_commit_whoever_names_the_owner(batch, make_text, tmp_path,
                                                                                entry, form):
    """A first ingestion has no rows to find owners by: the removal waits for it by the source alone and
    then deletes what it committed (every owner's rows with all_users; its own owner's when named)."""
    path = document(batch, entry, make_text)
    batch.db["sql"](HOLD_COMMIT)
    held = HeldKey(batch.db, "hold-commit")
    remove = None
    try:
        if form == "all_users":
            ingest = ingestion(batch, entry, path, tmp_path)
        else:
            hold = tmp_path / "hold"
            hold.mkdir(exist_ok=True)
            code = (_ingest.PRELUDE.format(port=batch.runner.redis_port) + _batch.SETUP.format(snap=batch.snapshot) +
                    OWNER_NAMING[entry].format(path=str(path), ocr=OCR) + "\n")
            ingest = Child(batch, code, tmp_path, "ingestion")
        wait_for("the ingestion at its commit", lambda: at_commit(batch.db) or not ingest.alive())
        assert ingest.alive(), ingest.finish()[-30:]
        remove = owners_removal(batch, path.name, tmp_path, form)
        # The removal waits for the ingestion's locks (it may not answer while the commit is held).
        wait_for("the removal at its lock", lambda: waiting(batch.db, ingest, remove) or not remove.alive())
        assert remove.alive(), remove.result()
    finally:
        held.release()
        batch.db["sql"](NO_HOLD)
    answer, removed = ingest.result(), remove.result()
    assert stored_anything(entry, answer), answer
    if form == "all_users":
        # Every row the ingestion committed went with the file.
        assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
        assert not path.exists() and hidden(path.parent) == []
        assert removed["deleted"]["chunks"] > 0, removed
        assert rows(batch, path) == ["0"], (answer, removed)
    else:
        # The other owner's rows, committed while the removal waited, would stay without their file:
        # the file is kept with them, and the answer names that owner.
        assert removed["status"] == "error", removed
        [failure] = removed["failed"]["details"]
        assert failure["path"] == str(path) and "(lee)" in failure["reason"], removed
        assert path.exists() and hidden(path.parent) == []
        assert batch.db["sql"](f"SELECT DISTINCT user_id FROM document_embeddings WHERE source = '{path}'") == ["lee"]
