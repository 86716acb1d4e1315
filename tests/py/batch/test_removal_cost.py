"""What a removal reads, whatever else the library holds: one file of a large
folder costs one listing of that folder (the settling of its leftovers and
the removal's own passes share it), and an owner's removal reaches only the
rows stored under its files' own paths, not other users' files of the same
names."""
import json
import os
import time

import pytest

import modeltools
from modeltools import ROOT

_faults = modeltools.load_module("folder_reads_faults", os.path.join(os.path.dirname(__file__),
                                                                       "test_removal_faults.py"))
READS = os.path.join(ROOT, "build", "testlib", "libfolder_reads.so")
FILES = 3000


def entries_read(out):
    return int(out.read_text().split()[0]) if out.exists() else 0


@pytest.mark.skipif(not os.path.exists(READS), reason="the folder-reads preload is not built")
@pytest.mark.parametrize("leftover", ["no leftover", "a leftover of an ended removal"])
def test_a_removal_of_one_file_reads_its_folder_once(batch, make_text, tmp_path, leftover):
    folder = batch.docs / "kim"
    folder.mkdir()
    for i in range(FILES):
        (folder / f"other{i:05d}.bin").touch()
    path = folder / "doc.txt"
    path.write_text(make_text(2), encoding="utf-8")
    [result] = batch.run(_faults.QUIET + f"put(hushed(lambda: p.process_document({str(path)!r}, 'kim')))")
    assert json.loads(result)["status"] == "success", result
    if leftover != "no leftover":
        # An ended removal's record: the pass of the folder judges and settles it.
        (folder / ".docmill-removing-1-0123456789abcdef.lock.tmp").touch()
    out = tmp_path / "reads"
    env = {"LD_PRELOAD": READS, "FOLDER_READS_PATH": str(folder), "FOLDER_READS_OUT": str(out)}
    if os.environ.get("FOLDER_READS_TRACE"):
        env["FOLDER_READS_TRACE"] = "1"
    removed = _faults.remove(batch, ["doc.txt"], env=env)
    assert removed["status"] == "success" and removed["deleted"]["files"] == 1, removed
    assert not path.exists() and _faults.rows(batch, path) == []
    listing = len(os.listdir(folder)) + 2
    # One listing of the folder, and at most a glance at its first entries beside it.
    assert listing <= entries_read(out) <= listing + 8, (entries_read(out), listing)


NAMES = 20
OTHER_USERS = 30


def rows_read(batch):
    """Rows the table handed out so far (by scans and index look-ups), once every other
    session of the test's database has ended and reported its own."""
    for _ in range(600):
        if batch.db["sql"]("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid()") == ["0"]:
            break
        time.sleep(0.1)
    [line] = batch.db["sql"]("SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) "
                             "FROM pg_stat_user_tables WHERE relname = 'document_embeddings'")
    return int(line)


def test_an_owners_removal_reads_no_rows_of_other_users_files_of_the_same_names(batch, make_text):
    """kim removes two folders of the same size, one after the other; the second one's names are
    also the names of files of many other users. Neither reads those users' rows, and the second
    reads no more than the first: the look for other spellings of each file goes by the end of its
    path, not its name."""
    stored = {}
    for part in ("alone", "shared"):
        folder = batch.docs / "kim" / part
        folder.mkdir(parents=True)
        files = [folder / f"{part}{i:02d}.txt" for i in range(NAMES)]
        for i, f in enumerate(files):
            f.write_text(make_text(1, seed=i), encoding="utf-8")
        [summary] = batch.run(f"out(batch({[str(f) for f in files]!r}, user_id='kim'))")
        assert summary["success"] == NAMES, summary
        stored[part] = batch.db["sql"](f"SELECT count(*) FROM document_embeddings WHERE source LIKE '{folder}/%'")
    assert stored["alone"] == stored["shared"] != ["0"]
    # Other users' files of the shared names, two rows of each of their chunks, as their own
    # ingestions stored them.
    batch.db["sql"](
        "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
        "metadata) SELECT d.doc_id || '-' || u || '-' || c, d.filename, d.chunk_index, d.chunk_text, d.embedding, "
        f"'user' || u, '{batch.docs}/user' || u || '/' || d.filename, d.metadata "
        f"FROM document_embeddings d, generate_series(1, {OTHER_USERS}) u, generate_series(0, 1) c "
        f"WHERE d.source LIKE '{batch.docs}/kim/shared/%'")
    batch.db["sql"]("ANALYZE document_embeddings")
    others = [str(int(stored["shared"][0]) * OTHER_USERS * 2)]
    others_rows = lambda: batch.db["sql"]("SELECT count(*) FROM document_embeddings WHERE user_id <> 'kim'")
    assert others_rows() == others

    read = {}
    for part in ("alone", "shared"):
        before = rows_read(batch)
        removed = _faults.remove(batch, [part])
        assert removed["status"] == "success" and removed["deleted"]["files"] == NAMES, removed
        read[part] = rows_read(batch) - before
    assert others_rows() == others
    # Neither removal reached the other users' rows, and the second read no more than the first.
    assert read["shared"] <= read["alone"] < int(others[0]), read
