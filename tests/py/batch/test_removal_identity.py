"""One document, one identity, whatever the library's spelling: the documents
root (by device and inode) and the path below it. Every writer and every
removal locks the document by what any process computes from the file alone
(its folder by device and inode, and its name), so an ingestion through one
spelling or with another documents root setting and a removal through
another wait for each other; a stored source is another
spelling of this library only when its part above the path below the root is
the library's folder, so a copy of the library elsewhere (hard links and all)
or a second library keeps its rows; what cannot be told keeps the file with
an error; and an owner's removal never leaves rows of the file under another
owner behind."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import modeltools
from modeltools import ROOT
from recovery_tools import batch_env

HERE = os.path.dirname(__file__)
_race = modeltools.load_module("identity_race", os.path.join(HERE, "test_removal_race.py"))
_faults = modeltools.load_module("identity_faults", os.path.join(HERE, "test_removal_faults.py"))
_links = modeltools.load_module("identity_owner_links", os.path.join(HERE, "test_owner_links.py"))
QUIET, hidden, wait_for = _faults.QUIET, _faults.hidden, _faults.wait_for
MIRROR = os.path.join(ROOT, "build", "testlib", "libmirror_device.so")


def rows_named(batch, name):
    """(source, owner) of every stored row of a file of this name."""
    return batch.db["sql"](f"SELECT source || ' ' || user_id FROM document_embeddings WHERE filename = '{name}' "
                           "ORDER BY 1")


class Spelled:
    """The library under a second spelling: a link to it, or a bind mount of it."""

    def __init__(self, real, tmp_path):
        self.real, self.tmp, self.mounted = real, tmp_path, None

    def root(self, kind):
        if kind == "link":
            link = self.tmp / "docs-link"
            if not link.exists():
                os.symlink(self.real, link)
            return link
        target = self.tmp / "docs-mount"
        if self.mounted is None:
            target.mkdir()
            proc = subprocess.run(["mount", "--bind", str(self.real), str(target)], capture_output=True, text=True)
            if proc.returncode != 0:
                pytest.skip(f"the machine refuses a bind mount ({proc.stderr.strip()})")
            self.mounted = target
        return target

    def unmount(self):
        if self.mounted is not None:
            subprocess.run(["umount", str(self.mounted)], check=False)


@pytest.fixture
def spelled(batch, tmp_path):
    s = Spelled(batch.docs, tmp_path)
    yield s
    s.unmount()


class SpelledChild(_race.Child):
    """A child interpreter of the race tests, with its own library setting."""

    def __init__(self, batch, code, tmp_path, name, env):
        self.out = tmp_path / f"{name}.out"
        self.err = tmp_path / f"{name}.err"
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner, env), stdout=out,
                                         stderr=err)


# ---- an ingestion through one spelling, a removal through another -----------------------------------

def race_at_commit(batch, entry, form, path, tmp_path, writer_env, remover_env, meanwhile=None):
    """An ingestion of `path` held at its COMMIT, its locks taken, then `meanwhile()` when given, and
    a removal (`form`: for all users or for kim) started then, which must wait at its locks; both let
    go. Their answers."""
    batch.db["sql"](_race.HOLD_COMMIT)
    held = _race.HeldKey(batch.db, "hold-commit")
    remove = None
    try:
        ingest = _race.ingestion(batch, entry, path, tmp_path, env=writer_env)
        wait_for("the ingestion at its commit", lambda: _race.at_commit(batch.db) or not ingest.alive())
        assert ingest.alive(), ingest.finish()[-30:]
        if meanwhile:
            meanwhile()
        call = ("p.remove_documents(['kim/' + name], all_users=True)" if form == "all_users"
                else "p.remove_documents([name], 'kim')")
        code = (_race._ingest.PRELUDE.format(port=batch.runner.redis_port) + f"name = {path.name!r}\nout({call})\n")
        remove = SpelledChild(batch, code, tmp_path, "removal", remover_env)
        wait_for("the removal at its lock", lambda: _race.waiting(batch.db, ingest, remove) or not remove.alive())
        assert remove.alive(), remove.result()
    finally:
        held.release()
        batch.db["sql"](_race.NO_HOLD)
    return ingest.result(), remove.result()


RACES = ([(entry, form, "link") for entry in _race.ENTRIES for form in ("all_users", "kim")] +
         [(entry, form, "bind mount") for entry in ("process_document", "command line") for form in ("all_users", "kim")])


@pytest.mark.parametrize("entry,form,spelling", RACES)
def test_a_removal_through_another_spelling_waits_for_an_ingestion_at_its_commit(batch, spelled, make_text,
                                                                                   tmp_path, entry, form, spelling):
    """The ingestion holds its locks and is held at its COMMIT; the removal, through a link or a bind
    mount of the library, waits for it and then takes the rows it committed with the file."""
    path = _race.document(batch, entry, make_text)
    answer, removed = race_at_commit(batch, entry, form, path, tmp_path, writer_env={},
                                     remover_env={"RAG_DOCS_PATH": str(spelled.root(spelling))})
    assert _race.stored_anything(entry, answer), answer
    assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    assert removed["deleted"]["chunks"] > 0, removed
    assert rows_named(batch, path.name) == [], removed
    assert not path.exists() and hidden(path.parent) == []


# ---- a writer whose documents root setting is not the removal's -------------------------------------

# What a second service or a job started from another environment may have for its documents root.
WRITER_ROOTS = {
    "missing": lambda docs, tmp: tmp / "no-such-folder",
    "another folder": lambda docs, tmp: tmp / "elsewhere",
    "the owner's folder": lambda docs, tmp: docs / "kim",
    "the library's parent": lambda docs, tmp: docs.parent,
}
WRITER_RACES = ([(entry, "all_users", "missing") for entry in _race.ENTRIES] +
                [(entry, "all_users", root) for entry in ("process_document", "command line")
                 for root in WRITER_ROOTS if root != "missing"] +
                [("command line", "kim", root) for root in ("another folder", "the owner's folder")])


@pytest.mark.parametrize("entry,form,writer_root", WRITER_RACES)
def test_a_removal_waits_for_a_writer_with_another_documents_root(batch, make_text, tmp_path, entry, form,
                                                                  writer_root):
    """The writer's settings name another documents root, so it may store the file under another
    owner; it holds its locks and is held at its COMMIT. The removal (of the library's own
    settings) waits for it all the same: the file and its rows end together, gone or kept."""
    path = _race.document(batch, entry, make_text)
    root = WRITER_ROOTS[writer_root](batch.docs, tmp_path)
    if writer_root == "another folder":
        root.mkdir()
    answer, removed = race_at_commit(batch, entry, form, path, tmp_path, writer_env={"RAG_DOCS_PATH": str(root)},
                                     remover_env={})
    assert _race.stored_anything(entry, answer), answer
    stored = rows_named(batch, path.name)
    if removed["status"] == "success":
        assert removed["deleted"]["files"] == 1 and removed["deleted"]["chunks"] > 0, removed
        assert stored == [] and not path.exists(), removed
    else:
        # kim's removal meets the rows the writer stored for another owner: the file stays with them.
        assert form == "kim", removed
        [failure] = removed["failed"]["details"]
        assert "stored for another user" in failure["reason"], removed
        assert stored and path.exists(), removed
    assert hidden(path.parent) == []


# ---- the document's folder replaced while a writer is at its commit --------------------------------

def copy_renamed_in(folder):
    """As sync and deploy tools replace a folder: a copy made, the old one renamed away, the copy in."""
    copy = folder.with_name(folder.name + ".new")
    shutil.copytree(folder, copy)
    folder.rename(folder.with_name(folder.name + ".old"))
    copy.rename(folder)


def removed_and_made_again(folder):
    files = {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}
    shutil.rmtree(folder)
    folder.mkdir()
    for name, data in files.items():
        (folder / name).write_bytes(data)


def moved_into_a_new_folder(folder):
    new = folder.with_name(folder.name + ".new")
    new.mkdir()
    for p in list(folder.iterdir()):
        p.rename(new / p.name)
    folder.rmdir()
    new.rename(folder)


REPLACEMENTS = {"a copy renamed in": copy_renamed_in, "removed and made again": removed_and_made_again,
                "the file moved into a new folder": moved_into_a_new_folder}


@pytest.mark.parametrize("replacement", REPLACEMENTS)
@pytest.mark.parametrize("entry", ["process_document", "command line"])
def test_a_removal_waits_for_a_writer_whose_folder_was_replaced_under_it(batch, make_text, tmp_path, entry,
                                                                         replacement):
    """The writer took its locks in the folder as it was; the folder is replaced while the writer is
    held at its first COMMIT. The removal of every owner's rows of the path, which meets another
    folder under the same name, waits for the writer all the same and takes what it committed with
    the file: no rows are left for a file that is gone."""
    path = _race.document(batch, entry, make_text)
    answer, removed = race_at_commit(batch, entry, "all_users", path, tmp_path, writer_env={}, remover_env={},
                                     meanwhile=lambda: REPLACEMENTS[replacement](path.parent))
    assert _race.stored_anything(entry, answer), answer
    assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    assert removed["deleted"]["chunks"] > 0, removed
    assert rows_named(batch, path.name) == [], removed
    assert not path.exists() and hidden(path.parent) == []


# ---- what another library holds is its own ------------------------------------------------------------

def ingest(batch, path, root, owner="kim"):
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(path)!r}, {owner!r})))",
                         env={"RAG_DOCS_PATH": str(root)})
    assert json.loads(result)["status"] == "success", result


def remove(batch, root, names=("doc.txt",), user="kim", env=None):
    return _faults.remove(batch, list(names), user=user, env=dict(env or {}, RAG_DOCS_PATH=str(root)))


@pytest.fixture
def document(batch, make_text):
    """kim/doc.txt of the library, stored through its own spelling."""
    path = batch.docs / "kim" / "doc.txt"
    path.parent.mkdir()
    path.write_text(make_text(3), encoding="utf-8")
    ingest(batch, path, batch.docs)
    return path


@pytest.mark.parametrize("copy", ["a hard-linked snapshot (cp -al)", "a second library's hard link"])
def test_another_library_holding_the_same_file_keeps_its_rows(batch, document, tmp_path, copy):
    if copy.startswith("a hard-linked snapshot"):
        other = tmp_path / "snapshot"
        subprocess.run(["cp", "-al", str(batch.docs), str(other)], check=True)
    else:
        other = tmp_path / "other"
        (other / "kim").mkdir(parents=True)
        os.link(document, other / "kim" / "doc.txt")
    ingest(batch, other / "kim" / "doc.txt", other)
    own = len(_faults.rows(batch, document))
    kept = _faults.rows(batch, other / "kim" / "doc.txt")
    assert own and kept

    removed = remove(batch, batch.docs)
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == own, removed
    assert not document.exists() and _faults.rows(batch, document) == []
    assert (other / "kim" / "doc.txt").exists() and _faults.rows(batch, other / "kim" / "doc.txt") == kept


def plant(batch, document, source):
    """Rows of the document stored again under `source`, as another process's spelling would."""
    batch.db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, "
                    f"source, metadata) SELECT doc_id || '-planted', filename, chunk_index, chunk_text, embedding, "
                    f"user_id, '{source}', metadata FROM document_embeddings WHERE source = '{document}'")


def loop_below_another_root(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    os.symlink("kim", other / "kim")
    return other / "kim" / "doc.txt"


def loop_at_the_prefix(tmp_path):
    os.symlink("loop", tmp_path / "loop")
    return tmp_path / "loop" / "kim" / "doc.txt"


# (the stored source beside the library's own, whether it keeps the file with an error naming it)
PREFIXES = {"a link loop in another library": (loop_below_another_root, False),
            "a prefix naming no folder": (lambda tmp: tmp / "gone" / "kim" / "doc.txt", False),
            "a prefix that cannot be looked at (a link loop)": (loop_at_the_prefix, True)}


@pytest.mark.parametrize("case", list(PREFIXES))
def test_a_stored_spelling_is_judged_by_its_prefix(batch, document, tmp_path, case):
    make, kept_with_error = PREFIXES[case]
    source = make(tmp_path)
    plant(batch, document, source)
    own, planted = _faults.rows(batch, document), _faults.rows(batch, source)
    assert own and planted

    removed = remove(batch, batch.docs)
    assert _faults.rows(batch, source) == planted
    if kept_with_error:
        assert removed["status"] == "error", removed
        [failure] = removed["failed"]["details"]
        assert failure["path"] == str(document) and str(source) in failure["reason"], removed
        assert "cannot be checked" in failure["reason"], removed
        assert document.exists() and _faults.rows(batch, document) == own and hidden(document.parent) == []
    else:
        assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(own), removed
        assert not document.exists() and _faults.rows(batch, document) == []


@pytest.mark.skipif(not os.path.exists(MIRROR), reason="the mirror-device preload is not built")
@pytest.mark.parametrize("removed_through", ["the library", "the mirror"])
def test_a_mirror_that_passes_inode_numbers_through_keeps_the_file_with_an_error(batch, document, tmp_path,
                                                                                 removed_through):
    """A second mount that is another device with the same inode numbers (a FUSE mirror of the
    library): rows stored under either spelling cannot be told from the file's, whichever the
    removal goes through."""
    mirror = tmp_path / "mirror"
    os.symlink(batch.docs, mirror)
    env = {"LD_PRELOAD": MIRROR, "MIRROR_DEVICE_PATH": str(mirror)}
    mirrored = mirror / "kim" / "doc.txt"
    if removed_through == "the library":
        # Stored through the mirror only.
        batch.db["sql"](f"UPDATE document_embeddings SET source = '{mirrored}' WHERE source = '{document}'")
        stored, root, spelled = mirrored, batch.docs, document
    else:
        stored, root, spelled = document, mirror, mirrored
    before = _faults.rows(batch, stored)
    assert before

    removed = remove(batch, root, env=env)
    assert removed["status"] == "error", removed
    [failure] = removed["failed"]["details"]
    assert failure["path"] == str(spelled) and str(stored) in failure["reason"], removed
    assert document.exists() and hidden(document.parent) == []
    assert _faults.rows(batch, stored) == before


def remove_for_all(batch, root, names):
    [result] = batch.run(QUIET + f"put(p.remove_documents({names!r}, all_users=True))",
                         env={"RAG_DOCS_PATH": str(root)})
    return json.loads(result)


@pytest.mark.parametrize("name", ["doc.txt", "사업 계획서 초안.txt", "ß€😀.md"])
def test_rows_stored_through_another_spelling_are_found_by_the_end_of_their_path(batch, spelled, make_text, name):
    """The look for other spellings goes by how a stored source ends, compared by characters
    whatever their width: a file stored through a link to the library goes with its rows when it
    is removed through the library itself."""
    path = batch.docs / "kim" / name
    path.parent.mkdir()
    path.write_text(make_text(2), encoding="utf-8")
    link = spelled.root("link")
    ingest(batch, link / "kim" / name, link)
    stored = rows_named(batch, name)
    assert stored and {line.rsplit(" ", 1)[0] for line in stored} == {str(link / "kim" / name)}, stored

    removed = remove_for_all(batch, batch.docs, ["kim/" + name])
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(stored), removed
    assert not path.exists() and rows_named(batch, name) == []


# ---- an owner's removal and the other owners' rows of the file ---------------------------------------

@pytest.mark.parametrize("stored_by", ["the command line given the folder's resolved path through a linked library",
                                       "add_documents without a user id"])
def test_an_owners_removal_keeps_a_file_whose_rows_another_owner_holds(batch, spelled, make_text, stored_by):
    folder = batch.docs / "kim"
    folder.mkdir()
    path = folder / "doc.txt"
    path.write_text(make_text(3), encoding="utf-8")
    link = spelled.root("link")
    if stored_by.startswith("the command line"):
        # The base-folder rule compares texts: the resolved folder is not below the linked setting.
        [record] = _links.command_line(batch, [os.path.realpath(folder)], str(link))
        assert record["status"] == "success", record
        root = link
    else:
        [summary] = batch.run(f"out(batch([{str(path)!r}]))")
        assert summary["success"] == 1, summary
        root = batch.docs
    stored = rows_named(batch, "doc.txt")
    assert stored and {line.rsplit(" ", 1)[1] for line in stored} == {"all"}, stored

    removed = remove(batch, root)
    assert removed["status"] == "error", removed
    [failure] = removed["failed"]["details"]
    assert failure["path"] == str(root / "kim" / "doc.txt") and "(all)" in failure["reason"], removed
    assert path.exists() and hidden(folder) == [] and rows_named(batch, "doc.txt") == stored

    # A removal for every owner takes them with the file.
    removed = remove_for_all(batch, root, ["kim/doc.txt"])
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(stored), removed
    assert not path.exists() and rows_named(batch, "doc.txt") == []


# ---- a removal killed halfway, the rows stored through another spelling ------------------------------

_status = modeltools.load_module("identity_commit_status", os.path.join(HERE, "test_removal_commit_status.py"))


@pytest.fixture
def linked(batch, spelled, make_text):
    """kim/doc.txt of the library, its rows stored through a link to the library only."""
    link = spelled.root("link")
    path = batch.docs / "kim" / "doc.txt"
    path.parent.mkdir()
    path.write_text(make_text(3), encoding="utf-8")
    ingest(batch, link / "kim" / "doc.txt", link)
    stored = rows_named(batch, "doc.txt")
    assert stored and all(line.startswith(str(link / "kim" / "doc.txt") + " ") for line in stored), stored
    return path, link, stored


def killed_at_its_transaction(batch, held_by):
    """The removal of kim/doc.txt through the library's own spelling killed (SIGKILL) while its
    transaction is held, before it commits: its rows stay."""
    if held_by == "its DELETE waiting on a lock":
        _faults.killed_while_deleting(batch, None)
        return
    # Its COMMIT held by a deferred trigger, which refuses it once the removal's process is gone.
    db = batch.db
    db["sql"](_status.AT_COMMIT.format(body=_status.HOLD + "; " + _status.REFUSE))
    held = _race.HeldKey(db, "hold-commit")
    try:
        proc = _faults.start_removal(batch)
        wait_for("the removal at its commit", lambda: _race.at_commit(db) or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        _faults.kill(proc)
    finally:
        held.release()
        # Waits for the refused commit's end.
        db["sql"](_status.NOT_AT_COMMIT)


def settling_pass(batch, folder, how):
    """A later call in the folder that settles its interrupted removals first."""
    if how == "a removal of another name":
        (folder / "other.txt").write_text("다른 문서의 본문입니다.\n", encoding="utf-8")
        return remove(batch, batch.docs, names=("other.txt",))
    missing = str(folder / "missing.txt")
    call = {"process_document of a file missing there": f"p.process_document({missing!r})",
            "add_documents of a file missing there": f"batch([{missing!r}], base_path={str(batch.docs)!r})"}[how]
    [result] = batch.run(QUIET + f"put(hushed(lambda: {call}))")
    return json.loads(result)


HELD = ["its DELETE waiting on a lock", "its COMMIT held, then refused"]
PASSES = ["a removal of another name", "process_document of a file missing there"]
# (how the removal was held when killed, the settling pass, the spelling a later removal goes through)
KILLED_BEFORE_THE_ROWS_WENT = [(HELD[0], PASSES[0], "the library"), (HELD[0], PASSES[1], "the link"),
                               (HELD[1], PASSES[0], "the link"), (HELD[1], PASSES[1], "the library"),
                               (HELD[0], "add_documents of a file missing there", "the library")]


@pytest.mark.parametrize("held_by,how,removed_through", KILLED_BEFORE_THE_ROWS_WENT)
def test_a_pass_after_a_killed_removal_keeps_a_file_whose_rows_another_spelling_holds(batch, linked, held_by, how,
                                                                                      removed_through):
    path, link, stored = linked
    killed_at_its_transaction(batch, held_by)
    assert not path.exists() and hidden(path.parent) and rows_named(batch, "doc.txt") == stored

    answer = settling_pass(batch, path.parent, how)
    # Its rows are there under the link's spelling: it is a document again, under its name.
    assert path.exists() and hidden(path.parent) == [], answer
    assert rows_named(batch, "doc.txt") == stored

    removed = remove(batch, link if removed_through == "the link" else batch.docs)
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(stored), removed
    assert not path.exists() and hidden(path.parent) == [] and rows_named(batch, "doc.txt") == []


def test_the_removal_of_the_killed_removals_own_file_puts_it_back_then_removes_it(batch, linked):
    path, link, stored = linked
    killed_at_its_transaction(batch, HELD[0])
    removed = remove(batch, link)
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(stored), removed
    assert not path.exists() and hidden(path.parent) == [] and rows_named(batch, "doc.txt") == []


# (what is stored beside the document's rows through the link: another source of its rows while the
# removal judges them, that source's spelling once the removal was killed; whether the pass keeps the file)
def gone_folder(tmp):
    return tmp / "gone" / "kim" / "doc.txt"


LEFT_AFTER_THE_ROWS_WENT = {"nothing": (None, None, False),
                            "rows under a prefix naming no folder": (gone_folder, gone_folder, False),
                            "rows under a prefix that cannot be looked at (a link loop made since)":
                                (gone_folder, loop_at_the_prefix, True)}


@pytest.mark.parametrize("how", PASSES)
@pytest.mark.parametrize("left", list(LEFT_AFTER_THE_ROWS_WENT))
def test_a_pass_after_the_rows_of_every_spelling_went_finishes_the_removal(batch, linked, tmp_path, left, how):
    path, link, stored = linked
    planted_at, then_at, kept = LEFT_AFTER_THE_ROWS_WENT[left]
    if planted_at:
        plant(batch, link / "kim" / "doc.txt", planted_at(tmp_path))
    _faults.killed_after_the_rows(batch, path, tmp_path)
    assert not path.exists() and hidden(path.parent)
    if planted_at:
        planted = rows_named(batch, "doc.txt")
        assert planted and all(line.startswith(f"{planted_at(tmp_path)} ") for line in planted), planted
        source = then_at(tmp_path)
        if source != planted_at(tmp_path):
            batch.db["sql"](f"UPDATE document_embeddings SET source = '{source}' "
                            f"WHERE source = '{planted_at(tmp_path)}'")
    else:
        assert rows_named(batch, "doc.txt") == []

    answer = settling_pass(batch, path.parent, how)
    assert hidden(path.parent) == [], answer
    assert path.exists() == kept, answer
