"""A folder is removed in groups of documents, each group set aside under a
record of its own and deleted in a transaction of its own. A removal killed
inside one group leaves that group's files set aside; the next removal of
any name of the folder settles every leftover there, as an ingestion over
the folder does, a record's unnamed temporary included."""
import os
import subprocess
import sys
import textwrap

import pytest

import modeltools
from recovery_tools import batch_env

_faults = modeltools.load_module("removal_folder_leftovers_faults",
                                 os.path.join(os.path.dirname(__file__), "test_removal_faults.py"))
_race = modeltools.load_module("removal_folder_leftovers_race",
                               os.path.join(os.path.dirname(__file__), "test_removal_race.py"))
stored, rows, hidden, remove, wait_for, kill = (_faults.stored, _faults.rows, _faults.hidden, _faults.remove,
                                                _faults.wait_for, _faults.kill)
HIDDEN = _faults.HIDDEN

DOCUMENTS, GROUP = 1000, 200

# The third DELETE of document rows waits for the test's key: one removal's third group.
HOLD_THIRD = """
CREATE SEQUENCE delete_statements;
CREATE FUNCTION hold_third() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS
  $$ BEGIN
       IF nextval('delete_statements') = 3 THEN
         PERFORM pg_advisory_xact_lock_shared(hashtextextended('hold-group', 0));
       END IF;
       RETURN NULL;
     END $$;
CREATE TRIGGER hold_third BEFORE DELETE ON document_embeddings FOR EACH STATEMENT EXECUTE FUNCTION hold_third();
"""
NO_HOLD = ("DROP TRIGGER IF EXISTS hold_third ON document_embeddings; DROP FUNCTION IF EXISTS hold_third(); "
           "DROP SEQUENCE IF EXISTS delete_statements;")
GROUP_WAITING = ("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'advisory' "
                 "AND query LIKE '%DELETE FROM document_embeddings%'")


def record_names(path):
    """The documents a record names: after its tag and owner, name and source pairs, then later fields."""
    fields = path.read_bytes().split(b"\0")[2:]
    names = []
    for name in fields[::2]:
        if not name or name.startswith(b"/"):
            break
        names.append(os.fsdecode(name))
    return names


@pytest.fixture
def killed_in_group_three(batch, stored, tmp_path):
    """kim/big of 1,000 documents with a row each, its removal killed while its third group's deletion
    waits; the group's transaction then ends with its process."""
    folder = stored.parent / "big"
    folder.mkdir()
    names = [f"f{i:04d}.txt" for i in range(DOCUMENTS)]
    for name in names:
        (folder / name).write_text(f"본문 {name}\n", encoding="utf-8")
    db = batch.db
    db["sql"]("INSERT INTO document_embeddings (doc_id, chunk_index, chunk_text, source, user_id, embedding, filename, "
              f"metadata) SELECT doc_id || '-' || n, chunk_index, chunk_text, '{folder}/f' || lpad(n::text, 4, '0') "
              "|| '.txt', user_id, embedding, 'f' || lpad(n::text, 4, '0') || '.txt', metadata "
              f"FROM (SELECT * FROM document_embeddings WHERE source = '{stored}' LIMIT 1) AS one, "
              f"generate_series(0, {DOCUMENTS - 1}) n")
    assert db["sql"](f"SELECT count(*) FROM document_embeddings WHERE source LIKE '{folder}/%'") == [str(DOCUMENTS)]
    db["sql"](NO_HOLD + HOLD_THIRD)
    held = _race.HeldKey(db, "hold-group")
    try:
        code = textwrap.dedent(f"""
            from plugins.rag.docmill import _core
            _core._set_redis_endpoint("127.0.0.1", {batch.runner.redis_port}, 0)
            import plugins.rag.docmill as d
            d.DocumentProcessor().remove_documents(["big"], "kim")
        """)
        # Its log goes to a file: a pipe nobody reads while it runs would stop it.
        with open(tmp_path / "removal.log", "wb") as log:
            proc = subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner), stdout=log,
                                    stderr=subprocess.STDOUT)
        wait_for("the third group's deletion waiting", lambda: db["sql"](GROUP_WAITING) or proc.poll() is not None,
                 seconds=600)
        assert proc.poll() is None, (tmp_path / "removal.log").read_text(errors="replace")[-3000:]
        kill(proc)
        for pid in db["sql"](GROUP_WAITING):
            db["sql"](f"SELECT pg_terminate_backend({pid})")
    finally:
        held.release()
    wait_for("the killed group's transaction to end", lambda: not db["sql"](GROUP_WAITING))
    db["sql"](NO_HOLD)
    [record] = [n for n in hidden(folder) if n.endswith(".lock")]
    group_three = record_names(folder / record)
    assert len(group_three) == GROUP and len(hidden(folder)) == GROUP + 1
    assert all(not (folder / n).exists() and rows(batch, folder / n) for n in group_three), [(n, (folder / n).exists(), rows(batch, folder / n)) for n in group_three[:3]] + [record]
    present = [n for n in names if (folder / n).exists()]
    removed = [n for n in names if n not in present and n not in group_three]
    assert len(present) == len(removed) == 2 * GROUP
    assert all(rows(batch, folder / n) == [] for n in removed[:5])
    return folder, group_three, present, removed


@pytest.mark.parametrize("asked", ["a name removed before the kill", "a name not reached"])
def test_a_removal_of_any_name_of_the_folder_settles_every_leftover_there(batch, killed_in_group_three, asked):
    folder, group_three, present, removed = killed_in_group_three
    # A record's temporary that a maker killed before naming it left behind.
    (folder / f"{HIDDEN}999999999-0123456789abcdef.lock.tmp").write_bytes(b"")
    name = removed[0] if asked == "a name removed before the kill" else present[0]
    answer = remove(batch, [f"big/{name}"])
    if asked == "a name removed before the kill":
        assert answer["status"] == "error" and answer["message"].startswith("Path does not exist"), answer
    else:
        assert answer["status"] == "success" and answer["deleted"]["files"] == 1, answer
        assert not (folder / name).exists() and rows(batch, folder / name) == []
    assert hidden(folder) == [], answer
    # The killed group's files are documents again, beside their rows.
    assert all((folder / n).exists() and rows(batch, folder / n) for n in group_three)


@pytest.mark.parametrize("asked", ["sub/a.txt", "sub"])
def test_a_removal_in_a_folder_takes_a_records_temporary_left_by_a_maker_that_ended(batch, make_text, asked):
    folder = batch.docs / "kim" / "sub"
    folder.mkdir(parents=True)
    for name in ("a.txt", "b.txt"):
        (folder / name).write_text(make_text(2), encoding="utf-8")
    left = folder / f"{HIDDEN}999999999-0123456789abcdef.lock.tmp"
    left.write_bytes(b"")
    answer = remove(batch, [asked])
    assert answer["status"] == "success", answer
    assert not left.exists() and hidden(folder) == [], answer
