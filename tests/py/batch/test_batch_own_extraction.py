"""add_documents over the processor's own extract_text, where the result holds
what a host reader gave: the batch reads it by its own lenient rules, exactly
as it reads the same answer from an extract_text called through Python."""

# name: (file suffix, the host reader, what it answers, the file's end: "success", "error" or "none",
# and a line the batch logs for it)
CASES = {
    "pages": (".pdf", "extract_from_pdf",
              "[utils.Document(TEXT, {'page': 7}), utils.Document(TEXT2, {'page': 9})]", "success",
              "INFO: [ADD_DOCUMENTS] Found page_documents with 2 pages"),
    "none_page": (".pdf", "extract_from_pdf", "[{'page_content': None}, utils.Document(TEXT, {'page': 2})]",
                  "success", "INFO: [ADD_DOCUMENTS] Page 1: No content"),
    "pages_beside_chunks": (".pdf", "extract_from_pdf",
                            "{'chunks': ['not this'], 'page_documents': [utils.Document(TEXT, {'page': 3})]}",
                            "success", "INFO: [ADD_DOCUMENTS] Found page_documents with 1 pages"),
    "unlisted_chunks": (".pdf", "extract_from_pdf", "{'chunks': 'no list', 'meta': {}}", "error",
                        "ERROR: Error processing {path}: chunks must be a list"),
    "number": (".pdf", "extract_from_pdf", "42", "error",
               "ERROR: Error processing {path}: cannot split a int as text"),
    "converter_meta": (".csv", "convert_markdown", "{'content': TEXT, 'meta': {'total_pages': 3}}", "success",
                       "INFO: Successfully extracted text using convert_markdown (length: {length})"),
}

# What a stored chunk's metadata says of its file's own path and times.
PER_FILE = {"source", "filename", "full_path", "timestamp", "modification_date", "file_hash", "file_mtime_ns"}


def stored(batch, prefix):
    return [({k: v for k, v in r["metadata"].items() if k not in PER_FILE}, r["chunk_index"])
            for r in batch.rows(f"filename LIKE '{prefix}.%'")]


def test_own_results_read_leniently_as_their_python_form(batch, make_text):
    text, text2 = make_text(2), make_text(2, seed=5)
    for name, (suffix, _, _, _, _) in CASES.items():
        for path in ("own", "python"):
            (batch.docs / f"{path}_{name}{suffix}").write_bytes(b"%PDF-1.4 stand-in" if suffix == ".pdf" else b"a,b\n")
    cases = {name: (suffix, reader, answer) for name, (suffix, reader, answer, _, _) in CASES.items()}
    results = batch.run(f"""
        import utils
        TEXT, TEXT2 = {text!r}, {text2!r}
        for name, (suffix, reader, answer) in {cases!r}.items():
            utils.documents_reset()
            utils.documents_behaviour(reader, returns=eval(answer))
            out(batch([{str(batch.docs)!r} + "/own_" + name + suffix]))
            p.extract_text = lambda path, settings=None: d.DocumentProcessor.extract_text(p, path, settings)
            out(batch([{str(batch.docs)!r} + "/python_" + name + suffix]))
            del p.extract_text
    """)
    assert len(results) == 2 * len(CASES), batch.stdout
    lines = batch.lines()
    for (name, (suffix, _, _, end, line)), own, python in zip(CASES.items(), results[::2], results[1::2]):
        assert own == python, name
        assert (own["success"], own["error"]) == (end == "success", end == "error"), (name, own)
        own_rows = stored(batch, "own_" + name)
        assert own_rows == stored(batch, "python_" + name), name
        assert bool(own_rows) == (end == "success"), name
        for path in ("own", "python"):
            wanted = line.format(path=batch.docs / f"{path}_{name}{suffix}", length=len(text))
            assert wanted in lines, (name, wanted)
    # The pages' own numbers reach the stored chunks.
    assert [r["metadata"]["page_number"] for r in batch.rows("filename = 'own_pages.pdf'")] == [7, 9]
