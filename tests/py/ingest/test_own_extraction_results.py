"""process_document over the processor's own extract_text, where the result
holds what a host reader gave (pages, a converter's meta, a value of its
own): ingestion reads it exactly as it reads the same answer from an
extract_text called through Python."""

# name: (file suffix, the host reader, what it answers, what comes of it: the
# error message, or per stored chunk (page_number, total_pages, extraction_method))
CASES = {
    "pages": (".pdf", "extract_from_pdf",
              "[utils.Document('첫 쪽 본문 ' * 30, {'page': 7}), utils.Document('둘째 쪽 ' * 40, {'page': 9})]",
              [(7, 2, "unknown"), (9, 2, "unknown")]),
    "blank_page": (".pdf", "extract_from_pdf", "[utils.Document('', {'page': 1}), {'page_content': 'x ' * 50}]",
                   [(2, 2, "unknown")]),
    "none_page": (".pdf", "extract_from_pdf", "[{'page_content': None}]", "page_content must be str"),
    "chunk_map": (".pdf", "extract_from_pdf",
                  "{'chunks': [TEXT], 'meta': {'total_pages': 5, 'extraction_method': 'host'}, 'x': 1}",
                  [(1, 5, "host")]),
    "number": (".pdf", "extract_from_pdf", "42", "text must be str or None, not int"),
    "other_map": (".pdf", "extract_from_pdf", "{'foo': 1}", "text must be str or None, not dict"),
    "converter_meta": (".csv", "convert_markdown", "{'content': TEXT, 'meta': {'total_pages': 3}}",
                       [(1, 1, "unknown")]),
    "converter_none_meta": (".csv", "convert_markdown", "{'content': TEXT, 'meta': None}", [(1, 1, "unknown")]),
}

# What a stored chunk's metadata says of its file's own path and times.
PER_FILE = {"source", "filename", "full_path", "timestamp", "modification_date", "file_hash"}


def stored(ingest, prefix):
    return [{k: v for k, v in r["metadata"].items() if k not in PER_FILE}
            for r in ingest.rows(f"filename LIKE '{prefix}.%'")]


def test_own_results_read_as_their_python_form(ingest, make_text):
    for name, (suffix, _, _, _) in CASES.items():
        for path in ("own", "python"):
            (ingest.docs / f"{path}_{name}{suffix}").write_bytes(b"%PDF-1.4 stand-in" if suffix == ".pdf" else b"a,b\n")
    cases = {name: (suffix, reader, answer) for name, (suffix, reader, answer, _) in CASES.items()}
    results = ingest.run(f"""
        import utils
        TEXT = {make_text(2)!r}
        for name, (suffix, reader, answer) in {cases!r}.items():
            utils.documents_reset()
            utils.documents_behaviour(reader, returns=eval(answer))
            out(p.process_document({str(ingest.docs)!r} + "/own_" + name + suffix))
            p.extract_text = lambda path, settings=None: d.DocumentProcessor.extract_text(p, path, settings)
            out(p.process_document({str(ingest.docs)!r} + "/python_" + name + suffix))
            del p.extract_text
    """)
    assert len(results) == 2 * len(CASES), ingest.stdout
    for (name, (suffix, _, _, expected)), own, python in zip(CASES.items(), results[::2], results[1::2]):
        assert own.pop("file_path").endswith("/own_" + name + suffix)
        python.pop("file_path")
        assert own == python, name
        own_rows = stored(ingest, "own_" + name)
        assert own_rows == stored(ingest, "python_" + name), name
        if isinstance(expected, str):
            assert own == {"status": "error", "message": expected}, name
        else:
            assert own["status"] == "success", (name, own)
            assert [(r["page_number"], r["total_pages"], r["extraction_method"]) for r in own_rows] == expected, name
