"""A removal takes a document's file and its stored rows together, or neither,
and its answer says which: when the store refuses or cannot run the delete,
when the lookup of the rows fails, when the connection was cut, when the
file system refuses rename flags (an NFS or FUSE library), and when the
removing process is killed before or after its rows went. A removal killed
halfway is finished or undone by the next removal of that name or the next
ingestion run over its folder, judged by a lock its process held for its
life, never by the process id in the leftover's name."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import dbtools
import modeltools
from modeltools import ROOT
from recovery_tools import RUNNER, batch_env

_names_module = modeltools.load_module("removal_faults_stored_names",
                                      os.path.join(os.path.dirname(__file__), "test_stored_names.py"))
QUIET, MARK_BYTE, MARK_TEXT = _names_module.QUIET, _names_module.MARK_BYTE, _names_module.MARK_TEXT
command_line = _names_module.command_line

FAULTS = os.path.join(ROOT, "build", "testlib", "libfs_faults.so")
HIDDEN = ".docmill-removing-"
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows(batch, path):
    return batch.db["sql"](f"SELECT doc_id FROM document_embeddings WHERE source = '{path}' ORDER BY doc_id")


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(HIDDEN)) if os.path.isdir(folder) else []


@pytest.fixture
def stored(batch, make_text):
    """doc.txt of user kim, stored with its rows."""
    path = batch.docs / "kim" / "doc.txt"
    path.parent.mkdir()
    path.write_text(make_text(4), encoding="utf-8")
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(path)!r})))")
    assert json.loads(result)["status"] == "success"
    assert rows(batch, path)
    return path


def remove(batch, names, user="kim", env=None, before=""):
    code = QUIET + textwrap.dedent(before) + f"put(p.remove_documents({names!r}, {user!r}))"
    [result] = batch.run(code, env=env)
    return json.loads(result)


def preload(**switches):
    env = {"LD_PRELOAD": FAULTS}
    env.update({f"FS_FAULTS_{k.upper()}": v for k, v in switches.items()})
    return env


class HeldLock:
    """A session of its own holding `LOCK TABLE document_embeddings IN <mode>` until released."""

    def __init__(self, db, mode, then=""):
        cmd = ["runuser", "-u", "postgres", "--", f"{dbtools.PG_BIN}/psql", "-X", "-q", "-At", "-h",
               dbtools.PG_SOCKET, "-p", str(dbtools.PG_PORT), "-d", db["name"], "-v", "ON_ERROR_STOP=1"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(f"BEGIN;\nLOCK TABLE document_embeddings IN {mode} MODE;\n{then}SELECT 'held';\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "held"

    def release(self, end="ROLLBACK"):
        if self.proc.poll() is None:
            self.proc.stdin.write(f"{end};\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=60)

    def commit(self):
        self.release("COMMIT")


def wait_for(what, check, seconds=120):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, f"never saw: {what}"
        time.sleep(0.05)


def delete_waiting(db):
    return db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND query LIKE '%DELETE FROM document_embeddings%'") != ["0"]


# ---- faults the removal meets and answers ---------------------------------------------------

REFUSING_TRIGGER = """
CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN RAISE EXCEPTION 'deleting is refused'; END $$;
CREATE TRIGGER refuse_delete BEFORE DELETE ON document_embeddings FOR EACH ROW EXECUTE FUNCTION refuse_delete();
"""
NO_TRIGGER = "DROP TRIGGER IF EXISTS refuse_delete ON document_embeddings; DROP FUNCTION IF EXISTS refuse_delete();"

# Closes every connection of the module's process to the database, as a server restart or a
# network cut would, after its pool holds one.
def cut(db):
    return textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import dbtools
        store = p.collection = d.get_global_postgresql()[1]
        store.get(where={{"user_id": "kim"}})
        dbtools.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid()", db={db!r})
    """)


@pytest.mark.parametrize("fault", ["delete refused", "delete waits past its time-out", "lookup failed",
                                   "database unreachable", "delete refused, rename flags refused"])
def test_rows_that_stay_keep_their_file_and_the_answer_says_so(batch, stored, fault):
    db, before = batch.db, rows(batch, stored)
    env, held = None, None
    if "refused" in fault and "delete" in fault:
        db["sql"](REFUSING_TRIGGER)
    if fault == "delete waits past its time-out":
        held = HeldLock(db, "SHARE")
        env = {"RAG_DB_STATEMENT_TIMEOUT": "2"}
    if fault == "lookup failed":
        db["sql"](f"REVOKE SELECT ON document_embeddings FROM {db['user']}")
    if fault == "database unreachable":
        dbtools.write_conf(batch.runner.home, dict(db, port=dbtools.closed_port()))
    if "rename flags" in fault:
        env = preload(refuse_rename_flags="1")
    try:
        removed = remove(batch, ["doc.txt"], env=env)
    finally:
        if held:
            held.release()
        dbtools.write_conf(batch.runner.home, db)
        db["sql"](NO_TRIGGER)
        db["sql"](f"GRANT SELECT ON document_embeddings TO {db['user']}")
    assert removed["status"] == "error", removed
    [failure] = removed["failed"]["details"]
    assert failure["path"] == str(stored) and failure["reason"], removed
    assert stored.exists() and hidden(stored.parent) == []
    assert rows(batch, stored) == before

    # Once the store works again, the same request takes both.
    removed = remove(batch, ["doc.txt"], env=env if "rename flags" in fault else None)
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(before), removed
    assert not stored.exists() and rows(batch, stored) == [] and hidden(stored.parent) == []


@pytest.mark.parametrize("fault", ["connection cut", "rename flags refused"])
def test_a_removal_that_succeeds_took_file_and_rows(batch, stored, fault):
    before = rows(batch, stored)
    if fault == "connection cut":
        removed = remove(batch, ["doc.txt"], before=cut(batch.db["name"]))
    else:
        removed = remove(batch, ["doc.txt"], env=preload(refuse_rename_flags="1"))
    assert hidden(stored.parent) == []
    if removed["status"] == "success":
        assert removed["deleted"]["chunks"] == len(before), removed
        assert not stored.exists() and rows(batch, stored) == []
    else:
        assert stored.exists() and rows(batch, stored) == before, removed
    if fault == "rename flags refused":
        assert removed["status"] == "success", removed


def test_a_pair_sharing_a_stored_name_goes_together_or_not_at_all(batch, make_text):
    folder = batch.docs / "kim"
    folder.mkdir()
    byte = os.fsencode(folder) + b"/bad\xff.txt"
    with open(byte, "wb") as f:
        f.write((make_text(3, seed=4) + MARK_BYTE + ".\n").encode("utf-8"))
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({os.fsdecode(byte)!r})))")
    assert json.loads(result)["status"] == "success"
    shared = os.fsdecode(byte).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    before = rows(batch, shared)
    assert before
    text = os.fsencode(folder) + b"/bad\\xff.txt"
    with open(text, "wb") as f:
        f.write((make_text(3, seed=9) + MARK_TEXT + ".\n").encode("utf-8"))

    # The first of the two cannot be set aside: neither goes, and the shared rows stay.
    removed = remove(batch, [os.fsdecode(text), os.fsdecode(byte)], env=preload(refuse_name="bad\\xff.txt"))
    assert removed["status"] == "error", json.dumps(removed)
    assert sorted(d["path"] for d in removed["failed"]["details"]) == sorted([os.fsdecode(byte),
                                                                              os.fsdecode(text)])
    assert os.path.exists(byte) and os.path.exists(text) and hidden(folder) == []
    assert rows(batch, shared) == before

    removed = remove(batch, [os.fsdecode(text), os.fsdecode(byte)])
    assert removed["status"] == "success" and removed["deleted"]["files"] == 2, removed
    assert not os.path.exists(byte) and not os.path.exists(text) and rows(batch, shared) == []


# ---- a removal killed halfway ---------------------------------------------------------------

def start_removal(batch, env=None, names=("doc.txt",)):
    code = textwrap.dedent(f"""
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", {batch.runner.redis_port}, 0)
        import plugins.rag.docmill as d
        print("START", flush=True)
        d.DocumentProcessor().remove_documents({list(names)!r}, "kim")
        print("RETURNED", flush=True)
    """)
    return subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner, env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGKILL


def killed_while_deleting(batch, stored):
    """The removal killed while its DELETE waits on a lock another session holds: the rows stay."""
    held = HeldLock(batch.db, "SHARE")
    try:
        proc = start_removal(batch)
        wait_for("the removal's DELETE waiting", lambda: delete_waiting(batch.db) or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        kill(proc)
    finally:
        held.release()


def killed_after_the_rows(batch, stored, tmp_path):
    """The removal killed after its rows were committed, before its file went."""
    marker = tmp_path / "unlinking"
    proc = start_removal(batch, preload(hold_unlink=str(marker), hold_prefix=HIDDEN))
    wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
    assert proc.poll() is None, proc.communicate()
    kill(proc)


FOLLOW_UPS = ["removal", "process_document", "add_documents", "command line", "watch_directory"]


def follow_up(batch, how, folder):
    if how == "removal":
        return remove(batch, ["doc.txt"])
    if how == "command line":
        # A run over a folder with no document ends as a usage error: one stays beside.
        (folder / "other.txt").write_text("다른 문서의 본문입니다.\n", encoding="utf-8")
        return command_line(batch, folder)
    call = {"watch_directory": f"p.watch_directory({str(folder)!r})",
            "process_document": f"p.process_document({str(folder / 'doc.txt')!r})",
            "add_documents": f"batch([{str(folder / 'doc.txt')!r}], base_path={str(batch.docs)!r})"}[how]
    [result] = batch.run(QUIET + f"put(hushed(lambda: {call}))")
    return json.loads(result)


@pytest.mark.parametrize("how", FOLLOW_UPS)
def test_killed_before_its_rows_went_the_file_comes_back(batch, stored, how):
    before = rows(batch, stored)
    killed_while_deleting(batch, stored)
    assert not stored.exists() and rows(batch, stored) == before
    answer = follow_up(batch, how, stored.parent)
    assert hidden(stored.parent) == [], answer
    if how == "removal":
        # Put back, then removed as asked.
        assert answer["status"] == "success" and answer["deleted"]["chunks"] == len(before), answer
        assert not stored.exists() and rows(batch, stored) == []
    else:
        assert stored.exists() and rows(batch, stored) == before, answer


@pytest.mark.parametrize("how", FOLLOW_UPS)
def test_killed_after_its_rows_went_the_file_goes(batch, stored, tmp_path, how):
    killed_after_the_rows(batch, stored, tmp_path)
    assert not stored.exists() and rows(batch, stored) == [] and hidden(stored.parent)
    answer = follow_up(batch, how, stored.parent)
    assert hidden(stored.parent) == [] and not stored.exists() and rows(batch, stored) == [], answer
    if how == "removal":
        assert answer["status"] == "success", answer
        assert [d["path"] for d in answer["deleted"]["file_paths"]] == [str(stored)], answer


def test_a_removal_under_way_is_left_to_its_process_whatever_its_name_says(batch, stored):
    """A live removal's leftover is its own, even when the process id in its name is of no running
    process (another container's, or reused): a second removal leaves it alone."""
    before = rows(batch, stored)
    held = HeldLock(batch.db, "SHARE")
    try:
        proc = start_removal(batch)
        wait_for("the removal's DELETE waiting", lambda: delete_waiting(batch.db) or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        # The leftover is renamed to carry a process id that no process has.
        folder = stored.parent
        names = hidden(folder)
        assert names
        pid = names[0][len(HIDDEN):].split("-")[0]
        for name in names:
            os.rename(folder / name, folder / name.replace(f"{HIDDEN}{pid}-", f"{HIDDEN}999999999-"))
        second = remove(batch, ["doc.txt"])
        assert second["status"] == "error", second
        assert len(hidden(folder)) == len(names) and rows(batch, stored) == before
        kill(proc)
    finally:
        held.release()
    # Its process gone, the next removal puts the file back and removes it with its rows.
    removed = remove(batch, ["doc.txt"])
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(before), removed
    assert not stored.exists() and rows(batch, stored) == [] and hidden(stored.parent) == []


# ---- the kill table across the ways a folder is reached ----------------------------------------
#
# A leftover is judged by the stored source its record holds: the library reached through a link,
# a folder named relative to the working folder, a folder link into another owner's folder and one
# out of the library each lead a follow-up to a set-aside pair. Where the follow-up may judge it
# (the pair is of the folder it settles), it settles it by the rows stored under the record's
# source; where it may not, the pair stays as it is for its owner's own removal.

class Layout:
    """Where the killed removal's document lies and how the follow-ups reach its folder."""

    def __init__(self, batch, make_text, tmp_path, name):
        self.name, self.batch = name, batch
        self.owner, self.judged, self.cwd = "kim", True, None
        self.removal_docs = None  # RAG_DOCS_PATH of the killed removal and of the owner's own follow-up
        real = batch.docs
        if name in ("library behind a link", "relative folder"):
            link = tmp_path / "homelink"
            link.symlink_to(real)
            batch.docs = batch.runner.docs = link
            self.doc = link / "kim" / "doc.txt"
            self.via = self.doc.parent
            if name == "relative folder":
                self.cwd, self.via = str(link), pathlib.Path("kim")
        elif name == "folder link into another owner's folder":
            self.owner, self.judged = "bob", False
            self.doc = real / "bob" / "doc.txt"
            (real / "kim").mkdir()
            (real / "kim" / "linkdir").symlink_to("../bob")
            self.via = real / "kim" / "linkdir"
        elif name == "folder link out of the library":
            self.judged = False
            other = tmp_path / "other_library"
            other.mkdir()
            self.removal_docs = other
            self.doc = other / "kim" / "doc.txt"
            (real / "kim").mkdir()
            (real / "kim" / "out").symlink_to(other / "kim")
            self.via = real / "kim" / "out"
        self.doc.parent.mkdir(exist_ok=True)
        self.doc.write_text(make_text(4), encoding="utf-8")
        [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(self.doc)!r}, "
                                     f"user_id={self.owner!r})))", env=self.docs_env())
        assert json.loads(result)["status"] == "success"
        self.before = rows(batch, self.doc)
        assert self.before

    def docs_env(self):
        return {"RAG_DOCS_PATH": str(self.removal_docs)} if self.removal_docs else None

    def start_removal(self, env=None):
        code = textwrap.dedent(f"""
            from plugins.rag.docmill import _core
            _core._set_redis_endpoint("127.0.0.1", {self.batch.runner.redis_port}, 0)
            import plugins.rag.docmill as d
            d.DocumentProcessor().remove_documents(["doc.txt"], {self.owner!r})
        """)
        full = dict(env or {})
        full.update(self.docs_env() or {})
        return subprocess.Popen([sys.executable, "-c", code], env=batch_env(self.batch.runner, full),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def kill_while_deleting(self):
        held = HeldLock(self.batch.db, "SHARE")
        try:
            proc = self.start_removal()
            wait_for("the removal's DELETE waiting", lambda: delete_waiting(self.batch.db) or proc.poll() is not None)
            assert proc.poll() is None, proc.communicate()
            kill(proc)
        finally:
            held.release()

    def kill_after_the_rows(self, marker):
        proc = self.start_removal(preload(hold_unlink=str(marker), hold_prefix=HIDDEN))
        wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        kill(proc)

    def follow_up(self, how):
        """The follow-up through the layout's way to the folder, as kim makes it."""
        batch, via = self.batch, self.via
        here = f"import os\nos.chdir({self.cwd!r})\n" if self.cwd else ""
        # Through a link of kim's, the named document is kim's own, and missing.
        name = "doc.txt" if self.judged else "missing.txt"
        if how == "removal":
            named = "doc.txt" if self.judged else f"{os.path.basename(via)}/doc.txt"
            return remove(batch, [named], user="kim")
        if how == "command line":
            folder = batch.docs / via
            (folder / "other.txt").write_text("다른 문서의 본문입니다.\n", encoding="utf-8")
            code = RUNNER.format(port=batch.runner.redis_port, pace=0, args=[str(via)])
            proc = subprocess.run([sys.executable, "-c", code], env=batch_env(batch.runner), capture_output=True,
                                  timeout=300, cwd=self.cwd)
            assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
            return json.loads(proc.stdout.splitlines()[-1].decode("utf-8", "surrogateescape"))
        call = {"watch_directory": f"p.watch_directory({str(via)!r})",
                "process_document": f"p.process_document({str(via / name)!r}, user_id='kim')",
                "add_documents": f"batch([{str(via / name)!r}], base_path={str(batch.docs)!r}, user_id='kim')"}[how]
        [result] = batch.run(QUIET + here + f"put(hushed(lambda: {call}))")
        return json.loads(result)

    def owners_removal(self):
        """The owner's own removal of the document, in the library its rows are of."""
        code = QUIET + f"put(hushed(lambda: p.remove_documents(['doc.txt'], {self.owner!r})))"
        [result] = self.batch.run(code, env=self.docs_env())
        return json.loads(result)


LAYOUTS = ["library behind a link", "relative folder", "folder link into another owner's folder",
           "folder link out of the library"]
KILL_TABLE = [(layout, how) for layout in LAYOUTS
              for how in (["watch_directory", "command line"] if layout == "relative folder" else FOLLOW_UPS)]


@pytest.mark.parametrize("layout,how", KILL_TABLE)
def test_killed_before_its_rows_went_no_way_to_the_folder_loses_the_file(batch, make_text, tmp_path, layout, how):
    place = Layout(batch, make_text, tmp_path, layout)
    doc, before = place.doc, place.before
    place.kill_while_deleting()
    left = hidden(doc.parent)
    assert not doc.exists() and left and rows(batch, doc) == before
    answer = place.follow_up(how)
    if how != "removal" or not place.judged:
        assert rows(batch, doc) == before, answer
    if not place.judged:
        # Not this folder's pair to judge: it stays as the killed removal left it.
        assert hidden(doc.parent) == left and not doc.exists(), answer
        if how == "removal":
            assert answer["status"] == "error", answer
        answer = place.owners_removal()
        assert answer["status"] == "success" and answer["deleted"]["chunks"] == len(before), answer
        assert not doc.exists() and rows(batch, doc) == [] and hidden(doc.parent) == []
        return
    assert hidden(doc.parent) == [], answer
    if how == "removal":
        assert answer["status"] == "success" and answer["deleted"]["chunks"] == len(before), answer
        assert [d["path"] for d in answer["deleted"]["file_paths"]] == [str(doc)], answer
        assert not doc.exists() and rows(batch, doc) == []
    else:
        assert doc.exists() and doc.read_text(encoding="utf-8"), answer


@pytest.mark.parametrize("layout,how", KILL_TABLE)
def test_killed_after_its_rows_went_no_way_to_the_folder_keeps_the_file(batch, make_text, tmp_path, layout, how):
    place = Layout(batch, make_text, tmp_path, layout)
    doc = place.doc
    place.kill_after_the_rows(tmp_path / "unlinking")
    left = hidden(doc.parent)
    assert not doc.exists() and rows(batch, doc) == [] and left
    answer = place.follow_up(how)
    assert not doc.exists() and rows(batch, doc) == [], answer
    if not place.judged:
        assert hidden(doc.parent) == left, answer
        answer = place.owners_removal()
        assert answer["status"] == "success", answer
        assert [d["path"] for d in answer["deleted"]["file_paths"]] == [str(doc)], answer
    elif how == "removal":
        assert answer["status"] == "success", answer
        assert [d["path"] for d in answer["deleted"]["file_paths"]] == [str(doc)], answer
    assert hidden(doc.parent) == []


# ---- the commit's answer lost, a file saved over its name, a file system without links ---------

NO_TLS = {"PGSSLMODE": "disable"}


@pytest.mark.parametrize("looked_again", ["rows gone", "cannot tell"])
def test_a_commit_whose_answer_was_lost_is_judged_by_the_rows_it_left(batch, stored, looked_again):
    before = rows(batch, stored)
    env = dict(preload(cut_after_commit="1"), **NO_TLS)
    if looked_again == "cannot tell":
        env["FS_FAULTS_REFUSE_CONNECT_AFTER_CUT"] = "1"
    removed = remove(batch, ["doc.txt"], env=env)
    # The commit went through; only its answer was lost.
    assert rows(batch, stored) == []
    if looked_again == "rows gone":
        assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(before), removed
        assert not stored.exists() and hidden(stored.parent) == []
        return
    # Neither put back without its rows nor deleted unproven: set aside for a later pass.
    assert removed["status"] == "error", removed
    assert not stored.exists() and hidden(stored.parent), removed
    removed = remove(batch, ["doc.txt"])
    assert removed["status"] == "success", removed
    assert [d["path"] for d in removed["deleted"]["file_paths"]] == [str(stored)], removed
    assert not stored.exists() and hidden(stored.parent) == []


def test_a_file_saved_over_its_name_while_it_is_set_aside_stays(batch, stored):
    """Without rename flags the file is set aside by a link and an unlink; an editor saving by rename
    in between puts a new file under the name, which is not the file linked."""
    before = rows(batch, stored)
    saved = stored.parent / "doc.txt.saving"
    saved.write_text("새로 저장한 본문입니다.\n", encoding="utf-8")
    removed = remove(batch, ["doc.txt"], env=preload(refuse_rename_flags="1", replace_after_link=str(saved),
                                                     replace_entry="doc.txt"))
    assert removed["status"] == "error", removed
    assert stored.read_text(encoding="utf-8") == "새로 저장한 본문입니다.\n"
    assert rows(batch, stored) == before and hidden(stored.parent) == []


@pytest.mark.parametrize("at", [1, 2, 3])
def test_a_save_landing_at_any_step_of_a_set_aside_without_rename_flags_keeps_its_name(batch, stored, at):
    """Without rename flags a file is set aside by a link, a move to a private name and the removal of
    that name; an editor's save renamed over doc.txt just before any of these is what doc.txt holds
    afterwards, and no other name of either file stays."""
    before = rows(batch, stored)
    saved = stored.parent / "doc.txt.saving"
    saved.write_text("새로 저장한 본문입니다.\n", encoding="utf-8")
    removed = remove(batch, ["doc.txt"], env=preload(refuse_rename_flags="1", save_from=str(saved), save_at=str(at),
                                                     replace_entry="doc.txt"))
    assert not saved.exists(), "the save never landed"
    assert stored.read_text(encoding="utf-8") == "새로 저장한 본문입니다.\n", removed
    assert hidden(stored.parent) == [] and sorted(os.listdir(stored.parent)) == ["doc.txt"], removed
    if removed["status"] == "success":
        # The save came after the old file had gone aside: the old file's rows went with it.
        assert rows(batch, stored) == [], removed
    else:
        assert rows(batch, stored) == before, removed


def test_without_rename_flags_or_hard_links_nothing_is_renamed_over_a_name(batch, stored):
    before = rows(batch, stored)
    removed = remove(batch, ["doc.txt"], env=preload(refuse_rename_flags="1", refuse_links="1"))
    assert removed["status"] == "error", removed
    assert stored.exists() and rows(batch, stored) == before and hidden(stored.parent) == []


# ---- one request, its documents as groups ----------------------------------------------------------

def store_files(batch, folder, names, make_text):
    folder.mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(names):
        (folder / name).write_text(make_text(2, seed=i * 3), encoding="utf-8")
    paths = [str(folder / n) for n in names]
    [result] = batch.run(QUIET + f"put(hushed(lambda: [p.process_document(f) for f in {paths!r}]))")
    assert all(r["status"] == "success" for r in json.loads(result)), result
    return {n: rows(batch, folder / n) for n in names}


def test_a_folders_documents_go_with_their_rows_together_or_not_at_all(batch, make_text):
    folder = batch.docs / "kim" / "sub"
    names = ["a.txt", "b.txt", "c.txt"]
    before = store_files(batch, folder, names, make_text)
    # The store refuses to delete one document's rows: the folder's deletion is one transaction.
    batch.db["sql"](REFUSING_TRIGGER.replace("FOR EACH ROW", f"FOR EACH ROW WHEN (OLD.source = '{folder / 'c.txt'}')"))
    try:
        removed = remove(batch, ["sub"])
    finally:
        batch.db["sql"](NO_TRIGGER)
    assert removed["status"] == "error", removed
    assert sorted(d["path"] for d in removed["failed"]["details"]) == [str(folder / n) for n in names]
    assert all((folder / n).exists() and rows(batch, folder / n) == before[n] for n in names)
    assert hidden(folder) == []

    # One file cannot be set aside: the others go with their rows, it stays with its own.
    removed = remove(batch, ["sub"], env=preload(refuse_name="b.txt"))
    assert [d["path"] for d in removed["failed"]["details"]] == [str(folder / "b.txt")], removed
    assert sorted(d["path"] for d in removed["deleted"]["file_paths"]) == [str(folder / "a.txt"),
                                                                          str(folder / "c.txt")]
    assert removed["deleted"]["chunks"] == len(before["a.txt"]) + len(before["c.txt"]), removed
    assert (folder / "b.txt").exists() and rows(batch, folder / "b.txt") == before["b.txt"]
    assert not (folder / "a.txt").exists() and rows(batch, folder / "a.txt") == []
    assert hidden(folder) == []


def test_a_removal_waits_for_an_ingestion_of_the_document_and_takes_what_it_committed(batch, stored):
    """An ingestion's transaction holds the document's lock while it writes: the removal waits for it,
    then deletes and counts every row it committed."""
    before = rows(batch, stored)
    folder = os.stat(os.path.dirname(stored))
    key = json.dumps(["document", "kim", ["folder", f"{folder.st_dev}:{folder.st_ino}", "doc.txt"]])
    held = HeldLock(batch.db, "ROW SHARE", then=(
        f"DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtextextended('{key}', 0)); END $$;\n"
        "INSERT INTO document_embeddings (doc_id, chunk_index, chunk_text, source, user_id, embedding, filename, "
        "metadata) SELECT doc_id || '-new', chunk_index + 1000, chunk_text, source, user_id, embedding, filename, "
        f"metadata FROM document_embeddings WHERE source = '{stored}';\n"))
    try:
        code = textwrap.dedent(f"""
            import json
            from plugins.rag.docmill import _core
            _core._set_redis_endpoint("127.0.0.1", {batch.runner.redis_port}, 0)
            import plugins.rag.docmill as d
            print("RESULT:" + json.dumps(d.DocumentProcessor().remove_documents(["doc.txt"], "kim")), flush=True)
        """)
        proc = subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        wait_for("the removal waiting on the document's lock", lambda: batch.db["sql"](
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event = 'advisory'") != ["0"] or proc.poll() is not None)
    finally:
        held.commit()
    out, err = proc.communicate(timeout=120)
    [result] = [json.loads(line[len("RESULT:"):]) for line in out.splitlines() if line.startswith("RESULT:")]
    assert result["status"] == "success" and result["deleted"]["chunks"] == 2 * len(before), result
    assert rows(batch, stored) == [] and not stored.exists()


@pytest.mark.parametrize("asked", ["missing.txt", "a.txt"])
def test_interrupted_removals_a_removal_finishes_are_cleaned_whole_and_its_answer_names_its_own(
        batch, make_text, tmp_path, asked):
    folder = batch.docs / "kim"
    store_files(batch, folder, ["a.txt", "b.txt"], make_text)
    # Both under way at once, so neither settles the other's leftover (a removal in the folder would).
    procs = []
    for name in ("a.txt", "b.txt"):
        images = folder / ".extracts" / name[:-len(".txt")]
        images.mkdir(parents=True)
        (images / "page_1.png").write_bytes(b"png")
        marker = tmp_path / f"unlinking-{name}"
        proc = start_removal(batch, preload(hold_unlink=str(marker), hold_prefix=HIDDEN), names=[name])
        wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        procs.append(proc)
    for proc in procs:
        kill(proc)
    assert hidden(folder) and rows(batch, folder / "a.txt") == [] and rows(batch, folder / "b.txt") == []
    answer = remove(batch, [asked])
    listed = [d["path"] for d in answer.get("deleted", {}).get("file_paths", [])]
    if asked == "missing.txt":
        assert answer["status"] == "error" and answer["message"].startswith("Path does not exist"), answer
        assert listed == []
    else:
        assert answer["status"] == "success" and listed == [str(folder / "a.txt")], answer
    # Both interrupted removals are finished, each with its images.
    assert hidden(folder) == [] and not (folder / "a.txt").exists() and not (folder / "b.txt").exists()
    assert not (folder / ".extracts" / "a").exists() and not (folder / ".extracts" / "b").exists()


# ---- a document at the library root ----------------------------------------------------------

@pytest.mark.parametrize("killed", ["before its rows went", "after its rows went"])
@pytest.mark.parametrize("how", ["removal", "process_document"])
def test_a_killed_removal_of_a_document_at_the_library_root_settles(batch, make_text, tmp_path, killed, how):
    doc = batch.docs / "doc.txt"
    doc.write_text(make_text(4), encoding="utf-8")
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(doc)!r})))")
    assert json.loads(result)["status"] == "success"
    before = rows(batch, doc)
    assert before
    code = textwrap.dedent(f"""
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", {batch.runner.redis_port}, 0)
        import plugins.rag.docmill as d
        d.DocumentProcessor().remove_documents(["doc.txt"], all_users=True)
    """)
    marker = tmp_path / "unlinking"
    held = HeldLock(batch.db, "SHARE") if killed == "before its rows went" else None
    try:
        env = None if held else preload(hold_unlink=str(marker), hold_prefix=HIDDEN)
        proc = subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner, env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for("the removal's delete or unlink", lambda: (delete_waiting(batch.db) if held else marker.exists())
                 or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        kill(proc)
    finally:
        if held:
            held.release()
    assert not doc.exists() and hidden(batch.docs)
    if how == "removal":
        [result] = batch.run(QUIET + "put(p.remove_documents(['doc.txt'], all_users=True))")
        answer = json.loads(result)
        assert answer["status"] == "success", answer
        assert [d["path"] for d in answer["deleted"]["file_paths"]] == [str(doc)], answer
        assert not doc.exists() and rows(batch, doc) == []
    else:
        [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(doc)!r})))")
        answer = json.loads(result)
        gone = killed == "after its rows went"
        assert doc.exists() != gone and (rows(batch, doc) == []) == gone, answer
    assert hidden(batch.docs) == [], answer
