"""A file whose name is not UTF-8 (the bytes the file system gives, as an
unpacked archive leaves them) is a document like any other, whichever entry
point names it: stored once, found unchanged by a rerun, returned by a search
under its name (the bytes that are not UTF-8 written as Python's
backslashreplace writes them), and taken out again by remove_documents."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from recovery_tools import RUNNER, batch_env

MARK = "이름이 깨진 파일의 고유한 문장입니다"

# The runs' logs name the file in its own bytes: kept off the captured output,
# which the runner reads as text; results travel as ASCII JSON.
QUIET = """
quiet, shown = os.open(os.devnull, os.O_WRONLY), os.dup(1)
def hushed(f):
    os.dup2(quiet, 1)
    try:
        return f()
    finally:
        os.dup2(shown, 1)
def put(value):
    out(json.dumps(value))
"""


def library(batch, make_text):
    folder = batch.docs / "alice"
    folder.mkdir()
    good = folder / "good.txt"
    good.write_text(make_text(3) + "멀쩡한 이름의 문서입니다.\n", encoding="utf-8")
    odd = os.path.join(os.fsencode(folder), b"bad\xff.txt")
    with open(odd, "wb") as f:
        f.write((make_text(3, seed=6) + MARK + ".\n").encode("utf-8"))
    return folder, good, odd


def command_line(batch, folder):
    code = RUNNER.format(port=batch.runner.redis_port, pace=0, args=[str(folder)])
    proc = subprocess.run([sys.executable, "-c", code], env=batch_env(batch.runner), capture_output=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    report = json.loads(proc.stdout.splitlines()[-1].decode("utf-8", "surrogateescape"))
    assert report["summary"]["error"] == 0, report
    return report


def ingest(batch, entry, folder, good, odd):
    """One run of the entry point over the two files; the number of files it reports skipped."""
    if entry == "command line":
        report = command_line(batch, folder)
        return sum(r.get("skipped") is True for r in report["results"])
    listed = {"add_documents str": [str(good), os.fsdecode(odd)],
              "add_documents bytes": [os.fsencode(good), odd]}.get(entry)
    if listed is not None:
        call = f"batch({listed!r}, base_path={str(batch.docs)!r})"
    elif entry == "watch_directory":
        call = f"p.watch_directory({str(folder)!r})"
    else:
        call = f"[p.process_document(f) for f in {[str(good), os.fsdecode(odd)]!r}]"
    result, = batch.run(QUIET + f"put(hushed(lambda: {call}))")
    result = json.loads(result)
    if entry == "process_document":
        assert [r["status"] for r in result] == ["success", "success"], result
        return sum(r.get("skipped") is True for r in result)
    assert result["error"] == 0 and result["success"] + result["skipped_files"] == 2, result
    return result["skipped_files"]


def rows(batch):
    """(row id, source, chunk index, total_chunks, whether the row holds the mark) of alice's rows."""
    lines = batch.db["sql"](
        "SELECT json_build_object('id', id, 'source', source, 'i', chunk_index, 'total', metadata->'total_chunks', "
        f"'odd', chunk_text LIKE '%{MARK}%') FROM document_embeddings WHERE user_id = 'alice' ORDER BY id")
    return [json.loads(line) for line in lines]


ENTRIES = ["add_documents str", "add_documents bytes", "watch_directory", "process_document", "command line"]


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_name_that_is_not_utf8_is_stored_skipped_found_and_removed(batch, make_text, entry):
    folder, good, odd = library(batch, make_text)
    shown = odd.decode("utf-8", "backslashreplace")
    assert ingest(batch, entry, folder, good, odd) == 0
    first = rows(batch)
    by_source = {}
    for r in first:
        by_source.setdefault(r["source"], []).append(r)
    assert set(by_source) == {str(good), shown}, set(by_source)
    for source, held in by_source.items():
        # Whole and once: every chunk its rows promise, a single registration.
        assert [r["i"] for r in held] == list(range(1, held[0]["total"] + 1)), (source, held)
        assert all(r["odd"] == (source == shown) for r in held)
    regs = batch.db["sql"]("SELECT filepath FROM chat_documents WHERE user_id = 'alice' ORDER BY filepath")
    assert sorted(regs) == sorted([str(good), shown]), regs

    # A rerun finds both unchanged: nothing embedded again.
    assert ingest(batch, entry, folder, good, odd) == 2
    assert rows(batch) == first

    found, = batch.run(QUIET + textwrap.dedent(f"""
        import asyncio
        hits = hushed(lambda: asyncio.run(p.search({MARK!r}, "alice", {{"top_k": 10}})))
        put([h["metadata"]["source"] for h in hits])
    """))
    assert os.path.basename(shown) in json.loads(found)

    # Taken out by the name the file system gives, as text or as bytes.
    named = odd if entry == "add_documents bytes" else os.fsdecode(odd)
    removed, = batch.run(QUIET + f"put(hushed(lambda: p.remove_documents([{named!r}], 'alice')))")
    removed = json.loads(removed)
    assert removed["status"] == "success" and removed["deleted"]["chunks"] == len(by_source[shown]), removed
    assert not os.path.exists(odd)
    assert {r["source"] for r in rows(batch)} == {str(good)}
