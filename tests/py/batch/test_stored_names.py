"""The stored form of a file's path (its own text where UTF-8, "\\xNN" for
each byte that is not) against file names that hold backslashes.

A name holding a backslash is an ordinary name: stored, and removed together
with its rows by the caller's own path, text or bytes. Two files of one
folder whose names have one stored form (the byte 0xff against the four
characters "\\xff") cannot be told apart in the store: each is refused with
an error naming both, whichever entry point meets them, the rows stored
before stay as they were, and removing one never takes the other's rows."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import modeltools
from recovery_tools import RUNNER, batch_env

_names = modeltools.load_module("stored_names_not_utf8",
                                os.path.join(os.path.dirname(__file__), "test_file_names_not_utf8.py"))
QUIET = _names.QUIET

# The call's console lines, which name files in their own bytes, read back beside its result.
LOGGED = """
import sys, tempfile
def logged(f):
    held = tempfile.TemporaryFile()
    sys.stdout.flush()
    os.dup2(held.fileno(), 1)
    try:
        result = f()
    finally:
        sys.stdout.flush()
        os.dup2(shown, 1)
    held.seek(0)
    return [result, held.read().decode("utf-8", "surrogateescape").splitlines()]
"""

MARK_BYTE = "바이트 이름 파일의 고유한 문장입니다"
MARK_TEXT = "글자 이름 파일의 고유한 문장입니다"


def command_line(batch, folder):
    code = RUNNER.format(port=batch.runner.redis_port, pace=0, args=[str(folder)])
    proc = subprocess.run([sys.executable, "-c", code], env=batch_env(batch.runner), capture_output=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    return json.loads(proc.stdout.splitlines()[-1].decode("utf-8", "surrogateescape"))


def ingest(batch, entry, folder, files):
    """One run of the entry point over `files` (paths as bytes) of `folder`: (stored, refused) counts and
    the messages of the refused files."""
    if entry == "command line":
        report = command_line(batch, folder)
        refused = [r for r in report["results"] if r["status"] == "error"]
        assert report["summary"]["error"] == len(refused), report
        return len(report["results"]) - len(refused), len(refused), [r["message"] for r in refused]
    texts = [os.fsdecode(f) for f in files]
    if entry == "process_document":
        call = f"[p.process_document(f) for f in {texts!r}]"
    elif entry == "watch_directory":
        call = f"p.watch_directory({os.fsdecode(folder)!r})"
    else:
        call = f"batch({texts!r}, base_path={str(batch.docs)!r})"
    result, = batch.run(QUIET + LOGGED + f"put(logged(lambda: {call}))")
    result, logs = json.loads(result)
    if entry == "process_document":
        refused = [r for r in result if r["status"] == "error"]
        return len(result) - len(refused), len(refused), [r["message"] for r in refused]
    # The batch names a refused file's reason in its log only.
    messages = [line for line in logs if "Error processing " in line]
    return result["success"] + result["skipped_files"], result["error"], messages


def rows(batch, user):
    lines = batch.db["sql"](
        "SELECT json_build_object('id', id, 'source', source, 'byte', chunk_text LIKE '%" + MARK_BYTE + "%', "
        "'text', chunk_text LIKE '%" + MARK_TEXT + "%') FROM document_embeddings "
        f"WHERE user_id = '{user}' ORDER BY id")
    return [json.loads(line) for line in lines]


def remove(batch, paths, user):
    removed, = batch.run(QUIET + f"put(hushed(lambda: p.remove_documents({paths!r}, {user!r})))")
    return json.loads(removed)


# ---- names holding a backslash ------------------------------------------------------------

ENTRIES = ["process_document", "command line", "add_documents"]
NAMES = ["back\\slash.txt", "back\\x41.txt", "sub\\dir/a.txt"]


@pytest.mark.parametrize("name", NAMES, ids=["backslash", "escape-like", "folder"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_name_with_a_backslash_is_stored_and_removed_with_its_rows(batch, make_text, entry, name):
    folder = batch.docs / "lee"
    path = folder / name
    path.parent.mkdir(parents=True)
    path.write_text(make_text(3), encoding="utf-8")
    assert ingest(batch, entry, folder, [os.fsencode(path)])[:2] == (1, 0)
    stored = rows(batch, "lee")
    assert stored and {r["source"] for r in stored} == {str(path)}

    # Named as the caller knows it: relative text, or the absolute path as bytes.
    named = os.fsencode(path) if entry == "add_documents" else name
    removed = remove(batch, [named], "lee")
    assert removed["status"] == "success", removed
    assert removed["deleted"]["chunks"] == len(stored) and removed["failed"]["files"] == 0, removed
    assert not path.exists()
    assert rows(batch, "lee") == []


def test_a_file_whose_rows_cannot_be_deleted_stays_with_them(batch, make_text):
    path = batch.docs / "lee" / "back\\slash.txt"
    path.parent.mkdir()
    path.write_text(make_text(3), encoding="utf-8")
    ingest(batch, "process_document", path.parent, [os.fsencode(path)])
    stored = rows(batch, "lee")
    removed, = batch.run(QUIET + textwrap.dedent(f"""
        store = p.collection = d.get_global_postgresql()[1]
        class Failing:
            def get(self, **kw):
                return store.get(**kw)
            def delete(self, **kw):
                raise RuntimeError("store down")
        p.collection = Failing()
        put(hushed(lambda: p.remove_documents(["back\\\\slash.txt"], "lee")))
    """))
    removed = json.loads(removed)
    assert removed["status"] == "error" and removed["failed"]["details"] == [
        {"path": str(path), "reason": "store down"}], removed
    assert path.exists() and sorted(os.listdir(path.parent)) == ["back\\slash.txt"]
    assert rows(batch, "lee") == stored


# ---- two names, one stored form -----------------------------------------------------------

SHARING_ENTRIES = ["process_document", "command line", "add_documents", "watch_directory"]


@pytest.mark.parametrize("entry", SHARING_ENTRIES)
def test_files_sharing_a_stored_name_are_refused_and_keep_apart(batch, make_text, entry):
    folder = batch.docs / "alice"
    folder.mkdir()
    good = os.fsencode(folder / "good.txt")
    with open(good, "wb") as f:
        f.write(make_text(3).encode("utf-8"))
    byte = os.fsencode(folder) + b"/bad\xff.txt"
    with open(byte, "wb") as f:
        f.write((make_text(3, seed=4) + MARK_BYTE + ".\n").encode("utf-8"))
    assert ingest(batch, entry, folder, [good, byte])[:2] == (2, 0)
    before = rows(batch, "alice")
    shared = os.fsdecode(byte).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    assert {r["source"] for r in before if r["byte"]} == {shared}

    # The second name arrives: both files are refused, every run, naming both.
    text = os.fsencode(folder) + b"/bad\\xff.txt"
    with open(text, "wb") as f:
        f.write((make_text(3, seed=9) + MARK_TEXT + ".\n").encode("utf-8"))
    for _ in range(2):
        stored, refused, messages = ingest(batch, entry, folder, [good, byte, text])
        assert (stored, refused) == (1, 2), messages
        assert len(messages) == 2
        for message in messages:
            assert repr(os.fsdecode(byte)) in message and repr(os.fsdecode(text)) in message, message
        # Nothing stored was replaced by the other file.
        assert rows(batch, "alice") == before

    # Removing one is refused as well: the rows may be either file's.
    for named in ("bad\\xff.txt", byte):
        removed = remove(batch, [named], "alice")
        assert removed["status"] == "error" and removed["failed"]["files"] == 1, removed
        assert repr(os.fsdecode(byte)) in removed["failed"]["details"][0]["reason"]
    assert os.path.exists(byte) and os.path.exists(text)
    assert rows(batch, "alice") == before

    # Both named together go together, with the rows they shared.
    removed = remove(batch, [byte, text], "alice")
    assert removed["status"] == "success" and removed["deleted"]["files"] == 2, removed
    assert not os.path.exists(byte) and not os.path.exists(text)
    assert [r for r in rows(batch, "alice") if r["source"] == shared] == []


@pytest.mark.parametrize("entry", SHARING_ENTRIES)
def test_paths_spelled_the_other_way_in_every_part_are_refused_too(batch, make_text, entry):
    """The folder and the name both hold the byte in one path and its escape text in the other."""
    folder = batch.docs / "alice"
    byte = os.fsencode(folder) + b"/d\xff/f\xff.txt"
    text = os.fsencode(folder) + b"/d\\xff/f\\xff.txt"
    for path, mark, seed in ((byte, MARK_BYTE, 4), (text, MARK_TEXT, 9)):
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write((make_text(3, seed=seed) + mark + ".\n").encode("utf-8"))
    for _ in range(2):
        stored, refused, messages = ingest(batch, entry, folder, [byte, text])
        assert (stored, refused) == (0, 2), messages
        for message in messages:
            assert repr(os.fsdecode(byte)) in message and repr(os.fsdecode(text)) in message, message
        assert rows(batch, "alice") == []
