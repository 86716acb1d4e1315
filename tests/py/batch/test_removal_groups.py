"""A folder is removed in groups of documents, each group in one transaction:
when the store refuses one group's deletion, each of that group's files is
kept with its rows and its failure says it failed with its group, and why;
the other groups go."""
import os

import modeltools

_faults = modeltools.load_module("removal_groups_faults",
                                 os.path.join(os.path.dirname(__file__), "test_removal_faults.py"))
hidden = _faults.hidden

FILES = 250  # groups of 200 and 50 documents
REFUSED = "doc0230.txt"


def test_the_failures_of_a_refused_group_name_their_group_and_why(batch):
    folder = batch.docs / "kim" / "big"
    folder.mkdir(parents=True)
    for i in range(FILES):
        (folder / f"doc{i:04d}.txt").touch()
    db = batch.db
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source) "
              "SELECT 'd' || f, 'doc' || lpad(f::text, 4, '0') || '.txt', 0, 'text', 'kim', "
              f"'{folder}/doc' || lpad(f::text, 4, '0') || '.txt' FROM generate_series(0, {FILES - 1}) f")
    db["sql"](_faults.REFUSING_TRIGGER.replace("'deleting is refused'", f"'deleting {REFUSED} is refused'").replace(
        "FOR EACH ROW", f"FOR EACH ROW WHEN (OLD.filename = '{REFUSED}')"))
    try:
        removed = _faults.remove(batch, ["big"])
    finally:
        db["sql"](_faults.NO_TRIGGER)
    # The group that holds the refused row fails whole (which one that is follows the folder's order).
    failed = removed["failed"]["details"]
    kept = len(failed)
    assert kept in (200, FILES - 200) and str(folder / REFUSED) in {f["path"] for f in failed}, removed["message"]
    assert removed["status"] == "success" and removed["deleted"]["files"] == FILES - kept, removed["message"]
    for failure in failed:
        reason = failure["reason"]
        assert reason.startswith(f"The removal of its group of {kept} documents, done in one transaction, failed: "), \
            reason
        assert f"deleting {REFUSED} is refused" in reason, reason
    assert db["sql"]("SELECT count(*) FROM document_embeddings") == [str(kept)]
    assert sorted(os.listdir(folder)) == sorted(os.path.basename(f["path"]) for f in failed) and hidden(folder) == []
