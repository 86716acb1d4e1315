"""A file set aside by a removal is put back under its name when its rows
stay (the delete refused, or a settling pass finding them there). An editor's
save renamed over the name meanwhile is the newer file: it stands as a save
would, whatever step of the put-back it lands after, also where the file
system refuses rename flags, and nothing of the old version stays hidden. Anything else under the name (a
folder, a link) is no save a pass stores in its place: the old version waits set aside beside its rows until
the name is free."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import modeltools
from recovery_tools import batch_env, run_batch

_faults = modeltools.load_module("removal_put_back_faults",
                                 os.path.join(os.path.dirname(__file__), "test_removal_faults.py"))
stored, rows, hidden, remove, preload = _faults.stored, _faults.rows, _faults.hidden, _faults.remove, _faults.preload
QUIET, HeldLock, wait_for, delete_waiting = _faults.QUIET, _faults.HeldLock, _faults.wait_for, _faults.delete_waiting

SAVED = "새로 저장한 본문입니다.\n"


@pytest.mark.parametrize("by", ["a refused removal", "a settling pass"])
def test_a_save_renamed_in_right_after_the_put_backs_link_stands(batch, stored, by):
    """Without rename flags the put-back links the hidden file to doc.txt: a save renamed over doc.txt
    right after that link is not the file linked, and is never moved nor removed."""
    before = rows(batch, stored)
    saving = stored.parent / "doc.txt.saving"
    saving.write_text(SAVED, encoding="utf-8")
    env = preload(refuse_rename_flags="1", replace_after_link=str(saving), replace_link_to="doc.txt")
    if by == "a refused removal":
        batch.db["sql"](_faults.REFUSING_TRIGGER)
        try:
            answer = remove(batch, ["doc.txt"], env=env)
        finally:
            batch.db["sql"](_faults.NO_TRIGGER)
        assert answer["status"] == "error", answer
    else:
        _faults.killed_while_deleting(batch, stored)
        assert not stored.exists() and hidden(stored.parent)
        [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(stored)!r})))", env=env)
        answer = json.loads(result)
    assert not saving.exists(), "the save never landed"
    assert stored.read_text(encoding="utf-8") == SAVED, answer
    assert sorted(os.listdir(stored.parent)) == ["doc.txt"], answer
    if by == "a refused removal":
        assert rows(batch, stored) == before

    # A later pass never brings the old text back.
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(stored)!r})))")
    assert stored.read_text(encoding="utf-8") == SAVED and hidden(stored.parent) == [], result


def removal_child(batch, env):
    code = textwrap.dedent(f"""
        import json
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", {batch.runner.redis_port}, 0)
        import plugins.rag.docmill as d
        print("RESULT:" + json.dumps(d.DocumentProcessor().remove_documents(["doc.txt"], "kim")), flush=True)
    """)
    return subprocess.Popen([sys.executable, "-c", code], env=batch_env(batch.runner, env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("flags", ["rename flags", "rename flags refused"])
def test_a_put_back_that_finds_its_name_taken_leaves_the_newer_file_and_nothing_hidden(batch, stored, flags):
    """The removal's delete fails (it waits past its time-out) while an editor saves doc.txt anew: the
    save stands, the old version goes, and no record or hidden file stays for good."""
    before = rows(batch, stored)
    env = {"RAG_DB_STATEMENT_TIMEOUT": "2"}
    if flags == "rename flags refused":
        env.update(preload(refuse_rename_flags="1"))
    held = HeldLock(batch.db, "SHARE")
    try:
        proc = removal_child(batch, env)
        wait_for("the removal's DELETE waiting", lambda: delete_waiting(batch.db) or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        assert not stored.exists() and hidden(stored.parent)
        stored.write_text(SAVED, encoding="utf-8")
        out, err = proc.communicate(timeout=120)
    finally:
        held.release()
    [answer] = [json.loads(line[len("RESULT:"):]) for line in out.splitlines() if line.startswith("RESULT:")]
    assert answer["status"] == "error", answer
    assert stored.read_text(encoding="utf-8") == SAVED
    assert sorted(os.listdir(stored.parent)) == ["doc.txt"], answer
    assert rows(batch, stored) == before

    # The save is ingested and removed as any document; nothing of the old version comes back.
    [result] = batch.run(QUIET + f"put(hushed(lambda: p.process_document({str(stored)!r})))")
    assert json.loads(result)["status"] == "success", result
    answer = remove(batch, ["doc.txt"])
    assert answer["status"] == "success", answer
    assert not stored.exists() and hidden(stored.parent) == [] and rows(batch, stored) == []


def intrude(what, name, elsewhere):
    """Makes `what` under `name`: no regular file, so no pass stores it in the old version's place."""
    if what == "a folder":
        name.mkdir()
    elif what == "a link to a file":
        (elsewhere / "target.txt").write_text(SAVED, encoding="utf-8")
        os.symlink(elsewhere / "target.txt", name)
    elif what == "a link to a folder":
        (elsewhere / "folder").mkdir()
        os.symlink(elsewhere / "folder", name)
    else:
        os.symlink(elsewhere / "nothing", name)


def clear(name):
    if name.is_dir() and not name.is_symlink():
        name.rmdir()
    else:
        name.unlink()


def command_line_pass(batch, folder, env):
    """`python3 -m plugins.rag.docmill <folder>`: its report and what it printed."""
    finished = run_batch(batch.runner, [folder], env=env)
    assert finished.returncode == 0, finished.stderr
    return finished.report, finished.stdout + finished.stderr


@pytest.mark.parametrize("flags", ["rename flags", "rename flags refused"])
@pytest.mark.parametrize("by", ["a refused removal", "a settling pass"])
@pytest.mark.parametrize("intruder", ["a folder", "a link to a file", "a link to a folder", "a dangling link"])
def test_a_put_back_whose_name_no_regular_file_took_keeps_the_old_version_aside_with_its_rows(
        batch, stored, tmp_path, intruder, by, flags):
    """While doc.txt is set aside, something that is no save takes its name; its rows stay (the delete
    fails, or the removal is killed before it). The old version is not unlinked beside rows that no pass
    replaces: it stays set aside with its record until the name is free, and then gets it back."""
    before, text = rows(batch, stored), stored.read_text(encoding="utf-8")
    # A run over a folder with no document ends as a usage error: one stays beside.
    (stored.parent / "other.txt").write_text("다른 문서의 본문입니다.\n", encoding="utf-8")
    env = preload(refuse_rename_flags="1") if flags == "rename flags refused" else {}
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if by == "a refused removal":
        held = HeldLock(batch.db, "SHARE")
        try:
            proc = removal_child(batch, dict(env, RAG_DB_STATEMENT_TIMEOUT="2"))
            wait_for("the removal's DELETE waiting", lambda: delete_waiting(batch.db) or proc.poll() is not None)
            assert proc.poll() is None, proc.communicate()
            assert not os.path.lexists(stored) and hidden(stored.parent)
            intrude(intruder, stored, elsewhere)
            out, err = proc.communicate(timeout=120)
        finally:
            held.release()
        [answer] = [json.loads(line[len("RESULT:"):]) for line in out.splitlines() if line.startswith("RESULT:")]
        assert answer["status"] == "error", answer
    else:
        _faults.killed_while_deleting(batch, stored)
        assert not os.path.lexists(stored) and hidden(stored.parent)
        intrude(intruder, stored, elsewhere)

    report, printed = command_line_pass(batch, stored.parent, env)
    assert rows(batch, stored) == before, report
    left = hidden(stored.parent)
    records = [n for n in left if n.endswith(".lock")]
    versions = [n for n in left if not n.endswith(".lock")]
    assert len(records) == 1 and len(versions) == 1, (left, printed)
    assert (stored.parent / versions[0]).read_text(encoding="utf-8") == text
    kind = "a folder" if intruder == "a folder" else "a symbolic link"
    assert any(str(stored) in line and kind in line for line in printed.splitlines()), printed

    # The name free again, the next pass gives the old version its name back beside its rows.
    clear(stored)
    report, printed = command_line_pass(batch, stored.parent, env)
    assert stored.read_text(encoding="utf-8") == text, printed
    assert hidden(stored.parent) == [], printed
    assert rows(batch, stored) == before, report
