"""One library under two spellings: the documents folder behind a link in one
process and not in the other, or bind-mounted at a second path. Rows are
stored under the spelling of the process that ingested the file; a removal
under the other spelling takes them with the file (they name the same file,
by device and inode), whichever spelling ingested it, or twice under both."""
import json
import os
import subprocess

import pytest

import modeltools

_faults = modeltools.load_module("removal_spellings_faults",
                                 os.path.join(os.path.dirname(__file__), "test_removal_faults.py"))
QUIET, rows, hidden = _faults.QUIET, _faults.rows, _faults.hidden


class Spellings:
    def __init__(self, batch, tmp_path):
        self.batch, self.real = batch, batch.docs
        self.link = tmp_path / "docs-link"
        os.symlink(self.real, self.link)
        self.mounted = None

    def path(self, kind):
        if kind == "bind mount" and self.mounted is None:
            target = self.link.parent / "docs-mount"
            target.mkdir()
            proc = subprocess.run(["mount", "--bind", str(self.real), str(target)], capture_output=True, text=True)
            if proc.returncode != 0:
                pytest.skip(f"the machine refuses a bind mount ({proc.stderr.strip()})")
            self.mounted = target
        return {"real": self.real, "link": self.link, "bind mount": self.mounted}[kind]

    def unmount(self):
        if self.mounted is not None:
            subprocess.run(["umount", str(self.mounted)], check=False)

    def ingest(self, kind):
        root = self.path(kind)
        [result] = self.batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(root / 'kim' / 'doc.txt')!r}, "
                                          "'kim')))", env={"RAG_DOCS_PATH": str(root)})
        assert json.loads(result)["status"] == "success", result
        return root / "kim" / "doc.txt"

    def remove(self, kind, owner="kim"):
        return _faults.remove(self.batch, ["doc.txt"], user=owner, env={"RAG_DOCS_PATH": str(self.path(kind))})


@pytest.fixture
def spellings(batch, tmp_path):
    s = Spellings(batch, tmp_path)
    yield s
    s.unmount()


def all_rows(batch):
    return batch.db["sql"]("SELECT source, count(*) FROM document_embeddings GROUP BY source ORDER BY source")


CASES = [(["real"], "link"), (["link"], "real"), (["real"], "bind mount"), (["bind mount"], "real"),
         (["real", "link"], "real"), (["real", "link"], "link"), (["link", "bind mount"], "real")]


@pytest.mark.parametrize("ingested,removed_by", CASES, ids=[f"{'+'.join(i)}-by-{r}" for i, r in CASES])
def test_a_removal_under_another_spelling_takes_the_rows_of_the_file(spellings, make_text, ingested, removed_by):
    (spellings.real / "kim").mkdir()
    (spellings.real / "kim" / "doc.txt").write_text(make_text(3), encoding="utf-8")
    stored = [spellings.ingest(kind) for kind in ingested]
    counts = [len(rows(spellings.batch, path)) for path in stored]
    assert all(counts) and len(all_rows(spellings.batch)) == len(ingested)
    removed = spellings.remove(removed_by)
    assert removed["status"] == "success", removed
    assert removed["deleted"]["chunks"] == sum(counts), removed
    assert all_rows(spellings.batch) == []
    assert not (spellings.real / "kim" / "doc.txt").exists() and hidden(spellings.real / "kim") == []


def test_rows_of_another_file_under_the_same_name_elsewhere_stay(spellings, make_text, tmp_path):
    """Another library's file of the same owner and relative path is not this one: its rows stay."""
    (spellings.real / "kim").mkdir()
    (spellings.real / "kim" / "doc.txt").write_text(make_text(3), encoding="utf-8")
    other = tmp_path / "other"
    (other / "kim").mkdir(parents=True)
    (other / "kim" / "doc.txt").write_text(make_text(2, seed=5), encoding="utf-8")
    spellings.ingest("real")
    [result] = spellings.batch.run(QUIET + f"put(hushed(lambda: p.process_document("
                                           f"{str(other / 'kim' / 'doc.txt')!r}, 'kim')))",
                                   env={"RAG_DOCS_PATH": str(other)})
    assert json.loads(result)["status"] == "success", result
    kept = rows(spellings.batch, other / "kim" / "doc.txt")
    removed = spellings.remove("link")
    assert removed["status"] == "success", removed
    assert rows(spellings.batch, spellings.real / "kim" / "doc.txt") == []
    assert rows(spellings.batch, other / "kim" / "doc.txt") == kept and (other / "kim" / "doc.txt").exists()


def killed_removal(spellings, kind, when, marker):
    """kim's removal of doc.txt through `kind`, killed before its commit or after its rows went."""
    batch, env = spellings.batch, {"RAG_DOCS_PATH": str(spellings.path(kind))}
    if when == "before its commit":
        held = _faults.HeldLock(batch.db, "SHARE")
        try:
            proc = _faults.start_removal(batch, env)
            _faults.wait_for("the removal's DELETE waiting",
                             lambda: _faults.delete_waiting(batch.db) or proc.poll() is not None)
            assert proc.poll() is None, proc.communicate()
            _faults.kill(proc)
        finally:
            held.release()
        return
    env.update(_faults.preload(hold_unlink=str(marker), hold_prefix=_faults.HIDDEN))
    proc = _faults.start_removal(batch, env)
    _faults.wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
    assert proc.poll() is None, proc.communicate()
    _faults.kill(proc)


SETTLED = [(a, b, when) for a, b in [("link", "real"), ("real", "bind mount"), ("bind mount", "real")]
           for when in ["before its commit", "after its rows went"]]


@pytest.mark.parametrize("killed_by,settled_by,when", SETTLED, ids=[f"{a}-then-{b}-{w}" for a, b, w in SETTLED])
def test_a_removal_killed_under_one_spelling_is_settled_under_another(spellings, make_text, tmp_path, killed_by,
                                                                      settled_by, when):
    folder = spellings.real / "kim"
    folder.mkdir()
    (folder / "doc.txt").write_text(make_text(3), encoding="utf-8")
    doc = spellings.ingest(killed_by)
    before = rows(spellings.batch, doc)
    killed_removal(spellings, killed_by, when, tmp_path / "unlinking")
    assert not (folder / "doc.txt").exists() and hidden(folder)
    # A pass over the folder through the other spelling: an ingestion of the missing document.
    root = spellings.path(settled_by)
    [result] = spellings.batch.run(QUIET + f"put(hushed(lambda: p.process_document("
                                           f"{str(root / 'kim' / 'doc.txt')!r}, 'kim')))",
                                   env={"RAG_DOCS_PATH": str(root)})
    assert hidden(folder) == [], result
    if when == "before its commit":
        # Its rows are there: the file is a document again.
        assert (folder / "doc.txt").exists() and rows(spellings.batch, doc) == before, result
    else:
        assert not (folder / "doc.txt").exists() and rows(spellings.batch, doc) == [], result
