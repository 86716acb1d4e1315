"""DocumentProcessor.remove_documents on a temporary library and the suite's
database: confinement, owner-scoped chunk and graph clean-up, images folders,
emptied folders and every result variant with its keys in order."""
import os

import pytest

from library.conftest import OUTSIDE_FILES, add_chunks, add_entities, call, outside_files


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def keys(record):
    return list(record)


def in_order(record, expected):
    """The record equals `expected` with its keys in the same order, nested records included."""
    assert record == expected
    def walk(a, b):
        if isinstance(a, dict):
            assert list(a) == list(b), (list(a), list(b))
            for k in a:
                walk(a[k], b[k])
        elif isinstance(a, list):
            for x, y in zip(a, b):
                walk(x, y)
    walk(record, expected)


def test_removal_takes_only_the_owners_chunks_and_graph_data(library, library_db, remove):
    a = write(library / "alice" / "a.pdf")
    write(library / "alice" / "other.md")
    write(library / "alice" / ".extracts" / "a" / "page_1.png")
    add_chunks(library_db, [("c1", a, "alice"), ("c2", a, "alice"), ("c3", a, "bob"),
                            ("c4", library / "alice" / "other.md", "alice")])
    add_entities(library_db, [("E1", "a.pdf", "alice"), ("E2", "alice/a.pdf", "alice"), ("E3", "a.pdf", "bob"),
                              ("E4", "other.md", "alice")])
    # bob's rows of the file would stay without it: alice's removal keeps the file and names bob.
    [kept] = remove(call([str(a)], "alice")).results
    assert kept["status"] == "error" and [d["path"] for d in kept["failed"]["details"]] == [str(a)], kept
    assert "(bob)" in kept["failed"]["details"][0]["reason"], kept
    assert a.exists() and library_db["sql"]("SELECT count(*) FROM document_embeddings") == ["4"]
    library_db["sql"]("DELETE FROM document_embeddings WHERE doc_id = 'c3'")
    run = remove(call([str(a)], "alice"))
    [result] = run.results
    in_order(result, {
        "status": "success", "message": "Deleted 1 files and 2 chunks", "target_path": str(library / "alice"),
        "deleted": {"files": 1, "chunks": 2, "file_paths": [{"path": str(a), "chunks_deleted": 2}],
                    "directories": []},
        "failed": {"files": 0, "details": []}})
    assert library_db["sql"]("SELECT doc_id FROM document_embeddings ORDER BY doc_id") == ["c4"]
    assert library_db["sql"]("SELECT name FROM graph_entities ORDER BY name") == ["E3", "E4"]
    assert not a.exists() and not (library / "alice" / ".extracts" / "a").exists()
    lines = run.lines()
    assert f"INFO: Deleted 2 chunks from database for file: {a}" in lines
    assert f"INFO: Deleted extracted images directory: {library / 'alice' / '.extracts' / 'a'}" in lines
    at = lines.index(f"INFO: Total GraphRAG data deleted for file {a}: 2 items")
    assert lines[at + 1] == "INFO:   - Entities: 2" and "Relationships" not in lines[at + 2]


def test_the_whole_library_owner_is_the_files_first_folder(library, library_db, remove):
    b = write(library / "bob" / "sub" / "r.md")
    top = write(library / "top.md")
    add_chunks(library_db, [("b1", b, "bob"), ("b2", b, "carol"), ("t1", top, "all")])
    add_entities(library_db, [("B", "bob/sub/r.md", "bob"), ("C", "bob/sub/r.md", "carol"), ("T", "top.md", "all")])
    [result] = remove(call([str(b), "top.md"], all_users=True)).results
    assert result["status"] == "success" and result["deleted"]["chunks"] == 3
    assert result["deleted"]["directories"] == [str(library / "bob" / "sub"), str(library / "bob")]
    # Without a user id, every chunk of the path goes; the graph data only of its owner.
    assert library_db["sql"]("SELECT count(*) FROM document_embeddings") == ["0"]
    assert library_db["sql"]("SELECT name FROM graph_entities") == ["C"]
    assert library.is_dir() and os.listdir(library) == []


IMAGE_CASES = [
    # (files in alice's folder, the one removed, images folder kept)
    (["a.pdf"], "a.pdf", False),
    (["a.pdf", "a.docx"], "a.pdf", True),
    (["rerirova.pdf"], "rerirova.pdf", True),
    (["sub/rerirova.pdf"], "sub/rerirova.pdf", False),
]


@pytest.mark.parametrize("files,removed,kept", IMAGE_CASES, ids=["alone", "same-stem", "artifacts", "nested"])
def test_the_images_folder_goes_only_when_it_is_the_documents_alone(library, library_db, remove, files, removed,
                                                                     kept):
    for f in files:
        write(library / "alice" / f)
    target = library / "alice" / removed
    images = target.parent / ".extracts" / target.stem
    write(images / "graph.json")
    [result] = remove(call([str(target)], "alice")).results
    assert result["status"] == "success" and not target.exists()
    assert images.exists() == kept


def test_emptied_folders_go_up_to_the_users_folder_and_the_root_stays(library, library_db, remove):
    deep = write(library / "alice" / "sub" / "deep" / "b.md")
    write(library / "alice" / "kept" / ".extracts" / "x" / "p.png")
    (library / "alice" / "elsewhere-empty").mkdir()
    [result] = remove(call(["sub"], "alice")).results
    assert result["deleted"]["directories"] == [str(deep.parent), str(deep.parent.parent)]
    (library / "alice" / "kept" / ".extracts" / "x" / "p.png").unlink()
    write(library / "bob" / "only.md")
    [result] = remove(call(["only.md"], "bob")).results
    assert result["deleted"]["directories"] == [str(library / "bob")]
    assert library.is_dir()


def test_a_root_set_with_a_trailing_separator_is_never_removed(library, library_db, remove):
    write(library / "only.md")
    [result] = remove(call(["only.md"], all_users=True), root=str(library) + "/").results
    assert result["status"] == "success" and result["deleted"]["directories"] == []
    assert library.is_dir()


def test_links_in_the_library_never_lead_a_removal_outside(library, library_db, remove, outside):
    alice = library / "alice"
    a = write(alice / "a.pdf")
    os.symlink(outside, alice / "linked")
    os.symlink(outside, alice / ".extracts")
    os.symlink(outside / "keep.pdf", alice / "keep-link.pdf")
    run = remove(call(["linked/keep.pdf"], "alice"),
                 call([str(alice / "linked" / "deep")], "alice"),
                 call([str(a)], "alice"),
                 call(["."], "alice"),
                 call(["."], all_users=True))
    skipped, skipped_abs, removed, whole, library_wide = run.results
    assert skipped == {"status": "error", "message": "No valid documents found to delete",
                       "target_path": str(alice)}
    assert skipped_abs["status"] == "error"
    # a.pdf goes; its images folder (through the `.extracts` link) stays outside, with an ERROR line.
    assert removed["status"] == "success" and not a.exists()
    assert any(line.startswith("ERROR: Failed to delete extracted images directory: ") for line in run.lines())
    # The link to a file is removed as a link; the folder link is not entered.
    assert whole["deleted"]["file_paths"] == [{"path": str(alice / "keep-link.pdf"), "chunks_deleted": 0}]
    assert library_wide["status"] == "error"
    assert outside_files(outside) == OUTSIDE_FILES
    assert (outside / "keep.pdf").read_text() == "outside"


USER_CASES = [
    # (user id, all_users, the record's status and message)
    ("alice", False, ("success", "Deleted 1 files and 0 chunks")),
    (" all", False, ("error", "User directory does not exist: {root}/ all")),
    ("", False, ("error", "User ID must be specified")),
    ("ALL", False, ("error", "User ID must be specified")),
    (None, False, ("error", "User ID must be specified")),
    ("", True, ("error", "Path does not exist: {root}/x.md")),  # the whole library: x.md is not in the root
    ("..", False, ("error", "User directory does not exist: {root}/..")),
    ("/abs", False, ("error", "User directory does not exist: /abs")),
    ("bob/../alice", False, ("error", "User directory does not exist: {root}/bob/../alice")),
    ("alice/sub", False, ("error", "User directory does not exist: {root}/alice/sub")),
    ("al\x00ice", False, ("error", "User directory does not exist: {root}/al\x00ice")),
    ("linked", False, ("error", "User directory does not exist: {root}/linked")),
    ("inlink", False, ("error", "User directory does not exist: {root}/inlink")),
]


def test_user_ids(library, library_db, remove, outside):
    write(library / "alice" / "sub" / "x.md")
    write(library / "alice" / "x.md")
    write(library / "bob" / "x.md")
    os.symlink(outside, library / "linked")
    os.symlink(library / "bob", library / "inlink")
    write(outside / "x.md")
    run = remove(*[call(["x.md"], u, all_users=flag) for u, flag, _ in USER_CASES[1:]],
                 call(["x.md"], "alice"))
    for (user, flag, (status, message)), result in zip(USER_CASES[1:] + USER_CASES[:1], run.results):
        assert (result["status"], result["message"]) == (status, message.format(root=library)), (user, result)
    in_order(run.results[0], {"status": "error", "message": f"User directory does not exist: {library}/ all"})
    in_order(run.results[1], {"status": "error", "message": "User ID must be specified", "file_paths": ["x.md"],
                              "user_id": ""})
    assert (library / "bob" / "x.md").exists() and (library / "alice" / "sub" / "x.md").exists()
    assert (outside / "x.md").exists() and not (library / "alice" / "x.md").exists()


def test_request_checks_and_their_records(library, library_db, remove, tmp_path):
    write(library / "alice" / "a.pdf")
    write(library / "alice" / "b.pdf")
    write(library / "alice" / "pic.png")
    run = remove(call(None, "alice"),
                 call(["a.pdf", "missing.pdf", "b.pdf"], "alice"),
                 call(["a.pdf", 5, "b.pdf"], "alice"),
                 call(["../a.pdf", "x/../../a.pdf", "..a.pdf", "sub/.hidden/a.pdf", "", "pic.png"], "alice"),
                 call([str(library / "alice2" / "a.pdf"), str(tmp_path / "a.pdf"), str(library / "bob")], "alice"),
                 call(["a.pdf"], 5),
                 call(7, "alice"))
    no_paths, missing, bad_entry, skipped, outside_user, bad_user, not_iterable = run.results
    in_order(no_paths, {"status": "error", "message": "File or directory path must be specified",
                        "file_paths": None, "user_id": "alice"})
    in_order(missing, {"status": "error", "message": f"Path does not exist: {library / 'alice' / 'missing.pdf'}"})
    assert keys(bad_entry) == ["status", "message", "path"] and bad_entry["path"] == 5
    assert bad_entry["message"].startswith("Error processing path: ")
    in_order(skipped, {"status": "error", "message": "No valid documents found to delete",
                       "target_path": str(library / "alice")})
    assert outside_user["message"] == "No valid documents found to delete"
    assert keys(bad_user) == ["status", "message", "file_paths", "user_id"] and bad_user["user_id"] == 5
    assert keys(not_iterable) == ["status", "message", "file_paths", "user_id"] and not_iterable["file_paths"] == 7
    lines = run.lines()
    for text in ("Skipping path with parent directory reference: ../a.pdf",
                 "Skipping path with parent directory reference: x/../../a.pdf",
                 "Skipping path with parent directory reference: ..a.pdf",
                 "Skipping path with parent directory reference: sub/.hidden/a.pdf",
                 f"Skipping path outside user directory: {library / 'alice2' / 'a.pdf'}",
                 f"Skipping path outside RAG documents directory: {tmp_path / 'a.pdf'}"):
        assert "INFO: " + text in lines, text
    # Nothing was removed by any of these.
    assert (library / "alice" / "a.pdf").exists() and (library / "alice" / "b.pdf").exists()


def test_a_missing_root_and_files_that_fail(library, library_db, remove):
    [missing_root] = remove(call(["a.pdf"], "alice")).results
    in_order(missing_root, {"status": "error", "message": f"RAG documents path does not exist: {library}"})
    a = write(library / "alice" / "a.pdf")
    # The store fails for every file: each is recorded, nothing removed.
    run = remove(call(["a.pdf", "a.pdf"], "alice"), before="""
        class Broken:
            def get(self, where=None):
                raise RuntimeError("store down")
        p.collection = Broken()
    """)
    [failed] = run.results
    in_order(failed, {"status": "error", "message": "Failed to delete any files or directories",
                      "failed": {"files": 2, "details": [{"path": str(a), "reason": "store down"},
                                                         {"path": str(a), "reason": "store down"}]}})
    # Named twice: the second pass finds the file gone.
    [twice] = remove(call(["a.pdf", "a.pdf"], "alice")).results
    assert twice["deleted"]["files"] == 1
    assert twice["failed"] == {"files": 1, "details": [{"path": str(a), "reason": "File not found"}]}


def test_wildcard_characters_in_a_name_match_only_themselves(library, library_db, remove):
    f = write(library / "alice" / "a_b%.pdf")
    add_entities(library_db, [("Mine", "a_b%.pdf", "alice"), ("Chunk", "a_b%.pdf_chunk_0", "alice"),
                              ("Other", "aXbYZ.pdf", "alice"), ("OtherChunk", "aXbY.pdf_chunk_1", "alice")])
    [result] = remove(call([str(f)], "alice")).results
    assert result["status"] == "success"
    assert library_db["sql"]("SELECT name FROM graph_entities ORDER BY name") == ["Other", "OtherChunk"]
