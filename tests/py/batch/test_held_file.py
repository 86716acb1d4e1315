"""The file check before a document's commit, on every route that commits one: the file read is
kept open from its reading to the commit, so its inode number cannot be handed to another file
meanwhile, and the file under the name is compared with the one held.

Where inode numbers are not stable (a CIFS mount with noserverino, vfat, FUSE without use_ino),
a look-up by name after the inode left the cache gives a new number for the same file: that
file is stored, not refused. A file removed and another one created under its name, which on
ext4 takes the freed inode number at once, is refused: its text is not the one read."""
import os
import subprocess
import sys

import pytest

import modeltools
from recovery_tools import batch_env

_race = modeltools.load_module("held_file_race", os.path.join(os.path.dirname(__file__), "test_removal_race.py"))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
UNSTABLE_INODES = os.path.join(ROOT, "build", "testlib", "libunstable_inodes.so")

ENTRIES = ["process_document", "page route", "add_documents"]

# The files of the library the process holds open once the call returned.
OPEN_FILES = """
held = []
for fd in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        continue  # the listing's own descriptor
    if target.startswith({docs!r}):
        held.append(target)
print("OPEN:" + json.dumps(held))
"""


class Child(_race.Child):
    """An ingestion child with its own additions to the environment."""

    def __init__(self, batch, code, tmp_path, name, extra):
        self.out, self.err = tmp_path / f"{name}.out", tmp_path / f"{name}.err"
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner, extra),
                                         stdout=out, stderr=err)


def ingestion(batch, entry, path, tmp_path, extra=None, after_reading=False):
    hold = tmp_path / "hold"
    hold.mkdir(exist_ok=True)
    code = (_race._ingest.PRELUDE.format(port=batch.runner.redis_port) +
            _race._batch.SETUP.format(snap=batch.snapshot) +
            _race.HOLDS.format(hold=str(hold), after_reading=after_reading) +
            _race.CALLS[entry].format(path=str(path), folder=str(path.parent), ocr=_race.OCR) + "\n" +
            OPEN_FILES.format(docs=str(batch.docs)))
    return Child(batch, code, tmp_path, "ingestion", extra or {})


def still_open(child):
    lines = child.out.read_text(encoding="utf-8").splitlines()
    [line] = [line for line in lines if line.startswith("OPEN:")]
    return line[len("OPEN:"):]


@pytest.mark.skipif(not os.path.exists(UNSTABLE_INODES), reason="the inode-number preload is not built")
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_file_whose_inode_number_changes_by_name_is_stored(batch, make_text, tmp_path, entry):
    path = _race.document(batch, entry, make_text)
    child = ingestion(batch, entry, path, tmp_path,
                      {"LD_PRELOAD": UNSTABLE_INODES, "UNSTABLE_INODES_PATH": str(path)})
    answer = child.result()
    assert _race.stored_anything(entry, answer), answer
    assert _race.rows(batch, path) != ["0"]
    assert still_open(child) == "[]"


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_file_removed_and_made_again_under_its_inode_number_is_refused(batch, make_text, tmp_path, entry):
    path = _race.document(batch, entry, make_text)
    number = os.stat(path).st_ino
    child = ingestion(batch, entry, path, tmp_path, after_reading=True)
    hold = tmp_path / "hold"
    spares = []
    try:
        _race.wait_for("the ingestion's read", lambda: (hold / "read").exists() or not child.alive())
        assert child.alive(), child.finish()[-30:]
        new_text = path.read_bytes().replace("문장".encode(), "단어".encode())
        os.unlink(path)
        # ext4 gives a freed inode number to the next file at once; a held one is not freed.
        for attempt in range(50):
            made = path.with_name(f".made-{attempt}")
            made.write_bytes(new_text)
            spares.append(made)
            if os.stat(made).st_ino == number:
                break
        os.rename(spares.pop(), path)
    finally:
        (hold / "go").touch()
    answer = child.result()
    for spare in spares:
        spare.unlink()
    assert not _race.stored_anything(entry, answer), answer
    assert _race.rows(batch, path) == ["0"]
    assert still_open(child) == "[]"
