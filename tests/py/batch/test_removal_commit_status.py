"""A removal whose COMMIT lost its answer tells a committed deletion, an
aborted one and one still in flight apart, by the transaction's status on
another connection: rows still in sight are not proof of an abort while the
commit may yet become visible (a stalled WAL flush, a synchronous standby).
A commit in flight leaves the files set aside for a later pass, and the
answer is not success."""
import json
import os

import pytest

import modeltools

_faults = modeltools.load_module("removal_commit_status_faults",
                                 os.path.join(os.path.dirname(__file__), "test_removal_faults.py"))
_race = modeltools.load_module("removal_commit_status_race",
                               os.path.join(os.path.dirname(__file__), "test_removal_race.py"))
stored = _faults.stored
rows, hidden, remove, preload, NO_TLS = _faults.rows, _faults.hidden, _faults.remove, _faults.preload, _faults.NO_TLS

# Deferred to the COMMIT of a deletion: waits for the test's key, or refuses the commit.
AT_COMMIT = """
CREATE FUNCTION at_commit() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN {body}; RETURN NULL; END $$;
CREATE CONSTRAINT TRIGGER at_commit AFTER DELETE ON document_embeddings DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION at_commit();
"""
NOT_AT_COMMIT = "DROP TRIGGER IF EXISTS at_commit ON document_embeddings; DROP FUNCTION IF EXISTS at_commit();"
HOLD = "PERFORM pg_advisory_xact_lock_shared(hashtextextended('hold-commit', 0))"
REFUSE = "RAISE EXCEPTION 'the commit is refused'"


@pytest.mark.parametrize("commit", ["in progress", "aborted"])
def test_a_commit_whose_answer_was_lost_is_judged_by_its_transactions_status(batch, stored, commit):
    db, before = batch.db, rows(batch, stored)
    db["sql"](AT_COMMIT.format(body=HOLD if commit == "in progress" else REFUSE))
    held = _race.HeldKey(db, "hold-commit") if commit == "in progress" else None
    try:
        # In flight, the answer is cut as soon as the COMMIT is sent; refused, once its answer came.
        env = dict(preload(cut_after_commit="sent" if commit == "in progress" else "1"), **NO_TLS)
        removed = remove(batch, ["doc.txt"], env=env)
        assert removed["status"] == "error", removed
        if commit == "aborted":
            # Nothing went: the file is a document again, with its rows.
            assert stored.exists() and hidden(stored.parent) == []
            assert rows(batch, stored) == before
            return
        # Whether its rows go is not known yet: the file waits set aside, not put back beside rows
        # that are about to go.
        assert not stored.exists() and hidden(stored.parent), removed
    finally:
        if held:
            held.release()
        db["sql"](NOT_AT_COMMIT)
    _faults.wait_for("the held commit's end", lambda: rows(batch, stored) == [])
    # The next removal of the name finishes it.
    removed = remove(batch, ["doc.txt"])
    assert removed["status"] == "success", removed
    assert [d["path"] for d in removed["deleted"]["file_paths"]] == [str(stored)], removed
    assert not stored.exists() and hidden(stored.parent) == []


def ingest_missing(batch, doc, how):
    """A pass over the folder: an ingestion of the document missing under its name."""
    call = {"process_document": f"p.process_document({str(doc)!r})",
            "add_documents": f"batch([{str(doc)!r}], base_path={str(batch.docs)!r})"}[how]
    [result] = batch.run(_faults.QUIET + f"put(hushed(lambda: {call}))")
    return json.loads(result)


@pytest.mark.parametrize("how", ["process_document", "add_documents"])
def test_a_pass_while_the_commit_is_in_flight_waits_and_a_later_one_finishes(batch, stored, how):
    db = batch.db
    db["sql"](AT_COMMIT.format(body=HOLD))
    held = _race.HeldKey(db, "hold-commit")
    try:
        removed = remove(batch, ["doc.txt"], env=dict(preload(cut_after_commit="sent"), **NO_TLS))
        assert removed["status"] == "error", removed
        left = hidden(stored.parent)
        assert not stored.exists() and left, removed
        # The commit may land yet: the pass leaves the file where it is, though its rows are in sight.
        answer = ingest_missing(batch, stored, how)
        assert not stored.exists() and hidden(stored.parent) == left, answer
    finally:
        held.release()
        db["sql"](NOT_AT_COMMIT)
    _faults.wait_for("the held commit's end", lambda: rows(batch, stored) == [])
    answer = ingest_missing(batch, stored, how)
    assert not stored.exists() and hidden(stored.parent) == [] and rows(batch, stored) == [], answer


@pytest.mark.parametrize("how", ["removal", "process_document"])
def test_a_record_whose_transaction_reads_committed_keeps_its_files_while_their_rows_remain(batch, stored, how):
    """After a failover to an asynchronous standby transaction ids are handed out again: the id a
    record names may read committed for another transaction while the removal's own never committed.
    Its files go only once no row of their sources is left."""
    before = rows(batch, stored)
    _faults.killed_while_deleting(batch, stored)
    [record] = [n for n in hidden(stored.parent) if n.endswith(".lock")]
    # The id of a transaction that did commit, noted as the removal notes its own before its COMMIT.
    [other] = batch.db["sql"]("SELECT txid_current()")
    with open(stored.parent / record, "ab") as f:
        f.write(f"/txid:{other}\0".encode())
    assert rows(batch, stored) == before
    if how == "removal":
        removed = remove(batch, ["doc.txt"])
        # Put back beside its rows, then removed with them as asked.
        assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(before), removed
        assert not stored.exists() and rows(batch, stored) == []
    else:
        answer = ingest_missing(batch, stored, how)
        assert stored.exists() and rows(batch, stored) == before, answer
    assert hidden(stored.parent) == []


# Once a transaction, after its first deleted row: a pause, then the commit refused or let through.
LATE = """IF current_setting('removal_test.paused', true) IS DISTINCT FROM 'yes' THEN
    PERFORM set_config('removal_test.paused', 'yes', true); PERFORM pg_sleep(2); {then}; END IF"""


@pytest.mark.parametrize("commit", ["refused", "committed"])
def test_a_commit_whose_answer_was_lost_while_it_still_ran_is_judged_once_it_ends(batch, stored, commit):
    """The answer is cut as soon as the COMMIT is sent, and the commit ends 2 s later: the first status
    read says "in progress", and the removal asks again until the transaction has ended."""
    db, before = batch.db, rows(batch, stored)
    then = "RAISE EXCEPTION 'the commit is refused'" if commit == "refused" else "NULL"
    db["sql"](AT_COMMIT.format(body=LATE.format(then=then)))
    try:
        removed = remove(batch, ["doc.txt"], env=dict(preload(cut_after_commit="sent"), **NO_TLS))
    finally:
        db["sql"](NOT_AT_COMMIT)
    if commit == "refused":
        # Nothing went: the file is a document again, with its rows.
        assert removed["status"] == "error", removed
        assert stored.exists() and hidden(stored.parent) == [], removed
        assert rows(batch, stored) == before
    else:
        assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(before), removed
        assert not stored.exists() and hidden(stored.parent) == [], removed
        assert rows(batch, stored) == []
