"""A link in an owner's folder whose target lies outside that folder (another
owner's file, or one outside the library) is refused by every ingestion entry
point, whether or not the caller names the owner: storing it would hand the
target's text to the link's owner, who could not even remove it by name. A
link whose target stays in the owner's folder is stored as the owner's."""
import json
import os
import subprocess
import sys

import pytest

from recovery_tools import RUNNER, batch_env

REFUSED = "Link target lies outside the owner's folder"
BOB_MARK, OUT_MARK, OWN_MARK = "밥의 비밀 문서 문장입니다", "도서관 밖 문서 문장입니다", "김의 자기 문서 문장입니다"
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
    """kim's folder with three links: to bob's file, to a file outside the library, to kim's own file."""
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
    return links


def stored_marks(batch):
    """(user, source, mark) of every stored row that holds one of the marks."""
    out = set()
    for mark in (BOB_MARK, OUT_MARK, OWN_MARK):
        for line in batch.db["sql"](
                "SELECT json_build_object('u', user_id, 's', source) FROM document_embeddings "
                f"WHERE chunk_text LIKE '%{mark}%'"):
            row = json.loads(line)
            out.add((row["u"], row["s"], mark))
    return out


def command_line(batch, paths):
    code = RUNNER.format(port=batch.runner.redis_port, pace=0, args=[str(p) for p in paths])
    proc = subprocess.run([sys.executable, "-c", code], env=batch_env(batch.runner), capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])["results"]


# (entry point, whether the caller names the owner)
CASES = [("process_document", True), ("process_document", False), ("page route", True), ("page route", False),
         ("add_documents", True), ("add_documents", False), ("command line", False), ("watch_directory", False)]


@pytest.mark.parametrize("entry,named", CASES)
def test_a_link_out_of_the_owners_folder_is_refused_everywhere(batch, make_text, tmp_path, entry, named):
    links = library(batch, make_text, tmp_path, pdf=entry == "page route")
    order = [links["bob"], links["outside"], links["own"]]
    owner = ", 'kim'" if named else ""
    if entry == "command line":
        records = command_line(batch, order)
    elif entry in ("process_document", "page route"):
        settings = f", temp_settings={OCR!r}" if entry == "page route" else ""
        records = batch.run(
            "".join(f"out(p.process_document({str(link)!r}{owner}{settings}))\n" for link in order))
    else:
        call = (f"p.watch_directory({str(batch.docs / 'kim')!r})" if entry == "watch_directory" else
                f"batch({[str(link) for link in order]!r}{', user_id=' + repr('kim') if named else ''})")
        [summary] = batch.run(f"out({call})")
        records = None
        assert summary["error"] == 2, summary
        logged = batch.lines()
        for link in order[:2]:
            assert any(line.startswith("INFO: Skipping link whose target lies outside the owner's folder: " +
                                       str(link)) for line in logged), (link, logged[-20:])

    # The page store takes no pages without a user id: there the own link is not stored either.
    stores_own = named or entry != "page route"
    if records is not None:
        for link, record in zip(order[:2], records):
            assert record == {"status": "error", "message": REFUSED, "file_path": str(link), "user_id": "kim"}, record
        assert records[2]["status"] == "success" or not stores_own, records[2]

    # Nothing of bob's file or of the outside one is stored, under any owner; the own link is stored
    # for the owner the entry point gives (add_documents without one gives "all").
    marks = stored_marks(batch)
    assert {m for _, _, m in marks} <= {OWN_MARK}, marks
    if stores_own:
        owner = "all" if entry == "add_documents" and not named else "kim"
        assert (owner, str(links["own"]), OWN_MARK) in marks, marks
