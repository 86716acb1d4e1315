"""A link in an owner's folder whose target lies outside that folder (another
owner's file, or one outside the library) is refused by every ingestion entry
point, whether or not the caller names the owner: storing it would hand the
target's text to the link's owner, who could not even remove it by name. A
link whose target stays in the owner's folder is stored as the owner's, and a
plain file is never taken for a link: whether the library setting is reached
through a link and the files are named by their resolved paths or through it,
the link and the library are judged resolved alike."""
import json
import os
import subprocess
import sys

import pytest

from recovery_tools import RUNNER, batch_env

REFUSED = "Link target lies outside the owner's folder"
BOB_MARK, OUT_MARK, OWN_MARK = "밥의 비밀 문서 문장입니다", "도서관 밖 문서 문장입니다", "김의 자기 문서 문장입니다"
PLAIN_MARK = "김의 보통 파일 문장입니다"
OCR = {"rag_mode": "ocr", "use_enhanced_embedding": False, "enable_graphrag": False, "chunking_strategy": "page"}


def write_document(path, text, pdf):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not pdf:
        path.write_text(text, encoding="utf-8")
        return
    path.write_bytes(b"%PDF-1.4\n")


def sidecar(path, text):
    pages = [{"page_num": 1, "content": text}]
    path.with_suffix(".ocr.json").write_text(json.dumps({"status": "success", "pages": pages}, ensure_ascii=False),
                                             encoding="utf-8")


def library(batch, make_text, tmp_path, pdf=False):
    """kim's folder with three links (to bob's file, to a file outside the library, to kim's own file)
    and a plain file."""
    ext = ".pdf" if pdf else ".txt"
    kim, bob, outside = batch.docs / "kim", batch.docs / "bob", tmp_path / "outside"
    targets = {"bob": (bob / f"secret{ext}", BOB_MARK), "outside": (outside / f"out{ext}", OUT_MARK),
               "own": (kim / f"real{ext}", OWN_MARK)}
    kim.mkdir()
    links = {}
    for kind, (target, mark) in targets.items():
        write_document(target, make_text(3, seed=len(kind)) + mark + ".\n", pdf)
        link = kim / f"to_{kind}{ext}"
        os.symlink(os.path.relpath(target, kim) if kind != "outside" else target, link)
        links[kind] = link
        if pdf:
            # The OCR stand-in reads the sidecar beside the path it is given.
            sidecar(target, mark)
            sidecar(link, mark)
    links["plain"] = kim / f"plain{ext}"
    write_document(links["plain"], make_text(3, seed=9) + PLAIN_MARK + ".\n", pdf)
    if pdf:
        sidecar(links["plain"], PLAIN_MARK)
    return links


# How the library setting and the files are spelled: the setting as the folder is, or through a
# link to it with the files named by their resolved paths, or through that same link.
SPELLINGS = ["as set", "resolved files", "through the link"]


def spelling(batch, tmp_path, how):
    """(the library setting, the spelling of a path below the library)."""
    real = os.path.realpath(batch.docs)
    if how == "as set":
        return str(batch.docs), str
    link = tmp_path / "library-link"
    os.symlink(real, link)
    base = real if how == "resolved files" else str(link)
    return str(link), lambda p: os.path.join(base, os.path.relpath(p, batch.docs))


def stored_marks(batch):
    """(user, source, mark) of every stored row that holds one of the marks."""
    out = set()
    for mark in (BOB_MARK, OUT_MARK, OWN_MARK, PLAIN_MARK):
        for line in batch.db["sql"](
                "SELECT json_build_object('u', user_id, 's', source) FROM document_embeddings "
                f"WHERE chunk_text LIKE '%{mark}%'"):
            row = json.loads(line)
            out.add((row["u"], row["s"], mark))
    return out


def command_line(batch, paths, docs):
    code = RUNNER.format(port=batch.runner.redis_port, pace=0, args=[str(p) for p in paths])
    proc = subprocess.run([sys.executable, "-c", code], env=batch_env(batch.runner, {"RAG_DOCS_PATH": docs}),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])["results"]


# (entry point, whether the caller names the owner)
CASES = [("process_document", True), ("process_document", False), ("page route", True), ("page route", False),
         ("add_documents", True), ("add_documents", False), ("command line", False), ("watch_directory", False)]


@pytest.mark.parametrize("how", SPELLINGS)
@pytest.mark.parametrize("entry,named", CASES)
def test_a_link_out_of_the_owners_folder_is_refused_everywhere(batch, make_text, tmp_path, entry, named, how):
    links = library(batch, make_text, tmp_path, pdf=entry == "page route")
    docs, spelled = spelling(batch, tmp_path, how)
    links = {kind: spelled(link) for kind, link in links.items()}
    order = [links["bob"], links["outside"], links["own"], links["plain"]]
    owner = ", 'kim'" if named else ""
    env = {"RAG_DOCS_PATH": docs}
    if entry == "command line":
        records = command_line(batch, order, docs)
    elif entry in ("process_document", "page route"):
        settings = f", temp_settings={OCR!r}" if entry == "page route" else ""
        records = batch.run(
            "".join(f"out(p.process_document({str(link)!r}{owner}{settings}))\n" for link in order), env=env)
    else:
        call = (f"p.watch_directory({spelled(batch.docs / 'kim')!r})" if entry == "watch_directory" else
                f"batch({[str(link) for link in order]!r}{', user_id=' + repr('kim') if named else ''})")
        [summary] = batch.run(f"out({call})", env=env)
        records = None
        assert summary["error"] == 2, summary
        logged = batch.lines()
        for link in order[:2]:
            assert any(line.startswith("INFO: Skipping link whose target lies outside the owner's folder: " +
                                       str(link)) for line in logged), (link, logged[-20:])

    # The page store takes no pages without a user id: there the own files are not stored either.
    stores_own = named or entry != "page route"
    # The owner a call without one takes from the path, by its text below the setting's (links not
    # resolved).
    path_owner = "kim" if named or how != "resolved files" else "all"
    if records is not None:
        for link, record in zip(order[:2], records):
            assert record == {"status": "error", "message": REFUSED, "file_path": str(link),
                              "user_id": path_owner}, record
        for record in records[2:]:
            assert record["status"] == "success" or not stores_own, record

    # Nothing of bob's file or of the outside one is stored, under any owner; the own link and the
    # plain file are stored for the owner the entry point gives (add_documents without one gives "all").
    marks = stored_marks(batch)
    assert {m for _, _, m in marks} <= {OWN_MARK, PLAIN_MARK}, marks
    if stores_own:
        owner = "all" if entry == "add_documents" and not named else path_owner
        assert (owner, links["own"], OWN_MARK) in marks, marks
        assert (owner, links["plain"], PLAIN_MARK) in marks, marks
