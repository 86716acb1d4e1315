"""A CSV file or workbook whose name is not UTF-8 is stored with its table,
whichever entry point names it: process_document, add_documents (the name as
text or as bytes) and the batch command line all reach the table chunkers
with the file system's bytes."""
import json
import os
import shutil

import pytest

import modeltools

# The same runs as for a plain text file under such a name: logs kept off the
# captured output, the command line's report read back.
_plain_names = modeltools.load_module("file_names_not_utf8_for_tables",
                                      os.path.join(os.path.dirname(__file__), "test_file_names_not_utf8.py"))
QUIET, command_line = _plain_names.QUIET, _plain_names.command_line

MARK = "이름깨진표의고유품목"
BOOK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tables", "fixtures", "book.xls")


def odd_file(batch, kind):
    folder = batch.docs / "alice"
    folder.mkdir()
    path = os.path.join(os.fsencode(folder), b"table\xff." + kind.encode())
    if kind == "csv":
        with open(path, "wb") as f:
            f.write(f"품목,수량\n{MARK},3\n배,5\n".encode("utf-8"))
    else:
        shutil.copyfile(BOOK, path)
    return folder, path


def ingest(batch, entry, folder, path):
    if entry == "command line":
        assert command_line(batch, folder)["summary"]["success"] == 1
        return
    if entry == "process_document":
        call = f"p.process_document({os.fsdecode(path)!r})"
    else:
        named = path if entry == "add_documents bytes" else os.fsdecode(path)
        call = f"batch([{named!r}], base_path={str(batch.docs)!r})"
    result, = batch.run(QUIET + f"put(hushed(lambda: {call}))")
    result = json.loads(result)
    if entry == "process_document":
        assert result["status"] == "success", result
    else:
        assert result["error"] == 0 and result["success"] == 1, result


@pytest.mark.parametrize("kind, expected", [("csv", MARK), ("xls", "서울")])
@pytest.mark.parametrize("entry", ["process_document", "add_documents str", "add_documents bytes", "command line"])
def test_a_table_under_a_name_that_is_not_utf8_is_stored(batch, entry, kind, expected):
    folder, path = odd_file(batch, kind)
    ingest(batch, entry, folder, path)
    shown = path.decode("utf-8", "backslashreplace")
    rows = [json.loads(line) for line in batch.db["sql"](
        "SELECT json_build_object('source', source, 'table', chunk_text LIKE '%" + expected + "%') "
        "FROM document_embeddings WHERE user_id = 'alice'")]
    assert rows and {r["source"] for r in rows} == {shown}, rows
    assert any(r["table"] for r in rows), rows
